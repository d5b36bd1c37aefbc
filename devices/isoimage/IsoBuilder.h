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

    bool hidden = false;             // never written into a listing
    bool relocatedPlaceholder = false;
    bool relocationFolderEntry = false;
    bool nameFromOldNM = false;
    bool fromPreviousSession = false;
    bool bootCatalog = false;
    bool isDot = false;
    bool isDotDot = false;

    // Rock Ridge: the System Use bytes kept in the record, and the pieces
    // that go to the node's continuation area (each starting with no
    // header: the CE record before it in rr tells its length).
    std::vector<unsigned char> rr;
    int rrInRecord = 0;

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
    CIsoDirNode* GetRelocationFolder();
    void SetEntryName(CIsoDirEntry* entry, const char* source, bool isDirectory);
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
    void FreeTreeEntries();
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
    template <class F> void ForEachNode(CIsoDirNode* node, F&& visit);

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

    std::vector<Fragment> m_fragments;
    std::vector<deferred_write> m_deferred;
    std::vector<unsigned char> m_fileBuffer;
};
