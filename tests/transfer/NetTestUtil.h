// Helpers of the network tests: a scripted peer on the other end of a
// connection, connected socket pairs over 127.0.0.1, and a throwaway TLS key
// and certificate made by the openssl program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace nettest {

// A listening IPv4 socket on 127.0.0.1 at a port chosen by the system.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            ADD_FAILURE() << "test listener";
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int AcceptOne() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// The raw end of a connection: writes pieces with a pause between them (so
// they arrive in separate reads), then closes or keeps the connection open.
class ScriptedPeer {
public:
    // fd is owned by the peer from now on.
    ScriptedPeer(int fd, std::vector<std::string> pieces, bool closeAtEnd, int pauseMs = 30)
        : m_fd(fd), m_thread([this, pieces, closeAtEnd, pauseMs] { Run(pieces, closeAtEnd, pauseMs); })
    {
    }
    ~ScriptedPeer()
    {
        // Wakes a peer still reading for the other side's end.
        ::shutdown(m_fd, SHUT_RDWR);
        Finish();
        ::close(m_fd);
    }
    // Ends the script (a peer kept open then closes) and waits for it.
    void Finish()
    {
        m_release = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Everything the peer received until the other side closed (a peer
    // that closes at the end reads until then).
    std::string Received()
    {
        Finish();
        return m_received;
    }

private:
    void Run(const std::vector<std::string>& pieces, bool closeAtEnd, int pauseMs)
    {
        for (const std::string& p : pieces) {
            size_t done = 0;
            while (done < p.size()) {
                ssize_t n = ::send(m_fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                done += size_t(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        if (closeAtEnd) {
            ::shutdown(m_fd, SHUT_WR);
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(m_fd, buf, sizeof buf, 0)) > 0)
                m_received.append(buf, size_t(n));
            return;
        }
        while (!m_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    int m_fd;
    std::string m_received;
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};

// A self-signed EC key and certificate for "localhost" in dir ("key.pem",
// "cert.pem"); true when openssl made them.
inline bool MakeCertificate(const std::string& dir)
{
    return testenv::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                        testenv::Quote(dir + "/key.pem") + " -out " + testenv::Quote(dir + "/cert.pem") +
                        " -subj /CN=localhost -days 2 >/dev/null 2>&1") == 0;
}

// Polls cond every 10 ms for up to ms milliseconds.
template <typename F>
bool WaitFor(F cond, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace nettest
