// The backup driver: one backup of one set from its start to its "RESULT"
// line (CDirInfo::RunBackup and the engine step CDirInfo::BackupFiles).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backupset/CompressedSave.h"
#include "backupset/Config.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/RunLogState.h"
#include "backupset/SmallDatabases.h"
#include "engine/ArchiveRun.h"
#include "engine/CatalogReader.h"
#include "engine/EngineRunData.h"
#include "engine/FileSecurity.h"
#include "engine/FileSelection.h"
#include "engine/FilesToBackup.h"
#include "engine/RunLeftovers.h"
#include "engine/RunName.h"
#include "engine/SetLog.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

// Without a storage the archive is the whole backup: it must stay below
// these limits.
const int64_t kNoStorageMaxBytes = 0x40000001;
const unsigned kNoStorageMaxFiles = 65000;
// errno of a read-only file system, reported when a storage says it is not
// writable without saying why.
const int kReadOnlyFileSystem = 30;

// Polls the front end; 1 when the run was cancelled (now or before).
int IsCancelled(CDirInfo* set)
{
    if (set->IsAborted())
        return 1;
    return CDirInfo::ReportProgress(set, STATUS_POLL, 0) == 0 ? 1 : 0;
}

// Sends the set's own section of the set store, without passwords, to its
// storage as "vxinfo.dat" (a queued copy, so that a failed send can be
// offered again later): the run's definition file (as "vxinfo.dsc" carries
// it) in the store's compressed form. The store itself holds every set of
// the user and their passwords: it never leaves the data folder.
void SendSetStoreCopy(CDirInfo& set)
{
    KString plain = set.m_DefinitionFilePath;
    if (plain.IsEmpty() || !FileExists(plain)) {
        plain = set.AddTempFile(nullptr);
        if (!set.SaveDefinitionFile(plain, nullptr))
            plain.Empty();
    }
    KString copy = MakeQueueFilePath();
    if (plain.IsEmpty() || !SaveCompressedFile(plain, copy)) {
        RemoveFile(copy);
        KString text;
        text.Format("The set store copy for the storage cannot be written: %s", GetErrorText(errno).GetText());
        set.WriteLog(LOG_TAG_WARNING, text);
        return;
    }
    set.SendFile(copy, "vxinfo.dat", 1);
}

// The deletion records a run writes (each deleted path is in the set twice,
// once as the entry's name).
unsigned CountDeletionRecords(CQuickStringSearcher& deletedNames)
{
    unsigned n = 0;
    const KStringArray& names = deletedNames.GetStrings();
    for (int i = 0; i < names.GetSize(); i++) {
        if (deletedNames.Find(names[i]) == (void*)DELETED_NAME_ENTRY)
            n++;
    }
    return n;
}

// After a complete full run: the catalogs of every other run go from the
// catalog folder (the storage keeps their archives), and so do their records
// in the journal of unfinished runs.
void ForgetRunsBefore(CDirInfo& set, const KString& run)
{
    KStringArray catalogs;
    set.ListCatalogFiles(catalogs);
    for (int i = 0; i < catalogs.GetSize(); i++) {
        if (GetRunName(catalogs[i]) != run)
            RemoveFile(catalogs[i]);
    }
    CRunJournal journal;
    if (journal.Load(set)) {
        journal.KeepOnlyRun(run);
        journal.Save(set);
    }
}

// a / b rounded down (b > 0): the minute of a time before 1970 too.
int64_t FloorDiv(int64_t a, int64_t b)
{
    return a / b - (a % b < 0 ? 1 : 0);
}

// Names the run's archive on the storage (CDirInfo::MakeArchiveName): its
// own minute, or the first minute after the newest run the set holds where
// its own is held or sorts before it (engine/RunName.h). The storage
// session has begun: queued volumes went out, and a full run on an FTP
// server moved the earlier runs into their dated folder, where the listing
// still finds them. 1 named; 0 when the run must not go on (logged as an
// error).
int ChooseArchiveName(CDirInfo& set)
{
    const int64_t now = GetTime64();
    // The clock's minute, as names are read.
    const int64_t own = GetClockNameTime(now);
    if (!set.m_StorageInfo.IsConfigured()) {
        set.MakeArchiveName(own);
        return 1;
    }
    KString base;
    GetFileBaseName(base, set.ArxFileName);
    CHeldRunNames held;
    AddKnownRunNames(set, held);
    CBackupStorage* storage = set.m_StorageInfo.GetStorage();
    // A listing that fails shows nothing, not that nothing is there: the
    // run stores nothing rather than a name that may be another run's.
    if (storage && storage->IsListedForRunNames() && !AddStoredRunNames(*storage, held)) {
        // A storage that never lists for this account (its own answer, the
        // same at every run) is no passing trouble: the run goes by what
        // this machine knows, as with a tape, and the storage has said so
        // in the log. A store still meets a name another run holds there.
        if (!storage->IsListingRefused()) {
            set.WriteLogById(LOG_TAG_ERROR, TXT_BACKUP_STORAGE_NOT_LISTED);
            return 0;
        }
    }
    ERunTimeChoice how = RUN_TIME_OWN;
    std::string newest;
    // The name is this run's once the storage lets it claim it; a run
    // that started at the same moment elsewhere and claimed it first makes
    // it held, and the next free one is tried.
    int64_t chosen = own;
    const int claimed = ClaimFreeRunTime(storage, base, own, held, &how, &newest, &chosen);
    // No later name was free (0): as if the last one tried were there.
    const int reason = claimed < 0 ? errno : EEXIST;
    set.MakeArchiveName(chosen);
    if (claimed <= 0) {
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_BACKUP_ARCHIVE_NAME_NOT_CLAIMED),
                    FormatRunName(base, chosen).GetText(), GetErrorText(reason).GetText());
        set.WriteLog(LOG_TAG_ERROR, text);
        return 0;
    }
    const KString ownName = FormatRunName(base, own);
    KString text;
    if (how == RUN_TIME_TAKEN) {
        text.Format(CVXConfDatabase::GetText(TXT_BACKUP_ARCHIVE_NAME_MOVED), ownName.GetText(),
                    set.m_StorageArchiveName.GetText(), (int)(FloorDiv(chosen, 60) - FloorDiv(own, 60)));
    } else if (how == RUN_TIME_AFTER_NEWER) {
        // The clock as this run read it, in the words of its zone.
        struct tm* local = LocalTime64(now);
        char clock[64] = "?";
        if (!local || strftime(clock, sizeof clock, "%Y-%m-%d %H:%M %Z", local) == 0)
            snprintf(clock, sizeof clock, "?");
        // The held run as the set's names spell it (held names are kept in
        // lower case).
        KString run = base + newest.substr(std::min(newest.size(), (size_t)base.GetLength())).c_str();
        text.Format(CVXConfDatabase::GetText(TXT_BACKUP_ARCHIVE_NAME_AFTER_NEWER), clock, ownName.GetText(),
                    run.GetText(), set.m_StorageArchiveName.GetText());
    }
    if (how != RUN_TIME_OWN)
        set.WriteLog(LOG_TAG_ARCHIVE_NAME, text);
    return 1;
}

}  // namespace

int CDirInfo::GetEffectiveCompressLevel() const
{
    CBackupStorage* storage = m_StorageInfo.GetStorage();
    if (storage && storage->IsOpen() && storage->GetHardwareCompression())
        return 0;
    return CompressLevel;
}

int CDirInfo::GetResultTextId() const
{
    if (IsAborted())
        return TXT_BACKUP_RESULT_STOPPED;
    if (HasErrors())
        return TXT_BACKUP_RESULT_ERRORS;
    if (HasWarnings())
        return TXT_BACKUP_RESULT_WARNINGS;
    return TXT_BACKUP_RESULT_SUCCESS;
}

void CDirInfo::PrepareRun()
{
    g_DefaultConfiguration.Load();
    m_AsyncSend = HasNoStorage() ? 0 : 1;
    WaitForSenders(1);
}

int CDirInfo::LoadCatalogs()
{
    CEngineRunData& run = GetEngineRunData(*this);
    if (!HasNoStorage() && m_StorageInfo.IsFtpConfigured()) {
        if (UpdateCatalogsFromStorage(1, m_pUserData, m_pStatusCallback) != 0) {
            WriteLogById(LOG_TAG_ERROR, TXT_BACKUP_CATALOG_UPDATE_FAILED);
            return 0;
        }
    }
    // A set that has no catalogs yet has nothing backed up: every file is new.
    LoadCatalogFiles(this, run.backedFiles, 0, 1);
    return 1;
}

int CDirInfo::BackupFiles(int type, int flag)
{
    CEngineRunData& run = GetEngineRunData(*this);
    m_DefinitionFilePath = AddTempFile(nullptr);
    m_FileListPath = AddTempFile(nullptr);
    // Made before anything of the run is written: the definition file and
    // every catalog of the run carry it.
    GetSetIdentity(1);
    SaveDefinitionFile(m_DefinitionFilePath, nullptr);

    if (!RunUserCommands(aStartCommand, TXT_BACKUP_STATUS_BEFORE_COMMANDS, nullptr))
        return 0;

    m_FileListFd.Reset(OpenFileHandle(m_FileListPath, O_RDWR | O_CREAT | O_TRUNC, 0, 0600));
    if (!m_FileListFd.IsOpen())
        WriteLogById(LOG_TAG_WARNING, TXT_BACKUP_FILE_LIST_FAILED);
    run.files.RemoveAll();
    run.filesLeftOut = false;
    int selected = SelectFilesToBackup(this, run.files, type);
    m_FileListFd.Reset();
    unsigned count = run.files.GetCount();
    if (!selected || IsCancelled(this))
        return 0;
    // Deletions are changes too: a run that only found deleted files still
    // writes an archive with their deletion records.
    if (!MarkDeletedFiles(run.deletedNames))
        return 0;
    unsigned changes = count + CountDeletionRecords(run.deletedNames);
    if (changes == 0)
        return 0;

    if (HasNoStorage() && (GetTotalBytes() >= kNoStorageMaxBytes || count > kNoStorageMaxFiles)) {
        WriteLogById(LOG_TAG_ERROR, TXT_BACKUP_NO_STORAGE_LIMIT);
        return 0;
    }

    if (!RunUserCommands(aBeforeCommand, TXT_BACKUP_STATUS_BEFORE_COMMANDS, nullptr))
        return 0;

    if (!ChooseArchiveName(*this))
        return 0;
    ReportProgress(this, STATUS_TEXT_ID, TXT_STATUS_WRITING_ARCHIVE);
    int error = WriteArchive(run.files, run.deletedNames, flag);
    if (error != 0) {
        WriteLogById(LOG_TAG_ERROR, TXT_BACKUP_ARCHIVE_RUN_FAILED);
        KStringArray details;
        details.Add(CVXConfDatabase::GetText(error));
        if (!run.archiveFailure.IsEmpty())
            details.Add(run.archiveFailure);
        WriteLogLines(LOG_TAG_ERROR, "> ", &details);
        return 0;
    }

    if (!IsCancelled(this) && HasNoStorage()) {
        // An archive that does not read back is no backup: the run fails.
        if (TestArchiveAndLog(ArxFileName) != 0)
            m_RunLog.errorFlag = 1;
    }
    if (!IsCancelled(this)) {
        PruneVersionHistory(run.files);
        // A full run replaces the catalogs of the runs before it only now
        // that it is complete: a full run that stops half way, whose
        // archives did not all reach the storage, or that could not read or
        // store a file of its selection, leaves the last good one offered
        // for restores.
        if (!m_Incremental && !HasErrors() && !run.filesLeftOut && !m_StorageArchiveName.IsEmpty())
            ForgetRunsBefore(*this, m_StorageArchiveName);
    }
    return (int)changes;
}

namespace {

// Steps of CDirInfo::RunBackup.

// Opens the storage, checks that it takes writes, begins its session and
// sends what the queue still holds (which may turn the run into a full
// one). 1 when the backup goes ahead; 0 when it does not (a failure is
// logged and marks the run as failed).
int BeginStorageSession(CDirInfo* set, int* type)
{
    KStringArray errors;
    bool failed = false;
    bool go = true;
    CBackupStorage* storage = set->m_StorageInfo.OpenStorage(errors);
    if (!storage) {
        failed = true;
    } else if (storage->CheckWritable(errors) != 0) {
        if (errors.GetSize() == 0)
            errors.Add(GetErrorText(kReadOnlyFileSystem));
        failed = true;
    } else if (!storage->BeginSession(errors)) {
        failed = true;
    } else {
        set->m_StatusMode = set->HasNoStorage();
        int resent = set->ResendQueue(type);
        set->m_StatusMode = 1;
        if (!resent) {
            // The front end chose not to run the backup now (a resend that
            // failed has logged its error line).
            go = false;
        } else {
            CDirInfo::ReportProgress(set, STATUS_RESET_COUNTERS, 0);
            if (*type == 0 && !storage->BeforeFullBackup(errors))
                failed = true;
        }
    }
    if (failed) {
        set->WriteLogListById(LOG_TAG_ERROR, TXT_BACKUP_STORAGE_FAILED, &errors);
        set->m_RunLog.errorFlag = 1;
        return 0;
    }
    return go ? 1 : 0;
}

// The backup itself, the definition file sent after it, the statistics and
// the after-commands. The number of files selected (0: nothing was backed
// up).
int BackupAndSendDefinition(CDirInfo* set, int type, int flag, int hasStorage)
{
    CEngineRunData& run = GetEngineRunData(*set);
    set->m_StatusMode = set->HasNoStorage();
    SetBusyMode(1);
    // A full backup starts the catalogs afresh, but only once it is complete
    // (BackupFiles): like the previous archive, which the archive run
    // replaces at its end, the catalogs of the last good runs stay until then.
    if (hasStorage) {
        delete run.securityManager;
        run.securityManager = new CFileSecurityManager;
    }
    ResetBackedFilesList(*set);
    int count = set->BackupFiles(type, flag);
    ResetBackedFilesList(*set);
    delete run.securityManager;
    run.securityManager = nullptr;

    if (count != 0) {
        if (hasStorage && !IsCancelled(set))
            SendSetStoreCopy(*set);
        set->WriteBackupStat(count);
    }
    set->RunUserCommands(set->aAfterCommand, TXT_BACKUP_STATUS_AFTER_COMMANDS, nullptr);
    return count;
}

// Closing: every path that registered the run ends here. Repair information
// and the set's save after a clean run, the mail report, the "RESULT" line,
// and the run's release. 1 when the run had no error.
int EndBackupRun(CDirInfo* set, int count)
{
    if (!IsCancelled(set) && !set->HasErrors() && count != 0)
        set->SaveRepairInformation();
    set->WaitForSenders(1);
    set->m_StatusMode = 1;
    CBackupStorage* storage = set->m_StorageInfo.GetStorage();
    if (storage && storage->IsOpen())
        storage->EndSession();
    if (!IsCancelled(set)) {
        if (!set->HasErrors())
            set->FinishRun();
        set->SendMailReport();
    }
    set->m_StorageInfo.CloseStorage();
    IsCancelled(set);
    KString result;
    result.Format("%d", set->GetResultTextId());
    set->WriteLog("RESULT", result);
    int clean = set->HasErrors() ? 0 : 1;

    set->CloseLog();
    CDirInfo::ReportProgress(set, STATUS_TEXT_ID, -1);
    set->ResetRunState();
    set->DeleteTempFiles();
    SetBusyMode(0);
    set->EndRun();
    return clean;
}

}  // namespace

int CDirInfo::RunBackup(CDirInfo* set, int type, const void* userData, StatusCallback callback, int flag)
{
    int hasStorage = set->m_StorageInfo.HasStorageType();
    if (set->BeginRun(userData, callback, nullptr) != 1)
        return 2;
    // The run's result comes from this run's lines only.
    set->m_RunLog.Reset();
    // The engine's run data exists from here on, so that every reset of the
    // run state below clears it too.
    GetEngineRunData(*set);

    ReportProgress(set, STATUS_TEXT_ID, -1);
    ReportProgress(set, STATUS_BACKUP_START, -1);
    set->ResetRunState();
    set->m_StatusMode = 1;
    set->PrepareRun();
    if (hasStorage)
        set->ArxFileName = set->GetLocalArchivePath();
    // What runs killed before their end left behind, before this run adds
    // files of its own (and before the queue is sent again).
    RemoveRunLeftovers(*set);

    int count = 0;
    set->OpenLogById(type == 0 ? TXT_BACKUP_TITLE_FULL : TXT_BACKUP_TITLE_INCREMENTAL);
    for (int i = 0; i < set->m_ReadErrors.GetSize(); ++i)
        set->WriteLog(LOG_TAG_ERROR, set->m_ReadErrors[i]);
    for (int i = 0; i < set->m_ReadWarnings.GetSize(); ++i)
        set->WriteLog(LOG_TAG_WARNING, set->m_ReadWarnings[i]);
    if (!hasStorage || BeginStorageSession(set, &type))
        count = BackupAndSendDefinition(set, type, flag, hasStorage);
    return EndBackupRun(set, count);
}
