// The built backup-console ended by a signal while a before-backup command
// hangs: the command's shell and everything it started end with the
// program, the program's exit status still names the signal, and the set's
// log gives the run as stopped. A signal that whoever started the program
// ignores (nohup) stays ignored.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

using testenv::Quote;

namespace {

// True while pid is a process that has not ended (a zombie that nobody has
// reaped yet counts as ended).
bool IsAlive(pid_t pid)
{
    std::string stat = testenv::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

template <class Condition>
bool WaitFor(Condition done, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int CountOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The command's processes are in groups of their own, which stopping the
// program's group does not reach: a failed case leaves none behind.
void EndLeftovers(const std::vector<pid_t>& pids)
{
    for (pid_t pid : pids)
        if (IsAlive(pid))
            kill(pid, SIGKILL);
}

class SignalTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_pids = ScratchPath("pids");
        std::string source = ScratchPath("source"), storage = ScratchPath("storage");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source) + " " + Quote(storage)));
        testenv::WriteFile(source + "/a.txt", "alpha\n");
        // The shell of the command, a child in the background and one it
        // waits for: each writes its process id, then the shell hangs.
        std::string hang = "sleep 600 & echo $! >> " + Quote(m_pids) + "; sleep 601 & echo $! >> " + Quote(m_pids) +
                           "; echo $$ >> " + Quote(m_pids) + "; wait";
        m_setFile = ScratchPath("hang.bs");
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                                 storage + "\nBEFORE_BACKUP_COMMAND1=" + hang + "\n");
    }

    // The process ids the hanging command wrote (all three once it hangs).
    std::vector<pid_t> CommandPids()
    {
        std::vector<pid_t> pids;
        std::istringstream in(testenv::ReadFile(m_pids));
        for (long pid; in >> pid;)
            pids.push_back((pid_t)pid);
        return pids;
    }

    std::string m_pids, m_setFile;
};

TEST_F(SignalTest, TheProgramEndsTheCommandsItStartedWhenItIsEnded)
{
    struct Case {
        const char* name;
        const char* startedWith;  // the env(1) option the program is started under
        int sig;
        int status;  // the program's exit status; -1: it goes on
    };
    const Case cases[] = {
        {"SIGTERM", "--default-signal=TERM,INT,HUP", SIGTERM, 143},
        {"SIGINT (Ctrl+C)", "--default-signal=TERM,INT,HUP", SIGINT, 130},
        {"SIGHUP (terminal closed)", "--default-signal=TERM,INT,HUP", SIGHUP, 129},
        {"SIGHUP under nohup", "--ignore-signal=HUP", SIGHUP, -1},
    };
    int signalled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(m_pids.c_str());
        testenv::ServerProcess program;
        ASSERT_TRUE(program.Start({"env", c.startedWith, consoletest::ProgramPath(), "-bf", m_setFile}, 0));
        ASSERT_TRUE(WaitFor([&] { return CommandPids().size() == 3; }, 60000)) << program.Log();
        std::vector<pid_t> pids = CommandPids();

        auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(0, kill(program.Pid(), c.sig));
        if (c.status < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(program.IsRunning()) << program.Log();
            for (pid_t pid : pids)
                EXPECT_TRUE(IsAlive(pid)) << pid;
            std::cout << c.name << ": the program and its command go on\n";
            program.Stop();
            EndLeftovers(pids);
            continue;
        }
        int status = program.WaitForExit(20000);
        EXPECT_EQ(c.status, status) << program.Log();
        bool allEnded = WaitFor(
            [&] {
                for (pid_t pid : pids)
                    if (IsAlive(pid))
                        return false;
                return true;
            },
            5000);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_TRUE(allEnded) << "the command's processes outlived the program";
        // The log viewer shows each signalled run with its verdict.
        ++signalled;
        consoletest::CProgramRun log = consoletest::RunProgram("-l " + Quote(m_setFile));
        EXPECT_EQ(signalled, CountOf(log.output, "[Stopped by the user.]")) << log.output;
        std::cout << c.name << ": exit status " << status << ", the command's " << pids.size()
                  << " processes " << (allEnded ? "ended" : "still run") << " within " << seconds << " s\n";
        program.Stop();
        EndLeftovers(pids);
    }
}

}  // namespace
