// CBaseBackupStorageTape: the common part of the tape storages (the local
// SCSI tape and the network tape client). It implements the storage
// interface for a sequential medium on the tape layout of TapeFormat.h and
// expresses every tape action through the device operations that the two
// derived classes implement.
//
// Device operations return 0 on success, else an error number (shown as
// its system error text), unless their comment says otherwise.
//
// Threads: the engine's thread that runs the set; during a backup one tape
// worker (started by BeginSession) positions or erases the tape while the
// engine prepares the archive. The engine touches the device only after
// StopWorker (PutFile, FindFirst, ReleaseMedia).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/storage/BackupStorage.h"
#include "transfer/storages/TapeFormat.h"

class CFilesToBackupArray;

class CBaseBackupStorageTape : public CBackupStorage {
public:
    explicit CBaseBackupStorageTape(const CBackupStorageInfo& description);
    ~CBaseBackupStorageTape() override;

    // ---- device operations ----
    virtual void ClearOpenFlag() = 0;
    virtual int IsDeviceOpen() = 0;
    // 1 when open, else 0 with an error text appended.
    virtual int OpenDevice(KStringArray& errors) = 0;
    virtual void CloseDevice() = 0;
    virtual int LoadMedia(KStringArray& errors) = 0;
    virtual int UnloadMedia() = 0;
    virtual int FormatMedia() = 0;
    virtual int EraseMedia() = 0;
    virtual int TensionMedia() = 0;
    // Writes length bytes (a multiple of 512): non-zero when written, 0 not.
    virtual int WriteData(const void* data, int length) = 0;
    // Reads up to size bytes (a multiple of 512): the count or -1. With a
    // count both flags are set and *filemarkHit goes to m_AtFileStart.
    virtual int ReadData(void* buffer, int size, int* filemarkHit, int* endHit) = 0;
    virtual int WriteFilemark() = 0;
    virtual int GetMediaInfo(TapeMediaInfo* info) = 0;
    virtual int SetDriveInfo(const TapeDriveSettings* settings) = 0;
    // Fills m_DriveInfo.
    virtual int GetDriveInfo() = 0;
    virtual int MoveToEnd() = 0;
    virtual int MoveToBegin() = 0;
    virtual int MoveFilemarks(int count) = 0;
    virtual int GetStatus() = 0;
    // Why the last WriteData that failed did so, as an error number: 28
    // (ENOSPC) when the medium is full, 5 when the device cannot tell.
    virtual int GetWriteError() { return 5; }
    // The text for the user of an error number a device operation returned:
    // 28 says the tape is full, 30 (EROFS) that it is write-protected, any
    // other the system's text unless the device can say more.
    virtual KString GetDeviceErrorText(int error);

    // Stops the tape worker (when it runs) and waits for it.
    virtual void StopWorker();

    // ---- CBackupStorage ----
    int DoOpen(KStringArray& errors) override;
    void DoClose() override;
    int IsOpen() override { return IsDeviceOpen(); }
    int PutFile(const char* localPath, const char* storageName, const char* messageText,
                KStringArray& errors) override;
    int GetFoundFile(const char* localPath, KStringArray& errors) override;
    int FindFirst(int refresh) override;
    int FindNext(CDiskFileInfo& out, StorageCancelProc cancel, void* userData) override;
    int BeginSession(KStringArray& errors) override;
    int NeedsNetwork() override { return 0; }
    int IsSequential() override { return 1; }
    int GetWriteAttempts() override { return 2; }
    int CanChangeMedium() override { return 1; }
    int SetHardwareCompression(int on) override;
    int GetHardwareCompression() override { return (int)m_DriveInfo.words[1]; }
    uint64_t GetPartSize() override { return 50000000; }
    int GetMediaLabel(KString& out) override;
    int CheckWritable(KStringArray& errors) override;
    int GetFreeSpace(uint64_t* out) override;
    int CanSplitFiles() override { return 0; }
    KString GetLockName() override;

    // ---- tape actions ----
    int LoadMediaWithStatus(KStringArray& errors);
    int ReleaseMedia();
    // Rewinds, erases, writes a label block carrying label and rewinds; 0,
    // or the first non-zero error.
    int EraseAndLabel(const char* label);
    int FormatAndLabel(const char* label);
    int Tension();
    int WriteLabel(const char* label);
    void ReadLabel();
    // The tape worker's body: erase and label, or move to the end of data.
    void PrepareForAppend();
    // Reads the next tape file's header into header: 1 when it is a file
    // of this set (any set when the set has no name) with a safe name.
    int ReadNextHeader(unsigned char* header, int* filemarkHit, int* endHit);
    // Lists every file on the tape from its start into list, in tape order
    // (the label file is left out): a file of ours as "<set>/<name>" with the
    // size and time of its header; a file without a readable header under
    // text 3082, its size the bytes read when readWholeFiles is set (else 0),
    // its times now. readWholeFiles 0 skips each file's data by filemark.
    // The rewind's error number when the tape cannot be rewound; else 0,
    // also when the status callback stopped the listing. Needs the device
    // open and the tape worker stopped.
    int ListTapeContents(int readWholeFiles, CFilesToBackupArray& list);

protected:
    // The port value of a description that names no storage lock.
    static constexpr uint32_t kNoLockPort = 4012070418u;

    unsigned char m_CurrentHeader[kTapeHeaderSize];
    unsigned char m_LabelBlock[kTapeLabelSize];
    TapeDriveInfo m_DriveInfo;
    int m_AtFileStart = 1;
    int m_NeedFilemark = 1;

private:
    static int TapeWorkerProc(void* arg);
    const char* GetSetName() const;
    int WriteFileBody(int fd, uint64_t size, KString* error);

    int m_WorkerThreadId = 0;
    std::atomic<int> m_StopFlag{0};
};
