// Leftovers of runs that ended abruptly.
#include "engine/RunLeftovers.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "backupset/Config.h"
#include "backupset/DirInfo.h"
#include "backupset/RunningSets.h"
#include "backupset/SetFolders.h"
#include "backupset/SmallDatabases.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"
#include "foundation/FdIO.h"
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
// record names, other than the catalogs kept beside queued volumes.
int RemoveUnqueuedFiles()
{
    std::set<std::string> queued;
    CSendQueueDatabase queue;
    for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext()) {
        if (record->GetSize() > QUEUE_FIELD_PATH) {
            queued.insert((const char*)record->GetAt(QUEUE_FIELD_PATH));
            KString catalog = GetQueuedCatalogPath(record->GetAt(QUEUE_FIELD_PATH));
            if (!catalog.IsEmpty())
                queued.insert((const char*)catalog);
        }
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

// The disk storage's copies in progress: "<prefix><6 characters>.dvtmp".
const char kStorageTempSuffix[] = ".dvtmp";
// A claim of a run name: "." + run + kClaimSuffix.
const char kClaimSuffix[] = ".claim";
// An older version's copy in progress: "dv_store_<6 characters>".
const char kOldStorageTempMask[] = "dv_store_??????";
// The bytes an older copy must hold to be taken for the start of a queued
// file: well past the zip header and the set's definition that every volume
// begins with, so that no other set's file can agree with it that far.
const int64_t kProvingBytes = 4096;

// "<set name>.<first 8 characters of the set's identity>.", or without the
// identity part while the set has none; "dv_store." without a set.
KString GetStorageTempPrefix(const CDirInfo* set)
{
    KString base;
    if (set)
        GetFileBaseName(base, set->ArxFileName);
    if (base.IsEmpty() && set)
        base = set->Desc;
    if (base.IsEmpty())
        return KString("dv_store.");
    KString prefix = base + ".";
    KString identity = set->GetSetIdentity(0);
    if (!identity.IsEmpty())
        prefix += identity.Left(8) + ".";
    return prefix;
}

// The folder of a disk storage destination (not a disc); empty for other
// storages.
KString GetDiskStorageFolder(const CDirInfo& set)
{
    const KString& destination = set.m_StorageInfo.cdFileName;
    if (set.m_StorageInfo.storageType != STORAGE_DISK || destination.Find('/') < 0 ||
        strncmp(destination, "CD:", 3) == 0)
        return KString();
    return GetFolderOfPath(destination);
}

// 1 when fd is the file that path names now.
int IsFileAtPath(int fd, const char* path)
{
    struct stat held, named;
    if (fstat(fd, &held) != 0 || lstat(path, &named) != 0)
        return 0;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? 1 : 0;
}

// Removes the regular file path unless a process holds a lock on it (a copy
// still being written): 1 removed.
int RemoveUnlockedFile(const char* path)
{
    CFd file(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.IsOpen())
        return 0;
    // A file system without flock cannot show a writer; the set's run lock
    // still keeps every run of the set on this computer out.
    if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return 0;
    struct stat st;
    if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !IsFileAtPath(file.Get(), path))
        return 0;
    return unlink(path) == 0 ? 1 : 0;
}

// 1 when the first length bytes of the files at a and b are equal (both at
// least that long).
int HaveSameStart(const char* a, const char* b, int64_t length)
{
    CFd fa(open(a, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    CFd fb(open(b, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fa.IsOpen() || !fb.IsOpen())
        return 0;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (int64_t done = 0; done < length;) {
        uint64_t piece = (uint64_t)std::min<int64_t>(length - done, (int64_t)ba.size());
        if (ReadFully(fa.Get(), ba.data(), piece) != (int64_t)piece ||
            ReadFully(fb.Get(), bb.data(), piece) != (int64_t)piece || memcmp(ba.data(), bb.data(), piece) != 0)
            return 0;
        done += (int64_t)piece;
    }
    return 1;
}

// 1 when leftover, a whole regular file of at least kProvingBytes, is the
// start of a file that the set has in the send queue: a copy of it that an
// older version's run of the set began.
int IsStartOfQueuedFile(const CDirInfo& set, const char* leftover)
{
    struct stat st;
    if (lstat(leftover, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kProvingBytes)
        return 0;
    CSendQueueDatabase queue;
    for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext()) {
        if (record->GetSize() <= QUEUE_FIELD_PATH || !set.IsSameSet(record->GetAt(QUEUE_FIELD_SET)))
            continue;
        const KString& queued = record->GetAt(QUEUE_FIELD_PATH);
        if (GetFileSize64(queued) >= (int64_t)st.st_size && HaveSameStart(leftover, queued, (int64_t)st.st_size))
            return 1;
    }
    return 0;
}

// 1 when name matches mask as the listing matches it (CFileSearcher).
bool MatchesMask(const KString& mask, const char* name)
{
    return fnmatch(mask, name, FNM_PATHNAME) == 0;
}

// Copies of the set's killed runs in the folder of its disk storage, and
// claims of run names they left there: those that record the set's
// identity (a set of the same name of another user or computer records
// another, and may be running now). The folder is listed once.
int RemoveStorageTemps(const CDirInfo& set)
{
    KString folder = GetDiskStorageFolder(set);
    if (folder.IsEmpty())
        return 0;
    const KString tempMask = EscapeFileMaskText(GetStorageTempPrefix(&set)) + "??????" + kStorageTempSuffix;
    KString base;
    GetFileBaseName(base, set.ArxFileName);
    const KString mine = set.GetSetIdentity(0);
    // No claim is the set's while it has no name or identity.
    const KString claimMask =
        base.IsEmpty() || mine.IsEmpty() ? KString() : "." + EscapeFileMaskText(base) + "_*" + kClaimSuffix;
    KStringArray masks;
    masks.Add(tempMask);
    masks.Add(kOldStorageTempMask);
    if (!claimMask.IsEmpty())
        masks.Add(claimMask);
    KStringArray files;
    FindFilesMasks(folder, &masks, &files, FIND_FILES | FIND_CLEAR_OUTPUT);
    int removed = 0;
    for (int i = 0; i < files.GetSize(); i++) {
        const KString path = folder + files[i];
        if (MatchesMask(tempMask, files[i])) {
            removed += RemoveUnlockedFile(path);
        } else if (MatchesMask(kOldStorageTempMask, files[i])) {
            // The older name says nothing of its set, and the folder may be
            // shared by other sets, users and computers: only the bytes can
            // tell.
            if (IsStartOfQueuedFile(set, path))
                removed += RemoveUnlockedFile(path);
        } else if (!claimMask.IsEmpty() && MatchesMask(claimMask, files[i])) {
            if (ReadRunNameClaimIdentity(path) == mine && unlink(path) == 0)
                removed++;
        }
    }
    return removed;
}

}  // namespace

int RemoveRunLeftovers(CDirInfo& set)
{
    int removed = RemoveLeftoverTempFolders();
    removed += RemoveLocalArchiveTemps(set);
    removed += RemoveStorageTemps(set);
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

int OpenStorageTempFile(const CDirInfo* set, const char* folder, KString* path)
{
    const std::string pattern =
        std::string(folder ? folder : "") + (const char*)GetStorageTempPrefix(set) + "XXXXXX" + kStorageTempSuffix;
    for (int attempt = 0; attempt < 10; attempt++) {
        std::string name = pattern;
        CFd made(mkostemps(&name[0], (int)sizeof kStorageTempSuffix - 1, O_CLOEXEC));
        if (!made.IsOpen())
            return -1;
        // Another process locks a copy of this shape only to remove it.
        if (flock(made.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            continue;
        // A next run of the set elsewhere that found the name before it was
        // locked has removed it: then another name.
        if (!IsFileAtPath(made.Get(), name.c_str()))
            continue;
        *path = name.c_str();
        return made.Release();
    }
    errno = EEXIST;
    return -1;
}

KString GetRunNameClaimPath(const char* folder, const char* run)
{
    return KString(folder ? folder : "") + "." + (run ? run : "") + kClaimSuffix;
}

KString ReadRunNameClaimIdentity(const char* path)
{
    CFd file(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.IsOpen())
        return KString();
    char buffer[256];
    int64_t got = ReadFully(file.Get(), buffer, sizeof buffer - 1);
    if (got <= 0)
        return KString();
    const std::string text(buffer, (size_t)got);
    const std::string key = std::string(g_SetIdentityKey) + "=";
    const size_t end = text.find('\n');
    if (text.compare(0, key.size(), key) != 0 || end == std::string::npos)
        return KString();
    return KString(text.substr(key.size(), end - key.size()).c_str());
}
