// The mirror copy storage (type 7): the local folder back end of the mirror.
#include "engine/storage/StorageCopy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/StatusCallback.h"
#include "engine/FilesToBackup.h"
#include "engine/storage/StorageDisk.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/TextIds.h"

namespace {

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

// Walk of the mirror for its list.
struct CMirrorListWalk {
    CBackupStorage* storage;
    CMirrorList* list;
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
    walk->list->Add(name, (int64_t)entry->stat.st_mtime, (uint64_t)(int64_t)entry->stat.st_size,
                    (uint32_t)entry->stat.st_mode);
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

// Gives the new copy temp the status of the original and renames it over
// target; a copy that cannot take the target's place is removed. 1, or 0
// with the system's error text.
int MoveIntoPlace(const KString& temp, const char* target, const struct stat& status, bool link,
                  KStringArray& errors)
{
    ApplyFileStatus(temp, status, link);
    if (rename(temp, target) == 0)
        return 1;
    int error = errno;
    unlink(temp);
    errors.Add(GetErrorText(error));
    return 0;
}

}  // namespace

CBackupStorageCopy::CBackupStorageCopy(const CBackupStorageInfo& description)
    : CBackupStorageMirror<CBackupStorage>(description)
{
}

CBackupStorageCopy::~CBackupStorageCopy()
{
    Close();
}

int CBackupStorageCopy::DoOpen(KStringArray& errors)
{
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

int CBackupStorageCopy::CopyIntoMirror(const char* localPath, const KString& target, CFileToBackupInfo* file,
                                       KStringArray& errors)
{
    struct stat status;
    if (file)
        status = file->status;
    else if (stat(localPath, &status) != 0) {
        errors.Add(GetErrorText(errno));
        return 0;
    }

    // The temporary file is only reserved here; the copy writes it by name.
    KString temp;
    CFd reserved(CreateTempFileBeside(target, temp));
    if (!reserved.IsOpen()) {
        MakeFolderOfPath(target);
        reserved.Reset(CreateTempFileBeside(target, temp));
    }
    if (!reserved.IsOpen()) {
        errors.Add(GetErrorText(errno));
        return 0;
    }
    reserved.Reset();

    CSetCopyProgress progress = {m_pOwnerSet, 0};
    if (!CopyFileWithProgress(localPath, temp, 0, CopyProgressToSet, &progress)) {
        int error = errno;
        unlink(temp);
        errors.Add(GetErrorText(error));
        return 0;
    }
    return MoveIntoPlace(temp, target, status, false, errors);
}

int CBackupStorageCopy::LinkIntoMirror(const char* localPath, const KString& linkText, const KString& target,
                                       CFileToBackupInfo* file, KStringArray& errors)
{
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
    return MoveIntoPlace(temp, target, file->status, true, errors);
}

void CBackupStorageCopy::ListMirror(CMirrorList& list)
{
    KStringArray folders;
    if (m_pOwnerSet)
        CollectTopFolders(m_pOwnerSet->IncFiles, folders);
    CMirrorListWalk walk;
    walk.storage = this;
    walk.list = &list;
    walk.root = m_Root;
    walk.root.AddTrailingSlash();
    for (int i = 0; i < folders.GetSize(); ++i)
        ForEachFile(walk.root + folders[i], nullptr, true, WriteMirrorListEntry, &walk);
}
