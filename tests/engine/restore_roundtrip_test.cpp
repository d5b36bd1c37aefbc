// Backups restored: a full backup and three incremental runs of a mixed tree
// (plainly and in patch mode) give back, for every point in time, exactly
// the tree of that time; volumes with continuation pieces and split parts,
// and a GnuPG-encrypted set, restore byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
#include "foundation/FileUtils.h"
#include "foundation/MemoryBlock.h"
#include "BackupTestUtil.h"
#include "RestoreTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace restoretest;
using backuptest::CRecorder;
using backuptest::MakeDiskSet;
using backuptest::PrepareNextRun;
using backuptest::RunBackupOf;
using testenv::Quote;
using testenv::WriteFile;

std::string Lines(int count, const std::string& word)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += word + " line " + std::to_string(i) + " of a text that changes a little between runs\n";
    return text;
}

void Chown(const std::string& path, unsigned uid, unsigned gid)
{
    ASSERT_EQ(0, lchown(path.c_str(), uid, gid)) << path;
}

// The tree of the first run: text and binary files, an empty file, odd
// names, two names differing only in case, several owners and modes, a
// set-user file, hard links, relative, absolute and dangling symbolic
// links, a read-only folder and an empty one.
void MakeFixture(const std::string& src)
{
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src + "/sub/deep") + " " + Quote(src + "/ro") + " " +
                              Quote(src + "/emptydir")));
    WriteFile(src + "/text.txt", Lines(3000, "text"));
    WriteFile(src + "/patchme.txt", Lines(20000, "patch"));
    WriteFile(src + "/binary.dat", testenv::RandomBytes(300000, 7));
    WriteFile(src + "/empty", "");
    WriteFile(src + "/gone.txt", "deleted in the first incremental run");
    WriteFile(src + "/name with spaces.txt", "spaces");
    WriteFile(src + "/\xc3\xbcn\xc3\xaf" "c\xc3\xb8" "de \xe2\x98\x83.txt", "utf-8 name");
    WriteFile(src + "/a&b%c %s %d.txt", "ampersand and percent");
    WriteFile(src + "/Case.txt", "upper");
    WriteFile(src + "/case.txt", "lower");
    WriteFile(src + "/sub/deep/nested.txt", "nested");
    WriteFile(src + "/daemon.txt", "owned by daemon");
    WriteFile(src + "/nobody.txt", "owned by nobody");
    WriteFile(src + "/setuid", "#!/bin/sh\necho set-user\n");
    WriteFile(src + "/readonly.txt", "read only");
    WriteFile(src + "/hard1", Lines(500, "hard"));
    WriteFile(src + "/ro/inside.txt", "in a read-only folder");
    ASSERT_EQ(0, link((src + "/hard1").c_str(), (src + "/sub/hard2").c_str()));
    ASSERT_EQ(0, symlink("text.txt", (src + "/link").c_str()));
    ASSERT_EQ(0, symlink((src + "/sub/deep").c_str(), (src + "/abslink").c_str()));
    ASSERT_EQ(0, symlink("no such file", (src + "/dangling").c_str()));
    Chown(src + "/daemon.txt", 1, 1);
    Chown(src + "/nobody.txt", 65534, 65534);
    Chown(src + "/setuid", 2, 2);
    Chown(src + "/link", 1, 2);
    ASSERT_EQ(0, chmod((src + "/setuid").c_str(), 04755));
    ASSERT_EQ(0, chmod((src + "/readonly.txt").c_str(), 0444));
    ASSERT_EQ(0, chmod((src + "/daemon.txt").c_str(), 0600));
    ASSERT_EQ(0, chmod((src + "/ro").c_str(), 0555));
}

std::string Edit(const std::string& text, int run)
{
    std::string out = text;
    out.insert(out.size() / 3, "inserted by run " + std::to_string(run) + "\n");
    out.replace(out.size() / 2, 30, std::string(30, (char)('A' + run)));
    return out + "appended by run " + std::to_string(run) + "\n";
}

// Changes, additions and deletions of incremental run k.
void ChangeTree(const std::string& src, int k)
{
    const std::string patchme = src + "/patchme.txt";
    WriteFile(patchme, Edit(testenv::ReadFile(patchme), k));
    if (k == 1) {
        std::string binary = testenv::ReadFile(src + "/binary.dat");
        WriteFile(src + "/binary.dat", binary + testenv::RandomBytes(1000, 11));
        WriteFile(src + "/added1.txt", "added by the first incremental run");
        ASSERT_EQ(0, unlink((src + "/gone.txt").c_str()));
        WriteFile(src + "/Case.txt", "upper, changed");
        ASSERT_EQ(0, mkdir((src + "/newdir").c_str(), 0750));
        WriteFile(src + "/newdir/x", "in a new folder");
        WriteFile(src + "/daemon.txt", "owned by daemon, changed");
    } else if (k == 2) {
        ASSERT_EQ(0, unlink((src + "/newdir/x").c_str()));
        ASSERT_EQ(0, rmdir((src + "/newdir").c_str()));
        WriteFile(src + "/sub/added2.bin", testenv::RandomBytes(5000, 12));
        ASSERT_EQ(0, unlink((src + "/link").c_str()));
        ASSERT_EQ(0, symlink("case.txt", (src + "/link").c_str()));
        WriteFile(src + "/case.txt", "lower, changed");
        // Written in place: both names of the inode change.
        WriteFile(src + "/hard1", Edit(testenv::ReadFile(src + "/hard1"), k));
    } else {
        std::string binary = testenv::ReadFile(src + "/binary.dat");
        WriteFile(src + "/binary.dat", binary.substr(0, 1000));
        ASSERT_EQ(0, unlink((src + "/empty").c_str()));
        WriteFile(src + "/empty2", "");
        WriteFile(src + "/text.txt", Edit(testenv::ReadFile(src + "/text.txt"), k));
    }
}

// Answers as AnswerCallback and, at every report of the run (the driver's
// and the worker's), notes what the restore's fetch folder holds.
struct CFetchFolderWatch {
    CAnswers answers;
    std::string folder;
    std::set<std::string> seen;
};

int WatchFetchFolder(const void* userData, int kind, intptr_t value)
{
    CFetchFolderWatch* watch = static_cast<CFetchFolderWatch*>(const_cast<void*>(userData));
    {
        std::lock_guard<std::mutex> hold(watch->answers.lock);
        if (DIR* dir = opendir(watch->folder.c_str())) {
            while (dirent* e = readdir(dir))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    watch->seen.insert(e->d_name);
            closedir(dir);
        }
    }
    return AnswerCallback(&watch->answers, kind, value);
}

class RestoreRoundTripTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        InstallEnglishTexts();
        src = ScratchPath("src");
        dest = ScratchPath("dest");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(dest)));
    }

    // Restores every file of the set as it stood at time into target.
    int RestoreAt(int64_t time, const std::string& target, CAnswers& answers, const char* keyName = "",
                  const char* passphrase = "", const char* fetchFolder = "/tmp/",
                  int (*callback)(const void*, int, intptr_t) = AnswerCallback, void* userData = nullptr)
    {
        CBackedFilesList list;
        EXPECT_EQ(1, LoadCatalogFiles(&set, list));
        CRestoreInfo info;
        info.AttachSet(&set);
        info.restoreTime = time;
        info.targetFolder = (target + "/").c_str();
        info.fetchFolder = fetchFolder;
        info.keyName = keyName;
        info.passphrase = passphrase;
        QueueEverything(info, list);
        int r = set.RunRestore(&info, userData ? userData : &answers, callback);
        info.ClearArchiveList();
        return r;
    }

    // The restored copy of src in target equals the copy of the tree kept at
    // that time: by diff, and by type, mode, file times, owners, link texts
    // and hard-link groups of every entry.
    void ExpectSameTree(const std::string& want, const std::string& target, const std::string& what)
    {
        std::string restored = target + src;
        std::string out;
        EXPECT_EQ(0, testenv::Run("diff -r --no-dereference " + Quote(want) + " " + Quote(restored) + " 2>&1", &out))
            << what << "\n"
            << out;
        // Folder times are left out: an incremental run stores a folder only
        // when it is new, so the times of folders whose contents changed
        // later are not in the archives.
        EXPECT_EQ("", CompareSnapshots(Snapshot(want, false), Snapshot(restored, false))) << what;
    }

    void RoundTrip(int patchMode)
    {
        MakeFixture(src);
        MakeDiskSet(set, patchMode ? "Patched" : "Plain", dest, {src});
        set.IncBackupMode = patchMode;
        CRecorder recorder;
        std::vector<std::string> copies;
        for (int k = 0; k <= 3; ++k) {
            if (k > 0) {
                PrepareNextRun(set);
                ChangeTree(src, k);
            }
            ASSERT_EQ(1, RunBackupOf(set, k == 0 ? 0 : 1, recorder)) << "run " << k;
            // The tree as it stood, kept with links, modes, times and owners.
            copies.push_back(ScratchPath("copy" + std::to_string(k)));
            ASSERT_EQ(0, testenv::Run("cp -a " + Quote(src) + " " + Quote(copies.back())));
        }
        if (patchMode) {
            std::string listing;
            testenv::Run("for f in " + Quote(dest) + "/*.zip*; do unzip -Z1 \"$f\" 2>/dev/null; done", &listing);
            EXPECT_NE(std::string::npos, listing.find("patchme.txt.dvpatch")) << "patch mode stored no deltas";
        }
        std::vector<int64_t> times = CatalogTimes(set);
        ASSERT_EQ(4u, times.size());
        for (int k = 0; k <= 3; ++k) {
            std::string target = ScratchPath("restored" + std::to_string(k));
            CAnswers answers;
            EXPECT_EQ(0, RestoreAt(times[k], target, answers)) << "point " << k;
            ExpectSameTree(copies[k], target, "point " + std::to_string(k));
            EXPECT_TRUE(LogLines(set, "ERROR").empty()) << testenv::ReadFile(std::string(set.GetLogFilePath()));
        }
    }

    CDirInfo set;
    std::string src, dest;
};

TEST_F(RestoreRoundTripTest, EveryPointInTime)
{
    RoundTrip(0);
}

TEST_F(RestoreRoundTripTest, EveryPointInTimeInPatchMode)
{
    RoundTrip(1);
}

TEST_F(RestoreRoundTripTest, VolumesContinuationPiecesAndParts)
{
    // 25 MB that do not compress continue over volumes of 10 MB; a volume of
    // 15 MB goes to the storage in parts with a join script.
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src)));
    {
        int fd = open((src + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        for (uint32_t i = 0; i < 25; ++i) {
            std::string piece = testenv::RandomBytes(1 << 20, 100 + i);
            ASSERT_EQ((ssize_t)piece.size(), write(fd, piece.data(), piece.size()));
        }
        close(fd);
    }
    WriteFile(src + "/medium.bin", testenv::RandomBytes(15 << 20, 5));
    WriteFile(src + "/small.txt", Lines(100, "small"));
    MakeDiskSet(set, "Volumes", dest, {src});
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder));
    std::string listing;
    testenv::Run("ls " + Quote(dest), &listing);
    EXPECT_NE(std::string::npos, listing.find(".z001")) << listing;
    EXPECT_NE(std::string::npos, listing.find(".bat")) << listing;
    ASSERT_EQ(0, testenv::Run("cp -a " + Quote(src) + " " + Quote(ScratchPath("copy"))));

    std::string sums;
    ASSERT_EQ(0, testenv::Run("cd " + Quote(dest) + " && md5sum *", &sums));

    std::vector<int64_t> times = CatalogTimes(set);
    ASSERT_EQ(1u, times.size());
    // The volumes, the join script and its parts are read where they stand
    // in the storage folder: none of them is ever copied into the restore's
    // fetch folder (a private one here, watched at every report).
    CFetchFolderWatch watch;
    watch.folder = ScratchPath("fetch");
    ASSERT_EQ(0, mkdir(watch.folder.c_str(), 0700));
    EXPECT_EQ(0, RestoreAt(times[0], ScratchPath("restored"), watch.answers, "", "", (watch.folder + "/").c_str(),
                           WatchFetchFolder, &watch));
    ExpectSameTree(ScratchPath("copy"), ScratchPath("restored"), "volumes");
    EXPECT_TRUE(LogLines(set, "ERROR").empty()) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    EXPECT_GT(watch.answers.Count(STATUS_POLL), 0);
    for (const std::string& name : watch.seen)
        EXPECT_EQ(std::string::npos, listing.find(name)) << name << " was copied into the fetch folder";
    // The storage folder holds the same files with the same contents.
    std::string after;
    testenv::Run("ls " + Quote(dest), &after);
    EXPECT_EQ(listing, after);
    std::string sumsAfter;
    testenv::Run("cd " + Quote(dest) + " && md5sum *", &sumsAfter);
    EXPECT_EQ(sums, sumsAfter);
}

// An archive the restore needs is gone from the storage: whether the user
// gives up or goes on without it, the files in it are not restored, and the
// run says so instead of reporting success. What the other archive holds is
// still restored when the user goes on.
TEST_F(RestoreRoundTripTest, MissingArchiveMakesTheRestoreFail)
{
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src)));
    WriteFile(src + "/kept.txt", "only in the full backup");
    WriteFile(src + "/changed.txt", "first version");
    // Older than the full run: a file of the second its run began would be
    // stored again by the next run.
    backuptest::AgeFile(src + "/kept.txt", 3600);
    MakeDiskSet(set, "Missing", dest, {src});
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder));
    std::vector<std::string> first = backuptest::ListVolumes(dest);
    ASSERT_EQ(1u, first.size());
    PrepareNextRun(set);
    WriteFile(src + "/changed.txt", "second version");
    ASSERT_EQ(1, RunBackupOf(set, 1, recorder));
    std::vector<std::string> both = backuptest::ListVolumes(dest);
    ASSERT_EQ(2u, both.size());
    std::string second = both[0] == first[0] ? both[1] : both[0];
    ASSERT_EQ(0, unlink(second.c_str()));
    std::vector<int64_t> times = CatalogTimes(set);
    ASSERT_EQ(2u, times.size());

    struct Case {
        const char* what;
        int answer;  // to the question for another medium
    } cases[] = {{"give up", STATUS_ANSWER_GIVE_UP}, {"go on without it", STATUS_ANSWER_SKIP_MISSING}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = ScratchPath(std::string("restored ") + c.what);
        CAnswers answers;
        answers.nextMedium = c.answer;
        EXPECT_EQ(RESTORE_RESULT_ERRORS, RestoreAt(times[1], target, answers));
        EXPECT_GE(answers.Count(STATUS_NEXT_MEDIUM), 1);
        EXPECT_EQ(std::vector<std::string>{"2907"}, backuptest::LastRunTexts(set, "RESULT"));
        EXPECT_FALSE(backuptest::LastRunTexts(set, "ERROR").empty());
        EXPECT_FALSE(FileExists((target + src + "/changed.txt").c_str()));
        if (c.answer == STATUS_ANSWER_SKIP_MISSING) {
            EXPECT_EQ("only in the full backup", testenv::ReadFile(target + src + "/kept.txt"));
        }
    }
}

class RestoreEncryptedTest : public RestoreRoundTripTest {
protected:
    void SetUp() override
    {
        RestoreRoundTripTest::SetUp();
        gnupgHome = Home() + "/.gnupg";
        ASSERT_EQ(1, MakePath(gnupgHome.c_str()));
        setenv("GNUPGHOME", gnupgHome.c_str(), 1);
        std::string out;
        ASSERT_EQ(0, testenv::Run("gpg --batch --pinentry-mode loopback --passphrase " + Quote(kPassphrase) +
                                      " --quick-gen-key " + Quote(kKey) + " default default never 2>&1",
                                  &out))
            << out;
    }
    void TearDown() override
    {
        testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
        unsetenv("GNUPGHOME");
        RestoreRoundTripTest::TearDown();
    }

    static constexpr const char* kKey = "Restore Test <restore@example.org>";
    static constexpr const char* kPassphrase = "a long pass phrase";
    std::string gnupgHome;
};

TEST_F(RestoreEncryptedTest, GnuPGSetRestoresWithThePassphrase)
{
    MakeFixture(src);
    WriteFile(src + "/medium.bin", testenv::RandomBytes(15 << 20, 6));   // sent in encrypted parts
    MakeDiskSet(set, "Secret", dest, {src});
    set.KeyName = kKey;
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder));
    std::string listing;
    testenv::Run("ls " + Quote(dest), &listing);
    EXPECT_NE(std::string::npos, listing.find(".zip.z001.pgp")) << listing;
    EXPECT_NE(std::string::npos, listing.find(".bat.pgp")) << listing;
    ASSERT_EQ(0, testenv::Run("cp -a " + Quote(src) + " " + Quote(ScratchPath("copy"))));
    std::vector<int64_t> times = CatalogTimes(set);
    ASSERT_EQ(1u, times.size());

    // A wrong passphrase restores nothing and says so.
    {
        CAnswers answers;
        EXPECT_EQ(RESTORE_RESULT_ERRORS, RestoreAt(times[0], ScratchPath("wrong"), answers, kKey, "wrong"));
        EXPECT_FALSE(testenv::Exists(ScratchPath("wrong") + src + "/text.txt"));
        EXPECT_GT(answers.Count(STATUS_DECRYPT_FAILED), 0);
    }
    CAnswers answers;
    EXPECT_EQ(0, RestoreAt(times[0], ScratchPath("restored"), answers, kKey, kPassphrase));
    ExpectSameTree(ScratchPath("copy"), ScratchPath("restored"), "encrypted");
}

}  // namespace
