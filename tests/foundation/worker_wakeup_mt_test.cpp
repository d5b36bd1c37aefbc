// CWorkerWakeup: one wake-up on its way at a time, and a pool woken that way
// (as the backup's and the restore's worker pools are) loses no work.
#include "foundation/WorkerWakeup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Polls done (with the caller's lock taken for each look) until it is true
// or ten seconds have passed.
bool WaitUntil(std::mutex& lock, const std::function<bool()>& done)
{
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (done())
                return true;
        }
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A pool that takes items from a queue, waking its workers as the program's
// pools do: the producer wakes one, a worker that takes an item wakes the
// next while items wait. An item's work can be held until Release.
class CTestPool {
public:
    explicit CTestPool(int workers)
    {
        for (int i = 0; i < workers; ++i)
            m_Threads.emplace_back([this] { Run(); });
    }
    ~CTestPool()
    {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Stop = true;
            m_Held = false;
        }
        m_Wake.WakeAll();
        m_Changed.notify_all();
        for (std::thread& t : m_Threads)
            t.join();
    }

    // Adds count items at once, with one wake-up at the most.
    void Add(int count)
    {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Queued += count;
            if (!m_Wake.ShouldWake())
                return;
        }
        m_Wake.WakeOne();
    }
    // Items taken up then wait until Release.
    void Hold()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Held = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Held = false;
        }
        m_Changed.notify_all();
    }
    // Waits until count items are done, or running at once when running.
    bool WaitForDone(int count)
    {
        return WaitUntil(m_Lock, [&] { return m_Done >= count; });
    }
    bool WaitForRunning(int count)
    {
        return WaitUntil(m_Lock, [&] { return m_Running >= count; });
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        for (;;) {
            while (!m_Stop && m_Queued == 0)
                m_Wake.Wait(hold);
            if (m_Stop)
                return;
            --m_Queued;
            const bool wakeNext = m_Wake.ShouldWake([this] { return m_Queued > 0; });
            hold.unlock();
            if (wakeNext)
                m_Wake.WakeOne();
            hold.lock();
            ++m_Running;
            m_Changed.wait(hold, [this] { return !m_Held; });
            --m_Running;
            ++m_Done;
        }
    }

    std::mutex m_Lock;
    CWorkerWakeup m_Wake;
    std::condition_variable m_Changed;
    int m_Queued = 0;
    int m_Running = 0;
    int m_Done = 0;
    bool m_Held = false;
    bool m_Stop = false;
    std::vector<std::thread> m_Threads;
};

}  // namespace

TEST(WorkerWakeupTest, OneWakeUpIsOnItsWayAtATime)
{
    std::mutex lock;
    CWorkerWakeup wake;
    bool stop = false;
    int returns = 0;   // returns from Wait
    std::thread worker([&] {
        std::unique_lock<std::mutex> hold(lock);
        while (!stop) {
            wake.Wait(hold);
            ++returns;
        }
    });
    int asked = 0;
    auto noWork = [&] {
        ++asked;
        return false;
    };

    // Nobody to wake until the worker waits; then no work means no wake-up.
    ASSERT_TRUE(WaitUntil(lock, [&] { return !wake.ShouldWake(noWork) && asked > 0; }));
    ASSERT_TRUE(WaitUntil(lock, [&] { return wake.ShouldWake(); }));
    {
        std::lock_guard<std::mutex> hold(lock);
        // The wake-up is on its way: no second one, and the work is not
        // even looked at.
        asked = 0;
        EXPECT_FALSE(wake.ShouldWake());
        EXPECT_FALSE(wake.ShouldWake(noWork));
        EXPECT_EQ(0, asked);
    }
    wake.WakeOne();
    // Back from Wait and waiting again: the next wake-up may go.
    ASSERT_TRUE(WaitUntil(lock, [&] { return returns >= 1; }));
    ASSERT_TRUE(WaitUntil(lock, [&] { return wake.ShouldWake(); }));

    {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
    }
    wake.WakeAll();
    worker.join();
}

TEST(WorkerWakeupTest, OneWakeUpReachesEveryWorkerOfABurst)
{
    // Four items added at once with one wake-up: only the woken workers
    // waking the next ones can have all four running side by side.
    CTestPool pool(4);
    pool.Hold();
    pool.Add(4);
    EXPECT_TRUE(pool.WaitForRunning(4));
    pool.Release();
    EXPECT_TRUE(pool.WaitForDone(4));
}

TEST(WorkerWakeupTest, NoItemIsLeftBehind)
{
    // Items one by one and in bursts, while workers are busy, idle or on
    // their way: every one is taken up.
    CTestPool pool(4);
    int added = 0;
    for (int round = 0; round < 500; ++round) {
        const int count = round % 7 == 0 ? 9 : 1;
        pool.Add(count);
        added += count;
        if (round % 50 == 0) {
            ASSERT_TRUE(pool.WaitForDone(added));
        }
    }
    EXPECT_TRUE(pool.WaitForDone(added));
}
