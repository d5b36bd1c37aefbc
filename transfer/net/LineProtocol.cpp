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
    if (!m_lock)
        m_lock = new CLockSemaphore(m_lockName);
    CAutoLock lock(*m_lock);
    KString path = Path();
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

const char kTimeOutText[] = "421 Service unavailable: timeout reached, closing connection";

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
    if (line.GetLength() < 3)
        return 0;
    for (int i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

CLineProtocolClient::CLineProtocolClient() : m_replyClass(0), m_replyCode(0), m_connected(0), m_endOfStream(0)
{
    m_control.SetMaxLineLength(MAX_REPLY_LINE);
    m_watchdog.Start(DEFAULT_TIMEOUT_MS, &m_control);
}

CLineProtocolClient::~CLineProtocolClient()
{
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
    return text && !strpbrk(text, "\r\n") ? 1 : 0;
}

void CLineProtocolClient::AddToLog(const KString& line)
{
    // A peer that floods replies must not grow the log without end.
    if (m_replyLog.GetSize() < 4 * MAX_REPLY_LINES)
        m_replyLog.Add(line);
}

int CLineProtocolClient::Dump(int direction, const char* text, int result)
{
    return result;
}

KString CLineProtocolClient::LogText(const char* command) const
{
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
    if (m_watchdog.HasFired()) {
        m_lastReply = kTimeOutText;
        AddToLog(m_lastReply);
        *success = 0;
        MarkDead();
        return;
    }
    if (*success)
        return;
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
        m_connected = 0;
        return Dump(1, text, 0);
    }
    m_watchdog.Arm();
    int success = m_control.SendLine(text) != -1;
    m_watchdog.Disarm();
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
    m_watchdog.Arm();
    int read = m_control.ReadLine(line);
    m_watchdog.Disarm();
    int success = read == CNetworkSocket::READ_LINE_OK;
    m_endOfStream = read == CNetworkSocket::READ_LINE_END;
    if (m_endOfStream)
        errno = ECONNRESET;
    CheckConnection(&success);
    if (!success) {
        if (m_endOfStream && !line.IsEmpty())
            AddToLog(line);
        return Dump(2, line, 0);
    }
    Dump(2, line, 1);
    m_lastReply = line;
    AddToLog(line);
    if (!line.IsEmpty() && line[0] >= '1' && line[0] <= '5')
        m_replyClass = line[0] - '0';
    return 1;
}

int CLineProtocolClient::ReadResponse()
{
    m_replyClass = 0;
    m_replyCode = 0;
    if (!ReadReplyLine())
        return 0;
    KString first = m_lastReply;
    int code = ReplyNumber(first);
    if (first.GetLength() > 3 && first[3] == '-' && code) {
        for (int lines = 1;; ++lines) {
            if (lines > MAX_REPLY_LINES) {
                m_replyClass = 0;
                MarkDead();
                return 0;
            }
            m_replyClass = 0;
            if (!ReadReplyLine())
                return 0;
            const KString& line = m_lastReply;
            if (ReplyNumber(line) == code && (line.GetLength() == 3 || line[3] == ' '))
                break;
        }
    }
    m_replyCode = ReplyNumber(m_lastReply);
    return 1;
}

int CLineProtocolClient::SendCommand(const char* command)
{
    if (command && *command && !SendLine(command)) {
        AddToLog(LogText(command));
        AddToLog("");
        return 0;
    }
    if (ReadResponse() && m_replyClass == 2)
        return 1;
    if (command && *command) {
        AddToLog(LogText(command));
        AddToLog("");
    }
    return 0;
}

int CLineProtocolClient::SendCommandExpect(const char* command, int replyClass)
{
    if (command && *command && !SendLine(command))
        return 0;
    return ReadResponse() && m_replyClass == replyClass ? 1 : 0;
}
