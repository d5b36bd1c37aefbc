// String arenas: many short texts (paths, small records) kept for a whole
// backup or restore run and freed all at once.
//
// CBigBlockMemoryStorage copies texts one after another into large blocks and
// frees only whole blocks, so every address it hands out stays valid until
// FreeAll; other structures (the string hash set, block lists) keep those
// addresses directly. CBigBlockStringArray adds an index of the copies.
//
// Not locked: one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/Containers.h"
#include "foundation/MemoryBlock.h"

class CBigBlockMemoryStorage {
public:
    explicit CBigBlockMemoryStorage(int defaultBlockSize);
    virtual ~CBigBlockMemoryStorage();

    CBigBlockMemoryStorage(const CBigBlockMemoryStorage&) = delete;
    CBigBlockMemoryStorage& operator=(const CBigBlockMemoryStorage&) = delete;

    // Appends a new empty block with room for size bytes (the buffer's own
    // rule: the next multiple of 1024 above size); null when memory runs out.
    CDynamicMemoryBlock* AddBlock(int64_t size);

    // Copies len bytes of data (len -1: strlen(data)) followed by a 0 byte into
    // the last block, or, when they do not fit and noGrow is 0, into a new
    // block of max(len + 1, default block size) bytes. Returns the address of
    // the copy; null when noGrow forbids a new block or memory runs out.
    char* AddString(const char* data, int64_t len, int noGrow);

    // Frees every block; every address handed out becomes invalid.
    void FreeAll();

private:
    ClassLinkList2<CDynamicMemoryBlock> m_blocks;
    CDynamicMemoryBlock* m_lastBlock;  // the block copies go to (the list's tail)
    int m_defaultBlockSize;
};

class CBigBlockStringArray {
public:
    explicit CBigBlockStringArray(int defaultBlockSize);
    virtual ~CBigBlockStringArray();

    CBigBlockStringArray(const CBigBlockStringArray&) = delete;
    CBigBlockStringArray& operator=(const CBigBlockStringArray&) = delete;

    // Stores a copy (len -1: a text) and indexes it; returns the new count
    // (index of the item + 1), -1 when memory runs out.
    int Add(const char* data, int64_t len);
    // The stored copy at index; null when index >= count.
    char* GetAt(unsigned index);
    int GetCount() const;
    // Drops the index and frees the copies.
    void RemoveAll();

private:
    CBigBlockMemoryStorage m_arena;
    ClassMassAllocList<char*, 1024> m_pointers;
};
