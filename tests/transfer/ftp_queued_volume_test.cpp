// A backup into an FTP set ended by SIGTERM while it stores its volume on
// pyftpdlib (strace holds each send of the program for a moment, so that the
// signal comes in the middle of the upload): the volume stays queued with
// the catalog made for it, which the server already holds. The next run
// sends the volume with that very catalog, ends successfully, and every
// point in time restores equal to its tree, here and on a machine without
// the per-user folder that downloads the catalogs from the server. The same
// for a GnuPG set whose run is killed once the server holds the volume's
// first encrypted part: the parts made again differ in every byte, and the
// catalog on the server proves them this set's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "FtpTestUtil.h"
#include "console/ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace {

using consoletest::Contains;
using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;
using testenv::WaitFor;

class FtpQueuedVolumeTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_server = ScratchPath("server");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_server)));
        ASSERT_TRUE(ftptest::StartPyFtpd(m_ftpd, &m_port, m_server));
        m_setFile = ScratchPath("Nightly.bs");
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=FTP\nFTP_ADDRESS=127.0.0.1" +
                                                 "\nFTP_PORT=" + std::to_string(m_port) +
                                                 "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n");
    }

    std::string ServerFiles()
    {
        std::string out;
        testenv::Run("cd " + Quote(m_server) + " && find . -type f -printf '%P %s\\n' | sort", &out);
        return out;
    }

    void Snapshot()
    {
        std::string copy = ScratchPath("then" + std::to_string(m_snapshots.size() + 1));
        ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_source) + " " + Quote(copy)));
        m_snapshots.push_back(copy);
    }

    // Runs the program under strace, which holds each send for 20 ms, in a
    // session of its own; output goes to out. The process id of strace.
    pid_t StartSlowed(const std::string& args, const std::string& out)
    {
        const std::string command =
            "setsid sh -c " +
            Quote("exec env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=sendto "
                  "-e inject=sendto:delay_enter=20000 " +
                  Quote(consoletest::ProgramPath()) + " " + args + " >" + Quote(out) + " 2>&1 </dev/null") +
            " >/dev/null 2>&1 & echo $!";
        std::string pidText;
        if (testenv::Run(command, &pidText) != 0 || pidText.empty())
            return -1;
        return (pid_t)std::stol(pidText);
    }

    // Starts args slowed (StartSlowed), waits until a file that find names
    // in folder with findTest (its tests, such as "-name x -size +0c")
    // stands, or the program ended, then sends sig to the program (strace's
    // child) and waits until it ends, within waitSeconds. Fails with the
    // program's output where it did not come to that file or did not end.
    ::testing::AssertionResult SignalSlowedRunAt(const std::string& args, const std::string& out,
                                                 const std::string& folder, const std::string& findTest, int sig,
                                                 int waitSeconds)
    {
        const pid_t tracer = StartSlowed(args, out);
        if (tracer <= 0)
            return ::testing::AssertionFailure() << "the program could not be started under strace";
        const bool reached = WaitFor(
            [&] {
                std::string found;
                testenv::Run("find " + Quote(folder) + " " + findTest + " 2>/dev/null", &found);
                return !found.empty() || kill(tracer, 0) != 0;
            },
            waitSeconds);
        const std::string children = testenv::ReadFile("/proc/" + std::to_string(tracer) + "/task/" +
                                                       std::to_string(tracer) + "/children");
        ::testing::AssertionResult result = ::testing::AssertionSuccess();
        if (!reached || children.empty())
            result = ::testing::AssertionFailure() << "the run ended before it stored: " << testenv::ReadFile(out);
        else if (kill((pid_t)std::stol(children), sig) != 0)
            result = ::testing::AssertionFailure() << "the signal could not be sent";
        else if (!WaitFor([&] { return kill(tracer, 0) != 0; }, 60))
            result = ::testing::AssertionFailure() << "the run did not end: " << testenv::ReadFile(out);
        kill(-tracer, SIGKILL);
        return result;
    }

    // Restores every point in time, on this machine and on one that has
    // only the server (and the user's gpg keys), each compared with the
    // tree of its time. passphrase is given where the set encrypts.
    void RestoreEveryPoint(const std::string& passphrase)
    {
        for (bool fresh : {false, true}) {
            for (size_t point = 1; point <= m_snapshots.size(); ++point) {
                const std::string target = ScratchPath("restored" + std::to_string(point) + (fresh ? "f" : ""));
                std::string env = consoletest::ClockAhead(3600);
                if (fresh) {
                    const std::string home = ScratchPath("elsewhere" + std::to_string(point));
                    testenv::Run("mkdir -p " + Quote(home) + " && (cp -a \"$HOME/.gnupg\" " + Quote(home) +
                                 " 2>/dev/null || true)");
                    env = "HOME=" + Quote(home) + " " + env;
                }
                std::string answers = std::string(fresh ? "Y\n" : "N\n") + std::to_string(point) + "\n" + target +
                                      "\n" + (passphrase.empty() ? "" : passphrase + "\n") + m_source + "\n\n";
                CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), env);
                std::string diff;
                testenv::Run("diff -r --no-dereference " + Quote(m_snapshots[point - 1]) + " " +
                                 Quote(target + m_source) + " 2>&1",
                             &diff);
                std::cout << "point " << point << (fresh ? " fresh HOME" : " same HOME ") << " | exit " << run.code
                          << " | " << consoletest::RunOutcome(run.output)
                          << " | diff: " << (diff.empty() ? "none" : diff) << "\n";
                EXPECT_EQ(0, run.code) << run.output;
                EXPECT_FALSE(Contains(run.output, "(the run did not finish)")) << run.output;
                EXPECT_EQ("", diff) << run.output;
            }
        }
    }

    // A full run stopped by SIGTERM while it uploads into folder (the set's
    // folder on the server), then a full run at once and a restore of every
    // point on a new machine (the test below says what it shows).
    void FullRunAfterAStoppedOne(const std::string& folder)
    {
        testenv::WriteFile(m_source + "/data.bin", testenv::RandomBytes(3000000, 31));
        testenv::WriteFile(m_source + "/note.txt", "a note\n");
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '2 hours ago' {} +"));

        const std::string out = ScratchPath("stopped.out");
        ASSERT_TRUE(SignalSlowedRunAt("-bf " + Quote(m_setFile), out, folder,
                                           "-name '*.zip.z000.dvpart' -size +0c", SIGTERM, 120));
        Snapshot();
        std::string queued;
        testenv::Run("ls -1 " + Quote(DataDir() + "/queue"), &queued);
        ASSERT_TRUE(Contains(queued, ".dat.cat")) << queued << testenv::ReadFile(out);

        testenv::WriteFile(m_source + "/later.txt", "after the signal\n");
        CProgramRun next = RunProgram("-bf " + Quote(m_setFile), nullptr, consoletest::ClockAhead());
        std::cout << "the next full run: exit " << next.code << " | "
                  << consoletest::RunOutcome(next.output) << "\n";
        EXPECT_EQ(0, next.code) << next.output;
        EXPECT_TRUE(Contains(next.output, "[Ended successfully.]")) << next.output;
        Snapshot();
        queued.clear();
        testenv::Run("ls -1 " + Quote(DataDir() + "/queue") + " 2>/dev/null", &queued);
        EXPECT_EQ("", queued);

        for (size_t point = 1; point <= m_snapshots.size(); ++point) {
            const std::string target = ScratchPath("restored " + std::to_string(point));
            const std::string home = ScratchPath("elsewhere " + std::to_string(point));
            ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home)));
            const std::string answers = "Y\n" + std::to_string(point) + "\n" + target + "\n" + m_source + "\n\n";
            CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str(),
                                         "HOME=" + Quote(home) + " " + consoletest::ClockAhead(3600));
            std::string diff;
            testenv::Run("diff -r --no-dereference " + Quote(m_snapshots[point - 1]) + " " +
                             Quote(target + m_source) + " 2>&1",
                         &diff);
            std::cout << "point " << point << " on a new machine | exit " << run.code << " | "
                      << consoletest::RunOutcome(run.output) << " | diff: " << (diff.empty() ? "none" : diff) << "\n";
            EXPECT_EQ(0, run.code) << run.output;
            EXPECT_EQ("", diff) << run.output;
        }
    }

    std::string m_source, m_server, m_setFile;
    std::vector<std::string> m_snapshots;
    testenv::ServerProcess m_ftpd;
    int m_port = 0;
};

TEST_F(FtpQueuedVolumeTest, AVolumeWhoseUploadASignalEndedIsSentByTheNextRun)
{
    testenv::WriteFile(m_source + "/data.bin", testenv::RandomBytes(3000000, 21));
    testenv::WriteFile(m_source + "/note.txt", "a note\n");
    ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '2 hours ago' {} +"));

    // The volume's upload has begun: the part it goes to on the server (it
    // takes the volume's name once whole) has bytes.
    const std::string out = ScratchPath("terminated.out");
    ASSERT_TRUE(SignalSlowedRunAt("-bf " + Quote(m_setFile), out, m_server + "/vx/Nightly",
                                  "-name '*.zip.z000.dvpart' -size +0c", SIGTERM, 120));
    Snapshot();
    const std::string killedOutput = testenv::ReadFile(out);
    std::string queued;
    testenv::Run("ls -1 " + Quote(DataDir() + "/queue"), &queued);
    const size_t heading = killedOutput.rfind("Full backup");
    std::cout << "after SIGTERM during the upload:\n"
              << killedOutput.substr(heading == std::string::npos ? 0 : heading) << "server:\n"
              << ServerFiles() << "queue:\n" << queued;
    ASSERT_TRUE(Contains(queued, ".dat.cat")) << queued;

    // A change of its own makes the next run a point in time.
    testenv::WriteFile(m_source + "/later.txt", "after the signal\n");
    CProgramRun next = RunProgram("-bi " + Quote(m_setFile), nullptr, consoletest::ClockAhead());
    std::cout << "the next run: exit " << next.code << "\nserver:\n" << ServerFiles();
    EXPECT_EQ(0, next.code) << next.output;
    EXPECT_FALSE(Contains(next.output, "that this run did not write")) << next.output;
    Snapshot();
    queued.clear();
    testenv::Run("ls -1 " + Quote(DataDir() + "/queue") + " 2>/dev/null", &queued);
    EXPECT_EQ("", queued);

    for (bool fresh : {false, true}) {
        for (int point = 1; point <= 2; ++point) {
            const std::string target = ScratchPath("restored" + std::to_string(point) + (fresh ? "f" : ""));
            std::string env = consoletest::ClockAhead(3600);
            if (fresh) {
                const std::string home = ScratchPath("elsewhere" + std::to_string(point));
                testenv::Run("mkdir -p " + Quote(home));
                env = "HOME=" + Quote(home) + " " + env;
            }
            const std::string answers = std::string(fresh ? "Y\n" : "N\n") + std::to_string(point) + "\n" + target +
                                        "\n" + m_source + "\n\n";
            CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), env);
            std::string diff;
            testenv::Run("diff -r --no-dereference " + Quote(m_snapshots[point - 1]) + " " +
                             Quote(target + m_source) + " 2>&1",
                         &diff);
            size_t at = run.output.find("Restore - ");
            std::cout << "point " << point << (fresh ? " fresh HOME" : " same HOME ") << " | exit " << run.code
                      << " | " << (at == std::string::npos ? "" : run.output.substr(at, run.output.find('\n', at) - at))
                      << " | diff: " << (diff.empty() ? "none" : diff) << "\n";
            EXPECT_EQ(0, run.code) << run.output;
            EXPECT_FALSE(Contains(run.output, "(the run did not finish)")) << run.output;
            EXPECT_EQ("", diff) << run.output;
        }
    }
}

// The run is killed (SIGKILL) once the server holds the first of the
// volume's two encrypted parts. The next run encrypts the script and the
// parts again: every piece the killed run stored differs now, and only the
// catalog on the server, the one kept with the queued volume, says they are
// this set's. A part name an upload left beside the whole volume
// ("<volume>.dvpart") is no piece of it for the restore.
TEST_F(FtpQueuedVolumeTest, AnEncryptedVolumeKilledAfterItsFirstPartIsSentByTheNextRun)
{
    std::string keyOut;
    ASSERT_EQ(0, testenv::Run("mkdir -m 700 -p \"$HOME/.gnupg\" && gpg --batch --pinentry-mode loopback "
                              "--passphrase 'queued pass' --quick-gen-key 'Queued Key' default default never 2>&1 "
                              "&& gpgconf --kill gpg-agent",
                              &keyOut))
        << keyOut;
    testenv::WriteFile(m_setFile, testenv::ReadFile(m_setFile) + "KEY_NAME=Queued Key\n");
    // Beyond the part size and the margin a volume may exceed it by.
    testenv::WriteFile(m_source + "/data.bin", testenv::RandomBytes(4500000, 22));
    testenv::WriteFile(m_source + "/note.txt", "a note\n");
    ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '2 hours ago' {} +"));

    const std::string out = ScratchPath("killed.out");
    const std::string folder = m_server + "/vx/Nightly";
    ASSERT_TRUE(SignalSlowedRunAt("-bf " + Quote(m_setFile), out, folder,
                                  "-name '*.zip.z000.0.pgp'", SIGKILL, 180));
    testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
    Snapshot();
    std::string queued;
    testenv::Run("ls -1 " + Quote(DataDir() + "/queue"), &queued);
    std::cout << "killed after the first part; server:\n" << ServerFiles() << "queue:\n" << queued;
    ASSERT_TRUE(Contains(queued, ".dat.cat")) << queued;
    ASSERT_FALSE(Contains(ServerFiles(), ".z000.1.pgp ")) << ServerFiles();

    testenv::WriteFile(m_source + "/later.txt", "after the kill\n");
    CProgramRun next = RunProgram("-bi " + Quote(m_setFile), nullptr, consoletest::ClockAhead());
    std::cout << "the next run: exit " << next.code << " | " << consoletest::RunOutcome(next.output) << "\nserver:\n"
              << ServerFiles();
    EXPECT_EQ(0, next.code) << next.output;
    EXPECT_FALSE(Contains(next.output, "that this run did not write")) << next.output;
    Snapshot();
    queued.clear();
    testenv::Run("ls -1 " + Quote(DataDir() + "/queue") + " 2>/dev/null", &queued);
    EXPECT_EQ("", queued);

    std::string volume;
    testenv::Run("cd " + Quote(folder) + " && ls *.zip.z000.bat.pgp | head -n 1 | sed 's/[.]bat[.]pgp$//'", &volume);
    ASSERT_FALSE(volume.empty());
    volume.pop_back();
    testenv::WriteFile(folder + "/" + volume + ".dvpart", "the start of an upload that was cut");
    RestoreEveryPoint("queued pass");
    testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
}

// A full run ended by SIGTERM while it uploads its volume, and the next full
// run at once: that run first sends the stopped run's queued volume into
// the set folder, then moves the set folder, that volume with it, into a
// dated folder, and its final check must look for each file it wrote where
// it last put it. The run ends cleanly with nothing left queued, and both
// points restore equal to their trees on a machine that has only the
// server.
TEST_F(FtpQueuedVolumeTest, AFullRunAfterAStoppedOneFindsTheVolumeItMovedWithTheSetFolder)
{
    FullRunAfterAStoppedOne(m_server + "/vx/Nightly");
}

TEST_F(FtpQueuedVolumeTest, AFullRunAfterAStoppedOneOnVsftpdFindsTheVolumeItMovedWithTheSetFolder)
{
    if (access("/usr/sbin/vsftpd", X_OK) != 0 || getuid() != 0)
        GTEST_SKIP() << "vsftpd runs only as root, from scripts/install-deps";
    testenv::ServerProcess vsftpd;
    const std::string root = ScratchPath("vsftpd root");
    int port = 0;
    ASSERT_TRUE(ftptest::StartVsftpd(vsftpd, &port, root, Scratch())) << vsftpd.Log();
    consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source +
                                             "\nSTORAGE_TYPE=FTP\nFTP_ADDRESS=127.0.0.1\nFTP_PORT=" +
                                             std::to_string(port) + "\nFTP_USERNAME=anonymous\nFTP_PASSWORD=x\n");
    FullRunAfterAStoppedOne(root + "/vx/Nightly");
}


}  // namespace
