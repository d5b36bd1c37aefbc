// CBackedFilesList: every file a set has backed up and every version of it,
// with the archive that holds each version. It is loaded from the set's
// catalog files (engine/CatalogFile.h), oldest first, or for a set without a
// storage from the set's archive itself. The restore chooses versions from it
// and builds its tree from it; the backup run finds previous versions in it.
//
// Items come in blocks of 4096 and never move, texts go into big blocks, and
// the lookup by path is a hash set: catalogs of hundreds of thousands of lines
// load with few allocations. Pointers to files, versions, paths and archive
// records stay valid until the list is reset.
//
// Not locked: one thread at a time (the run that owns the set).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/MemoryBlock.h"
#include "foundation/StringArena.h"
#include "foundation/StringSearcher.h"

class CDirInfo;
struct CZipEntryInfo;

// Kinds of a version (the archive entry's internal attribute).
enum : uint32_t {
    BACKED_KIND_FILE = 0,        // a file or folder
    BACKED_KIND_SYMLINK = 1,
    BACKED_KIND_HARDLINK = 2,
    BACKED_KIND_DELETED = 4,     // deletion record / name without a file
};

// Bounds of a path read from a catalog or an archive, checked before the path
// sizes anything: the longest path the system takes (PATH_MAX without the
// terminating zero) and the most folder levels. A longer or deeper name
// cannot be restored here, and a hostile one would cost time and space
// growing with its depth.
enum : int {
    BACKED_PATH_MAX = 4095,
    BACKED_PATH_DEPTH_MAX = 1024,
};
// The longest catalog line read whole: the longest path and the four number
// fields in front of it. A longer line names a path no restore here could
// write; it is refused without being held in memory.
enum : int { CATALOG_LINE_MAX = BACKED_PATH_MAX + 4 * 21 };
// 1 when a path of that many bytes is within both bounds.
int IsBackedPathWithinBounds(const char* path, size_t length);

// An archive record (kept in the list's archive array): a 64-bit time
// followed by the archive's name with its terminating zero.
int64_t GetArchiveRecordTime(const char* record);
inline const char* GetArchiveRecordName(const char* record) { return record + 8; }

// One version of a file.
struct CBackedFileVersionInfo {
    uint64_t size = 0;                           // uncompressed
    uint64_t time = 0;                           // modification time (cast to int64_t for its sign)
    uint64_t fileSize = 0;                       // with hasFileSize: the size of the file the delta rebuilds
    CBackedFileVersionInfo* next = nullptr;      // the next newer version of the same file
    const char* archive = nullptr;               // archive record of the version's archive
    unsigned char isDelta = 0;                   // stored as a delta (".dvpatch")
    unsigned char hasFileSize = 0;               // a delta that records the size of the file it rebuilds
    uint32_t kind = 0;                           // BACKED_KIND_*
    uint32_t mode = 0;                           // st_mode
    unsigned char cutShort = 0;                  // a piece of a file whose run never wrote all its pieces
};

// One backed-up file.
struct CBackedUpFileInfo {
    CBackedFileVersionInfo* firstVersion = nullptr;   // oldest
    CBackedFileVersionInfo* lastVersion = nullptr;    // newest
    const char* path = nullptr;
    unsigned char isFolder = 0;                       // the path ends with '/'
    unsigned char mark = 0;                           // free for the run's own marks; 0 when loaded
    uint32_t index = 0;                               // in the list (GetFile)

    // Fills block with pointers (CBackedFileVersionInfo*) to the versions
    // that are neither deltas nor deletion records, oldest first; returns
    // their count.
    int GetFullVersions(CDynamicMemoryBlock& block) const;
};

class CBackedFilesList {
public:
    CBackedFilesList();
    virtual ~CBackedFilesList();

    CBackedFilesList(const CBackedFilesList&) = delete;
    // Assignment copies nothing: a copied set does not share its list.
    CBackedFilesList& operator=(const CBackedFilesList&) { return *this; }

    // Empties everything and attaches the set (null: none).
    void Reset(CDirInfo* set);

    // Appends an archive record; later entries belong to it. 1 or 0.
    int AddArchiveRecord(const char* name, int64_t time);
    // Adds one version from an entry (ignored before the first archive
    // record; refused, and noted for GetRefusedNames, beyond the path
    // bounds). A name ending in ".dvpatch" (with at least one character
    // before it) is a delta of the name without that ending. entry.name is
    // pointed at the stored path. 1 when added, else 0.
    int AddEntry(CZipEntryInfo& entry);

    // The file with exactly this path, or null.
    CBackedUpFileInfo* FindFile(const char* path) const;
    // The same, trying first the file that follows the one at index
    // previous (GetFile; any value is safe): a walk of a tree meets its files
    // in the order of the catalogs written from the same walk, so most
    // lookups then cost one comparison.
    CBackedUpFileInfo* FindFileAfter(int64_t previous, const char* path);

    // Adds one archive (its file name and modification time) and all its
    // entries, stopping at the first record that cannot be read. 1 when the
    // archive was read, 0 when it is missing or unreadable.
    int ReadArchive(const char* path);

    // Adds the catalog at catalogPath as the archive archiveName of the given
    // time: decompresses it into tempPath (removed afterwards), then reads its
    // lines (each bounded by CATALOG_LINE_MAX; a longer one is refused as a
    // name). 1 when the catalog was read, else 0: a catalog that is missing,
    // or that zlib or the reader cannot read to its end,
    // is noted for GetUnreadCatalogs (one that zlib cannot decode adds none of
    // its entries).
    int ReadCatalogFile(const char* catalogPath, const char* archiveName, int64_t time, const char* tempPath);

    // A catalog that could not be read, and why.
    enum : int { CATALOG_MISSING = 1, CATALOG_DAMAGED = 2 };
    struct CUnreadCatalog {
        KString catalogPath;
        KString archiveName;
        int reason = CATALOG_DAMAGED;
    };
    // The catalogs ReadCatalogFile could not read since the last Reset, in
    // the order they were met.
    const std::vector<CUnreadCatalog>& GetUnreadCatalogs() const { return m_Unread; }
    void ForgetUnreadCatalogs() { m_Unread.clear(); }
    // Notes a catalog that could not be read (reason CATALOG_*).
    void NoteUnreadCatalog(const char* catalogPath, const char* archiveName, int reason);

    int GetFileCount() const { return (int)m_Files.GetCount(); }
    CBackedUpFileInfo* GetFile(int index) { return m_Files.GetAt(index); }
    int GetVersionCount() const { return (int)m_Versions.GetCount(); }
    int GetArchiveCount() const { return m_Archives.GetCount(); }
    const char* GetArchive(int index) { return m_Archives.GetAt(index); }
    CDirInfo* GetSet() const { return m_Set; }
    // Names refused for their length or depth, each cut to a readable length
    // (the first REFUSED_NAMES_KEPT of them), and how many there were.
    const KStringArray& GetRefusedNames() const { return m_Refused; }
    int GetRefusedCount() const { return m_RefusedCount; }
    enum : int { REFUSED_NAMES_KEPT = 100, REFUSED_NAME_SHOWN = 200 };
    const KString& GetRootPath() const { return m_RootPath; }

private:
    void NoteRefusedName(const char* name, size_t length);

    CQuickStringSearcher m_Index;
    ClassMassAllocList<CBackedUpFileInfo, 4096> m_Files;
    ClassMassAllocList<CBackedFileVersionInfo, 4096> m_Versions;
    CBigBlockMemoryStorage m_Paths;
    CBigBlockStringArray m_Archives;
    CDirInfo* m_Set;
    KString m_RootPath;
    const char* m_LastArchive;
    KStringArray m_Refused;
    int m_RefusedCount = 0;
    std::vector<CUnreadCatalog> m_Unread;
};

// Loads the set's backed-up files: from its archive when it has no storage,
// else from its catalog files, oldest first; the pieces of files that the
// set's journal of unfinished runs names as cut short are marked so. Reports
// progress as status kind 20 (0, per-catalog percentages, -1 at the end).
// With offerRefetch, a catalog that cannot be read whole is named to the
// front end once (STATUS_CATALOG_DAMAGED) while a job holds the set; a yes
// fetches it again from the storage and the list is read anew. The catalogs still unread are
// in list.GetUnreadCatalogs(). 1 when the list holds at least one file, else 0.
int LoadCatalogFiles(CDirInfo* set, CBackedFilesList& list, int offerRefetch = 0);

// Lists the set's storage (not a tape) and notes in list, as missing, every
// archive there without a cached catalog, of the runs from the oldest one
// the list holds on: a restore whose catalogs were not downloaded says which
// archives it could not list. The number noted.
int NoteArchivesWithoutCatalogs(CDirInfo* set, CBackedFilesList& list);

// One error line for each catalog the list could not read, naming the
// catalog and the archive whose files are therefore not in the list.
void GetUnreadCatalogErrors(const CBackedFilesList& list, KStringArray& out);
