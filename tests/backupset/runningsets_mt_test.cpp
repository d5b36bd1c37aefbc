// Running sets and the set store used by several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backupset/DirInfo.h"
#include "backupset/RunningSets.h"
#include "backupset/SetDatabase.h"
#include "support/TestEnv.h"

namespace {

// Uses the run lock, the set store and status reporting of CDirInfo from several threads. Sets are
// matched by Desc, so separate objects with the same Desc compete for one lock: BeginRun gives 1
// to the thread that gets it and 2 while the set is busy, and EndRun on the owning object frees
// it. Totals are checked only after the worker threads are joined.
class RunningSetsThreadsTest : public testenv::SandboxTest {};

int Callback(const void*, int, intptr_t) { return 1; }

TEST_F(RunningSetsThreadsTest, OnlyOneThreadRunsASetAtATime)
{
    std::atomic<int> running(0), overlaps(0), runs(0);
    auto worker = [&]() {
        for (int i = 0; i < 200; ++i) {
            CDirInfo set;
            set.Desc = "Contended";
            int id = 0;
            int r = set.BeginRun(&id, Callback, nullptr);
            if (r == 1) {
                // fetch_add returns the count before the addition, so anything but 0 means another
                // thread is inside its run.
                if (running.fetch_add(1) != 0)
                    ++overlaps;
                ++runs;
                std::this_thread::yield();
                // Must come before EndRun: afterwards another thread could begin at once, still
                // see 1 and count a false overlap.
                running.fetch_sub(1);
                set.EndRun();
            } else {
                EXPECT_EQ(2, r);
            }
        }
    };
    std::thread a(worker), b(worker), c(worker);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(0, overlaps.load());
    EXPECT_GT(runs.load(), 0);
    EXPECT_EQ(0, GetRunningSetCount());
}

TEST_F(RunningSetsThreadsTest, ARunsLockIsReleasedOnlyByThatRun)
{
    // 1 means the owner holds the lock, 2 lets it finish, 3 says the run has ended.
    std::atomic<int> stage(0);
    std::thread owner([&]() {
        CDirInfo set;
        set.Desc = "Owned";
        int id = 0;
        EXPECT_EQ(1, set.BeginRun(&id, Callback, nullptr));
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        set.EndRun();
        stage = 3;
    });
    while (stage.load() != 1)
        std::this_thread::yield();

    // An object of the same set that never began a run ends nothing.
    CDirInfo stranger;
    stranger.Desc = "Owned";
    EXPECT_EQ(1, stranger.EndRun());
    int id = 0;
    std::thread other([&]() {
        CDirInfo again;
        again.Desc = "Owned";
        EXPECT_EQ(2, again.BeginRun(&id, Callback, nullptr));
    });
    other.join();
    // Still busy, so the stranger's EndRun returned 1 without freeing the owner's lock.
    EXPECT_EQ(1, stranger.IsBusy());

    stage = 2;
    while (stage.load() != 3)
        std::this_thread::yield();
    owner.join();
    EXPECT_EQ(0, stranger.IsBusy());
}

TEST_F(RunningSetsThreadsTest, ThreadsSavingDifferentSetsLoseNone)
{
    const int kCount = 25;
    auto saver = [&](const std::string& prefix) {
        for (int i = 0; i < kCount; ++i) {
            CDirInfo set;
            std::string name = prefix + std::to_string(i);
            set.Desc = name.c_str();
            set.ArxFileName = ("/b/" + name + ".zip").c_str();
            EXPECT_EQ(1, set.SaveToStore());
        }
    };
    std::thread a(saver, "a"), b(saver, "b");
    a.join();
    b.join();
    CUniversalBackupSetDatabase store(1);
    std::set<std::string> names;
    while (CDirInfo* set = store.GetNextSet())
        names.insert(set->Desc.GetText());
    // The names a0 to a24 and b0 to b24 make 50; a save that overwrote another thread's would
    // leave fewer.
    EXPECT_EQ(2u * kCount, names.size());
}

// A run's thread switches the status mode while sender threads report
// status texts through it.
int CountingCallback(const void* user, int kind, intptr_t)
{
    // Points to two counters, normal and quiet; they are atomic because the sender thread adds to
    // them.
    std::atomic<int>* counts = (std::atomic<int>*)user;
    if (kind == STATUS_TEXT_ID || kind == STATUS_TEXT_ID_QUIET)
        ++counts[kind == STATUS_TEXT_ID ? 0 : 1];
    return 1;
}

TEST_F(RunningSetsThreadsTest, StatusModeIsReadSafelyBySenderThreads)
{
    CDirInfo set;
    std::atomic<int> counts[2];
    counts[0] = 0;
    counts[1] = 0;
    // Set before the sender starts, so only m_StatusMode changes while it runs.
    set.m_pStatusCallback = CountingCallback;
    set.m_pUserData = counts;
    const int kReports = 2000;
    std::thread sender([&]() {
        for (int i = 0; i < kReports; ++i)
            CDirInfo::ReportStatusId(&set, 700);
    });
    for (int i = 0; i < kReports; ++i)
        set.m_StatusMode = i % 2;
    sender.join();
    // How the reports divide depends on timing; only their sum of 2000 is fixed.
    EXPECT_EQ(kReports, counts[0].load() + counts[1].load());
}

}  // namespace
