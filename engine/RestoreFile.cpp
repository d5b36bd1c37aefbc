// Restoring files from one archive: joining split archives, walking the
// entries, writing files, folders and links, deletion records, continuation
// pieces of files split across volumes, and the delta chains at the end of a
// restore. The same walk without a target tests an archive.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/ArchiveWorkers.h"
#include "engine/ExtractionWorkers.h"
#include "engine/FileParts.h"
#include "engine/FileUnderConstruction.h"
#include "engine/MergePatch.h"
#include "engine/Patch.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/SetLog.h"
#include "foundation/ByteOrder.h"
#include "foundation/Compression.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/SparseWriter.h"
#include "foundation/StringSearcher.h"
#include "foundation/TextIds.h"

namespace {

const unsigned kCopyPiece = 0x20000;      // archive data per read
const unsigned kJoinPiece = 0x4000;       // pieces of split archives
const unsigned kAppendPiece = 0x10000;    // continuation pieces waiting on disk
const uint64_t kMaxLinkText = 4095;       // longest link text we take from an archive
const int kMaxDeltaNumber = 9999;
const int kMaxFailureRetries = 100;
// ExtractCurrentEntry's result for an entry that was refused and logged.
const int kRefused = -1;
// How long the walker waits for a worker at a time, and how often it polls
// the set meanwhile.
const int kTakeWaitMs = 100;
const int kWorkerPollMs = 500;

// The message of a failure of the restore (the result ids are shared with
// the archive code, whose texts speak of writing archives).
int GetFailureMessageId(int result)
{
    switch (result) {
    case TXT_RESTORE_DAMAGED:
        return TXT_RESTORE_DATA_DAMAGED;
    case TXT_RESTORE_CANNOT_CREATE:
        return TXT_RESTORE_TARGET_NOT_MADE;
    default:
        return result;
    }
}

// Extensions whose files get a new name at once when they cannot be written
// and the user chose so (failure choice 1).
const char* const kRenameExtensions[] = {".exe", ".dll", ".tsp", ".ttf", ".fon", ".nls", ".cpl", ".evt"};

int HasRenameExtension(const char* path)
{
    const char* dot = strrchr(path, '.');
    if (!dot)
        return 0;
    for (const char* ext : kRenameExtensions)
        if (strcasecmp(dot, ext) == 0)
            return 1;
    return 0;
}

// The permission bits of an entry. Our archives keep st_mode in the low half
// of the external attributes; archives of other zip programs keep it in the
// high half (and DOS bits in the low one).
unsigned GetEntryMode(const CZipEntryInfo& e, int folder)
{
    uint32_t ext = e.externalAttributes;
    unsigned mode = ext & 07777;
    if ((ext & 0xF000) == 0 && (ext >> 16) != 0)
        mode = (ext >> 16) & 07777;
    if (mode == 0 && (ext & 0xF000) == 0)
        mode = folder ? 0755 : 0644;
    return mode;
}

void SetTimes(int fd, int64_t modificationTime)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = (time_t)modificationTime;
    times[1].tv_nsec = 0;
    futimens(fd, times);
}

// Replaces target by the finished file temp, keeping the target's mode and
// owner. A target with further hard links is rewritten in place, so every
// name of the file sees the new content. 1, or 0 with errno (temp removed).
int ReplaceFileKeepingLinks(const char* temp, const char* target, const char* timesFrom)
{
    struct stat st;
    if (lstat(target, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = errno ? errno : EINVAL;
        unlink(temp);
        errno = e;
        return 0;
    }
    if (st.st_nlink <= 1) {
        // Only a privileged restore can keep the owner; others keep their own.
        (void)!lchown(temp, st.st_uid, st.st_gid);
        chmod(temp, st.st_mode & 07777);
        if (timesFrom)
            CopyFileTimes(timesFrom, temp);
        if (rename(temp, target) != 0) {
            int e = errno;
            unlink(temp);
            errno = e;
            return 0;
        }
        return 1;
    }
    int in = open(temp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int out = in >= 0 ? open(target, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC) : -1;
    int ok = in >= 0 && out >= 0;
    std::unique_ptr<char[]> buffer(new char[kAppendPiece]);
    CSparseWriter sparse(out);
    while (ok) {
        ssize_t n = ReadSome(in, buffer.get(), kAppendPiece);
        if (n < 0)
            ok = 0;
        else if (n == 0) {
            ok = sparse.Finish() ? 1 : 0;
            break;
        } else if (!sparse.Write(buffer.get(), (uint64_t)n))
            ok = 0;
    }
    int e = errno;
    if (in >= 0)
        close(in);
    if (out >= 0 && close(out) != 0)
        ok = 0;
    if (ok && timesFrom)
        CopyFileTimes(timesFrom, target);
    unlink(temp);
    errno = ok ? 0 : e;
    return ok;
}

int ReadContinuationHead(const unsigned char* head, uint64_t* offset)
{
    uint64_t magic = GetLittleEndian64(head), at = GetLittleEndian64(head + 8);
    if ((uint32_t)magic != CONTINUATION_MAGIC_1 || (uint32_t)(magic >> 32) != CONTINUATION_MAGIC_2)
        return 0;
    *offset = at;
    return 1;
}

int IsRunModeSet(CDirInfo* set)
{
    return set && set->m_RunMode;
}

// Start of a name for a log line: at most 200 bytes, control characters as
// '?' (a line break would split the line).
KString ShowNameStart(const char* name)
{
    const size_t kShown = 200;
    size_t length = strlen(name);
    KString shown;
    shown.AssignBytes((int)std::min(length, kShown), name);
    if (length > kShown)
        shown += "...";
    for (int i = 0; i < shown.GetLength(); ++i) {
        if ((unsigned char)shown[i] < 0x20)
            shown.SetAt(i, '?');
    }
    return shown;
}

// Logs an entry the zip reader refused (its name does not fit or holds a
// zero byte) as an error: whatever it held was not restored. The walk goes
// on with the entries after it.
void ReportRefusedEntry(CDirInfo* set, const char* archivePath, const char* nameStart)
{
    if (!set)
        return;
    KString text;
    text.Format(GetRestoreText(TXT_RESTORE_ENTRY_SKIPPED), GetFileNamePart(archivePath),
                ShowNameStart(nameStart).GetText());
    set->WriteLog(LOG_TAG_ERROR, text);
}

}  // namespace

// ---- joining and decrypting ----

namespace {

// Copies the file at piece to the end of out. false on a read or write error.
bool AppendFileTo(const char* piece, int out, char* buffer)
{
    CFd in(open(piece, O_RDONLY | O_CLOEXEC));
    if (!in.IsOpen())
        return false;
    for (;;) {
        ssize_t got = ReadSome(in.Get(), buffer, kJoinPiece);
        if (got == 0)
            return true;
        if (got < 0 || !WriteFully(out, buffer, (uint64_t)got))
            return false;
    }
}

// Appends piece n ("<base>.<n>", decrypted first when the pieces are) to
// out. 1 when appended, 0 when the piece is not there, -1 on a failure.
int AppendPiece(CDirInfo* set, CRestoreInfo* info, const KString& base, int n, int encrypted, int out,
                char* buffer)
{
    KString piece;
    piece.Format("%s.%d", base.GetText(), n);
    CTempPath decryptedPiece;
    if (encrypted) {
        KString source = piece + ".pgp";
        if (!FileExists(source))
            return 0;
        KString keys[2] = {info->keyName, info->passphrase};
        KString decrypted;
        if (!set->DecryptArchiveFile(source, decrypted, keys))
            return -1;
        decryptedPiece.Set(decrypted);
        piece = decrypted;
    }
    if (!FileExists(piece))
        return 0;
    CDirInfo::ReportProgress(set, STATUS_TEXT_ID, TXT_RESTORE_JOINING);
    return AppendFileTo(piece, out, buffer) ? 1 : -1;
}

// Pieces are missing: asks for piece n. Anything but "the piece is there"
// ends the join. The pieces are then looked for in the fetch folder.
bool AskForPiece(CDirInfo* set, CRestoreInfo* info, KString& base, int n)
{
    KStringArray missing;
    KString name;
    name.Format("%s.%d", GetFileNamePart(base), n);
    missing.Add(name);
    if (CDirInfo::ReportProgress(set, STATUS_NEXT_MEDIUM, (intptr_t)&missing) != STATUS_ANSWER_MEDIUM_READY)
        return false;
    if (info) {
        KString fetch = info->fetchFolder;
        fetch.AddTrailingSlash();
        base = fetch + GetFileNamePart(base);
    }
    return true;
}

// Joins count pieces "<base>.0" ... into out, asking for missing ones.
bool JoinPieces(CDirInfo* set, CRestoreInfo* info, KString base, int count, int encrypted, int out)
{
    std::unique_ptr<char[]> buffer(new char[kJoinPiece]);
    for (int n = 0; count > 0;) {
        int appended = AppendPiece(set, info, base, n, encrypted, out, buffer.get());
        if (appended < 0)
            return false;
        if (appended > 0) {
            --count;
            ++n;
        } else if (!AskForPiece(set, info, base, n)) {
            return false;  // a partly joined archive is a failure
        }
    }
    return true;
}

}  // namespace

int JoinArchivePieces(CDirInfo* set, const char* path, KString& archive, int* isTemporary, CRestoreInfo* info)
{
    *isTemporary = 0;
    if (!path || !strchr(path, '.'))
        return 0;
    archive = path;
    KString stem(path);
    int encrypted = 0;
    const char* dot = strrchr(path, '.');
    if (strcasecmp(dot, ".pgp") == 0) {
        KString keys[2];
        if (info) {
            keys[0] = info->keyName;
            keys[1] = info->passphrase;
        }
        KString decrypted;
        if (!set->DecryptArchiveFile(path, decrypted, keys))
            return 0;
        archive = decrypted;
        *isTemporary = 1;
        encrypted = 1;
        stem.Truncate(stem.GetLength() - 4);
    }
    if (stem.GetLength() < 4 || strcasecmp(stem.GetText() + stem.GetLength() - 4, ".bat") != 0)
        return 1;

    // A join script: its second line counts the pieces.
    int count = ReadPartCount(archive);
    if (encrypted) {
        RemoveFile(archive);
        *isTemporary = 0;
    }
    KString base(stem.Left(stem.GetLength() - 4));
    KString folder = info ? info->GetWorkFolder() : KString();
    if (count <= 0 || folder.IsEmpty())
        return 0;
    archive = folder + "joined_XXXXXX";
    char* text = archive.GetBuffer(archive.GetLength());
    CFd out(mkostemp(text, O_CLOEXEC));
    archive.ReleaseBuffer();
    if (!out.IsOpen())
        return 0;
    CTempPath joined(archive);
    *isTemporary = 1;
    if (!JoinPieces(set, info, base, count, encrypted, out.Get()) || !out.Close())
        return 0;
    joined.Keep();
    return 1;
}

// ---- walking an archive ----

int RestoreFromArchive(CDirInfo* set, const char* archivePath, KStringArray* names, const char* targetFolder,
                       CRestoreInfo* info)
{
    CUnzFile archive;
    if (!archivePath || !archive.Open(archivePath))
        return TXT_RESTORE_DAMAGED;
    // Wanted names, as given and without their leading '/'. An empty list
    // wants nothing (only testing walks every entry).
    CQuickStringSearcher wanted(1);
    if (names) {
        if (names->GetSize() == 0)
            return 0;
        for (int i = 0; i < names->GetSize(); ++i) {
            const char* name = names->GetAt(i);
            wanted.Add(name, (void*)1);
            if (name[0] == '/')
                wanted.Add(name + 1, (void*)1);
        }
    }
    std::unique_ptr<CRestoreInfo> own;
    if (!info) {
        own.reset(new CRestoreInfo);
        own->AttachSet(set);
        info = own.get();
    }
    if (targetFolder) {
        info->target = targetFolder;
        info->target.AddTrailingSlash();
    } else {
        info->target.Empty();
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyPiece]);
    if (!buffer)
        return TXT_RESTORE_NO_MEMORY;

    int result = 0;
    std::map<std::string, std::string> linkData;
    if (names && targetFolder)
        linkData = FindLinkDataHolders(archive, wanted);
    // Plain files go to workers while the walk goes on (see
    // ExtractionWorkers.h); testing reads on this thread.
    std::unique_ptr<CExtractionWorkers> workers;
    const int workerCount = names && targetFolder ? GetArchiveWorkerCount() : 1;
    if (workerCount > 1) {
        workers.reset(new CExtractionWorkers(archivePath, workerCount));
        if (workers->GetThreadCount() == 0)
            workers.reset();
    }
    info->SetExtractionWorkers(workers.get());
    bool stopped = false;
    int refused = 0;
    for (int err = archive.GoToFirstFile();; err = archive.GoToNextFile()) {
        if (err == UNZ_NOMORE)
            break;
        if (err == UNZ_OK || err == UNZ_REFUSED)
            err = archive.GetCurrentFileInfo(&info->currentEntry);
        if (err == UNZ_REFUSED) {
            // The entry's name cannot be held; the entries after it can.
            ReportRefusedEntry(set, archivePath, info->currentEntry.name);
            ++refused;
            continue;
        }
        if (err != UNZ_OK) {
            result = TXT_RESTORE_DAMAGED;
            break;
        }
        int r;
        if (names && !wanted.Find(info->currentEntry.name)) {
            auto holder = linkData.find(info->currentEntry.name);
            if (holder == linkData.end())
                continue;
            // The holder is written under a link's name and listed at once:
            // on this thread, after every file out.
            if (workers && info->TakeBackExtracted(archive, buffer.get(), CRestoreInfo::TAKE_ALL) < 0) {
                stopped = true;
                break;
            }
            info->SetExtractionWorkers(nullptr);
            r = RestoreLinkDataHolder(info, archive, holder->second, buffer.get());
            info->SetExtractionWorkers(workers.get());
        } else {
            if (names)
                info->NoteEntryReached(info->currentEntry.name);
            r = info->RestoreArchiveEntry(archive, buffer.get());
        }
        if (r == 0 && workers && info->TakeBackExtracted(archive, buffer.get(), CRestoreInfo::TAKE_DONE) < 0)
            r = -1;
        if (r < 0) {
            stopped = true;
            break;
        }
        if (CDirInfo::ReportProgress(set, STATUS_POLL, 0) == 0) {
            stopped = true;
            break;
        }
        if (r > 0) {
            result = r;
            break;
        }
    }
    if (workers) {
        // After a stop or a cancel nothing further is started; the files
        // before a damaged record are all finished, as on one thread.
        if (stopped)
            info->StopExtraction();
        info->TakeBackExtracted(archive, buffer.get(), CRestoreInfo::TAKE_ALL);
        info->SetExtractionWorkers(nullptr);
        workers.reset();
    }
    if (names)
        info->ApplyContinuationPieces();
    // A test passes only an archive whose every entry could be read.
    if (!names && result == 0 && refused > 0)
        result = TXT_RESTORE_DAMAGED;
    return result;
}

int CRestoreInfo::RestoreArchiveEntry(CUnzFile& archive, char* buffer)
{
    const char* name = currentEntry.name;
    const bool testing = target.IsEmpty();
    const int isSetInfo = IsSetInfoEntryName(name);
    KString path;
    if (!testing) {
        if (isSetInfo) {
            KString folder = GetWorkFolder();
            if (folder.IsEmpty()) {
                set->WriteLogById(LOG_TAG_ERROR, TXT_RESTORE_NO_WORK_FOLDER);
                return 0;
            }
            path = folder + name;
        } else {
            path = MakeTargetPath(name);
            if (path.IsEmpty()) {
                // ".." components: nothing of it is written.
                set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_NAME_REFUSED, name));
                return 0;
            }
            if (!IsPathWithinSystemLimits(path)) {
                set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_NAME_TOO_LONG, name));
                return 0;
            }
        }
    }
    int answer = 0;
    if (!testing && !isSetInfo && IsDeltaPath(path)) {
        // A delta or continuation piece of a file still out waits for it.
        if (m_Extractors && m_PathsOut.count(StripLastExtension(path).GetText()) &&
            TakeBackExtracted(archive, buffer, TAKE_ALL) < 0)
            return -1;
        // Delta entries and continuation pieces are kept beside their file
        // under the first free number.
        KString numbered;
        struct stat st;
        int i = 0;
        for (; i < kMaxDeltaNumber; ++i) {
            numbered.Format("%s%04d", path, i);
            if (lstat(numbered, &st) != 0 && errno == ENOENT)
                break;
        }
        if (i == kMaxDeltaNumber)
            return 0;
        if (RestoreEntry(archive, numbered, buffer, &answer, 0) == 0 && !m_LastAppended && answer != 2) {
            KString fileName = StripLastExtension(path);
            CAutoLock hold(stateLock);
            patches.Add(fileName, numbered, (m_ArchiveOrder << 32) | (m_PatchSequence++ & 0xFFFFFFFFu));
        }
        if (answer == 2)
            return -1;
        ApplyContinuationPieces(StripLastExtension(path));
        return 0;
    }
    int r = RestoreEntry(archive, path, buffer, &answer, isSetInfo);
    if (answer == 2)
        return -1;
    return testing && r > 0 ? r : 0;
}

int CRestoreInfo::RestoreEntry(CUnzFile& archive, KString& path, char* buffer, int* answer, int isSetInfo)
{
    const bool testing = target.IsEmpty();
    const CZipEntryInfo& e = currentEntry;
    const int isDeletion = e.internalAttributes == ENTRY_KIND_DELETED;
    if (m_Extractors && !testing && MustWaitForWorkers(path)) {
        if (TakeBackExtracted(archive, buffer, TAKE_ALL) < 0) {
            *answer = 2;
            return 0;
        }
    }
    KString requested = path;
    int renamed = 0;
    CRestoreFileRecord record;
    record.size = e.uncompressedSize;
    record.time = e.time;

    struct stat st;
    if (!testing && set && set->m_pStatusCallback && !isSetInfo && !isDeletion && !path.IsEmpty() &&
        path[path.GetLength() - 1] != '/' && lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
        const bool older = (int64_t)st.st_mtime < e.time;
        if (overwriteOlder) {
            if (!older)
                return 0;
        } else if (renameAll) {
            AddTimeStampToFileName(path);
            renamed = 1;
        } else if (skipAll) {
            return 0;
        } else if (!overwriteAll) {
            record.path = path;
            int a = Notify(STATUS_TARGET_EXISTS, (intptr_t)&record);
            path = record.path;
            switch (a) {
            case RESTORE_ANSWER_SKIP:
                return 0;
            case RESTORE_ANSWER_SKIP_ALL:
                skipAll = 1;
                return 0;
            case RESTORE_ANSWER_OVERWRITE_ALL:
                overwriteAll = 1;
                break;
            case RESTORE_ANSWER_OVERWRITE_OLDER:
                overwriteOlder = 1;
                if (!older)
                    return 0;
                break;
            case RESTORE_ANSWER_RENAME_ALL:
                AddTimeStampToFileName(path);
                renameAll = 1;
                renamed = 1;
                break;
            default:
                break;
            }
        }
    }

    if (m_Extractors && !testing && !isSetInfo) {
        int handed = HandOutEntry(archive, buffer, path, requested, renamed);
        if (handed < 0) {
            *answer = 2;
            return 0;
        }
        if (handed > 0)
            return 0;
    }
    return FinishEntry(archive, path, requested, renamed, isSetInfo, buffer, answer, record, nullptr);
}

int CRestoreInfo::FinishEntry(CUnzFile& archive, KString& path, const KString& requested, int renamed,
                              int isSetInfo, char* buffer, int* answer, CRestoreFileRecord& record,
                              const CExtractionWorkers::CFile* tried)
{
    const bool testing = target.IsEmpty();
    const CZipEntryInfo& e = currentEntry;
    const int isDeletion = e.internalAttributes == ENTRY_KIND_DELETED;
    int error = 0;
    int r = 0;
    for (int attempt = 0;; ++attempt) {
        record.choice = failureChoice;
        if (attempt == 0 && tried) {
            // A worker made the first attempt.
            r = tried->result;
            error = tried->error;
            m_LastAppended = 0;
            m_LastPending = 0;
        } else {
            r = ExtractCurrentEntry(archive, testing ? nullptr : path.GetText(), buffer, &error);
        }
        if (r == kRefused)
            return r;
        if (r == 0 || testing)
            break;
        record.message = AppendErrorText(GetRestoreText(GetFailureMessageId(r)), error);
        // Once the user chose to stop, files the workers failed with are
        // named, not asked about.
        if (attempt >= kMaxFailureRetries || m_ExtractionStopped)
            break;
        if (error != 0 && !renamed && (failureChoice == 2 || (failureChoice == 1 && HasRenameExtension(path)))) {
            AddTimeStampToFileName(path);
            renamed = 1;
            continue;
        }
        record.path = path;
        record.renameFlag = 0;
        int a = Notify(STATUS_RESTORE_FAILED, (intptr_t)&record);
        if (a == 0) {
            failureChoice = record.choice;
            path = record.path;
            if (record.renameFlag) {
                AddTimeStampToFileName(path);
                renamed = 1;
            }
            continue;
        }
        *answer = a;
        break;
    }
    if (r != 0) {
        // A file that could not be restored is a failure of the run.
        if (record.message.IsEmpty())
            record.message = AppendErrorText(GetRestoreText(GetFailureMessageId(r)), error);
        set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_FILE_FAILED, testing ? e.name : path.GetText()));
        KStringArray lines;
        lines.Add(record.message);
        set->WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &lines);
        return r;
    }
    if (!testing && !isSetInfo && !isDeletion && !IsDeltaPath(requested)) {
        if (m_LastPending) {
            // Counted and logged once its last piece is in.
            StartAssembly(requested);
            ApplyContinuationPieces(requested);
            return 0;
        }
        NoteFileRestored(requested, path, e.crc);
    }
    return 0;
}

void CRestoreInfo::NoteFileRestored(const char* requested, const char* path, uint32_t crc)
{
    {
        CAutoLock hold(stateLock);
        restoredFiles.Add(requested, strcmp(path, requested) == 0 ? nullptr : path, (int32_t)crc);
    }
    set->WriteLog("RESTORED FILE", path);
}

// ---- files written on worker threads ----

void CRestoreInfo::SetExtractionWorkers(CExtractionWorkers* workers)
{
    m_Extractors = workers;
    m_ExtractionStopped = 0;
    m_PathsOut.clear();
}

int CRestoreInfo::MustWaitForWorkers(const char* path) const
{
    if (m_PathsOut.empty())
        return 0;
    // A link may name any file still out; a deletion removes a path. The
    // same path met again waits for its first file.
    const uint32_t kind = currentEntry.internalAttributes;
    if (kind == ENTRY_KIND_SYMLINK || kind == ENTRY_KIND_HARDLINK || kind == ENTRY_KIND_DELETED)
        return 1;
    return m_PathsOut.count(path) != 0;
}

void CRestoreInfo::NotePathOut(const std::string& path, int change)
{
    int& count = m_PathsOut[path];
    count += change;
    if (count <= 0)
        m_PathsOut.erase(path);
}

int CRestoreInfo::HandOutEntry(CUnzFile& archive, char* buffer, const KString& path, const KString& requested,
                               int renamed)
{
    const CZipEntryInfo& e = currentEntry;
    const uint32_t kind = e.internalAttributes;
    if (kind == ENTRY_KIND_DELETED || kind == ENTRY_KIND_SYMLINK || kind == ENTRY_KIND_HARDLINK ||
        path.IsEmpty() || IsDeltaPath(path) || IsDeltaPath(requested))
        return 0;
    const int folder = path[path.GetLength() - 1] == '/';
    if (!folder && GetExpectedPieces(e.name) > 0)
        return 0;   // the first piece of a split file: its assembly is the walker's
    if (m_PathsOut.count(path.GetText()) && TakeBackExtracted(archive, buffer, TAKE_ALL) < 0)
        return -1;

    std::unique_ptr<CExtractionWorkers::CFile> file(new CExtractionWorkers::CFile);
    file->index = archive.GetCurrentFileIndex();
    file->name = e.name;
    file->path = path.GetText();
    file->requested = requested.GetText();
    file->renamed = renamed;
    file->time = e.time;
    file->crc = e.crc;
    file->size = e.uncompressedSize;
    if (folder) {
        // Nothing is out: as on one thread.
        if (m_Extractors->IsEmpty())
            return 0;
        // Made now, logged in its turn; a failure is met again on the
        // walker once the files before it are in.
        int error = 0;
        if (RestoreFolderEntry(path, &error) != 0)
            return TakeBackExtracted(archive, buffer, TAKE_ALL) < 0 ? -1 : 0;
        NotePathOut(file->path, 1);
        m_Extractors->AddDone(std::move(file));
        return 1;
    }
    // The folders are made and checked here, so that the workers only
    // create files in folders found safe.
    if (!MakeSafeFolders(path, 0))
        return 0;
    if (m_Extractors->IsFull() && TakeBackExtracted(archive, buffer, TAKE_ROOM) < 0)
        return -1;
    file->mode = GetEntryMode(e, 0);
    NotePathOut(file->path, 1);
    if (file->requested != file->path)
        NotePathOut(file->requested, 1);
    m_Extractors->Add(std::move(file));
    return 1;
}

void CRestoreInfo::ReportExtractedBytes()
{
    uint64_t n = m_Extractors->TakeBytesWritten();
    if (n == 0 || !set)
        return;
    set->m_TotalBytes += n;
    if (IsRunModeSet(set))
        Notify(STATUS_BYTES_WRITTEN, (intptr_t)n);
}

int CRestoreInfo::TakeBackExtracted(CUnzFile& archive, char* buffer, int wait)
{
    if (!m_Extractors)
        return 0;
    int result = 0;
    int64_t lastPoll = GetMonotonicMs();
    for (;;) {
        ReportExtractedBytes();
        const bool mustWait = wait == TAKE_ALL ? !m_Extractors->IsEmpty()
                                               : wait == TAKE_ROOM && m_Extractors->IsFull();
        std::unique_ptr<CExtractionWorkers::CFile> file = m_Extractors->Take(mustWait ? kTakeWaitMs : 0);
        if (!file) {
            if (!mustWait)
                break;
            if (IsTimeElapsed(lastPoll, kWorkerPollMs)) {
                lastPoll = GetMonotonicMs();
                if (!m_ExtractionStopped && Notify(STATUS_POLL, 0) == 0) {
                    StopExtraction();
                    result = -1;
                }
            }
            continue;
        }
        NotePathOut(file->path, -1);
        if (file->requested != file->path)
            NotePathOut(file->requested, -1);
        if (file->walkerDone) {
            NoteFileRestored(file->requested.c_str(), file->path.c_str(), file->crc);
            continue;
        }
        if (!file->started) {
            // Stopped before a worker took it up: nothing of it was written,
            // and the end of the restore names it as not reached.
            CAutoLock hold(stateLock);
            m_ReachedEntries.erase(file->name);
            continue;
        }
        if (file->result == 0) {
            NoteFileRestored(file->requested.c_str(), file->path.c_str(), file->crc);
            if (IsRunModeSet(set))
                Notify(STATUS_FILE_DONE, 0);
            continue;
        }
        if (RetryExtracted(archive, buffer, *file) < 0 && !m_ExtractionStopped) {
            StopExtraction();
            result = -1;
        }
    }
    return result;
}

void CRestoreInfo::StopExtraction()
{
    m_ExtractionStopped = 1;
    m_Extractors->StopStarting();
}

int CRestoreInfo::RetryExtracted(CUnzFile& archive, char* buffer, const CExtractionWorkers::CFile& file)
{
    // The failure questions and further attempts run here, on the file's
    // own entry; the walk then goes on where it was.
    const int walkedIndex = archive.GetCurrentFileIndex();
    std::unique_ptr<CZipEntryInfo> walked(new CZipEntryInfo(currentEntry));
    int answer = 0;
    if (archive.GoToFile(file.index) == UNZ_OK && archive.GetCurrentFileInfo(&currentEntry) == UNZ_OK &&
        file.name == currentEntry.name) {
        KString path(file.path.c_str());
        KString requested(file.requested.c_str());
        CRestoreFileRecord record;
        record.size = file.size;
        record.time = file.time;
        FinishEntry(archive, path, requested, file.renamed, 0, buffer, &answer, record, &file);
    } else {
        set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_FILE_FAILED, file.path.c_str()));
        KStringArray lines;
        lines.Add(GetRestoreText(TXT_RESTORE_DAMAGED));
        set->WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &lines);
    }
    if (walkedIndex >= 0 && walkedIndex < archive.GetEntryCount())
        archive.GoToFile(walkedIndex);
    currentEntry = *walked;
    return answer == 2 ? -1 : 0;
}

// ---- extracting one entry ----

int CRestoreInfo::ExtractLink(CUnzFile& archive, const char* path, int* error)
{
    const CZipEntryInfo& e = currentEntry;
    const int hard = e.internalAttributes == ENTRY_KIND_HARDLINK;
    // The link text comes from the archive: bounded before it sizes anything.
    if (e.uncompressedSize > kMaxLinkText) {
        *error = ENAMETOOLONG;
        return TXT_RESTORE_DAMAGED;
    }
    size_t size = (size_t)e.uncompressedSize;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size + 1025]);
    if (!text)
        return TXT_RESTORE_NO_MEMORY;
    if (archive.OpenCurrentFile() != UNZ_OK)
        return TXT_RESTORE_DAMAGED;
    size_t got = 0;
    while (got < size) {
        int n = archive.ReadCurrentFile(text.get() + got, (unsigned)(size - got));
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    char extra;
    int more = archive.ReadCurrentFile(&extra, 1);
    if (archive.CloseCurrentFile() != UNZ_OK || got != size || more != 0)
        return TXT_RESTORE_DAMAGED;
    text[size] = 0;
    if (size == 0 || memchr(text.get(), 0, size)) {
        *error = EINVAL;
        return TXT_RESTORE_DAMAGED;
    }

    KString linkPath(path);
    linkPath.RemoveTrailingSlash();
    if (!MakeSafeFolders(linkPath, 0)) {
        *error = errno;
        return TXT_RESTORE_CANNOT_CREATE;
    }
    KString source;
    if (hard) {
        // The link goes to the restored copy of the file it named, never to
        // a path outside the restored tree.
        KString mapped = MakeTargetPath(text.get());
        if (mapped.IsEmpty()) {
            set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_LINK_REFUSED, linkPath));
            return kRefused;
        }
        {
            CAutoLock hold(stateLock);
            CFileLinkInfo* restored = restoredFiles.FindByName(mapped);
            source = restored ? KString(restored->target) : mapped;
            if (!restored && m_Assemblies.count(std::string(mapped.GetText()))) {
                // Its file is still being assembled: linked at the end, to
                // the complete file and never to what stood there before.
                pendingLinks.Add(mapped, linkPath, RESTORE_LINK_HARD);
                return 0;
            }
        }
        if (!MakeSafeFolders(source, 0, 0) && errno != ENOENT) {
            set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_LINK_REFUSED, linkPath));
            return kRefused;
        }
    } else {
        source = text.get();
    }
    // The file this name links to was written under this very name (its
    // first name is not restored): the data is in place.
    if (hard && source == linkPath)
        return 0;
    struct stat st;
    if (lstat(linkPath, &st) == 0 && !S_ISDIR(st.st_mode))
        unlink(linkPath);
    int made;
    if (hard) {
        struct stat sourceStat;
        made = MakeSafeFolders(source, 0, 0) && lstat(source, &sourceStat) == 0 && S_ISREG(sourceStat.st_mode) &&
               link(source, linkPath) == 0;
        if (made)
            chmod(linkPath, GetEntryMode(e, 0));
    } else {
        made = symlink(source, linkPath) == 0;
        if (made) {
            CAutoLock hold(stateLock);
            const char* copy = m_LinkTexts.AddString(linkPath, -1, 0);
            if (copy)
                m_CreatedLinks.Add(copy, (void*)1);
            m_CheckedFolder.Empty();
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_NOW;
            times[1].tv_sec = (time_t)e.time;
            times[1].tv_nsec = 0;
            utimensat(AT_FDCWD, linkPath, times, AT_SYMLINK_NOFOLLOW);
        }
    }
    if (!made) {
        CAutoLock hold(stateLock);
        pendingLinks.Add(source, linkPath, hard ? RESTORE_LINK_HARD : RESTORE_LINK_SYMBOLIC);
    }
    return 0;
}

// Where the data of one file entry goes: a new file under a temporary name
// beside its path, or the end of a restored file a continuation piece
// belongs to.
struct CRestoreInfo::CEntryOutput {
    CFileUnderConstruction file;         // a new file, or the file a piece continues
    CFd fd;                              // a restored file appended in place
    int append = 0;                      // appending (to file, or to restored->target)
    uint64_t appendOffset = 0;
    uint64_t written = 0;                // bytes of this entry written
    uint32_t crc = 0;                    // running CRC-32 of the appended file
    CFileLinkInfo* restored = nullptr;
    std::string assembly;                // key of the assembly a piece continues
    int entryOpen = 0;                   // the archive entry is open already

    int GetFd() const { return file.IsOpen() ? file.GetFd() : fd.Get(); }
};

// Testing: reads the entry through; closing checks its CRC-32.
int CRestoreInfo::TestCurrentEntry(CUnzFile& archive, char* buffer)
{
    if (archive.OpenCurrentFile() != UNZ_OK)
        return TXT_RESTORE_DAMAGED;
    int n;
    while ((n = archive.ReadCurrentFile(buffer, kCopyPiece)) > 0) {
    }
    int closed = archive.CloseCurrentFile();
    return n < 0 || closed != UNZ_OK ? TXT_RESTORE_DAMAGED : 0;
}

// A file deleted since the last backup: removed when the user agrees; only
// an existing file, and never through a link.
void CRestoreInfo::RemoveDeletedFile(const char* path)
{
    if (!AskOnce(&deletedFilesMode, TXT_RESTORE_DELETE_QUESTION))
        return;
    struct stat st;
    KString folder = GetFolderOfPath(path);
    if (lstat(folder, &st) == 0 && MakeSafeFolders(path, 0) && lstat(path, &st) == 0 && !S_ISDIR(st.st_mode))
        unlink(path);
}

int CRestoreInfo::RestoreFolderEntry(const char* path, int* error)
{
    if (!MakeSafeFolders(path, 1)) {
        *error = errno;
        return TXT_RESTORE_CANNOT_CREATE;
    }
    // Modes and times of folders are set at the end of the restore, so a
    // folder whose mode forbids writing still takes its contents.
    {
        CAutoLock hold(stateLock);
        KString folder(path);
        folder.RemoveTrailingSlash();
        m_Folders.push_back(CFolderInfo{folder, GetEntryMode(currentEntry, 1), currentEntry.time});
    }
    if (IsRunModeSet(set))
        Notify(STATUS_FILE_DONE, 0);
    return 0;
}

// A continuation piece whose turn it is goes straight onto the end of its
// file: the file being assembled for it (or, for a file the catalogs did not
// say would continue, the file restored just before, unchanged since),
// exactly as long as the piece says. Anything else is written as a file of
// its own and waits on disk.
void CRestoreInfo::OpenContinuationAppend(CUnzFile& archive, const char* path, CEntryOutput& out)
{
    const CZipEntryInfo& e = currentEntry;
    const std::string key(StripLastExtension(path).GetText());
    CAssembly assembly;
    uint64_t expected = 0;
    if (ClaimAssembly(key, e.time, &assembly)) {
        out.assembly = key;
        expected = assembly.size;
    } else {
        {
            CAutoLock hold(stateLock);
            if (m_Assemblies.count(key))
                return;   // its turn has not come, or another piece is being added
            out.restored = restoredFiles.FindByName(key.c_str());
        }
        struct stat st;
        if (!out.restored || lstat(out.restored->target, &st) != 0 || !S_ISREG(st.st_mode) ||
            (int64_t)st.st_mtime != e.time)
            return;
        expected = (uint64_t)st.st_size;
    }
    if (e.uncompressedSize >= CONTINUATION_HEAD_SIZE && archive.OpenCurrentFile() == UNZ_OK) {
        out.entryOpen = 1;
        unsigned char head[CONTINUATION_HEAD_SIZE];
        uint64_t offset = 0;
        if (archive.ReadCurrentFile(head, CONTINUATION_HEAD_SIZE) == (int)CONTINUATION_HEAD_SIZE &&
            ReadContinuationHead(head, &offset) && offset == expected) {
            if (!out.assembly.empty()) {
                if (out.file.Resume(assembly.temp, assembly.target, offset)) {
                    out.append = 1;
                    out.appendOffset = offset;
                    out.crc = assembly.crc;
                    return;
                }
            } else {
                out.fd.Reset(open(out.restored->target, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
                if (out.fd.IsOpen() && lseek(out.fd.Get(), 0, SEEK_END) == (off_t)offset) {
                    out.append = 1;
                    out.appendOffset = offset;
                    out.crc = (uint32_t)out.restored->number;
                    return;
                }
                out.fd.Reset();
            }
        }
        archive.CloseCurrentFile();
        out.entryOpen = 0;
    }
    if (!out.assembly.empty()) {
        ReleaseAssembly(out.assembly);
        out.assembly.clear();
    }
}

// Copies the open entry's data to the output. 0, or the failure's text id.
int CRestoreInfo::CopyEntryData(CUnzFile& archive, CEntryOutput& out, char* buffer, int* error)
{
    // Runs of zeros become holes, as they were in a sparse original.
    CSparseWriter sparse(out.GetFd());
    for (;;) {
        int n = archive.ReadCurrentFile(buffer, kCopyPiece);
        if (n < 0)
            return TXT_RESTORE_DAMAGED;
        if (n == 0) {
            if (sparse.Finish())
                return 0;
            *error = errno;
            return TXT_RESTORE_WRITE_FAILED;
        }
        if (!sparse.Write(buffer, (uint64_t)n)) {
            *error = errno;
            return TXT_RESTORE_WRITE_FAILED;
        }
        out.written += (uint64_t)n;
        if (out.append)
            out.crc = (uint32_t)crc32(out.crc, (const Bytef*)buffer, (uInt)n);
        if (set) {
            set->m_TotalBytes += n;
            if (IsRunModeSet(set))
                Notify(STATUS_BYTES_WRITTEN, n);
        }
    }
}

int CRestoreInfo::FinishAppend(CEntryOutput& out, int result, int* error)
{
    if (!out.assembly.empty()) {
        if (result != 0) {
            // Damaged data never stays on the end of the file.
            if (!out.file.TruncateTo(out.appendOffset) || !out.file.Suspend())
                out.file.Abandon();
            ReleaseAssembly(out.assembly);
        } else if (!AddAssembledPiece(out.assembly, out.file, out.written, out.crc)) {
            *error = errno;
            result = TXT_RESTORE_WRITE_FAILED;
        }
        out.assembly.clear();
        if (result == 0)
            m_LastAppended = 1;
        return result;
    }
    if (result != 0) {
        // Damaged data never stays on the end of a restored file.
        (void)!ftruncate(out.fd.Get(), (off_t)out.appendOffset);
    } else {
        SetTimes(out.fd.Get(), currentEntry.time);
        CAutoLock hold(stateLock);
        out.restored->number = (int32_t)out.crc;
    }
    if (!out.fd.Close() && result == 0) {
        *error = errno;
        result = TXT_RESTORE_WRITE_FAILED;
    }
    if (result == 0)
        m_LastAppended = 1;
    return result;
}

int CRestoreInfo::FinishNewFile(CEntryOutput& out, const char* path, int result, int* error)
{
    if (result != 0) {
        out.file.Abandon();
        return result;
    }
    const unsigned mode = GetEntryMode(currentEntry, 0);
    const int pieces = IsDeltaPath(path) ? 0 : GetExpectedPieces(currentEntry.name);
    if (pieces > 0) {
        // The file continues in later volumes: it waits under its temporary
        // name until they are all in.
        KString temp = out.file.GetTempPath();
        if (!out.file.Suspend()) {
            *error = errno;
            return TXT_RESTORE_WRITE_FAILED;
        }
        m_NewAssembly = CAssembly();
        m_NewAssembly.temp = temp;
        m_NewAssembly.target = path;
        m_NewAssembly.size = out.written;
        m_NewAssembly.crc = currentEntry.crc;
        m_NewAssembly.piecesLeft = pieces;
        m_NewAssembly.mode = mode;
        m_NewAssembly.time = currentEntry.time;
        m_LastPending = 1;
        return 0;
    }
    int closeFailed = 0;
    if (!out.file.Commit(mode, currentEntry.time, &closeFailed)) {
        *error = errno;
        return closeFailed ? TXT_RESTORE_WRITE_FAILED : TXT_RESTORE_CANNOT_CREATE;
    }
    return 0;
}

int CRestoreInfo::ExtractCurrentEntry(CUnzFile& archive, const char* path, char* buffer, int* error)
{
    *error = 0;
    m_LastAppended = 0;
    m_LastPending = 0;
    if (!path)
        return TestCurrentEntry(archive, buffer);
    const uint32_t kind = currentEntry.internalAttributes;
    if (kind == ENTRY_KIND_DELETED) {
        RemoveDeletedFile(path);
        return 0;
    }
    if (kind == ENTRY_KIND_SYMLINK || kind == ENTRY_KIND_HARDLINK)
        return ExtractLink(archive, path, error);
    size_t length = strlen(path);
    if (length > 0 && path[length - 1] == '/')
        return RestoreFolderEntry(path, error);

    CEntryOutput out;
    if (IsDeltaPath(path))
        OpenContinuationAppend(archive, path, out);
    if (!out.append) {
        if (!MakeSafeFolders(path, 0) || !out.file.Create(path)) {
            *error = errno;
            return TXT_RESTORE_CANNOT_CREATE;
        }
    }
    if (!out.entryOpen && archive.OpenCurrentFile() != UNZ_OK) {
        out.file.Abandon();
        return TXT_RESTORE_DAMAGED;
    }

    // Closing the entry checks its CRC-32: nothing gets its final name before.
    int result = CopyEntryData(archive, out, buffer, error);
    int closed = archive.CloseCurrentFile();
    if (result == 0 && closed != UNZ_OK)
        result = TXT_RESTORE_DAMAGED;
    result = out.append ? FinishAppend(out, result, error) : FinishNewFile(out, path, result, error);
    if (result == 0 && IsRunModeSet(set))
        Notify(STATUS_FILE_DONE, 0);
    return result;
}

// ---- files assembled from several pieces ----

int CRestoreInfo::GetExpectedPieces(const char* entryName) const
{
    while (*entryName == '/')
        ++entryName;
    auto it = m_ExpectedPieces.find(entryName);
    return it == m_ExpectedPieces.end() ? 0 : it->second;
}

void CRestoreInfo::StartAssembly(const char* requested)
{
    CAssembly replaced;
    {
        CAutoLock hold(stateLock);
        CAssembly& slot = m_Assemblies[requested];
        replaced = slot;
        slot = m_NewAssembly;
    }
    // The same file met again starts afresh.
    if (!replaced.temp.IsEmpty())
        CFileUnderConstruction::RemoveSuspended(replaced.temp);
    m_NewAssembly = CAssembly();
    m_LastPending = 0;
}

int CRestoreInfo::ClaimAssembly(const std::string& key, int64_t time, CAssembly* copy)
{
    CAutoLock hold(stateLock);
    auto it = m_Assemblies.find(key);
    if (it == m_Assemblies.end() || it->second.busy || it->second.time != time)
        return 0;
    it->second.busy = 1;
    *copy = it->second;
    return 1;
}

void CRestoreInfo::ReleaseAssembly(const std::string& key)
{
    CAutoLock hold(stateLock);
    auto it = m_Assemblies.find(key);
    if (it != m_Assemblies.end())
        it->second.busy = 0;
}

int CRestoreInfo::AddAssembledPiece(const std::string& key, CFileUnderConstruction& file, uint64_t added,
                                    uint32_t crc)
{
    CAssembly done;
    int complete = 0;
    {
        CAutoLock hold(stateLock);
        auto it = m_Assemblies.find(key);
        if (it == m_Assemblies.end()) {
            file.Abandon();
            errno = ENOENT;
            return 0;
        }
        CAssembly& a = it->second;
        a.size += added;
        a.crc = crc;
        if (--a.piecesLeft <= 0) {
            complete = 1;
            done = a;
            m_Assemblies.erase(it);
        }
    }
    if (!complete) {
        // Still claimed until the descriptor is closed.
        int suspended = file.Suspend();
        int e = errno;
        CAutoLock hold(stateLock);
        auto it = m_Assemblies.find(key);
        if (it != m_Assemblies.end()) {
            it->second.busy = 0;
            // A failed close took the temporary with what it held: the file
            // cannot be completed any more.
            if (!suspended)
                it->second.temp.Empty();
        }
        errno = e;
        return suspended;
    }
    if (!file.Commit(done.mode, done.time)) {
        int e = errno;
        set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_FILE_FAILED, done.target));
        KStringArray lines;
        lines.Add(AppendErrorText(GetRestoreText(TXT_RESTORE_TARGET_NOT_MADE), e));
        set->WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &lines);
        return 1;   // the piece itself was good
    }
    {
        CAutoLock hold(stateLock);
        restoredFiles.Add(key.c_str(), done.target == key.c_str() ? nullptr : done.target.GetText(), (int32_t)crc);
    }
    set->WriteLog("RESTORED FILE", done.target);
    return 1;
}

int CRestoreInfo::ApplyPieceToAssembly(const char* name, const char* pieceFile)
{
    const std::string key(name);
    CFd in(open(pieceFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat pieceStat;
    if (!in.IsOpen() || fstat(in.Get(), &pieceStat) != 0)
        return 0;
    CAssembly a;
    if (!ClaimAssembly(key, (int64_t)pieceStat.st_mtime, &a))
        return 0;
    unsigned char head[CONTINUATION_HEAD_SIZE];
    uint64_t offset = 0;
    CFileUnderConstruction file;
    if (ReadFully(in.Get(), head, sizeof head) != (ssize_t)sizeof head || !ReadContinuationHead(head, &offset) ||
        offset != a.size || !file.Resume(a.temp, a.target, a.size)) {
        ReleaseAssembly(key);
        return 0;
    }
    uint32_t crc = a.crc;
    uint64_t added = 0;
    std::unique_ptr<char[]> buffer(new char[kAppendPiece]);
    int ok = 1;
    CSparseWriter sparse(file.GetFd());
    for (;;) {
        ssize_t n = ReadSome(in.Get(), buffer.get(), kAppendPiece);
        if (n <= 0) {
            ok = n == 0 && sparse.Finish();
            break;
        }
        if (!sparse.Write(buffer.get(), (uint64_t)n)) {
            ok = 0;
            break;
        }
        crc = (uint32_t)crc32(crc, (const Bytef*)buffer.get(), (uInt)n);
        added += (uint64_t)n;
    }
    if (ok)
        ok = AddAssembledPiece(key, file, added, crc);
    else {
        if (!file.TruncateTo(a.size) || !file.Suspend())
            file.Abandon();
        ReleaseAssembly(key);
    }
    if (!ok) {
        set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_PIECE_FAILED, pieceFile));
        return -1;
    }
    RemoveFile(pieceFile);
    return 1;
}

void CRestoreInfo::AbandonIncompleteFiles()
{
    std::map<std::string, CAssembly> left;
    {
        CAutoLock hold(stateLock);
        left.swap(m_Assemblies);
    }
    for (auto& item : left) {
        CFileUnderConstruction::RemoveSuspended(item.second.temp);
        if (set && !set->IsAborted())
            set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_FILE_PIECES_MISSING, item.second.target));
    }
}

// ---- continuation pieces waiting on disk ----

void CRestoreInfo::ApplyContinuationPieces(const char* onlyName)
{
    std::vector<CRestoredPatchesInfo*> entries;
    {
        CAutoLock hold(stateLock);
        if (onlyName) {
            CRestoredPatchesInfo* info = patches.Find(onlyName);
            if (info)
                entries.push_back(info);
        } else {
            for (CRestoredPatchesInfo* info = patches.GetFirst(); info; info = patches.GetNext())
                entries.push_back(info);
        }
    }
    for (CRestoredPatchesInfo* info : entries) {
        int removed;
        do {
            removed = 0;
            for (int i = 0; i < info->files.GetSize(); ++i) {
                KString file = info->files[i];
                int r = FileExists(file) ? ApplyContinuationPiece(info->name, file) : -1;
                if (r != 0) {
                    if (r < 0)
                        RemoveFile(file);
                    CAutoLock hold(stateLock);
                    info->files.RemoveAt(i);
                    info->order.erase(info->order.begin() + i);
                    --i;
                    ++removed;
                }
            }
        } while (removed > 0);
        if (info->files.GetSize() == 0) {
            CAutoLock hold(stateLock);
            patches.RemoveEntry(info);
        }
    }
}

int CRestoreInfo::ApplyContinuationPiece(const char* name, const char* pieceFile)
{
    int assembling;
    {
        CAutoLock hold(stateLock);
        assembling = m_Assemblies.count(std::string(name)) > 0;
    }
    if (assembling)
        return ApplyPieceToAssembly(name, pieceFile);
    CFileLinkInfo* restored;
    {
        CAutoLock hold(stateLock);
        restored = restoredFiles.FindByName(name);
    }
    if (!restored)
        return 0;
    int in = open(pieceFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return 0;
    unsigned char head[CONTINUATION_HEAD_SIZE];
    uint64_t offset = 0;
    struct stat pieceStat, fileStat;
    if (read(in, head, sizeof head) != (ssize_t)sizeof head || !ReadContinuationHead(head, &offset) ||
        fstat(in, &pieceStat) != 0 || lstat(restored->target, &fileStat) != 0 || !S_ISREG(fileStat.st_mode) ||
        pieceStat.st_mtime != fileStat.st_mtime || offset != (uint64_t)fileStat.st_size) {
        close(in);
        return 0;
    }
    int out = open(restored->target, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0 || lseek(out, 0, SEEK_END) != (off_t)offset) {
        if (out >= 0)
            close(out);
        close(in);
        return 0;
    }
    uint32_t crc = (uint32_t)restored->number;
    std::unique_ptr<char[]> buffer(new char[kAppendPiece]);
    int ok = 1;
    CSparseWriter sparse(out);
    for (;;) {
        ssize_t n = ReadSome(in, buffer.get(), kAppendPiece);
        if (n < 0) {
            ok = 0;
            break;
        }
        if (n == 0) {
            ok = sparse.Finish() ? 1 : 0;
            break;
        }
        if (!sparse.Write(buffer.get(), (uint64_t)n)) {
            ok = 0;
            break;
        }
        crc = (uint32_t)crc32(crc, (const Bytef*)buffer.get(), (uInt)n);
    }
    if (!ok)
        (void)!ftruncate(out, (off_t)offset);
    if (close(out) != 0)
        ok = 0;
    close(in);
    if (!ok) {
        set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_PIECE_FAILED, pieceFile));
        set->WriteLogById(LOG_TAG_ERROR, TXT_RESTORE_FILE_INCOMPLETE);
        return -1;
    }
    CopyFileTimes(pieceFile, restored->target);
    RemoveFile(pieceFile);
    CAutoLock hold(stateLock);
    restored->number = (int32_t)crc;
    return 1;
}

// ---- delta chains ----

int CRestoreInfo::ApplyPatchFile(const char* targetPath, uint32_t* crc, const char* patchFile, const char* timesFrom)
{
    CPatchFileHeader header;
    {
        CPatchAPIFile file;
        if (!file.Open(patchFile, 1) || !file.ReadHeader(&header))
            return 0;
        file.Close();
    }
    if (header.oldCrc != *crc)
        return 0;
    KString temp;
    int fd = CreateTempFileBeside(targetPath, temp);
    if (fd < 0)
        return 0;
    close(fd);
    int r;
    {
        CPatchPreviousVersionNormalFile previous(targetPath);
        CPatch patch;
        r = patch.Apply(&previous, patchFile, temp);
    }
    if (r != PATCH_RESULT_APPLIED || !ReplaceFileKeepingLinks(temp, targetPath, timesFrom)) {
        RemoveFile(temp);
        return 0;
    }
    *crc = header.newCrc;
    return 1;
}

// Orders one file's delta files by the archives they came from, checks the
// CRC-32 links from the restored file on, and applies them: merged into one
// delta when there are several, one by one when the merged delta does not
// check out. Files that cannot be applied go to failed.
int CRestoreInfo::ApplyChain(CRestoredPatchesInfo* entry, CFileLinkInfo* base, KStringArray& failed)
{
    const int count = entry->files.GetSize();
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [entry](int a, int b) {
        if (entry->order[a] != entry->order[b])
            return entry->order[a] < entry->order[b];
        return strcmp(entry->files[a], entry->files[b]) < 0;
    });
    KStringArray sorted;
    std::vector<CPatchFileHeader> headers;
    for (int i : order) {
        CPatchFileHeader header;
        CPatchAPIFile file;
        if (!file.Open(entry->files[i], 1) || !file.ReadHeader(&header)) {
            failed.Add(entry->files[i]);
            continue;
        }
        file.Close();
        sorted.Add(entry->files[i]);
        headers.push_back(header);
    }
    const KString written(base->target);
    uint32_t crc = (uint32_t)base->number;
    if (!headers.empty() && headers[0].oldCrc != crc) {
        // The recorded CRC-32 may not match the file as it stands; its real
        // one decides.
        uint32_t real = 0;
        if (GetFileCrc32(written, &real))
            crc = real;
    }
    // The chain: the deltas in archive order as long as each one starts
    // from the version the one before it made.
    KStringArray chain;
    uint32_t next = crc;
    int i = 0;
    for (; i < sorted.GetSize(); ++i) {
        if (headers[i].oldCrc != next)
            break;
        chain.Add(sorted[i]);
        next = headers[i].newCrc;
    }
    for (; i < sorted.GetSize(); ++i)
        failed.Add(sorted[i]);

    int applied = 0;
    if (chain.GetSize() > 1) {
        CMergePatchFilesAPI merger;
        CPatchFileHeader header;
        CPatchBlockList list;
        if (merger.Merge(chain, &header, &list) == PATCH_RESULT_MERGED && header.oldCrc == crc &&
            header.newCrc == next) {
            KString temp;
            int fd = CreateTempFileBeside(written, temp);
            if (fd >= 0) {
                close(fd);
                int r;
                {
                    CPatchPreviousVersionNormalFile previous(written);
                    CPatch patch;
                    r = patch.ApplyBlocks(&previous, temp, header, &list);
                }
                if (r == PATCH_RESULT_APPLIED &&
                    ReplaceFileKeepingLinks(temp, written, chain[chain.GetSize() - 1])) {
                    crc = header.newCrc;
                    applied = chain.GetSize();
                } else {
                    RemoveFile(temp);
                }
            }
        }
    }
    if (applied == 0) {
        // One delta at a time, each result checked against its header.
        for (; applied < chain.GetSize(); ++applied) {
            if (!ApplyPatchFile(written, &crc, chain[applied], chain[applied]))
                break;
        }
        for (int k = applied; k < chain.GetSize(); ++k)
            failed.Add(chain[k]);
    }
    for (int k = 0; k < applied; ++k)
        RemoveFile(chain[k]);
    {
        CAutoLock hold(stateLock);
        base->number = (int32_t)crc;
    }
    return applied;
}

int CRestoreInfo::ApplyRestoredPatches()
{
    std::vector<CRestoredPatchesInfo*> entries;
    {
        CAutoLock hold(stateLock);
        for (CRestoredPatchesInfo* info = patches.GetFirst(); info; info = patches.GetNext())
            entries.push_back(info);
    }
    for (CRestoredPatchesInfo* entry : entries) {
        CFileLinkInfo* base;
        {
            CAutoLock hold(stateLock);
            base = restoredFiles.FindByName(entry->name);
        }
        struct stat st;
        if (!base || lstat(base->target, &st) != 0 || !S_ISREG(st.st_mode)) {
            for (int i = 0; i < entry->files.GetSize(); ++i)
                RemoveFile(entry->files[i]);
            continue;
        }
        KStringArray failed;
        ApplyChain(entry, base, failed);
        for (int i = 0; i < failed.GetSize(); ++i) {
            set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_DELTA_FAILED, base->target));
            KStringArray lines;
            lines.Add(GetFileNamePart(failed[i]));
            set->WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &lines);
            RemoveFile(failed[i]);
        }
    }
    CAutoLock hold(stateLock);
    patches.Clear();
    return 1;
}

// ---- testing an archive ----

int CDirInfo::TestArchive(const char* path)
{
    CRestoreInfo info;
    info.AttachSet(this);
    if (m_RunMode)
        ReportProgress(this, STATUS_ARCHIVE_TEST, 0);
    ReportProgress(this, m_RunMode ? STATUS_TEXT_ID : STATUS_TEXT_ID_QUIET, TXT_RESTORE_TESTING_ARCHIVE);
    int r = RestoreFromArchive(this, path, nullptr, nullptr, &info);
    if (r != 0)
        m_RunLog.errorFlag = 1;
    return r;
}

int CDirInfo::TestArchiveAndLog(const char* path)
{
    int r = TestArchive(path);
    if (r != 0) {
        KString text = GetRestoreText(TXT_RESTORE_TEST_FAILED);
        text.Replace("%d", ":");
        WriteLog(LOG_TAG_ERROR, text);
        KStringArray lines;
        lines.Add(path);
        lines.Add(GetRestoreText(r));
        WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &lines);
    }
    return r;
}
