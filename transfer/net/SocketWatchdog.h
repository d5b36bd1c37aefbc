// CSocketWatchdog: the time-out guard of a protocol client. One thread per
// watchdog waits on the monotonic clock; while the owner has armed it, the
// deadline passing makes the watchdog Abort the socket, which wakes the
// owner's blocked send, receive, connect or accept. The owner sees the
// failure of its call, asks HasFired and closes the socket itself.
//
// Threads: Start, Arm, Disarm, Stop and HasFired are called by the owner's
// thread; the watchdog thread only reads the deadline and aborts the socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CNetworkSocket;

class CSocketWatchdog {
public:
    CSocketWatchdog();
    // Stop.
    virtual ~CSocketWatchdog();
    CSocketWatchdog(const CSocketWatchdog&) = delete;
    CSocketWatchdog& operator=(const CSocketWatchdog&) = delete;

    // Disarmed, guarding socket with the given time-out; starts the thread
    // when timeoutMs > 0 (1 when it runs or is not needed, 0 when no thread
    // could be started). A running watchdog is stopped first.
    int Start(int timeoutMs, CNetworkSocket* socket);
    // The deadline becomes now + the time-out; clears the fired flag.
    void Arm();
    void Disarm();
    // Ends the thread and waits for it; nothing when none runs.
    void Stop();
    // 1 when the deadline passed since the last Arm.
    int HasFired() const { return m_fired.load() ? 1 : 0; }
    int GetTimeOutMs() const { return m_timeoutMs; }
    void SetTimeOutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }

private:
    static int ThreadProc(void* self);
    void Watch();

    int m_timeoutMs;
    CNetworkSocket* m_socket;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int64_t m_deadlineMs;  // -1: disarmed
    bool m_stop;
    std::atomic<bool> m_fired;
    int m_threadId;
};
