// The restore state: work lists, version choice, message helpers and the
// path rules that keep every write of a restore inside its target.
#include "engine/RestoreInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunNameTime.h"
#include "engine/CatalogReader.h"
#include "engine/FileSelection.h"
#include "engine/FileUnderConstruction.h"
#include "engine/RestoreInternal.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

const int kLinkTextBlockSize = 261120;

}  // namespace

// ---- message texts ----

int IsPathWithinSystemLimits(const char* path)
{
    // Longer than PATH_MAX is fine: such paths are written through their
    // opened folders.
    if (!path || strlen(path) > (size_t)BACKED_PATH_MAX + PATH_MAX)
        return 0;
    size_t component = 0;
    for (const char* p = path; *p; ++p) {
        component = *p == '/' ? 0 : component + 1;
        if (component > (size_t)NAME_MAX)
            return 0;
    }
    return 1;
}

KString GetRestoreText(int id)
{
    KString text = CVXConfDatabase::GetText(id);
    if (text.IsEmpty())
        text.Format("[%d]", id);
    return text;
}

KString FormatRestoreText(int id, const char* argument)
{
    KString text = GetRestoreText(id);
    KString out;
    if (text.Find("%s") >= 0)
        out.Format(text, argument ? argument : "");
    else
        out.Format("%s %s", text, argument ? argument : "");
    return out;
}

KString FormatRestoreNumber(int id, int64_t number)
{
    KString text = GetRestoreText(id);
    KString out;
    if (text.Find("%d") >= 0)
        out.Format(text, (int)number);
    else
        out.Format("%s %I64d", text, number);
    return out;
}

KString AppendErrorText(const KString& message, int error)
{
    if (error == 0)
        return message;
    KString out;
    out.Format("%s [ %s ]", message, GetErrorText(error));
    return out;
}

namespace {

void MakeRestoredTimes(int64_t time, struct timespec times[2])
{
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = (time_t)time;
    times[1].tv_nsec = 0;
}

}  // namespace

void SetRestoredTimes(int fd, int64_t time)
{
    struct timespec times[2];
    MakeRestoredTimes(time, times);
    futimens(fd, times);
}

void SetRestoredTimesAt(int at, const char* name, int64_t time)
{
    struct timespec times[2];
    MakeRestoredTimes(time, times);
    utimensat(at, name, times, AT_SYMLINK_NOFOLLOW);
}

KString StripLastExtension(const char* path)
{
    KString out(path);
    int dot = out.FindLast('.');
    if (dot >= 0)
        out.Truncate(dot);
    return out;
}

int IsSafeEntryName(const char* name)
{
    if (!name || !*name)
        return 0;
    const char* p = name;
    while (*p) {
        const char* end = strchr(p, '/');
        size_t length = end ? (size_t)(end - p) : strlen(p);
        if (length == 2 && p[0] == '.' && p[1] == '.')
            return 0;
        if (!end)
            break;
        p = end + 1;
    }
    return 1;
}

// ---- the file link array ----

CRestoreInfo::CFileLinkArray::CFileLinkArray()
    : m_Texts(kLinkTextBlockSize), m_ByName(1), m_ByTarget(1)
{
}

CRestoreInfo::CFileLinkArray::~CFileLinkArray() {}

CRestoreInfo::CFileLinkInfo* CRestoreInfo::CFileLinkArray::Add(const char* name, const char* target,
                                                                int32_t number)
{
    if (!name)
        return nullptr;
    char* nameCopy = m_Texts.AddString(name, -1, 0);
    if (!nameCopy)
        return nullptr;
    char* targetCopy = nameCopy;
    if (target && strcmp(target, name) != 0) {
        targetCopy = m_Texts.AddString(target, -1, 0);
        if (!targetCopy)
            return nullptr;
    }
    CFileLinkInfo* item = NewItem();
    if (!item)
        return nullptr;
    item->name = nameCopy;
    item->target = targetCopy;
    item->number = number;
    item->index = (uint32_t)(GetCount() - 1);
    m_ByName.Add(nameCopy, item);
    return item;
}

CRestoreInfo::CFileLinkInfo* CRestoreInfo::CFileLinkArray::FindByName(const char* name) const
{
    return name ? static_cast<CFileLinkInfo*>(m_ByName.Find(name)) : nullptr;
}

void CRestoreInfo::CFileLinkArray::FindAllByName(const char* name, std::vector<void*>* items) const
{
    if (name)
        m_ByName.FindAll(name, items);
}

CRestoreInfo::CFileLinkInfo* CRestoreInfo::CFileLinkArray::FindByTarget(const char* target) const
{
    if (!target)
        return nullptr;
    // Items in the order added: of two with one target the first is found.
    for (; m_TargetsIndexed < GetCount(); ++m_TargetsIndexed) {
        CFileLinkInfo* item = PeekAt(m_TargetsIndexed);
        if (!m_ByTarget.Add(item->target, item))
            break;
    }
    return static_cast<CFileLinkInfo*>(m_ByTarget.Find(target));
}

void CRestoreInfo::CFileLinkArray::Clear()
{
    m_ByName.RemoveAll();
    m_ByTarget.RemoveAll();
    m_TargetsIndexed = 0;
    RemoveAll();
    m_Texts.FreeAll();
}

// ---- the delta lists ----

void CRestoreInfo::CRestoredPatchesArray::Add(const char* name, const char* file, uint64_t order)
{
    // Paths are compared exactly: "/a/File" and "/a/file" are two files.
    CRestoredPatchesInfo* info = Find(name);
    if (!info) {
        info = new CRestoredPatchesInfo;
        info->name = name;
        ClassLinkList2<CRestoredPatchesInfo>::Add(info);
        m_Index[info->name] = info;
    }
    info->files.Add(file);
    info->order.push_back(order);
}

CRestoreInfo::CRestoredPatchesInfo* CRestoreInfo::CRestoredPatchesArray::Find(const char* name) const
{
    auto found = m_Index.find(KString(name));
    return found == m_Index.end() ? nullptr : found->second;
}

void CRestoreInfo::CRestoredPatchesArray::RemoveEntry(CRestoredPatchesInfo* info)
{
    if (!info)
        return;
    m_Index.erase(info->name);
    Remove(info, 1);
}

void CRestoreInfo::CRestoredPatchesArray::Clear()
{
    m_Index.clear();
    RemoveAll(1);
}

// ---- CRestoreInfo ----

CRestoreInfo::CRestoreInfo()
    : set(nullptr),
      storage(nullptr),
      storageKind(-1),
      useStorage(1),
      targetFolder("/"),
      deletedFilesMode(1),
      restoreTime(GetClockNameTime(GetTime64())),
      skipAll(0),
      overwriteAll(0),
      overwriteOlder(0),
      renameAll(0),
      failureChoice(0),
      m_ArchiveOrder(0),
      m_PatchSequence(0),
      m_LastAppended(0),
      m_LastPending(0)
{
    worker.info = this;
    ResetWorkLists();
}

CRestoreInfo::~CRestoreInfo()
{
    WaitForWorker();
    ResetWorkLists();
    ClearArchiveList();
    RemoveWorkFolder();
}

void CRestoreInfo::ResetWorkLists()
{
    CAutoLock hold(stateLock);
    queue.RemoveAll(1);
    patches.Clear();
    pendingLinks.Clear();
    restoredFiles.Clear();
    m_Folders.clear();
    m_ModesAside.clear();
    m_NamedReplaced.clear();
    m_MadeLinks.clear();
    // Each run accounts for the walks of its own.
    m_ReachedEntries.Clear();
    ForgetCheckedFolder();
    m_ArchiveOrder = m_PatchSequence = 0;
    skipAll = overwriteAll = overwriteOlder = renameAll = failureChoice = 0;
    // A file still waiting for pieces is never left behind half made.
    for (auto& item : m_Assemblies)
        RemoveAssemblyTemp(item.second);
    m_Assemblies.clear();
    m_LastPending = 0;
}

void CRestoreInfo::AttachSet(CDirInfo* owner)
{
    set = owner;
    rootPath = GetBackedFilesRootPath(owner);
}

CBackupArchiveInfo* CRestoreInfo::AddArchive(const char* archiveRecord)
{
    const char* name = archiveRecord ? GetArchiveRecordName(archiveRecord) : "";
    CBackupArchiveInfo* info = new CBackupArchiveInfo(archiveRecord, name);
    archives.Add(info);
    m_ArchiveByRecord[archiveRecord] = info;
    return info;
}

void CRestoreInfo::ClearArchiveList()
{
    {
        // The index points into the lists that go now.
        CAutoLock hold(stateLock);
        m_ReachedEntries.Clear();
    }
    archives.RemoveAll(1);
    m_ArchiveByRecord.clear();
    m_ExpectedPieces.clear();
    m_QueuedEntrySizes.clear();
}

CBackedFileVersionInfo* CRestoreInfo::AddFileVersions(CBackedUpFileInfo* file)
{
    if (!file || !file->FirstVersion())
        return nullptr;
    {
        // Names are added to the lists the index of reached names points
        // into: it is made anew when the run first needs it.
        CAutoLock hold(stateLock);
        if (m_ReachedEntries.IsMade())
            m_ReachedEntries.Clear();
    }
    // Runs of another set of this name (another computer or user storing
    // into the same place) are no part of the point.
    auto foreign = [this](const CBackedFileVersionInfo* v) {
        return !IsIdentityOfPoint(GetArchiveRecordIdentity(v->Archive()), pointIdentity);
    };
    CBackedFileVersionInfo* chosen = nullptr;
    CBackedFileVersionInfo* base = nullptr;
    for (CBackedFileVersionInfo* v = file->FirstVersion(); v; v = v->Next()) {
        if (!v->Archive() || GetArchiveRecordTime(v->Archive()) > restoreTime)
            break;
        if (foreign(v))
            continue;
        chosen = v;
        if (!v->isDelta && v->kind != BACKED_KIND_DELETED)
            base = v;
    }
    if (!chosen)
        return nullptr;
    if (deletedFilesMode != 0 && chosen->kind == BACKED_KIND_DELETED)
        return chosen;
    if (!base) {
        base = file->FirstVersion();
        while (base != chosen && foreign(base))
            base = base->Next();
    }
    // A file whose run stopped before its last piece was stored cannot be
    // restored at that point: a piece of it would pass for the file.
    for (CBackedFileVersionInfo* v = base; v; v = v->Next()) {
        if (foreign(v))
            continue;
        if (v->cutShort) {
            requestErrors.Add(FormatRestoreText(TXT_RESTORE_FILE_CUT_SHORT, file->path));
            return chosen;
        }
        if (v == chosen)
            break;
    }
    // A file split across volumes continues in ".dvpatch" entries of the
    // same run (every volume of a run carries its time): the restore keeps
    // it under a temporary name until all of them are in.
    const int64_t baseRun = GetArchiveRecordTime(base->Archive());
    const bool baseIsFile = !base->isDelta && base->kind != BACKED_KIND_DELETED;
    int pieces = 0;
    for (CBackedFileVersionInfo* v = base; v; v = v->Next()) {
        if (foreign(v))
            continue;
        // A deletion that a full run implied has no entry to fetch.
        if (v->implied) {
            if (v == chosen)
                break;
            continue;
        }
        if (v != base && baseIsFile && v->isDelta && GetArchiveRecordTime(v->Archive()) == baseRun)
            ++pieces;
        CBackupArchiveInfo* archive = nullptr;
        auto found = m_ArchiveByRecord.find(v->Archive());
        if (found != m_ArchiveByRecord.end())
            archive = found->second;
        else
            archive = AddArchive(v->Archive());
        // The list's own path is not copied: the list outlives the run.
        if (v->isDelta) {
            KString name(file->path);
            name += ".dvpatch";
            archive->entryNames.AddCopy(name);
        } else {
            archive->entryNames.Add(file->path);
        }
        m_QueuedEntrySizes.push_back(v->Size());
        if (v == chosen)
            break;
    }
    if (pieces > 0) {
        const char* name = file->path;
        while (*name == '/')
            ++name;
        m_ExpectedPieces[name] = pieces;
    }
    return chosen;
}

int CRestoreInfo::Notify(int kind, intptr_t value)
{
    if (!set)
        return 1;
    return CDirInfo::ReportProgress(set, kind, value);
}

int CRestoreInfo::AskOnce(int* answer, int textId)
{
    if (!answer)
        return 0;
    if (*answer == 1)
        return 1;
    if (*answer == -1) {
        *answer = Notify(STATUS_ASK_YES_NO, textId) == 1 ? 1 : 0;
        return *answer;
    }
    return 0;
}

// ---- the private folder ----

KString CRestoreInfo::GetWorkFolder()
{
    if (m_WorkFolder.IsEmpty()) {
        // Fetched archives and the set information entries go to a folder
        // only this process can reach, never to a fixed name in /tmp.
        m_WorkFolder = MakeTempSubFolder();
    }
    return m_WorkFolder;
}

void CRestoreInfo::RemoveWorkFolder()
{
    if (!m_WorkFolder.IsEmpty()) {
        RemoveTree(m_WorkFolder, nullptr);
        m_WorkFolder.Empty();
    }
}

// ---- target paths ----

KString CRestoreInfo::MakeTargetPath(const char* entryName)
{
    if (!IsSafeEntryName(entryName))
        return KString();
    const bool inPlace = target == "*/";
    KString path;
    if (entryName[0] != '/') {
        KString root = inPlace ? rootPath : target;
        if (root.IsEmpty())
            root = "/";
        root.AddTrailingSlash();
        path = root + entryName;
    } else if (inPlace) {
        path = entryName;
    } else {
        const char* rest = entryName;
        while (*rest == '/')
            ++rest;
        path = target + rest;
    }
    return path;
}

// The root of path's folders: the private folder or the target folder when
// path lies below it (*rootLength its length; 1 returned), else "/" (a
// restore in place, or a path the user typed; 0). Below its root no folder
// of path is ever passed through a symbolic link.
int CRestoreInfo::IsBelowRestoreRoot(const char* path, size_t* rootLength)
{
    if (!m_WorkFolder.IsEmpty() && strncmp(path, m_WorkFolder, m_WorkFolder.GetLength()) == 0) {
        *rootLength = (size_t)m_WorkFolder.GetLength();
        return 1;
    }
    if (!target.IsEmpty() && target != "*/" && strncmp(path, target, target.GetLength()) == 0) {
        *rootLength = (size_t)target.GetLength();
        return 1;
    }
    *rootLength = 1;
    return 0;
}

int CRestoreInfo::MakeSafeFolders(const char* path, int includeLast, int create)
{
    if (!path || path[0] != '/') {
        errno = EINVAL;
        return 0;
    }
    KString folder(path);
    if (includeLast) {
        folder.RemoveTrailingSlash();
        folder += "/";
    } else {
        int slash = folder.FindLast('/');
        folder.Truncate(slash + 1);
    }
    if (!m_CheckedFolder.IsEmpty() && folder == m_CheckedFolder)
        return 1;
    size_t rootLength = 1;
    IsBelowRestoreRoot(folder, &rootLength);
    if (rootLength > 1 && create) {
        // The root itself is the user's choice (it may be a link); make it.
        KString root(folder.Left((int)rootLength));
        if (!MakePath(root))
            return 0;
    }
    // Every folder below the root is made and opened relative to the one
    // above, never followed through a link: what is checked is what the
    // files go into, whatever the length of the path.
    std::shared_ptr<CFd> opened = OpenFolderBelowRoot(folder, rootLength, create);
    if (!opened)
        return 0;
    m_CheckedFolder = folder;
    m_CheckedFolderFd = std::move(opened);
    return 1;
}

namespace {

// Links a restore in place follows on its way to an entry, at most.
const int kMostLinksFollowed = 40;

// Pushes the names of text ("a/b/c") onto names so that the first is last.
void PushNamesFirstLast(const char* text, size_t length, std::vector<std::string>* names)
{
    size_t end = length;
    while (end > 0) {
        size_t begin = end;
        while (begin > 0 && text[begin - 1] != '/')
            --begin;
        if (begin < end)
            names->emplace_back(text + begin, end - begin);
        end = begin > 0 ? begin - 1 : 0;
    }
}

// Whether no other user could have made or swapped the link at (name in the
// folder at, its lstat in link): the link is root's or the running user's,
// and so is its folder, which neither its group nor others may write.
bool IsLinkNoOneElseMade(int at, const struct stat& link)
{
    const uid_t self = geteuid();
    struct stat folder;
    if (link.st_uid != 0 && link.st_uid != self)
        return false;
    if (fstat(at, &folder) != 0 || !S_ISDIR(folder.st_mode))
        return false;
    return (folder.st_uid == 0 || folder.st_uid == self) && (folder.st_mode & 022) == 0;
}

}  // namespace

void CRestoreInfo::NoteLinkMade(int at, const char* name)
{
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return;
    CAutoLock hold(stateLock);
    m_MadeLinks.emplace(st.st_dev, st.st_ino);
}

bool CRestoreInfo::IsLinkMadeHere(const struct stat& link)
{
    CAutoLock hold(stateLock);
    return m_MadeLinks.count(std::make_pair(link.st_dev, link.st_ino)) != 0;
}

std::shared_ptr<CFd> CRestoreInfo::OpenFolderBelowRoot(const KString& folder, size_t rootLength, int create)
{
    KString root(folder.Left((int)rootLength));
    std::shared_ptr<CFd> current(new CFd(open(root, O_PATH | O_DIRECTORY | O_CLOEXEC)));
    if (!current->IsOpen())
        return nullptr;
    // Below "/" (a restore in place, or a path the user typed) a link that
    // no other user could have made or swapped is passed: its text is taken
    // name by name by the same rule, from its folder or from "/". Below a
    // target folder no link is passed.
    const bool passOwnLinks = rootLength == 1;
    int linksFollowed = 0;
    std::vector<std::string> names;   // the next one last
    PushNamesFirstLast(folder.GetText() + rootLength, (size_t)folder.GetLength() - rootLength, &names);
    while (!names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = openat(current->Get(), name.c_str(), flags);
        if (fd < 0 && errno == ENOENT && create &&
            (mkdirat(current->Get(), name.c_str(), 0755) == 0 || errno == EEXIST))
            fd = openat(current->Get(), name.c_str(), flags);
        struct stat st;
        std::shared_ptr<CFd> next(new CFd(fd));
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            current = std::move(next);
            continue;
        }
        // A link in the way is named as one; anything else not a folder
        // keeps the error open gave.
        int e = fd < 0 ? errno : ENOTDIR;
        next.reset();
        if ((e == ENOTDIR || e == ELOOP) && fstatat(current->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            e = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        // A link this restore made leads where the archive says, perhaps
        // out of the tree: it is never passed.
        if (e != ELOOP || !passOwnLinks || !S_ISLNK(st.st_mode) || IsLinkMadeHere(st) ||
            !IsLinkNoOneElseMade(current->Get(), st)) {
            errno = e;
            return nullptr;
        }
        if (++linksFollowed > kMostLinksFollowed) {
            errno = ELOOP;
            return nullptr;
        }
        // A link's text is shorter than PATH_MAX; one that fills the buffer
        // is not taken in part.
        char text[PATH_MAX + 1];
        ssize_t got = readlinkat(current->Get(), name.c_str(), text, sizeof text);
        if (got < 0)
            return nullptr;
        if ((size_t)got >= sizeof text - 1 || got == 0) {
            errno = got == 0 ? ENOENT : ELOOP;
            return nullptr;
        }
        PushNamesFirstLast(text, (size_t)got, &names);
        if (text[0] == '/') {
            current.reset(new CFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
            if (!current->IsOpen())
                return nullptr;
        }
    }
    return current;
}

int CRestoreInfo::ReachTarget(const char* target, int* folder, KString* name, std::shared_ptr<CFd>* keep)
{
    size_t length = target ? strlen(target) : 0;
    if (length == 0 || target[0] != '/') {
        errno = EINVAL;
        return 0;
    }
    // The name in its folder never ends in '/': a call given "name/" would
    // follow a link of that name.
    while (length > 1 && target[length - 1] == '/')
        --length;
    size_t slash = length - 1;
    while (slash > 0 && target[slash] != '/')
        --slash;
    if (slash + 1 >= length) {
        errno = EINVAL;   // "/": no entry of a restore
        return 0;
    }
    KString holder;
    holder.AssignBytes((int)(slash + 1), target);
    size_t rootLength = 1;
    IsBelowRestoreRoot(holder, &rootLength);
    // Opened anew for every entry: a folder swapped since an earlier entry
    // was reached is found swapped, not passed through an older descriptor.
    *keep = OpenFolderBelowRoot(holder, rootLength, 0);
    if (!*keep)
        return 0;
    *folder = (*keep)->Get();
    name->AssignBytes((int)(length - slash - 1), target + slash + 1);
    return 1;
}

KString CRestoreInfo::ReachablePath(const char* target, std::shared_ptr<CFd>* keep)
{
    int at;
    KString name;
    if (!ReachTarget(target, &at, &name, keep))
        return KString();
    KString path;
    path.Format("/proc/self/fd/%d/%s", at, name);
    return path;
}

void CRestoreInfo::ForgetCheckedFolder()
{
    m_CheckedFolder.Empty();
    m_CheckedFolderFd.reset();
}

std::shared_ptr<CFd> CRestoreInfo::GetCheckedFolderFd(const char* path) const
{
    if (!path || m_CheckedFolder.IsEmpty() || !m_CheckedFolderFd)
        return nullptr;
    const char* slash = strrchr(path, '/');
    if (!slash || slash[1] == 0)
        return nullptr;
    const size_t length = (size_t)(slash - path + 1);
    if (length != (size_t)m_CheckedFolder.GetLength() || strncmp(path, m_CheckedFolder, length) != 0)
        return nullptr;
    return m_CheckedFolderFd;
}

int CRestoreInfo::StatTarget(const char* path, struct stat* st)
{
    // A folder that cannot be made safe holds no target to look at (a link
    // in the way is not followed to one outside).
    if (!MakeSafeFolders(path, 0))
        return -1;
    std::shared_ptr<CFd> folder = GetCheckedFolderFd(path);
    if (!folder) {
        errno = EINVAL;
        return -1;
    }
    return fstatat(folder->Get(), strrchr(path, '/') + 1, st, AT_SYMLINK_NOFOLLOW);
}

// ---- which fetched file to open ----

namespace {

int EndsWithNoCase(const KString& text, const char* suffix)
{
    int n = (int)strlen(suffix);
    return text.GetLength() >= n && strcasecmp(text.GetText() + text.GetLength() - n, suffix) == 0;
}

}  // namespace

int FindArchiveToOpen(const KStringArray& names, int* isScript, int* isEncrypted)
{
    if (isScript)
        *isScript = 0;
    if (isEncrypted)
        *isEncrypted = 0;
    if (names.GetSize() == 1) {
        KString name = names[0];
        if (EndsWithNoCase(name, ".pgp")) {
            name.Truncate(name.GetLength() - 4);
            if (isEncrypted)
                *isEncrypted = 1;
        }
        int dot = name.FindLast('.');
        if (dot >= 0 && strncasecmp(name.GetText() + dot, ".z", 2) == 0)
            return 0;
        return -1;
    }
    for (int i = 0; i < names.GetSize(); ++i) {
        KString name = names[i];
        if (EndsWithNoCase(name, ".pgp")) {
            name.Truncate(name.GetLength() - 4);
            if (isEncrypted)
                *isEncrypted = 1;
        }
        if (EndsWithNoCase(name, ".bat")) {
            if (isScript)
                *isScript = 1;
            return i;
        }
    }
    return -1;
}
