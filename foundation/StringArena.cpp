/*
 * Packs copies of texts, each closed by a 0 byte, into large blocks and can index them by order of
 * arrival. The string array lets its arena make the copy, then keeps the returned address in a
 * pointer list that GetAt reads. Copies go to the newest block, and room left in older ones stays
 * unused.
 */
#include "foundation/StringArena.h"

#include <cstring>
#include <new>

CBigBlockMemoryStorage::CBigBlockMemoryStorage(int defaultBlockSize)
    : m_lastBlock(nullptr), m_defaultBlockSize(defaultBlockSize)
{
}

CBigBlockMemoryStorage::~CBigBlockMemoryStorage()
{
    FreeAll();
}

CDynamicMemoryBlock* CBigBlockMemoryStorage::AddBlock(int64_t size)
{
    // The block joins the list only once its buffer exists, so a failure leaves the list and
    // m_lastBlock as they were.
    CDynamicMemoryBlock* block = new (std::nothrow) CDynamicMemoryBlock(0, 0);
    if (!block)
        return nullptr;
    if (!block->Allocate(size < 0 ? 0 : (uint64_t)size)) {
        delete block;
        return nullptr;
    }
    m_blocks.Add(block);
    m_lastBlock = block;
    return block;
}

char* CBigBlockMemoryStorage::AddString(const char* data, int64_t len, int noGrow)
{
    if (!data)
        return nullptr;
    uint64_t length = len < 0 ? strlen(data) : (uint64_t)len;
    uint64_t needed = length + 1;

    CDynamicMemoryBlock* block = m_lastBlock;
    // The copy must stay strictly below the capacity.
    if (!block || block->GetSize() + needed >= block->GetCapacity()) {
        if (noGrow)
            return nullptr;
        uint64_t size = needed > (uint64_t)m_defaultBlockSize ? needed : (uint64_t)m_defaultBlockSize;
        block = AddBlock((int64_t)size);
        if (!block)
            return nullptr;
    }
    char* copy = (char*)block->GetData() + block->GetSize();
    memcpy(copy, data, (size_t)length);
    copy[length] = 0;
    block->SetSize(block->GetSize() + needed);
    return copy;
}

void CBigBlockMemoryStorage::FreeAll()
{
    m_blocks.RemoveAll(1);
    // Otherwise the next AddString would write into a freed block.
    m_lastBlock = nullptr;
}

CBigBlockStringArray::CBigBlockStringArray(int defaultBlockSize) : m_arena(defaultBlockSize) {}

CBigBlockStringArray::~CBigBlockStringArray()
{
    RemoveAll();
}

// Null data also gives -1, as the arena returns null for it.
int CBigBlockStringArray::Add(const char* data, int64_t len)
{
    char* copy = m_arena.AddString(data, len, 0);
    if (!copy)
        return -1;
    char** slot = m_pointers.NewItem();
    if (!slot)
        return -1;
    *slot = copy;
    return (int)m_pointers.GetCount();
}

char* CBigBlockStringArray::GetAt(unsigned index)
{
    char** slot = m_pointers.GetAt(index);
    return slot ? *slot : nullptr;
}

int CBigBlockStringArray::GetCount() const
{
    return (int)m_pointers.GetCount();
}

void CBigBlockStringArray::RemoveAll()
{
    m_pointers.RemoveAll();
    m_arena.FreeAll();
}
