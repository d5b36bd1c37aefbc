// Storage locks: an exclusive storage is opened by one job at a time, in this
// process (other threads wait, polling once a second, or give up when the
// user cancels) and across processes (the second process waits until the
// first closes).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "backupset/DirInfo.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "StorageTestSupport.h"

using storagetest::CEventRecorder;
using storagetest::CScriptedStorage;

namespace {

const char LOCK_NAME[] = "TestUnit\\1";  // a backslash in a lock name counts as '_'

// A set with its own callback whose storage locks LOCK_NAME.
struct CJob {
    CDirInfo set;
    CEventRecorder events;
    CScriptedStorage* storage = nullptr;

    CJob()
    {
        set.Desc = "Docs";
        events.Attach(set);
    }
    ~CJob() { delete storage; }
    CScriptedStorage& Storage()
    {
        if (!storage) {
            storage = new CScriptedStorage(set.m_StorageInfo);
            storage->lockName = LOCK_NAME;
        }
        return *storage;
    }
};

// Polls until done() holds, at most a minute: whether it holds then.
bool WaitUntil(const std::function<bool()>& done)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

class StorageLock : public testenv::SandboxTest {};

TEST_F(StorageLock, ASecondJobWaitsUntilTheFirstCloses)
{
    CJob first;
    KStringArray errors;
    ASSERT_EQ(first.Storage().Open(errors), 1);
    ASSERT_NE(first.Storage().GetHeldLock(), nullptr);
    EXPECT_STREQ(first.Storage().GetHeldLock()->GetName(), "CorbrinTestUnit_1");

    CJob second;
    second.Storage();  // made here, used by the waiting thread
    std::atomic<int> opened(-1);
    std::thread waiter([&] {
        KStringArray waitErrors;
        opened = second.Storage().Open(waitErrors);
        if (opened == 1)
            second.Storage().Close();
    });
    // The second job is in its waiting loop once it has polled twice, a
    // second apart.
    EXPECT_TRUE(WaitUntil([&] { return second.events.CountKind(STATUS_POLL) >= 2; }));
    EXPECT_EQ(opened.load(), -1);
    EXPECT_EQ(second.Storage().opens, 0);
    first.Storage().Close();
    EXPECT_EQ(first.Storage().GetHeldLock(), nullptr);
    waiter.join();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(second.Storage().opens, 1);
    // Told once that it waits, then a poll a second until the lock is free.
    EXPECT_EQ(second.events.Count(STATUS_TEXT_ID, TXT_STORAGE_WAIT_LOCK), 1);
    int polls = second.events.CountKind(STATUS_POLL);
    EXPECT_GE(polls, 2);
    EXPECT_LE(polls, 4);
}

TEST_F(StorageLock, ACancelDuringTheWaitOpensNothing)
{
    CJob first;
    KStringArray errors;
    ASSERT_EQ(first.Storage().Open(errors), 1);
    CJob second;
    second.Storage();
    second.events.answer = [](int kind, intptr_t) { return kind == STATUS_POLL ? 0 : 1; };
    int opened = -1;
    std::thread waiter([&] {
        KStringArray waitErrors;
        opened = second.Storage().Open(waitErrors);
    });
    waiter.join();
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(second.Storage().opens, 0);
    EXPECT_EQ(second.Storage().GetHeldLock(), nullptr);
    EXPECT_EQ(second.set.IsAborted(), 1);
    first.Storage().Close();

    // The lock is free again for others.
    CJob third;
    third.Storage();
    std::thread later([&] {
        KStringArray laterErrors;
        opened = third.Storage().Open(laterErrors);
        third.Storage().Close();
    });
    later.join();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(third.events.Count(STATUS_TEXT_ID, TXT_STORAGE_WAIT_LOCK), 0);
}

TEST_F(StorageLock, TheThreadHoldingTheLockOpensAgainAtOnce)
{
    CJob first;
    CJob again;
    KStringArray errors;
    ASSERT_EQ(first.Storage().Open(errors), 1);
    ASSERT_EQ(again.Storage().Open(errors), 1);
    EXPECT_EQ(again.events.Count(STATUS_TEXT_ID, TXT_STORAGE_WAIT_LOCK), 0);
    again.Storage().Close();

    // Still held by the first storage: another thread cannot take it.
    CJob other;
    int taken = -1;
    std::thread t1([&] { taken = other.Storage().TryLockStorage(LOCK_NAME); });
    t1.join();
    EXPECT_EQ(taken, 0);
    first.Storage().Close();
    std::thread t2([&] {
        taken = other.Storage().TryLockStorage(LOCK_NAME);
        delete other.storage;  // releases the lock on the thread that took it
        other.storage = nullptr;
    });
    t2.join();
    EXPECT_EQ(taken, 1);
}

TEST_F(StorageLock, AFailedOpenReleasesTheLock)
{
    CJob first;
    first.Storage().openResults = {0};
    KStringArray errors;
    EXPECT_EQ(first.Storage().Open(errors), 0);
    EXPECT_EQ(first.Storage().GetHeldLock(), nullptr);
    CJob second;
    second.Storage();
    int opened = -1;
    std::thread t([&] {
        KStringArray e;
        opened = second.Storage().Open(e);
        second.Storage().Close();
    });
    t.join();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(second.events.Count(STATUS_TEXT_ID, TXT_STORAGE_WAIT_LOCK), 0);
}

// ---- two processes ----

// Run as a child process by the test below (the variable names a marker
// file): opens the storage, which waits while the parent holds it (saying so
// in "<marker>.waiting"), then writes the marker.
TEST(StorageLockChild, OpenAndMark)
{
    const char* marker = getenv("STORAGE_LOCK_CHILD_MARKER");
    if (!marker)
        GTEST_SKIP() << "only run as the child of the two-process test";
    CJob job;
    // Its first poll tells the parent that it waits.
    std::string waiting = std::string(marker) + ".waiting";
    job.events.answer = [waiting](int kind, intptr_t) {
        if (kind == STATUS_POLL && !testenv::Exists(waiting))
            testenv::WriteFile(waiting, "waiting");
        return 1;
    };
    KStringArray errors;
    ASSERT_EQ(job.Storage().Open(errors), 1);
    testenv::WriteFile(marker, "locked");
    job.Storage().Close();
}

TEST_F(StorageLock, ASecondProcessWaitsUntilTheFirstCloses)
{
    CJob first;
    KStringArray errors;
    ASSERT_EQ(first.Storage().Open(errors), 1);

    std::string marker = ScratchPath("child-has-lock");
    std::string self = GetProgramPath().GetText();
    ASSERT_FALSE(self.empty());
    std::string command = "HOME=" + testenv::Quote(Home()) + " STORAGE_LOCK_CHILD_MARKER=" + testenv::Quote(marker) +
                          " " + testenv::Quote(self) + " --gtest_filter=StorageLockChild.OpenAndMark 2>&1";
    std::atomic<int> childResult(-2);
    std::string childOutput;
    std::thread child([&] { childResult = testenv::Run(command, &childOutput); });

    EXPECT_TRUE(WaitUntil([&] { return testenv::Exists(marker + ".waiting") || childResult.load() != -2; }))
        << "the child never started waiting";
    EXPECT_FALSE(testenv::Exists(marker)) << "the child opened the storage while this process held it";
    EXPECT_EQ(childResult.load(), -2);
    first.Storage().Close();
    child.join();
    EXPECT_EQ(childResult.load(), 0) << childOutput;
    EXPECT_TRUE(testenv::Exists(marker));
}
