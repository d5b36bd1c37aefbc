#include "foundation/Compression.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "foundation/FdIO.h"
#include "foundation/FileUtils.h"

namespace {

const size_t kCompressChunk = 0x38000;     // input bytes per sync-flushed chunk
const size_t kCompressBuffer = 0x40000;    // > deflateBound of one flushed chunk
const size_t kDecompressInput = 0x4000;
const size_t kDecompressOutput = 0x8000;
const size_t kCrcPiece = 51200;

int OpenTarget(const char* dst)
{
    return OpenFileHandleMakingFolder(dst, O_WRONLY | O_CREAT | O_TRUNC, 0, 0);
}

// Closes dst and reports whether the close succeeded: on some file systems a
// failed write shows only here.
bool CloseChecked(int fd)
{
    return close(fd) == 0;
}

}  // namespace

void CDataChecksum::Reset()
{
    crc32 = 0;
    adler32 = 0;
    totalBytes = 0;
}

void CDataChecksum::Update(const void* data, size_t len)
{
    const Bytef* p = static_cast<const Bytef*>(data);
    crc32 = (uint32_t)::crc32_z(crc32, p, len);
    adler32 = (uint32_t)::adler32_z(adler32, p, len);
    totalBytes += len;
}

bool CDataChecksum::IsEqual(const CDataChecksum& other) const
{
    return crc32 == other.crc32 && adler32 == other.adler32 && totalBytes == other.totalBytes;
}

int CompressFile(const char* src, const char* dst, CDataChecksum* checksum)
{
    int in = OpenFileHandle(src, O_RDONLY, 0, 0);
    if (in < 0)
        return 0;
    int out = OpenTarget(dst);
    if (out < 0) {
        close(in);
        return 0;
    }

    bool ok = true;
    unsigned char* inBuf = static_cast<unsigned char*>(malloc(kCompressBuffer));
    unsigned char* outBuf = static_cast<unsigned char*>(malloc(kCompressBuffer));
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    bool zInit = false;
    if (!inBuf || !outBuf) {
        ok = false;
    } else if (deflateInit(&zs, 9) != Z_OK) {
        ok = false;
    } else {
        zInit = true;
    }

    while (ok) {
        // Every chunk but the last is exactly kCompressChunk bytes long: the
        // chunk boundaries decide where the sync flushes fall, and with them
        // the bytes of the output.
        int64_t n = ReadFully(in, inBuf, kCompressChunk);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        zs.next_in = inBuf;
        zs.avail_in = (uInt)n;
        zs.next_out = outBuf;
        zs.avail_out = (uInt)kCompressBuffer;
        // The output buffer is larger than the worst case of one flushed
        // chunk, so one call consumes the whole chunk.
        int rc = deflate(&zs, Z_SYNC_FLUSH);
        if (rc != Z_OK || zs.avail_in != 0 || zs.avail_out == 0) {
            ok = false;
            break;
        }
        size_t produced = kCompressBuffer - zs.avail_out;
        if (!WriteFully(out, outBuf, produced)) {
            ok = false;
            break;
        }
        if (checksum)
            checksum->Update(inBuf, (size_t)n);
    }

    if (zInit)
        deflateEnd(&zs);
    free(inBuf);
    free(outBuf);
    close(in);
    if (!CloseChecked(out))
        ok = false;
    if (!ok) {
        int saved = errno;
        unlink(dst);
        errno = saved;
        return 0;
    }
    return 1;
}

int DecompressFile(const char* src, const char* dst, CDataChecksum* checksum)
{
    int in = OpenFileHandle(src, O_RDONLY, 0, 0);
    if (in < 0)
        return 0;
    int out = -1;
    if (dst) {
        out = OpenTarget(dst);
        if (out < 0) {
            close(in);
            return 0;
        }
    }

    bool ok = true;
    unsigned char* inBuf = static_cast<unsigned char*>(malloc(kDecompressInput));
    unsigned char* outBuf = static_cast<unsigned char*>(malloc(kDecompressOutput));
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    bool zInit = false;
    if (!inBuf || !outBuf)
        ok = false;
    else if (inflateInit(&zs) != Z_OK)
        ok = false;
    else
        zInit = true;

    bool streamEnded = false;
    while (ok && !streamEnded) {
        ssize_t n = ReadSome(in, inBuf, kDecompressInput);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;  // an unfinished stream simply ends here
        zs.next_in = inBuf;
        zs.avail_in = (uInt)n;
        for (;;) {
            zs.next_out = outBuf;
            zs.avail_out = (uInt)kDecompressOutput;
            int rc = inflate(&zs, Z_SYNC_FLUSH);
            if (rc == Z_BUF_ERROR && zs.avail_in == 0)
                break;  // no output pending; the next chunk is needed
            if (rc < 0) {
                ok = false;
                break;
            }
            size_t produced = kDecompressOutput - zs.avail_out;
            if (out >= 0 && !WriteFully(out, outBuf, produced)) {
                ok = false;
                break;
            }
            if (checksum)
                checksum->Update(outBuf, produced);
            if (rc == Z_STREAM_END) {
                // A finished stream: whatever follows it is not ours to
                // decode. Stop here instead of feeding it to a stream that
                // takes no more input.
                streamEnded = true;
                break;
            }
            // A full output buffer may leave decoded bytes inside zlib even
            // when all input is consumed (the last chunk of a file included),
            // so only a buffer with room left means this chunk is done.
            if (zs.avail_in == 0 && zs.avail_out != 0)
                break;
        }
    }

    if (zInit)
        inflateEnd(&zs);
    free(inBuf);
    free(outBuf);
    close(in);
    if (out >= 0 && !CloseChecked(out))
        ok = false;
    if (!ok) {
        int saved = errno;
        if (dst)
            unlink(dst);
        errno = saved;
        return 0;
    }
    return 1;
}

int GetFileCrc32(const char* path, uint32_t* crc)
{
    *crc = 0;
    FILE* f = fopen(path, "rbe");
    if (!f)
        return 0;
    unsigned char* buf = static_cast<unsigned char*>(malloc(kCrcPiece));
    if (!buf) {
        fclose(f);
        return 0;
    }
    uLong value = ::crc32(0L, Z_NULL, 0);
    size_t n;
    while ((n = fread(buf, 1, kCrcPiece, f)) > 0)
        value = ::crc32(value, buf, (uInt)n);
    // A read error is not the end of the file: a CRC of part of the data
    // would be taken for the file's.
    bool failed = ferror(f) != 0;
    free(buf);
    fclose(f);
    if (failed)
        return 0;
    *crc = (uint32_t)value;
    return 1;
}

CZLibMemoryManager::~CZLibMemoryManager()
{
    for (CMemoryBlock* b = m_blocks.GetFirst(); b; b = m_blocks.GetNext())
        free(b->memory);
    m_blocks.RemoveAll(1);
}

void* CZLibMemoryManager::Alloc(size_t size)
{
    for (CMemoryBlock* b = m_blocks.GetFirst(); b; b = m_blocks.GetNext()) {
        if (!b->inUse && b->size >= size) {
            b->inUse = 1;
            return b->memory;
        }
    }
    void* memory = malloc(size ? size : 1);
    if (!memory)
        return nullptr;
    CMemoryBlock* b = new CMemoryBlock;
    b->memory = memory;
    b->size = size;
    b->inUse = 1;
    m_blocks.Add(b);
    return memory;
}

void CZLibMemoryManager::Free(void* memory)
{
    if (!memory)
        return;
    for (CMemoryBlock* b = m_blocks.GetFirst(); b; b = m_blocks.GetNext()) {
        if (b->memory == memory) {
            b->inUse = 0;
            return;
        }
    }
}

void* ZLibPoolAlloc(void* opaque, size_t size)
{
    if (!opaque)
        return nullptr;
    return static_cast<CZLibMemoryManager*>(opaque)->Alloc(size);
}

void* ZLibPoolCalloc(void* opaque, unsigned items, unsigned size)
{
    if (!opaque)
        return nullptr;
    // Both factors are 32-bit; their product is taken in 64 bits so that it
    // cannot wrap into a small block.
    size_t total = (size_t)items * (size_t)size;
    void* memory = static_cast<CZLibMemoryManager*>(opaque)->Alloc(total);
    if (memory)
        memset(memory, 0, total);
    return memory;
}

void ZLibPoolFree(void* opaque, void* memory)
{
    if (!opaque)
        return;
    static_cast<CZLibMemoryManager*>(opaque)->Free(memory);
}
