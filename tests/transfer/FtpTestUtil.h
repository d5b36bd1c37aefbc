// Helpers of the FTP tests: a scripted control-connection peer that records
// every command and answers from a list, and the real pyftpdlib server of
// tests/transfer/fixtures/pyftpd.py.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetTestUtil.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace ftptest {

// Accepts one connection, sends the greeting, then answers each received
// line with the next reply of the list ("500 unexpected" when they run out;
// an empty reply sends nothing; "CLOSE" closes the connection).
class ScriptedControl {
public:
    ScriptedControl(std::string greeting, std::vector<std::string> replies)
    {
        m_thread = std::thread([this, greeting, replies] { Run(greeting, replies); });
    }
    ~ScriptedControl()
    {
        ::shutdown(m_listener.fd, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_fd != -1)
                ::shutdown(m_fd, SHUT_RDWR);
        }
        m_thread.join();
        if (m_fd != -1)
            ::close(m_fd);
    }
    int Port() const { return m_listener.port; }
    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_commands;
    }

private:
    void Send(const std::string& text) { ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL); }
    void Run(const std::string& greeting, const std::vector<std::string>& replies)
    {
        int fd = m_listener.AcceptOne();
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_fd = fd;
        }
        if (fd < 0)
            return;
        Send(greeting);
        std::string pending;
        size_t next = 0;
        char buf[4096];
        for (;;) {
            size_t eol;
            while ((eol = pending.find("\r\n")) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 2);
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_commands.push_back(line);
                }
                std::string reply = next < replies.size() ? replies[next++] : "500 unexpected\r\n";
                if (reply == "CLOSE") {
                    ::shutdown(fd, SHUT_RDWR);
                    return;
                }
                Send(reply);
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            pending.append(buf, size_t(n));
        }
    }

    nettest::Listener m_listener;
    std::mutex m_lock;
    int m_fd = -1;
    std::vector<std::string> m_commands;
    std::thread m_thread;
};

// pyftpdlib serving root for user "tester" / "secret" on a free port.
inline bool StartPyFtpd(testenv::ServerProcess& server, int* port, const std::string& root,
                        const std::vector<std::string>& extra = {})
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        *port = testenv::FreePort();
        std::vector<std::string> argv = {"/usr/bin/python3", testenv::SourceDir() + "/tests/transfer/fixtures/pyftpd.py",
                                         std::to_string(*port), root, "tester", "secret"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (server.Start(argv, *port))
            return true;
    }
    return false;
}

}  // namespace ftptest
