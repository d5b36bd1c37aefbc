#include "foundation/TreeOpener.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A folder of the chain: only looked through, never read or written.
const int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

void CTreeOpener::SetRoots(const std::vector<std::string>& roots)
{
    Close();
    m_roots = roots;
}

void CTreeOpener::Close()
{
    m_levels.clear();
    m_path.clear();
    m_open = 0;
}

bool CTreeOpener::OpenRoot(const std::string& folder)
{
    Close();
    size_t rootLength = 0;
    for (const std::string& root : m_roots) {
        if (root.size() <= folder.size() && folder.compare(0, root.size(), root) == 0 &&
            (rootLength == 0 || root.size() < rootLength))
            rootLength = root.size();
    }
    // Below no root (the folder that holds a root, a link's target the set
    // asked to follow): the folder as its path leads, links and all; the
    // names below it are opened without following.
    const bool inTree = rootLength != 0;
    if (!inTree)
        rootLength = folder.size();
    std::string root = folder.substr(0, rootLength);
    if (root.size() > 1)
        root.pop_back();   // a trailing '/' would follow a link
    CFd fd(open(root.c_str(), inTree ? kFolderFlags : kFolderFlags & ~O_NOFOLLOW));
    if (!fd.IsOpen())
        return false;
    m_path = folder.substr(0, rootLength);
    m_levels.push_back(CLevel{rootLength, std::move(fd)});
    m_open = 1;
    return true;
}

bool CTreeOpener::OpenDown()
{
    while (m_levels.back().end < m_path.size()) {
        const size_t begin = m_levels.back().end;
        size_t end = m_path.find('/', begin);
        std::string name = m_path.substr(begin, end - begin);
        int fd = -1;
        if (name.empty() || name == "." || name == "..")
            errno = EINVAL;
        else
            fd = openat(m_levels.back().fd.Get(), name.c_str(), kFolderFlags);
        if (fd < 0) {
            m_path.resize(begin);
            return false;
        }
        // The descriptors kept stay few in a deep tree: the shallowest one
        // below the root is given up (opened again when needed).
        if (m_open >= kMaxOpenFolders) {
            for (size_t i = 1; i < m_levels.size(); ++i) {
                if (m_levels[i].fd.IsOpen()) {
                    m_levels[i].fd.Reset();
                    --m_open;
                    break;
                }
            }
        }
        m_levels.push_back(CLevel{end + 1, CFd(fd)});
        ++m_open;
    }
    return true;
}

int CTreeOpener::OpenParent(const char* path, std::string* name)
{
    size_t length = path ? strlen(path) : 0;
    while (length > 1 && path[length - 1] == '/')
        --length;
    if (length == 0 || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    if (length == 1) {
        *name = "/";
        return AT_FDCWD;
    }
    size_t slash = length - 1;
    while (path[slash] != '/')
        --slash;
    name->assign(path + slash + 1, length - slash - 1);
    const char* folder = path;
    const size_t folderLength = slash + 1;

    if (!m_levels.empty() && m_levels.back().end == folderLength && m_path.size() == folderLength &&
        m_path.compare(0, folderLength, folder, folderLength) == 0)
        return m_levels.back().fd.Get();

    // Keep the folders this path shares with the chain (below the same root).
    size_t common = 0;
    const size_t most = std::min(m_path.size(), folderLength);
    while (common < most && m_path[common] == folder[common])
        ++common;
    while (!m_levels.empty() && m_levels.back().end > common)
        m_levels.pop_back();
    // A folder given up earlier is opened again from the nearest one kept.
    while (!m_levels.empty() && !m_levels.back().fd.IsOpen())
        m_levels.pop_back();
    // A path of another root, or one that lies above this chain's root.
    std::string wanted(folder, folderLength);
    if (!m_levels.empty()) {
        bool otherRoot = false;
        for (const std::string& root : m_roots) {
            if (root.size() < m_levels[0].end && wanted.compare(0, root.size(), root) == 0)
                otherRoot = true;
        }
        if (otherRoot)
            m_levels.clear();
    }
    m_open = 0;
    for (const CLevel& level : m_levels)
        m_open += level.fd.IsOpen() ? 1 : 0;
    if (m_levels.empty()) {
        if (!OpenRoot(wanted))
            return -1;
    }
    m_path = wanted;
    if (!OpenDown())
        return -1;
    return m_levels.back().fd.Get();
}

int CTreeOpener::Open(const char* path, int flags)
{
    std::string name;
    int folder = OpenParent(path, &name);
    if (folder == -1)
        return -1;
    return openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
}

int CTreeOpener::Stat(const char* path, struct stat* st)
{
    std::string name;
    int folder = OpenParent(path, &name);
    if (folder == -1)
        return -1;
    return fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

ssize_t CTreeOpener::ReadLink(const char* path, char* text, size_t size)
{
    std::string name;
    int folder = OpenParent(path, &name);
    if (folder == -1)
        return -1;
    return readlinkat(folder, name.c_str(), text, size);
}

int CTreeOpener::Access(const char* path, int mode)
{
    std::string name;
    int folder = OpenParent(path, &name);
    if (folder == -1)
        return -1;
    return faccessat(folder, name.c_str(), mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
}
