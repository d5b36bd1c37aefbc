// Version-history pruning: the drop list before the walk, the deletion of
// dropped sessions after the run.
#include "engine/VersionHistory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/SetFolders.h"
#include "engine/ArchiveRun.h"
#include "engine/CatalogReader.h"
#include "engine/EngineRunData.h"
#include "engine/FileSelection.h"
#include "engine/FilesToBackup.h"
#include "engine/SetLog.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

// A session while the drop list is being built.
struct CDropCandidate {
    std::unique_ptr<CVersionHistorySession> session;
    bool dropped = true;  // false once something in it cannot be stored again
};

// The path of a backed-up file on this machine: the catalogs hold paths
// below the root "/".
KString GetDiskPath(const char* path)
{
    if (path[0] == '/')
        return KString(path);
    return KString("/") + path;
}

}  // namespace

int TouchFile(const char* path)
{
    if (!path || !*path)
        return 0;
    struct stat st;
    if (::lstat(path, &st) != 0)
        return 0;
    struct timespec times[2];
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
    times[1].tv_sec += 1;
    return ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
}

int IsSessionFileName(const char* name, const char* archiveName)
{
    if (!name || !archiveName || !*archiveName)
        return 0;
    size_t length = std::strlen(archiveName);
    if (std::strncmp(name, archiveName, length) != 0)
        return 0;
    return name[length] == 0 || name[length] == '.' ? 1 : 0;
}

void CDirInfo::PrepareVersionHistory()
{
    CEngineRunData& run = GetEngineRunData(*this);
    run.dropList.RemoveAll(1);
    int length = m_VersionHistoryLength;
    // Patch mode never drops a session: a later delta needs its base.
    if (length <= 0 || IncBackupMode == 1)
        return;

    CBackedFilesList& list = run.backedFiles;
    int fileCount = list.GetFileCount();

    // 1. The sessions of each file's versions beyond the newest L.
    std::vector<CDropCandidate> candidates;
    std::unordered_map<const char*, size_t> byArchive;  // archive record -> candidate
    for (int i = 0; i < fileCount; i++) {
        CBackedUpFileInfo* file = list.GetFile(i);
        if (!file || (file->mark & BACKED_MARK_NOT_APPLICABLE))
            continue;
        int versions = 0;
        for (CBackedFileVersionInfo* v = file->FirstVersion(); v; v = v->Next())
            versions++;
        int extra = versions - length;
        CBackedFileVersionInfo* v = file->FirstVersion();
        for (int k = 0; k < extra && v; k++, v = v->Next()) {
            if (!v->Archive() || byArchive.count(v->Archive()))
                continue;
            CDropCandidate candidate;
            candidate.session.reset(new CVersionHistorySession);
            candidate.session->archiveName = GetArchiveRecordName(v->Archive());
            byArchive[v->Archive()] = candidates.size();
            candidates.push_back(std::move(candidate));
        }
    }
    if (candidates.empty())
        return;

    // 2. Every file with a version in a dropped session is stored again in
    // this run; a session holding a file that cannot be stored again stays.
    for (int i = 0; i < fileCount; i++) {
        CBackedUpFileInfo* file = list.GetFile(i);
        if (!file || !file->path)
            continue;
        if (!file->FirstVersion()) {
            KString line = KString("> ") + CVXConfDatabase::GetText(TXT_VH_NO_VERSIONS);
            WriteLog(LOG_TAG_WARNING, line);
            return;  // nothing is dropped in this run
        }
        KString diskPath = GetDiskPath(file->path);
        int touched = -1;  // not tried yet
        for (CBackedFileVersionInfo* v = file->FirstVersion(); v; v = v->Next()) {
            auto found = v->Archive() ? byArchive.find(v->Archive()) : byArchive.end();
            if (found == byArchive.end() || !candidates[found->second].dropped)
                continue;
            CDropCandidate& candidate = candidates[found->second];
            struct stat st;
            bool exists = ::lstat(diskPath, &st) == 0;
            if (v->kind == BACKED_KIND_DELETED || exists) {
                if (touched == -1)
                    touched = TouchFile(diskPath);
                if (touched) {
                    candidate.session->paths.Add(file->path);
                    continue;
                }
            }
            candidate.dropped = false;
        }
    }

    for (CDropCandidate& candidate : candidates) {
        if (candidate.dropped)
            run.dropList.Add(candidate.session.release());
    }
}

void CDirInfo::PruneVersionHistory(CFilesToBackupArray& files)
{
    CEngineRunData& run = GetEngineRunData(*this);
    if (run.dropList.GetCount() == 0)
        return;

    if (HasErrors() || HasWarnings()) {
        for (CVersionHistorySession* s = run.dropList.GetFirst(); s; s = run.dropList.GetNext())
            WriteLog(LOG_TAG_VH_BAD_SESSION, s->archiveName);
        run.dropList.RemoveAll(1);
        return;
    }

    // A session goes only when every file it held was stored again.
    CVersionHistorySession* s = run.dropList.GetFirst();
    while (s) {
        bool allStored = true;
        for (int i = 0; i < s->paths.GetSize() && allStored; i++) {
            CFileToBackupInfo* file = files.Find(s->paths[i]);
            allStored = file && GetFileState(*file) == FILE_STATE_STORED;
        }
        if (allStored) {
            s = run.dropList.GetNext();
        } else {
            run.dropList.RemoveCurrent(1);
            s = run.dropList.GetCurrent();
        }
    }
    if (run.dropList.GetCount() == 0)
        return;

    CBackupStorage* storage = m_StorageInfo.GetStorage();
    if (storage && storage->IsOpen() && storage->FindFirst(1)) {
        CDiskFileInfo found;
        while (storage->FindNext(found, IsStorageListingCancelled, this)) {
            const char* name = GetFileNamePart(found.m_Name);
            for (s = run.dropList.GetFirst(); s; s = run.dropList.GetNext()) {
                if (!IsSessionFileName(name, s->archiveName))
                    continue;
                if (storage->DeleteFoundFile()) {
                    WriteLog(LOG_TAG_VH_DELETE_OK, name);
                    if (IsCatalogFileName(name))
                        RemoveFile(GetCatalogFilePath(name));
                } else {
                    WriteLog(LOG_TAG_VH_DELETE_ERROR, name);
                }
                break;
            }
        }
    } else {
        for (s = run.dropList.GetFirst(); s; s = run.dropList.GetNext())
            WriteLog(LOG_TAG_VH_DELETE_ERROR, s->archiveName);
    }
    run.dropList.RemoveAll(1);
}
