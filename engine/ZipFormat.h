// The program's zip archive format, shared by the writer (CZipFile,
// engine/ZipFile.h) and the reader (CUnzFile, engine/UnzFile.h): record
// signatures and sizes, the header fields, the end records, the extra fields
// the program writes, and the central record as read. Neither side keeps a
// layout of its own; both store and read the records through these helpers.
//
// The archive dialect differs from plain zip, and every stored archive depends
// on these bytes:
//   - an entry's time is a Unix time in seconds, not a DOS date and time;
//   - the time field and the two size fields are 4 or 8 bytes wide, and the
//     entry's version-needed value says which (see GetZipHeaderSize);
//   - no data descriptors: CRC-32 and sizes are patched into the local header
//     when the entry is closed;
//   - from 65536 entries on, the archive ends with an extended end record
//     (signature 0x06074b50) whose entry count is 4 bytes wide.
// All integers are little-endian. Positions are counted in 64 bits; the format
// keeps only the low 32 bits of the local-header and directory offsets, and
// the reader rebuilds the high bits.
//
// Results: the Put/Get helpers of the record layouts give the position after
// the record, or null when it does not fit the bytes at hand;
// WriteLittleEndian and ReadLittleEndian give 0, or -1 on a short write or
// read (errno from the system call).
//
// Plain functions and data types without state: any thread may call them.
#pragma once

#include <cstdint>

#include "foundation/ByteOrder.h"

// Record signatures.
enum : uint32_t {
    ZIP_LOCAL_HEADER_SIGNATURE = 0x04034b50,
    ZIP_CENTRAL_HEADER_SIGNATURE = 0x02014b50,
    ZIP_END_RECORD_SIGNATURE = 0x06054b50,
    ZIP_EXTENDED_END_RECORD_SIGNATURE = 0x06074b50,
};

enum : int {
    ZIP_END_RECORD_SIZE = 22,          // fixed part of both end records
    ZIP_MAX_NAME_LENGTH = 16383,       // longest entry name the reader takes (older readers: 4095)
    ZIP_MAX_FIELD_LENGTH = 0xFFFF,     // names, extra fields and comments have 2-byte lengths
    // Longest archive comment that keeps the end record inside the last
    // 0xFFFF bytes of the file, where the reader looks for it.
    ZIP_MAX_COMMENT_LENGTH = 0xFFFF - ZIP_END_RECORD_SIZE,
};

// PutLittleEndian (foundation/ByteOrder.h) stores the low n bytes of a value,
// least significant first; WriteLittleEndian writes them to a descriptor:
// 0, or -1 on a short write.
int WriteLittleEndian(int fd, uint64_t value, int n);

// Fixed size of a local (central == 0) or central header, and through version
// the version-needed value of an entry with this time and size width:
//   version 20: 4-byte time, 4-byte sizes   (local 30, central 46 bytes)
//   version 30: 4-byte time, 8-byte sizes   (local 38, central 54)
//   version 31: 8-byte time, 4-byte sizes   (local 34, central 50)
//   version 32: 8-byte time, 8-byte sizes   (local 42, central 58)
// A time of 2^31 or more needs the 8-byte field; a negative time fits 4 bytes.
int GetZipHeaderSize(int central, int wide, int64_t time, int* version);
// Header size for a version-needed value read from an archive (anything other
// than 30, 31 and 32 has the standard narrow layout).
int GetZipHeaderSizeOfVersion(int central, int version);
inline int ZipVersionHasWideTime(int version) { return version == 31 || version == 32; }
inline int ZipVersionHasWideSizes(int version) { return version == 30 || version == 32; }

// The run of fields that local and central headers share, from the
// general-purpose flag to the extra field's length:
//   flag 2, method 2, time 4|8, CRC-32 4, compressed size 4|8,
//   uncompressed size 4|8, name length 2, extra field length 2.
// The widths follow the entry's version-needed value. The writer and the
// reader below keep this layout in one place for both header kinds.
struct CZipHeaderFields {
    uint16_t flag = 0;
    uint16_t method = 0;
    int64_t time = 0;                  // a narrow field holds a signed 32-bit time
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
};
// Stores the fields at p, never past limit: the position after them, or null
// when they do not fit.
unsigned char* PutZipHeaderFields(unsigned char* p, const unsigned char* limit, int version,
                                  const CZipHeaderFields& fields);
// Stores CRC-32 and both sizes (the part of the fields that closing an entry
// completes): the position after them, or null when they do not fit.
unsigned char* PutZipSizeFields(unsigned char* p, const unsigned char* limit, int wideSizes, uint32_t crc,
                                uint64_t compressedSize, uint64_t uncompressedSize);
// Reads the fields at p, never past limit: the position after them, or null
// when the record ends first.
const unsigned char* GetZipHeaderFields(const unsigned char* p, const unsigned char* limit, int version,
                                        CZipHeaderFields* fields);

// The end record, either kind (ZIP_END_RECORD_SIZE bytes, the comment
// follows):
//   signature 4, number of this disk 2, disk where the directory starts 2,
//   standard: entries on this disk 2, entries in all 2 / extended: entries 4,
//   directory size 4, directory offset 4 (low 32 bits), comment length 2.
struct CZipEndRecord {
    int extended = 0;                  // signature 0x06074b50
    uint16_t diskNumber = 0;
    uint16_t directoryDisk = 0;
    uint32_t entriesHere = 0;          // the extended record keeps one count for both
    uint32_t entriesTotal = 0;
    uint32_t directorySize = 0;
    uint32_t directoryOffset = 0;
    uint16_t commentLength = 0;
};
// Stores the record at p, never past limit: the position after it, or null
// when it does not fit.
unsigned char* PutZipEndRecord(unsigned char* p, const unsigned char* limit, const CZipEndRecord& record);
// Reads a record at p, never past limit: the position after it, or null when
// the bytes end first or hold neither signature.
const unsigned char* GetZipEndRecord(const unsigned char* p, const unsigned char* limit, CZipEndRecord* record);

// Extra field of a delta entry ("<name>.dvpatch" made in patch mode): the
// size of the whole file that the delta rebuilds, which the entry's own size
// (the delta's) does not tell. Kept in the central record only:
//   header id 2 (ZIP_EXTRA_FILE_SIZE_ID), data length 2 (8), size 8.
// Readers that do not know the id pass over it, as over any extra field.
enum : unsigned {
    ZIP_EXTRA_FILE_SIZE_ID = 0x5650,
    ZIP_EXTRA_FILE_SIZE_LENGTH = 12,
};
// Stores the field for size at p, never past limit: the position after it,
// or null when it does not fit.
unsigned char* PutZipFileSizeExtra(unsigned char* p, const unsigned char* limit, uint64_t size);
// Looks for the field among the extra fields in [p, limit): 1 and *size when
// found whole, 0 when absent (a field that runs past limit ends the search).
int FindZipFileSizeExtra(const unsigned char* p, const unsigned char* limit, uint64_t* size);

// Size of the writer's and reader's I/O buffers (128 KiB).
unsigned GetZipBufferSize();

// Reads n bytes and assembles them least significant first: 0 on success,
// 0 with value 0 at the end of the file, -1 on a short read.
int ReadLittleEndian(int fd, uint64_t* value, int n);

enum : int { UNZ_NAME_BUFFER_SIZE = ZIP_MAX_NAME_LENGTH + 1 };

// One central record as read.
struct CZipEntryInfo {
    uint32_t versionMadeBy = 0;
    uint32_t versionNeeded = 0;        // 20, 30, 31 or 32 in our own archives
    uint32_t flag = 0;
    uint32_t method = 0;               // 0 stored, 8 deflated
    int64_t time = 0;                  // Unix time in seconds
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint32_t nameLength = 0;
    uint32_t extraLength = 0;
    uint32_t commentLength = 0;
    uint32_t diskNumberStart = 0;
    uint32_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    // A delta entry's extra field (ZIP_EXTRA_FILE_SIZE_ID above):
    // the size of the file the delta rebuilds. hasFileSize 0: not recorded.
    uint64_t fileSize = 0;
    uint32_t hasFileSize = 0;
    // NUL-terminated. Only its first byte is cleared when an info is made:
    // one is made for every file a backup stores, and every writer of the
    // buffer ends the name it puts there.
    char nameBuffer[UNZ_NAME_BUFFER_SIZE];
    char* name = nameBuffer;           // points at this object's own buffer

    CZipEntryInfo() { nameBuffer[0] = 0; }
    CZipEntryInfo(const CZipEntryInfo& other) { *this = other; }
    CZipEntryInfo& operator=(const CZipEntryInfo& other);
};
