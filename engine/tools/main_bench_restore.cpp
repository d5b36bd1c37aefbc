// bench_restore: backs a tree up once, then restores all of it through the
// restore driver as the program runs it, timing the restore only. Used by
// scripts/bench-restore.
//
//   bench_restore TREE WORK [LEVEL] [ROUNDS]
//
// WORK is an empty folder: it becomes HOME (the program's data folder). Two
// sets are backed up: "Local", which keeps its archive in WORK (the restore
// reads it where it lies), and "Disk", which sends its volumes to the disk
// folder storage WORK/dest (the restore fetches each volume first). Each is
// restored ROUNDS times (default 2) into a fresh folder below WORK, the
// local set also on one thread; the best time counts. Prints
// "local_seconds", "local_one_thread_seconds", "threads" (the workers of the
// other restores), "disk_seconds", "files", "bytes" and "peak_kb" (the peak
// resident memory of this process, the backup included); leaves the last
// restore of the local set in WORK/restored-local.
// Exits with 1 when a backup or restore does not end cleanly.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "backupset/DirInfo.h"
#include "backupset/RunNameTime.h"
#include "engine/tools/BenchSupport.h"
#include "engine/ArchiveWorkers.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/MemoryBlock.h"
#include "foundation/PeakMemory.h"

namespace {

// Restores every file of set into target; the seconds taken, or -1.
double TimeRestore(CDirInfo& set, const std::string& target, int* files)
{
    RemoveTree(target.c_str(), nullptr);
    int userData = 1;
    auto start = std::chrono::steady_clock::now();
    CBackedFilesList list;
    if (!LoadCatalogFiles(&set, list))
        return -1;
    CRestoreInfo info;
    info.AttachSet(&set);
    info.targetFolder = target.c_str();
    info.restoreTime = GetClockNameTime(GetTime64()) + 60;
    *files = 0;
    for (int i = 0; i < list.GetFileCount(); ++i)
        if (info.AddFileVersions(list.GetFile(i)))
            ++*files;
    int r = set.RunRestore(&info, &userData, bench::Callback);
    double seconds = bench::Seconds(start);
    info.ClearArchiveList();
    return r == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: bench_restore TREE WORK [LEVEL] [ROUNDS]\n");
        return 2;
    }
    std::string tree = GetAbsolutePath(argv[1]).GetText();
    std::string work = GetAbsolutePath(argv[2]).GetText();
    int level = argc > 3 ? atoi(argv[3]) : 6;
    int rounds = argc > 4 ? atoi(argv[4]) : 2;
    std::string dest = work + "/dest";
    if (!MakePath(dest.c_str())) {
        fprintf(stderr, "cannot make %s\n", dest.c_str());
        return 1;
    }
    setenv("HOME", work.c_str(), 1);
    int userData = 1;

    CDirInfo local;
    local.Desc = "Local";
    local.m_StorageInfo.storageType = STORAGE_NONE;
    local.ArxFileName = (work + "/Local.zip").c_str();
    local.IncFiles.Add(tree.c_str());
    local.CompressLevel = level;

    CDirInfo disk;
    disk.Desc = "Disk";
    disk.m_StorageInfo.storageType = STORAGE_DISK;
    disk.m_StorageInfo.cdFileName = (dest + "/").c_str();
    disk.ArxFileName = disk.GetLocalArchivePath();
    disk.IncFiles.Add(tree.c_str());
    disk.CompressLevel = level;

    if (CDirInfo::RunBackup(&local, 0, &userData, bench::Callback, 0) != 1 ||
        CDirInfo::RunBackup(&disk, 0, &userData, bench::Callback, 0) != 1) {
        fprintf(stderr, "backup failed\n");
        return 1;
    }

    double bestLocal = -1, bestDisk = -1, bestOne = -1;
    int files = 0;
    for (int round = 0; round < rounds; ++round) {
        // On one thread, then with every worker.
        SetArchiveWorkerCount(1);
        double t = TimeRestore(local, work + "/restored-local", &files);
        SetArchiveWorkerCount(0);
        if (t < 0) {
            fprintf(stderr, "restore of the local set failed (see %s)\n", local.GetLogFilePath().GetText());
            return 1;
        }
        if (bestOne < 0 || t < bestOne)
            bestOne = t;
        t = TimeRestore(local, work + "/restored-local", &files);
        if (t < 0) {
            fprintf(stderr, "restore of the local set failed (see %s)\n", local.GetLogFilePath().GetText());
            return 1;
        }
        if (bestLocal < 0 || t < bestLocal)
            bestLocal = t;
        t = TimeRestore(disk, work + "/restored-disk", &files);
        if (t < 0) {
            fprintf(stderr, "restore of the disk set failed (see %s)\n", disk.GetLogFilePath().GetText());
            return 1;
        }
        if (bestDisk < 0 || t < bestDisk)
            bestDisk = t;
    }
    RemoveTree((work + "/restored-disk").c_str(), nullptr);
    printf("local_seconds %.3f\n", bestLocal);
    printf("local_one_thread_seconds %.3f\n", bestOne);
    printf("threads %d\n", GetArchiveWorkerCount());
    printf("disk_seconds %.3f\n", bestDisk);
    printf("files %d\n", files);
    printf("bytes %lld\n", (long long)local.GetTotalBytes());
    printf("peak_kb %ld\n", PeakMemoryKb());
    return 0;
}
