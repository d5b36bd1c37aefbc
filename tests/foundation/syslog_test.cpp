// CEventLogManager through the C library's system log client, received by a
// log socket of the test's own: a forked child gets a private mount
// namespace, a fresh /dev in it, and binds a datagram socket at /dev/log,
// where the client sends. The machine's own system log sees nothing.
#include "foundation/SysLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// What the child reports on its pipe: each message as received, one a line,
// or a line "FAILED <step>" when a step of the set-up failed.
void ReceiveInChild(int report)
{
    auto fail = [report](const char* step) {
        std::string line = std::string("FAILED ") + step + "\n";
        (void)!write(report, line.data(), line.size());
        _exit(1);
    };
    if (unshare(CLONE_NEWNS) != 0)
        fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("private mounts");
    if (mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0)
        fail("tmpfs on /dev");
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (sock < 0 || bind(sock, (struct sockaddr*)&address, sizeof address) != 0)
        fail("bind /dev/log");
    struct timeval wait = {10, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    auto receive = [&](const char* what) {
        char buffer[4096];
        ssize_t n = recv(sock, buffer, sizeof buffer - 1, 0);
        if (n <= 0)
            fail(what);
        std::string line(buffer, (size_t)n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\0'))
            line.pop_back();
        line += "\n";
        (void)!write(report, line.data(), line.size());
    };
    {
        CEventLogManager log("backup-test");
        log.WriteEvent(7, 42, "100% of /srv/%s%n%x done");
        receive("first message");
        log.Open("backup-other");
        log.WriteEvent(0, 0, "second");
        receive("second message");
        log.Close();
    }
    _exit(0);
}

// Everything the child writes until it closes the pipe, bounded in time.
std::string ReadReport(int fd, int seconds)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, (size_t)n);
    }
    return text;
}

TEST(EventLogTest, MessagesReachTheLogSocketLiterallyAsErrorsWithTheIdent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the log socket is put in place of /dev/log in a private mount namespace";
    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        ReceiveInChild(pipeFds[1]);
    }
    close(pipeFds[1]);
    std::string report = ReadReport(pipeFds[0], 30);
    close(pipeFds[0]);
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    std::cout << "received on the log socket:\n" << report;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(report.substr(start, end - start));
    ASSERT_EQ(2u, lines.size()) << report;
    // <priority> = facility LOG_USER (8) + LOG_ERR (3); then the time stamp,
    // the ident and the text as given: no '%' taken for a conversion.
    const std::regex first(R"(<11>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} backup-test: )"
                           R"(100% of /srv/%s%n%x done)");
    EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
    const std::regex second(R"(<11>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} backup-other: second)");
    EXPECT_TRUE(std::regex_match(lines[1], second)) << lines[1];
}

}  // namespace
