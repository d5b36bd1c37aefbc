// The restore driver: one restore of a set from start to end, the worker
// thread that unpacks each fetched archive, owners, pending links and the
// final modes of restored folders.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "backupset/SetFolders.h"
#include "engine/FileSecurity.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/SetLog.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "foundation/Threads.h"

namespace {

const int kWorkerPollMs = 500;
const unsigned kWorkerSleepMs = 5;

int RestoreWorkerProc(void* arg)
{
    CRestoreInfo::CWorkerBlock* block = static_cast<CRestoreInfo::CWorkerBlock*>(arg);
    CRestoreInfo* info = block->info;
    int index = FindArchiveToOpen(block->parts, nullptr, nullptr);
    // An archive that was found is done whatever became of it: a damaged one
    // or one that cannot be decrypted has its own error in the log, and
    // asking for another medium would only hide what happened.
    if (index != -1) {
        // The fetched copies go once the archive's files are all in.
        info->RestoreFromFetchedArchive(block->parts[index], block->entry, block->archiveIndex, &block->fetched);
        block->fetched.RemoveAll();
        CAutoLock hold(info->stateLock);
        CRestoreInfo::CRestoreFileQueue* entry = block->entry;
        if (block->archiveIndex < entry->names.GetSize())
            entry->done.Add(entry->names[block->archiveIndex]);
        if (entry->done.GetSize() >= entry->names.GetSize())
            entry->busy = 0;
    }
    for (int i = 0; i < block->fetched.GetSize(); ++i)
        RemoveFile(block->fetched[i]);
    block->fetched.RemoveAll();
    return 0;
}

// The files the extraction workers of a run still write, taken back on a
// thread of their own like an archive's walk.
int FinishExtractionProc(void* arg)
{
    static_cast<CRestoreInfo*>(arg)->DrainRunExtractors();
    return 0;
}

// A folder where anybody may put files (such as /tmp) is no place for the
// archives of a restore.
int IsSharedFolder(const char* folder)
{
    struct stat st;
    if (!folder || !*folder || stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))
        return 1;
    return (st.st_mode & (S_IWOTH | S_ISVTX)) != 0;
}

int GetRestoreResultTextId(CDirInfo* set)
{
    if (set->IsAborted())
        return 357;
    if (set->HasErrors())
        return 2907;
    if (set->HasWarnings())
        return 2908;
    return 2906;
}

}  // namespace

// ---- the worker ----

void CRestoreInfo::StartWorker(const KStringArray& parts, CRestoreFileQueue* entry, int archiveIndex,
                               const KStringArray& fetched)
{
    // The files the last archive left to the extraction workers are taken
    // back by the next walk.
    WaitForWorker(0);
    worker.info = this;
    worker.entry = entry;
    worker.parts = parts;
    worker.fetched = fetched;
    worker.archiveIndex = archiveIndex;
    {
        CAutoLock hold(stateLock);
        entry->busy = 1;
    }
    int id = CThreadManager::StartThread(RestoreWorkerProc, &worker, 0);
    if (id == 0) {
        // No thread to be had: unpack on this one.
        RestoreWorkerProc(&worker);
    }
    worker.workerThread = id;
}

void CRestoreInfo::WaitForWorker(int finish)
{
    int id = worker.workerThread;
    if (id != 0)
        WaitForThread(id);
    worker.workerThread = 0;
    if (!finish || !m_RunExtractors)
        return;
    id = CThreadManager::StartThread(FinishExtractionProc, this, 0);
    if (id == 0) {
        DrainRunExtractors();
        return;
    }
    WaitForThread(id);
}

void CRestoreInfo::WaitForThread(int id)
{
    if (CThreadManager::IsThreadRunning(id)) {
        Notify(STATUS_TEXT_ID, TXT_RESTORE_UNPACKING);
        int64_t last = GetMonotonicMs();
        while (CThreadManager::IsThreadRunning(id)) {
            if (IsTimeElapsed(last, kWorkerPollMs)) {
                Notify(STATUS_POLL, 0);
                last = GetMonotonicMs();
            }
            SleepMs(kWorkerSleepMs);
        }
    }
}

int CRestoreInfo::RestoreFromFetchedArchive(const char* path, CRestoreFileQueue* entry, int archiveIndex,
                                             const KStringArray* removeAfter)
{
    {
        CAutoLock hold(stateLock);
        entry->busy = 1;
    }
    // What follows the archive's last file (see FinishArchive).
    std::unique_ptr<CExtractionWorkers::CFile> end(new CExtractionWorkers::CFile);
    for (int i = 0; removeAfter && i < removeAfter->GetSize(); ++i)
        end->removals.push_back(removeAfter->GetAt(i).GetText());
    if (Notify(STATUS_POLL, 0) == 0) {
        FinishArchive(std::move(end));
        return 1;
    }

    KString display(path);
    KString lower(path);
    lower.MakeLower();
    int bat = lower.Find(".bat");
    if (bat >= 0)
        display.Truncate(bat);

    m_ArchiveOrder = (uint64_t)archiveIndex;
    KString archive;
    int isTemporary = 0;
    if (!JoinArchivePieces(set, path, archive, &isTemporary, this)) {
        TakeBackRunFiles();
        int isEncrypted = 0;
        KStringArray one;
        one.Add(path);
        FindArchiveToOpen(one, nullptr, &isEncrypted);
        set->WriteLog(LOG_TAG_ERROR, isEncrypted ? FormatRestoreText(TXT_RESTORE_DECRYPT_WRONG_KEY,
                                                                     GetFileNamePart(display))
                                                 : FormatRestoreText(TXT_RESTORE_JOIN_FAILED, display));
        set->WriteLogById(LOG_TAG_ERROR, TXT_RESTORE_ARCHIVE_SKIPPED);
        FinishArchive(std::move(end));
        CAutoLock hold(stateLock);
        entry->ok = 0;
        return 0;
    }

    KString archiveName = archiveIndex < entry->names.GetSize() ? entry->names[archiveIndex] : KString();
    // The wanted names point into the archive's list, itself pointing into
    // the backed-up files list: no path is copied.
    std::vector<const char*> names;
    for (CBackupArchiveInfo* info = archives.GetFirst(); info; info = archives.GetNext()) {
        if (info->name == archiveName) {
            names = info->entryNames.GetNames();
            break;
        }
    }
    int r = 0;
    // An archive of which nothing is wanted restores nothing.
    if (!names.empty()) {
        names.push_back("vxinfo.sec");
        Notify(STATUS_TEXT_ID, TXT_RESTORE_UNPACKING);
        m_RunExtraction = 1;
        r = RestoreFromArchive(set, archive, &names, targetFolder, this);
        m_RunExtraction = 0;
    }
    // The workers may still read a temporary archive.
    if (isTemporary)
        end->removals.insert(end->removals.begin(), archive.GetText());
    if (r == 0) {
        KString folder = m_WorkFolder;
        if (!folder.IsEmpty()) {
            KString secPath = folder + "vxinfo.sec";
            if (FileExists(secPath))
                end->ownersFile = secPath.GetText();
            RemoveFile(folder + "vxinfo.dsc");
        }
        FinishArchive(std::move(end));
        return 1;
    }
    TakeBackRunFiles();
    FinishArchive(std::move(end));
    KString line;
    if (r == TXT_RESTORE_DAMAGED)
        line = FormatRestoreText(TXT_RESTORE_ARCHIVE_UNREADABLE, GetFileNamePart(display));
    else
        line.Format("%s %s", GetRestoreText(r), display);
    set->WriteLog(LOG_TAG_ERROR, line);
    CAutoLock hold(stateLock);
    entry->ok = 0;
    return 0;
}

void CRestoreInfo::RestoreOwners(const char* secPath, int first)
{
    // The recorded path is the written one without the target folder in
    // front (a restore in place keeps it whole).
    size_t skip = 0;
    if (!target.IsEmpty() && target != "*/" && target != "/")
        skip = (size_t)target.GetLength() - 1;
    const char* prefix = target;

    // The work follows what the archive records, not what was restored so
    // far: each recorded path is looked up among the restored files by the
    // name it was restored under (with the target folder in front, or as it
    // is when it does not begin with that folder), never the other way round
    // (every archive of a restore comes through here).
    std::vector<COwned> owned;
    std::vector<void*> found;
    std::string name;
    CFileSecurityManager manager;
    int loaded = manager.ReadFile(secPath, [&](const char* recorded, const CFileSecurityManager::CInfo* owner) {
        found.clear();
        CAutoLock hold(stateLock);
        if (skip > 0) {
            name.assign(prefix, skip);
            name += recorded;
            restoredFiles.FindAllByName(name.c_str(), &found);
        }
        if (skip == 0 || strncmp(recorded, prefix, skip) != 0)
            restoredFiles.FindAllByName(recorded, &found);
        for (void* item : found) {
            uint32_t index = static_cast<CFileLinkInfo*>(item)->index;
            if (index >= (uint32_t)first)
                owned.push_back(COwned{index, owner});
        }
    });
    for (const CFileSecurityManager::CWarning& w : manager.GetWarnings())
        set->WriteLog(LOG_TAG_WARNING, FormatRestoreText(w.textId, w.subject));
    if (!loaded)
        return;
    m_OwnersRead = true;
    for (const COwned& o : owned) {
        if (m_OwnerNamed.size() <= o.index)
            m_OwnerNamed.resize((size_t)o.index + 1, false);
        m_OwnerNamed[o.index] = true;
    }
    Notify(STATUS_TEXT_ID, TXT_RESTORE_OWNERS);
    // In the order restored; of a path recorded twice the first record holds.
    std::stable_sort(owned.begin(), owned.end(), [](const COwned& a, const COwned& b) { return a.index < b.index; });
    owned.erase(std::unique(owned.begin(), owned.end(),
                            [](const COwned& a, const COwned& b) { return a.index == b.index; }),
                owned.end());

    KStringArray problems;
    for (const COwned& o : owned) {
        CFileLinkInfo* item;
        {
            CAutoLock hold(stateLock);
            item = restoredFiles.GetAt(o.index);
        }
        if (!item)
            break;
        struct stat before;
        int at;
        KString name;
        std::shared_ptr<CFd> keep;
        int reached = ReachTarget(item->target, &at, &name, &keep);
        int known = reached && fstatat(at, name, &before, AT_SYMLINK_NOFOLLOW) == 0;
        if (reached && manager.ApplyOwnerAt(at, name, o.owner, known ? &before : nullptr)) {
            NoteOwnerGiven(item->target);
        } else {
            int e = errno;
            if (!reached && (e == ELOOP || e == ENOTDIR)) {
                NoteEntryReplaced(item->target);
            } else if (e != ENOENT) {
                problems.Add(item->target);
                KString text = GetRestoreText(TXT_RESTORE_OWNER_ERROR);
                KString line;
                if (text.Find("%d") >= 0 && text.Find("%s") >= 0)
                    line.Format(text, e, GetErrorText(e));
                else
                    line.Format("%s %d %s", text, e, GetErrorText(e));
                problems.Add(line);
            }
        }
        if (Notify(STATUS_POLL, 0) == 0)
            break;
    }
    if (problems.GetSize() > 0)
        set->WriteLogListById(LOG_TAG_WARNING, TXT_RESTORE_OWNER_WARNINGS, &problems);
}

void CRestoreInfo::NoteEntryReplaced(const char* target)
{
    std::string key(target ? target : "");
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    {
        CAutoLock hold(stateLock);
        if (!m_NamedReplaced.insert(key).second)
            return;
    }
    set->WriteLog(LOG_TAG_WARNING, FormatRestoreText(TXT_RESTORE_ENTRY_REPLACED, key.c_str()));
}

void CRestoreInfo::WarnOwnersNotRecorded()
{
    // A restored file that no ownership file of the restore names keeps the
    // restoring user as its owner: said, not passed over (an archive of a
    // build that could not record the owners of long paths).
    if (!m_OwnersRead)
        return;
    int count;
    {
        CAutoLock hold(stateLock);
        count = restoredFiles.GetSize();
    }
    for (int i = 0; i < count; ++i) {
        if ((size_t)i < m_OwnerNamed.size() && m_OwnerNamed[(size_t)i])
            continue;
        CFileLinkInfo* item;
        {
            CAutoLock hold(stateLock);
            item = restoredFiles.GetAt((unsigned)i);
        }
        if (item)
            set->WriteLog(LOG_TAG_WARNING, FormatRestoreText(TXT_RESTORE_OWNER_NOT_RECORDED, item->target));
    }
}

namespace {

// A target path as the kept-back bits know it: without a trailing '/'.
std::string ModeAsideKey(const char* target)
{
    std::string key(target ? target : "");
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

}  // namespace

unsigned CRestoreInfo::SetModeAside(const char* target, unsigned mode)
{
    const unsigned bits = mode & (S_ISUID | S_ISGID);
    CAutoLock hold(stateLock);
    // A newer version restored under the name decides anew.
    if (bits == 0)
        m_ModesAside.erase(ModeAsideKey(target));
    else
        m_ModesAside[ModeAsideKey(target)] = CModeAside{bits, false};
    return mode & ~bits;
}

void CRestoreInfo::NoteOwnerGiven(const char* target)
{
    CAutoLock hold(stateLock);
    auto found = m_ModesAside.find(ModeAsideKey(target));
    if (found != m_ModesAside.end())
        found->second.ownerGiven = true;
}

void CRestoreInfo::FinishSpecialModes()
{
    std::map<std::string, CModeAside> aside;
    {
        CAutoLock hold(stateLock);
        aside.swap(m_ModesAside);
    }
    for (const auto& item : aside) {
        const char* target = item.first.c_str();
        struct stat st;
        int at;
        KString name;
        std::shared_ptr<CFd> keep;
        if (!ReachTarget(target, &at, &name, &keep)) {
            if (errno == ELOOP || errno == ENOTDIR)
                NoteEntryReplaced(target);
            continue;
        }
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            continue;
        // Without its owner a set-user-ID program would run as the restore's
        // user (root, often): the bits stay off and the file is named.
        if (!item.second.ownerGiven) {
            set->WriteLog(LOG_TAG_WARNING, FormatRestoreText(TXT_RESTORE_SPECIAL_BITS_DROPPED, target));
            continue;
        }
        // Never through a link put in its place meanwhile.
        if (fchmodat(at, name, (st.st_mode & 07777) | item.second.bits, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            set->WriteLog(LOG_TAG_WARNING, FormatRestoreText(TXT_RESTORE_SPECIAL_BITS_FAILED, target));
            KStringArray lines;
            lines.Add(GetErrorText(e));
            set->WriteLogLines(LOG_TAG_WARNING, LOG_DETAIL_PREFIX, &lines);
        }
    }
}

void CRestoreInfo::MakePendingLinks()
{
    int count;
    {
        CAutoLock hold(stateLock);
        count = pendingLinks.GetSize();
    }
    for (int i = 0; i < count; ++i) {
        CFileLinkInfo* link = pendingLinks.GetAt((unsigned)i);
        int at, sourceAt;
        KString name, sourceName;
        std::shared_ptr<CFd> keep, keepSource;
        int ok = MakeSafeFolders(link->target, 0) && ReachTarget(link->target, &at, &name, &keep);
        if (ok) {
            struct stat st;
            if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) && unlinkat(at, name, 0) == 0)
                ForgetCheckedFolder();   // it may have been reached through the link removed
            if (link->number == RESTORE_LINK_HARD) {
                struct stat source;
                ok = MakeSafeFolders(link->name, 0, 0) &&
                     ReachTarget(link->name, &sourceAt, &sourceName, &keepSource) &&
                     fstatat(sourceAt, sourceName, &source, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(source.st_mode) &&
                     linkat(sourceAt, sourceName, at, name, 0) == 0;
                if (!ok && errno == 0)
                    errno = ENOENT;
            } else {
                ok = symlinkat(link->name, at, name) == 0;
                if (ok)
                    NoteLinkMade(at, name);
            }
        }
        // A name that cannot be made is a file missing from the restore.
        if (!ok) {
            KString line;
            line.Format("Can't create link %s to %s. Error code is %d", link->name, link->target, errno);
            set->WriteLog(LOG_TAG_ERROR, line);
        }
    }
}

void CRestoreInfo::FinishFolders()
{
    std::vector<CFolderInfo> folders;
    {
        CAutoLock hold(stateLock);
        folders.swap(m_Folders);
    }
    // Deepest first, so a folder's times are set after everything in it;
    // of two records of one folder the later one wins.
    std::stable_sort(folders.begin(), folders.end(), [](const CFolderInfo& a, const CFolderInfo& b) {
        return a.path.GetLength() > b.path.GetLength();
    });
    for (const CFolderInfo& f : folders) {
        struct stat st;
        int at;
        KString name;
        std::shared_ptr<CFd> keep;
        if (!ReachTarget(f.path, &at, &name, &keep)) {
            if (errno == ELOOP || errno == ENOTDIR)
                NoteEntryReplaced(f.path);
            continue;
        }
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // Mode and times go to the folder itself, never through a link put
        // in its place meanwhile.
        fchmodat(at, name, f.mode, AT_SYMLINK_NOFOLLOW);
        SetRestoredTimesAt(at, name, f.time);
    }
}

// ---- accounting for every wanted file ----

void CRestoreInfo::MakeReachedEntries()
{
    if (m_ReachedEntries.IsMade())
        return;
    // By record, not through the archive list, whose cursor the worker and
    // the driver move.
    for (const auto& item : m_ArchiveByRecord)
        m_ReachedEntries.AddWanted(item.second->entryNames);
}

void CRestoreInfo::NoteEntryReached(const char* name)
{
    CAutoLock hold(stateLock);
    MakeReachedEntries();
    m_ReachedEntries.Note(name);
}

int CRestoreInfo::ReportEntriesNotReached()
{
    int count = 0;
    CAutoLock hold(stateLock);
    MakeReachedEntries();
    for (CBackupArchiveInfo* archive = archives.GetFirst(); archive; archive = archives.GetNext()) {
        for (int i = 0; i < archive->entryNames.GetSize(); ++i) {
            const char* name = archive->entryNames[i];
            if (m_ReachedEntries.IsReached(name))
                continue;
            KString text;
            text.Format(GetRestoreText(TXT_RESTORE_ENTRY_NOT_REACHED), name, archive->name.GetText());
            set->WriteLog(LOG_TAG_ERROR, text);
            ++count;
        }
    }
    return count;
}

void CRestoreInfo::AnnounceQueuedEntries()
{
    // As a backup announces the files it selected: each entry with its
    // size, after the counters start afresh; the unpacking then reports the
    // files and bytes it has done against these totals.
    Notify(STATUS_RESET_COUNTERS, 0);
    for (uint64_t size : m_QueuedEntrySizes) {
        uint64_t announced = size;
        Notify(STATUS_FILE_START, (intptr_t)&announced);
    }
}

// ---- the driver ----

int CDirInfo::RunRestore(CRestoreInfo* info, const void* userData, StatusCallback callback)
{
    if (!info)
        return 0;
    if (BeginRun(userData, callback, info) != 1)
        return TXT_SET_BUSY;
    // The private folders of earlier runs that were killed (with the
    // archives they had fetched) go now, not only at the next backup.
    RemoveLeftoverTempFolders();
    OpenLogById(TXT_RESTORE_LOG_TITLE);
    info->ResetWorkLists();
    const int oldRunMode = m_RunMode;
    m_RunMode = 1;
    ReportProgress(this, STATUS_TEXT_ID, -1);
    SetBusyMode(1);
    info->AttachSet(this);

    int result = RestoreFiles(info);

    m_StorageInfo.CloseStorage();
    info->storage = nullptr;
    WriteBackupStat(info->restoredFiles.GetSize());
    // A restore that could not bring back every chosen file says so.
    const int failed = HasErrors();
    KString resultText;
    resultText.Format("%d", GetRestoreResultTextId(this));
    WriteLog(LOG_TAG_RESULT, resultText);
    info->ResetWorkLists();
    info->RemoveWorkFolder();
    SetBusyMode(0);
    CloseLog();
    ReportProgress(this, STATUS_TEXT_ID, -1);
    m_RunMode = oldRunMode;
    EndRun();
    if (result == 0 && failed)
        result = RESTORE_RESULT_ERRORS;
    return result;
}

int CDirInfo::RestoreFiles(CRestoreInfo* info)
{
    m_TotalBytes = 0;
    m_SentBytes = 0;

    for (int i = 0; i < info->requestErrors.GetSize(); ++i)
        WriteLog(LOG_TAG_ERROR, info->requestErrors[i]);
    for (int i = 0; i < info->requestWarnings.GetSize(); ++i)
        WriteLog(LOG_TAG_WARNING, info->requestWarnings[i]);
    // A choice that holds no file at the chosen point in time (a folder that
    // came later, a mask that fits nothing) restores nothing: the run says so
    // instead of ending as a success with no files.
    bool anyEntry = false;
    for (CBackupArchiveInfo* archive = info->archives.GetFirst(); archive && !anyEntry;
         archive = info->archives.GetNext())
        anyEntry = archive->entryNames.GetSize() > 0;
    if (!anyEntry) {
        WriteLogById(LOG_TAG_WARNING, TXT_RESTORE_NOTHING_MATCHED);
        return 0;
    }
    if (info->targetFolder.IsEmpty())
        info->targetFolder = "/";
    // "*" puts every file back where it was: there is no folder to make.
    KString inPlace(info->targetFolder);
    inPlace.RemoveTrailingSlash();
    if (inPlace == "*") {
        info->targetFolder = "*";
    } else {
        // A relative target is taken from the current folder: the restore's
        // folder checks work on absolute paths only.
        if (info->targetFolder[0] != '/')
            info->targetFolder = GetAbsolutePath(info->targetFolder);
        MakePath(info->targetFolder);
    }
    // Where fetched archives go: the set's own folder when it keeps its
    // archive locally, else a folder private to this restore (a folder the
    // front end named is kept when nobody else can write to it).
    if (HasNoStorage()) {
        if (info->fetchFolder.IsEmpty())
            info->fetchFolder = GetFolderOfPath(ArxFileName);
    } else if (info->fetchFolder.IsEmpty() || IsSharedFolder(info->fetchFolder)) {
        info->fetchFolder = info->GetWorkFolder();
        if (info->fetchFolder.IsEmpty()) {
            WriteLogById(LOG_TAG_ERROR, TXT_RESTORE_NO_WORK_FOLDER);
            return 0;
        }
    }
    info->fetchFolder.AddTrailingSlash();
    // The private folder is made here, before any worker runs, so that only
    // this thread ever sets it.
    if (info->GetWorkFolder().IsEmpty()) {
        WriteLogById(LOG_TAG_ERROR, TXT_RESTORE_NO_WORK_FOLDER);
        return 0;
    }

    CRestoreInfo::CRestoreFileQueue* entry = new CRestoreInfo::CRestoreFileQueue;
    for (CBackupArchiveInfo* archive = info->archives.GetFirst(); archive; archive = info->archives.GetNext()) {
        if (archive->entryNames.GetSize() > 0 && entry->names.Find(archive->name) < 0)
            entry->names.Add(archive->name);
    }
    SortCatalogFileNames(entry->names);
    entry->mode = 2;
    entry->ok = 1;
    entry->busy = 0;
    {
        CAutoLock hold(info->stateLock);
        info->queue.Add(entry);
    }

    info->AnnounceQueuedEntries();
    info->FetchArchives();
    info->WaitForWorker();
    m_StorageInfo.CloseStorage();
    info->storage = nullptr;
    // Split files whose pieces did not all come never get their names.
    info->AbandonIncompleteFiles();
    ReportProgress(this, STATUS_TEXT_ID, TXT_RESTORE_APPLYING_DELTAS);
    info->ApplyRestoredPatches();
    info->MakePendingLinks();
    info->FinishFolders();
    info->FinishSpecialModes();
    info->WarnOwnersNotRecorded();
    // A cancelled run stops short on purpose; any other run accounts for
    // every file it was asked for.
    if (!IsAborted())
        info->ReportEntriesNotReached();
    CAutoLock hold(info->stateLock);
    info->pendingLinks.Clear();
    return 0;
}
