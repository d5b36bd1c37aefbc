// An FTP server that is gone for good in the middle of a backup run
// (pyftpdlib ending its process at an upload, so that every later connection
// is refused), met by the built backup-console: the run ends within the
// run's limit of failed connections, whatever number of volumes it still
// has, and names the cause. Once the server is back, the next run sends
// what stayed queued, and a restore on a machine without the per-user
// folder, from catalogs downloaded from the server, gives every point.
// The FTP time-outs and the pause between logons are cut to 3 s through
// BACKUP_FTP_TIMEOUT_MS.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "FtpTestUtil.h"
#include "console/ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace {

using consoletest::Contains;
using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

class FtpGoneTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_server = ScratchPath("server");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_server)));
        m_setFile = ScratchPath("Nightly.bs");
    }

    void WriteSet(int port)
    {
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=FTP\nFTP_ADDRESS=127.0.0.1" +
                                                 "\nFTP_PORT=" + std::to_string(port) +
                                                 "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n");
    }

    std::string Snapshot()
    {
        std::string copy = ScratchPath("then" + std::to_string(++m_snapshots));
        testenv::Run("cp -a " + Quote(m_source) + " " + Quote(copy));
        return copy;
    }

    std::string m_source, m_server, m_setFile;
    int m_snapshots = 0;
};

TEST_F(FtpGoneTest, ARunAgainstAServerGoneForGoodEndsWithinItsLimitAndTheStoredPointsRestore)
{
    // Four volumes of about 3 MB (the FTP storage's part size).
    for (int i = 1; i <= 4; ++i)
        testenv::WriteFile(m_source + "/file" + std::to_string(i) + ".bin", testenv::RandomBytes(3000000, 40 + i));
    ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '2 hours ago' {} +"));
    const std::string full = Snapshot();

    // The third upload (the second volume's catalog) ends the server.
    testenv::ServerProcess going;
    int port = 0;
    ASSERT_TRUE(ftptest::StartPyFtpd(going, &port, m_server, {"--gone-at-upload", "3"})) << going.Log();
    WriteSet(port);
    consoletest::CMeasuredRun run = consoletest::RunMeasured(
        "-bf " + Quote(m_setFile), "", "BACKUP_FTP_TIMEOUT_MS=3000", Scratch(), 300);
    std::cout << "server gone at the third upload: exit " << run.code << ", " << run.seconds << " s, "
              << consoletest::RunOutcome(run.output) << "\n";
    EXPECT_EQ(1, run.code) << run.output;
    // Two failed connections end the attempts for the whole run: three
    // volumes and the set store copy are not worth five logons each.
    EXPECT_LT(run.seconds, 30) << run.output;
    EXPECT_TRUE(Contains(run.output, "could not be reached 2 times in this run: no further transfer is tried"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "What failed: connecting to 127.0.0.1 port " + std::to_string(port) +
                                         ": Connection refused"))
        << run.output;
    std::string queued;
    testenv::Run("ls -1 " + Quote(DataDir() + "/queue") + " 2>/dev/null", &queued);
    EXPECT_TRUE(Contains(queued, ".dat")) << queued;

    // The server is back: the next run sends what stayed queued, and a
    // change of its own makes it a point in time.
    testenv::ServerProcess back;
    ASSERT_TRUE(ftptest::StartPyFtpd(back, &port, m_server)) << back.Log();
    WriteSet(port);
    testenv::WriteFile(m_source + "/later.txt", "after the server came back\n");
    const std::string incremental = Snapshot();
    CProgramRun next = RunProgram("-bi " + Quote(m_setFile), nullptr, consoletest::ClockAhead());
    EXPECT_EQ(0, next.code) << next.output;
    queued.clear();
    testenv::Run("ls -1 " + Quote(DataDir() + "/queue") + " 2>/dev/null", &queued);
    EXPECT_EQ("", queued);

    // A machine without the per-user folder: the catalogs come from the
    // server, and each point restores equal to its tree.
    const std::vector<std::string> points = {full, incremental};
    for (int point = 1; point <= 2; ++point) {
        SCOPED_TRACE(point);
        const std::string home = ScratchPath("elsewhere" + std::to_string(point));
        const std::string target = ScratchPath("restored" + std::to_string(point));
        testenv::Run("mkdir -p " + Quote(home));
        const std::string answers = "Y\n" + std::to_string(point) + "\n" + target + "\n" + m_source + "\n\n";
        CProgramRun restore = RunProgram("-r " + Quote(m_setFile), answers.c_str(),
                                         "HOME=" + Quote(home) + " " + consoletest::ClockAhead(3600));
        std::string diff;
        testenv::Run("diff -r --no-dereference " + Quote(points[point - 1]) + " " + Quote(target + m_source) + " 2>&1",
                     &diff);
        std::cout << "point " << point << " on a fresh HOME: exit " << restore.code
                  << ", diff: " << (diff.empty() ? "none" : diff) << "\n";
        EXPECT_EQ(0, restore.code) << restore.output;
        EXPECT_FALSE(Contains(restore.output, "(the run did not finish)")) << restore.output;
        EXPECT_EQ("", diff) << restore.output;
    }
}

}  // namespace
