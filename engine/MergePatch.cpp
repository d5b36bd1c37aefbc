/*
 * Turns a run of deltas, each leading from one version of a file to the next, into one delta from
 * the first version to the last. OrderChain sorts the delta files by their CRC-32 links, Merge
 * reads them and folds them from left to right, and MergeTwo composes one pair at a time. MergeTwo
 * lays out the intermediate version as stretches and hands each one, with the second delta's edits
 * that touch it, to ComposeCopied or ComposeSupplied. m_pieces is scratch space that
 * ComposeSupplied refills for each stretch, so one object cannot run two merges at once.
 */
#include "engine/MergePatch.h"

#include <algorithm>
#include <new>
#include <vector>

CMergePatchFilesAPI::CMergePatchFilesAPI() : m_pieces(0, 4096) {}

CMergePatchFilesAPI::~CMergePatchFilesAPI() {}

int CMergePatchFilesAPI::FindNextInChain(uint32_t crc, const KStringArray& paths)
{
    // When two deltas start from the same CRC-32, the lower index wins, so the order of paths
    // decides between them.
    for (int i = 0; i < paths.GetSize(); ++i) {
        CPatchAPIFile file;
        CPatchFileHeader header;
        if (!file.Open(paths[i], 1) || !file.ReadHeader(&header))
            continue;
        if (header.oldCrc == crc)
            return i;
    }
    return -1;
}

void CMergePatchFilesAPI::OrderChain(uint32_t startCrc, const KStringArray& paths, KStringArray* ordered,
                                     KStringArray* remaining)
{
    // Copied before ordered is emptied, so ordered may be the same array as paths. Each file taken
    // leaves this copy, which ends the loop even when the CRC links form a ring.
    KStringArray left(paths);
    ordered->RemoveAll();
    uint32_t crc = startCrc;
    for (;;) {
        int i = FindNextInChain(crc, left);
        if (i < 0)
            break;
        // The search returns only an index, so the header is read again for its newCrc. With start
        // A and the files (B to C, A to B), the first round takes index 1 and goes on from B, the
        // second takes index 0.
        CPatchAPIFile file;
        CPatchFileHeader header;
        if (!file.Open(left[i], 1) || !file.ReadHeader(&header))
            break;
        ordered->Add(left[i]);
        left.RemoveAt(i);
        crc = header.newCrc;
    }
    remaining->Copy(left);
}

int CMergePatchFilesAPI::Merge(const KStringArray& paths, CPatchFileHeader* header, CPatchBlockList* list)
{
    *header = CPatchFileHeader();
    list->Clear();
    // Owns the lists read and the intermediate results; at most three are
    // alive at a time.
    ClassLinkList2<CPatchBlockList> lists;
    CPatchBlockList* sofar = nullptr;
    int count = paths.GetSize();
    for (int i = 0; i < count; ++i) {
        CPatchBlockList* next = new (std::nothrow) CPatchBlockList;
        if (!next)
            return PATCH_RESULT_MERGE_FAILED;
        lists.Add(next);
        CPatchAPIFile file;
        CPatchFileHeader h;
        if (!file.Open(paths[i], 1) || !file.ReadBlocks(&h, next))
            return PATCH_RESULT_MERGE_FAILED;
        // The first delta is only kept, not merged. With a single path the loop therefore ends
        // with list still empty, and the result is PATCH_RESULT_NO_DIFFERENCES with that delta's
        // header.
        if (i == 0) {
            *header = h;
            sofar = next;
            continue;
        }
        if (h.oldCrc != header->newCrc)
            return PATCH_RESULT_MERGE_FAILED;
        // Only the last merge writes into the caller's list; earlier results go into lists owned
        // here.
        CPatchBlockList* target = list;
        if (i < count - 1) {
            target = new (std::nothrow) CPatchBlockList;
            if (!target)
                return PATCH_RESULT_MERGE_FAILED;
            lists.Add(target);
        }
        if (!MergeTwo(sofar, next, target))
            return PATCH_RESULT_MERGE_FAILED;
        // Both inputs are finished with once target is built, so a long chain needs no more memory
        // for lists than its current step.
        lists.Remove(sofar, 1);
        lists.Remove(next, 1);
        sofar = target;
        // Moves the link on for the next round's check; oldCrc stays that of the first delta.
        header->newCrc = h.newCrc;
    }
    header->blockCount = list->GetCount();
    return list->GetCount() ? PATCH_RESULT_MERGED : PATCH_RESULT_NO_DIFFERENCES;
}

int CMergePatchFilesAPI::MergeToFile(const KStringArray& paths, const char* outputPath)
{
    CPatchFileHeader header;
    CPatchBlockList list;
    int result = Merge(paths, &header, &list);
    if (result != PATCH_RESULT_MERGED)
        return result;
    return WritePatchFile(header, &list, outputPath) ? PATCH_RESULT_MERGED : PATCH_RESULT_MERGE_FAILED;
}

int CMergePatchFilesAPI::AddPiece(const unsigned char* data, uint64_t length)
{
    // Empty pieces are dropped here, so ComposeSupplied never adds a block without length. A piece
    // holds only a pointer, so the deltas' data must outlive the composing of the stretch.
    if (length == 0)
        return 1;
    CPiece piece = {data, length};
    return m_pieces.Append(&piece, sizeof piece);
}

// Old bytes copied unchanged into the intermediate version: the second
// delta's edits of them, moved to old positions.
int CMergePatchFilesAPI::ComposeCopied(const CMergePatchBlock& stretch, CPatchBlock** taken, size_t count,
                                       CPatchBlockList* out)
{
    uint64_t end = stretch.start + stretch.length;
    for (size_t k = 0; k < count; ++k) {
        const CPatchBlock* b = taken[k];
        // An edit may begin before the stretch; only its part from the stretch's start on counts
        // here. With start 100, source 80 and a replace at 90 of length 20, from is 100, position
        // 80, offset 10 and length 10.
        uint64_t from = std::max<uint64_t>(b->position, stretch.start);
        uint64_t position = from - stretch.start + stretch.source;
        uint64_t offset = from - b->position;
        // An insert covers no intermediate bytes, so it is not cut at the stretch's end; the
        // others are.
        uint64_t length = b->kind == PATCH_BLOCK_INSERT ? b->length - offset : std::min(b->End(), end) - from;
        if (position > 0xFFFFFFFFu || length > 0xFFFFFFFFu)
            return 0;
        const unsigned char* data = b->kind == PATCH_BLOCK_REMOVE ? nullptr : b->data + offset;
        if (!out->Add(b->kind, (uint32_t)position, data, (uint32_t)length, 1))
            return 0;
    }
    return 1;
}

// Bytes supplied by a block of the first delta: the second delta's edits are
// applied to that block's data.
int CMergePatchFilesAPI::ComposeSupplied(const CMergePatchBlock& stretch, CPatchBlock** taken, size_t count,
                                         CPatchBlockList* out)
{
    const CPatchBlock* a = stretch.block;
    uint64_t end = stretch.start + stretch.length;
    // The point in the intermediate version up to which the block's data has been used. For data
    // ABCDEF at 10 and a replace of 12 to 14 by xy, the pieces are AB, xy and EF; a remove there
    // leaves AB and EF.
    uint64_t running = stretch.start;
    m_pieces.SetSize(0);
    for (size_t k = 0; k < count; ++k) {
        const CPatchBlock* b = taken[k];
        uint64_t from = std::max<uint64_t>(b->position, stretch.start);
        if (from < running)
            return 0;   // overlapping edits: the second delta is not well formed
        if (!AddPiece(a->data + (running - stretch.start), from - running))
            return 0;
        running = from;
        uint64_t offset = from - b->position;
        if (b->kind == PATCH_BLOCK_INSERT) {
            if (!AddPiece(b->data + offset, b->length - offset))
                return 0;
            // An insert uses up none of the block's data, so running stays where it is.
            continue;
        }
        uint64_t overlap = std::min(b->End(), end) - from;
        if (b->kind == PATCH_BLOCK_REPLACE && !AddPiece(b->data + offset, overlap))
            return 0;
        running += overlap;
    }
    if (!AddPiece(a->data + (running - stretch.start), end - running))
        return 0;

    const CPiece* pieces = (const CPiece*)m_pieces.GetData();
    size_t pieceCount = (size_t)(m_pieces.GetSize() / sizeof(CPiece));
    uint64_t total = 0;
    for (size_t k = 0; k < pieceCount; ++k)
        total += pieces[k].length;
    // Once the total fits in 32 bits each piece does too, which the casts below depend on.
    if (total > 0xFFFFFFFFu)
        return 0;

    // Equal length lets every old byte be paired with a new one. Otherwise, say 6 old bytes and 4
    // new ones, the block becomes inserts of 4 bytes and a remove of 6.
    if (a->kind == PATCH_BLOCK_REPLACE && total == a->length) {
        // Still a replace of the same old bytes. The pieces cover those bytes
        // one after another, so each is added where the one before ended.
        uint64_t position = a->position;
        for (size_t k = 0; k < pieceCount; ++k) {
            if (!out->Add(PATCH_BLOCK_REPLACE, (uint32_t)position, pieces[k].data, (uint32_t)pieces[k].length, 1))
                return 0;
            position += pieces[k].length;
        }
        return 1;
    }
    // New bytes at the block's position; a replace also drops its old bytes.
    for (size_t k = 0; k < pieceCount; ++k)
        if (!out->Add(PATCH_BLOCK_INSERT, a->position, pieces[k].data, (uint32_t)pieces[k].length, 1))
            return 0;
    // Added after the inserts at the same position: ApplyToSink moves past the removed bytes and
    // would then refuse an insert that starts behind them.
    if (a->kind == PATCH_BLOCK_REPLACE && !out->Add(PATCH_BLOCK_REMOVE, a->position, nullptr, a->length, 1))
        return 0;
    return 1;
}

int CMergePatchFilesAPI::MergeTwo(CPatchBlockList* first, CPatchBlockList* second, CPatchBlockList* out)
{
    // Both must apply in one pass; that also keeps their blocks apart, which
    // the stretch walk below relies on. IsWellFormed leaves them sorted by
    // position.
    if (!first->IsWellFormed() || !second->IsWellFormed())
        return 0;

    // No file size is passed in, so the blocks themselves tell how far the map must reach to cover
    // each edit of the second delta.
    uint64_t extent = 0;
    for (CPatchBlock* b = first->GetFirst(); b; b = first->GetNext())
        extent = std::max(extent, b->End());
    for (CPatchBlock* b = second->GetFirst(); b; b = second->GetNext())
        extent = std::max(extent, b->End());

    // Map of the intermediate version, in the first delta's order. Its
    // removes stay in the map as entries of no length at their place, so
    // that the output is built in position order: a remove then only ever
    // folds with the edits next to it.
    CMergePatchBlockList stretches;
    auto addEntry = [&](uint64_t start, uint64_t source, uint64_t length, CPatchBlock* block) -> bool {
        CMergePatchBlock* s;
        try {
            s = stretches.NewItem();
        } catch (const std::bad_alloc&) {
            s = nullptr;
        }
        if (!s)
            return false;
        s->start = start;
        s->source = source;
        s->length = length;
        s->block = block;
        return true;
    };
    // Two cursors walk both versions together. An insert of 5 at 10 and a remove of 3 at 20 give a
    // copy of 0 to 10, the insert at 10, a copy at 15 from old 10, the remove at 25, and a tail at
    // 25 from old 23.
    uint64_t intermediate = 0, old = 0;
    for (CPatchBlock* a = first->GetFirst(); a; a = first->GetNext()) {
        if (a->position > old) {
            if (!addEntry(intermediate, old, a->position - old, nullptr))
                return 0;
            intermediate += a->position - old;
            old = a->position;
        }
        if (a->kind == PATCH_BLOCK_REMOVE) {
            if (!addEntry(intermediate, old, 0, a))
                return 0;
            old += a->length;
            continue;
        }
        if (!addEntry(intermediate, old, a->length, a))
            return 0;
        intermediate += a->length;
        if (a->kind == PATCH_BLOCK_REPLACE)
            old += a->length;
    }
    // The copied tail after the first delta's last block, needed only when an edit may lie there.
    if (extent > intermediate && !addEntry(intermediate, old, extent - intermediate, nullptr))
        return 0;

    out->Clear();
    std::vector<CPatchBlock*> taken;
    for (unsigned i = 0; i < stretches.GetCount(); ++i) {
        const CMergePatchBlock& s = *stretches.GetAt(i);
        if (s.block && s.block->kind == PATCH_BLOCK_REMOVE) {
            // The first delta's removes stand as they are.
            if (!out->Add(PATCH_BLOCK_REMOVE, s.block->position, nullptr, s.block->length, 1))
                return 0;
            continue;
        }
        uint64_t end = s.start + s.length;
        taken.clear();
        try {
            for (CPatchBlock* b = second->FindOverlapping(s.start, end); b && b->position <= end;
                 b = second->GetNext()) {
                // Ranges are half open, so an insert on the border of two stretches goes only to
                // the one starting there and is not stored twice. A replace or remove across the
                // border is taken by both, and each uses its own part.
                bool touches = b->kind == PATCH_BLOCK_INSERT ? (b->position >= s.start && b->position < end)
                                                             : (b->position < end && b->End() > s.start);
                if (touches)
                    taken.push_back(b);
            }
        } catch (const std::bad_alloc&) {
            return 0;
        }
        int ok;
        if (!s.block)
            ok = ComposeCopied(s, taken.data(), taken.size(), out);
        else
            ok = ComposeSupplied(s, taken.data(), taken.size(), out);
        if (!ok)
            return 0;
    }
    out->SortByPosition();
    return 1;
}
