// CSocketWatchdog: the time-out guard of a protocol client. One thread per
// watchdog waits on the monotonic clock; while the owner has armed it, the
// deadline passing makes the watchdog Abort the socket, which wakes the
// owner's blocked send, receive, connect or accept. The owner sees the
// failure of its call, asks HasFired and closes the socket itself.
//
// Threads: Start, Arm, Disarm, Stop and HasFired are called by the owner's
// thread; the watchdog thread only reads the deadline and aborts the socket.
//
// CLowSpeedGuard: the guard of a data transfer. It ends a transfer that
// moves fewer than minBytes in any windowMs (a stalled one, and one that
// trickles), never one that moves steadily however long it takes. Progress
// is what the connection's peer took or gave: the bytes the peer
// acknowledged and the bytes that arrived from it, as the system's TCP
// counters tell them, which move in fine steps on a slow link; with
// ownerBytesWithTcp the bytes the owner counted with AddBytes are added
// (a sender's calls, which end in bursts as the local buffers drain; a
// stalled peer stops both once the buffers are full). Without the TCP
// counters, the owner's count alone. Threads as CSocketWatchdog.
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

class CLowSpeedGuard {
public:
    CLowSpeedGuard();
    // Stop.
    ~CLowSpeedGuard();
    CLowSpeedGuard(const CLowSpeedGuard&) = delete;
    CLowSpeedGuard& operator=(const CLowSpeedGuard&) = delete;

    // Starts guarding socket (which must stay open until Stop): its first
    // window begins now. 1, or 0 when no thread could be started.
    int Start(CNetworkSocket* socket, uint64_t minBytes, int windowMs, bool ownerBytesWithTcp);
    // Bytes the owner moved (the fallback measure).
    void AddBytes(uint64_t bytes) { m_ownerBytes.fetch_add(bytes); }
    // Ends the thread and waits for it.
    void Stop();
    // After the last send: waits until the peer has acknowledged every byte
    // sent (the local buffers hold nothing more), under the rule; or until
    // the peer closes the connection or replyDescriptor (-1: none) becomes
    // readable. 1, or 0 when the guard fired first.
    int WaitUntilSent(int replyDescriptor);
    // 1 once a window passed with fewer than minBytes; the socket was
    // aborted then.
    int HasFired() const { return m_fired.load() ? 1 : 0; }
    // The bytes moved in the window that fired.
    uint64_t GetBytesInLastWindow() const { return m_windowBytes.load(); }

private:
    static int ThreadProc(void* self);
    void Watch();
    // The progress measure now (see above).
    uint64_t Progress() const;

    CNetworkSocket* m_socket;
    int m_descriptor;
    uint64_t m_minBytes;
    int m_windowMs;
    bool m_ownerBytesWithTcp = false;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop;
    std::atomic<bool> m_fired;
    std::atomic<uint64_t> m_ownerBytes;
    std::atomic<uint64_t> m_windowBytes;
    int m_threadId;
};
