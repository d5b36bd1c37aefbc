// CNetworkServerInfo and the cross-thread side of CNetworkSocket: many
// connections at once, stopping while the listen thread waits, the failure
// texts, the accept filter and connection cap, and Abort waking a blocked
// call on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "NetTestUtil.h"
#include "foundation/Threads.h"
#include "support/ServerProcess.h"
#include "transfer/net/NetworkServer.h"
#include "transfer/net/NetworkSocket.h"

namespace {

// Incremented on the connection threads, hence atomic. It is shared by the tests in this program,
// so a test that checks it resets it first.
std::atomic<int> g_served{0};

// Answers every line with "echo <line>" until the client ends the stream.
int EchoConnection(void* descriptor)
{
    // The descriptor arrives as the pointer's own value, not as an address to read from; going
    // through intptr_t makes the narrowing to int legal on 64-bit.
    CNetworkSocket socket(int(reinterpret_cast<intptr_t>(descriptor)));
    KString line;
    // Anything but a complete line ends the loop, so a closed stream, a failure and an abort all
    // finish the connection the same way.
    while (socket.ReadLine(line) == CNetworkSocket::READ_LINE_OK)
        socket.SendLineF(1, "echo %s", line.GetText());
    g_served++;
    return 0;
}

// Accept hook whose zero result turns the connection away.
int RejectAll(void*, int)
{
    return 0;
}

long long ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Starts server on a free port (trying again when another test took it).
int StartOnFreePort(CNetworkServerInfo& server, CNetworkServerInfo::ConnectionProc proc)
{
    // FreePort only names a port and does not hold it, so another process can take it before Start
    // listens. Each attempt asks for a new one. After five failures the result is 0, and the
    // server still has the last error text for the caller to print.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = testenv::FreePort();
        if (server.Start(proc, unsigned(port)) != 0)
            return port;
    }
    return 0;
}

}  // namespace

TEST(NetworkServer, ServesTwoHundredConcurrentConnections)
{
    CNetworkServerInfo server;
    int port = StartOnFreePort(server, EchoConnection);
    ASSERT_NE(0, port) << server.GetErrorText().GetText();
    g_served = 0;

    const int count = 200;
    std::vector<std::unique_ptr<CNetworkSocket>> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(new CNetworkSocket);
        ASSERT_EQ(1, clients.back()->Connect("127.0.0.1", port)) << i;
    }
    // All are connected before any talks: each has its own thread.
    // Generous: 200 thread starts under a thread sanitizer on a busy
    // machine take a while; the wait ends as soon as they are there.
    ASSERT_TRUE(nettest::WaitFor([&] { return server.GetConnectionCount() == count; }, 120000))
        << server.GetConnectionCount();
    // All lines go out before any answer is read, so the 200 connections are busy together. The
    // number in each line shows that an answer came back on its own connection: client 7 must read
    // "echo client 7".
    for (int i = 0; i < count; ++i)
        clients[i]->SendLineF(1, "client %d", i);
    for (int i = 0; i < count; ++i) {
        KString line;
        ASSERT_EQ(CNetworkSocket::READ_LINE_OK, clients[i]->ReadLine(line));
        EXPECT_EQ("echo client " + std::to_string(i), std::string(line.GetText()));
    }
    // Destroying the sockets ends the streams, which lets every EchoConnection leave its read loop
    // and count itself.
    clients.clear();
    ASSERT_TRUE(nettest::WaitFor([&] { return server.GetConnectionCount() == 0; }, 120000));
    EXPECT_EQ(count, g_served.load());
    server.Stop();
    EXPECT_STREQ("Listen thread was stopped.", server.GetErrorText().GetText());
}

TEST(NetworkServer, StopDuringAcceptReturnsPromptlyAndTheServerStartsAgain)
{
    CNetworkServerInfo server;
    server.Stop();  // idle: nothing happens
    int port = StartOnFreePort(server, EchoConnection);
    ASSERT_NE(0, port);
    // Kept from before Stop, so that the same thread can be checked afterwards.
    int threadId = server.GetThreadId();
    EXPECT_TRUE(CThreadManager::IsThreadRunning(threadId));
    // Gives the listen thread time to settle into its wait, so that Stop has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto start = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_FALSE(CThreadManager::IsThreadRunning(threadId));
    EXPECT_EQ(-1, server.GetListeningDescriptor());
    EXPECT_FALSE(testenv::IsPortListening(port));
    EXPECT_STREQ("Listen thread was stopped.", server.GetErrorText().GetText());

    // The address is reused at once, also after served connections.
    ASSERT_NE(0, server.Start(EchoConnection, unsigned(port))) << server.GetErrorText().GetText();
    CNetworkSocket client;
    ASSERT_EQ(1, client.Connect("127.0.0.1", port));
    // A full round trip shows that the restarted server really serves, not just that Start
    // succeeded.
    client.SendLine("again");
    KString line;
    EXPECT_EQ(CNetworkSocket::READ_LINE_OK, client.ReadLine(line));
    client.Close();
    server.Stop();
    ASSERT_NE(0, server.Start(EchoConnection, unsigned(port))) << server.GetErrorText().GetText();
}

TEST(NetworkServer, StartFailuresAreReported)
{
    CNetworkServerInfo server;
    // Port 0 is refused here, not taken as a request for any free port.
    EXPECT_EQ(0, server.Start(EchoConnection, 0));
    EXPECT_EQ(0, server.GetThreadId());

    nettest::Listener taken;  // 127.0.0.1:port listening elsewhere
    EXPECT_EQ(0, server.Start(EchoConnection, unsigned(taken.port)));
    EXPECT_EQ(0, server.GetThreadId());
    // The text carries the errno and its description, on Linux "Can't listen socket [98 - Address
    // already in use]".
    EXPECT_EQ(KString().Format("Can't listen socket [%u - %s]", unsigned(EADDRINUSE), strerror(EADDRINUSE)),
              server.GetErrorText());
    EXPECT_EQ(0, server.IsPortInUse());
}

TEST(NetworkServer, AcceptFilterAndConnectionCap)
{
    {
        SCOPED_TRACE("a filter that refuses closes before any byte");
        CNetworkServerInfo server;
        server.SetHooks(nullptr, RejectAll, nullptr);
        int port = StartOnFreePort(server, EchoConnection);
        ASSERT_NE(0, port);
        CNetworkSocket client;
        // Connecting still succeeds, because the system completes the handshake before the server
        // decides. The refusal only shows as an end of stream on the first read.
        ASSERT_EQ(1, client.Connect("127.0.0.1", port));
        KString line;
        EXPECT_EQ(CNetworkSocket::READ_LINE_END, client.ReadLine(line));
        EXPECT_TRUE(line.IsEmpty());
    }
    {
        SCOPED_TRACE("connections beyond the cap are closed");
        CNetworkServerInfo server;
        server.SetMaxConnections(1);
        int port = StartOnFreePort(server, EchoConnection);
        ASSERT_NE(0, port);
        CNetworkSocket first, second;
        ASSERT_EQ(1, first.Connect("127.0.0.1", port));
        // Connect can return before the server has counted the connection. Waiting makes sure the
        // single place is taken when the second client arrives.
        ASSERT_TRUE(nettest::WaitFor([&] { return server.GetConnectionCount() == 1; }));
        ASSERT_EQ(1, second.Connect("127.0.0.1", port));
        KString line;
        EXPECT_EQ(CNetworkSocket::READ_LINE_END, second.ReadLine(line));
        // Turning the second client away must not disturb the first.
        first.SendLine("still served");
        EXPECT_EQ(CNetworkSocket::READ_LINE_OK, first.ReadLine(line));
        EXPECT_STREQ("echo still served", line.GetText());
    }
}

TEST(SocketAbort, WakesBlockedCallsOnTheOwningThread)
{
    nettest::Listener listener;
    CNetworkSocket client;
    ASSERT_EQ(1, client.Connect("127.0.0.1", listener.port));
    // The peer stays open and silent until the end of the test, so ReadLine has neither data nor
    // an end of stream to return with.
    int peer = listener.AcceptOne();

    CNetworkSocket waiting;
    ASSERT_EQ(1, waiting.Listen(0, 4));

    // Pairs a blocking call with the socket to abort. The lambdas hold references, so both sockets
    // must outlive the loop.
    struct Blocked {
        const char* name;
        std::function<int()> call;
        CNetworkSocket* socket;
    } cases[] = {
        {"ReadLine", [&] { KString l; return client.ReadLine(l); }, &client},
        {"Accept", [&] { return waiting.Accept(nullptr, -1); }, &waiting},
    };
    for (Blocked& c : cases) {
        SCOPED_TRACE(c.name);
        // Read while the owner thread still runs, so it must be atomic; result is read only after
        // join and can be a plain int.
        std::atomic<bool> done{false};
        int result = 99;
        std::thread owner([&] {
            result = c.call();
            done = true;
        });
        // Time for the owner to enter the call; done still being false then shows that it is
        // blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done.load());
        auto start = std::chrono::steady_clock::now();
        c.socket->Abort();
        owner.join();
        EXPECT_LT(ElapsedMs(start), 1000);
        // One check for both calls: neither may report a line read or a connection accepted.
        EXPECT_LE(result, 0);
        EXPECT_EQ(1, c.socket->IsAborted());
        // Only the owner closes; afterwards the socket can be used again.
        c.socket->Close();
        EXPECT_EQ(0, c.socket->IsAborted());
    }
    ::close(peer);
}
