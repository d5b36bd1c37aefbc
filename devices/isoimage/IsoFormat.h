// ISO 9660 (ECMA-119) layout facts shared by the image writer and by the
// reader of a previous session: descriptor and record offsets, flag bits
// and the both-endian field forms.
//
// Pure constants and functions on caller-owned buffers; any thread.
#pragma once

#include <cstdint>

#include "foundation/ByteOrder.h"

namespace iso {

// ---- volume descriptors (ECMA-119 8) -----------------------------------------------------
const int kSystemAreaSectors = 16;       // sectors before the first descriptor
const int kDescriptorTypeBoot = 0;
const int kDescriptorTypePrimary = 1;
const int kDescriptorTypeSupplementary = 2;
const int kDescriptorTypeTerminator = 255;
const char kStandardId[] = "CD001";      // bytes 1-5 of every descriptor

// Offsets in the primary (and supplementary) volume descriptor.
const int kVdType = 0;
const int kVdStandardId = 1;
const int kVdVersion = 6;
const int kVdSystemId = 8;               // 32 bytes
const int kVdVolumeId = 40;              // 32 bytes
const int kVdVolumeSpaceSize = 80;       // both-endian 32
const int kVdEscapeSequences = 88;       // 32 bytes (supplementary only)
const int kVdVolumeSetSize = 120;        // both-endian 16
const int kVdVolumeSequenceNumber = 124; // both-endian 16
const int kVdLogicalBlockSize = 128;     // both-endian 16
const int kVdPathTableSize = 132;        // both-endian 32
const int kVdPathTableL = 140;           // little-endian 32
const int kVdOptionalPathTableL = 144;
const int kVdPathTableM = 148;           // big-endian 32
const int kVdOptionalPathTableM = 152;
const int kVdRootRecord = 156;           // 34 bytes
const int kVdVolumeSetId = 190;          // 128 bytes
const int kVdPublisherId = 318;          // 128 bytes
const int kVdPreparerId = 446;           // 128 bytes
const int kVdApplicationId = 574;        // 128 bytes
const int kVdCopyrightFileId = 702;      // 37 bytes
const int kVdAbstractFileId = 739;       // 37 bytes
const int kVdBibliographicFileId = 776;  // 37 bytes
const int kVdCreationDate = 813;         // 17 bytes each
const int kVdModificationDate = 830;
const int kVdExpirationDate = 847;
const int kVdEffectiveDate = 864;
const int kVdFileStructureVersion = 881;
const int kVdApplicationUse = 883;       // 512 bytes

// Boot record (El Torito).
const int kBootSystemId = 7;             // 32 bytes
// What the boot system identifier field holds, zero-padded: the fixed text
// that firmware and image readers match byte for byte to find the catalog.
constexpr char kBootSystemIdText[] = {'E', 'L', ' ', 'T', 'O', 'R', 'I', 'T', 'O', ' ', 'S', 'P',
                                      'E', 'C', 'I', 'F', 'I', 'C', 'A', 'T', 'I', 'O', 'N', '\0'};
const int kBootCatalogPointer = 71;      // little-endian 32

// ---- directory records (ECMA-119 9.1) ---------------------------------------------------
const int kDrLength = 0;
const int kDrExtAttrLength = 1;
const int kDrExtent = 2;                 // both-endian 32
const int kDrDataLength = 10;            // both-endian 32
const int kDrDate = 18;                  // 7 bytes
const int kDrFlags = 25;
const int kDrUnitSize = 26;
const int kDrGapSize = 27;
const int kDrVolumeSequenceNumber = 28;  // both-endian 16
const int kDrNameLength = 32;
const int kDrName = 33;
const int kDrHeaderSize = 33;            // bytes before the name
const int kRootRecordSize = 34;

const unsigned char kFlagHidden = 0x01;     // also "associated" for El Torito files
const unsigned char kFlagDirectory = 0x02;

// The longest ISO name the builder writes (31 characters, ".;" and a
// five-digit version, or the like).
const int kMaxIsoNameLength = 37;

// ---- path tables (ECMA-119 9.4) -------------------------------------------------------------
const int kPtNameLength = 0;
const int kPtExtAttrLength = 1;
const int kPtExtent = 2;
const int kPtParent = 6;
const int kPtName = 8;

// ---- both-endian fields ---------------------------------------------------------------------
inline void PutBoth16(unsigned char* p, uint16_t v)
{
    PutLittleEndian16(p, v);
    PutBigEndian16(p + 2, v);
}

inline void PutBoth32(unsigned char* p, uint32_t v)
{
    PutLittleEndian32(p, v);
    PutBigEndian32(p + 4, v);
}

// Fields read from a disc: the little-endian half is taken (readers differ
// on which half they trust; the writer fills both the same).
inline uint16_t GetBoth16(const unsigned char* p) { return GetLittleEndian16(p); }
inline uint32_t GetBoth32(const unsigned char* p) { return GetLittleEndian32(p); }

inline uint32_t SectorsFor(uint64_t bytes)
{
    return (uint32_t)((bytes + 2047) / 2048);
}

}  // namespace iso
