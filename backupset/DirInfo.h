// CDirInfo: one backup set, the object every engine step works on.
//
// It holds the persistent definition (what to back up, where to, when, how),
// stored as a text section in the set store "vxinfo.dat" and, without its
// password lines, as the entry "vxinfo.dsc" of every archive; and the run
// state of the one backup or restore that currently works on the set.
//
// Where the code lives:
//  - backupset/: the definition, its section format, the store, the status
//    callback, run registration, the set's folders and catalog names;
//  - engine/: the backup and restore operations declared below under
//    "Defined in engine/"; their run data of engine types (backed-up files
//    list, files to back up, ownership manager, ...) hang on the set as one
//    CDirInfoRunData object that the engine creates and the set deletes;
//  - transfer/: the FTP operations at the end of the class.
//
// Threads: a set is used by the thread that runs it; its worker threads
// (senders, restore worker) touch only the atomic flags and totals, the log
// (one write per line) and the temporary-file list (locked).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "backupset/BackupArchiveInfo.h"
#include "backupset/RunLogState.h"
#include "backupset/StatusCallback.h"
#include "backupset/StorageDescription.h"
#include "foundation/Containers.h"
#include "foundation/FdOwner.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/Lock.h"
#include "foundation/MemoryBlock.h"
#include "foundation/StringSearcher.h"

class CBackupSetLock;
class CBackupStorage;
class CFilesToBackupArray;
class CFoundFileInfo;
class CRestoreInfo;
class CUnzFile;
class CZipFile;
class CZipOps;

// "dLastReserve" counts seconds since 1970 minus this base.
const int64_t SET_TIME_BASE = 960000000;
// "dLastReserve" of a set to be removed from the store.
const int64_t SET_REMOVAL_MARK = -1;

// Run data of engine types that the engine keeps on a set (created by engine
// code, deleted with the set). OnResetRunState is called by
// CDirInfo::ResetRunState so the engine can clear its own part of the run.
class CDirInfoRunData {
public:
    virtual ~CDirInfoRunData() {}
    virtual void OnResetRunState(CDirInfo& set) {}
};

// 1 when a set name may be used: not empty, not "." or "..", no '/' and no
// control character. Every place where a set name comes in (editor, ".bs"
// file, set store, archive) checks it before a path is built from the name.
int IsSafeSetName(const char* name);

// 1 when name is "vxinfo.dsc" or "vxinfo.sec" (first character lower-case,
// the rest compared without case): the set-information entries of an archive.
int IsSetInfoEntryName(const char* name);

// 1 when the file opens as a zip archive whose first entry is exactly
// "vxinfo.dsc" (defined in engine/, beside the zip reader).
int IsSetArchive(const char* path);

class CDirInfo {
public:
    // Every member constructed, then the defaults (schedule, flags, the
    // default incremental mode of "conf.dat", the branding schedule).
    CDirInfo();
    // Defaults, then the key=value lines of one section (Serialize, parse).
    explicit CDirInfo(const KStringArray& lines);
    // Ends a run that is still registered, deletes the temporary files and
    // the engine's run data.
    virtual ~CDirInfo();

    // Copies the definition and the run state member by member; the send
    // lock, the exclusion set, the archive list, the engine's run data and a
    // held run registration are not copied (each set keeps its own).
    CDirInfo& operator=(const CDirInfo& other);
    CDirInfo(const CDirInfo&) = delete;

    // Assignment, then the copy forgets the callback's user data and restore
    // information, and its storage description belongs to this set without a
    // created storage. Used when a set is imported from an archive.
    void CopyFrom(const CDirInfo& other);

    // ---- Section format ----

    // parse 0: appends the set's section to lines ("\n[ArxFileName]\n" first,
    // then one "key=value\n" element per key). parse non-zero: reads the set
    // from the key=value lines of one section (header excluded); the reader
    // never fails. The writer returns 0 and appends nothing when a value holds
    // a line break, which the format cannot carry; else 1.
    int Serialize(KStringArray& lines, int parse);
    // Writes the archive form ("vxinfo.dsc"): the section and extraLines,
    // without the lines of the password keys. 0 when the file cannot be
    // written or a value holds a line break, else 1.
    int SaveDefinitionFile(const char* path, KStringArray* extraLines);
    // Text of the first value that the section format cannot carry, empty
    // when there is none.
    KString FindUnwritableValue() const;

    // ---- Queries ----

    KString GetName() const { return Desc; }
    // 1 when "Desc" has 2 to 50 characters and none of newline, CR, tab,
    // \ / : * ? " < > | &.
    int IsValidName() const;
    // "ArxFileName" with its extension (from the last '.') replaced by ext,
    // or ext appended when it has none.
    KString GetArchivePathWithExtension(const char* ext) const;
    // Without storage: name equals "ArxFileName" (case ignored); with one:
    // "Desc" equals the file name of name without its extension (case
    // ignored).
    int IsSameSet(const char* name) const;
    int IsSameSet(const CDirInfo& other) const { return IsSameSet(other.ArxFileName); }
    int HasNoStorage() const { return m_StorageInfo.storageType == STORAGE_NONE; }
    // Types 0, 7 and 8: the run statistics leave out the compressed size.
    int HasNoCompressedSize() const;
    int IsFtpStorageReady() const;
    // 0 for type 1, 1 for type 3, 2 for type 2, -1 for any other.
    int GetStorageKindIndex() const;
    int HasErrors() const { return m_RunLog.errorFlag.load(); }
    int HasWarnings() const { return m_RunLog.warningFlag.load(); }
    int IsAborted() const { return m_RunLog.abortedFlag.load(); }
    int64_t GetLogStartOffset() const { return m_RunLog.logStartOffset; }
    int64_t GetTotalBytes() const { return m_TotalBytes.load(); }

    // Appends a new unique temporary file name in folder (null: the program's
    // temporary folder) to the set's temporary files and returns it.
    KString AddTempFile(const char* folder);
    // Removes every listed file, last first, and drops the removed names.
    void DeleteTempFiles();

    // ---- Storage type from an editor choice (index 0-5 -> 0, 1, 3, 2, 7, 8) ----

    static int GetStorageTypeOfIndex(int index);
    static int GetIndexOfStorageType(int type);
    // Sets "storageType" from the table, then CheckDestination (may throw).
    void SetStorageTypeByIndex(int index);
    // Validates the destination; throws an int text id: 2575 (folder not
    // configured), 2901 (tape), 2775 (FTP), 1469 (archive path unusable),
    // 2540 (drive-letter path).
    void CheckDestination();

    // ---- Saving and removal ----

    // Unless the set is marked for removal: ".zip" appended to an archive
    // path without extension, a bare name placed in the data folder, and a
    // set with a storage type given its local archive path.
    void PrepareForStore();
    // 1 saved; 2 the set is new and a set of the same identity is stored; 0
    // failure (GetLastSaveError says why).
    int SaveToStore();
    // 1, or throws 50 (result 2) or 51 (result 0).
    int SaveToStoreOrThrow();
    KString GetLastSaveError() const { return m_LastSaveError; }
    // End of a backup run: stamps "dLastReserve" when the run had no error,
    // saves the set, logs an error line (text 393) when that fails. 0.
    int FinishRun();
    // Removes the set from the store, then its catalog folder. 1 or 0.
    int DeleteSet();

    // ---- Status callback ----

    // Calls the set's callback; 1 when set is null or has no callback or no
    // user data. An answer 0 to STATUS_POLL marks the set as aborted.
    static int ReportProgress(CDirInfo* set, int kind, intptr_t value);
    static int ReportStatus703(CDirInfo* set) { return ReportProgress(set, STATUS_TEXT_ID, 703); }
    // Kind 0 while the status-mode flag is set, else kind 27; 1 for null.
    static int ReportStatusId(CDirInfo* set, int textId);
    // Kind 15 with a literal text.
    int ReportStatusText(const char* text) { return ReportProgress(this, STATUS_TEXT, (intptr_t)text); }

    // ---- Running sets ----

    // Takes the set's lock without waiting (in this process and, by a file
    // lock in the data folder, against other processes), registers the run
    // and attaches callback and user data. 1 registered; 2 the set runs
    // elsewhere (or this object runs already); 0 no lock could be had.
    int BeginRun(const void* userData, StatusCallback callback, CRestoreInfo* restoreInfo);
    // Ends this object's run: releases its lock and unregisters it; nothing
    // when it holds no run. 1.
    int EndRun();
    // 1 when the set runs (here or in another process); otherwise 0, and the
    // set stays idle.
    int IsBusy();
    // 1 while this object holds a run registration.
    int HoldsRun() const { return m_pRunLock != nullptr; }

    // ---- Run state reset (also part of the defaults) ----

    // Empties the volume path, the storage archive name, the definition and
    // file-list names, the exclusion set; status mode 1; "MaxFileSize" 0,
    // "fSkipCompressed" 1, "fResolveLinks" 0; the file list closed; then
    // lets the engine reset its run data.
    void ResetRunState();

    // ---- Set folders and catalog names (defined in backupset/SetFolders.cpp) ----

    KString GetCatalogFolder() const;
    KString GetCatalogFilePath(const char* name) const;
    KString GetLabelsFilePath() const;
    KString GetStorageStatFilePath() const;
    KString GetLocalArchivePath() const;
    KString GetCatalogFileMask() const;
    void ListCatalogFiles(KStringArray& out) const;
    int HasCatalogFiles() const;
    // The set's identity: 32 hex digits kept in "identity.dat" of its
    // catalog folder, made at random (create) when there is none yet. Two
    // sets of one name (two users or machines sharing a storage folder)
    // tell their runs apart by it: each run records it in its catalogs and
    // its definition file. Empty when there is none (and create is 0) or it
    // cannot be made.
    KString GetSetIdentity(int create) const;
    void DeleteCatalogs() const;
    // The set's points in time as int64_t name times (RunNameTime.h), one
    // per run stamp of its catalogs, in the order of the names; a set
    // without a storage has one: now. Returns their count.
    int GetCatalogTimes(CDynamicMemoryBlock& times) const;
    // Brings the catalogs kept here up to date from the storage (see
    // CBackupStorage::UpdateCatalogs): 0, or an error number. failure (may
    // be null) gets the storage's own account of what failed: the texts of
    // an open that failed, else its GetLastFailureText when it names one.
    int UpdateCatalogsFromStorage(int onlyChanged, const void* userData, StatusCallback callback,
                                  KStringArray* failure = nullptr);
    // Fetches the one catalog name (a file name) from the set's storage over
    // the local copy, within the job that holds the set. 1 fetched; 0 when
    // the storage cannot be opened or does not list it, or the copy failed
    // (the local copy then stays as it was).
    int FetchCatalogFromStorage(const char* name);

    // ---- Defined in engine/: backup driver ----

    static int RunBackup(CDirInfo* set, int type, const void* userData, StatusCallback callback, int flag);
    void PrepareRun();
    int BackupFiles(int type, int flag);
    int LoadCatalogs();
    int GetResultTextId() const;
    int GetEffectiveCompressLevel() const;

    // ---- Defined in engine/: file selection ----

    int MarkDeletedFiles(CQuickStringSearcher& deletedNames);
    void SetupExclusions(const char* exclusionMasks);
    int IsExcluded(const char* path, int foldersOnly);
    int ScanEntry(CFoundFileInfo& entry, KStringArray& masks, int recursive);
    int ScanFolderFiles(const char* folder, KStringArray& masks);
    int AddFileIfWanted(CFoundFileInfo& entry);
    int IsChangedSinceBackup(CFoundFileInfo& entry);
    int AddFileToBackup(CFoundFileInfo& entry, int flag);

    // ---- Defined in engine/: archive run ----

    // Names the run's archive on the storage after the minute of the name
    // time runTime (backupset/RunNameTime.h).
    void MakeArchiveName(int64_t runTime);
    int WriteArchive(CFilesToBackupArray& files, CQuickStringSearcher& deletedNames, int flag);
    int WriteArchiveOnly(CQuickStringSearcher& deletedNames);
    int OpenArchive(CZipOps& context, const char* path, CZipFile& writer);
    int CloseArchive(CZipOps& context, CZipFile& writer);
    int NextVolume(CZipOps& context);
    int BackupFileList(CZipOps& context, CFilesToBackupArray& files, int flag);

    // ---- Defined in engine/: sending and catalogs ----

    int SendFile(const char* localPath, const char* storageName, int deleteAfter);
    int QueueSend(const char* localPath, const char* storageName, const char* text, int flag);
    int TransferFile(const char* localPath, const char* storageName);
    int SendWithCatalog(const char* localPath, const char* storageName, const char* text);
    int SendMaybeEncrypted(const char* localPath, const char* storageName, const char* text);
    // The file and name that go to the storage for localPath: the file
    // itself, or, when the set encrypts it, its encrypted copy beside it
    // (the caller removes it). 0 when the encryption failed (logged).
    int PrepareForSending(const char* localPath, const char* storageName, KString& sendPath, KString& sendName);
    int EncryptForSending(const char* source, const char* target, const char* keyName);
    // The catalog of the archive at archivePath, in a temporary file; it
    // names storageName as its archive (none when null).
    KString MakeCatalog(const char* archivePath, int fullRun = 0, const char* storageName = nullptr);
    static int NeedsCatalog(const char* name);
    int ResendQueue(int* backupType);
    void WaitForSender(int slot);
    void WaitForSenders(int both);

    // ---- Defined in engine/: set log ----

    KString GetLogFilePath() const;
    void OpenLog(const char* title);
    void OpenLogById(int textId);
    void CloseLog();
    void WriteLog(const char* tag, const char* text);
    int WriteLogById(const char* tag, int textId);
    void WriteLogLines(const char* tag, const char* prefix, const KStringArray* texts);
    void WriteLogListById(const char* tag, int textId, const KStringArray* texts);
    void WriteBackupStat(int fileCount);
    int ReportStatusTextById(int textId);

    // ---- Defined in engine/: version history and reports ----

    void PrepareVersionHistory();
    void PruneVersionHistory(CFilesToBackupArray& files);
    int RunUserCommands(const KStringArray& commands, int statusTextId, const char* currentFile);
    int SendMailReport();
    void SaveRepairInformation();

    // ---- Defined in engine/: restore ----

    int RunRestore(CRestoreInfo* info, const void* userData, StatusCallback callback);
    int RestoreFiles(CRestoreInfo* info);
    int DecryptArchiveFile(const char* source, KString& target, const KString* keys);
    int TestArchive(const char* path);
    int TestArchiveAndLog(const char* path);

    // ---- Defined in transfer/: FTP storages ----

    int DownloadFtpFiles(CFilesToBackupArray* selection, KString& folder);
    int RemoveFtpFiles(CFilesToBackupArray* selection);

    // ==== Persistent definition (named after the keys of the set section) ====

    CBackupStorageInfo m_StorageInfo;  // "storageType", "cdFileName", the "IncArchiveMI_" keys
    KString ArxFileName;
    KString Desc;
    KString VisualGroup;
    int fContinueCommandFail;
    KStringArray aBeforeCommand;
    KStringArray aAfterCommand;
    int CompressLevel;
    int Priority;
    int perType;
    int perMonthDay;
    int perWeekDay[7];             // Monday first; 1 = the set runs that day
    int perWeekDaysBackupType[7];  // Monday first; 1 = full backup that day
    int perHours;
    int perMinutes;
    int perMaxBackupSessionTime;
    int perRepeatHour;
    int perRepeatMinute;
    int64_t dLastReserve;          // SET_TIME_BASE-based seconds; 0 never stored; -1 removal mark
    KStringArray IncFiles;
    KStringArray ExcFiles;
    KString IncExts;
    KString ExcExts;
    int64_t StartTime;
    int64_t EndTime;
    int fShowSystem;
    int fShowHidden;
    int fShowCommpressed;
    int fShowNormalFiles;
    int fSkipCompressed;
    int fSkipTemporaryFiles;
    int64_t MaxFileSize;
    KStringArray aStartCommand;
    KStringArray aBeforeCommandFile;
    KStringArray aAfterCommandFile;
    int fResolveLinks;
    int fIncludeNTSecurity;
    int MaxVersionHistoryLength;
    int IncBackupMode;
    // Encryption key name of the set (".bs" "KEY_NAME"); not in the section.
    KString KeyName;

    // ==== Run state ====

    StatusCallback m_pStatusCallback;  // attached by BeginRun, null when no job holds the set
    const void* m_pUserData;
    CRestoreInfo* m_pRestoreInfo;      // restore of the current run, null otherwise
    CLockSemaphore m_SendLock;         // held while a file is handed to the senders
    std::atomic<int> m_StatusMode;     // 1: status texts as kind 0, else kind 27; read by sender threads
    int m_RunMode;                     // restore: archive tests report kind 10
    CRunLogState m_RunLog;
    int m_Incremental;                 // 1 in an incremental run
    int m_AsyncSend;                   // 1: archives are sent by worker threads
    std::atomic<int> m_SenderThread[3];  // sender slots: thread id or 0
    int m_VersionHistoryLength;        // the run's version-history length
    KString m_VolumePath;
    KString m_StorageArchiveName;
    KString m_DefinitionFilePath;
    KString m_FileListPath;
    CFd m_FileListFd;                  // open while the files are selected
    ClassLinkList2<CBackupArchiveInfo> m_ArchiveList;
    CQuickStringSearcher m_ExclusionSet;
    KStringArray m_ExclusionEndings;
    KStringArray m_ResolvedLinks;
    std::atomic<int64_t> m_TotalBytes;
    std::atomic<int64_t> m_SentBytes;
    // The file data the run compressed, before and after (entries stored
    // without compression count in neither): the run's compression figure.
    std::atomic<int64_t> m_DeflatedInBytes;
    std::atomic<int64_t> m_DeflatedOutBytes;
    CDynamicMemoryBlock m_WorkBuffer;
    CDirInfoRunData* m_pEngineRunData;  // owned; made by the engine
    // What the reading of the set's file found against it (the console's
    // set check): each backup run writes them to its log after its title,
    // as "ERROR" and "WARNING" lines, so that the run ends with them.
    KStringArray m_ReadErrors;
    KStringArray m_ReadWarnings;

private:
    void ApplyDefaults();
    void ApplyBrandingSchedule();

    KStringArray m_TempFiles;
    std::mutex m_TempFilesLock;
    CBackupSetLock* m_pRunLock;        // the set lock this object's run holds
    KString m_LastSaveError;

    friend int RegisterRunningSet(CDirInfo* set, int doRegister, const void* userData,
                                  StatusCallback callback, CRestoreInfo* restoreInfo);
};

// 1 when a line of a set's section ("key=value", as the set store and the
// archive form hold them) carries a password: the lines every copy that
// leaves the data folder unencrypted goes without.
int IsSetPasswordLine(const char* line);
