// The disk folder storage (type 1), with disc destinations through the
// device layer's recorder.
#include "engine/storage/StorageDisk.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/SetFolders.h"
#include "backupset/SmallDatabases.h"
#include "backupset/StatusCallback.h"
#include "engine/RunLeftovers.h"
#include "engine/SendQueue.h"
#include "engine/SetLog.h"
#include "engine/storage/StoredNameOwner.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileSearcher.h"
#include "foundation/TextIds.h"

namespace {

std::atomic<DiscRecorderFactoryProc> g_discRecorderFactory(nullptr);

const char DISC_PREFIX[] = "CD:";

// 1 when name, already on the storage in folder, is a piece that the run
// this set is writing now stored itself in an earlier try: the piece is of
// the run's own archive name, which was free on the storage when the run
// chose it (engine/RunName.h), the set's journal holds the run as
// unfinished, and the piece's catalog on the storage is the copy this set
// keeps of it (a run copies each catalog it stores into the set's catalog
// folder). A set of the same name of another user or computer keeps no such
// copy, and no piece of any other run, finished or not, is ever given away.
int IsPieceOfOwnUnfinishedRun(const CDirInfo* set, const KString& folder, const char* name)
{
    KString run = GetRunOfStoredName(name);
    if (!set || run.IsEmpty() || set->m_StorageArchiveName.IsEmpty() ||
        StringCompareNoCase(run, set->m_StorageArchiveName) != 0)
        return 0;
    CRunJournal journal;
    if (!journal.Load(*set) || !journal.IsRunUnfinished(set->m_StorageArchiveName))
        return 0;
    KString catalog = GetCatalogOfStoredName(name);
    KString kept = set->GetCatalogFilePath(catalog);
    return !kept.IsEmpty() && FileExists(kept) && CompareFiles(kept, folder + catalog) ? 1 : 0;
}

// The fetch step of the stored-name questions (StoredNameOwner.h): the
// catalog stands in the storage folder (context).
int CopyStoredCatalog(void* context, const char* catalogName, const char* localPath)
{
    const KString* folder = static_cast<const KString*>(context);
    KString stored = *folder + catalogName;
    return FileExists(stored) && CopyFile(stored, localPath, 0) ? 1 : 0;
}

// The questions of StoredNameOwner.h on name in the storage folder.
int IsPieceOfOwnQueuedVolume(const CDirInfo* set, KString folder, const char* name)
{
    return ::IsPieceOfOwnQueuedVolume(set, name, CopyStoredCatalog, &folder);
}

KString MakeNameTakenText(const CDirInfo* set, KString folder, const char* name)
{
    return ::MakeNameTakenText(set, name, folder, CopyStoredCatalog, &folder);
}

// What a name that the storage folder holds already is to a file a run
// would store under it.
enum EHeldNameUse {
    HELD_SAME_BYTES,      // these very bytes: an earlier attempt stored them
    HELD_OWN_UNFINISHED,  // a piece of this set's own run that never finished
    HELD_OWN_QUEUED,      // a piece an earlier attempt at this set's queued volume stored
    HELD_BY_ANOTHER_RUN   // not this file's to replace
};

// Judges name, held in folder, for the file at local (null: its bytes are
// not compared).
EHeldNameUse JudgeHeldName(const CDirInfo* set, const KString& folder, const char* local, const char* name)
{
    if (local && CompareFiles(local, folder + name))
        return HELD_SAME_BYTES;
    if (IsPieceOfOwnUnfinishedRun(set, folder, name))
        return HELD_OWN_UNFINISHED;
    if (IsPieceOfOwnQueuedVolume(set, folder, name))
        return HELD_OWN_QUEUED;
    return HELD_BY_ANOTHER_RUN;
}

// The two steps in which a file system gives temp the name target only
// where no file has that name: 1 named (temp is gone); 0 the name is taken;
// -1 failed (errno); -2 the file system has no such step (errno tells),
// temp stays.
int RenameIfFree(const char* temp, const char* target)
{
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
        return 1;
    if (errno == EEXIST)
        return 0;
    return errno == EINVAL || errno == ENOSYS ? -2 : -1;
}

int LinkIfFree(const char* temp, const char* target)
{
    if (link(temp, target) == 0) {
        unlink(temp);
        return 1;
    }
    if (errno == EEXIST)
        return 0;
    return errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS ? -2 : -1;
}

// Renames temp to target only when no file has that name: 1 renamed, 0 the
// name is taken, -1 failed (errno). The file system decides atomically where
// it can (RenameIfFree, else LinkIfFree); a file system that can do neither
// (FAT) gets a look first and a plain rename.
int MoveFileIfFree(const char* temp, const char* target)
{
    const int renamed = RenameIfFree(temp, target);
    if (renamed != -2)
        return renamed;
    const int linked = LinkIfFree(temp, target);
    if (linked >= 0)
        return linked;
    struct stat st;
    if (lstat(target, &st) == 0)
        return 0;
    return rename(temp, target) == 0 ? 1 : -1;
}

// Removes the claim at path. One that stays (other than one gone already)
// is named in set's log (may be null): until it goes, no run takes the
// name it claims. errno is kept.
void RemoveClaimFile(CDirInfo* set, const char* path)
{
    const int kept = errno;
    if (unlink(path) != 0 && errno != ENOENT && set) {
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_STORAGE_CLAIM_NOT_REMOVED), path, GetErrorText(errno).GetText());
        set->WriteLog(LOG_TAG_WARNING, text);
    }
    errno = kept;
}

// Makes the claim path holding text, in one step that fails when the name
// is there already: the text is written under a name of the set's own and
// linked to path, so that no reader ever sees the claim half written; a
// file system without hard links gets the rename that replaces nothing,
// and one that can do neither an exclusive create. 1 made, 0 path was
// there, -1 failed (errno).
int MakeClaimFile(CDirInfo* set, const KString& folder, const KString& path, const std::string& text)
{
    KString temp;
    CFd held(OpenStorageTempFile(set, folder, &temp));
    if (held.IsOpen()) {
        const bool written = WriteFully(held.Get(), text.data(), text.size());
        int named = written ? LinkIfFree(temp, path) : -1;
        if (named == -2)
            named = RenameIfFree(temp, path);
        const int error = errno;
        if (named != 1)
            unlink(temp);
        errno = error;
        if (named >= 0)
            return named;
        if (named == -1)
            return -1;
    }
    CFd made(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!made.IsOpen())
        return errno == EEXIST ? 0 : -1;
    if (!WriteFully(made.Get(), text.data(), text.size())) {
        RemoveClaimFile(set, path);
        return -1;
    }
    return 1;
}

// 1 when folder holds a file of the run run (a volume, a catalog, a part);
// 0 when it holds none; -1 when it cannot be listed (errno): a folder that
// shows nothing does not show that nothing is there.
int HoldsFileOfRun(const KString& folder, const char* run)
{
    KStringArray found;
    errno = 0;
    if (!FindFiles(folder, EscapeFileMaskText(run) + "*", &found, FIND_FILES | FIND_CLEAR_OUTPUT)) {
        if (errno == 0)
            errno = EACCES;
        return -1;
    }
    for (int i = 0; i < found.GetSize(); ++i) {
        if (StringCompareNoCase(GetRunOfStoredName(GetFileNamePart(found[i])), run) == 0)
            return 1;
    }
    return 0;
}

}  // namespace

void RegisterDiscRecorderFactory(DiscRecorderFactoryProc create)
{
    g_discRecorderFactory = create;
}

CBackupStorageDisk::CBackupStorageDisk(const CBackupStorageInfo& description)
    : CBackupStorage(description), m_Index(0), m_Open(0), m_pRecorder(nullptr), m_Disc(0)
{
}

CBackupStorageDisk::~CBackupStorageDisk()
{
    Close();
    delete m_pRecorder;
    m_pRecorder = nullptr;
}

KString CBackupStorageDisk::GetStorageFolder() const
{
    return GetFolderOfPath(cdFileName);
}

KString CBackupStorageDisk::GetUnitName() const
{
    KString folder = GetStorageFolder();
    KString unit = folder.Mid((int)strlen(DISC_PREFIX));
    unit.RemoveTrailingChar('/');
    return unit;
}

int CBackupStorageDisk::IsDiscDestination()
{
    m_Disc = strncmp(cdFileName, DISC_PREFIX, strlen(DISC_PREFIX)) == 0;
    if (!m_Disc)
        return 0;
    if (!m_pRecorder) {
        DiscRecorderFactoryProc create = g_discRecorderFactory.load();
        if (!create)
            return 0;
        m_pRecorder = create();
        if (!m_pRecorder)
            return 0;
        if (m_pRecorder->ScanUnits() < 0)
            return 0;
    }
    return m_pRecorder->SelectUnitByName(GetUnitName()) ? 1 : 0;
}

int CBackupStorageDisk::DoOpen(KStringArray& errors)
{
    ReportStatusId(TXT_STORAGE_CHECKING_FOLDER);
    m_Open = 0;
    if (cdFileName.Find('/') < 0) {
        errors.Add(CVXConfDatabase::GetText(TXT_FOLDER_NOT_CONFIGURED));
        return 0;
    }
    int disc = IsDiscDestination();
    if (disc && m_pRecorder->IsRecorder()) {
        m_pRecorder->LoadAndLock();
        KString title = CVXConfDatabase::GetText(-1) + " " + CVXConfDatabase::GetText(-2);
        KString tag = m_pOwnerSet ? m_pOwnerSet->GetName() : KString();
        m_pRecorder->SetDiscTexts(title, "Backup Disk", tag, CVXConfDatabase::GetText(TXT_DISC_README));
        if (CheckWritable(errors) == 0) {
            m_Open = 1;
            return 1;
        }
    }
    if (m_pRecorder) {
        EndSession();
        DoClose();
    }
    if (m_Disc) {
        if (!g_discRecorderFactory.load()) {
            KString text;
            text.Format("The storage type %d cannot write to \"%s\": disc recording is not available in this "
                        "program.",
                        (int)STORAGE_DISK, cdFileName.GetText());
            errors.Add(text);
        } else if (errors.GetSize() == 0) {
            KString text;
            text.Format("The disc recorder \"%s\" was not found.", GetUnitName().GetText());
            errors.Add(text);
        }
        return 0;
    }
    // Opening only reads the folder: a restore or a catalog download from
    // a disk it may not write (mounted read-only, another owner's folder)
    // writes nothing there. A backup tests the folder for writes before it
    // stores anything (CheckWritable).
    int result = WaitForFolder(errors);
    m_Open = result;
    return result;
}

void CBackupStorageDisk::DoClose()
{
    if (m_pRecorder) {
        FinishDisc();
        delete m_pRecorder;
    }
    m_pRecorder = nullptr;
    m_Index = 0;
    m_Open = 0;
}

int CBackupStorageDisk::CheckWritable(KStringArray& errors)
{
    errors.RemoveAll();
    if (m_pRecorder) {
        ReportStatusId(TXT_DISC_PREPARING);
        if (m_pRecorder->PrepareDisc())
            return 0;
        if (m_Disc)
            CVXConfDatabase::GetText(TXT_DISC_NOT_WRITABLE).Split(errors, '\n');
        return 1;
    }
    if (cdFileName.IsEmpty()) {
        errors.Add(GetErrorText(ENOENT));
        return 1;
    }
    if (!WaitForFolder(errors))
        return 1;
    if (CheckFileWritable(GetStorageFolder() + "dskwrite.tmp"))
        return 0;
    errors.Add(GetErrorText(errno));
    return 1;
}

int CBackupStorageDisk::WaitForFolder(KStringArray& errors)
{
    KString folder = GetStorageFolder();
    // The folder is never made here: a missing one is most often a disk that
    // is not plugged in, and made anew it would fill the bare mount point.
    // The user is asked for the medium until it is there or they give up.
    while (!IsExistingFolder(folder)) {
        int reason = errno != 0 ? errno : ENOTDIR;
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_STORAGE_FOLDER_MISSING), folder.GetText());
        errors.RemoveAll();
        errors.Add(text);
        errors.Add(GetErrorText(reason));
        // Only someone who can plug the disk in is asked; without a front
        // end the answer would be a retry without end.
        bool canAsk = m_pOwnerSet && m_pOwnerSet->m_pStatusCallback;
        if (!canAsk || ReportProgress(STATUS_WRITE_FAILED, (intptr_t)&errors) == 0)
            return 0;
    }
    return 1;
}

int CBackupStorageDisk::PutFile(const char* localPath, const char* storageName, const char* messageText,
                                KStringArray& errors)
{
    if (m_Disc) {
        if (m_pRecorder && m_pRecorder->IsDiscUsable())
            return m_pRecorder->AppendFile(localPath, storageName, &errors, CopyProgressToStorage, this);
        // A disc destination names no folder that could be written instead.
        CVXConfDatabase::GetText(TXT_DISC_NOT_WRITABLE).Split(errors, '\n');
        return 0;
    }
    KString folder = GetStorageFolder();
    MakePath(folder);
    KString target = folder + GetFileNamePart(storageName ? storageName : "");
    // No file of a run goes where another run is storing the same name.
    const KString run = GetRunOfStoredName(GetFileNamePart(storageName ? storageName : ""));
    const int claimed = run.IsEmpty() ? 1 : ClaimRunName(run, 0);
    if (claimed <= 0) {
        KString text;
        if (claimed == 0)
            text.Format(CVXConfDatabase::GetText(TXT_STORAGE_RUN_NAME_CLAIMED),
                        GetFileNamePart(storageName ? storageName : ""), run.GetText());
        else
            text = GetErrorText(errno);
        errors.Add(text);
        return 0;
    }
    // The copy is made under a new name beside the target, flushed and
    // renamed over it: a file stored again under its old name ("vxinfo.dat",
    // "repair.rep") keeps its previous copy when the new one fails. The name
    // is the set's and stays locked until the copy is in place or gone, so
    // that the set's next run can tell the copy of a killed run
    // (engine/RunLeftovers.h).
    KString temp;
    CFd held(OpenStorageTempFile(m_pOwnerSet, folder, &temp));
    if (!held.IsOpen()) {
        errors.Add(GetErrorText(errno));
        return 0;
    }
    int result = CopyFileWithProgress(localPath, temp, 0, CopyProgressToStorage, this);
    if (result)
        result = fsync(held.Get()) == 0;
    if (result && !PlaceStoredFile(temp, target, storageName, errors))
        result = 0;
    else if (!result)
        errors.Add(GetErrorText(errno));
    if (!result)
        unlink(temp);
    return result;
}

int IsExistingFolder(const char* path)
{
    struct stat st;
    errno = 0;
    if (!path || !*path || stat(path, &st) != 0)
        return 0;
    if (S_ISDIR(st.st_mode))
        return 1;
    errno = ENOTDIR;
    return 0;
}

int CBackupStorageDisk::IsForeignSetStoreCopy(const char* temp, const char* target, const char* name)
{
    if (StringCompareNoCase(name, "vxinfo.dat") != 0 || !FileExists(target))
        return 0;
    // The copy there is another set's when it is of a set of this name with
    // another identity; a copy without one (an older run) is replaced.
    KString theirs = ReadDefinitionFileValue(target, g_SetIdentityKey);
    KString mine = ReadDefinitionFileValue(temp, g_SetIdentityKey);
    if (theirs.IsEmpty() || mine.IsEmpty() || theirs == mine ||
        ReadDefinitionFileValue(target, "Desc") != ReadDefinitionFileValue(temp, "Desc"))
        return 0;
    if (m_pOwnerSet) {
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_STORAGE_FOREIGN_SET_STORE), m_pOwnerSet->Desc.GetText());
        m_pOwnerSet->WriteLog(LOG_TAG_WARNING, text);
    }
    return 1;
}

int CBackupStorageDisk::PlaceStoredFile(const char* temp, const char* target, const char* storageName,
                                        KStringArray& errors)
{
    const char* name = GetFileNamePart(storageName ? storageName : "");
    // The set store copy, the repair information and the report logs are
    // meant to be replaced by the newer copy.
    if (IsCatalogFreeFile(name) || IsReportLogFileName(name)) {
        if (IsForeignSetStoreCopy(temp, target, name)) {
            unlink(temp);
            return 1;
        }
        if (rename(temp, target) == 0)
            return 1;
        errors.Add(GetErrorText(errno));
        return 0;
    }
    // An archive or catalog name is taken only when it is free: another
    // user or computer with a set of this name may have stored a file of the
    // same minute here, and it must not be replaced.
    int placed = MoveFileIfFree(temp, target);
    if (placed > 0)
        return 1;
    if (placed < 0) {
        errors.Add(GetErrorText(errno));
        return 0;
    }
    const EHeldNameUse use = JudgeHeldName(m_pOwnerSet, GetStorageFolder(), temp, name);
    if (use == HELD_SAME_BYTES) {
        unlink(temp);
        return 1;
    }
    if (use == HELD_BY_ANOTHER_RUN) {
        errors.Add(MakeNameTakenText(m_pOwnerSet, GetStorageFolder(), name));
        return 0;
    }
    // A piece of this set's own run that never finished holds no point in
    // time anybody can restore whole, and one that an earlier attempt at its
    // queued volume stored is that volume's: the newer piece of the same
    // name takes its place, else every later run would find the name taken
    // again.
    if (rename(temp, target) != 0) {
        errors.Add(GetErrorText(errno));
        return 0;
    }
    if (use == HELD_OWN_UNFINISHED) {
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_STORAGE_UNFINISHED_PIECE_REPLACED), name);
        m_pOwnerSet->WriteLog(LOG_TAG_WARNING, text);
    }
    return 1;
}

int CBackupStorageDisk::FindFirst(int refresh)
{
    if (!m_pOwnerSet)
        return 0;
    if (m_Disc || strncmp(cdFileName, DISC_PREFIX, strlen(DISC_PREFIX)) == 0)
        return m_pRecorder && m_pRecorder->ReadFileList(refresh) ? 1 : 0;
    if (refresh) {
        KString base;
        GetFileBaseName(base, m_pOwnerSet->ArxFileName);
        KString mask = EscapeFileMaskText(base) + "*.*";
        KStringArray found;
        const KString folder = GetStorageFolder();
        m_ListingFailure.Empty();
        errno = 0;
        if (!FindFiles(folder, mask, &found, FIND_FILES | FIND_FULL_PATHS | FIND_CLEAR_OUTPUT)) {
            // A folder this user may not list looks like one without
            // archives: the failure is named, with the system's reason.
            const int reason = errno != 0 ? errno : EACCES;
            m_ListingFailure.Format(CVXConfDatabase::GetText(TXT_STORAGE_FOLDER_NOT_LISTED), folder.GetText(),
                                    GetErrorText(reason).GetText());
        }
        // The mask also finds the names of a set whose name begins with
        // this one's: the listing, and so the fetch and the pruning that
        // work from it, keep this set's own names only.
        m_Found.RemoveAll();
        for (int i = 0; i < found.GetSize(); ++i) {
            if (IsSetStorageFileName(base, GetFileNamePart(found[i])))
                m_Found.Add(found[i]);
        }
    }
    m_Index = 0;
    return 1;
}

int CBackupStorageDisk::IsListedForRunNames()
{
    return m_Disc || strncmp(cdFileName, DISC_PREFIX, strlen(DISC_PREFIX)) == 0 ? 0 : 1;
}

int CBackupStorageDisk::FindNext(CDiskFileInfo& out, StorageCancelProc cancel, void* userData)
{
    if (cancel && cancel(userData))
        return 0;
    if (m_Disc)
        return m_pRecorder && m_pRecorder->GetNextFile(out) ? 1 : 0;
    while (m_Index < (unsigned)m_Found.GetSize()) {
        const KString& path = m_Found[(int)m_Index];
        ++m_Index;
        // A file removed since the listing is passed over.
        if (LStat64(path, &out.m_Stat) != 0)
            continue;
        out.m_Name = GetFileNamePart(path);
        return 1;
    }
    return 0;
}

int CBackupStorageDisk::GetFoundFile(const char* localPath, KStringArray& errors)
{
    if (m_Disc)
        return m_pRecorder ? m_pRecorder->ReadCurrentFile(localPath, &errors) : 0;
    if (m_Index < 1 || m_Index > (unsigned)m_Found.GetSize())
        return 0;
    int result = CopyFile(m_Found[(int)m_Index - 1], localPath, 0);
    if (!result)
        errors.Add(GetErrorText(errno));
    return result;
}

int CBackupStorageDisk::GetFoundFilePath(KString& out)
{
    out.Empty();
    if (m_Disc || m_Index < 1 || m_Index > (unsigned)m_Found.GetSize())
        return 0;
    out = m_Found[(int)m_Index - 1];
    return 1;
}

int CBackupStorageDisk::DeleteFoundFile()
{
    if (m_Disc || m_Index < 1 || m_Index > (unsigned)m_Found.GetSize()) {
        errno = EACCES;
        return 0;
    }
    return unlink(m_Found[(int)m_Index - 1]) == 0 ? 1 : 0;
}

int CBackupStorageDisk::GetFreeSpace(uint64_t* out)
{
    if (m_Disc) {
        *out = UINT64_MAX;
        return 1;
    }
    struct statvfs fs;
    if (statvfs(GetStorageFolder(), &fs) != 0) {
        *out = UINT64_MAX;  // not known: the free-space test passes
        return 1;
    }
    *out = (uint64_t)fs.f_bavail * (uint64_t)fs.f_frsize;
    return 1;
}

int CBackupStorageDisk::GetMediaLabel(KString& out)
{
    out.Empty();
    if (m_Disc && m_pRecorder && m_pRecorder->IsDiscUsable())
        out = m_pRecorder->GetDiscLabel();
    return !out.IsEmpty();
}

KString CBackupStorageDisk::GetLockName()
{
    if (!IsDiscDestination())
        return KString();
    KString name;
    name.Format("DiskLock %s", m_pRecorder->GetCurrentUnitName().GetText());
    name.Replace(' ', '_');
    name.Replace('/', '_');
    return name;
}

int CBackupStorageDisk::FinishDisc()
{
    if (!m_pRecorder)
        return 1;
    if (m_pRecorder->Close())
        return 1;
    if (m_pOwnerSet) {
        KStringArray lines;
        lines.Add(CVXConfDatabase::GetText(TXT_DISC_CLOSE_FAILED));
        m_pOwnerSet->WriteLogLines(LOG_TAG_ERROR, "", &lines);
    }
    return 0;
}

int CBackupStorageDisk::EndSession()
{
    if (m_pRecorder) {
        FinishDisc();
        m_pRecorder->LoadAndLock();
    }
    CheckWrittenFiles(TXT_STORAGE_FILES_MISSING);
    return 0;
}

int CBackupStorageDisk::ClaimRunName(const char* run, int fresh)
{
    if (!run || !*run || m_Disc || strncmp(cdFileName, DISC_PREFIX, strlen(DISC_PREFIX)) == 0)
        return 1;
    std::lock_guard<std::mutex> hold(m_ClaimsLock);
    if (m_Claims.count(run))
        return 1;
    const KString folder = GetStorageFolder();
    const KString path = GetRunNameClaimPath(folder, run);
    const KString mine = m_pOwnerSet ? m_pOwnerSet->GetSetIdentity(0) : KString();
    const std::string text = std::string(g_SetIdentityKey) + "=" + mine.GetText() + "\n";
    const int made = MakeClaimFile(m_pOwnerSet, folder, path, text);
    if (made < 0)
        return -1;
    // A claim of this set's identity is one its killed run left (no two
    // runs of one set run at once).
    if (made == 0 && (mine.IsEmpty() || ReadRunNameClaimIdentity(path) != mine))
        return 0;
    // Between the listing the name was chosen from and the claim, a run
    // that claimed the name before may have stored its first file and let
    // its claim go: the files it stored hold the name now.
    // A folder that cannot be listed cannot show them: no claim is made.
    const int holds = fresh ? HoldsFileOfRun(folder, run) : 0;
    if (holds != 0) {
        if (made)
            RemoveClaimFile(m_pOwnerSet, path);
        return holds < 0 ? -1 : 0;
    }
    m_Claims[run] = path;
    return 1;
}

int CBackupStorageDisk::IsClaimedByAnother(const KString& folder, const char* run)
{
    {
        std::lock_guard<std::mutex> hold(m_ClaimsLock);
        if (m_Claims.count(run))
            return 0;
    }
    const KString path = GetRunNameClaimPath(folder, run);
    // A claim that cannot be looked at may be there: the name is not free.
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : 1;
    const KString mine = m_pOwnerSet ? m_pOwnerSet->GetSetIdentity(0) : KString();
    return mine.IsEmpty() || ReadRunNameClaimIdentity(path) != mine ? 1 : 0;
}

void CBackupStorageDisk::ReleaseRunNames()
{
    std::lock_guard<std::mutex> hold(m_ClaimsLock);
    for (const auto& claim : m_Claims)
        RemoveClaimFile(m_pOwnerSet, claim.second);
    m_Claims.clear();
}

int CBackupStorageDisk::IsStoredNameTaken(const char* localPath, const char* storageName)
{
    if (m_Disc || strncmp(cdFileName, DISC_PREFIX, strlen(DISC_PREFIX)) == 0)
        return 0;
    const KString folder = GetStorageFolder();
    const char* name = GetFileNamePart(storageName ? storageName : "");
    const KString run = GetRunOfStoredName(name);
    if (!run.IsEmpty() && IsClaimedByAnother(folder, run))
        return 1;
    const KString target = folder + name;
    struct stat st;
    if (!*name || lstat(target, &st) != 0)
        return 0;
    return JudgeHeldName(m_pOwnerSet, folder, localPath, name) == HELD_BY_ANOTHER_RUN ? 1 : 0;
}
