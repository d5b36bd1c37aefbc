// Fetching the archives of a restore: from the set's storage (or the folder
// of its local archive) into the restore's fetch folder, asking for another
// medium while archives are missing, recognising split and encrypted
// archives, and handing each complete archive to the restore worker.
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "backupset/Config.h"
#include "backupset/DirInfo.h"
#include "backupset/SetFolders.h"
#include "crypto/SecurityProvider.h"
#include "engine/FileParts.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/SetLog.h"
#include "engine/storage/BackupStorage.h"
#include "engine/storage/PrivateStoredCopy.h"
#include "foundation/FdOwner.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

const char* const kNotFoundTag = "NOT_FOUND_BACKUP_ARCHIVE";
const int kMaxExtraPasses = 16;
// The part count comes from a join script on the storage: the list of pieces
// that are not there names at most this many, however large the count.
const int kMaxMissingPieces = 1000;

// A question that repeats until the user says otherwise is asked only when a
// front end is there to answer it (a set without one answers 1 to all).
int HasFrontEnd(CDirInfo* set)
{
    return set && set->m_pStatusCallback && set->m_pUserData;
}

void ClearBusyFlags(CRestoreInfo* info)
{
    CAutoLock hold(info->stateLock);
    for (CRestoreInfo::CRestoreFileQueue* e = info->queue.GetFirst(); e; e = info->queue.GetNext())
        e->busy = 0;
}

// The names of every queue entry that are not yet done.
void CollectMissing(CRestoreInfo* info, KStringArray& missing)
{
    CAutoLock hold(info->stateLock);
    for (CRestoreInfo::CRestoreFileQueue* e = info->queue.GetFirst(); e; e = info->queue.GetNext())
        for (int i = 0; i < e->names.GetSize(); ++i)
            if (e->done.Find(e->names[i]) < 0)
                missing.Add(e->names[i]);
}

// Cancel test of a sequential listing: stop when nothing is missing any
// more, or when the user stops the run.
int IsFetchListingDone(void* arg)
{
    CRestoreInfo* info = static_cast<CRestoreInfo*>(arg);
    KStringArray missing;
    CollectMissing(info, missing);
    if (missing.GetSize() == 0)
        return 1;
    return info->Notify(STATUS_POLL, 0) == 0;
}

void CloseRestoreStorage(CRestoreInfo* info)
{
    if (info->storage) {
        KString failure = info->storage->GetLastFailureText();
        if (!failure.IsEmpty())
            info->m_StorageFailure = failure;
    }
    if (info->set)
        info->set->m_StorageInfo.CloseStorage();
    info->storage = nullptr;
}

KString FolderForListing(const KString& folder)
{
    KString out(folder);
    out.RemoveTrailingSlash();
    return out;
}

}  // namespace

int CRestoreInfo::FetchArchives()
{
    if (!set)
        return 2;
    {
        CAutoLock hold(stateLock);
        if (queue.GetCount() == 0)
            return 1;
    }
    for (;;) {
        m_StorageFailure.Empty();
        if (OpenRestoreStorage())
            FetchPass();
        WaitForWorker();
        KStringArray missing;
        CollectMissing(this, missing);
        if (missing.GetSize() == 0) {
            ClearBusyFlags(this);
            return 1;
        }
        CloseRestoreStorage(this);
        if (Notify(STATUS_POLL, 0) == 0) {
            ClearBusyFlags(this);
            return 2;
        }
        if (!m_StorageFailure.IsEmpty()) {
            // The storage failed (a server that refused or stalled a
            // listing or a download): another medium would not help. The
            // user is told what failed and may try again.
            KStringArray failed;
            failed.Add(m_StorageFailure);
            failed.Append(missing);
            if (HasFrontEnd(set) && Notify(STATUS_FETCH_FAILED, (intptr_t)&failed) != 0)
                continue;
            ClearBusyFlags(this);
            for (int i = 0; i < missing.GetSize(); ++i)
                set->WriteLog(kNotFoundTag, missing[i]);
            KStringArray cause;
            cause.Add(m_StorageFailure);
            set->WriteLogListById(LOG_TAG_ERROR, TXT_RESTORE_STORAGE_FETCH_FAILED, &cause);
            return 2;
        }
        int answer = HasFrontEnd(set) ? Notify(STATUS_NEXT_MEDIUM, (intptr_t)&missing) : STATUS_ANSWER_GIVE_UP;
        // Either way the files in the missing archives stay unrestored: the
        // run's result is an error, not a clean restore.
        if (answer == STATUS_ANSWER_SKIP_MISSING) {
            ClearBusyFlags(this);
            set->WriteLogById(LOG_TAG_ERROR, TXT_RESTORE_ARCHIVES_MISSING);
            set->WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &missing);
            return 3;
        }
        if (answer == STATUS_ANSWER_GIVE_UP) {
            ClearBusyFlags(this);
            for (int i = 0; i < missing.GetSize(); ++i)
                set->WriteLog(kNotFoundTag, missing[i]);
            set->WriteLogById(LOG_TAG_ERROR, TXT_RESTORE_ARCHIVES_MISSING);
            return 2;
        }
    }
}

bool CRestoreInfo::OpenRestoreStorage()
{
    storage = nullptr;
    m_StandingFiles.clear();
    m_StandingListed = 0;
    if (set->m_StorageInfo.IsConfigured() && useStorage == 1) {
        KStringArray errors;
        // A server that could not be reached or refused the logon is a
        // failed storage, not a missing medium.
        storage = set->m_StorageInfo.OpenStorage(errors, &m_StorageFailure);
        if (!storage) {
            set->WriteLogListById(LOG_TAG_ERROR, TXT_RESTORE_STORAGE_FAILED, &errors);
            return false;
        }
    }
    return true;
}

void CRestoreInfo::FetchPass()
{
    for (int pass = 0; pass < kMaxExtraPasses; ++pass) {
        if (Notify(STATUS_POLL, 0) == 0)
            return;
        int outOfOrder = 0;
        if (storage && storage->IsSequential()) {
            Notify(STATUS_TEXT_ID, TXT_RESTORE_READING_TAPE);
            if (storage->FindFirst(1)) {
                CDiskFileInfo found;
                while (storage->FindNext(found, IsFetchListingDone, this)) {
                    if (TakeFoundFile(found.m_Name) == 4)
                        outOfOrder = 1;
                    if (Notify(STATUS_POLL, 0) == 0)
                        break;
                }
            }
            CloseRestoreStorage(this);
        } else {
            if (storage)
                storage->FindFirst(1);
            std::vector<CRestoreFileQueue*> entries;
            {
                CAutoLock hold(stateLock);
                for (CRestoreFileQueue* e = queue.GetFirst(); e; e = queue.GetNext())
                    entries.push_back(e);
            }
            bool stopped = false;
            for (CRestoreFileQueue* e : entries) {
                for (int i = 0; i < e->names.GetSize() && !stopped; ++i) {
                    int done;
                    {
                        CAutoLock hold(stateLock);
                        done = e->done.Find(e->names[i]) >= 0;
                    }
                    if (done)
                        continue;
                    if (Notify(STATUS_POLL, 0) == 0) {
                        stopped = true;
                        break;
                    }
                    FetchArchive(e, i);
                }
            }
            CloseRestoreStorage(this);
        }
        WaitForWorker();
        if (!outOfOrder || set->IsAborted() || set->HasErrors())
            return;
        if (!OpenRestoreStorage())
            return;
    }
}

int CRestoreInfo::TakeFoundFile(const char* name)
{
    if (!name || IsCatalogFileName(name))
        return 1;
    // The archive's name is the file name up to its third '.' (all of it
    // when it has exactly two); what follows is ".pgp", ".bat" or a piece.
    int dots = 0;
    const char* third = nullptr;
    for (const char* p = name; *p; ++p) {
        if (*p == '.' && ++dots == 3 && !third)
            third = p;
    }
    if (dots < 2)
        return 1;
    KString archiveName(name);
    if (third)
        archiveName.Truncate((int)(third - name));
    if (!IsArchivePieceName(name, archiveName))
        return 1;
    CRestoreFileQueue* entry = nullptr;
    int index = -1;
    {
        CAutoLock hold(stateLock);
        for (CRestoreFileQueue* e = queue.GetFirst(); e && !entry; e = queue.GetNext()) {
            int i = e->names.Find(archiveName);
            if (i >= 0) {
                entry = e;
                index = i;
            }
        }
    }
    if (!entry)
        return 1;
    KString local = fetchFolder + GetFileNamePart(name);
    KString text = FormatRestoreText(TXT_RESTORE_FETCHING, GetFileNamePart(name));
    Notify(STATUS_TEXT, (intptr_t)text.GetText());
    KStringArray errors;
    if (!storage || !storage->GetFoundFile(local, errors)) {
        RemoveFile(local);
        return 2;
    }
    KStringArray list;
    list.Add(local);
    if (entry->mode == 1) {
        WaitForWorker();
        int doneCount;
        {
            CAutoLock hold(stateLock);
            doneCount = entry->done.GetSize();
        }
        if (index != doneCount) {
            RemoveFile(local);
            return 4;
        }
    }
    StartWorker(list, entry, index, list);
    Notify(STATUS_TEXT_ID, TXT_RESTORE_READING_TAPE);
    return 3;
}

int CRestoreInfo::FetchArchive(CRestoreFileQueue* entry, int index)
{
    const KString name = entry->names[index];
    for (;;) {
        KStringArray candidates, fetched, inPlace, missing;
        if (storage) {
            GetArchivePieces(name, &fetched, &inPlace);
            candidates.Append(inPlace);
            candidates.Append(fetched);
        }
        KString local = fetchFolder + name;
        if (FileExists(local))
            candidates.Add(local);
        if (!set->HasNoStorage()) {
            KString mask = EscapeFileMaskText(name) + ".*";
            KStringArray left;
            FindFiles(FolderForListing(fetchFolder), mask, &left, FIND_FILES | FIND_FULL_PATHS);
            for (int i = 0; i < left.GetSize(); ++i) {
                if (IsArchivePieceName(GetFileNamePart(left[i]), name))
                    candidates.Add(left[i]);
            }
        }
        if (inPlace.GetSize() > 0) {
            // A piece read where it stands wins over a leftover of the same
            // name in the fetch folder: the join counts every piece once.
            std::unordered_set<std::string> standing;
            for (int i = 0; i < inPlace.GetSize(); ++i)
                standing.insert(GetFileNamePart(inPlace[i]));
            KStringArray kept;
            for (int i = 0; i < candidates.GetSize(); ++i) {
                const KString& c = candidates[i];
                if (i < inPlace.GetSize() || standing.find(GetFileNamePart(c)) == standing.end())
                    kept.Add(c);
            }
            candidates = kept;
        }
        if (candidates.GetSize() == 0)
            return 1;
        if (CheckFetchedPieces(name, &candidates, &missing)) {
            StartWorker(candidates, entry, index, fetched);
            return 3;
        }
        if (missing.GetSize() == 0)
            missing.Add(name);
        // The worker may still be reading an archive where it stands on the
        // medium the user is about to change.
        WaitForWorker();
        int answer = HasFrontEnd(set) ? Notify(STATUS_NEXT_MEDIUM, (intptr_t)&missing) : STATUS_ANSWER_GIVE_UP;
        if (answer == STATUS_ANSWER_SKIP_MISSING) {
            StartWorker(candidates, entry, index, fetched);
            return 3;
        }
        if (answer == STATUS_ANSWER_GIVE_UP) {
            for (int i = 0; i < fetched.GetSize(); ++i)
                RemoveFile(fetched[i]);
            return 1;
        }
        CloseRestoreStorage(this);
        if (OpenRestoreStorage() && storage)
            storage->FindFirst(1);
    }
}

int CRestoreInfo::GetArchivePieces(const char* name, KStringArray* fetched, KStringArray* inPlace)
{
    if (!storage || !name)
        return fetched ? fetched->GetSize() : 0;
    if (inPlace && GetStandingPieces(name, inPlace))
        return fetched->GetSize() + inPlace->GetSize();
    std::set<std::string> folders;
    if (!ChooseArchiveFolders(name, folders))
        return fetched->GetSize() + (inPlace ? inPlace->GetSize() : 0);
    // Each piece is taken once, from the first chosen folder that holds it.
    std::set<std::string> taken;
    storage->FindFirst(0);
    int position = 0;
    CDiskFileInfo found;
    while (storage && storage->FindNext(found, nullptr, nullptr)) {
        ++position;
        const char* file = found.m_Name;
        if (!IsArchivePieceName(file, name))
            continue;
        KString at;
        if (storage->GetFoundFileFolder(at) && (!folders.count(at.GetText()) || !taken.insert(file).second))
            continue;
        // Names from the storage lead nowhere but into the fetch folder.
        if (strchr(file, '/') || strcmp(file, ".") == 0 || strcmp(file, "..") == 0)
            continue;
        // A piece in a local folder is read where it stands: no copy, and no
        // second copy's worth of disk space.
        KString standing;
        if (inPlace && storage->GetFoundFilePath(standing)) {
            if (inPlace->Find(standing) < 0)
                inPlace->Add(standing);
            continue;
        }
        KString local = fetchFolder + file;
        KString text = FormatRestoreText(TXT_RESTORE_FETCHING_PIECE, file);
        Notify(STATUS_TEXT, (intptr_t)text.GetText());
        KStringArray errors;
        if (storage->GetFoundFile(local, errors)) {
            if (fetched->Find(local) < 0)
                fetched->Add(local);
            continue;
        }
        RemoveFile(local);
        if (HasFrontEnd(set) && Notify(STATUS_FETCH_FAILED, (intptr_t)&errors) != 0) {
            // Try the same file again on a fresh listing.
            KString again(file);
            taken.erase(again.GetText());
            CloseRestoreStorage(this);
            if (!OpenRestoreStorage() || !storage)
                break;
            storage->FindFirst(1);
            int skipped = 0;
            while (skipped < position - 1 && storage->FindNext(found, nullptr, nullptr))
                ++skipped;
            position = skipped;
            continue;
        }
        set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_COPY_FAILED, file));
        set->WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &errors);
    }
    return fetched->GetSize() + (inPlace ? inPlace->GetSize() : 0);
}

int CRestoreInfo::ChooseArchiveFolders(const char* name, std::set<std::string>& chosen)
{
    chosen.clear();
    const KString catalogName = KString(name) + ".cat";
    std::set<std::string> folders, withCatalog;
    std::map<std::string, std::set<std::string>> pieces;  // of each folder
    storage->FindFirst(0);
    CDiskFileInfo found;
    while (storage->FindNext(found, nullptr, nullptr)) {
        KString at;
        if (!storage->GetFoundFileFolder(at))
            continue;
        if (IsArchivePieceName(found.m_Name, name)) {
            folders.insert(at.GetText());
            pieces[at.GetText()].insert(found.m_Name.GetText());
        } else if (found.m_Name == catalogName)
            withCatalog.insert(at.GetText());
    }
    if (folders.size() <= 1) {
        chosen = folders;
        return 1;
    }
    // The pieces of one volume in several folders. Two runs may have
    // stored one name (an earlier version let a full run of another
    // computer move a run into a dated folder and take its name): the
    // archive is the one beside the very catalog the restore reads. A full
    // run stopped while it moved the runs before it into their dated folder
    // leaves a volume's pieces split between folders, its catalog in one of
    // them: a folder that holds pieces of the name but no catalog of it
    // holds the rest of that volume, and no other run's, unless it holds a
    // piece the catalog's folder holds too (a stopped move leaves each piece
    // in one place only): then it is another run's that lost its catalog.
    const KString kept = set->GetCatalogFilePath(catalogName);
    std::vector<std::string> matching;
    storage->FindFirst(0);
    while (!kept.IsEmpty() && FileExists(kept) && storage->FindNext(found, nullptr, nullptr)) {
        KString at;
        if (found.m_Name != catalogName || !storage->GetFoundFileFolder(at) || !folders.count(at.GetText()))
            continue;
        CPrivateStoredCopy copy(storage);
        if (copy.IsFetched() && CompareFiles(kept, copy.Path()))
            matching.push_back(at.GetText());
    }
    if (matching.size() == 1) {
        chosen.insert(matching[0]);
        const std::set<std::string>& own = pieces[matching[0]];
        for (const std::string& f : folders) {
            if (withCatalog.count(f))
                continue;
            bool shared = false;
            for (const std::string& piece : pieces[f])
                shared = shared || own.count(piece) > 0;
            if (!shared)
                chosen.insert(f);
        }
        return 1;
    }
    // Which of them this set's catalog describes cannot be told: neither
    // is given as the other.
    KStringArray where;
    for (const std::string& f : folders)
        where.Add(f.c_str());
    set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_ARCHIVE_IN_FOLDERS, name));
    set->WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &where);
    return 0;
}

int CRestoreInfo::GetStandingPieces(const char* name, KStringArray* inPlace)
{
    if (m_StandingListed == 0) {
        // One walk of the listing for all archives of the restore, not one
        // per archive.
        m_StandingListed = 1;
        storage->FindFirst(0);
        size_t position = 0;
        CDiskFileInfo found;
        while (storage->FindNext(found, nullptr, nullptr)) {
            const char* file = found.m_Name;
            ++position;
            if (IsCatalogFileName(file) || strchr(file, '/') || strcmp(file, ".") == 0 || strcmp(file, "..") == 0)
                continue;
            KString standing;
            if (!storage->GetFoundFilePath(standing)) {
                m_StandingListed = -1;
                break;
            }
            m_StandingFiles.push_back({file, position, standing});
        }
        if (m_StandingListed < 0) {
            m_StandingFiles.clear();
        } else {
            std::sort(m_StandingFiles.begin(), m_StandingFiles.end(),
                      [](const CStandingFile& a, const CStandingFile& b) { return a.name < b.name; });
        }
    }
    if (m_StandingListed < 0)
        return 0;
    // The pieces of name (IsArchivePieceName), in the order the storage
    // listed them.
    const std::string key(name);
    auto it = std::lower_bound(m_StandingFiles.begin(), m_StandingFiles.end(), key,
                               [](const CStandingFile& f, const std::string& k) { return f.name < k; });
    std::vector<const CStandingFile*> pieces;
    for (; it != m_StandingFiles.end() && it->name.compare(0, key.size(), key) == 0; ++it) {
        if (IsArchivePieceName(it->name.c_str(), name))
            pieces.push_back(&*it);
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const CStandingFile* a, const CStandingFile* b) { return a->position < b->position; });
    for (const CStandingFile* piece : pieces) {
        if (inPlace->Find(piece->path) < 0)
            inPlace->Add(piece->path);
    }
    return 1;
}

int CRestoreInfo::CheckFetchedPieces(const char* name, KStringArray* candidates, KStringArray* missing)
{
    KStringArray unique;
    std::unordered_set<std::string> seen;
    for (int i = 0; i < candidates->GetSize(); ++i) {
        const KString& c = candidates->GetAt(i);
        if (!IsCatalogFileName(c) && seen.insert(std::string(c.GetText())).second)
            unique.Add(c);
    }
    *candidates = unique;
    missing->RemoveAll();
    int isScript = 0, isEncrypted = 0;
    int index = FindArchiveToOpen(*candidates, &isScript, &isEncrypted);
    if (index < 0)
        return 0;
    if (!isScript)
        return 1;
    KString script = candidates->GetAt(index);
    const int scriptEncrypted = script.GetLength() > 4 &&
                                strcasecmp(script.GetText() + script.GetLength() - 4, ".pgp") == 0;
    int count;
    if (scriptEncrypted) {
        KString keys[2] = {keyName, passphrase};
        KString plain;
        if (!set->DecryptArchiveFile(script, plain, keys))
            return 0;
        count = ReadPartCount(plain);
        RemoveFile(plain);
    } else {
        count = ReadPartCount(script);
    }
    if (count > 0 && candidates->GetSize() - 1 == count)
        return 1;
    // Name the pieces that are not there.
    KString base(GetFileNamePart(script));
    if (scriptEncrypted)
        base.Truncate(base.GetLength() - 4);
    base.Truncate(base.GetLength() - 4);
    std::unordered_set<std::string> present;
    for (int i = 0; i < candidates->GetSize(); ++i)
        present.insert(GetFileNamePart(candidates->GetAt(i)));
    for (int n = 0; n < count && missing->GetSize() < kMaxMissingPieces; ++n) {
        KString piece;
        piece.Format("%s.%d%s", base, n, scriptEncrypted ? ".pgp" : "");
        if (present.find(piece.GetText()) == present.end())
            missing->Add(piece);
    }
    return 0;
}

int CDirInfo::DecryptArchiveFile(const char* source, KString& target, const KString* keys)
{
    const char* keyName = keys ? keys[0].GetText() : "";
    const char* passphrase = keys ? keys[1].GetText() : "";
    for (;;) {
        ReportProgress(this, STATUS_TEXT_ID, TXT_RESTORE_DECRYPTING);
        target = MakeTempFileName(nullptr);
        KString message = GetRestoreText(TXT_RESTORE_DECRYPT_NO_MESSAGE);
        int ok = 0;
        {
            CAutoLock hold(g_EncryptionLock);
            CSecurityProvider* provider = CreateSecurityProvider(nullptr);
            if (provider) {
                ok = provider->DecryptFile(source, target, keyName, passphrase);
                const char* last = provider->GetLastMessage();
                if (last && *last)
                    message = last;
                delete provider;
            }
        }
        if (ok)
            return 1;
        RemoveFile(target);
        KString question;
        question.Format("%s : %s", GetFileNamePart(source), message);
        if (HasFrontEnd(this) && ReportProgress(this, STATUS_DECRYPT_FAILED, (intptr_t)question.GetText()) != 0)
            continue;
        WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_DECRYPT_FAILED, source));
        KStringArray lines;
        lines.Add(message);
        WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &lines);
        return 0;
    }
}
