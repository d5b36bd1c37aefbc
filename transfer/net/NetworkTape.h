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
    int UnloadMedia() override { return Request("UNLOAD"); }
    int FormatMedia() override { return Request("FORMAT"); }
    int EraseMedia() override { return Request("ERASE"); }
    int TensionMedia() override { return Request("TENSION"); }
    int WriteData(const void* data, int length) override;
    int ReadData(void* buffer, int size, int* filemarkHit, int* endHit) override;
    int WriteFilemark() override { return Request("WRITE_FILEMARK"); }
    int GetMediaInfo(TapeMediaInfo* info) override;
    int SetDriveInfo(const TapeDriveSettings* settings) override;
    int GetDriveInfo() override;
    int MoveToEnd() override { return Request("MOVE_TO_END"); }
    int MoveToBegin() override { return Request("MOVE_TO_BEGIN"); }
    int MoveFilemarks(int count) override { return Request("MOVE_FILEMARKS|" + std::to_string(count)); }
    int GetStatus() override { return Request("GET_STATUS"); }

private:
    // Sends one request and reads its status and, after a status of 0, the
    // replyLength bytes of reply data. The status, or 5 when the exchange
    // failed (the connection is then closed: its framing is lost).
    int Request(const std::string& command, const void* payload = nullptr, uint32_t payloadLength = 0,
                void* reply = nullptr, unsigned replyLength = 0);
    int Fail();

    CNetworkSocket m_Socket;
    int m_DeviceOpen = 0;
};

// The server's tape of one connection: the local SCSI tape storage that
// takes no storage lock of its own (the connection holds the unit's lock).
class CNetworkTape : public CBackupStorageASPITape {
public:
    explicit CNetworkTape(const CBackupStorageInfo& description) : CBackupStorageASPITape(description) {}
    ~CNetworkTape() override;
    KString GetLockName() override { return KString(); }

    // Runs one parsed request; reply gets the reply data. The status.
    int32_t ExecuteCommand(const TapeRequest& request, const std::string& payload, std::string* reply);

private:
    int32_t Login(const std::string& unit, const std::string& password);
};

// How long a connection may stay silent before it has logged in.
constexpr int kTapeLoginIdleMs = 30000;
// Connections served at once.
constexpr int kTapeServerMaxConnections = 32;

// The connection procedure of the tape server (descriptor: the accepted
// socket as an intptr_t); serves requests until the client leaves.
int NetworkTapeConnectionProc(void* descriptor);

// Turns on TCP keepalive (a dead peer is noticed within a few minutes).
void EnableTapeKeepalive(int descriptor);

// Starts server on the port with the tape connection procedure and the
// connection cap. 1 when it listens; else 0 (server's error text says why).
int StartNetworkTapeServer(CNetworkServerInfo& server, unsigned port);
