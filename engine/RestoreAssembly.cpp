// Files split across volumes, assembled from their pieces under a temporary
// name until the last piece is in.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/FileUnderConstruction.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/SetLog.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/SparseWriter.h"
#include "foundation/TextIds.h"

// Assembles a file from its pieces: StartAssembly registers the new temporary under the requested
// name, ApplyPieceToAssembly appends a waiting piece, and AddAssembledPiece counts it and either
// suspends the temporary or commits it under its real name. The map m_Assemblies is shared under
// stateLock, while reading, writing and committing happen outside the lock. A busy flag, set by
// ClaimAssembly, keeps a second claim off an entry in the meantime. AbandonIncompleteFiles clears
// out what is left at the end.
int CRestoreInfo::GetExpectedPieces(const char* entryName) const
{
    // Keys are looked up without leading slashes, so "/a/b" finds "a/b"; a name that is not in the
    // map gives 0.
    while (*entryName == '/')
        ++entryName;
    auto it = m_ExpectedPieces.find(entryName);
    return it == m_ExpectedPieces.end() ? 0 : it->second;
}

void CRestoreInfo::RemoveAssemblyTemp(const CAssembly& assembly)
{
    if (assembly.folder && !assembly.tempName.IsEmpty())
        CFileUnderConstruction::RemoveSuspendedAt(assembly.folder->Get(), assembly.tempName);
}

void CRestoreInfo::StartAssembly(const char* requested)
{
    // The old entry is copied out under the lock and its temporary is removed after the lock is
    // released. A name met for the first time yields an entry without folder or temporary name,
    // for which RemoveAssemblyTemp does nothing.
    CAssembly replaced;
    {
        CAutoLock hold(stateLock);
        CAssembly& slot = m_Assemblies[requested];
        replaced = slot;
        slot = m_NewAssembly;
    }
    // The same file met again starts afresh.
    RemoveAssemblyTemp(replaced);
    m_NewAssembly = CAssembly();
    m_LastPending = 0;
}

int CRestoreInfo::ClaimAssembly(const std::string& key, int64_t time, CAssembly* copy)
{
    CAutoLock hold(stateLock);
    auto it = m_Assemblies.find(key);
    // The time must match as well as the name, so a piece of another version of the file is
    // refused. The 0 leaves the piece waiting.
    if (it == m_Assemblies.end() || it->second.busy || it->second.time != time)
        return 0;
    it->second.busy = 1;
    *copy = it->second;
    return 1;
}

void CRestoreInfo::ReleaseAssembly(const std::string& key)
{
    CAutoLock hold(stateLock);
    auto it = m_Assemblies.find(key);
    if (it != m_Assemblies.end())
        it->second.busy = 0;
}

int CRestoreInfo::AddAssembledPiece(const std::string& key, CFileUnderConstruction& file, uint64_t added,
                                    uint32_t crc)
{
    CAssembly done;
    int complete = 0;
    {
        CAutoLock hold(stateLock);
        auto it = m_Assemblies.find(key);
        if (it == m_Assemblies.end()) {
            file.Abandon();
            errno = ENOENT;
            return 0;
        }
        CAssembly& a = it->second;
        // The size grows by this piece's bytes, but crc already runs over the whole file and so
        // replaces the old value.
        a.size += added;
        a.crc = crc;
        // With two pieces left, this one brings the count to 1 and the temporary is suspended; the
        // next brings it to 0 and the file is committed. The entry is erased under the same lock,
        // so no later claim can find it.
        if (--a.piecesLeft <= 0) {
            complete = 1;
            done = a;
            m_Assemblies.erase(it);
        }
    }
    if (!complete) {
        // Still claimed until the descriptor is closed.
        int suspended = file.Suspend();
        int e = errno;
        CAutoLock hold(stateLock);
        auto it = m_Assemblies.find(key);
        if (it != m_Assemblies.end()) {
            it->second.busy = 0;
            // A failed close took the temporary with what it held: the file
            // cannot be completed any more.
            if (!suspended) {
                // With an empty name ApplyPieceToAssembly refuses further pieces, and the entry
                // stays so that AbandonIncompleteFiles still reports the file.
                it->second.tempName.Empty();
            }
        }
        errno = e;
        return suspended;
    }
    if (!file.Commit(done.mode, done.time)) {
        int e = errno;
        set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_FILE_FAILED, done.target));
        KStringArray lines;
        lines.Add(AppendErrorText(GetRestoreText(TXT_RESTORE_TARGET_NOT_MADE), e));
        set->WriteLogLines(LOG_TAG_ERROR, LOG_DETAIL_PREFIX, &lines);
        return 1;   // the piece itself was good
    }
    {
        CAutoLock hold(stateLock);
        // The running CRC is kept with the name, so that ApplyContinuationPiece can carry on from
        // it.
        restoredFiles.Add(key.c_str(), done.target == key.c_str() ? nullptr : done.target.GetText(), (int32_t)crc);
    }
    set->WriteLog("RESTORED FILE", done.target);
    return 1;
}

int CRestoreInfo::ApplyPieceToAssembly(const char* name, const char* pieceFile)
{
    const std::string key(name);
    CFd in(open(pieceFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat pieceStat;
    if (!in.IsOpen() || fstat(in.Get(), &pieceStat) != 0)
        return 0;
    CAssembly a;
    if (!ClaimAssembly(key, (int64_t)pieceStat.st_mtime, &a))
        return 0;
    unsigned char head[CONTINUATION_HEAD_SIZE];
    uint64_t offset = 0;
    CFileUnderConstruction file;
    // The piece must start exactly where the assembled data ends: with 200 bytes in place only
    // offset 200 fits. ResumeIn comes last, so the temporary is opened only for a piece that fits.
    if (ReadFully(in.Get(), head, sizeof head) != (ssize_t)sizeof head || !ReadContinuationHead(head, &offset) ||
        offset != a.size || !a.folder || a.tempName.IsEmpty() ||
        !file.ResumeIn(a.folder->Get(), a.tempName, a.target, a.size)) {
        ReleaseAssembly(key);
        return 0;
    }
    uint32_t crc = a.crc;
    uint64_t added = 0;
    std::unique_ptr<char[]> buffer(new char[kAppendPiece]);
    int ok = 1;
    CSparseWriter sparse(file.GetFd());
    for (;;) {
        ssize_t n = ReadSome(in.Get(), buffer.get(), kAppendPiece);
        if (n <= 0) {
            ok = n == 0 && sparse.Finish();
            break;
        }
        if (!sparse.Write(buffer.get(), (uint64_t)n)) {
            ok = 0;
            break;
        }
        crc = (uint32_t)crc32(crc, (const Bytef*)buffer.get(), (uInt)n);
        added += (uint64_t)n;
    }
    if (ok)
        ok = AddAssembledPiece(key, file, added, crc);
    else {
        // The entry's size and CRC have not changed yet, so the temporary is cut back to that size
        // to agree with them again.
        if (!file.TruncateTo(a.size) || !file.Suspend())
            file.Abandon();
        ReleaseAssembly(key);
    }
    if (!ok) {
        set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_PIECE_FAILED, pieceFile));
        return -1;
    }
    RemoveFile(pieceFile);
    return 1;
}

void CRestoreInfo::AbandonIncompleteFiles()
{
    std::map<std::string, CAssembly> left;
    {
        CAutoLock hold(stateLock);
        // Swapping empties the shared map in one step; temporaries are then removed without the
        // lock, and after an abort without a message.
        left.swap(m_Assemblies);
    }
    for (auto& item : left) {
        RemoveAssemblyTemp(item.second);
        if (set && !set->IsAborted())
            set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_FILE_PIECES_MISSING, item.second.target));
    }
}
