// The FTP mirror storage (type 8): files uploaded unpacked under the set
// folder, and the catalog of what was mirrored.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunLogState.h"
#include "backupset/SetFolders.h"
#include "backupset/StatusCallback.h"
#include "engine/CatalogFile.h"
#include "engine/FilesToBackup.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "transfer/storages/StorageFtp.h"

namespace {

int g_SettleSeconds = 62;

// 1 when name has a "." or ".." component: its mirror path would not be a
// path below the set folder.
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

int TransferProgressToSet(void* record, const char* remoteName, const char* localPath, uint64_t size, uint64_t done)
{
    return CopyProgressToSet(record, localPath, remoteName, size, done);
}

// One entry of a remote folder, kept while the folder's subfolders are
// walked.
struct CRemoteEntry {
    KString name;
    uint64_t size;
    int folder;
    int64_t time;
};

}  // namespace

CBackupStorageFtpCopy::CBackupStorageFtpCopy(const CBackupStorageInfo& description)
    : CBackupStorageFtp(description), m_pListFile(nullptr)
{
}

CBackupStorageFtpCopy::~CBackupStorageFtpCopy()
{
    m_WrittenFiles.RemoveAll(1);
    m_client.Disconnect();
}

void CBackupStorageFtpCopy::SetSettleSeconds(int seconds)
{
    g_SettleSeconds = seconds < 0 ? 0 : seconds;
}

int CBackupStorageFtpCopy::DoOpen(KStringArray& errors)
{
    m_pListFile = nullptr;
    return CBackupStorageFtp::DoOpen(errors);
}

int CBackupStorageFtpCopy::EndSession()
{
    // Archives and the set store copy are accepted without being sent:
    // nothing is there to check.
    m_WrittenFiles.RemoveAll(1);
    return 0;
}

int CBackupStorageFtpCopy::GetFoundFile(const char* localPath, KStringArray& errors)
{
    errors.Add("No implemented");
    return 0;
}

int CBackupStorageFtpCopy::PutFile(const char* localPath, const char* storageName, const char* messageText,
                                   KStringArray& errors)
{
    if (!IsCatalogFileName(storageName))
        return 1;
    // Saved from a copy: the writer puts its version line in front, and a
    // failed save keeps the lines for the next catalog.
    KStringArray lines(m_MirrorLines);
    if (!SaveCatalogFile(lines, localPath)) {
        errors.Add(CVXConfDatabase::GetText(TXT_MIRROR_LIST_FAILED));
        return 0;
    }
    m_MirrorLines.RemoveAll();
    return 1;
}

int CBackupStorageFtpCopy::LinkIntoMirror(const char* localPath, const KString& target, KStringArray& errors)
{
    char linkText[PATH_MAX + 1];
    ssize_t length = readlink(localPath, linkText, sizeof(linkText));
    if (length < 0 || length > PATH_MAX) {
        errors.Add(GetErrorText(length < 0 ? errno : ENAMETOOLONG));
        return 0;
    }
    linkText[length] = 0;
    // The command names the link text and the link's path separated by a
    // blank: a blank or a line break in either could not be told apart.
    KStringArray replies;
    if (!std::strpbrk(linkText, " \r\n") && !std::strpbrk(target, " \r\n")) {
        KString command;
        command.Format("SITE SYMLINK %s %s", linkText, target.GetText());
        int slash = target.FindLast('/');
        m_client.ClearReplyLog();
        if (m_client.SendCommand(command))
            return 1;
        // The folder is made, and a link of an earlier run removed, only
        // when the first try fails: most links go into folders that exist.
        if (slash > 0 && m_client.IsConnected()) {
            m_client.MakeDirPath(target.Left(slash));
            m_client.DeleteFile(target);
            m_client.ClearReplyLog();
            if (m_client.SendCommand(command))
                return 1;
        }
        // The server's words on the link, before the probe of the
        // connection adds its own.
        replies = m_client.GetReplyLog();
        if (!m_client.IsConnected()) {
            errors.Append(replies);
            return 0;
        }
    }
    // A server that makes no links: the link is listed in the catalog as a
    // link, and the run says that the mirror does not hold it.
    if (m_pOwnerSet) {
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_FTP_MIRROR_LINK_NOT_MADE), localPath);
        m_pOwnerSet->WriteLog(LOG_TAG_WARNING, text);
        m_pOwnerSet->WriteLogLines(LOG_TAG_WARNING, "> ", &replies);
    }
    return 1;
}

int CBackupStorageFtpCopy::MirrorFile(const char* localPath, const char* name, CFileToBackupInfo* file,
                                      int* putIntoArchive, KStringArray& errors)
{
    if (!name)
        name = "";
    if (HasDotComponent(name) || !IsCatalogNameWritable(name)) {
        errors.Add(GetErrorText(EINVAL));
        return 0;
    }
    m_SetFolder = GetSetFolder();
    if (localPath) {
        KString target = MakeMirrorPath(name, m_SetFolder, '/');
        m_client.ClearReplyLog();
        if (target.GetLength() > 0 && target[target.GetLength() - 1] == '/') {
            m_client.MakeDirPath(target);
        } else if (file && file->IsSymbolicLink()) {
            // A link is mirrored as a link, never as a copy of what it
            // points to (the local mirror does the same).
            if (!LinkIntoMirror(localPath, target, errors))
                return 0;
        } else {
            int slash = target.FindLast('/');
            KString folder = slash > 0 ? target.Left(slash) : KString("/");
            CSetCopyProgress progress = {m_pOwnerSet, 0};
            // The folder is made only when the first send fails: most files
            // go into folders that exist.
            if (!SendFile(localPath, folder, target.Mid(slash + 1), 0, TransferProgressToSet, &progress, errors))
                return 0;
        }
    }
    m_MirrorLines.Add(FormatCatalogLineFor(file, name));
    if (putIntoArchive)
        *putIntoArchive = 0;
    return 1;
}

int CBackupStorageFtpCopy::UpdateCatalogs(int onlyChanged)
{
    m_SetFolder = GetSetFolder();
    ReportProgress(STATUS_STEP_PROGRESS, TXT_STATUS_MAKING_CATALOG);
    KString archiveName, catalogPath;
    int64_t t = MakeNewCatalogName(archiveName, catalogPath);
    if (catalogPath.IsEmpty())
        return TXT_MIRROR_LIST_FAILED;

    // The list is written to a private temporary file and compressed into
    // the catalog.
    KString text = MakeTempFileName(nullptr);
    FILE* file = text.IsEmpty() ? nullptr : CreateCatalogFile(text);
    if (!file)
        return TXT_MIRROR_LIST_FAILED;
    m_pListFile = file;
    WriteRemoteTree(m_SetFolder, 0);
    m_pListFile = nullptr;
    int finished = FinishCatalogFile(file, text, catalogPath);
    RemoveFile(text);
    int waited = WaitPastTime(t - 62 + g_SettleSeconds);
    return finished && waited ? 0 : TXT_MIRROR_LIST_FAILED;
}

int CBackupStorageFtpCopy::WriteRemoteTree(const KString& folder, int depth)
{
    if (ReportProgress(STATUS_POLL, 0) == 0)
        return 0;
    CFTPclient::CFileList list;
    int form = 0;
    std::vector<CRemoteEntry> entries;
    if (m_client.ChangeDir(folder, 0) &&
        m_client.ListDirectory(&list, &form, CFTPclient::LIST_FILES | CFTPclient::LIST_FOLDERS)) {
        for (CFTPclient::CFileInfo* entry = list.GetFirst(); entry; entry = list.GetNext()) {
            const char* name = entry->name;
            if (!name[0] || strchr(name, '/') || strchr(name, '\n') || !strcmp(name, ".") || !strcmp(name, ".."))
                continue;
            entries.push_back(CRemoteEntry{entry->name, entry->size, entry->folder, entry->time.ToTimeT()});
        }
    }
    CFTPclient::ClearFileList(&list);

    // The part of the folder below the set folder, without its leading '/'.
    KString below = folder.Mid(m_SetFolder.GetLength());
    if (below.GetLength() > 0 && below[0] == '/')
        below = below.Mid(1);
    for (const CRemoteEntry& entry : entries) {
        KString relative = below.IsEmpty() ? entry.name : below + "/" + entry.name;
        KString local;
        local.Format("%c%s", '/', relative.GetText());
        // Files that are here carry their local times.
        int64_t time = entry.time;
        struct stat status;
        if (LStat64(local, &status) == 0)
            time = (int64_t)status.st_mtime;
        if (entry.folder)
            local += '/';
        if (IsCatalogNameWritable(local)) {
            KString line = FormatCatalogLine((uint64_t)time, entry.size, 0, 0, local);
            fputs(line, m_pListFile);
            fputc('\n', m_pListFile);
        }
        if (ReportProgress(STATUS_POLL, 0) == 0)
            return 0;
        if (entry.folder && depth + 1 < MAX_TREE_DEPTH && !WriteRemoteTree(folder + "/" + entry.name, depth + 1))
            return 0;
    }
    return 1;
}
