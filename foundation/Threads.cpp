#include "foundation/Threads.h"

#include <new>

#include "foundation/Containers.h"
#include "foundation/FileUtils.h"

namespace {

// The thread list, its lock and the id counter. They are made on first use
// and deliberately never destroyed: detached threads may still be finishing
// while the process runs its static destructors at exit, and they must not
// find the list gone.
struct CThreadRegistry {
    ClassLinkList2<CThreadManager::CThreadInfo> list;
    CLockSemaphore lock;
    int nextId = 0x1234;
};

CThreadRegistry& Registry()
{
    static CThreadRegistry* registry = new CThreadRegistry;
    return *registry;
}

// What the new thread needs to run. It belongs to the thread, not to the list,
// so a cancelled thread's record can be freed by the canceller without the
// thread ever touching freed memory: the thread finds its record by id.
struct CThreadStart {
    CThreadManager::ThreadProc proc;
    void* arg;
    int id;
};

// Finds the record of id; call with the registry lock held.
CThreadManager::CThreadInfo* FindLocked(CThreadRegistry& r, int id)
{
    for (CThreadManager::CThreadInfo* info = r.list.GetFirst(); info; info = r.list.GetNext()) {
        if (info->id == id)
            return info;
    }
    return nullptr;
}

void* ThreadEntry(void* param)
{
    CThreadStart start = *static_cast<CThreadStart*>(param);
    delete static_cast<CThreadStart*>(param);

    start.proc(start.arg);

    CThreadRegistry& r = Registry();
    r.lock.Lock(-1);
    if (CThreadManager::CThreadInfo* info = FindLocked(r, start.id))
        r.list.Remove(info, 1);
    r.lock.Unlock();
    return nullptr;
}

}  // namespace

int CThreadManager::StartThread(ThreadProc proc, void* arg, unsigned flags)
{
    CThreadInfo* info = new (std::nothrow) CThreadInfo();
    if (!info)
        return 0;
    CThreadStart* start = new (std::nothrow) CThreadStart();
    if (!start) {
        delete info;
        return 0;
    }

    CThreadRegistry& r = Registry();
    r.lock.Lock(-1);
    // The id is drawn before the thread exists so that the thread knows it
    // from its first instruction; a failed start still uses it up.
    int id = r.nextId++;
    info->proc = proc;
    info->arg = arg;
    info->id = id;
    info->flags = flags & THREAD_TRACKED;
    start->proc = proc;
    start->arg = arg;
    start->id = id;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&info->handle, &attr, ThreadEntry, start);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        r.lock.Unlock();
        delete start;
        delete info;
        return 0;
    }
    // The thread cannot remove its record before this append: removal takes
    // the same lock.
    r.list.Add(info);
    r.lock.Unlock();
    return id;
}

bool CThreadManager::FindThread(int id, CThreadInfo* out)
{
    CThreadRegistry& r = Registry();
    r.lock.Lock(-1);
    CThreadInfo* info = FindLocked(r, id);
    if (info && out)
        *out = *info;
    r.lock.Unlock();
    return info != nullptr;
}

int CThreadManager::IsThreadRunning(int id)
{
    if (id == 0)
        return 0;
    return FindThread(id, nullptr) ? 1 : 0;
}

void CThreadManager::WaitForThread(int id)
{
    while (IsThreadRunning(id))
        SleepMs(1);
}

void CThreadManager::CancelThread(int id)
{
    if (id == 0)
        return;
    CThreadRegistry& r = Registry();
    r.lock.Lock(-1);
    // A listed thread has not yet passed its own removal (which needs this
    // lock), so its handle is still valid here.
    if (CThreadInfo* info = FindLocked(r, id)) {
        pthread_cancel(info->handle);
        r.list.Remove(info, 1);
    }
    r.lock.Unlock();
}

int CThreadManager::GetTrackedThreadCount()
{
    CThreadRegistry& r = Registry();
    r.lock.Lock(-1);
    int count = 0;
    for (CThreadInfo* info = r.list.GetFirst(); info; info = r.list.GetNext()) {
        if (info->flags != 0)
            ++count;
    }
    r.lock.Unlock();
    return count;
}

int CThreadManager::WaitForTrackedThreads()
{
    while (GetTrackedThreadCount() != 0)
        SleepMs(10);
    return 0;
}

pthread_t CThreadManager::GetThreadHandle(int id)
{
    CThreadInfo info;
    if (!FindThread(id, &info))
        return pthread_t();
    return info.handle;
}

CCrossThreadCallInfo::CCrossThreadCallInfo(CCrossThreadCallTarget* target, intptr_t first, intptr_t second)
    : m_target(target), m_first(first), m_second(second), m_result(1), m_done(0)
{
}

void CCrossThreadCallInfo::Run()
{
    // The result is stored before done is set under the lock, so the worker
    // that sees done also sees the result.
    if (m_target)
        m_result = m_target->HandleCrossThreadCall(m_first, m_second);
    SetDone(1);
}

void CCrossThreadCallInfo::SetDone(char value)
{
    m_lock.Lock(-1);
    m_done = value;
    m_lock.Unlock();
}

char CCrossThreadCallInfo::IsDone()
{
    m_lock.Lock(-1);
    char done = m_done;
    m_lock.Unlock();
    return done;
}

int CCrossThreadCallInfo::WaitForResult()
{
    while (!IsDone())
        SleepMs(10);
    return GetResult();
}
