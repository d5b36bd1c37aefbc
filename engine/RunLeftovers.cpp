// Leftovers of runs that ended abruptly.
#include "engine/RunLeftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "backupset/Config.h"
#include "backupset/DirInfo.h"
#include "backupset/RunningSets.h"
#include "backupset/SetFolders.h"
#include "backupset/SmallDatabases.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"
#include "foundation/FdOwner.h"
#include "foundation/KStringArray.h"

namespace {

// The descriptor of "locks/backup-runs.lock", held shared from this
// process's first backup run on; -1 before.
int g_RunsLockFd = -1;

// Takes the runs lock exclusively when no other process holds it, for the
// look at the queue folder: 1 held exclusively, 0 not (another backup run
// of the user is alive, or the lock file cannot be had).
int TryRunsLockAlone()
{
    if (g_RunsLockFd < 0) {
        KString path = GetDataFilePath("locks/backup-runs.lock");
        MakeFolderOfPath(path);
        g_RunsLockFd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (g_RunsLockFd < 0)
            return 0;
    }
    return flock(g_RunsLockFd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
}

// Back to the shared hold that every backup run keeps.
void HoldRunsLockShared()
{
    if (g_RunsLockFd >= 0)
        flock(g_RunsLockFd, LOCK_SH);
}

// Files of the queue folder made by the program ("dv_*") that no queue
// record names.
int RemoveUnqueuedFiles()
{
    std::set<std::string> queued;
    CSendQueueDatabase queue;
    for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext()) {
        if (record->GetSize() > QUEUE_FIELD_PATH)
            queued.insert((const char*)record->GetAt(QUEUE_FIELD_PATH));
    }
    KStringArray files;
    FindFiles(GetQueueFolder(), "dv_*", &files, FIND_FILES | FIND_FULL_PATHS | FIND_CLEAR_OUTPUT);
    int removed = 0;
    for (int i = 0; i < files.GetSize(); i++) {
        if (queued.count((const char*)files[i]) == 0 && RemoveFile(files[i]))
            removed++;
    }
    return removed;
}

// Half-written local archives of the set beside its archive.
int RemoveLocalArchiveTemps(const CDirInfo& set)
{
    if (set.ArxFileName.IsEmpty())
        return 0;
    KString mask = EscapeFileMaskText(GetFileNamePart(set.ArxFileName)) + ".??????.tmp";
    KStringArray files;
    FindFiles(GetFolderOfPath(set.ArxFileName), mask, &files, FIND_FILES | FIND_FULL_PATHS | FIND_CLEAR_OUTPUT);
    int removed = 0;
    for (int i = 0; i < files.GetSize(); i++) {
        if (RemoveFile(files[i]))
            removed++;
    }
    return removed;
}

}  // namespace

int RemoveRunLeftovers(CDirInfo& set)
{
    int removed = RemoveLeftoverTempFolders();
    removed += RemoveLocalArchiveTemps(set);
    // Only this run of this process, and no backup run of another process.
    if (TryRunsLockAlone() && GetRunningSetCount() == 1)
        removed += RemoveUnqueuedFiles();
    HoldRunsLockShared();
    return removed;
}

KString MakeLocalArchiveTempPath(const char* archivePath)
{
    std::string pattern = std::string(archivePath ? archivePath : "") + ".XXXXXX.tmp";
    CFd made(mkostemps(&pattern[0], 4, O_CLOEXEC));
    if (!made.IsOpen())
        return KString();
    return KString(pattern.c_str());
}
