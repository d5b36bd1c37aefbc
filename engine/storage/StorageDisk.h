// CBackupStorageDisk: storage type 1. Archives and catalogs are copied into a
// folder (a local or mounted disk, or a removable medium mounted as a folder),
// or, for a destination "CD:<unit name>/", appended to a writable CD or DVD
// through the backup-disc recorder of the device layer.
//
// The destination's folder is the description's "cdFileName" up to and
// including its last '/': a destination of /backups/set1 stores into
// /backups/.
//
// Disc recording lives in the device library, which joins at start-up
// through RegisterDiscRecorderFactory with an implementation of
// CDiscRecorderLink; until then a "CD:" destination cannot be opened.
//
// Threads: as every storage (engine/storage/BackupStorage.h). Folder
// destinations take no storage lock; a disc destination holds "DiskLock
// <unit name>" while it is open.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

// What the disk storage needs of a backup-disc recorder (a SCSI unit manager,
// a CD/DVD recorder and the backup-disc reader and writer over it). Owned and
// used by one disk storage at a time.
class CDiscRecorderLink {
public:
    virtual ~CDiscRecorderLink() {}

    // Rescans the SCSI units; -1 when the scan cannot run.
    virtual int ScanUnits() = 0;
    // Makes the first unit of exactly that name current; 1, or 0 when there
    // is none.
    virtual int SelectUnitByName(const char* name) = 0;
    // The current unit's name (vendor, product and revision), empty when none.
    virtual KString GetCurrentUnitName() = 0;
    // 1 when the current unit is a usable CD/DVD recorder.
    virtual int IsRecorder() = 0;
    // Loads the medium and locks the tray; 1 when loaded.
    virtual int LoadAndLock() = 0;
    // Texts used when a blank disc gets its first session.
    virtual void SetDiscTexts(const char* title, const char* labelPrefix, const char* tag, const char* readme) = 0;
    // Non-zero when the disc can take archives (a blank one is prepared).
    virtual int PrepareDisc() = 0;
    // Non-zero when the disc is usable for archives.
    virtual int IsDiscUsable() = 0;
    // The disc's volume label, empty when none.
    virtual KString GetDiscLabel() = 0;
    // Writes the local file as the next archive under name; progress gets
    // (storage, path, name, total, done). 0 with texts in errors on failure.
    virtual int AppendFile(const char* localPath, const char* name, KStringArray* errors, CopyProgressProc progress,
                           CBackupStorage* storage) = 0;
    // Reads the disc's list of archives (afresh with rebuild); the walk then
    // starts before the first one. Non-zero when the disc is a backup disc.
    virtual int ReadFileList(int rebuild) = 0;
    // The next archive's name and size into out; 1, or 0 at the end.
    virtual int GetNextFile(CDiskFileInfo& out) = 0;
    // Copies the archive last returned by GetNextFile to localPath.
    virtual int ReadCurrentFile(const char* localPath, KStringArray* errors) = 0;
    // Ends writing and ejects the disc; non-zero on success.
    virtual int Close() = 0;
};

// Makes a new recorder link (owned by the caller); null when none can be made.
typedef CDiscRecorderLink* (*DiscRecorderFactoryProc)();
// Registers the device layer's recorder (null removes it).
void RegisterDiscRecorderFactory(DiscRecorderFactoryProc create);

// 1 when path names an existing folder (a link to one counts); else 0
// with errno telling why (ENOTDIR for another kind of file).
int IsExistingFolder(const char* path);

class CBackupStorageDisk : public CBackupStorage {
public:
    explicit CBackupStorageDisk(const CBackupStorageInfo& description);
    ~CBackupStorageDisk() override;

    int DoOpen(KStringArray& errors) override;
    void DoClose() override;
    int IsOpen() override { return m_Open; }
    int PutFile(const char* localPath, const char* storageName, const char* messageText,
                KStringArray& errors) override;
    int GetFoundFile(const char* localPath, KStringArray& errors) override;
    // Folder: the listed file's path (1). Disc: 0, it is copied.
    int GetFoundFilePath(KString& out) override;
    // Folder: a folder that cannot be listed lists nothing, and
    // GetLastFailureText names it and the system's reason.
    int FindFirst(int refresh) override;
    int FindNext(CDiskFileInfo& out, StorageCancelProc cancel, void* userData) override;
    KString GetLastFailureText() override { return m_ListingFailure; }
    // Folder: 1. Disc: 0 (its medium may not be in).
    int IsListedForRunNames() override;
    // Folder: removes the file last returned by FindNext (1 removed). Disc:
    // 0 with errno EACCES (a disc is only ever appended to).
    int DeleteFoundFile() override;
    int NeedsNetwork() override { return 0; }
    int IsSequential() override { return 0; }
    int GetWriteAttempts() override { return 999; }
    int CanChangeMedium() override { return 1; }
    int SetHardwareCompression(int on) override { return 0; }
    int GetHardwareCompression() override { return 0; }
    uint64_t GetPartSize() override { return 10000000; }
    int GetMediaLabel(KString& out) override;
    // 0 writable, 1 not (texts in errors). Folder: must exist (while it does
    // not, the user is asked for the medium with STATUS_WRITE_FAILED; an
    // answer of 0 gives up) and is write-tested with "dskwrite.tmp". Disc:
    // prepared.
    int CheckWritable(KStringArray& errors) override;
    // Folder: the free bytes of its file system. Disc: all bits set (not known).
    int GetFreeSpace(uint64_t* out) override;
    // Disc: "DiskLock <unit name>" with ' ' and '/' as '_'. Folder: empty.
    KString GetLockName() override;
    // Disc: closed and taken in again. Then every file stored in this run
    // must appear in the listing with its size (text 3373 otherwise).
    int EndSession() override;
    // Folder: the claim is a file "." + run + ".claim" in the folder
    // (engine/RunLeftovers.h), made exclusively and recording the set's
    // identity; a claim there that records this set's identity is this
    // set's (one its killed run left). Every file of a run the folder
    // stores is claimed before it is placed. Disc: 1 (a disc is written by
    // one recorder at a time).
    int ClaimRunName(const char* run, int fresh) override;
    // Folder: removes the claims this storage made.
    void ReleaseRunNames() override;
    // Folder: the run of storageName is claimed by another run (or a claim
    // of it cannot be looked at), or the folder holds storageName with
    // other bytes than localPath's and not as a piece of this set's own
    // queued volume or unfinished run. Disc: 0.
    int IsStoredNameTaken(const char* localPath, const char* storageName) override;

    // 1 when the destination is a disc ("CD:") whose unit exists (the
    // recorder is made and the units scanned on first use).
    int IsDiscDestination();
    // Ends writing of a disc; 1 without one; 0 with the log lines of text
    // 3372 when closing fails.
    int FinishDisc();

    // The folder the storage writes into (with a trailing '/').
    KString GetStorageFolder() const;

private:
    KString GetUnitName() const;
    // Folder destinations: 1 once the folder exists; while it does not, the
    // user is asked for the medium (STATUS_WRITE_FAILED), and 0 when they
    // give up or no front end can be asked (texts in errors).
    int WaitForFolder(KStringArray& errors);
    // Puts the stored copy temp in place as target (storageName as given to
    // PutFile). 1 placed; 0 with texts in errors, temp left for the caller.
    int PlaceStoredFile(const char* temp, const char* target, const char* storageName, KStringArray& errors);
    // 1 when name is the set store copy and target already holds that of
    // another set of the same name (another identity): it stays, and a
    // warning names it.
    int IsForeignSetStoreCopy(const char* temp, const char* target, const char* name);

    // 1 when a run other than this storage's holds the claim of run, or a
    // claim there cannot be looked at or read (it may be another run's).
    int IsClaimedByAnother(const KString& folder, const char* run);
    // The run names this storage claimed, and the paths of their claims.
    std::map<std::string, KString> m_Claims;
    std::mutex m_ClaimsLock;
    KStringArray m_Found;
    KString m_ListingFailure;   // why the last listing of the folder failed; empty when it did not
    unsigned m_Index;
    int m_Open;
    CDiscRecorderLink* m_pRecorder;
    int m_Disc;
};
