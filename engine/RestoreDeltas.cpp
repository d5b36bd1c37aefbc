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

// The restored file written (its name in its opened folder) open for
// reading, never through a link put in its place: its descriptor, or -1
// with errno.
int OpenRestoredFile(const char* written)
{
    CFd fd(open(written, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.IsOpen())
        return -1;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return fd.Release();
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

// Replaces target by the finished file temp (open as tempFd), keeping the
// target's owner. The mode and times are those of timesFrom (the newest
// delta applied, written with its version's mode less the set-user-ID and
// set-group-ID bits, which the restore gives at its end), or without it the
// target's. A target with further hard links is rewritten in place, so every
// name of the file sees the new content. Owner, mode and times go through
// descriptors, the names are taken in their opened folder: nothing is done
// through a link put in the way. 1, or 0 with errno (temp removed).
int ReplaceFileKeepingLinks(int tempFd, const char* temp, const char* target, const char* timesFrom)
{
    struct stat st;
    if (lstat(target, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = errno ? errno : EINVAL;
        unlink(temp);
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
        if (rename(temp, target) != 0) {
            int e = errno;
            unlink(temp);
            errno = e;
            return 0;
        }
        return 1;
    }
    CFd out(open(target, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    int ok = out.IsOpen() && lseek(tempFd, 0, SEEK_SET) == 0;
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
    int e = errno;
    if (ok && haveFrom) {
        fchmod(out.Get(), mode);
        CopyTimesTo(from, out.Get());
    }
    if (!out.Close() && ok) {
        ok = 0;
        e = errno;
    }
    unlink(temp);
    errno = ok ? 0 : e;
    return ok;
}

}  // namespace

int CRestoreInfo::ApplyPatchFile(const char* targetPath, uint32_t* crc, const char* patchFile, const char* timesFrom)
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
    // The delta reads the restored file and writes the temporary through
    // their descriptors, never through a link put in the place of either.
    CFd previousFd(OpenRestoredFile(targetPath));
    if (!previousFd.IsOpen())
        return 0;
    KString temp;
    CFd tempFd(CreateTempFileBeside(targetPath, temp));
    if (!tempFd.IsOpen())
        return 0;
    NoteTempFileOutside(temp);
    int r;
    {
        CPatchPreviousVersionNormalFile previous(DescriptorPath(previousFd.Get()));
        CPatch patch;
        r = patch.Apply(&previous, patchFile, DescriptorPath(tempFd.Get()));
    }
    if (r != PATCH_RESULT_APPLIED || !ReplaceFileKeepingLinks(tempFd.Get(), temp, targetPath, timesFrom)) {
        RemoveFile(temp);
        return 0;
    }
    *crc = header.newCrc;
    return 1;
}

// Orders one file's delta files by the archives they came from, checks the
// CRC-32 links from the restored file on, and applies them: merged into one
// delta when there are several, one by one when the merged delta does not
// check out. Files that cannot be applied go to failed.
int CRestoreInfo::ApplyChain(CRestoredPatchesInfo* entry, CFileLinkInfo* base, const char* written,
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
        CFd current(OpenRestoredFile(written));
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
            KString temp;
            CFd previousFd(OpenRestoredFile(written));
            CFd tempFd(previousFd.IsOpen() ? CreateTempFileBeside(written, temp) : -1);
            if (tempFd.IsOpen()) {
                NoteTempFileOutside(temp);
                int r;
                {
                    CPatchPreviousVersionNormalFile previous(DescriptorPath(previousFd.Get()));
                    CPatch patch;
                    r = patch.ApplyBlocks(&previous, DescriptorPath(tempFd.Get()), header, &list);
                }
                if (r == PATCH_RESULT_APPLIED &&
                    ReplaceFileKeepingLinks(tempFd.Get(), temp, written, chain[chain.GetSize() - 1])) {
                    crc = header.newCrc;
                    applied = chain.GetSize();
                } else {
                    RemoveFile(temp);
                }
            }
        }
    }
    if (applied == 0) {
        // One delta at a time, each result checked against its header.
        for (; applied < chain.GetSize(); ++applied) {
            if (!ApplyPatchFile(written, &crc, chain[applied], chain[applied]))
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
        // A file whose path is longer than PATH_MAX and its deltas beside it
        // are reached through their opened folder.
        std::vector<std::shared_ptr<CFd>> keep((size_t)entry->files.GetSize() + 1);
        for (int i = 0; i < entry->files.GetSize(); ++i) {
            const KString reachable = ReachablePath(entry->files[i], &keep[(size_t)i + 1]);
            if (!reachable.IsEmpty())
                entry->files.SetAt(i, reachable);
        }
        const KString written = base ? ReachablePath(base->target, &keep[0]) : KString();
        struct stat st;
        if (!base || written.IsEmpty() || lstat(written, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (base && written.IsEmpty())
                set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_DELTA_FAILED, base->target));
            for (int i = 0; i < entry->files.GetSize(); ++i)
                RemoveFile(entry->files[i]);
            continue;
        }
        KStringArray failed;
        ApplyChain(entry, base, written, failed);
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
