// TLS on CNetworkSocket against the openssl program's own server and client
// on 127.0.0.1: lines both ways, close_notify on close, SNI, session reuse,
// and a peer that leaves without close_notify.
#include <gtest/gtest.h>

#include <thread>

#include "NetTestUtil.h"
#include "foundation/MemoryBlock.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"
#include "transfer/net/NetworkSocket.h"

namespace {

// All tests of the suite share one temporary folder with a key and certificate, made once before
// the first test; every test then starts its own peers on its own free port.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new testenv::TempDir("tls");
        s_haveCertificate = nettest::MakeCertificate(s_dir->path());
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        // The result of making the certificate is only stored by SetUpTestSuite and asserted here,
        // because a fatal failure in SetUp keeps googletest from running the test body.
        ASSERT_TRUE(s_haveCertificate);
        ASSERT_EQ(1, IsSSLAvailable());
    }
    static std::string Key() { return *s_dir / "key.pem"; }
    static std::string Cert() { return *s_dir / "cert.pem"; }

    // openssl s_server on a free port with extra arguments.
    bool StartServer(testenv::ServerProcess& server, int* port, std::vector<std::string> extra)
    {
        *port = testenv::FreePort();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(*port),
                                         "-cert", Cert(), "-key", Key()};
        // The extra arguments go behind the fixed ones, so a test can add options but always gets
        // the suite's certificate and key.
        argv.insert(argv.end(), extra.begin(), extra.end());
        return server.Start(argv, *port);
    }

    static testenv::TempDir* s_dir;
    static bool s_haveCertificate;
};

testenv::TempDir* TlsTest::s_dir = nullptr;
bool TlsTest::s_haveCertificate = false;

std::string Text(const CDynamicMemoryBlock& block)
{
    // The size is passed explicitly, so the block needs no terminating zero.
    return std::string(reinterpret_cast<const char*>(block.GetData()), block.GetSize());
}

}  // namespace

TEST_F(TlsTest, ClientTalksLinesSendsSniAndClosesWithCloseNotify)
{
    testenv::ServerProcess server;
    int port = 0;
    // "-naccept 1" makes the server end after one connection, which the WaitForExit below relies
    // on. "-servername" with a second certificate makes s_server look at the SNI name and log it.
    ASSERT_TRUE(StartServer(server, &port,
                            {"-crlf", "-naccept", "1", "-servername", "localhost", "-cert2", Cert(), "-key2", Key()}));
    CNetworkSocket socket;
    // The "(ssl)" suffix asks Connect for TLS. It must not reach the SNI name: the log is expected
    // to show plain "localhost".
    ASSERT_EQ(1, socket.Connect("localhost(ssl)", port));
    EXPECT_EQ(1, socket.IsSSL());

    ASSERT_TRUE(server.WriteInput("line one\n\nline three\n"));
    // The empty line in the middle must arrive as READ_LINE_OK with an empty text and not be taken
    // for the end of the stream.
    for (const char* expected : {"line one", "", "line three"}) {
        KString line;
        ASSERT_EQ(CNetworkSocket::READ_LINE_OK, socket.ReadLine(line));
        EXPECT_STREQ(expected, line.GetText());
    }
    // 17 characters plus CR and LF make 19, so the result counts the line end too.
    EXPECT_EQ(19, socket.SendLine("hello from client"));
    socket.Close();

    // The server read close_notify ("DONE"), not a broken connection
    // ("ERROR"), and ended after its one connection.
    EXPECT_EQ(0, server.WaitForExit(10000)) << server.Log();
    std::string log = server.Log();
    EXPECT_NE(std::string::npos, log.find("hello from client")) << log;
    EXPECT_NE(std::string::npos, log.find("Hostname in TLS extension: \"localhost\"")) << log;
    EXPECT_NE(std::string::npos, log.find("DONE")) << log;
    EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
}

TEST_F(TlsTest, SecondConnectionReusesTheFirstOnesSession)
{
    testenv::ServerProcess server;
    int port = 0;
    // With "-www" the server answers a GET with a status page that says "New, TLS" or "Reused,
    // TLS", which gives the server's own view of the session.
    ASSERT_TRUE(StartServer(server, &port, {"-www"}));
    const char request[] = "GET / HTTP/1.0\r\n\r\n";

    CNetworkSocket first;
    ASSERT_EQ(1, first.Connect("127.0.0.1(ssl)", port));
    // sizeof counts the terminating zero as well, so one is taken off: 18 bytes are sent.
    ASSERT_EQ(int(sizeof request - 1), first.Send(request));
    CDynamicMemoryBlock page;
    // Under TLS 1.3 the session ticket arrives after the handshake, so reading the page to its end
    // also lets the client take in the ticket that the second connection needs.
    ASSERT_EQ(1, first.ReceiveBlock(&page, CNetworkSocket::RECEIVE_UNTIL_END, 1 << 20));
    EXPECT_NE(std::string::npos, Text(page).find("New, TLS")) << Text(page);
    EXPECT_EQ(0, first.IsSessionReused());
    // The server serves one connection at a time; the session outlives it.
    first.Close();

    // As an FTP client's data connection: plain connect, then TLS with the
    // earlier connection's session.
    CNetworkSocket second;
    ASSERT_EQ(1, second.Connect("127.0.0.1", port));
    // The first socket is closed by now, but its object must still exist, because the session to
    // resume is taken from it.
    ASSERT_EQ(1, second.StartSSL(&first));
    ASSERT_EQ(int(sizeof request - 1), second.Send(request));
    CDynamicMemoryBlock page2;
    ASSERT_EQ(1, second.ReceiveBlock(&page2, CNetworkSocket::RECEIVE_UNTIL_END, 1 << 20));
    EXPECT_NE(std::string::npos, Text(page2).find("Reused, TLS")) << Text(page2);
    EXPECT_EQ(1, second.IsSessionReused());
}

TEST_F(TlsTest, ServerSideAgainstOpensslClient)
{
    CNetworkSocket listener;
    int port = testenv::FreePort();
    // The listener is open before openssl starts, so the client's connection attempt finds the
    // port.
    ASSERT_EQ(1, listener.Listen(port, 4));
    testenv::ServerProcess client;
    ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-crlf"}, 0));
    CNetworkSocket accepted(listener.Accept(nullptr, 10000));
    ASSERT_TRUE(accepted.IsOpen());
    // The handshake needs both sides at work; the peer is a separate process, so this call may
    // block without a second thread.
    ASSERT_EQ(1, accepted.StartServerSSL(Key().c_str(), Cert().c_str()));

    ASSERT_TRUE(client.WriteInput("first\nsecond\n"));
    for (const char* expected : {"first", "second"}) {
        KString line;
        ASSERT_EQ(CNetworkSocket::READ_LINE_OK, accepted.ReadLine(line));
        EXPECT_STREQ(expected, line.GetText());
    }
    EXPECT_GT(accepted.SendLine("reply from server"), 0);
    // The client's input ends: it sends close_notify and quits; the server
    // side sees the end of the stream, not an error.
    ASSERT_TRUE(nettest::WaitFor([&] { return client.Log().find("reply from server") != std::string::npos; }))
        << client.Log();
    // The input is closed only after the reply shows in the log: s_client quits when its input
    // ends and could otherwise leave before printing it.
    client.CloseInput();
    KString line;
    EXPECT_EQ(CNetworkSocket::READ_LINE_END, accepted.ReadLine(line));
    EXPECT_EQ(0, client.WaitForExit(10000)) << client.Log();
}

TEST_F(TlsTest, PeerLeavingWithoutCloseNotifyEndsTheStreamAndWritesDoNotSignal)
{
    CNetworkSocket listener;
    int port = testenv::FreePort();
    ASSERT_EQ(1, listener.Listen(port, 4));
    // The server side has its own thread because Connect with "(ssl)" finishes only when the peer
    // answers the handshake.
    std::thread serverSide([&] {
        CNetworkSocket accepted(listener.Accept(nullptr, 10000));
        if (accepted.StartServerSSL(Key().c_str(), Cert().c_str()) != 1)
            return;
        accepted.SendLine("partial data");
        accepted.Send("no line end");
        // Leaves as an FTP server's data connection may: no close_notify.
        ::close(accepted.Detach());
    });
    CNetworkSocket client;
    ASSERT_EQ(1, client.Connect("127.0.0.1(ssl)", port));
    // After the join the peer has sent everything and is gone, so the reads below work on data
    // that is already waiting.
    serverSide.join();
    KString line;
    EXPECT_EQ(CNetworkSocket::READ_LINE_OK, client.ReadLine(line));
    // An unfinished last line is reported as READ_LINE_END, yet its text is still handed over in
    // line.
    EXPECT_EQ(CNetworkSocket::READ_LINE_END, client.ReadLine(line));
    EXPECT_STREQ("no line end", line.GetText());

    // Writing to the vanished peer fails instead of raising SIGPIPE.
    std::string big(256 * 1024, 'z');
    int result = 0;
    // The first sends may succeed, as the kernel accepts data before it learns that the peer is
    // gone. Up to 20 rounds of 256 KB, 5 MB in all, give the failure time to show.
    for (int i = 0; i < 20 && result != -1; ++i)
        result = client.Send(big.data(), int(big.size()));
    EXPECT_EQ(-1, result);
}

TEST_F(TlsTest, HandshakeFailuresAreFailures)
{
    {
        SCOPED_TRACE("a server key that does not match");
        CNetworkSocket listener;
        int port = testenv::FreePort();
        ASSERT_EQ(1, listener.Listen(port, 4));
        CNetworkSocket client;
        ASSERT_EQ(1, client.Connect("127.0.0.1", port));
        CNetworkSocket accepted(listener.Accept(nullptr, 10000));
        // Key and certificate paths are swapped here, and the next call has an empty key path;
        // both must give 0. The client has made only a plain connection and never starts TLS.
        EXPECT_EQ(0, accepted.StartServerSSL(Cert().c_str(), Key().c_str()));
        EXPECT_EQ(0, accepted.StartServerSSL("", Cert().c_str()));
    }
    {
        SCOPED_TRACE("a plain-text server");
        nettest::Listener plain;
        // The talker sends a text greeting where the client expects the server's part of the
        // handshake.
        std::thread talker([&] {
            int fd = plain.AcceptOne();
            const char hello[] = "220 plain text server\r\n";
            ::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
            // The talker waits for the client's bytes, or its close, before it closes the
            // connection itself.
            char buf[512];
            ::recv(fd, buf, sizeof buf, 0);
            ::close(fd);
        });
        CNetworkSocket client;
        EXPECT_EQ(0, client.Connect("127.0.0.1(ssl)", plain.port));
        // The TCP connection did succeed, so a failed handshake has to close the socket again.
        EXPECT_FALSE(client.IsOpen());
        talker.join();
    }
}
