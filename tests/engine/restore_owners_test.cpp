// Owners given back by a restore of several runs: a file changed by a later
// run takes the owner recorded with its newest part (also when that part is
// a delta over an older base), in a target folder, in place and under a
// time-stamped name.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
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
        text += word + " line " + std::to_string(i) + " of a file that a later run changes a little\n";
    return text;
}

// "user:group" of path, not following links.
std::string Owner(const std::string& path)
{
    std::string out;
    testenv::Run("stat -c '%U:%G' " + Quote(path), &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

void Chown(const std::string& path, const std::string& owner)
{
    ASSERT_EQ(0, testenv::Run("chown -h " + owner + " " + Quote(path)));
}

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

class RestoreOwnersTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "giving files to other accounts needs root";
        InstallEnglishTexts();
        src = ScratchPath("src");
        dest = ScratchPath("dest");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src) + " " + Quote(dest)));
    }

    // Restores every file as it stood at time into targetFolder ("*": in
    // place), answering an existing target with answer.
    int RestoreAt(int64_t time, const std::string& targetFolder, int answer)
    {
        CBackedFilesList list;
        EXPECT_EQ(1, LoadCatalogFiles(&set, list));
        CRestoreInfo info;
        info.AttachSet(&set);
        info.restoreTime = time;
        info.targetFolder = targetFolder.c_str();
        CAnswers answers;
        answers.targetExists = answer;
        QueueEverything(info, list);
        int r = set.RunRestore(&info, &answers, AnswerCallback);
        info.ClearArchiveList();
        return r;
    }

    CDirInfo set;
    std::string src, dest;
};

// Three runs: the full one, then one that changes "one.txt" and "big.txt"
// and gives them new owners, then one that does the same to "three.txt".
// "two.txt" never changes. In patch mode "big.txt" of the second run is a
// delta over the full run's copy.
TEST_F(RestoreOwnersTest, EachFileTakesTheOwnerOfItsNewestPart)
{
    for (int patchMode : {0, 1}) {
        SCOPED_TRACE(patchMode ? "patch mode" : "plain");
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(src) + " " + Quote(dest) + " && mkdir -p " + Quote(src) + " " +
                                  Quote(dest)));
        WriteFile(src + "/one.txt", "first one");
        WriteFile(src + "/two.txt", "first two");
        WriteFile(src + "/three.txt", "first three");
        WriteFile(src + "/big.txt", Lines(20000, "big"));
        Chown(src + "/one.txt", "daemon:daemon");
        Chown(src + "/two.txt", "bin:bin");
        Chown(src + "/three.txt", "daemon:bin");
        Chown(src + "/big.txt", "bin:daemon");
        MakeDiskSet(set, patchMode ? "OwnersPatched" : "Owners", dest, {src});
        set.IncBackupMode = patchMode;
        CRecorder recorder;
        ASSERT_EQ(1, RunBackupOf(set, 0, recorder));

        PrepareNextRun(set);
        WriteFile(src + "/one.txt", "second one");
        std::string big = testenv::ReadFile(src + "/big.txt");
        WriteFile(src + "/big.txt", big.substr(0, big.size() / 2) + "changed by the second run\n" +
                                        big.substr(big.size() / 2));
        Chown(src + "/one.txt", "sys:sys");
        Chown(src + "/big.txt", "daemon:daemon");
        ASSERT_EQ(1, RunBackupOf(set, 1, recorder));

        PrepareNextRun(set);
        WriteFile(src + "/three.txt", "third three");
        Chown(src + "/three.txt", "bin:bin");
        ASSERT_EQ(1, RunBackupOf(set, 1, recorder));
        if (patchMode) {
            std::string listing;
            testenv::Run("for f in " + Quote(dest) + "/*.zip*; do unzip -Z1 \"$f\" 2>/dev/null; done", &listing);
            ASSERT_NE(std::string::npos, listing.find("big.txt.dvpatch")) << "patch mode stored no delta";
        }
        std::vector<int64_t> times = CatalogTimes(set);
        ASSERT_EQ(3u, times.size());

        const std::map<std::string, std::string> atSecond = {
            {"one.txt", "sys:sys"}, {"two.txt", "bin:bin"}, {"three.txt", "daemon:bin"}, {"big.txt", "daemon:daemon"}};
        std::map<std::string, std::string> atLast = atSecond;
        atLast["three.txt"] = "bin:bin";
        struct Case {
            const char* name;
            int point;
            bool inPlace;
            int answer;
            const std::map<std::string, std::string>& owners;
        } cases[] = {
            {"the last point into a folder", 2, false, RESTORE_ANSWER_WRITE, atLast},
            {"the second point into a folder", 1, false, RESTORE_ANSWER_WRITE, atSecond},
            {"again, under time-stamped names", 1, false, RESTORE_ANSWER_RENAME_ALL, atSecond},
            {"the last point in place", 2, true, RESTORE_ANSWER_WRITE, atLast},
        };
        const std::string target = ScratchPath(patchMode ? "restored-patched" : "restored");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string folder = c.inPlace ? src : target + src;
            // Whatever is there now is owned by root: only the restore can
            // give the files their owners.
            if (testenv::Exists(folder)) {
                ASSERT_EQ(0, testenv::Run("chown -R root:root " + Quote(folder)));
            }
            const std::vector<std::string> before = Names(folder);
            EXPECT_EQ(0, RestoreAt(times[c.point], c.inPlace ? "*" : target + "/", c.answer));
            EXPECT_TRUE(LogLines(set, "WARNING").empty()) << testenv::ReadFile(std::string(set.GetLogFilePath()));
            // Renamed copies leave the files in the way as they were.
            for (const auto& want : c.owners)
                EXPECT_EQ(c.answer == RESTORE_ANSWER_RENAME_ALL ? "root:root" : want.second,
                          Owner(folder + "/" + want.first))
                    << want.first;
            if (c.answer != RESTORE_ANSWER_RENAME_ALL)
                continue;
            // Each file was written again beside the one in the way, under a
            // name that begins as its own does, and took the recorded owner.
            int renamed = 0;
            for (const std::string& name : Names(folder)) {
                if (std::find(before.begin(), before.end(), name) != before.end())
                    continue;
                for (const auto& want : c.owners) {
                    const std::string stem = want.first.substr(0, want.first.find('.'));
                    if (name.compare(0, stem.size(), stem) == 0) {
                        EXPECT_EQ(want.second, Owner(folder + "/" + name)) << name;
                        ++renamed;
                    }
                }
            }
            EXPECT_EQ((int)c.owners.size(), renamed) << testenv::ListFolder(folder);
        }
    }
}

}  // namespace
