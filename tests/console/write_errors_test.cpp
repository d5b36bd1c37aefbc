// Failed writes through the built backup-console say which file could not be
// written and why: a full data folder (a small tmpfs mounted over it) and a
// file-size limit (ulimit -f) end the run with errors that name the path and
// "No space left on device" or "File too large", and the next run of the set,
// with room again, ends cleanly. A read-only HOME is named as such.
#include <iostream>
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class ConsoleWriteErrorsTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_storage = ScratchPath("storage");
        m_setFile = ScratchPath("big.bs");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_storage) + " " + Quote(DataDir())));
        // Random bytes do not compress: the archive is as large as they are.
        testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(3u << 20, 5));
        testenv::WriteFile(m_source + "/small.txt", "small\n");
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -d '1 hour ago' {} +"));
        testenv::WriteFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                          m_storage + "\n");
    }

    void TearDown() override
    {
        if (m_mounted)
            testenv::Run("umount " + Quote(DataDir()) + " 2>&1");
        SandboxTest::TearDown();
    }

    std::string m_source, m_storage, m_setFile;
    bool m_mounted = false;
};

TEST_F(ConsoleWriteErrorsTest, FullDataFolderNamesThePathAndNoSpace)
{
    std::string out;
    if (testenv::Run("mount -t tmpfs -o size=1m,mode=0700 tmpfs " + Quote(DataDir()) + " 2>&1", &out) != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root with CAP_SYS_ADMIN): " << out;
    m_mounted = true;
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile), nullptr, "", 120);
    std::cout << "full data folder: exit code " << run.code << "\n" << run.output.substr(run.output.find("Full backup"));
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with errors.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, DataDir() + "/")) << run.output;
    EXPECT_TRUE(Contains(run.output, "(No space left on device)")) << run.output;

    // With room again, the next run of the set is clean.
    ASSERT_EQ(0, testenv::Run("mount -o remount,size=64m " + Quote(DataDir()) + " 2>&1", &out)) << out;
    run = RunProgram("-bf " + Quote(m_setFile), nullptr, consoletest::ClockAhead(), 120);
    std::cout << "next run: exit code " << run.code << "\n";
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
}

TEST_F(ConsoleWriteErrorsTest, FileSizeLimitNamesThePathAndFileTooLarge)
{
    // One block: even the unpacked language texts do not fit, and the
    // program says that, not that the language file is wrong.
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile), nullptr, "ulimit -f 1;", 120);
    std::cout << "ulimit -f 1: exit code " << run.code << "\n" << run.output;
    EXPECT_EQ(2, run.code) << run.output;
    EXPECT_FALSE(Contains(run.output, "Can't attach language file")) << run.output;
    EXPECT_TRUE(Contains(run.output, "Cannot write ")) << run.output;
    EXPECT_TRUE(Contains(run.output, "(File too large)! Exiting...")) << run.output;

    // Two megabytes: the program starts, and the archive of three does not fit.
    run = RunProgram("-bf " + Quote(m_setFile), nullptr, "ulimit -f 2048;", 120);
    std::cout << "ulimit -f 2048: exit code " << run.code << "\n" << run.output.substr(run.output.find("Full backup"));
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with errors.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, "(File too large)")) << run.output;

    run = RunProgram("-bf " + Quote(m_setFile), nullptr, consoletest::ClockAhead(), 120);
    std::cout << "next run: exit code " << run.code << "\n";
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
}

// A HOME on a read-only file system, without the data folder and with an
// empty one: the missing "ui.conf" cannot be created, and the program says
// why (the file system is read-only), not that the file is missing.
TEST_F(ConsoleWriteErrorsTest, ReadOnlyHomeNamesTheFileSystemNotAMissingFile)
{
    const std::string home = ScratchPath("read-only home");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home)));
    for (bool withDataFolder : {false, true}) {
        SCOPED_TRACE(withDataFolder ? "empty data folder" : "no data folder");
        std::string out;
        if (testenv::Run("mount -t tmpfs -o mode=0755 tmpfs " + Quote(home) + " 2>&1", &out) != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root with CAP_SYS_ADMIN): " << out;
        if (withDataFolder)
            testenv::Run("mkdir " + Quote(home + "/Pellarin"));
        const int remounted = testenv::Run("mount -o remount,ro " + Quote(home) + " 2>&1", &out);
        CProgramRun run;
        if (remounted == 0)
            run = RunProgram("-bf " + Quote(m_setFile), nullptr, "HOME=" + Quote(home), 60);
        testenv::Run("umount " + Quote(home));
        ASSERT_EQ(0, remounted) << out;
        std::cout << (withDataFolder ? "empty data folder" : "no data folder") << ": exit code " << run.code << "\n"
                  << run.output;
        EXPECT_EQ(3, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "ERROR: The settings file " + home +
                                             "/Pellarin/ui.conf was not read: it is missing and could not be "
                                             "created (Read-only file system)."))
            << run.output;
        EXPECT_FALSE(Contains(run.output, "No such file or directory")) << run.output;
    }
}

}  // namespace
