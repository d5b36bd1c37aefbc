// FTP servers that stall, trickle, flood or lie, met by the built
// backup-console as a process (tests/transfer/fixtures/hostile_ftpd.py, and
// pyftpdlib naming another host in its PASV replies). Every FTP time-out is
// cut to 2 s through BACKUP_FTP_TIMEOUT_MS. Each case shows the time the run
// took, its last log lines, its exit code and its peak memory (wait4), and
// that the set's next run against a sound server ends cleanly. A restore
// that the server fails ends by naming what failed, not by asking for
// another medium or guessing that no catalogs were downloaded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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

const char kFtpTimeOutMs[] = "2000";

// The last n lines of text.
std::string LastLines(const std::string& text, int n)
{
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n')
        --end;
    size_t start = end;
    for (int i = 0; i < n && start > 0; ++i) {
        start = text.rfind('\n', start - 1);
        if (start == std::string::npos) {
            start = 0;
            break;
        }
    }
    return text.substr(start == 0 ? 0 : start + 1, end - (start == 0 ? 0 : start + 1));
}

// How many times text holds part.
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        ++count;
    return count;
}

// The first block of lines (ended by a blank line or one of blanks alone)
// that holds part more than once; "" when none does.
std::string RepeatedWithinABlock(const std::string& text, const std::string& part)
{
    std::string block;
    size_t seen = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t") == std::string::npos) {
            block.clear();
            seen = 0;
            continue;
        }
        block += line + "\n";
        if (line.find(part) != std::string::npos && ++seen > 1)
            return block;
    }
    return "";
}

// A listening socket on 127.0.0.2 at a free port: a host the PASV reply
// names and the client must never reach.
struct Decoy {
    int fd = -1;
    int port = 0;
    Decoy()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000002);
        socklen_t n = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            ADD_FAILURE() << "decoy listener on 127.0.0.2";
        port = ntohs(a.sin_port);
    }
    ~Decoy() { ::close(fd); }
    int Connections()
    {
        int count = 0;
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++count)
            ::close(c);
        return count;
    }
};

class FtpHostileTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_server = ScratchPath("server");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source + "/docs") + " " + Quote(m_server)));
        testenv::WriteFile(m_source + "/docs/notes.txt", "notes\n");
        testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(200000, 5));
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '1 hour ago' {} +"));
        ASSERT_TRUE(ftptest::StartPyFtpd(m_good, &m_goodPort, m_server)) << m_good.Log();
    }

    std::string WriteSet(int port, const std::string& storage = "FTP", const std::string& hostSuffix = "")
    {
        std::string path = ScratchPath("Daily.bs");
        consoletest::WriteSetFile(path, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=" + storage +
                                        "\nFTP_ADDRESS=127.0.0.1" + hostSuffix + "\n"
                                        "FTP_PORT=" + std::to_string(port) +
                                        "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n");
        return Quote(path);
    }

    std::string SetLog() { return testenv::ReadFile(DataDir() + "/Catalogs/Daily/Daily.log"); }

    // Passive data connections unless active is true.
    void WriteUiConf(bool active)
    {
        testenv::WriteFile(DataDir() + "/ui.conf",
                           std::string("FTP_PROXY_ADDRESS = \nFTP_PROXY_PORT = 21\nFTP_PROXY_USERNAME = \n"
                                       "FTP_PROXY_PASSWORD = \nFTP_PROXY_TYPE = 0\nFTP_PASSIVE_MODE = ") +
                               (active ? "0" : "1") + "\n");
    }

    std::string m_source, m_server;
    testenv::ServerProcess m_good;
    int m_goodPort = 0;
};

TEST_F(FtpHostileTest, EachHostilePeerEndsTheRunInBoundedTimeAndNamesTheCause)
{
    // Passive data connections, so that a PASV reply is asked for.
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(DataDir())));
    WriteUiConf(false);
    // Catalogs and archives of a first run, for the restores below.
    std::string set = WriteSet(m_goodPort);
    CProgramRun first = consoletest::RunProgram("-bf " + set);
    ASSERT_EQ(0, first.code) << first.output;

    enum Run {
        kBackup,           // -bf
        kRestore,          // -r with the catalogs kept here
        kDownloadRestore,  // -r downloading the catalogs, none kept here
    };
    struct Case {
        const char* name;
        // hostile_ftpd.py mode; "" for pyftpdlib naming 127.0.0.2, "py" for
        // pyftpdlib with pyArgs, "none" for no server
        const char* mode;
        Run run;
        int code;               // exit code
        std::vector<std::string> shown;  // texts the output holds
        std::string concluded;  // what failed, as the restore's conclusion names it
        double maxSeconds;
        const char* storage = "FTP";   // the set's storage type
        const char* hostSuffix = "";   // after FTP_ADDRESS's host ("(ctrl)": explicit TLS)
        std::vector<std::string> pyArgs = {};
        // Connections (logons) and transfers the server may see at most; 0:
        // not counted.
        size_t maxConnections = 0;
        size_t maxTransfers = 0;
        // Texts the output must not hold (a cause named wrongly, attempts
        // after a final answer).
        std::vector<std::string> notShown = {};
        // Active data connections (FTP_PASSIVE_MODE = 0) instead of passive.
        bool active = false;
    };
    // No catalog download (or one); the oldest point in time; the target;
    // the folder.
    const std::string restoreAnswers = "1\n" + ScratchPath("restored") + "\n" + m_source + "\n\n";
    const char* const fetchFailed =
        "Backup archives needed by the restore could not be fetched from the storage; the files in them were "
        "not restored:";
    const char* const downloadFailed =
        "Can't create a list of backed up files: no catalog files are kept here, and downloading them from the "
        "storage failed:";
    const Case cases[] = {
        {"slow-line greeting", "slowline", kBackup, 1, {"What failed: the server's greeting: no answer within 2 s"},
         "", 30},
        {"endless reply", "endless", kBackup, 1,
         {"The FTP server's reply is longer than any the program accepts", "the reply had "}, "", 30},
        // A backup lists the storage before it stores (the names other runs
        // hold): a server that stalls every data connection stops it there,
        // one that stalls only uploads at the upload.
        {"stalled data connection", "stall", kBackup, 1,
         {"What failed: LIST: the low-speed rule: fewer than 1024 bytes moved in 2 s (time-out)"}, "", 40},
        {"stalled upload", "stallstor", kBackup, 1,
         {"no further transfer is tried", "(end of the transfer): no answer within 2 s (time-out)"}, "", 40},
        // The server stops answering during the upload: the reconnect's
        // greeting times out too, but what stalled is the upload.
        {"server frozen during the upload", "freezestor", kBackup, 1,
         {"no further transfer is tried",
          "What failed: STOR /vx/Daily/Daily_", "(end of the transfer): no answer within 2 s (time-out)"},
         "", 40, "FTP", "", {}, 0, 0,
         {"tried.\n    What failed: the server's greeting", "tried.\n    > What failed: the server's greeting"}},
        {"stalled listing", "stall", kRestore, 1,
         {"could not be listed", "LIST: the low-speed rule: fewer than 1024 bytes moved in 2 s (time-out)"},
         "What failed: LIST: the low-speed rule: fewer than 1024 bytes moved in 2 s (time-out)", 40},
        {"huge listing line", "hugeline", kRestore, 1, {"LIST: the listing holds a line longer than 4096 bytes"},
         "What failed: LIST: the listing holds a line longer than 4096 bytes", 40},
        {"listing cut (426)", "cutlisting", kRestore, 1,
         {"LIST (end of the transfer): 426 Connection closed; transfer aborted."},
         "What failed: LIST (end of the transfer): 426 Connection closed; transfer aborted.", 40},
        {"PASV names a closed port", "closedpasv", kRestore, 1, {"Connection refused"},
         "What failed: LIST: the data connection to 127.0.0.1 port ", 40},
        {"stalled archive download", "stallretr", kRestore, 1, {"(time-out)"},
         "What failed: RETR /vx/Daily/Daily_", 40},
        {"listing cut (426), no catalogs kept", "cutlisting", kDownloadRestore, 5, {},
         "What failed: LIST (end of the transfer): 426 Connection closed; transfer aborted.", 40},
        {"no server at the port", "none", kRestore, 1, {"Connection refused"},
         "What failed: connecting to 127.0.0.1 port ", 40},
        {"530 logon refused, restore", "refuse", kRestore, 1, {"What failed: PASS: 530 Login incorrect."},
         "What failed: PASS: 530 Login incorrect.", 30},
        {"PASV names 127.0.0.2", "", kBackup, 0, {"Ended successfully."}, "", 40},
        {"530 logon refused", "refuse", kBackup, 1,
         {"The FTP server refused the logon", "What failed: PASS: 530 Login incorrect."}, "", 30},
        // Time-outs of every kind count toward the two that end the run.
        {"passive port that never answers", "blockedpasv", kBackup, 1,
         {"the data connection to 127.0.0.1 port ", "no connection within 2 s (time-out)"}, "", 40, "FTP", "", {},
         0, 2},
        {"TLS handshake that never ends", "tlsstall", kBackup, 1,
         {"What failed: the TLS handshake of the control connection: not finished within 2 s (time-out)"}, "", 40,
         "FTP", "(ctrl)", {}, 2, 0},
        // A trickle of a byte a second ends, uploading and downloading.
        {"upload to a server taking 1 byte/s", "py", kBackup, 1, {"no answer within 2 s (time-out)"}, "", 60,
         "FTP", "", {"--upload-rate", "1"}},
        {"download from a server sending 1 byte/s", "py", kRestore, 1,
         {"the low-speed rule: fewer than 1024 bytes moved in 2 s (time-out)"},
         "the low-speed rule: fewer than 1024 bytes moved in 2 s (time-out)", 60, "FTP", "", {"--rate", "1"}},
        // What a server claims or sends stretches no limit: a download stops
        // at the listed size, a claimed size of 10^15 bytes gives the
        // transfer no more time.
        {"download without end", "endlessretr", kRestore, 1, {"the server sent more than "},
         "What failed: RETR /vx/Daily", 40},
        {"listing claims 10^15 bytes, download stalls", "hugeclaim", kRestore, 1,
         {"the low-speed rule: fewer than 1024 bytes moved in 2 s (time-out)"}, "What failed: RETR /vx/Daily", 40},
        // Mirror uploads the server refuses fail the run with its answer.
        {"mirror: STOR refused (553)", "stor553", kBackup, 1,
         {"could not be stored on the storage", "STOR ", "553 Could not create file."}, "", 60, "FTP_COPY"},
        {"mirror: server full (452)", "stor452", kBackup, 1,
         {"could not be stored on the storage", "452 Insufficient storage space."}, "", 60, "FTP_COPY"},
        {"mirror: passive port that never answers", "blockedpasv", kBackup, 1,
         {"could not be stored on the storage", "no connection within 2 s (time-out)"}, "", 60, "FTP_COPY", "", {},
         0, 2},
        // In active mode the refusal ends the wait for the server's data
        // connection at once, and is the cause; no time-out is counted.
        {"STOR refused (553), active mode", "stor553", kBackup, 1,
         {"could not be stored on the storage", ": 553 Could not create file."}, "", 30, "FTP", "", {}, 0, 0,
         {"(time-out)", "no further transfer is tried", "Can't establish data connection"}, true},
        // Causes named as they are, and a final answer is not asked again.
        {"reply line that never ends", "longline", kBackup, 1,
         {"The FTP server's reply is longer than any the program accepts",
          "What failed: the server's greeting: a line of the server's reply did not end within 8192 bytes"},
         "", 30, "FTP", "", {}, 0, 0, {"the server closed the connection", "trying again"}},
        {"AUTH TLS refused (pyftpdlib without TLS)", "py", kBackup, 1,
         {"The FTP server refused TLS", "What failed: AUTH TLS: 500 Command \"AUTH\" not understood."}, "", 30,
         "FTP", "(ctrl)", {}, 0, 0, {"trying again"}},
    };
    std::string table = "\n| case | exit | seconds | peak MB | what the run said |\n|---|---|---|---|---|\n";
    int clock = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::ServerProcess hostile;
        Decoy decoy;
        int port = 0;
        const bool noServer = std::string(c.mode) == "none";
        if (noServer) {
            port = testenv::FreePort();
        } else if (std::string(c.mode) == "py") {
            ASSERT_TRUE(ftptest::StartPyFtpd(hostile, &port, m_server, c.pyArgs)) << hostile.Log();
        } else if (*c.mode) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                port = testenv::FreePort();
                if (hostile.Start({"/usr/bin/python3", testenv::SourceDir() + "/tests/transfer/fixtures/hostile_ftpd.py",
                                   std::to_string(port), c.mode, m_server},
                                  port))
                    break;
            }
        } else {
            ASSERT_TRUE(ftptest::StartPyFtpd(hostile, &port, m_server,
                                             {"--masquerade", "127.0.0.2", "--passive-port", std::to_string(decoy.port)}))
                << hostile.Log();
        }
        ASSERT_TRUE(noServer || hostile.IsRunning()) << hostile.Log();
        WriteUiConf(c.active);
        set = WriteSet(port, c.storage, c.hostSuffix);
        const std::string logBefore = SetLog();
        // The catalogs kept here wait aside while a download is to bring them.
        const std::string catalogs = Quote(DataDir() + "/Catalogs/Daily");
        const std::string aside = Quote(ScratchPath("catalogs-aside"));
        if (c.run == kDownloadRestore) {
            ASSERT_EQ(0, testenv::Run("mkdir -p " + aside + " && mv " + catalogs + "/*.cat " + aside));
        }
        clock += 300;
        const std::string input = c.run == kBackup ? "" : (c.run == kRestore ? "N\n" : "Y\n") + restoreAnswers;
        // The time-outs wait on the monotonic clock; moved along with the
        // wall clock, it would make them wait the offset as well.
        consoletest::CMeasuredRun run = consoletest::RunMeasured(
            (c.run == kBackup ? "-bf " : "-r ") + set, input,
            std::string("BACKUP_FTP_TIMEOUT_MS=") + kFtpTimeOutMs + " FAKETIME_DONT_FAKE_MONOTONIC=1 " +
                consoletest::FakeTimePrefix("+" + std::to_string(clock)),
            Scratch());
        if (c.run == kDownloadRestore) {
            ASSERT_EQ(0, testenv::Run("mv " + aside + "/*.cat " + catalogs));
        }
        std::string log = SetLog().substr(logBefore.size());
        EXPECT_EQ(c.code, run.code) << run.output;
        EXPECT_LT(run.seconds, c.maxSeconds) << run.output;
        // No flood reaches the log or the console.
        EXPECT_LT(log.size(), 20000u) << LastLines(log, 40);
        EXPECT_LT(run.output.size(), 40000u) << LastLines(run.output, 40);
        EXPECT_LT(run.maxRssKb, 400 * 1024);
        // A failure is named on the console and in the set log alike.
        for (const std::string& text : c.shown)
            EXPECT_TRUE(Contains(run.output, text) && (c.code == 0 || Contains(log, text)))
                << text << "\n" << run.output << "\n---\n" << log;
        for (const std::string& text : c.notShown)
            EXPECT_FALSE(Contains(run.output, text)) << text << "\n" << run.output;
        // A cause is given once where it is given.
        EXPECT_EQ("", RepeatedWithinABlock(log, "no further transfer is tried")) << log;
        // A restore the server failed concludes with what failed: no other
        // medium is asked for, no missing download is guessed at.
        if (c.run != kBackup) {
            const std::string conclusion = c.run == kRestore ? fetchFailed : downloadFailed;
            const size_t at = run.output.rfind(conclusion);
            EXPECT_NE(std::string::npos, at) << conclusion << "\n" << run.output;
            if (at != std::string::npos) {
                EXPECT_TRUE(Contains(run.output.substr(at), c.concluded)) << c.concluded << "\n" << run.output;
            }
            EXPECT_FALSE(Contains(run.output, "Need a new backup medium")) << run.output;
            EXPECT_FALSE(Contains(run.output, "Maybe you didn't download catalog files")) << run.output;
        }
        if (!*c.mode) {
            EXPECT_EQ(0, decoy.Connections());
        }
        // A stalling server is given two transfers, not one per file and try.
        const std::string served = hostile.Log();
        if (std::string(c.mode) == "stall") {
            EXPECT_LE(CountOf(served, "CMD STOR ") + CountOf(served, "CMD RETR ") + CountOf(served, "CMD LIST"), 2u)
                << served;
        }
        if (std::string(c.mode) == "stallretr") {
            EXPECT_LE(CountOf(served, "CMD RETR "), 2u) << served;
        }
        if (c.maxConnections) {
            EXPECT_LE(CountOf(served, "CMD USER ") + CountOf(served, "CMD AUTH "), c.maxConnections) << served;
        }
        if (c.maxTransfers) {
            EXPECT_LE(CountOf(served, "CMD STOR ") + CountOf(served, "CMD RETR ") + CountOf(served, "CMD LIST"),
                      c.maxTransfers)
                << served;
        }
        char row[512];
        snprintf(row, sizeof row, "| %s | %d | %.1f | %ld | %s |\n", c.name, run.code, run.seconds,
                 run.maxRssKb / 1024, consoletest::RunOutcome(run.output).c_str());
        table += row;
        std::printf("---- %s: exit %d, %.1f s, peak %ld MB; last log lines:\n%s\n", c.name, run.code, run.seconds,
                    run.maxRssKb / 1024, LastLines(log, 8).c_str());
        if (c.run != kBackup)
            std::printf("---- %s: the console's last lines:\n%s\n", c.name, LastLines(run.output, 14).c_str());
        hostile.Stop();

        // The set's next run against a sound server is clean.
        WriteUiConf(false);
        set = WriteSet(m_goodPort);
        clock += 300;
        CProgramRun next = consoletest::RunProgram("-bi " + set, nullptr, consoletest::ClockAhead(clock));
        EXPECT_EQ(0, next.code) << next.output;
        EXPECT_TRUE(Contains(next.output, "Ended successfully.")) << next.output;
    }
    std::printf("%s", table.c_str());
}

// A URL in FTP_ADDRESS is named by the set file check instead of failing
// at the first backup as an unreachable host.
TEST_F(FtpHostileTest, SetFileCheckNamesAUrlAsFtpAddress)
{
    struct Case {
        const char* address;
        int code;
    } cases[] = {{"ftp://127.0.0.1", 1}, {"127.0.0.1/backups", 1}, {"127.0.0.1;backup.example.org(ctrl)", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::string path = ScratchPath("Daily.bs");
        consoletest::WriteSetFile(path, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=FTP\nFTP_ADDRESS=" + c.address +
                                            "\nFTP_PORT=21\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n");
        CProgramRun run = consoletest::RunProgram("-s " + Quote(path));
        EXPECT_EQ(c.code, run.code) << run.output;
        EXPECT_EQ(c.code != 0, Contains(run.output, std::string("FTP_ADDRESS=") + c.address +
                                                        ": this value is not valid; it must be a host name"))
            << run.output;
    }
}

}  // namespace
