#include "console/EngineEvents.h"

#include <cstring>

#include "backupset/DirInfo.h"
#include "backupset/OEMInfo.h"
#include "backupset/RunningSets.h"
#include "backupset/SmallDatabases.h"
#include "backupset/StatusCallback.h"
#include "console/LogViewer.h"
#include "console/ProgramGlobals.h"
#include "engine/RestoreInfo.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"

namespace {

// Monotonic seconds, never 0 (0 marks "no transfer yet").
int64_t MonotonicSeconds()
{
    return GetMonotonicMs() / 1000 + 1;
}

// Event kinds that only the console program knows of (besides those of
// backupset/StatusCallback.h).
enum : int {
    EVENT_COUNTERS_TO_TOTALS = 11,  // the done counters become the totals
    EVENT_STATUS_TEXT_208 = 208,    // a status text by id
    EVENT_NOTHING = 35,
};

// The one lock that lets exactly one engine event be handled at a time;
// made with the first event (or the first job removal), gone at exit.
CLockSemaphore& StatusLock()
{
    static CLockSemaphore lock;
    return lock;
}

// Takes the status lock. The console's own thread never blocks on it: a
// worker holding it may be waiting for the console's thread to run its call.
void AcquireStatusLock()
{
    CLockSemaphore& lock = StatusLock();
    CConsole* console = g_Console;
    if (console && console->IsOwnerThread()) {
        while (!lock.TryLock()) {
            console->ProcessEvents();
            SleepMs(1);
        }
    } else {
        lock.Lock(-1);
    }
}

KString LanguageMessage(intptr_t id)
{
    if (!g_LangManager || id < 0 || id > 0x7fffffff)
        return KString();
    return g_LangManager->GetMessage((int)id);
}

// The text of a numbered entry of a block other than the messages.
KString LanguageEntry(const char* block, int id)
{
    if (!g_LangManager)
        return KString();
    KString name;
    name.Format("%d", id);
    CLangIdentInfo* entry = g_LangManager->FindEntryInBlock(block, name);
    return entry ? entry->text : KString();
}

KString SendLogsTo()
{
    return g_OEMInfo ? g_OEMInfo->GetText(OEM_SEND_LOGS_TO) : KString();
}

// A new name typed for a restored file: a bare name stays in the folder of
// the old target (not in whatever folder the program was started from).
void SetNewTargetName(CRestoreFileRecord* record, const KString& answer)
{
    if (answer.Find('/') < 0)
        record->path = GetFolderOfPath(record->path) + answer;
    else
        record->path = answer;
}

// Kind 9: archives of a restore are missing; the user inserts the next medium.
int HandleNextMediumRequest(CBackupStatusInfo* job, KStringArray* missingList)
{
    CConsole* console = g_Console;
    KStringArray missing;
    if (missingList)
        missing = *missingList;

    CBackupSetProcessInfo* run = job ? FindRunningSet(job->threadId) : nullptr;
    CDirInfo* set = run ? run->set : nullptr;
    CRestoreInfo* restore = run ? run->restoreInfo : nullptr;

    KStringArray labels;
    if (set) {
        CDiskLabelsDatabase database(set);
        for (int i = 0; i < missing.GetSize(); ++i)
            database.CollectLabels(missing[i], labels);
    }

    KString ownFolder;
    KString& fetchFolder = restore ? restore->fetchFolder : ownFolder;
    for (;;) {
        KString folderText("/tmp/");
        if (set && set->m_StorageInfo.storageType != STORAGE_TAPE && !fetchFolder.IsEmpty())
            folderText = fetchFolder;
        int answer = console->AskNextMedium(&missing, &labels, folderText, &fetchFolder);
        if (answer == CONSOLE_MEDIUM_SHOW_LOG) {
            if (set)
                PrintLogFile(set, set->GetLogStartOffset());
            continue;
        }
        if (answer == CONSOLE_MEDIUM_RETRY) {
            // A backup asking for its next medium reads no folder.
            if (!restore)
                return STATUS_ANSWER_MEDIUM_READY;
            if (!fetchFolder.IsEmpty()) {
                fetchFolder.AddTrailingSlash();
                return STATUS_ANSWER_MEDIUM_READY;
            }
            console->ShowError("You have to enter the folder to restore from.");
            continue;
        }
        return STATUS_ANSWER_GIVE_UP;
    }
}

// Kind 26: the target of a restored file exists.
int AskTargetExists(CRestoreFileRecord* record)
{
    if (!record)
        return RESTORE_ANSWER_SKIP;
    // The set's own ownership file is always rewritten.
    if (strcmp(GetFileNamePart(record->path), "vxinfo.sec") == 0)
        return RESTORE_ANSWER_WRITE;

    static const int kItems[] = {
        TXT_OVERWRITE_DLG_WRITE,      TXT_OVERWRITE_DLG_WRITE_ALL, TXT_OVERWRITE_DLG_SKIP,
        TXT_OVERWRITE_DLG_SKIP_ALL,   TXT_OVERWRITE_DLG_RENAME_ALL, TXT_OVERWRITE_DLG_RENAME,
    };
    KStringArray items;
    for (int id : kItems)
        items.Add(LanguageEntry(LANG_BLOCK_OVERWRITE_DLG, id));
    KString title;
    if (g_LangManager)
        title = g_LangManager->GetMessage(TXT_RESTORE_TARGET_EXISTS, record->path.GetText());

    CConsole* console = g_Console;
    switch (console->ChooseFromList(title, &items, 1)) {
    case 0:
        return RESTORE_ANSWER_WRITE;
    case 1:
        return RESTORE_ANSWER_OVERWRITE_ALL;
    case 2:
        return RESTORE_ANSWER_SKIP;
    case 3:
        return RESTORE_ANSWER_SKIP_ALL;
    case 4:
        return RESTORE_ANSWER_RENAME_ALL;
    case 5: {
        KString name = console->InputString("Type a new filename:", nullptr);
        // Without input there is no name: the file is skipped, not written.
        if (name.IsEmpty())
            return RESTORE_ANSWER_SKIP;
        SetNewTargetName(record, name);
        return RESTORE_ANSWER_WRITE;
    }
    default:
        return RESTORE_ANSWER_SKIP;
    }
}

// Kind 29: a file cannot be restored. 0 try again (under the path the user
// gave), 1 give up on it.
int AskRestoreFailed(CRestoreFileRecord* record)
{
    if (!record)
        return 1;
    CConsole* console = g_Console;
    KString prompt;
    prompt.Format("Cannot restore %s: %s.\n\nYou may rename the file below and try again.", record->path,
                  record->message);
    KString answer = console->InputString(prompt, record->path);
    // Without input, or with the name unchanged (ENTER), the same attempt
    // would only fail again: the file is given up and its error stays.
    if (console->IsInputEnded() || answer.IsEmpty() || answer == record->path)
        return 1;
    SetNewTargetName(record, answer);
    return 0;
}

// Kind 30: archives of an earlier run still wait to be sent.
int AskQueuedArchives(CBackupStatusInfo* job)
{
    CBackupSetProcessInfo* run = job ? FindRunningSet(job->threadId) : nullptr;
    CDirInfo* set = run ? run->set : nullptr;
    if ((set && set->IncBackupMode == 1) ||
        (g_OEMInfo && g_OEMInfo->GetNumber(OEM_IS_ALWAYS_SEND_BEFORE_BACKUP) != 0))
        return 1;

    static const int kItems[] = {
        TXT_FAILED_DLG_SEND_ONLY, TXT_FAILED_DLG_SEND_AND_BACKUP, TXT_FAILED_DLG_KEEP, TXT_FAILED_DLG_DROP,
    };
    KStringArray items;
    for (int id : kItems)
        items.Add(LanguageEntry(LANG_BLOCK_SEND_FAILED_DLG, id));
    CConsole* console = g_Console;
    int chosen = console->ChooseFromList(LanguageMessage(TXT_QUEUED_ARCHIVES_FOUND), &items, 1);
    // A run without input (cron) does what a patch-mode set always does:
    // sends the waiting archives, then backs up. Nothing is dropped.
    if (chosen < 0 && console->IsInputEnded())
        return 1;
    return chosen;
}

}  // namespace

StatusClockProc g_StatusClock = MonotonicSeconds;

CBackupStatusList g_BackupStatusList;

// ---- CProcessStatusDialog --------------------------------------------------------

CProcessStatusDialog::CProcessStatusDialog(CDirInfo* set)
    : startTime(g_StatusClock()), transferStart(0), lastRefresh(startTime), cancelled(0)
{
    if (set)
        title = set->Desc;
    if (g_Console) {
        KString text;
        text.Format("Process : %s", title);
        g_Console->OpenProgress(text, set ? set->m_StorageInfo.storageType : 0, &cancelled);
    }
}

CProcessStatusDialog::~CProcessStatusDialog()
{
    if (g_Console)
        g_Console->CloseProgress();
}

void CProcessStatusDialog::SetStatusCounters(int64_t filesTotal, int64_t bytesTotal, int64_t filesDone,
                                             int64_t bytesDone)
{
    if (filesTotal != -1)
        counters.filesTotal = (uint64_t)filesTotal;
    if (bytesTotal != -1)
        counters.bytesTotal = (uint64_t)bytesTotal;
    if (filesDone != -1)
        counters.filesDone = (uint64_t)filesDone;
    if (bytesDone != -1)
        counters.bytesDone = (uint64_t)bytesDone;
    RefreshStatusDisplay();
}

void CProcessStatusDialog::AddStatusCounters(uint64_t filesTotal, uint64_t bytesTotal, uint64_t filesDone,
                                             uint64_t bytesDone)
{
    counters.filesTotal += filesTotal;
    counters.bytesTotal += bytesTotal;
    counters.filesDone += filesDone;
    counters.bytesDone += bytesDone;
    if (counters.bytesDone != 0 && transferStart == 0)
        transferStart = g_StatusClock();
    RefreshStatusDisplay();
}

void CProcessStatusDialog::RefreshStatusDisplay()
{
    CConsole* console = g_Console;
    if (!console)
        return;
    int64_t now = g_StatusClock();
    if (now - lastRefresh < console->GetProgressInterval())
        return;

    // What is shown never runs past the totals: a run counts more bytes than
    // the files hold (deltas read the old version too, archives are read
    // back to be tested), and "done" above "total" says nothing true.
    CProgressCounters shown = counters;
    if (shown.filesDone > shown.filesTotal)
        shown.filesDone = shown.filesTotal;
    if (shown.bytesDone > shown.bytesTotal)
        shown.bytesDone = shown.bytesTotal;

    KString remaining;
    if (shown.bytesDone != 0 && transferStart != 0) {
        int64_t t = now - transferStart;
        if (t > 0) {
            // Time so far scaled by the bytes still to go; bounded, so that a
            // first tiny count cannot overflow the conversion. Once the count
            // reaches the total the estimate is the last moment of the step.
            long double r = (long double)t * (long double)shown.bytesTotal / (long double)shown.bytesDone -
                            (long double)t;
            if (r < 0)
                r = 0;
            if (r > 1e12L)
                r = 1e12L;
            remaining = FormatDuration((int64_t)r);
        }
    }
    KString elapsed = FormatDuration(now - startTime);
    console->ShowProgressCounters(&shown, elapsed, remaining);
    lastRefresh = now;
}

void CProcessStatusDialog::ShowStatusText(int kind, const char* text)
{
    if (g_Console)
        g_Console->ShowProgressText(kind, text ? text : "");
}

void CProcessStatusDialog::ShowStatusPercent(int percent)
{
    if (g_Console)
        g_Console->SetProgressPercent(percent);
}

// ---- CBackupStatusInfo ---------------------------------------------------------

CBackupStatusInfo::CBackupStatusInfo(CDirInfo* set, const void* threadIdValue, EngineEventHandlerProc handlerProc)
    : statusDisplay(new CProcessStatusDialog(set)), threadId(threadIdValue), handler(handlerProc)
{
}

CBackupStatusInfo::~CBackupStatusInfo()
{
    delete statusDisplay;
}

int CBackupStatusInfo::HandleCrossThreadCall(intptr_t kind, intptr_t value)
{
    return handler ? handler(this, (int)kind, value) : 1;
}

// ---- CBackupStatusList ---------------------------------------------------------

CBackupStatusList::CBackupStatusList() {}

CBackupStatusList::~CBackupStatusList()
{
    m_jobs.RemoveAll(1);
}

CBackupStatusInfo* CBackupStatusList::Add(CBackupStatusInfo* job)
{
    CAutoLock hold(m_lock);
    return m_jobs.Add(job);
}

int CBackupStatusList::Remove(CBackupStatusInfo* job, int deleteItem)
{
    // An event being handled may still use the job.
    AcquireStatusLock();
    int found;
    {
        CAutoLock hold(m_lock);
        found = m_jobs.Remove(job, 0);
    }
    if (found && deleteItem)
        delete job;
    StatusLock().Unlock();
    return found;
}

CBackupStatusInfo* CBackupStatusList::Find(const void* userData)
{
    CAutoLock hold(m_lock);
    for (CBackupStatusInfo* job = m_jobs.GetFirst(); job; job = m_jobs.GetNext())
        if (job->threadId == userData)
            return job;
    return nullptr;
}

int CBackupStatusList::GetCount()
{
    CAutoLock hold(m_lock);
    return m_jobs.GetCount();
}

CBackupStatusInfo* FindBackupStatus(const void* userData)
{
    return g_BackupStatusList.Find(userData);
}

// ---- the status callback ----------------------------------------------------------

int BackupProgressCallback(const void* userData, int kind, intptr_t value)
{
    AcquireStatusLock();
    // Looked up under the status lock: a job is removed only under it, so
    // the job stays valid for the whole event.
    CBackupStatusInfo* job = FindBackupStatus(userData);
    int result = 1;
    if (job && job->statusDisplay) {
        CProcessStatusDialog* display = job->statusDisplay;
        CProgressCounters& c = display->counters;
        switch (kind) {
        case STATUS_POLL:
            result = display->IsCancelled() ? 0 : 1;
            break;
        case STATUS_FILE_START:
            display->AddStatusCounters(1, value ? *(const uint64_t*)value : 0, 0, 0);
            break;
        case STATUS_FILE_DONE:
            display->AddStatusCounters(0, 0, 1, 0);
            break;
        case STATUS_BYTES_WRITTEN:
            display->AddStatusCounters(0, 0, 0, value > 0 ? (uint64_t)value : 0);
            break;
        case STATUS_ARCHIVE_TEST:
            display->SetStatusCounters(-1, -1, 0, 0);
            break;
        case EVENT_COUNTERS_TO_TOTALS:
            display->SetStatusCounters((int64_t)c.filesDone, (int64_t)c.bytesDone, 0, 0);
            break;
        case STATUS_RESET_COUNTERS:
            display->SetStatusCounters(0, 0, 0, 0);
            break;
        case EVENT_NOTHING:
            break;
        default: {
            CConsole* console = g_Console;
            EngineEventHandlerProc handler = job->handler ? job->handler : HandleEngineEvent;
            if (!console)
                result = 1;
            else if (console->IsOwnerThread())
                result = handler(job, kind, value);
            else
                result = console->CallOnConsoleThread(job, kind, value);
            break;
        }
        }
    }
    if (g_Console)
        g_Console->ProcessEvents();
    StatusLock().Unlock();
    return result;
}

int HandleEngineEvent(CBackupStatusInfo* job, int kind, intptr_t value)
{
    CConsole* console = g_Console;
    if (!console)
        return 1;
    CProcessStatusDialog* display = job ? job->statusDisplay : nullptr;

    switch (kind) {
    case STATUS_TEXT_ID:
    case STATUS_TEXT_ID_QUIET:
    case STATUS_BACKUP_START:
    case EVENT_STATUS_TEXT_208:
        if (display)
            display->ShowStatusText(kind, LanguageMessage(value));
        return 1;
    case STATUS_ASK_YES_NO:
        return console->AskYesNo("%s", LanguageMessage(value).GetText()) == CONSOLE_ANSWER_YES ? 1 : 0;
    case STATUS_MESSAGE:
        console->ShowMessageAndWait("%s", LanguageMessage(value).GetText());
        return 1;
    case STATUS_NEXT_MEDIUM:
        return HandleNextMediumRequest(job, (KStringArray*)value);
    case STATUS_WRITE_FAILED:
        return console->AskRetrySend((KStringArray*)value);
    case STATUS_DECRYPT_FAILED:
        return 0;
    case STATUS_TEXT:
        if (display && value)
            display->ShowStatusText(kind, (const char*)value);
        return 1;
    case STATUS_FTP_FULL_QUESTION:
        return 1;
    case STATUS_TRANSFER_PROGRESS: {
        const CStorageFileProgress* progress = (const CStorageFileProgress*)value;
        if (progress && progress->total != 0 && display)
            display->ShowStatusPercent((int)((long double)progress->done * 100 / (long double)progress->total));
        return 1;
    }
    case STATUS_STEP_PROGRESS:
        // A long step: its name (a text id), then percentages, -1 at its end.
        if (display) {
            if (value > 100)
                display->ShowStatusText(kind, LanguageMessage(value));
            else
                display->ShowStatusPercent(value < 0 ? -1 : (int)value);
        }
        return 1;
    case STATUS_CATALOG_FETCH_FAILED:
        if (job)
            ++job->catalogFetchFailures;
        return 1;
    case STATUS_CATALOG_FETCH:
        if (display && g_LangManager)
            display->ShowStatusText(
                kind, g_LangManager->GetMessage(TXT_CATALOG_FETCHING_FILE, value ? (const char*)value : ""));
        return 1;
    case STATUS_TARGET_EXISTS:
        return AskTargetExists((CRestoreFileRecord*)value);
    case STATUS_RESTORE_FAILED:
        return AskRestoreFailed((CRestoreFileRecord*)value);
    case STATUS_QUEUED_ARCHIVES:
        return AskQueuedArchives(job);
    case STATUS_CATALOG_DAMAGED:
        return console->AskYesNo("%s", value ? (const char*)value : "") == CONSOLE_ANSWER_YES ? 1 : 0;
    case STATUS_ERROR_TEXT:
        if (value)
            console->ShowError("%s", (const char*)value);
        return 1;
    case STATUS_WARNING_TEXT:
        if (value)
            console->ShowMessage("\nWARNING: %s", (const char*)value);
        return 1;
    case STATUS_FETCH_FAILED: {
        KString text = LanguageMessage(TXT_RESTORE_COPY_FAILED_RETRY) + "\n\n";
        KStringArray* errors = (KStringArray*)value;
        if (errors)
            for (int i = 0; i < errors->GetSize(); ++i)
                text += KString("> ") + (*errors)[i] + "\n";
        return console->AskYesNo("%s", text.GetText()) == CONSOLE_ANSWER_YES ? 1 : 0;
    }
    case STATUS_FTP_QUESTION:
        return 2;
    case STATUS_ASK_MAIL_REPORT:
        return SendLogsTo().IsEmpty() ? 1 : 2;
    case STATUS_ASK_ZIP_LOG:
        return SendLogsTo() == "SEND_COMPRESSED" ? 2 : 1;
    default:
        return 1;
    }
}
