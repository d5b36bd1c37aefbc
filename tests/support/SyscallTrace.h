// Durability checks through strace: a test re-runs one of its own test cases
// in a child under "strace -f -y" and reads back the order of the file
// system calls the code under test made. strace only watches; the program
// runs unchanged.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace testenv {

// Set in the traced child: the test case then does the traced work only.
inline const char* TracedChildFolder()
{
    return getenv("BACKUP_TRACED_CHILD");
}

// Runs the named test case of this test program under strace with
// BACKUP_TRACED_CHILD=folder and returns the traced calls, one per line,
// with descriptors shown as their paths.
inline std::vector<std::string> TraceTestCase(const std::string& testName, const std::string& folder)
{
    std::string log = folder + "/strace.log";
    // LeakSanitizer cannot run under ptrace; the child's leaks are the
    // parent's to find anyway.
    std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" BACKUP_TRACED_CHILD=" + Quote(folder) +
                          " strace -f -y -qq -e trace=fsync,fdatasync,rename,renameat,renameat2 -o " + Quote(log) +
                          " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + Quote(testName) +
                          " >/dev/null 2>&1";
    int status = Run(command);
    EXPECT_EQ(0, status) << command;
    std::vector<std::string> calls;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);)
        calls.push_back(line);
    return calls;
}

// Runs the named test case of this test program with
// BACKUP_TRACED_CHILD=folder under strace, every close() of a descriptor of
// one of paths failing with EIO: the way a file system reports written data
// as lost only when the file is closed. The child's exit status (0 when its
// own expectations held).
inline int RunTestCaseWithFailingClose(const std::string& testName, const std::string& folder,
                                       const std::vector<std::string>& paths)
{
    std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" BACKUP_TRACED_CHILD=" + Quote(folder) +
                          " strace -f -qq -o /dev/null";
    for (const std::string& path : paths)
        command += " -P " + Quote(path);
    command += " -e trace=close -e inject=close:error=EIO /proc/" + std::to_string(getpid()) +
               "/exe --gtest_filter=" + Quote(testName) + " >/dev/null 2>&1";
    return Run(command);
}

// Index of the first call at or after from that contains every one of the
// given texts; -1 when there is none.
inline int FindCall(const std::vector<std::string>& calls, std::initializer_list<std::string> texts, int from = 0)
{
    for (int i = from < 0 ? 0 : from; i < (int)calls.size(); ++i) {
        bool all = true;
        for (const std::string& t : texts)
            all = all && calls[i].find(t) != std::string::npos;
        if (all)
            return i;
    }
    return -1;
}

// The durable save of target in folder: its data synced, then the rename
// onto target, then the folder synced.
inline void ExpectDurableSave(const std::vector<std::string>& calls, const std::string& folder,
                              const std::string& target)
{
    int rename = FindCall(calls, {"rename", ", \"" + folder + "/" + target + "\""});
    ASSERT_GE(rename, 0) << "no rename onto " << target;
    std::string line = calls[rename];
    // The source of the rename is the first quoted path on its line.
    size_t open = line.find('"'), close = line.find('"', open + 1);
    std::string temp = line.substr(open + 1, close - open - 1);
    int dataSync = FindCall(calls, {"fsync(", "<" + temp + ">"});
    EXPECT_GE(dataSync, 0) << "the data of " << temp << " was not synced";
    EXPECT_LT(dataSync, rename) << "the data was synced after the rename";
    EXPECT_GE(FindCall(calls, {"fsync(", "<" + folder + ">"}, rename), 0) << "the folder was not synced after the rename";
}

}  // namespace testenv
