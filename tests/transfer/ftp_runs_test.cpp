// Whole runs of the built backup-console against FTP servers as users meet
// them, each measured: a stock vsftpd taking backups of several large files
// run after run; an upload stopped by a signal and the run started right
// after it, then a restore; a server on a slow link; the folders a run lists
// on a server that keeps dated folders of earlier full runs. Each prints a
// table of exit codes, times and last lines.
//
// The vsftpd runs are few and small by default; BACKUP_FTP_BENCH_RUNS and
// BACKUP_FTP_BENCH_MB (per file, six files) make them a benchmark, e.g. 50
// runs of 50 MB.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FtpSetTest.h"
#include "FtpTestUtil.h"
#include "console/ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace {

using consoletest::CMeasuredRun;
using consoletest::Contains;
using testenv::Quote;

using ftptest::kPassiveUiConf;

int EnvNumber(const char* name, int fallback)
{
    const char* text = getenv(name);
    return text && *text ? atoi(text) : fallback;
}

class FtpRunsTest : public ftptest::FtpSetTest {
protected:

    std::string WriteSet(int port, const std::string& user, const std::string& password)
    {
        return Quote(WriteFtpSet(port, user, password));
    }

    // vsftpd as it comes, anonymous uploads allowed into the "vx" folder of
    // root; plain FTP.
    bool StartVsftpd(testenv::ServerProcess& server, int* port, const std::string& root)
    {
        return ftptest::StartVsftpd(server, port, root, Scratch());
    }
};

// Every file's step asks the storage whether it is open while a sender
// thread stores the volume before: no run takes another's replies, stalls
// or fails, and the runs take about the same time.
TEST_F(FtpRunsTest, VsftpdTakesMultiFileBackupsRunAfterRunInAboutTheSameTime)
{
    if (::access("/usr/sbin/vsftpd", X_OK) != 0 || ::getuid() != 0)
        GTEST_SKIP() << "vsftpd runs here only as root";
    const int runs = EnvNumber("BACKUP_FTP_BENCH_RUNS", 3);
    const int megabytes = EnvNumber("BACKUP_FTP_BENCH_MB", 8);
    for (int i = 1; i <= 6; ++i)
        testenv::WriteFile(m_source + "/file" + std::to_string(i) + ".bin",
                           testenv::RandomBytes(size_t(megabytes) << 20, 100 + i));
    const std::string root = ScratchPath("root");
    testenv::ServerProcess vsftpd;
    int port = 0;
    ASSERT_TRUE(StartVsftpd(vsftpd, &port, root)) << vsftpd.Log();
    const std::string set = WriteSet(port, "anonymous", "x");

    std::string table = "\n| run | exit | seconds | last line |\n|---|---|---|---|\n";
    std::vector<double> seconds;
    for (int run = 1; run <= runs; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(root + "/vx") + "/*"));
        // Each run a few minutes on, so that none waits for the minute of
        // the one before; the time-outs keep the real monotonic clock.
        CMeasuredRun measured = consoletest::RunMeasured(
            "-bf " + set, "",
            "FAKETIME_DONT_FAKE_MONOTONIC=1 " + consoletest::FakeTimePrefix("+" + std::to_string(run * 180)),
            Scratch(), 600);
        EXPECT_EQ(0, measured.code) << measured.output;
        EXPECT_TRUE(Contains(measured.output, "[Ended successfully.]")) << measured.output;
        seconds.push_back(measured.seconds);
        char row[256];
        snprintf(row, sizeof row, "| %d | %d | %.1f | %s |\n", run, measured.code, measured.seconds,
                 consoletest::RunOutcome(measured.output).c_str());
        table += row;
    }
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (double s : seconds)
        EXPECT_LT(s, 2 * median + 20) << table;
    std::printf("%s  median %.1f s, slowest %.1f s, fastest %.1f s\n", table.c_str(), median, sorted.back(),
                sorted.front());
}

// Ctrl+C, TERM or HUP while a volume is being uploaded, and the next run at
// once: the next run takes another archive name than the stopped one, no
// half upload bears an archive's name, the next run ends cleanly and its
// point restores the whole tree from catalogs downloaded on a new machine.
TEST_F(FtpRunsTest, StoppedUploadThenImmediateRerunRestoresWhole)
{
    testenv::WriteFile(m_source + "/big.bin", testenv::RandomBytes(3u << 20, 7));
    testenv::WriteFile(m_source + "/notes.txt", "notes\n");
    ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '1 hour ago' {} +"));
    const std::string server = ScratchPath("server");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(server)));
    const std::string folder = server + "/vx/Daily";

    struct Case {
        const char* name;
        int sig;
    } cases[] = {{"SIGINT (Ctrl+C)", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    std::string table = "\n| signal | stopped run | next run: exit | seconds | last line | restore: exit | tree |\n"
                        "|---|---|---|---|---|---|---|\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A slow server, so that the signal comes while the volume goes up.
        testenv::ServerProcess slow;
        int port = 0;
        ASSERT_TRUE(ftptest::StartPyFtpd(slow, &port, server, {"--rate", "400000"})) << slow.Log();
        const std::string set = WriteSet(port, "tester", "secret");
        testenv::ServerProcess program;
        ASSERT_TRUE(program.Start({"env", "--default-signal=TERM,INT,HUP", consoletest::ProgramPath(), "-bf",
                                   ScratchPath("Daily.bs")},
                                  0));
        // Stopped once a volume's bytes have begun to reach the server.
        bool uploading = false;
        for (int waited = 0; waited < 60000 && !uploading; waited += 50) {
            std::string parts;
            testenv::Run("ls " + Quote(folder) + " 2>/dev/null | grep -v '[.]cat[.]dvpart$' | grep -c 'z[0-9]*[.]dvpart$'",
                         &parts);
            uploading = atoi(parts.c_str()) > 0;
            if (!uploading)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(uploading) << program.Log();
        ASSERT_EQ(0, kill(program.Pid(), c.sig));
        const int stoppedStatus = program.WaitForExit(30000);

        // The next run at once, on the same clock, keeping the stopped
        // run's volume queued: its own archive must take a name of its own.
        CMeasuredRun next = consoletest::RunMeasured("-bf " + set, "3\n", "", Scratch(), 300);
        EXPECT_EQ(0, next.code) << next.output;
        EXPECT_TRUE(Contains(next.output, "[Ended successfully.]")) << next.output;
        slow.Stop();

        // Every stored archive is whole: a name "...zip.z<n>" anywhere on
        // the server (the full backup moved the stopped run's files into a
        // dated folder) holds a zip that unzip reads entirely.
        std::string listing;
        testenv::Run("cd " + Quote(server) + " && find . -type f | sort", &listing);
        std::string archives;
        testenv::Run("cd " + Quote(server) + " && find . -type f -name '*.zip.z[0-9][0-9][0-9]' | while read f; do "
                                            "unzip -tq \"$f\" >/dev/null 2>&1 || echo \"$f is not whole\"; done",
                     &archives);
        EXPECT_EQ("", archives) << listing;

        // A new machine: no per-user data folder, catalogs downloaded.
        testenv::ServerProcess sound;
        ASSERT_TRUE(ftptest::StartPyFtpd(sound, &port, server)) << sound.Log();
        const std::string newHome = ScratchPath(std::string("new home ") + std::to_string(c.sig));
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(newHome + "/Pellarin")));
        testenv::WriteFile(newHome + "/Pellarin/ui.conf", kPassiveUiConf);
        const std::string restored = ScratchPath(std::string("restored ") + std::to_string(c.sig));
        WriteSet(port, "tester", "secret");
        // Download the catalogs (the stopped run's catalog has no archive
        // there and is passed over); the newest point; the target; the
        // folder.
        consoletest::CProgramRun restore = consoletest::RunProgramAnswering(
            "-r " + set,
            {{"[Y/N]:", "Y"},
             {"Restore files as they were:", "2"},
             {"Enter path to restore:", restored},
             {"Enter folder to restore", m_source},
             {"Enter folder to restore", ""}},
            "HOME=" + Quote(newHome), 300);
        std::string diff;
        testenv::Run("diff -r --no-dereference " + Quote(m_source) + " " + Quote(restored + m_source) + " 2>&1",
                     &diff);
        EXPECT_EQ(0, restore.code) << restore.output;
        EXPECT_EQ("", diff) << restore.output;
        sound.Stop();

        char row[512];
        snprintf(row, sizeof row, "| %s | status %d | %d | %.1f | %s | %d | %s |\n", c.name, stoppedStatus, next.code,
                 next.seconds, consoletest::RunOutcome(next.output).c_str(), restore.code,
                 diff.empty() ? "equal" : "differs");
        table += row;
        std::printf("---- %s: the server's files after the next run:\n%s\n", c.name, listing.c_str());
        // The next case starts from an empty server and a new machine.
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(server) + "/* " + Quote(DataDir()) + " && mkdir -p " +
                                  Quote(DataDir())));
        testenv::WriteFile(DataDir() + "/ui.conf", kPassiveUiConf);
    }
    std::printf("%s", table.c_str());
}

// A slow link moves steadily and stores its volume however long it takes;
// a server that takes a byte a second fails with the low-speed cause. The
// times are shortened through BACKUP_FTP_TIMEOUT_MS (the low-speed window
// becomes 5 s); the shape is the user's: 20 KB/s against a rule of 1 KiB a
// window.
TEST_F(FtpRunsTest, SlowLinkStoresItsVolumeAndATrickleEnds)
{
    testenv::WriteFile(m_source + "/volume.bin", testenv::RandomBytes(600000, 3));
    ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '1 hour ago' {} +"));
    const std::string server = ScratchPath("server");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(server)));
    struct Case {
        const char* name;
        const char* rate;
        int code;
        const char* shown;
        double minSeconds, maxSeconds;
    } cases[] = {
        {"20 KB/s", "20480", 0, "[Ended successfully.]", 12, 200},
        {"1 byte/s", "1", 1, "no further transfer is tried", 0, 120},
    };
    std::string table = "\n| server | exit | seconds | last line |\n|---|---|---|---|\n";
    int clock = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::ServerProcess slow;
        int port = 0;
        ASSERT_TRUE(ftptest::StartPyFtpd(slow, &port, server, {"--upload-rate", c.rate})) << slow.Log();
        const std::string set = WriteSet(port, "tester", "secret");
        clock += 300;
        CMeasuredRun run = consoletest::RunMeasured(
            "-bf " + set, "",
            "BACKUP_FTP_TIMEOUT_MS=5000 FAKETIME_DONT_FAKE_MONOTONIC=1 " +
                consoletest::FakeTimePrefix("+" + std::to_string(clock)),
            Scratch(), 300);
        EXPECT_EQ(c.code, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, c.shown)) << run.output;
        EXPECT_GE(run.seconds, c.minSeconds);
        EXPECT_LT(run.seconds, c.maxSeconds) << run.output;
        if (c.code == 0) {
            // The volume reached the server whole.
            std::string check;
            testenv::Run("cd " + Quote(server + "/vx/Daily") +
                             " && for f in $(ls | grep 'zip[.]z[0-9]*$'); do unzip -tq $f >/dev/null 2>&1 && echo ok; done",
                         &check);
            EXPECT_EQ("ok\n", check);
        }
        char row[512];
        snprintf(row, sizeof row, "| %s | %d | %.1f | %s |\n", c.name, run.code, run.seconds,
                 consoletest::RunOutcome(run.output).c_str());
        table += row;
        slow.Stop();
    }
    std::printf("%s", table.c_str());
}

// A server that keeps the dated folders of earlier full runs: an
// incremental run lists the set's folder (for its catalogs and its name,
// once) and the root, and never a dated folder; a full run lists them all,
// so that its name sorts after every run they hold, and the incremental run
// after it names itself after that.
TEST_F(FtpRunsTest, AnIncrementalRunListsOnlyTheNewestRunsOnce)
{
    testenv::WriteFile(m_source + "/notes.txt", "notes\n");
    const std::string server = ScratchPath("server");
    const std::string log = ScratchPath("commands.log");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(server)));
    testenv::ServerProcess ftpd;
    int port = 0;
    ASSERT_TRUE(ftptest::StartPyFtpd(ftpd, &port, server, {"--log-commands", log})) << ftpd.Log();
    const std::string set = WriteSet(port, "tester", "secret");
    CMeasuredRun run = consoletest::RunMeasured("-bf " + set, "", "", Scratch(), 300);
    ASSERT_EQ(0, run.code) << run.output;
    // Three dated folders of earlier full runs, one holding a run named a
    // year on (a clock that ran ahead).
    std::string volume;
    testenv::Run("cd " + Quote(server + "/vx/Daily") + " && ls *.zip.z000 | head -n 1 | tr -d '\\n'", &volume);
    ASSERT_FALSE(volume.empty());
    const char* dated[][2] = {{"Daily 01.02.2026 10.00", "Daily_20260201_1000.zip.z000"},
                              {"Daily 01.03.2026 10.00", "Daily_20260301_1000.zip.z000"},
                              {"Daily 01.04.2026 10.00", "Daily_20990401_1000.zip.z000"}};
    for (const auto& d : dated) {
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(server + "/vx/" + d[0]) + " && cp " +
                                  Quote(server + "/vx/Daily/" + volume) + " " +
                                  Quote(server + "/vx/" + d[0] + "/" + d[1])));
    }

    struct Step {
        const char* type;
        const char* clock;
        bool datedListed;     // a command names a dated folder
        const char* named;    // the archive the run stores
    } steps[] = {{"-bi", "+180", false, nullptr},
                 {"-bf", "+360", true, "Daily_20990401_1001.zip.z000"},
                 {"-bi", "+540", false, "Daily_20990401_1002.zip.z000"}};
    std::string notes = "notes";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.type + std::string(" ") + step.clock);
        // Each change of another size: the runs follow each other within
        // a second of file time.
        notes += step.clock;
        testenv::WriteFile(m_source + "/notes.txt", notes + "\n");
        testenv::WriteFile(log, "");
        run = consoletest::RunMeasured(std::string(step.type) + " " + set, "",
                                       consoletest::FakeTimePrefix(step.clock), Scratch(), 300);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
        const std::string commands = testenv::ReadFile(log);
        EXPECT_EQ(step.datedListed, Contains(commands, "Daily 01.")) << commands;
        if (!step.datedListed) {
            // The root and the set folder: once for the catalogs and the
            // name, once for the final check.
            size_t listings = 0;
            for (size_t at = commands.find("\nLIST"); at != std::string::npos; at = commands.find("\nLIST", at + 1))
                ++listings;
            EXPECT_LE(listings, 4u) << commands;
        }
        if (step.named) {
            std::string found;
            testenv::Run("find " + Quote(server) + " -name " + Quote(step.named), &found);
            EXPECT_FALSE(found.empty()) << step.named << "\n" << run.output;
        }
    }
}

}  // namespace
