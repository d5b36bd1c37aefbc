// CNetworkSocket: the one TCP endpoint class of the program. Every network
// conversation goes through it: the FTP client's control and data
// connections, the mail clients, the network tape client and server, the TCP
// server and the HTTP classes.
//
// A socket is a blocking stream socket (IPv4 or IPv6) with a receive buffer
// that lets the caller read CR LF terminated lines and then go on with raw
// bytes, and optional TLS through the run-time binding of libssl
// (transfer/net/SSLLibrary.h). Every descriptor is close-on-exec; no send
// raises SIGPIPE, TLS writes included.
//
// Threads: one thread owns a socket and makes every call on it, with one
// exception: Abort may be called from any other thread (a watchdog, a server
// that stops) to wake the owner out of a blocked connect, accept, receive or
// send. Abort only shuts the connection down; the descriptor is closed by the
// owner alone (Close, the destructor), so a descriptor number is never closed
// under a thread that still uses it.
//
// Results: 1 for success and 0 for failure unless an operation says
// otherwise; the cause of a failure is in errno (GetLastSocketError).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "foundation/FdOwner.h"
#include "foundation/KString.h"
#include "foundation/Lock.h"
#include "foundation/MemoryBlock.h"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

// Starts the network layer: binds libssl when it is present (once per
// process). Always 1; the program runs without the library.
int InitNetwork();
// 1 when TLS can be used (libssl bound and complete).
int IsSSLAvailable();
// The calling thread's errno.
int GetLastSocketError();

class CNetworkSocket {
public:
    // Results of ReadLine.
    enum {
        READ_LINE_ERROR = 0,  // receive error, time-out, Abort, or a line longer than the limit
        READ_LINE_OK = 1,     // a line that ended in CR LF (the separator removed)
        READ_LINE_END = 2,    // the stream ended: the line holds the unterminated rest, possibly empty
    };
    // ReceiveBlock length meaning "until the peer closes the stream".
    static const unsigned RECEIVE_UNTIL_END = 0xFFFFFFFFu;
    // The longest line ReadLine accepts unless SetMaxLineLength says otherwise.
    static const int DEFAULT_MAX_LINE_LENGTH = 65536;
    // Size of the pieces of file and block transfers.
    static const int TRANSFER_PIECE = 16384;

    // TLS state of one connection: the library's context and connection, and
    // the lock that makes every library call on them exclusive.
    struct CSSLInfo {
        ssl_ctx_st* context = nullptr;
        ssl_st* connection = nullptr;
        // The session of the last client connection, kept after Close so
        // that a later connection can still resume it.
        ssl_session_st* session = nullptr;
        CLockSemaphore lock;
    };

    CNetworkSocket();
    // Takes over an open descriptor (Attach).
    explicit CNetworkSocket(int descriptor);
    // Closes whatever is open, TLS objects included.
    virtual ~CNetworkSocket();
    CNetworkSocket(const CNetworkSocket&) = delete;
    CNetworkSocket& operator=(const CNetworkSocket&) = delete;

    // Closes an open descriptor first, then owns descriptor.
    void Attach(int descriptor);
    // Hands the descriptor on without closing it; the socket is closed
    // afterwards. -1 when none was open.
    int Detach();
    int GetDescriptor() const { return m_socket.Get(); }
    // The second descriptor slot: a further listening descriptor that the
    // socket owns from now on (one held before is closed). Accept waits on
    // both and takes a connection from whichever has one; Close closes both.
    // Nothing in the program fills it; a listener on two sockets (one per
    // address family, two ports) can.
    void AttachSecond(int descriptor);
    int GetSecondDescriptor() const { return m_secondSocket.Get(); }
    int IsOpen() const { return m_socket.IsOpen() ? 1 : 0; }

    // Connects to host:port. host is a name or an IPv4 or IPv6 address
    // (brackets allowed around IPv6); a marker "(ssl)" anywhere in it is cut
    // off with what follows, and the connection then runs a TLS handshake.
    // Names resolve through getaddrinfo; every address is tried in turn. A
    // socket that was open is closed first.
    int Connect(const char* host, int port);
    // Why the last Connect failed, in words: the resolver's own message when
    // the name did not resolve (errno is then EHOSTUNREACH), else the text of
    // error, the errno Connect left (ECONNREFUSED when 0).
    KString DescribeConnectError(int error) const;
    // Listens on port (0: a free port chosen by the system) on every local
    // address, IPv6 and IPv4 where the system has both; SO_REUSEADDR.
    int Listen(int port, int backlog);
    // Waits up to timeoutMs (-1: no limit) for a connection on a listening
    // socket (and on the second slot when it holds one), sleeping in poll. The new descriptor (blocking, close-on-exec),
    // or -1 on a time-out (errno ETIMEDOUT), after Abort, or on an error. The
    // peer's address goes to *peer when given.
    int Accept(sockaddr_storage* peer, int timeoutMs);
    // As Accept, while watching watch, a connection whose peer may answer
    // instead of connecting (an FTP server that refuses a transfer): when
    // watch has input to read (bytes it holds already count) before a
    // connection comes, -1 with *watchReadable 1 and nothing taken.
    // *watchReadable is 0 otherwise.
    int AcceptOrInput(CNetworkSocket& watch, int* watchReadable, int timeoutMs);

    // Sends len bytes (-1: strlen(data)), looping until all are sent. len, or
    // -1 on failure (closed socket, peer gone, Abort).
    int Send(const char* data, int len = -1);
    // Buffered bytes first; otherwise one receive of at most size bytes. The
    // count, 0 at the end of the stream, -1 on an error or after Abort.
    int Receive(void* dst, unsigned size);
    // Receives exactly size bytes. 1, or 0 when the stream ended first or on
    // an error.
    int ReceiveExact(void* dst, unsigned size);
    // Reads one CR LF terminated line; see READ_LINE_*. Bytes after the line
    // stay in the receive buffer for the next call.
    int ReadLine(KString& line);
    void SetMaxLineLength(int bytes) { m_maxLineLength = bytes > 0 ? bytes : DEFAULT_MAX_LINE_LENGTH; }
    // Sends text and CR LF in one send; Send's result.
    int SendLine(const char* text);
    // Formats with KString::Format, adds CR LF when addLineEnd is non-zero,
    // and sends it in one send; Send's result.
    template <typename... Args>
    int SendLineF(int addLineEnd, const char* format, const Args&... args)
    {
        KString text;
        text.Format(format, args...);
        if (addLineEnd)
            text += "\r\n";
        return Send(text.GetText(), text.GetLength());
    }
    // Sends a whole file (SendStream). 0 when it cannot be opened.
    int SendFile(const char* path);
    // Sends a stream from its position to its end in TRANSFER_PIECE pieces.
    // 1 at the end of the file; 0 on a read error or a failed send.
    int SendStream(FILE* file);
    // Appends received bytes to out: exactly len bytes, or with
    // RECEIVE_UNTIL_END everything until the peer closes. Buffered bytes come
    // first. 1 when len bytes came (or the stream ended for
    // RECEIVE_UNTIL_END); 0 on an error, when the stream ended before len
    // bytes, when out cannot grow, or when more than maxTotal bytes would be
    // appended (maxTotal 0: no limit). What came stays in out.
    int ReceiveBlock(CDynamicMemoryBlock* out, unsigned len, uint64_t maxTotal = 0);

    // The local (local non-zero) or peer address of the connection: the
    // numeric text (IPv4 dotted, also for IPv4 peers of a dual-stack socket)
    // and the port in host order. 0 when the socket has none.
    int GetLocalAddress(KString* address, unsigned* port, int local);
    // 1 when the local or peer address (as GetLocalAddress) is IPv6.
    int IsIPv6(int local);
    // Waits up to timeoutMs (-1: no limit) until the socket is readable or
    // writable or has an error; each given output gets 1 or 0. Bytes already
    // buffered count as readable. 0 when the socket is closed or poll fails,
    // else 1 (also on a time-out, every output 0).
    int WaitForEvents(int timeoutMs, int* readable, int* writable, int* error);

    // Client-side TLS handshake on the connected socket, with the host name
    // of Connect as server name (SNI) when it is not an address. When
    // sessionOf holds a TLS connection, or held one before its Close, that
    // session is offered for reuse (FTP servers require it on data
    // connections). Peers that close without
    // close_notify are taken as an end of the stream. 0 without libssl.
    int StartSSL(const CNetworkSocket* sessionOf = nullptr);
    // Server-side TLS handshake with a PEM key and certificate file (both
    // must be given). 0 without libssl.
    int StartServerSSL(const char* keyFile, const char* certificateFile);
    // 1 while a TLS connection is established on the socket.
    int IsSSL() const;
    // 1 when the handshake resumed an earlier session.
    int IsSessionReused() const;

    // Sends close_notify on a TLS connection, frees the TLS objects, shuts
    // the descriptor down and closes it, and empties the receive buffer. The
    // socket can be connected again. Always 1.
    int Close();
    // Any thread: wakes the owner out of a blocked call by shutting the
    // connection down; every later call of the owner fails until Close.
    void Abort();
    int IsAborted() const { return m_aborted.load() ? 1 : 0; }

private:
    int StoreDescriptor(int descriptor);
    int ConnectAddress(const struct addrinfo* address);
    int ReceiveFromNetwork(void* dst, unsigned size);
    int SendOnce(const char* data, int len);
    int BufferedCount() const { return int(m_buffer.GetSize() - m_bufferPos); }
    // Bytes received and not handed out yet, ours or the TLS library's.
    bool HasPendingInput();
    int AcceptWatching(sockaddr_storage* peer, int timeoutMs, CNetworkSocket* watch, int* watchReadable);
    void ClearBuffer();
    int AppendToBuffer(const void* bytes, int count);
    int StartTLS(int serverSide, const char* keyFile, const char* certificateFile, const CNetworkSocket* sessionOf);
    void FreeSSLObjects(int sendCloseNotify);

    CFd m_socket;
    CFd m_secondSocket;  // open only once AttachSecond filled it
    std::mutex m_descriptorLock;  // guards m_socket against Abort from another thread
    std::atomic<bool> m_aborted;
    CDynamicMemoryBlock m_buffer;  // received bytes not handed out yet, from m_bufferPos on
    uint64_t m_bufferPos;
    int m_maxLineLength;
    KString m_serverName;  // host name for SNI; empty for addresses
    KString m_resolveFailure;  // why the last Connect's name did not resolve; empty when it did
    CSSLInfo* m_ssl;
};
