// Compression ahead of the archive writer: the worker threads of a backup
// run.
//
// The archive run writes its entries on one thread, the writer (the thread
// that runs the set), in the order of the file list, and that order and every
// byte of it stay as they are with one thread. What the writer would do for a
// file with data, read it and deflate it at the set's level, and in patch
// mode make its delta against the previous version, is done ahead of it on
// worker threads: the writer hands over the files in the order it will store
// them, the workers work on those within a window ahead of it, and when the
// writer reaches a file it takes the finished delta and stream and copies
// them into its entries. zlib at one level, fed the same pieces, writes the
// same bytes, and the delta search is deterministic, so the archives are
// those of a run on one thread.
//
// A stream the workers could not make (the file vanished or failed to read,
// no memory, the temporary folder full) is given up, and the writer does that
// file itself as on one thread, so every log line and result is the
// one-thread one. Workers never report to the set: progress, polls and logs
// stay with the writer.
//
// Bounds: at most kJobsPerWorker files per worker ahead of the writer, at
// most kMaxBytesAhead bytes of source files ahead and at most
// kMaxMemoryAhead bytes that their streams may keep in memory (the file the
// writer waits for is always allowed); a stream keeps up to kMemoryPerStream
// bytes in memory and spills the rest to an unlinked private temporary file;
// at most kMaxDeltaWorkers workers make deltas at once (a search holds an
// index of the old version), the writer makes the others itself. The window
// is wide so that the large files of a tree, each deflated by one worker,
// are deflated side by side and not one after the other; and a large file
// (kLargeJob bytes or more) within those bounds is begun before the smaller
// files in front of it (except the one the writer is at), so that the run
// does not end with one worker deflating a large file while the others have
// nothing left to do.
//
// Threads: every member function of CArchiveWorkers is called by the writer
// only; the worker threads are its own and end in its destructor. A
// CPreparedStream belongs to one thread at a time.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FdOwner.h"
#include "foundation/KString.h"
#include "foundation/WorkerWakeup.h"

// The workers a backup run (and a restore, see ExtractionWorkers.h) uses:
// the processors this process may run on, capped by the environment variable
// BACKUP_THREADS when it holds a number of 1 or more, or the count set by
// SetArchiveWorkerCount. 1 means no workers: the writer (the walker of a
// restore) does everything, as it always did.
int GetArchiveWorkerCount();

class CTreeOpener;
class CPatchPreviousVersionFile;

// Makes the delta of the file at path (opened in tree, through no link)
// against old into deltaPath: a CPatch::Create result. *read gets the
// file's status as the delta began to read it and *changed whether that
// differed afterwards (IsChangedSince); a file no longer regular cannot be
// opened for it.
int MakeDeltaOfTreeFile(CTreeOpener& tree, const char* path, CPatchPreviousVersionFile* old, const char* deltaPath,
                        struct stat* read, bool* changed);
// Sets the worker count of the following runs regardless of processors and
// BACKUP_THREADS (tests force several workers on a small machine); 0 goes
// back to the default. Any thread.
void SetArchiveWorkerCount(int count);

// One file's data, read and deflated (raw deflate, as zip entries hold it).
class CPreparedStream {
public:
    CPreparedStream() = default;
    ~CPreparedStream();
    CPreparedStream(const CPreparedStream&) = delete;
    CPreparedStream& operator=(const CPreparedStream&) = delete;

    // Room for the next compressed bytes in memory, so that the compressor
    // writes them where they are kept: at least want bytes when the memory
    // may grow that far within memoryLimit (less when it may not, at most
    // what remains under it); null once the stream spills, or when no
    // memory can be had. *room gets its size. Commit tells how many bytes
    // went into it.
    unsigned char* MemoryRoom(size_t want, size_t memoryLimit, size_t* room);
    void Commit(size_t length) { m_Length += length; }
    // The stream is complete: memory beyond its bytes is given back.
    void Seal();
    // Appends compressed bytes: into memory up to the limit, then into the
    // spill file. false when the spill file cannot be made or written.
    bool Append(const unsigned char* data, size_t length, size_t memoryLimit);
    // Reads the compressed bytes back in order, length at most per call, into
    // buffer: the count, 0 at the end, -1 on a read error of the spill file.
    int64_t ReadNext(unsigned char* buffer, size_t length);
    // The same without a copy where the bytes are in memory: *data points at
    // them there, or at buffer when they came from the spill file.
    int64_t ReadNext(unsigned char* buffer, size_t length, const unsigned char** data);

    struct stat status = {};   // fstat of the file the bytes were read from, before the read
    bool changedWhileRead = false;   // fstat after the read differed (IsChangedSince)
    uint32_t crc = 0;          // CRC-32 of the source bytes
    uint64_t sourceSize = 0;   // bytes read from the file
    uint64_t compressedSize = 0;

private:
    unsigned char* m_Memory = nullptr;   // malloc'd
    size_t m_Length = 0;                 // bytes kept in memory
    size_t m_Capacity = 0;
    CFd m_SpillFd;   // made once the memory limit is reached
    uint64_t m_ReadAt = 0;   // position of ReadNext in the whole stream
};

class CArchiveWorkers {
public:
    // A file the writer will store, in the writer's order.
    struct CJob {
        const char* path = nullptr;   // the caller's; valid while the workers live
        uint64_t size = 0;
        int level = 6;           // deflate level of the stream
        bool wantStream = true;  // read and deflate the file
        int previousEntry = -1;  // make a delta against this entry of the previous archive
    };
    enum : unsigned {
        kJobsPerWorker = 256,
        kMemoryPerStream = 1 << 20,
        kMaxDeltaWorkers = 2,
    };
    static const uint64_t kMaxBytesAhead = 256ull << 20;
    static const uint64_t kLargeJob = 1ull << 20;
    static const uint64_t kMaxMemoryAhead = 48ull << 20;

    // Starts workerCount threads on jobs, whose order is the writer's.
    // keys[i] identifies jobs[i] for Reached (the caller's file record).
    // previousArchive is the archive the deltas are made against (read by
    // each worker through a reader of its own). treeRoots are the folders
    // below which the files are opened without following a link (see
    // foundation/TreeOpener.h).
    CArchiveWorkers(std::vector<CJob> jobs, const std::vector<const void*>& keys, int workerCount,
                    const std::string& previousArchive = std::string(),
                    const std::vector<std::string>& treeRoots = std::vector<std::string>());
    ~CArchiveWorkers();
    CArchiveWorkers(const CArchiveWorkers&) = delete;
    CArchiveWorkers& operator=(const CArchiveWorkers&) = delete;

    // The writer is at the file with this key now (a key it was not given
    // leaves the position alone). Streams of the files it went past are
    // dropped and their work stopped.
    void Reached(const void* key);
    // The stream of path at level when it is the file the writer is at and a
    // worker made it (waiting while a worker is still at it); null when the
    // writer should read the file itself. A stream is handed out once.
    std::unique_ptr<CPreparedStream> Take(const char* path, int level);
    // The delta of path against its previous version when it is the file the
    // writer is at and a worker made it (waiting while a worker is at it): a
    // CPatch::Create result, with the delta file in *deltaPath (the caller
    // removes it) and the milliseconds the search took in *milliseconds, and
    // whether the file changed while the search read it in *changed; -1
    // when the writer should make it itself. Handed out once.
    // *read gets the file's status as the delta began to read it.
    int TakeDelta(const char* path, KString* deltaPath, int64_t* milliseconds, bool* changed, struct stat* read);
    // Waits until no job can start and none is running (for tests, which
    // need every stream of the window made before the writer asks).
    void WaitUntilIdle();

private:
    enum JobState { WAITING, RUNNING, DONE, DROPPED };
    // What a worker made of one job.
    struct CResult {
        std::unique_ptr<CPreparedStream> stream;
        int deltaResult = -1;
        std::string deltaPath;   // removed with the result unless handed out
        int64_t deltaMs = 0;
        bool deltaChanged = false;   // the file changed while the delta read it
        struct stat deltaRead = {};  // its status as the delta began to read it
        ~CResult();
    };
    struct CSlot {
        JobState state = WAITING;
        std::unique_ptr<CResult> result;
    };

    void WorkerMain();
    // Under m_Lock: true when the caller must wake one idle worker
    // (m_Wake.WakeOne, outside the lock): a job can start and no woken
    // worker is on its way to it (see CWorkerWakeup).
    bool ShouldWakeWorker();
    // Under m_Lock: the index of the next job a worker may start, or -1.
    long NextStartable();
    // Under m_Lock: true when a worker may start job index now (the bounds
    // ahead of the writer).
    bool IsWithinBounds(size_t index) const;
    // Makes what job index asks for.
    std::unique_ptr<CResult> Work(size_t index);
    // Reads and deflates job index; null on any failure or when the writer
    // went past it.
    std::unique_ptr<CPreparedStream> Compress(size_t index);
    void MakeDelta(size_t index, CResult& result);
    // The writer's current job when it is path, once no worker is at it
    // (hold is released while waiting); null when the writer does it.
    CSlot* WaitForJob(std::unique_lock<std::mutex>& hold, const char* path);
    bool IsPassed(size_t index);

    std::vector<CJob> m_Jobs;
    std::string m_PreviousArchive;
    std::vector<std::string> m_TreeRoots;
    unsigned m_DeltasRunning = 0;   // under m_Lock
    std::vector<uint64_t> m_SizeBefore;   // sum of job sizes before index
    std::vector<uint64_t> m_MemoryBefore; // sum of min(size, kMemoryPerStream) before index
    // (key, job index) sorted by key: 16 bytes a file, for runs of millions.
    std::vector<std::pair<const void*, size_t>> m_Index;
    std::vector<CSlot> m_Slots;   // under m_Lock
    size_t m_Position = 0;        // the job the writer is at; under m_Lock
    size_t m_Next = 0;            // the next job to start in order; under m_Lock
    std::vector<size_t> m_Large;  // indexes of the large jobs that want a stream, in order
    size_t m_LargeNext = 0;       // the first of m_Large that may still start; under m_Lock
    bool m_Stop = false;          // under m_Lock
    unsigned m_Window;
    std::mutex m_Lock;
    CWorkerWakeup m_Wake;                  // workers wait for a job; under m_Lock
    std::condition_variable m_JobDone;     // the writer waits for its job
    std::vector<std::thread> m_Threads;
};
