/*
 * Exercises thread starting, tracking, waiting and cancelling by id, then calls handed from worker
 * threads to another thread, all with real threads. A Gate holds started threads inside their
 * procedure so the tests can look at them while they run. For the handed-over calls, a worker
 * builds a call object on its own stack, queues it on CUiThread and blocks in WaitForResult; the
 * queue's thread runs it, which reaches CJob, and the answer travels back in the call object.
 * Gates, jobs and calls are locals, so a test must wait for its threads before it returns.
 */
#include "foundation/Threads.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/FileUtils.h"
#include "support/TestEnv.h"

namespace {

// A gate the test opens to let its threads finish.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
};

// Counts itself in, polls until the gate opens, then counts itself out just before returning, so a
// left count of 2 shows that two procedures got to their end.
int WaitAtGate(void* arg)
{
    Gate* g = static_cast<Gate*>(arg);
    g->entered++;
    while (!g->open)
        SleepMs(1);
    g->left++;
    return 7;
}

int ReturnAtOnce(void* arg)
{
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    return 0;
}

// Polls up to 10000 times with 1 ms sleeps, so roughly ten seconds at least before giving up. The
// assertion's early return leaves this helper, not the calling test.
void WaitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 10000 && !condition(); ++i)
        SleepMs(1);
    ASSERT_TRUE(condition());
}

}  // namespace

TEST(ThreadManager, IdsAreSequentialAndThreadsAreListedWhileRunning)
{
    Gate gate;
    int a = CThreadManager::StartThread(WaitAtGate, &gate, 0);
    int b = CThreadManager::StartThread(WaitAtGate, &gate, 0);
    ASSERT_GE(a, 0x1234);
    // Consecutive ids hold here because nothing else starts a thread between the two calls.
    EXPECT_EQ(a + 1, b);
    EXPECT_EQ(1, CThreadManager::IsThreadRunning(a));
    EXPECT_EQ(1, CThreadManager::IsThreadRunning(b));
    EXPECT_NE(pthread_t(), CThreadManager::GetThreadHandle(a));

    CThreadManager::CThreadInfo info;
    ASSERT_TRUE(CThreadManager::FindThread(a, &info));
    EXPECT_EQ(a, info.id);
    EXPECT_EQ((void*)&gate, info.arg);

    WaitUntil([&] { return gate.entered == 2; });
    gate.open = true;
    CThreadManager::WaitForThread(a);
    CThreadManager::WaitForThread(b);
    // The gate is a local that both threads use, and left is raised as their last access to it.
    // Seeing 2 right after the waits shows that they did not return early.
    EXPECT_EQ(2, gate.left.load()) << "a thread counts as running until its procedure returned";
    EXPECT_EQ(0, CThreadManager::IsThreadRunning(a));
    EXPECT_FALSE(CThreadManager::FindThread(b, &info));
    EXPECT_EQ(pthread_t(), CThreadManager::GetThreadHandle(a));

    // Id 0 means no thread.
    EXPECT_EQ(0, CThreadManager::IsThreadRunning(0));
    CThreadManager::WaitForThread(0);
    CThreadManager::CancelThread(0);
    CThreadManager::CancelThread(b);  // finished: nothing to do
}

TEST(ThreadManager, TrackedThreads)
{
    Gate gate;
    int base = CThreadManager::GetTrackedThreadCount();
    // Of the flags given, bit value 2 is what is kept: 3 is stored as 2, while 0xFFFFFFFD has
    // every bit but that one and is stored as 0.
    struct {
        unsigned flags;
        unsigned stored;
    } cases[] = {{3, 2}, {2, 2}, {1, 0}, {0, 0}, {0xFFFFFFFD, 0}};
    std::vector<int> ids;
    for (const auto& c : cases) {
        int id = CThreadManager::StartThread(WaitAtGate, &gate, c.flags);
        ASSERT_NE(0, id);
        ids.push_back(id);
        CThreadManager::CThreadInfo info;
        ASSERT_TRUE(CThreadManager::FindThread(id, &info));
        EXPECT_EQ(c.stored, info.flags) << c.flags;
    }
    // Two of the five cases, flags 3 and 2, keep the tracking bit.
    EXPECT_EQ(base + 2, CThreadManager::GetTrackedThreadCount());

    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        CThreadManager::WaitForTrackedThreads();
        waited = true;
    });
    SleepMs(30);
    EXPECT_FALSE(waited) << "tracked threads still run";
    gate.open = true;
    waiter.join();
    EXPECT_EQ(0, CThreadManager::GetTrackedThreadCount());
    // The untracked threads were not covered by the tracked wait and may still be reading the
    // gate, so they are waited for by id before it goes out of scope.
    for (int id : ids)
        CThreadManager::WaitForThread(id);
}

TEST(ThreadManager, ManyStartersGetDistinctIds)
{
    std::atomic<int> ran{0};
    std::mutex idsMutex;
    std::set<int> ids;
    std::vector<std::thread> starters;
    for (int s = 0; s < 4; ++s) {
        starters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                int id = CThreadManager::StartThread(ReturnAtOnce, &ran, 2);
                ASSERT_NE(0, id);
                std::lock_guard<std::mutex> guard(idsMutex);
                EXPECT_TRUE(ids.insert(id).second) << id;
            }
        });
    }
    for (std::thread& t : starters)
        t.join();
    for (int id : ids)
        CThreadManager::WaitForThread(id);
    EXPECT_EQ(200, ran.load());
    EXPECT_EQ(200u, ids.size());
    // 200 distinct ids whose largest is the smallest plus 199 must be consecutive.
    EXPECT_EQ(*ids.begin() + 199, *ids.rbegin()) << "no gaps when every start succeeds";
    EXPECT_EQ(0, CThreadManager::WaitForTrackedThreads());
}

namespace {
std::atomic<int> g_cancelledLoops{0};
std::atomic<bool> g_cancelledFinished{false};

int SleepForever(void*)
{
    // Bounded, so an uncancelled thread would end after about 500 seconds (100000 rounds of 5 ms)
    // and set the finished flag.
    for (int i = 0; i < 100000; ++i) {
        g_cancelledLoops++;
        SleepMs(5);  // a cancellation point
    }
    g_cancelledFinished = true;
    return 0;
}
}  // namespace

TEST(ThreadManager, CancelById)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer does not follow the forced unwind of a cancelled
    // thread and then reports its own clean-up of the dead frames.
    GTEST_SKIP() << "pthread_cancel is not supported under AddressSanitizer";
#endif
    int id = CThreadManager::StartThread(SleepForever, nullptr, 2);
    ASSERT_NE(0, id);
    // Cancelling waits until the loop has been entered, so the request meets a running procedure.
    WaitUntil([] { return g_cancelledLoops > 0; });
    CThreadManager::CancelThread(id);
    EXPECT_EQ(0, CThreadManager::IsThreadRunning(id));
    EXPECT_EQ(0, CThreadManager::GetTrackedThreadCount());
    int before = g_cancelledLoops;
    SleepMs(50);
    // One extra round is tolerated: a thread between two sleeps can still raise the counter before
    // its next cancellation point.
    EXPECT_LE(g_cancelledLoops.load(), before + 1) << "the thread stopped";
    EXPECT_FALSE(g_cancelledFinished);
}

namespace {

// The user-interface side: a queue drained by one thread every few ms.
class CUiThread {
public:
    CUiThread() : m_thread([this] { Loop(); }) {}
    // The loop checks m_stop before taking another entry, so calls still queued at that moment are
    // not run. Callers wait for their results before the object goes away.
    ~CUiThread()
    {
        m_stop = true;
        m_thread.join();
    }
    // Stores the bare pointer without taking ownership; the call must stay alive until it has run.
    void Push(CCrossThreadCallInfo* call)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queue.push_back(call);
    }
    std::thread::id Id() const { return m_thread.get_id(); }

private:
    void Loop()
    {
        while (!m_stop) {
            CCrossThreadCallInfo* call = nullptr;
            {
                // The lock covers just the queue access and is released before Run, so workers can
                // push while a call is being handled.
                std::lock_guard<std::mutex> guard(m_mutex);
                if (!m_queue.empty()) {
                    call = m_queue.front();
                    m_queue.pop_front();
                }
            }
            if (call)
                call->Run();
            else
                SleepMs(2);
        }
    }

    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::deque<CCrossThreadCallInfo*> m_queue;
    // Declared last so that the flag, mutex and queue are constructed before the thread starts
    // using them in Loop.
    std::thread m_thread;
};

// A job record of a front end: answers kind + the value behind the pointer,
// and notes which thread answered.
class CJob : public CCrossThreadCallTarget {
public:
    int HandleCrossThreadCall(intptr_t kind, intptr_t data) override
    {
        calls++;
        lastThread = std::this_thread::get_id();
        return (int)kind + *reinterpret_cast<int*>(data);
    }
    int calls = 0;  // touched on the user-interface thread only
    std::thread::id lastThread;
};

}  // namespace

TEST(CrossThreadCall, RunsOnTheReceivingThreadAndBringsTheResultBack)
{
    CUiThread ui;
    CJob job;
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 10; ++i) {
                int value = w * 1000 + i;  // passed by pointer: a pointer-sized argument
                // The pointer to value stays valid because this worker blocks in WaitForResult
                // before the loop round ends. For w = 3 and i = 4, value is 3004 and the expected
                // answer 3009.
                CCrossThreadCallInfo call(&job, 5, reinterpret_cast<intptr_t>(&value));
                EXPECT_EQ(0, call.IsDone());
                EXPECT_EQ(1, call.GetResult());
                ui.Push(&call);
                if (call.WaitForResult() == 5 + value)
                    good++;
            }
        });
    }
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(80, good.load());

    // Read the job's bookkeeping through one more call, on its own thread.
    int zero = 0;
    CCrossThreadCallInfo last(&job, 0, reinterpret_cast<intptr_t>(&zero));
    ui.Push(&last);
    EXPECT_EQ(0, last.WaitForResult());
    // 8 workers with 10 calls each make 80, plus the one just made. The plain fields can be read
    // here because that call has returned and no other is queued.
    EXPECT_EQ(81, job.calls);
    EXPECT_EQ(ui.Id(), job.lastThread);
}

TEST(CrossThreadCall, WorkerStartedThroughTheManager)
{
    CUiThread ui;
    CJob job;
    struct Work {
        CUiThread* ui;
        CJob* job;
        std::atomic<int> result{0};
    } work{&ui, &job};
    int id = CThreadManager::StartThread(
        [](void* arg) -> int {
            Work* w = static_cast<Work*>(arg);
            int value = 40;
            CCrossThreadCallInfo call(w->job, 2, reinterpret_cast<intptr_t>(&value));
            w->ui->Push(&call);
            w->result = call.WaitForResult();
            return 0;
        },
        &work, 2);
    ASSERT_NE(0, id);
    // The wait keeps work alive for the thread and guarantees that result is set: kind 2 plus the
    // value 40 gives 42.
    CThreadManager::WaitForThread(id);
    EXPECT_EQ(42, work.result.load());

    // Without a target the result stays 1.
    CCrossThreadCallInfo empty(nullptr, 1, 2);
    // Run on the current thread marks the call done even with no target, so being done does not
    // imply that a handler answered. The data value 2 is no real pointer and is never
    // dereferenced.
    empty.Run();
    EXPECT_EQ(1, empty.IsDone());
    EXPECT_EQ(1, empty.GetResult());
}
