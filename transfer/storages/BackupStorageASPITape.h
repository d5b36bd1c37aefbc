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

    CASPITapeDevice& GetDevice() { return m_Device; }

private:
    // 0 when ok, else the device's error number with 14 reported as 17.
    int ToErrorCode(int ok);

    CASPITapeDevice m_Device;
    int m_DeviceOpen = 0;
};
