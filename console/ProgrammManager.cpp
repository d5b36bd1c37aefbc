#include "console/ProgrammManager.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ctime>
#include <vector>

#include "backupset/Config.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/OEMInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/RunningSets.h"
#include "backupset/SetDatabase.h"
#include "console/Console.h"
#include "console/Cron.h"
#include "console/EngineEvents.h"
#include "console/LogViewer.h"
#include "console/ProgramGlobals.h"
#include "console/SettingsFiles.h"
#include "engine/BackedFilesTree.h"
#include "engine/CatalogReader.h"
#include "engine/FileSelection.h"
#include "engine/FilesToBackup.h"
#include "engine/RestoreInfo.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/MemoryBlock.h"
#include "foundation/TextIds.h"

EditBackupSetProc g_EditBackupSetHook = nullptr;

namespace {

KString LanguageMessage(int id)
{
    return CVXConfDatabase::GetText(id);
}

// The text of id (one "%s") with argument put in.
KString LanguageMessageWith(int id, const char* argument)
{
    KString text;
    text.Format(LanguageMessage(id), argument ? argument : "");
    return text;
}

// The text, then each of the details on a line of its own after "> ".
KString WithDetailLines(const KString& text, const KStringArray& details)
{
    KString out(text);
    for (int i = 0; i < details.GetSize(); ++i)
        out += KString("\n> ") + details[i];
    return out;
}

// A text that goes into a printf-style prompt as part of the format: its
// '%' characters are doubled so that a folder name cannot act as a
// conversion.
KString EscapeFormat(const char* text)
{
    KString out(text);
    out.Replace("%", "%%");
    return out;
}

// The user data of a job: the id of the thread that runs it.
const void* CurrentThreadId()
{
    return (const void*)(uintptr_t)pthread_self();
}

// Adds the file of item and of every item below it to the restore.
void AddTreeFilesToRestore(CRestoreInfo* info, CBackedFileTreeItem* item)
{
    std::vector<CBackedFileTreeItem*> pending(1, item);
    while (!pending.empty()) {
        CBackedFileTreeItem* current = pending.back();
        pending.pop_back();
        if (current->file)
            info->AddFileVersions(current->file);
        // Children are pushed last first, so that they are added in order.
        std::vector<CBackedFileTreeItem*> children;
        for (CBackedFileTreeItem* child = current->firstChild; child; child = child->nextSibling)
            children.push_back(child);
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending.push_back(*it);
    }
}

// The restore dialog, then the chosen folders' files into the restore.
int RunRestoreDialogAndSelect(CRestoreInfo* info, CBackedFilesTree& tree)
{
    CDynamicMemoryBlock times;
    int count = info->set->GetCatalogTimes(times);
    KString keyAndPassphrase[2];
    CDynamicMemoryBlock folders;
    KStringArray unfound;
    int result = g_Console->RunRestoreDialog(info->set, &tree, (const int64_t*)times.GetData(), count,
                                             keyAndPassphrase, folders, info->targetFolder, info->restoreTime,
                                             &unfound);
    if (result != 0)
        return result;
    // No folder at all: there is nothing to restore, and nothing was asked
    // that could not be found.
    if (folders.GetSize() == 0 && unfound.GetSize() == 0) {
        g_Console->ShowError("%s", LanguageMessage(TXT_RESTORE_NO_FOLDER_CHOSEN).GetText());
        return kPrepareNothingChosen;
    }
    for (int i = 0; i < unfound.GetSize(); ++i)
        info->requestErrors.Add(LanguageMessageWith(TXT_RESTORE_FOLDER_NOT_FOUND, unfound[i]));
    // The point in time chosen (the newest one up to the time asked for).
    const int64_t* list = (const int64_t*)times.GetData();
    bool found = false;
    int64_t point = 0;
    for (int i = 0; i < count; ++i) {
        if (list[i] <= info->restoreTime && (!found || list[i] > point)) {
            point = list[i];
            found = true;
        }
    }
    if (found && !info->set->HasNoStorage() && IsPointInTimeUnfinished(*info->set, &tree.GetList(), point))
        info->requestWarnings.Add(LanguageMessage(TXT_RESTORE_RUN_UNFINISHED));
    // The point is made of the runs of its own set only.
    info->pointIdentity = GetPointInTimeIdentity(tree.GetList(), found ? point : info->restoreTime);
    info->keyName = keyAndPassphrase[0];
    info->passphrase = keyAndPassphrase[1];
    size_t chosen = folders.GetSize() / sizeof(CBackedFileTreeItem*);
    CBackedFileTreeItem* const* items = (CBackedFileTreeItem* const*)folders.GetData();
    for (size_t i = 0; i < chosen; ++i)
        AddTreeFilesToRestore(info, items[i]);
    return 0;
}

// The include entries of set whose path is not there: the file lists of
// "-fi" and "-ff" leave them out, which would look like a folder with
// nothing to back up. Returns the number of entries whose path is there.
int ShowMissingIncludePaths(CDirInfo* set)
{
    int present = 0;
    for (int i = 0; set && i < set->IncFiles.GetSize(); i++) {
        CIncludeEntry include;
        ParseIncludeEntry(set->IncFiles[i], include);
        struct stat info;
        if (include.path.IsEmpty() || lstat(include.path, &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
            ++present;
            continue;
        }
        g_Console->ShowError("%s", LanguageMessageWith(TXT_CONSOLE_INCLUDE_MISSING, include.path).GetText());
    }
    return present;
}

// Says that the set of setFile names no path to back up.
void ShowNothingIncluded(const char* setFile)
{
    g_Console->ShowError("%s", LanguageMessageWith(TXT_SETFILE_NOTHING_INCLUDED, setFile).GetText());
}

// Removes every entry of the set store that holds a set named name, whatever
// its storage. 1, or 0 when the store could not be written.
int DropStoreEntriesNamed(const KString& name)
{
    std::vector<CDirInfo*> named;
    {
        CUniversalBackupSetDatabase store(0);
        while (CDirInfo* set = store.GetNextSet()) {
            if (set->Desc == name)
                named.push_back(set);
            else
                delete set;
        }
    }
    int dropped = 1;
    for (CDirInfo* set : named) {
        dropped = dropped && set->DeleteSet();
        delete set;
    }
    return dropped;
}

// Names the set file that "-d" could not remove, and why.
void ShowSetFileNotRemoved(const char* setFile, int reason)
{
    KString text;
    text.Format(LanguageMessage(TXT_CONSOLE_SET_FILE_NOT_REMOVED), setFile, strerror(reason));
    g_Console->ShowError("%s", text.GetText());
}

}  // namespace

// ---- CProgrammManager ----------------------------------------------------------

CProgrammManager::CProgrammManager() : m_pSet(nullptr), m_ReadInPart(0) {}

CProgrammManager::~CProgrammManager()
{
    delete m_pSet;
}

int CProgrammManager::EditBackupSet()
{
    if (g_EditBackupSetHook)
        return g_EditBackupSetHook(*this);
    g_Console->ShowMessage(
        "To edit the Backup Set, open %s in any text editor and read instructions how to edit the file",
        m_SetFile.GetText());
    return 0;
}

int CProgrammManager::DeleteBackupSet()
{
    if (!m_pSet) {
        g_Console->ShowError("%s", LanguageMessage(TXT_SET_NOT_SAVED).GetText());
        return 11;
    }
    // A run of the set (in this or another process, such as a cron run)
    // still writes its catalogs and reads its set file: the set is held for
    // the whole deletion, so that none is under way and none starts meanwhile.
    if (m_pSet->BeginRun(nullptr, nullptr, nullptr) != 1) {
        g_Console->ShowError("%s", LanguageMessage(TXT_SET_BUSY).GetText());
        return 11;
    }
    // The set file is moved aside first, under a name of its own in its
    // folder: a file or folder that does not let it go (an immutable file, a
    // read-only folder) stops the deletion before anything of the set is
    // gone, and the file comes back when the set store cannot be saved.
    KString parked;
    parked.Format("%s.deleting-%d", m_SetFile.GetText(), (int)getpid());
    // The name is never taken over from a file of the user's that has it.
    int parkedAway = renameat2(AT_FDCWD, m_SetFile, AT_FDCWD, parked, RENAME_NOREPLACE);
    if (parkedAway != 0 && errno == EINVAL && !FileExists(parked))
        parkedAway = rename(m_SetFile, parked);   // a file system without the flag
    if (parkedAway != 0) {
        int reason = errno;
        m_pSet->EndRun();
        ShowSetFileNotRemoved(m_SetFile, reason);
        return 11;
    }
    // Cron would go on starting the set's file every night: its crontab
    // lines go with it, and a crontab that cannot be changed keeps the set.
    KStringArray cronLines;
    if (!RemoveCrontabEntries(m_SetFile, &cronLines)) {
        rename(parked, m_SetFile);
        m_pSet->EndRun();
        g_Console->ShowError("%s", LanguageMessageWith(TXT_CONSOLE_SET_CRON_LINE_KEPT, m_SetFile).GetText());
        return 11;
    }
    // A set read only in part may not know the storage its entries were
    // stored with: its entries go by its name.
    int deleted = m_pSet->DeleteSet() && (!m_ReadInPart || DropStoreEntriesNamed(m_pSet->Desc));
    int reason = 0;
    int cronRestored = 1;
    if (!deleted) {
        rename(parked, m_SetFile);
        // The set stays, and so does its schedule; the crontab is read again,
        // so that what another process wrote to it meanwhile stays too.
        if (cronLines.GetSize() > 0)
            cronRestored = AddCrontabLines(cronLines);
    } else if (unlink(parked) != 0) {
        reason = errno;
    }
    m_pSet->EndRun();
    if (!deleted) {
        g_Console->ShowError("%s", LanguageMessage(TXT_SET_NOT_SAVED).GetText());
        if (!cronRestored) {
            KString lines;
            for (int i = 0; i < cronLines.GetSize(); ++i)
                lines += (i ? KString(" | ") : KString()) + cronLines[i];
            KString text;
            text.Format(LanguageMessage(TXT_CONSOLE_SET_CRON_LINES_LOST), m_SetFile.GetText(), lines.GetText());
            g_Console->ShowError("%s", text.GetText());
        }
        return 11;
    }
    if (reason != 0) {
        KString text;
        text.Format(LanguageMessage(TXT_CONSOLE_SET_DELETED_FILE_KEPT), parked.GetText(), strerror(reason));
        g_Console->ShowError("%s", text.GetText());
        return 11;
    }
    return 0;
}

void PrintUsageLine(const char* text)
{
    g_Console->ShowMessage("    %s %s", GetFileNamePart(GetProgramPath()), text);
}

void CProgrammManager::PrintUsage()
{
    g_Console->ShowMessage("Usage:");
    if (g_IsOemBuild)
        PrintUsageLine("-u : enter logon information");
    PrintUsageLine("-bf <bsfile> : start a full backup");
    PrintUsageLine("-bi <bsfile> : start an incremental backup");
    PrintUsageLine("-bs <bsfile> : start a scheduled backup");
    PrintUsageLine("-b  <bsfile> : choose the type of backup to start");
    PrintUsageLine("-r  <bsfile> : start restore");
    PrintUsageLine("-s  <bsfile> : check format of <bsfile>");
    PrintUsageLine("-e  <bsfile> : show how to edit <bsfile>");
    PrintUsageLine("-d  <bsfile> : delete the backup set of <bsfile>");
    PrintUsageLine("-l  <bsfile> : dump the log file to stdout in the printable format");
    PrintUsageLine("-el <bsfile> : remove the log file");
    PrintUsageLine("-et device label : erase tape and write a new label on it");
    PrintUsageLine("-scanbus : list all available CD Recorders and Tape Devices");
    PrintUsageLine("-tapeserver : start network server to allow remote clients use local tape units");
    PrintUsageLine("-ed : quick blank of CD-RW disc");
    PrintUsageLine("-fd : show list of files on BackupCD");
    PrintUsageLine("-lk : list of encryption keys");
}

void CProgrammManager::PrintBanner()
{
    KString name = g_OEMInfo ? g_OEMInfo->GetProgramName() : g_ProductName;
    KString version = g_LangManager ? g_LangManager->GetVersionText() : KString();
    g_Console->ShowMessage("\n%s: Version %s", name.GetText(), version.GetText());
    g_Console->ShowMessage("\n%s\n", GetNoticeText().GetText());
}

CBackupStatusInfo* CProgrammManager::RegisterBackupStatus()
{
    if (!m_pSet)
        return nullptr;
    if (m_pSet->IsBusy()) {
        g_Console->ShowError("%s", LanguageMessage(TXT_SET_BUSY).GetText());
        return nullptr;
    }
    CBackupStatusInfo* job = new CBackupStatusInfo(m_pSet, CurrentThreadId(), GetEventHandler());
    g_BackupStatusList.Add(job);
    return job;
}

void CProgrammManager::UnregisterBackupStatus(CBackupStatusInfo* job)
{
    if (job)
        g_BackupStatusList.Remove(job, 1);
}

int CProgrammManager::RunBackup(int type)
{
    if (!m_pSet)
        return 1;
    if (type == -1) {
        // Scheduled: the set's flag of today (Monday first) picks a full run.
        struct tm* now = LocalTime64(GetTime64());
        int weekday = now ? (now->tm_wday == 0 ? 7 : now->tm_wday) : 1;
        type = m_pSet->perWeekDaysBackupType[weekday - 1] != 0 ? 0 : 1;
    }
    // A set that names nothing to back up would end each run "with
    // warnings" having stored nothing: a scheduled run would pass unseen.
    if (m_pSet->IncFiles.GetSize() == 0) {
        ShowNothingIncluded(m_SetFile);
        return 1;
    }
    // The run and the set check ("-s") agree: what the check calls an error
    // ends the run with that error (the files are backed up all the same),
    // and a value read other than written is named in the log with what
    // the run took.
    m_pSet->m_ReadErrors.RemoveAll();
    m_pSet->m_ReadWarnings.RemoveAll();
    FindSetFileFindings(m_SetFile, m_pSet->m_ReadErrors, m_pSet->m_ReadWarnings);
    CBackupStatusInfo* job = RegisterBackupStatus();
    if (!job)
        return 1;
    int result = CDirInfo::RunBackup(m_pSet, type, job->threadId, BackupProgressCallback, 0);
    UnregisterBackupStatus(job);
    PrintLastLog();
    return result == 1 ? 0 : 1;
}

int CProgrammManager::ChooseAndRunBackup()
{
    KStringArray items;
    items.Add("Backup only new or modified files");
    items.Add("Backup of all source files");
    int chosen = g_Console->ChooseFromList("Choose a type of backup to run", &items, 1);
    if (chosen == 0)
        return RunBackup(1);
    if (chosen == 1)
        return RunBackup(0);
    return 0;
}

void CProgrammManager::PrintLastLog()
{
    if (m_pSet)
        PrintLogFile(m_pSet, m_pSet->GetLogStartOffset());
}

int CProgrammManager::RemoveLogFile()
{
    if (!m_pSet)
        return 10;
    // A running backup or restore (here or in a cron run) still writes its
    // log and prints its result from it at its end.
    if (m_pSet->BeginRun(nullptr, nullptr, nullptr) != 1) {
        g_Console->ShowError("%s", LanguageMessage(TXT_SET_BUSY).GetText());
        return 10;
    }
    KString path = m_pSet->GetLogFilePath();
    int removed = !path.IsEmpty() && remove(path) == 0;
    int reason = errno;
    m_pSet->EndRun();
    if (!removed) {
        KString text;
        if (path.IsEmpty() || reason == ENOENT)
            text = LanguageMessageWith(TXT_CONSOLE_NO_LOG_FILE, path);
        else
            text.Format(LanguageMessage(TXT_CONSOLE_LOG_NOT_REMOVED), path.GetText(), strerror(reason));
        g_Console->ShowError("%s", text.GetText());
    }
    return removed ? 0 : 10;
}

int CProgrammManager::DownloadCatalogs()
{
    if (!m_pSet)
        return 0;
    int kind = m_pSet->GetStorageKindIndex();
    if (kind == -1)
        return 0;
    KString location, medium;
    if (kind == 0) {
        location = GetFolderOfPath(m_pSet->m_StorageInfo.cdFileName);
        medium = "disk";
    } else if (kind == 2) {
        location = m_pSet->m_StorageInfo.TapeDeviceName;
        medium = "tape";
    }
    // One "%s" stays in the prompt for "first" or "next".
    KString prompt = KString("\nMount (insert) the %s ") + EscapeFormat(medium) + " with backup archives to " +
                     EscapeFormat(location);

    if (!g_GuiMode) {
        g_Console->ShowMessage("\nDownloading catalog files...\n");
        if (!location.IsEmpty())
            g_Console->ShowMessageAndWait(prompt, "first");
    } else if (!location.IsEmpty()) {
        g_Console->ShowMessageAndWait(prompt + "\n\nPress OK button to continue.", "first");
    }

    // The catalogs kept here stay until a whole copy from the storage
    // replaces each: a download that fails leaves the one that reads.
    int failed = 0;
    KString question = g_GuiMode ? prompt +
                                       "\nand press the OK button to search it for catalog files.\n\n"
                                       "Press the Cancel button to stop searching catalog files and continue."
                                 : prompt +
                                       " and type Y to search it or type N to stop searching catalog files and "
                                       "continue.";
    m_CatalogFailure.RemoveAll();
    for (;;) {
        CBackupStatusInfo* job = RegisterBackupStatus();
        if (job) {
            // A refused update (lists too many catalogs) was named when it
            // happened; a storage that failed is named below.
            KStringArray failure;
            if (m_pSet->UpdateCatalogsFromStorage(0, job->threadId, BackupProgressCallback, &failure) != 0 ||
                failure.GetSize() > 0)
                ++failed;
            failed += job->catalogFetchFailures;
            UnregisterBackupStatus(job);
            m_CatalogFailure.Append(failure);
        }
        if (location.IsEmpty())
            break;
        if (g_Console->AskYesNo(question, "next") != 0)
            break;  // no: go on with the catalogs found so far
    }
    if (m_CatalogFailure.GetSize() > 0)
        g_Console->ShowError("%s", WithDetailLines(LanguageMessage(TXT_CATALOG_DOWNLOAD_STORAGE_FAILED),
                                                   m_CatalogFailure)
                                       .GetText());
    return failed;
}

int CProgrammManager::RunRestore()
{
    if (!m_pSet)
        return 1;
    // A mirror holds the files themselves, not archives: there is nothing
    // a restore could fetch, and it would end having restored nothing.
    int storageType = m_pSet->m_StorageInfo.storageType;
    if (storageType == STORAGE_MIRROR || storageType == STORAGE_FTP_MIRROR) {
        KString where = storageType == STORAGE_MIRROR ? m_pSet->m_StorageInfo.cdFileName
                                                      : m_pSet->m_StorageInfo.ftp.Host;
        g_Console->ShowError("The backup set is a mirror copy: its files are not kept in backup archives. "
                             "Copy them back from the mirror in \"%s\".",
                             where.GetText());
        return 1;
    }
    // A set that runs already cannot be restored now: say so before any
    // question is asked.
    if (m_pSet->IsBusy()) {
        g_Console->ShowError("%s", LanguageMessage(TXT_SET_BUSY).GetText());
        return 1;
    }
    CRestoreInfo info;
    if (!m_pSet->HasNoStorage()) {
        int answer = g_Console->AskYesNo(
            "Do you want to download the catalog files?\n\nA catalog file is a small file with a list of backed "
            "up files. Each backup archive has an associated catalog file. We use them to build a tree of "
            "backed up files. That's why you have to have all catalog files to restore all files. Software "
            "caches them locally but if you had a crash or any other problems that can cause loss of files, we "
            "recommend you to download them again.");
        if (answer == 0) {
            int failed = DownloadCatalogs();
            if (failed > 0) {
                info.requestWarnings.Add(LanguageMessage(TXT_RESTORE_CATALOGS_NOT_DOWNLOADED));
                // An archive whose catalog did not come and is not kept here
                // either has files this restore cannot give: named as an
                // error, as when no download was asked for.
                info.checkCachedCatalogs = 1;
            }
        } else
            info.checkCachedCatalogs = 1;
    }
    info.useStorage = 1;
    info.storageKind = m_pSet->GetStorageKindIndex();

    int result = PrepareRestore(&info);
    if (result == kPrepareNothingChosen)
        return 1;
    if (result != 0) {
        g_Console->ShowError("Can't get information to perform restore");
        return result;
    }
    CBackupStatusInfo* job = RegisterBackupStatus();
    if (!job)
        return 1;  // busy: nothing was restored
    result = m_pSet->RunRestore(&info, job->threadId, BackupProgressCallback);
    info.ClearArchiveList();
    UnregisterBackupStatus(job);
    PrintLastLog();
    // The driver answers 0 for a clean restore, else an error number (1345
    // for a busy set); the exit code only tells success from failure.
    return result == 0 ? 0 : 1;
}

int CProgrammManager::ExecuteExtraSwitch(const char* switchText, int* code)
{
    return 0;
}

int CProgrammManager::CreateBackupSet(KString& path)
{
    KString name = g_Console->InputString("Enter description of a new Backup Set:", nullptr);
    CDirInfo probe;
    probe.Desc = name;
    if (!probe.IsValidName() || !IsSafeSetName(name)) {
        g_Console->ShowError("%s", LanguageMessage(TXT_CONSOLE_BAD_SET_NAME).GetText());
        return 0;
    }
    KString templatePath = GetProgramFolderPath("sample.bs");
    KString target = GetDataFilePath(name + ".bs");
    if (!CopyFile(templatePath, target, 1)) {
        g_Console->ShowError(
            "Can't find the template file '%s' or Backup Set with that name already exists!",
            templatePath.GetText());
        return 0;
    }
    path = target;
    return 1;
}

int CProgrammManager::ListBackupSetFiles(KStringArray& list)
{
    if (GetRunningSetCount() != 0) {
        g_Console->ShowError("%s", LanguageMessage(TXT_CONSOLE_SETS_RUNNING).GetText());
        return 0;
    }
    list.RemoveAll();
    KString folder = GetDataFilePath("ui.conf");
    folder = GetFolderOfPath(folder);
    FindFiles(folder, "*.bs", &list, FIND_FILES | FIND_FULL_PATHS);
    for (int i = list.GetSize() - 1; i >= 0; --i) {
        if (StringCompareNoCase(GetFileNamePart(list[i]), "sample.bs") == 0)
            list.RemoveAt(i);
    }
    list.Sort(1);
    return 1;
}

// ---- CFileProgrammManager --------------------------------------------------------

CFileProgrammManager::CFileProgrammManager() : m_pBackedFiles(nullptr) {}

CFileProgrammManager::~CFileProgrammManager()
{
    delete m_pBackedFiles;
}

void CFileProgrammManager::PrintUsage()
{
    CProgrammManager::PrintUsage();
    PrintUsageLine("-fi <bsfile> : print a list of files to backup");
    PrintUsageLine("-ff <bsfile> : print a list of all source files");
}

EngineEventHandlerProc CFileProgrammManager::GetEventHandler()
{
    return HandleEngineEvent;
}

int CFileProgrammManager::PrepareRestore(CRestoreInfo* info)
{
    if (!m_pSet || !info)
        return 1;
    info->AttachSet(m_pSet);
    info->deletedFilesMode = 1;
    info->targetFolder = "/";
    if (m_pSet->HasNoStorage())
        info->fetchFolder = GetFolderOfPath(m_pSet->ArxFileName);
    else
        info->fetchFolder = GetTempFolder();

    g_Console->BeginWait();
    if (!g_GuiMode)
        g_Console->ShowMessage("\nCreating list of backed up files...");
    delete m_pBackedFiles;
    m_pBackedFiles = new CBackedFilesList;
    // Loaded within a job of the set, so that a catalog that does not read
    // whole can be offered for fetching again from the storage.
    int loaded = 0;
    CBackupStatusInfo* job = RegisterBackupStatus();
    if (job) {
        int begun = m_pSet->BeginRun(job->threadId, BackupProgressCallback, nullptr);
        loaded = LoadCatalogFiles(m_pSet, *m_pBackedFiles, 1);
        if (info->checkCachedCatalogs)
            NoteArchivesWithoutCatalogs(m_pSet, *m_pBackedFiles);
        if (begun == 1)
            m_pSet->EndRun();
        UnregisterBackupStatus(job);
    }
    // Every archive whose catalog could not be read is named, now and in
    // the run's result: its files are not in the list.
    KStringArray unread;
    GetUnreadCatalogErrors(*m_pBackedFiles, unread);
    for (int i = 0; i < unread.GetSize(); ++i) {
        g_Console->ShowError("%s", unread[i].GetText());
        info->requestErrors.Add(unread[i]);
    }
    if (!loaded) {
        g_Console->EndWait();
        // A download that failed is named with what failed, not taken for
        // one that was never made.
        if (m_CatalogFailure.GetSize() > 0)
            g_Console->ShowError("%s", WithDetailLines(LanguageMessage(TXT_RESTORE_NO_CATALOGS_STORAGE_FAILED),
                                                       m_CatalogFailure)
                                           .GetText());
        else
            g_Console->ShowError("Can't create a list of backed up files! Maybe you didn't download catalog files.");
        return 5;
    }
    // Names no restore here could write are named now and again in the
    // run's result.
    const KStringArray& refused = m_pBackedFiles->GetRefusedNames();
    for (int i = 0; i < refused.GetSize(); ++i) {
        KString text = LanguageMessageWith(TXT_RESTORE_CATALOG_NAME_REFUSED, refused[i]);
        g_Console->ShowError("%s", text.GetText());
        info->requestErrors.Add(text);
    }
    if (m_pBackedFiles->GetRefusedCount() > refused.GetSize()) {
        KString more;
        more.Format("%d", m_pBackedFiles->GetRefusedCount() - refused.GetSize());
        KString text = LanguageMessageWith(TXT_RESTORE_CATALOG_NAME_REFUSED, "... (" + more + ")");
        g_Console->ShowError("%s", text.GetText());
        info->requestErrors.Add(text);
    }
    CBackedFilesTree* tree = new CBackedFilesTree(*m_pBackedFiles);
    g_Console->EndWait();
    int result = RunRestoreDialogAndSelect(info, *tree);
    // "*" restores in place and stays as it is.
    if (info->targetFolder != "*")
        info->targetFolder.AddTrailingSlash();
    delete tree;
    return result;
}

int CFileProgrammManager::ExecuteExtraSwitch(const char* switchText, int* code)
{
    *code = 0;
    int type;
    if (StringCompareNoCase(switchText, "-fi") == 0)
        type = 1;
    else if (StringCompareNoCase(switchText, "-ff") == 0)
        type = 0;
    else
        return 0;

    // As for a backup run: a set that names nothing to back up fails.
    if (m_pSet->IncFiles.GetSize() == 0) {
        ShowNothingIncluded(m_SetFile);
        *code = 1;
        return 1;
    }
    CFilesToBackupArray files;
    // A set that another run holds is not listed at all: an empty list would
    // read as "nothing to back up".
    CBackupStatusInfo* job = RegisterBackupStatus();
    if (!job) {
        *code = 1;
        return 1;
    }
    int begun = m_pSet->BeginRun(job->threadId, BackupProgressCallback, nullptr);
    if (begun == 1) {
        // The list shows what a run would store: a run first resets the
        // values it never uses (links are not resolved, no size limit).
        m_pSet->ResetRunState();
        if (SelectFilesToBackup(m_pSet, files, type) != 1)
            *code = 1;
    } else {
        g_Console->ShowError("%s", LanguageMessage(TXT_SET_BUSY).GetText());
        *code = 1;
    }
    if (m_pSet->HoldsRun())
        m_pSet->EndRun();
    UnregisterBackupStatus(job);
    if (begun != 1)
        return 1;
    // Not one of the included paths there (a source disk that is not
    // mounted) fails as a backup run of the set does.
    int noneThere = ShowMissingIncludePaths(m_pSet) == 0;
    if (noneThere) {
        g_Console->ShowError("%s", LanguageMessage(TXT_CONSOLE_NO_INCLUDE_EXISTS).GetText());
        *code = 1;
    }
    g_Console->ShowFileList(&files);
    if (files.GetCount() == 0 && !g_GuiMode && !noneThere)
        g_Console->ShowMessage("%s", LanguageMessage(TXT_CONSOLE_NO_FILES_SELECTED).GetText());
    files.RemoveAll();
    return 1;
}
