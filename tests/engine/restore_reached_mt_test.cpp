// The account of the wanted files a restore reached, kept while extraction
// workers write the files: a walk stopped in the middle names exactly the
// files it did not get to, whatever the workers had started.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/CatalogReader.h"
#include "engine/ReachedEntries.h"
#include "engine/RestoreInfo.h"
#include "foundation/TextIds.h"
#include "BackupTestUtil.h"
#include "RestoreTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace restoretest;
using backuptest::CRecorder;
using backuptest::MakeDiskSet;
using backuptest::RunBackupOf;
using testenv::Quote;
using testenv::WriteFile;

class RestoreReachedTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        InstallEnglishTexts();
        src = ScratchPath("src");
        dest = ScratchPath("dest");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src) + " " + Quote(dest)));
    }

    CDirInfo set;
    std::string src, dest;
};

// A wanted name is reached when a walk met it as given or without its
// leading '/'; a walk's name never reaches a wanted name with one '/' less.
TEST(ReachedEntriesTest, EitherSpellingOfAWantedName)
{
    CEntryNameList first, second;
    for (const char* name : {"/a", "b", "/c", "//d", "/e", "f", "/g"})
        first.Add(name);
    // The same name wanted from two archives is one name.
    second.Add("/a");
    second.Add("/h");
    CReachedEntries reached;
    EXPECT_EQ(0, reached.IsMade());
    ASSERT_TRUE(reached.AddWanted(first));
    ASSERT_TRUE(reached.AddWanted(second));
    EXPECT_EQ(1, reached.IsMade());
    for (const char* name : {"a", "b", "/c", "/d", "e", "/f", "g", "/g", "/x", "h"})
        reached.Note(name);
    // Taken back: "e" entirely; "g" in one spelling while "/g" still holds.
    reached.Forget("e");
    reached.Forget("g");
    struct Case {
        const char* wanted;
        int reached;
    } cases[] = {{"/a", 1}, {"b", 1}, {"/c", 1}, {"//d", 1}, {"/e", 0},
                 {"f", 0},  {"/g", 1}, {"/h", 1}, {"/x", 0},  {"x", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.reached, reached.IsReached(c.wanted)) << c.wanted;
    reached.Clear();
    EXPECT_EQ(0, reached.IsMade());
    EXPECT_EQ(0, reached.IsReached("/a"));
}

// A folder is in the way of one file of many: the user answers the failure
// with "stop". The files handed out before the stop are restored, the rest
// are not; the end of the run names as not reached exactly those it never
// wrote, and not the one that failed with an error of its own.
TEST_F(RestoreReachedTest, StoppedWalkNamesExactlyTheFilesItDidNotWrite)
{
    // More files than the extraction workers may hold at once, so that the
    // stop leaves files unwritten whatever the number of processors.
    const int count = 2000;
    const int blocked = 100;
    auto Name = [](int i) {
        char name[32];
        snprintf(name, sizeof name, "f%04d.txt", i);
        return std::string(name);
    };
    for (int i = 0; i < count; ++i)
        WriteFile(src + "/" + Name(i), "file " + std::to_string(i) + "\n");
    MakeDiskSet(set, "Stopped", dest, {src});
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder));

    const std::string target = ScratchPath("target");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(target + src + "/" + Name(blocked) + "/in the way")));
    CBackedFilesList list;
    ASSERT_EQ(1, LoadCatalogFiles(&set, list));
    CRestoreInfo info;
    info.AttachSet(&set);
    info.restoreTime = CatalogTimes(set).back();
    info.targetFolder = (target + "/").c_str();
    CAnswers answers;
    answers.restoreFailed = 2;
    QueueEverything(info, list);
    EXPECT_EQ(RESTORE_RESULT_ERRORS, set.RunRestore(&info, &answers, AnswerCallback));
    info.ClearArchiveList();
    EXPECT_EQ(1, answers.Count(STATUS_RESTORE_FAILED));

    // The words between the file's name and the archive's in that line.
    const std::string notReached = EnglishText(TXT_RESTORE_ENTRY_NOT_REACHED).GetText();
    const size_t first = notReached.find("%s") + 2;
    const std::string middle = notReached.substr(first, notReached.find("%s", first) - first);
    ASSERT_FALSE(middle.empty());
    std::set<std::string> named;
    for (const std::string& line : LogLines(set, "ERROR"))
        for (int i = 0; i < count; ++i)
            if (line.find(src + "/" + Name(i) + middle) != std::string::npos)
                named.insert(Name(i));
    int restored = 0;
    for (int i = 0; i < count; ++i) {
        const std::string path = target + src + "/" + Name(i);
        const bool written = i != blocked && testenv::Exists(path);
        if (written) {
            ++restored;
            EXPECT_EQ("file " + std::to_string(i) + "\n", testenv::ReadFile(path)) << Name(i);
        }
        // Written, or failed on its own, or named: never two of these.
        EXPECT_EQ(!written && i != blocked, named.count(Name(i)) == 1)
            << Name(i);
    }
    EXPECT_GE(restored, 1);
    EXPECT_LT(restored, count - 1);
}

}  // namespace
