// Listing the entries of one folder that match wildcard masks.
//
// CFileSearcher enumerates one folder (it never recurses; callers do) and
// yields the entries of the kinds asked for, each with its lstat data:
// symbolic links are reported as links, never followed. Names are matched
// case-sensitively with fnmatch; the masks "*" and "*.*" match every name.
// One object serves one search at a time from one thread; with
// SetStatThreads it reads the status of a large folder's entries on
// threads of its own, which end before FindNext returns.
#pragma once

#include <sys/stat.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

// One found entry: its path (bare name or full path, by the search flags),
// attributes (always -1: this platform has none) and lstat data.
class CFoundFileInfo {
public:
    CFoundFileInfo();

    // Stores path, runs lstat on it; 1 on success, else 0 with the stat data
    // zeroed.
    int Set(const char* path);

    bool IsFolder() const { return S_ISDIR(stat.st_mode); }

    KString path;
    int attributes;
    struct stat stat;
};

// Search flags.
enum : int {
    FIND_FILES = 1,        // entries that are not folders (files, links, others)
    FIND_FOLDERS = 2,      // folders other than "." and ".."
    FIND_DOT_ENTRIES = 4,  // the entries "." and ".."
    FIND_FULL_PATHS = 8,   // path = folder + '/' + name instead of the name
};

class CFileSearcher {
public:
    CFileSearcher();
    virtual ~CFileSearcher();

    CFileSearcher(const CFileSearcher&) = delete;
    CFileSearcher& operator=(const CFileSearcher&) = delete;

    // Starts a search of folder for names matching any of masks (null: every
    // name; an empty list matches none) with the FIND_* flags, and returns
    // the first entry. An empty folder text means the current folder.
    // 1 when an entry was found, else 0 (then IsEndReached tells an empty
    // result from an unreadable folder).
    int FindFirst(const char* folder, const KStringArray* masks, int flags, CFoundFileInfo* entry);
    // The same for the folder open at folderFd (read access, O_DIRECTORY),
    // which the searcher takes over and closes; folder names it for the
    // paths of its entries. The listing then reads what was opened, whatever
    // folder's path leads to by now.
    int FindFirstAt(int folderFd, const char* folder, const KStringArray* masks, int flags, CFoundFileInfo* entry);
    // The same with one mask; null means "*.*".
    int FindFirst(const char* folder, const char* mask, int flags, CFoundFileInfo* entry);
    // Up to count threads (1: none; the default) read the status of the
    // entries of a large folder, a batch of names at a time; the entries
    // come in the folder's order all the same. Set before FindFirst.
    void SetStatThreads(int count) { m_statThreads = count < 1 ? 1 : count; }
    // The next entry; 1 when found, 0 at the end or when the folder cannot
    // be opened. Entries that vanish before they can be examined are skipped.
    int FindNext(CFoundFileInfo* entry);
    // Ends the search and closes the folder; returns 1.
    int Close();
    // 1 when the last FindNext stopped at the end of a readable folder; 0 when
    // the folder could not be opened.
    int IsEndReached() const { return m_endReached; }

private:
    // One name of a batch and its status (ok 0: it could not be read).
    struct CBatchEntry {
        std::string name;
        struct stat stat;
        int ok;
    };
    enum : size_t {
        BATCH_NAMES = 4096,         // names read ahead at most
        NAMES_PER_THREAD = 128,     // fewer are not worth a thread
    };
    // 1 when the listing's entry d may be one the search yields (mask, dot
    // entries, a type the listing already tells); its status decides.
    int IsNameWanted(const struct dirent* d) const;
    // With the status in entry->stat: 1 when the entry is of a kind asked
    // for, its path then set.
    int Deliver(const char* name, CFoundFileInfo* entry);
    // Sets up a search (masks, flags, folder) without listing anything.
    void Begin(const char* folder, const KStringArray* masks, int flags);
    // Reads the next batch of wanted names and their status.
    void FillBatch();

    int m_matchAll;
    KString m_folder;
    KStringArray m_masks;
    int m_pass;
    int m_flags;
    int m_endReached;
    DIR* m_dir;
    int m_statThreads = 1;
    std::vector<CBatchEntry> m_batch;
    size_t m_batchNext = 0;
    int m_listingDone = 0;
    int m_folderFd = -1;   // taken by FindFirstAt, not yet listed
};
