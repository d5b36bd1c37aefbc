// Reading a backed-up tree without leaving it.
//
// A backup names its entries by full path but reaches them through opened
// folders: each folder below a root (the folder of an include entry) is
// opened relative to the folder above it with O_NOFOLLOW, and an entry
// relative to its opened folder. A folder swapped for a symbolic link while
// a run reads the tree is met as the link it now is (ENOTDIR or ELOOP),
// never followed out of the tree, and a path longer than PATH_MAX is reached
// like any other. A root is opened by its path as the set names it: links
// above it are followed, as a shell follows them (/home a link to
// /data/home, the root /home/ann/), the root itself is not. A path below no
// root (a root itself, a link's target the set asked to follow) has its
// folder opened by its path in the same way, every link in it followed, and
// its last name not.
//
// The opened folders of the last path's chain are kept, so the entries of
// one folder cost one system call each. At most kMaxOpenFolders of them are
// open at once, whatever the depth; a folder whose descriptor was given up
// is opened again from the nearest one kept when a later path needs it.
//
// Result legend: descriptors or -1, and 0/-1, with errno, as the system
// calls they stand for. One object per thread; every descriptor it holds is
// close-on-exec, and it closes them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/FdOwner.h"

class CTreeOpener {
public:
    enum : size_t { kMaxOpenFolders = 64 };

    CTreeOpener() = default;
    CTreeOpener(const CTreeOpener&) = delete;
    CTreeOpener& operator=(const CTreeOpener&) = delete;

    // The roots: full folder paths, each ending in '/'. A path belongs to
    // the shortest root it begins with. Forgets the opened folders.
    void SetRoots(const std::vector<std::string>& roots);

    // Opens the entry at path (a folder's path may end in '/') relative to
    // its opened folder, with flags plus O_NOFOLLOW, O_CLOEXEC and
    // O_NOCTTY: a new descriptor the caller owns, or -1. A link at the end
    // gives ELOOP (ENOTDIR with O_DIRECTORY), a link in the way ENOTDIR.
    int Open(const char* path, int flags);
    // The status of path itself (a link is not followed), as lstat gives it.
    int Stat(const char* path, struct stat* st);
    // The text of the link at path, as readlink gives it.
    ssize_t ReadLink(const char* path, char* text, size_t size);
    // Whether this process may access path with mode (R_OK, ...), judged
    // with its effective ids and without following a link at the end.
    int Access(const char* path, int mode);

    // Closes every folder held.
    void Close();

private:
    // A folder of the chain: end is the length of its path, '/' included.
    struct CLevel {
        size_t end;
        CFd fd;
    };
    // The opened folder that holds path, or -1. *name gets the entry's
    // last component (without a trailing '/'); AT_FDCWD with *name the path
    // itself for the path "/".
    int OpenParent(const char* path, std::string* name);
    // Opens the root of the chain for folder; false with errno.
    bool OpenRoot(const std::string& folder);
    // Opens the folders of m_path from the deepest one open down to its end.
    bool OpenDown();

    std::vector<std::string> m_roots;
    std::string m_path;            // the chain's folder, ending in '/'
    std::vector<CLevel> m_levels;  // [0] is the root; descriptor -1 where given up
    size_t m_open = 0;             // levels with a descriptor
};
