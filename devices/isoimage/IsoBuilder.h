// The state of one image build: the directory tree with its entries, the
// layout numbers and the output pipeline. Internal to devices/isoimage/:
// callers use BuildIsoImage (IsoImageBuilder.h).
//
// One CIsoImageBuilder serves one build on one thread. Fatal conditions are
// raised as CIsoImageError; every block the build holds is owned by the
// builder object and released when it goes away, on every path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "devices/isoimage/IsoFormat.h"
#include "devices/isoimage/IsoImageBuilder.h"
#include "foundation/KString.h"

struct CIsoDirNode;

// The parts of a file's status the image uses, after the builder's changes
// (owner and group 0, permissions 0555 with the type bits kept).
struct CIsoStatus {
    uint32_t mode = 0;
    uint32_t links = 1;
    int64_t size = 0;
    int64_t mtime = 0;
    int64_t atime = 0;
    int64_t ctime = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// One file or directory as it will appear in a directory.
struct CIsoDirEntry {
    // The ECMA-119 record, kept as fields and put together when written.
    int recordLength = 0;
    unsigned char isoFlags = 0;  // iso::kFlagDirectory, iso::kFlagHidden
    unsigned char date[7] = {};
    int nameLength = 0;
    unsigned char isoName[iso::kMaxIsoNameLength + 1] = {};
    uint32_t extent = 0;
    uint32_t size = 0;           // directories: rounded up to whole sectors
    int hasExtent = 0;           // extent taken from a previous session
    uint16_t priority = 0x7fff;

    KString sourceName;          // the name on the source file system
    KString sourcePath;          // where the data is read from
    std::unique_ptr<std::vector<unsigned char>> contents;  // data held in memory (boot catalog)
    CIsoStatus status;

    CIsoDirNode* holder = nullptr;     // the node whose list holds the entry
    CIsoDirNode* dirNode = nullptr;    // for a directory: the node it names
    CIsoDirEntry* movedFrom = nullptr; // relocated copy: the placeholder left behind
    CIsoDirNode* formerParent = nullptr;
    CIsoDirNode* relocatedTo = nullptr;  // placeholder: the node moved to the relocation folder

    bool hidden = false;             // never written into a listing
    bool relocatedPlaceholder = false;
    bool relocationFolderEntry = false;
    bool nameFromOldNM = false;
    bool fromPreviousSession = false;
    bool bootCatalog = false;
    bool isDot = false;
    bool isDotDot = false;
    bool oldHasRockRidge = false;   // previous session: PX or TF seen
    bool oldNameFromTable = false;  // previous session: name from a TRANS.TBL
    // Previous session's relocation records: a placeholder's "CL" (where
    // the directory moved away to) and the "RE" of the moved directory.
    bool oldHasChildLink = false;
    uint32_t oldChildLink = 0;
    bool oldRelocated = false;

    // Rock Ridge: the System Use bytes kept in the record (rr) and the
    // pieces that go to the node's continuation area; rrContinuations[k] is
    // the "CE" record that opens piece k. Spots name a record inside rr
    // (piece -1) or inside a piece, so that links and locations can be
    // filled in once the layout is known.
    struct RrSpot {
        int piece = -2;  // -2: no such record
        int offset = 0;
    };
    std::vector<unsigned char> rr;
    std::vector<std::vector<unsigned char>> rrPieces;
    std::vector<RrSpot> rrContinuations;
    RrSpot rrPx, rrPl, rrCl, rrExtension;
    int rrInRecord = 0;
    unsigned char* RrAt(const RrSpot& spot)
    {
        if (spot.piece == -2)
            return nullptr;
        return (spot.piece < 0 ? rr.data() : rrPieces[(size_t)spot.piece].data()) + spot.offset;
    }

    int jolietRecordLength = 0;
    int jolietNameLength = 0;
    unsigned char jolietName[128] = {};

    bool IsDirectory() const { return (isoFlags & iso::kFlagDirectory) != 0; }
};

// One directory of the image.
struct CIsoDirNode {
    CIsoDirNode* parent = nullptr;        // the root is its own parent
    CIsoDirNode* formerParent = nullptr;  // relocated directory: where it was found
    std::vector<std::unique_ptr<CIsoDirNode>> children;  // in the order they were made
    std::vector<std::unique_ptr<CIsoDirEntry>> entries;
    CIsoDirEntry* self = nullptr;         // the entry in the parent that names this node

    KString wholeName;                    // source path
    KString name;                         // last component
    int depth = 0;

    uint32_t size = 0;                    // directory extent bytes
    uint32_t ceSize = 0;                  // continuation-area bytes (Rock Ridge)
    uint32_t extent = 0;
    uint32_t jolietSize = 0;
    uint32_t jolietExtent = 0;
    uint16_t pathNumber = 0;
    uint16_t jolietPathNumber = 0;

    bool hasDot = false;
    bool hasDotDot = false;
    bool isRelocationFolder = false;
    bool hidden = false;
    bool leftOutOfJoliet = false;
    std::vector<CIsoDirEntry*> jolietOrder;          // entries in Joliet order
    std::vector<CIsoDirNode*> jolietRelocated;       // relocated here in the Joliet tree
    dev_t device = 0;
    ino_t inode = 0;
};

// A file's data waiting for the file-data step.
struct deferred_write {
    const std::vector<unsigned char>* contents = nullptr;  // or null: read sourcePath
    KString sourcePath;
    uint32_t extent = 0;
    uint32_t size = 0;
    CIsoDirEntry* entry = nullptr;
};

// Converts a source name into an ISO 9660 name under the options: writes
// the name into out (at most iso::kMaxIsoNameLength bytes and a zero) and
// returns its length. priority takes the name priority when the options
// give one (else it is left alone).
int ConvertIsoName(const CIsoImageOptions& options, const char* source, bool isDirectory,
                   unsigned char* out, uint16_t* priority);

// The Joliet name of a source name: UCS-2 big-endian decoded from UTF-8
// (whatever the locale), at most 64 characters; bytes that are not UTF-8,
// characters beyond the 16-bit range and control characters become '_', as
// do '*', '/', ':', ';', '?' and '\'. Returns the length in bytes.
int MakeJolietName(const char* source, unsigned char* out128);

// Joliet order of two UCS-2 names.
int CompareJolietNames(const unsigned char* a, int lengthA, const unsigned char* b, int lengthB);

// ISO order of two names of directory records ("." and ".." first).
int CompareIsoNames(const unsigned char* a, int lengthA, const unsigned char* b, int lengthB);

class CIsoImageBuilder {
public:
    CIsoImageBuilder(COutputImageStorage* writer, const CIsoImageOptions& options,
                     const eltorito_boot_entry_info* bootEntry, COutputImageStorage* previousSession);
    ~CIsoImageBuilder();

    CIsoImageBuilder(const CIsoImageBuilder&) = delete;
    CIsoImageBuilder& operator=(const CIsoImageBuilder&) = delete;

    // Builds the image of folder; raises CIsoImageError on a fatal error.
    void Build(const char* folder);

private:
    struct Fragment {
        void (CIsoImageBuilder::*size)() = nullptr;
        void (CIsoImageBuilder::*generate)() = nullptr;
        void (CIsoImageBuilder::*write)() = nullptr;
    };

    // ---- tree (IsoDirectoryTree.cpp)
    void ScanFolder(CIsoDirNode* node, const char* folder);
    void InsertEntry(CIsoDirNode* node, const char* path, const char* name);
    CIsoDirNode* FindOrCreateNode(CIsoDirNode* parent, const char* path, CIsoDirEntry* entry, bool reuse);
    CIsoDirEntry* MakeDirectoryEntry(const char* name, uint32_t mode, uint32_t links);
    void AttachDots(CIsoDirNode* node);
    void SortTree(CIsoDirNode* node);
    void SortDirectory(CIsoDirNode* node);
    void RenameDuplicates(CIsoDirNode* node, std::vector<CIsoDirEntry*>& visible, int* counter, int* errors,
                          bool* renamed);
    void MeasureDirectory(CIsoDirNode* node);
    bool ReadStatus(const char* path, CIsoStatus* status);
    bool IsAncestorFolder(const CIsoDirNode* node, const CIsoStatus& status) const;
    void RelocateDirectory(CIsoDirNode* node, CIsoDirEntry* entry, const char* path);
    // Files entry (a directory found in node, deeper than maxDepth) in the
    // relocation folder and leaves a placeholder in node; returns the new
    // node, still empty. Without Rock Ridge the depth is fatal.
    CIsoDirNode* MoveToRelocationFolder(CIsoDirNode* node, CIsoDirEntry* entry, const char* path);
    // Removes a node that holds nothing but "." and "..", with its entry
    // in its parent; fatal "Unable to delete non-empty directory\n" else.
    void DeleteDirectoryNode(CIsoDirNode* node);
    CIsoDirNode* GetRelocationFolder();
    void SetEntryName(CIsoDirEntry* entry, const char* source, bool isDirectory);

    // ---- Rock Ridge (IsoRockRidge.cpp)
    void BuildExtensionRecord();
    void BuildRockRidge(CIsoDirEntry* entry, int flags);
    int RockRidgeFlagsFor(const CIsoDirNode* node, const CIsoDirEntry* entry) const;
    uint32_t MeasureContinuations(const CIsoDirNode* node) const;
    void PlaceContinuations(CIsoDirNode* node, CIsoDirEntry* entry, uint32_t* areaPosition,
                            std::vector<unsigned char>* area);
    void SetRockRidgeLinks(CIsoDirEntry* entry, uint32_t links);
    void SizeExtensionRecord();
    void WriteExtensionRecord();

    // ---- Joliet (IsoJoliet.cpp)
    void SortJolietTree();
    void SortJolietDirectory(CIsoDirNode* node);
    void GenerateJolietDescriptor();
    void WriteJolietDescriptor();
    void SizeJolietPathTables();
    void GenerateJolietPathTables();
    void WriteJolietPathTables();
    void SizeJolietDirectories();
    void WriteJolietDirectories();
    void WriteJolietDirectory(CIsoDirNode* node);
    template <class F> void ForEachJolietNode(CIsoDirNode* node, F&& visit);

    // ---- El Torito (IsoElTorito.cpp)
    void AddBootCatalog();
    void WriteBootRecord();
    void FillBootEntry(const eltorito_boot_entry_info& info, CIsoDirEntry* image, unsigned char* entry);
    void ReadHardDiskType(const char* path, unsigned char* systemType);
    void PrepareBootInfoTable(CIsoDirEntry* image);
    CIsoDirEntry* FindEntryByPath(const char* path) const;

    // ---- previous session (IsoPreviousSession.cpp)
    void FindPreviousSession();
    void MergePreviousSession();
    void MergeOldDirectory(CIsoDirNode* node, uint32_t extent, uint32_t size, int depth);
    void ReadOldDirectory(uint32_t extent, uint32_t size, std::vector<std::unique_ptr<CIsoDirEntry>>* out);
    void ParseOldSystemUse(CIsoDirEntry* entry, const unsigned char* area, size_t length);
    void ReadTranslationTable(const CIsoDirEntry& table, std::vector<std::unique_ptr<CIsoDirEntry>>* entries);
    void AddOldEntry(CIsoDirNode* node, std::unique_ptr<CIsoDirEntry> entry, int depth);
    uint32_t ReadOldRelocatedSize(uint32_t location);
    void ResolveOldRelocations();
    int64_t GetBuildTime();

    // ---- output (IsoImageWriter.cpp)
    void RunFragments();
    void SizeSystemArea();
    void WriteSystemArea();
    void SizeOneSector();
    void GeneratePrimaryDescriptor();
    void WritePrimaryDescriptor();
    void WriteTerminator();
    void WriteZeroSector();
    void SizePathTables();
    void GeneratePathTables();
    void WritePathTables();
    void SizeDirectories();
    void WriteDirectories();
    void SizeLinkCounts();
    void GenerateFileData();
    void WriteFileData();
    void SizeEndPadding();
    void WriteEndPadding();
    void WriteZeroSectors(int64_t count);
    void FillDirectoryRecord(unsigned char* out, const CIsoDirEntry& entry, int nameLength,
                             const unsigned char* name, int recordLength) const;
    void FillRootRecord(unsigned char* out, uint32_t extent, uint32_t size) const;
    void FillDescriptorHeader(unsigned char* sector, int type) const;
    void NumberPathTable(std::vector<CIsoDirNode*>* order) const;
    void WriteDirectory(CIsoDirNode* node);
    void WriteOneFile(const deferred_write& item);
    // Visits node and every node below it in tree order (a node, then its
    // children in their order), leaving out hidden nodes with all below.
    template <class F>
    void ForEachNode(CIsoDirNode* node, F&& visit)
    {
        if (node->hidden)
            return;
        visit(node);
        for (auto& child : node->children)
            ForEachNode(child.get(), visit);
    }

    COutputImageStorage* m_writer;
    COutputImageStorage* m_previous;
    CIsoImageOptions m_options;
    std::vector<eltorito_boot_entry_info> m_bootEntries;

    std::unique_ptr<CIsoDirNode> m_root;
    std::unique_ptr<CIsoDirEntry> m_rootEntry;  // the root's own entry (no parent lists it)
    CIsoDirNode* m_relocationFolder = nullptr;
    CIsoStatus m_rootStatus;
    int64_t m_buildTime = -1;

    uint32_t m_pathTableSize = 0;
    uint32_t m_pathTableSectors = 0;
    uint32_t m_pathTableL = 0;
    uint32_t m_pathTableM = 0;
    std::vector<unsigned char> m_pathTables;  // L then M, both whole sectors
    unsigned char m_rootRecord[iso::kRootRecordSize] = {};
    unsigned char m_primaryDescriptor[ISO_SECTOR_SIZE] = {};

    uint32_t m_jolietPathTableSize = 0;
    uint32_t m_jolietPathTableSectors = 0;
    uint32_t m_jolietPathTableL = 0;
    uint32_t m_jolietPathTableM = 0;

    std::vector<unsigned char> m_extensionRecord;  // Rock Ridge "ER" sector, empty when none
    int m_extensionLength = 0;

    std::vector<unsigned char> m_jolietPathTables;
    unsigned char m_jolietRootRecord[iso::kRootRecordSize] = {};

    CIsoDirEntry* m_bootCatalog = nullptr;
    CIsoDirEntry* m_bootImage = nullptr;
    std::vector<unsigned char> m_bootEntryBytes;  // the catalog's 32-byte entries, extents filled when written
    std::vector<CIsoDirEntry*> m_bootImages;
    std::vector<unsigned char> m_bootInfoTable;  // 56 bytes put over the boot image's copy at byte 8
    uint32_t m_bootChecksum = 0;
    unsigned char m_previousRoot[iso::kRootRecordSize] = {};
    std::vector<uint32_t> m_oldDirectoryPath;  // extents of the old directories being merged (loop guard)
    // The previous session's relocations: the locations its placeholders'
    // "CL" records name, and its moved directories ("RE"), set aside with
    // the node they were found in until every link is known.
    struct OldRelocatedEntry {
        CIsoDirNode* node;
        std::unique_ptr<CIsoDirEntry> entry;
        int depth;
    };
    std::unordered_set<uint32_t> m_oldChildLinks;
    std::vector<OldRelocatedEntry> m_oldRelocatedEntries;
    size_t m_oldDirectoriesRead = 0;

    std::vector<Fragment> m_fragments;
    std::vector<deferred_write> m_deferred;
    std::vector<unsigned char> m_fileBuffer;
};
