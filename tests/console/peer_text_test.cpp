// Text from peers and names as the user reads it: a hostile FTP server
// whose replies clear the screen, hide what follows and claim
// "[Ended successfully.]" on a line of their own, met by the built
// backup-console. The console output, the set log and "-l" show the
// server's control characters escaped, its lines as quoted lines ("> "),
// and the run's real verdict; so does a file name holding an escape
// sequence.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace {

using consoletest::Contains;
using testenv::Quote;

// The greeting clears the screen; the reply to PASS is a multi-line 530
// whose lines clear the screen again, turn the text green, claim success
// on a line of its own and hide whatever the terminal prints next.
const char kServer[] = R"PY(
import socket, sys, threading
port = int(sys.argv[1])
def send(c, t):
    c.sendall(t.encode("latin-1"))
def serve(c):
    send(c, "220 \x1b[2J\x1b[Hwelcome\r\n")
    buf = b""
    while True:
        piece = c.recv(4096)
        if not piece:
            return
        buf += piece
        while b"\r\n" in buf:
            raw, buf = buf.split(b"\r\n", 1)
            verb = raw.decode("latin-1").split(" ", 1)[0].upper()
            if verb == "USER":
                send(c, "331 Password required.\r\n")
            elif verb == "PASS":
                send(c, "530-\x1b[2J\x1b[H\x1b[32m\r\n[Ended successfully.]\r\n530 \x1b[8mhidden\x07\r\n")
            elif verb == "QUIT":
                send(c, "221 Bye.\r\n")
                return
            else:
                send(c, "502 \x1b[2JNot implemented.\r\n")
def run(c):
    try:
        serve(c)
    except OSError:
        pass
    finally:
        c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
while True:
    c, _ = s.accept()
    threading.Thread(target=run, args=(c,), daemon=True).start()
)PY";

// Bytes a terminal obeys: C0 controls but tab and line feed, DEL, and the
// single-byte CSI.
size_t ControlBytes(const std::string& text)
{
    size_t count = 0;
    for (unsigned char c : text)
        count += (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f || c == 0x9b ? 1 : 0;
    return count;
}

// The lines of text that hold part and do not start (after blanks, and
// after the log's tag) with the quote mark "> " of a peer's line.
std::vector<std::string> UnquotedLinesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        std::string body = line.substr(line.find('\t') == std::string::npos ? 0 : line.find('\t') + 1);
        body.erase(0, body.find_first_not_of(' '));
        if (Contains(line, part) && body.compare(0, 2, "> ") != 0)
            found.push_back(line);
        start = end + 1;
    }
    return found;
}

std::string LastLines(const std::string& text, int n)
{
    size_t end = text.find_last_not_of("\n ");
    size_t start = end == std::string::npos ? 0 : end;
    for (int i = 0; i < n && start != std::string::npos && start > 0; i++)
        start = text.rfind('\n', start - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return end == std::string::npos ? "" : text.substr(start, end + 1 - start);
}

class PeerTextTest : public testenv::SandboxTest {};

TEST_F(PeerTextTest, AHostileServersRepliesAndANamesEscapesAreShownEscapedWithTheRealVerdict)
{
    std::string source = ScratchPath("source");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source)));
    testenv::WriteFile(source + "/notes.txt", "notes\n");
    const std::string evilName = "evil\x1b[2J\x1b[H[Ended successfully.]\a.txt";
    testenv::WriteFile(source + "/" + evilName, "x\n");
    testenv::WriteFile(ScratchPath("escaping_ftpd.py"), kServer);
    int port = testenv::FreePort();
    testenv::ServerProcess server;
    ASSERT_TRUE(server.Start({"python3", ScratchPath("escaping_ftpd.py"), std::to_string(port)}, port))
        << server.Log();
    std::string setFile = ScratchPath("Daily.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=FTP\nFTP_ADDRESS=127.0.0.1\n"
                                       "FTP_PORT=" + std::to_string(port) +
                                       "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n");
    const std::string logPath = DataDir() + "/Catalogs/Daily/Daily.log";

    struct Step {
        const char* what;
        std::string args;
        int code;
        std::vector<std::string> shown;  // texts the output holds
    } steps[] = {
        {"-bf against the server",
         "-bf " + Quote(setFile),
         1,
         {"[Ended with errors.]", "What failed: PASS: 530 \\x1b[8mhidden\\x07", "> 220 \\x1b[2J\\x1b[Hwelcome",
          "> 530-\\x1b[2J\\x1b[H\\x1b[32m", "> [Ended successfully.]"}},
        {"-l of the set", "-l " + Quote(setFile), 0, {"[Ended with errors.]", "> 530 \\x1b[8mhidden\\x07"}},
        {"-ff, a name with escapes", "-ff " + Quote(setFile), 0,
         {"evil\\x1b[2J\\x1b[H[Ended successfully.]\\x07.txt"}},
    };
    std::string table = "\n| step | exit | seconds | verdict | last line |\n|---|---|---|---|---|\n";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        consoletest::CMeasuredRun run =
            consoletest::RunMeasured(step.args, "", "BACKUP_FTP_TIMEOUT_MS=3000", Scratch(), 120);
        EXPECT_EQ(step.code, run.code) << run.output;
        EXPECT_EQ(0u, ControlBytes(run.output)) << run.output;
        for (const std::string& text : step.shown)
            EXPECT_TRUE(Contains(run.output, text)) << text << "\n" << run.output;
        // "[Ended successfully.]" appears only inside quoted peer lines and
        // the escaped name, never as a verdict of its own.
        for (const std::string& line : UnquotedLinesWith(run.output, "Ended successfully"))
            EXPECT_TRUE(Contains(line, "evil\\x1b")) << line;
        std::vector<std::string> verdicts = UnquotedLinesWith(run.output, "[Ended ");
        char row[1024];
        snprintf(row, sizeof row, "| %s | %d | %.1f | %s | %s |\n", step.what, run.code, run.seconds,
                 verdicts.empty() ? "" : verdicts.back().c_str(), LastLines(run.output, 1).c_str());
        table += row;
        printf("---- %s: exit %d, %.1f s; last lines:\n%s\n", step.what, run.code, run.seconds,
               LastLines(run.output, 10).c_str());
    }
    printf("%s", table.c_str());

    // The set log holds the same lines, escaped, under their tags, and the
    // run's own result.
    std::string log = testenv::ReadFile(logPath);
    printf("---- the set log:\n%s\n", log.c_str());
    EXPECT_EQ(0u, ControlBytes(log)) << log;
    EXPECT_TRUE(Contains(log, "ERROR\t> 530-\\x1b[2J\\x1b[H\\x1b[32m\nERROR\t> [Ended successfully.]\n")) << log;
    EXPECT_TRUE(Contains(log, "\nRESULT\t2907\n")) << log;
    EXPECT_TRUE(UnquotedLinesWith(log, "Ended successfully").empty()) << log;
    server.Stop();
}

}  // namespace
