// The mirror copy storage (type 7) and its list file.
#include "engine/storage/StorageCopy.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/SetFolders.h"
#include "backupset/StatusCallback.h"
#include "engine/CatalogFile.h"
#include "engine/FilesToBackup.h"
#include "engine/storage/StorageDisk.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/TextIds.h"

namespace {

// 1 when name has a ".." component: its mirror path would lie outside the
// mirror folder.
bool HasParentComponent(const char* name)
{
    const char* p = name;
    while (*p) {
        while (*p == '/')
            ++p;
        const char* end = p;
        while (*end && *end != '/')
            ++end;
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p = end;
    }
    return false;
}

// The first path components of the set's include entries ("/home/a" gives
// "home"), each once, in the order of the entries. An entry is an optional
// digit and blank, then fields separated by '&' whose surplus beyond three
// belongs to the path.
void CollectTopFolders(const KStringArray& entries, KStringArray& folders)
{
    for (int i = 0; i < entries.GetSize(); ++i) {
        const char* text = entries[i];
        if (text[0] >= '0' && text[0] <= '9' && text[1] == ' ')
            text += 2;
        KStringArray fields;
        KString(text).Split(fields, '&');
        if (fields.GetSize() == 0)
            continue;
        KString path = fields[0];
        for (int extra = fields.GetSize() - 3; extra > 0; --extra) {
            path += '&';
            path += fields[1];
            fields.RemoveAt(1);
        }
        KString rest = path.Mid(1);
        int slash = rest.Find('/');
        if (slash < 0)
            continue;
        KString top = rest.Left(slash);
        if (!top.IsEmpty())
            folders.Add(top);
    }
    folders.RemoveDuplicates(1);
}

// Walk of the mirror for its list file.
struct CMirrorListWalk {
    CBackupStorage* storage;
    FILE* file;
    KString root;  // the mirror folder with a trailing '/'
};

int WriteMirrorListEntry(CFoundFileInfo* entry, void* context)
{
    CMirrorListWalk* walk = static_cast<CMirrorListWalk*>(context);
    const char* path = entry->path;
    KString name("/");
    name += path + walk->root.GetLength();
    if (entry->IsFolder())
        name += '/';
    // A name the list cannot hold on one line is left out of it.
    if (IsCatalogNameWritable(name)) {
        KString line = FormatCatalogLine((uint64_t)(int64_t)entry->stat.st_mtime,
                                         (uint64_t)(int64_t)entry->stat.st_size, 0, (uint32_t)entry->stat.st_mode,
                                         name);
        fputs(line, walk->file);
        fputc('\n', walk->file);
    }
    return walk->storage->ReportProgress(STATUS_POLL, 0) == 1;
}

// Gives a new copy (not yet at its place) the owner, permission bits and
// times of the original. The owner first: changing it may clear set-id bits,
// which the mode then puts back. An owner that this process may not give
// (another user's, as a plain user) is left as it is.
void ApplyFileStatus(const char* path, const struct stat& status, bool link)
{
    if (lchown(path, status.st_uid, status.st_gid) != 0 && errno == EPERM)
        lchown(path, (uid_t)-1, status.st_gid);
    if (!link)
        chmod(path, status.st_mode & 07777);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = status.st_mtim;
    utimensat(AT_FDCWD, path, times, link ? AT_SYMLINK_NOFOLLOW : 0);
}

}  // namespace

CBackupStorageCopy::CBackupStorageCopy(const CBackupStorageInfo& description)
    : CBackupStorage(description), m_pListFile(nullptr)
{
}

CBackupStorageCopy::~CBackupStorageCopy()
{
    Close();
    if (m_pListFile)
        fclose(m_pListFile);
    m_pListFile = nullptr;
}

int CBackupStorageCopy::DoOpen(KStringArray& errors)
{
    m_pListFile = nullptr;
    m_Root = GetFolderOfPath(cdFileName);
    if (m_Root.GetLength() > 1)
        m_Root.RemoveTrailingChar('/');
    // A missing folder is not made: it is most often a disk that is not
    // plugged in.
    if (m_Root.IsEmpty() || !IsExistingFolder(m_Root)) {
        int reason = errno != 0 ? errno : ENOENT;
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_STORAGE_FOLDER_MISSING), m_Root.GetText());
        errors.Add(text);
        errors.Add(GetErrorText(reason));
        return 0;
    }
    return 1;
}

int CBackupStorageCopy::GetFoundFile(const char* localPath, KStringArray& errors)
{
    errors.Add("No implemented");
    return 0;
}

int CBackupStorageCopy::PutFile(const char* localPath, const char* storageName, const char* messageText,
                                KStringArray& errors)
{
    if (!IsCatalogFileName(storageName))
        return 1;
    // The list is written from a copy: the writer puts its version line in
    // front, and a failed write must leave the collected lines for the next.
    KStringArray lines(m_ListLines);
    if (!SaveCatalogFile(lines, localPath)) {
        errors.Add(CVXConfDatabase::GetText(TXT_MIRROR_LIST_FAILED));
        return 0;
    }
    m_ListLines.RemoveAll();
    return 1;
}

int CBackupStorageCopy::CopyIntoMirror(const char* localPath, const char* target, CFileToBackupInfo* file,
                                       KStringArray& errors)
{
    struct stat status;
    if (file)
        status = file->status;
    else if (stat(localPath, &status) != 0) {
        errors.Add(GetErrorText(errno));
        return 0;
    }

    // The copy is made beside the target and renamed over it: a failed copy
    // leaves the previous mirror copy, and a read-only one can be replaced.
    KString temp;
    int fd = CreateTempFileBeside(target, temp);
    if (fd < 0) {
        MakeFolderOfPath(target);
        fd = CreateTempFileBeside(target, temp);
    }
    if (fd < 0) {
        errors.Add(GetErrorText(errno));
        return 0;
    }
    close(fd);

    CSetCopyProgress progress = {m_pOwnerSet, 0};
    if (!CopyFileWithProgress(localPath, temp, 0, CopyProgressToSet, &progress)) {
        int error = errno;
        unlink(temp);
        errors.Add(GetErrorText(error));
        return 0;
    }
    ApplyFileStatus(temp, status, false);
    if (rename(temp, target) != 0) {
        int error = errno;
        unlink(temp);
        errors.Add(GetErrorText(error));
        return 0;
    }
    return 1;
}

int CBackupStorageCopy::LinkIntoMirror(const char* localPath, const char* target, CFileToBackupInfo* file,
                                       KStringArray& errors)
{
    char linkText[PATH_MAX + 1];
    ssize_t length = readlink(localPath, linkText, sizeof(linkText));
    if (length < 0 || length > PATH_MAX) {
        errors.Add(GetErrorText(length < 0 ? errno : ENAMETOOLONG));
        return 0;
    }
    linkText[length] = 0;

    KString temp;
    int result = -1;
    for (int attempt = 0; attempt < 2 && result != 0; ++attempt) {
        if (attempt > 0)
            MakeFolderOfPath(target);
        for (int tries = 0; tries < 10; ++tries) {
            temp = MakeTempFileName(target);
            result = symlink(linkText, temp);
            if (result == 0 || errno != EEXIST)
                break;
        }
    }
    if (result != 0) {
        errors.Add(GetErrorText(errno));
        return 0;
    }
    ApplyFileStatus(temp, file->status, true);
    if (rename(temp, target) != 0) {
        int error = errno;
        unlink(temp);
        errors.Add(GetErrorText(error));
        return 0;
    }
    return 1;
}

int CBackupStorageCopy::MirrorFile(const char* localPath, const char* name, CFileToBackupInfo* file,
                                   int* putIntoArchive, KStringArray& errors)
{
    if (!name)
        name = "";
    if (HasParentComponent(name) || !IsCatalogNameWritable(name)) {
        errors.Add(GetErrorText(EINVAL));
        return 0;
    }
    if (localPath) {
        KString target = MakeMirrorPath(name, m_Root, '/');
        if (target.GetLength() > 0 && target[target.GetLength() - 1] == '/') {
            MakePath(target);
        } else if (file && file->IsSymbolicLink()) {
            if (!LinkIntoMirror(localPath, target, file, errors))
                return 0;
        } else if (!CopyIntoMirror(localPath, target, file, errors)) {
            return 0;
        }
    }
    m_ListLines.Add(FormatCatalogLineFor(file, name));
    if (putIntoArchive)
        *putIntoArchive = 0;
    return 1;
}

int CBackupStorageCopy::UpdateCatalogs(int onlyChanged)
{
    ReportProgress(STATUS_STEP_PROGRESS, TXT_STATUS_MAKING_CATALOG);
    KStringArray folders;
    if (m_pOwnerSet)
        CollectTopFolders(m_pOwnerSet->IncFiles, folders);

    KString archiveName, catalogPath;
    int64_t t = MakeNewCatalogName(archiveName, catalogPath);
    if (catalogPath.IsEmpty())
        return TXT_MIRROR_LIST_FAILED;

    // The list text is written to a private temporary file and compressed
    // into the catalog.
    KString text = MakeTempFileName(nullptr);
    FILE* file = text.IsEmpty() ? nullptr : CreateCatalogFile(text);
    if (!file)
        return TXT_MIRROR_LIST_FAILED;
    m_pListFile = file;

    CMirrorListWalk walk;
    walk.storage = this;
    walk.file = file;
    walk.root = m_Root;
    walk.root.AddTrailingSlash();
    for (int i = 0; i < folders.GetSize(); ++i)
        ForEachFile(walk.root + folders[i], nullptr, true, WriteMirrorListEntry, &walk);

    m_pListFile = nullptr;
    int finished = FinishCatalogFile(file, text, catalogPath);
    RemoveFile(text);
    int waited = WaitPastTime(t);
    return finished && waited ? 0 : TXT_MIRROR_LIST_FAILED;
}
