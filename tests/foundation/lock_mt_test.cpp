// CLockSemaphore between threads (recursion, tries with sleeps, names that
// join nothing, assignment) and CProcessFileLock between processes.
#include "foundation/Lock.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Holds a lock in another thread until Release() is called.
class Holder {
public:
    explicit Holder(CLockSemaphore& lock) : m_thread([this, &lock] {
        lock.Lock(-1);
        m_held = true;
        while (!m_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.Unlock();
    })
    {
        while (!m_held)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Holder() { Release(); }
    void Release()
    {
        m_release = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};

// Asks another thread whether it can take the lock right now.
bool FreeForOtherThread(CLockSemaphore& lock)
{
    int got = 0;
    std::thread t([&] {
        got = lock.TryLock();
        if (got)
            lock.Unlock();
    });
    t.join();
    return got == 1;
}

TEST(LockMtTest, RecursiveHoldingNeedsOneUnlockPerLevel)
{
    CLockSemaphore lock;
    EXPECT_STREQ(lock.GetName(), "");
    ASSERT_EQ(lock.Lock(-1), 1);
    EXPECT_EQ(lock.Lock(5), 1);  // the holder gets it again
    EXPECT_EQ(lock.TryLock(), 1);

    EXPECT_EQ(lock.Unlock(), 1);
    EXPECT_EQ(lock.Unlock(), 1);
    EXPECT_FALSE(FreeForOtherThread(lock));
    EXPECT_EQ(lock.Unlock(), 1);
    EXPECT_TRUE(FreeForOtherThread(lock));
}

TEST(LockMtTest, TriesSleepOneMillisecondEach)
{
    CLockSemaphore lock("busy");
    Holder holder(lock);
    struct Case {
        int timeout;
        double minMs;  // n + 1 tries, a 1 ms sleep after each
    };
    for (const Case& c : {Case{0, 1.0}, Case{2, 3.0}, Case{20, 21.0}}) {
        auto start = Clock::now();
        EXPECT_EQ(lock.Lock(c.timeout), 0) << c.timeout;
        EXPECT_GE(MillisecondsSince(start), c.minMs) << c.timeout;
    }
    EXPECT_EQ(lock.TryLock(), 0);

    // A wait with tries left succeeds once the holder lets go.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        holder.Release();
    });
    EXPECT_EQ(lock.Lock(5000), 1);
    releaser.join();
    EXPECT_EQ(lock.Unlock(), 1);
}

TEST(LockMtTest, SameNameIsNotTheSameLock)
{
    CLockSemaphore a("CorbrinBackupSetLock");
    CLockSemaphore b("CorbrinBackupSetLock");
    Holder holder(a);
    EXPECT_EQ(b.TryLock(), 1);
    EXPECT_EQ(b.Unlock(), 1);
    EXPECT_STREQ(b.GetName(), "CorbrinBackupSetLock");
}

TEST(LockMtTest, AssignmentAndCopyKeepLocksApart)
{
    CLockSemaphore held("first");
    CLockSemaphore other("second");
    ASSERT_EQ(held.Lock(-1), 1);
    other = held;
    EXPECT_STREQ(other.GetName(), "second");
    EXPECT_TRUE(FreeForOtherThread(other));
    EXPECT_FALSE(FreeForOtherThread(held));
    held = other;
    EXPECT_STREQ(held.GetName(), "first");
    EXPECT_FALSE(FreeForOtherThread(held));

    CLockSemaphore copy(held);  // a new, free lock of the same name
    EXPECT_STREQ(copy.GetName(), "first");
    EXPECT_TRUE(FreeForOtherThread(copy));
    EXPECT_EQ(held.Unlock(), 1);
}

TEST(LockMtTest, GuardsSharedStateBetweenThreads)
{
    CLockSemaphore lock("counter");
    long counter = 0;  // plain: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                if (t % 2) {
                    CAutoLock guard(lock);
                    CAutoLock again(lock);  // recursive
                    ++counter;
                } else {
                    while (!lock.TryLock())
                        std::this_thread::yield();
                    ++counter;
                    lock.Unlock();
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter, 8 * 5000);
}

// ---------------------------------------------------------------------------
// CProcessFileLock

class ProcessFileLockTest : public testenv::SandboxTest {
protected:
    // Forks a child that takes the lock, reports on a pipe, then waits for a
    // byte from the parent (or dies holding the lock when crash is set).
    pid_t StartHolder(const std::string& path, bool crash = false)
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            CProcessFileLock lock(path.c_str());
            char c = lock.Lock(-1) ? 'L' : 'E';
            if (write(up[1], &c, 1) != 1)
                _exit(3);
            if (crash)
                abort();
            if (read(down[0], &c, 1) != 1)
                _exit(4);
            lock.Unlock();
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        m_toChild = down[1];
        char c = 0;
        if (read(up[0], &c, 1) != 1 || c != 'L')
            ADD_FAILURE() << "child could not take the lock";
        close(up[0]);
        return pid;
    }

    int StopHolder(pid_t pid)
    {
        char c = 'x';
        if (m_toChild >= 0) {
            // A holder that crashed has closed its end: the write must fail
            // with EPIPE rather than kill the test with SIGPIPE.
            signal(SIGPIPE, SIG_IGN);
            (void)!write(m_toChild, &c, 1);
            close(m_toChild);
            m_toChild = -1;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    // Runs lock.TryLock() in a child process; true when it got the lock.
    static bool ChildCanLock(const std::string& path)
    {
        pid_t pid = fork();
        if (pid == 0) {
            CProcessFileLock lock(path.c_str());
            _exit(lock.TryLock() ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    int m_toChild = -1;
};

TEST_F(ProcessFileLockTest, ExcludesAnotherProcess)
{
    const std::string path = Home() + "/queue.lock";
    pid_t child = StartHolder(path);
    ASSERT_GT(child, 0);

    CProcessFileLock lock(path.c_str());
    EXPECT_EQ(lock.TryLock(), 0);
    auto start = Clock::now();
    EXPECT_EQ(lock.Lock(60), 0);
    EXPECT_GE(MillisecondsSince(start), 60.0);
    EXPECT_FALSE(lock.IsLocked());

    // Released by the other process while we wait.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        StopHolder(child);
    });
    EXPECT_EQ(lock.Lock(-1), 1);
    stopper.join();

    // Now the other process is shut out, until we let go.
    EXPECT_FALSE(ChildCanLock(path));
    EXPECT_EQ(lock.Lock(0), 1);  // a second level for this object
    EXPECT_EQ(lock.Unlock(), 1);
    EXPECT_FALSE(ChildCanLock(path));
    EXPECT_EQ(lock.Unlock(), 1);
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_TRUE(ChildCanLock(path));

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProcessFileLockTest, ADeadHolderLeavesNoLockBehind)
{
    const std::string path = ScratchPath("run.lock");
    pid_t child = StartHolder(path, true);
    ASSERT_GT(child, 0);
    int status = StopHolder(child);
    EXPECT_TRUE(WIFSIGNALED(status));
    CProcessFileLock lock(path.c_str());
    EXPECT_EQ(lock.Lock(0), 1);
}

TEST_F(ProcessFileLockTest, TwoObjectsInOneProcessExcludeEachOther)
{
    const std::string path = ScratchPath("set.lock");
    CProcessFileLock a(path.c_str());
    CProcessFileLock b(path.c_str());
    ASSERT_EQ(a.Lock(-1), 1);
    EXPECT_EQ(b.TryLock(), 0);
    EXPECT_EQ(b.SetPath(ScratchPath("other.lock").c_str()), 1);
    EXPECT_EQ(b.TryLock(), 1);
    EXPECT_EQ(b.SetPath(path.c_str()), 0);  // refused while held
    b.Unlock();
    a.Unlock();
    EXPECT_EQ(b.SetPath(path.c_str()), 1);
    EXPECT_EQ(b.TryLock(), 1);
}

TEST_F(ProcessFileLockTest, NotInheritedAndNoSymlinkFollowed)
{
    const std::string path = ScratchPath("held.lock");
    CProcessFileLock lock(path.c_str());
    ASSERT_EQ(lock.Lock(-1), 1);
    // A started program must not hold the lock file open.
    std::string fds;
    ASSERT_EQ(testenv::Run("ls -l /proc/self/fd", &fds), 0);
    EXPECT_EQ(fds.find("held.lock"), std::string::npos) << fds;
    lock.Unlock();

    // A symlink planted at the lock path is not followed.
    const std::string target = ScratchPath("victim");
    ASSERT_EQ(symlink(target.c_str(), ScratchPath("link.lock").c_str()), 0);
    CProcessFileLock viaLink(ScratchPath("link.lock").c_str());
    EXPECT_EQ(viaLink.Lock(0), 0);
    EXPECT_FALSE(testenv::Exists(target));

    CProcessFileLock noPath;
    EXPECT_EQ(noPath.Lock(0), 0);
    EXPECT_EQ(CProcessFileLock(ScratchPath("no/dir/x.lock").c_str()).Lock(0), 0);
}

}  // namespace
