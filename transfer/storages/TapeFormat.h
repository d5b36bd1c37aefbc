// The layout of a tape written by the tape storages, shared by the writer
// and the reader: a label file (one 1024-byte label block, then a filemark),
// then one tape file per stored file (a 1536-byte header, the data padded to
// 512-byte blocks, a filemark). Also the two drive records that the network
// tape protocol carries. All numbers are little-endian and every field is
// written and read by itself.
//
// Tapes are untrusted: the readers bound every text to its field and tell
// names that are no file of ours.
//
// Pure functions on caller-owned buffers; any thread.
#pragma once

#include <cstdint>

#include "foundation/KString.h"

// ---- label block --------------------------------------------------------------
constexpr int kTapeLabelSize = 1024;
constexpr uint32_t kTapeLabelMagic1 = 0xE9D4E769u;
constexpr uint32_t kTapeLabelMagic2 = 0xA8C4F2B1u;
constexpr int kTapeLabelTextOffset = 8;
constexpr int kTapeLabelTextSize = 1008;  // NUL included
constexpr int kTapeLabelIdOffset = 1016;

// ---- file header ---------------------------------------------------------------
constexpr int kTapeHeaderSize = 1536;
constexpr uint64_t kTapeHeaderMagic = 0xE4739F12A4B8C561ull;
constexpr int kTapeHeaderSizeOffset = 8;
constexpr int kTapeHeaderTimeOffset = 16;
constexpr int kTapeHeaderMagic2Offset = 24;
constexpr int kTapeHeaderSetOffset = 32;
constexpr int kTapeHeaderSetSize = 480;  // NUL included: names of 1 to 479 characters
constexpr int kTapeHeaderNameOffset = 512;
constexpr int kTapeHeaderNameSize = 1024;  // NUL included

constexpr int kTapeBlockSize = 512;

struct TapeFileHeader {
    uint64_t size = 0;
    int64_t time = 0;
    KString setName;
    KString fileName;
};

// The label identifier: now in the high 32 bits, plus the product of two
// random numbers taken as a signed 32-bit value (computed without signed
// overflow).
uint64_t MakeTapeLabelId(int64_t now, int random1, int random2);
// Zero-fills out and builds the label block; a label longer than 1007
// characters is cut to that length.
void BuildTapeLabelBlock(unsigned char* out, const char* label, uint64_t id);
// true when both magics match; then label (ending inside its field) and id.
bool ParseTapeLabelBlock(const unsigned char* in, KString* label, uint64_t* id);
// The label text of a block as it stands in memory (bounded to its field).
KString GetTapeLabelText(const unsigned char* block);

// Zero-fills out and builds the header. false (out zeroed) when the set name
// is empty or longer than 479 characters, or the file name is empty or
// longer than 1023.
bool BuildTapeFileHeader(unsigned char* out, const TapeFileHeader& header);
// true when both magics match; both texts end inside their fields.
bool ParseTapeFileHeader(const unsigned char* in, TapeFileHeader* out);
// A name read from a tape that may become a local file name: not empty, not
// "." or "..", no '/'.
bool IsSafeTapeFileName(const char* name);

// ---- drive records (also on the wire) -----------------------------------------
constexpr int kTapeMediaInfoSize = 28;
constexpr int kTapeDriveInfoSize = 44;
constexpr int kTapeDriveInfoWords = 11;
constexpr int kTapeDriveSettingsWords = 5;

struct TapeMediaInfo {
    uint64_t unused = 0;
    uint64_t remaining = 0;  // bytes
    uint32_t blockSize = 0;
    uint32_t unused2 = 0;
    uint32_t writeProtected = 0;
};

struct TapeDriveInfo {
    uint32_t words[kTapeDriveInfoWords] = {};
};

struct TapeDriveSettings {
    uint32_t words[kTapeDriveSettingsWords] = {};
};

void PutTapeMediaInfo(unsigned char* out, const TapeMediaInfo& info);
void GetTapeMediaInfo(const unsigned char* in, TapeMediaInfo* info);
void PutTapeWords(unsigned char* out, const uint32_t* words, int count);
void GetTapeWords(const unsigned char* in, uint32_t* words, int count);
