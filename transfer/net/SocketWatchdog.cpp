#include "transfer/net/SocketWatchdog.h"

#include <chrono>

#include "foundation/FileUtils.h"
#include "foundation/Threads.h"
#include "transfer/net/NetworkSocket.h"

CSocketWatchdog::CSocketWatchdog()
    : m_timeoutMs(0), m_socket(nullptr), m_deadlineMs(-1), m_stop(false), m_fired(false), m_threadId(0)
{
}

CSocketWatchdog::~CSocketWatchdog()
{
    Stop();
}

int CSocketWatchdog::Start(int timeoutMs, CNetworkSocket* socket)
{
    Stop();
    m_timeoutMs = timeoutMs;
    m_socket = socket;
    m_deadlineMs = -1;
    m_stop = false;
    m_fired.store(false);
    if (timeoutMs <= 0)
        return 1;
    m_threadId = CThreadManager::StartThread(ThreadProc, this, 0);
    return m_threadId != 0 ? 1 : 0;
}

void CSocketWatchdog::Arm()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_fired.store(false);
    m_deadlineMs = m_timeoutMs > 0 ? GetMonotonicMs() + m_timeoutMs : -1;
    m_changed.notify_all();
}

void CSocketWatchdog::Disarm()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_deadlineMs = -1;
}

void CSocketWatchdog::Stop()
{
    if (m_threadId == 0)
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_deadlineMs = -1;
        m_stop = true;
        m_changed.notify_all();
    }
    CThreadManager::WaitForThread(m_threadId);
    m_threadId = 0;
}

int CSocketWatchdog::ThreadProc(void* self)
{
    static_cast<CSocketWatchdog*>(self)->Watch();
    return 0;
}

void CSocketWatchdog::Watch()
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_stop) {
        if (m_deadlineMs < 0) {
            m_changed.wait(guard);
            continue;
        }
        int64_t left = m_deadlineMs - GetMonotonicMs();
        if (left > 0) {
            m_changed.wait_for(guard, std::chrono::milliseconds(left));
            continue;
        }
        // Fires once per arming: the owner's call fails and it closes.
        m_deadlineMs = -1;
        m_fired.store(true);
        if (m_socket)
            m_socket->Abort();
    }
}
