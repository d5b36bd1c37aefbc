#include "foundation/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/TestEnv.h"

namespace {

CProcessRequest Shell(const std::string& script)
{
    CProcessRequest request;
    request.arguments = {"/bin/sh", "-c", script};
    return request;
}

// How a program ended is told apart: each exit status, and each signal.
TEST(Process, ExitStatusAndSignalsAreToldApart)
{
    struct Case {
        const char* script;
        int exited, exitCode, signal;
    } cases[] = {
        {"exit 0", 1, 0, 0},
        {"exit 1", 1, 1, 0},
        {"exit 255", 1, 255, 0},
        {"kill -TERM $$", 0, -1, SIGTERM},
        {"kill -KILL $$", 0, -1, SIGKILL},
        {"kill -PIPE $$", 0, -1, SIGPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        CProcessResult result;
        EXPECT_EQ(1, RunProcess(Shell(c.script), result));
        EXPECT_EQ(1, result.started);
        EXPECT_EQ(0, result.timedOut);
        EXPECT_EQ(c.exited, result.exited);
        EXPECT_EQ(c.exitCode, result.exitCode);
        EXPECT_EQ(c.signal, result.signal);
        EXPECT_EQ(c.exited && c.exitCode == 0, result.Succeeded());
    }
}

TEST(Process, OutputStreamsAreKeptApartAndNamesAreFoundInPath)
{
    CProcessRequest request;
    request.arguments = {"sh", "-c", "printf 'one\\n'; printf 'two' >&2; printf 'three\\n'"};
    CProcessResult result;
    ASSERT_EQ(1, RunProcess(request, result));
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ("one\nthree\n", result.out);
    EXPECT_EQ("two", result.err);
}

// Nothing to start: the cause comes back, no child is left over.
TEST(Process, AProgramThatDoesNotExistIsAStartFailure)
{
    testenv::TempDir dir("proc");
    testenv::WriteFile(dir / "plain", "#!/bin/sh\nexit 0\n");  // not executable
    const std::string missing = dir / "missing";
    const std::string plain = dir / "plain";
    struct Case {
        std::string program;
        int error;
    } cases[] = {{missing, ENOENT}, {"no-such-program-here", ENOENT}, {plain, EACCES}, {"", EINVAL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        CProcessRequest request;
        request.arguments = {c.program};
        CProcessResult result;
        EXPECT_EQ(0, RunProcess(request, result));
        EXPECT_EQ(0, result.started);
        EXPECT_EQ(c.error, result.startError);
        EXPECT_FALSE(result.Succeeded());
    }
}

// The time-out is wall-clock: a sleeping program is killed on time, and
// a program whose daemon child keeps the pipes open does not stall the run.
TEST(Process, TimeOutKillsAProgramThatDoesNotEnd)
{
    CProcessRequest request = Shell("echo started; exec sleep 30");
    request.timeoutMs = 300;
    CProcessResult result;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, RunProcess(request, result));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(1, result.started);
    EXPECT_EQ(1, result.timedOut);
    EXPECT_FALSE(result.Succeeded());
    EXPECT_EQ("started\n", result.out);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(10));

    CProcessRequest leaves = Shell("sleep 30 & echo done");
    leaves.timeoutMs = 20000;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, RunProcess(leaves, result));
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ("done\n", result.out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// At the time-out the program's whole process group goes: a script that
// waits on a helper of its own leaves no helper behind. A run that names no
// time-out is still bounded, and BACKUP_PROCESS_TIMEOUT_MS bounds every run
// more tightly (the way tests make a hanging mail program time out).
TEST(Process, TimeOutEndsTheProgramsProcessGroupAndIsNeverUnbounded)
{
    CProcessRequest request = Shell("sleep 30 & echo $!; wait");
    request.timeoutMs = 300;
    CProcessResult result;
    EXPECT_EQ(0, RunProcess(request, result));
    EXPECT_EQ(1, result.timedOut);
    ASSERT_FALSE(result.out.empty());
    pid_t helper = static_cast<pid_t>(std::stol(result.out));
    // The helper was a child of the killed shell and went with its group:
    // within moments it is gone or a zombie (ended, not yet reaped by the
    // process that adopted it).
    auto ended = [&]() {
        std::string status = testenv::ReadFile("/proc/" + std::to_string(helper) + "/status");
        return status.empty() || status.find("\nState:\tZ") != std::string::npos;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended() && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    EXPECT_TRUE(ended()) << "the helper " << helper << " outlived the time-out";

    EXPECT_EQ(kDefaultProcessTimeoutMs, EffectiveProcessTimeoutMs(0));
    EXPECT_EQ(5000u, EffectiveProcessTimeoutMs(5000));
    struct Case {
        const char* value;
        unsigned asked, expected;
    } cases[] = {{"250", 0, 250}, {"250", 60000, 250}, {"0", 7000, 7000}, {"x", 7000, 7000}, {"12x", 0, kDefaultProcessTimeoutMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("BACKUP_PROCESS_TIMEOUT_MS", c.value, 1);
        EXPECT_EQ(c.expected, EffectiveProcessTimeoutMs(c.asked));
    }
    setenv("BACKUP_PROCESS_TIMEOUT_MS", "300", 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, RunProcess(Shell("exec sleep 30"), result));
    unsetenv("BACKUP_PROCESS_TIMEOUT_MS");
    EXPECT_EQ(1, result.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Megabytes through stdin and back through stdout at once: a runner that
// wrote all input before reading would deadlock on the full pipes.
TEST(Process, LargeInputAndOutputFlowBothWaysWithoutDeadlock)
{
    CProcessRequest request;
    request.arguments = {"/bin/sh", "-c", "cat; cat /dev/null >&2"};
    request.input = testenv::RandomBytes(6u << 20, 11);
    request.timeoutMs = 60000;
    CProcessResult result;
    ASSERT_EQ(1, RunProcess(request, result));
    EXPECT_TRUE(result.Succeeded());
    EXPECT_TRUE(result.out == request.input);

    // Output beyond the bound is read and dropped, so the program still ends.
    CProcessRequest chatty = Shell("head -c 3000000 /dev/zero");
    chatty.maxOutputBytes = 1000;
    ASSERT_EQ(1, RunProcess(chatty, result));
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(std::string(1000, '\0'), result.out);
}

// A program that leaves without reading its input: the feeding stops, and
// SIGPIPE does not end this test program.
TEST(Process, AProgramThatIgnoresItsInputDoesNotKillTheCaller)
{
    CProcessRequest request = Shell("exit 3");
    request.input = std::string(4u << 20, 'x');
    CProcessResult result;
    EXPECT_EQ(1, RunProcess(request, result));
    EXPECT_EQ(1, result.exited);
    EXPECT_EQ(3, result.exitCode);
}

// Standard input from a descriptor; and the child sees none of the caller's
// descriptors, not even one opened without close-on-exec.
TEST(Process, InputFromADescriptorAndNoInheritedDescriptors)
{
    testenv::TempDir dir("proc");
    testenv::WriteFile(dir / "in", "from a file\n");
    int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    int leaky = open((dir / "in").c_str(), O_RDONLY);  // deliberately inheritable
    ASSERT_GE(leaky, 0);

    CProcessRequest request = Shell("cat; ls /proc/$$/fd");
    request.inputFd = in;
    CProcessResult result;
    ASSERT_EQ(1, RunProcess(request, result));
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ("from a file\n0\n1\n2\n", result.out);
    EXPECT_GE(fcntl(in, F_GETFD), 0);  // the caller's descriptor stays open
    close(in);
    close(leaky);
}

// A signal that ends the program writes the verdict of every log that holds
// one: logs of sets running side by side each get theirs, a verdict taken
// back or replaced by its owner's newer one is not written, and the slots of
// closed logs serve the next ones.
TEST(Process, ASignalWritesTheVerdictOfEveryOpenLog)
{
    testenv::TempDir dir("verdict");
    struct Log {
        const char* name;
        const char* expected;  // what the log holds after the signal
    } logs[] = {
        {"first", "first verdict\n"},
        {"second", "second verdict\n"},
        {"cleared", ""},
        {"replaced", ""},
        {"replacement", "newer verdict\n"},
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        EndStartedProgramsOnSignals();
        int owners[8];
        auto open_log = [&](const char* name) {
            return open((dir / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        };
        // Logs of earlier runs, opened and closed: their slots come free.
        for (int i = 0; i < 100; ++i) {
            int fd = open_log("earlier");
            SetSignalVerdict(&owners[7], fd, "earlier verdict\n");
            ClearSignalVerdict(&owners[7]);
            close(fd);
        }
        SetSignalVerdict(&owners[0], open_log("first"), "first verdict\n");
        SetSignalVerdict(&owners[1], open_log("second"), "second verdict\n");
        SetSignalVerdict(&owners[2], open_log("cleared"), "cleared verdict\n");
        ClearSignalVerdict(&owners[2]);
        SetSignalVerdict(&owners[3], open_log("replaced"), "older verdict\n");
        SetSignalVerdict(&owners[3], open_log("replacement"), "newer verdict\n");
        raise(SIGTERM);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
    for (const Log& log : logs)
        EXPECT_EQ(log.expected, testenv::ReadFile(dir / log.name)) << log.name;
    EXPECT_EQ("", testenv::ReadFile(dir / "earlier"));
}

}  // namespace
