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

// The ui.conf of a user without a proxy whose FTP data connections are
// passive.
constexpr char kPassiveUiConf[] = "FTP_PROXY_ADDRESS = \nFTP_PROXY_PORT = 21\nFTP_PROXY_USERNAME = \n"
                                  "FTP_PROXY_PASSWORD = \nFTP_PROXY_TYPE = 0\nFTP_PASSIVE_MODE = 1\n";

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

// A relay of tests/transfer/fixtures (its listening port first, then args)
// in front of a server, on a free port of 127.0.0.1.
inline bool StartRelay(testenv::ServerProcess& relay, int* port, const std::string& script,
                       const std::vector<std::string>& args)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        *port = testenv::FreePort();
        std::vector<std::string> argv = {"/usr/bin/python3", testenv::SourceDir() + "/tests/transfer/fixtures/" + script,
                                         std::to_string(*port)};
        argv.insert(argv.end(), args.begin(), args.end());
        if (relay.Start(argv, *port))
            return true;
    }
    return false;
}

// Stock vsftpd (active mode is the client's default) on a free port of
// 127.0.0.1, anonymous uploads allowed into the "vx" folder of root; its
// configuration and empty chroot folder go into scratch (the test's scratch
// folder, made readable to the server's user). With log, every command the
// server gets is written there. Uploads are world-readable (anon_umask=022)
// unless stock is set: then vsftpd's own default (077) makes every folder
// and file anonymous uploads make readable to nobody else, and such a
// folder cannot be listed anonymously. options (lines "key=value\n") are
// added to the configuration.
inline bool StartVsftpd(testenv::ServerProcess& server, int* port, const std::string& root,
                        const std::string& scratch, const std::string& log = "", bool stock = false,
                        const std::string& options = "")
{
    const std::string empty = scratch + "/empty";
    if (testenv::Run("mkdir -p " + testenv::Quote(root + "/vx") + " " + testenv::Quote(empty) + " && chown ftp " +
                     testenv::Quote(root + "/vx") + " && chmod 755 " + testenv::Quote(scratch) + " " +
                     testenv::Quote(root)) != 0)
        return false;
    const std::string logging =
        log.empty() ? "xferlog_enable=NO\n"
                    : "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file=" + log + "\n";
    for (int attempt = 0; attempt < 3; ++attempt) {
        *port = testenv::FreePort();
        const std::string conf = scratch + "/vsftpd.conf";
        testenv::WriteFile(conf, "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
                                     std::to_string(*port) +
                                     "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root=" + root +
                                     "\nno_anon_password=YES\nwrite_enable=YES\nanon_upload_enable=YES\n"
                                     "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n" +
                                     (stock ? "" : "anon_umask=022\n") + "secure_chroot_dir=" + empty +
                                     "\nseccomp_sandbox=NO\n" + logging + options);
        if (server.Start({"/usr/sbin/vsftpd", conf}, *port))
            return true;
    }
    return false;
}

}  // namespace ftptest
