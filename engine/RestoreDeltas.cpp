// The delta chains at the end of a restore: each restored file's deltas,
// checked link by link and applied, merged into one where they can be.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/MergePatch.h"
#include "engine/Patch.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/SetLog.h"
#include "foundation/Compression.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/SparseWriter.h"
#include "foundation/TextIds.h"

namespace {

// The path that reaches the very file open as fd, whatever happens to its
// name meanwhile.
KString DescriptorPath(int fd)
{
    KString path;
    path.Format("/proc/self/fd/%d", fd);
    return path;
}

// The restored file name in the folder open as at, open for reading, never
// through a link put in its place: its descriptor, or -1 with errno.
int OpenRestoredFile(int at, const char* name)
{
    CFd fd(openat(at, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.IsOpen())
        return -1;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return fd.Release();
}

// A new temporary beside name in the folder open as at (tempName its name
// there), noted for removal by its folder's path (that of path, the file's
// path) should the process end before it: its descriptor, or -1 with errno.
int CreateTempBeside(int at, const char* name, const char* path, KString& tempName)
{
    int fd = CreateTempFileAt(at, name, tempName);
    const char* slash = strrchr(path, '/');
    if (fd >= 0 && slash) {
        KString noted;
        noted.AssignBytes((int)(slash - path + 1), path);
        noted += tempName;
        NoteTempFileOutside(noted);
    }
    return fd;
}

// Gives the file open as fd the access and modification times of from.
void CopyTimesTo(const struct stat& from, int fd)
{
    struct timespec times[2];
    times[0].tv_sec = from.st_atime;
    times[0].tv_nsec = 0;
    times[1].tv_sec = from.st_mtime;
    times[1].tv_nsec = 0;
    futimens(fd, times);
}

// Whether a and b are one file.
bool IsSameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Replaces the file name in the folder open as at, the very file open as
// previousFd, by the finished temporary tempName there (open as tempFd),
// keeping the file's owner. The mode and times are those of timesFrom (the
// newest delta applied, written with its version's mode less the
// set-user-ID and set-group-ID bits, which the restore gives at its end), or
// without it the file's. A file with further hard links is rewritten in
// place, so every name of it sees the new content. A name that no longer
// holds previousFd's file is left alone. Owner, mode and times go through
// descriptors, names are taken in the folder at: nothing is done through a
// link put in the way. 1, or 0 with errno; the temporary is gone either way.
int ReplaceFileKeepingLinks(int at, const char* name, int previousFd, int tempFd, const char* tempName,
                            const char* timesFrom)
{
    struct stat st, previous;
    int e = 0;
    if (fstat(previousFd, &previous) != 0 || fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode) || !IsSameFile(st, previous))
        e = EINVAL;
    if (e != 0) {
        unlinkat(at, tempName, 0);
        errno = e;
        return 0;
    }
    struct stat from;
    const int haveFrom = timesFrom && lstat(timesFrom, &from) == 0;
    const mode_t mode = haveFrom ? (from.st_mode & 0777) : (st.st_mode & 07777);
    if (st.st_nlink <= 1) {
        // Only a privileged restore can keep the owner; others keep their own.
        (void)!fchown(tempFd, st.st_uid, st.st_gid);
        fchmod(tempFd, mode);
        if (haveFrom)
            CopyTimesTo(from, tempFd);
        if (renameat(at, tempName, at, name) != 0) {
            e = errno;
            unlinkat(at, tempName, 0);
            errno = e;
            return 0;
        }
        return 1;
    }
    // The name is opened again for writing: what is written is the file
    // the delta was applied to, or nothing.
    CFd out(openat(at, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    int ok = out.IsOpen() && fstat(out.Get(), &opened) == 0;
    if (ok && !IsSameFile(opened, previous)) {
        ok = 0;
        errno = EINVAL;
    }
    ok = ok && ftruncate(out.Get(), 0) == 0 && lseek(tempFd, 0, SEEK_SET) == 0;
    std::unique_ptr<char[]> buffer(new char[kAppendPiece]);
    CSparseWriter sparse(out.Get());
    while (ok) {
        ssize_t n = ReadSome(tempFd, buffer.get(), kAppendPiece);
        if (n < 0)
            ok = 0;
        else if (n == 0) {
            ok = sparse.Finish() ? 1 : 0;
            break;
        } else if (!sparse.Write(buffer.get(), (uint64_t)n))
            ok = 0;
    }
    e = errno;
    if (ok && haveFrom) {
        fchmod(out.Get(), mode);
        CopyTimesTo(from, out.Get());
    }
    if (!out.Close() && ok) {
        ok = 0;
        e = errno;
    }
    unlinkat(at, tempName, 0);
    errno = ok ? 0 : e;
    return ok;
}

// Makes the restored file name in the folder open as at (path its path)
// the file that apply (given the file as it is and the path of a new
// temporary beside it) writes, when apply says PATCH_RESULT_APPLIED; the
// mode and times as ReplaceFileKeepingLinks gives them. 1, or 0 with the
// file as it was.
template <class Apply>
int RewriteRestoredFile(int at, const char* name, const char* path, const char* timesFrom, Apply apply)
{
    // The delta reads the restored file and writes the temporary through
    // their descriptors, never through a link put in the place of either.
    CFd previousFd(OpenRestoredFile(at, name));
    if (!previousFd.IsOpen())
        return 0;
    KString tempName;
    CFd tempFd(CreateTempBeside(at, name, path, tempName));
    if (!tempFd.IsOpen())
        return 0;
    int r;
    {
        CPatchPreviousVersionNormalFile previous(DescriptorPath(previousFd.Get()));
        r = apply(&previous, DescriptorPath(tempFd.Get()));
    }
    if (r != PATCH_RESULT_APPLIED) {
        unlinkat(at, tempName, 0);
        return 0;
    }
    return ReplaceFileKeepingLinks(at, name, previousFd.Get(), tempFd.Get(), tempName, timesFrom);
}

}  // namespace

int CRestoreInfo::ApplyPatchFile(int at, const char* name, const char* path, uint32_t* crc, const char* patchFile,
                                 const char* timesFrom)
{
    CPatchFileHeader header;
    {
        CPatchAPIFile file;
        if (!file.Open(patchFile, 1) || !file.ReadHeader(&header))
            return 0;
        file.Close();
    }
    if (header.oldCrc != *crc)
        return 0;
    auto apply = [patchFile](CPatchPreviousVersionNormalFile* previous, const KString& temp) {
        CPatch patch;
        return patch.Apply(previous, patchFile, temp);
    };
    if (!RewriteRestoredFile(at, name, path, timesFrom, apply))
        return 0;
    *crc = header.newCrc;
    return 1;
}

// Orders one file's delta files by the archives they came from, checks the
// CRC-32 links from the restored file on, and applies them: merged into one
// delta when there are several, one by one when the merged delta does not
// check out. Files that cannot be applied go to failed.
int CRestoreInfo::ApplyChain(CRestoredPatchesInfo* entry, CFileLinkInfo* base, int at, const char* name,
                             KStringArray& failed)
{
    const int count = entry->files.GetSize();
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [entry](int a, int b) {
        if (entry->order[a] != entry->order[b])
            return entry->order[a] < entry->order[b];
        return strcmp(entry->files[a], entry->files[b]) < 0;
    });
    KStringArray sorted;
    std::vector<CPatchFileHeader> headers;
    for (int i : order) {
        CPatchFileHeader header;
        CPatchAPIFile file;
        if (!file.Open(entry->files[i], 1) || !file.ReadHeader(&header)) {
            failed.Add(entry->files[i]);
            continue;
        }
        file.Close();
        sorted.Add(entry->files[i]);
        headers.push_back(header);
    }
    uint32_t crc = (uint32_t)base->number;
    if (!headers.empty() && headers[0].oldCrc != crc) {
        // The recorded CRC-32 may not match the file as it stands; its real
        // one decides.
        uint32_t real = 0;
        CFd current(OpenRestoredFile(at, name));
        if (current.IsOpen() && GetFileCrc32(DescriptorPath(current.Get()), &real))
            crc = real;
    }
    // The chain: the deltas in archive order as long as each one starts
    // from the version the one before it made.
    KStringArray chain;
    uint32_t next = crc;
    int i = 0;
    for (; i < sorted.GetSize(); ++i) {
        if (headers[i].oldCrc != next)
            break;
        chain.Add(sorted[i]);
        next = headers[i].newCrc;
    }
    for (; i < sorted.GetSize(); ++i)
        failed.Add(sorted[i]);

    int applied = 0;
    if (chain.GetSize() > 1) {
        CMergePatchFilesAPI merger;
        CPatchFileHeader header;
        CPatchBlockList list;
        if (merger.Merge(chain, &header, &list) == PATCH_RESULT_MERGED && header.oldCrc == crc &&
            header.newCrc == next) {
            auto apply = [&header, &list](CPatchPreviousVersionNormalFile* previous, const KString& temp) {
                CPatch patch;
                return patch.ApplyBlocks(previous, temp, header, &list);
            };
            if (RewriteRestoredFile(at, name, base->target, chain[chain.GetSize() - 1], apply)) {
                crc = header.newCrc;
                applied = chain.GetSize();
            }
        }
    }
    if (applied == 0) {
        // One delta at a time, each result checked against its header.
        for (; applied < chain.GetSize(); ++applied) {
            if (!ApplyPatchFile(at, name, base->target, &crc, chain[applied], chain[applied]))
                break;
        }
        for (int k = applied; k < chain.GetSize(); ++k)
            failed.Add(chain[k]);
    }
    for (int k = 0; k < applied; ++k)
        RemoveFile(chain[k]);
    {
        CAutoLock hold(stateLock);
        base->number = (int32_t)crc;
    }
    return applied;
}

int CRestoreInfo::ApplyRestoredPatches()
{
    std::vector<CRestoredPatchesInfo*> entries;
    {
        CAutoLock hold(stateLock);
        for (CRestoredPatchesInfo* info = patches.GetFirst(); info; info = patches.GetNext())
            entries.push_back(info);
    }
    for (CRestoredPatchesInfo* entry : entries) {
        CFileLinkInfo* base;
        {
            CAutoLock hold(stateLock);
            base = restoredFiles.FindByName(entry->name);
        }
        // The file and its deltas beside it are reached through their
        // opened folder, whatever the length of the path. One that cannot be
        // reached (a folder on its path replaced meanwhile) is left as it
        // is and named: nothing is done to it by its path.
        std::vector<std::shared_ptr<CFd>> keep((size_t)entry->files.GetSize() + 1);
        int unreached = 0, unreachedError = 0;
        for (int i = 0; i < entry->files.GetSize(); ++i) {
            const KString reachable = ReachablePath(entry->files[i], &keep[(size_t)i + 1]);
            if (reachable.IsEmpty()) {
                ++unreached;
                unreachedError = errno;
                entry->files.SetAt(i, KString());
            } else {
                entry->files.SetAt(i, reachable);
            }
        }
        int at = -1;
        KString name;
        struct stat st;
        if (base && !unreached && !ReachTarget(base->target, &at, &name, &keep[0])) {
            unreached = 1;
            unreachedError = errno;
        }
        if (!base || unreached || fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            if (base && unreached) {
                if (unreachedError == ELOOP || unreachedError == ENOTDIR)
                    NoteEntryReplaced(base->target);
                else
                    set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_DELTA_FAILED, base->target));
            }
            for (int i = 0; i < entry->files.GetSize(); ++i) {
                if (!entry->files[i].IsEmpty())
                    RemoveFile(entry->files[i]);
            }
            continue;
        }
        KStringArray failed;
        ApplyChain(entry, base, at, name, failed);
        for (int i = 0; i < failed.GetSize(); ++i) {
            set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_DELTA_FAILED, base->target));
            KStringArray lines;
            lines.Add(GetFileNamePart(failed[i]));
            set->WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &lines);
            RemoveFile(failed[i]);
        }
    }
    CAutoLock hold(stateLock);
    patches.Clear();
    return 1;
}
