// Plain files of the walked archive written on worker threads: handing them
// out, taking them back in order and finishing each as the walker would;
// the run's workers kept from one archive into the next, and what follows
// the last file of each archive.
#include <stdio.h>

#include <memory>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/ExtractionWorkers.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/SetLog.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

// How long the walker waits for a worker at a time, and how often it polls
// the set meanwhile.
const int kTakeWaitMs = 100;
const int kWorkerPollMs = 500;

}  // namespace

void CRestoreInfo::SetExtractionWorkers(CExtractionWorkers* workers)
{
    m_Extractors = workers;
    m_ExtractionStopped = 0;
    // The files of an earlier archive still out keep their paths.
    if (!workers || workers->IsEmpty())
        m_PathsOut.clear();
}

void CRestoreInfo::SetWalkedArchive(const char* archivePath)
{
    // A name of its own for every walk: a temporary archive removed after
    // its files may leave its path to the next one.
    m_WalkedArchive = std::make_shared<const std::string>(archivePath);
}

CExtractionWorkers* CRestoreInfo::GetRunExtractors(int workerCount)
{
    if (!m_RunExtraction)
        return nullptr;
    if (!m_RunExtractors) {
        m_RunExtractors.reset(new CExtractionWorkers(workerCount));
        if (m_RunExtractors->GetThreadCount() == 0)
            m_RunExtractors.reset();
    }
    return m_RunExtractors.get();
}

void CRestoreInfo::EndRunExtractors()
{
    if (m_Extractors == m_RunExtractors.get())
        SetExtractionWorkers(nullptr);
    m_RunExtractors.reset();
    m_ArchiveEndsOut = 0;
}

void CRestoreInfo::DeferContinuationPieces()
{
    m_ContinuationsDeferred = 1;
}

void CRestoreInfo::FinishArchive(std::unique_ptr<CExtractionWorkers::CFile> end)
{
    end->archiveEnd = 1;
    end->continuations = m_ContinuationsDeferred;
    m_ContinuationsDeferred = 0;
    if (!m_RunExtractors || m_RunExtractors->IsEmpty()) {
        DoArchiveEnd(*end);
        return;
    }
    if (!end->ownersFile.empty()) {
        // The next archive brings an ownership file of the same name: this
        // one waits under a name of its own.
        KString kept;
        kept.Format("%s.%I64u", end->ownersFile.c_str(), (uint64_t)++m_ArchiveEnds);
        if (rename(end->ownersFile.c_str(), kept) == 0) {
            end->ownersFile = kept.GetText();
        } else {
            // Not to be kept: the files out are waited for.
            TakeBackRunFiles();
            DoArchiveEnd(*end);
            return;
        }
    }
    m_RunExtractors->AddDone(std::move(end));
    ++m_ArchiveEndsOut;
}

void CRestoreInfo::DoArchiveEnd(const CExtractionWorkers::CFile& end)
{
    if (end.continuations)
        ApplyContinuationPieces();
    // The reader of the failure questions may hold a removed archive open.
    if (!end.removals.empty()) {
        m_RetryArchive.reset();
        m_RetryArchiveOf.reset();
    }
    for (const std::string& file : end.removals)
        RemoveFile(file.c_str());
    if (!end.ownersFile.empty()) {
        // Every restored file: a file continued or changed by this archive
        // takes the owner recorded with its newest part.
        RestoreOwners(end.ownersFile.c_str(), 0);
        RemoveFile(end.ownersFile.c_str());
    }
}

void CRestoreInfo::TakeBackRunFiles()
{
    if (!m_RunExtractors || m_RunExtractors->IsEmpty())
        return;
    SetExtractionWorkers(m_RunExtractors.get());
    TakeBackExtracted(nullptr, TAKE_ALL);
    SetExtractionWorkers(nullptr);
}

void CRestoreInfo::DrainRunExtractors()
{
    TakeBackRunFiles();
    EndRunExtractors();
    m_RetryArchive.reset();
    m_RetryArchiveOf.reset();
}

int CRestoreInfo::MustWaitForWorkers(const char* path) const
{
    if (m_PathsOut.empty())
        return 0;
    // A link may name any file still out; a deletion removes a path. The
    // same path met again waits for its first file.
    const uint32_t kind = GetEntryKind(currentEntry.internalAttributes);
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
    const uint32_t kind = GetEntryKind(e.internalAttributes);
    if (kind == ENTRY_KIND_DELETED || kind == ENTRY_KIND_SYMLINK || kind == ENTRY_KIND_HARDLINK ||
        path.IsEmpty() || IsDeltaEntry(e.name, e.internalAttributes) || IsSpecialEntryType(GetEntryType(e)))
        return 0;
    const int folder = path[path.GetLength() - 1] == '/';
    if (!folder && GetExpectedPieces(e.name) > 0)
        return 0;   // the first piece of a split file: its assembly is the walker's
    // A stop met while files are taken back leaves this entry unwritten:
    // the walker noted it as reached, so it is taken back from that list
    // and the end of the restore names it.
    auto stoppedBeforeIt = [this, &e] {
        CAutoLock hold(stateLock);
        m_ReachedEntries.Forget(std::string(e.name).c_str());
        return -1;
    };
    if (m_PathsOut.count(path.GetText()) && TakeBackExtracted(buffer, TAKE_ALL) < 0)
        return stoppedBeforeIt();

    std::unique_ptr<CExtractionWorkers::CFile> file(new CExtractionWorkers::CFile);
    file->archive = m_WalkedArchive;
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
            return TakeBackExtracted(buffer, TAKE_ALL) < 0 ? stoppedBeforeIt() : 0;
        NotePathOut(file->path, 1);
        m_Extractors->AddDone(std::move(file));
        return 1;
    }
    // The folders are made and checked here, so that the workers only
    // create files in folders found safe.
    if (!MakeSafeFolders(path, 0))
        return 0;
    if (m_Extractors->IsFull() && TakeBackExtracted(buffer, TAKE_ROOM) < 0)
        return stoppedBeforeIt();
    file->mode = SetModeAside(path, GetEntryMode(e, 0));
    file->folder = GetCheckedFolderFd(path);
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

int CRestoreInfo::TakeBackExtracted(char* buffer, int wait)
{
    if (!m_Extractors)
        return 0;
    std::unique_ptr<char[]> own;
    if (!buffer) {
        own.reset(new (std::nothrow) char[kCopyPiece]);
        buffer = own.get();
    }
    int result = 0;
    int64_t lastPoll = GetMonotonicMs();
    for (;;) {
        ReportExtractedBytes();
        const bool mustWait = wait == TAKE_ALL        ? !m_Extractors->IsEmpty()
                              : wait == TAKE_ROOM     ? m_Extractors->IsFull() != 0
                              : wait == TAKE_ARCHIVES ? m_ArchiveEndsOut > 0
                                                      : false;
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
        if (file->archiveEnd) {
            --m_ArchiveEndsOut;
            DoArchiveEnd(*file);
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
            m_ReachedEntries.Forget(file->name.c_str());
            continue;
        }
        if (file->result == 0) {
            NoteFileRestored(file->requested.c_str(), file->path.c_str(), file->crc);
            if (IsRunModeSet(set))
                Notify(STATUS_FILE_DONE, 0);
            continue;
        }
        if (RetryExtracted(buffer, *file) < 0 && !m_ExtractionStopped) {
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

int CRestoreInfo::RetryExtracted(char* buffer, const CExtractionWorkers::CFile& file)
{
    // The failure questions and further attempts run here, on the file's
    // own entry, read through a reader of the file's own archive (the walk
    // may have gone on into the next one); the walker's reader stays where
    // it is.
    if (!m_RetryArchive || !file.archive || m_RetryArchiveOf != file.archive) {
        m_RetryArchive.reset(new CUnzFile);
        m_RetryArchiveOf = file.archive;
        if (!file.archive || !m_RetryArchive->Open(file.archive->c_str()))
            m_RetryArchive.reset();
    }
    std::unique_ptr<CZipEntryInfo> walked(new CZipEntryInfo(currentEntry));
    int answer = 0;
    CUnzFile* archive = m_RetryArchive.get();
    if (archive && buffer && archive->GoToFile(file.index) == UNZ_OK &&
        archive->GetCurrentFileInfo(&currentEntry) == UNZ_OK && file.name == currentEntry.name) {
        KString path(file.path.c_str());
        KString requested(file.requested.c_str());
        CRestoreFileRecord record;
        record.size = file.size;
        record.time = file.time;
        FinishEntry(*archive, path, requested, file.renamed, 0, buffer, &answer, record, &file);
    } else {
        set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_FILE_FAILED, file.path.c_str()));
        KStringArray lines;
        lines.Add(GetRestoreText(TXT_RESTORE_DAMAGED));
        set->WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &lines);
    }
    currentEntry = *walked;
    return answer == 2 ? -1 : 0;
}
