// bench_backup: a full backup of a tree to a disk folder storage, then an
// incremental run with nothing changed, through the backup driver as the
// program runs it. Used by scripts/bench-backup.
//
//   bench_backup TREE WORK [LEVEL] [THREADS]
//
// LEVEL is the compression level (6 when not given); THREADS the worker
// count of the archive run (0 or not given: as the program chooses, one per
// processor unless BACKUP_THREADS caps it).
//
// WORK is an empty folder: it becomes HOME (the program's data folder) and
// holds the storage folder "dest". Prints "full_seconds",
// "incremental_seconds", "peak_kb" (the process's peak resident memory),
// "volumes" and "bytes_out" (archive files and their bytes on the storage,
// parts of split volumes counted singly); exits with 1
// when a run does not end cleanly.
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backupset/DirInfo.h"
#include "engine/tools/BenchSupport.h"
#include "engine/ArchiveWorkers.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"
#include "foundation/KStringArray.h"
#include "foundation/PeakMemory.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: bench_backup TREE WORK [LEVEL]\n");
        return 2;
    }
    std::string tree = GetAbsolutePath(argv[1]).GetText();
    std::string work = GetAbsolutePath(argv[2]).GetText();
    int level = argc > 3 ? atoi(argv[3]) : 6;
    int threads = argc > 4 ? atoi(argv[4]) : 0;
    SetArchiveWorkerCount(threads);
    std::string dest = work + "/dest";
    CDirInfo set;
    if (!bench::PrepareDiskSet(set, "Bench", tree, work, level))
        return 1;
    set.SaveToStore();
    int userData = 1;

    auto start = std::chrono::steady_clock::now();
    int full = CDirInfo::RunBackup(&set, 0, &userData, bench::Callback, 0);
    double fullSeconds = bench::Seconds(start);

    bench::AgeLocalArchive(set);
    start = std::chrono::steady_clock::now();
    int incremental = CDirInfo::RunBackup(&set, 1, &userData, bench::Callback, 0);
    double incrementalSeconds = bench::Seconds(start);

    KStringArray stored;
    FindFiles(dest.c_str(), "*", &stored, FIND_FILES | FIND_FULL_PATHS);
    unsigned long long bytesOut = 0;
    int volumes = 0;
    for (int i = 0; i < stored.GetSize(); i++) {
        int64_t size = GetFileSize64(stored[i]);
        std::string name = stored[i].GetText();
        bool catalogOrScript = name.size() > 4 && (name.compare(name.size() - 4, 4, ".cat") == 0 ||
                                                   name.compare(name.size() - 4, 4, ".bat") == 0);
        if (name.find(".zip.z") != std::string::npos && !catalogOrScript && size > 0) {
            volumes++;
            bytesOut += (unsigned long long)size;
        }
    }
    printf("full_seconds %.3f\n", fullSeconds);
    printf("incremental_seconds %.3f\n", incrementalSeconds);
    printf("peak_kb %ld\n", PeakMemoryKb());
    printf("workers %d\n", GetArchiveWorkerCount());
    printf("volumes %d\n", volumes);
    printf("bytes_out %llu\n", bytesOut);
    if (full != 1 || incremental != 1) {
        fprintf(stderr, "run results: full %d, incremental %d (see %s)\n", full, incremental,
                set.GetLogFilePath().GetText());
        return 1;
    }
    return 0;
}
