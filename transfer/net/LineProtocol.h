// CLineProtocolClient: the command/reply engine shared by the line protocols
// whose replies are numbered (FTP, SMTP): send one command line, read one
// reply of one or more lines, keep the reply lines in a log for the user,
// and guard each send and each whole reply with a time-out. Protocol clients
// derive from it and add one small function per protocol step.
//
// A reply has one deadline for all its lines: a peer that trickles a line a
// second never keeps the client waiting longer than the time-out. A reply is
// bounded in lines and bytes; beyond either bound it is a failure and the
// connection is dropped. The reply log keeps the first lines of each reply
// and a note of its size, never the whole of a flood.
//
// Reply form: "ddd text" is a whole reply; "ddd-text" opens a multi-line
// reply that ends with the first line starting with the same "ddd" and a
// blank (or "ddd" alone). The reply class is the first digit of the last
// line (1-5); it is 0 until a reply has been read, and is reset before
// every reply, so a command never "succeeds" on an earlier reply.
//
// A connection is dead once the peer closed it, the time-out fired, or a
// send or receive failed with a connection error: the control socket is then
// closed, IsConnected turns 0, and every later command fails at once.
//
// Command lines are refused when they hold CR, LF or NUL: a name with a line
// break must never become a second command.
//
// Threads: one thread uses a client; only the watchdog's thread touches the
// control socket besides it (CSocketWatchdog).
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "transfer/net/NetworkSocket.h"
#include "transfer/net/SocketWatchdog.h"

#include <mutex>

class CLockSemaphore;

// The protocol trace of one protocol ("ftplog.txt", "smtplog.txt"): lines
// are appended to "<folder>/<file name>" while that file exists, so a user
// switches the trace on by creating the file. Whether it exists is looked up
// once per folder. The named lock keeps the lines of several processes'
// clients whole. Callers pass texts with their secrets already masked.
// Any thread.
class CProtocolTrace {
public:
    // withResult: each line starts with "OK : " or "ERR: " after the result.
    CProtocolTrace(const char* fileName, const char* lockName, bool withResult);
    // The folder of the trace file; null or empty: the program's folder.
    void SetFolder(const char* folder);
    // Appends "> text" (direction 1, sent) or "< text" (received) when the
    // trace is on; returns result.
    int Write(int direction, const char* text, int result);

private:
    KString Path() const;

    const char* m_fileName;
    const char* m_lockName;
    bool m_withResult;
    std::mutex m_stateLock;
    KString m_folder;        // empty: the program's folder
    int m_state = -1;        // -1 not looked for yet, 0 off, 1 on
    CLockSemaphore* m_lock = nullptr;  // made on first use, kept for the process
};

class CLineProtocolClient {
public:
    // Time-out of each send and of each whole reply.
    static const int DEFAULT_TIMEOUT_MS = 120000;
    // Lines of one reply beyond this many make the reply a failure.
    static const int MAX_REPLY_LINES = 1000;
    // Bytes of one reply (its lines together) beyond this many make the
    // reply a failure.
    static const int MAX_REPLY_BYTES = 256 * 1024;
    // The longest reply line accepted.
    static const int MAX_REPLY_LINE = 8192;
    // Lines of one reply that go to the reply log; the rest is counted.
    static const int LOGGED_REPLY_LINES = 8;
    // Characters of a reply line that go to the reply log.
    static const int LOGGED_LINE_CHARS = 300;
    // Lines the reply log holds at most.
    static const int MAX_LOG_LINES = 200;

    CLineProtocolClient();
    // Closes the control socket and stops the watchdog.
    virtual ~CLineProtocolClient();
    CLineProtocolClient(const CLineProtocolClient&) = delete;
    CLineProtocolClient& operator=(const CLineProtocolClient&) = delete;

    // The reply lines read since the log was cleared, with the notes the
    // client adds (failed commands, local errors). Callers clear it before
    // an operation and show it after a failure. Clearing it also forgets
    // the failure (GetFailure).
    KStringArray& GetReplyLog() { return m_replyLog; }
    void ClearReplyLog();
    // What failed first since the log was cleared, in one line for the
    // user: the step (the command, or what the client did) and the cause
    // (the server's reply, the time-out, the closed connection, a reply too
    // long). Empty when nothing failed.
    const KString& GetFailure() const { return m_failure; }
    // 1 when the last reply was cut off for being longer than the bounds
    // (in lines, bytes, or one line that did not end within MAX_REPLY_LINE);
    // 1 when the last send or reply ran into the time-out.
    int WasReplyTooLong() const { return m_replyTooLong || m_lineTooLong; }
    int HasTimedOut() const { return m_timedOut; }
    // The time-outs met since the last call (every kind: a reply, a send,
    // a connect, a TLS handshake, a data connection or transfer) and the
    // connections that could not be made (refused, unreachable, a host
    // name that does not resolve), which cost a run as a time-out does; the
    // count starts anew. Clearing the reply log does not reset it.
    int TakeTimeOuts()
    {
        int count = m_timeOutCount + m_unreachableCount;
        m_timeOutCount = 0;
        m_unreachableCount = 0;
        return count;
    }
    // Forgets the connections that could not be made since the last
    // TakeTimeOuts (another host of a list answered); time-outs stay counted.
    void ForgetUnreachable() { m_unreachableCount = 0; }
    // The last reply line read (or the time-out text).
    const KString& GetLastReply() const { return m_lastReply; }
    // 1-5, or 0 when no reply was read for the last command.
    int GetReplyClass() const { return m_replyClass; }
    // The three-digit number of the last reply, 0 when it had none.
    int GetReplyCode() const { return m_replyCode; }
    CNetworkSocket& GetControlSocket() { return m_control; }

    // Time-out of each send and each whole reply (tests shorten it).
    void SetTimeOutMs(int ms);
    int GetTimeOutMs() const { return m_watchdog.GetTimeOutMs(); }

    // 1 when text holds no CR, LF or NUL.
    static int IsSafeLine(const char* text);

    // Sends text and CR LF under the time-out. 1/0 (0 also for an unsafe
    // line, noted in the reply log).
    int SendLine(const char* text);
    // Reads one line into the last reply and the log; sets the reply class
    // from its first character. Under its own time-out unless a whole reply
    // is being read. 1/0 (0 at the end of the stream).
    int ReadReplyLine();
    // Reads one whole reply (see the reply form above) under one deadline.
    // 1/0; a reply beyond MAX_REPLY_LINES or MAX_REPLY_BYTES is a failure
    // that closes the connection.
    int ReadResponse();
    // Sends command (when not empty) and reads the reply; 1 when its class
    // is 2. On any other outcome the command and an empty line are added to
    // the reply log and the result is 0. An empty command only reads a reply
    // (greetings, the end of a transfer).
    int SendCommand(const char* command);
    // Sends command and reads the reply; 1 when the reply's class is
    // replyClass. Nothing is added to the log.
    int SendCommandExpect(const char* command, int replyClass);

    // The text that stands for a time-out in the last reply and the log: the
    // client's own words, never shaped like a reply.
    static const char* TimeOutText();

protected:
    // Protocol trace of every line sent (direction 1) and read (2); returns
    // result. The base writes nothing.
    virtual int Dump(int direction, const char* text, int result);
    // After a failed send or receive: a fired time-out, an ended stream or a
    // connection error closes the control socket and clears the connected
    // flag; *success becomes 0 on a time-out.
    void CheckConnection(int* success);
    // Closes the control socket; the connection is dead.
    virtual void MarkDead();
    // The form of a command line fit for the reply log and traces: secrets
    // (the argument of PASS) are left out.
    virtual KString LogText(const char* command) const;
    // Keeps step and cause as the failure unless one is kept already.
    void NoteFailure(const char* step, const char* cause);
    // The cause of the last failed send or reply in words: the time-out,
    // a reply too long, the closed connection, or the last reply itself.
    KString DescribeLastOutcome() const;
    // Adds a note to the reply log (bounded like the server's lines).
    void AddNote(const KString& line) { AddToLog(line); }
    // A time-out ended the step: HasTimedOut turns 1 and it is counted.
    void NoteTimeOut()
    {
        m_timedOut = 1;
        ++m_timeOutCount;
    }
    // The peer could not be reached (refused, unreachable, no such host):
    // counted with the time-outs (TakeTimeOuts), HasTimedOut unchanged.
    void NoteUnreachable() { ++m_unreachableCount; }

    CNetworkSocket m_control;
    CSocketWatchdog m_watchdog;
    KStringArray m_replyLog;
    KString m_lastReply;
    int m_replyClass;
    int m_replyCode;
    int m_connected;
    int m_endOfStream;  // the last read met the end of the stream
    int m_timedOut;       // the last send or reply ran into the time-out
    int m_replyTooLong;   // the last reply went beyond the bounds
    int m_lineTooLong = 0;  // a line of the last reply did not end within MAX_REPLY_LINE
    int m_timeOutCount = 0;  // time-outs since the last TakeTimeOuts
    int m_unreachableCount = 0;  // connections not made since the last TakeTimeOuts
    KString m_failure;

private:
    void AddToLog(const KString& line);
    int ReadResponseLines();

    bool m_inReply;       // ReadResponse holds the deadline of the whole reply
    int m_replyLines;     // lines and bytes of the reply being read
    int64_t m_replyBytes;
};
