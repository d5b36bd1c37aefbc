// The zip format's records, read and written field by field.
#include "engine/ZipFormat.h"

#include <cstring>

#include "foundation/BoundedBytes.h"
#include "foundation/FdIO.h"

namespace {

const unsigned kZipBufferSize = 0x20000;
// First time that no longer fits a signed 32-bit field. The cast comes before the shift because 1
// << 31 in plain int would not fit.
const int64_t kTwoGiB = (int64_t)1 << 31;

// Negative times, before 1970, count as narrow; the sign is restored when the field is read.
bool HasWideTime(int64_t time) { return time >= kTwoGiB; }

}  // namespace

int WriteLittleEndian(int fd, uint64_t value, int n)
{
    unsigned char buffer[8];
    // Checked before the number is laid out, since the buffer holds eight bytes at most.
    if (n < 0 || n > 8)
        return -1;
    PutLittleEndian(buffer, value, n);
    return WriteFully(fd, buffer, (uint64_t)n) ? 0 : -1;
}

// The version chosen here is what later tells a reader the field widths, so the header must be
// written with the same version its size was computed for. A time of 2^31 with narrow sizes gives
// 31, and with wide sizes 32.
int GetZipHeaderSize(int central, int wide, int64_t time, int* version)
{
    bool wideTime = HasWideTime(time);
    int v = wideTime ? (wide ? 32 : 31) : (wide ? 30 : 20);
    if (version)
        *version = v;
    return GetZipHeaderSizeOfVersion(central, v);
}

int GetZipHeaderSizeOfVersion(int central, int version)
{
    // Fixed part with 4-byte time and sizes, without name, extra field or comment. A wide time
    // adds 4 bytes and the two wide sizes 4 each, so a central record with both takes 46 + 4 + 8 =
    // 58.
    int size = central ? 46 : 30;
    if (ZipVersionHasWideTime(version))
        size += 4;
    if (ZipVersionHasWideSizes(version))
        size += 8;
    return size;
}

// Takes 12 bytes with narrow sizes and 20 with wide ones. The compressed size goes before the
// uncompressed one.
unsigned char* PutZipSizeFields(unsigned char* p, const unsigned char* limit, int wideSizes, uint32_t crc,
                                uint64_t compressedSize, uint64_t uncompressedSize)
{
    int sizeWidth = wideSizes ? 8 : 4;
    p = PutLittleEndianPtr(p, limit, 4, crc);
    p = PutLittleEndianPtr(p, limit, sizeWidth, compressedSize);
    return PutLittleEndianPtr(p, limit, sizeWidth, uncompressedSize);
}

// Writes the run of fields that local and central headers share; signature and version numbers
// must already stand before p. The narrow run is 24 bytes, which with a 4-byte signature and one
// 2-byte version makes the 30 of a local header.
unsigned char* PutZipHeaderFields(unsigned char* p, const unsigned char* limit, int version,
                                  const CZipHeaderFields& fields)
{
    p = PutLittleEndianPtr(p, limit, 2, fields.flag);
    p = PutLittleEndianPtr(p, limit, 2, fields.method);
    // A negative time keeps its low four bytes in the narrow field: -1 is stored as FF FF FF FF
    // and comes back as -1 through the signed read in GetZipHeaderFields.
    p = PutLittleEndianPtr(p, limit, ZipVersionHasWideTime(version) ? 8 : 4, (uint64_t)fields.time);
    p = PutZipSizeFields(p, limit, ZipVersionHasWideSizes(version), fields.crc, fields.compressedSize,
                         fields.uncompressedSize);
    p = PutLittleEndianPtr(p, limit, 2, fields.nameLength);
    return PutLittleEndianPtr(p, limit, 2, fields.extraLength);
}

// Must keep the order and widths of PutZipHeaderFields. The version has to be the one stored in
// the header being read, or every field from the time on is misplaced.
const unsigned char* GetZipHeaderFields(const unsigned char* p, const unsigned char* limit, int version,
                                        CZipHeaderFields* fields)
{
    int sizeWidth = ZipVersionHasWideSizes(version) ? 8 : 4;
    p = GetLittleEndianPtr(p, limit, &fields->flag);
    p = GetLittleEndianPtr(p, limit, &fields->method);
    if (ZipVersionHasWideTime(version)) {
        p = GetLittleEndianPtr(p, limit, &fields->time);
    } else {
        // Times of 2^31 and later take the wide field, so a narrow field with
        // its top bit set holds a time before 1970.
        int32_t narrow = 0;
        p = GetLittleEndianPtr(p, limit, &narrow);
        fields->time = narrow;
    }
    p = GetLittleEndianPtr(p, limit, &fields->crc);
    p = GetLittleEndianPtr(p, limit, sizeWidth, &fields->compressedSize);
    p = GetLittleEndianPtr(p, limit, sizeWidth, &fields->uncompressedSize);
    p = GetLittleEndianPtr(p, limit, &fields->nameLength);
    return GetLittleEndianPtr(p, limit, &fields->extraLength);
}

unsigned char* PutZipFileSizeExtra(unsigned char* p, const unsigned char* limit, uint64_t size)
{
    p = PutLittleEndianPtr(p, limit, 2, ZIP_EXTRA_FILE_SIZE_ID);
    // The stored length leaves out the block's own id and length fields, 4 bytes together.
    p = PutLittleEndianPtr(p, limit, 2, ZIP_EXTRA_FILE_SIZE_LENGTH - 4);
    return PutLittleEndianPtr(p, limit, 8, size);
}

// Walks the blocks of an extra field, each a 2-byte id, a 2-byte length and the data. Gives 1 when
// the size was read, 0 when the block is absent or the field is damaged; a null p counts as
// absent.
int FindZipFileSizeExtra(const unsigned char* p, const unsigned char* limit, uint64_t* size)
{
    while (p && p < limit) {
        uint16_t id = 0, length = 0;
        p = GetLittleEndianPtr(p, limit, &id);
        p = GetLittleEndianPtr(p, limit, &length);
        // Must come before p is advanced: a length reaching past the limit would carry p out of
        // the buffer.
        if (!p || length > (uint64_t)(limit - p))
            return 0;
        if (id == ZIP_EXTRA_FILE_SIZE_ID && length == ZIP_EXTRA_FILE_SIZE_LENGTH - 4)
            return GetLittleEndianPtr(p, limit, 8, size) ? 1 : 0;
        // Skips foreign blocks, and also one with the right id but another length. A block with 5
        // data bytes takes 9 in all.
        p += length;
    }
    return 0;
}

// Both forms take 22 bytes: the extended one puts a single 4-byte count where the plain one has
// two 2-byte counts. A plain record can therefore count no more than 65535 entries.
unsigned char* PutZipEndRecord(unsigned char* p, const unsigned char* limit, const CZipEndRecord& record)
{
    p = PutLittleEndianPtr(p, limit, 4,
                           record.extended ? ZIP_EXTENDED_END_RECORD_SIGNATURE : ZIP_END_RECORD_SIGNATURE);
    p = PutLittleEndianPtr(p, limit, 2, record.diskNumber);
    p = PutLittleEndianPtr(p, limit, 2, record.directoryDisk);
    if (record.extended) {
        p = PutLittleEndianPtr(p, limit, 4, record.entriesTotal);
    } else {
        p = PutLittleEndianPtr(p, limit, 2, record.entriesHere);
        p = PutLittleEndianPtr(p, limit, 2, record.entriesTotal);
    }
    p = PutLittleEndianPtr(p, limit, 4, record.directorySize);
    p = PutLittleEndianPtr(p, limit, 4, record.directoryOffset);
    return PutLittleEndianPtr(p, limit, 2, record.commentLength);
}

// The signature decides which form is read, and null comes back when it is neither. The comment's
// text is left to the caller; only its length is read.
const unsigned char* GetZipEndRecord(const unsigned char* p, const unsigned char* limit, CZipEndRecord* record)
{
    uint32_t signature = 0;
    p = GetLittleEndianPtr(p, limit, &signature);
    if (signature != ZIP_END_RECORD_SIGNATURE && signature != ZIP_EXTENDED_END_RECORD_SIGNATURE)
        return nullptr;
    record->extended = signature == ZIP_EXTENDED_END_RECORD_SIGNATURE ? 1 : 0;
    p = GetLittleEndianPtr(p, limit, &record->diskNumber);
    p = GetLittleEndianPtr(p, limit, &record->directoryDisk);
    if (record->extended) {
        p = GetLittleEndianPtr(p, limit, &record->entriesTotal);
        // The extended form stores one count, so both fields get it.
        record->entriesHere = record->entriesTotal;
    } else {
        // The plain counts are two bytes wide on disk, and the width read follows the variable's
        // type, hence the 16-bit locals.
        uint16_t here = 0, total = 0;
        p = GetLittleEndianPtr(p, limit, &here);
        p = GetLittleEndianPtr(p, limit, &total);
        record->entriesHere = here;
        record->entriesTotal = total;
    }
    p = GetLittleEndianPtr(p, limit, &record->directorySize);
    p = GetLittleEndianPtr(p, limit, &record->directoryOffset);
    return GetLittleEndianPtr(p, limit, &record->commentLength);
}

unsigned GetZipBufferSize() { return kZipBufferSize; }

// Written out because a memberwise copy would leave name pointing into the other object's buffer,
// dangling once that object is gone.
CZipEntryInfo& CZipEntryInfo::operator=(const CZipEntryInfo& other)
{
    if (this == &other)
        return *this;
    versionMadeBy = other.versionMadeBy;
    versionNeeded = other.versionNeeded;
    flag = other.flag;
    method = other.method;
    time = other.time;
    crc = other.crc;
    compressedSize = other.compressedSize;
    uncompressedSize = other.uncompressedSize;
    nameLength = other.nameLength;
    extraLength = other.extraLength;
    commentLength = other.commentLength;
    diskNumberStart = other.diskNumberStart;
    internalAttributes = other.internalAttributes;
    externalAttributes = other.externalAttributes;
    fileSize = other.fileSize;
    hasFileSize = other.hasFileSize;
    // The copy always owns its name, wherever the other's name points.
    const char* source = other.name ? other.name : other.nameBuffer;
    // A longer name is cut to leave room for the terminating zero, while nameLength keeps the
    // value copied above.
    size_t length = strnlen(source, UNZ_NAME_BUFFER_SIZE - 1);
    // memmove, because other.name may point into this object's own buffer.
    std::memmove(nameBuffer, source, length);
    nameBuffer[length] = 0;
    name = nameBuffer;
    return *this;
}

// Counterpart of WriteLittleEndian. The value is zeroed first, so it is 0 after any failure.
int ReadLittleEndian(int fd, uint64_t* value, int n)
{
    unsigned char buffer[8];
    *value = 0;
    if (n < 0 || n > 8)
        return -1;
    int64_t got = ReadFully(fd, buffer, (uint64_t)n);
    if (got < 0)
        return -1;
    // End of file before the first byte counts as success with value 0, so a caller cannot tell it
    // from a stored zero. A number cut short, say 2 bytes of 4, fails below.
    if (got == 0)
        return 0;
    if (got < n)
        return -1;
    *value = GetLittleEndian(buffer, n);
    return 0;
}
