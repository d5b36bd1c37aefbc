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

// Writes a set file of key=value lines.
inline void WriteSetFile(const std::string& path, const std::string& lines)
{
    testenv::WriteFile(path, lines);
}

}  // namespace consoletest
