// CSparseWriter writes a file's data in order and leaves holes where the data
// holds runs of zeros, as "tar --sparse" and "rsync -S" do: a restored disk
// image of 1 MB of data in 5 GB takes about 1 MB of the target disk, not 5 GB,
// and reads back the same bytes.
//
// The writer seeks over zero blocks (aligned to the file's 4 KiB blocks) that
// lie at or past the file's end as it was when the writer was made; bytes
// before that end are always written, since they may hold older data. A
// file that ends in a hole gets its full size from ftruncate in Finish, so a
// caller that checks the size or appends later finds every byte there.
//
// One writer per descriptor and thread; it owns nothing (the caller closes
// the descriptor).
#pragma once

#include <cstdint>

class CSparseWriter {
public:
    // Writes to fd from its current position on.
    explicit CSparseWriter(int fd);
    // Writes to fd, a new empty plain file at its start (nothing to ask the
    // system about it).
    enum NewFile { NEW_EMPTY_FILE };
    CSparseWriter(int fd, NewFile) : m_Fd(fd) {}
    CSparseWriter(const CSparseWriter&) = delete;
    CSparseWriter& operator=(const CSparseWriter&) = delete;

    // Takes length bytes (some may be held back until a block is whole).
    // true, or false with errno.
    bool Write(const void* data, uint64_t length);
    // Writes what was held back and gives the file its full size when it
    // ends in a hole; the descriptor's position is then at the end. Call it
    // once all data is written, before the size is looked at or the
    // descriptor is closed. true, or false with errno.
    bool Finish();

    enum : unsigned { BLOCK_SIZE = 4096 };

private:
    // Emits bytes that end at a block boundary (or end the file): zero
    // blocks past the old end become holes, the rest is written.
    bool Emit(const unsigned char* data, uint64_t length);
    // Seeks over the pending hole, then writes.
    bool WriteData(const unsigned char* data, uint64_t length);

    int m_Fd;
    uint64_t m_Offset = 0;    // file position of the next byte to emit
    uint64_t m_OldEnd = 0;    // nothing before this position is skipped
    uint64_t m_Hole = 0;      // zero bytes skipped since the last write
    unsigned m_Fill = 0;      // bytes held back in m_Block
    unsigned char m_Block[BLOCK_SIZE];
};
