// A restore over the volumes of a disk folder storage with extraction
// workers that go on from one volume into the next: the tree, the owners and
// the log are those of one thread; a file split across volumes comes back
// whole; a file of an earlier volume that fails is asked about and retried
// from its own volume while the walk is already in the next one, and takes
// the owner that volume records; a cancel in the second volume leaves only
// complete files and starts nothing further.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/ArchiveWorkers.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
#include "engine/UnzFile.h"
#include "BackupTestUtil.h"
#include "RestoreTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace restoretest;
using backuptest::CRecorder;
using testenv::Quote;
using testenv::ReadFile;
using testenv::WriteFile;

const int64_t kBaseTime = 1500000000;

// One entry of a volume, in the order of its central directory.
struct CVolumeEntry {
    std::string name;
    uint64_t size = 0;
    uint32_t kind = 0;
};

// A file of the fixture's folders (not a folder, link, piece or set entry).
bool IsFolderFile(const CVolumeEntry& e)
{
    return e.kind == 0 && e.name.back() != '/' && e.name.find("/src/d") != std::string::npos;
}

std::vector<CVolumeEntry> ReadVolume(const std::string& path)
{
    std::vector<CVolumeEntry> out;
    CUnzFile zip;
    if (!zip.Open(path.c_str()))
        return out;
    CZipEntryInfo info;
    for (int err = zip.GoToFirstFile(); err == UNZ_OK; err = zip.GoToNextFile()) {
        if (zip.GetCurrentFileInfo(&info) != UNZ_OK)
            break;
        CVolumeEntry e;
        e.name = info.name;
        e.size = info.uncompressedSize;
        e.kind = info.internalAttributes;
        out.push_back(e);
    }
    return out;
}

// Answers as AnswerCallback; a cancel from the first poll at which one of
// the watched paths exists.
struct CCancelInVolume : CAnswers {
    std::vector<std::string> watched;
    std::atomic<int> cancelled{0};
};

int CancelInVolumeCallback(const void* userData, int kind, intptr_t value)
{
    CCancelInVolume* a = static_cast<CCancelInVolume*>(const_cast<void*>(userData));
    if (kind == STATUS_POLL) {
        if (a->cancelled)
            return 0;
        for (const std::string& path : a->watched) {
            if (access(path.c_str(), F_OK) == 0) {
                a->cancelled = 1;
                return 0;
            }
        }
    }
    return AnswerCallback(userData, kind, value);
}

// At the failure question about the blocked file: notes whether the walk
// had already left the file's volume (the run keeps that volume's ownership
// file aside until the volume's files are in), clears what blocked the file
// and asks for another attempt.
struct CRetryBlocked : CAnswers {
    CRestoreInfo* info = nullptr;
    std::string blocked;      // the target path of the blocked file
    int asked = 0;
    int volumeLeft = 0;
};

int RetryBlockedCallback(const void* userData, int kind, intptr_t value)
{
    CRetryBlocked* a = static_cast<CRetryBlocked*>(const_cast<void*>(userData));
    if (kind == STATUS_RESTORE_FAILED &&
        std::string(reinterpret_cast<CRestoreFileRecord*>(value)->path.GetText()) == a->blocked) {
        ++a->asked;
        const std::string work = a->info->GetWorkFolder().GetText();
        if (DIR* dir = opendir(work.c_str())) {
            while (dirent* e = readdir(dir))
                if (strncmp(e->d_name, "vxinfo.sec.", 11) == 0)
                    a->volumeLeft = 1;
            closedir(dir);
        }
        testenv::Run("rm -rf " + Quote(a->blocked));
        return 0;
    }
    return AnswerCallback(userData, kind, value);
}

class RestoreVolumesTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        InstallEnglishTexts();
        src = ScratchPath("src");
        dest = ScratchPath("dest");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src) + " " + Quote(dest)));
    }
    void TearDown() override
    {
        SetArchiveWorkerCount(0);
        SandboxTest::TearDown();
    }

    // Three folders of large files that do not compress, each folder with
    // its own owner, so that the volumes of 10 MB hold a few files each and
    // both workers are always busy with the files before the one handed out;
    // a folder of many small files; with splitFile a file of 21 MB, cut
    // into pieces across volumes. Backed up once; volumes holds what each
    // volume lists.
    void MakeBackup(bool splitFile)
    {
        const unsigned owners[][2] = {{1, 1}, {2, 2}, {65534, 65534}, {3, 3}};
        int n = 0;
        for (int d = 0; d < 4; ++d) {
            const std::string folder = src + "/d" + std::to_string(d);
            ASSERT_EQ(0, mkdir(folder.c_str(), 0750));
            for (int f = 0; f < (d < 3 ? 6 : 150); ++f, ++n) {
                const size_t size = d < 3 ? 1600000 : 1000 + 37 * f;
                AddFile(folder + "/f" + std::to_string(f), testenv::RandomBytes(size, n), owners[d], n);
            }
            ASSERT_EQ(0, lchown(folder.c_str(), owners[d][0], owners[d][1]));
        }
        if (splitFile) {
            // The last file of the run: the volume after its last piece
            // holds only the run's own files, which no restore asks for,
            // yet the file's owner comes back.
            const unsigned owner[2] = {4, 4};
            AddFile(src + "/huge.bin", testenv::RandomBytes(21 << 20, 777), owner, n);
        }

        backuptest::MakeDiskSet(set, "Volumes", dest, {src});
        CRecorder recorder;
        ASSERT_EQ(1, backuptest::RunBackupOf(set, 0, recorder)) << ReadFile(std::string(set.GetLogFilePath()));
        for (const std::string& volume : backuptest::ListVolumes(dest))
            volumes.push_back(ReadVolume(volume));
        ASSERT_GE(volumes.size(), 3u);
        int holding = 0;
        for (const auto& volume : volumes) {
            for (const CVolumeEntry& e : volume) {
                if (e.name.find("huge.bin") != std::string::npos) {
                    ++holding;
                    break;
                }
            }
        }
        if (splitFile) {
            ASSERT_GE(holding, 2) << "the large file was not cut across volumes";
        }
    }

    void AddFile(const std::string& path, const std::string& data, const unsigned owner[2], int n)
    {
        WriteFile(path, data);
        ASSERT_EQ(0, lchown(path.c_str(), owner[0], owner[1]));
        ASSERT_EQ(0, chmod(path.c_str(), 0640));
        struct timespec times[2] = {{kBaseTime + n, 0}, {kBaseTime + n, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    }

    // The last file of the large ones in a volume that is not the last,
    // where the two files handed out before it are large too: with two
    // workers busy on those, the walk leaves the volume before the file is
    // taken up. Empty when there is none.
    std::string FindFileBehindLargeOnes()
    {
        std::vector<const CVolumeEntry*> before;
        for (size_t v = 0; v + 1 < volumes.size(); ++v) {
            const CVolumeEntry* last = nullptr;
            size_t lastBefore = 0;
            for (const CVolumeEntry& e : volumes[v]) {
                if (!IsFolderFile(e))
                    continue;
                if (e.size >= 1000000) {
                    last = &e;
                    lastBefore = before.size();
                }
                before.push_back(&e);
            }
            if (last && lastBefore + 1 == before.size() && lastBefore >= 2 && before[lastBefore - 1]->size >= 1000000 &&
                before[lastBefore - 2]->size >= 1000000)
                return last->name;
        }
        return "";
    }

    int Restore(const std::string& target, int workers, void* answers,
                int (*callback)(const void*, int, intptr_t) = AnswerCallback, CRestoreInfo** seen = nullptr)
    {
        SetArchiveWorkerCount(workers);
        CBackedFilesList list;
        EXPECT_EQ(1, LoadCatalogFiles(&set, list));
        CRestoreInfo info;
        info.AttachSet(&set);
        info.targetFolder = (target + "/").c_str();
        info.fetchFolder = "/tmp/";
        QueueEverything(info, list);
        if (seen)
            *seen = &info;
        int r = set.RunRestore(&info, answers, callback);
        info.ClearArchiveList();
        return r;
    }

    std::vector<std::string> RestoredLines(const std::string& target)
    {
        std::vector<std::string> lines = backuptest::LastRunTexts(set, "RESTORED FILE");
        for (std::string& line : lines)
            if (line.compare(0, target.size(), target) == 0)
                line.erase(0, target.size());
        return lines;
    }

    // Names below root that start with '.': temporaries of files.
    std::string HiddenFiles(const std::string& root)
    {
        std::string out;
        testenv::Run("find " + Quote(root) + " -name '.*' 2>/dev/null", &out);
        return out;
    }

    CDirInfo set;
    std::string src, dest;
    std::vector<std::vector<CVolumeEntry>> volumes;
};

TEST_F(RestoreVolumesTest, WorkersAcrossVolumesRestoreWhatOneThreadRestores)
{
    MakeBackup(true);
    if (HasFatalFailure())
        return;
    std::map<int, std::vector<std::string>> lines;
    for (int workers : {1, 4}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const std::string target = ScratchPath("restored" + std::to_string(workers));
        CAnswers answers;
        EXPECT_EQ(0, Restore(target, workers, &answers));
        std::string diff;
        EXPECT_EQ(0, testenv::Run("diff -r --no-dereference " + Quote(src) + " " + Quote(target + src) + " 2>&1",
                                  &diff))
            << diff;
        // Owners of every file, those the workers wrote at the end of a
        // volume included.
        EXPECT_EQ("", CompareSnapshots(Snapshot(src, false), Snapshot(target + src, false)));
        EXPECT_TRUE(backuptest::LastRunTexts(set, "ERROR").empty()) << ReadFile(std::string(set.GetLogFilePath()));
        EXPECT_EQ(std::vector<std::string>{"2906"}, backuptest::LastRunTexts(set, "RESULT"));
        EXPECT_EQ("", HiddenFiles(target));
        lines[workers] = RestoredLines(target);
    }
    EXPECT_GE(lines[4].size(), 3u * 6 + 150 + 1);
    EXPECT_EQ(lines[1], lines[4]);
}

TEST_F(RestoreVolumesTest, FailedFileOfAnEarlierVolumeIsRetriedFromItsOwnVolume)
{
    MakeBackup(false);
    if (HasFatalFailure())
        return;
    const std::string name = FindFileBehindLargeOnes();
    ASSERT_NE("", name);
    // Whether the workers come to the file before the walk leaves its
    // volume is up to the scheduler: the restore is tried again until the
    // question comes after the walk moved on, and every try must restore
    // the file right.
    bool volumeLeft = false;
    for (int attempt = 0; attempt < 8 && !volumeLeft; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string target = ScratchPath("restored" + std::to_string(attempt));
        // A folder with a file in it where the file goes: the worker
        // cannot put the file there.
        CRetryBlocked answers;
        answers.blocked = target + name;
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(answers.blocked + "/in the way")));
        EXPECT_EQ(0, Restore(target, 2, &answers, RetryBlockedCallback, &answers.info));

        EXPECT_EQ(1, answers.asked);
        EXPECT_EQ(ReadFile(src + name.substr(src.size())), ReadFile(answers.blocked));
        // The file written by the retry took the owner of its volume.
        EXPECT_EQ("", CompareSnapshots(Snapshot(src, false), Snapshot(target + src, false)));
        EXPECT_TRUE(backuptest::LastRunTexts(set, "ERROR").empty()) << ReadFile(std::string(set.GetLogFilePath()));
        EXPECT_EQ("", HiddenFiles(target));
        volumeLeft = answers.volumeLeft != 0;
        if (HasFailure())
            return;
    }
    if (!volumeLeft)
        GTEST_SKIP() << "in every try the workers came to the file before the walk left its volume";
}

TEST_F(RestoreVolumesTest, CancelInTheSecondVolumeLeavesOnlyCompleteFiles)
{
    MakeBackup(false);
    if (HasFatalFailure())
        return;
    const std::string target = ScratchPath("restored");
    // The cancel comes once a file of the second volume is in place.
    CCancelInVolume answers;
    for (const CVolumeEntry& e : volumes[1]) {
        if (IsFolderFile(e))
            answers.watched.push_back(target + e.name);
    }
    ASSERT_FALSE(answers.watched.empty());
    Restore(target, 4, &answers, CancelInVolumeCallback);

    EXPECT_EQ(1, answers.cancelled);
    EXPECT_EQ(std::vector<std::string>{"357"}, backuptest::LastRunTexts(set, "RESULT"));
    EXPECT_EQ("", HiddenFiles(target));
    // The workers go on from one volume into the next, so how far the run
    // got before the cancel is up to the scheduler; what it leaves is not:
    // what is there is whole and logged as restored, and every file logged
    // as restored is there. A file not yet begun at the cancel is never
    // written.
    std::set<std::string> logged;
    for (const std::string& line : backuptest::LastRunTexts(set, "RESTORED FILE")) {
        if (line.back() != '/') {
            EXPECT_TRUE(testenv::Exists(line)) << line;
            logged.insert(line);
        }
    }
    std::string listing;
    testenv::Run("cd " + Quote(target) + " && find . -type f | sed 's/^.//'", &listing);
    for (const std::string& path : backuptest::SplitLines(listing)) {
        if (path.empty())
            continue;
        ASSERT_EQ(0u, path.compare(0, src.size(), src)) << path;
        EXPECT_TRUE(ReadFile(target + path) == ReadFile(path)) << path;
        EXPECT_EQ(1u, logged.count(target + path)) << path << " is there but was never logged as restored";
    }
}

}  // namespace
