// Pieces the engine's benchmark tools share: an unattended front end, a
// stopwatch, and a set that backs a tree up to a disk folder storage inside
// the benchmark's work folder. Single-threaded tools only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "backupset/DirInfo.h"
#include "backupset/StatusCallback.h"
#include "engine/RestoreInfo.h"
#include "foundation/FileUtils.h"

namespace bench {

// Every run goes on, queued archives are sent, a missing medium is not
// waited for, restored files overwrite what is in the target.
inline int Callback(const void* userData, int kind, intptr_t value)
{
    (void)userData;
    (void)value;
    switch (kind) {
    case STATUS_POLL:
    case STATUS_QUEUED_ARCHIVES:
        return 1;
    case STATUS_NEXT_MEDIUM:
        return STATUS_ANSWER_GIVE_UP;
    case STATUS_TARGET_EXISTS:
        return RESTORE_ANSWER_WRITE;
    default:
        return 0;
    }
}

inline double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Makes WORK the data folder (HOME) and WORK/dest the storage folder, and
// describes set: name, the tree to include, the compression level. Returns
// 0, with a message, when the storage folder cannot be made.
inline int PrepareDiskSet(CDirInfo& set, const char* name, const std::string& tree, const std::string& work,
                          int level)
{
    std::string dest = work + "/dest";
    if (!MakePath(dest.c_str())) {
        fprintf(stderr, "cannot make %s\n", dest.c_str());
        return 0;
    }
    setenv("HOME", work.c_str(), 1);
    set.Desc = name;
    set.m_StorageInfo.storageType = STORAGE_DISK;
    set.m_StorageInfo.cdFileName = (dest + "/").c_str();
    set.ArxFileName = set.GetLocalArchivePath();
    set.IncFiles.Add(tree.c_str());
    set.CompressLevel = level;
    return 1;
}

// A run waits for an archive written a moment ago to settle; that wait is
// not what a benchmark measures, so the set's local archive is aged.
inline void AgeLocalArchive(CDirInfo& set)
{
    struct stat st;
    std::string archive = set.GetLocalArchivePath().GetText();
    if (stat(archive.c_str(), &st) == 0) {
        struct utimbuf t = {st.st_atime, st.st_mtime - 120};
        utime(archive.c_str(), &t);
    }
}

}  // namespace bench
