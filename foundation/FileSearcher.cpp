#include "foundation/FileSearcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fnmatch.h>
#include <system_error>
#include <thread>

CFoundFileInfo::CFoundFileInfo() : attributes(-1)
{
    memset(&stat, 0, sizeof stat);
}

int CFoundFileInfo::Set(const char* p)
{
    path = p;
    attributes = -1;
    if (lstat(path, &stat) != 0) {
        memset(&stat, 0, sizeof stat);
        return 0;
    }
    return 1;
}

CFileSearcher::CFileSearcher()
    : m_matchAll(0), m_pass(-1), m_flags(0), m_endReached(0), m_dir(nullptr)
{
}

CFileSearcher::~CFileSearcher()
{
    Close();
}

int CFileSearcher::Close()
{
    if (m_dir) {
        closedir(m_dir);
        m_dir = nullptr;
    }
    if (m_folderFd >= 0) {
        close(m_folderFd);
        m_folderFd = -1;
    }
    m_batch.clear();
    m_batchNext = 0;
    m_listingDone = 0;
    return 1;
}

int CFileSearcher::FindFirst(const char* folder, const char* mask, int flags, CFoundFileInfo* entry)
{
    KStringArray masks;
    masks.SetAtExtend(0, mask ? mask : "*.*");
    return FindFirst(folder, &masks, flags, entry);
}

int CFileSearcher::FindFirstAt(int folderFd, const char* folder, const KStringArray* masks, int flags,
                               CFoundFileInfo* entry)
{
    Close();
    m_folderFd = folderFd;
    Begin(folder, masks, flags);
    if (folderFd < 0)
        m_pass = 0;   // nothing to list: FindNext reports an unreadable folder
    return FindNext(entry);
}

int CFileSearcher::FindFirst(const char* folder, const KStringArray* masks, int flags, CFoundFileInfo* entry)
{
    Close();
    Begin(folder, masks, flags);
    return FindNext(entry);
}

void CFileSearcher::Begin(const char* folder, const KStringArray* masks, int flags)
{
    m_endReached = 0;

    int count = masks ? masks->GetSize() : 0;
    m_matchAll = masks == nullptr;
    for (int i = 0; i < count && !m_matchAll; ++i) {
        const KString& m = masks->GetAt(i);
        if (m == "*.*" || m == "*")
            m_matchAll = 1;
    }

    m_flags = flags;
    m_folder = folder ? folder : "";
    m_folder.RemoveTrailingSlash();

    m_masks.SetSize(0);
    if (m_matchAll) {
        m_masks.SetAtExtend(0, "*.*");
    } else {
        for (int i = 0; i < count; ++i) {
            if (m_masks.Find(masks->GetAt(i)) < 0)
                m_masks.SetAtExtend(m_masks.GetSize(), masks->GetAt(i));
        }
    }

    m_pass = -1;
}

int CFileSearcher::IsNameWanted(const struct dirent* d) const
{
    const char* name = d->d_name;
    if (!m_matchAll) {
        bool matched = false;
        for (int i = 0; i < m_masks.GetSize() && !matched; ++i)
            matched = fnmatch(m_masks.GetAt(i), name, FNM_PATHNAME) == 0;
        if (!matched)
            return 0;
    }
    // When only folders are wanted, an entry the folder listing already
    // names as something else (a file, a link) needs no status of its own:
    // a walk that lists folders before their files would otherwise read the
    // status of every file twice. An unknown type is examined. Likewise a
    // folder needs none when folders are not wanted.
    if (!(m_flags & FIND_FILES) && d->d_type != DT_UNKNOWN && d->d_type != DT_DIR)
        return 0;
    bool dotEntry = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    if (dotEntry)
        return (m_flags & FIND_DOT_ENTRIES) != 0;
    if (!(m_flags & FIND_FOLDERS) && d->d_type == DT_DIR)
        return 0;
    return 1;
}

int CFileSearcher::Deliver(const char* name, CFoundFileInfo* entry)
{
    bool dotEntry = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    bool wanted;
    if (!S_ISDIR(entry->stat.st_mode))
        wanted = (m_flags & FIND_FILES) != 0;
    else if (dotEntry)
        wanted = (m_flags & FIND_DOT_ENTRIES) != 0;
    else
        wanted = (m_flags & FIND_FOLDERS) != 0;
    if (!wanted)
        return 0;

    // An empty folder means the current one; its entries are named bare.
    if ((m_flags & FIND_FULL_PATHS) && !m_folder.IsEmpty()) {
        entry->path = m_folder;
        if (m_folder[m_folder.GetLength() - 1] != '/')
            entry->path += '/';
        entry->path += name;
    } else {
        entry->path = name;
    }
    entry->attributes = -1;
    return 1;
}

void CFileSearcher::FillBatch()
{
    m_batch.clear();
    m_batchNext = 0;
    while (m_batch.size() < BATCH_NAMES) {
        struct dirent* d = readdir(m_dir);
        if (!d) {
            m_listingDone = 1;
            break;
        }
        if (IsNameWanted(d))
            m_batch.push_back(CBatchEntry{d->d_name, {}, 0});
    }
    // The status of each name, relative to the open folder; threads take
    // consecutive slices and write only their own entries.
    int fd = dirfd(m_dir);
    CBatchEntry* entries = m_batch.data();
    auto statSlice = [fd, entries](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            entries[i].ok = fstatat(fd, entries[i].name.c_str(), &entries[i].stat, AT_SYMLINK_NOFOLLOW) == 0;
    };
    size_t count = m_batch.size();
    size_t threads = std::min((size_t)m_statThreads, count / NAMES_PER_THREAD);
    size_t slice = threads > 1 ? (count + threads - 1) / threads : count;
    size_t handedOut = slice;   // [slice, handedOut) went to helpers
    std::vector<std::thread> helpers;
    try {
        for (size_t from = slice; from < count; from += slice) {
            helpers.emplace_back(statSlice, from, std::min(count, from + slice));
            handedOut = std::min(count, from + slice);
        }
    } catch (const std::system_error&) {
        // No thread to be had: what was not handed out is read here.
    }
    statSlice(0, std::min(slice, count));
    statSlice(handedOut, count);
    for (std::thread& t : helpers)
        t.join();
}

int CFileSearcher::FindNext(CFoundFileInfo* entry)
{
    for (;;) {
        m_endReached = 0;
        if (!m_dir) {
            if (m_pass != -1)
                return 0;
            if (m_folderFd >= 0) {
                m_dir = fdopendir(m_folderFd);
                if (m_dir)
                    m_folderFd = -1;   // the listing owns it now
            } else {
                m_dir = opendir(m_folder.IsEmpty() ? "." : (const char*)m_folder);
            }
            m_pass = 0;
            if (!m_dir)
                return 0;
        }

        if (m_statThreads > 1) {
            if (m_batchNext >= m_batch.size()) {
                if (m_listingDone) {
                    m_endReached = 1;
                    return 0;
                }
                FillBatch();
                continue;
            }
            CBatchEntry& next = m_batch[m_batchNext++];
            if (!next.ok)
                continue;  // gone since readdir, or not examinable: skip it
            entry->stat = next.stat;
            if (Deliver(next.name.c_str(), entry))
                return 1;
            continue;
        }

        struct dirent* d = readdir(m_dir);
        if (!d) {
            m_endReached = 1;
            return 0;
        }
        if (!IsNameWanted(d))
            continue;
        // The status is read relative to the open folder: the kernel then
        // looks up one name instead of walking the whole path again for
        // every entry, and a folder renamed during the listing cannot make
        // an entry's status come from somewhere else.
        if (fstatat(dirfd(m_dir), d->d_name, &entry->stat, AT_SYMLINK_NOFOLLOW) != 0) {
            memset(&entry->stat, 0, sizeof entry->stat);
            continue;  // gone since readdir, or not examinable: skip it
        }
        if (Deliver(d->d_name, entry))
            return 1;
    }
}
