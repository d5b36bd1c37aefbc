#include "transfer/storages/NetworkTape.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "devices/scsi/ASPIAPI.h"
#include "foundation/ControlChars.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "transfer/net/NetworkServer.h"
#include "transfer/storages/SharedTapeUnits.h"

namespace {

void PutStatus(unsigned char* out, int32_t status)
{
    uint32_t value = (uint32_t)status;
    for (int i = 0; i < 4; i++)
        out[i] = (unsigned char)(value >> (8 * i));
}

int32_t GetStatusWord(const unsigned char* in)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; i++)
        value |= (uint32_t)in[i] << (8 * i);
    return (int32_t)value;
}

}  // namespace

namespace {

// One line of the tape server's log on its standard output, whole even when
// several connections log at once. The unit names come from the clients:
// their control characters are written escaped.
template <typename... Args>
void TapeServerLog(int textId, const Args&... args)
{
    static std::mutex lock;
    KString line;
    line.Format(CVXConfDatabase::GetText(textId), args...);
    line = EscapeControlCharacters(line.GetText());
    std::lock_guard<std::mutex> guard(lock);
    fprintf(stdout, "%s\n", line.GetText());
    fflush(stdout);
}

}  // namespace

void EnableTapeKeepalive(int descriptor)
{
    int on = 1, idle = 60, interval = 10, count = 6;
    setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// ---------------------------------------------------------------- client

CBackupStorageNetworkTape::CBackupStorageNetworkTape(const CBackupStorageInfo& description)
    : CBaseBackupStorageTape(description)
{
}

CBackupStorageNetworkTape::~CBackupStorageNetworkTape()
{
    // Closing sends requests: it must happen while the socket still exists.
    Close();
}

namespace {

// SCSI operation codes of the drive commands the server runs.
enum : uint8_t {
    kScsiRewind = 0x01,
    kScsiFormat = 0x04,
    kScsiRead = 0x08,
    kScsiWrite = 0x0A,
    kScsiWriteFilemarks = 0x10,
    kScsiSpace = 0x11,
    kScsiModeSelect = 0x15,
    kScsiErase = 0x19,
    kScsiModeSense = 0x1A,
    kScsiLoadUnload = 0x1B,
};

// The drive commands behind each request on the server's local drive
// (CBackupStorageASPITape): ERASE, FORMAT and TENSION rewind after their
// work, LOAD rewinds after loading, UNLOAD rewinds twice (the release and
// the unload), LOGIN opens the unit as a local backup does.
struct TapeRequestCommands {
    const char* request;
    std::vector<uint8_t> commands;
};

const TapeRequestCommands kTapeRequestCommands[] = {
    {"LOGIN",
     {kScsiModeSense, kScsiModeSelect, kScsiLoadUnload, kScsiRewind, kScsiModeSense, kScsiRewind, kScsiRead,
      kScsiRewind}},
    {"LOAD", {kScsiLoadUnload, kScsiRewind}},
    {"UNLOAD", {kScsiRewind, kScsiRewind}},
    {"TENSION", {kScsiLoadUnload, kScsiRewind}},
    {"ERASE", {kScsiErase, kScsiRewind}},
    {"FORMAT", {kScsiFormat, kScsiRewind}},
    {"MOVE_TO_BEGIN", {kScsiRewind}},
    {"MOVE_TO_END", {kScsiSpace}},
    {"MOVE_FILEMARKS", {kScsiSpace}},
    {"WRITE_FILEMARK", {kScsiWriteFilemarks}},
    {"WRITE", {kScsiWrite}},
    {"READ", {kScsiRead}},
};

}  // namespace

int GetTapeRequestTimeoutMs(const std::string& request)
{
    const char* forced = getenv("BACKUP_TAPE_TIMEOUT_MS");
    if (forced && *forced) {
        char* end = nullptr;
        long value = strtol(forced, &end, 10);
        if (end && *end == '\0' && value > 0 && value <= 24L * 3600 * 1000)
            return (int)value;
    }
    std::string name = request.substr(0, request.find('|'));
    if (name == "CONNECT")
        return kTapeConnectTimeoutMs;
    // Requests of no list of their own ask the drive for its settings or
    // state: one quick command.
    std::vector<uint8_t> commands = {kScsiModeSense};
    for (const TapeRequestCommands& entry : kTapeRequestCommands)
        if (name == entry.request)
            commands = entry.commands;
    uint64_t total = 0;
    for (uint8_t opcode : commands)
        total += GetCommandTimeoutMs(opcode);
    return (int)std::min<uint64_t>(total, INT32_MAX);
}

int CBackupStorageNetworkTape::GetPort() const
{
    return TapeDevicePort > 0 && TapeDevicePort <= 65535 ? TapeDevicePort : kTapeDefaultPort;
}

int CBackupStorageNetworkTape::OpenDevice(KStringArray& errors)
{
    m_DeviceOpen = 0;
    m_TimedOut = 0;
    if (TapeDeviceHost.Find("(ssl)") >= 0) {
        errors.Add("The network tape server does not speak TLS: remove \"(ssl)\" from the tape host name.");
        return 0;
    }
    if (!m_Watchdog.Start(GetTapeRequestTimeoutMs("CONNECT"), &m_Socket)) {
        errors.Add(GetErrorText(EAGAIN).GetText());
        return 0;
    }
    // The connect is bounded as a request is.
    ArmFor("CONNECT");
    int connected = m_Socket.Connect(TapeDeviceHost.GetText(), GetPort());
    int reason = errno;
    m_Watchdog.Disarm();
    if (!connected) {
        // The server, its port and why it could not be reached (refused,
        // no route, a name that does not resolve, no answer in time).
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_TAPE_SERVER_UNREACHABLE), TapeDeviceHost.GetText(), GetPort(),
                    (m_Watchdog.HasFired() ? GetDeviceErrorText(ETIMEDOUT) : m_Socket.DescribeConnectError(reason))
                        .GetText());
        errors.Add(text.GetText());
        CloseDevice();
        return 0;
    }
    EnableTapeKeepalive(m_Socket.GetDescriptor());
    int status = NetworkTapeRequest(std::string("LOGIN|") + TapeDeviceName.GetText() + "|" + TapeDevicePswd.GetText());
    if (status != 0) {
        KString text;
        if (status == kTapeResultLoginRefused)
            text.Format(CVXConfDatabase::GetText(TXT_TAPE_SERVER_WRONG_PASSWORD), TapeDeviceHost.GetText(), GetPort(),
                        TapeDeviceName.GetText());
        else if (status == kTapeResultNotOpen)
            text.Format(CVXConfDatabase::GetText(TXT_TAPE_SERVER_UNIT_IN_USE), TapeDeviceName.GetText(),
                        TapeDeviceHost.GetText(), GetPort());
        else
            text = GetDeviceErrorText(status);
        errors.Add(text.GetText());
        CloseDevice();
        return 0;
    }
    m_DeviceOpen = 1;
    ReportStatusId(TXT_TAPE_LOADING);
    return 1;
}

void CBackupStorageNetworkTape::CloseDevice()
{
    m_Watchdog.Stop();
    m_Socket.Close();
    m_DeviceOpen = 0;
}

KString CBackupStorageNetworkTape::GetDeviceErrorText(int error)
{
    if (!m_TimedOut && error != ETIMEDOUT)
        return CBaseBackupStorageTape::GetDeviceErrorText(error);
    KString text;
    unsigned seconds = (unsigned)((m_Watchdog.GetTimeOutMs() + 999) / 1000);
    text.Format(CVXConfDatabase::GetText(TXT_TAPE_SERVER_NO_ANSWER), TapeDeviceHost.GetText(), GetPort(), seconds);
    return text;
}

void CBackupStorageNetworkTape::ArmFor(const std::string& command)
{
    m_Watchdog.SetTimeOutMs(GetTapeRequestTimeoutMs(command));
    m_Watchdog.Arm();
}

int CBackupStorageNetworkTape::Fail()
{
    m_Socket.Close();
    if (m_Watchdog.HasFired()) {
        m_TimedOut = 1;
        return ETIMEDOUT;
    }
    return kTapeResultMalformed;
}

int CBackupStorageNetworkTape::NetworkTapeRequest(const std::string& command, const void* payload,
                                                  uint32_t payloadLength, void* reply, unsigned replyLength)
{
    if (!m_Socket.IsOpen())
        return m_TimedOut ? ETIMEDOUT : kTapeResultMalformed;
    ArmFor(command);
    int status = Exchange(command, payload, payloadLength, reply, replyLength);
    m_Watchdog.Disarm();
    return status;
}

int CBackupStorageNetworkTape::Exchange(const std::string& command, const void* payload, uint32_t payloadLength,
                                        void* reply, unsigned replyLength)
{
    std::string line = BuildTapeRequestLine(payloadLength, command);
    if (m_Socket.Send(line.data(), (int)line.size()) != (int)line.size())
        return Fail();
    if (payload && payloadLength > 0 &&
        m_Socket.Send((const char*)payload, (int)payloadLength) != (int)payloadLength)
        return Fail();
    unsigned char word[4];
    if (!m_Socket.ReceiveExact(word, 4))
        return Fail();
    int32_t status = GetStatusWord(word);
    if (status == 0 && reply && replyLength > 0 && !m_Socket.ReceiveExact(reply, replyLength))
        return Fail();
    return status;
}

int CBackupStorageNetworkTape::LoadMedia(KStringArray& errors)
{
    int status = NetworkTapeRequest("LOAD");
    if (status != 0)
        errors.Add(GetDeviceErrorText(status).GetText());
    return status;
}

int CBackupStorageNetworkTape::WriteData(const void* data, int length)
{
    // The server takes whole blocks up to its payload cap per request.
    const char* at = (const char*)data;
    while (length > 0) {
        int piece = length > (int)kTapeMaxPayload ? (int)kTapeMaxPayload : length;
        int status = NetworkTapeRequest("WRITE", at, (uint32_t)piece);
        if (status != 1) {
            // A server that can tell answers a full tape with 28; 0 and
            // anything else is a failed write.
            m_WriteError = status == ENOSPC || status == ETIMEDOUT ? status : 5;
            return 0;
        }
        at += piece;
        length -= piece;
    }
    return 1;
}

int CBackupStorageNetworkTape::ReadData(void* buffer, int size, int* filemarkHit, int* endHit)
{
    if (size <= 0)
        return -1;
    if (size > (int)kTapeMaxReadBytes)
        size = (int)kTapeMaxReadBytes;
    if (!m_Socket.IsOpen())
        return -1;
    // The flags and the data are part of the answer: one deadline for all.
    std::string command = "READ|" + std::to_string(size);
    ArmFor(command);
    int status = Exchange(command, nullptr, 0, nullptr, 0);
    unsigned char flags[8];
    // Only a count the request allows is a count; anything else is a failure.
    bool ok = status >= 0 && status <= size;
    if (ok && (!m_Socket.ReceiveExact(flags, 8) || (status > 0 && !m_Socket.ReceiveExact(buffer, (unsigned)status)))) {
        Fail();
        ok = false;
    }
    m_Watchdog.Disarm();
    if (!ok)
        return -1;
    *filemarkHit = GetStatusWord(flags);
    *endHit = GetStatusWord(flags + 4);
    m_AtFileStart = *filemarkHit;
    return status;
}

int CBackupStorageNetworkTape::GetMediaInfo(TapeMediaInfo* info)
{
    unsigned char bytes[kTapeMediaInfoSize];
    int status = NetworkTapeRequest("GET_MEDIA_INFO", nullptr, 0, bytes, sizeof bytes);
    if (status == 0)
        GetTapeMediaInfo(bytes, info);
    return status;
}

int CBackupStorageNetworkTape::GetDriveInfo()
{
    unsigned char bytes[kTapeDriveInfoSize];
    int status = NetworkTapeRequest("GET_DRIVE_INFO", nullptr, 0, bytes, sizeof bytes);
    if (status == 0)
        GetTapeWords(bytes, m_DriveInfo.words, kTapeDriveInfoWords);
    return status;
}

int CBackupStorageNetworkTape::SetDriveInfo(const TapeDriveSettings* settings)
{
    unsigned char bytes[kTapeSettingsPayload];
    PutTapeWords(bytes, settings->words, kTapeDriveSettingsWords);
    return NetworkTapeRequest("SET_DRIVE_INFO", bytes, sizeof bytes);
}

// ---------------------------------------------------------------- server

namespace {

// The server's connections that have not logged in, oldest first. The
// server thread cap alone would let a crowd of silent connections keep
// every client out; past kTapeServerMaxIdleConnections the oldest of them
// is aborted (its own thread then ends and closes it), and so is the oldest
// of an address that has more than kTapeServerMaxIdlePerAddress: one
// address never fills the list, so another one still gets in at once.
// A connection that has not logged in by its deadline (kTapeLoginIdleMs
// after it was accepted, whatever it sends meanwhile: trickled bytes,
// requests refused before login, wrong LOGINs) is aborted by the reaper
// thread. Sockets are aborted only under the lock and leave the list under
// it before they are closed, so a socket is never touched after its thread
// let it go. A connection leaves the list only while its right LOGIN opens
// the unit, so that opening is never cut short.
class CIdleTapeConnections {
public:
    // Never destroyed: connection threads may outlive the server and run
    // while the process exits; the reaper runs as long as the process.
    static CIdleTapeConnections& Get()
    {
        static CIdleTapeConnections* connections = new CIdleTapeConnections;
        return *connections;
    }
    // Adds socket (of the client address peer) as the newest, to be aborted
    // at deadlineMs (monotonic); nothing when it is listed already. Past
    // either cap (the address's, then the list's) the oldest one that has
    // no request waiting goes (a client that sent its LOGIN a moment ago is
    // kept while its thread gets to it); the oldest of all when every one
    // has.
    void Add(CNetworkSocket* socket, const std::string& peer, int64_t deadlineMs)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_reaperStarted) {
            m_reaperStarted = true;
            std::thread(&CIdleTapeConnections::Reap, this).detach();
        }
        int fromPeer = 0;
        for (const Entry& entry : m_waiting) {
            if (entry.socket == socket)
                return;
            fromPeer += entry.peer == peer ? 1 : 0;
        }
        m_waiting.push_back({socket, peer, deadlineMs});
        m_changed.notify_all();
        if (fromPeer + 1 > kTapeServerMaxIdlePerAddress)
            AbortOldest(&peer);
        while ((int)m_waiting.size() > kTapeServerMaxIdleConnections)
            AbortOldest(nullptr);
    }
    // true when socket was listed (and is no longer): its deadline had not
    // come and no newcomer had pushed it out.
    bool Remove(CNetworkSocket* socket)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t before = m_waiting.size();
        m_waiting.remove_if([socket](const Entry& entry) { return entry.socket == socket; });
        return m_waiting.size() != before;
    }

private:
    struct Entry {
        CNetworkSocket* socket;
        std::string peer;
        int64_t deadlineMs;
    };

    // The descriptor stays open while the socket is listed.
    static bool HasRequestWaiting(CNetworkSocket* socket)
    {
        pollfd p = {socket->GetDescriptor(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }

    // Aborts and unlists the oldest connection (of the address peer, or of
    // all when null) that has no request waiting, else the oldest of them.
    void AbortOldest(const std::string* peer)
    {
        auto victim = m_waiting.end();
        for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
            if (peer && it->peer != *peer)
                continue;
            if (victim == m_waiting.end())
                victim = it;
            if (!HasRequestWaiting(it->socket)) {
                victim = it;
                break;
            }
        }
        if (victim == m_waiting.end())
            return;
        victim->socket->Abort();
        m_waiting.erase(victim);
    }

    // Aborts the connections whose deadline passed, then sleeps until the
    // next deadline or a new connection.
    void Reap()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            int64_t now = GetMonotonicMs();
            int64_t next = -1;
            for (auto it = m_waiting.begin(); it != m_waiting.end();) {
                if (it->deadlineMs <= now) {
                    it->socket->Abort();
                    it = m_waiting.erase(it);
                    continue;
                }
                next = next < 0 ? it->deadlineMs : std::min(next, it->deadlineMs);
                ++it;
            }
            if (next < 0)
                m_changed.wait(guard);
            else
                m_changed.wait_for(guard, std::chrono::milliseconds(next - now));
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::list<Entry> m_waiting;
    bool m_reaperStarted = false;
};

// Wrong passwords counted per client address (see kTapeLoginFirstDelayMs).
// A peer's LOGINs take turns: each one reserves the next slot, so parallel
// connections from one address guess no faster than one.
class CLoginThrottle {
public:
    // Never destroyed, as the idle list.
    static CLoginThrottle& Get()
    {
        static CLoginThrottle* throttle = new CLoginThrottle;
        return *throttle;
    }
    // Milliseconds the peer's LOGIN waits before it is checked; -1, and no
    // turn taken, when its turn would come after latestStartMs (monotonic):
    // a connection that must be gone by then holds no turn it cannot use.
    int64_t Reserve(const std::string& peer, int64_t latestStartMs)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_records.find(peer);
        if (it == m_records.end())
            return 0;
        int64_t now = GetMonotonicMs();
        if (now - it->second.lastFailureMs > kTapeLoginForgetMs) {
            m_records.erase(it);
            return 0;
        }
        int64_t start = std::max(now, it->second.nextMs);
        if (start > latestStartMs)
            return -1;
        it->second.nextMs = start + Delay(it->second.failures);
        return start - now;
    }
    void Failed(const std::string& peer)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int64_t now = GetMonotonicMs();
        if (m_records.size() >= kMaxPeers)
            ForgetQuietPeers(now);
        Record& record = m_records[peer];
        record.failures++;
        record.lastFailureMs = now;
        record.nextMs = std::max(record.nextMs, now + Delay(record.failures));
    }
    void Succeeded(const std::string& peer)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.erase(peer);
    }

private:
    struct Record {
        int failures = 0;
        int64_t nextMs = 0;
        int64_t lastFailureMs = 0;
    };
    static constexpr size_t kMaxPeers = 4096;

    static int64_t Delay(int failures)
    {
        int64_t delay = kTapeLoginFirstDelayMs;
        for (int i = 1; i < failures && delay < kTapeLoginMaxDelayMs; i++)
            delay *= 2;
        return std::min<int64_t>(delay, kTapeLoginMaxDelayMs);
    }
    void ForgetQuietPeers(int64_t now)
    {
        for (auto it = m_records.begin(); it != m_records.end();)
            it = now - it->second.lastFailureMs > kTapeLoginForgetMs ? m_records.erase(it) : std::next(it);
        // Still full (failures from a sweep of addresses): every count goes.
        if (m_records.size() >= kMaxPeers)
            m_records.clear();
    }

    std::mutex m_lock;
    std::map<std::string, Record> m_records;
};

}  // namespace

CNetworkTape::~CNetworkTape()
{
    Close();
}

void CNetworkTape::SetConnection(CNetworkSocket* socket, int64_t loginDeadlineMs)
{
    m_Socket = socket;
    m_LoginDeadlineMs = loginDeadlineMs;
}

bool CNetworkTape::WaitForLoginTurn(int64_t waitMs)
{
    // Pieces of a tenth of a second: a connection pushed out of the idle
    // list (or past its deadline) ends at once, not after its turn.
    int64_t until = GetMonotonicMs() + waitMs;
    for (int64_t now = GetMonotonicMs(); now < until; now = GetMonotonicMs()) {
        if (m_Socket && m_Socket->IsAborted())
            return false;
        SleepMs((unsigned)std::min<int64_t>(until - now, 100));
    }
    return !(m_Socket && m_Socket->IsAborted());
}

int32_t CNetworkTape::Login(const std::string& unit, const std::string& password)
{
    CLoginThrottle& throttle = CLoginThrottle::Get();
    // Before the login the connection's deadline bounds the wait as well:
    // a turn behind it ends the connection unanswered.
    bool bounded = m_Socket && !IsDeviceOpen();
    int64_t wait = throttle.Reserve(m_Peer, bounded ? m_LoginDeadlineMs : INT64_MAX);
    if (wait < 0 || (wait > 0 && !WaitForLoginTurn(wait))) {
        m_EndConnection = true;
        return kTapeResultLoginRefused;
    }
    KStringArray names, passwords;
    ReadWriteSharedTapeUnits(&names, &passwords, nullptr, 1);
    int found = -1;
    for (int i = 0; i < names.GetSize() && found < 0; i++)
        if (unit == names[i].GetText())
            found = i;
    if (password.empty() || found < 0 || found >= passwords.GetSize() || password != passwords[found].GetText()) {
        throttle.Failed(m_Peer);
        TapeServerLog(TXT_TAPE_SERVER_REFUSED, m_Peer.c_str(), unit.c_str());
        return kTapeResultLoginRefused;
    }
    throttle.Succeeded(m_Peer);
    // One unit per connection: the unit this connection has open is in use
    // (by it), and switching to another would leave the first one's lock
    // behind. The open unit stays as it is.
    if (IsDeviceOpen())
        return kTapeResultNotOpen;
    storageType = 2;
    TapeDeviceName = unit.c_str();
    std::string lockName = "TapeLock__" + unit;
    if (!TryLockStorage(lockName.c_str())) {
        TapeServerLog(TXT_TAPE_SERVER_BUSY, m_Peer.c_str(), unit.c_str());
        return kTapeResultNotOpen;
    }
    // Opening the unit (loading, reading the label) takes as long as the
    // drive needs: the connection leaves the pre-login bounds for it,
    // unless its time ran out while the password was checked.
    CIdleTapeConnections& idle = CIdleTapeConnections::Get();
    if (m_Socket && !idle.Remove(m_Socket)) {
        Close();
        m_EndConnection = true;
        return kTapeResultNotOpen;
    }
    KStringArray errors;
    errno = 0;
    if (Open(errors)) {
        TapeServerLog(TXT_TAPE_SERVER_LOGGED_IN, m_Peer.c_str(), unit.c_str());
        return kTapeResultOk;
    }
    int error = errno;
    // A unit that did not open is released at once and the login refused;
    // the connection is back under its deadline (past it, it ends).
    Close();
    if (m_Socket)
        idle.Add(m_Socket, m_Peer, m_LoginDeadlineMs);
    return error != 0 ? error : kTapeResultDeviceFailed;
}

int32_t CNetworkTape::ExecuteCommand(const TapeRequest& request, const std::string& payload, std::string* reply)
{
    if (request.status != kTapeResultOk)
        return request.status;
    KStringArray errors;
    switch (request.command) {
    case TapeCommand::kLogin:
        return Login(request.fields[2], request.fields[3]);
    case TapeCommand::kLoad:
        return LoadMediaWithStatus(errors);
    case TapeCommand::kUnload:
        return ReleaseMedia();
    case TapeCommand::kMoveToBegin:
        return MoveToBegin();
    case TapeCommand::kMoveToEnd:
        return MoveToEnd();
    case TapeCommand::kWriteFilemark:
        return WriteFilemark();
    case TapeCommand::kGetStatus:
        return GetStatus();
    case TapeCommand::kMoveFilemarks:
        return MoveFilemarks(request.count);
    case TapeCommand::kWrite:
        // 1 written; a full tape answers 28, which clients that only know
        // 1 and 0 take as a failed write as well.
        if (WriteData(payload.data(), (int)payload.size()))
            return 1;
        return GetWriteError() == ENOSPC ? ENOSPC : 0;
    case TapeCommand::kRead: {
        std::vector<unsigned char> data((size_t)request.count);
        int filemarkHit = 0, endHit = 0;
        int count = ReadData(data.data(), request.count, &filemarkHit, &endHit);
        if (count < 0 || count > request.count)
            return -1;
        unsigned char flags[8];
        PutStatus(flags, filemarkHit);
        PutStatus(flags + 4, endHit);
        reply->assign((const char*)flags, 8);
        reply->append((const char*)data.data(), (size_t)count);
        return count;
    }
    case TapeCommand::kSetDriveInfo: {
        TapeDriveSettings settings;
        GetTapeWords((const unsigned char*)payload.data(), settings.words, kTapeDriveSettingsWords);
        return SetDriveInfo(&settings);
    }
    case TapeCommand::kGetMediaInfo: {
        TapeMediaInfo info;
        int32_t status = GetMediaInfo(&info);
        if (status == 0) {
            unsigned char bytes[kTapeMediaInfoSize];
            PutTapeMediaInfo(bytes, info);
            reply->assign((const char*)bytes, sizeof bytes);
        }
        return status;
    }
    case TapeCommand::kGetDriveInfo: {
        int32_t status = GetDriveInfo();
        if (status == 0) {
            unsigned char bytes[kTapeDriveInfoSize];
            PutTapeWords(bytes, m_DriveInfo.words, kTapeDriveInfoWords);
            reply->assign((const char*)bytes, sizeof bytes);
        }
        return status;
    }
    default:
        return kTapeResultUnknown;
    }
}

namespace {

// Sends the status and the reply data: false when the client is gone.
bool SendReply(CNetworkSocket& socket, int32_t status, const std::string& reply)
{
    unsigned char word[4];
    PutStatus(word, status);
    if (socket.Send((const char*)word, 4) != 4)
        return false;
    return reply.empty() || socket.Send(reply.data(), (int)reply.size()) == (int)reply.size();
}

void SendUnitList(CNetworkSocket& socket)
{
    KStringArray names;
    ReadWriteSharedTapeUnits(&names, nullptr, nullptr, 1);
    for (int i = 0; i < names.GetSize(); i++)
        if (socket.SendLine(names[i].GetText()) < 0)
            return;
}

// Reads, runs and answers one request: false when the connection must end.
// A connection not logged in stays on the idle list (under its deadline)
// while its payload comes, and leaves it while the request runs.
bool ServeTapeRequest(CNetworkSocket& socket, const KString& line, CNetworkTape& tape)
{
    TapeRequest request = ParseTapeRequestLine(line.GetText(), (size_t)line.GetLength(), tape.IsDeviceOpen() != 0);
    if (request.closeConnection) {
        SendReply(socket, request.status, std::string());
        return false;
    }
    std::string payload(request.payloadLength, '\0');
    if (request.payloadLength > 0 && !socket.ReceiveExact(&payload[0], request.payloadLength)) {
        SendReply(socket, kTapeResultMalformed, std::string());
        return false;
    }
    std::string reply;
    int32_t status = tape.ExecuteCommand(request, payload, &reply);
    if (tape.MustEndConnection())
        return false;
    return SendReply(socket, status, reply);
}

}  // namespace

int NetworkTapeConnectionProc(void* descriptor)
{
    CNetworkSocket socket((int)(intptr_t)descriptor);
    socket.SetMaxLineLength((int)kTapeMaxLineLength);
    EnableTapeKeepalive(socket.GetDescriptor());
    // Counted from the start: whatever the client sends, it gets no more.
    int64_t loginDeadlineMs = GetMonotonicMs() + kTapeLoginIdleMs;
    KString peer;
    socket.GetLocalAddress(&peer, nullptr, 0);
    CIdleTapeConnections& idle = CIdleTapeConnections::Get();
    idle.Add(&socket, peer.GetText(), loginDeadlineMs);
    CBackupStorageInfo description;
    std::unique_ptr<CNetworkTape> tape(new CNetworkTape(description));
    tape->SetPeer(peer.GetText());
    tape->SetConnection(&socket, loginDeadlineMs);
    KString line;
    while (socket.ReadLine(line) == CNetworkSocket::READ_LINE_OK && !line.IsEmpty()) {
        if (strcmp(line.GetText(), "LIST") == 0) {
            SendUnitList(socket);
            break;
        }
        if (!ServeTapeRequest(socket, line, *tape))
            break;
        // A connection whose unit is not open (any more) is under its
        // deadline; past it, the reaper ends it at once.
        if (!tape->IsDeviceOpen())
            idle.Add(&socket, peer.GetText(), loginDeadlineMs);
    }
    idle.Remove(&socket);
    // The tape is closed (rewound, its unit released) before the socket goes.
    tape.reset();
    socket.Close();
    return 0;
}

int StartNetworkTapeServer(CNetworkServerInfo& server, unsigned port)
{
    server.SetMaxConnections(kTapeServerMaxConnections);
    if (!server.Start(NetworkTapeConnectionProc, port))
        return 0;
    TapeServerLog(TXT_TAPE_SERVER_LISTENING, port);
    return 1;
}
