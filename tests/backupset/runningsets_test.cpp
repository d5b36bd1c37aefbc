// Running sets and per-set locks, within one process and across processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "backupset/DirInfo.h"
#include "backupset/RunningSets.h"
#include "foundation/FileUtils.h"
#include "support/TestEnv.h"

namespace {

// Checks how a set's run is registered and locked. BeginRun enters the set in a list that
// FindRunningSet searches with the id pointer, and marks it busy for other objects of the same
// Desc, in this process or another. It answers 1 when the run began and 2 when the set is already
// running. EndRun or the destructor undoes both.
class RunningSetsTest : public testenv::SandboxTest {};

int Callback(const void*, int, intptr_t) { return 1; }

TEST_F(RunningSetsTest, RegistrationAttachesAndEndDetaches)
{
    CDirInfo set;
    set.Desc = "Docs";
    int id = 0;
    EXPECT_EQ(0, GetRunningSetCount());
    ASSERT_EQ(1, set.BeginRun(&id, Callback, nullptr));
    EXPECT_EQ(1, IsSetRunning(&set));
    EXPECT_EQ(Callback, set.m_pStatusCallback);
    EXPECT_EQ(1, GetRunningSetCount());
    CBackupSetProcessInfo* entry = FindRunningSet(&id);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(&set, entry->set);
    EXPECT_EQ(1, set.IsBusy());

    // The same object cannot begin a second run over its first.
    EXPECT_EQ(2, set.BeginRun(&id, Callback, nullptr));

    EXPECT_EQ(1, set.EndRun());
    EXPECT_EQ(0, IsSetRunning(&set));
    EXPECT_EQ(nullptr, set.m_pStatusCallback);
    EXPECT_EQ(0, GetRunningSetCount());
    EXPECT_EQ(nullptr, FindRunningSet(&id));
    EXPECT_EQ(nullptr, FindRunningSet(nullptr));
}

TEST_F(RunningSetsTest, IsBusyOnAnIdleSetLeavesItIdle)
{
    CDirInfo set;
    set.Desc = "Idle";
    EXPECT_EQ(0, set.IsBusy());
    EXPECT_EQ(0, set.HoldsRun());
    EXPECT_EQ(0, GetRunningSetCount());
    // Asked twice, because a first IsBusy that took the lock and kept it would show only now.
    EXPECT_EQ(0, set.IsBusy());
}

TEST_F(RunningSetsTest, EndingOneRunUnregistersOnlyThatSet)
{
    CDirInfo a, b;
    a.Desc = "A";
    b.Desc = "B";
    // Both runs share one id, so ending a must remove its entry by set: a removal by id could take
    // b's entry too.
    int sharedId = 0;
    ASSERT_EQ(1, a.BeginRun(&sharedId, Callback, nullptr));
    ASSERT_EQ(1, b.BeginRun(&sharedId, Callback, nullptr));
    EXPECT_EQ(2, GetRunningSetCount());
    a.EndRun();
    EXPECT_EQ(1, GetRunningSetCount());
    ASSERT_NE(nullptr, FindRunningSet(&sharedId));
    EXPECT_EQ(&b, FindRunningSet(&sharedId)->set);
    b.EndRun();
    EXPECT_EQ(0, GetRunningSetCount());
}

TEST_F(RunningSetsTest, LockNames)
{
    EXPECT_STREQ("CorbrinBackupSetLock_Docs", GetBackupSetLockName("Docs"));
    EXPECT_STREQ("CorbrinBackupSetLock_a_b", GetBackupSetLockName("a\\b"));
    CBackupSetLockArray locks;
    // The backslash becomes an underscore in the lock name, so these two set names share one lock.
    EXPECT_EQ(locks.GetLock("a\\b"), locks.GetLock("a_b"));
    EXPECT_NE(locks.GetLock("a"), locks.GetLock("b"));
}

TEST_F(RunningSetsTest, DestroyingARunningSetEndsItsRun)
{
    {
        CDirInfo set;
        set.Desc = "Gone";
        int id = 0;
        ASSERT_EQ(1, set.BeginRun(&id, Callback, nullptr));
    }
    EXPECT_EQ(0, GetRunningSetCount());
    CDirInfo again;
    again.Desc = "Gone";
    // A second object with the same Desc is idle only if the destructor gave up the lock as well
    // as the list entry.
    EXPECT_EQ(0, again.IsBusy());
}

TEST_F(RunningSetsTest, ASetRunningInAnotherProcessIsBusy)
{
    GetTempFolder();
    // The pipes fix the order: the child reports on ready and waits on release, once before ending
    // its run and once before exiting.
    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CDirInfo set;
        set.Desc = "Shared Set";
        int id = 0;
        char c = set.BeginRun(&id, Callback, nullptr) == 1 ? '1' : '0';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        set.EndRun();
        c = 'e';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        // _exit runs no destructors or exit handlers, so the child does not go through the
        // fixture's clean-up.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('1', c);

    CDirInfo here;
    here.Desc = "Shared Set";
    int id = 0;
    EXPECT_EQ(1, here.IsBusy());
    EXPECT_EQ(2, here.BeginRun(&id, Callback, nullptr));
    CDirInfo other;
    other.Desc = "Another Set";
    EXPECT_EQ(0, other.IsBusy());

    // The child ends its run: the set is free here.
    (void)!write(release[1], "x", 1);
    // Waits for the 'e' sent after EndRun. The child is still alive then, so the set is free
    // through EndRun and not through the end of the process.
    ASSERT_EQ(1, read(ready[0], &c, 1));
    EXPECT_EQ(0, here.IsBusy());
    ASSERT_EQ(1, here.BeginRun(&id, Callback, nullptr));
    here.EndRun();
    (void)!write(release[1], "x", 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
