// Walking an archive: the wanted entries, their target paths, the questions
// about existing targets and failures, and the log of each file. The same
// walk without a target tests an archive.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/ArchiveWorkers.h"
#include "engine/ExtractionWorkers.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/SetLog.h"
#include "foundation/FileUtils.h"
#include "foundation/StringSearcher.h"
#include "foundation/TextIds.h"

namespace {

const int kMaxDeltaNumber = 9999;
const int kMaxFailureRetries = 100;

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


int RestoreFromArchive(CDirInfo* set, const char* archivePath, KStringArray* names, const char* targetFolder,
                       CRestoreInfo* info)
{
    if (!names)
        return RestoreFromArchive(set, archivePath, (const std::vector<const char*>*)nullptr, targetFolder, info);
    std::vector<const char*> texts;
    texts.reserve((size_t)names->GetSize());
    for (int i = 0; i < names->GetSize(); ++i)
        texts.push_back(names->GetAt(i));
    return RestoreFromArchive(set, archivePath, &texts, targetFolder, info);
}

int RestoreFromArchive(CDirInfo* set, const char* archivePath, const std::vector<const char*>* names,
                       const char* targetFolder, CRestoreInfo* info)
{
    CUnzFile archive;
    if (!archivePath || !archive.Open(archivePath))
        return TXT_RESTORE_DAMAGED;
    // Wanted names, as given and without their leading '/'. An empty list
    // wants nothing (only testing walks every entry).
    CQuickStringSearcher wanted(1);
    if (names) {
        if (names->empty())
            return 0;
        for (const char* name : *names) {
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
    // While a run unpacks its archives, the run's workers go on from the
    // files of the archive before into this one's.
    std::unique_ptr<CExtractionWorkers> ownWorkers;
    const int workerCount = names && targetFolder ? GetArchiveWorkerCount() : 1;
    CExtractionWorkers* workers = workerCount > 1 ? info->GetRunExtractors(workerCount) : nullptr;
    const bool runWorkers = workers != nullptr;
    if (!workers && workerCount > 1) {
        ownWorkers.reset(new CExtractionWorkers(workerCount));
        if (ownWorkers->GetThreadCount() == 0)
            ownWorkers.reset();
        workers = ownWorkers.get();
    }
    info->SetWalkedArchive(archivePath);
    info->SetExtractionWorkers(workers);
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
            if (workers && info->TakeBackExtracted(buffer.get(), CRestoreInfo::TAKE_ALL) < 0) {
                stopped = true;
                break;
            }
            info->SetExtractionWorkers(nullptr);
            r = RestoreLinkDataHolder(info, archive, holder->second, buffer.get());
            info->SetExtractionWorkers(workers);
        } else {
            if (names)
                info->NoteEntryReached(info->currentEntry.name);
            r = info->RestoreArchiveEntry(archive, buffer.get());
        }
        if (r == 0 && workers && info->TakeBackExtracted(buffer.get(), CRestoreInfo::TAKE_DONE) < 0)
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
    bool filesOut = false;
    if (workers) {
        if (stopped || result != 0 || !runWorkers) {
            // After a stop or a cancel nothing further is started; the files
            // before a damaged record are all finished, as on one thread.
            if (stopped)
                info->StopExtraction();
            info->TakeBackExtracted(buffer.get(), CRestoreInfo::TAKE_ALL);
            info->SetExtractionWorkers(nullptr);
            // A stopped run's workers start nothing more: the next archive
            // gets fresh ones.
            if (stopped && runWorkers)
                info->EndRunExtractors();
        } else {
            // The run's workers finish this archive's last files while the
            // next one is walked; what must follow them waits for them
            // (CRestoreInfo::FinishArchive).
            info->TakeBackExtracted(buffer.get(), CRestoreInfo::TAKE_DONE);
            filesOut = !workers->IsEmpty();
        }
        ownWorkers.reset();
    }
    if (names) {
        if (filesOut)
            info->DeferContinuationPieces();
        else
            info->ApplyContinuationPieces();
    }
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
    if (!testing && !isSetInfo && IsDeltaEntry(name, currentEntry.internalAttributes)) {
        // A delta or continuation piece of a file still out waits for it.
        if (m_Extractors && m_PathsOut.count(StripLastExtension(path).GetText()) &&
            TakeBackExtracted(buffer, TAKE_ALL) < 0)
            return -1;
        // Delta entries and continuation pieces are kept beside their file
        // under the first free number.
        KString numbered;
        struct stat st;
        int at;
        KString last;
        std::shared_ptr<CFd> keep;
        int i = MakeSafeFolders(path, 0) && ReachTarget(path, &at, &last, &keep) ? 0 : kMaxDeltaNumber;
        for (; i < kMaxDeltaNumber; ++i) {
            numbered.Format("%s%04d", last.GetText(), i);
            if (fstatat(at, numbered, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                break;
        }
        if (i == kMaxDeltaNumber) {
            set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_CANNOT_CREATE, path));
            return 0;
        }
        numbered.Format("%s%04d", path, i);
        if (RestoreEntry(archive, numbered, buffer, &answer, 0) == 0 && !m_LastAppended && answer != 2) {
            KString fileName = StripLastExtension(path);
            CAutoLock hold(stateLock);
            patches.Add(fileName, numbered, (m_ArchiveOrder << 32) | (m_PatchSequence++ & 0xFFFFFFFFu));
        }
        if (answer == 2)
            return -1;
        // A piece may complete a file begun in an earlier archive: it is
        // listed and logged after the files of that archive, as on one
        // thread.
        if (m_Extractors && TakeBackExtracted(buffer, TAKE_ARCHIVES) < 0)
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
    const int isDeletion = GetEntryKind(e.internalAttributes) == ENTRY_KIND_DELETED;
    if (m_Extractors && !testing && MustWaitForWorkers(path)) {
        if (TakeBackExtracted(buffer, TAKE_ALL) < 0) {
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
        path[path.GetLength() - 1] != '/' && StatTarget(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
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
    const int isDeletion = GetEntryKind(e.internalAttributes) == ENTRY_KIND_DELETED;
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
    if (!testing && !isSetInfo && !isDeletion && !IsDeltaEntry(e.name, e.internalAttributes)) {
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

// ---- testing an archive ----

int CDirInfo::TestArchive(const char* path)
{
    CRestoreInfo info;
    info.AttachSet(this);
    if (m_RunMode)
        ReportProgress(this, STATUS_ARCHIVE_TEST, 0);
    ReportProgress(this, m_RunMode ? STATUS_TEXT_ID : STATUS_TEXT_ID_QUIET, TXT_RESTORE_TESTING_ARCHIVE);
    int r = RestoreFromArchive(this, path, (const std::vector<const char*>*)nullptr, nullptr, &info);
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
