// CBackupStorageCopy: storage type 7, a mirror copy in a local folder
// (engine/storage/StorageMirror.h).
//
// The mirror folder is the destination up to its last '/'; it must exist
// when the storage opens, and is never made (a missing one is most often a
// disk that is not plugged in). Copies keep their permission bits, owner
// and times. The list of the whole mirror walks the folders below the
// mirror folder that the set's include entries start with.
//
// Threads: as every storage (engine/storage/BackupStorage.h); no storage lock.
#pragma once

#include <cstdint>

#include "engine/storage/StorageMirror.h"
#include "foundation/FileUtils.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CBackupStorageCopy : public CBackupStorageMirror<CBackupStorage> {
public:
    explicit CBackupStorageCopy(const CBackupStorageInfo& description);
    ~CBackupStorageCopy() override;

    // Checks that the mirror folder exists; 0 with text 3987 (naming it) and
    // the system's reason when it does not.
    int DoOpen(KStringArray& errors) override;
    int NeedsNetwork() override { return 0; }
    int IsSequential() override { return 0; }
    int GetWriteAttempts() override { return 999; }
    int CanChangeMedium() override { return 1; }
    int SetHardwareCompression(int on) override { return 0; }
    int GetHardwareCompression() override { return 0; }
    uint64_t GetPartSize() override { return 10000000; }
    int GetFreeSpace(uint64_t* out) override { return 0; }

    // The mirror folder: the destination up to its last '/', without that
    // '/' (unless it is the root "/").
    const KString& GetRoot() const { return m_Root; }

private:
    // The back end: copies are made beside their target and renamed over
    // it, so a failed copy leaves the previous one and a read-only one can
    // be replaced.
    KString GetMirrorRoot() override { return m_Root; }
    void MakeMirrorFolder(const KString& target) override { MakePath(target); }
    int CopyIntoMirror(const char* localPath, const KString& target, CFileToBackupInfo* file,
                       KStringArray& errors) override;
    int LinkIntoMirror(const char* localPath, const KString& linkText, const KString& target,
                       CFileToBackupInfo* file, KStringArray& errors) override;
    void ListMirror(CMirrorList& list) override;

    KString m_Root;
};
