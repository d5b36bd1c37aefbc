// CBackupStorageASPITape: the tape storage for a drive attached to this
// machine. Its device operations are SCSI tape commands of its own
// CASPITapeDevice on the unit that the set's tape device name names, in
// fixed 512-byte blocks. Made by the storage factory for a tape set without
// a tape host, by "-et", and once per connection by the network tape server.
//
// Threads: as CBaseBackupStorageTape.
#pragma once

#include "devices/tape/ASPITapeDevice.h"
#include "transfer/storages/BaseBackupStorageTape.h"

class CBackupStorageASPITape : public CBaseBackupStorageTape {
public:
    explicit CBackupStorageASPITape(const CBackupStorageInfo& description);
    ~CBackupStorageASPITape() override;

    void ClearOpenFlag() override { m_DeviceOpen = 0; }
    int IsDeviceOpen() override { return m_DeviceOpen; }
    int OpenDevice(KStringArray& errors) override;
    void CloseDevice() override { m_DeviceOpen = 0; }
    int LoadMedia(KStringArray& errors) override;
    // Only rewinds: the tape is not ejected.
    int UnloadMedia() override;
    int FormatMedia() override;
    int EraseMedia() override;
    int TensionMedia() override;
    int WriteData(const void* data, int length) override;
    int ReadData(void* buffer, int size, int* filemarkHit, int* endHit) override;
    int WriteFilemark() override;
    int GetMediaInfo(TapeMediaInfo* info) override;
    int SetDriveInfo(const TapeDriveSettings* settings) override { return 0; }
    int GetDriveInfo() override;
    int MoveToEnd() override;
    int MoveToBegin() override;
    int MoveFilemarks(int count) override;
    int GetStatus() override { return 0; }
    int GetWriteError() override { return ClassifyFailure(5); }
    // A failure without a meaning of its own says what the drive reported.
    KString GetDeviceErrorText(int error) override;

    CASPITapeDevice& GetDevice() { return m_Device; }

private:
    // 0 when ok, else ClassifyFailure with the device's error number (14
    // reported as 17).
    int ToErrorCode(int ok);
    // The error number of the command that just failed: 30 (EROFS) for a
    // write-protected tape, 28 (ENOSPC) when a write reached the end of the
    // medium, else fallback; keeps the drive's text for the condition.
    int ClassifyFailure(int fallback);

    CASPITapeDevice m_Device;
    int m_DeviceOpen = 0;
    KString m_LastDriveText;  // what the drive said about the last failure
};
