// Continuation pieces that wait on disk for their file: appended once the
// file they continue is restored (or being assembled).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/SetLog.h"
#include "foundation/ByteOrder.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/SparseWriter.h"
#include "foundation/TextIds.h"

// Appends waiting pieces to their files. ApplyContinuationPieces goes through the waiting entries
// and hands each piece to ApplyContinuationPiece, which passes it on to a running assembly or
// appends it directly to a restored file. The result steers the loop: 1 means appended, 0 not
// applicable yet, so the piece stays, and -1 failed, so it is dropped. ReadContinuationHead
// supplies the offset at which a piece belongs. The lists of patches, assemblies and restored
// files are looked up under stateLock, but file data is copied without it.
int ReadContinuationHead(const unsigned char* head, uint64_t* offset)
{
    // The low half of the first eight bytes is the first mark and the high half the second; the
    // next eight bytes are the offset, so head must hold at least 16 bytes.
    uint64_t magic = GetLittleEndian64(head), at = GetLittleEndian64(head + 8);
    if ((uint32_t)magic != CONTINUATION_MAGIC_1 || (uint32_t)(magic >> 32) != CONTINUATION_MAGIC_2)
        return 0;
    *offset = at;
    return 1;
}

void CRestoreInfo::ApplyContinuationPieces(const char* onlyName)
{
    // The entries are collected first so that the lock is not held while pieces are appended,
    // which takes it again.
    std::vector<CRestoredPatchesInfo*> entries;
    {
        CAutoLock hold(stateLock);
        if (onlyName) {
            CRestoredPatchesInfo* info = patches.Find(onlyName);
            if (info)
                entries.push_back(info);
        } else {
            for (CRestoredPatchesInfo* info = patches.GetFirst(); info; info = patches.GetNext())
                entries.push_back(info);
        }
    }
    for (CRestoredPatchesInfo* info : entries) {
        int removed;
        // Pieces may be listed out of order. With a file of 100 bytes and pieces at offsets 150
        // and 100, the first pass skips the one at 150 and appends the 50 bytes at 100; the second
        // pass then finds a size of 150 and appends the other. A pass that removes nothing ends
        // the loop.
        do {
            removed = 0;
            for (int i = 0; i < info->files.GetSize(); ++i) {
                std::shared_ptr<CFd> keep;
                KString file = ReachablePath(info->files[i], &keep);
                // A piece whose folder cannot be reached (a link in the
                // way) leaves its file short: that is said, not passed over.
                if (file.IsEmpty()) {
                    set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_PIECE_FAILED, info->files[i]));
                    set->WriteLogById(LOG_TAG_ERROR, TXT_RESTORE_FILE_INCOMPLETE);
                }
                // A piece that is no longer on disk counts as failed, so it leaves the list
                // instead of waiting forever.
                int r = !file.IsEmpty() && FileExists(file) ? ApplyContinuationPiece(info->name, file) : -1;
                if (r != 0) {
                    if (r < 0 && !file.IsEmpty())
                        RemoveFile(file);
                    CAutoLock hold(stateLock);
                    info->files.RemoveAt(i);
                    // files and order run in parallel and must lose the same index; stepping i
                    // back keeps the piece that moves up from being skipped.
                    info->order.erase(info->order.begin() + i);
                    --i;
                    ++removed;
                }
            }
        } while (removed > 0);
        if (info->files.GetSize() == 0) {
            CAutoLock hold(stateLock);
            patches.RemoveEntry(info);
        }
    }
}

int CRestoreInfo::ApplyContinuationPiece(const char* name, const char* pieceFile)
{
    int assembling;
    {
        CAutoLock hold(stateLock);
        // Assemblies are asked first, because a file enters restoredFiles only once its last piece
        // is committed.
        assembling = m_Assemblies.count(std::string(name)) > 0;
    }
    if (assembling)
        return ApplyPieceToAssembly(name, pieceFile);
    CFileLinkInfo* restored;
    {
        CAutoLock hold(stateLock);
        restored = restoredFiles.FindByName(name);
    }
    if (!restored)
        return 0;
    std::shared_ptr<CFd> keep;
    const KString target = ReachablePath(restored->target, &keep);
    CFd in(open(pieceFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.IsOpen())
        return 0;
    unsigned char head[CONTINUATION_HEAD_SIZE];
    uint64_t offset = 0;
    struct stat pieceStat, fileStat;
    if (read(in.Get(), head, sizeof head) != (ssize_t)sizeof head || !ReadContinuationHead(head, &offset) ||
        fstat(in.Get(), &pieceStat) != 0 || target.IsEmpty())
        return 0;
    // What is looked at is what is appended to and given its time.
    CFd out(open(target, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    // The file must be a regular one with the piece's modification time in whole seconds, and must
    // end exactly at the piece's offset. Otherwise nothing is written and the piece keeps waiting.
    if (!out.IsOpen() || fstat(out.Get(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode) ||
        pieceStat.st_mtime != fileStat.st_mtime || offset != (uint64_t)fileStat.st_size ||
        lseek(out.Get(), 0, SEEK_END) != (off_t)offset)
        return 0;
    // The stored value is the CRC of the file so far; crc32 continues from it, so only the new
    // bytes need reading. The head was read before and is not counted.
    uint32_t crc = (uint32_t)restored->number;
    std::unique_ptr<char[]> buffer(new char[kAppendPiece]);
    int ok = 1;
    CSparseWriter sparse(out.Get());
    for (;;) {
        ssize_t n = ReadSome(in.Get(), buffer.get(), kAppendPiece);
        if (n < 0) {
            ok = 0;
            break;
        }
        if (n == 0) {
            ok = sparse.Finish() ? 1 : 0;
            break;
        }
        if (!sparse.Write(buffer.get(), (uint64_t)n)) {
            ok = 0;
            break;
        }
        crc = (uint32_t)crc32(crc, (const Bytef*)buffer.get(), (uInt)n);
    }
    if (!ok) {
        (void)!ftruncate(out.Get(), (off_t)offset);
    } else {
        // Writing changed the modification time. It is set back after the last write, since the
        // next piece is accepted only if its time equals the file's.
        struct timespec times[2];
        times[0].tv_sec = pieceStat.st_atime;
        times[1].tv_sec = pieceStat.st_mtime;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        futimens(out.Get(), times);
    }
    // Some file systems report a failed write only at close, so the result counts before the piece
    // is deleted.
    if (!out.Close())
        ok = 0;
    if (!ok) {
        set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_PIECE_FAILED, pieceFile));
        set->WriteLogById(LOG_TAG_ERROR, TXT_RESTORE_FILE_INCOMPLETE);
        return -1;
    }
    RemoveFile(pieceFile);
    CAutoLock hold(stateLock);
    // Stored only after success, so that the next piece continues from a CRC that covers this one.
    restored->number = (int32_t)crc;
    return 1;
}
