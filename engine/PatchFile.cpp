// CPatchAPIFile: the delta file format (the layout is in Patch.h).
#include "engine/Patch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/PatchInternal.h"
#include "foundation/ByteOrder.h"

namespace {

// Stands before each run header. No valid header can be mistaken for it: 0xD3 is 211, and 211 % 80
// is 51, not a multiple of 8, so ReadBlocks would refuse it as a header's first byte.
const unsigned char kRunMarker[5] = {0xD3, 0x45, 0xB1, 0x14, 0x94};

// Smallest number of bytes that holds the position: 0xFF takes 1, 0x100 takes 2. WriteBlocks may
// add one more.
uint32_t PositionWidth(uint32_t position)
{
    if (position < 0x100)
        return 1;
    if (position < 0x10000)
        return 2;
    if (position < 0x1000000)
        return 3;
    return 4;
}

// Order of the blocks in a delta file: runs of one length and kind.
bool LessForWriting(const CPatchBlock* a, const CPatchBlock* b)
{
    // Blocks that agree in length and kind become neighbours and can share one header. The
    // position comes last because its width, which also splits runs, mostly grows with it.
    if (a->length != b->length)
        return a->length < b->length;
    if (a->kind != b->kind)
        return a->kind < b->kind;
    return a->position < b->position;
}

}  // namespace

CPatchAPIFile::CPatchAPIFile() : m_file(nullptr), m_fileSize(0) {}

CPatchAPIFile::~CPatchAPIFile()
{
    Close();
}

// A file that is already open is closed first, whatever comes of the new one. Reading takes
// regular files only, because BytesLeft measures block lengths against their size.
int CPatchAPIFile::Open(const char* path, int forReading)
{
    Close();
    if (!path)
        return 0;
    FILE* f = fopen(path, forReading ? "rbe" : "wbe");
    if (!f)
        return 0;
    m_file = f;
    m_fileSize = 0;
    if (forReading) {
        struct stat st;
        if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
            Close();
            return 0;
        }
        m_fileSize = (uint64_t)st.st_size;
    }
    return 1;
}

// Closing when nothing is open counts as success. fclose writes out what is still buffered, so a
// full disk may show only in this result. The pointer is cleared even on failure, since the stream
// is gone either way.
int CPatchAPIFile::Close()
{
    if (!m_file)
        return 1;
    int ok = fclose((FILE*)m_file) == 0;
    m_file = nullptr;
    return ok;
}

int CPatchAPIFile::ReadExact(void* buffer, uint64_t size)
{
    return m_file && fread(buffer, 1, (size_t)size, (FILE*)m_file) == size;
}

int CPatchAPIFile::WriteExact(const void* buffer, uint64_t size)
{
    return m_file && fwrite(buffer, 1, (size_t)size, (FILE*)m_file) == size;
}

// Needs an open file, which ReadBlocks has checked. A position that can't be told, or that lies
// past the size taken at Open, counts as nothing left.
uint64_t CPatchAPIFile::BytesLeft()
{
    off_t at = ftello((FILE*)m_file);
    if (at < 0 || (uint64_t)at > m_fileSize)
        return 0;
    return m_fileSize - (uint64_t)at;
}

// The fields are packed little-endian at offsets 0, 4, 6 and 10 and taken byte by byte, so neither
// padding nor the host's byte order matters. WriteHeader must keep the same offsets.
int CPatchAPIFile::ReadHeader(CPatchFileHeader* header)
{
    unsigned char raw[PATCH_FILE_HEADER_SIZE];
    if (!ReadExact(raw, sizeof raw))
        return 0;
    header->blockCount = GetLittleEndian32(raw);
    header->version = GetLittleEndian16(raw + 4);
    header->oldCrc = GetLittleEndian32(raw + 6);
    header->newCrc = GetLittleEndian32(raw + 10);
    return 1;
}

int CPatchAPIFile::WriteHeader(const CPatchFileHeader& header)
{
    unsigned char raw[PATCH_FILE_HEADER_SIZE];
    PutLittleEndian32(raw, header.blockCount);
    PutLittleEndian16(raw + 4, header.version);
    PutLittleEndian32(raw + 6, header.oldCrc);
    PutLittleEndian32(raw + 10, header.newCrc);
    return WriteExact(raw, sizeof raw);
}

int CPatchAPIFile::ReadBlocks(CPatchFileHeader* header, CPatchBlockList* list)
{
    if (!m_file || !ReadHeader(header))
        return 0;
    if (header->blockCount > PATCH_MAX_BLOCK_COUNT)
        return 0;
    FILE* f = (FILE*)m_file;
    std::vector<unsigned char> data(20480);
    unsigned char head[5];
    bool haveHead = false;   // a look-ahead already read the next run header

    for (;;) {
        if (!haveHead) {
            // A run: its marker, then its header (a header without a marker
            // is taken as it is).
            size_t got = fread(head, 1, 5, f);
            if (got == 0 && feof(f) && !ferror(f))
                break;
            if (got < 5)
                return 0;
            if (memcmp(head, kRunMarker, 5) == 0 && !ReadExact(head, 5))
                return 0;
        }
        haveHead = false;

        // One byte carries the kind and the position width: 88 gives kind 1 and 88 % 80 = 8, hence
        // 8 / 8 + 1 = 2 position bytes.
        uint32_t kind = head[0] / 80;
        uint32_t widthBits = head[0] % 80;
        uint32_t length = GetLittleEndian32(head + 1);
        if (kind > PATCH_BLOCK_REPLACE || widthBits % 8 != 0 || widthBits / 8 > 4)
            return 0;
        uint32_t width = widthBits / 8 + 1;
        if (kind != PATCH_BLOCK_REMOVE) {
            // Checked before the buffer grows, so that a damaged length can't ask for far more
            // memory than the file has bytes.
            if (length > BytesLeft())
                return 0;
            if (data.size() < (uint64_t)length)
                data.resize((size_t)length + 20480);
        }

        bool ended = false;
        for (;;) {
            unsigned char pos[5];
            off_t recordStart = ftello(f);
            if (recordStart < 0)
                return 0;
            size_t got = fread(pos, 1, width, f);
            // The file may end only between records; a position cut short is an error.
            if (got == 0 && feof(f) && !ferror(f)) {
                ended = true;
                break;
            }
            if (got < width)
                return 0;
            if (memcmp(pos, kRunMarker, width) == 0) {
                // These bytes may begin the marker of the next run.
                unsigned char ahead[5];
                if (fseeko(f, recordStart, SEEK_SET) != 0)
                    return 0;
                if (fread(ahead, 1, 5, f) == 5 && memcmp(ahead, kRunMarker, 5) == 0) {
                    if (!ReadExact(head, 5))
                        return 0;
                    // Marker and header are both consumed now, so the outer loop must not read
                    // them again.
                    haveHead = true;
                    break;
                }
                // The look-ahead may have run into the end of the file, as it does when the last
                // record is very short. That state is cleared, and reading goes on right behind
                // the position bytes.
                clearerr(f);
                if (fseeko(f, recordStart + (off_t)width, SEEK_SET) != 0)
                    return 0;
            }
            // A fifth position byte only ever widens a position: it is 0.
            if (width == 5 && pos[4] != 0)
                return 0;
            uint32_t position = (uint32_t)GetLittleEndian(pos, width < 4 ? (int)width : 4);
            if (kind != PATCH_BLOCK_REMOVE && !ReadExact(data.data(), length))
                return 0;
            // Counts the blocks really read: the end of the file ends the loop, not the header's
            // blockCount.
            if (list->GetCount() >= PATCH_MAX_BLOCK_COUNT)
                return 0;
            if (!list->Add(kind, position, kind == PATCH_BLOCK_REMOVE ? nullptr : data.data(), length, 0))
                return 0;
        }
        if (ended)
            break;
    }
    list->SortByPosition();
    return 1;
}

int CPatchAPIFile::WriteBlocks(const CPatchFileHeader& header, CPatchBlockList* list)
{
    if (!m_file)
        return 0;
    // Position order first: the reader sorts by position and keeps the file
    // order among equal positions, so inserts that share a position must
    // reach the file as one block (runs are ordered by length).
    std::vector<CPatchBlock*> blocks;
    unsigned count = list->GetCount();
    blocks.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        blocks.push_back(list->GetAt(i));
    std::stable_sort(blocks.begin(), blocks.end(), LessByPosition);

    // The pointers in blocks may come from this list later, so it has to outlive the writing loop.
    CPatchBlockList joined;
    bool needJoin = false;
    // Without the join, a 5-byte insert listed before a 3-byte one at the same position would be
    // written after it and read back in swapped order.
    for (size_t i = 1; i < blocks.size(); ++i)
        if (blocks[i]->kind == PATCH_BLOCK_INSERT && blocks[i - 1]->kind == PATCH_BLOCK_INSERT &&
            blocks[i]->position == blocks[i - 1]->position)
            needJoin = true;
    if (needJoin) {
        const CPatchBlock* previous = nullptr;
        for (CPatchBlock* b : blocks) {
            int merge = previous && b->kind == PATCH_BLOCK_INSERT && previous->kind == PATCH_BLOCK_INSERT &&
                        previous->position == b->position;
            if (!joined.AddBlock(b, merge))
                return 0;
            previous = b;
        }
        blocks.clear();
        for (unsigned i = 0; i < joined.GetCount(); ++i)
            blocks.push_back(joined.GetAt(i));
    }
    std::stable_sort(blocks.begin(), blocks.end(), LessForWriting);

    CPatchFileHeader out = header;
    // Counted after the join, so it can be lower than the number of blocks in the caller's list.
    out.blockCount = (uint32_t)blocks.size();
    out.version = PATCH_FORMAT_VERSION;
    if (!WriteHeader(out))
        return 0;

    bool first = true;
    uint32_t runKind = 0, runLength = 0, runWidth = 0;
    for (const CPatchBlock* b : blocks) {
        unsigned char pos[5];
        uint32_t width = PositionWidth(b->position);
        PutLittleEndian32(pos, b->position);
        // Needed when a 4-byte position is widened: 0x14B145D3 is stored as D3 45 B1 14, the
        // marker's first four bytes, and goes out with a fifth byte 0. Likewise 0xD3 goes out as
        // D3 00.
        pos[4] = 0;
        // A record that begins with the marker's first bytes would make the
        // reader look for a new run there: one more position byte (a 0,
        // which the marker never has) keeps it a record.
        if (memcmp(pos, kRunMarker, width) == 0)
            ++width;
        // The reader takes one width for a whole run, so a change of width needs a new header as
        // well.
        if (first || b->length != runLength || b->kind != runKind || width != runWidth) {
            unsigned char head[10];
            memcpy(head, kRunMarker, 5);
            // Kind 1 with 3 position bytes gives 80 + 16 = 96. The width part is at most 32, so it
            // never spills into the kind.
            head[5] = (unsigned char)(b->kind * 80 + (width - 1) * 8);
            PutLittleEndian32(head + 6, b->length);
            if (!WriteExact(head, sizeof head))
                return 0;
            first = false;
            runKind = b->kind;
            runLength = b->length;
            runWidth = width;
        }
        if (!WriteExact(pos, width))
            return 0;
        if (b->kind != PATCH_BLOCK_REMOVE && !WriteExact(b->data, b->length))
            return 0;
    }
    return 1;
}

int WritePatchFile(const CPatchFileHeader& header, CPatchBlockList* list, const char* path)
{
    CPatchAPIFile file;
    if (!file.Open(path, 0))
        return 0;
    int ok = file.WriteBlocks(header, list);
    // Closed by hand, because the destructor would drop a failure to write the last buffered
    // bytes.
    if (!file.Close())
        ok = 0;
    return ok;
}
