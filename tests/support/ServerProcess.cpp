/*
 * Runs server programs as child processes for tests, each leading its own process group with its
 * input on a pipe and its output in a temporary log. Start forks and executes the program, then
 * polls the kernel's socket tables until the port listens or the time is up. IsRunning is where an
 * ended program is normally reaped and its exit status recorded; Start, WaitForExit and Stop poll
 * through it. The process id stays set after the leader ends, so that Stop can still signal the
 * rest of the group.
 */
#include "support/ServerProcess.h"

#include "support/TestEnv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testenv {

namespace {

// Deadlines use the steady clock, so setting the system time neither shortens nor prolongs a wait.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One of /proc/net/tcp{,6}: "sl local_address rem_address st ...", the local
// address as hex address ':' hex port, state 0A for LISTEN.
bool TableHasListener(const char* table, int port)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A")
            continue;
        // The port is hexadecimal: a local address ending in ":1F90" matches port 8080.
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
            return true;
    }
    return false;
}

}  // namespace

int FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return 0;
    sockaddr_in address;
    // The zeroed port lets the kernel choose one at bind; getsockname then reads it back. A
    // failure of either call returns 0.
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool IsPortListening(int port)
{
    return TableHasListener("/proc/net/tcp", port) || TableHasListener("/proc/net/tcp6", port);
}

ServerProcess::~ServerProcess()
{
    Stop();
    if (!m_logPath.empty())
        ::unlink(m_logPath.c_str());
}

bool ServerProcess::Start(const std::vector<std::string>& argv, int port, int waitMs, const std::string& workDir)
{
    Stop();
    if (argv.empty())
        return false;
    // The log file is created once and kept for later starts, so their output follows the earlier
    // output.
    if (m_logPath.empty()) {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/bk-server-XXXXXX";
        int fd = ::mkstemp(&pattern[0]);
        if (fd == -1)
            return false;
        ::close(fd);
        m_logPath = pattern;
    }
    int input[2];
    // Close-on-exec keeps the write end out of the started program; holding it, the program would
    // never see the end of its own input. The copies dup2 makes for the child stay open.
    if (::pipe2(input, O_CLOEXEC) != 0)
        return false;
    int log = ::open(m_logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Both processes call setpgid, so whichever runs first, the group exists before Stop can
    // signal it.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(input[0], 0);
        if (log != -1) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0)
            ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(input[0]);
    if (log != -1)
        ::close(log);
    if (pid < 0) {
        ::close(input[1]);
        return false;
    }
    ::setpgid(pid, pid);
    m_pid = pid;
    m_input = input[1];
    m_port = port;
    m_status = -1;
    if (port == 0)
        return true;
    int64_t deadline = NowMs() + waitMs;
    while (NowMs() < deadline) {
        // A program that has ended stops the wait early. The process id is kept on this failure,
        // so Stop still clears the group.
        if (!IsRunning())
            return false;
        if (IsPortListening(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool ServerProcess::IsRunning()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0)
        return true;
    // Signal 9 gives 137. Later calls find nothing to reap and leave this status as it is.
    if (r == m_pid)
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The leader is gone; members of its group may still run until Stop.
    return false;
}

int ServerProcess::WaitForExit(int waitMs)
{
    int64_t deadline = NowMs() + waitMs;
    while (IsRunning()) {
        if (NowMs() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_status;
}

void ServerProcess::Stop()
{
    // Closing the pipe first gives a program that reads its input an end of file before the signal
    // comes.
    CloseInput();
    if (m_pid <= 0)
        return;
    ::kill(-m_pid, SIGTERM);
    int64_t deadline = NowMs() + 3000;
    while (IsRunning() && NowMs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Whatever of the group is left (the leader too when it ignored SIGTERM).
    ::kill(-m_pid, SIGKILL);
    if (IsRunning())
        ::waitpid(m_pid, nullptr, 0);
    // Makes a second Stop, such as the destructor's, return before it signals an id the system may
    // have reused.
    m_pid = -1;
}

bool ServerProcess::WriteInput(const std::string& text)
{
    if (m_input == -1)
        return false;
    // A program that closed its input must not kill the test with SIGPIPE:
    // block it on this thread and drop one that the write raised.
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    size_t done = 0;
    bool ok = true;
    // A pipe may take only part of the text, so the loop goes on from what was written; it blocks
    // while the pipe is full.
    while (ok && done < text.size()) {
        ssize_t n = ::write(m_input, text.data() + done, text.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    if (!ok) {
        // Takes the pending SIGPIPE without waiting; otherwise it would be delivered once the old
        // mask is restored.
        timespec zero = {0, 0};
        sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void ServerProcess::CloseInput()
{
    if (m_input != -1)
        ::close(m_input);
    m_input = -1;
}

std::string ServerProcess::Log() const
{
    return m_logPath.empty() ? std::string() : ReadFile(m_logPath);
}

}  // namespace testenv
