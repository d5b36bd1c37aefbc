// A full backup to an FTP server stopped while it moves the earlier runs into
// their dated folder, and volumes stored in pieces that an earlier version's
// stopped move left split between folders: the built backup-console as a
// process, against pyftpdlib and (as root) stock vsftpd. Every earlier point
// in time restores whole on a new home folder, and the runs after the stop
// end cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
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

class FtpMoveStopTest : public ftptest::FtpSetTest {
protected:

    // pyftpdlib or stock vsftpd on root; with commandLog, every command the
    // server gets is written there by the server itself.
    bool StartServer(testenv::ServerProcess& server, bool vsftpd, const std::string& root, int* port,
                     const std::string& commandLog = "")
    {
        m_user = vsftpd ? "anonymous" : "tester";
        m_password = vsftpd ? "x" : "secret";
        if (vsftpd)
            return ftptest::StartVsftpd(server, port, root, Scratch(), commandLog);
        testenv::Run("mkdir -p " + Quote(root));
        std::vector<std::string> extra;
        if (!commandLog.empty())
            extra = {"--log-commands", commandLog};
        return ftptest::StartPyFtpd(server, port, root, extra);
    }

    static bool HaveVsftpd() { return ::access("/usr/sbin/vsftpd", X_OK) == 0 && ::getuid() == 0; }

    // A full run killed at a point of its move on pyftpdlib or vsftpd, the
    // earlier points restored after it (below).
    void KillInTheMove(bool vsftpd);

    std::string WriteSet(int port)
    {
        return WriteFtpSet(port, m_user, m_password);
    }

    // A run of the set some seconds ahead of the real clock (each run its
    // own minute).
    CMeasuredRun Run(const std::string& kind, int ahead)
    {
        return consoletest::RunMeasured(kind + " " + Quote(ScratchPath("Daily.bs")), "",
                                        "FAKETIME_DONT_FAKE_MONOTONIC=1 " + consoletest::ClockAhead(ahead), Scratch(),
                                        300);
    }

    // Two earlier runs, a full and an incremental one, each storing a volume
    // in pieces (".0" to ".2", ".bat", ".cat"); the source as each saw it in
    // "point 1" and "point 2".
    void MakeEarlierRuns()
    {
        for (int point = 1; point <= 2; ++point) {
            testenv::WriteFile(m_source + "/big.bin", testenv::RandomBytes(7000000, 10 + point));
            testenv::WriteFile(m_source + "/notes.txt", "point " + std::to_string(point) + "\n");
            ASSERT_EQ(0, testenv::Run("touch -d '" + std::to_string(60 - 10 * point) + " minutes ago' " +
                                      Quote(m_source) + "/*"));
            CMeasuredRun run = Run(point == 1 ? "-bf" : "-bi", 180 * (point - 1));
            ASSERT_EQ(0, run.code) << run.output;
            ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(PointCopy(point)) + " && cp -a " + Quote(m_source) + " " +
                                      Quote(PointCopy(point))));
        }
    }

    std::string PointCopy(int point) { return ScratchPath("point " + std::to_string(point)); }

    // Points 1 and 2 restored on a new home folder each (catalogs
    // downloaded): "" when both are whole, else what went wrong.
    std::string RestoreEarlierPoints(const std::string& tag)
    {
        std::string problems;
        for (int point = 1; point <= 2; ++point) {
            const std::string home = ScratchPath("home " + tag + " " + std::to_string(point));
            const std::string target = ScratchPath("restored " + tag + " " + std::to_string(point));
            testenv::Run("rm -rf " + Quote(home) + " " + Quote(target) + " && mkdir -p " + Quote(home + "/Pellarin"));
            testenv::WriteFile(home + "/Pellarin/ui.conf", kPassiveUiConf);
            consoletest::CProgramRun restore = consoletest::RunProgramAnswering(
                "-r " + Quote(ScratchPath("Daily.bs")),
                {{"[Y/N]:", "Y"},
                 {"Enter number to select", std::to_string(point)},
                 {"Enter path to restore:", target},
                 {"Enter folder to restore", m_source},
                 {"Enter folder to restore", ""}},
                "HOME=" + Quote(home), 300);
            std::string diff;
            testenv::Run("diff -r " + Quote(PointCopy(point)) + " " + Quote(target + m_source) + " 2>&1", &diff);
            if (restore.code != 0 || !diff.empty())
                problems += "point " + std::to_string(point) + ": exit " + std::to_string(restore.code) + "\n" +
                            diff + restore.output.substr(restore.output.size() > 1500 ? restore.output.size() - 1500 : 0);
        }
        return problems;
    }

    std::string m_user, m_password;
};

// The renames a server's command log (pyftpdlib's lines "RNFR <path>", or
// vsftpd's lines that end in "\"RNFR <path>\"") records from offset on whose
// target is a dated folder of the set ("<set> DD.MM.YYYY hh.mm") or a file in
// one, each as "<from> -> <to>".
std::vector<std::string> DatedRenames(const std::string& log, size_t offset)
{
    static const std::regex command(R"re((RNFR|RNTO) (.*?)"?$)re");
    static const std::regex dated(R"( \d\d\.\d\d\.\d{4} \d\d\.\d\d(/|$))");
    std::vector<std::string> renames;
    std::istringstream lines(log.substr(std::min(offset, log.size())));
    std::string from;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::smatch m;
        if (!std::regex_search(line, m, command))
            continue;
        if (m[1] == "RNFR")
            from = m[2];
        else if (std::regex_search(m[2].str(), dated))
            renames.push_back(from + " -> " + m[2].str());
    }
    return renames;
}

// The full run is stopped by SIGKILL just before its move's first rename
// reaches the server, and just after the last one (a relay in front of the
// server counts the renames into the dated folder). The move is one rename
// of the set's folder, as the server's own command log shows: none made
// before the first, one after the last. The next incremental run ends
// cleanly, and each earlier point restores whole on a new home folder.
void FtpMoveStopTest::KillInTheMove(bool vsftpd)
{
    struct Case {
        const char* name;
        int stopBefore;  // the move's rename the kill comes before; 99: after the last
        size_t made;     // renames into the dated folder that reach the server
    } cases[] = {
        {"before the first rename", 1, 0},
        {"after the last rename", 99, 1},
    };
    const char* serverName = vsftpd ? "vsftpd" : "pyftpdlib";
    std::string table = "\n| server, stop | renames made | next -bi | earlier points |\n|---|---|---|---|\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(serverName) + ", " + c.name);
        const std::string root = ScratchPath(std::string("root ") + c.name);
        const std::string commands = ScratchPath(std::string("commands ") + c.name + ".log");
        testenv::ServerProcess server;
        int port = 0;
        ASSERT_TRUE(StartServer(server, vsftpd, root, &port, commands)) << server.Log();
        WriteSet(port);
        // A new machine for each case, the server as empty.
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(DataDir()) + " && mkdir -p " + Quote(DataDir())));
        testenv::WriteFile(DataDir() + "/ui.conf", kPassiveUiConf);
        MakeEarlierRuns();

        testenv::ServerProcess relay;
        int relayPort = 0;
        const std::string pidFile = ScratchPath("program.pid"), relayLog = ScratchPath("relay.log");
        testenv::Run("rm -f " + Quote(relayLog));
        ASSERT_TRUE(ftptest::StartRelay(relay, &relayPort, "signal_at_move_relay.py",
                                        {std::to_string(port), pidFile, "9", std::to_string(c.stopBefore), relayLog}))
            << relay.Log();
        WriteSet(relayPort);
        testenv::WriteFile(m_source + "/big.bin", testenv::RandomBytes(7000000, 20));
        const size_t before = testenv::ReadFile(commands).size();
        testenv::ServerProcess program;
        ASSERT_TRUE(program.Start({"/bin/sh", "-c",
                                   "echo $$ >" + Quote(pidFile) + " && exec " + consoletest::ClockAhead(360) + " " +
                                       Quote(consoletest::ProgramPath()) + " -bf " +
                                       Quote(ScratchPath("Daily.bs")) + " </dev/null"},
                                  0));
        program.WaitForExit(120000);
        const std::string log = testenv::ReadFile(relayLog);
        ASSERT_TRUE(Contains(log, "signalled before")) << log << program.Log();
        relay.Stop();
        // What the server was asked by the killed run: the move is the
        // set's folder renamed whole, or nothing.
        const std::string asked = testenv::ReadFile(commands);
        const std::vector<std::string> renames = DatedRenames(asked, before);
        std::string shown;
        for (const std::string& r : renames)
            shown += r + "\n";
        EXPECT_EQ(c.made, renames.size()) << shown << asked.substr(before);
        for (const std::string& r : renames)
            EXPECT_TRUE(r.rfind("/vx/Daily -> ", 0) == 0) << "not the set folder renamed whole: " << r;

        WriteSet(port);
        CMeasuredRun next = Run("-bi", 540);
        EXPECT_EQ(0, next.code) << next.output;
        EXPECT_TRUE(Contains(next.output, "[Ended successfully.]")) << next.output;
        const std::string problems = RestoreEarlierPoints(c.name);
        EXPECT_EQ("", problems);
        server.Stop();

        char row[512];
        snprintf(row, sizeof row, "| %s, %s | %zu | %d %s | %s |\n", serverName, c.name, renames.size(), next.code,
                 consoletest::RunOutcome(next.output).c_str(), problems.empty() ? "all whole" : "not all whole");
        table += row;
    }
    std::printf("%s", table.c_str());
}

TEST_F(FtpMoveStopTest, AFullRunKilledInItsMoveLeavesEveryEarlierPointRestorable)
{
    KillInTheMove(false);
}

TEST_F(FtpMoveStopTest, AFullRunKilledInItsMoveOnVsftpdLeavesEveryEarlierPointRestorable)
{
    if (!HaveVsftpd())
        GTEST_SKIP() << "vsftpd runs here only as root";
    KillInTheMove(true);
}

// What a stopped move of an earlier version leaves: each volume's pieces
// split between the set folder and a dated folder, or between two dated
// folders (the next full run moved the rest into a folder of its own), the
// catalog on either side. The restore takes every piece of each volume from
// the folder of its catalog and from the folders that hold pieces of it but
// no catalog of it; every point restores whole.
TEST_F(FtpMoveStopTest, APieceSplitBetweenFoldersIsFoundByItsCatalog)
{
    const std::string root = ScratchPath("root");
    testenv::ServerProcess server;
    int port = 0;
    ASSERT_TRUE(StartServer(server, false, root, &port)) << server.Log();
    WriteSet(port);
    MakeEarlierRuns();
    const std::string set = root + "/vx/Daily";
    const std::string first = root + "/vx/Daily 01.01.2026 10.00", second = root + "/vx/Daily 01.01.2026 11.00";
    // Where each piece of the two volumes goes (by their sorted names:
    // ".0", ".1", ".2", ".bat", ".cat"): "" stays in the set folder.
    const std::vector<std::vector<std::string>> layouts = {
        {first, "", "", "", ""},              // the first rename made, the catalog left behind
        {first, first, first, first, ""},     // all but the catalog moved
        {first, first, second, second, second},  // the rest moved by the next full run
        {"", second, first, first, first},    // the catalog with the later pieces
    };
    for (size_t l = 0; l < layouts.size(); ++l) {
        SCOPED_TRACE("layout " + std::to_string(l));
        std::string out;
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(first) + " " + Quote(second) + " && cd " + Quote(root + "/vx") +
                                      " && find . -mindepth 2 -path './Daily *' -type f -exec mv {} Daily/ ';'",
                                  &out))
            << out;
        std::string names;
        ASSERT_EQ(0, testenv::Run("cd " + Quote(set) + " && ls | grep '^Daily_'", &names));
        std::vector<std::string> files;
        for (size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1)
            files.push_back(names.substr(at, end - at));
        ASSERT_EQ(10u, files.size()) << names;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string& to = layouts[l][i % 5];
            if (!to.empty()) {
                ASSERT_EQ(0, testenv::Run("mv " + Quote(set + "/" + files[i]) + " " + Quote(to + "/")));
            }
        }
        EXPECT_EQ("", RestoreEarlierPoints("layout " + std::to_string(l)));
    }
}

}  // namespace
