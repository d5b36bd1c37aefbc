// Anchors of the delta search: runs of blocks of the old version found again
// in the new file, after any insertion, deletion or move (PatchAnchors.cpp).
// The search (PatchDeltaSearch.cpp) jumps to them where its side-by-side
// comparison has lost its way. Used by the delta code alone.
//
// Nothing here is locked: the data belongs to one search.
#pragma once

#include <cstdint>
#include <vector>

class CPatchPreviousVersionFile;

// Smallest indexed block; blocks grow (doubling) so that their number stays
// bounded for any size. Parts shorter than this get no anchors.
const uint32_t kMinIndexBlock = 64;

// A run of equal bytes: length bytes of the new file from newStart equal the
// old version's from oldStart. Runs on one diagonal may enclose a difference.
struct CMatchRun {
    uint32_t newStart;
    uint32_t oldStart;
    uint32_t length;

    int64_t Diagonal() const { return (int64_t)oldStart - (int64_t)newStart; }
    uint64_t NewEnd() const { return (uint64_t)newStart + length; }
    uint64_t OldEnd() const { return (uint64_t)oldStart + length; }
};

// Indexes the first oldLength bytes of the old version (from its start) by
// blocks and scans the first newLength bytes of the new file (descriptor
// newFd, from its start) for them: runs in new order, disjoint. 1, or 0 on a
// read error; bad_alloc when memory runs out.
int FindMatchRuns(CPatchPreviousVersionFile* previous, uint64_t oldLength, int newFd, uint64_t newLength,
                  std::vector<CMatchRun>* runs);

// The heaviest chain of runs (most bytes matched) in which each run starts in
// the old version at or behind the end of the one before: the runs come in
// new order, so a prefix maximum over old end positions (a Fenwick tree)
// gives each run its best predecessor.
std::vector<CMatchRun> HeaviestChain(const std::vector<CMatchRun>& runs);
