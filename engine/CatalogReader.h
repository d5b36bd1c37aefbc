// CBackedFilesList: every file a set has backed up and every version of it,
// with the archive that holds each version. It is loaded from the set's
// catalog files (engine/CatalogFile.h), oldest first, or for a set without a
// storage from the set's archive itself. The restore chooses versions from it
// and builds its tree from it; the backup run finds previous versions in it.
//
// Files and versions come in big blocks and never move, paths go into big
// text blocks, and the lookup by path is an open-addressing table of file
// indices: catalogs of a million lines load with few allocations, and an
// entry takes little more memory than its catalog line. Files and versions
// link to each other through 32-bit handles behind accessors, which find the
// list from the address of the item.
// Pointers to files, versions, paths and archive records stay valid until the
// list is reset.
//
// Not locked: one thread at a time (the run that owns the set).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/ZipFormat.h"
#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/MemoryBlock.h"
#include "foundation/StringArena.h"

class CDirInfo;
struct CCatalogOwner;
struct CZipEntryInfo;

// Kinds of a version (the archive entry's internal attribute).
enum : uint32_t {
    BACKED_KIND_FILE = 0,        // a file or folder
    BACKED_KIND_SYMLINK = 1,
    BACKED_KIND_HARDLINK = 2,
    BACKED_KIND_DELETED = 4,     // deletion record / name without a file
};

// Bounds of a path read from a catalog or an archive, checked before the path
// sizes anything: the longest name an archive entry takes (a backup reads
// and a restore writes paths longer than PATH_MAX through opened folders;
// builds before that refused names above 4095 bytes, each by itself) and the
// most folder levels. A longer or deeper name is refused: a hostile one would
// cost time and space growing with its depth.
enum : int {
    BACKED_PATH_MAX = ZIP_MAX_NAME_LENGTH,
    BACKED_PATH_DEPTH_MAX = 1024,
};
// The longest catalog line read whole: the longest path and the four number
// fields in front of it. A longer line names a path no restore here could
// write; it is refused without being held in memory.
enum : int { CATALOG_LINE_MAX = BACKED_PATH_MAX + 4 * 21 };
// 1 when a path of that many bytes is within both bounds.
int IsBackedPathWithinBounds(const char* path, size_t length);

// An archive record (kept in the list's archive array): a 64-bit time (the
// name time of its run's stamp, backupset/RunNameTime.h) followed by the
// archive's name and the set identity its catalog records (empty for none),
// each with its terminating zero.
int64_t GetArchiveRecordTime(const char* record);
inline const char* GetArchiveRecordName(const char* record) { return record + 8; }
const char* GetArchiveRecordIdentity(const char* record);
// 1 when a version of an archive whose catalog records archiveIdentity
// belongs to a point in time of a run that records pointIdentity: the same
// set, or either of them written before catalogs carried an identity (a
// catalog without one is taken as the own run of any set of its name).
int IsIdentityOfPoint(const char* archiveIdentity, const char* pointIdentity);

class CBackedFilesList;

// One version of a file. Versions live in the list's blocks (never on their
// own): the link to the next version is a 32-bit handle that the accessors
// resolve through the list that owns the block, and the archive follows from
// the handle (the versions of an archive are added one after another).
// Sizes up to 8 TiB and times within some 17,000 years of 1970 are held in
// the version itself, any other value in a table of the list.
struct CBackedFileVersionInfo {
    uint32_t mode = 0;                 // st_mode
    uint32_t kind : 8;                 // BACKED_KIND_*; BACKED_KIND_OTHER for any value beyond 8 bits
    uint32_t isDelta : 1;              // stored as a delta (".dvpatch")
    uint32_t hasFileSize : 1;          // a delta that records the size of the file it rebuilds
    uint32_t cutShort : 1;             // a piece of a file whose run never wrote all its pieces
    uint32_t implied : 1;              // a deletion no archive entry records: a later full run
                                       // left the path out (AddDeletionsOfFullRun)

    CBackedFileVersionInfo()
        : kind(0), isDelta(0), hasFileSize(0), cutShort(0), implied(0), m_Wide(0), m_SizeHigh(0), m_TimeHigh(0)
    {
    }
    // A copy would stand outside the list's blocks, where the accessors
    // cannot find the list.
    CBackedFileVersionInfo(const CBackedFileVersionInfo&) = delete;
    CBackedFileVersionInfo& operator=(const CBackedFileVersionInfo&) = delete;

    // Uncompressed size.
    uint64_t Size() const;
    // Modification time (cast to int64_t for its sign).
    uint64_t Time() const;
    // The next newer version of the same file; null for the newest.
    CBackedFileVersionInfo* Next() const;
    // The archive record (GetArchiveRecordTime, GetArchiveRecordName) of the
    // version's archive.
    const char* Archive() const;
    // With hasFileSize: the size of the file the delta rebuilds; else 0.
    uint64_t FileSize() const;
    // The owner its catalog records: 1 with *user and *group, 0 when it
    // records none (catalogs of earlier builds, archives without owners).
    int GetOwner(uint32_t* user, uint32_t* group) const;

private:
    friend class CBackedFilesList;
    enum : int { kSizeHighBits = 11, kTimeHighBits = 8 };
    uint32_t m_Wide : 1;               // size and time in the list's table
    uint32_t m_SizeHigh : kSizeHighBits;
    uint32_t m_TimeHigh : kTimeHighBits;   // with its sign
    uint32_t m_SizeLow = 0;
    uint32_t m_TimeLow = 0;
    uint32_t m_Next = 0;               // handle of the next version, 0: none
    uint32_t m_Owner = 0;              // index + 1 of its owner in the list's owners, 0: none
};

// The kind a version keeps for an entry attribute that does not fit its field
// (no kind this program writes).
enum : uint32_t { BACKED_KIND_OTHER = 0xFF };

// One backed-up file. Packed to 4 bytes: a million of them are loaded at once.
#pragma pack(push, 4)
struct CBackedUpFileInfo {
    const char* path = nullptr;
    unsigned char isFolder = 0;        // the path ends with '/'
    unsigned char mark = 0;            // free for the run's own marks; 0 when loaded

    CBackedUpFileInfo() = default;
    // A copy would stand outside the list's blocks (see the version).
    CBackedUpFileInfo(const CBackedUpFileInfo&) = delete;
    CBackedUpFileInfo& operator=(const CBackedUpFileInfo&) = delete;

    // Its place in the list (GetFile).
    uint32_t Index() const;
    // The oldest and the newest version; null when the file has none.
    CBackedFileVersionInfo* FirstVersion() const;
    CBackedFileVersionInfo* LastVersion() const;

    // Fills block with pointers (CBackedFileVersionInfo*) to the versions
    // that are neither deltas nor deletion records, oldest first; returns
    // their count.
    int GetFullVersions(CDynamicMemoryBlock& block) const;

private:
    friend class CBackedFilesList;
    uint16_t m_HashTag = 0;            // high bits of the path's hash: most probes of the index stop here
    uint32_t m_First = 0;              // version handles, 0: none
    uint32_t m_Last = 0;
};
#pragma pack(pop)

class CBackedFilesList {
public:
    CBackedFilesList();
    virtual ~CBackedFilesList();

    CBackedFilesList(const CBackedFilesList&) = delete;
    // Assignment copies nothing: a copied set does not share its list.
    CBackedFilesList& operator=(const CBackedFilesList&) { return *this; }

    // Empties everything and attaches the set (null: none).
    void Reset(CDirInfo* set);

    // Appends an archive record (identity: the set identity its catalog
    // records, null for none); later entries belong to it. 1 or 0.
    int AddArchiveRecord(const char* name, int64_t time, const char* identity = nullptr);
    // Adds one version from an entry (ignored before the first archive
    // record; refused, and noted for GetRefusedNames, beyond the path
    // bounds). A name ending in ".dvpatch" (with at least one character
    // before it) is a delta of the name without that ending, unless the
    // entry's internal attributes mark it as a file of that name
    // (engine/DeltaEntryName.h); the version's kind is without the mark. entry.name is
    // pointed at the stored path. 1 when added, else 0.
    // owner: the owner the catalog records for the entry (null: none).
    int AddEntry(CZipEntryInfo& entry, const CCatalogOwner* owner = nullptr);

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
    // time: inflates it as it reads its lines (each bounded by
    // CATALOG_LINE_MAX; a longer one is refused as a name), with no copy on
    // disk and a bounded buffer. 1 when the catalog was read, else 0: a
    // catalog that is missing, or that zlib or the reader cannot read to its
    // end (a stream cut inside a block included), is noted for
    // GetUnreadCatalogs and adds none of its entries, nor its archive record.
    // A catalog that carries the check (engine/CatalogFile.h) and whose
    // CRC-32 differs, or that lost its CRC32 line or goes on after it, is
    // damaged as one zlib cannot read, and so is one that does not hold its
    // first line whole (an empty one among them). A catalog whose ARCHIVE
    // line names another archive than archiveName (when that is not empty)
    // is noted as CATALOG_OTHER_ARCHIVE. The set identity it records goes
    // into its archive record. *runMarks (may be null) is set to the
    // catalog's CATALOG_RUN_FULL line and, when it carries the check, its
    // CATALOG_VOLUME_* and CATALOG_PIECE_CONTINUES lines; 0 when it was not
    // read. 2 when it read whole but records another set identity than the
    // one KeepOnlyIdentity gave: none of it is kept, and it is no error.
    int ReadCatalogFile(const char* catalogPath, const char* archiveName, int64_t time, unsigned* runMarks = nullptr);
    // From now on (Reset leaves it), ReadCatalogFile leaves out the catalogs
    // of runs of another set of the same name: those that record a set
    // identity other than identity (empty: none are left out).
    void KeepOnlyIdentity(const char* identity) { m_KeptIdentity = identity ? identity : ""; }

    // A full run stores every file of the set: a path it does not list was
    // gone by then. Called once the catalogs of such a run are read, whose
    // archive records are the list's from index firstArchive on: every file
    // whose newest version of the run's set identity (IsIdentityOfPoint) is
    // older than the run and no deletion gets a deletion record (implied, of
    // the run's time) in the run's last archive, as if an incremental run had
    // found it deleted. The list then gives the
    // same files at every point from the run on as the run's catalogs alone.
    // The number of deletions added.
    int AddDeletionsOfFullRun(int firstArchive);

    // Judges the runs by what their checked catalogs say of them, once all
    // catalogs are read: a run finished when the catalog of its last volume
    // was read (IsFinishedAt); any other run with volume catalogs did not
    // finish (IsUnfinishedAt).
    // A file whose piece goes on in a volume whose catalog was not read is
    // cut short in that run (its versions of that run are marked cutShort).
    // Catalogs written before the check say nothing here.
    void JudgeRunsFromCatalogs();
    // 1 when a run judged unfinished by JudgeRunsFromCatalogs bears this time.
    int IsUnfinishedAt(int64_t time) const;
    // 1 when a run judged finished by JudgeRunsFromCatalogs bears this time.
    int IsFinishedAt(int64_t time) const;

    // A catalog that could not be read, and why: missing, damaged (zlib or
    // its check), without even its first line whole, or the catalog of
    // another archive than the one it is named after.
    enum : int { CATALOG_MISSING = 1, CATALOG_DAMAGED = 2, CATALOG_EMPTY = 3, CATALOG_OTHER_ARCHIVE = 4 };
    struct CUnreadCatalog {
        KString catalogPath;
        KString archiveName;
        int reason = CATALOG_DAMAGED;
        KString recordedArchive;       // CATALOG_OTHER_ARCHIVE: the archive its ARCHIVE line names
    };
    // The catalogs ReadCatalogFile could not read since the last Reset, in
    // the order they were met.
    const std::vector<CUnreadCatalog>& GetUnreadCatalogs() const { return m_Unread; }
    void ForgetUnreadCatalogs() { m_Unread.clear(); }
    // Notes a catalog that could not be read (reason CATALOG_*).
    void NoteUnreadCatalog(const char* catalogPath, const char* archiveName, int reason,
                           const char* recordedArchive = nullptr);

    int GetFileCount() const { return (int)m_FileCount; }
    // The file at index (0 to GetFileCount() - 1); null for any other index.
    CBackedUpFileInfo* GetFile(int index) const;
    int GetVersionCount() const { return (int)m_VersionCount; }
    int GetArchiveCount() const { return (int)m_Archives.size(); }
    // The archive record at index; null for an index out of range.
    const char* GetArchive(int index) const;
    CDirInfo* GetSet() const { return m_Set; }
    // Names refused for their length or depth, each cut to a readable length
    // (the first REFUSED_NAMES_KEPT of them), and how many there were.
    const KStringArray& GetRefusedNames() const { return m_Refused; }
    int GetRefusedCount() const { return m_RefusedCount; }
    enum : int { REFUSED_NAMES_KEPT = 100, REFUSED_NAME_SHOWN = 200 };
    const KString& GetRootPath() const { return m_RootPath; }

private:
    friend struct CBackedFileVersionInfo;
    friend struct CBackedUpFileInfo;

    // Items are kept in blocks of kBlockBytes aligned to their size; the
    // first item's room holds the block's header, so that an item finds the
    // list it belongs to from its own address.
    enum : size_t { kBlockBytes = 1 << 18 };
    struct CBlockHeader {
        const CBackedFilesList* owner;
        uint32_t index;                // among the blocks of its kind
    };
    enum : uint32_t {
        kVersionSlots = kBlockBytes / sizeof(CBackedFileVersionInfo),   // slot 0 is the header
        kVersionSlotBits = 14,
        kFilesPerBlock = kBlockBytes / sizeof(CBackedUpFileInfo) - 1,  // after the header
    };
    static_assert(kVersionSlots <= 1u << kVersionSlotBits, "a version handle is block and slot");
    static_assert(sizeof(CBlockHeader) <= sizeof(CBackedUpFileInfo) &&
                      sizeof(CBlockHeader) <= sizeof(CBackedFileVersionInfo),
                  "a block header takes the room of one item");
    static const CBackedFilesList* OwnerOf(const void* item);

    CBackedFileVersionInfo* VersionAt(uint32_t handle) const;
    // The handle of a version of this list.
    static uint32_t HandleOf(const CBackedFileVersionInfo* version);
    void SetSizeAndTime(CBackedFileVersionInfo* version, uint32_t handle, uint64_t size, uint64_t time);
    const std::pair<uint64_t, uint64_t>& WideValuesOf(const CBackedFileVersionInfo* version) const;
    const char* ArchiveAt(uint32_t archive) const;
    // The archive record of the version with that handle.
    const char* ArchiveOf(uint32_t handle) const;
    uint64_t FileSizeOf(const CBackedFileVersionInfo* version) const;
    // A new block with its header; null when memory runs out.
    void* NewBlock(uint32_t index);
    CBackedUpFileInfo* NewFile();
    // A new version and its handle; null when memory runs out.
    CBackedFileVersionInfo* NewVersion(uint32_t* handle);
    void FreeBlocks();

    uint32_t HashPath(const char* path, size_t length) const;
    CBackedUpFileInfo* FindHashed(const char* path, uint32_t hash) const;
    // Puts the file into the first free slot of its probe run.
    void PlaceInIndex(uint32_t index, uint32_t hash);
    // Makes the index of the first count files anew, with at least room for
    // one more; false when memory runs out.
    bool RebuildIndex(uint32_t count, size_t slots);

    // Where a catalog's reading began: a catalog found damaged in the middle
    // is taken out again (RollBack).
    struct CReadMark {
        uint32_t files = 0;
        uint32_t versionHandle = 0;    // the first handle a new version gets
        uint32_t versions = 0;
        size_t archives = 0;
        size_t fileSizes = 0;
        size_t wideValues = 0;
        int refusedCount = 0;
        int refusedKept = 0;
    };
    void SetMark(CReadMark& mark) const;
    void RollBack(const CReadMark& mark);
    // Parses one catalog line of that many fields (cut in place) and adds
    // its entry with owner (null: none), AddEntry's result; 0 for a line of
    // too few fields.
    int AddCatalogLine(char* line, int fields, CZipEntryInfo& entry, const CCatalogOwner* owner);

    // The run state a checked catalog of an archive volume gave.
    struct CVolumeState {
        std::string run;               // GetRunName of its archive
        int volume = 0;                // its volume number
        int64_t time = 0;              // its archive's time
        unsigned marks = 0;            // CATALOG_VOLUME_*, CATALOG_PIECE_CONTINUES
        std::string lastPath;          // the file of its last entry
    };
    std::vector<CVolumeState> m_Volumes;
    std::set<int64_t> m_UnfinishedTimes;
    std::set<int64_t> m_FinishedTimes;

    void NoteRefusedName(const char* name, size_t length);

    std::vector<void*> m_FileBlocks;
    std::vector<void*> m_VersionBlocks;
    uint32_t m_FileCount = 0;
    uint32_t m_VersionCount = 0;
    uint32_t m_NextVersionHandle = 1;    // slot 0 of a block is its header
    // The index by path: open addressing, each slot a file index + 1 (0:
    // free), at most half full.
    std::vector<uint32_t> m_Slots;
    // The owners versions record (user, group), each once, and where each
    // is in it: a set has few owners and many versions.
    std::vector<std::pair<uint32_t, uint32_t>> m_Owners;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> m_OwnerIndex;
    // (version handle, size of the rebuilt file) of deltas that record it,
    // in the order of the handles.
    std::vector<std::pair<uint32_t, uint64_t>> m_FileSizes;
    // (version handle, (size, time)) of versions whose values do not fit in
    // them, in the order of the handles.
    std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> m_WideValues;
    CBigBlockMemoryStorage m_Paths;
    std::vector<std::unique_ptr<char[]>> m_Archives;
    // The first version handle of each archive (the next handle when its
    // record was added), in the order of m_Archives.
    std::vector<uint32_t> m_ArchiveStarts;
    CDirInfo* m_Set;
    KString m_RootPath;
    KStringArray m_Refused;
    int m_RefusedCount = 0;
    std::vector<CUnreadCatalog> m_Unread;
    std::string m_KeptIdentity;        // KeepOnlyIdentity
};

// Loads the set's backed-up files: from its archive when it has no storage,
// else from its catalog files, oldest first; the pieces of files that the
// set's journal of unfinished runs names as cut short are marked so. After
// every full run whose catalogs all read whole, carry the full-run line and
// that the journal does not name as unfinished, the paths it left out are
// deleted (CBackedFilesList::AddDeletionsOfFullRun): the catalogs of the runs
// before it, which a complete full run drops from the catalog folder and a
// download brings back, change nothing from that run on. Reports
// progress as status kind 20 (0, per-catalog percentages, -1 at the end).
// With offerRefetch, a catalog that cannot be read whole is named to the
// front end once (STATUS_CATALOG_DAMAGED) while a job holds the set; a yes
// fetches it again from the storage and the list is read anew. The catalogs still unread are
// in list.GetUnreadCatalogs(). 1 when the list holds at least one file, else 0.
// With ownRunsOnly, and a set that has an identity, the catalogs of runs of
// another set identity are left out (a backup run compares with its own
// set's runs only: the first run under a new identity stores every file).
int LoadCatalogFiles(CDirInfo* set, CBackedFilesList& list, int offerRefetch = 0, int ownRunsOnly = 0);

// Lists the set's storage (not a tape) and notes in list, as missing, every
// archive there without a cached catalog, of the runs from the oldest one
// the list holds on: a restore whose catalogs were not downloaded says which
// archives it could not list. The number noted.
int NoteArchivesWithoutCatalogs(CDirInfo* set, CBackedFilesList& list);

// 1 when the catalog file at path reads whole, as ReadCatalogFile reads it
// as the catalog of archiveName (null or empty: of any archive); a download
// is checked so before it replaces the copy that reads. Else 0, with
// *reason (may be null) set to the CBackedFilesList::CATALOG_* reason and
// *recordedArchive (may be null) to the archive its ARCHIVE line names.
int IsCatalogFileWhole(const char* path, const char* archiveName = nullptr, int* reason = nullptr,
                       KString* recordedArchive = nullptr);
// The set identity of the point in time of that time: the one the catalogs
// of the newest run up to that time record (empty when they record none).
// A restore of the point takes only the versions of archives of that
// identity or of none (IsIdentityOfPoint): another set's runs of the same
// name stored into the same place are never mixed into it.
KString GetPointInTimeIdentity(const CBackedFilesList& list, int64_t time);
// What the list of points in time adds to each of the count points of
// times when the list (null: none) holds runs of more than one set
// identity (two computers or users storing a set of one name into one
// place): " (runs of the set identity 1a2b3c4d)", the first eight digits of
// the identity of its runs; else empty. marks gets one text a point.
void GetPointInTimeIdentityMarks(const CBackedFilesList* list, const int64_t* times, int count,
                                 KStringArray& marks);
// 1 when the point in time of that time is a run that did not finish: the
// set's journal says so, or the catalogs read into list (null: none) do.
int IsPointInTimeUnfinished(const CDirInfo& set, const CBackedFilesList* list, int64_t time);
// The time a restore takes when no point in time was chosen: now (the
// clock as a name time), or the newest of the count points in times when it
// is later (a run that took a later minute's name because its own was taken
// stands for a time that may not have come yet).
int64_t GetNewestRestoreTime(const int64_t* times, int count);

// One error line for each catalog the list could not read, naming the
// catalog and the archive whose files are therefore not in the list.
void GetUnreadCatalogErrors(const CBackedFilesList& list, KStringArray& out);
