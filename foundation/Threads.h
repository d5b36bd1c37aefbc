// Worker threads and calls handed from a worker to the user-interface thread.
//
// CThreadManager starts the program's long-lived threads (senders of the
// send queue, the restore's unpacking worker, the network server's listener
// and connections, the socket watchdog, the tape storage's worker). Every such
// thread is detached and listed under a small sequential id (4660, 4661, ...;
// never 0, never reused within a run) until its procedure returns, so callers
// can ask whether it still runs, wait for it by polling, count the tracked
// ones or cancel it. The worker pools of a backup run and of a restore
// (engine/ArchiveWorkers.h, engine/ExtractionWorkers.h) start std::threads of
// their own instead: those are not listed here, are never cancelled, and end
// in their pool's destructor, which joins them. All operations of
// CThreadManager may be called from any thread; the list is guarded by one
// process-wide lock that is never held while a procedure runs.
//
// CCrossThreadCallInfo carries one call from a worker thread to the thread
// that owns the user interface and brings the result back. The receiving side
// is any CCrossThreadCallTarget; the front ends implement it for their job
// records, so this library never depends on a front end.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "foundation/Lock.h"

class CThreadManager {
public:
    // A thread's procedure: one pointer argument, an int result that is dropped.
    typedef int (*ThreadProc)(void* arg);

    // Flag for StartThread: the thread is counted by GetTrackedThreadCount.
    enum : unsigned { THREAD_TRACKED = 2 };

    // One listed thread.
    struct CThreadInfo {
        ThreadProc proc;
        void* arg;
        int id;
        pthread_t handle;
        unsigned flags;  // the caller's flags & THREAD_TRACKED
    };

    CThreadManager() = delete;

    // Starts proc(arg) on a new detached thread. Returns its id, or 0 when the
    // thread could not be made (nothing is listed then). Every attempt uses up
    // one id, successful or not. The thread may finish (and leave the list)
    // before this returns.
    static int StartThread(ThreadProc proc, void* arg, unsigned flags);

    // A copy of the listed record of id; false when id is not listed.
    static bool FindThread(int id, CThreadInfo* out);
    // 1 while the thread's procedure has not returned; 0 for id 0 or an id
    // that is not (or no longer) listed.
    static int IsThreadRunning(int id);
    // Polls IsThreadRunning every millisecond until it is 0. No time-out.
    static void WaitForThread(int id);
    // Cancels a listed thread (pthread_cancel) and drops its record; an id
    // that is not listed, or 0, does nothing. The cancelled procedure stops at
    // its next cancellation point; it must not hold locks across those.
    static void CancelThread(int id);
    // Number of listed threads that were started with THREAD_TRACKED.
    static int GetTrackedThreadCount();
    // Polls GetTrackedThreadCount every 10 ms until it is 0; returns 0.
    static int WaitForTrackedThreads();
    // The POSIX handle of a listed thread; 0 when id is not listed.
    static pthread_t GetThreadHandle(int id);
};

// The receiving end of a cross-thread call, implemented by the front end.
class CCrossThreadCallTarget {
public:
    virtual ~CCrossThreadCallTarget() {}
    // Runs on the user-interface thread with the two argument words of the
    // call; the result goes back to the calling worker.
    virtual int HandleCrossThreadCall(intptr_t first, intptr_t second) = 0;
};

// One pending call. The worker builds it on its own stack, hands its address
// to the user-interface thread's queue and waits (WaitForResult) until the
// receiving thread has run it; the worker must not return before that,
// because the receiving thread still refers to the object.
class CCrossThreadCallInfo {
public:
    CCrossThreadCallInfo(CCrossThreadCallTarget* target, intptr_t first, intptr_t second);

    CCrossThreadCallInfo(const CCrossThreadCallInfo&) = delete;
    CCrossThreadCallInfo& operator=(const CCrossThreadCallInfo&) = delete;

    // On the receiving thread: result := target->HandleCrossThreadCall(first,
    // second), then SetDone(1). A call without a target keeps the result 1.
    void Run();
    // Stores the done flag under the object's lock.
    void SetDone(char value);
    // The done flag, read under the object's lock.
    char IsDone();
    // The handler's result (1 until Run has stored one). Read it only after
    // IsDone returned non-zero.
    int GetResult() const { return m_result; }
    // On the calling worker: polls IsDone with 10 ms sleeps until the call has
    // run, then returns GetResult. No time-out.
    int WaitForResult();

    CCrossThreadCallTarget* GetTarget() const { return m_target; }
    intptr_t GetFirst() const { return m_first; }
    intptr_t GetSecond() const { return m_second; }

private:
    CCrossThreadCallTarget* m_target;
    intptr_t m_first;
    intptr_t m_second;
    int m_result;
    char m_done;
    CLockSemaphore m_lock;  // guards m_done
};
