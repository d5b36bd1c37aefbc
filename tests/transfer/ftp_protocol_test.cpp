// The FTP client's command/reply engine and logon against scripted control
// connections: multi-line replies, a server that closes mid-reply or never
// answers, refused line breaks in arguments, every row of the logon table,
// the trace file without passwords, and active-mode transfers the server
// refuses instead of connecting.
#include <gtest/gtest.h>

#include <cctype>

#include <chrono>
#include <memory>
#include <thread>

#include "FtpTestUtil.h"
#include "support/TestEnv.h"
#include "transfer/net/FTPClient.h"

using ftptest::ScriptedControl;

namespace {

// With the default port 0 the host and port stay unset, so the result carries a type but no proxy
// address. The logon tests use that for direct connections and for types that must be refused.
CFTPProxySettings Proxy(const char* type, int port = 0)
{
    CFTPProxySettings proxy;
    proxy.type = type;
    if (port) {
        proxy.host = "127.0.0.1";
        proxy.port = port;
    }
    return proxy;
}

}  // namespace

TEST(FtpReplies, MultiLineRepliesEndOnTheirOwnCode)
{
    // The greeting opens with "220-", so only a line starting with "220 " ends it. The second
    // "220-" line, the indented " 220" and the "221 " line all count as text inside the reply,
    // which makes five lines in one greeting.
    ScriptedControl server("220-Welcome\r\n220-still welcome\r\n 220 indented\r\n221 other code\r\n220 ready\r\n",
                           {"211-Features:\r\n MDTM\r\n211 End\r\n", "200 OK\r\n", "550 No such file\r\n"});
    CFTPclient client;
    ASSERT_EQ(1, client.OpenControlConnection("127.0.0.1", server.Port()));
    // Only the closing line becomes the last reply; the log checked next holds all five.
    EXPECT_STREQ("220 ready", client.GetLastReply().GetText());
    EXPECT_EQ(5, client.GetReplyLog().GetSize());
    EXPECT_EQ(1, client.SendCommand("FEAT"));
    EXPECT_EQ(211, client.GetReplyCode());
    EXPECT_EQ(1, client.SendCommand("NOOP"));
    // Emptying the log here lets the checks below index the lines of the DELE exchange from 0.
    client.ClearReplyLog();
    EXPECT_EQ(0, client.DeleteFile("gone.zip"));
    // The refused command and an empty line follow the server's words.
    ASSERT_EQ(3, client.GetReplyLog().GetSize());
    EXPECT_STREQ("550 No such file", client.GetReplyLog()[0].GetText());
    EXPECT_STREQ("DELE gone.zip", client.GetReplyLog()[1].GetText());
}

TEST(FtpReplies, ServerThatClosesOrFallsSilentIsAFailure)
{
    {
        SCOPED_TRACE("closes in the middle of a multi-line reply");
        // The reply to FEAT opens with "211-" and never gets its "211 " line before the connection
        // closes.
        ScriptedControl server("220 hi\r\n", {"211-Features:\r\n MDTM\r\n", "CLOSE"});
        CFTPclient client;
        ASSERT_EQ(1, client.OpenControlConnection("127.0.0.1", server.Port()));
        // SendLine sends without waiting for a reply, so the unfinished 211 reply is still unread
        // when NOOP goes out, and the next SendCommand runs into the close while reading it.
        ASSERT_EQ(1, client.SendLine("FEAT"));
        EXPECT_EQ(0, client.SendCommand("NOOP"));
        EXPECT_EQ(0, client.SendCommand(""));
        // A later command never succeeds on the old reply.
        EXPECT_EQ(0, client.SendCommand("NOOP"));
        // The class must drop to 0 and not keep the 2 of the earlier greeting, or a caller would
        // take the dead connection for a success.
        EXPECT_EQ(0, client.GetReplyClass());
        EXPECT_EQ(0, client.IsConnected());
    }
    {
        SCOPED_TRACE("never answers");
        ScriptedControl server("220 hi\r\n", {""});
        CFTPclient client;
        client.SetControlTimeOutMs(300);
        ASSERT_EQ(1, client.OpenControlConnection("127.0.0.1", server.Port()));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, client.SendCommand("NOOP"));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The lower bound shows that the client really waited out its 300 ms and did not fail at
        // once; the upper one shows that the wait ended by the time-out.
        EXPECT_GE(ms.count(), 280);
        EXPECT_LT(ms.count(), 3000);
        EXPECT_STREQ(CFTPclient::TimeOutText(), client.GetLastReply().GetText());
        // The socket is closed after a time-out, since a late reply to this NOOP would otherwise
        // be read as the answer to the next command.
        EXPECT_FALSE(client.GetControlSocket().IsOpen());
    }
}

// A reply trickled line by line ends by one deadline for the whole reply,
// and a flood of lines ends at the reply's bounds; either way the reply log
// keeps only the first lines, cut short, and the failure says what happened.
TEST(FtpReplies, WholeReplyHasOneDeadlineAndBounds)
{
    // Each case sends its text up to 200 times as the greeting. At 100 ms a line the first would
    // take about 20 s, far past the 1 s deadline. The second has lines of 8006 bytes, under the
    // 8192 limit for one line, and passes 262144 bytes in its 33rd line. The third has no line
    // break, so its third piece of 4000 bytes passes 8192.
    struct Case {
        const char* name;
        std::string line;
        int pauseMs;
        // Compared as a prefix only: the time-out text goes on with details of what had arrived,
        // which vary from run to run.
        const char* failure;
        bool tooLong;
    } cases[] = {
        {"a line every 100 ms", "220-hello\r\n", 100,
         "the server's greeting: no answer within 1 s (time-out); the reply had ", false},
        {"8000-byte lines at once", "220-" + std::string(8000, 'x') + "\r\n", 0,
         "the server's greeting: the server's reply went on beyond 1000 lines or 262144 bytes", true},
        {"one line that never ends", std::string(4000, 'x'), 0,
         "the server's greeting: a line of the server's reply did not end within 8192 bytes; the connection was "
         "dropped",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nettest::Listener listener;
        std::unique_ptr<nettest::ScriptedPeer> peer;
        // AcceptOne waits for the client that is opened below, so it needs a thread of its own.
        std::thread accept([&] {
            peer.reset(new nettest::ScriptedPeer(listener.AcceptOne(), std::vector<std::string>(200, c.line), false,
                                                 c.pauseMs));
        });
        CFTPclient client;
        client.SetControlTimeOutMs(1000);
        auto start = std::chrono::steady_clock::now();
        // This must stay an EXPECT: an ASSERT would return from the test with the thread still
        // joinable, and destroying such a std::thread ends the whole program.
        EXPECT_EQ(0, client.OpenControlConnection("127.0.0.1", listener.port));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The thread writes to peer and uses listener, so it has to finish before either goes out
        // of scope at the end of the round.
        accept.join();
        EXPECT_LT(ms.count(), 3000);
        EXPECT_EQ(c.tooLong, client.WasReplyTooLong() != 0);
        // Find gives the position of the match, so 0 means that the failure begins with the
        // expected text.
        EXPECT_EQ(0, client.GetFailure().Find(c.failure)) << client.GetFailure().GetText();
        const KStringArray& log = client.GetReplyLog();
        // The margins here and on the line length leave room for a little text beyond the kept
        // part of the reply.
        EXPECT_LE(log.GetSize(), CLineProtocolClient::LOGGED_REPLY_LINES + 3);
        for (int i = 0; i < log.GetSize(); ++i)
            EXPECT_LE(log[i].GetLength(), CLineProtocolClient::LOGGED_LINE_CHARS + 30) << i;
        EXPECT_FALSE(client.GetControlSocket().IsOpen());
    }
}

TEST(FtpReplies, LineBreaksInArgumentsAreNeverSent)
{
    ScriptedControl server("220 hi\r\n", {"250 OK\r\n", "250 OK\r\n"});
    CFTPclient client;
    ASSERT_EQ(1, client.OpenControlConnection("127.0.0.1", server.Port()));
    // Sent as it stands, this name would end the DELE command at the line break and make the
    // server run a second one. The two calls below try a lone line feed and a lone carriage
    // return, the latter in the first of two names.
    EXPECT_EQ(0, client.DeleteFile("evil\r\nDELE important"));
    EXPECT_EQ(0, client.ChangeDir("a\nb", 0));
    EXPECT_EQ(0, client.Rename("x\r", "y"));
    // The refusals above leave the connection usable, and this command gets the first scripted
    // reply because none of them used one up.
    EXPECT_EQ(1, client.ChangeDir("fine", 0));
    std::vector<std::string> expected = {"CWD fine"};
    EXPECT_EQ(expected, server.Commands());
}

TEST(FtpReplies, CurrentFolderAndFolderPaths)
{
    // The folder is the quoted part of a 257 reply with a slash added at the end if it lacks one.
    // A doubled quote inside stands for one quote, empty quotes give the root "/", and a reply
    // without quotes or with an error code gives an empty string.
    struct Case {
        const char* reply;
        const char* folder;
    } cases[] = {
        {"257 \"/home/user\" is current\r\n", "/home/user/"},
        {"257 \"/with \"\"quotes\"\" in\" is current\r\n", "/with \"quotes\" in/"},
        {"257 \"\"\r\n", "/"},
        {"257 no quotes\r\n", ""},
        {"550 refused\r\n", ""},
    };
    std::vector<std::string> replies;
    for (const Case& c : cases)
        replies.push_back(c.reply);
    ScriptedControl server("220 hi\r\n", replies);
    CFTPclient client;
    ASSERT_EQ(1, client.OpenControlConnection("127.0.0.1", server.Port()));
    // Each call uses up one scripted reply, so walking the same array again pairs every reply with
    // its expected folder.
    for (const Case& c : cases)
        EXPECT_STREQ(c.folder, client.GetCurrentDir().GetText()) << c.reply;

    // The first two replies refuse both MKD and XMKD for "/a", and the third accepts "/a/b".
    ScriptedControl mkd("220 hi\r\n", {"550 exists\r\n", "550 exists\r\n", "257 made\r\n", "550 no\r\n",
                                       "550 no\r\n", "250 ok\r\n"});
    CFTPclient maker;
    ASSERT_EQ(1, maker.OpenControlConnection("127.0.0.1", mkd.Port()));
    // The path is made level by level, and the empty part between the two slashes is skipped. A
    // refusal of "/a" does not stop the work, since that folder may exist already; the result here
    // is 1 because the last level was made.
    EXPECT_EQ(1, maker.MakeDirPath("/a//b"));
    // The fourth reply, a 550, answers this CWD, so ChangeDir must return 0. The command list
    // below shows that with 0 as its second argument it does not try to make the folder.
    EXPECT_EQ(1, maker.ChangeDir("/a/b", 0) == 0 ? 1 : 0);
    std::vector<std::string> expected = {"MKD /a", "XMKD /a", "MKD /a/b", "CWD /a/b"};
    EXPECT_EQ(expected, mkd.Commands());
}

TEST(FtpLogon, EveryRowOfTheLogonTable)
{
    // A successful logon goes on with PWD and SYST, so these replies are added only to the rows
    // that succeed.
    const std::string pwdSyst[] = {"257 \"/home\"\r\n", "215 UNIX\r\n"};
    // One row is one logon. A 331 reply leads to PASS and a 332 to ACCT, while a 230 to USER skips
    // the password. A proxy step can want one particular answer: in type 1 a 230 to SITE fails the
    // logon where 331 continues it, and type 7 likewise rejects a 230 to its combined USER.
    struct Case {
        const char* type;
        bool viaProxy;
        // Used by proxied rows only. Port 21 is left out of the commands, while 2121 shows up as
        // "USER u@target:2121".
        int serverPort;
        std::vector<std::string> replies;   // to the logon commands
        std::vector<std::string> commands;  // expected logon commands
        int result;
    } cases[] = {
        {"0", false, 21, {"230 in\r\n"}, {"USER u"}, 1},
        {"0", false, 21, {"331 pw\r\n", "332 acct\r\n", "230 in\r\n"}, {"USER u", "PASS p", "ACCT a"}, 1},
        {"1", true, 21, {"331 pw\r\n", "230 proxy\r\n", "331 go\r\n", "331 pw\r\n", "230 in\r\n"},
         {"USER pu", "PASS pp", "SITE target", "USER u", "PASS p"}, 1},
        {"1", true, 21, {"230 proxy\r\n", "230 wrong\r\n"}, {"USER pu", "SITE target"}, 0},
        {"2", true, 2121, {"331 pw\r\n", "230 proxy\r\n", "331 pw\r\n", "230 in\r\n"},
         {"USER pu", "PASS pp", "USER u@target:2121", "PASS p"}, 1},
        {"3", true, 21, {"220 open\r\n", "331 pw\r\n", "230 in\r\n"}, {"OPEN target", "USER u", "PASS p"}, 1},
        {"4", true, 21, {"331 pw\r\n", "230 proxy\r\n", "331 pw\r\n", "230 in\r\n"},
         {"USER pu", "PASS pp", "USER u", "PASS p"}, 1},
        {"5", true, 21, {"331 pw\r\n", "230 in\r\n"}, {"USER u@target", "PASS p"}, 1},
        {"5", false, 21, {"331 pw\r\n", "230 in\r\n"}, {"USER u", "PASS p"}, 1},
        {"6", true, 21, {"331 pw\r\n", "230 proxy\r\n", "331 pw\r\n", "230 in\r\n"},
         {"USER pu@target", "PASS pp", "USER u", "PASS p"}, 1},
        {"7", true, 21, {"230 wrong\r\n"}, {"USER u@target pu"}, 0},
        {"7", true, 21, {"331 pw\r\n", "230 in\r\n"}, {"USER u@target pu", "PASS p"}, 1},
        {"8", true, 21, {"331 pw\r\n", "332 acct\r\n", "230 in\r\n"}, {"USER u@pu@target", "PASS p@pp", "ACCT a"}, 1},
        {"0", false, 21, {"530 no\r\n"}, {"USER u"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("type ") + c.type + " " + c.commands[0]);
        std::vector<std::string> replies = c.replies;
        if (c.result)
            replies.insert(replies.end(), std::begin(pwdSyst), std::end(pwdSyst));
        ScriptedControl server("220 hello\r\n", replies);
        // Port 0 leaves the proxy without an address. That is why the type 5 row without a proxy
        // expects a plain "USER u" instead of "USER u@target".
        CFTPProxySettings proxy = Proxy(c.type, c.viaProxy ? server.Port() : 0);
        // The proxy's user and password are set for direct rows too, and the expected commands
        // show that they are not sent there.
        proxy.user = "pu";
        proxy.password = "pp";
        // Direct logons dial the server itself, proxied ones the proxy; the
        // target host text is what the commands name.
        KString host = c.viaProxy ? "target" : "127.0.0.1";
        int port = c.viaProxy ? c.serverPort : server.Port();
        CFTPclient client;
        EXPECT_EQ(c.result, client.Logon(host, port, "u", "p", "a", proxy, 1));
        std::vector<std::string> sent = server.Commands();
        if (c.result) {
            std::vector<std::string> after = {"PWD", "SYST"};
            std::vector<std::string> expected = c.commands;
            expected.insert(expected.end(), after.begin(), after.end());
            EXPECT_EQ(expected, sent);
            EXPECT_STREQ("/home/", client.GetHomeFolder().GetText());
            EXPECT_EQ(1, client.IsPassive());
        } else {
            // After a refusal nothing more may be sent, neither a further logon step nor PWD.
            EXPECT_EQ(c.commands, sent);
        }
    }
    for (const char* bad : {"9", "-1", "x"}) {
        CFTPclient client;
        EXPECT_EQ(0, client.Logon("127.0.0.1", 21, "u", "p", "", Proxy(bad), 0)) << bad;
        // An empty log means that not even a greeting was read: an unknown type is refused before
        // any exchange with a server.
        EXPECT_EQ(0, client.GetReplyLog().GetSize());
    }
}

TEST(FtpLogon, TraceFileNeverHoldsPasswords)
{
    testenv::TempDir dir;
    testenv::WriteFile(dir / "ftplog.txt", "");
    // The folder is a static setting that outlives the client, so it is reset below; otherwise
    // later tests would go on tracing into this test's folder.
    CFTPclient::SetDumpFolder(dir.path().c_str());
    {
        ScriptedControl server("220 hello\r\n", {"331 pw\r\n", "230 proxy\r\n", "331 pw\r\n", "230 in\r\n",
                                                 "257 \"/\"\r\n", "215 UNIX\r\n"});
        // Type 4 logs on to the proxy and then to the server, so two PASS commands pass through
        // the trace.
        CFTPProxySettings proxy = Proxy("4", server.Port());
        proxy.user = "pu";
        proxy.password = "proxy-secret";
        CFTPclient client;
        EXPECT_EQ(1, client.Logon("target", 21, "u", "user-secret", "", proxy, 0));
    }
    CFTPclient::SetDumpFolder(nullptr);
    std::string trace = testenv::ReadFile(dir / "ftplog.txt");
    EXPECT_NE(std::string::npos, trace.find("> USER pu\n"));
    EXPECT_NE(std::string::npos, trace.find("< 230 in\n"));
    // The command itself is traced, but without its argument.
    EXPECT_NE(std::string::npos, trace.find("> PASS\n"));
    // Both passwords contain "secret" and no user name does, so one search covers the two.
    EXPECT_EQ(std::string::npos, trace.find("secret")) << trace;
}

TEST(FtpTransfer, PassiveRepliesAreValidated)
{
    testenv::TempDir dir;
    std::string local = dir / "got.bin";
    // The data connection goes to the control connection's peer, whatever
    // host the reply names (0.0.0.0, another host, a private address).
    for (const char* named : {"0,0,0,0", "127,0,0,2", "10,1,2,3"}) {
        SCOPED_TRACE(named);
        nettest::Listener data;
        // The sender blocks until the client connects, then closes the socket, which marks the end
        // of the file in stream mode.
        std::thread sender([&] {
            int fd = data.AcceptOne();
            const char payload[] = "data over the peer's address";
            ::send(fd, payload, sizeof payload - 1, MSG_NOSIGNAL);
            ::close(fd);
        });
        char pasv[128];
        // The port is sent as high and low byte: 50000 would be written as 195,80, since 195 * 256
        // + 80 = 50000.
        snprintf(pasv, sizeof pasv, "227 Entering Passive Mode (%s,%d,%d)\r\n", named, data.port / 256,
                 data.port % 256);
        // The replies answer TYPE, PASV, the restart command and RETR in that order; the last
        // entry holds both the 150 that opens the transfer and the 226 that completes it.
        ScriptedControl server("220 hi\r\n", {"200 binary\r\n", pasv, "350 ok\r\n", "150 go\r\n226 done\r\n"});
        CFTPclient client;
        client.SetPassive(1);
        ASSERT_EQ(1, client.OpenControlConnection("127.0.0.1", server.Port()));
        CFTPTransferInfo down(CFTPTransferInfo::MODE_RETR);
        EXPECT_EQ(1, client.Transfer("f", local.c_str(), &down));
        sender.join();
        EXPECT_EQ("data over the peer's address", testenv::ReadFile(local));
    }
    // In order: a number above 255, only five numbers, a letter in place of a number, no
    // parentheses, and port 0.
    const char* bad[] = {
        "227 Entering Passive Mode (127,0,0,1,300,1)\r\n",
        "227 Entering Passive Mode (127,0,0,1,4)\r\n",
        "227 Entering Passive Mode (127,0,0,1,x,1)\r\n",
        "227 Entering Passive Mode 127,0,0,1,4,1\r\n",
        "227 Entering Passive Mode (127,0,0,1,0,0)\r\n",
    };
    for (const char* reply : bad) {
        SCOPED_TRACE(reply);
        ScriptedControl server("220 hi\r\n", {"200 binary\r\n", reply});
        CFTPclient client;
        client.SetPassive(1);
        ASSERT_EQ(1, client.OpenControlConnection("127.0.0.1", server.Port()));
        CFTPTransferInfo down(CFTPTransferInfo::MODE_RETR);
        EXPECT_EQ(0, client.Transfer("f", local.c_str(), &down));
        // The transfer stops right after PASV, so no RETR is sent for a data connection that
        // cannot be made.
        std::vector<std::string> expected = {"TYPE I", "PASV"};
        EXPECT_EQ(expected, server.Commands());
    }
}

TEST(FtpTransfer, RefusedRestartIsNotASilentRestartFromZero)
{
    testenv::TempDir dir;
    std::string local = dir / "part.bin";
    testenv::WriteFile(local, std::string(1000, 'p'));
    // Nothing accepts on this listener, but a listening socket is enough for the client's connect
    // to succeed.
    nettest::Listener data;
    char pasv[128];
    snprintf(pasv, sizeof pasv, "227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n", data.port / 256, data.port % 256);
    ScriptedControl server("220 hi\r\n", {"200 binary\r\n", pasv, "502 no restarts here\r\n"});
    CFTPclient client;
    client.SetPassive(1);
    ASSERT_EQ(1, client.OpenControlConnection("127.0.0.1", server.Port()));
    CFTPTransferInfo down(CFTPTransferInfo::MODE_RETR);
    // The offset is taken from the size of the local file, so its 1000 bytes become "REST 1000".
    down.offset = CFTPTransferInfo::OFFSET_FROM_LOCAL_END;
    EXPECT_EQ(0, client.Transfer("f", local.c_str(), &down));
    std::vector<std::string> expected = {"TYPE I", "PASV", "REST 1000"};
    EXPECT_EQ(expected, server.Commands());
    // Without the restart the server would send the file from its first byte, so RETR is not sent
    // and the partial file keeps its 1000 bytes.
    EXPECT_EQ(1000u, testenv::ReadFile(local).size());
}

// Active mode: while the client waits for the server's data connection it
// hears the control connection. A refusal ends the wait at once and is the
// cause, in the server's words, and the connection stays in step for the
// next command; a server that neither connects nor answers ends by the
// time-out, told in the client's own words, never as a reply the server did
// not send.
TEST(FtpTransfer, ActiveModeHearsTheServersAnswerWhileItWaitsForTheConnection)
{
    testenv::TempDir dir;
    const std::string local = dir / "local.bin";
    testenv::WriteFile(local, "payload");
    struct Case {
        const char* name;
        int mode;
        std::string answer;  // to the transfer command; "" none
        // The refusal rows allow 30 s but must end within 5 s, which proves that the reply ended
        // the wait and not the time-out. The other two rows run out after 500 ms, shown as "1 s"
        // in the message.
        int timeOutMs;
        const char* failure;
        // It is 1 after a refusal, and 0 after a time-out, when the connection no longer serves
        // commands.
        int connectedAfter;  // the connection answers the next command
    } cases[] = {
        {"STOR refused", CFTPTransferInfo::MODE_STOR, "553 Could not create file.\r\n", 30000,
         "STOR f: 553 Could not create file.", 1},
        {"RETR refused", CFTPTransferInfo::MODE_RETR, "550 Failed to open file.\r\n", 30000,
         "RETR f: 550 Failed to open file.", 1},
        {"LIST refused", CFTPTransferInfo::MODE_LIST, "450 No listing now.\r\n", 30000,
         "LIST f: 450 No listing now.", 1},
        {"150, then a refusal", CFTPTransferInfo::MODE_STOR, "150 Opening.\r\n425 Can't open data connection.\r\n",
         30000, "STOR f: 425 Can't open data connection.", 1},
        {"150, then silence", CFTPTransferInfo::MODE_STOR, "150 Opening.\r\n", 500,
         "STOR f: the server's data connection: no connection within 1 s (time-out)", 0},
        {"silence", CFTPTransferInfo::MODE_STOR, "", 500,
         "STOR f: the server's data connection: no connection within 1 s (time-out), and no reply to the command",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last reply is meant for the NOOP after the transfer. If the client left a refusal
        // unread, NOOP would get that one instead.
        ScriptedControl server("220 hi\r\n",
                               {"200 binary\r\n", "200 PORT ok\r\n", "350 ok\r\n", c.answer, "200 still here\r\n"});
        // SetPassive is not called, so the client uses active mode, and the second scripted reply
        // answers its PORT.
        CFTPclient client;
        client.SetControlTimeOutMs(c.timeOutMs);
        ASSERT_EQ(1, client.OpenControlConnection("127.0.0.1", server.Port()));
        CFTPTransferInfo info(c.mode);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, client.Transfer("f", local.c_str(), &info));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(ms.count(), 5000);
        EXPECT_STREQ(c.failure, client.GetFailure().GetText());
        EXPECT_EQ(c.connectedAfter, client.SendCommand("NOOP"));
        // Every line of the log that looks like a reply is one the server sent.
        const KStringArray& log = client.GetReplyLog();
        for (int i = 0; i < log.GetSize(); ++i) {
            const std::string line = log[i].GetText();
            // The size is checked first so that index 2 exists, and the casts are needed because
            // isdigit is undefined for negative char values.
            if (line.size() >= 3 && isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[2])) {
                // The log holds lines without their line breaks, so a line such as "425 Can't open
                // data connection." is looked up as a part of the two-line answer.
                EXPECT_TRUE(line == "220 hi" || line == "200 binary" || line == "200 PORT ok" ||
                            line == "350 ok" || line == "200 still here" || c.answer.find(line) != std::string::npos)
                    << line;
            }
        }
    }
}
