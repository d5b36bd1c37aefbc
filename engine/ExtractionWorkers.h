// Extraction beside the archive walk: the worker threads of a restore.
//
// A restore walks each archive on one thread, the walker, in the order of
// its central directory, and every decision stays there: which entries are
// wanted, where each one goes, the questions about existing targets and
// failures, links, deltas, the pieces of split files, folders. The plain
// files among the entries (a new file whose whole data is one entry) are
// handed to worker threads instead of being written by the walker. Each
// file names the archive it is read from, so that the workers of one restore
// go on from the files of one archive into those of the next while the
// walker moves on. Each worker reads through a reader of its own (opened
// again when the archive changes), writes the file
// under a temporary name beside its target, checks its CRC-32 and only then
// renames it over the target (CFileUnderConstruction), exactly as the walker
// would.
//
// The walker takes the files back in the order it handed them out (Take)
// and does there what follows a file on one thread: the list of restored
// files, the log line, progress, and for a file a worker could not restore,
// the failure questions and further attempts. Entries the walker handles
// itself can be put in the same order (AddDone), so that the log keeps the
// order of the archive; so can the mark of an archive's end, which the walker
// meets once every file of that archive before it is back. Workers never
// report to the set.
//
// Bounds: at most kFilesPerWorker files per worker are handed out and not
// yet taken back; each worker holds one copy buffer.
//
// Threads: every member function is called by the walker only (the walkers
// of successive archives take turns, one after the other ended); the worker
// threads are the object's own and end in its destructor (files not started
// by then are not written).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FdOwner.h"
#include "foundation/WorkerWakeup.h"

class CExtractionWorkers {
public:
    // One entry handed out, and what became of it.
    struct CFile {
        // Set by the walker.
        std::shared_ptr<const std::string> archive;  // the archive the entry is read from
        int index = 0;              // the entry's index in the archive
        std::string name;           // the entry's name, checked by the worker's reader
        std::string path;           // where it is written
        std::shared_ptr<CFd> folder;  // path's folder, checked and open (null: by path)
        std::string requested;      // the path the entry asked for (path may carry a time stamp)
        int renamed = 0;            // path was given a time stamp
        unsigned mode = 0;
        int64_t time = 0;
        uint32_t crc = 0;
        uint64_t size = 0;          // uncompressed size, for the failure question
        int walkerDone = 0;         // done by the walker (AddDone): only its order counts
        // The end of an archive (AddDone): what waits for every file of the
        // archive, done by the walker when it takes this back.
        int archiveEnd = 0;
        int continuations = 0;               // apply the continuation pieces waiting on disk
        std::string ownersFile;              // the archive's ownership file to apply, then remove
        std::vector<std::string> removals;   // files to remove (the archive itself when temporary)

        // Set by the worker.
        int started = 0;            // a worker took it up (0: not written at all)
        int result = 0;             // 0, or the failure's text id
        int error = 0;              // the system error of a failure
    };

    enum : unsigned { kFilesPerWorker = 64 };

    // Starts workerCount threads.
    explicit CExtractionWorkers(int workerCount);
    // Lets the running files end, writes no further one, ends the threads.
    ~CExtractionWorkers();
    CExtractionWorkers(const CExtractionWorkers&) = delete;
    CExtractionWorkers& operator=(const CExtractionWorkers&) = delete;

    // The threads that could be started (0: none, every file would come
    // back unstarted).
    int GetThreadCount() const { return (int)m_Threads.size(); }
    // 1 when as many files are out as the bound allows.
    int IsFull() const;
    // 1 when every file handed out was taken back.
    int IsEmpty() const;
    // Hands out a file for a worker.
    void Add(std::unique_ptr<CFile> file);
    // Puts a file the walker has done itself in the order.
    void AddDone(std::unique_ptr<CFile> file);
    // The first file handed out once it is done, waiting at most waitMs for
    // it (0: not at all); null when it is not done by then.
    std::unique_ptr<CFile> Take(int waitMs);
    // Files not yet started are never started: Take gives them back done,
    // with started 0.
    void StopStarting();
    // Bytes the workers have written since the last call.
    uint64_t TakeBytesWritten();

private:
    enum State { WAITING, RUNNING, DONE };
    struct CSlot {
        std::unique_ptr<CFile> file;
        State state = WAITING;
    };

    void WorkerLoop();

    mutable std::mutex m_Lock;
    CWorkerWakeup m_Wake;                   // workers wait for a file to start, or the end
    std::condition_variable m_FileDone;     // a file ended
    std::deque<CSlot> m_Slots;              // in the walker's order, not yet taken back
    size_t m_NextToStart = 0;               // index in m_Slots of the first file not started
    size_t m_MaxOut;
    bool m_Stopping = false;                // no further file is started
    bool m_Ending = false;                  // the threads leave
    std::atomic<uint64_t> m_BytesWritten{0};
    std::vector<std::thread> m_Threads;
};
