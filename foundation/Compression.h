// Whole-file zlib compression of the program's data files, the CRC-32 of a
// file, and the memory pool that serves zlib's allocations in the zip code.
//
// Compressed file format: one zlib stream (level 9, the 2-byte zlib header,
// no header of our own) over the whole input, fed in chunks of 0x38000 bytes,
// each chunk ended by a sync flush. The stream is never finished: no final
// deflate block, no Adler-32 trailer. An empty input gives an empty file.
// The reader accepts that form and also finished streams.
//
// The file functions may be called from any thread on files of their own.
// A CZLibMemoryManager belongs to one zip writer or reader and is used from
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Containers.h"

// Running checksums of the uncompressed data: zlib's crc32 and adler32 and
// the byte count, all starting at 0.
struct CDataChecksum {
    uint32_t crc32 = 0;
    uint32_t adler32 = 0;
    uint64_t totalBytes = 0;

    void Reset();
    void Update(const void* data, size_t len);
    bool IsEqual(const CDataChecksum& other) const;
};

// Compresses src into dst (created or truncated, mode 0600; its folder is made
// when missing). Returns 1 on success; 0 on any failure, dst then removed.
// checksum, when given, is continued over the input.
int CompressFile(const char* src, const char* dst, CDataChecksum* checksum);

// Decompresses src into dst (made as by CompressFile), or only decodes it when
// dst is null. Finished and unfinished streams are accepted; bytes after the
// end of a finished stream are ignored. An empty src gives an empty dst.
// Returns 1 on success; 0 when src cannot be read or is not a zlib stream
// (a plain text file, for example), dst then removed: callers that read
// compressed text fall back to reading src as plain text.
int DecompressFile(const char* src, const char* dst, CDataChecksum* checksum);

// The standard CRC-32 (zlib's crc32) of a whole file into *crc (0 first).
// Returns 1 on success; 0 when the file cannot be opened or read.
int GetFileCrc32(const char* path, uint32_t* crc);

// A pool of memory blocks for zlib: freed blocks stay in the pool and serve
// later requests of at most their size (first fit in creation order), so a
// zip code that opens one stream per entry does not allocate zlib's state
// again for every entry. All blocks are released with the manager.
class CZLibMemoryManager {
public:
    struct CMemoryBlock {
        void* memory = nullptr;
        size_t size = 0;
        int inUse = 0;
    };

    CZLibMemoryManager() = default;
    virtual ~CZLibMemoryManager();

    CZLibMemoryManager(const CZLibMemoryManager&) = delete;
    CZLibMemoryManager& operator=(const CZLibMemoryManager&) = delete;

    // A block of at least size bytes; null when malloc fails.
    void* Alloc(size_t size);
    // Returns a block to the pool; a pointer that the pool did not hand out
    // is ignored.
    void Free(void* memory);

private:
    ClassLinkList2<CMemoryBlock> m_blocks;
};

// zlib adaptors; opaque is the CZLibMemoryManager (null: no memory).
// ZLibPoolCalloc and ZLibPoolFree fit z_stream's zalloc and zfree.
void* ZLibPoolAlloc(void* opaque, size_t size);
void* ZLibPoolCalloc(void* opaque, unsigned items, unsigned size);
void ZLibPoolFree(void* opaque, void* memory);
