// CNetworkSocket over plain TCP on 127.0.0.1: line reading with its limits,
// block transfers, sends to a peer that has gone, connecting by name and
// address, and descriptor hygiene.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include "NetTestUtil.h"
#include "foundation/MemoryBlock.h"
#include "support/TestEnv.h"
#include "transfer/net/NetworkSocket.h"

using nettest::Listener;
using nettest::ScriptedPeer;

namespace {

// A CNetworkSocket connected to a fresh listener, and the raw accepted end.
struct Connected {
    // The listener is declared before the socket so that it already exists when the constructor
    // connects. There is no destructor here: the accepted descriptor in peer is handed to a
    // ScriptedPeer or closed by the test itself.
    Listener listener;
    CNetworkSocket socket;
    int peer = -1;
    Connected()
    {
        // Connecting before accepting works on one thread because the kernel completes a TCP
        // handshake for a listening port by itself and queues the connection until AcceptOne
        // fetches it.
        EXPECT_EQ(1, socket.Connect("127.0.0.1", listener.port));
        peer = listener.AcceptOne();
    }
};

struct LineCase {
    const char* name;
    std::vector<std::string> pieces;
    // Expected (result, line) pairs, read in order; the peer closes after
    // its pieces.
    std::vector<std::pair<int, std::string>> reads;
};

const int OK = CNetworkSocket::READ_LINE_OK;
const int END = CNetworkSocket::READ_LINE_END;

}  // namespace

TEST(SocketLines, ReadsLinesAcrossPiecesAndTellsTheEndApart)
{
    // READ_LINE_END can still carry text: "part" without CRLF comes back together with END, and
    // the read after it gives END with an empty line. A caller that drops the line on END would
    // lose that tail.
    const LineCase cases[] = {
        {"two lines in one read", {"one\r\ntwo\r\n"}, {{OK, "one"}, {OK, "two"}, {END, ""}, {END, ""}}},
        {"CR and LF in separate reads", {"ab\r", "\ncd\r\n"}, {{OK, "ab"}, {OK, "cd"}, {END, ""}}},
        {"line split over many reads", {"a", "b", "c", "\r", "\n"}, {{OK, "abc"}, {END, ""}}},
        {"empty lines are lines", {"\r\n\r\nx\r\n"}, {{OK, ""}, {OK, ""}, {OK, "x"}, {END, ""}}},
        {"lone CR and LF are data", {"a\rb\nc\r\n"}, {{OK, "a\rb\nc"}, {END, ""}}},
        {"peer stops mid-line", {"complete\r\npart"}, {{OK, "complete"}, {END, "part"}, {END, ""}}},
        {"nothing at all", {}, {{END, ""}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        Connected conn;
        ScriptedPeer peer(conn.peer, c.pieces, true);
        for (const auto& expected : c.reads) {
            KString line;
            EXPECT_EQ(expected.first, conn.socket.ReadLine(line));
            // The line is compared with its length, so a NUL or stray byte inside it would show up
            // as a difference.
            EXPECT_EQ(expected.second, std::string(line.GetText(), line.GetLength()));
        }
    }
}

TEST(SocketLines, LineWithoutEndIsBoundedFailure)
{
    // A limit of 0 here means SetMaxLineLength is not called, so the first case needs the built-in
    // limit to be below 10 << 20 = 10485760 bytes. In the second, 5000 bytes pass the limit of
    // 4096 while the peer keeps the connection open, so ReadLine must fail on the count alone and
    // not wait for more.
    struct Case {
        const char* name;
        size_t bytes;
        bool closeAtEnd;
        int limit;
    } cases[] = {
        {"10 MB without a newline, then close", 10u << 20, true, 0},
        {"peer that never ends its line and stays connected", 5000, false, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connected conn;
        if (c.limit)
            conn.socket.SetMaxLineLength(c.limit);
        ScriptedPeer peer(conn.peer, {std::string(c.bytes, 'x')}, c.closeAtEnd, 0);
        KString line;
        EXPECT_EQ(CNetworkSocket::READ_LINE_ERROR, conn.socket.ReadLine(line));
        // errno is looked at straight after ReadLine, before another call can overwrite it.
        EXPECT_EQ(EMSGSIZE, errno);
        EXPECT_TRUE(line.IsEmpty());
        // Locals are destroyed in reverse order, so peer goes before conn. Without this Close the
        // socket would still be open, with unread bytes, while the peer is being destroyed.
        conn.socket.Close();
    }
}

TEST(SocketLines, LineThenRawBytesKeepTheirOrder)
{
    Connected conn;
    std::string payload = testenv::RandomBytes(100000, 7);
    // The first piece holds the header line and 10 payload bytes, so ReadLine may take those 10
    // off the descriptor along with the line. ReceiveBlock has to hand them out first and then add
    // the other 99990; reading straight from the descriptor would lose the start of the payload.
    ScriptedPeer peer(conn.peer, {"HEADER 100000\r\n" + payload.substr(0, 10), payload.substr(10)}, true);
    KString line;
    ASSERT_EQ(OK, conn.socket.ReadLine(line));
    EXPECT_STREQ("HEADER 100000", line.GetText());
    CDynamicMemoryBlock block;
    ASSERT_EQ(1, conn.socket.ReceiveBlock(&block, 100000));
    EXPECT_EQ(payload, std::string(reinterpret_cast<char*>(block.GetData()), block.GetSize()));
}

TEST(SocketBlocks, ReceiveBlockLengths)
{
    std::string data = testenv::RandomBytes(50000, 3);
    {
        SCOPED_TRACE("length 0 reads nothing");
        Connected conn;
        ScriptedPeer peer(conn.peer, {"abc"}, true);
        CDynamicMemoryBlock block;
        // A length of 0 is a real length and must not be taken for RECEIVE_UNTIL_END. The "abc"
        // must still be there for ReadLine, which returns it with END because no CRLF follows.
        EXPECT_EQ(1, conn.socket.ReceiveBlock(&block, 0));
        EXPECT_EQ(0u, block.GetSize());
        KString line;
        EXPECT_EQ(END, conn.socket.ReadLine(line));
        EXPECT_STREQ("abc", line.GetText());
    }
    {
        SCOPED_TRACE("until the end");
        Connected conn;
        ScriptedPeer peer(conn.peer, {data.substr(0, 20000), data.substr(20000)}, true);
        CDynamicMemoryBlock block;
        EXPECT_EQ(1, conn.socket.ReceiveBlock(&block, CNetworkSocket::RECEIVE_UNTIL_END));
        EXPECT_EQ(data, std::string(reinterpret_cast<char*>(block.GetData()), block.GetSize()));
    }
    {
        SCOPED_TRACE("a fixed length cut short by the peer is a failure");
        Connected conn;
        ScriptedPeer peer(conn.peer, {data}, true);
        CDynamicMemoryBlock block;
        // 60000 bytes are asked for and 50000 arrive: the result is 0, yet the block keeps the
        // 50000. The size of the block therefore says nothing about success; the return value
        // does. ReceiveExact then fails too, as the stream has ended.
        EXPECT_EQ(0, conn.socket.ReceiveBlock(&block, 60000));
        EXPECT_EQ(data.size(), block.GetSize());
        char four[4];
        EXPECT_EQ(0, conn.socket.ReceiveExact(four, 4));
    }
    {
        SCOPED_TRACE("more than the caller's limit");
        Connected conn;
        ScriptedPeer peer(conn.peer, {data}, true);
        CDynamicMemoryBlock block;
        EXPECT_EQ(0, conn.socket.ReceiveBlock(&block, CNetworkSocket::RECEIVE_UNTIL_END, 40000));
        // Only the upper bound is checked: after a failure the block may hold any part of the data
        // up to 40000 bytes.
        EXPECT_LE(block.GetSize(), 40000u);
    }
}

TEST(SocketSend, SendsEverythingAndSurvivesAPeerThatLeft)
{
    testenv::TempDir dir;
    std::string file = dir / "data.bin";
    std::string data = testenv::RandomBytes(300000, 11);
    testenv::WriteFile(file, data);
    {
        Connected conn;
        ScriptedPeer peer(conn.peer, {}, true);
        // With length -1 the text is measured up to its NUL, so 5 bytes go out and "ignored" does
        // not.
        EXPECT_EQ(5, conn.socket.Send("hello\0ignored", -1));
        // The result counts the CRLF that is added: 6 + 2 = 8. The formatted line below, "n=42 x",
        // has 6 characters as well.
        EXPECT_EQ(8, conn.socket.SendLine("a line"));
        EXPECT_EQ(8, conn.socket.SendLineF(1, "n=%d %s", 42, "x"));
        EXPECT_EQ(1, conn.socket.SendFile(file.c_str()));
        // The missing file must add no bytes to the stream; the comparison below would show them
        // after data.
        EXPECT_EQ(0, conn.socket.SendFile((dir / "missing").c_str()));
        // Closing gives the peer the end of the stream before what it received is compared.
        conn.socket.Close();
        EXPECT_EQ("hello" "a line\r\n" "n=42 x\r\n" + data, peer.Received());
    }
    {
        // The peer is gone: sends fail with -1, and no SIGPIPE ends the
        // test program.
        Connected conn;
        ::close(conn.peer);
        int result = 0;
        // The first send after the peer's close can still succeed, since the bytes only go into
        // the kernel's buffer and the reset arrives later. The loop therefore sends until -1 turns
        // up, with 50 rounds as the bound.
        for (int i = 0; i < 50 && result != -1; ++i)
            result = conn.socket.Send(data.data(), int(data.size()));
        EXPECT_EQ(-1, result);
        conn.socket.Close();
        // A socket that was closed locally gives -1 in both directions, the same result as a lost
        // peer.
        EXPECT_EQ(-1, conn.socket.Send("x", 1));
        char c;
        EXPECT_EQ(-1, conn.socket.Receive(&c, 1));
    }
}

TEST(SocketConnect, NamesAndAddresses)
{
    Listener v4;
    struct Case {
        const char* host;
        int expect;
    } cases[] = {
        {"127.0.0.1", 1},
        {"localhost", 1},
        {"no-such-host.invalid", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        CNetworkSocket s;
        EXPECT_EQ(c.expect, s.Connect(c.host, v4.port));
        // A failed Connect must leave the socket closed, so the same 1 or 0 serves for both
        // checks.
        EXPECT_EQ(c.expect, s.IsOpen());
        if (c.expect) {
            // The cases share one listener, so each accepted connection is taken off its queue
            // before the next case.
            int fd = v4.AcceptOne();
            EXPECT_GE(fd, 0);
            ::close(fd);
        }
    }
    {
        SCOPED_TRACE("refused");
        // Nothing listens on this port, so the system refuses the connection at once instead of
        // letting it time out.
        int port = testenv::FreePort();
        CNetworkSocket s;
        EXPECT_EQ(0, s.Connect("127.0.0.1", port));
        EXPECT_EQ(ECONNREFUSED, GetLastSocketError());
        EXPECT_FALSE(s.IsOpen());
    }
}

TEST(SocketConnect, IPv6LiteralsReachADualStackListener)
{
    CNetworkSocket server;
    ASSERT_EQ(1, server.Listen(testenv::FreePort(), 8));
    KString address;
    unsigned port = 0;
    ASSERT_EQ(1, server.GetLocalAddress(&address, &port, 1));
    // Without IPv6 the listener is IPv4 only and "::1" could not be reached, so the test is
    // skipped rather than failed.
    if (!server.IsIPv6(1))
        GTEST_SKIP() << "no IPv6 on this machine";
    for (const char* host : {"::1", "[::1]", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        CNetworkSocket client;
        ASSERT_EQ(1, client.Connect(host, int(port)));
        // Accept returns a bare descriptor, or -1 on failure, and the new CNetworkSocket takes it
        // over; the IsOpen check catches the -1.
        CNetworkSocket accepted(server.Accept(nullptr, 5000));
        ASSERT_TRUE(accepted.IsOpen());
        KString peer;
        unsigned peerPort = 0;
        ASSERT_EQ(1, accepted.GetLocalAddress(&peer, &peerPort, 0));
        EXPECT_STREQ(std::string(host).find(':') != std::string::npos ? "::1" : "127.0.0.1", peer.GetText());
        EXPECT_EQ(client.SendLine("ping"), 6);
        KString line;
        EXPECT_EQ(OK, accepted.ReadLine(line));
        EXPECT_STREQ("ping", line.GetText());
    }
}

TEST(SocketDescriptors, CloseOnExecEverywhereAndBufferClearedOnReconnect)
{
    CNetworkSocket server;
    ASSERT_EQ(1, server.Listen(testenv::FreePort(), 8));
    unsigned port = 0;
    ASSERT_EQ(1, server.GetLocalAddress(nullptr, &port, 1));
    CNetworkSocket client;
    ASSERT_EQ(1, client.Connect("127.0.0.1", int(port)));
    CNetworkSocket accepted(server.Accept(nullptr, 5000));
    // Without FD_CLOEXEC a program started by this process would inherit the descriptor and keep
    // the connection or port open after it is closed here.
    for (int fd : {server.GetDescriptor(), client.GetDescriptor(), accepted.GetDescriptor()}) {
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }

    // Bytes left over from one connection never show up on the next.
    accepted.Send("first\r\nleft over\r\n", -1);
    KString line;
    // Only "first" is read, so "left over" is still pending when the client closes. If Close or
    // Connect kept the buffer, the next ReadLine would return it instead of "fresh".
    ASSERT_EQ(OK, client.ReadLine(line));
    client.Close();
    ASSERT_EQ(1, client.Connect("127.0.0.1", int(port)));
    CNetworkSocket second(server.Accept(nullptr, 5000));
    second.SendLine("fresh");
    ASSERT_EQ(OK, client.ReadLine(line));
    EXPECT_STREQ("fresh", line.GetText());

    // An accept with a time-out returns when it runs out.
    EXPECT_EQ(-1, server.Accept(nullptr, 50));
    EXPECT_EQ(ETIMEDOUT, errno);
}

// The second descriptor slot: a listener on two ports takes connections from
// either, and Close closes both descriptors.
TEST(SocketDescriptors, SecondListeningSlotIsPolledAndClosed)
{
    CNetworkSocket server, other;
    int port1 = testenv::FreePort();
    ASSERT_EQ(1, server.Listen(port1, 8));
    // The second port is asked for once port1 is being listened on, so the two cannot be the same.
    int port2 = testenv::FreePort();
    ASSERT_EQ(1, other.Listen(port2, 8));
    // Detach takes the descriptor out of other and AttachSecond gives it to server, whose Close
    // must then close it.
    int second = other.Detach();
    server.AttachSecond(second);
    EXPECT_EQ(second, server.GetSecondDescriptor());

    // Starting with port2 shows that the second slot is polled while the first is idle, and
    // returning to it shows that it is still polled after a connection on the first. The local
    // port of the accepted end tells which listener took it.
    for (int port : {port2, port1, port2}) {
        SCOPED_TRACE(port);
        CNetworkSocket client;
        ASSERT_EQ(1, client.Connect("127.0.0.1", port));
        CNetworkSocket accepted(server.Accept(nullptr, 5000));
        ASSERT_TRUE(accepted.IsOpen());
        unsigned local = 0;
        ASSERT_EQ(1, accepted.GetLocalAddress(nullptr, &local, 1));
        EXPECT_EQ(unsigned(port), local);
    }

    server.Close();
    EXPECT_EQ(-1, server.GetSecondDescriptor());
    // fcntl fails on a closed descriptor. This must run before late is connected, because the
    // system could give the same number to a new socket and the check would then see that one.
    EXPECT_EQ(-1, ::fcntl(second, F_GETFD));
    CNetworkSocket late;
    EXPECT_EQ(0, late.Connect("127.0.0.1", port2));
}
