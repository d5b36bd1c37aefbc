/*
 * Opens, serves, reads, writes and closes TCP streams over blocking descriptors, with TLS layered
 * on through function pointers taken from libssl at run time. Connect, Listen and Attach publish a
 * descriptor through StoreDescriptor. Reads by Receive and ReadLine share one buffer above
 * ReceiveFromNetwork, and writes funnel through Send into SendOnce; these two lower methods choose
 * between libssl and the plain socket calls. Abort, from another thread, sets m_aborted and shuts
 * the connection down under m_descriptorLock, and the owner tests that flag around its blocking
 * calls. Close must free the TLS objects before it closes the descriptor, and it clears the flag
 * so that the object can be used again.
 */
#include "transfer/net/NetworkSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/FileUtils.h"
#include "transfer/net/SSLLibrary.h"

namespace {

std::atomic<int> g_networkStarted{0};

// libssl writes to the socket with write(), which raises SIGPIPE when the
// peer has gone. While a library call runs, SIGPIPE is blocked on the calling
// thread; a SIGPIPE that the call caused is taken off the thread's pending
// set before the old mask returns, so it is never delivered.
class CSigPipeGuard {
public:
    CSigPipeGuard()
    {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before the call belongs to somebody else. Pending standard
        // signals do not queue, so a second one could not be told apart, and the destructor then
        // leaves the signal alone.
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &m_oldMask);
    }
    ~CSigPipeGuard()
    {
        // The calls below may change errno, and the callers still need the value the library call
        // left behind.
        int savedErrno = errno;
        if (!m_wasPending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipeOnly;
                sigemptyset(&pipeOnly);
                sigaddset(&pipeOnly, SIGPIPE);
                // With a zero time-out sigtimedwait takes the pending signal or returns at once;
                // it cannot block here.
                timespec zero = {0, 0};
                while (sigtimedwait(&pipeOnly, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        // This must come after the pending signal was taken: unblocking first would deliver it.
        pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
        errno = savedErrno;
    }
    CSigPipeGuard(const CSigPipeGuard&) = delete;
    CSigPipeGuard& operator=(const CSigPipeGuard&) = delete;

private:
    sigset_t m_oldMask;
    bool m_wasPending;
};

// Connect uses this to keep addresses out of m_serverName. The scratch buffer has the 16 bytes of
// an IPv6 address, of which an IPv4 address fills 4.
bool IsNumericAddress(const char* text)
{
    unsigned char scratch[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, scratch) == 1 || inet_pton(AF_INET6, text, scratch) == 1;
}

// "[::1]" -> "::1"; other texts unchanged.
KString StripBrackets(const KString& host)
{
    // For "[::1]" the length is 5, so Mid(1, 3) gives "::1". The length test keeps a lone "[" from
    // being read as a pair.
    if (host.GetLength() >= 2 && host[0] == '[' && host[host.GetLength() - 1] == ']')
        return host.Mid(1, host.GetLength() - 2);
    return host;
}

// The numeric text and port of a socket address; IPv4 addresses mapped into
// IPv6 are given in their IPv4 form.
bool DescribeAddress(const sockaddr_storage& address, KString* text, unsigned* port, bool* isIPv6)
{
    // INET6_ADDRSTRLEN is the longer of the two text sizes, so one buffer serves both families.
    char buffer[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
        *port = ntohs(v4->sin_port);
        *isIPv6 = false;
    } else if (address.ss_family == AF_INET6) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        *port = ntohs(v6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            // A mapped address carries its IPv4 address in the last 4 of its 16 bytes, hence the
            // offset 12.
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], buffer, sizeof buffer);
            *isIPv6 = false;
        } else {
            inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
            *isIPv6 = true;
        }
    } else {
        // For another address family the outputs stay untouched, so callers must test the result
        // first.
        return false;
    }
    *text = buffer;
    return true;
}

// Finishes a blocking connect that a signal interrupted: the connection goes
// on in the background; wait for it and read its outcome.
int FinishInterruptedConnect(int fd)
{
    // The socket becomes writable when the connection attempt has ended, whether it succeeded or
    // failed. Calling connect again would only report that an attempt is already under way.
    pollfd p = {fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) == -1) {
        if (errno != EINTR)
            return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    // The outcome arrives as a value, not in errno. Copying it there lets ConnectAddress treat
    // this function's result exactly like that of connect.
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

}  // namespace

int InitNetwork()
{
    g_networkStarted.store(1);
    BindSSLLibrary();
    return 1;
}

int IsSSLAvailable()
{
    InitNetwork();
    return BindSSLLibrary();
}

int GetLastSocketError()
{
    return errno;
}

CNetworkSocket::CNetworkSocket()
    : m_aborted(false), m_buffer(0, 512), m_bufferPos(0),
      m_maxLineLength(DEFAULT_MAX_LINE_LENGTH), m_ssl(nullptr)
{
    InitNetwork();
}

// Delegating first gives m_aborted and the buffer their starting values, which Attach relies on.
CNetworkSocket::CNetworkSocket(int descriptor) : CNetworkSocket()
{
    Attach(descriptor);
}

CNetworkSocket::~CNetworkSocket()
{
    // Close moves the session of a live TLS connection into m_ssl->session instead of dropping it,
    // so the reference is released here, after Close and before m_ssl goes.
    Close();
    if (m_ssl && m_ssl->session && GetSSLFunctions().SSL_SESSION_free)
        GetSSLFunctions().SSL_SESSION_free(m_ssl->session);
    delete m_ssl;
}

void CNetworkSocket::Attach(int descriptor)
{
    if (m_socket.IsOpen())
        Close();
    ClearBuffer();
    StoreDescriptor(descriptor);
}

void CNetworkSocket::AttachSecond(int descriptor)
{
    std::lock_guard<std::mutex> guard(m_descriptorLock);
    m_secondSocket.Reset(descriptor);
}

int CNetworkSocket::Detach()
{
    // No close_notify is sent, because the connection lives on with whoever receives the
    // descriptor. Received bytes that were not handed out are dropped below, and a second
    // descriptor stays with this object.
    FreeSSLObjects(0);
    std::lock_guard<std::mutex> guard(m_descriptorLock);
    int descriptor = m_socket.Release();
    m_aborted.store(false);
    ClearBuffer();
    return descriptor;
}

// Publishes a new descriptor; refused (closed at once) when an Abort came
// in between, so a watchdog that fired during a connect is not lost.
int CNetworkSocket::StoreDescriptor(int descriptor)
{
    // Abort takes the same lock, so there are two orders only: either it came first and its flag
    // is seen here, or it comes later and finds the stored descriptor to shut down. The descriptor
    // is owned from here on in both cases; a caller must not close it after a result of 0.
    std::lock_guard<std::mutex> guard(m_descriptorLock);
    if (m_aborted.load() && descriptor != -1) {
        CFd refused(descriptor);  // closed on return
        errno = ECANCELED;
        return 0;
    }
    m_socket.Reset(descriptor);
    return 1;
}

int CNetworkSocket::Connect(const char* host, int port)
{
    InitNetwork();
    // Emptied before anything can fail, because DescribeConnectError prefers this text over the
    // errno it is given and would otherwise repeat the message of an earlier attempt.
    m_resolveFailure.Empty();
    if (m_socket.IsOpen())
        Close();
    ClearBuffer();
    KString name = host ? host : "";
    int withSSL = 0;
    // "mail(ssl)" gives marker 4, so the name becomes "mail" and withSSL 1. The marker goes before
    // the brackets do, since "[::1](ssl)" does not end in a bracket until it is cut.
    int marker = name.Find("(ssl)");
    if (marker >= 0) {
        name = name.Left(marker);
        withSSL = 1;
    }
    name = StripBrackets(name);
    // Set before the TLS handshake, which sends this name to the server. An address leaves it
    // empty, and StartTLS then sends none.
    m_serverName = IsNumericAddress(name) ? KString() : name;
    if (name.IsEmpty() || port <= 0 || port > 65535) {
        errno = EINVAL;
        return 0;
    }

    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    KString service;
    service.Format("%d", port);
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(name, service, &hints, &found);
    if (resolved != 0 || !found) {
        // Saved at once, because only EAI_SYSTEM puts its cause in errno and later calls could
        // overwrite it. The other resolver codes have their own texts from gai_strerror.
        const int error = errno;
        KString why = resolved == 0            ? KString("it has no address")
                      : resolved == EAI_SYSTEM ? GetErrorText(error)
                                               : KString(::gai_strerror(resolved));
        m_resolveFailure.Format("the host name %s could not be resolved: %s", name.GetText(), why.GetText());
        errno = EHOSTUNREACH;
        return 0;
    }
    int connected = 0;
    int lastError = ECONNREFUSED;
    // Addresses are tried in the order the resolver gave them, and the first that connects ends
    // the loop. When all fail, the caller sees the errno of the last one tried.
    for (addrinfo* a = found; a && !connected; a = a->ai_next) {
        connected = ConnectAddress(a);
        if (!connected) {
            lastError = errno;
            if (m_aborted.load())
                break;
        }
    }
    ::freeaddrinfo(found);
    if (!connected) {
        errno = lastError;
        return 0;
    }
    if (withSSL && !StartSSL()) {
        // Close may change errno, and the caller should learn why the handshake failed.
        int savedErrno = errno;
        Close();
        errno = savedErrno;
        return 0;
    }
    return 1;
}

KString CNetworkSocket::DescribeConnectError(int error) const
{
    if (!m_resolveFailure.IsEmpty())
        return m_resolveFailure;
    return GetErrorText(error ? error : ECONNREFUSED);
}

int CNetworkSocket::ConnectAddress(const addrinfo* address)
{
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd == -1)
        return 0;
    // Published before connect is called, so that Abort has a descriptor to shut down while
    // connect blocks. StoreDescriptor has already closed fd when it refuses it.
    if (!StoreDescriptor(fd))
        return 0;
    int result = ::connect(fd, address->ai_addr, address->ai_addrlen);
    if (result == -1 && errno == EINTR)
        result = FinishInterruptedConnect(fd);
    // The connection may complete just as Abort arrives. It is then given up, so that success is
    // not reported for a connection that has been shut down.
    if (result == 0 && m_aborted.load()) {
        errno = ECANCELED;
        result = -1;
    }
    if (result != 0) {
        int savedErrno = errno;
        Close();
        errno = savedErrno;
        return 0;
    }
    return 1;
}

int CNetworkSocket::Listen(int port, int backlog)
{
    InitNetwork();
    if (m_socket.IsOpen())
        Close();
    ClearBuffer();
    // IPv6 goes first because with IPV6_V6ONLY off its one socket takes IPv4 peers too. The IPv4
    // socket is the fallback for a system where the IPv6 one cannot be made or bound.
    const int families[] = {AF_INET6, AF_INET};
    int lastError = EAFNOSUPPORT;
    for (int family : families) {
        // CFd owns the descriptor during the setup, so each way out of this round closes it unless
        // Release hands it on.
        CFd owned(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!owned.IsOpen()) {
            lastError = errno;
            continue;
        }
        const int fd = owned.Get();
        int on = 1;
        int off = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address;
        memset(&address, 0, sizeof address);
        socklen_t length;
        if (family == AF_INET6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_any;
            v6->sin6_port = htons(uint16_t(port));
            length = sizeof *v6;
        } else {
            sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_ANY);
            v4->sin_port = htons(uint16_t(port));
            length = sizeof *v4;
        }
        // Release gives the descriptor up in the same step in which StoreDescriptor takes it, so
        // it has exactly one owner throughout.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, backlog) == 0)
            return StoreDescriptor(owned.Release());
        // Read before Reset closes the descriptor, which may change errno.
        lastError = errno;
        owned.Reset();
        // An address in use is in use for both families: do not hide it
        // behind an IPv4 socket that binds only half the addresses.
        if (lastError == EADDRINUSE || lastError == EACCES)
            break;
    }
    errno = lastError;
    return 0;
}

int CNetworkSocket::Accept(sockaddr_storage* peer, int timeoutMs)
{
    return AcceptWatching(peer, timeoutMs, nullptr, nullptr);
}

int CNetworkSocket::AcceptOrInput(CNetworkSocket& watch, int* watchReadable, int timeoutMs)
{
    return AcceptWatching(nullptr, timeoutMs, &watch, watchReadable);
}

// A caller that passes watch must pass watchReadable too. When it is set to 1 the result is -1
// without a cause in errno, so look at the flag before errno.
int CNetworkSocket::AcceptWatching(sockaddr_storage* peer, int timeoutMs, CNetworkSocket* watch, int* watchReadable)
{
    if (watchReadable)
        *watchReadable = 0;
    // A fixed end time keeps signals and withdrawn connections from stretching the wait: with 5000
    // ms given and 2000 gone, the next round polls for 3000. A deadline of -1 means no limit.
    int64_t deadline = timeoutMs < 0 ? -1 : GetMonotonicMs() + timeoutMs;
    for (;;) {
        if (!m_socket.IsOpen() || m_aborted.load()) {
            errno = !m_socket.IsOpen() ? EBADF : ECANCELED;
            return -1;
        }
        // Input the watched connection holds already ends the wait, unless a
        // connection has come too.
        const bool watchPending = watch && watch->HasPendingInput();
        int wait = -1;
        // With input already held, poll only takes a look: a wait of 0 still notices a connection
        // that has come, and otherwise the pending input ends the call below.
        if (watchPending) {
            wait = 0;
        } else if (deadline >= 0) {
            int64_t left = deadline - GetMonotonicMs();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            wait = int(left);
        }
        // poll passes over the entries whose descriptor is -1.
        const int watched = watch ? watch->GetDescriptor() : -1;
        pollfd p[3] = {{m_socket.Get(), POLLIN, 0}, {m_secondSocket.Get(), POLLIN, 0}, {watched, POLLIN, 0}};
        int ready = ::poll(p, 3, wait);
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1)
            return -1;
        // Checked again because Abort may have been what woke poll; accepting from the shut-down
        // listener would give a less telling error.
        if (m_aborted.load()) {
            errno = ECANCELED;
            return -1;
        }
        // A connection goes first: a peer that connected, sent its data and
        // answered before we looked has its connection waiting behind its
        // answer. Else input, an end or an error of the watched connection
        // ends the wait (its reader finds out which).
        if (!(p[0].revents | p[1].revents)) {
            if (watchPending || (watched != -1 && (p[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))) {
                *watchReadable = 1;
                return -1;
            }
            // Nothing happened on any entry, so the time is up or nearly so; the next round
            // compares the clock with the deadline and returns ETIMEDOUT.
            continue;
        }
        // Abort shuts the first descriptor down: its error ends the wait even
        // while the second one has a connection pending.
        if (p[0].revents & (POLLERR | POLLNVAL)) {
            errno = EBADF;
            return -1;
        }
        // When both listeners have a connection the first one is served, and the second stays
        // queued for a later call.
        int from = (p[0].revents & POLLIN) ? m_socket.Get() : m_secondSocket.Get();
        if (from == m_secondSocket.Get() && (p[1].revents & (POLLERR | POLLNVAL))) {
            errno = EBADF;
            return -1;
        }
        sockaddr_storage address;
        socklen_t length = sizeof address;
        int fd = ::accept4(from, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (peer)
                *peer = address;
            return fd;
        }
        // A connection that went away before it was taken, or a signal:
        // wait for the next one.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO)
            continue;
        return -1;
    }
}

// Makes one write, which may take fewer than len bytes; Send loops over the rest. Send also sets
// errno to 0 before each call, and the TLS branch depends on that.
int CNetworkSocket::SendOnce(const char* data, int len)
{
    if (m_ssl && m_ssl->connection) {
        const CSSLFunctions& ssl = GetSSLFunctions();
        CAutoLock lock(m_ssl->lock);
        CSigPipeGuard guard;
        int n = ssl.SSL_write(m_ssl->connection, data, len);
        // libssl can fail without any system error. As Send cleared errno, 0 here means just that,
        // and the caller still gets a cause.
        if (n <= 0 && errno == 0)
            errno = EPIPE;
        return n > 0 ? n : -1;
    }
    for (;;) {
        ssize_t n = ::send(m_socket.Get(), data, size_t(len), MSG_NOSIGNAL);
        if (n == -1 && errno == EINTR)
            continue;
        return int(n);
    }
}

int CNetworkSocket::Send(const char* data, int len)
{
    if (!m_socket.IsOpen() || m_aborted.load() || !data) {
        errno = m_aborted.load() ? ECANCELED : EBADF;
        return -1;
    }
    if (len < 0)
        len = int(strlen(data));
    // A len of 0 returns 0 without touching the network. When a later piece fails the result is
    // -1, not the count so far, so a caller cannot tell how much went out and should not simply
    // send the data again.
    int sent = 0;
    while (sent < len) {
        errno = 0;
        int n = SendOnce(data + sent, len - sent);
        // Looked at before n, since a write that Abort cut off can fail with some other errno.
        if (m_aborted.load()) {
            errno = ECANCELED;
            return -1;
        }
        if (n <= 0)
            return -1;
        sent += n;
    }
    return sent;
}

// Bypasses the receive buffer. Calling it while bytes are buffered would hand out data out of
// order, so Receive empties the buffer first and ReadLine appends what it gets here.
int CNetworkSocket::ReceiveFromNetwork(void* dst, unsigned size)
{
    if (!m_socket.IsOpen() || m_aborted.load()) {
        errno = m_aborted.load() ? ECANCELED : EBADF;
        return -1;
    }
    int n;
    if (m_ssl && m_ssl->connection) {
        const CSSLFunctions& ssl = GetSSLFunctions();
        CAutoLock lock(m_ssl->lock);
        CSigPipeGuard guard;
        // The end-of-stream test below reads errno, so a value left from an earlier call must not
        // remain.
        errno = 0;
        // SSL_read takes its length as an int; a larger request is cut to the greatest int and
        // simply returns fewer bytes.
        int want = size > 0x7fffffffu ? 0x7fffffff : int(size);
        n = ssl.SSL_read(m_ssl->connection, dst, want);
        if (n <= 0) {
            int kind = ssl.SSL_get_error ? ssl.SSL_get_error(m_ssl->connection, n) : SSL_KIND_ERROR_ZERO_RETURN;
            // close_notify, or a plain end of the stream where the library
            // tolerates it.
            if (kind == SSL_KIND_ERROR_ZERO_RETURN || (kind == SSL_KIND_ERROR_SYSCALL && n == 0 && errno == 0)) {
                n = 0;
            } else {
                if (errno == 0)
                    errno = EPROTO;
                n = -1;
            }
        }
    } else {
        do {
            n = int(::recv(m_socket.Get(), dst, size, 0));
        } while (n == -1 && errno == EINTR);
    }
    // A shutdown from Abort looks like an end of the stream to recv: it is
    // an interruption, not the peer's end.
    if (m_aborted.load()) {
        errno = ECANCELED;
        return -1;
    }
    return n;
}

int CNetworkSocket::Receive(void* dst, unsigned size)
{
    // Buffered and fresh bytes are not mixed in one call: with 10 bytes buffered and a size of
    // 4096 the result is 10. A short count is therefore normal and does not mean the stream has
    // ended.
    int buffered = BufferedCount();
    if (buffered > 0) {
        unsigned count = size < unsigned(buffered) ? size : unsigned(buffered);
        memcpy(dst, m_buffer.GetData() + m_bufferPos, count);
        m_bufferPos += count;
        if (m_bufferPos == m_buffer.GetSize())
            ClearBuffer();
        return int(count);
    }
    return ReceiveFromNetwork(dst, size);
}

int CNetworkSocket::ReceiveExact(void* dst, unsigned size)
{
    unsigned char* out = static_cast<unsigned char*>(dst);
    unsigned done = 0;
    // A size of 0 succeeds without a receive. On failure the bytes already copied to dst are gone
    // from the stream, and their count is not reported.
    while (done < size) {
        int n = Receive(out + done, size - done);
        if (n <= 0) {
            if (n == 0)
                errno = ECONNRESET;
            return 0;
        }
        done += unsigned(n);
    }
    return 1;
}

void CNetworkSocket::ClearBuffer()
{
    // Both change together, because m_bufferPos must not pass the buffer's size: BufferedCount
    // subtracts the one from the other without a check.
    m_buffer.SetSize(0);
    m_bufferPos = 0;
}

int CNetworkSocket::AppendToBuffer(const void* bytes, int count)
{
    // Move the unread rest to the front before growing, so a long
    // conversation does not grow the buffer by the bytes already handed out.
    if (m_bufferPos > 0) {
        // With 1000 bytes held and m_bufferPos at 900, the last 100 move to the front and the size
        // becomes 100. memmove is needed because the two ranges can overlap.
        uint64_t rest = m_buffer.GetSize() - m_bufferPos;
        memmove(m_buffer.GetData(), m_buffer.GetData() + m_bufferPos, size_t(rest));
        m_buffer.SetSize(rest);
        m_bufferPos = 0;
    }
    return m_buffer.Append(bytes, uint64_t(count));
}

int CNetworkSocket::ReadLine(KString& line)
{
    line.Empty();
    // Counted from the first unread byte, not from the start of the buffer, so it stays right when
    // AppendToBuffer moves the rest to the front.
    uint64_t scanned = 0;  // bytes of the buffered rest already searched for CR LF
    for (;;) {
        // Taken anew in each round, since AppendToBuffer may have moved the bytes or m_bufferPos.
        const char* rest = reinterpret_cast<const char*>(m_buffer.GetData()) + m_bufferPos;
        uint64_t count = uint64_t(BufferedCount());
        for (uint64_t i = scanned; i + 1 < count; ++i) {
            if (rest[i] == '\r' && rest[i + 1] == '\n') {
                if (i > uint64_t(m_maxLineLength)) {
                    errno = EMSGSIZE;
                    return READ_LINE_ERROR;
                }
                line.AssignBytes(int(i), rest);
                // Skips the text and its CR LF: for "AB\r\nC" i is 2, the position advances by 4,
                // and "C" waits for the next read.
                m_bufferPos += i + 2;
                if (m_bufferPos == m_buffer.GetSize())
                    ClearBuffer();
                return READ_LINE_OK;
            }
        }
        // A CR at the very end may pair with an LF of the next piece.
        scanned = count > 0 ? count - 1 : 0;
        if (count > uint64_t(m_maxLineLength)) {
            errno = EMSGSIZE;
            return READ_LINE_ERROR;
        }
        char piece[4096];
        int n = ReceiveFromNetwork(piece, sizeof piece);
        if (n < 0)
            return READ_LINE_ERROR;
        if (n == 0) {
            // rest is still valid here, because ReceiveFromNetwork writes to piece and leaves
            // m_buffer alone.
            line.AssignBytes(int(count), rest);
            ClearBuffer();
            return READ_LINE_END;
        }
        if (!AppendToBuffer(piece, n)) {
            errno = ENOMEM;
            return READ_LINE_ERROR;
        }
    }
}

int CNetworkSocket::SendLine(const char* text)
{
    // A null text sends an empty line, just the two bytes CR LF.
    KString data = text ? text : "";
    data += "\r\n";
    return Send(data.GetText(), data.GetLength());
}

int CNetworkSocket::SendFile(const char* path)
{
    // The "e" in the mode makes the file close-on-exec, as the sockets are.
    FILE* file = path ? ::fopen(path, "rbe") : nullptr;
    if (!file)
        return 0;
    int result = SendStream(file);
    ::fclose(file);
    return result;
}

int CNetworkSocket::SendStream(FILE* file)
{
    std::unique_ptr<char[]> piece(new (std::nothrow) char[TRANSFER_PIECE]);
    if (!piece || !file)
        return 0;
    for (;;) {
        size_t n = ::fread(piece.get(), 1, TRANSFER_PIECE, file);
        if (n > 0 && Send(piece.get(), int(n)) != int(n))
            return 0;
        // A short fread means the end of the file or an error, and ferror tells which. A file of
        // exactly 16384 bytes needs a second round, which reads 0 bytes, sends nothing and returns
        // 1.
        if (n < size_t(TRANSFER_PIECE))
            return ::ferror(file) ? 0 : 1;
    }
}

int CNetworkSocket::ReceiveBlock(CDynamicMemoryBlock* out, unsigned len, uint64_t maxTotal)
{
    if (len == 0)
        return 1;
    std::unique_ptr<char[]> piece(new (std::nothrow) char[TRANSFER_PIECE]);
    if (!piece || !out)
        return 0;
    bool untilEnd = len == RECEIVE_UNTIL_END;
    uint64_t total = 0;
    for (;;) {
        unsigned want = TRANSFER_PIECE;
        // Asking for no more than what is missing leaves later bytes for the next call. A len of
        // 40000 asks for at most 16384, 16384 and 7232 bytes when full pieces arrive, and then
        // want is 0.
        if (!untilEnd && len - total < want)
            want = unsigned(len - total);
        if (want == 0)
            return 1;
        int n = Receive(piece.get(), want);
        if (n < 0)
            return 0;
        if (n == 0) {
            if (untilEnd)
                return 1;
            errno = ECONNRESET;
            return 0;
        }
        // Tested before Append, so out does not grow past the limit. The piece that would cross it
        // has already left the stream and is not kept.
        if (maxTotal && total + uint64_t(n) > maxTotal) {
            errno = EMSGSIZE;
            return 0;
        }
        if (!out->Append(piece.get(), uint64_t(n))) {
            errno = ENOMEM;
            return 0;
        }
        total += uint64_t(n);
    }
}

int CNetworkSocket::GetLocalAddress(KString* address, unsigned* port, int local)
{
    if (!m_socket.IsOpen())
        return 0;
    sockaddr_storage storage;
    socklen_t length = sizeof storage;
    int result = local ? ::getsockname(m_socket.Get(), reinterpret_cast<sockaddr*>(&storage), &length)
                       : ::getpeername(m_socket.Get(), reinterpret_cast<sockaddr*>(&storage), &length);
    if (result != 0)
        return 0;
    KString text;
    unsigned number = 0;
    bool v6 = false;
    if (!DescribeAddress(storage, &text, &number, &v6))
        return 0;
    // The outputs are written only when everything succeeded, and either pointer may be null.
    if (address)
        *address = text;
    if (port)
        *port = number;
    return 1;
}

int CNetworkSocket::IsIPv6(int local)
{
    if (!m_socket.IsOpen())
        return 0;
    sockaddr_storage storage;
    socklen_t length = sizeof storage;
    int result = local ? ::getsockname(m_socket.Get(), reinterpret_cast<sockaddr*>(&storage), &length)
                       : ::getpeername(m_socket.Get(), reinterpret_cast<sockaddr*>(&storage), &length);
    KString text;
    unsigned port = 0;
    bool v6 = false;
    // An IPv4 peer of a dual-stack socket counts as IPv4, because DescribeAddress looks through
    // the mapped form. Failures give 0 as well, so 0 alone does not prove an IPv4 address.
    return result == 0 && DescribeAddress(storage, &text, &port, &v6) && v6 ? 1 : 0;
}

bool CNetworkSocket::HasPendingInput()
{
    if (BufferedCount() > 0)
        return true;
    // libssl reads whole records, so it can hold decrypted bytes after the descriptor has run dry.
    // poll would not report them, and a wait could sleep on data that is already here.
    if (!m_ssl || !m_ssl->connection || !GetSSLFunctions().SSL_pending)
        return false;
    CAutoLock lock(m_ssl->lock);
    return GetSSLFunctions().SSL_pending(m_ssl->connection) > 0;
}

int CNetworkSocket::WaitForEvents(int timeoutMs, int* readable, int* writable, int* error)
{
    if (readable)
        *readable = 0;
    if (writable)
        *writable = 0;
    if (error)
        *error = 0;
    if (!m_socket.IsOpen())
        return 0;
    // Returns without polling, so writable and error stay 0 in this case even if the socket could
    // take data.
    if (HasPendingInput() && readable) {
        *readable = 1;
        return 1;
    }
    pollfd p = {m_socket.Get(), short((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0};
    int64_t deadline = timeoutMs < 0 ? -1 : GetMonotonicMs() + timeoutMs;
    for (;;) {
        // Worked out again after each signal and held at 0 or above, so a passed deadline still
        // polls once without waiting.
        int wait = deadline < 0 ? -1 : int(std::max<int64_t>(0, deadline - GetMonotonicMs()));
        int ready = ::poll(&p, 1, wait);
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1)
            return 0;
        break;
    }
    // A hang-up counts as readable, so that the caller goes on to receive and finds the end of the
    // stream there.
    if (readable)
        *readable = (p.revents & (POLLIN | POLLHUP)) ? 1 : 0;
    if (writable)
        *writable = (p.revents & POLLOUT) ? 1 : 0;
    if (error)
        *error = (p.revents & (POLLERR | POLLNVAL)) ? 1 : 0;
    return 1;
}

int CNetworkSocket::StartSSL(const CNetworkSocket* sessionOf)
{
    return StartTLS(0, nullptr, nullptr, sessionOf);
}

int CNetworkSocket::StartServerSSL(const char* keyFile, const char* certificateFile)
{
    if (!keyFile || !*keyFile || !certificateFile || !*certificateFile) {
        errno = EINVAL;
        return 0;
    }
    return StartTLS(1, keyFile, certificateFile, nullptr);
}

int CNetworkSocket::StartTLS(int serverSide, const char* keyFile, const char* certificateFile,
                             const CNetworkSocket* sessionOf)
{
    InitNetwork();
    if (!BindSSLLibrary()) {
        errno = ENOPROTOOPT;
        return 0;
    }
    if (!m_socket.IsOpen() || m_aborted.load()) {
        errno = EBADF;
        return 0;
    }
    const CSSLFunctions& ssl = GetSSLFunctions();
    if (!m_ssl)
        m_ssl = new CSSLInfo;
    // Runs before the lock is taken below because FreeSSLObjects takes that lock itself. It also
    // saves the session of a TLS connection that is being replaced.
    FreeSSLObjects(0);
    CAutoLock lock(m_ssl->lock);
    // Objects made from here on belong to m_ssl even when a later step fails; the next
    // FreeSSLObjects, called from Close, Detach or another StartTLS, frees them.
    m_ssl->context = ssl.SSL_CTX_new(serverSide ? ssl.TLS_server_method() : ssl.TLS_client_method());
    if (!m_ssl->context)
        return 0;
    // Set on the context before SSL_new, because a new connection takes its options from the
    // context at that moment.
    if (ssl.SSL_CTX_set_options)
        ssl.SSL_CTX_set_options(m_ssl->context, SSL_KIND_OP_IGNORE_UNEXPECTED_EOF);
    m_ssl->connection = ssl.SSL_new(m_ssl->context);
    if (!m_ssl->connection || ssl.SSL_set_fd(m_ssl->connection, m_socket.Get()) != 1)
        return 0;
    CSigPipeGuard guard;
    int result;
    if (serverSide) {
        // The key must fit the certificate, which is why the check follows both loads. A library
        // without the check function is treated as a failed check.
        if (ssl.SSL_use_certificate_file(m_ssl->connection, certificateFile, SSL_KIND_FILETYPE_PEM) != 1 ||
            ssl.SSL_use_PrivateKey_file(m_ssl->connection, keyFile, SSL_KIND_FILETYPE_PEM) != 1 ||
            !ssl.SSL_check_private_key || ssl.SSL_check_private_key(m_ssl->connection) != 1) {
            errno = EINVAL;
            return 0;
        }
        result = ssl.SSL_accept(m_ssl->connection);
    } else {
        // The name has to be set before SSL_connect, since it travels in the client's first
        // message.
        if (!m_serverName.IsEmpty() && ssl.SSL_ctrl)
            ssl.SSL_ctrl(m_ssl->connection, SSL_KIND_CTRL_SET_TLSEXT_HOSTNAME, SSL_KIND_TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(m_serverName.GetText()));
        // Comparing with this avoids taking one lock twice. A live connection of the other socket
        // is preferred, as it may hold a newer session than the one saved from an earlier
        // connection.
        if (sessionOf && sessionOf != this && sessionOf->m_ssl && ssl.SSL_get1_session && ssl.SSL_set_session &&
            ssl.SSL_SESSION_free) {
            CAutoLock otherLock(sessionOf->m_ssl->lock);
            if (sessionOf->m_ssl->connection) {
                ssl_session_st* session = ssl.SSL_get1_session(sessionOf->m_ssl->connection);
                if (session) {
                    ssl.SSL_set_session(m_ssl->connection, session);
                    // SSL_get1_session returned a reference of our own, and it must be given back
                    // whether or not SSL_set_session accepted the session.
                    ssl.SSL_SESSION_free(session);
                }
            } else if (sessionOf->m_ssl->session) {
                // SSL_set_session takes a reference of its own.
                ssl.SSL_set_session(m_ssl->connection, sessionOf->m_ssl->session);
            }
        }
        result = ssl.SSL_connect(m_ssl->connection);
    }
    // A handshake can fail on the protocol level with errno still 0; EPROTO then stands for that.
    // An Abort overrides whatever the broken handshake left.
    if (result <= 0 && (errno == 0 || m_aborted.load()))
        errno = m_aborted.load() ? ECANCELED : EPROTO;
    return result > 0 ? 1 : 0;
}

int CNetworkSocket::IsSSL() const
{
    return m_ssl && m_ssl->connection ? 1 : 0;
}

int CNetworkSocket::IsSessionReused() const
{
    const CSSLFunctions& ssl = GetSSLFunctions();
    if (!m_ssl || !ssl.SSL_session_reused)
        return 0;
    // The connection pointer is tested under the lock, because FreeSSLObjects clears it under the
    // same lock.
    CAutoLock lock(m_ssl->lock);
    return m_ssl->connection && ssl.SSL_session_reused(m_ssl->connection) == 1 ? 1 : 0;
}

void CNetworkSocket::FreeSSLObjects(int sendCloseNotify)
{
    if (!m_ssl)
        return;
    const CSSLFunctions& ssl = GetSSLFunctions();
    CAutoLock lock(m_ssl->lock);
    if (m_ssl->connection) {
        // Keep the latest session (TLS 1.3 sends its tickets after the
        // handshake) for connections that resume it later.
        ssl_session_st* session = ssl.SSL_get1_session ? ssl.SSL_get1_session(m_ssl->connection) : nullptr;
        if (session) {
            // One session is kept at a time; the reference to the older one is released before the
            // new one takes its place.
            if (m_ssl->session)
                ssl.SSL_SESSION_free(m_ssl->session);
            m_ssl->session = session;
        }
        // One SSL_shutdown call sends our close_notify and does not wait for the peer's. After an
        // Abort the connection is already shut down, so nothing is sent.
        if (sendCloseNotify && m_socket.IsOpen() && !m_aborted.load()) {
            CSigPipeGuard guard;
            ssl.SSL_shutdown(m_ssl->connection);
        }
        ssl.SSL_free(m_ssl->connection);
        m_ssl->connection = nullptr;
    }
    if (m_ssl->context) {
        ssl.SSL_CTX_free(m_ssl->context);
        m_ssl->context = nullptr;
    }
}

int CNetworkSocket::Close()
{
    // close_notify goes out while the descriptor is still open.
    FreeSSLObjects(1);
    {
        // Held over the shutdown and the close, so that Abort cannot shut down a descriptor number
        // that was closed here and given to something else meanwhile.
        std::lock_guard<std::mutex> guard(m_descriptorLock);
        if (m_socket.IsOpen()) {
            // Unread input makes close() send a reset, and a reset can make
            // the peer drop our last bytes (the close_notify an FTP server
            // insists on). Take what has arrived, then end our direction.
            if (!m_aborted.load()) {
                char sink[4096];
                // MSG_DONTWAIT ends the loop as soon as nothing more is waiting, and the 256
                // rounds of 4096 bytes cap it at 1 MiB, so a peer that keeps sending cannot hold
                // Close up.
                for (int i = 0; i < 256 && ::recv(m_socket.Get(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
                }
            }
            ::shutdown(m_socket.Get(), SHUT_RDWR);
            m_socket.Reset();
        }
        m_secondSocket.Reset();
        // Cleared only after the descriptor is gone; from here on the object accepts a new
        // descriptor.
        m_aborted.store(false);
    }
    ClearBuffer();
    return 1;
}

void CNetworkSocket::Abort()
{
    // Only the descriptor lock is taken. The TLS lock is held by the owner during a blocked
    // SSL_read or SSL_write, so waiting for it here would block the very call that should wake the
    // owner.
    std::lock_guard<std::mutex> guard(m_descriptorLock);
    // Set before the shutdown: the owner can wake at once, and it must find the flag to tell an
    // Abort from the peer's end of the stream.
    m_aborted.store(true);
    if (m_socket.IsOpen())
        ::shutdown(m_socket.Get(), SHUT_RDWR);
}
