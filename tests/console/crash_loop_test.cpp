// Runs of one set killed within one minute, as a crash loop or a machine
// that resets leaves them: the built backup-console as a process on trees
// made here, killed after its first volume reached the storage, then run
// again in the same minute. The pieces of the killed run do not block the
// runs after it, and each complete point in time restores into an empty
// folder as the tree was.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class CrashLoopTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_storage = ScratchPath("storage");
        m_data = ScratchPath("data");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_storage) + " " + Quote(m_data + "/data")));
    }

    // A libfaketime clock that starts at the minute `minutes` after a day
    // from now (the runs before it use the real clock); m_lastMinute names
    // that minute.
    static std::string ClockAt(int minutes)
    {
        time_t t = time(nullptr) + 86400;
        t -= t % 60;
        t += minutes * 60;
        char text[64];
        strftime(text, sizeof text, "@%Y-%m-%d %H:%M:%S", localtime(&t));
        char name[32];
        strftime(name, sizeof name, "%Y%m%d_%H%M", localtime(&t));
        m_lastMinute = name;
        return consoletest::FakeTimePrefix(text);
    }

    std::string WriteSet(const std::string& extra)
    {
        std::string path = ScratchPath("loop.bs");
        consoletest::WriteSetFile(path, "INCLUDE_FILES1=" + m_data + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                            m_storage + "\n" + extra);
        return path;
    }

    // Starts "-bf setFile" with env in a process group of its own, waits
    // until the storage holds a file matching glob (a shell pattern below
    // the storage folder) and kills the whole group. true when the kill came
    // before the run ended by itself.
    bool RunAndKillWhenStored(const std::string& setFile, const std::string& env, const std::string& glob)
    {
        const std::string log = ScratchPath("killed.log");
        const std::string command =
            "exec " + env + " " + Quote(consoletest::ProgramPath()) + " -bf " + Quote(setFile);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int in = open("/dev/null", O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
            _exit(127);
        }
        if (pid <= 0)
            return false;
        setpgid(pid, pid);
        const std::string look = "ls " + Quote(m_storage) + "/" + glob + " >/dev/null 2>&1";
        bool killed = false;
        for (int round = 0; round < 1200; ++round) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "the run ended before it was killed:\n" << testenv::ReadFile(log);
                return false;
            }
            if (testenv::Run(look) == 0) {
                kill(-pid, SIGKILL);
                waitpid(pid, &status, 0);
                killed = true;
                break;
            }
            usleep(100000);
        }
        if (!killed) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ADD_FAILURE() << "the storage never held " << glob << ":\n" << testenv::ReadFile(log);
        }
        return killed;
    }

    // Restores point (1 = oldest) of the data folder into a new empty folder,
    // with the catalogs fetched from the storage again (a full run drops the
    // cached ones of the runs before it).
    std::string Restore(const std::string& setFile, int point, const std::string& env)
    {
        std::string target = ScratchPath("restored" + std::to_string(point));
        std::string answers = "Y\n\nN\n" + std::to_string(point) + "\n" + target + "\n" + m_data + "\n\n";
        CProgramRun run = RunProgram("-r " + Quote(setFile), answers.c_str(), env);
        EXPECT_EQ(0, run.code) << run.output;
        return target + m_data;
    }

    static std::string Diff(const std::string& a, const std::string& b)
    {
        std::string out;
        testenv::Run("diff -r --no-dereference " + Quote(a) + " " + Quote(b) + " 2>&1", &out);
        return out;
    }

    std::string ReadStored(const std::string& name) { return testenv::ReadFile(m_storage + "/" + name); }

    void Snapshot(const std::string& copy) { ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_data) + " " + Quote(copy))); }

    std::string m_storage, m_data;
    // The minute ("YYYYMMDD_hhmm") of the clock ClockAt gave last.
    static inline std::string m_lastMinute;
};

// A complete full run; a second one killed once its first volume is on the
// storage; a third in that same minute, with other contents; an incremental
// run after it. The third leaves the killed run's pieces as they are and
// names its archive after the next minute (saying so), nothing stays
// queued, the fourth ends cleanly, and the three complete points restore as
// their trees were.
TEST_F(CrashLoopTest, AKilledRunsPiecesStayAndTheNextRunOfTheSameMinuteTakesTheNextName)
{
    testenv::WriteFile(m_data + "/notes.txt", "first notes\n");
    testenv::WriteFile(m_data + "/data/two.txt", "second file\n");
    testenv::WriteFile(m_data + "/hold.txt", "the killed run stops before this file\n");
    std::string set = WriteSet("");
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    Snapshot(ScratchPath("at-first"));

    // More than one volume of the disk storage (10 MB): the first goes to
    // the storage while the run goes on, and the run is held at hold.txt.
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_data + "/data/one")));
    testenv::WriteFile(m_data + "/data/one/big.bin", testenv::RandomBytes(11 << 20, 1));
    testenv::WriteFile(m_data + "/notes.txt", "notes of the killed run\n");
    const std::string sameMinute = ClockAt(0);
    const std::string minute = m_lastMinute;
    std::string held = WriteSet("BEFORE_FILE_COMMAND1=case $(CurFile) in *hold.txt) for i in $(seq 300); do ls " +
                                m_storage + "/*_" + minute + ".zip.z000 >/dev/null 2>&1 && sleep 600; sleep 0.1; "
                                "done;; esac\n");
    ASSERT_TRUE(RunAndKillWhenStored(held, sameMinute, "*_" + minute + ".zip.z000"));
    std::string stored = testenv::ListFolder(m_storage);
    ASSERT_TRUE(Contains(stored, "_" + minute + ".zip.z000.cat")) << stored;

    // Restarted at once: the same minute, other bytes.
    const std::string killedPiece = ReadStored("loop_" + minute + ".zip.z000");
    testenv::WriteFile(m_data + "/data/one/big.bin", testenv::RandomBytes(11 << 20, 2));
    testenv::WriteFile(m_data + "/notes.txt", "notes of the run after the kill\n");
    set = WriteSet("");
    run = RunProgram("-bf " + Quote(set), nullptr, sameMinute);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Ended successfully.")) << run.output;
    EXPECT_TRUE(Contains(run.output, "The archive name loop_" + minute + ".zip belongs to another run")) << run.output;
    EXPECT_FALSE(Contains(run.output, "already holds a file named")) << run.output;
    EXPECT_EQ(killedPiece, ReadStored("loop_" + minute + ".zip.z000"));
    Snapshot(ScratchPath("at-third"));

    testenv::WriteFile(m_data + "/later.txt", "added after the crash loop\n");
    Snapshot(ScratchPath("at-fourth"));
    const std::string later = ClockAt(5);
    run = RunProgram("-bi " + Quote(set), nullptr, later);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Ended successfully.")) << run.output;
    EXPECT_EQ("", testenv::ListFolder(DataDir() + "/queue"));

    // The killed run's point (2) stays offered as one that did not finish.
    EXPECT_EQ("", Diff(ScratchPath("at-first"), Restore(set, 1, later)));
    EXPECT_EQ("", Diff(ScratchPath("at-third"), Restore(set, 3, later)));
    EXPECT_EQ("", Diff(ScratchPath("at-fourth"), Restore(set, 4, later)));
}

}  // namespace
