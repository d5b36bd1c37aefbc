// Worker threads that compress the files of a backup run ahead of the writer.
#include "engine/ArchiveWorkers.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/ArchiveRun.h"
#include "engine/Patch.h"
#include "engine/UnzFile.h"
#include "foundation/FdIO.h"
#include "foundation/FileUtils.h"
#include "foundation/KString.h"
#include "foundation/TreeOpener.h"

namespace {

std::atomic<int> g_ForcedWorkerCount{0};

int ProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}


// An unlinked file in the private temporary folder: nothing stays behind,
// whatever way the run ends.
int MakeSpillFile()
{
    KString name;
    int fd = MakePrivateTempFile("dv_spill_", name);
    if (fd >= 0)
        ::unlink(name);
    return fd;
}

// One worker's zlib stream and buffers, kept from file to file.
class CWorkerDeflate {
public:
    CWorkerDeflate() { std::memset(&m_Z, 0, sizeof(m_Z)); }
    ~CWorkerDeflate()
    {
        if (m_Level)
            deflateEnd(&m_Z);
    }
    // The same stream parameters as the writer's, so the same bytes come out.
    bool Begin(int level)
    {
        if (m_Level == level)
            return deflateReset(&m_Z) == Z_OK;
        if (m_Level)
            deflateEnd(&m_Z);
        m_Level = 0;
        std::memset(&m_Z, 0, sizeof(m_Z));
        if (deflateInit2(&m_Z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        m_Level = level;
        return true;
    }
    // Deflates data (null and 0 with finish) into out: straight into its
    // memory while it keeps the stream there, else through this worker's
    // buffer into its spill file. zlib writes the same bytes whatever room
    // it is given at each step. false on a zlib or spill failure.
    bool Feed(const unsigned char* data, unsigned length, bool finish, CPreparedStream& out)
    {
        m_Z.next_in = const_cast<Bytef*>(data);
        m_Z.avail_in = length;
        for (;;) {
            size_t room = 0;
            unsigned char* to = out.MemoryRoom(deflateBound(&m_Z, m_Z.avail_in), CArchiveWorkers::kMemoryPerStream,
                                               &room);
            bool inMemory = to != nullptr;
            if (!inMemory) {
                to = m_Out.data();
                room = ARCHIVE_COMPRESS_BUFFER;
            }
            room = std::min<size_t>(room, ARCHIVE_COMPRESS_BUFFER);
            m_Z.next_out = to;
            m_Z.avail_out = (unsigned)room;
            int r = deflate(&m_Z, finish ? Z_FINISH : Z_NO_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END)
                return false;
            unsigned produced = (unsigned)room - m_Z.avail_out;
            if (inMemory)
                out.Commit(produced);
            else if (produced && !out.Append(m_Out.data(), produced, CArchiveWorkers::kMemoryPerStream))
                return false;
            out.compressedSize += produced;
            if (finish ? r == Z_STREAM_END : m_Z.avail_in == 0)
                return true;
        }
    }
    unsigned char* ReadBuffer() { return m_In.data(); }

private:
    z_stream m_Z;
    int m_Level = 0;
    std::vector<unsigned char> m_In = std::vector<unsigned char>(ARCHIVE_READ_PIECE);
    std::vector<unsigned char> m_Out = std::vector<unsigned char>(ARCHIVE_COMPRESS_BUFFER);
};

// One worker's tools: its deflate stream, and its reader of the previous
// archive (opened at the first delta).
struct CWorkerTools {
    CWorkerDeflate deflate;
    CUnzFile previous;
    bool previousTried = false;
    CTreeOpener tree;   // this worker's opened folders
};
thread_local CWorkerTools* t_Tools = nullptr;

int64_t MonotonicMs()
{
    return GetMonotonicMs();
}

}  // namespace

int MakeDeltaOfTreeFile(CTreeOpener& tree, const char* path, CPatchPreviousVersionFile* old, const char* deltaPath,
                        struct stat* read, bool* changed)
{
    *changed = false;
    CFd in(tree.Open(path, O_RDONLY | O_NONBLOCK));
    if (!in.IsOpen() || fstat(in.Get(), read) != 0 || !S_ISREG(read->st_mode))
        return PATCH_RESULT_CANNOT_OPEN;
    // The delta takes the descriptor; a second one tells afterwards whether
    // the file changed while the delta read it.
    CFd watch(fcntl(in.Get(), F_DUPFD_CLOEXEC, 0));
    CPatch patch;
    int made = patch.Create(old, path, deltaPath, &in);
    struct stat after;
    *changed = !watch.IsOpen() || fstat(watch.Get(), &after) != 0 || IsChangedSince(*read, after);
    return made;
}

int GetArchiveWorkerCount()
{
    int forced = g_ForcedWorkerCount.load(std::memory_order_relaxed);
    if (forced > 0)
        return forced;
    int count = ProcessorCount();
    const char* cap = getenv("BACKUP_THREADS");
    if (cap && *cap) {
        int n = KStrToInt(cap);
        if (n >= 1 && n < count)
            count = n;
    }
    return count;
}

void SetArchiveWorkerCount(int count)
{
    g_ForcedWorkerCount.store(count > 0 ? count : 0, std::memory_order_relaxed);
}

// ---- CPreparedStream ----

CPreparedStream::~CPreparedStream()
{
    std::free(m_Memory);
}

unsigned char* CPreparedStream::MemoryRoom(size_t want, size_t memoryLimit, size_t* room)
{
    *room = 0;
    if (m_SpillFd.IsOpen() || m_Length >= memoryLimit || want == 0)
        return nullptr;
    if (m_Capacity - m_Length < want) {
        // Doubling keeps the copies of a growing stream linear.
        size_t capacity = std::max(m_Length + want, std::min(2 * m_Capacity, memoryLimit));
        capacity = std::min(capacity, memoryLimit);
        unsigned char* grown = static_cast<unsigned char*>(std::realloc(m_Memory, capacity));
        if (!grown)
            return nullptr;
        m_Memory = grown;
        m_Capacity = capacity;
    }
    *room = m_Capacity - m_Length;
    return m_Memory + m_Length;
}

bool CPreparedStream::Append(const unsigned char* data, size_t length, size_t memoryLimit)
{
    if (!m_SpillFd.IsOpen() && m_Length + length <= memoryLimit) {
        size_t room = 0;
        unsigned char* to = MemoryRoom(length, memoryLimit, &room);
        if (to && room >= length) {
            std::memcpy(to, data, length);
            m_Length += length;
            return true;
        }
    }
    if (!m_SpillFd.IsOpen()) {
        m_SpillFd.Reset(MakeSpillFile());
        if (!m_SpillFd.IsOpen())
            return false;
    }
    return WriteFully(m_SpillFd.Get(), data, length);
}

void CPreparedStream::Seal()
{
    // A stream waits in memory until the writer takes it: what the
    // compressor was given as room and did not use goes back.
    if (m_Capacity > m_Length && m_Length > 0) {
        unsigned char* fitted = static_cast<unsigned char*>(std::realloc(m_Memory, m_Length));
        if (fitted) {
            m_Memory = fitted;
            m_Capacity = m_Length;
        }
    }
}

int64_t CPreparedStream::ReadNext(unsigned char* buffer, size_t length)
{
    const unsigned char* data = nullptr;
    int64_t n = ReadNext(buffer, length, &data);
    if (n > 0 && data != buffer)
        std::memcpy(buffer, data, (size_t)n);
    return n;
}

int64_t CPreparedStream::ReadNext(unsigned char* buffer, size_t length, const unsigned char** data)
{
    *data = buffer;
    if (m_ReadAt < m_Length) {
        size_t n = std::min(length, m_Length - (size_t)m_ReadAt);
        *data = m_Memory + m_ReadAt;
        m_ReadAt += n;
        return (int64_t)n;
    }
    if (!m_SpillFd.IsOpen())
        return 0;
    int64_t n = PReadFully(m_SpillFd.Get(), buffer, length, (int64_t)(m_ReadAt - m_Length));
    if (n > 0)
        m_ReadAt += (uint64_t)n;
    return n;
}

// ---- CArchiveWorkers ----

CArchiveWorkers::CResult::~CResult()
{
    if (!deltaPath.empty())
        ::unlink(deltaPath.c_str());
}

CArchiveWorkers::CArchiveWorkers(std::vector<CJob> jobs, const std::vector<const void*>& keys, int workerCount,
                                 const std::string& previousArchive, const std::vector<std::string>& treeRoots)
    : m_Jobs(std::move(jobs)), m_PreviousArchive(previousArchive), m_TreeRoots(treeRoots), m_Slots(m_Jobs.size()),
      m_Window(kJobsPerWorker * (unsigned)workerCount)
{
    m_SizeBefore.resize(m_Jobs.size() + 1);
    m_MemoryBefore.resize(m_Jobs.size() + 1);
    m_SizeBefore[0] = 0;
    m_MemoryBefore[0] = 0;
    for (size_t i = 0; i < m_Jobs.size(); i++) {
        m_SizeBefore[i + 1] = m_SizeBefore[i] + m_Jobs[i].size;
        m_MemoryBefore[i + 1] = m_MemoryBefore[i] + std::min<uint64_t>(m_Jobs[i].size, kMemoryPerStream);
        if (m_Jobs[i].size >= kLargeJob && m_Jobs[i].wantStream && m_Jobs[i].previousEntry < 0)
            m_Large.push_back(i);
    }
    m_Index.reserve(std::min(keys.size(), m_Jobs.size()));
    for (size_t i = 0; i < keys.size() && i < m_Jobs.size(); i++)
        m_Index.emplace_back(keys[i], i);
    std::sort(m_Index.begin(), m_Index.end());
    for (int i = 0; i < workerCount; i++)
        m_Threads.emplace_back([this] { WorkerMain(); });
}

CArchiveWorkers::~CArchiveWorkers()
{
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Stop = true;
    }
    m_Wake.WakeAll();
    for (std::thread& t : m_Threads)
        t.join();
}

void CArchiveWorkers::Reached(const void* key)
{
    auto it = std::lower_bound(m_Index.begin(), m_Index.end(), std::make_pair(key, (size_t)0));
    if (it == m_Index.end() || it->first != key)
        return;
    // Streams are freed outside the lock: closing a spill file may take a
    // moment, and the workers should not wait for it.
    std::vector<std::unique_ptr<CResult>> passed;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (it->second <= m_Position)
            return;
        for (size_t i = m_Position; i < it->second; i++) {
            if (m_Slots[i].result)
                passed.push_back(std::move(m_Slots[i].result));
            if (m_Slots[i].state == WAITING)
                m_Slots[i].state = DROPPED;
        }
        m_Position = it->second;
        // The window moved on: more jobs may start.
        if (!ShouldWakeWorker())
            return;
    }
    m_Wake.WakeOne();
}

bool CArchiveWorkers::ShouldWakeWorker()
{
    return m_Wake.ShouldWake([this] { return NextStartable() >= 0; });
}

CArchiveWorkers::CSlot* CArchiveWorkers::WaitForJob(std::unique_lock<std::mutex>& hold, const char* path)
{
    if (m_Position >= m_Jobs.size() || std::strcmp(m_Jobs[m_Position].path, path) != 0)
        return nullptr;
    CSlot& slot = m_Slots[m_Position];
    // Not begun: no worker is free, so the writer does it itself at once.
    if (slot.state == WAITING) {
        slot.state = DROPPED;
        if (m_Next == m_Position)
            m_Next++;
        return nullptr;
    }
    m_JobDone.wait(hold, [&] { return slot.state != RUNNING; });
    return slot.result ? &slot : nullptr;
}

std::unique_ptr<CPreparedStream> CArchiveWorkers::Take(const char* path, int level)
{
    std::unique_lock<std::mutex> hold(m_Lock);
    if (m_Position < m_Jobs.size() && m_Jobs[m_Position].level != level)
        return nullptr;
    CSlot* slot = WaitForJob(hold, path);
    return slot ? std::move(slot->result->stream) : nullptr;
}

int CArchiveWorkers::TakeDelta(const char* path, KString* deltaPath, int64_t* milliseconds, bool* changed,
                               struct stat* read)
{
    std::unique_lock<std::mutex> hold(m_Lock);
    if (m_Position < m_Jobs.size() && m_Jobs[m_Position].previousEntry < 0)
        return -1;
    CSlot* slot = WaitForJob(hold, path);
    if (!slot || slot->result->deltaResult < 0)
        return -1;
    CResult& result = *slot->result;
    int made = result.deltaResult;
    result.deltaResult = -1;
    *deltaPath = result.deltaPath.c_str();
    *milliseconds = result.deltaMs;
    *changed = result.deltaChanged;
    *read = result.deltaRead;
    result.deltaPath.clear();   // the caller's now
    return made;
}

void CArchiveWorkers::WaitUntilIdle()
{
    std::unique_lock<std::mutex> hold(m_Lock);
    m_JobDone.wait(hold, [&] {
        for (const CSlot& slot : m_Slots)
            if (slot.state == RUNNING)
                return false;
        return m_Threads.empty() || NextStartable() < 0;
    });
}

bool CArchiveWorkers::IsPassed(size_t index)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Stop || index < m_Position;
}

bool CArchiveWorkers::IsWithinBounds(size_t index) const
{
    if (index >= m_Jobs.size() || index >= m_Position + m_Window)
        return false;
    // Bytes ahead are bounded, except for the file the writer waits for. The
    // sums count every job up to index, begun or not, so a large job begun
    // early is within the bounds that hold for the jobs in front of it.
    return index <= m_Position || (m_SizeBefore[index + 1] - m_SizeBefore[m_Position] <= kMaxBytesAhead &&
                                   m_MemoryBefore[index + 1] - m_MemoryBefore[m_Position] <= kMaxMemoryAhead);
}

long CArchiveWorkers::NextStartable()
{
    if (m_Next < m_Position)
        m_Next = m_Position;
    // Jobs dropped by the writer, and large jobs begun early, are passed.
    while (m_Next < m_Jobs.size() && m_Slots[m_Next].state != WAITING)
        m_Next++;
    const bool inOrder = IsWithinBounds(m_Next);
    // The file the writer is at comes first.
    if (inOrder && m_Next == m_Position)
        return (long)m_Next;
    while (m_LargeNext < m_Large.size() &&
           (m_Large[m_LargeNext] < m_Position || m_Slots[m_Large[m_LargeNext]].state != WAITING))
        m_LargeNext++;
    if (m_LargeNext < m_Large.size() && IsWithinBounds(m_Large[m_LargeNext]))
        return (long)m_Large[m_LargeNext];
    return inOrder ? (long)m_Next : -1;
}

void CArchiveWorkers::WorkerMain()
{
    CWorkerTools tools;
    tools.tree.SetRoots(m_TreeRoots);
    t_Tools = &tools;
    std::unique_lock<std::mutex> hold(m_Lock);
    for (;;) {
        long index = -1;
        while (!m_Stop && (index = NextStartable()) < 0)
            m_Wake.Wait(hold);
        if (m_Stop)
            break;
        m_Slots[(size_t)index].state = RUNNING;
        if ((size_t)index == m_Next)
            m_Next = (size_t)index + 1;
        const bool wakeNext = ShouldWakeWorker();
        hold.unlock();
        if (wakeNext)
            m_Wake.WakeOne();
        std::unique_ptr<CResult> result = Work((size_t)index);
        hold.lock();
        CSlot& slot = m_Slots[(size_t)index];
        slot.state = DONE;
        // What the writer went past is not kept.
        if ((size_t)index >= m_Position)
            slot.result = std::move(result);
        m_JobDone.notify_all();
        if (result) {
            hold.unlock();
            result.reset();
            hold.lock();
        }
    }
    t_Tools = nullptr;
}

std::unique_ptr<CArchiveWorkers::CResult> CArchiveWorkers::Work(size_t index)
{
    std::unique_ptr<CResult> result(new CResult);
    // The delta first: the writer needs it before the file's stream.
    if (m_Jobs[index].previousEntry >= 0)
        MakeDelta(index, *result);
    // A job just taken is not passed yet; after a delta it may be.
    if (m_Jobs[index].wantStream && (m_Jobs[index].previousEntry < 0 || !IsPassed(index)))
        result->stream = Compress(index);
    return result;
}

void CArchiveWorkers::MakeDelta(size_t index, CResult& result)
{
    {
        // Few searches at once: each holds an index of its old version.
        std::lock_guard<std::mutex> hold(m_Lock);
        if (m_DeltasRunning >= kMaxDeltaWorkers)
            return;
        m_DeltasRunning++;
    }
    CWorkerTools& tools = *t_Tools;
    if (!tools.previousTried) {
        tools.previousTried = true;
        tools.previous.Open(m_PreviousArchive.c_str());
    }
    CZipEntryInfo previous;
    std::string deltaPath;
    if (tools.previous.IsOpen() && tools.previous.GoToFile(m_Jobs[index].previousEntry) == UNZ_OK &&
        tools.previous.GetCurrentFileInfo(&previous) == UNZ_OK) {
        // The temporary file is only reserved here; the delta writes it by name.
        KString name;
        if (CFd(MakePrivateTempFile("dv_delta_", name)).IsOpen())
            deltaPath = name.GetText();
    }
    if (!deltaPath.empty()) {
        int64_t start = MonotonicMs();
        int made;
        {
            CPatchPreviousVersionCompressedFile old(&tools.previous, &previous);
            made = MakeDeltaOfTreeFile(tools.tree, m_Jobs[index].path, &old, deltaPath.c_str(), &result.deltaRead,
                                       &result.deltaChanged);
        }
        result.deltaMs = MonotonicMs() - start;
        result.deltaResult = made;
        result.deltaPath = deltaPath;   // removed with the result unless taken
    }
    std::lock_guard<std::mutex> hold(m_Lock);
    m_DeltasRunning--;
}

std::unique_ptr<CPreparedStream> CArchiveWorkers::Compress(size_t index)
{
    const CJob& job = m_Jobs[index];
    // Opened as the writer opens it: below its root, through no link; a
    // file that is no longer a file is left to the writer, which says so.
    CFd in(t_Tools->tree.Open(job.path, O_RDONLY | O_NONBLOCK));
    struct stat status;
    if (!in.IsOpen() || fstat(in.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
#ifdef POSIX_FADV_SEQUENTIAL
    // A file of one read gains nothing from read-ahead advice.
    if (job.size > ARCHIVE_READ_PIECE)
        posix_fadvise(in.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    std::unique_ptr<CPreparedStream> out(new CPreparedStream);
    out->status = status;
    CWorkerDeflate& z = t_Tools->deflate;
    bool ok = z.Begin(job.level);
    // The same reads as the writer's: pieces of ARCHIVE_READ_PIECE bytes.
    // Whether the writer went past is asked before each piece after a whole
    // one: a file of one piece is finished rather than asked about.
    ssize_t last = 0;
    while (ok) {
        if (last == (ssize_t)ARCHIVE_READ_PIECE && IsPassed(index)) {
            ok = false;
            break;
        }
        ssize_t n = ReadSome(in.Get(), z.ReadBuffer(), ARCHIVE_READ_PIECE);
        last = n;
        if (n < 0)
            ok = false;   // the writer reads it again and reports the failure
        if (n <= 0)
            break;
        out->crc = (uint32_t)crc32(out->crc, z.ReadBuffer(), (unsigned)n);
        out->sourceSize += (uint64_t)n;
        ok = z.Feed(z.ReadBuffer(), (unsigned)n, false, *out);
    }
    struct stat after;
    out->changedWhileRead = ok && fstat(in.Get(), &after) == 0 && IsChangedSince(status, after);
    in.Reset();
    if (ok)
        ok = z.Feed(nullptr, 0, true, *out);
    if (!ok)
        return nullptr;
    out->Seal();
    return out;
}
