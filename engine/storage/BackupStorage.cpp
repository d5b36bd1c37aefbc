// The storage interface: base behaviour, storage locks, storing a file with
// retries, the catalog update, the written-files check and catalog names.
#include "engine/storage/BackupStorage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <unistd.h>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/SetFolders.h"
#include "backupset/SmallDatabases.h"
#include "backupset/Config.h"
#include "backupset/StatusCallback.h"
#include "engine/CatalogFile.h"
#include "engine/CatalogReader.h"
#include "engine/FileParts.h"
#include "engine/SendQueue.h"
#include "engine/SetLog.h"
#include "engine/storage/StorageInfo.h"
#include "engine/storage/StoredNameOwner.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/FdOwner.h"
#include "foundation/TextIds.h"

namespace {

// Tries of the storage-lock wait, one second apart, before the unlimited wait.
const int STORAGE_LOCK_TRIES = 14400;

// A named storage lock: the in-process recursive lock and, beside it, an
// flock on a lock file in the data folder, so that the storage is exclusive
// across processes too. The flock is taken and released only by the thread
// that holds the in-process lock, so its nesting level is guarded by it.
class CStorageLock : public CLockSemaphore {
public:
    explicit CStorageLock(const char* fullName) : CLockSemaphore(fullName) {}

    // Takes the flock (one more level when this process holds it already).
    // wait: without limit, else one try. 1 when held; 0 when busy (errno
    // EWOULDBLOCK) or when the lock file cannot be used (errno tells).
    int LockProcess(int wait)
    {
        if (!m_File.IsLocked()) {
            // Built at every first level: the data folder follows HOME.
            m_File.SetPath(GetDataFilePath(LockFileName()));
        }
        errno = 0;
        return m_File.Lock(wait ? -1 : 0);
    }

    void UnlockProcess() { m_File.Unlock(); }

private:
    KString LockFileName() const
    {
        KString name("storage_");
        for (const char* p = GetName(); *p; ++p) {
            char c = *p;
            bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-' || c == '.';
            name += plain ? c : '_';
        }
        name += ".lock";
        return name;
    }

    CProcessFileLock m_File;
};

// Tries the storage lock once: both the in-process lock and the flock. With
// keep the lock stays held on success; without it is released at once.
// 1 free/taken, 0 busy, -1 the lock file cannot be used.
int TryStorageLock(CStorageLock* lock, int keep)
{
    if (!lock->TryLock())
        return 0;
    if (!lock->LockProcess(0)) {
        int busy = errno == EWOULDBLOCK || errno == EAGAIN || errno == 0;
        lock->Unlock();
        return busy ? 0 : -1;
    }
    if (!keep) {
        lock->UnlockProcess();
        lock->Unlock();
    }
    return 1;
}

CStorageLock* LookUpStorageLock(const char* name)
{
    return static_cast<CStorageLock*>(GetLockedBackupStorages().GetLock(name));
}

KString TextOf(int textId)
{
    return CVXConfDatabase::GetText(textId);
}

}  // namespace

// ---- CDiskFileInfo ----

CDiskFileInfo::CDiskFileInfo()
{
    memset(&m_Stat, 0, sizeof(m_Stat));
}

CDiskFileInfo::CDiskFileInfo(const char* name, uint64_t size) : m_Name(name)
{
    memset(&m_Stat, 0, sizeof(m_Stat));
    m_Stat.st_size = (off_t)size;
}

void CDiskFileInfo::Clear()
{
    m_Name.Empty();
    memset(&m_Stat, 0, sizeof(m_Stat));
}

// ---- CLockedBackupStorageArray ----

CLockedBackupStorageArray::CLockedBackupStorageArray() : m_ListLock("CorbrinLockedBackupStoragesLock") {}

CLockedBackupStorageArray::~CLockedBackupStorageArray() {}

CLockSemaphore* CLockedBackupStorageArray::GetLock(const char* lockName)
{
    KString fullName("Corbrin");
    fullName += lockName ? lockName : "";
    fullName.Replace('\\', '_');
    for (CLockSemaphore* lock = m_Locks.GetFirst(); lock; lock = m_Locks.GetNext()) {
        if (strcmp(lock->GetName(), fullName) == 0)
            return lock;
    }
    return m_Locks.Add(new CStorageLock(fullName));
}

CLockedBackupStorageArray& GetLockedBackupStorages()
{
    static CLockedBackupStorageArray list;
    return list;
}

// ---- progress callbacks ----

int CopyProgressToStorage(void* storage, const char* src, const char* dst, uint64_t total, uint64_t done)
{
    static_cast<CBackupStorage*>(storage)->ReportFileProgress(done);
    return 1;
}

int CopyProgressToSet(void* record, const char* src, const char* dst, uint64_t total, uint64_t done)
{
    CSetCopyProgress* progress = static_cast<CSetCopyProgress*>(record);
    uint64_t step = done >= progress->last ? done - progress->last : done;
    CDirInfo::ReportProgress(progress->set, STATUS_BYTES_WRITTEN, (intptr_t)step);
    progress->last = done;
    return 1;
}

int IsStorageListingCancelled(void* set)
{
    return CDirInfo::ReportProgress(static_cast<CDirInfo*>(set), STATUS_POLL, 0) == 0;
}

// ---- mirror paths ----

int BuildMirrorPath(char** cursor, const char* relativePath, const char* root, char separator,
                    const char* bufferEnd)
{
    if (!root)
        root = "";
    if (!relativePath)
        relativePath = "";
    while (*relativePath == '/')
        ++relativePath;
    size_t rootLength = strlen(root);
    bool addSeparator = rootLength == 0 || root[rootLength - 1] != separator;
    size_t need = rootLength + (addSeparator ? 1 : 0) + strlen(relativePath) + 1;
    if (bufferEnd && (size_t)(bufferEnd - *cursor) < need)
        return 0;
    char* out = *cursor;
    memcpy(out, root, rootLength);
    out += rootLength;
    if (addSeparator)
        *out++ = separator;
    for (const char* p = relativePath; *p; ++p)
        *out++ = *p == '/' ? separator : *p;
    *out = 0;
    *cursor = out;
    return 1;
}

KString MakeMirrorPath(const char* relativePath, const char* root, char separator)
{
    size_t need = strlen(root ? root : "") + strlen(relativePath ? relativePath : "") + 2;
    KString path;
    char* start = path.OpenText((int)need);
    char* cursor = start;
    BuildMirrorPath(&cursor, relativePath, root, separator, start + need);
    path.CloseText((int)(cursor - start));
    return path;
}

// ---- CBackupStorage ----

CBackupStorage::CBackupStorage(const CBackupStorageInfo& description)
    : CBackupStorageInfo(description), m_pHeldLock(nullptr), m_ProgressCode(STATUS_TRANSFER_PROGRESS)
{
    m_Progress.total = 0;
    m_Progress.done = 0;
    m_Progress.name = "";
    m_Progress.active = nullptr;
}

CBackupStorage::~CBackupStorage()
{
    ReleaseHeldLock();
    m_WrittenFiles.RemoveAll(1);
}

int CBackupStorage::MirrorFile(const char* localPath, const char* name, CFileToBackupInfo* file,
                               int* putIntoArchive, KStringArray& errors)
{
    if (putIntoArchive)
        *putIntoArchive = 1;
    return 1;
}

int CBackupStorage::BeforeFullBackup(KStringArray& errors)
{
    return 1;
}

int CBackupStorage::BeginSession(KStringArray& errors)
{
    return 1;
}

int CBackupStorage::DeleteFoundFile()
{
    return 0;
}

KString CBackupStorage::GetTargetText()
{
    return KString();
}

KString CBackupStorage::GetLastFailureText()
{
    return KString();
}

int CBackupStorage::GetMediaLabel(KString& out)
{
    return 0;
}

int CBackupStorage::CheckWritable(KStringArray& errors)
{
    return 0;
}

int CBackupStorage::CanSplitFiles()
{
    return 1;
}

int CBackupStorage::SpareQuery()
{
    return 0;
}

KString CBackupStorage::GetLockName()
{
    return KString();
}

int CBackupStorage::EndSession()
{
    m_WrittenFiles.RemoveAll(1);
    return 0;
}

int CBackupStorage::ReportProgress(int kind, intptr_t value)
{
    return CDirInfo::ReportProgress(m_pOwnerSet, kind, value);
}

int CBackupStorage::ReportStatusId(int textId)
{
    return CDirInfo::ReportStatusId(m_pOwnerSet, textId);
}

void CBackupStorage::ReleaseHeldLock()
{
    if (!m_pHeldLock)
        return;
    CLockedBackupStorageArray& list = GetLockedBackupStorages();
    CAutoLock listLock(list.GetListLock());
    CStorageLock* lock = static_cast<CStorageLock*>(m_pHeldLock);
    m_pHeldLock = nullptr;
    lock->UnlockProcess();
    lock->Unlock();
}

int CBackupStorage::Open(KStringArray& errors)
{
    KString name = GetLockName();
    if (!name.IsEmpty()) {
        CLockedBackupStorageArray& list = GetLockedBackupStorages();
        int state;
        {
            CAutoLock listLock(list.GetListLock());
            state = TryStorageLock(LookUpStorageLock(name), 0);
        }
        if (state == 0) {
            ReportStatusId(TXT_STORAGE_WAIT_LOCK);
            for (int i = 0; i < STORAGE_LOCK_TRIES && state == 0; ++i) {
                {
                    CAutoLock listLock(list.GetListLock());
                    state = TryStorageLock(LookUpStorageLock(name), 0);
                }
                if (state != 0)
                    break;
                if (ReportProgress(STATUS_POLL, 0) == 0)
                    return 0;
                SleepMs(1000);
            }
        }
        CStorageLock* lock = nullptr;
        if (state >= 0) {
            {
                CAutoLock listLock(list.GetListLock());
                lock = LookUpStorageLock(name);
            }
            // The waits below are without limit, so the list lock is not held
            // here: releasing a storage lock needs it.
            lock->Lock(-1);
            if (!lock->LockProcess(1)) {
                lock->Unlock();
                state = -1;
            }
        }
        if (state < 0) {
            KString text;
            text.Format("Cannot lock the storage \"%s\": %s", name.GetText(), GetErrorText(errno).GetText());
            errors.Add(text);
            return 0;
        }
        m_pHeldLock = lock;
    }
    int result = DoOpen(errors);
    if (!result)
        ReleaseHeldLock();
    return result;
}

int CBackupStorage::TryLockStorage(const char* name)
{
    CLockedBackupStorageArray& list = GetLockedBackupStorages();
    CAutoLock listLock(list.GetListLock());
    CStorageLock* lock = LookUpStorageLock(name);
    if (TryStorageLock(lock, 1) != 1)
        return 0;
    m_pHeldLock = lock;
    return 1;
}

void CBackupStorage::Close()
{
    EndSession();
    DoClose();
    ReleaseRunNames();
    ReleaseHeldLock();
    m_WrittenFiles.RemoveAll(1);
}

void CBackupStorage::BeginFileProgress(const char* localPath, const char* storageName)
{
    int64_t size = localPath ? GetFileSize64(localPath) : 0;
    m_Progress.total = size > 0 ? (uint64_t)size : 0;
    m_Progress.done = 0;
    m_ProgressName = GetFileNamePart(storageName ? storageName : "");
    m_Progress.name = m_ProgressName;
    m_Progress.active = this;
    ReportFileProgress(0);
}

int CBackupStorage::ReportFileProgress(uint64_t done)
{
    if (!m_Progress.active)
        return 0;
    m_Progress.done = done;
    return ReportProgress(m_ProgressCode, (intptr_t)&m_Progress);
}

int CBackupStorage::StoreFile(const char* localPath, const char* storageName, const char* messageText)
{
    CDirInfo* set = m_pOwnerSet;
    int result = 1;
    KStringArray errors;
    int64_t size = GetFileSize64(localPath);

    if (NeedsNetwork() && !StartStorageNetwork()) {
        if (set)
            set->WriteLogById(LOG_TAG_ERROR, TXT_STORAGE_NETWORK_FAILED);
        return 0;
    }

    if (!IsOpen()) {
        do {
            result = DoOpen(errors);
        } while (result == 0 && CanChangeMedium() && ReportProgress(STATUS_WRITE_FAILED, (intptr_t)&errors) != 0);
    }

    // A storage always gets at least one attempt: with none the file would
    // count as stored without having been put anywhere.
    int attempts = GetWriteAttempts();
    if (attempts < 1)
        attempts = 1;
    if (result) {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            errno = 0;
            errors.RemoveAll();
            ReportStatusId(TXT_STORAGE_STORING_FILE);

            uint64_t freeBytes = 0;
            if (size == -1 || !GetFreeSpace(&freeBytes) || freeBytes >= (uint64_t)size) {
                BeginFileProgress(localPath, storageName);
                result = PutFile(localPath, storageName, messageText, errors);
                if (!result && errors.GetSize() == 0)
                    errors.Add(GetErrorText(errno));
                ReportFileProgress(size > 0 ? (uint64_t)size : 0);
                if (result) {
                    const char* name = GetFileNamePart(storageName ? storageName : "");
                    // The check of written files looks for them in the set's
                    // listing, which holds the set's own names only: a report
                    // log copy is named after no set.
                    if (!IsCatalogFreeFile(name) && !IsReportLogFileName(name))
                        m_WrittenFiles.Add(new CDiskFileInfo(name, size > 0 ? (uint64_t)size : 0));
                    KString label;
                    if (IsCatalogFileName(storageName)) {
                        if (set) {
                            KString local = set->GetCatalogFilePath(name);
                            if (!local.IsEmpty())
                                CopyFile(localPath, local, 0);
                        }
                    } else if (set && GetMediaLabel(label)) {
                        CDiskLabelsDatabase labels(set);
                        if (labels.AddFile(name, label))
                            labels.Save();
                    }
                    break;
                }
            } else {
                errors.Add(GetErrorText(ENOSPC));
                result = 0;
            }

            if (attempt == attempts - 1)
                break;
            EndSession();
            DoClose();
            if (CanChangeMedium() && ReportProgress(STATUS_WRITE_FAILED, (intptr_t)&errors) == 0)
                break;
            if (!DoOpen(errors))
                break;
        }
    }

    if (!result && set) {
        KString target = GetTargetText();
        if (!target.IsEmpty()) {
            set->WriteLog(LOG_TAG_ERROR, target);
        } else {
            KString text;
            text.Format(TextOf(TXT_STORAGE_STORE_FAILED), localPath ? localPath : "",
                        storageName ? storageName : "");
            set->WriteLog(LOG_TAG_ERROR, text);
            set->WriteLogById(LOG_TAG_ERROR, TXT_STORAGE_STORE_FAILED_HINT);
        }
        set->WriteLogLines(LOG_TAG_ERROR, "> ", &errors);
    }

    if (ReportProgress(STATUS_POLL, 0) == 0)
        return 0;
    return result;
}

namespace {

// Most catalogs one download fetches. Beyond it the listing is not the
// set's own history (a folder filled by another program, a hostile server):
// fetching them all would take hours and fill the catalog folder.
const int kMaxCatalogDownload = 10000;

// The archive a stored file belongs to, and every shorter name up to a '.',
// into held: "a.zip.z000.pgp" holds "a", "a.zip", "a.zip.z000" and itself,
// so a catalog "a.zip.z000.cat" finds its archive however the volume was
// stored (plain, encrypted, split into pieces).
void AddHeldNames(const char* name, std::unordered_set<std::string>& held)
{
    std::string text(name);
    for (size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1))
        held.insert(text.substr(0, dot));
    held.insert(text);
}

// An upload cut short, of the stored name (listed: every name of the
// listing): the catalog of its volume goes into cut when the volume lacks
// that piece. A name that is there whole beside its part (an attempt to
// store it again that was cut), a catalog's own upload, a volume that is
// there as one whole file, and the volume's whole-file name beside its join
// script (the volume is stored in pieces) say nothing of the volume.
void NoteCutUpload(const std::string& name, const std::unordered_set<std::string>& listed,
                   std::unordered_set<std::string>& cut)
{
    if (listed.count(name) || IsCatalogFileName(name.c_str()))
        return;
    const std::string catalog = GetCatalogOfStoredName(name.c_str()).GetText();
    const std::string volume = catalog.substr(0, catalog.size() - 4);
    if (listed.count(volume) || listed.count(volume + ".pgp"))
        return;
    const bool inPieces = listed.count(volume + ".bat") || listed.count(volume + ".bat.pgp");
    if ((name == volume || name == volume + ".pgp") && inPieces)
        return;
    cut.insert(catalog);
}

// Reports an error text of the catalog download to the front end and, in a
// run that keeps a log, to the log.
void ReportCatalogError(CDirInfo* set, const KString& text)
{
    if (set->m_RunLog.fd.IsOpen())
        set->WriteLog(LOG_TAG_ERROR, text);
    CDirInfo::ReportProgress(set, STATUS_ERROR_TEXT, (intptr_t)text.GetText());
}

// Names a catalog that was not fetched and why (the storage's errors: the
// size received, the server's reply, the damage found), to the front end
// and, in a run that keeps a log, to the log.
void ReportFetchFailure(CDirInfo* set, const char* name, const KStringArray& errors)
{
    // What a storage gives as the reason is bounded before it is shown.
    const int kShownLines = 8;
    KStringArray shown;
    for (int i = 0; i < errors.GetSize() && i < kShownLines; ++i)
        shown.Add(errors[i].GetLength() > 300 ? errors[i].Left(300) + "..." : errors[i]);
    KString head;
    head.Format(TextOf(TXT_CATALOG_DOWNLOAD_FAILED), name);
    if (set->m_RunLog.fd.IsOpen()) {
        set->WriteLog(LOG_TAG_ERROR, head);
        set->WriteLogLines(LOG_TAG_ERROR, "> ", &shown);
    }
    KString text = head;
    for (int i = 0; i < shown.GetSize(); ++i)
        text += KString("\n> ") + shown[i];
    CDirInfo::ReportProgress(set, STATUS_ERROR_TEXT, (intptr_t)text.GetText());
}

// 1 when held holds the archive of the catalog name: its name without
// ".cat", or without ".z<digits>.cat" (an archive stored in one piece).
int IsCatalogOfHeldArchive(const std::string& name, const std::unordered_set<std::string>& held)
{
    std::string archive = name.substr(0, name.size() - 4);
    if (held.count(archive))
        return 1;
    size_t dot = archive.rfind('.');
    if (dot == std::string::npos || dot + 2 >= archive.size() || archive[dot + 1] != 'z' ||
        archive.find_first_not_of("0123456789", dot + 2) != std::string::npos)
        return 0;
    return held.count(archive.substr(0, dot)) ? 1 : 0;
}

// The run and the volume number of a volume's name "<run>.z<digits>" (the
// catalog's name without ".cat"); 0 for another name.
int SplitVolumeName(const std::string& name, std::string& run, unsigned long& volume)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 2 >= name.size() || name[dot + 1] != 'z' ||
        name.size() - dot - 2 > 9 || name.find_first_not_of("0123456789", dot + 2) != std::string::npos)
        return 0;
    run = name.substr(0, dot);
    volume = strtoul(name.c_str() + dot + 2, nullptr, 10);
    return 1;
}

// A catalog in cut (its volume is there under its part name only) whose run
// has a later volume in held: the volume is missing from the middle of the
// run, not the end of one that was cut short. Its catalog still comes, so
// that a restore of the run names the files of the volume as not restored,
// as the computer that made the run does, rather than leaving them out as if
// the run never held them.
void KeepCatalogsOfMiddleVolumes(std::unordered_set<std::string>& cut,
                                 const std::unordered_set<std::string>& held)
{
    if (cut.empty())
        return;
    std::unordered_map<std::string, unsigned long> lastHeld;
    std::string run;
    unsigned long volume = 0;
    for (const std::string& name : held) {
        if (!SplitVolumeName(name, run, volume))
            continue;
        auto found = lastHeld.find(run);
        if (found == lastHeld.end())
            lastHeld.emplace(run, volume);
        else if (found->second < volume)
            found->second = volume;
    }
    for (auto it = cut.begin(); it != cut.end();) {
        auto found = lastHeld.end();
        if (SplitVolumeName(it->substr(0, it->size() - 4), run, volume))
            found = lastHeld.find(run);
        if (found != lastHeld.end() && found->second > volume)
            it = cut.erase(it);
        else
            ++it;
    }
}

}  // namespace

int CBackupStorage::GetFoundFilePath(KString& out)
{
    out.Empty();
    return 0;
}

int CBackupStorage::GetFoundFileFolder(KString& out)
{
    out.Empty();
    return 0;
}

int CBackupStorage::FetchFoundCatalog(const char* name)
{
    CDirInfo* set = m_pOwnerSet;
    KString local = set ? set->GetCatalogFilePath(name) : KString();
    if (local.IsEmpty())
        return 0;
    ReportProgress(STATUS_CATALOG_FETCH, (intptr_t)name);
    // Fetched beside the local copy and renamed over it: a failed fetch
    // keeps the catalog that was there.
    KString fetched = MakeTempFileName(local);
    KStringArray errors;
    int received = GetFoundFile(fetched, errors) && FileExists(fetched);
    // A copy cut short or damaged on the way, empty, or the catalog of
    // another archive copied over this one's name would pass for the whole
    // list of its archive: it never replaces the copy here.
    KString archive;
    if (IsCatalogFileName(name))
        archive.AssignBytes((int)strlen(name) - 4, name);  // without ".cat"
    int reason = 0;
    KString recorded;
    if (received && !IsCatalogFileWhole(fetched, archive, &reason, &recorded)) {
        KString text;
        if (reason == CBackedFilesList::CATALOG_OTHER_ARCHIVE)
            text.Format(TextOf(TXT_CATALOG_DOWNLOAD_OTHER_ARCHIVE), recorded.GetText());
        else
            text.Format(TextOf(reason == CBackedFilesList::CATALOG_EMPTY ? (int)TXT_CATALOG_DOWNLOAD_EMPTY
                                                                          : (int)TXT_CATALOG_DOWNLOAD_DAMAGED),
                        (long long)GetFileSize64(fetched));
        errors.Add(text);
        received = 0;
    }
    if (!received) {
        RemoveFile(fetched);
        ReportFetchFailure(set, name, errors);
        ReportProgress(STATUS_CATALOG_FETCH_FAILED, (intptr_t)name);
        return 0;
    }
    // A run of another set of this name (another user or computer storing
    // into the same place) is none of this set's points in time. Catalogs
    // without an identity, and a set that has none yet, keep the old rule:
    // every catalog of the name is the set's own.
    KString theirs = ReadCatalogIdentity(fetched);
    KString mine = set->GetSetIdentity(0);
    if (!theirs.IsEmpty() && !mine.IsEmpty() && theirs != mine) {
        RemoveFile(fetched);
        return 2;
    }
    if (!RenameFile(fetched, local)) {
        RemoveFile(fetched);
        ReportProgress(STATUS_CATALOG_FETCH_FAILED, (intptr_t)name);
        return 0;
    }
    uint64_t size = (uint64_t)GetFileSize64(local);
    ReportProgress(STATUS_FILE_START, (intptr_t)&size);
    KString label;
    if (GetMediaLabel(label)) {
        KString labelName = GetFileNamePart(local);
        labelName.Truncate(labelName.GetLength() - 4);  // without ".cat"
        CDiskLabelsDatabase labels(set);
        if (labels.AddFile(labelName, label))
            labels.Save();
    }
    return 1;
}

int CBackupStorage::ReadFoundCatalogIdentity(const char* catalogName, KString& identity)
{
    identity.Empty();
    if (!catalogName || !IsCatalogFileName(catalogName))
        return 0;
    const KString archive(std::string(catalogName, strlen(catalogName) - 4).c_str());
    CPrivateStoredCopy copy(this);
    if (!copy.IsFetched() || !IsCatalogFileWhole(copy.Path(), archive))
        return 0;
    identity = ReadCatalogIdentity(copy.Path());
    return 1;
}

int CBackupStorage::UpdateCatalogs(int onlyChanged)
{
    CDirInfo* set = m_pOwnerSet;
    if (!set || !FindFirst(1))
        return 0;
    // First the whole listing: which catalogs it holds, and which archives.
    // A catalog is fetched only when its archive is listed too: a catalog
    // alone would offer files that no restore can fetch.
    // A volume with a piece only under its upload name (an upload cut
    // short) is not whole: its catalog is left out as a catalog without
    // archive is, and its run is one that did not finish. A later volume of
    // its run on the storage says the run went on past it: that catalog
    // comes, and the volume is one a restore finds missing.
    CDiskFileInfo entry;
    std::unordered_set<std::string> held;
    std::unordered_set<std::string> catalogs;
    std::unordered_set<std::string> listed, cut;
    std::vector<std::string> parts;
    const size_t partSuffix = strlen(kUploadPartSuffix);
    while (FindNext(entry, IsStorageListingCancelled, set)) {
        const char* name = entry.m_Name;
        const size_t length = strlen(name);
        // Names come from the storage: one that is not a plain file name
        // would reach outside the catalog folder.
        if (strchr(name, '/') || strcmp(name, "..") == 0 || strcmp(name, ".") == 0)
            continue;
        listed.insert(name);
        if (IsCatalogFileName(name))
            catalogs.insert(name);
        else if (length > partSuffix && strcmp(name + length - partSuffix, kUploadPartSuffix) == 0)
            parts.push_back(std::string(name, length - partSuffix));
        else
            AddHeldNames(name, held);
        entry.Clear();
    }
    if (set->IsAborted())
        return 0;
    for (const std::string& name : parts)
        NoteCutUpload(name, listed, cut);
    KeepCatalogsOfMiddleVolumes(cut, held);
    // The catalog of a volume under its part name is one without its
    // archive, and is counted as such.
    int wanted = 0, orphans = 0;
    for (const std::string& name : cut)
        orphans += (int)catalogs.erase(name);
    for (const std::string& name : catalogs) {
        if (IsCatalogOfHeldArchive(name, held))
            ++wanted;
        else
            ++orphans;
    }
    if (wanted > kMaxCatalogDownload) {
        KString text;
        text.Format(TextOf(TXT_CATALOG_DOWNLOAD_TOO_MANY), wanted, kMaxCatalogDownload);
        ReportCatalogError(set, text);
        return TXT_CATALOG_DOWNLOAD_TOO_MANY;
    }
    if (orphans > 0) {
        KString text;
        text.Format(TextOf(TXT_CATALOG_WITHOUT_ARCHIVE), orphans);
        if (set->m_RunLog.fd.IsOpen())
            set->WriteLog(LOG_TAG_WARNING, text);
        CDirInfo::ReportProgress(set, STATUS_TEXT, (intptr_t)text.GetText());
    }
    if (wanted == 0 || !FindFirst(0))
        return 0;
    KStringArray foreign;
    while (FindNext(entry, IsStorageListingCancelled, set)) {
        const char* name = entry.m_Name;
        if (!catalogs.count(name) || !IsCatalogOfHeldArchive(name, held))
            continue;
        if (ReportProgress(STATUS_POLL, 0) == 0)
            break;
        KString local = set->GetCatalogFilePath(name);
        if (local.IsEmpty())
            break;
        if (onlyChanged && GetFileSize64(local) == (int64_t)entry.m_Stat.st_size)
            continue;
        if (FetchFoundCatalog(name) == 2)
            foreign.Add(std::string(name, (size_t)entry.m_Name.GetLength() - 4).c_str());
        ReportProgress(STATUS_STEP_PROGRESS, TXT_STATUS_UPDATING_CATALOGS);
    }
    if (foreign.GetSize() > 0) {
        KString text;
        text.Format(TextOf(TXT_CATALOG_FOREIGN_RUNS), set->Desc.GetText(), foreign.GetSize());
        set->WriteLog(LOG_TAG_WARNING, text);
        set->WriteLogLines(LOG_TAG_WARNING, "> ", &foreign);
        for (int i = 0; i < foreign.GetSize(); ++i)
            text += "\n> " + foreign[i];
        CDirInfo::ReportProgress(set, STATUS_WARNING_TEXT, (intptr_t)text.GetText());
    }
    return 0;
}

int CBackupStorage::FetchCatalog(const char* name)
{
    if (!name || !m_pOwnerSet || !FindFirst(1))
        return 0;
    CDiskFileInfo entry;
    while (FindNext(entry, IsStorageListingCancelled, m_pOwnerSet)) {
        if (entry.m_Name == name)
            return FetchFoundCatalog(name);
    }
    return 0;
}

namespace {

// The cancel test of the final check's listing: the set's poll, and whether
// it answered stop.
struct CCheckListing {
    CDirInfo* set;
    int stopped;
};

int IsCheckListingCancelled(void* data)
{
    CCheckListing* check = static_cast<CCheckListing*>(data);
    if (!check->set)
        return 0;
    if (check->set->IsAborted() || IsStorageListingCancelled(check->set))
        check->stopped = 1;
    return check->stopped;
}

}  // namespace

int CBackupStorage::FindMissingWrittenFiles(KStringArray* out, int* listed)
{
    if (listed)
        *listed = 1;
    if (!IsOpen() || m_WrittenFiles.GetCount() == 0)
        return 0;
    // A listing that could not be made, or that was stopped half way, tells
    // nothing of the files it did not reach: no file is called missing then.
    CCheckListing check = {m_pOwnerSet, 0};
    if (!FindFirst(1) || IsCheckListingCancelled(&check)) {
        if (listed)
            *listed = 0;
        return 0;
    }
    // Written entries by name, in the order they were stored.
    std::multimap<std::string, CDiskFileInfo*> written;
    for (CDiskFileInfo* file = m_WrittenFiles.GetFirst(); file; file = m_WrittenFiles.GetNext())
        written.emplace(std::string(file->m_Name.GetText()), file);
    CDiskFileInfo found;
    while (FindNext(found, IsCheckListingCancelled, &check)) {
        auto range = written.equal_range(std::string(found.m_Name.GetText()));
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second->m_Stat.st_size == found.m_Stat.st_size) {
                it->second->m_Stat.st_ino = 1;
                break;
            }
        }
        found.Clear();
    }
    if (check.stopped) {
        if (listed)
            *listed = 0;
        return 0;
    }
    if (!out)
        return 0;
    for (CDiskFileInfo* file = m_WrittenFiles.GetFirst(); file; file = m_WrittenFiles.GetNext()) {
        if (file->m_Stat.st_ino != 1)
            out->Add(file->m_Name);
    }
    return out->GetSize();
}

void CBackupStorage::DescribeListingFailure(KStringArray& lines)
{
    KString text = GetLastFailureText();
    if (!text.IsEmpty())
        lines.Add(text);
}

int CBackupStorage::IsListedForRunNames()
{
    return 0;
}

int CBackupStorage::IsListingRefused()
{
    return 0;
}

int CBackupStorage::FindFirstForRunNames()
{
    return FindFirst(1);
}

int CBackupStorage::IsStoredNameTaken(const char*, const char*)
{
    return 0;
}

int CBackupStorage::ClaimRunName(const char*, int)
{
    return 1;
}

void CBackupStorage::ReleaseRunNames()
{
}

int CBackupStorage::CheckWrittenFiles(int textId)
{
    ReportStatusId(TXT_STORAGE_CHECKING_WRITTEN);
    KStringArray missing;
    int listed = 1;
    int count = FindMissingWrittenFiles(&missing, &listed);
    // Every file was stored only once the storage took all of its bytes; a
    // check that could not look again finds nothing missing, and says that
    // it was not made and why. A warning, not an error: the run stored what
    // it had to, and only the second look is lacking. A run the user
    // stopped needs no such line.
    if (!listed && m_pOwnerSet && !m_pOwnerSet->IsAborted()) {
        KStringArray cause;
        DescribeListingFailure(cause);
        m_pOwnerSet->WriteLogListById(LOG_TAG_WARNING, TXT_STORAGE_WRITTEN_NOT_CHECKED, &cause);
    }
    if (count > 0 && m_pOwnerSet)
        m_pOwnerSet->WriteLogListById(LOG_TAG_ERROR, textId, &missing);
    m_WrittenFiles.RemoveAll(1);
    return count;
}

int64_t CBackupStorage::MakeNewCatalogName(KString& archiveName, KString& catalogPath)
{
    KString base;
    if (m_pOwnerSet)
        GetFileBaseName(base, m_pOwnerSet->ArxFileName);
    for (;;) {
        int64_t t = GetTime64();
        archiveName = FormatRunName(base, GetClockNameTime(t));
        const bool stamped = !archiveName.IsEmpty();
        if (!stamped)
            archiveName.Format("%s.zip", base.GetText());
        catalogPath = m_pOwnerSet ? m_pOwnerSet->GetCatalogFilePath(archiveName + ".z000" + ".cat")
                                  : archiveName + ".z000" + ".cat";
        if (!FileExists(catalogPath) || !stamped)
            return t;
        // The name has minute resolution: wait for the next minute.
        SleepMs(1000);
    }
}

int CBackupStorage::WaitPastTime(int64_t t)
{
    int64_t wait = t + 62 - GetTime64();
    if (wait > 0) {
        ReportProgress(STATUS_STEP_PROGRESS, TXT_STATUS_WAITING_ARCHIVE_FILE);
        SleepUntilTime64(t + 62, wait);
    }
    return 1;
}

int CBackupStorage::CheckFileWritable(const char* path)
{
    ReportStatusId(TXT_STORAGE_CHECKING_FOLDER);
    struct stat st;
    bool existed = LStat64(path, &st) == 0;
    // O_NOFOLLOW: a link of that name must not make us create or remove a
    // file somewhere else.
    CFd fd(open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    int error = fd.IsOpen() ? 0 : errno;
    bool opened = fd.IsOpen();
    if (opened) {
        fd.Reset();
        if (!existed)
            unlink(path);
    }
    errno = error;
    return opened;
}
