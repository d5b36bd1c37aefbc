// Running the built backup-console as a process, the way an administrator or
// cron does: with the test's sandbox HOME, answers on its standard input, and
// a time limit so that a program waiting for input fails the test instead of
// hanging it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TestEnv.h"

namespace consoletest {

struct CProgramRun {
    int code = -1;       // exit code; 124 when the time limit killed it
    std::string output;  // standard output and standard error
};

inline std::string ProgramPath()
{
    return testenv::BinDir() + "/backup-console";
}

// Runs the program with args (already shell-quoted where needed) and input
// as its standard input (null: standard input closed, as under cron). env
// is put in front of the command ("NAME=value ..."). The program runs in
// folder when one is given.
inline CProgramRun RunProgram(const std::string& args, const char* input = nullptr, const std::string& env = "",
                              int timeoutSeconds = 300, const std::string& folder = "",
                              const std::string& program = ProgramPath())
{
    std::string command;
    if (!folder.empty())
        command += "cd " + testenv::Quote(folder) + " && ";
    command += env + " timeout -k 5 " + std::to_string(timeoutSeconds) + " " + testenv::Quote(program) + " " +
               args + " 2>&1";
    if (input)
        command = "printf '%s' " + testenv::Quote(input) + " | (" + command + ")";
    else
        command = "(" + command + ") </dev/null";
    CProgramRun run;
    run.code = testenv::Run(command, &run.output);
    return run;
}

// As RunProgram, for questions that may come in any order or not at all:
// answers holds (question text, answer) pairs, and each question that
// appears in the output is answered with the first pair of its text not yet
// used. Once every answer is used the input ends (the program takes that as
// "no" or as its default).
inline CProgramRun RunProgramAnswering(const std::string& args,
                                       const std::vector<std::pair<std::string, std::string>>& answers,
                                       const std::string& env = "", int timeoutSeconds = 300)
{
    CProgramRun run;
    const std::string command = env + " timeout -k 5 " + std::to_string(timeoutSeconds) + " " +
                                testenv::Quote(ProgramPath()) + " " + args + " 2>&1";
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        return run;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        dup2(output[1], 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    // A program that ended before its last answer must not end the test.
    void (*pipeHandler)(int) = signal(SIGPIPE, SIG_IGN);
    std::vector<bool> used(answers.size(), false);
    size_t position = 0, left = answers.size();
    char buffer[65536];
    for (;;) {
        for (;;) {
            size_t first = std::string::npos, which = 0;
            for (size_t i = 0; i < answers.size(); ++i) {
                size_t at = used[i] ? std::string::npos : run.output.find(answers[i].first, position);
                if (at < first) {
                    first = at;
                    which = i;
                }
            }
            if (first == std::string::npos)
                break;
            used[which] = true;
            position = first + answers[which].first.size();
            const std::string line = answers[which].second + "\n";
            if (input[1] >= 0 && write(input[1], line.data(), line.size()) < 0) {
                close(input[1]);
                input[1] = -1;
            }
            if (--left == 0 && input[1] >= 0) {
                close(input[1]);
                input[1] = -1;
            }
        }
        ssize_t n = read(output[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run.output.append(buffer, (size_t)n);
    }
    if (input[1] >= 0)
        close(input[1]);
    close(output[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    signal(SIGPIPE, pipeHandler);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A run of the program measured as a whole: its time and its own peak
// memory.
struct CMeasuredRun : CProgramRun {
    double seconds = 0;
    long maxRssKb = 0;
};

// Runs the program with args and input on its standard input through
// "sh -c 'exec env <env> program args'", so that the shell's process becomes
// the program and wait4 reports the program's own peak memory. env is
// "NAME=value ..." or a prefix such as FakeTimePrefix's. The program runs in
// a process group of its own, killed as a whole (code 124) after
// limitSeconds. Its output is kept in folder.
inline CMeasuredRun RunMeasured(const std::string& args, const std::string& input, const std::string& env,
                                const std::string& folder, int limitSeconds = 120)
{
    CMeasuredRun run;
    const std::string inPath = folder + "/measured-stdin.txt";
    const std::string outPath = folder + "/measured-stdout.txt";
    testenv::WriteFile(inPath, input);
    const std::string command = "exec env " + env + " " + testenv::Quote(ProgramPath()) + " " + args;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int in = open(inPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limitSeconds)) {
            kill(-pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            status = 124 << 8;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.maxRssKb = usage.ru_maxrss;
    run.output = testenv::ReadFile(outPath);
    return run;
}

// Command prefixes that run the program under libfaketime, usable as
// RunProgram's env or in front of the program in a command line of a test's
// own. The library is preloaded directly, not through the faketime wrapper:
// the wrapper names a shared semaphore after its process id and leaves it
// behind when a test kills it, and a later wrapper given the same id then
// refuses to start. The program is built with AddressSanitizer, which wants
// to be the first library loaded: its link-order check is turned off in that
// process. File times stay real (NO_FAKE_STAT), so the times the program
// reads from the files it backs up and from its archives are those on disk.
// clock is libfaketime's FAKETIME text ("+180", "@2026-12-16 12:00:00").
inline std::string FakeTimePrefix(const std::string& clock)
{
    return "env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" NO_FAKE_STAT=1 "
           "LD_PRELOAD=\"$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1)\" FAKETIME=" +
           testenv::Quote(clock);
}

// The program's clock seconds ahead of the real one. Archives are named
// after the minute of their run, and a backup first waits until the
// previous archive is more than a minute old by the program's clock; so the
// runs after a test's first backup run a few minutes ahead, all by the same
// amount, instead of waiting for real time to pass.
inline std::string ClockAhead(int seconds = 180)
{
    return FakeTimePrefix("+" + std::to_string(seconds));
}

// The program's clock follows the offset written in file (e.g. "+0", then
// "+600"), read again at every look at the clock: a test moves the clock of
// a program while it runs.
inline std::string ClockFromFile(const std::string& file)
{
    return FakeTimePrefix("+0") + " env -u FAKETIME FAKETIME_TIMESTAMP_FILE=" + testenv::Quote(file) +
           " FAKETIME_NO_CACHE=1";
}

// true when part occurs in text (program output, a log).
inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// What a run said of its end, for a table: the first line of its output that
// names what failed, or else its last result line ("... [Ended ...]"), cut to
// 120 characters.
inline std::string RunOutcome(const std::string& output)
{
    std::string found;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        line.erase(0, line.find_first_not_of(" >"));
        if (Contains(line, "What failed:"))
            return line.substr(0, 120);
        if (Contains(line, "[Ended"))
            found = line;
        start = end + 1;
    }
    return found.substr(0, 120);
}

// Writes a set file of key=value lines.
inline void WriteSetFile(const std::string& path, const std::string& lines)
{
    testenv::WriteFile(path, lines);
}

}  // namespace consoletest
