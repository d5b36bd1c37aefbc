// File selection of a backup run.
#include "engine/FileSelection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "backupset/Config.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunNameTime.h"
#include "backupset/SmallDatabases.h"
#include "engine/ArchiveWorkers.h"
#include "engine/CatalogReader.h"
#include "engine/EngineRunData.h"
#include "engine/FilesToBackup.h"
#include "engine/UnzFile.h"
#include "foundation/FdIO.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

// Text id of the branding switch "IS_GLOBAL_VERSION_CONTROL".
const int kGlobalVersionControlTextId = -6;

// Threads that read the status of a folder's files during a walk, at most.
const int kMaxStatThreads = 4;

int Poll(CDirInfo* set)
{
    return CDirInfo::ReportProgress(set, STATUS_POLL, 0);
}

// The run's file list is written in pieces of about this many bytes.
const size_t kFileListPiece = 64 * 1024;

// Writes the file-list lines collected so far. A failed write is reported
// once, as a warning of the run, and the list gets nothing more: user
// commands must not take a list with holes for a whole one.
void WriteFileListPending(CDirInfo& set)
{
    CEngineRunData& run = GetEngineRunData(set);
    if (run.fileListPending.empty() || run.fileListFailed || !set.m_FileListFd.IsOpen()) {
        run.fileListPending.clear();
        return;
    }
    bool written = WriteFully(set.m_FileListFd.Get(), run.fileListPending.data(), run.fileListPending.size());
    int e = errno;
    run.fileListPending.clear();
    if (written)
        return;
    run.fileListFailed = true;
    set.WriteLogById(LOG_TAG_WARNING, TXT_BACKUP_FILE_LIST_FAILED);
    set.WriteLog(LOG_TAG_WARNING, "> " + GetErrorText(e));
}

// 1 when the status says that this process reads the file as its owner: the
// system then decides by the owner's read bit alone.
int IsReadableByOwner(const struct stat& st)
{
    // The program never changes its user: asked once, not per file.
    static const uid_t user = geteuid();
    return st.st_uid == user && (st.st_mode & S_IRUSR) != 0 ? 1 : 0;
}

bool IsFolderPath(const char* path)
{
    size_t n = std::strlen(path);
    return n > 0 && path[n - 1] == '/';
}

// The path as an lstat call wants it: a folder path loses its trailing '/'
// (a trailing '/' would follow a symbolic link).
KString WithoutTrailingSlash(const char* path)
{
    KString p(path);
    if (p.GetLength() > 1 && p[p.GetLength() - 1] == '/')
        p.Truncate(p.GetLength() - 1);
    return p;
}

// An entry found by path: lstat data, and a folder's path with a trailing '/'.
int FindEntry(const char* path, CFoundFileInfo& entry)
{
    KString p = WithoutTrailingSlash(path);
    if (!entry.Set(p))
        return 0;
    if (entry.IsFolder() && !IsFolderPath(entry.path))
        entry.path += '/';
    return 1;
}

// An entry below an include entry's folder, found relative to its opened
// folder: a link in the way is never followed, and a path of any length is
// reached.
int FindEntryInTree(CDirInfo& set, const char* path, CFoundFileInfo& entry)
{
    entry.path = WithoutTrailingSlash(path);
    entry.attributes = -1;
    if (GetEngineRunData(set).tree.Stat(entry.path, &entry.stat) != 0) {
        memset(&entry.stat, 0, sizeof entry.stat);
        return 0;
    }
    if (entry.IsFolder())
        entry.path += '/';
    return 1;
}

// Opens folder (a path of the selection) for its listing, relative to the
// folder above it: a descriptor, or -1 with errno.
int OpenFolderInTree(CDirInfo& set, const char* folder)
{
    return GetEngineRunData(set).tree.Open(folder, O_RDONLY | O_DIRECTORY);
}

// A catalog lists one name per line: a name holding a line break cannot be
// listed, and an archive holding it would get no catalog at all. Such a file
// (or folder, with everything below it) is left out with a warning that shows
// the line breaks as '?'. 1 when the entry was left out.
int SkipNameWithLineBreak(CDirInfo& set, const KString& path)
{
    if (std::strpbrk(path, "\r\n") == nullptr)
        return 0;
    KString shown(path);
    shown.Replace('\r', '?');
    shown.Replace('\n', '?');
    set.WriteLog(LOG_TAG_WARNING,
                 KString().Format(CVXConfDatabase::GetText(TXT_BACKUP_NAME_HAS_LINE_BREAK), (const char*)shown));
    return 1;
}

// An archive entry holds a name of at most BACKED_PATH_MAX bytes: a longer
// path (and, for a folder, everything below it) is left out, named in a
// warning. 1 when the entry was left out.
int SkipPathTooLong(CDirInfo& set, const KString& path)
{
    if (path.GetLength() <= BACKED_PATH_MAX)
        return 0;
    GetEngineRunData(set).filesLeftOut = true;
    set.WriteLog(LOG_TAG_WARNING, KString().Format(CVXConfDatabase::GetText(TXT_BACKUP_PATH_TOO_LONG),
                                                   (const char*)path, (int)BACKED_PATH_MAX));
    return 1;
}

// 1 when the newest recorded version of a path cannot stand for what is
// there now, whatever the times say: the path was deleted since (its newest
// version is a deletion record), it was a piece of a file that its run never
// wrote whole, or its type changed (a file became a link, or back).
int IsReplacedSinceBackup(const CBackedFileVersionInfo& newest, const CFoundFileInfo& entry)
{
    if (newest.kind == BACKED_KIND_DELETED || newest.cutShort)
        return 1;
    return newest.mode != 0 && (newest.mode & S_IFMT) != (entry.stat.st_mode & S_IFMT) ? 1 : 0;
}

// 1 when path, as a catalog names it (folders with a trailing '/'), is
// still there with the same type, reached as the walk reaches it: through
// the folders of the set's include entries, never through a link below
// them (links above an include entry's folder are followed, as the walk
// follows them). No longer there when it or one of the folders above it is
// gone, when a folder on the way became a link or a file, or when a folder
// became a file or link or a file a folder. -1 when that cannot be told (a
// folder that may not be read).
int IsStillThere(CDirInfo& set, const char* path)
{
    // A name kept without its leading '/' is the same path.
    KString p = WithoutTrailingSlash(path);
    if (p.GetLength() == 0 || p[0] != '/')
        p = "/" + p;
    struct stat st;
    if (GetEngineRunData(set).tree.Stat(p, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : -1;
    return S_ISDIR(st.st_mode) == IsFolderPath(path) ? 1 : 0;
}

}  // namespace

int HasNewModeOrOwner(const CBackedFileVersionInfo& newest, const struct stat& st)
{
    // Catalogs of the first builds record no mode (0): nothing to compare.
    if (newest.mode != 0 && (newest.mode & 07777) != (st.st_mode & 07777))
        return 1;
    // Catalogs of earlier builds, and entries whose owner the archive could
    // not record, record none.
    uint32_t user = 0, group = 0;
    return newest.GetOwner(&user, &group) && (user != (uint32_t)st.st_uid || group != (uint32_t)st.st_gid) ? 1 : 0;
}

namespace {

// A warning of the run: text id with the path and, when reason is not 0,
// the system's text for that error number. A file or folder that cannot be
// read is left out of the run's archive.
void WarnAboutPath(CDirInfo& set, int textId, const char* path, int reason = 0)
{
    if (textId == TXT_BACKUP_FILE_UNREADABLE || textId == TXT_BACKUP_FOLDER_UNREADABLE)
        GetEngineRunData(set).filesLeftOut = true;
    KString text;
    if (reason != 0)
        text.Format(CVXConfDatabase::GetText(textId), path, GetErrorText(reason).GetText());
    else
        text.Format(CVXConfDatabase::GetText(textId), path);
    set.WriteLog(LOG_TAG_WARNING, text);
}

// 1 when an include entry's path can be taken as it stands: a full path
// without control characters (a relative one would depend on the folder the
// program was started in).
int IsUsableIncludePath(const KString& path)
{
    if (path.GetLength() == 0 || path[0] != '/')
        return 0;
    for (int i = 0; i < path.GetLength(); i++) {
        unsigned char c = (unsigned char)path[i];
        if (c < 0x20 || c == 0x7f)
            return 0;
    }
    return 1;
}

// When the set's last run began storing files: the time of the set
// definition entry its local archive begins with; without one, for a set
// with a storage, the first moment this computer's clock showed the minute
// of its newest archive. 0 when not known.
int64_t ReadLastRunStart(CDirInfo& set)
{
    CUnzFile zip;
    CZipEntryInfo info;
    if (!set.ArxFileName.IsEmpty() && zip.Open(set.ArxFileName) && zip.GoToFirstFile() == UNZ_OK &&
        zip.GetCurrentFileInfo(&info) == UNZ_OK && info.name && std::strcmp(info.name, "vxinfo.dsc") == 0)
        return info.time;
    if (set.HasNoStorage())
        return 0;
    CBackedFilesList& list = GetEngineRunData(set).backedFiles;
    if (list.GetArchiveCount() == 0)
        return 0;
    int64_t newest = GetArchiveRecordTime(list.GetArchive(0));
    for (int i = 1; i < list.GetArchiveCount(); i++)
        newest = std::max(newest, GetArchiveRecordTime(list.GetArchive(i)));
    return GetFirstClockTimeOfName(newest);
}

}  // namespace

// ---- Entry parsing and masks ----

void ParseIncludeEntry(const char* text, CIncludeEntry& out)
{
    out = CIncludeEntry();
    KString entry(text ? text : "");
    // An optional digit and a blank in front: the recursion flag.
    if (entry.GetLength() >= 2 && entry[0] >= '0' && entry[0] <= '9' && entry[1] == ' ') {
        out.recursive = entry[0] == '1' ? 1 : 0;
        entry = entry.Mid(2);
    }
    KStringArray fields;
    int start = 0;
    for (;;) {
        int at = entry.Find('&', start);
        if (at < 0) {
            fields.Add(entry.Mid(start));
            break;
        }
        fields.Add(entry.Mid(start, at - start));
        start = at + 1;
    }
    // A path that holds '&' has been cut into several fields: the last two
    // fields are the masks, everything before them is the path.
    while (fields.GetSize() > 3) {
        fields[0] = fields[0] + "&" + fields[1];
        fields.RemoveAt(1);
    }
    out.fieldCount = fields.GetSize();
    out.path = fields[0];
    // "path&masks" selects by its masks as "path&masks&" does; only the
    // exclusion masks need the third field.
    if (fields.GetSize() >= 2)
        out.masks = fields[1];
    if (fields.GetSize() == 3)
        out.exclusionMasks = fields[2];
}

int SplitAppendUnique(const char* text, const char* separators, KStringArray& out)
{
    if (!text)
        return out.GetSize();
    const char* p = text;
    while (*p) {
        size_t n = std::strcspn(p, separators);
        if (n > 0) {
            KString part;
            part.AssignBytes((int)n, p);
            if (out.Find(part) < 0)
                out.Add(part);
        }
        p += n;
        if (*p)
            p++;
    }
    return out.GetSize();
}

void ExpandFileTypeMasks(KStringArray& masks)
{
    if (masks.GetSize() == 0)
        return;
    CFileTypesDatabase types;
    for (int i = masks.GetSize() - 1; i >= 0; i--) {
        CFileTypeInfo* type = types.FindByName(masks[i]);
        if (type)
            masks[i] = type->m_Masks;
    }
}

void CollectFileTypeMasks(const char* masksText, KStringArray& out)
{
    out.RemoveAll();
    KStringArray parts;
    SplitAppendUnique(masksText, "|", parts);
    ExpandFileTypeMasks(parts);
    for (int i = 0; i < parts.GetSize(); i++)
        SplitAppendUnique(parts[i], "|;", out);
    if (out.GetSize() > 1 && out.Find("*.*") >= 0) {
        out.RemoveAll();
        out.Add("*.*");
    }
}

KString GetBackedFilesRootPath(const CDirInfo* set)
{
    return KString("/");
}

// ---- Exclusions ----

namespace {

// 1 when an entry of that status is one entry wherever the walk meets it: a
// folder, or a file of one name. Another name of a file with several (a
// hard link) is an entry of its own, excluded or not by its path.
int IsKnownByIdentity(const struct stat& st)
{
    return S_ISDIR(st.st_mode) || st.st_nlink == 1 ? 1 : 0;
}

}  // namespace

void CDirInfo::SetupExclusions(const char* exclusionMasks)
{
    m_ExclusionEndings.RemoveAll();
    CollectFileTypeMasks(exclusionMasks, m_ExclusionEndings);
    for (int i = 0; i < m_ExclusionEndings.GetSize(); i++)
        m_ExclusionEndings[i].MakeUpper();

    m_ExclusionSet.RemoveAll();
    KStringArray paths;
    for (int i = 0; i < ExcFiles.GetSize(); i++) {
        CIncludeEntry entry;
        ParseIncludeEntry(ExcFiles[i], entry);
        if (!entry.path.IsEmpty())
            paths.Add(GetAbsolutePath(entry.path));
    }
    // The program's own working folders never go into an archive: its data
    // folder (set store, queue, catalogs), its private temporary folder, and
    // where the backup goes (a storage folder inside the backed-up tree
    // would be backed up into itself, run after run).
    paths.Add(GetQueueFolder());
    paths.Add(GetCatalogFolder());
    paths.Add(GetFolderOfPath(GetDataFilePath("queue.dat")));
    KString ownTemp = GetTempFolder();
    if (!ownTemp.IsEmpty())
        paths.Add(ownTemp);
    int type = m_StorageInfo.storageType;
    if ((type == STORAGE_DISK || type == STORAGE_MIRROR) && m_StorageInfo.cdFileName.GetLength() > 1 &&
        m_StorageInfo.cdFileName[0] == '/')
        paths.Add(GetFolderOfPath(m_StorageInfo.cdFileName));
    if (type == STORAGE_NONE && !ArxFileName.IsEmpty())
        paths.Add(ArxFileName);
    if (fSkipTemporaryFiles) {
        KString temp = GetTempFolder();
        if (!temp.IsEmpty())
            paths.Add(temp);
    }
    // Folders are looked up with a trailing '/', files without: every path
    // goes in with and without it. What the path names is left out by
    // whatever path the walk reaches it (/home a link to /data/home, the
    // exclusion /data/home/ann/cache, the include entry /home/ann).
    std::set<std::pair<uint64_t, uint64_t>>& excludedEntries = GetEngineRunData(*this).excludedEntries;
    excludedEntries.clear();
    for (int i = 0; i < paths.GetSize(); i++) {
        KString bare = WithoutTrailingSlash(paths[i]);
        if (bare.IsEmpty())
            continue;
        struct stat st;
        if (LStat64(bare, &st) == 0 && IsKnownByIdentity(st))
            excludedEntries.insert(std::make_pair((uint64_t)st.st_dev, (uint64_t)st.st_ino));
        if (!m_ExclusionSet.Find(bare))
            m_ExclusionSet.AddCopy(bare, nullptr);
        if (bare != "/") {
            KString folder = bare + "/";
            if (!m_ExclusionSet.Find(folder))
                m_ExclusionSet.AddCopy(folder, nullptr);
        }
    }
}

namespace {

// 1 when the entry of that status is one an exclusion path names.
int IsExcludedEntry(CDirInfo& set, const struct stat& st)
{
    const std::set<std::pair<uint64_t, uint64_t>>& excluded = GetEngineRunData(set).excludedEntries;
    return !excluded.empty() && IsKnownByIdentity(st) &&
                   excluded.count(std::make_pair((uint64_t)st.st_dev, (uint64_t)st.st_ino))
               ? 1
               : 0;
}

}  // namespace

int CDirInfo::IsExcluded(const char* path, int foldersOnly)
{
    if (!path)
        return 1;
    if (m_ExclusionSet.Find(path))
        return 1;
    if (foldersOnly)
        return 0;
    size_t pathLength = std::strlen(path);
    for (int i = 0; i < m_ExclusionEndings.GetSize(); i++) {
        const KString& mask = m_ExclusionEndings[i];
        if (mask.GetLength() <= 1)
            break;
        // The mask without its first character ("*.bak" -> ".BAK") must
        // end the path.
        size_t n = (size_t)mask.GetLength() - 1;
        if (n <= pathLength && StringCompareNoCase(path + pathLength - n, (const char*)mask + 1) == 0)
            return 1;
    }
    return 0;
}

// ---- The walk ----

int CDirInfo::IsChangedSinceBackup(CFoundFileInfo& entry)
{
    if (!m_Incremental)
        return 1;
    CEngineRunData& run = GetEngineRunData(*this);
    CBackedUpFileInfo* known = run.backedFiles.FindFileAfter(run.lastKnownFile, entry.path);
    if (!known)
        return 1;
    run.lastKnownFile = known->Index();
    if (known->mark == 0)
        known->mark = BACKED_MARK_SEEN;
    const CBackedFileVersionInfo* newest = known->LastVersion();
    if (!newest)
        return 1;
    if (IsReplacedSinceBackup(*newest, entry))
        return 1;
    // A file or folder whose permissions (or owner) alone changed is stored
    // again, so that its newest version gives them back.
    if (HasNewModeOrOwner(*newest, entry.stat))
        return 1;
    if (entry.IsFolder())
        return 0;
    if ((int64_t)newest->Time() != (int64_t)entry.stat.st_mtime)
        return 1;
    // Times have whole seconds: a file written again within the second in
    // which it was read, or put back with its old time, keeps its time. A
    // different size gives it away. A delta's own size is not the file's: a
    // delta compares the size of the file it rebuilds, where its catalog
    // recorded it (catalogs of earlier builds did not; then only whole
    // versions are compared) ...
    if (newest->kind == BACKED_KIND_FILE || newest->kind == BACKED_KIND_SYMLINK) {
        if (!newest->isDelta && newest->Size() != (uint64_t)entry.stat.st_size)
            return 1;
        if (newest->isDelta && newest->hasFileSize && newest->FileSize() != (uint64_t)entry.stat.st_size)
            return 1;
    }
    // ... and a version whose time is not older than the run that stored it
    // may have been read while it was still being written: the next run
    // stores it again. Comparing with the last run's start is enough: a
    // version of an earlier run was looked at by the run after it.
    int64_t lastRunStart = GetEngineRunData(*this).lastRunStart;
    return lastRunStart > 0 && (int64_t)newest->Time() >= lastRunStart ? 1 : 0;
}

int CDirInfo::AddFileToBackup(CFoundFileInfo& entry, int flag)
{
    if (SkipNameWithLineBreak(*this, entry.path) || SkipPathTooLong(*this, entry.path))
        return 0;
    CEngineRunData& run = GetEngineRunData(*this);
    CFilesToBackupArray* files = run.selection ? run.selection : &run.files;
    // Overlapping include entries find the same files again; each file is
    // stored once.
    if (files->Find(entry.path))
        return 1;
    if (!files->Add(entry, flag))
        return 0;

    if (fResolveLinks && S_ISLNK(entry.stat.st_mode)) {
        char target[4096];
        ssize_t n = readlink(entry.path, target, sizeof(target) - 1);
        KString resolved;
        if (n > 0) {
            target[n] = 0;
            resolved = target[0] == '/' ? KString(target) : GetFolderOfPath(entry.path) + target;
            resolved = GetAbsolutePath(resolved);
        }
        struct stat st;
        if (!resolved.IsEmpty() && LStat64(resolved, &st) == 0) {
            if (m_ResolvedLinks.Find(resolved) < 0)
                m_ResolvedLinks.Add(resolved);
        } else {
            WriteLog(LOG_TAG_WARNING, KString().Format(CVXConfDatabase::GetText(TXT_BACKUP_LINK_TARGET_MISSING),
                                                       (const char*)entry.path));
        }
    }

    if (m_FileListFd.IsOpen() && !run.fileListFailed) {
        run.fileListPending.append((const char*)entry.path, (size_t)entry.path.GetLength());
        run.fileListPending.push_back('\n');
        if (run.fileListPending.size() >= kFileListPiece)
            WriteFileListPending(*this);
    }
    uint64_t size = S_ISDIR(entry.stat.st_mode) ? 0 : (uint64_t)entry.stat.st_size;
    ReportProgress(this, STATUS_FILE_START, (intptr_t)&size);
    m_TotalBytes += (int64_t)size;
    return 1;
}

int CDirInfo::AddFileIfWanted(CFoundFileInfo& entry)
{
    // Regular files and symbolic links only: sockets, pipes and devices
    // cannot be read back into anything useful.
    mode_t mode = entry.stat.st_mode;
    if (IsExcluded(entry.path, 0) || IsExcludedEntry(*this, entry.stat))
        return 0;
    if (!S_ISREG(mode) && !S_ISLNK(mode)) {
        WarnAboutPath(*this, TXT_BACKUP_SPECIAL_FILE, entry.path);
        return 0;
    }
    if (MaxFileSize > 0 && (int64_t)entry.stat.st_size > MaxFileSize * 1024)
        return 0;
    if (StartTime < EndTime) {
        int64_t t = (int64_t)entry.stat.st_mtime;
        if (t < StartTime || t > EndTime)
            return 0;
    }
    if (!IsChangedSinceBackup(entry)) {
        // Kept in case another name of the same file is stored.
        if (S_ISREG(mode) && entry.stat.st_nlink > 1)
            GetEngineRunData(*this).unchangedLinks.push_back(entry);
        return 0;
    }
    // A file this user cannot read would only fail later, without a word
    // about why. Its owner reads it when the owner's read bit is set, which
    // the status tells without asking the system again.
    if (S_ISREG(mode) && !IsReadableByOwner(entry.stat) &&
        GetEngineRunData(*this).tree.Access(entry.path, R_OK) != 0 && errno != ENOENT) {
        WarnAboutPath(*this, TXT_BACKUP_FILE_UNREADABLE, entry.path, errno);
        return 0;
    }
    return AddFileToBackup(entry, 1);
}

int CDirInfo::ScanFolderFiles(const char* folder, KStringArray& masks)
{
    CFileSearcher searcher;
    CFoundFileInfo entry;
    int count = 0;
    // Reading the status of every file is most of a walk's time, and the
    // kernel answers several threads at once; the files still come in the
    // folder's order.
    searcher.SetStatThreads(std::min(GetArchiveWorkerCount(), kMaxStatThreads));
    errno = 0;
    int found = searcher.FindFirstAt(OpenFolderInTree(*this, folder), folder, &masks, FIND_FILES | FIND_FULL_PATHS,
                                     &entry);
    if (!found && !searcher.IsEndReached())
        WarnAboutPath(*this, TXT_BACKUP_FOLDER_UNREADABLE, folder, errno != 0 ? errno : EACCES);
    while (found) {
        if (++count % 100 == 0 && !Poll(this))
            break;
        AddFileIfWanted(entry);
        found = searcher.FindNext(&entry);
    }
    searcher.Close();
    return 1;
}

int CDirInfo::ScanEntry(CFoundFileInfo& entry, KStringArray& masks, int recursive)
{
    if (!entry.IsFolder())
        return AddFileIfWanted(entry);

    if (!IsFolderPath(entry.path))
        entry.path += '/';
    if (SkipNameWithLineBreak(*this, entry.path) || SkipPathTooLong(*this, entry.path))
        return 0;
    if (IsChangedSinceBackup(entry))
        AddFileToBackup(entry, 1);
    if (S_ISLNK(entry.stat.st_mode) || !Poll(this))
        return 1;

    KString folder = entry.path;
    if (recursive) {
        // Subfolders first, depth first; the names are gathered before the
        // descent so that one folder handle is open per level.
        KStringArray subfolders;
        CFileSearcher searcher;
        CFoundFileInfo sub;
        errno = 0;
        int found = searcher.FindFirstAt(OpenFolderInTree(*this, folder), folder, nullptr,
                                         FIND_FOLDERS | FIND_FULL_PATHS, &sub);
        if (!found && !searcher.IsEndReached()) {
            WarnAboutPath(*this, TXT_BACKUP_FOLDER_UNREADABLE, folder, errno != 0 ? errno : EACCES);
            return 1;
        }
        while (found) {
            if (!S_ISLNK(sub.stat.st_mode))
                subfolders.Add(sub.path + "/");
            found = searcher.FindNext(&sub);
        }
        searcher.Close();
        for (int i = 0; i < subfolders.GetSize(); i++) {
            if (IsAborted())
                return 1;
            if (IsExcluded(subfolders[i], 1))
                continue;
            CFoundFileInfo child;
            if (!FindEntryInTree(*this, subfolders[i], child) || !child.IsFolder() ||
                IsExcludedEntry(*this, child.stat))
                continue;
            ScanEntry(child, masks, recursive);
        }
    }
    if (IsAborted())
        return 1;
    return ScanFolderFiles(folder, masks);
}

// ---- Deleted files ----

int CDirInfo::MarkDeletedFiles(CQuickStringSearcher& deletedNames)
{
    if (!m_Incremental || HasNoStorage())
        return 1;
    ReportStatusId(this, TXT_BACKUP_STATUS_FINDING_DELETED);
    CBackedFilesList& list = GetEngineRunData(*this).backedFiles;
    int count = list.GetFileCount();
    for (int i = 0; i < count; i++) {
        CBackedUpFileInfo* file = list.GetFile(i);
        if (!file || !file->path || file->mark != 0)
            continue;
        if (IsSetInfoEntryName(file->path) || IsSetInfoEntryName(GetFileNamePart(file->path)))
            continue;
        const CBackedFileVersionInfo* newest = file->LastVersion();
        if (newest && newest->kind == BACKED_KIND_DELETED)
            continue;
        // Not known to be gone (a folder we may not read, ...): kept.
        if (IsStillThere(*this, file->path) != 0)
            continue;
        AddDeletedName(deletedNames, file->path);
        WriteLog("DELETED FILE", file->path);
    }
    return 1;
}

// ---- Selection ----

namespace {

// Steps of SelectFilesToBackup.

// Version-history length of the run. Patch mode keeps it at 0: a delta needs
// its base, and dropping old sessions would take the base away.
int GetRunVersionHistoryLength(CDirInfo* set)
{
    int length = 0;
    if (KStrToInt(CVXConfDatabase::GetText(kGlobalVersionControlTextId)) != 0) {
        if (set->m_StorageInfo.IsFtpConfigured() && !set->IncBackupMode)
            length = GetMaxVersionHistoryLength();
    } else if (set->IsFtpStorageReady()) {
        length = set->MaxVersionHistoryLength;
    }
    if (set->IncBackupMode)
        length = 0;
    return length;
}

// 1 when the set has an include entry with a path.
bool HasIncludeEntries(CDirInfo* set)
{
    for (int i = 0; i < set->IncFiles.GetSize(); i++) {
        CIncludeEntry include;
        ParseIncludeEntry(set->IncFiles[i], include);
        if (!include.path.IsEmpty())
            return true;
    }
    return false;
}

// 1 when path (a symbolic link) leads to a folder.
bool IsLinkToFolder(const char* path)
{
    struct stat target;
    return stat(path, &target) == 0 && S_ISDIR(target.st_mode);
}

// Walks every include entry of the set with its own masks and exclusions
// (or the set's), adding the files that are wanted. includePaths gets the
// path of each entry walked. Returns how many entries named a path that
// exists.
int ScanIncludeEntries(CDirInfo* set, KStringArray& includePaths)
{
    int existing = 0;
    for (int i = 0; i < set->IncFiles.GetSize() && !set->IsAborted(); i++) {
        CIncludeEntry include;
        ParseIncludeEntry(set->IncFiles[i], include);
        if (include.path.IsEmpty())
            continue;
        if (!IsUsableIncludePath(include.path)) {
            KString shown(include.path);
            for (int k = 0; k < shown.GetLength(); k++) {
                if ((unsigned char)shown[k] < 0x20 || shown[k] == 0x7f)
                    shown.SetAt(k, '?');
            }
            WarnAboutPath(*set, TXT_BACKUP_INCLUDE_REFUSED, shown);
            continue;
        }
        KString path = GetAbsolutePath(include.path);
        CFoundFileInfo entry;
        if (!FindEntry(path, entry)) {
            // A source disk that is not mounted, a path mistyped: a run
            // that backs up nothing of it must not look like a clean one.
            int reason = errno;
            if (reason == ENOENT || reason == ENOTDIR)
                WarnAboutPath(*set, TXT_BACKUP_INCLUDE_NOT_FOUND, path);
            else
                WarnAboutPath(*set, TXT_BACKUP_FILE_UNREADABLE, path, reason);
            continue;
        }
        existing++;
        // A run does not resolve links: of a link to a folder only the link
        // itself is stored, which the user who named it rarely means.
        if (S_ISLNK(entry.stat.st_mode) && !set->fResolveLinks && IsLinkToFolder(entry.path))
            WarnAboutPath(*set, TXT_BACKUP_INCLUDE_IS_LINK, entry.path);
        KString masksText = include.fieldCount >= 2 ? include.masks : set->IncExts;
        KString exclusionText = include.fieldCount == 3 ? include.exclusionMasks : set->ExcExts;
        set->SetupExclusions(exclusionText);
        // An entry that names an excluded folder (one of the program's own
        // working folders, say) is not walked either.
        if (entry.IsFolder() && (set->IsExcluded(entry.path, 1) || IsExcludedEntry(*set, entry.stat)))
            continue;
        KStringArray masks;
        CollectFileTypeMasks(masksText, masks);
        // No masks at all means every file, not none.
        if (masks.GetSize() == 0)
            masks.Add("*.*");
        set->ScanEntry(entry, masks, include.recursive);
        includePaths.Add(entry.path);
    }
    return existing;
}

// Adds the targets of the links met during the walk. The list grows while it
// is walked when targets are links again.
void AddLinkTargets(CDirInfo* set, CFilesToBackupArray& files)
{
    CDirInfo::ReportStatusId(set, TXT_BACKUP_STATUS_RESOLVING_LINKS);
    for (int i = 0; i < set->m_ResolvedLinks.GetSize(); i++) {
        CFoundFileInfo target;
        if (!FindEntry(set->m_ResolvedLinks[i], target) || files.Find(target.path))
            continue;
        if (set->IsChangedSinceBackup(target))
            set->AddFileToBackup(target, 1);
    }
}

// The names of a file with several links are one file: when one of them is
// stored, the unchanged others are stored with it, so that every run's
// archive holds the whole group (a restore links the names to the one that
// carries the data).
void AddOtherLinkNames(CDirInfo* set, CFilesToBackupArray& files)
{
    CEngineRunData& run = GetEngineRunData(*set);
    if (run.unchangedLinks.empty())
        return;
    std::set<std::pair<uint64_t, uint64_t>> stored;
    for (unsigned i = 0; i < files.GetCount(); i++) {
        CFileToBackupInfo* file = files.GetAt(i);
        if (file && S_ISREG(file->status.st_mode) && file->status.st_nlink > 1)
            stored.insert(std::make_pair((uint64_t)file->status.st_dev, (uint64_t)file->status.st_ino));
    }
    for (CFoundFileInfo& entry : run.unchangedLinks) {
        if (stored.count(std::make_pair((uint64_t)entry.stat.st_dev, (uint64_t)entry.stat.st_ino)))
            set->AddFileToBackup(entry, 1);
    }
    run.unchangedLinks.clear();
}

// 1 when an exclusion entry of the set lies between the folder outer and the
// path inner below it.
bool IsExclusionBetween(CDirInfo* set, const KString& outer, const KString& inner)
{
    for (int k = 0; k < set->ExcFiles.GetSize(); k++) {
        CIncludeEntry exclusion;
        ParseIncludeEntry(set->ExcFiles[k], exclusion);
        KString between = GetAbsolutePath(exclusion.path);
        if (std::strncmp(between, outer, (size_t)outer.GetLength()) == 0 &&
            std::strncmp(inner, between, (size_t)between.GetLength()) == 0)
            return true;
    }
    return false;
}

// Nested include entries without an exclusion between them meet the same
// files twice (AddFileToBackup has kept each file once); so do resolved
// links. 1 when the run met files twice.
bool MetFilesTwice(CDirInfo* set, const KStringArray& includePaths)
{
    if (set->fResolveLinks != 0)
        return true;
    for (int i = 0; i < includePaths.GetSize(); i++) {
        for (int j = 0; j < includePaths.GetSize(); j++) {
            const KString& outer = includePaths[i];
            const KString& inner = includePaths[j];
            if (i == j || !IsFolderPath(outer) || inner.GetLength() <= outer.GetLength() ||
                std::strncmp(inner, outer, (size_t)outer.GetLength()) != 0)
                continue;
            if (!IsExclusionBetween(set, outer, inner))
                return true;
        }
    }
    return false;
}

}  // namespace

int SelectFilesToBackup(CDirInfo* set, CFilesToBackupArray& files, int type)
{
    CEngineRunData& run = GetEngineRunData(*set);
    set->m_Incremental = type == 1 ? 1 : 0;
    set->m_TotalBytes = 0;
    set->m_SentBytes = 0;
    set->m_DeflatedInBytes = 0;
    set->m_DeflatedOutBytes = 0;
    run.dropList.RemoveAll(1);
    set->m_ResolvedLinks.RemoveAll();
    set->m_VersionHistoryLength = GetRunVersionHistoryLength(set);

    if (set->m_Incremental && !set->ArxFileName.IsEmpty()) {
        CDirInfo::ReportStatusId(set, TXT_BACKUP_STATUS_LOADING_CATALOGS);
        if (!set->LoadCatalogs() || !Poll(set))
            return 0;
        run.lastRunStart = ReadLastRunStart(*set);
        set->PrepareVersionHistory();
    }

    CDirInfo::ReportStatusId(set, TXT_BACKUP_STATUS_SELECTING);
    CDirInfo::ReportProgress(set, STATUS_RESET_COUNTERS, 0);

    run.selection = &files;
    run.fileListPending.clear();
    run.fileListFailed = false;
    run.unchangedLinks.clear();
    run.lastKnownFile = -1;
    run.treeRoots.clear();
    for (int i = 0; i < set->IncFiles.GetSize(); i++) {
        CIncludeEntry include;
        ParseIncludeEntry(set->IncFiles[i], include);
        if (!IsUsableIncludePath(include.path))
            continue;
        std::string root(WithoutTrailingSlash(GetAbsolutePath(include.path)));
        if (root != "/")
            root += '/';
        run.treeRoots.push_back(root);
    }
    run.tree.SetRoots(run.treeRoots);
    bool hasEntries = HasIncludeEntries(set);
    if (!hasEntries)
        set->WriteLogById(LOG_TAG_WARNING, TXT_BACKUP_NO_INCLUDE);
    KStringArray includePaths;
    // Not one of the roots there (a source disk that is not mounted): the
    // run backs up nothing, and cron or a script must be able to tell.
    if (ScanIncludeEntries(set, includePaths) == 0 && hasEntries && !set->IsAborted())
        set->WriteLogById(LOG_TAG_ERROR, TXT_BACKUP_NO_INCLUDE_EXISTS);
    if (set->fResolveLinks && !set->IsAborted())
        AddLinkTargets(set, files);
    AddOtherLinkNames(set, files);
    if (MetFilesTwice(set, includePaths))
        CDirInfo::ReportStatusId(set, TXT_BACKUP_STATUS_REMOVING_DOUBLES);

    run.selection = nullptr;
    run.lastKnownFile = -1;
    WriteFileListPending(*set);
    set->m_ExclusionSet.RemoveAll();
    run.excludedEntries.clear();
    set->m_ResolvedLinks.RemoveAll();
    if (set->IsAborted() || !Poll(set))
        return 0;
    return 1;
}
