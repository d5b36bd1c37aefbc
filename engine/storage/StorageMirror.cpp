// The steps the mirror storages share: names, list lines, catalogs.
#include "engine/storage/StorageMirror.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "backupset/ConfDatabase.h"
#include "backupset/SetFolders.h"
#include "backupset/StatusCallback.h"
#include "engine/CatalogFile.h"
#include "engine/FilesToBackup.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

int g_SettleSeconds = 62;

// 1 when name has a "." or ".." component: its mirror path would not be a
// path of its own below the mirror's root.
bool HasDotComponent(const char* name)
{
    const char* p = name;
    while (*p) {
        while (*p == '/')
            ++p;
        const char* end = p;
        while (*end && *end != '/')
            ++end;
        if ((end - p == 1 && p[0] == '.') || (end - p == 2 && p[0] == '.' && p[1] == '.'))
            return true;
        p = end;
    }
    return false;
}

// The text of the symbolic link path; 0 with the system's error text.
int ReadLinkText(const char* path, KString& text, KStringArray& errors)
{
    char buffer[PATH_MAX + 1];
    ssize_t length = readlink(path, buffer, sizeof(buffer));
    if (length < 0 || length > PATH_MAX) {
        errors.Add(GetErrorText(length < 0 ? errno : ENAMETOOLONG));
        return 0;
    }
    buffer[length] = 0;
    text = buffer;
    return 1;
}

}  // namespace

void CMirrorList::Add(const KString& name, int64_t time, uint64_t size, uint32_t mode)
{
    if (!IsCatalogNameWritable(name))
        return;
    KString line = FormatCatalogLine((uint64_t)time, size, 0, mode, name);
    fputs(line, m_pFile);
    fputc('\n', m_pFile);
}

void CMirrorCopy::SetSettleSeconds(int seconds)
{
    g_SettleSeconds = seconds < 0 ? 0 : seconds;
}

int CMirrorCopy::MirrorFile(CMirrorBackEnd& backEnd, const char* localPath, const char* name,
                            CFileToBackupInfo* file, int* putIntoArchive, KStringArray& errors)
{
    if (!name)
        name = "";
    if (HasDotComponent(name) || !IsCatalogNameWritable(name)) {
        errors.Add(GetErrorText(EINVAL));
        return 0;
    }
    if (localPath && !PutIntoMirror(backEnd, localPath, name, file, errors))
        return 0;
    m_ListLines.Add(FormatCatalogLineFor(file, name));
    if (putIntoArchive)
        *putIntoArchive = 0;
    return 1;
}

int CMirrorCopy::PutIntoMirror(CMirrorBackEnd& backEnd, const char* localPath, const char* name,
                               CFileToBackupInfo* file, KStringArray& errors)
{
    KString target = MakeMirrorPath(name, backEnd.GetMirrorRoot(), '/');
    if (target.GetLength() > 0 && target[target.GetLength() - 1] == '/') {
        backEnd.MakeMirrorFolder(target);
        return 1;
    }
    // A link is mirrored as a link, never as a copy of what it points to.
    if (file && file->IsSymbolicLink()) {
        KString linkText;
        return ReadLinkText(localPath, linkText, errors) &&
               backEnd.LinkIntoMirror(localPath, linkText, target, file, errors);
    }
    return backEnd.CopyIntoMirror(localPath, target, file, errors);
}

int CMirrorCopy::SaveList(const char* localPath, const char* storageName, KStringArray& errors)
{
    if (!IsCatalogFileName(storageName))
        return 1;
    // The list is saved from a copy: the writer puts its version line in
    // front, and a failed save must leave the lines for the next catalog.
    KStringArray lines(m_ListLines);
    if (!SaveCatalogFile(lines, localPath)) {
        errors.Add(CVXConfDatabase::GetText(TXT_MIRROR_LIST_FAILED));
        return 0;
    }
    m_ListLines.RemoveAll();
    return 1;
}

int CMirrorCopy::UpdateCatalogs(CBackupStorage& storage, CMirrorBackEnd& backEnd)
{
    storage.ReportProgress(STATUS_STEP_PROGRESS, TXT_STATUS_MAKING_CATALOG);
    KString archiveName, catalogPath;
    int64_t t = storage.MakeNewCatalogName(archiveName, catalogPath);
    if (catalogPath.IsEmpty())
        return TXT_MIRROR_LIST_FAILED;

    // The list text is written to a private temporary file and compressed
    // into the catalog.
    KString text = MakeTempFileName(nullptr);
    FILE* file = text.IsEmpty() ? nullptr : CreateCatalogFile(text);
    if (!file)
        return TXT_MIRROR_LIST_FAILED;
    CMirrorList list(file);
    backEnd.ListMirror(list);
    int finished = FinishCatalogFile(file, text, catalogPath);
    RemoveFile(text);
    // WaitPastTime waits until 62 s past the time it is given.
    int waited = storage.WaitPastTime(t - 62 + g_SettleSeconds);
    return finished && waited ? 0 : TXT_MIRROR_LIST_FAILED;
}
