// The worker threads of a restore: plain files written beside the walk.
#include "engine/ExtractionWorkers.h"

#include <errno.h>
#include <string.h>

#include <chrono>

#include "engine/FileUnderConstruction.h"
#include "engine/UnzFile.h"
#include "foundation/FdIO.h"
#include "foundation/SparseWriter.h"
#include "foundation/TextIds.h"

namespace {

const unsigned kCopyPiece = 0x20000;

// Writes the current entry of archive as a new file at path: under a
// temporary name, renamed over path with its mode and time once the data
// checked out. 0, or the failure's text id with *error.
int ExtractPlainFile(CUnzFile& archive, const CExtractionWorkers::CFile& file, char* buffer, int* error,
                     std::atomic<uint64_t>& written)
{
    *error = 0;
    CFileUnderConstruction out;
    const int made =
        file.folder ? out.CreateIn(file.folder->Get(), file.path.c_str()) : out.Create(file.path.c_str());
    if (!made) {
        *error = errno;
        return TXT_RESTORE_CANNOT_CREATE;
    }
    if (archive.OpenCurrentFile() != UNZ_OK)
        return TXT_RESTORE_DAMAGED;
    int result = 0;
    // Runs of zeros become holes, as they were in a sparse original.
    CSparseWriter sparse(out.GetFd(), CSparseWriter::NEW_EMPTY_FILE);
    for (;;) {
        int n = archive.ReadCurrentFile(buffer, kCopyPiece);
        if (n < 0) {
            result = TXT_RESTORE_DAMAGED;
            break;
        }
        if (n == 0) {
            if (!sparse.Finish()) {
                *error = errno;
                result = TXT_RESTORE_WRITE_FAILED;
            }
            break;
        }
        if (!sparse.Write(buffer, (uint64_t)n)) {
            *error = errno;
            result = TXT_RESTORE_WRITE_FAILED;
            break;
        }
        written.fetch_add((uint64_t)n, std::memory_order_relaxed);
    }
    // Closing the entry checks its CRC-32: nothing gets its final name before.
    int closed = archive.CloseCurrentFile();
    if (result == 0 && closed != UNZ_OK)
        result = TXT_RESTORE_DAMAGED;
    if (result != 0)
        return result;   // the temporary goes with out
    int closeFailed = 0;
    if (!out.Commit(file.mode, file.time, &closeFailed)) {
        *error = errno;
        return closeFailed ? TXT_RESTORE_WRITE_FAILED : TXT_RESTORE_CANNOT_CREATE;
    }
    return 0;
}

}  // namespace

CExtractionWorkers::CExtractionWorkers(int workerCount)
{
    if (workerCount < 1)
        workerCount = 1;
    m_MaxOut = (size_t)workerCount * kFilesPerWorker;
    m_Threads.reserve((size_t)workerCount);
    for (int i = 0; i < workerCount; ++i) {
        try {
            m_Threads.emplace_back(&CExtractionWorkers::WorkerLoop, this);
        } catch (...) {
            break;
        }
    }
    if (m_Threads.empty()) {
        // No thread to be had: every file is taken back unstarted and the
        // walker writes it itself.
        m_Stopping = true;
    }
}

CExtractionWorkers::~CExtractionWorkers()
{
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Stopping = true;
        m_Ending = true;
    }
    m_Wake.WakeAll();
    for (std::thread& t : m_Threads)
        t.join();
}

int CExtractionWorkers::IsFull() const
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Slots.size() >= m_MaxOut;
}

int CExtractionWorkers::IsEmpty() const
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Slots.empty();
}

void CExtractionWorkers::Add(std::unique_ptr<CFile> file)
{
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        CSlot slot;
        slot.file = std::move(file);
        if (m_Stopping)
            slot.state = DONE;
        m_Slots.push_back(std::move(slot));
        // The walker wakes one idle worker at a time, and that worker wakes
        // the next one while files wait (see WorkerLoop).
        if (!m_Wake.ShouldWake())
            return;
    }
    m_Wake.WakeOne();
}

void CExtractionWorkers::AddDone(std::unique_ptr<CFile> file)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    CSlot slot;
    slot.file = std::move(file);
    slot.file->walkerDone = 1;
    slot.state = DONE;
    m_Slots.push_back(std::move(slot));
}

std::unique_ptr<CExtractionWorkers::CFile> CExtractionWorkers::Take(int waitMs)
{
    std::unique_lock<std::mutex> hold(m_Lock);
    auto firstDone = [this] { return !m_Slots.empty() && m_Slots.front().state == DONE; };
    if (!firstDone()) {
        if (waitMs <= 0 || !m_FileDone.wait_for(hold, std::chrono::milliseconds(waitMs), firstDone))
            return nullptr;
    }
    std::unique_ptr<CFile> file = std::move(m_Slots.front().file);
    m_Slots.pop_front();
    if (m_NextToStart > 0)
        --m_NextToStart;
    return file;
}

void CExtractionWorkers::StopStarting()
{
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Stopping = true;
    for (size_t i = m_NextToStart; i < m_Slots.size(); ++i)
        m_Slots[i].state = DONE;
    m_NextToStart = m_Slots.size();
    m_FileDone.notify_all();
}

uint64_t CExtractionWorkers::TakeBytesWritten()
{
    return m_BytesWritten.exchange(0, std::memory_order_relaxed);
}

void CExtractionWorkers::WorkerLoop()
{
    CUnzFile archive;
    CZipEntryInfo entry;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyPiece]);
    std::shared_ptr<const std::string> openArchive;   // the archive of the reader
    int opened = 0;   // 0 not tried, 1 open, -1 failed
    for (;;) {
        CFile* file = nullptr;
        bool wakeNext = false;
        {
            std::unique_lock<std::mutex> hold(m_Lock);
            for (;;) {
                if (m_Ending)
                    return;
                // Files the walker did itself are passed over.
                while (m_NextToStart < m_Slots.size() && m_Slots[m_NextToStart].state != WAITING)
                    ++m_NextToStart;
                if (!m_Stopping && m_NextToStart < m_Slots.size())
                    break;
                m_Wake.Wait(hold);
            }
            CSlot& slot = m_Slots[m_NextToStart++];
            slot.state = RUNNING;
            file = slot.file.get();
            wakeNext = m_Wake.ShouldWake([this] {
                for (size_t i = m_NextToStart; i < m_Slots.size(); ++i)
                    if (m_Slots[i].state == WAITING)
                        return true;
                return false;
            });
        }
        if (wakeNext)
            m_Wake.WakeOne();

        file->started = 1;
        if (file->archive != openArchive) {
            // A file of another walk's archive (each walk names its own,
            // even under a path used before): the reader moves there.
            opened = 0;
            openArchive = file->archive;
        }
        if (opened == 0)
            opened = openArchive && archive.Open(openArchive->c_str()) ? 1 : -1;
        if (!buffer) {
            file->result = TXT_RESTORE_NO_MEMORY;
        } else if (opened < 0 || archive.GoToFile(file->index) != UNZ_OK ||
                   archive.GetCurrentFileInfo(&entry) != UNZ_OK || file->name != entry.name) {
            // The walker met this entry in the same archive: a reader that
            // cannot find it again sees the archive damaged.
            file->result = TXT_RESTORE_DAMAGED;
        } else {
            file->result = ExtractPlainFile(archive, *file, buffer.get(), &file->error, m_BytesWritten);
        }

        // The walker takes files back in order: only the first one can end
        // its wait.
        bool first = false;
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            for (CSlot& slot : m_Slots) {
                if (slot.file.get() == file) {
                    slot.state = DONE;
                    break;
                }
            }
            first = m_Slots.front().file.get() == file;
        }
        if (first)
            m_FileDone.notify_all();
    }
}
