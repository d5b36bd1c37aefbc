// Backups whose changes hide from whole-second times, include entries with
// masks, and storage folders shared by sets whose names begin alike and by
// two users with a set of the same name: the built backup-console as a
// process, each point in time restored into an empty folder and compared
// with the tree of that time.
#include <unistd.h>

#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class SharedStorageTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_storage = ScratchPath("storage");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_storage)));
    }

    // A REMOVABLE set file of the given name with these include entries.
    std::string WriteSet(const std::string& name, const std::string& includes)
    {
        std::string path = ScratchPath(name + ".bs");
        consoletest::WriteSetFile(path, includes + "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + m_storage + "\n");
        return path;
    }

    // Restores point (1 = oldest; 0 when the set has one point, which is
    // not asked for) of the set's folder into a new empty folder; refetch
    // holds the answers about downloading the catalogs from the storage
    // again ("N", or "Y", Enter for the first disk, "N" for no next one).
    // The folder restored into.
    std::string Restore(const std::string& setFile, int point, const std::string& folder, const std::string& env,
                        const char* refetch = "N", CProgramRun* result = nullptr)
    {
        std::string target = ScratchPath("restored" + std::to_string(++m_restores));
        std::string answers = std::string(refetch) + "\n" + (point > 0 ? std::to_string(point) + "\n" : "") +
                              target + "\n" + folder + "\n\n";
        CProgramRun run = RunProgram("-r " + Quote(setFile), answers.c_str(), env);
        EXPECT_EQ(0, run.code) << run.output;
        if (result)
            *result = run;
        return target;
    }

    static std::string Diff(const std::string& a, const std::string& b)
    {
        std::string out;
        testenv::Run("diff -r --no-dereference " + Quote(a) + " " + Quote(b) + " 2>&1", &out);
        return out;
    }

    static std::string Tree(const std::string& folder)
    {
        std::string out;
        testenv::Run("cd " + Quote(folder) + " && find . | sort", &out);
        return out;
    }

    // Copies the tree as it is now (times kept), to compare restores with.
    void Snapshot(const std::string& tree, const std::string& copy)
    {
        ASSERT_EQ(0, testenv::Run("cp -a " + Quote(tree) + " " + Quote(copy)));
    }

    std::string m_storage;
    int m_restores = 0;
};

// Files that change without a later modification time: one rewritten with
// another size and its old time put back, one whose time lies in the run
// that stored it (it may have been read while being written) and which is
// rewritten at the same size and time. The incremental run stores both, the
// one after it neither; each point restores as the tree was.
TEST_F(SharedStorageTest, ChangesWithinTheSecondAreStoredByTheNextRun)
{
    std::string data = ScratchPath("data");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(data)));
    testenv::WriteFile(data + "/resized.txt", "first version\n");
    testenv::WriteFile(data + "/in-run.txt", "AAAA\n");
    testenv::WriteFile(data + "/still.txt", "never changes\n");
    ASSERT_EQ(0, testenv::Run("cd " + Quote(data) + " && touch -d '1 hour ago' resized.txt still.txt . && "
                              "touch -d '@'$(( $(date +%s) + 20 )) in-run.txt"));
    std::string set = WriteSet("times", "INCLUDE_FILES1=" + data + "\n");

    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    Snapshot(data, ScratchPath("at-full"));

    // Rewritten with their old times.
    ASSERT_EQ(0, testenv::Run("cd " + Quote(data) + " && "
                              "t=$(stat -c %Y resized.txt) && printf 'second, longer version\\n' > resized.txt && "
                              "touch -d @$t resized.txt && u=$(stat -c %Y in-run.txt) && printf 'BBBB\\n' > in-run.txt "
                              "&& touch -d @$u in-run.txt && touch -d '1 hour ago' ."));
    Snapshot(data, ScratchPath("at-second"));
    const std::string second = consoletest::ClockAhead(180);
    run = RunProgram("-bi " + Quote(set), nullptr, second);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Files: 2\n")) << run.output;

    // Nothing changed since: the file of the first run's minute is older
    // than the run that stored it again.
    const std::string third = consoletest::ClockAhead(360);
    run = RunProgram("-bi " + Quote(set), nullptr, third);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "No errors, no warnings, no files changed.")) << run.output;

    std::string full = Restore(set, 1, data, third);
    EXPECT_EQ("", Diff(ScratchPath("at-full"), full + data));
    std::string newest = Restore(set, 2, data, third);
    EXPECT_EQ("", Diff(ScratchPath("at-second"), newest + data));
}

// "path&masks" selects by its masks, as "path&masks&" does; an entry
// without masks takes everything.
TEST_F(SharedStorageTest, IncludeEntriesSelectByTheirMasks)
{
    std::string tree = ScratchPath("tree");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(tree + "/two/sub") + " " + Quote(tree + "/three") + " " +
                              Quote(tree + "/all")));
    for (const char* folder : {"two", "two/sub", "three", "all"}) {
        testenv::WriteFile(tree + "/" + folder + "/keep.txt", "text\n");
        testenv::WriteFile(tree + "/" + folder + "/drop.log", "log\n");
    }
    std::string set = WriteSet("masks", "INCLUDE_FILES1=" + tree + "/two&*.txt\nINCLUDE_FILES2=" + tree +
                                            "/three&*.txt&\nINCLUDE_FILES3=" + tree + "/all\n");
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    std::string restored = Restore(set, 0, tree, "");
    EXPECT_EQ(".\n./all\n./all/drop.log\n./all/keep.txt\n./three\n./three/keep.txt\n./two\n./two/keep.txt\n"
              "./two/sub\n./two/sub/keep.txt\n",
              Tree(restored + tree));
}

// Sets "c1" and "c10" store into one folder. The restore of "c1", with its
// catalogs fetched from the storage again, brings back c1's files only.
TEST_F(SharedStorageTest, ASetWhoseNameBeginsAnothersKeepsToItsOwnFiles)
{
    std::string one = ScratchPath("one"), ten = ScratchPath("ten");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(one) + " " + Quote(ten)));
    testenv::WriteFile(one + "/of-c1.txt", "c1\n");
    testenv::WriteFile(ten + "/of-c10.txt", "c10\n");
    std::string c1 = WriteSet("c1", "INCLUDE_FILES1=" + one + "\n");
    std::string c10 = WriteSet("c10", "INCLUDE_FILES1=" + ten + "\n");
    CProgramRun run = RunProgram("-bf " + Quote(c10));
    ASSERT_EQ(0, run.code) << run.output;
    run = RunProgram("-bf " + Quote(c1));
    ASSERT_EQ(0, run.code) << run.output;

    // "/" as the folder to restore: everything the set's points hold.
    std::string restored = Restore(c1, 0, "/", "", "Y\n\nN");
    EXPECT_EQ("", Diff(one, restored + one));
    EXPECT_FALSE(testenv::Exists(restored + ten)) << Tree(restored);
}

// Two users (each with a HOME of their own) back up a set of the same name
// into one storage folder within one minute. The second run names its
// archive after the next minute and says so; the first user's archive stays
// as it was, and each user restores their own files.
TEST_F(SharedStorageTest, ASecondUserOfTheSameSetNameDoesNotReplaceTheFirstUsersArchive)
{
    std::string first = ScratchPath("first"), second = ScratchPath("second");
    std::string otherHome = ScratchPath("other home");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(first) + " " + Quote(second) + " " + Quote(otherHome) + " " +
                              Quote(ScratchPath("sets of the other"))));
    testenv::WriteFile(first + "/mine.txt", "the first user's file\n");
    testenv::WriteFile(second + "/theirs.txt", "the second user's file\n");
    std::string set = WriteSet("shared", "INCLUDE_FILES1=" + first + "\n");
    std::string otherSet = ScratchPath("sets of the other/shared.bs");
    consoletest::WriteSetFile(otherSet, "INCLUDE_FILES1=" + second + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                            m_storage + "\n");

    // Both runs in the same minute of the program's clock.
    const std::string sameMinute = consoletest::FakeTimePrefix("@2026-03-04 10:20:05");
    CProgramRun run = RunProgram("-bf " + Quote(set), nullptr, sameMinute);
    ASSERT_EQ(0, run.code) << run.output;
    std::string stored;
    testenv::Run("cd " + Quote(m_storage) + " && ls shared_*1020* && cksum shared_*1020*", &stored);
    ASSERT_TRUE(Contains(stored, "shared_20260304_1020.zip.z000")) << stored;

    const std::string otherEnv = "HOME=" + Quote(otherHome) + " " + sameMinute;
    run = RunProgram("-bf " + Quote(otherSet), nullptr, otherEnv);
    // It may warn that the storage keeps the first user's set store copy.
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_FALSE(Contains(run.output, "Ended with errors.")) << run.output;
    EXPECT_TRUE(Contains(run.output, "shared_20260304_1021.zip, 1 minute(s) later")) << run.output;
    std::string after;
    testenv::Run("cd " + Quote(m_storage) + " && ls shared_*1020* && cksum shared_*1020*", &after);
    EXPECT_EQ(stored, after);

    // With the catalogs fetched again the other user's run is left out by
    // its set identity.
    std::string restored = Restore(set, 0, first, "", "Y\n\nN");
    EXPECT_EQ("", Diff(first, restored + first));
    restored = Restore(otherSet, 0, second, "HOME=" + Quote(otherHome));
    EXPECT_EQ("", Diff(second, restored + second));
}

}  // namespace
