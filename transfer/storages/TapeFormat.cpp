/*
 * Converts tape labels, file headers and drive information between structures and fixed byte
 * layouts, field by field in little-endian order, so that the bytes do not depend on structure
 * padding or the host's byte order. Builders and parsers share the same offsets and must change
 * together. Nothing here does I/O or keeps state: callers supply buffers large enough for the
 * whole layout. Labels and file headers carry marks that their parsers test before they fill any
 * output.
 */
#include "transfer/storages/TapeFormat.h"

#include "foundation/ByteOrder.h"

#include <cstring>

namespace {

// The text of a field, ending at its first NUL or at the field's end.
KString FieldText(const unsigned char* field, int size)
{
    const void* nul = memchr(field, 0, (size_t)size);
    // Without a NUL the field's last byte is dropped: a full 8-byte field gives 7 characters, the
    // longest text the builders store.
    int length = nul ? (int)((const unsigned char*)nul - field) : size - 1;
    KString text;
    text.AssignBytes(length, field);
    return text;
}

}  // namespace

uint64_t MakeTapeLabelId(int64_t now, int random1, int random2)
{
    // Multiplied unsigned because the product may wrap, which would be undefined for signed
    // integers.
    uint32_t product = (uint32_t)random1 * (uint32_t)random2;
    // The sign extension lets a negative product borrow from the time half: now 1 with randoms -1
    // and 1 gives 0x00000000FFFFFFFF, not 0x00000001FFFFFFFF.
    int64_t signedProduct = (int32_t)product;
    return ((uint64_t)now << 32) + (uint64_t)signedProduct;
}

void BuildTapeLabelBlock(unsigned char* out, const char* label, uint64_t id)
{
    memset(out, 0, kTapeLabelSize);
    PutLittleEndian32(out, kTapeLabelMagic1);
    PutLittleEndian32(out + 4, kTapeLabelMagic2);
    // A long label is cut so that its terminating zero from the memset remains; a null one is
    // stored as empty text.
    size_t length = label ? strnlen(label, kTapeLabelTextSize - 1) : 0;
    if (length)
        memcpy(out + kTapeLabelTextOffset, label, length);
    PutLittleEndian64(out + kTapeLabelIdOffset, id);
}

bool ParseTapeLabelBlock(const unsigned char* in, KString* label, uint64_t* id)
{
    if (GetLittleEndian32(in) != kTapeLabelMagic1 || GetLittleEndian32(in + 4) != kTapeLabelMagic2)
        return false;
    *label = GetTapeLabelText(in);
    *id = GetLittleEndian64(in + kTapeLabelIdOffset);
    return true;
}

KString GetTapeLabelText(const unsigned char* block)
{
    return FieldText(block + kTapeLabelTextOffset, kTapeLabelTextSize);
}

// Unlike a label, a name that is empty or leaves no room for its NUL is refused, not cut. On
// false, out has already been zeroed.
bool BuildTapeFileHeader(unsigned char* out, const TapeFileHeader& header)
{
    memset(out, 0, kTapeHeaderSize);
    int setLength = header.setName.GetLength();
    int nameLength = header.fileName.GetLength();
    if (setLength < 1 || setLength >= kTapeHeaderSetSize || nameLength < 1 || nameLength >= kTapeHeaderNameSize)
        return false;
    PutLittleEndian64(out, kTapeHeaderMagic);
    PutLittleEndian64(out + kTapeHeaderSizeOffset, header.size);
    PutLittleEndian64(out + kTapeHeaderTimeOffset, (uint64_t)header.time);
    PutLittleEndian64(out + kTapeHeaderMagic2Offset, kTapeHeaderMagic);
    memcpy(out + kTapeHeaderSetOffset, header.setName.GetText(), (size_t)setLength);
    memcpy(out + kTapeHeaderNameOffset, header.fileName.GetText(), (size_t)nameLength);
    return true;
}

bool ParseTapeFileHeader(const unsigned char* in, TapeFileHeader* out)
{
    if (GetLittleEndian64(in) != kTapeHeaderMagic || GetLittleEndian64(in + kTapeHeaderMagic2Offset) != kTapeHeaderMagic)
        return false;
    out->size = GetLittleEndian64(in + kTapeHeaderSizeOffset);
    out->time = (int64_t)GetLittleEndian64(in + kTapeHeaderTimeOffset);
    out->setName = FieldText(in + kTapeHeaderSetOffset, kTapeHeaderSetSize);
    out->fileName = FieldText(in + kTapeHeaderNameOffset, kTapeHeaderNameSize);
    return true;
}

// Accepts a single path component only: null, "", ".", ".." and "a/b" all give false.
bool IsSafeTapeFileName(const char* name)
{
    return name && *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// Fills exactly 28 bytes, with no gaps between the fields.
void PutTapeMediaInfo(unsigned char* out, const TapeMediaInfo& info)
{
    PutLittleEndian64(out, info.unused);
    PutLittleEndian64(out + 8, info.remaining);
    PutLittleEndian32(out + 16, info.blockSize);
    PutLittleEndian32(out + 20, info.unused2);
    PutLittleEndian32(out + 24, info.writeProtected);
}

void GetTapeMediaInfo(const unsigned char* in, TapeMediaInfo* info)
{
    info->unused = GetLittleEndian64(in);
    info->remaining = GetLittleEndian64(in + 8);
    info->blockSize = GetLittleEndian32(in + 16);
    info->unused2 = GetLittleEndian32(in + 20);
    info->writeProtected = GetLittleEndian32(in + 24);
}

// Needs 4 * count bytes in out; a count of zero or less writes nothing.
void PutTapeWords(unsigned char* out, const uint32_t* words, int count)
{
    for (int i = 0; i < count; i++)
        PutLittleEndian32(out + 4 * i, words[i]);
}

void GetTapeWords(const unsigned char* in, uint32_t* words, int count)
{
    for (int i = 0; i < count; i++)
        words[i] = GetLittleEndian32(in + 4 * i);
}
