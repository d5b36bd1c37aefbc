// CBackupStorage: the destination of a backup set's archives (a folder or
// removable disc, a mirror folder, an FTP server, a mail account, a tape).
//
// The engine stores archives, catalogs and other files through this
// interface, lists what the storage holds, fetches files back for a restore
// and brings the set's local catalogs up to date. Every concrete storage
// derives from it and carries a copy of its description (CBackupStorageInfo,
// backupset/StorageDescription.h). Storages are created, opened, closed and
// deleted only by the description's factory (engine/storage/StorageInfo.h),
// for one run.
//
// Exclusive storages (a disc recorder, a tape unit) name a lock
// (GetLockName): Open takes it and Close releases it. The lock is an
// in-process named lock from one process-wide list, and beside it an flock on
// a lock file in the data folder, so that two processes never write one
// device at once.
//
// Threads: a storage is used by the thread that runs the set and, for
// sending, by the set's sender threads, one call at a time. Reports reach the
// user only through the owning set's status callback.
//
// Results. Three conventions meet in this interface; each operation keeps
// the one its callers test for:
//   - done or not: non-zero (1) when done, 0 when not, texts for the user
//     in errors where the call takes them: DoOpen, Open, IsOpen, PutFile,
//     GetFoundFile, FindFirst, FindNext, MirrorFile (a 0 fails the file),
//     BeforeFullBackup (a 0 skips the run), BeginSession, DeleteFoundFile,
//     StoreFile, GetFreeSpace, GetMediaLabel, TryLockStorage, CanSplitFiles,
//     NeedsNetwork, IsSequential, CanChangeMedium; CheckFileWritable, with
//     errno telling why not;
//   - 0 when all is well, non-zero naming what is wrong: CheckWritable
//     (not writable, texts in errors), UpdateCatalogs (a text id),
//     EndSession (0 in every storage), SpareQuery;
//   - counts and values: GetWriteAttempts, GetPartSize (0: no parts),
//     FindMissingWrittenFiles and CheckWrittenFiles (files missing, 0 when
//     none), ReportProgress and ReportFileProgress (the front end's answer:
//     0 to a poll means stop).
// Nothing here throws or gives a negative code.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "backupset/StorageDescription.h"
#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/Lock.h"

class CDirInfo;
class CFileToBackupInfo;

// One listed or written file of a storage: its name (no folder) and status.
// Listings fill name and stat; the written-files list keeps a zeroed stat with
// only the size set, and marks an entry found by setting st_ino to 1.
class CDiskFileInfo {
public:
    CDiskFileInfo();
    CDiskFileInfo(const char* name, uint64_t size);
    // Empty name, zeroed status.
    void Clear();

    KString m_Name;
    struct stat m_Stat;
};

// Progress of the file being stored; the status kind of the storage's
// progress code (19) passes a pointer to it. Total first, then done.
struct CStorageFileProgress {
    uint64_t total;
    uint64_t done;
    const char* name;  // last path component of the storage name
    void* active;      // null until the first file is begun, then the storage
};

// Cancel test of a listing: non-zero stops it.
typedef int (*StorageCancelProc)(void* userData);

class CBackupStorage : public CBackupStorageInfo {
public:
    // The files stored since the storage was opened or last checked, in the
    // order they were stored.
    class CWrittenFilesArray : public ClassLinkList2<CDiskFileInfo> {};

    // Copies the description; no lock held, progress code 19.
    explicit CBackupStorage(const CBackupStorageInfo& description);
    // Releases a held lock and clears the written-files list. A derived
    // storage closes itself (Close) in its own destructor.
    ~CBackupStorage() override;

    CBackupStorage(const CBackupStorage&) = delete;
    CBackupStorage& operator=(const CBackupStorage&) = delete;

    // ---- the interface ----

    // Opens the medium or connection; non-zero when open; texts for the user
    // go to errors. Opening a storage for a restore never writes: opening
    // connects, loads, reads a label or checks that the folder is there,
    // and stores, replaces or deletes nothing, so that a restore or a
    // catalog download works from a storage this user may only read (a disk
    // mounted read-only, another owner's folder, a write-protected tape).
    // Writing begins with a backup's own steps (CheckWritable, BeginSession,
    // BeforeFullBackup, PutFile). The one thing an open may make is an FTP
    // server's root folder that is not there yet, empty (a server without it
    // holds nothing to restore).
    virtual int DoOpen(KStringArray& errors) = 0;
    virtual void DoClose() = 0;
    virtual int IsOpen() = 0;
    // Stores one local file under storageName (mail storages: storageName is
    // the subject, messageText the body, localPath may be null). Non-zero
    // when stored; failure texts go to errors.
    virtual int PutFile(const char* localPath, const char* storageName, const char* messageText,
                        KStringArray& errors) = 0;
    // Copies the file last returned by FindNext to localPath.
    virtual int GetFoundFile(const char* localPath, KStringArray& errors) = 0;
    // The local path of the file last returned by FindNext when it can be
    // read where it stands (a folder on a local or mounted disk): 1 with the
    // path in out. Base: 0, the file must be copied with GetFoundFile.
    virtual int GetFoundFilePath(KString& out);
    // The folder of the file last returned by FindNext, for a storage whose
    // listing spans several folders that may hold one name each (the FTP
    // set folder and the dated folders of full runs): 1 with it in out.
    // Base: 0, the listing is of one folder.
    virtual int GetFoundFileFolder(KString& out);
    // Starts a listing of the set's files on the storage (refresh: read the
    // storage again rather than walk the last listing once more). Non-zero
    // when a listing could be started.
    virtual int FindFirst(int refresh) = 0;
    // The next listed file; 1 when one is returned. cancel (may be null) is
    // asked with userData before each file; non-zero stops the listing.
    virtual int FindNext(CDiskFileInfo& out, StorageCancelProc cancel, void* userData) = 0;
    // Offered every file of a backup: a mirror storage copies it itself and
    // answers *putIntoArchive = 0. Base: *putIntoArchive = 1, result 1.
    // 0 is a failure of the file.
    virtual int MirrorFile(const char* localPath, const char* name, CFileToBackupInfo* file, int* putIntoArchive,
                           KStringArray& errors);
    // Base: 1. A 0 makes the driver skip the backup run.
    virtual int BeforeFullBackup(KStringArray& errors);
    // Base: 1.
    virtual int BeginSession(KStringArray& errors);
    // Fetches the storage's catalog files into the set's catalog folder (only
    // those whose size differs from the local copy when onlyChanged). 0, or
    // an error number (a text id).
    virtual int UpdateCatalogs(int onlyChanged);
    // Fetches the catalog name of a new listing over its copy in the set's
    // catalog folder (as UpdateCatalogs fetches each). 1 fetched; 0 not
    // listed or the copy failed.
    int FetchCatalog(const char* name);
    // Fetches the file last returned by FindNext, the catalog name, over its
    // copy in the catalog folder. 1 fetched, 0 not (the copy stays).
    int FetchFoundCatalog(const char* name);
    // The set identity recorded in the file last returned by FindNext, the
    // catalog catalogName, read from a private copy: 1 with it in identity
    // (empty for a catalog that records none); 0 when the copy failed or
    // does not read whole (a changed byte must not pass for another set).
    int ReadFoundCatalogIdentity(const char* catalogName, KString& identity);
    // Deletes the file last returned by FindNext. Base: 0 (nothing deleted).
    virtual int DeleteFoundFile();
    // 1 when the network layer must be started before a file is stored.
    virtual int NeedsNetwork() = 0;
    // 1 for tape.
    virtual int IsSequential() = 0;
    // Text naming the destination in error messages; base: empty.
    virtual KString GetTargetText();
    // What failed last in the storage's own dealings with its server or
    // device since it was opened, one line for the user (the step and the
    // answer or time-out), so that a caller that finds files missing can
    // tell a failed storage from a medium without them. Base: empty, the
    // storage tells no failure of its own.
    virtual KString GetLastFailureText();
    // How many times StoreFile tries a file.
    virtual int GetWriteAttempts() = 0;
    // 1 when the user may be asked for another medium.
    virtual int CanChangeMedium() = 0;
    virtual int SetHardwareCompression(int on) = 0;
    virtual int GetHardwareCompression() = 0;
    // Size of the parts big files are split into for this storage (0: none).
    virtual uint64_t GetPartSize() = 0;
    // The medium's label into out; base: 0 (no label).
    virtual int GetMediaLabel(KString& out);
    // Base: 0 (writable); non-zero means it is not, with texts in errors.
    virtual int CheckWritable(KStringArray& errors);
    // 1 when *out holds the free bytes of the storage.
    virtual int GetFreeSpace(uint64_t* out) = 0;
    // Base: 1.
    virtual int CanSplitFiles();
    // Returns 0 in every storage; nothing calls it.
    virtual int SpareQuery();
    // Name of the storage's exclusive lock; base: empty (no lock).
    virtual KString GetLockName();
    // Ends a run's session; base: clears the written-files list, 0.
    virtual int EndSession();
    // Why the last listing failed, as lines for the user (appended to
    // lines). Base: GetLastFailureText when it is not empty.
    virtual void DescribeListingFailure(KStringArray& lines);
    // 1 when a run asks this storage's listing which archive names other
    // runs hold (engine/RunName.h): a folder and an FTP server. A tape is
    // read only from its start and a mail account not at all; a disc needs
    // its medium, and a mirror lists every file it copied: those go by what
    // this computer knows. Base: 0.
    virtual int IsListedForRunNames();
    // Starts a listing (FindNext) that shows every file the storage holds
    // of the set, for the names they hold. Base: a fresh listing,
    // FindFirst(1); a storage whose listing is costly may walk its last
    // whole listing again when nothing was stored, moved or deleted since.
    virtual int FindFirstForRunNames();
    // 1 when the last FindFirst failed because the storage will not or
    // cannot list for this account (the server's own answer, the same at
    // every try: an upload-only account, a folder it may not read), not
    // for a passing trouble. A run then goes by what this machine knows,
    // as with a storage that is never listed; the storage has said in the
    // run's log what goes unchecked. Base: 0.
    virtual int IsListingRefused();
    // 1 when the storage holds storageName as a file that is not this
    // set's to replace (another run's, whoever wrote it), so that
    // localPath can never be stored under it; 0 when the name is free,
    // holds these very bytes or a piece of this set's queued volume, or
    // the storage cannot tell. Asked of a queued volume's catalog before
    // the volume is sent again. Base: 0 (a storage whose names no other
    // run holds: a tape, a mail account).
    virtual int IsStoredNameTaken(const char* localPath, const char* storageName);
    // Claims the run name run ("<set>_YYYYMMDD_hhmm.zip") on the storage
    // for this run, in one step that only one run can win, before any file
    // of the run is stored there; the claim lasts until the storage is
    // closed (ReleaseRunNames), across the retries of a store. fresh: the name is meant for a new run, and any file
    // of that run already stored makes it another run's. 1 claimed (by
    // this storage, now or before); 0 another run holds the name; -1 the
    // claim could not be made (errno). Base: 1 (a storage whose names no
    // two runs store into at once).
    virtual int ClaimRunName(const char* run, int fresh);
    // Ends the claims ClaimRunName made: called by Close, once the run is
    // over. A store's retry, which ends the session and opens the storage
    // again (StoreFile), keeps them: the run still stores under its name.
    // Base: nothing.
    virtual void ReleaseRunNames();

    // ---- common operations ----

    // Takes the storage's lock (when it names one), then DoOpen. While the
    // lock is busy: status text 3095 once, then a poll and a one-second sleep
    // per try, up to 14400 tries (a cancel returns 0 holding nothing), then an
    // unlimited wait. A failed DoOpen releases the lock. Returns DoOpen's
    // result. Called by the factory and by the network tape server.
    int Open(KStringArray& errors);
    // Takes the named storage lock only when it is free at once and keeps it
    // as this storage's lock: 1; 0 when it is held elsewhere.
    int TryLockStorage(const char* name);
    // EndSession, DoClose, ReleaseRunNames, releases the held lock, clears
    // the written-files list.
    void Close();
    // Stores a file with the storage's attempts (see the .cpp), logging a
    // failure in the set log. 1 stored, 0 failed or cancelled.
    int StoreFile(const char* localPath, const char* storageName, const char* messageText);

    // The owning set's status callback (1 without a set or callback).
    int ReportProgress(int kind, intptr_t value);
    int ReportStatusId(int textId);
    // Starts the progress record of a file (total = size of localPath, 0
    // without one) and reports 0 bytes done.
    void BeginFileProgress(const char* localPath, const char* storageName);
    // Once a file has been begun: stores done and reports the record with the
    // progress code; the answer. Before the first file: 0, nothing reported.
    int ReportFileProgress(uint64_t done);
    void SetProgressCode(int code) { m_ProgressCode = code; }
    int GetProgressCode() const { return m_ProgressCode; }

    // Names of the written files that a fresh listing lacks (same name, same
    // size) appended to out; returns out's size (0 for null, or when the
    // storage is not open or nothing was written). *listed (when given) is
    // 0 when the storage could not be listed whole (it failed, or the set's
    // poll stopped it): then nothing is called missing and 0 is returned.
    int FindMissingWrittenFiles(KStringArray* out, int* listed = nullptr);
    // Status 3374; logs the missing files as an "ERROR" line textId with the
    // names as "> " lines; a listing that could not be made is a "WARNING"
    // line (4470) with DescribeListingFailure's lines, unless the run was
    // stopped. Clears the written-files list; the number missing.
    int CheckWrittenFiles(int textId);

    // The set's archive name for the current minute
    // ("<base>_YYYYMMDD_hhmm.zip") and the catalog path beside it in the set's
    // catalog folder ("<name>.z000.cat"); waits for the next minute while
    // that catalog exists. Returns the time used.
    int64_t MakeNewCatalogName(KString& archiveName, KString& catalogPath);
    // When t + 62 s lies in the future: status 708 and a sleep until then,
    // so two archives of a set never get names of the same minute. 1.
    int WaitPastTime(int64_t t);
    // Write test of a folder: opens path (created, appended, mode 0600) and
    // removes it again when it did not exist before. 1 when it could be
    // opened; errno is the open's error (0 on success).
    int CheckFileWritable(const char* path);

    CDirInfo* GetOwnerSet() const { return m_pOwnerSet; }
    CWrittenFilesArray& GetWrittenFiles() { return m_WrittenFiles; }
    CStorageFileProgress& GetFileProgress() { return m_Progress; }
    // The storage lock held, or null.
    CLockSemaphore* GetHeldLock() const { return m_pHeldLock; }

protected:
    // Releases the held lock (under the storage-lock list lock).
    void ReleaseHeldLock();

    CStorageFileProgress m_Progress;
    KString m_ProgressName;
    CLockSemaphore* m_pHeldLock;
    int m_ProgressCode;
    CWrittenFilesArray m_WrittenFiles;
};

// The process-wide list of named storage locks ("Corbrin" + lock name, '\\'
// as '_'), guarded by its own lock "CorbrinLockedBackupStoragesLock". Locks
// stay in the list until the program ends.
class CLockedBackupStorageArray {
public:
    CLockedBackupStorageArray();
    virtual ~CLockedBackupStorageArray();

    // The lock of that name, made when missing. Callers hold the list lock.
    CLockSemaphore* GetLock(const char* lockName);
    CLockSemaphore& GetListLock() { return m_ListLock; }

private:
    ClassLinkList2<CLockSemaphore> m_Locks;
    CLockSemaphore m_ListLock;
};

// The one list of the process.
CLockedBackupStorageArray& GetLockedBackupStorages();

// Copy progress into a storage's progress record (context: the storage);
// always goes on.
int CopyProgressToStorage(void* storage, const char* src, const char* dst, uint64_t total, uint64_t done);

// Copy progress reported to a set as byte counts (status kind 4) since the
// previous call.
struct CSetCopyProgress {
    CDirInfo* set;
    uint64_t last;
};
int CopyProgressToSet(void* record, const char* src, const char* dst, uint64_t total, uint64_t done);

// Cancel test of a listing (userData: the set): non-zero when the set's poll
// answers stop.
int IsStorageListingCancelled(void* set);

// Writes root, the separator when root does not end with it, then
// relativePath without its leading '/' characters with every '/' replaced by
// separator, and a NUL; *cursor is left on the NUL. With bufferEnd (one past
// the buffer's last byte) nothing is written and 0 returned when the path
// would not fit; else 1.
int BuildMirrorPath(char** cursor, const char* relativePath, const char* root, char separator,
                    const char* bufferEnd = nullptr);
// The same into a string.
KString MakeMirrorPath(const char* relativePath, const char* root, char separator);
