#include "transfer/net/FTPClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/Lock.h"

const char* const CFTPclient::kCannotOpenLocal = "Cannot open the local file";
const char* const CFTPclient::kCannotSeekLocal = "Cannot seek the local file";
const char* const CFTPclient::kCannotSizeLocal = "Cannot change size of the local file";
const char* const CFTPclient::kNoSSL = "Can't establish SSL connection";

namespace {

// Seconds the explicit-TLS modes wait for a plain greeting before taking the
// server for one that waits for the client's handshake (implicit TLS).
const int kGreetingWaitMs = 15000;
// Size of one data piece.
const int kPiece = 65536;

// ---- the protocol trace ----

CProtocolTrace g_trace("ftplog.txt", "FTPClientDumpLock", false);

// "a,b,c,d,p1,p2" of a PASV reply: six numbers 0-255. false otherwise.
bool ParsePassiveNumbers(const KString& reply, int numbers[6])
{
    int open = reply.Find('(');
    int close = open >= 0 ? reply.Find(')', open) : -1;
    if (open < 0 || close < 0)
        return false;
    KString inner = reply.Mid(open + 1, close - open - 1);
    KStringArray parts;
    inner.Split(parts, ',');
    if (parts.GetSize() != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        KString p = parts[i];
        p.TrimLeft();
        p.TrimRight();
        if (p.IsEmpty() || p.GetLength() > 3 || !p.IsNumber())
            return false;
        numbers[i] = atoi(p);
        if (numbers[i] < 0 || numbers[i] > 255)
            return false;
    }
    return true;
}

}  // namespace

int CFTPclient::CFileInfo::CompareDirsFirst(const CFileInfo* a, const CFileInfo* b)
{
    if (a->folder != b->folder)
        return a->folder ? -1 : 1;
    return StringCompareNoCase(a->name, b->name);
}

CFTPclient::CFTPclient() : m_homeFolder("/"), m_passive(0), m_compressedListing(-1), m_tlsMode(TLS_NONE)
{
    if (GetTimeOutOverrideMs() > 0)
        SetTimeOutMs(GetTimeOutOverrideMs());
}

int CFTPclient::GetTimeOutOverrideMs()
{
    static const int value = [] {
        const char* text = getenv("BACKUP_FTP_TIMEOUT_MS");
        if (!text || !*text)
            return 0;
        char* end = nullptr;
        unsigned long number = strtoul(text, &end, 10);
        return end && *end == '\0' && number > 0 && number <= 0x7fffffffUL ? int(number) : 0;
    }();
    return value;
}

int CFTPclient::LowSpeedWindowMs(const CFTPTransferInfo& info)
{
    if (GetTimeOutOverrideMs() > 0)
        return GetTimeOutOverrideMs();
    if (info.timeoutMs > 0)
        return info.timeoutMs;
    return CFTPTransferInfo::LOW_SPEED_SECONDS * 1000;
}

int CFTPclient::WholeLimitMs(const CFTPTransferInfo& info)
{
    if (info.seconds <= 0)
        return 0;
    // A shortened window shortens the whole limit by as much.
    const int64_t ratio = CFTPTransferInfo::LISTING_SECONDS / CFTPTransferInfo::LOW_SPEED_SECONDS;
    int64_t ms = GetTimeOutOverrideMs() > 0 ? ratio * GetTimeOutOverrideMs()
                 : info.timeoutMs > 0       ? ratio * info.timeoutMs
                                            : int64_t(info.seconds) * 1000;
    return ms > 0x7fffffff ? 0x7fffffff : int(ms);
}

CFTPclient::~CFTPclient()
{
    Disconnect();
}

void CFTPclient::SetDumpFolder(const char* folder)
{
    g_trace.SetFolder(folder);
}

int CFTPclient::Dump(int direction, const char* text, int result)
{
    KString shown = direction == 1 ? LogText(text) : KString(text ? text : "");
    return g_trace.Write(direction, shown, result);
}

// ---- connection ----

int CFTPclient::OpenControlConnection(const KString& host, int port)
{
    m_tlsMode = TLS_NONE;
    m_tlsRefused = 0;
    KString target = host;
    int open = target.Find('(');
    if (open >= 0) {
        KString marker = target.Mid(open);
        if (StringCompareNoCase(marker, "(ctrl)") == 0)
            m_tlsMode = TLS_CONTROL;
        else if (StringCompareNoCase(marker, "(both)") == 0)
            m_tlsMode = TLS_CONTROL_AND_DATA;
        if (m_tlsMode != TLS_NONE)
            target = target.Left(open);
    }
    m_watchdog.Arm();
    int connected = m_control.Connect(target, port);
    int connectError = errno;
    m_watchdog.Disarm();
    if (!connected || m_watchdog.HasFired()) {
        KString step;
        step.Format("connecting to %s port %d", target.GetText(), port);
        // A refused or unreachable server costs a run as a time-out does:
        // one that is gone for good must not be asked again and again.
        if (m_watchdog.HasFired())
            NoteTimeOut();
        else
            NoteUnreachable();
        NoteFailure(step, m_watchdog.HasFired() ? WithinTimeOut("no connection", GetTimeOutMs())
                                                : m_control.DescribeConnectError(connectError));
        m_control.Close();
        return 0;
    }
    if (m_tlsMode == TLS_NONE) {
        if (SendCommand(""))
            return 1;
        m_failure.Empty();
        NoteFailure("the server's greeting", DescribeLastOutcome());
        return 0;
    }

    // A shortened control time-out shortens this wait too.
    int wait = GetTimeOutMs() > 0 && GetTimeOutMs() < kGreetingWaitMs ? GetTimeOutMs() : kGreetingWaitMs;
    int readable = 0;
    m_control.WaitForEvents(wait, &readable, nullptr, nullptr);
    if (!readable) {
        // Implicit TLS: the server waits for our handshake first.
        if (!SecureControlConnection())
            return 0;
        if (!SendCommand(""))
            return 0;
        return ProtectDataConnections();
    }
    if (!SendCommand(""))
        return 0;
    if (!SendCommand("AUTH TLS")) {
        // The server's refusal: it will not take TLS in a moment either.
        m_tlsRefused = m_replyClass == 5;
        return 0;
    }
    if (!SecureControlConnection())
        return 0;
    return ProtectDataConnections();
}

int CFTPclient::SecureControlConnection()
{
    m_watchdog.Arm();
    int secured = m_control.StartSSL();
    m_watchdog.Disarm();
    if (secured && !m_watchdog.HasFired())
        return 1;
    // A handshake the server never ends is a time-out like any other.
    if (m_watchdog.HasFired())
        NoteTimeOut();
    NoteFailure("the TLS handshake of the control connection",
                m_watchdog.HasFired() ? WithinTimeOut("not finished", GetTimeOutMs()) : KString(kNoSSL));
    m_replyLog.Add(kNoSSL);
    MarkDead();
    return 0;
}

KString CFTPclient::WithinTimeOut(const char* what, int ms)
{
    KString text;
    text.Format("%s within %d s (time-out)", what, (ms + 999) / 1000);
    return text;
}

// The data connections' protection level; PBSZ's answer does not matter.
int CFTPclient::ProtectDataConnections()
{
    SendCommand("PBSZ 0");
    if (SendCommand(m_tlsMode == TLS_CONTROL ? "PROT C" : "PROT P"))
        return 1;
    m_tlsRefused = m_replyClass == 5;
    return 0;
}

void CFTPclient::Disconnect()
{
    if (m_control.IsOpen())
        SendLine("QUIT");
    m_control.Close();
    m_connected = 0;
    m_homeFolder.Empty();
}

void CFTPclient::CloseConnection()
{
    m_control.Close();
}

int CFTPclient::IsConnected()
{
    if (!m_control.IsOpen()) {
        m_connected = 0;
        return 0;
    }
    SendCommand("PWD");
    return m_connected;
}

// ---- single commands ----

int CFTPclient::ChangeDir(const char* path, int create)
{
    KString command = KString("CWD ") + (path ? path : "");
    if (SendCommand(command))
        return 1;
    if (!create)
        return 0;
    MakeDirPath(path);
    return SendCommand(command);
}

int CFTPclient::MakeDir(const char* name)
{
    KString command = KString("MKD ") + (name ? name : "");
    if (SendCommand(command))
        return 1;
    return SendCommand("X" + command);
}

int CFTPclient::MakeDirPath(const char* path)
{
    if (!path || path[0] != '/')
        return MakeDir(path);
    KStringArray parts;
    KString(path).Split(parts, '/');
    KString sofar;
    int result = 0;
    for (int i = 0; i < parts.GetSize(); ++i) {
        if (parts[i].IsEmpty())
            continue;
        sofar += "/";
        sofar += parts[i];
        result = MakeDir(sofar);
    }
    return result;
}

KString CFTPclient::GetCurrentDir()
{
    if (!SendCommand("PWD"))
        return KString();
    const KString& reply = m_lastReply;
    int open = reply.Find('"');
    if (open < 0)
        return KString();
    KString folder;
    bool closed = false;
    for (int i = open + 1; i < reply.GetLength(); ++i) {
        if (reply[i] == '"') {
            if (i + 1 < reply.GetLength() && reply[i + 1] == '"') {
                folder += '"';
                ++i;
                continue;
            }
            closed = true;
            break;
        }
        folder += reply[i];
    }
    if (!closed)
        return KString();
    folder.AddTrailingSlash();
    return folder.IsEmpty() ? KString("/") : folder;
}

int CFTPclient::Rename(const char* from, const char* to)
{
    if (!SendCommandExpect(KString("RNFR ") + (from ? from : ""), 3))
        return 0;
    return SendCommand(KString("RNTO ") + (to ? to : ""));
}

int CFTPclient::DeleteFile(const char* name)
{
    return SendCommand(KString("DELE ") + (name ? name : ""));
}

int CFTPclient::RemoveDir(const char* name)
{
    KString command = KString("RMD ") + (name ? name : "");
    if (SendCommand(command))
        return 1;
    return SendCommand("X" + command);
}

// ---- transfers ----

int CFTPclient::OpenDataPassive(CNetworkSocket& data, KString* host, int* port)
{
    if (!SendCommand("PASV"))
        return 0;
    int n[6];
    if (!ParsePassiveNumbers(m_lastReply, n) || n[4] * 256 + n[5] == 0) {
        AddNote("The server's PASV reply holds no valid address");
        NoteFailure("PASV", "the reply holds no valid address and port: " + m_lastReply);
        return 0;
    }
    *port = n[4] * 256 + n[5];
    // The data connection goes to the server we already talk to, whatever
    // address the reply names (another host, or a private address behind
    // a NAT).
    if (!m_control.GetLocalAddress(host, nullptr, 0)) {
        NoteFailure("PASV", "the control connection's peer address is unknown");
        return 0;
    }
    KString named;
    named.Format("%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
    if (named != *host && named != "0.0.0.0")
        Dump(2, "(the PASV reply names " + named + "; the data connection goes to " + *host + ")", 1);
    return 1;
}

int CFTPclient::PrepareActive(CNetworkSocket& listener)
{
    KString address;
    if (!m_control.GetLocalAddress(&address, nullptr, 1) || address.Find(':') >= 0)
        return 0;
    unsigned port = 0;
    if (!listener.Listen(0, 128) || !listener.GetLocalAddress(nullptr, &port, 1)) {
        NoteFailure("PORT", "no local port to listen at: " + GetErrorText(errno));
        return 0;
    }
    address.Replace(".", ",");
    KString command;
    command.Format("PORT %s,%u,%u", address.GetText(), port / 256, port % 256);
    return SendCommand(command);
}

int CFTPclient::ProbeCompressedListing()
{
    const char* probe = "ZLIB_LIST_SUPPORT";
    if (!SendLine(probe))
        return 0;
    int wait = GetTimeOutMs() > 0 && GetTimeOutMs() < kProbeWaitMs ? GetTimeOutMs() : kProbeWaitMs;
    int readable = 0, error = 0;
    if (m_control.WaitForEvents(wait, &readable, nullptr, &error) && (readable || error))
        return ReadResponse() && m_replyClass == 2 ? 1 : 0;
    m_replyLog.Add(KString(probe) + ": no answer; listings are not compressed");
    // A NOOP pairs commands and replies again: its reply ends the wait,
    // and a late answer to the probe that came with it is read as well.
    if (!SendLine("NOOP") || !ReadResponse())
        return 0;
    while (m_control.WaitForEvents(200, &readable, nullptr, &error) && readable && ReadResponse()) {
    }
    return 0;
}

int CFTPclient::Transfer(const char* remoteName, const char* localPath, CFTPTransferInfo* info)
{
    const int mode = info->mode;
    const bool listing = mode >= CFTPTransferInfo::MODE_NLST;
    m_listingRefused = 0;
    if (mode == CFTPTransferInfo::MODE_ZLIB_LIST && !ProbeCompressedListing())
        return 0;
    static const char* const kCommands[] = {"STOR", "RETR", "NLST", "LIST", "ZLIB_LIST"};
    KString command = kCommands[mode];
    if (remoteName && *remoteName) {
        command += " ";
        command += remoteName;
    }
    int flags = mode == CFTPTransferInfo::MODE_STOR ? O_RDONLY : (O_RDWR | O_CREAT);
    CFd local(localPath ? ::open(localPath, flags | O_CLOEXEC, 0600) : -1);
    if (!local.IsOpen()) {
        NoteFailure(KString(kCannotOpenLocal) + " " + (localPath ? localPath : ""), GetErrorText(errno));
        m_replyLog.Add(kCannotOpenLocal);
        return 0;
    }
    const int fd = local.Get();
    uint64_t offset = info->offset;
    if (offset == CFTPTransferInfo::OFFSET_FROM_LOCAL_END) {
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) {
            NoteFailure(kCannotSeekLocal, GetErrorText(errno));
            m_replyLog.Add(kCannotSeekLocal);
            return 0;
        }
        offset = uint64_t(end);
    }
    if (::lseek(fd, off_t(offset), SEEK_SET) < 0) {
        NoteFailure(kCannotSeekLocal, GetErrorText(errno));
        m_replyLog.Add(kCannotSeekLocal);
        return 0;
    }
    if (mode != CFTPTransferInfo::MODE_STOR && SetFileSizeFd(fd, int64_t(offset)) != 0) {
        NoteFailure(kCannotSizeLocal, GetErrorText(errno));
        m_replyLog.Add(kCannotSizeLocal);
        return 0;
    }
    if (!SendCommand("TYPE I"))
        return 0;

    CNetworkSocket data;
    CNetworkSocket listener;
    KString dataHost;
    int dataPort = 0;
    if (m_passive ? !OpenDataPassive(data, &dataHost, &dataPort) : !PrepareActive(listener))
        return 0;
    KString rest;
    rest.Format("REST %I64u", offset);
    if (!SendLine(rest) || !ReadResponse()) {
        NoteFailure(rest, DescribeLastOutcome());
        return 0;
    }
    if (offset != 0 && m_replyClass != 3) {
        NoteFailure(rest, DescribeLastOutcome());
        return 0;
    }
    if (!SendLine(command)) {
        NoteFailure(LogText(command), DescribeLastOutcome());
        return 0;
    }

    // The data connection, under a guard of its own: a connect to a host
    // that never answers would outlast the control connection's guard.
    CSocketWatchdog dataGuard;
    dataGuard.Start(GetTimeOutMs(), &data);
    int dataOpen;
    int dataError = 0;
    int replied = 0;  // the command's preliminary reply (1xx) is read
    if (m_passive) {
        dataGuard.Arm();
        dataOpen = data.Connect(dataHost, dataPort);
        dataError = dataGuard.HasFired() ? ETIMEDOUT : errno;
        dataGuard.Disarm();
        if (dataGuard.HasFired())
            dataOpen = 0;
    } else {
        int waited = AwaitDataConnection(listener, data, &replied);
        dataError = waited == DATA_TIMED_OUT ? ETIMEDOUT : errno;
        dataOpen = waited == DATA_CONNECTED;
        if (waited == DATA_ANSWERED || waited == DATA_NO_REPLY) {
            // The server's reply (a refusal such as "553 Could not create
            // file.") or the lack of one is the cause; a reply read whole
            // leaves the connection in step for the next command.
            m_listingRefused = listing && waited == DATA_ANSWERED && m_replyClass == 5;
            NoteFailure(LogText(command), DescribeLastOutcome());
            return 0;
        }
    }
    listener.Close();
    if (!dataOpen) {
        KString step;
        if (m_passive)
            step.Format("%s: the data connection to %s port %d", LogText(command).GetText(), dataHost.GetText(),
                        dataPort);
        else
            step.Format("%s: the server's data connection", LogText(command).GetText());
        if (dataError == ETIMEDOUT) {
            // Counted, and the connection is given up: the server's reply
            // to a data connection that never came would cost another wait.
            NoteTimeOut();
            KString cause = WithinTimeOut("no connection", GetTimeOutMs());
            if (!m_passive && !replied)
                cause += ", and no reply to the command";
            NoteFailure(step, cause);
            m_lastReply = TimeOutText();
            AddNote(step + ": " + cause);
            MarkDead();
            return 0;
        }
        NoteFailure(step, GetErrorText(dataError ? dataError : ECONNREFUSED));
    }
    int secured = 1;
    if (dataOpen && m_tlsMode == TLS_CONTROL_AND_DATA) {
        dataGuard.Arm();
        secured = data.StartSSL(&m_control);
        dataGuard.Disarm();
        if (dataGuard.HasFired()) {
            NoteTimeOut();
            NoteFailure(LogText(command) + ": the TLS handshake of the data connection",
                        WithinTimeOut("not finished", GetTimeOutMs()));
            m_replyLog.Add(kNoSSL);
            data.Close();
            MarkDead();
            return 0;
        }
    }
    if (!secured) {
        NoteFailure(LogText(command), kNoSSL);
        m_replyLog.Add(kNoSSL);
        data.Close();
        ReadResponse();
        return 0;
    }
    if (!replied && (!ReadResponse() || m_replyClass != 1)) {
        m_listingRefused = listing && m_replyClass == 5;
        NoteFailure(LogText(command), DescribeLastOutcome());
        return 0;
    }
    if (!dataOpen) {
        AddNote(m_failure);
        return 0;
    }
    dataGuard.Stop();
    int moved = MoveData(fd, data, LogText(command), remoteName, localPath, info);
    int closeFailed = !local.Close();
    data.Close();
    if (moved < 0) {
        // The server stalled: its final reply would only cost another
        // time-out, and a reply left unread would answer the next command.
        MarkDead();
        return 0;
    }
    // The final reply comes also after a failed or cancelled transfer; read
    // it so that the next command meets its own reply.
    int finished = ReadResponse() && m_replyClass == 2;
    // A listing the server says it could not make is none, whatever class
    // its reply has: the entries it sent (mostly none) are not the folder's.
    if (listing && (m_replyClass == 5 || (finished && SaysListingFailed(m_lastReply)))) {
        finished = 0;
        m_listingRefused = 1;
    }
    if (!finished)
        NoteFailure(LogText(command) + " (end of the transfer)", DescribeLastOutcome());
    if (closeFailed)
        NoteFailure(KString("Writing ") + (localPath ? localPath : ""), GetErrorText(errno));
    return moved && finished && !closeFailed ? 1 : 0;
}

int CFTPclient::SaysListingFailed(const char* reply)
{
    static const char* const kFailureWords[] = {"fail", "cannot", "can't", "could not", "unable", "denied"};
    KString text(reply ? reply : "");
    text.MakeLower();
    for (const char* word : kFailureWords) {
        if (text.Find(word) >= 0)
            return 1;
    }
    return 0;
}

int CFTPclient::AwaitDataConnection(CNetworkSocket& listener, CNetworkSocket& data, int* replied)
{
    const int64_t deadline = GetTimeOutMs() > 0 ? GetMonotonicMs() + GetTimeOutMs() : -1;
    for (;;) {
        const int left = deadline < 0 ? -1 : int(std::max<int64_t>(0, deadline - GetMonotonicMs()));
        int answered = 0;
        int accepted = listener.AcceptOrInput(m_control, &answered, left);
        if (accepted != -1) {
            data.Attach(accepted);
            return DATA_CONNECTED;
        }
        if (!answered)
            return errno == ETIMEDOUT ? DATA_TIMED_OUT : DATA_FAILED;
        if (!ReadResponse())
            return DATA_NO_REPLY;
        // Servers that say "150" before they connect: the connection is
        // still to come.
        if (m_replyClass == 1) {
            *replied = 1;
            continue;
        }
        return DATA_ANSWERED;
    }
}

// 1 at the end of the data, 0 on a failure, -1 when the low-speed rule or
// the whole limit ended the transfer.
int CFTPclient::MoveData(int localFd, CNetworkSocket& data, const KString& step, const char* remoteName,
                         const char* localPath, CFTPTransferInfo* info)
{
    struct stat st;
    uint64_t localSize = ::fstat(localFd, &st) == 0 ? uint64_t(st.st_size) : 0;
    const bool upload = info->mode == CFTPTransferInfo::MODE_STOR;
    const int windowMs = LowSpeedWindowMs(*info);
    const int wholeMs = WholeLimitMs(*info);
    // A transfer that moves steadily takes as long as it needs; one that
    // stalls or trickles ends.
    CLowSpeedGuard lowSpeed;
    lowSpeed.Start(&data, CFTPTransferInfo::LOW_SPEED_BYTES, windowMs, upload);
    CSocketWatchdog whole;
    if (wholeMs > 0) {
        whole.Start(wholeMs, &data);
        whole.Arm();
    }
    const int64_t started = GetMonotonicMs();
    uint64_t done = 0;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    for (;;) {
        int ok;
        int64_t n;
        int error = 0;
        bool tooMuch = false;
        if (upload) {
            n = ReadSome(localFd, piece.get(), kPiece);
            ok = n >= 0 && (n == 0 || data.Send(piece.get(), int(n)) == int(n));
        } else {
            n = data.Receive(piece.get(), kPiece);
            // What goes beyond the bound is never written.
            tooMuch = n > 0 && uint64_t(n) > info->maxBytes - std::min(info->maxBytes, done);
            ok = n >= 0 && !tooMuch && (n == 0 || WriteFully(localFd, piece.get(), uint64_t(n)));
        }
        if (!ok)
            error = errno;
        if (lowSpeed.HasFired() || whole.HasFired()) {
            const int64_t seconds = (GetMonotonicMs() - started + 500) / 1000;
            KString cause;
            if (lowSpeed.HasFired())
                cause.Format("the low-speed rule: fewer than %I64u bytes moved in %d s (time-out); %I64u in the last "
                             "%d s, %I64u in all in %I64d s",
                             CFTPTransferInfo::LOW_SPEED_BYTES, (windowMs + 999) / 1000,
                             lowSpeed.GetBytesInLastWindow(), (windowMs + 999) / 1000, done, seconds);
            else
                cause.Format("not finished within %d s (time-out); %I64u bytes moved", (wholeMs + 999) / 1000,
                             done);
            NoteFailure(step, cause);
            NoteTimeOut();
            m_lastReply = TimeOutText();
            m_replyLog.Add(m_lastReply);
            return -1;
        }
        if (!ok) {
            KString cause;
            if (tooMuch)
                cause.Format("the server sent more than %I64u bytes", info->maxBytes);
            else
                cause.Format("the data connection failed after %I64u bytes: %s", done,
                             GetErrorText(error ? error : EIO).GetText());
            NoteFailure(step, cause);
            return 0;
        }
        // An upload ends when the server has every byte, not when the last
        // one reached the local buffers: on a slow link they hold minutes
        // of it, and the server's final reply would come only after them.
        if (n == 0 && (!upload || lowSpeed.WaitUntilSent(m_control.GetDescriptor())))
            return 1;
        if (n == 0)
            continue;
        done += uint64_t(n);
        lowSpeed.AddBytes(uint64_t(n));
        if (info->progress && !info->progress(info->userData, remoteName, localPath, localSize, done)) {
            NoteFailure(step, "cancelled");
            m_replyLog.Add("The transfer was cancelled");
            return 0;
        }
    }
}
