// CDynamicMemoryBlock: the program's growable byte buffer. It grows in fixed
// steps, appends bytes, texts and whole files, saves itself to a file, and
// fills a text template whose "$(NAME)" tokens are replaced by values or by the
// contents of other files. It is also the storage block of the string arenas.
//
// The buffer holds bytes, not a text: nothing is terminated unless the caller
// appends a 0 byte. Sizes are 64-bit. Out of memory is a 0 result, never an
// exception; the buffer then keeps its previous contents.
//
// Not locked: one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CDynamicMemoryBlock {
public:
    // growBy is the allocation step in bytes (0 means 1024); a nonzero
    // initialSize allocates at once.
    explicit CDynamicMemoryBlock(uint64_t initialSize = 0, int growBy = 0);
    CDynamicMemoryBlock(const CDynamicMemoryBlock& other);
    virtual ~CDynamicMemoryBlock();

    // Frees the data: size and capacity 0.
    void Free();
    // Discards the contents and reserves room for at least n bytes; 1, or 0
    // when memory runs out.
    int Allocate(uint64_t n);
    // Makes the capacity step * (n / step + 1), always more than n, keeping
    // the contents (cut to the new capacity); 1, or 0 when memory runs out
    // (the old data then stay).
    int Reserve(uint64_t n);

    unsigned char* GetData() const { return m_data; }
    uint64_t GetSize() const { return m_size; }
    uint64_t GetCapacity() const { return m_capacity; }
    // Sets the used size unchecked; the caller keeps it within the capacity.
    void SetSize(uint64_t n) { m_size = n; }

    // Appends bytes, growing first when needed; 1, or 0 when memory runs out
    // (nothing appended).
    int Append(const void* bytes, uint64_t length);
    int AppendZero();
    int AppendString(const char* text);
    int AppendKString(const KString& text);

    // Copies other's used bytes (nothing when the allocation fails).
    CDynamicMemoryBlock& operator=(const CDynamicMemoryBlock& other);

    // Appends the whole file behind the used bytes, with room for one more
    // byte (a terminator the caller may add). 0 and no change when the file is
    // missing, a folder, unreadable, larger than the machine's memory, or was
    // not read whole.
    int AppendFile(const char* path);

    // Writes the used bytes to path ("wb"). 1 when all were written; 0 for an
    // empty buffer (an empty file is still created), when the file cannot be
    // opened, or when the write fails.
    int SaveToFile(const char* path) const;

    // Appends the template file, replacing each token "$(NAME)" that stands
    // (with its delimiters, case-sensitive) in names by the value of the same
    // index in values; a value "FILE_BODY_<path>" inserts that file's bytes.
    // Unknown tokens stay as they are. A 0 byte is appended at the end. 1 on
    // success, 0 when the template cannot be opened or read.
    int AppendTemplateFile(const char* path, const KStringArray* names, const KStringArray* values);

private:
    unsigned char* m_data;
    uint64_t m_capacity;
    uint64_t m_size;
    int m_growBy;
};
