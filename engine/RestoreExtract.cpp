// Extracting one entry: links, folders, deletion records, and the data of a
// file, written as a new file or appended to the file a continuation piece
// belongs to.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/CatalogReader.h"
#include "engine/FileUnderConstruction.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/SetLog.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/SparseWriter.h"
#include "foundation/TextIds.h"

namespace {

const uint64_t kMaxLinkText = 4095;       // longest link text we take from an archive

}  // namespace

// The permission bits of an entry. Our archives keep st_mode in the low half
// of the external attributes; archives of other zip programs keep it in the
// high half (and DOS bits in the low one).
unsigned GetEntryMode(const CZipEntryInfo& e, int folder)
{
    uint32_t ext = e.externalAttributes;
    unsigned mode = ext & 07777;
    if ((ext & 0xF000) == 0 && (ext >> 16) != 0)
        mode = (ext >> 16) & 07777;
    if (mode == 0 && (ext & 0xF000) == 0)
        mode = folder ? 0755 : 0644;
    return mode;
}

unsigned GetEntryType(const CZipEntryInfo& e)
{
    const uint32_t ext = e.externalAttributes;
    return (ext & 0xF000) != 0 ? (ext & 0xF000) : (ext >> 16) & 0xF000;
}

int IsSpecialEntryType(unsigned type)
{
    return type == S_IFIFO || type == S_IFCHR || type == S_IFBLK || type == S_IFSOCK;
}

int IsRunModeSet(CDirInfo* set)
{
    return set && set->m_RunMode;
}

int CRestoreInfo::ExtractLink(CUnzFile& archive, const char* path, int* error)
{
    const CZipEntryInfo& e = currentEntry;
    const int hard = GetEntryKind(e.internalAttributes) == ENTRY_KIND_HARDLINK;
    // The link text comes from the archive: bounded before it sizes anything
    // (a hard link's text is the name of an entry, as long as one may be).
    if (e.uncompressedSize > (hard ? (uint64_t)BACKED_PATH_MAX : kMaxLinkText)) {
        *error = ENAMETOOLONG;
        return TXT_RESTORE_DAMAGED;
    }
    size_t size = (size_t)e.uncompressedSize;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size + 1025]);
    if (!text)
        return TXT_RESTORE_NO_MEMORY;
    if (archive.OpenCurrentFile() != UNZ_OK)
        return TXT_RESTORE_DAMAGED;
    size_t got = 0;
    while (got < size) {
        int n = archive.ReadCurrentFile(text.get() + got, (unsigned)(size - got));
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    char extra;
    int more = archive.ReadCurrentFile(&extra, 1);
    if (archive.CloseCurrentFile() != UNZ_OK || got != size || more != 0)
        return TXT_RESTORE_DAMAGED;
    text[size] = 0;
    if (size == 0 || memchr(text.get(), 0, size)) {
        *error = EINVAL;
        return TXT_RESTORE_DAMAGED;
    }

    KString linkPath(path);
    linkPath.RemoveTrailingSlash();
    if (!MakeSafeFolders(linkPath, 0)) {
        *error = errno;
        return TXT_RESTORE_CANNOT_CREATE;
    }
    KString source;
    if (hard) {
        // The link goes to the restored copy of the file it named, never to
        // a path outside the restored tree.
        KString mapped = MakeTargetPath(text.get());
        if (mapped.IsEmpty()) {
            set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_LINK_REFUSED, linkPath));
            return kRefused;
        }
        {
            CAutoLock hold(stateLock);
            CFileLinkInfo* restored = restoredFiles.FindByName(mapped);
            source = restored ? KString(restored->target) : mapped;
            if (!restored && m_Assemblies.count(std::string(mapped.GetText()))) {
                // Its file is still being assembled: linked at the end, to
                // the complete file and never to what stood there before.
                pendingLinks.Add(mapped, linkPath, RESTORE_LINK_HARD);
                return 0;
            }
        }
        if (!MakeSafeFolders(source, 0, 0) && errno != ENOENT) {
            set->WriteLog(LOG_TAG_ERROR, FormatRestoreText(TXT_RESTORE_LINK_REFUSED, linkPath));
            return kRefused;
        }
    } else {
        source = text.get();
    }
    // The file this name links to was written under this very name (its
    // first name is not restored): the data is in place.
    if (hard && source == linkPath)
        return 0;
    int at, sourceAt;
    KString name, sourceName;
    std::shared_ptr<CFd> keep, keepSource;
    if (!ReachTarget(linkPath, &at, &name, &keep)) {
        *error = errno;
        return TXT_RESTORE_CANNOT_CREATE;
    }
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) && unlinkat(at, name, 0) == 0)
        ForgetCheckedFolder();   // it may have been reached through the link removed
    int made;
    if (hard) {
        struct stat sourceStat;
        made = MakeSafeFolders(source, 0, 0) && ReachTarget(source, &sourceAt, &sourceName, &keepSource) &&
               fstatat(sourceAt, sourceName, &sourceStat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sourceStat.st_mode) &&
               linkat(sourceAt, sourceName, at, name, 0) == 0;
        if (made)
            fchmodat(at, name, SetModeAside(linkPath, GetEntryMode(e, 0)), AT_SYMLINK_NOFOLLOW);
    } else {
        made = symlinkat(source, at, name) == 0;
        if (made) {
            NoteLinkMade(at, name);
            SetRestoredTimesAt(at, name, e.time);
        }
    }
    if (!made) {
        CAutoLock hold(stateLock);
        pendingLinks.Add(source, linkPath, hard ? RESTORE_LINK_HARD : RESTORE_LINK_SYMBOLIC);
    }
    return 0;
}

// Where the data of one file entry goes: a new file under a temporary name
// beside its path, or the end of a restored file a continuation piece
// belongs to.
struct CRestoreInfo::CEntryOutput {
    std::shared_ptr<CFd> folder;         // the folder file is made in (before file: it outlives it)
    CFileUnderConstruction file;         // a new file, or the file a piece continues
    CFd fd;                              // a restored file appended in place
    int append = 0;                      // appending (to file, or to restored->target)
    uint64_t appendOffset = 0;
    uint64_t written = 0;                // bytes of this entry written
    uint32_t crc = 0;                    // running CRC-32 of the appended file
    CFileLinkInfo* restored = nullptr;
    std::string assembly;                // key of the assembly a piece continues
    int entryOpen = 0;                   // the archive entry is open already

    int GetFd() const { return file.IsOpen() ? file.GetFd() : fd.Get(); }
};

// Testing: reads the entry through; closing checks its CRC-32.
int CRestoreInfo::TestCurrentEntry(CUnzFile& archive, char* buffer)
{
    if (archive.OpenCurrentFile() != UNZ_OK)
        return TXT_RESTORE_DAMAGED;
    int n;
    while ((n = archive.ReadCurrentFile(buffer, kCopyPiece)) > 0) {
    }
    int closed = archive.CloseCurrentFile();
    return n < 0 || closed != UNZ_OK ? TXT_RESTORE_DAMAGED : 0;
}

// A file deleted since the last backup: removed when the user agrees; only
// an existing file, and never through a link.
void CRestoreInfo::RemoveDeletedFile(const char* path)
{
    if (!AskOnce(&deletedFilesMode, TXT_RESTORE_DELETE_QUESTION))
        return;
    // Its folder is checked, not made.
    struct stat st;
    int at;
    KString name;
    std::shared_ptr<CFd> keep;
    if (ReachTarget(path, &at, &name, &keep) && fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode))
        unlinkat(at, name, 0);
}

int CRestoreInfo::RestoreFolderEntry(const char* path, int* error)
{
    if (!MakeSafeFolders(path, 1)) {
        *error = errno;
        return TXT_RESTORE_CANNOT_CREATE;
    }
    // Modes and times of folders are set at the end of the restore, so a
    // folder whose mode forbids writing still takes its contents.
    {
        KString folder(path);
        folder.RemoveTrailingSlash();
        const unsigned mode = SetModeAside(folder, GetEntryMode(currentEntry, 1));
        CAutoLock hold(stateLock);
        m_Folders.push_back(CFolderInfo{folder, mode, currentEntry.time});
    }
    if (IsRunModeSet(set))
        Notify(STATUS_FILE_DONE, 0);
    return 0;
}

int CRestoreInfo::RestoreSpecialEntry(const char* path, unsigned type, int* error)
{
    if (!MakeSafeFolders(path, 0)) {
        *error = errno;
        return TXT_RESTORE_CANNOT_CREATE;
    }
    // Made in the checked folder, never through a link.
    std::shared_ptr<CFd> folder = GetCheckedFolderFd(path);
    if (!folder) {
        *error = EINVAL;
        return TXT_RESTORE_CANNOT_CREATE;
    }
    const int at = folder->Get();
    const char* name = strrchr(path, '/') + 1;
    const mode_t mode = GetEntryMode(currentEntry, 0) & 0777;
    int made = -1;
    if (type == S_IFSOCK || type == S_IFCHR || type == S_IFBLK) {
        // A socket is made by the program that listens on it; a device
        // needs its number, which the archive does not record.
        errno = type == S_IFSOCK ? EOPNOTSUPP : ENODEV;
    } else {
        // What is in the way (an earlier restore's copy) is replaced; a
        // folder is not.
        struct stat st;
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) && unlinkat(at, name, 0) == 0)
            ForgetCheckedFolder();   // it may have been reached through the link removed
        made = mknodat(at, name, type | mode, 0);
        if (made == 0) {
            // The mode as recorded, whatever the umask; then the time.
            fchmodat(at, name, mode, AT_SYMLINK_NOFOLLOW);
            struct timespec times[2];
            times[0].tv_sec = times[1].tv_sec = (time_t)currentEntry.time;
            times[0].tv_nsec = times[1].tv_nsec = 0;
            utimensat(at, name, times, AT_SYMLINK_NOFOLLOW);
        }
    }
    if (made != 0) {
        const KString reason = GetErrorText(errno);
        if (type == S_IFCHR || type == S_IFBLK)
            set->WriteLog(LOG_TAG_WARNING, FormatRestoreText(TXT_RESTORE_DEVICE_NOT_MADE, path));
        else
            set->WriteLog(LOG_TAG_WARNING, KString().Format(CVXConfDatabase::GetText(TXT_RESTORE_SPECIAL_NOT_MADE),
                                                            path, reason.GetText()));
        return 0;
    }
    if (IsRunModeSet(set))
        Notify(STATUS_FILE_DONE, 0);
    return 0;
}

// A continuation piece whose turn it is goes straight onto the end of its
// file: the file being assembled for it (or, for a file the catalogs did not
// say would continue, the file restored just before, unchanged since),
// exactly as long as the piece says. Anything else is written as a file of
// its own and waits on disk.
void CRestoreInfo::OpenContinuationAppend(CUnzFile& archive, const char* path, CEntryOutput& out)
{
    const CZipEntryInfo& e = currentEntry;
    const std::string key(StripLastExtension(path).GetText());
    CAssembly assembly;
    uint64_t expected = 0;
    if (ClaimAssembly(key, e.time, &assembly)) {
        out.assembly = key;
        expected = assembly.size;
    } else {
        {
            CAutoLock hold(stateLock);
            if (m_Assemblies.count(key))
                return;   // its turn has not come, or another piece is being added
            out.restored = restoredFiles.FindByName(key.c_str());
        }
        // The restored file is opened in its folder, reached through no
        // link, and what is appended to is what was looked at.
        int at;
        KString name;
        std::shared_ptr<CFd> keep;
        struct stat st;
        if (!out.restored || !ReachTarget(out.restored->target, &at, &name, &keep))
            return;
        out.fd.Reset(openat(at, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!out.fd.IsOpen() || fstat(out.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            (int64_t)st.st_mtime != e.time) {
            out.fd.Reset();
            return;
        }
        expected = (uint64_t)st.st_size;
    }
    if (e.uncompressedSize >= CONTINUATION_HEAD_SIZE && archive.OpenCurrentFile() == UNZ_OK) {
        out.entryOpen = 1;
        unsigned char head[CONTINUATION_HEAD_SIZE];
        uint64_t offset = 0;
        if (archive.ReadCurrentFile(head, CONTINUATION_HEAD_SIZE) == (int)CONTINUATION_HEAD_SIZE &&
            ReadContinuationHead(head, &offset) && offset == expected) {
            if (!out.assembly.empty()) {
                if (assembly.folder && out.file.ResumeIn(assembly.folder->Get(), assembly.tempName,
                                                         assembly.target, offset)) {
                    out.append = 1;
                    out.appendOffset = offset;
                    out.crc = assembly.crc;
                    return;
                }
            } else {
                if (lseek(out.fd.Get(), 0, SEEK_END) == (off_t)offset) {
                    out.append = 1;
                    out.appendOffset = offset;
                    out.crc = (uint32_t)out.restored->number;
                    return;
                }
                out.fd.Reset();
            }
        }
        archive.CloseCurrentFile();
        out.entryOpen = 0;
    }
    out.fd.Reset();
    if (!out.assembly.empty()) {
        ReleaseAssembly(out.assembly);
        out.assembly.clear();
    }
}

// Copies the open entry's data to the output. 0, or the failure's text id.
int CRestoreInfo::CopyEntryData(CUnzFile& archive, CEntryOutput& out, char* buffer, int* error)
{
    // Runs of zeros become holes, as they were in a sparse original.
    CSparseWriter sparse(out.GetFd());
    for (;;) {
        int n = archive.ReadCurrentFile(buffer, kCopyPiece);
        if (n < 0)
            return TXT_RESTORE_DAMAGED;
        if (n == 0) {
            if (sparse.Finish())
                return 0;
            *error = errno;
            return TXT_RESTORE_WRITE_FAILED;
        }
        if (!sparse.Write(buffer, (uint64_t)n)) {
            *error = errno;
            return TXT_RESTORE_WRITE_FAILED;
        }
        out.written += (uint64_t)n;
        if (out.append)
            out.crc = (uint32_t)crc32(out.crc, (const Bytef*)buffer, (uInt)n);
        if (set) {
            set->m_TotalBytes += n;
            if (IsRunModeSet(set))
                Notify(STATUS_BYTES_WRITTEN, n);
        }
    }
}

int CRestoreInfo::FinishAppend(CEntryOutput& out, int result, int* error)
{
    if (!out.assembly.empty()) {
        if (result != 0) {
            // Damaged data never stays on the end of the file.
            if (!out.file.TruncateTo(out.appendOffset) || !out.file.Suspend())
                out.file.Abandon();
            ReleaseAssembly(out.assembly);
        } else if (!AddAssembledPiece(out.assembly, out.file, out.written, out.crc)) {
            *error = errno;
            result = TXT_RESTORE_WRITE_FAILED;
        }
        out.assembly.clear();
        if (result == 0)
            m_LastAppended = 1;
        return result;
    }
    if (result != 0) {
        // Damaged data never stays on the end of a restored file.
        (void)!ftruncate(out.fd.Get(), (off_t)out.appendOffset);
    } else {
        SetRestoredTimes(out.fd.Get(), currentEntry.time);
        CAutoLock hold(stateLock);
        out.restored->number = (int32_t)out.crc;
    }
    if (!out.fd.Close() && result == 0) {
        *error = errno;
        result = TXT_RESTORE_WRITE_FAILED;
    }
    if (result == 0)
        m_LastAppended = 1;
    return result;
}

int CRestoreInfo::FinishNewFile(CEntryOutput& out, const char* path, int result, int* error)
{
    if (result != 0) {
        out.file.Abandon();
        return result;
    }
    // A delta or piece waits in a file of its own with its version's mode
    // (the file takes it once the delta is applied), less the special bits:
    // the file it belongs to has those set aside.
    const int isDelta = IsDeltaEntry(currentEntry.name, currentEntry.internalAttributes);
    const unsigned entryMode = GetEntryMode(currentEntry, 0);
    const unsigned mode = SetModeAside(isDelta ? StripLastExtension(path).GetText() : path, entryMode);
    const int pieces = isDelta ? 0 : GetExpectedPieces(currentEntry.name);
    if (pieces > 0) {
        // The file continues in later volumes: it waits under its temporary
        // name until they are all in.
        KString tempName = out.file.GetTempName();
        if (!out.file.Suspend()) {
            *error = errno;
            return TXT_RESTORE_WRITE_FAILED;
        }
        m_NewAssembly = CAssembly();
        m_NewAssembly.folder = out.folder;
        m_NewAssembly.tempName = tempName;
        m_NewAssembly.target = path;
        m_NewAssembly.size = out.written;
        m_NewAssembly.crc = currentEntry.crc;
        m_NewAssembly.piecesLeft = pieces;
        m_NewAssembly.mode = mode;
        m_NewAssembly.time = currentEntry.time;
        m_LastPending = 1;
        return 0;
    }
    int closeFailed = 0;
    if (!out.file.Commit(mode, currentEntry.time, &closeFailed)) {
        *error = errno;
        return closeFailed ? TXT_RESTORE_WRITE_FAILED : TXT_RESTORE_CANNOT_CREATE;
    }
    return 0;
}

int CRestoreInfo::ExtractCurrentEntry(CUnzFile& archive, const char* path, char* buffer, int* error)
{
    *error = 0;
    m_LastAppended = 0;
    m_LastPending = 0;
    if (!path)
        return TestCurrentEntry(archive, buffer);
    const uint32_t kind = GetEntryKind(currentEntry.internalAttributes);
    if (kind == ENTRY_KIND_DELETED) {
        RemoveDeletedFile(path);
        return 0;
    }
    if (kind == ENTRY_KIND_SYMLINK || kind == ENTRY_KIND_HARDLINK)
        return ExtractLink(archive, path, error);
    size_t length = strlen(path);
    if (length > 0 && path[length - 1] == '/')
        return RestoreFolderEntry(path, error);
    const unsigned type = GetEntryType(currentEntry);
    if (IsSpecialEntryType(type))
        return RestoreSpecialEntry(path, type, error);

    CEntryOutput out;
    if (IsDeltaEntry(currentEntry.name, currentEntry.internalAttributes))
        OpenContinuationAppend(archive, path, out);
    if (!out.append) {
        int made = MakeSafeFolders(path, 0);
        if (made) {
            out.folder = GetCheckedFolderFd(path);
            if (!out.folder)
                errno = EINVAL;
            made = out.folder && out.file.CreateIn(out.folder->Get(), path);
        }
        if (!made) {
            *error = errno;
            return TXT_RESTORE_CANNOT_CREATE;
        }
    }
    if (!out.entryOpen && archive.OpenCurrentFile() != UNZ_OK) {
        out.file.Abandon();
        return TXT_RESTORE_DAMAGED;
    }

    // Closing the entry checks its CRC-32: nothing gets its final name before.
    int result = CopyEntryData(archive, out, buffer, error);
    int closed = archive.CloseCurrentFile();
    if (result == 0 && closed != UNZ_OK)
        result = TXT_RESTORE_DAMAGED;
    result = out.append ? FinishAppend(out, result, error) : FinishNewFile(out, path, result, error);
    if (result == 0 && IsRunModeSet(set))
        Notify(STATUS_FILE_DONE, 0);
    return result;
}
