// The FTP mirror storage (type 8): the FTP back end of the mirror.
#include "transfer/storages/StorageFtpCopy.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunLogState.h"
#include "backupset/StatusCallback.h"
#include "engine/FilesToBackup.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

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
    : CBackupStorageMirror<CBackupStorageFtp>(description)
{
}

CBackupStorageFtpCopy::~CBackupStorageFtpCopy()
{
    m_WrittenFiles.RemoveAll(1);
    m_client.Disconnect();
}

KString CBackupStorageFtpCopy::GetMirrorRoot()
{
    m_SetFolder = GetSetFolder();
    return m_SetFolder;
}

void CBackupStorageFtpCopy::MakeMirrorFolder(const KString& target)
{
    m_client.ClearReplyLog();
    m_client.MakeDirPath(target);
}

int CBackupStorageFtpCopy::CopyIntoMirror(const char* localPath, const KString& target, CFileToBackupInfo* file,
                                          KStringArray& errors)
{
    m_client.ClearReplyLog();
    int slash = target.FindLast('/');
    KString folder = slash > 0 ? target.Left(slash) : KString("/");
    CSetCopyProgress progress = {m_pOwnerSet, 0};
    // Each folder is entered, and made when it is missing, before the first
    // file of the run goes into it: a folder that an earlier run recorded
    // as mirrored may be gone from the server (or was never made there),
    // and the catalog offers no folder line again while it is unchanged.
    // A send into a missing folder would fail only after the server's
    // refusal, or, where that refusal goes unheard, a time-out.
    std::string key(folder.GetText());
    int ready = m_ReadyFolders.count(key) != 0;
    int sent = SendFile(localPath, folder, target.Mid(slash + 1), ready ? 0 : 1, TransferProgressToSet, &progress,
                        errors);
    if (sent)
        m_ReadyFolders.insert(key);
    return sent;
}

int CBackupStorageFtpCopy::LinkIntoMirror(const char* localPath, const KString& linkText, const KString& target,
                                          CFileToBackupInfo* file, KStringArray& errors)
{
    // The command names the link text and the link's path separated by a
    // blank: a blank or a line break in either could not be told apart.
    KStringArray replies;
    if (!std::strpbrk(linkText, " \r\n") && !std::strpbrk(target, " \r\n")) {
        KString command;
        command.Format("SITE SYMLINK %s %s", linkText.GetText(), target.GetText());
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
        // The link is named by its path in the tree: localPath may be the
        // path of its opened folder's descriptor.
        text.Format(CVXConfDatabase::GetText(TXT_FTP_MIRROR_LINK_NOT_MADE),
                    file && file->path ? file->path : localPath);
        m_pOwnerSet->WriteLog(LOG_TAG_WARNING, text);
        m_pOwnerSet->WriteLogLines(LOG_TAG_WARNING, "> ", &replies);
    }
    return 1;
}

void CBackupStorageFtpCopy::ListMirror(CMirrorList& list)
{
    m_SetFolder = GetSetFolder();
    ListRemoteTree(list, m_SetFolder, 0);
}

int CBackupStorageFtpCopy::ListRemoteTree(CMirrorList& list, const KString& folder, int depth)
{
    if (ReportProgress(STATUS_POLL, 0) == 0)
        return 0;
    CFTPclient::CFileList listing;
    int form = 0;
    std::vector<CRemoteEntry> entries;
    if (m_client.ChangeDir(folder, 0) &&
        m_client.ListDirectory(&listing, &form, CFTPclient::LIST_FILES | CFTPclient::LIST_FOLDERS)) {
        for (CFTPclient::CFileInfo* entry = listing.GetFirst(); entry; entry = listing.GetNext()) {
            const char* name = entry->name;
            if (!name[0] || strchr(name, '/') || strchr(name, '\n') || !strcmp(name, ".") || !strcmp(name, ".."))
                continue;
            KString entryName = entry->name;
            // A link is listed under its own name, not with its link text.
            int arrow = entry->link ? entryName.Find(" -> ") : -1;
            if (arrow > 0)
                entryName = entryName.Left(arrow);
            entries.push_back(CRemoteEntry{entryName, entry->size, entry->folder, entry->time.ToTimeT()});
        }
    }
    CFTPclient::ClearFileList(&listing);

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
        list.Add(local, time, entry.size, 0);
        if (ReportProgress(STATUS_POLL, 0) == 0)
            return 0;
        if (entry.folder && depth + 1 < MAX_TREE_DEPTH && !ListRemoteTree(list, folder + "/" + entry.name, depth + 1))
            return 0;
    }
    return 1;
}
