// Plain files of the walked archive written on worker threads: handing them
// out, taking them back in order and finishing each as the walker would.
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
            m_ReachedEntries.Forget(file->name.c_str());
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
