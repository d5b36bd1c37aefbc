// The one place where the program starts an external program (gpg, crontab,
// the mail program) and talks to it through pipes.
//
// Contract:
// - The program is started with an argument vector, never through a shell.
//   arguments[0] is the program: a path when it holds a '/', otherwise a
//   name looked up in PATH here, before the start.
// - Standard input is the bytes of input (nothing: /dev/null), or the
//   descriptor inputFd when it is given. Standard output and standard error
//   are collected apart, each up to maxOutputBytes (more is read and dropped,
//   so a chatty program never blocks on a full pipe). Input and output move
//   at the same time, so neither side can wait on the other.
// - The child gets no descriptor of this program besides its 0, 1 and 2, an
//   empty signal mask and default signal actions. Every pipe is close-on-exec
//   on this side, so a program started by another thread meanwhile does not
//   inherit it either.
// - A program that stops reading its input ends the feeding; SIGPIPE never
//   reaches this program.
// - The program leads a process group of its own. The run is always bounded
//   on the monotonic wall clock: by timeoutMs, or by
//   kDefaultProcessTimeoutMs when it is 0; the environment variable
//   BACKUP_PROCESS_TIMEOUT_MS (milliseconds, > 0) replaces both, so that a
//   test can make every external program of a run time out quickly. On
//   expiry the whole process group is killed (SIGKILL: a shell script and
//   the programs it started alike) and the program is reaped.
// - When the program ends, what its pipes hold is collected; a helper it
//   left running (a daemon that kept the pipes) is not waited for.
//
// Result legend: RunProcess returns 1 when the program was started and ended
// by itself (exit or signal; see CProcessResult), 0 when it could not be
// started (startError holds the errno: ENOENT for a missing program) or when
// it was killed at the time-out (timedOut).
//
// Stateless; any thread may run programs, several at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The bound of a run that names none: ten minutes.
const unsigned kDefaultProcessTimeoutMs = 10u * 60u * 1000u;

struct CProcessRequest {
    std::vector<std::string> arguments;
    std::string input;
    int inputFd = -1;  // used instead of input when >= 0; not closed here
    unsigned timeoutMs = 0;  // 0: kDefaultProcessTimeoutMs
    size_t maxOutputBytes = size_t(64) << 20;
    // "NAME=value" entries added to the program's environment (an entry of
    // the same name is replaced).
    std::vector<std::string> environment;
};

struct CProcessResult {
    std::string out;      // standard output
    std::string err;      // standard error
    int started = 0;      // 1 once the program runs
    int startError = 0;   // errno when it could not be started
    int timedOut = 0;     // 1 when it was killed at the time-out
    int exited = 0;       // 1 when it called exit: exitCode holds the status
    int exitCode = -1;
    int signal = 0;       // the signal that ended it, 0 when it exited

    // Ran to its end and exited with status 0.
    bool Succeeded() const { return exited && exitCode == 0; }
};

int RunProcess(const CProcessRequest& request, CProcessResult& result);

// Makes SIGTERM, SIGINT and SIGHUP end the process groups of the programs
// that RunProcess runs at that moment (SIGKILL, as at a time-out) before
// this program ends by the signal's default action, so that its exit status
// still names the signal (143 for SIGTERM). A signal that was ignored when
// the program started (nohup) stays ignored. Call once, early in main,
// before threads start.
void EndStartedProgramsOnSignals();

// The line written to a log when one of those signals ends this program
// while the log is open, so that a run ended by a signal still says how it
// ended: SetSignalVerdict(owner, fd, line) makes fd (an open descriptor the
// caller keeps open until it clears it) and line (at most 63 bytes, written
// whole in one write) the verdict of owner, replacing owner's earlier one;
// every owner that holds a verdict gets its line written (up to 64 owners
// at once, as sets run side by side). ClearSignalVerdict(owner) takes
// owner's back. The handler writes to descriptors of its own (duplicates of
// fd), so a log closed at that moment is never confused with another file.
// Any thread.
void SetSignalVerdict(const void* owner, int fd, const char* line);
void ClearSignalVerdict(const void* owner);

// The bound RunProcess applies to a run that asks for timeoutMs (see the
// contract above), for callers that name it in a message.
unsigned EffectiveProcessTimeoutMs(unsigned timeoutMs);
