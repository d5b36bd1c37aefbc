// The last steps of FTP runs through the built backup-console, against
// servers as users configure them: an account that may store but not
// rename (pyftpdlib without the right "f"), stock vsftpd in its default
// active mode whose connection drops at the run's final check (a relay of
// the test's own drops it, fixtures/drop_listing_relay.py), servers that
// will not or cannot list the set folder at all, a signal while
// the final check lists the server, and an FTP mirror whose folder went
// missing on the server. Each backup restores whole on a new machine that
// downloads the catalogs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "FtpTestUtil.h"
#include "console/ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace {

using consoletest::CProgramRun;
using consoletest::Contains;
using testenv::Quote;

// How often text occurs in output.
int Occurrences(const std::string& output, const std::string& text)
{
    int n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        ++n;
    return n;
}

class FtpFinalStepsTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source + "/docs/deep") + " " + Quote(DataDir())));
        testenv::WriteFile(m_source + "/docs/notes.txt", "notes\n");
        testenv::WriteFile(m_source + "/docs/deep/deep.txt", "deep\n");
        testenv::WriteFile(m_source + "/volume.bin", testenv::RandomBytes(400000, 54));
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '1 hour ago' {} +"));
    }

    bool HaveVsftpd()
    {
        return ::access("/usr/sbin/vsftpd", X_OK) == 0 && ::getuid() == 0;
    }

    // Stock vsftpd (active mode is the client's default), anonymous uploads
    // into "vx" of root; every command it gets is logged to VsftpdLog().
    bool StartVsftpd(testenv::ServerProcess& server, int* port, const std::string& root)
    {
        return ftptest::StartVsftpd(server, port, root, Scratch(), VsftpdLog());
    }
    std::string VsftpdLog() { return ScratchPath("vsftpd.log"); }

    std::string WriteSet(const std::string& type, int port, const std::string& user, const std::string& password)
    {
        const std::string path = ScratchPath("Daily.bs");
        consoletest::WriteSetFile(path, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=" + type +
                                            "\nFTP_ADDRESS=127.0.0.1\nFTP_PORT=" + std::to_string(port) +
                                            "\nFTP_USERNAME=" + user + "\nFTP_PASSWORD=" + password + "\n");
        return Quote(path);
    }

    // A new machine (a HOME of its own, nothing kept) downloads the
    // catalogs of the set and restores its point (its number in the list,
    // oldest first): empty when the restored tree equals the source, else
    // what differs and the output.
    std::string RestoreOnNewMachine(const std::string& set, const std::string& name, const std::string& point)
    {
        const std::string home = ScratchPath("new home " + name);
        const std::string restored = ScratchPath("restored " + name);
        testenv::Run("mkdir -p " + Quote(home));
        CProgramRun run = consoletest::RunProgramAnswering("-r " + set,
                                                           {{"[Y/N]:", "Y"},
                                                            {"Restore files as they were:", point},
                                                            {"Enter path to restore:", restored},
                                                            {"Enter folder to restore", m_source},
                                                            {"Enter folder to restore", ""}},
                                                           "HOME=" + Quote(home), 300);
        std::string diff;
        testenv::Run("diff -r --no-dereference " + Quote(m_source) + " " + Quote(restored + m_source) + " 2>&1", &diff);
        if (run.code == 0 && diff.empty())
            return "";
        return "exit " + std::to_string(run.code) + "\n" + diff + "\n" + run.output;
    }

    std::string m_source;
};

// An account that may store but not rename: every run stores its files
// under their names, says once that uploads there are not protected by part
// names, replaces the set store copy, and leaves no part behind.
TEST_F(FtpFinalStepsTest, AnAccountThatMayNotRenameGetsEveryFileUnderItsName)
{
    const std::string server = ScratchPath("server");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(server)));
    testenv::ServerProcess ftpd;
    int port = 0;
    ASSERT_TRUE(ftptest::StartPyFtpd(ftpd, &port, server, {"--perm", "elradmwMT"})) << ftpd.Log();
    const std::string set = WriteSet("FTP", port, "tester", "secret");
    const std::string warning = "The FTP server does not let this account rename files";
    CProgramRun full = consoletest::RunProgram("-bf " + set);
    EXPECT_EQ(0, full.code) << full.output;
    EXPECT_TRUE(Contains(full.output, "[Ended with warnings.]")) << full.output;
    EXPECT_EQ(1, Occurrences(full.output, warning)) << full.output;
    EXPECT_TRUE(Contains(full.output, "> 550 Not enough privileges.")) << full.output;
    const std::string firstStore = testenv::ReadFile(server + "/vx/vxinfo.dat");
    EXPECT_FALSE(firstStore.empty());

    testenv::WriteFile(m_source + "/docs/notes.txt", "notes, changed\n");
    CProgramRun incremental = consoletest::RunProgram("-bi " + set, nullptr, consoletest::ClockAhead());
    EXPECT_EQ(0, incremental.code) << incremental.output;
    EXPECT_EQ(1, Occurrences(incremental.output, warning)) << incremental.output;
    EXPECT_FALSE(Contains(incremental.output, "could not be stored")) << incremental.output;
    EXPECT_TRUE(testenv::Exists(server + "/vx/vxinfo.dat"));
    std::string parts;
    testenv::Run("find " + Quote(server) + " -name '*.dvpart'", &parts);
    EXPECT_EQ("", parts);
    EXPECT_EQ("", RestoreOnNewMachine(set, "no renames", "2"));
}

// The connection drops exactly when the final check lists the server, and
// again at every listing after it: the check says it was not made and why,
// calls no stored file missing, and the run, whose backup restores whole,
// ends with a warning instead of errors. The FTP time-outs are shortened:
// an active-mode data connection that never comes would cost minutes.
TEST_F(FtpFinalStepsTest, AFinalCheckThatCannotListIsNotMadeAndCallsNothingMissing)
{
    if (!HaveVsftpd())
        GTEST_SKIP() << "vsftpd runs here only as root";
    const std::string root = ScratchPath("root");
    testenv::ServerProcess vsftpd, relay;
    int port = 0;
    ASSERT_TRUE(StartVsftpd(vsftpd, &port, root)) << vsftpd.Log();
    const std::string relayLog = ScratchPath("relay.log");
    int relayPort = 0;
    ASSERT_TRUE(ftptest::StartRelay(relay, &relayPort, "drop_listing_relay.py", {std::to_string(port), relayLog}))
        << relay.Log();
    const std::string set = WriteSet("FTP", relayPort, "anonymous", "x");
    CProgramRun run = consoletest::RunProgram("-bf " + set, nullptr, "BACKUP_FTP_TIMEOUT_MS=3000");
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(testenv::ReadFile(relayLog), "dropped LIST")) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, "The files written to the storage could not be checked, because the storage "
                                     "could not be listed."))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "> The files in /vx on the FTP server could not be listed.")) << run.output;
    EXPECT_TRUE(Contains(run.output, "> What failed: LIST")) << run.output;
    EXPECT_FALSE(Contains(run.output, "not found there")) << run.output;
    relay.Stop();
    // The new machine goes to the server itself.
    EXPECT_EQ("", RestoreOnNewMachine(WriteSet("FTP", port, "anonymous", "x"), "dropped check", ""));
}

// Servers whose listing of the set folder no run gets: stock vsftpd with
// anonymous uploads and its default anon_umask, which makes the set folder
// readable by nobody and answers its listing with "226 Transfer done (but
// failed to open directory)." and no entry; and an account that may not
// list at all (dirlist_enable=NO: "550 Permission denied."). A full and an
// incremental run each store every file, say once what goes unchecked,
// call no stored file missing and end with warnings; the server holds
// every file they wrote.
TEST_F(FtpFinalStepsTest, ListingsTheServerWillNotMakeAreChecksNotMade)
{
    if (!HaveVsftpd())
        GTEST_SKIP() << "vsftpd runs here only as root";
    struct Case {
        const char* name;
        bool stock;
        const char* options;
    } cases[] = {
        {"stock-umask", true, ""},
        {"may-not-list", false, "dirlist_enable=NO\n"},
    };
    int clock = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = ScratchPath(std::string("root-") + c.name);
        const std::string home = ScratchPath(std::string("home-") + c.name);
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home)));
        testenv::ServerProcess vsftpd;
        int port = 0;
        ASSERT_TRUE(ftptest::StartVsftpd(vsftpd, &port, root, Scratch(), "", c.stock, c.options)) << vsftpd.Log();
        const std::string set = WriteSet("FTP", port, "anonymous", "x");
        for (const char* type : {"-bf", "-bi"}) {
            testenv::WriteFile(m_source + "/docs/" + c.name + type + ".txt", "a new file\n");
            clock += 180;
            CProgramRun run = consoletest::RunProgram(
                std::string(type) + " " + set, nullptr,
                "HOME=" + Quote(home) + " " + consoletest::FakeTimePrefix("+" + std::to_string(clock)));
            std::cout << c.name << " " << type << " | exit " << run.code << " | "
                      << consoletest::RunOutcome(run.output) << "\n";
            EXPECT_EQ(0, run.code) << run.output;
            EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
            EXPECT_FALSE(Contains(run.output, "not found there")) << run.output;
            EXPECT_FALSE(Contains(run.output, "nothing was backed up")) << run.output;
            EXPECT_EQ(1, Occurrences(run.output, "could not be checked, because the storage could not be listed") +
                             Occurrences(run.output, "does not let this account list the files"))
                << run.output;
        }
        std::string stored;
        testenv::Run("cd " + Quote(root + "/vx/Daily") +
                         " && ls | grep -c '[.]zip[.]z000$'; ls | grep -c '[.]zip[.]z000[.]cat$'",
                     &stored);
        EXPECT_EQ("2\n2\n", stored);
    }
}

// A signal while the final check lists the server (a relay of the test's
// own holds the listing that follows the run's uploads, so the run is in its
// check when the signal comes) ends the program by that signal, as at any
// other step, and "-l" shows the run as stopped: the verdict the signal
// wrote, the run having written none of its own.
TEST_F(FtpFinalStepsTest, ASignalDuringTheFinalCheckEndsTheProgramByIt)
{
    if (!HaveVsftpd())
        GTEST_SKIP() << "vsftpd runs here only as root";
    const std::string root = ScratchPath("root");
    testenv::ServerProcess vsftpd, relay;
    int port = 0;
    ASSERT_TRUE(StartVsftpd(vsftpd, &port, root)) << vsftpd.Log();
    const std::string relayLog = ScratchPath("relay.log");
    int relayPort = 0;
    ASSERT_TRUE(ftptest::StartRelay(relay, &relayPort, "drop_listing_relay.py", {std::to_string(port), relayLog, "hold"}))
        << relay.Log();
    const std::string set = WriteSet("FTP", relayPort, "anonymous", "x");
    struct Case {
        const char* name;
        int sig;
        int status;
    } cases[] = {{"SIGTERM", SIGTERM, 143}, {"SIGINT (Ctrl+C)", SIGINT, 130}, {"SIGHUP", SIGHUP, 129}};
    int clock = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::WriteFile(m_source + "/docs/notes.txt", std::string("notes before ") + c.name + "\n");
        const size_t heldBefore = testenv::ReadFile(relayLog).size();
        clock += 180;
        testenv::ServerProcess program;
        // The signal goes to the program itself: the shell gives its place
        // to it.
        ASSERT_TRUE(program.Start({"env", "--default-signal=TERM,INT,HUP", "FAKETIME_DONT_FAKE_MONOTONIC=1", "sh", "-c",
                                   "exec " + consoletest::FakeTimePrefix("+" + std::to_string(clock)) + " " +
                                       Quote(consoletest::ProgramPath()) + " -bf " + set},
                                  0));
        // The check's listing, held by the relay.
        ASSERT_TRUE(testenv::WaitFor(
            [&] { return Contains(testenv::ReadFile(relayLog).substr(heldBefore), "held LIST"); }, 120))
            << program.Log();
        ASSERT_EQ(0, kill(program.Pid(), c.sig));
        EXPECT_EQ(c.status, program.WaitForExit(30000)) << program.Log();
        // The log's newest run, as "-l" shows it.
        const std::string shown = consoletest::RunProgram("-l " + set).output;
        const size_t title = shown.rfind("Full backup - ");
        ASSERT_NE(std::string::npos, title) << shown;
        const std::string line = shown.substr(title, shown.find('\n', title) - title);
        EXPECT_TRUE(Contains(line, "[Stopped by the user.]")) << shown;
    }
    relay.Stop();
    // The new machine goes to the server itself.
    EXPECT_EQ("", RestoreOnNewMachine(WriteSet("FTP", port, "anonymous", "x"), "after the signals", "3"));
}

// A mirror file whose folder went missing on the server: the next run makes
// the folder and stores the file, without waiting for a time-out.
TEST_F(FtpFinalStepsTest, AMirrorMakesAFolderThatWentMissingOnTheServer)
{
    if (!HaveVsftpd())
        GTEST_SKIP() << "vsftpd runs here only as root";
    const std::string root = ScratchPath("root");
    testenv::ServerProcess vsftpd;
    int port = 0;
    ASSERT_TRUE(StartVsftpd(vsftpd, &port, root)) << vsftpd.Log();
    const std::string set = WriteSet("FTP_COPY", port, "anonymous", "x");
    CProgramRun run = consoletest::RunProgram("-bf " + set);
    ASSERT_EQ(0, run.code) << run.output;
    const std::string mirror = root + "/vx/Daily" + m_source;
    ASSERT_EQ(0, testenv::Run("rm -r " + Quote(mirror + "/docs")));
    testenv::WriteFile(m_source + "/docs/deep/deep.txt", "deep, changed\n");
    auto start = std::chrono::steady_clock::now();
    run = consoletest::RunProgram("-bi " + set, nullptr, "BACKUP_FTP_TIMEOUT_MS=20000 " + consoletest::ClockAhead());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
    EXPECT_LT(seconds, 20) << run.output;
    EXPECT_EQ("deep, changed\n", testenv::ReadFile(mirror + "/docs/deep/deep.txt"));
}

}  // namespace
