#include "foundation/Compression.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>
#include <zlib.h>

#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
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

namespace {

// A zlib stream that is ended with its owner.
class CZStream {
public:
    CZStream() { memset(&m_Stream, 0, sizeof m_Stream); }
    ~CZStream()
    {
        if (m_Deflating)
            deflateEnd(&m_Stream);
        if (m_Inflating)
            inflateEnd(&m_Stream);
    }
    CZStream(const CZStream&) = delete;
    CZStream& operator=(const CZStream&) = delete;

    bool StartDeflate(int level) { return m_Deflating = deflateInit(&m_Stream, level) == Z_OK; }
    bool StartInflate() { return m_Inflating = inflateInit(&m_Stream) == Z_OK; }
    z_stream& operator*() { return m_Stream; }

private:
    z_stream m_Stream;
    bool m_Deflating = false;
    bool m_Inflating = false;
};

// Input and output buffers of one run; null when memory is short.
struct CZBuffers {
    CZBuffers(size_t inSize, size_t outSize)
        : in(new (std::nothrow) unsigned char[inSize]), out(new (std::nothrow) unsigned char[outSize])
    {
    }
    bool Ok() const { return in && out; }
    std::unique_ptr<unsigned char[]> in, out;
};

// Compresses every chunk of in into out.
bool DeflateAll(int in, int out, CZStream& stream, CZBuffers& buffers, CDataChecksum* checksum)
{
    z_stream& zs = *stream;
    for (;;) {
        // Every chunk but the last is exactly kCompressChunk bytes long: the
        // chunk boundaries decide where the sync flushes fall, and with them
        // the bytes of the output.
        int64_t n = ReadFully(in, buffers.in.get(), kCompressChunk);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        zs.next_in = buffers.in.get();
        zs.avail_in = (uInt)n;
        zs.next_out = buffers.out.get();
        zs.avail_out = (uInt)kCompressBuffer;
        // The output buffer is larger than the worst case of one flushed
        // chunk, so one call consumes the whole chunk.
        int rc = deflate(&zs, Z_SYNC_FLUSH);
        if (rc != Z_OK || zs.avail_in != 0 || zs.avail_out == 0)
            return false;
        size_t produced = kCompressBuffer - zs.avail_out;
        if (!WriteFully(out, buffers.out.get(), produced))
            return false;
        if (checksum)
            checksum->Update(buffers.in.get(), (size_t)n);
    }
}

// Decodes the input zlib holds now, writing to out (when open) and into the
// checksum. false on a data or write error; *ended at the end of the stream.
bool InflatePending(CZStream& stream, CZBuffers& buffers, int out, CDataChecksum* checksum, bool* ended)
{
    z_stream& zs = *stream;
    for (;;) {
        zs.next_out = buffers.out.get();
        zs.avail_out = (uInt)kDecompressOutput;
        int rc = inflate(&zs, Z_SYNC_FLUSH);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0)
            return true;  // no output pending; the next chunk is needed
        if (rc < 0)
            return false;
        size_t produced = kDecompressOutput - zs.avail_out;
        if (out >= 0 && !WriteFully(out, buffers.out.get(), produced))
            return false;
        if (checksum)
            checksum->Update(buffers.out.get(), produced);
        if (rc == Z_STREAM_END) {
            // A finished stream: whatever follows it is not ours to decode.
            // Stop here instead of feeding it to a stream that takes no more
            // input.
            *ended = true;
            return true;
        }
        // A full output buffer may leave decoded bytes inside zlib even when
        // all input is consumed (the last chunk of a file included), so only
        // a buffer with room left means this chunk is done.
        if (zs.avail_in == 0 && zs.avail_out != 0)
            return true;
    }
}

bool InflateAll(int in, int out, CZStream& stream, CZBuffers& buffers, CDataChecksum* checksum)
{
    z_stream& zs = *stream;
    bool ended = false;
    while (!ended) {
        ssize_t n = ReadSome(in, buffers.in.get(), kDecompressInput);
        if (n < 0)
            return false;
        if (n == 0)
            return true;  // an unfinished stream simply ends here
        zs.next_in = buffers.in.get();
        zs.avail_in = (uInt)n;
        if (!InflatePending(stream, buffers, out, checksum, &ended))
            return false;
    }
    return true;
}

}  // namespace

int CompressFile(const char* src, const char* dst, CDataChecksum* checksum)
{
    CFd in(OpenFileHandle(src, O_RDONLY, 0, 0));
    if (!in.IsOpen())
        return 0;
    CFd out(OpenTarget(dst));
    if (!out.IsOpen())
        return 0;
    // A failed compression leaves no half-written target.
    CTempPath target(dst);
    CZBuffers buffers(kCompressBuffer, kCompressBuffer);
    CZStream stream;
    if (!buffers.Ok() || !stream.StartDeflate(9) || !DeflateAll(in.Get(), out.Get(), stream, buffers, checksum) ||
        !out.Close())
        return 0;
    target.Keep();
    return 1;
}

int DecompressFile(const char* src, const char* dst, CDataChecksum* checksum)
{
    CFd in(OpenFileHandle(src, O_RDONLY, 0, 0));
    if (!in.IsOpen())
        return 0;
    CFd out;
    CTempPath target;
    if (dst) {
        out.Reset(OpenTarget(dst));
        if (!out.IsOpen())
            return 0;
        target.Set(dst);  // a failed run leaves no half-written target
    }
    CZBuffers buffers(kDecompressInput, kDecompressOutput);
    CZStream stream;
    if (!buffers.Ok() || !stream.StartInflate() || !InflateAll(in.Get(), out.Get(), stream, buffers, checksum) ||
        !out.Close())
        return 0;
    target.Keep();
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
