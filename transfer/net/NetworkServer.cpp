/*
 * Runs a listening TCP socket on one thread and gives accepted connections threads of their own.
 * Start launches the listen thread and polls until that thread stores a descriptor, records an
 * error text or ends. The listen thread takes the port's named lock, listens, then loops between
 * accepting a connection and reserving a place for it in a shared counter. Stop and the listen
 * thread meet through the stop flag and the published listener, both handled under the state lock.
 */
#include "transfer/net/NetworkServer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/Threads.h"
#include "transfer/net/NetworkSocket.h"

// One accepted connection on its way to its thread.
struct CNetworkServerInfo::CConnectionStart {
    ConnectionProc proc;
    int descriptor;
    // A share of the counter, so the thread can still give its place back after the server object
    // is gone.
    std::shared_ptr<CConnectionState> state;
};

CLockSemaphore* CreatePortLock(unsigned port)
{
    if (port == 0)
        return nullptr;
    KString name;
    name.Format("DorvaneNetworkServerLock_%u", port);
    return new CLockSemaphore(name);
}

CNetworkServerInfo::CNetworkServerInfo()
    : m_port(0), m_connectionProc(nullptr), m_listeningDescriptor(-1), m_threadId(0), m_startupHook(nullptr),
      m_acceptFilter(nullptr), m_hookUserData(nullptr), m_maxConnections(DEFAULT_MAX_CONNECTIONS),
      m_stopRequested(false), m_listener(nullptr), m_connections(std::make_shared<CConnectionState>())
{
}

CNetworkServerInfo::~CNetworkServerInfo()
{
    Stop();
}

void CNetworkServerInfo::SetHooks(StartupHook startup, AcceptFilter filter, void* userData)
{
    m_startupHook = startup;
    m_acceptFilter = filter;
    m_hookUserData = userData;
}

KString CNetworkServerInfo::GetErrorText() const
{
    // The copy is detached while the lock is held, so no other thread can be replacing the text
    // meanwhile.
    std::lock_guard<std::mutex> guard(m_stateLock);
    KString copy = m_errorText;
    copy.MakeOwnCopy();
    return copy;
}

void CNetworkServerInfo::SetErrorText(const KString& text)
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_errorText = text;
    m_errorText.MakeOwnCopy();
}

void CNetworkServerInfo::SetFailure(const char* text, int errorNumber)
{
    KString message;
    // EADDRINUSE, 98 on Linux, yields "<text> [98 - <system text>]". The leading :: is needed
    // because the member GetErrorText hides the free function.
    message.Format("%s [%u - %s]", text, unsigned(errorNumber), ::GetErrorText(errorNumber).GetText());
    SetErrorText(message);
}

int CNetworkServerInfo::Start(ConnectionProc connectionProc, unsigned port)
{
    if (m_threadId != 0)
        Stop();
    m_connectionProc = connectionProc;
    m_port = port;
    // Cleared before the thread starts: a text left from an earlier run would end the wait loop
    // below at once.
    SetErrorText(KString());
    m_listeningDescriptor.store(-1);
    m_stopRequested.store(false);
    if (port == 0 || port > 65535 || !connectionProc)
        return 0;
    m_threadId = CThreadManager::StartThread(ListenThreadProc, this, 0);
    if (m_threadId == 0)
        return 0;
    while (m_listeningDescriptor.load() == -1 && GetErrorText().IsEmpty() &&
           CThreadManager::IsThreadRunning(m_threadId))
        SleepMs(10);
    if (m_listeningDescriptor.load() == -1) {
        // Joins the thread and zeroes m_threadId so Start can be called again; the error text
        // survives for the caller.
        Stop();
        return 0;
    }
    return m_threadId;
}

void CNetworkServerInfo::Stop()
{
    if (m_threadId == 0)
        return;
    {
        // Under this lock either Stop finds the listener and aborts it, or PublishListener finds
        // the flag set. The lock must be released before the wait, because the ending listen
        // thread takes it too.
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_stopRequested.store(true);
        if (m_listener)
            m_listener->Abort();
    }
    CThreadManager::WaitForThread(m_threadId);
    m_threadId = 0;
    m_listeningDescriptor.store(-1);
}

int CNetworkServerInfo::IsPortInUse()
{
    CLockSemaphore* lock = CreatePortLock(m_port);
    if (!lock)
        return 0;
    // Trying the lock is the test; a lock obtained is given back at once, so the answer holds only
    // for that moment.
    int taken = lock->TryLock();
    if (taken)
        lock->Unlock();
    delete lock;
    return taken ? 0 : 1;
}

void CNetworkServerInfo::PublishListener(CNetworkSocket* listener)
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_listener = listener;
    // A Stop that came before the socket was published still ends the loop.
    if (listener && m_stopRequested.load())
        listener->Abort();
}

int CNetworkServerInfo::ListenThreadProc(void* argument)
{
    CNetworkServerInfo* server = static_cast<CNetworkServerInfo*>(argument);
    CNetworkSocket listener;
    CLockSemaphore* portLock = CreatePortLock(server->m_port);
    int holdsPortLock = portLock && portLock->TryLock();

    if (!holdsPortLock) {
        server->SetFailure("Another process uses the port.", EADDRINUSE);
    } else if (InitNetwork(), !listener.Listen(int(server->m_port), LISTEN_BACKLOG)) {
        server->SetFailure("Can't listen socket", errno);
    } else {
        server->PublishListener(&listener);
        server->m_listeningDescriptor.store(listener.GetDescriptor());
        if (server->m_startupHook && !server->m_startupHook(server->m_hookUserData, listener.GetDescriptor()))
            server->SetFailure("Startup procedure failed", errno);
        else
            server->ListenLoop(listener);
        // Withdrawn before the close, since the socket lives on this thread's stack and a later
        // Stop must not reach it.
        server->PublishListener(nullptr);
    }
    // A failure recorded earlier is kept; this text only fills in when there is none.
    if (server->GetErrorText().IsEmpty())
        server->SetErrorText("Listen thread was stopped.");
    // This thread owns the listening descriptor: Stop only shut it down.
    listener.Close();
    server->m_listeningDescriptor.store(-1);
    // Released after the close, so the next holder of the lock does not meet this socket still
    // listening.
    if (holdsPortLock)
        portLock->Unlock();
    delete portLock;
    return 0;
}

void CNetworkServerInfo::ListenLoop(CNetworkSocket& listener)
{
    while (!m_stopRequested.load()) {
        int descriptor = listener.Accept(nullptr, -1);
        if (descriptor != -1) {
            HandOver(descriptor);
            continue;
        }
        if (listener.IsAborted() || m_stopRequested.load())
            break;
        // Out of descriptors or memory for a moment: the pending connection
        // stays queued, so wait a little instead of polling it again at once.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            SleepMs(50);
            continue;
        }
        break;
    }
}

void CNetworkServerInfo::HandOver(int descriptor)
{
    // Closed here unless a connection thread takes it over.
    CFd owned(descriptor);
    if (m_acceptFilter && !m_acceptFilter(m_hookUserData, descriptor)) {
        ::shutdown(descriptor, SHUT_RDWR);
        return;
    }
    // At the cap, the threads of connections aborted a moment ago (a
    // server that sheds a flood of idle ones) may still be ending: the
    // newcomer waits a little for one of their places instead of being
    // dropped at once, which would let a flood keep every client out.
    const int64_t giveUpMs = GetMonotonicMs() + kSlotWaitMs;
    // Adding first reserves the place atomically. With a cap of 512, an old value of 511 gets the
    // last place, while 512 is undone and retried, so the count can briefly read above the cap.
    while (m_connections->active.fetch_add(1) >= m_maxConnections) {
        m_connections->active.fetch_sub(1);
        if (m_stopRequested.load() || GetMonotonicMs() >= giveUpMs)
            return;
        SleepMs(10);
    }
    CConnectionStart* start = new CConnectionStart{m_connectionProc, descriptor, m_connections};
    if (CThreadManager::StartThread(ConnectionThreadProc, start, CThreadManager::THREAD_TRACKED) == 0) {
        // No thread will run to return the place or free the start block, so both happen here, and
        // owned closes the descriptor.
        m_connections->active.fetch_sub(1);
        delete start;
        return;
    }
    owned.Release();
}

int CNetworkServerInfo::ConnectionThreadProc(void* argument)
{
    CConnectionStart* start = static_cast<CConnectionStart*>(argument);
    start->proc(reinterpret_cast<void*>(intptr_t(start->descriptor)));
    // Counted down before the delete, which drops this thread's share of the counter.
    start->state->active.fetch_sub(1);
    delete start;
    return 0;
}
