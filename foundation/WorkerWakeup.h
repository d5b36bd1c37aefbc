// The wake-up of a worker pool's idle threads, one at a time.
//
// Waking a thread is dear: a producer that notifies a worker for every item
// it adds wakes many threads that find nothing left to do. So at most one
// wake-up is on its way at any time. The producer wakes one idle worker when
// there is work and no woken worker is on its way to it yet; a woken worker
// that takes up work wakes the next idle one while work is still waiting, so
// a burst of work spreads over the pool one thread after another. Used by the
// backup's archive workers and the restore's extraction workers.
//
// Threads: the pool's own mutex guards this object; it is shared by the
// pool's threads. Wait and ShouldWake are called with that mutex held;
// WakeOne and WakeAll after the caller released it (a woken thread then does
// not run into the mutex at once).
#pragma once

#include <condition_variable>
#include <mutex>

class CWorkerWakeup {
public:
    CWorkerWakeup() = default;
    CWorkerWakeup(const CWorkerWakeup&) = delete;
    CWorkerWakeup& operator=(const CWorkerWakeup&) = delete;

    // Mutex held through hold: a worker with nothing to do waits, counted as
    // idle, until it is woken or wakes by itself. Either way the wake-up on
    // its way, if any, counts as arrived; the caller looks for work again.
    void Wait(std::unique_lock<std::mutex>& hold)
    {
        ++m_Idle;
        m_Ready.wait(hold);
        --m_Idle;
        m_WakePending = false;
    }

    // Mutex held: true when the caller must wake one worker (WakeOne, once
    // the mutex is released): a worker is idle, no wake-up is on its way, and
    // hasWork(), asked only then, says that work can start. The wake-up then
    // counts as on its way until a worker returns from Wait.
    template <typename HasWork>
    bool ShouldWake(HasWork hasWork)
    {
        if (m_Idle == 0 || m_WakePending || !hasWork())
            return false;
        m_WakePending = true;
        return true;
    }
    // The same when the caller knows that work can start.
    bool ShouldWake()
    {
        return ShouldWake([] { return true; });
    }

    // Mutex released: wakes one idle worker (after ShouldWake said so).
    void WakeOne() { m_Ready.notify_one(); }
    // Mutex released: wakes every waiting worker, so that each sees the
    // pool's stop flag (set under the mutex before).
    void WakeAll() { m_Ready.notify_all(); }

private:
    std::condition_variable m_Ready;
    unsigned m_Idle = 0;          // workers in Wait
    bool m_WakePending = false;   // a worker was woken and has not returned from Wait yet
};
