// CNetworkServerInfo: a TCP server on one port. A listen thread accepts
// connections and hands each one to a connection procedure that runs on a
// thread of its own. The class knows nothing of the protocol spoken on the
// connections; the network tape server is its user.
//
// Threads: Start, Stop and the destructor are called by the owner's thread;
// the listen thread and the connection threads are started through
// CThreadManager. Stop wakes the listen thread by shutting its socket down
// (the listen thread closes the descriptor itself) and waits for it; running
// connection threads are neither waited for nor stopped, and they share
// nothing with the server object, which may go away before they end.
// GetErrorText and GetConnectionCount may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "foundation/KString.h"
#include "foundation/Lock.h"

class CNetworkSocket;

// The named lock of a port, "DorvaneNetworkServerLock_<port>" (a new object
// the caller deletes); null for port 0.
CLockSemaphore* CreatePortLock(unsigned port);

class CNetworkServerInfo {
public:
    // Runs on a connection thread; the argument is the accepted descriptor
    // (an int carried in the pointer), which the procedure owns and closes
    // (typically through CNetworkSocket's descriptor constructor).
    typedef int (*ConnectionProc)(void* descriptor);
    // Called once the socket listens; 0 stops the server.
    typedef int (*StartupHook)(void* userData, int listeningDescriptor);
    // Called for every accepted connection; 0 closes it at once.
    typedef int (*AcceptFilter)(void* userData, int descriptor);

    // Connections served at once unless SetMaxConnections says otherwise.
    static const int DEFAULT_MAX_CONNECTIONS = 512;
    // The backlog of the listening socket.
    static const int LISTEN_BACKLOG = 128;
    // How long a connection accepted at the cap waits for a place before
    // it is closed.
    static const int kSlotWaitMs = 1000;

    CNetworkServerInfo();
    // Stop.
    virtual ~CNetworkServerInfo();
    CNetworkServerInfo(const CNetworkServerInfo&) = delete;
    CNetworkServerInfo& operator=(const CNetworkServerInfo&) = delete;

    // Starts the listen thread for port and waits until the socket listens.
    // The listen thread's id, or 0: port 0, no thread, or the socket could
    // not listen (GetErrorText tells why; the object is idle again and can
    // be started again). A running server is stopped first.
    int Start(ConnectionProc connectionProc, unsigned port);
    // Ends the listen thread and waits for it; nothing when idle.
    void Stop();
    // 1 when the port's named lock is held elsewhere (see CreatePortLock: a
    // fresh named lock is free, so this answers 0).
    int IsPortInUse();

    // Empty while all is well; after a failed start or once the server ended,
    // "Can't listen socket [<errno> - <text>]", "Listen thread was stopped."
    // and the like.
    KString GetErrorText() const;
    unsigned GetPort() const { return m_port; }
    int GetThreadId() const { return m_threadId; }
    // -1 unless the server listens.
    int GetListeningDescriptor() const { return m_listeningDescriptor.load(); }

    // Hooks and their user data; set before Start.
    void SetHooks(StartupHook startup, AcceptFilter filter, void* userData);
    // Connections beyond this many running at once are closed at once (at
    // least 1); set before Start.
    void SetMaxConnections(int count) { m_maxConnections = count > 0 ? count : 1; }
    // Connection threads running now.
    int GetConnectionCount() const { return m_connections->active.load(); }

private:
    // What connection threads share with the server: it outlives the server.
    struct CConnectionState {
        std::atomic<int> active{0};
    };
    struct CConnectionStart;

    static int ListenThreadProc(void* server);
    static int ConnectionThreadProc(void* start);
    void ListenLoop(CNetworkSocket& listener);
    void HandOver(int descriptor);
    void SetErrorText(const KString& text);
    void SetFailure(const char* text, int errorNumber);
    void PublishListener(CNetworkSocket* listener);

    unsigned m_port;
    ConnectionProc m_connectionProc;
    KString m_errorText;
    mutable std::mutex m_stateLock;  // guards m_errorText and m_listener
    std::atomic<int> m_listeningDescriptor;
    int m_threadId;
    StartupHook m_startupHook;
    AcceptFilter m_acceptFilter;
    void* m_hookUserData;
    int m_maxConnections;
    std::atomic<bool> m_stopRequested;
    CNetworkSocket* m_listener;  // the listen thread's socket while it runs
    std::shared_ptr<CConnectionState> m_connections;
};
