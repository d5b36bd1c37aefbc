// CRestoreInfo: the state of one restore of a backup set.
//
// The front end makes one object per restore command, attaches the set,
// chooses files (AddFileVersions turns each chosen file into archive and entry
// names), a target folder, a point in time and the key of encrypted archives,
// and hands it to CDirInfo::RunRestore. The engine then fetches the archives
// (RestoreFetch.cpp), unpacks each one on a worker thread (RestoreDriver.cpp),
// joins split archives (RestoreJoin.cpp), walks the entries (RestoreWalk.cpp),
// hands plain files to extraction workers (RestoreOnWorkers.cpp), extracts
// the entries and makes links (RestoreExtract.cpp), assembles files split
// across volumes (RestoreAssembly.cpp, RestoreContinuation.cpp) and applies
// delta chains (RestoreDeltas.cpp).
//
// Safety rules every write of a restore follows: entry names with ".."
// components are refused; every change to an entry (its data, owner, mode,
// times, links, deltas) is made relative to its folder, opened one name at a
// time from the target folder (or "/" for a restore in place) without
// following a symbolic link, or through a descriptor of the entry, so that a
// folder swapped for a link meanwhile carries nothing outside (see
// ReachTarget); an existing symbolic link in the way of a file is replaced,
// never followed; files are
// written under an exclusively created temporary name beside their target and
// renamed over it only when their data checked out (a file split across
// volumes only once its last piece is in; see CFileUnderConstruction); hard
// links point at the restored copy of their target; link texts are bounded.
//
// Threads: the caller's thread runs the driver and the fetching; at most one
// worker thread unpacks at a time. What both touch (the queue entries' flags
// and done lists, the restored files, the delta lists, the pending links, the
// folder list) is changed only under the object's state lock. The unpacking
// thread walks the archive and hands its plain files to extraction workers
// (ExtractionWorkers.h), which never touch this object; those workers serve
// the unpacking threads of one archive after another.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backupset/BackupArchiveInfo.h"
#include "engine/ExtractionWorkers.h"
#include "engine/FileSecurity.h"
#include "engine/ReachedEntries.h"
#include "engine/UnzFile.h"
#include "foundation/Containers.h"
#include "foundation/FdOwner.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/Lock.h"
#include "foundation/StringArena.h"
#include "foundation/StringSearcher.h"

class CBackupStorage;
class CFileUnderConstruction;
struct stat;
class CDirInfo;
struct CBackedUpFileInfo;
struct CBackedFileVersionInfo;

// The record a restore hands with the questions of status kinds 26 (the
// target exists) and 29 (the file cannot be restored). The front end may
// replace path; for kind 29 it may also set renameFlag (ask for a new unique
// name) and choice (the failure choice to keep).
struct CRestoreFileRecord {
    KString path;          // target path
    uint64_t size = 0;     // the entry's size, for display
    int64_t time = 0;      // the entry's modification time, for display
    KString message;       // kind 29: why the file could not be written
    int renameFlag = 0;
    int choice = 0;
};

// Answers to the question of kind 26.
enum : int {
    RESTORE_ANSWER_SKIP = 0,
    RESTORE_ANSWER_SKIP_ALL = 1,
    RESTORE_ANSWER_WRITE = 2,
    RESTORE_ANSWER_OVERWRITE_ALL = 3,
    RESTORE_ANSWER_OVERWRITE_OLDER = 4,
    RESTORE_ANSWER_RENAME_ALL = 5,
};

// Kind of a pending or restored link (CFileLinkInfo::number of pendingLinks).
enum : int { RESTORE_LINK_SYMBOLIC = 1, RESTORE_LINK_HARD = 2 };

// Results of CDirInfo::RunRestore besides 0 (every chosen file restored)
// and 1345 (the set is busy).
enum : int { RESTORE_RESULT_ERRORS = 1 };

class CRestoreInfo {
public:
    // One file written by the restore: name is the path the entry asked for,
    // target the path actually written (the name itself when equal), number
    // the CRC-32 of the content as it now stands (kept up to date when
    // continuation pieces or deltas change the file). For pending links:
    // name = the link target, target = the link's path, number = the kind.
    // index is the item's place in its array.
    struct CFileLinkInfo {
        char* name = nullptr;
        char* target = nullptr;
        int32_t number = 0;
        uint32_t index = 0;
    };

    // Items in blocks of 4096 that never move; texts in big blocks; indexes
    // by name and by target (case-sensitive: paths are). The index by target
    // is made at the first look-up by target: a restore of a million files
    // looks up by name alone.
    class CFileLinkArray : public ClassMassAllocList<CFileLinkInfo, 4096> {
    public:
        CFileLinkArray();
        ~CFileLinkArray() override;
        // target null: the name's own copy. The item, or null when memory ran out.
        CFileLinkInfo* Add(const char* name, const char* target, int32_t number);
        // The first item of that name (target); null when none.
        CFileLinkInfo* FindByName(const char* name) const;
        // Every item of that name, in the order added, appended to items.
        void FindAllByName(const char* name, std::vector<void*>* items) const;
        CFileLinkInfo* FindByTarget(const char* target) const;
        int GetSize() const { return (int)GetCount(); }
        // Frees the texts, both indexes and all items.
        void Clear();

    private:
        CBigBlockMemoryStorage m_Texts;
        CQuickStringSearcher m_ByName;
        mutable CQuickStringSearcher m_ByTarget;
        mutable unsigned m_TargetsIndexed = 0;   // items entered into m_ByTarget
    };

    // The archives of one restore, fetched and unpacked together.
    class CRestoreFileQueue {
    public:
        CRestoreFileQueue() : mode(2), ok(1), busy(0) {}
        virtual ~CRestoreFileQueue() {}
        KStringArray names;   // archive names wanted, by time stamp and volume
        KStringArray done;    // names already unpacked
        int mode;             // 1 strictly in order; 2 any order (the driver's)
        int ok;               // 0 once unpacking one of its archives failed
        int busy;             // 1 while its archives are fetched or unpacked
    };

    // The delta files written for one restored file, with the order of the
    // archive each came from (time stamp and volume, then the order met).
    class CRestoredPatchesInfo {
    public:
        virtual ~CRestoredPatchesInfo() {}
        KString name;
        KStringArray files;
        std::vector<uint64_t> order;
    };

    class CRestoredPatchesArray : public ClassLinkList2<CRestoredPatchesInfo> {
    public:
        // Appends file to the entry of name (exact compare), making it when
        // missing. order sorts the chain (see ApplyRestoredPatches).
        void Add(const char* name, const char* file, uint64_t order = 0);
        // The entry of name, or null.
        CRestoredPatchesInfo* Find(const char* name) const;
        // Unlinks and deletes one entry.
        void RemoveEntry(CRestoredPatchesInfo* info);
        // Deletes every entry.
        void Clear();

    private:
        std::map<KString, CRestoredPatchesInfo*> m_Index;
    };

    CRestoreInfo();
    virtual ~CRestoreInfo();
    CRestoreInfo(const CRestoreInfo&) = delete;
    CRestoreInfo& operator=(const CRestoreInfo&) = delete;

    // ---- set-up by the front end ----

    // Deletes the queue and delta entries, clears the pending links, the
    // restored files and the folder list, and forgets the remembered answers.
    void ResetWorkLists();
    // set := set; rootPath := the set's root of backed-up paths ("/").
    void AttachSet(CDirInfo* set);
    // Appends an archive (its record of the backed-up files list and name).
    CBackupArchiveInfo* AddArchive(const char* archiveRecord);
    void ClearArchiveList();
    // Queues the versions of file needed at restoreTime (the last full
    // version up to the chosen one, deltas with ".dvpatch"). The chosen
    // version, or null when none is old enough. A chosen deletion record
    // queues nothing while deletedFilesMode is non-zero. The file's path is
    // kept, not copied: the list that holds file must live until the run
    // has ended. Versions of archives of another set identity than
    // pointIdentity are passed over (IsIdentityOfPoint).
    CBackedFileVersionInfo* AddFileVersions(CBackedUpFileInfo* file);

    // The set's status callback; 1 without a set.
    int Notify(int kind, intptr_t value);
    // Reports the entries queued so far as the run's totals (the counters
    // start afresh, then one STATUS_FILE_START per entry with its size).
    void AnnounceQueuedEntries();
    // 1 when *answer is 1; when it is -1 asks the yes/no question textId once
    // and keeps the answer; else 0.
    int AskOnce(int* answer, int textId);

    // ---- the run (RestoreDriver.cpp) ----

    // Waits for the previous worker, then unpacks parts (the local files of
    // one fetched archive) on a new worker; fetched are removed afterwards.
    void StartWorker(const KStringArray& parts, CRestoreFileQueue* entry, int archiveIndex,
                     const KStringArray& fetched);
    // Waits (polling the set) until the worker has ended; with finish, also
    // until every file its extraction workers still write is in and what
    // follows each archive is done (see FinishArchive).
    void WaitForWorker(int finish = 1);
    // On the worker: joins, decrypts and unpacks one fetched archive. 1 done.
    // The files removeAfter (fetched copies) are removed once the archive's
    // files are all in.
    int RestoreFromFetchedArchive(const char* path, CRestoreFileQueue* entry, int archiveIndex,
                                  const KStringArray* removeAfter = nullptr);
    // Gives the restored files from index first on the owners recorded in the
    // ownership file secPath.
    void RestoreOwners(const char* secPath, int first);
    // The set-user-ID and set-group-ID bits kept back from the restored
    // files (see SetModeAside): given to each file whose recorded owner it
    // got; every other one is named in a warning. Once, after FinishFolders.
    void FinishSpecialModes();
    // Names each restored file that no ownership file of the restore names
    // (when one was read at all). Once, at the end.
    void WarnOwnersNotRecorded();
    // Sets the modes and times of the restored folders, deepest first.
    void FinishFolders();
    // Makes the links that could not be made when their entry was met.
    void MakePendingLinks();
    // Files split across volumes whose pieces did not all come: their
    // temporaries are removed (the target keeps what it had) and, unless the
    // run was cancelled, each is named in an error.
    void AbandonIncompleteFiles();

    // ---- fetching (RestoreFetch.cpp) ----

    // 1 every wanted archive unpacked (or none wanted); 2 stopped, given up
    // or no set; 3 some archives stay missing and the user chose to go on.
    int FetchArchives();
    bool OpenRestoreStorage();
    void FetchPass();
    // 1 not wanted, 2 wanted but the copy failed, 3 handed to the worker,
    // 4 out of order.
    int TakeFoundFile(const char* name);
    // 1 not found or given up, 3 handed to the worker.
    int FetchArchive(CRestoreFileQueue* entry, int index);
    // Of a listing that spans folders: the folders whose pieces of the
    // archive name the restore takes (none when the listing names no
    // folders). With name in more than one folder: the folder whose
    // "<name>.cat" is the catalog the restore reads, and the folders that
    // hold pieces of name but no catalog of it (the rest of a volume that
    // a stopped move left split); 0, logged as an error, when no single
    // folder's catalog is the restore's.
    int ChooseArchiveFolders(const char* name, std::set<std::string>& chosen);
    // Collects the storage's pieces (IsArchivePieceName) of the archive
    // name, from the chosen folders (ChooseArchiveFolders): those read where
    // they stand into inPlace (never removed), those copied into the fetch
    // folder into fetched. The number collected.
    int GetArchivePieces(const char* name, KStringArray* fetched, KStringArray* inPlace);
    // The same from one listing of the open storage for every archive, when
    // each of its files is read where it stands: 1 with the pieces in
    // inPlace; 0 when the storage's files must be copied (nothing done).
    int GetStandingPieces(const char* name, KStringArray* inPlace);
    int CheckFetchedPieces(const char* name, KStringArray* candidates, KStringArray* missing);

    // ---- one archive (RestoreWalk.cpp and the files beside it) ----

    // Extracts the current entry of archive into path (null: only reads it
    // through). 0, or 351 damaged data, 352 no memory, 362 writing failed,
    // 363 the target cannot be made; *error gets the system error.
    int ExtractCurrentEntry(CUnzFile& archive, const char* path, char* buffer, int* error);
    // The entry currentEntry of archive: its target path, then RestoreEntry.
    // 0 go on, -1 stop this archive, above 0 a failure while testing.
    int RestoreArchiveEntry(CUnzFile& archive, char* buffer);
    // Restores (or, without a target, tests) the current entry into path,
    // asking about an existing target (kind 26) and about failures (kind 29).
    // 0 or the failure's text id; *answer gets the answer that ended the
    // failure questions.
    int RestoreEntry(CUnzFile& archive, KString& path, char* buffer, int* answer, int isSetInfo);
    // Plain files of the archive being walked are written by workers while
    // workers are set (null: every entry on the walker). Set before the walk
    // of one archive, and null again once every file is taken back (a run's
    // workers stay set from one archive into the next while files are out).
    void SetExtractionWorkers(CExtractionWorkers* workers);
    // What TakeBackExtracted waits for.
    enum { TAKE_DONE = 0, TAKE_ROOM = 1, TAKE_ALL = 2, TAKE_ARCHIVES = 3 };
    // Takes back the files the workers have ended, in the order they were
    // handed out, and finishes each as the walker would (a failed one is
    // tried again here, with the failure questions): TAKE_DONE those ended,
    // TAKE_ROOM until another file may be handed out, TAKE_ALL every one,
    // TAKE_ARCHIVES those of the archives before the walked one.
    // 0, or -1 when the user chose to stop (files not started are then
    // never written).
    int TakeBackExtracted(char* buffer, int wait);
    // No further file is started by the workers.
    void StopExtraction();

    // Extraction across the archives of a run. While a run unpacks its
    // archives one after the other (RestoreFromFetchedArchive), one set of
    // extraction workers serves them all: the files of an archive may still
    // be written while the next one is walked, and what must follow an
    // archive's last file waits for that archive's files only. Walker only.
    //
    // The run's workers for the walk of an archive (started on first use);
    // null outside a run's unpacking, where a walk starts workers of its own.
    CExtractionWorkers* GetRunExtractors(int workerCount);
    // The archive the files handed out from now on are read from.
    void SetWalkedArchive(const char* archivePath);
    // The walk ended with files still out: the continuation pieces waiting
    // on disk are applied by the archive's end (FinishArchive).
    void DeferContinuationPieces();
    // Ends the run's workers once nothing of theirs is out (after a stop:
    // the next archive gets fresh ones).
    void EndRunExtractors();
    // Takes back every file of the run's workers and ends them.
    void DrainRunExtractors();
    // Appends the continuation pieces waiting on disk to their files (only
    // those of the file onlyName when it is given).
    void ApplyContinuationPieces(const char* onlyName = nullptr);
    int ApplyContinuationPiece(const char* name, const char* pieceFile);
    // Applies the collected delta chains. 1.
    int ApplyRestoredPatches();
    // Applies one delta to the restored file name in the folder open as at
    // (path its path) when its old CRC-32 is *crc. 1 applied.
    int ApplyPatchFile(int at, const char* name, const char* path, uint32_t* crc, const char* patchFile,
                       const char* timesFrom);

    // The target path of an entry name (empty when the name is refused).
    KString MakeTargetPath(const char* entryName);
    // Makes the folders of path below the restore's root (only checks them
    // when create is 0), refusing to pass a symbolic link there (but those
    // OpenFolderBelowRoot passes below "/"). 1, or 0 with
    // errno (ELOOP for a link in the way, ENOENT for a missing folder).
    int MakeSafeFolders(const char* path, int includeLast, int create = 1);
    // The folder of path open (O_PATH) when it is the one the last
    // MakeSafeFolders made or checked; null otherwise. Files are
    // created, renamed and looked at relative to it, so that a folder renamed
    // or replaced by a link after the check cannot carry them elsewhere.
    std::shared_ptr<CFd> GetCheckedFolderFd(const char* path) const;
    // The status of path's last component, without following it: relative
    // to its checked folder (made if need be) when there is one. 0, or -1
    // with errno.
    int StatTarget(const char* path, struct stat* st);
    // The private folder of this restore (fetched archives, set information
    // entries); made on first use.
    KString GetWorkFolder();
    // Removes the private folder with everything in it.
    void RemoveWorkFolder();

    // ---- fields ----

    CDirInfo* set;
    KString keyName;
    KString passphrase;
    CBackupStorage* storage;
    // What the storage said failed (GetLastFailureText) when it could not be
    // opened, or before it was closed in this fetch pass; empty when it named
    // no failure of its own.
    KString m_StorageFailure;
    int storageKind;           // the set's storage-kind index, set by the front end
    KString fetchFolder;
    ClassLinkList2<CBackupArchiveInfo> archives;
    int useStorage;
    KString rootPath;
    CFileLinkArray restoredFiles;
    KString targetFolder;      // "*": each file back to its own path
    int deletedFilesMode;      // 1 yes, 0 no, -1 ask once
    // The point in time as a name time (backupset/RunNameTime.h): the
    // versions of runs whose stamps are not later are restored.
    int64_t restoreTime;
    // The set identity of the chosen point's runs (GetPointInTimeIdentity);
    // empty: every run of the set name counts, as catalogs without one.
    KString pointIdentity;
    ClassLinkList2<CRestoreFileQueue> queue;

    // The worker's block.
    struct CWorkerBlock {
        CRestoreInfo* info = nullptr;
        CRestoreFileQueue* entry = nullptr;
        KStringArray parts;
        KStringArray fetched;
        int archiveIndex = 0;
        int workerThread = 0;
    } worker;

    int skipAll;
    int overwriteAll;
    int overwriteOlder;
    int renameAll;
    int failureChoice;
    CRestoredPatchesArray patches;
    CZipEntryInfo currentEntry;
    KString target;            // targetFolder + '/' while restoring; empty while testing
    CFileLinkArray pendingLinks;
    // Messages about what the front end was asked for and could not choose
    // (a folder that is not backed up, a catalog name refused): logged as
    // errors when the run starts, so that the run cannot end as a success.
    KStringArray requestErrors;
    // 1 when the user chose not to download the catalogs: the storage's
    // archives that have no cached catalog are named as not restorable.
    int checkCachedCatalogs = 0;
    // The same for what the user should know but is no failure (a point in
    // time of a run that did not finish): logged as warnings.
    KStringArray requestWarnings;

    // Notes that an archive walk reached the wanted entry name (restored,
    // skipped by the user's choice, or failed with an error of its own).
    void NoteEntryReached(const char* name);
    // Logs an error for every wanted entry of the chosen archives that no
    // walk reached (an archive not found or damaged, a name the archive does
    // not hold), so that every file of the chosen point in time is either
    // restored or named in an error. Returns how many were logged.
    int ReportEntriesNotReached();

    // Guards what the worker and the driver share.
    CLockSemaphore stateLock;

private:
    // A file split across volumes, between its pieces: the temporary it is
    // assembled in (see CFileUnderConstruction) and how far it has come.
    struct CAssembly {
        std::shared_ptr<CFd> folder;       // the folder it is made in
        KString tempName;                  // its name there
        KString target;                    // the path it gets when complete
        uint64_t size = 0;                 // bytes so far
        uint32_t crc = 0;                  // CRC-32 of those bytes
        int piecesLeft = 0;                // continuation pieces still to come
        unsigned mode = 0;
        int64_t time = 0;
        int busy = 0;                      // a piece is being appended
    };
    struct CFolderInfo {
        KString path;
        unsigned mode;
        int64_t time;
    };

    int IsBelowRestoreRoot(const char* path, size_t* rootLength);
    int ExtractLink(CUnzFile& archive, const char* path, int* error);
    // Steps of ExtractCurrentEntry.
    struct CEntryOutput;
    int TestCurrentEntry(CUnzFile& archive, char* buffer);
    void RemoveDeletedFile(const char* path);
    int RestoreFolderEntry(const char* path, int* error);
    // A pipe or device entry (type: its S_IF* bits): made as what it is,
    // where this user may make it, else named in a warning.
    int RestoreSpecialEntry(const char* path, unsigned type, int* error);
    void OpenContinuationAppend(CUnzFile& archive, const char* path, CEntryOutput& out);
    int ClaimAssembly(const std::string& key, int64_t time, CAssembly* copy);
    // Removes the temporary of an assembly, in its folder.
    static void RemoveAssemblyTemp(const CAssembly& assembly);
    void ReleaseAssembly(const std::string& key);
    int AddAssembledPiece(const std::string& key, CFileUnderConstruction& file, uint64_t added, uint32_t crc);
    int ApplyPieceToAssembly(const char* name, const char* pieceFile);
    void StartAssembly(const char* requested);
    int GetExpectedPieces(const char* entryName) const;
    int CopyEntryData(CUnzFile& archive, CEntryOutput& out, char* buffer, int* error);
    int FinishAppend(CEntryOutput& out, int result, int* error);
    int FinishNewFile(CEntryOutput& out, const char* path, int result, int* error);
    int ApplyChain(CRestoredPatchesInfo* entry, CFileLinkInfo* base, int at, const char* name, KStringArray& failed);
    // The failure questions, further attempts and the log of an entry whose
    // path is decided (tried: the first attempt a worker made).
    int FinishEntry(CUnzFile& archive, KString& path, const KString& requested, int renamed, int isSetInfo,
                    char* buffer, int* answer, CRestoreFileRecord& record, const CExtractionWorkers::CFile* tried);
    // Lists a written file as restored and logs it.
    void NoteFileRestored(const char* requested, const char* path, uint32_t crc);
    // mode without its set-user-ID and set-group-ID bits, which are kept for
    // target until its recorded owner is given (FinishSpecialModes): a file
    // never carries them while it has the owner of the restore. Any thread.
    unsigned SetModeAside(const char* target, unsigned mode);
    // Notes that target got its recorded owner. Any thread.
    void NoteOwnerGiven(const char* target);
    // Names target in a warning, once, as an entry that the last passes
    // (owners, modes, times) could not reach because a folder on its path
    // is no longer the folder restored there. Any thread.
    void NoteEntryReplaced(const char* target);
    std::set<std::string> m_NamedReplaced;   // under stateLock
    // Steps of the extraction on workers.
    int MustWaitForWorkers(const char* path) const;
    int HandOutEntry(CUnzFile& archive, char* buffer, const KString& path, const KString& requested, int renamed);
    int RetryExtracted(char* buffer, const CExtractionWorkers::CFile& file);
    void ReportExtractedBytes();
    void NotePathOut(const std::string& path, int change);

    std::map<const void*, CBackupArchiveInfo*> m_ArchiveByRecord;
    KString m_WorkFolder;
    std::vector<CFolderInfo> m_Folders;
    // Bits kept back by SetModeAside, by target path (without a trailing
    // '/'); ownerGiven once the newest version's owner was given.
    struct CModeAside {
        unsigned bits = 0;
        bool ownerGiven = false;
    };
    std::map<std::string, CModeAside> m_ModesAside;
    // The symbolic links this restore made, by device and inode (under
    // stateLock): a path is never passed through one of them, whoever owns
    // it, so that nothing the archive holds below a link it also holds is
    // written where that link leads.
    std::set<std::pair<dev_t, ino_t>> m_MadeLinks;
    // Notes the link just made as name in the folder at (any thread).
    void NoteLinkMade(int at, const char* name);
    // Whether link (its lstat) is one this restore made (any thread).
    bool IsLinkMadeHere(const struct stat& link);
    KString m_CheckedFolder;               // the last folder found safe
    std::shared_ptr<CFd> m_CheckedFolderFd;  // that folder open
    // The open storage's files by name, each with its position in the
    // listing and the path it is read from (GetStandingPieces); made once per
    // opening of the storage.
    struct CStandingFile {
        std::string name;
        size_t position;
        KString path;
    };
    std::vector<CStandingFile> m_StandingFiles;
    int m_StandingListed = 0;   // 0 not listed, 1 listed, -1 not every file stands
    void ForgetCheckedFolder();
    // Opens folder one name at a time below its first rootLength bytes,
    // never through a link, but for one below "/" (rootLength 1) that is
    // root's or the running user's in a folder of theirs no one else may
    // write: its text is taken the same way, at most 40 such links. With
    // create, missing folders are made on the way. Null with errno (ELOOP
    // for a link in the way).
    std::shared_ptr<CFd> OpenFolderBelowRoot(const KString& folder, size_t rootLength, int create);
    // Where the *at calls reach a restored path, whatever its length: its
    // last name (never with a trailing '/') in its folder, opened one name
    // at a time below the restore's root (IsBelowRestoreRoot) as
    // OpenFolderBelowRoot does and held in keep. Every change to a restored entry goes through
    // it (or a descriptor of the entry), never through a path the kernel
    // would resolve again. 1, or 0 with errno (ELOOP: a link in the way,
    // ENOTDIR: another kind of entry).
    int ReachTarget(const char* target, int* folder, KString* name, std::shared_ptr<CFd>* keep);
    // A path that calls taking a whole path reach target by: its last name
    // below the descriptor of its folder as ReachTarget opens it
    // ("/proc/self/fd/<n>/<name>", the folder held in keep). Empty with
    // errno.
    KString ReachablePath(const char* target, std::shared_ptr<CFd>* keep);
    // A restored file and the owner its archive records for it.
    struct COwned {
        uint32_t index;   // of the restored file
        const CFileSecurityManager::CInfo* owner;
    };
    // Restored files an ownership file of this restore names (by index).
    std::vector<bool> m_OwnerNamed;
    bool m_OwnersRead = false;   // an ownership file was read

    uint64_t m_ArchiveOrder;               // order of the archive being unpacked
    uint64_t m_PatchSequence;              // order of the delta entries met
    int m_LastAppended;                    // the last delta entry was appended in place
    std::map<std::string, CAssembly> m_Assemblies;   // by the path the entry asked for; under stateLock
    CAssembly m_NewAssembly;               // set by ExtractCurrentEntry when m_LastPending
    int m_LastPending;                     // the last file entry waits for its continuation pieces
    // Continuation pieces the catalogs list for a file (entry name without
    // its leading '/'): set by AddFileVersions before the run, only read
    // while it runs.
    std::unordered_map<std::string, int> m_ExpectedPieces;
    // The uncompressed size of every entry AddFileVersions queued, in the
    // order queued: the run announces them before it unpacks anything, so
    // that its progress counts against the whole of the chosen files.
    std::vector<uint64_t> m_QueuedEntrySizes;
    CReachedEntries m_ReachedEntries;   // under stateLock; made at its first use
    // Indexes the archives' wanted names once (under stateLock).
    void MakeReachedEntries();
    // Extraction on workers; the walker's alone.
    CExtractionWorkers* m_Extractors = nullptr;
    int m_ExtractionStopped = 0;                       // the user chose to stop: no further questions
    std::unordered_map<std::string, int> m_PathsOut;   // paths of files handed out and not taken back
    // Extraction across the archives of a run (see GetRunExtractors); the
    // walkers' alone, one after the other.
    int m_RunExtraction = 0;                           // RestoreFromFetchedArchive is walking
    std::unique_ptr<CExtractionWorkers> m_RunExtractors;
    std::shared_ptr<const std::string> m_WalkedArchive;
    int m_ContinuationsDeferred = 0;
    int m_ArchiveEndsOut = 0;                          // archive ends put after files out
    uint64_t m_ArchiveEnds = 0;                        // ownership files kept for a later end
    std::unique_ptr<CUnzFile> m_RetryArchive;          // the reader of the failure questions
    std::shared_ptr<const std::string> m_RetryArchiveOf;   // the walk whose archive it reads
    // Does end (an archive's end: its continuation pieces, ownership file,
    // files to remove) at once when no file is out, else puts it after the
    // files out, to be done when the walker takes it back.
    void FinishArchive(std::unique_ptr<CExtractionWorkers::CFile> end);
    void DoArchiveEnd(const CExtractionWorkers::CFile& end);
    // Takes back every file of the run's workers (the log of an archive that
    // fails follows the files of those before it).
    void TakeBackRunFiles();
    // Waits (polling the set) until the thread id has ended.
    void WaitForThread(int id);
};

// Which of the fetched files is the archive to open: one file is the archive
// when its extension begins ".z" (".pgp" dropped first, reported through
// isEncrypted); of several files the first join script (".bat", after
// dropping ".pgp"; reported through isScript). -1 when none.
int FindArchiveToOpen(const KStringArray& names, int* isScript, int* isEncrypted);

// Walks the archive and restores the wanted entries into targetFolder
// (null: only tests the archive). names null: every entry (testing); an
// empty list: none. 0, or a text id: 351 the archive cannot be opened or an
// entry record cannot be read, 352 no memory, or the first failure while
// testing.
int RestoreFromArchive(CDirInfo* set, const char* archivePath, KStringArray* names, const char* targetFolder,
                       CRestoreInfo* info);
// The same with the wanted names as texts that outlive the walk.
int RestoreFromArchive(CDirInfo* set, const char* archivePath, const std::vector<const char*>* names,
                       const char* targetFolder, CRestoreInfo* info);

// 1 when an entry name may be restored: not empty and no ".." component.
int IsSafeEntryName(const char* name);
