// CBackupStorageCopy: storage type 7, a mirror copy in a folder.
//
// Instead of packing files into archives, a backup copies every selected file
// into the mirror folder under its full path (a backed-up /home/a/b.txt with
// the destination /mnt/mirror/x lands in /mnt/mirror/home/a/b.txt), keeping
// its permission bits, owner and times; a symbolic link is mirrored as a
// link. It records what it copied in a list file of the catalog format
// (engine/CatalogFile.h), which takes the place of the run's catalog.
// UpdateCatalogs writes a list of the whole mirror.
//
// Threads: as every storage (engine/storage/BackupStorage.h); no storage lock.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/storage/BackupStorage.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CBackupStorageCopy : public CBackupStorage {
public:
    explicit CBackupStorageCopy(const CBackupStorageInfo& description);
    ~CBackupStorageCopy() override;

    // Makes the mirror folder (with its parents); 0 with the ENOENT text when
    // it does not exist afterwards.
    int DoOpen(KStringArray& errors) override;
    void DoClose() override {}
    int IsOpen() override { return 1; }
    // A catalog name (".cat"): the list of the files mirrored since the last
    // list is written into localPath as a catalog, and the list starts anew;
    // 0 with a text when it cannot be written. Any other file is accepted
    // without being stored: 1.
    int PutFile(const char* localPath, const char* storageName, const char* messageText,
                KStringArray& errors) override;
    // A mirror is not restored through the storage: "No implemented", 0.
    int GetFoundFile(const char* localPath, KStringArray& errors) override;
    int FindFirst(int refresh) override { return 0; }
    int FindNext(CDiskFileInfo& out, StorageCancelProc cancel, void* userData) override { return 0; }
    // Copies localPath to the mirror path of name (a name ending in '/'
    // makes that folder), with the file's permission bits, owner and times,
    // and adds its list line; without localPath only the line is added (a
    // name that is only recorded). *putIntoArchive = 0. 0 with the system's
    // error text when the copy fails.
    int MirrorFile(const char* localPath, const char* name, CFileToBackupInfo* file, int* putIntoArchive,
                   KStringArray& errors) override;
    // Writes the list of the whole mirror below the set's top folders as a
    // new catalog of the set. 0, or 604 when the list cannot be written.
    int UpdateCatalogs(int onlyChanged) override;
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
    // The list lines collected since the last list was written.
    const KStringArray& GetListLines() const { return m_ListLines; }

private:
    int CopyIntoMirror(const char* localPath, const char* target, CFileToBackupInfo* file, KStringArray& errors);
    int LinkIntoMirror(const char* localPath, const char* target, CFileToBackupInfo* file, KStringArray& errors);

    KStringArray m_ListLines;
    KString m_Root;
    FILE* m_pListFile;
};
