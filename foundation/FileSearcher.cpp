#include "foundation/FileSearcher.h"

#include <cstring>
#include <fnmatch.h>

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
    return 1;
}

int CFileSearcher::FindFirst(const char* folder, const char* mask, int flags, CFoundFileInfo* entry)
{
    KStringArray masks;
    masks.SetAtExtend(0, mask ? mask : "*.*");
    return FindFirst(folder, &masks, flags, entry);
}

int CFileSearcher::FindFirst(const char* folder, const KStringArray* masks, int flags, CFoundFileInfo* entry)
{
    Close();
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
    return FindNext(entry);
}

int CFileSearcher::FindNext(CFoundFileInfo* entry)
{
    for (;;) {
        m_endReached = 0;
        if (!m_dir) {
            if (m_pass != -1)
                return 0;
            m_dir = opendir(m_folder.IsEmpty() ? "." : (const char*)m_folder);
            m_pass = 0;
            if (!m_dir)
                return 0;
        }

        struct dirent* d = readdir(m_dir);
        if (!d) {
            m_endReached = 1;
            return 0;
        }
        const char* name = d->d_name;

        if (!m_matchAll) {
            bool matched = false;
            for (int i = 0; i < m_masks.GetSize() && !matched; ++i)
                matched = fnmatch(m_masks.GetAt(i), name, FNM_PATHNAME) == 0;
            if (!matched)
                continue;
        }

        // When only folders are wanted, an entry the folder listing already
        // names as something else (a file, a link) needs no status of its
        // own: a walk that lists folders before their files would otherwise
        // read the status of every file twice. An unknown type is examined.
        if (!(m_flags & FIND_FILES) && d->d_type != DT_UNKNOWN && d->d_type != DT_DIR)
            continue;

        // An empty folder means the current one; its entries are named bare.
        KString path = m_folder;
        if (!path.IsEmpty() && path[path.GetLength() - 1] != '/')
            path += '/';
        path += name;
        if (!entry->Set(path))
            continue;  // gone since readdir, or not examinable: skip it

        bool dotEntry = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
        bool wanted;
        if (!S_ISDIR(entry->stat.st_mode))
            wanted = (m_flags & FIND_FILES) != 0;
        else if (dotEntry)
            wanted = (m_flags & FIND_DOT_ENTRIES) != 0;
        else
            wanted = (m_flags & FIND_FOLDERS) != 0;
        if (!wanted)
            continue;

        if (!(m_flags & FIND_FULL_PATHS))
            entry->path = name;
        entry->attributes = -1;
        return 1;
    }
}
