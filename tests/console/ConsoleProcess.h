// Running the built backup-console as a process, the way an administrator or
// cron does: with the test's sandbox HOME, answers on its standard input, and
// a time limit so that a program waiting for input fails the test instead of
// hanging it.
#pragma once

#include <string>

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

// Writes a set file of key=value lines.
inline void WriteSetFile(const std::string& path, const std::string& lines)
{
    testenv::WriteFile(path, lines);
}

}  // namespace consoletest
