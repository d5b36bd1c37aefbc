/*
 * Drives the client side of a protocol of text commands and three-digit replies. SendCommand sends
 * through SendLine, then ReadResponse gathers the reply line by line through ReadResponseLines and
 * ReadReplyLine, leaving the outcome in m_lastReply, m_replyClass and m_replyCode. A watchdog
 * limits each step, and CheckConnection decides after each transfer whether the connection can
 * still be used. The reply log and the first failure are kept until ClearReplyLog. CProtocolTrace
 * separately appends lines to a trace file.
 */
#include "transfer/net/LineProtocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/FileUtils.h"
#include "foundation/Lock.h"

CProtocolTrace::CProtocolTrace(const char* fileName, const char* lockName, bool withResult)
    : m_fileName(fileName), m_lockName(lockName), m_withResult(withResult)
{
}

void CProtocolTrace::SetFolder(const char* folder)
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_folder = folder ? folder : "";
    m_folder.MakeOwnCopy();
    // -1 makes the next Write look for the trace file again, now in the new folder.
    m_state = -1;
}

KString CProtocolTrace::Path() const
{
    KString folder = m_folder.IsEmpty() ? GetProgramFolder() : m_folder;
    folder.AddTrailingSlash();
    return folder + m_fileName;
}

int CProtocolTrace::Write(int direction, const char* text, int result)
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    // Created on first use, under m_stateLock so that two threads cannot both create it.
    if (!m_lock)
        m_lock = new CLockSemaphore(m_lockName);
    CAutoLock lock(*m_lock);
    KString path = Path();
    // The existing file is what switches tracing on. The answer is remembered, so a file created
    // later goes unnoticed until SetFolder is called.
    if (m_state == -1)
        m_state = FileExists(path) ? 1 : 0;
    if (m_state != 1)
        return result;
    FILE* file = std::fopen(path, "ae");
    if (!file)
        return result;
    char arrow = direction == 1 ? '>' : '<';
    if (m_withResult)
        std::fprintf(file, "%s: %c %s\n", result ? "OK " : "ERR", arrow, text ? text : "");
    else
        std::fprintf(file, "%c %s\n", arrow, text ? text : "");
    std::fclose(file);
    return result;
}

namespace {

// Our own words, not a reply line: nothing the server did not send is shown
// as if it had.
const char kTimeOutText[] = "(time-out: the server did not answer in time)";

// Failures after which the connection cannot be used any more.
bool IsConnectionError(int error)
{
    switch (error) {
    case EINTR:
    case EBADF:
    case ENOMEM:
    case EFAULT:
    case EINVAL:
    case EPIPE:
    case ENOTSOCK:
    case ECONNRESET:
    case ENOBUFS:
    case ENOTCONN:
    case ECANCELED:
    // ReadReplyLine takes this error as a line over the length limit. The rest of that line would
    // otherwise be read as the next reply.
    case EMSGSIZE:
    case ETIMEDOUT:
    case EPROTO:
        return true;
    default:
        return false;
    }
}

int ReplyNumber(const KString& line)
{
    // "250-Hello" gives 250; "25" and "abc" give 0, which callers take as no number.
    if (line.GetLength() < 3)
        return 0;
    for (int i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

CLineProtocolClient::CLineProtocolClient()
    : m_replyClass(0), m_replyCode(0), m_connected(0), m_endOfStream(0), m_timedOut(0), m_replyTooLong(0),
      m_inReply(false), m_replyLines(0), m_replyBytes(0)
{
    m_control.SetMaxLineLength(MAX_REPLY_LINE);
    m_watchdog.Start(DEFAULT_TIMEOUT_MS, &m_control);
}

CLineProtocolClient::~CLineProtocolClient()
{
    // The watchdog holds a pointer to m_control, so it has to stop before the socket is closed and
    // destroyed.
    m_watchdog.Stop();
    m_control.Close();
}

const char* CLineProtocolClient::TimeOutText()
{
    return kTimeOutText;
}

void CLineProtocolClient::SetTimeOutMs(int ms)
{
    m_watchdog.Disarm();
    m_watchdog.SetTimeOutMs(ms);
}

int CLineProtocolClient::IsSafeLine(const char* text)
{
    // A line break inside an argument would make one command into two: "DELE a\r\nQUIT" would also
    // send QUIT.
    return text && !strpbrk(text, "\r\n") ? 1 : 0;
}

void CLineProtocolClient::AddToLog(const KString& line)
{
    // A peer that floods replies must not grow the log without end: the
    // log reaches the set log and the console.
    if (m_replyLog.GetSize() >= MAX_LOG_LINES)
        return;
    if (line.GetLength() <= LOGGED_LINE_CHARS) {
        m_replyLog.Add(line);
        return;
    }
    KString shown = line.Left(LOGGED_LINE_CHARS);
    KString rest;
    rest.Format(" ... (%d characters)", line.GetLength());
    m_replyLog.Add(shown + rest);
}

void CLineProtocolClient::ClearReplyLog()
{
    m_replyLog.RemoveAll();
    m_failure.Empty();
}

void CLineProtocolClient::NoteFailure(const char* step, const char* cause)
{
    // The first failure stays, as later ones often just follow from it; ClearReplyLog makes room
    // for a new one.
    if (!m_failure.IsEmpty())
        return;
    KString text = step ? step : "";
    if (cause && *cause) {
        if (!text.IsEmpty())
            text += ": ";
        text += cause;
    }
    // A server's reply is untrusted: one line, cut to a readable length.
    text.Replace('\r', ' ');
    text.Replace('\n', ' ');
    if (text.GetLength() > LOGGED_LINE_CHARS)
        text = text.Left(LOGGED_LINE_CHARS) + " ...";
    m_failure = text;
}

KString CLineProtocolClient::DescribeLastOutcome() const
{
    KString text;
    // The order of the tests matters: a time-out or an oversized reply also closes the connection,
    // so these causes are named before the plain "closed the connection".
    if (m_timedOut) {
        // Rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2.
        text.Format("no answer within %d s (time-out)", (GetTimeOutMs() + 999) / 1000);
        if (m_replyLines > 0) {
            KString more;
            more.Format("; the reply had %d lines (%I64d bytes) by then and had not ended", m_replyLines,
                        m_replyBytes);
            text += more;
        }
        return text;
    }
    if (m_lineTooLong) {
        text.Format("a line of the server's reply did not end within %d bytes; the connection was dropped",
                    int(MAX_REPLY_LINE));
        return text;
    }
    if (m_replyTooLong) {
        text.Format("the server's reply went on beyond %d lines or %d bytes (%d lines, %I64d bytes read); "
                    "the connection was dropped",
                    int(MAX_REPLY_LINES), int(MAX_REPLY_BYTES), m_replyLines, m_replyBytes);
        return text;
    }
    if (!m_control.IsOpen() && m_replyClass == 0)
        return "the server closed the connection";
    if (m_replyClass == 0 && m_lastReply.IsEmpty())
        return "no reply";
    return m_lastReply;
}

int CLineProtocolClient::Dump(int direction, const char* text, int result)
{
    // SendLine and ReadReplyLine return what this returns, so result has to come back unchanged.
    return result;
}

KString CLineProtocolClient::LogText(const char* command) const
{
    // Keeps the password out of the log and the failure text: "pass secret" becomes "PASS".
    if (command && StringCompareNoCaseN(command, "PASS ", 5) == 0)
        return "PASS";
    return command ? command : "";
}

void CLineProtocolClient::MarkDead()
{
    m_control.Close();
    m_connected = 0;
}

void CLineProtocolClient::CheckConnection(int* success)
{
    // Tested before *success, so a transfer that finished just as the time ran out counts as a
    // time-out too.
    if (m_watchdog.HasFired()) {
        NoteTimeOut();
        m_lastReply = kTimeOutText;
        AddToLog(m_lastReply);
        *success = 0;
        MarkDead();
        return;
    }
    if (*success)
        return;
    // Reads the errno of the failed transfer, so the caller must not let another call change it
    // before this one. Errors outside the list leave the connection open.
    if (m_endOfStream || !m_control.IsOpen() || IsConnectionError(errno))
        MarkDead();
}

int CLineProtocolClient::SendLine(const char* text)
{
    if (!IsSafeLine(text)) {
        AddToLog("A command argument holds a line break and was not sent");
        return 0;
    }
    if (!m_control.IsOpen()) {
        // A closed connection, not a time-out of this command.
        m_connected = 0;
        m_timedOut = 0;
        m_replyLines = 0;
        return Dump(1, text, 0);
    }
    m_timedOut = 0;
    m_watchdog.Arm();
    int success = m_control.SendLine(text) != -1;
    m_watchdog.Disarm();
    // An end of stream noted by an earlier read must not make CheckConnection drop the connection
    // over this send.
    m_endOfStream = 0;
    CheckConnection(&success);
    return Dump(1, text, success);
}

int CLineProtocolClient::ReadReplyLine()
{
    if (!m_control.IsOpen()) {
        m_connected = 0;
        return 0;
    }
    KString line;
    // Inside ReadResponse the deadline is already running; arming it here would give each line a
    // fresh one.
    if (!m_inReply) {
        m_timedOut = 0;
        m_watchdog.Arm();
    }
    int read = m_control.ReadLine(line);
    // Saved at once, since the watchdog calls below may change errno, and put back before
    // CheckConnection reads it.
    const int readError = errno;
    if (!m_inReply)
        m_watchdog.Disarm();
    m_lineTooLong = read == CNetworkSocket::READ_LINE_ERROR && readError == EMSGSIZE && !m_watchdog.HasFired();
    errno = readError;
    int success = read == CNetworkSocket::READ_LINE_OK;
    m_endOfStream = read == CNetworkSocket::READ_LINE_END;
    // An orderly close sets no error of its own, so a fitting one is supplied.
    if (m_endOfStream)
        errno = ECONNRESET;
    CheckConnection(&success);
    if (!success) {
        // Text that came without its line end is logged, but it does not become m_lastReply.
        if (m_endOfStream && !line.IsEmpty())
            AddToLog(line);
        return Dump(2, line, 0);
    }
    Dump(2, line, 1);
    m_lastReply = line;
    ++m_replyLines;
    m_replyBytes += line.GetLength() + 2;
    if (m_replyLines <= LOGGED_REPLY_LINES)
        AddToLog(line);
    // A line starting otherwise leaves the class as it was, which is why the callers reset it
    // first.
    if (!line.IsEmpty() && line[0] >= '1' && line[0] <= '5')
        m_replyClass = line[0] - '0';
    return 1;
}

int CLineProtocolClient::ReadResponse()
{
    m_replyClass = 0;
    m_replyCode = 0;
    m_replyLines = 0;
    m_replyBytes = 0;
    m_replyTooLong = 0;
    m_lineTooLong = 0;
    m_timedOut = 0;
    // One deadline for the whole reply, however slowly its lines come.
    m_inReply = true;
    m_watchdog.Arm();
    int result = ReadResponseLines();
    m_watchdog.Disarm();
    m_inReply = false;
    if (m_replyLines > LOGGED_REPLY_LINES) {
        KString note;
        note.Format("... the reply had %d lines (%I64d bytes); the first %d are shown", m_replyLines, m_replyBytes,
                    int(LOGGED_REPLY_LINES));
        AddToLog(note);
        // The last line carries the reply's outcome.
        if (result)
            AddToLog(m_lastReply);
    }
    if (m_replyTooLong || m_lineTooLong) {
        AddToLog(DescribeLastOutcome());
        // The rest of the reply may still be on its way and would be taken for the answer to the
        // next command, so the connection is given up and the class cleared.
        m_replyClass = 0;
        MarkDead();
        return 0;
    }
    if (!result)
        return 0;
    m_replyCode = ReplyNumber(m_lastReply);
    return 1;
}

int CLineProtocolClient::ReadResponseLines()
{
    if (!ReadReplyLine())
        return 0;
    // Copied because m_lastReply changes with the next line.
    KString first = m_lastReply;
    int code = ReplyNumber(first);
    if (first.GetLength() <= 3 || first[3] != '-' || !code)
        return 1;
    for (;;) {
        // Tested before each further read, so a reply that ends exactly on line MAX_REPLY_LINES is
        // still accepted.
        if (m_replyLines >= MAX_REPLY_LINES || m_replyBytes > MAX_REPLY_BYTES) {
            m_replyTooLong = 1;
            return 0;
        }
        // Cleared so that a connection lost in the middle does not leave the class of an earlier
        // line behind as the outcome.
        m_replyClass = 0;
        if (!ReadReplyLine())
            return 0;
        const KString& line = m_lastReply;
        // "250-first" is ended by "250 done" or a bare "250"; "250-more", "226 x" and plain text
        // belong to the reply and are read past.
        if (ReplyNumber(line) == code && (line.GetLength() == 3 || line[3] == ' '))
            return 1;
    }
}

int CLineProtocolClient::SendCommand(const char* command)
{
    const bool hasCommand = command && *command;
    if (hasCommand && !SendLine(command)) {
        NoteFailure(LogText(command), m_timedOut ? DescribeLastOutcome() : KString("the command could not be sent"));
        AddToLog(LogText(command));
        AddToLog("");
        return 0;
    }
    // Class 2 alone counts as success, so 150 or 331 gives 0 here; SendCommandExpect is for those.
    // Without a command just a reply is read, such as a greeting.
    if (ReadResponse() && m_replyClass == 2)
        return 1;
    NoteFailure(hasCommand ? LogText(command) : KString("reading the server's reply"), DescribeLastOutcome());
    if (hasCommand) {
        AddToLog(LogText(command));
        AddToLog("");
    }
    return 0;
}

int CLineProtocolClient::SendCommandExpect(const char* command, int replyClass)
{
    // Unlike SendCommand this records no failure, so the caller has to call NoteFailure if it
    // wants one kept.
    if (command && *command && !SendLine(command))
        return 0;
    return ReadResponse() && m_replyClass == replyClass ? 1 : 0;
}
