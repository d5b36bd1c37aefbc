// Deltas between two versions of a file (".dvpatch" files and archive entries).
//
// CPatchBlockList holds the edits of one delta in memory; CPatchAPIFile reads
// and writes the delta file format; CPatch computes a delta between an old
// version (read through a CPatchPreviousVersionFile) and a new file, verifies
// it, and applies deltas. The archive run creates deltas against the previous
// archive's entry (CPatchPreviousVersionCompressedFile); the restore applies
// them to plain files (CPatchPreviousVersionNormalFile).
//
// The search streams both files: it indexes the old version's blocks by a
// rolling hash (at most about a million blocks, larger ones for larger files:
// some 20 MB for any size), finds runs of them in the new file after any
// insertion, deletion or move, and compares the two side by side between
// those anchors. A delta applies in one forward pass over the old version, so
// of two pieces that changed places the smaller one is carried as new bytes.
//
// Delta file layout, all integers little-endian:
//   0  4  block count
//   4  2  format version (1)
//   6  4  CRC-32 (zlib) of the old version
//   10 4  CRC-32 of the new version
//   14 .. runs up to the end of the file. A run is the marker D3 45 B1 14 94,
//         one byte kind * 80 + (position width - 1) * 8, a 4-byte block length
//         shared by the run's blocks, then one record per block: the position in
//         "width" bytes, then (unless a remove) length bytes of data.
// Positions and lengths are 32-bit: files of 4 GiB and more get no delta.
//
// Nothing here is locked: an object is used by one thread at a time.
//
// Sources: CPatchBlockList in PatchBlockList.cpp, CPatchAPIFile in
// PatchFile.cpp, the previous-version readers in PatchPreviousVersion.cpp,
// CPatch in Patch.cpp, its search in PatchDeltaSearch.cpp and
// PatchAnchors.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/Containers.h"
#include "foundation/FdOwner.h"
#include "foundation/StringArena.h"

class CUnzFile;
struct CZipEntryInfo;

// Kinds of edits.
enum : uint32_t {
    PATCH_BLOCK_INSERT = 0,   // length new bytes are written; the old version does not advance
    PATCH_BLOCK_REMOVE = 1,   // length old bytes are skipped
    PATCH_BLOCK_REPLACE = 2,  // length old bytes are skipped, length new bytes written in their place
};

// Results of CPatch and CMergePatchFilesAPI.
enum : int {
    PATCH_RESULT_FAILED = 0,
    PATCH_RESULT_WRITTEN = 1,          // delta written and verified
    PATCH_RESULT_NO_DIFFERENCES = 2,   // no delta file is left
    PATCH_RESULT_CANNOT_OPEN = 3,      // new file, old version, output or delta cannot be opened
    PATCH_RESULT_APPLIED = 4,          // applied, result CRC-32 equals the header's
    PATCH_RESULT_CRC_MISMATCH = 5,     // applied, but the result's CRC-32 differs (no output is left)
    PATCH_RESULT_DAMAGED = 6,          // damaged delta or failed read of the old version
    PATCH_RESULT_MERGED = 7,
    PATCH_RESULT_MERGE_FAILED = 8,
};

enum : uint32_t {
    PATCH_FILE_HEADER_SIZE = 14,
    PATCH_FORMAT_VERSION = 1,
    PATCH_MAX_BLOCK_COUNT = 10000000,  // more blocks than this in one delta: damaged
};

// One edit of the old version. data points into the owning list's arena (null
// for a remove).
struct CPatchBlock {
    uint32_t kind = PATCH_BLOCK_INSERT;
    uint32_t length = 0;
    uint32_t position = 0;   // offset in the old version where the edit applies
    unsigned char* data = nullptr;

    uint64_t End() const { return (uint64_t)position + length; }
};

struct CPatchFileHeader {
    uint32_t blockCount = 0;
    uint16_t version = PATCH_FORMAT_VERSION;
    uint32_t oldCrc = 0;
    uint32_t newCrc = 0;
};

// The blocks of one delta, in the order added, with their data packed into an
// arena; optionally a sorted index over them.
class CPatchBlockList {
public:
    CPatchBlockList();
    virtual ~CPatchBlockList();
    CPatchBlockList(const CPatchBlockList&) = delete;
    CPatchBlockList& operator=(const CPatchBlockList&) = delete;

    // Adds an edit; a length of 0 adds nothing. With merge set the edit is
    // folded into the last block when
    //  (a) it has the last block's position and the same kind, or the last
    //      block is a replace and the edit a replace: the edit follows the
    //      last block (lengths add, data is appended);
    //  (b) both are removes or both replaces and the edit starts at or before
    //      the last block's end and ends at or past it: the block grows to the
    //      union of both ranges, the edit's data winning where they overlap.
    // A remove at the position of a replace is kept behind the replace, as a
    // remove starting at the replace's end (a block's length always matches
    // its data). Returns 1, or 0 when memory runs out or the list would hold
    // more data than a delta may (then nothing changes).
    int Add(uint32_t kind, uint32_t position, const unsigned char* data, uint32_t length, int merge);
    int AddBlock(const CPatchBlock* block, int merge);

    // Builds the index over all blocks, sorted stably with less (blocks that
    // compare equal keep the order they were added in).
    void Sort(bool (*less)(const CPatchBlock* a, const CPatchBlock* b));
    // By position, then kind: inserts before removes before replaces.
    void SortByPosition();
    bool HasIndex() const { return m_hasIndex; }

    // Walk the index when there is one, else the blocks in the order added.
    CPatchBlock* GetFirst();
    CPatchBlock* GetNext();
    // The block at i of that same order; null past the end.
    CPatchBlock* GetAt(unsigned i);
    unsigned GetCount() const { return m_blocks.GetCount(); }
    // Bytes of block data held.
    uint64_t GetDataSize() const { return m_dataSize; }

    // Needs the position index: the first block in index order with
    // position <= end that reaches start (position + length >= start;
    // touching counts; an insert covers no old bytes and reaches start only
    // from position >= start). It becomes the cursor, so GetNext continues
    // behind it. Null when none. A bisection over the highest end so far.
    CPatchBlock* FindOverlapping(uint64_t start, uint64_t end);

    // Frees the index, every block and their data.
    void Clear();

    // 1 when the list, sorted by position, can be applied in one pass: every
    // block starts at or after the end of the removes and replaces before it.
    int IsWellFormed();

    // Most block data one list holds (the delta of a file must fit in memory).
    static const uint64_t MAX_DATA_SIZE = 0x40000000;

private:
    unsigned char* StoreData(const unsigned char* data, uint64_t length, uint64_t room);
    int AppendToLast(CPatchBlock* last, uint32_t keep, const unsigned char* data, uint32_t length);
    void DropIndex();

    ClassMassAllocList<CPatchBlock, 4096> m_blocks;
    CBigBlockMemoryStorage m_arena;
    std::vector<CPatchBlock*> m_index;
    std::vector<uint64_t> m_indexEnds;   // highest block end up to each index entry
    bool m_hasIndex;
    unsigned m_cursor;
    uint64_t m_dataSize;
    CDynamicMemoryBlock* m_tail;   // the arena block new data goes to
};

// Reads and writes delta files.
class CPatchAPIFile {
public:
    CPatchAPIFile();
    virtual ~CPatchAPIFile();
    CPatchAPIFile(const CPatchAPIFile&) = delete;
    CPatchAPIFile& operator=(const CPatchAPIFile&) = delete;

    // Opens path for reading ("rb") or writing ("wb"). 1 or 0.
    int Open(const char* path, int forReading);
    // Closes the file; 0 when buffered data could not be written.
    int Close();

    int ReadHeader(CPatchFileHeader* header);
    int WriteHeader(const CPatchFileHeader& header);

    // Reads the header and every block into list (added without merging, then
    // sorted by position). Every field is checked against the format and the
    // bytes left in the file; 0 on damage, with the blocks read so far left in
    // the list.
    int ReadBlocks(CPatchFileHeader* header, CPatchBlockList* list);
    // Writes the header (block count from the list, the CRCs as given) and the
    // blocks. Several inserts at one position are written as one, in their
    // order, so that the file reads back as the same edits. 0 on a short write.
    int WriteBlocks(const CPatchFileHeader& header, CPatchBlockList* list);

private:
    int ReadExact(void* buffer, uint64_t size);
    int WriteExact(const void* buffer, uint64_t size);
    uint64_t BytesLeft();

    void* m_file;        // FILE*
    uint64_t m_fileSize; // size of a file opened for reading
};

// Writes header and blocks to path. 1 or 0 (a partial file may be left).
int WritePatchFile(const CPatchFileHeader& header, CPatchBlockList* list, const char* path);

// File types of a delta; they tune the delta search (CPatch::Compare).
enum : int {
    PATCH_FILE_OTHER = 0,
    PATCH_FILE_TEXT = 1,          // ".txt", ".htm", ".cpp", ".h", ".html", ".pl"
    PATCH_FILE_IMAGE = 2,         // ".psd"
    PATCH_FILE_DOCUMENT = 3,      // ".doc"
    PATCH_FILE_SPREADSHEET = 4,   // ".xls"
    PATCH_FILE_DATABASE = 5,      // ".dbf", ".ora", ".dbx"
};

// File type of a delta by the extension of the file name (without case):
// 1 text (".txt", ".htm", ".cpp", ".h", ".html", ".pl"), 2 ".psd", 3 ".doc",
// 4 ".xls", 5 databases (".dbf", ".ora", ".dbx"), 0 anything else.
int GetPatchFileType(const char* fileName);

// 1 + the highest index at which the two n-byte ranges differ; 0 when equal.
uint32_t FindLastDifference(const unsigned char* a, const unsigned char* b, uint32_t n);

// The old version of a file as the delta code reads it.
class CPatchPreviousVersionFile {
public:
    virtual ~CPatchPreviousVersionFile();
    // Moves the read position by relativeOffset (may be negative) from the
    // current one, then reads up to size bytes: the count, 0 at the end, -1 on
    // an error.
    virtual int Read(int64_t relativeOffset, void* buffer, uint32_t size) = 0;
    // Back to the start; 1 or 0.
    virtual int Rewind() = 0;
    virtual int64_t GetPosition() = 0;
    // Size of the old version; -1 when not available.
    virtual int64_t GetSize() = 0;
    // *equalTail := the number of equal bytes at the ends of the old version
    // and of the new file (descriptor newFd), looking at no more than count
    // bytes. 1, or 0 on a read error.
    virtual int CompareTail(int64_t* equalTail, int newFd, int64_t count) = 0;
};

// The old version as a plain file.
class CPatchPreviousVersionNormalFile : public CPatchPreviousVersionFile {
public:
    explicit CPatchPreviousVersionNormalFile(const char* path);
    ~CPatchPreviousVersionNormalFile() override;
    int Read(int64_t relativeOffset, void* buffer, uint32_t size) override;
    int Rewind() override;
    int64_t GetPosition() override;
    int64_t GetSize() override;
    int CompareTail(int64_t* equalTail, int newFd, int64_t count) override;

private:
    CFd m_fd;
};

// The old version as the current entry of an archive, decompressed on the fly
// through a sliding window. Reads go forward; a read may start anywhere inside
// the window (callers step back at most to the start of their last read).
// Rewinding reopens the entry on the next read. A CRC mismatch at the end of
// the entry is a read error.
class CPatchPreviousVersionCompressedFile : public CPatchPreviousVersionFile {
public:
    // Opens the current entry of archive; info is its record.
    CPatchPreviousVersionCompressedFile(CUnzFile* archive, const CZipEntryInfo* info);
    ~CPatchPreviousVersionCompressedFile() override;
    int Read(int64_t relativeOffset, void* buffer, uint32_t size) override;
    int Rewind() override;
    int64_t GetPosition() override;
    int64_t GetSize() override;
    int CompareTail(int64_t* equalTail, int newFd, int64_t count) override;

    enum : uint32_t { WINDOW_SIZE = 1000010 };

private:
    int Reopen();
    int64_t FillFromEntry(unsigned char* to, uint64_t size);

    CUnzFile* m_archive;
    int64_t m_size;
    bool m_entryOpen;
    bool m_entryAtStart;   // open and nothing read from it yet
    bool m_entryEnded;
    bool m_restart;        // rewound: the next read starts from the entry's beginning
    unsigned char* m_window;
    int64_t m_windowStart; // position of m_window[0] in the old version
    uint32_t m_windowLength;
    int64_t m_position;
};

// Creates, verifies and applies deltas.
class CPatch {
public:
    CPatch();
    virtual ~CPatch();
    CPatch(const CPatch&) = delete;
    CPatch& operator=(const CPatch&) = delete;

    // Writes the delta that turns the old version into newPath to patchPath,
    // then applies it once to check it. Results: 1 written and verified, 2 no
    // differences (no delta file left), 3 the new file or the old size cannot
    // be had, 0 any other failure (no delta file left either), including
    // files too large for the format.
    // With opened, the new version is read from that descriptor (taken
    // over), newPath then only naming it.
    int Create(CPatchPreviousVersionFile* previous, const char* newPath, const char* patchPath, CFd* opened = nullptr);

    // Applies the delta file to the old version into outputPath (null: only
    // checks the result's CRC-32). 4 applied, 5 CRC mismatch, 3 a file cannot
    // be opened, 6 damaged delta or read error. Only result 4 leaves an output.
    int Apply(CPatchPreviousVersionFile* previous, const char* patchPath, const char* outputPath);
    int ApplyBlocks(CPatchPreviousVersionFile* previous, const char* outputPath,
                    const CPatchFileHeader& header, CPatchBlockList* list);
    // The rebuilt version goes to sink, piece by piece, instead of a file
    // (a sink that returns false ends it as a read error would). The result
    // is only known at the end: the pieces handed out before a mismatch are
    // not taken back. Same results as Apply.
    using CSink = std::function<bool(const unsigned char* data, uint64_t length)>;
    int ApplyToSink(CPatchPreviousVersionFile* previous, const CPatchFileHeader& header, CPatchBlockList* list,
                    const CSink& sink);

    // Compares the old version with the new file opened by Create (fileType
    // one of PATCH_FILE_*): fills the header's CRCs and the block list. 1 or 0 (a read error; memory for the
    // index of blocks running out only makes the search find fewer matches).
    int Compare(CPatchFileHeader* header, CPatchBlockList* list, int fileType);

private:
    // ApplyBlocks into outputPath (may be null) or, when given, sink.
    int ApplyToSink(CPatchPreviousVersionFile* previous, const CPatchFileHeader& header, CPatchBlockList* list,
                    const char* outputPath, const CSink* sink);

    CPatchPreviousVersionFile* m_previous;
    CFd m_fd;  // the new file, open from Create until its delta is written
    int64_t m_oldSize;
    int64_t m_newSize;
};
