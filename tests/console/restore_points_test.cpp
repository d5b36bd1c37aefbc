// backup-console as a process on trees made here, run after run, and every
// point in time restored into an empty folder that must equal the tree of
// that time:
//  - patch mode sees a change of size with an unchanged modification time in
//    a file whose last version is a delta, as normal mode does;
//  - sparse files (a large image with little data, one that ends in a hole,
//    one rebuilt from a delta) come back sparse, on the worker path and on
//    the single-threaded path;
//  - a restore whose choice holds no file at the chosen point says that
//    nothing matched and ends with a warning;
//  - a file stored as deltas comes back with the mode of the chosen version.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::Contains;
using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class RestorePointsTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("src");
        m_storage = ScratchPath("storage");
        m_setFile = ScratchPath("points.bs");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_storage)));
    }

    void WriteSet(bool patchMode)
    {
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                 "REMOVABLE_FOLDER=" + m_storage + "\n" +
                                                 (patchMode ? "IS_PATCH_MODE=1\n" : ""));
    }

    void Sh(const std::string& command)
    {
        std::string out;
        ASSERT_EQ(0, testenv::Run("cd " + Quote(m_source) + " && " + command + " 2>&1", &out)) << command << out;
    }

    // Runs a backup (the first one full, the others incremental), each
    // three minutes of the program's clock after the one before, keeps a
    // copy of the tree as the run saw it and checks that the run ended
    // successfully.
    CProgramRun Backup(const std::string& env = "")
    {
        const int index = (int)m_points.size();
        CProgramRun run = RunProgram((index == 0 ? "-bf " : "-bi ") + Quote(m_setFile), nullptr,
                                     consoletest::ClockAhead(1 + 180 * index) + " " + env);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
        const std::string copy = ScratchPath("point" + std::to_string(index + 1));
        EXPECT_EQ(0, testenv::Run("cp -a --sparse=always " + Quote(m_source) + " " + Quote(copy)));
        m_points.push_back(copy);
        return run;
    }

    // Restores the source folder as it was at point (1 = oldest) into a new
    // empty folder; gives the run, and the restored source folder in *where.
    CProgramRun Restore(int point, const std::string& folder, std::string* where, const std::string& env = "")
    {
        static int count = 0;
        const std::string target = ScratchPath("restored" + std::to_string(++count));
        std::string answers = "N\n";
        if (m_points.size() > 1)
            answers += std::to_string(point) + "\n";
        answers += target + "\n" + folder + "\n\n";
        *where = target + m_source;
        return RunProgram("-r " + Quote(m_setFile), answers.c_str(),
                          consoletest::ClockAhead(1 + 180 * (int)m_points.size()) + " " + env);
    }

    // Restores every point in time and compares it with the tree of its time.
    void RestoreEveryPoint(const std::string& env = "")
    {
        for (size_t i = 0; i < m_points.size(); ++i) {
            SCOPED_TRACE("point " + std::to_string(i + 1) + " " + env);
            std::string restored;
            CProgramRun run = Restore((int)i + 1, m_source, &restored, env);
            EXPECT_EQ(0, run.code) << run.output;
            EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
            std::string diff;
            EXPECT_EQ(0, testenv::Run("diff -r --no-dereference " + Quote(m_points[i]) + " " + Quote(restored) +
                                          " 2>&1",
                                      &diff))
                << diff << run.output;
            m_restored.push_back(restored);
        }
    }

    static uint64_t DiskUsage(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks * 512 : UINT64_MAX;
    }
    static uint64_t Size(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : UINT64_MAX;
    }

    std::string m_source, m_storage, m_setFile;
    std::vector<std::string> m_points;     // the tree as each run saw it
    std::vector<std::string> m_restored;   // the restored trees, in the same order
};

// notes.txt goes to the storage whole, then as a delta; then it grows by a
// line and its old modification time is put back (as "cp -p" or "rsync -t"
// leave it). The third run must store it, and each point must restore.
TEST_F(RestorePointsTest, PatchModeStoresASizeChangeBehindADelta)
{
    WriteSet(true);
    std::string lines;
    for (int i = 0; i < 400; ++i)
        lines += "line " + std::to_string(1000 + i) + " of the notes\n";
    testenv::WriteFile(m_source + "/notes.txt", lines);
    testenv::WriteFile(m_source + "/other.txt", "stays the same\n");
    Sh("touch -d '2 hours ago' notes.txt other.txt .");
    Backup();

    Sh("sed -i 's/line 1100 /LINE 1100 /' notes.txt && touch -d '1 hour ago' notes.txt");
    CProgramRun run = Backup();
    EXPECT_TRUE(Contains(run.output, "notes.txt was stored as a delta")) << run.output;

    Sh("cp -p notes.txt ../reference && echo 'one more line' >> notes.txt && touch -r ../reference notes.txt");
    run = Backup();
    EXPECT_TRUE(Contains(run.output, "Files: 1\n")) << run.output;
    EXPECT_TRUE(Contains(run.output, "notes.txt was stored as a delta")) << run.output;

    // Nothing changed since: the next run stores nothing and ends cleanly.
    run = Backup();
    EXPECT_FALSE(Contains(run.output, "notes.txt")) << run.output;
    m_points.pop_back();   // the same tree as the point before
    RestoreEveryPoint();
}

// A 64 MiB image with 1 MiB of data in its middle (stored in continuation
// pieces across volumes), a 16 MiB file of 1 MiB data that ends in a hole
// (an entry of its own, for the extraction workers), and in patch mode the
// small one changed later, so that it comes back from a delta.
TEST_F(RestorePointsTest, SparseFilesComeBackSparse)
{
    WriteSet(true);
    Sh("truncate -s 64M disk.img && head -c 1048576 /dev/urandom | dd of=disk.img bs=1M seek=32 conv=notrunc "
       "status=none && head -c 1048576 /dev/urandom > tail.img && truncate -s 16M tail.img && "
       "touch -d '2 hours ago' disk.img tail.img .");
    Backup();
    Sh("printf 'changed' | dd of=tail.img bs=1 seek=4096 conv=notrunc status=none && "
       "touch -d '1 hour ago' tail.img");
    CProgramRun run = Backup();
    EXPECT_TRUE(Contains(run.output, "tail.img was stored as a delta")) << run.output;

    for (const char* env : {"", "BACKUP_THREADS=1"}) {
        m_restored.clear();
        RestoreEveryPoint(env);
        for (const std::string& tree : m_restored) {
            SCOPED_TRACE(tree + " " + env);
            EXPECT_EQ(64u << 20, Size(tree + "/disk.img"));
            EXPECT_EQ(16u << 20, Size(tree + "/tail.img"));
            // The data and a few blocks around it, not the zeros.
            EXPECT_LT(DiskUsage(tree + "/disk.img"), 2u << 20);
            EXPECT_LT(DiskUsage(tree + "/tail.img"), 2u << 20);
        }
    }
}

// The folder "later" exists only from the second run on: restoring it as it
// was at the first point matches nothing.
TEST_F(RestorePointsTest, RestoreThatMatchesNothingEndsWithAWarning)
{
    WriteSet(false);
    testenv::WriteFile(m_source + "/first.txt", "first\n");
    Sh("touch -d '2 hours ago' first.txt .");
    Backup();
    Sh("mkdir later && echo later > later/file.txt && touch -d '1 hour ago' later/file.txt later");
    Backup();

    std::string restored;
    CProgramRun run = Restore(1, m_source + "/later", &restored);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Nothing matched")) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
    EXPECT_FALSE(Contains(run.output, "[Ended successfully.]")) << run.output;
    EXPECT_FALSE(testenv::Exists(restored));
    std::string log = testenv::ReadFile(DataDir() + "/Catalogs/points/points.log");
    EXPECT_TRUE(Contains(log, "WARNING\tNothing matched")) << log;

    // The same folder at the second point restores it.
    run = Restore(2, m_source + "/later", &restored);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
    EXPECT_EQ("later\n", testenv::ReadFile(restored + "/later/file.txt"));
}

// In patch mode a program changes, and its mode with it, in runs that store
// it as a delta: each point gives the file the mode of its version, a
// set-user-ID bit included (the restoring user is the recorded owner), not
// the mode of the version the deltas are applied to.
TEST_F(RestorePointsTest, PatchModeGivesEachPointTheModeOfItsVersion)
{
    WriteSet(true);
    std::string lines;
    for (int i = 0; i < 400; ++i)
        lines += "echo line " + std::to_string(1000 + i) + "\n";
    testenv::WriteFile(m_source + "/prog", lines);
    Sh("chmod 755 prog && touch -d '3 hours ago' prog .");
    Backup();
    Sh("sed -i 's/line 1100/LINE 1100/' prog && chmod 4750 prog && touch -d '2 hours ago' prog");
    CProgramRun run = Backup();
    EXPECT_TRUE(Contains(run.output, "prog was stored as a delta")) << run.output;
    Sh("sed -i 's/line 1200/LINE 1200/' prog && chmod 700 prog && touch -d '1 hour ago' prog");
    run = Backup();
    EXPECT_TRUE(Contains(run.output, "prog was stored as a delta")) << run.output;

    const char* modes[] = {"755", "4750", "700"};
    RestoreEveryPoint();
    ASSERT_EQ(3u, m_restored.size());
    for (size_t i = 0; i < m_restored.size(); ++i) {
        std::string mode;
        testenv::Run("stat -c %a " + Quote(m_restored[i] + "/prog"), &mode);
        EXPECT_EQ(std::string(modes[i]) + "\n", mode) << "point " << i + 1;
    }
}

}  // namespace
