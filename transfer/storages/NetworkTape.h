// The network tape: CBackupStorageNetworkTape, the tape storage of a set
// whose tape unit lives on another machine (its device operations are
// requests to that machine's tape server), and the server side that serves
// this machine's tape units to such clients ("-tapeserver").
//
// Threads: a client is used by the engine's thread and its tape worker,
// never both at once. The server runs NetworkTapeConnectionProc on one
// thread per connection; connections share only the unit locks.
#pragma once

#include <string>

#include "transfer/net/NetworkSocket.h"
#include "transfer/net/SocketWatchdog.h"
#include "transfer/net/TapeProtocol.h"
#include "transfer/storages/BackupStorageASPITape.h"
#include "transfer/storages/BaseBackupStorageTape.h"

class CNetworkServerInfo;

class CBackupStorageNetworkTape : public CBaseBackupStorageTape {
public:
    explicit CBackupStorageNetworkTape(const CBackupStorageInfo& description);
    ~CBackupStorageNetworkTape() override;

    void ClearOpenFlag() override { m_DeviceOpen = 0; }
    int IsDeviceOpen() override { return m_DeviceOpen; }
    int OpenDevice(KStringArray& errors) override;
    void CloseDevice() override;
    int LoadMedia(KStringArray& errors) override;
    int UnloadMedia() override { return NetworkTapeRequest("UNLOAD"); }
    int FormatMedia() override { return NetworkTapeRequest("FORMAT"); }
    int EraseMedia() override { return NetworkTapeRequest("ERASE"); }
    int TensionMedia() override { return NetworkTapeRequest("TENSION"); }
    int WriteData(const void* data, int length) override;
    int ReadData(void* buffer, int size, int* filemarkHit, int* endHit) override;
    int WriteFilemark() override { return NetworkTapeRequest("WRITE_FILEMARK"); }
    int GetMediaInfo(TapeMediaInfo* info) override;
    int SetDriveInfo(const TapeDriveSettings* settings) override;
    int GetDriveInfo() override;
    int MoveToEnd() override { return NetworkTapeRequest("MOVE_TO_END"); }
    int MoveToBegin() override { return NetworkTapeRequest("MOVE_TO_BEGIN"); }
    int MoveFilemarks(int count) override
    {
        return NetworkTapeRequest("MOVE_FILEMARKS|" + std::to_string(count));
    }
    int GetStatus() override { return NetworkTapeRequest("GET_STATUS"); }
    int GetWriteError() override { return m_WriteError; }
    // After a time-out every failure is the server's silence, and says so.
    KString GetDeviceErrorText(int error) override;

private:
    // Sends one request and reads its status and, after a status of 0, the
    // replyLength bytes of reply data, all within the request's time-out.
    // The status; 5 when the exchange failed, ETIMEDOUT when the server did
    // not answer in time (the connection is then closed either way: its
    // framing is lost).
    int NetworkTapeRequest(const std::string& command, const void* payload = nullptr, uint32_t payloadLength = 0,
                           void* reply = nullptr, unsigned replyLength = 0);
    // The same without arming the time-out (the caller has).
    int Exchange(const std::string& command, const void* payload, uint32_t payloadLength, void* reply,
                 unsigned replyLength);
    // Arms the watchdog for one request with its limit
    // (GetTapeRequestTimeoutMs).
    void ArmFor(const std::string& command);
    int Fail();
    int GetPort() const;

    CNetworkSocket m_Socket;
    CSocketWatchdog m_Watchdog;
    int m_DeviceOpen = 0;
    int m_TimedOut = 0;
    int m_WriteError = 5;
};

// How long the client waits for the tape server's answer to one request,
// sending included: as long as the same operation may take on a local drive,
// the sum of the limits of the drive commands the server runs for it (each
// command's limit is GetCommandTimeoutMs of devices/scsi/ASPIAPI.h):
//   ERASE, FORMAT          the erase or format, then a rewind     4 h 30 min
//   LOGIN                  opening the unit (mode sense and select,
//                          load, three rewinds, the label read)   2 h 20 min
//   LOAD, UNLOAD, TENSION  load, unload or retension, and a rewind   1 h
//   MOVE_TO_BEGIN, MOVE_TO_END, MOVE_FILEMARKS, WRITE_FILEMARK      30 min
//   WRITE, READ and the others                                       5 min
// request is the command text ("MOVE_FILEMARKS|3" counts as MOVE_FILEMARKS);
// "CONNECT" (no drive at work) gets kTapeConnectTimeoutMs. The environment
// variable BACKUP_TAPE_TIMEOUT_MS (milliseconds, > 0) replaces them all, so
// that a test can make a silent server time out at once.
constexpr int kTapeConnectTimeoutMs = 120000;
int GetTapeRequestTimeoutMs(const std::string& request);

// The server's tape of one connection: the local SCSI tape storage that
// takes no storage lock of its own (the connection holds the unit's lock).
class CNetworkTape : public CBackupStorageASPITape {
public:
    explicit CNetworkTape(const CBackupStorageInfo& description) : CBackupStorageASPITape(description) {}
    ~CNetworkTape() override;
    KString GetLockName() override { return KString(); }

    // Runs one parsed request; reply gets the reply data. The status.
    int32_t ExecuteCommand(const TapeRequest& request, const std::string& payload, std::string* reply);
    // The client's address, which wrong passwords are counted against.
    void SetPeer(const std::string& peer) { m_Peer = peer; }
    // The connection this tape serves and when it must have logged in
    // (monotonic ms): a LOGIN before that waits for its turn only until
    // then, and the connection leaves the server's list of connections
    // waiting for their login only while the unit opens. Without a
    // connection (null) a LOGIN waits for its turn however long it takes.
    void SetConnection(CNetworkSocket* socket, int64_t loginDeadlineMs);
    // true once a request found the connection's time up: it ends without
    // an answer.
    bool MustEndConnection() const { return m_EndConnection; }

private:
    // LOGIN: 0 when the unit opened, 1 for an unknown unit or a wrong or
    // empty password, 13 when the unit is in use, or the open's errno. On a
    // connection that has its unit open already the password is checked
    // the same way and the answer is 1 or 13: the open unit stays as it is.
    int32_t Login(const std::string& unit, const std::string& password);
    // Sleeps waitMs; false as soon as the connection was aborted.
    bool WaitForLoginTurn(int64_t waitMs);

    std::string m_Peer;
    CNetworkSocket* m_Socket = nullptr;
    int64_t m_LoginDeadlineMs = 0;
    bool m_EndConnection = false;
};

// How long a connection may take to log in, counted from its start.
constexpr int kTapeLoginIdleMs = 10000;
// Connections that have not logged in yet; one more closes the oldest of
// them, so a crowd of idle connections never keeps a client out.
constexpr int kTapeServerMaxIdleConnections = 32;
// Connections of one client address that have not logged in yet; one more
// closes the oldest of them, so one address never fills the server.
constexpr int kTapeServerMaxIdlePerAddress = 8;
// Connections served at once: the idle ones, room for logged-in clients and
// for idle ones on their way out.
constexpr int kTapeServerMaxConnections = 128;
// Wrong passwords from one address: the first is answered at once, then
// each LOGIN from there waits twice as long as the last (from this, up to
// the maximum) before it is even checked, one at a time. A login that
// succeeds, or this long without one, clears the count.
constexpr int kTapeLoginFirstDelayMs = 250;
constexpr int kTapeLoginMaxDelayMs = 8000;
constexpr int kTapeLoginForgetMs = 600000;

// The connection procedure of the tape server (descriptor: the accepted
// socket as an intptr_t); serves requests until the client leaves.
int NetworkTapeConnectionProc(void* descriptor);

// Turns on TCP keepalive (a dead peer is noticed within a few minutes).
void EnableTapeKeepalive(int descriptor);

// Starts server on the port with the tape connection procedure and the
// connection cap. 1 when it listens (the server's output says at which
// port; it goes on to log each login and each refused one, by the client's
// address and the unit, never with a password); else 0 (server's error
// text says why).
int StartNetworkTapeServer(CNetworkServerInfo& server, unsigned port);
