// The mirror storages: instead of packing files into archives, a backup puts
// every selected file unpacked at its full path below the mirror's root (a
// backed-up /home/a/b.txt lands at <root>/home/a/b.txt); a symbolic link is
// mirrored as a link. What was mirrored is recorded in list lines of the
// catalog format (engine/CatalogFile.h), which take the place of the run's
// catalog; UpdateCatalogs writes a list of the whole mirror as a new catalog.
//
// CBackupStorageMirror<Base> is that storage over any storage base class;
// where the copies go is its back end (CMirrorBackEnd), which the concrete
// storage implements: a local folder (engine/storage/StorageCopy.h, type 7)
// or an FTP server (transfer/storages/StorageFtpCopy.h, type 8).
//
// Threads: as every storage (engine/storage/BackupStorage.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/storage/BackupStorage.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

// Writes the list of a whole mirror, one line per entry.
class CMirrorList {
public:
    explicit CMirrorList(FILE* file) : m_pFile(file) {}
    // The line of the entry name (a folder's name ends in '/'); a name the
    // list cannot hold on one line is left out.
    void Add(const KString& name, int64_t time, uint64_t size, uint32_t mode);

private:
    FILE* m_pFile;
};

// Where a mirror's copies go. Targets are root paths made by MakeMirrorPath
// below GetMirrorRoot.
class CMirrorBackEnd {
public:
    // The folder the mirror paths lie below, '/'-separated.
    virtual KString GetMirrorRoot() = 0;
    // Makes the folder target (with its parents); a failure shows when its
    // files are put.
    virtual void MakeMirrorFolder(const KString& target) = 0;
    // Copies localPath to target with the status of file (null: the status
    // of localPath), making the target's folder when it is missing. 1, or 0
    // with texts in errors.
    virtual int CopyIntoMirror(const char* localPath, const KString& target, CFileToBackupInfo* file,
                               KStringArray& errors) = 0;
    // Makes target a symbolic link holding linkText, the text of the link
    // localPath whose status is file's. 1, or 0 with texts in errors.
    virtual int LinkIntoMirror(const char* localPath, const KString& linkText, const KString& target,
                               CFileToBackupInfo* file, KStringArray& errors) = 0;
    // One line into list for every entry of the mirror.
    virtual void ListMirror(CMirrorList& list) = 0;

protected:
    ~CMirrorBackEnd() = default;
};

// The steps every mirror shares: the names it takes, the lines it records,
// the catalogs it saves and makes.
class CMirrorCopy {
public:
    // A name with a "." or ".." component is refused, as is one the list
    // cannot hold: 0 with the EINVAL text. Without localPath only the line
    // is recorded (a name that is only recorded); a name ending in '/' makes
    // that folder; a symbolic link (file says so) is put as a link; any
    // other file is copied. *putIntoArchive = 0.
    int MirrorFile(CMirrorBackEnd& backEnd, const char* localPath, const char* name, CFileToBackupInfo* file,
                   int* putIntoArchive, KStringArray& errors);
    // A catalog name (".cat"): the lines recorded since the last catalog are
    // saved at localPath as that catalog and start anew; 0 with text 604
    // when that fails (the lines stay for the next catalog). Any other file
    // is accepted without being stored: 1.
    int SaveList(const char* localPath, const char* storageName, KStringArray& errors);
    // Writes the back end's list of the whole mirror as a new catalog of the
    // storage's set, then waits until the next catalog gets a name of
    // another minute. 0, or 604 when the list cannot be written.
    int UpdateCatalogs(CBackupStorage& storage, CMirrorBackEnd& backEnd);

    const KStringArray& GetListLines() const { return m_ListLines; }

    // The wait after a catalog is made, counted from the catalog's time
    // (62 s, so that the next name differs); tests shorten it. Process-wide.
    static void SetSettleSeconds(int seconds);

private:
    int PutIntoMirror(CMirrorBackEnd& backEnd, const char* localPath, const char* name, CFileToBackupInfo* file,
                      KStringArray& errors);

    KStringArray m_ListLines;
};

template <class StorageBase>
class CBackupStorageMirror : public StorageBase, protected CMirrorBackEnd {
public:
    explicit CBackupStorageMirror(const CBackupStorageInfo& description) : StorageBase(description) {}

    void DoClose() override {}
    int IsOpen() override { return 1; }
    // See CMirrorCopy::SaveList; nothing is sent anywhere.
    int PutFile(const char* localPath, const char* storageName, const char* messageText,
                KStringArray& errors) override
    {
        return m_Mirror.SaveList(localPath, storageName, errors);
    }
    // A mirror is not restored through the storage: "No implemented", 0.
    int GetFoundFile(const char* localPath, KStringArray& errors) override
    {
        errors.Add("No implemented");
        return 0;
    }
    int FindFirst(int refresh) override { return 0; }
    // A mirror's listing shows what it copied, not the runs that hold names.
    int IsListedForRunNames() override { return 0; }
    int FindNext(CDiskFileInfo& out, StorageCancelProc cancel, void* userData) override { return 0; }
    // See CMirrorCopy::MirrorFile.
    int MirrorFile(const char* localPath, const char* name, CFileToBackupInfo* file, int* putIntoArchive,
                   KStringArray& errors) override
    {
        return m_Mirror.MirrorFile(*this, localPath, name, file, putIntoArchive, errors);
    }
    // Nothing to move aside, delete or check: the mirror keeps no archives.
    int BeforeFullBackup(KStringArray& errors) override { return 1; }
    int DeleteFoundFile() override { return 0; }
    int EndSession() override { return CBackupStorage::EndSession(); }
    // See CMirrorCopy::UpdateCatalogs.
    int UpdateCatalogs(int onlyChanged) override { return m_Mirror.UpdateCatalogs(*this, *this); }

    // The list lines recorded since the last catalog was saved.
    const KStringArray& GetListLines() const { return m_Mirror.GetListLines(); }
    static void SetSettleSeconds(int seconds) { CMirrorCopy::SetSettleSeconds(seconds); }

private:
    CMirrorCopy m_Mirror;
};
