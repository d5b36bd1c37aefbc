/*
 * Two guards that each run a thread beside the socket's owner and call Abort on the socket when a
 * limit is passed. CSocketWatchdog enforces a deadline set with Arm; CLowSpeedGuard compares byte
 * counts over time windows and needs no arming. In both, Start first stops an earlier thread, so
 * the plain fields are set while no thread reads them. The fired flag outlives the thread, so the
 * owner can still ask HasFired after Stop.
 */
#include "transfer/net/SocketWatchdog.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>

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
    // With a time-out of 30000 and the clock at 100000 the deadline is 130000. A value changed by
    // SetTimeOutMs counts from the next Arm.
    m_deadlineMs = m_timeoutMs > 0 ? GetMonotonicMs() + m_timeoutMs : -1;
    m_changed.notify_all();
}

void CSocketWatchdog::Disarm()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Needs no wake-up: the thread wakes at the old deadline at the latest, finds -1 and waits
    // again. Because of the lock, an Abort in progress ends before this returns. The fired flag
    // stays as it was.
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
    // Done outside the lock, because the thread has to take it again to leave its wait.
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

// ---- CLowSpeedGuard ----

namespace {

// How often the guard looks at the connection's counters.
const int kLowSpeedTickMs = 250;

}  // namespace

CLowSpeedGuard::CLowSpeedGuard()
    : m_socket(nullptr), m_descriptor(-1), m_minBytes(0), m_windowMs(0), m_stop(false), m_fired(false),
      m_ownerBytes(0), m_windowBytes(0), m_threadId(0)
{
}

CLowSpeedGuard::~CLowSpeedGuard()
{
    Stop();
}

int CLowSpeedGuard::Start(CNetworkSocket* socket, uint64_t minBytes, int windowMs, bool ownerBytesWithTcp)
{
    Stop();
    m_ownerBytesWithTcp = ownerBytesWithTcp;
    m_socket = socket;
    m_descriptor = socket ? socket->GetDescriptor() : -1;
    m_minBytes = minBytes;
    m_windowMs = windowMs > 0 ? windowMs : 1;
    m_stop = false;
    m_fired.store(false);
    m_ownerBytes.store(0);
    m_windowBytes.store(0);
    m_threadId = CThreadManager::StartThread(ThreadProc, this, 0);
    return m_threadId != 0 ? 1 : 0;
}

void CLowSpeedGuard::Stop()
{
    if (m_threadId == 0)
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        m_changed.notify_all();
    }
    CThreadManager::WaitForThread(m_threadId);
    m_threadId = 0;
}

int CLowSpeedGuard::ThreadProc(void* self)
{
    static_cast<CLowSpeedGuard*>(self)->Watch();
    return 0;
}

uint64_t CLowSpeedGuard::Progress() const
{
    struct tcp_info info;
    socklen_t length = sizeof info;
    // An older kernel may fill in a shorter structure; the returned length shows whether the byte
    // counters are in it.
    if (m_descriptor >= 0 && ::getsockopt(m_descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return uint64_t(info.tcpi_bytes_acked) + uint64_t(info.tcpi_bytes_received) +
               (m_ownerBytesWithTcp ? m_ownerBytes.load() : 0);
    return m_ownerBytes.load();
}

void CLowSpeedGuard::Watch()
{
    std::unique_lock<std::mutex> guard(m_lock);
    int64_t windowStart = GetMonotonicMs();
    uint64_t windowFrom = Progress();
    // A quarter of the window, kept between 1 and 250 ms: a window of 400 gives 100, one of 2000
    // gives 250.
    const int tick = m_windowMs / 4 < kLowSpeedTickMs ? (m_windowMs / 4 > 0 ? m_windowMs / 4 : 1) : kLowSpeedTickMs;
    while (!m_stop) {
        m_changed.wait_for(guard, std::chrono::milliseconds(tick));
        if (m_stop)
            break;
        uint64_t now = Progress();
        // The measure can drop when the TCP counters can't be read and only the owner's count is
        // left; without this check the unsigned difference would wrap to a huge amount.
        uint64_t moved = now >= windowFrom ? now - windowFrom : 0;
        // With a minBytes of 0 this always holds, so the guard never fires.
        if (moved >= m_minBytes) {
            // Enough in this window: the next one starts here.
            windowStart = GetMonotonicMs();
            windowFrom = now;
            continue;
        }
        if (GetMonotonicMs() - windowStart < m_windowMs)
            continue;
        // Stored before the fired flag, so an owner that sees the flag reads the final count.
        m_windowBytes.store(moved);
        m_fired.store(true);
        if (m_socket)
            m_socket->Abort();
        break;
    }
}

int CLowSpeedGuard::WaitUntilSent(int replyDescriptor)
{
    for (;;) {
        int pending = 0;
        // SIOCOUTQ gives the bytes in the send queue, unacknowledged ones included. An empty queue
        // or a failed query ends the wait, with 1 only if the guard has not fired.
        if (m_descriptor < 0 || ::ioctl(m_descriptor, SIOCOUTQ, &pending) != 0 || pending <= 0)
            return HasFired() ? 0 : 1;
        if (HasFired())
            return 0;
        // The peer closed or reset the connection, or answered on the
        // other one: the answer tells how the transfer ended.
        struct pollfd watched[2] = {{m_descriptor, POLLRDHUP, 0}, {replyDescriptor, POLLIN, 0}};
        // Without a reply descriptor just the first entry is polled, and the second keeps its zero
        // revents.
        if (::poll(watched, replyDescriptor >= 0 ? 2 : 1, 0) > 0 &&
            ((watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) || (watched[1].revents & (POLLIN | POLLHUP | POLLERR))))
            return 1;
        // A relative sleep: a wait until a time of the monotonic clock would
        // last as long as a test moves that clock ahead.
        ::poll(nullptr, 0, 20);
    }
}
