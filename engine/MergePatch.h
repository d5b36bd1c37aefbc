// Merging a chain of deltas into one.
//
// A version stored as a full file followed by a chain of deltas is restored by
// ordering the chain's delta files by their CRC-32 links (each delta's old
// CRC-32 is the new CRC-32 of the one before) and merging them into a single
// delta from the full version to the wanted one, which CPatch::ApplyBlocks
// then applies in one pass. The restore (one thread) owns the object.
#pragma once

#include <cstdint>

#include "engine/Patch.h"
#include "foundation/Containers.h"
#include "foundation/KStringArray.h"
#include "foundation/MemoryBlock.h"

// One stretch of the intermediate version (the result of the first delta):
// either old bytes copied unchanged from source, or the data of one block of
// the first delta. A remove of the first delta appears as an entry of length 0
// at its place.
struct CMergePatchBlock {
    uint64_t start = 0;          // in the intermediate version
    uint64_t source = 0;         // in the old version
    uint64_t length = 0;
    CPatchBlock* block = nullptr;  // the first delta's block, or null: copied
};

typedef ClassMassAllocList<CMergePatchBlock, 4096> CMergePatchBlockList;

class CMergePatchFilesAPI {
public:
    CMergePatchFilesAPI();
    virtual ~CMergePatchFilesAPI();
    CMergePatchFilesAPI(const CMergePatchFilesAPI&) = delete;
    CMergePatchFilesAPI& operator=(const CMergePatchFilesAPI&) = delete;

    // From startCrc on, repeatedly takes the first of the remaining delta
    // files whose old CRC-32 is the current value, appends it to ordered and
    // continues from its new CRC-32; stops when none matches. The files not
    // taken end up in remaining. Unreadable files are passed over.
    void OrderChain(uint32_t startCrc, const KStringArray& paths, KStringArray* ordered, KStringArray* remaining);
    // Index of the first file in paths whose old CRC-32 is crc; -1 when none.
    int FindNextInChain(uint32_t crc, const KStringArray& paths);

    // Merges the delta files (in chain order) into header and list.
    // 7 merged, 2 the merged delta has no blocks (also for a single delta,
    // which is applied as it is), 8 failure (unreadable or damaged file, a
    // broken chain, deltas that cannot be merged, memory).
    int Merge(const KStringArray& paths, CPatchFileHeader* header, CPatchBlockList* list);
    // Merge, then writes the merged delta to outputPath: 7, or 8 when writing
    // fails; 2 writes nothing.
    int MergeToFile(const KStringArray& paths, const char* outputPath);

    // Composes first (old -> intermediate) and second (intermediate -> new)
    // into out (old -> new), sorted by position. 1, or 0 when a list cannot be
    // applied in one pass, a position leaves the format's range, or memory
    // runs out.
    int MergeTwo(CPatchBlockList* first, CPatchBlockList* second, CPatchBlockList* out);

private:
    struct CPiece {
        const unsigned char* data;
        uint64_t length;
    };

    int AddPiece(const unsigned char* data, uint64_t length);
    int ComposeSupplied(const CMergePatchBlock& stretch, CPatchBlock** taken, size_t count, CPatchBlockList* out);
    int ComposeCopied(const CMergePatchBlock& stretch, CPatchBlock** taken, size_t count, CPatchBlockList* out);

    CDynamicMemoryBlock m_pieces;   // CPiece records of the stretch being composed
};
