// Removal and download of the files of an FTP set, over its storage.
#include "transfer/storages/FtpFileMaintenance.h"

#include <cstring>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunLogState.h"
#include "backupset/StatusCallback.h"
#include "engine/FilesToBackup.h"
#include "engine/RestoreInfo.h"
#include "engine/SetLog.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

const char* const kTagRemoved = "REMOVED_FILE";
const char* const kTagDownloaded = "DOWNLOADED_FILE";

KString FormatText(int id, const char* name)
{
    // The text behind id must take exactly one string argument, the name.
    KString text;
    text.Format(CVXConfDatabase::GetText(id), name);
    return text;
}

// Called for every chosen file the storage lists; 0 ends the walk.
typedef int (*FileStep)(CDirInfo* set, CBackupStorage* storage, const CDiskFileInfo& found, void* context);

// The frame both operations share: log block, storage opened and listed,
// the chosen files walked, storage closed, "RESULT".
int RunOnChosenFiles(CDirInfo* set, CFilesToBackupArray* selection, int titleId, FileStep step, void* context)
{
    if (!set || !set->m_StorageInfo.IsFtpConfigured())
        return 0;
    // Flags left by an earlier run of the set would otherwise count against this one.
    set->m_RunLog.errorFlag = 0;
    set->m_RunLog.warningFlag = 0;
    set->OpenLogById(titleId);
    KStringArray errors;
    CBackupStorage* storage = set->m_StorageInfo.OpenStorage(errors);
    if (!storage) {
        set->WriteLogListById(LOG_TAG_ERROR, TXT_RESTORE_STORAGE_FAILED, &errors);
    } else if (!storage->FindFirst(1)) {
        set->WriteLogById(LOG_TAG_ERROR, TXT_STORAGE_OPEN_FAILED);
    } else {
        CDiskFileInfo found;
        while (storage->FindNext(found, nullptr, nullptr)) {
            // A null selection matches nothing: the listing is walked but no step runs. With a, b
            // and c listed and a and c chosen, b is passed over; if the step for a returns 0, c is
            // never reached.
            if (selection && selection->Find(found.m_Name) && !step(set, storage, found, context))
                break;
            found.Clear();
        }
    }
    // Reached on every path past the first check, also when the storage did not open or list, so
    // the log block opened above is always finished.
    set->m_StorageInfo.CloseStorage();
    KString result;
    result.Format("%d", set->GetResultTextId());
    set->WriteLog(LOG_TAG_RESULT, result);
    set->CloseLog();
    // Judged by the logged errors, not by how the walk ended: a step that stops it without logging
    // an error still gives 1.
    return set->HasErrors() ? 0 : 1;
}

int RemoveStep(CDirInfo* set, CBackupStorage* storage, const CDiskFileInfo& found, void*)
{
    set->ReportStatusText(FormatText(TXT_FTP_REMOVING_FILE, found.m_Name));
    // The call takes no name: it works on the file FindNext has just returned, so it must come
    // before the walk moves on.
    if (!storage->DeleteFoundFile()) {
        set->WriteLogById(LOG_TAG_ERROR, TXT_FTP_REMOVE_FAILED);
        set->WriteLog(LOG_TAG_ERROR, KString("> ") + found.m_Name);
        return 0;
    }
    set->WriteLog(kTagRemoved, found.m_Name);
    CDirInfo::ReportProgress(set, STATUS_FILE_DONE, 0);
    return 1;
}

// What one download run carries from file to file, passed to DownloadStep as the context. The two
// flags start at 0 and, once an answer sets them, hold for the rest of the run.
struct CDownload {
    KString folder;
    int overwriteAll = 0;
    int stampAll = 0;
};

// The answer to an existing target: 1 write (target may have been given a
// stamp), 0 skip, -1 stop.
int DecideExistingTarget(CDirInfo* set, CDownload& download, KString& target, const CDiskFileInfo& found)
{
    // With stampAll set, target already has its stamp here, so the question comes up only if the
    // stamped name exists too.
    if (download.overwriteAll || !FileExists(target))
        return 1;
    CRestoreFileRecord record;
    record.path = target;
    record.size = (uint64_t)found.m_Stat.st_size;
    record.time = (int64_t)found.m_Stat.st_mtime;
    // The record is passed by address and lives on this stack frame, so the callback must be done
    // with it when it returns.
    int answer = CDirInfo::ReportProgress(set, STATUS_TARGET_EXISTS, (intptr_t)&record);
    switch (answer) {
    case RESTORE_ANSWER_SKIP:
        return 0;
    case RESTORE_ANSWER_SKIP_ALL:
        // DownloadStep turns this into 0, which ends the walk without an error in the log.
        return -1;
    case RESTORE_ANSWER_OVERWRITE_ALL:
        download.overwriteAll = 1;
        return 1;
    case RESTORE_ANSWER_RENAME_ALL:
        download.stampAll = 1;
        // DownloadStep checked stampAll before asking, so this first target has to be stamped
        // here; later ones get theirs there.
        AddTimeStampToFileName(target);
        return 1;
    default:
        return 1;
    }
}

int DownloadStep(CDirInfo* set, CBackupStorage* storage, const CDiskFileInfo& found, void* context)
{
    CDownload& download = *static_cast<CDownload*>(context);
    // An answer of 0 to the poll ends the run before this file is touched, and logs no error.
    if (CDirInfo::ReportProgress(set, STATUS_POLL, 0) == 0)
        return 0;
    const char* name = found.m_Name;
    set->ReportStatusText(FormatText(TXT_RESTORE_FETCHING_PIECE, name));
    // The name comes from the server: it must name a file in the folder.
    if (!name[0] || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..")) {
        // Names such as "a/b" or ".." end the whole download with an error; they are not merely
        // skipped.
        set->WriteLog(LOG_TAG_ERROR, FormatText(TXT_RESTORE_COPY_FAILED, name));
        return 0;
    }
    KString target = download.folder + name;
    if (download.stampAll)
        AddTimeStampToFileName(target);
    int decision = DecideExistingTarget(set, download, target, found);
    // A skip (0) returns 1 and the walk goes on; a stop (-1) returns 0 and ends it.
    if (decision <= 0)
        return decision == 0;

    storage->SetProgressCode(35);
    storage->BeginFileProgress(nullptr, name);
    // The size comes from the server's listing, not from the selection, and is set before the
    // transfer starts.
    storage->GetFileProgress().total = (uint64_t)found.m_Stat.st_size;
    KStringArray errors;
    if (!storage->GetFoundFile(target, errors)) {
        set->WriteLog(LOG_TAG_ERROR, FormatText(TXT_RESTORE_COPY_FAILED, name));
        // The storage's own reasons follow the general message, one log line each.
        for (int i = 0; i < errors.GetSize(); ++i)
            set->WriteLog(LOG_TAG_ERROR, KString("> ") + errors[i]);
        return 0;
    }
    set->WriteLog(kTagDownloaded, name);
    CDirInfo::ReportProgress(set, STATUS_FILE_DONE, 0);
    return 1;
}

}  // namespace

int RemoveFtpFiles(CDirInfo* set, CFilesToBackupArray* selection)
{
    return RunOnChosenFiles(set, selection, TXT_FTP_REMOVE_TITLE, RemoveStep, nullptr);
}

int DownloadFtpFiles(CDirInfo* set, CFilesToBackupArray* selection, KString& folder)
{
    // Changes the caller's string, even when the checks below refuse the run.
    folder.AddTrailingSlash();
    // RunOnChosenFiles checks the same, but only after the sizes below would have been announced
    // for a run that never starts.
    if (!set || !set->m_StorageInfo.IsFtpConfigured())
        return 0;
    // The progress display learns the files and bytes to come first.
    if (selection) {
        for (unsigned i = 0; i < selection->GetCount(); ++i) {
            // Passed by address, so it is valid only during the callback.
            uint64_t size = (uint64_t)selection->GetAt(i)->status.st_size;
            CDirInfo::ReportProgress(set, STATUS_FILE_START, (intptr_t)&size);
        }
    }
    CDownload download;
    // Copied after the slash was added, since DownloadStep simply appends the file name:
    // "/tmp/in/" and "a.zip" give "/tmp/in/a.zip".
    download.folder = folder;
    return RunOnChosenFiles(set, selection, TXT_FTP_DOWNLOAD_TITLE, DownloadStep, &download);
}
