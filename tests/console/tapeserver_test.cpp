// The network tape server as users and attackers meet it: the built
// backup-console started with "-tapeserver" on an emulated drive, driven
// over real sockets by raw clients. Malformed requests are answered and the
// connection goes on; a second LOGIN keeps the unit; a crowd of silent
// connections never keeps a client with the password out; wrong passwords
// from one address are answered ever more slowly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"
#include "transfer/net/NetworkSocket.h"

using testenv::Quote;

namespace {

const char kUnitName[] = "EMULATEDTAPE 0.1.0      1.00";

std::string Status(int32_t value)
{
    unsigned char bytes[4];
    for (int i = 0; i < 4; i++)
        bytes[i] = (unsigned char)((uint32_t)value >> (8 * i));
    return std::string((const char*)bytes, 4);
}

// The statuses of an answer as text ("5 0"), for readable failures.
std::string Statuses(const std::string& answer)
{
    std::string out;
    size_t at = 0;
    for (; at + 4 <= answer.size(); at += 4) {
        uint32_t value = 0;
        for (int i = 0; i < 4; i++)
            value |= (uint32_t)(unsigned char)answer[at + i] << (8 * i);
        out += (out.empty() ? "" : " ") + std::to_string((int32_t)value);
    }
    if (at < answer.size())
        out += " +" + std::to_string(answer.size() - at) + " bytes";
    return out;
}

class TapeServerTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        std::string bus = ScratchPath("bus");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(bus) + " " + Quote(DataDir())));
        testenv::WriteFile(bus + "/units", "0 1 0 tape 16777216\n");
        m_port = testenv::FreePort();
        std::string units = DataDir() + "/shared_tape_units.dat";
        testenv::WriteFile(units, "ShareTapePort=" + std::to_string(m_port) + "\n" + kUnitName + "=s3cret\n");
        ASSERT_EQ(0, testenv::Run("chmod 600 " + Quote(units)));
        ASSERT_TRUE(m_server.Start({"env", "BACKUP_SCSI_EMULATION=" + bus, consoletest::ProgramPath(), "-tapeserver"},
                                   m_port))
            << m_server.Log();
        m_login = "0|LOGIN|" + std::string(kUnitName) + "|s3cret\r\n";
    }
    void TearDown() override
    {
        EXPECT_TRUE(m_server.IsRunning()) << m_server.Log();
        m_server.Stop();
        SandboxTest::TearDown();
    }

    std::unique_ptr<CNetworkSocket> Connect()
    {
        std::unique_ptr<CNetworkSocket> socket(new CNetworkSocket);
        EXPECT_EQ(1, socket->Connect("127.0.0.1", m_port));
        return socket;
    }

    // Sends bytes on a fresh connection, ends this side's direction and
    // returns the answer, with "<closed>" once the server closed (and so
    // released its unit).
    std::string Exchange(const std::string& bytes)
    {
        std::unique_ptr<CNetworkSocket> socket = Connect();
        socket->Send(bytes.data(), (int)bytes.size());
        ::shutdown(socket->GetDescriptor(), SHUT_WR);
        std::string out;
        char buffer[512];
        int readable = 0, error = 0;
        while (socket->WaitForEvents(15000, &readable, nullptr, &error) && (readable || error)) {
            int n = socket->Receive(buffer, sizeof buffer);
            if (n <= 0)
                return out + "<closed>";
            out.append(buffer, (size_t)n);
        }
        return out;
    }

    // Sends one request on socket and reads its 4-byte status; -1000 when
    // none came within 15 seconds.
    static int32_t Request(CNetworkSocket& socket, const std::string& bytes)
    {
        unsigned char word[4];
        if (socket.Send(bytes.data(), (int)bytes.size()) != (int)bytes.size())
            return -1000;
        int readable = 0, error = 0;
        if (!socket.WaitForEvents(15000, &readable, nullptr, &error) || !readable || !socket.ReceiveExact(word, 4))
            return -1000;
        uint32_t value = 0;
        for (int i = 0; i < 4; i++)
            value |= (uint32_t)word[i] << (8 * i);
        return (int32_t)value;
    }

    testenv::ServerProcess m_server;
    int m_port = 0;
    std::string m_login;
};

int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Each malformed request is answered with its status, and the request that
// follows on the same connection is served: a LOGIN where the connection has
// none yet, a rewind where it has logged in.
TEST_F(TapeServerTest, MalformedRequestsAreAnsweredAndTheConnectionGoesOn)
{
    const std::string rewind = "0|MOVE_TO_BEGIN\r\n";
    struct Case {
        const char* what;
        std::string request;
        std::string answer;
    } cases[] = {
        {"one field", "nonsense\r\n" + m_login, Status(5) + Status(0)},
        {"one field that looks like a length", "512\r\n" + m_login, Status(5) + Status(0)},
        {"payload on LOAD", "8|LOAD\r\n12345678" + m_login, Status(5) + Status(0)},
        {"payload on LOGIN", "6|LOGIN|" + std::string(kUnitName) + "|s3cret\r\nabcdef" + m_login,
         Status(5) + Status(0)},
        {"NUL in the line", std::string("0|LO\0AD\r\n", 9) + m_login, Status(5) + Status(0)},
        {"too many fields", "0|LOAD" + std::string(20, '|') + "\r\n" + m_login, Status(5) + Status(0)},
        {"READ without a count", m_login + "0|READ\r\n" + rewind, Status(0) + Status(5) + Status(0)},
        {"READ of half a block", m_login + "0|READ|100\r\n" + rewind, Status(0) + Status(5) + Status(0)},
        {"WRITE of half a block", m_login + "100|WRITE\r\n" + std::string(100, 'x') + rewind,
         Status(0) + Status(5) + Status(0)},
        {"payload on MOVE_TO_END", m_login + "512|MOVE_TO_END\r\n" + std::string(512, 'y') + rewind,
         Status(0) + Status(5) + Status(0)},
        {"SET_DRIVE_INFO of 19 bytes", m_login + "19|SET_DRIVE_INFO\r\n" + std::string(19, '\0') + rewind,
         Status(0) + Status(5) + Status(0)},
        {"MOVE_FILEMARKS without a count", m_login + "0|MOVE_FILEMARKS\r\n" + rewind,
         Status(0) + Status(14) + Status(0)},
        {"ERASE is not served", m_login + "0|ERASE\r\n" + rewind, Status(0) + Status(14) + Status(0)},
        // The framing is lost: answered, then the connection ends.
        {"length is no number", "x|LOAD\r\n" + m_login, Status(5) + "<closed>"},
        {"length above the cap", "4294967296|WRITE\r\n" + m_login, Status(5) + "<closed>"},
    };
    for (const Case& c : cases) {
        std::string answer = Exchange(c.request);
        std::string expected = c.answer;
        if (expected.find("<closed>") == std::string::npos)
            expected += "<closed>";
        printf("  %-36s -> %s%s\n", c.what, Statuses(answer.substr(0, answer.find("<closed>"))).c_str(),
               answer.find("<closed>") != std::string::npos ? ", closed" : "");
        EXPECT_EQ(Statuses(answer), Statuses(expected)) << c.what;
        EXPECT_EQ(answer, expected) << c.what;
    }
}

// A second LOGIN on a connection that has the unit open is checked like the
// first: a wrong password answers 1, the right one 13 (the unit is in use,
// by this connection), and the unit stays open for the next request. Another
// connection is kept out until the first one ends.
TEST_F(TapeServerTest, SecondLoginKeepsTheOpenUnit)
{
    std::unique_ptr<CNetworkSocket> first = Connect();
    EXPECT_EQ(0, Request(*first, m_login));
    EXPECT_EQ(13, Request(*first, m_login));
    EXPECT_EQ(1, Request(*first, "0|LOGIN|" + std::string(kUnitName) + "|guess\r\n"));
    EXPECT_EQ(1, Request(*first, "0|LOGIN|other unit|s3cret\r\n"));
    EXPECT_EQ(0, Request(*first, "0|MOVE_TO_BEGIN\r\n"));

    std::unique_ptr<CNetworkSocket> second = Connect();
    EXPECT_EQ(13, Request(*second, m_login));
    first.reset();
    // The unit is released once the server has seen the first one go.
    int32_t status = 13;
    for (int i = 0; i < 100 && status == 13; i++) {
        status = Request(*second, m_login);
        if (status == 13)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(0, status);
}

// 500 connections that never log in, then a client with the password: it
// is logged in well before the crowd's idle time (10 s) could have made room
// (a loaded machine under the sanitizers takes over a second for the login
// itself). A silent connection is closed by the server after the idle time.
TEST_F(TapeServerTest, IdleCrowdNeverKeepsAClientOut)
{
    std::vector<std::unique_ptr<CNetworkSocket>> crowd;
    for (int i = 0; i < 500; i++) {
        crowd.emplace_back(new CNetworkSocket);
        // The server closes the oldest idle ones as new ones come; a connect
        // the backlog refused is part of the crowd's fate, not a failure.
        crowd.back()->Connect("127.0.0.1", m_port);
    }
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<CNetworkSocket> client = Connect();
    int32_t status = Request(*client, m_login);
    int64_t elapsed = MsSince(start);
    printf("  LOGIN after 500 idle connections: status %d in %lld ms\n", status, (long long)elapsed);
    EXPECT_EQ(0, status);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(0, Request(*client, "0|MOVE_TO_BEGIN\r\n"));
    crowd.clear();

    // A silent connection is closed after the idle time (10 s).
    std::unique_ptr<CNetworkSocket> silent = Connect();
    start = std::chrono::steady_clock::now();
    char byte;
    int readable = 0, error = 0;
    ASSERT_TRUE(silent->WaitForEvents(20000, &readable, nullptr, &error));
    EXPECT_TRUE(readable || error);
    EXPECT_LE(silent->Receive(&byte, 1), 0);
    elapsed = MsSince(start);
    printf("  silent connection closed by the server after %lld ms\n", (long long)elapsed);
    EXPECT_GE(elapsed, 9000);
    EXPECT_LT(elapsed, 15000);
    // The logged-in client has no idle time.
    EXPECT_EQ(0, Request(*client, "0|MOVE_TO_BEGIN\r\n"));
}

// Wrong passwords from one address: the first is answered at once, each
// further LOGIN waits twice as long as the one before, also on a new
// connection and also with the right password; a login clears the count.
TEST_F(TapeServerTest, WrongPasswordsAreSlowedDown)
{
    const std::string wrong = "0|LOGIN|" + std::string(kUnitName) + "|guess\r\n";
    std::unique_ptr<CNetworkSocket> socket = Connect();
    std::vector<int64_t> times;
    for (int i = 0; i < 3; i++) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(1, Request(*socket, wrong));
        times.push_back(MsSince(start));
    }
    std::unique_ptr<CNetworkSocket> other = Connect();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, Request(*other, wrong));
    times.push_back(MsSince(start));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Request(*other, m_login));
    times.push_back(MsSince(start));
    other.reset();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, Request(*socket, wrong));
    times.push_back(MsSince(start));

    printf("  answer times (ms): wrong %lld, wrong %lld, wrong %lld, wrong (new connection) %lld, right %lld, "
           "wrong after the login %lld\n",
           (long long)times[0], (long long)times[1], (long long)times[2], (long long)times[3],
           (long long)times[4], (long long)times[5]);
    // The waits are 0, 250, 500, 1000 and 2000 ms, counted from the last
    // refusal; the answer's way back shortens what the client sees a little
    // (and a loaded machine lengthens the answers without a wait).
    EXPECT_LT(times[0], 400);
    EXPECT_GE(times[1], 150);
    EXPECT_GE(times[2], 400);
    EXPECT_GE(times[3], 800);
    EXPECT_GE(times[4], 1600);
    EXPECT_LT(times[4], 5000);
    EXPECT_LT(times[5], 400);
}

// The pre-login limit counts from the connection's start: clients that send
// a byte a second, within the request line or within a LOGIN's payload,
// are closed by the server about 10 s after they connected, not kept as
// long as they keep trickling.
TEST_F(TapeServerTest, TricklingClientsAreClosedTenSecondsAfterTheyConnected)
{
    struct Trickler {
        const char* what;
        std::string atOnce;  // sent on connecting
        std::string bytes;   // then one a second
        std::unique_ptr<CNetworkSocket> socket;
        int64_t closedMs = -1;
    } tricklers[] = {
        {"a request line without its end", "", m_login.substr(0, m_login.size() - 2), nullptr},
        {"the payload of a LOGIN", "64|LOGIN|" + std::string(kUnitName) + "|s3cret\r\n", std::string(64, 'p'),
         nullptr},
    };
    auto start = std::chrono::steady_clock::now();
    for (Trickler& t : tricklers) {
        t.socket = Connect();
        if (!t.atOnce.empty()) {
            ASSERT_EQ((int)t.atOnce.size(), t.socket->Send(t.atOnce.data(), (int)t.atOnce.size()));
        }
    }
    for (size_t sent = 0; MsSince(start) < 20000; sent++) {
        bool open = false;
        for (Trickler& t : tricklers) {
            if (t.closedMs >= 0)
                continue;
            int readable = 0, error = 0;
            char byte;
            t.socket->WaitForEvents(0, &readable, nullptr, &error);
            if (readable || error || sent >= t.bytes.size() || t.socket->Send(&t.bytes[sent], 1) != 1 ||
                (readable && t.socket->Receive(&byte, 1) <= 0)) {
                t.closedMs = MsSince(start);
                continue;
            }
            open = true;
        }
        if (!open)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    for (const Trickler& t : tricklers) {
        printf("  trickling %s: closed by the server after %lld ms\n", t.what, (long long)t.closedMs);
        EXPECT_GE(t.closedMs, 9000) << t.what;
        EXPECT_LT(t.closedMs, 13000) << t.what;
    }
    // A client that logs in at once is still served.
    std::unique_ptr<CNetworkSocket> client = Connect();
    EXPECT_EQ(0, Request(*client, m_login));
}

}  // namespace

namespace {

// A connection from the given local address to 127.0.0.1:port; -1 when the
// connect failed.
int ConnectFrom(const char* address, int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons((uint16_t)port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Reads and drops what comes on fd until the server closes it or waitMs
// pass; true when it was closed.
bool WaitForClose(int fd, int waitMs)
{
    auto start = std::chrono::steady_clock::now();
    char buffer[4096];
    for (;;) {
        int left = waitMs - (int)MsSince(start);
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
    }
}

}  // namespace

// 130 connections from one address, each sending 50 wrong LOGINs at once,
// then a client with the password from another address (127.0.0.2): it is
// logged in at once, and every connection of the crowd is closed by the
// server within the 10 s a connection has for its login, whatever it keeps
// sending. (Before, the crowd's LOGINs took turns for minutes, each
// connection's thread waiting outside any deadline, and the server's
// connection slots stayed full: the client was refused for minutes.)
TEST_F(TapeServerTest, LoginFloodFromOneAddressNeverKeepsAnotherAddressOut)
{
    std::string wrong;
    for (int i = 0; i < 50; i++)
        wrong += "0|LOGIN|" + std::string(kUnitName) + "|guess\r\n";
    std::vector<int> crowd;
    std::vector<std::thread> watchers;
    std::vector<int64_t> closedMs(130, -1);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 130; i++) {
        int fd = ConnectFrom("127.0.0.1", m_port);
        ASSERT_GE(fd, 0);
        // A refused or closed connection makes the send fail: part of its fate.
        ::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
        crowd.push_back(fd);
    }
    for (int i = 0; i < 130; i++)
        watchers.emplace_back([&, i] {
            if (WaitForClose(crowd[i], 30000))
                closedMs[i] = MsSince(start);
        });

    auto clientStart = std::chrono::steady_clock::now();
    int client = ConnectFrom("127.0.0.2", m_port);
    ASSERT_GE(client, 0);
    CNetworkSocket socket(client);
    int32_t status = Request(socket, m_login);
    int64_t loginMs = MsSince(clientStart);
    EXPECT_EQ(0, Request(socket, "0|MOVE_TO_BEGIN\r\n"));
    for (std::thread& watcher : watchers)
        watcher.join();
    for (int fd : crowd)
        ::close(fd);

    int64_t last = 0, open = 0, lateOnes = 0;
    for (int64_t ms : closedMs) {
        open += ms < 0 ? 1 : 0;
        last = std::max(last, ms);
        lateOnes += ms >= 5000 ? 1 : 0;
    }
    printf("  client from 127.0.0.2: status %d after %lld ms; crowd of 130 from 127.0.0.1: the last closed "
           "after %lld ms, %lld of them after more than 5 s, %lld still open after 30 s\n",
           status, (long long)loginMs, (long long)last, (long long)lateOnes, (long long)open);
    EXPECT_EQ(0, status);
    EXPECT_LT(loginMs, 3000);
    EXPECT_EQ(0, open);
    EXPECT_LT(last, 12000);
    // One address keeps only a few connections waiting for their login.
    EXPECT_LE(lateOnes, 8);
}

// The server's output names the unit a client asked for: a unit name that
// holds terminal escapes is written with them escaped.
TEST_F(TapeServerTest, UnitNamesFromClientsReachTheServersOutputEscaped)
{
    std::unique_ptr<CNetworkSocket> socket = Connect();
    EXPECT_EQ(1, Request(*socket, "0|LOGIN|\x1b[2J\x1b[Hfake\a|guess\r\n"));
    socket.reset();
    std::string log;
    for (int i = 0; i < 50 && log.find("fake") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = m_server.Log();
    }
    printf("  server output: %s\n", log.substr(log.rfind("Tape server:")).c_str());
    EXPECT_NE(std::string::npos, log.find("\"\\x1b[2J\\x1b[Hfake\\x07\"")) << log;
    EXPECT_EQ(std::string::npos, log.find('\x1b')) << log;
}
