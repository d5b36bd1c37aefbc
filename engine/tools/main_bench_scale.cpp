// bench_scale: one step of the scale benchmark (scripts/bench-scale), run in
// a process of its own so that each step's peak memory is its own.
//
//   bench_scale full TREE WORK          a full backup of TREE
//   bench_scale incremental TREE WORK   an incremental backup of TREE
//   bench_scale restore TREE WORK TARGET [FOLDER]
//                                       restores every file (or only those
//                                       below TREE/FOLDER) into TARGET
//
// WORK is the program's data folder (HOME) and holds the disk folder storage
// WORK/dest; the same WORK must be given to every step. Prints "seconds",
// "files" (files selected for a restore) and "peak_kb" (the process's peak
// resident memory); exits with 1 when the step does not end cleanly.
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backupset/DirInfo.h"
#include "backupset/RunNameTime.h"
#include "engine/tools/BenchSupport.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/PeakMemory.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: bench_scale full|incremental|restore TREE WORK [TARGET [FOLDER]]\n");
        return 2;
    }
    std::string step = argv[1];
    std::string tree = GetAbsolutePath(argv[2]).GetText();
    std::string work = GetAbsolutePath(argv[3]).GetText();
    CDirInfo set;
    if (!bench::PrepareDiskSet(set, "Scale", tree, work, 6))
        return 1;
    int userData = 1;
    int files = 0;
    int result = 0;
    auto start = std::chrono::steady_clock::now();
    double seconds = 0;

    if (step == "full" || step == "incremental") {
        if (step == "full")
            set.SaveToStore();
        else {
            bench::AgeLocalArchive(set);
            start = std::chrono::steady_clock::now();
        }
        result = CDirInfo::RunBackup(&set, step == "full" ? 0 : 1, &userData, bench::Callback, 0) == 1;
        seconds = bench::Seconds(start);
    } else if (step == "restore" && argc > 4) {
        std::string target = GetAbsolutePath(argv[4]).GetText();
        std::string prefix = argc > 5 ? tree + "/" + argv[5] + "/" : std::string();
        RemoveTree(target.c_str(), nullptr);
        CBackedFilesList list;
        if (LoadCatalogFiles(&set, list)) {
            CRestoreInfo info;
            info.AttachSet(&set);
            info.targetFolder = target.c_str();
            info.restoreTime = GetClockNameTime(GetTime64()) + 60;
            for (int i = 0; i < list.GetFileCount(); ++i) {
                CBackedUpFileInfo* file = list.GetFile(i);
                if (!prefix.empty() && strncmp(file->path, prefix.c_str(), prefix.size()) != 0)
                    continue;
                if (info.AddFileVersions(file))
                    ++files;
            }
            result = set.RunRestore(&info, &userData, bench::Callback) == 0;
            info.ClearArchiveList();
        }
        seconds = bench::Seconds(start);
    } else {
        fprintf(stderr, "unknown step %s\n", step.c_str());
        return 2;
    }
    printf("seconds %.3f\n", seconds);
    printf("files %d\n", files);
    printf("peak_kb %ld\n", PeakMemoryKb());
    if (!result) {
        fprintf(stderr, "%s did not end cleanly (see %s)\n", step.c_str(), set.GetLogFilePath().GetText());
        return 1;
    }
    return 0;
}
