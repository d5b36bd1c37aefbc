// Real server programs for the network tests: FTP, mail and TLS servers from
// Debian packages (and our own programs) started on 127.0.0.1 at a free port,
// in a process group of their own, and stopped with that whole group when
// the test ends. ctest runs tests in parallel, so no port is fixed.
//
// One test thread uses a ServerProcess; the functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testenv {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Another test may take it in between; Start reports that as a
// failure and callers can pick another port and try again.
int FreePort();
// True when a socket listens on port (any local address), as the kernel's
// tables in /proc/net/tcp and /proc/net/tcp6 say: asking does not connect,
// so servers that count or log connections see nothing.
bool IsPortListening(int port);

class ServerProcess {
public:
    ServerProcess() = default;
    // Stop.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts argv (argv[0] searched on PATH) in a new process group, in
    // folder workDir when given, with stdout and stderr appended to a log
    // file and stdin on a pipe that stays open until Stop or CloseInput.
    // With a port other than 0, waits up to waitMs until the program listens
    // there. False when the program cannot start, ends before it listens or
    // does not listen in time (the log then says why).
    bool Start(const std::vector<std::string>& argv, int port, int waitMs = 15000,
               const std::string& workDir = std::string());
    // SIGTERM to the whole group, SIGKILL after a short grace, and reaps the
    // program. Nothing when it is not running.
    void Stop();
    // Writes to the program's standard input; false when that fails.
    bool WriteInput(const std::string& text);
    void CloseInput();
    // True while the program has not ended.
    bool IsRunning();
    // Waits up to waitMs for the program to end by itself; its exit status
    // (128 + signal when a signal ended it), or -1 when it still runs.
    int WaitForExit(int waitMs);
    // Everything the program wrote so far.
    std::string Log() const;
    pid_t Pid() const { return m_pid; }
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = 0;
    int m_status = -1;
    std::string m_logPath;
};

}  // namespace testenv
