// CPatchBlockList: the edits of one delta in memory.
#include "engine/Patch.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/PatchInternal.h"

namespace {

// Default size of the arena blocks that hold block data (262144 bytes once
// the buffer rounds it up).
const int kArenaBlockSize = 261120;
// Room left behind a block whose data had to move, so that the next folds
// append in place.
const uint64_t kFoldReserve = 0x40000;

}  // namespace

bool LessByPosition(const CPatchBlock* a, const CPatchBlock* b)
{
    if (a->position != b->position)
        return a->position < b->position;
    return a->kind < b->kind;
}

CPatchBlockList::CPatchBlockList()
    : m_arena(kArenaBlockSize), m_hasIndex(false), m_cursor(0), m_dataSize(0), m_tail(nullptr)
{
}

CPatchBlockList::~CPatchBlockList()
{
    Clear();
}

void CPatchBlockList::DropIndex()
{
    m_index.clear();
    m_indexEnds.clear();
    m_hasIndex = false;
}

// Copies data behind the data stored last, in the arena block that takes
// every new copy. Copies are packed without gaps, so the data of a block that
// grows by folding stays contiguous.
unsigned char* CPatchBlockList::StoreData(const unsigned char* data, uint64_t length, uint64_t room)
{
    if (!m_tail || m_tail->GetSize() + room > m_tail->GetCapacity()) {
        uint64_t size = std::max<uint64_t>(room, (uint64_t)kArenaBlockSize);
        CDynamicMemoryBlock* block = m_arena.AddBlock((int64_t)size);
        if (!block)
            return nullptr;
        m_tail = block;
    }
    unsigned char* copy = m_tail->GetData() + m_tail->GetSize();
    if (length)
        memmove(copy, data, (size_t)length);
    m_tail->SetSize(m_tail->GetSize() + length);
    return copy;
}

// The last block keeps the first keep bytes of its data and gets length bytes
// of data behind them.
int CPatchBlockList::AppendToLast(CPatchBlock* last, uint32_t keep, const unsigned char* data, uint32_t length)
{
    uint64_t newLength = (uint64_t)keep + length;
    unsigned char* tailEnd = m_tail ? m_tail->GetData() + m_tail->GetSize() : nullptr;
    if (last->data && m_tail && last->data + last->length == tailEnd &&
        (uint64_t)(last->data - m_tail->GetData()) + newLength <= m_tail->GetCapacity()) {
        // The block's data is the last copy: grow it in place.
        memmove(last->data + keep, data, length);
        m_tail->SetSize((uint64_t)(last->data - m_tail->GetData()) + newLength);
        return 1;
    }
    // Move the kept data into one arena block with room for both parts and
    // for more folds behind them. The room grows with the block (at least as
    // much again): a block that keeps growing is then moved a few times in
    // all, not once every kFoldReserve bytes, which copied and kept
    // quadratically many bytes for a long replace.
    unsigned char* moved;
    if (!m_tail || m_tail->GetSize() + newLength > m_tail->GetCapacity())
        moved = StoreData(last->data, keep, newLength + std::max<uint64_t>(kFoldReserve, newLength));
    else
        moved = StoreData(last->data, keep, newLength);
    if (!moved)
        return 0;
    StoreData(data, length, length);   // fits behind the kept bytes
    last->data = moved;
    return 1;
}

int CPatchBlockList::Add(uint32_t kind, uint32_t position, const unsigned char* data, uint32_t length, int merge)
{
    if (length == 0)
        return 1;
    if (kind > PATCH_BLOCK_REPLACE || (kind != PATCH_BLOCK_REMOVE && !data))
        return 0;
    uint64_t addedData = kind == PATCH_BLOCK_REMOVE ? 0 : length;
    if (m_dataSize + addedData > MAX_DATA_SIZE)
        return 0;
    DropIndex();

    unsigned count = m_blocks.GetCount();
    CPatchBlock* last = (merge && count) ? m_blocks.GetAt(count - 1) : nullptr;
    if (last) {
        if (last->position == position && last->kind == PATCH_BLOCK_REPLACE && kind == PATCH_BLOCK_REMOVE) {
            // A remove that follows a replace at its position skips the old
            // bytes behind the replaced ones. Folding it into the replace
            // would leave the replace longer than its data.
            uint64_t behind = last->End();
            if (behind > 0xFFFFFFFFu)
                return 0;
            position = (uint32_t)behind;
        } else if (last->position == position && last->kind == kind) {
            // (a) the edit follows the last one at the same position.
            uint64_t total = (uint64_t)last->length + length;
            if (total > 0xFFFFFFFFu)
                return 0;
            if (kind != PATCH_BLOCK_REMOVE && !AppendToLast(last, last->length, data, length))
                return 0;
            last->length = (uint32_t)total;
            m_dataSize += addedData;
            return 1;
        } else if (kind == last->kind && kind != PATCH_BLOCK_INSERT && position <= last->End() &&
                   (uint64_t)position + length >= last->End()) {
            // (b) two removes or two replaces that meet or overlap: one block
            // over the union of both ranges; the later edit's data wins where
            // they overlap.
            uint64_t start = std::min<uint64_t>(last->position, position);
            uint64_t end = (uint64_t)position + length;
            if (end - start <= 0xFFFFFFFFu) {
                if (kind == PATCH_BLOCK_REPLACE) {
                    uint32_t keep = position > last->position ? position - last->position : 0;
                    if (!AppendToLast(last, keep, data, length))
                        return 0;
                    m_dataSize = m_dataSize - last->length + keep + length;
                }
                last->position = (uint32_t)start;
                last->length = (uint32_t)(end - start);
                return 1;
            }
        }
    }

    unsigned char* copy = nullptr;
    if (kind != PATCH_BLOCK_REMOVE) {
        copy = StoreData(data, length, length);
        if (!copy)
            return 0;
    }
    CPatchBlock* block;
    try {
        block = m_blocks.NewItem();
    } catch (const std::bad_alloc&) {
        block = nullptr;
    }
    if (!block)
        return 0;
    block->kind = kind;
    block->position = position;
    block->length = length;
    block->data = copy;
    m_dataSize += addedData;
    return 1;
}

int CPatchBlockList::AddBlock(const CPatchBlock* block, int merge)
{
    return Add(block->kind, block->position, block->data, block->length, merge);
}

void CPatchBlockList::Sort(bool (*less)(const CPatchBlock* a, const CPatchBlock* b))
{
    unsigned count = m_blocks.GetCount();
    m_index.clear();
    m_index.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        m_index.push_back(m_blocks.GetAt(i));
    std::stable_sort(m_index.begin(), m_index.end(), less);
    // Highest end of the blocks up to each entry, for FindOverlapping. An
    // insert occupies no range of the old version: its end is its position.
    m_indexEnds.resize(count);
    uint64_t high = 0;
    for (unsigned i = 0; i < count; ++i) {
        const CPatchBlock* b = m_index[i];
        uint64_t end = b->kind == PATCH_BLOCK_INSERT ? b->position : b->End();
        high = std::max(high, end);
        m_indexEnds[i] = high;
    }
    m_hasIndex = true;
    m_cursor = 0;
}

void CPatchBlockList::SortByPosition()
{
    Sort(LessByPosition);
}

CPatchBlock* CPatchBlockList::GetAt(unsigned i)
{
    if (m_hasIndex)
        return i < m_index.size() ? m_index[i] : nullptr;
    return m_blocks.GetAt(i);
}

CPatchBlock* CPatchBlockList::GetFirst()
{
    m_cursor = 0;
    return GetAt(0);
}

CPatchBlock* CPatchBlockList::GetNext()
{
    if (m_cursor < GetCount())
        ++m_cursor;
    return GetAt(m_cursor);
}

CPatchBlock* CPatchBlockList::FindOverlapping(uint64_t start, uint64_t end)
{
    if (!m_hasIndex || m_index.empty())
        return nullptr;
    // The ends are ascending: bisect for the first block that reaches start.
    auto it = std::lower_bound(m_indexEnds.begin(), m_indexEnds.end(), start);
    if (it == m_indexEnds.end())
        return nullptr;
    unsigned i = (unsigned)(it - m_indexEnds.begin());
    if (m_index[i]->position > end)
        return nullptr;
    m_cursor = i;
    return m_index[i];
}

int CPatchBlockList::IsWellFormed()
{
    SortByPosition();
    uint64_t current = 0;
    for (CPatchBlock* b : m_index) {
        if (b->position < current)
            return 0;
        if (b->kind != PATCH_BLOCK_INSERT)
            current = b->End();
    }
    return 1;
}

void CPatchBlockList::Clear()
{
    DropIndex();
    m_cursor = 0;
    m_blocks.RemoveAll();
    m_arena.FreeAll();
    m_tail = nullptr;
    m_dataSize = 0;
}
