#include "engine/Patch.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/UnzFile.h"
#include "foundation/ByteOrder.h"
#include "foundation/FdIO.h"
#include "foundation/FileUtils.h"
#include "foundation/SparseWriter.h"

namespace {

const unsigned char kRunMarker[5] = {0xD3, 0x45, 0xB1, 0x14, 0x94};

// Default size of the arena blocks that hold block data (262144 bytes once
// the buffer rounds it up).
const int kArenaBlockSize = 261120;
// Room left behind a block whose data had to move, so that the next folds
// append in place.
const uint64_t kFoldReserve = 0x40000;

// Compare buffers and windows.
const uint32_t kCompareBuffer = 100000;
const uint32_t kRefillBelow = 8000;
const uint32_t kWindow = 4000;
const uint32_t kApplyPiece = 0x10000;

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

// Reads from the previous version until size bytes or its end; -1 on an error.
int64_t ReadPrevious(CPatchPreviousVersionFile* previous, unsigned char* buffer, uint32_t size)
{
    uint32_t got = 0;
    while (got < size) {
        int r = previous->Read(0, buffer + got, size - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (uint32_t)r;
    }
    return got;
}

// Length of the common prefix of two n-byte ranges.
uint32_t CommonPrefix(const unsigned char* a, const unsigned char* b, uint32_t n)
{
    uint32_t i = 0;
    while (i + 8 <= n) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            return i + (uint32_t)(__builtin_ctzll(x ^ y) >> 3);
        i += 8;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

inline uint32_t Load32(const unsigned char* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Five equal bytes at p and q.
inline bool Equal5(const unsigned char* p, const unsigned char* q)
{
    return Load32(p) == Load32(q) && p[4] == q[4];
}

bool LessByPosition(const CPatchBlock* a, const CPatchBlock* b)
{
    if (a->position != b->position)
        return a->position < b->position;
    return a->kind < b->kind;
}

// Order of the blocks in a delta file: runs of one length and kind.
bool LessForWriting(const CPatchBlock* a, const CPatchBlock* b)
{
    if (a->length != b->length)
        return a->length < b->length;
    if (a->kind != b->kind)
        return a->kind < b->kind;
    return a->position < b->position;
}

}  // namespace

// ---------------------------------------------------------------------------
// CPatchBlockList

CPatchBlockList::CPatchBlockList()
    : m_arena(kArenaBlockSize), m_hasIndex(false), m_cursor(0), m_dataSize(0), m_tail(nullptr)
{
}

CPatchBlockList::~CPatchBlockList()
{
    Clear();
}

void CPatchBlockList::DropIndex()
{
    m_index.clear();
    m_indexEnds.clear();
    m_hasIndex = false;
}

// Copies data behind the data stored last, in the arena block that takes
// every new copy. Copies are packed without gaps, so the data of a block that
// grows by folding stays contiguous.
unsigned char* CPatchBlockList::StoreData(const unsigned char* data, uint64_t length, uint64_t room)
{
    if (!m_tail || m_tail->GetSize() + room > m_tail->GetCapacity()) {
        uint64_t size = std::max<uint64_t>(room, (uint64_t)kArenaBlockSize);
        CDynamicMemoryBlock* block = m_arena.AddBlock((int64_t)size);
        if (!block)
            return nullptr;
        m_tail = block;
    }
    unsigned char* copy = m_tail->GetData() + m_tail->GetSize();
    if (length)
        memmove(copy, data, (size_t)length);
    m_tail->SetSize(m_tail->GetSize() + length);
    return copy;
}

// The last block keeps the first keep bytes of its data and gets length bytes
// of data behind them.
int CPatchBlockList::AppendToLast(CPatchBlock* last, uint32_t keep, const unsigned char* data, uint32_t length)
{
    uint64_t newLength = (uint64_t)keep + length;
    unsigned char* tailEnd = m_tail ? m_tail->GetData() + m_tail->GetSize() : nullptr;
    if (last->data && m_tail && last->data + last->length == tailEnd &&
        (uint64_t)(last->data - m_tail->GetData()) + newLength <= m_tail->GetCapacity()) {
        // The block's data is the last copy: grow it in place.
        memmove(last->data + keep, data, length);
        m_tail->SetSize((uint64_t)(last->data - m_tail->GetData()) + newLength);
        return 1;
    }
    // Move the kept data into one arena block with room for both parts and
    // for more folds behind them. The room grows with the block (at least as
    // much again): a block that keeps growing is then moved a few times in
    // all, not once every kFoldReserve bytes, which copied and kept
    // quadratically many bytes for a long replace.
    unsigned char* moved;
    if (!m_tail || m_tail->GetSize() + newLength > m_tail->GetCapacity())
        moved = StoreData(last->data, keep, newLength + std::max<uint64_t>(kFoldReserve, newLength));
    else
        moved = StoreData(last->data, keep, newLength);
    if (!moved)
        return 0;
    StoreData(data, length, length);   // fits behind the kept bytes
    last->data = moved;
    return 1;
}

int CPatchBlockList::Add(uint32_t kind, uint32_t position, const unsigned char* data, uint32_t length, int merge)
{
    if (length == 0)
        return 1;
    if (kind > PATCH_BLOCK_REPLACE || (kind != PATCH_BLOCK_REMOVE && !data))
        return 0;
    uint64_t addedData = kind == PATCH_BLOCK_REMOVE ? 0 : length;
    if (m_dataSize + addedData > MAX_DATA_SIZE)
        return 0;
    DropIndex();

    unsigned count = m_blocks.GetCount();
    CPatchBlock* last = (merge && count) ? m_blocks.GetAt(count - 1) : nullptr;
    if (last) {
        if (last->position == position && last->kind == PATCH_BLOCK_REPLACE && kind == PATCH_BLOCK_REMOVE) {
            // A remove that follows a replace at its position skips the old
            // bytes behind the replaced ones. Folding it into the replace
            // would leave the replace longer than its data.
            uint64_t behind = last->End();
            if (behind > 0xFFFFFFFFu)
                return 0;
            position = (uint32_t)behind;
        } else if (last->position == position && last->kind == kind) {
            // (a) the edit follows the last one at the same position.
            uint64_t total = (uint64_t)last->length + length;
            if (total > 0xFFFFFFFFu)
                return 0;
            if (kind != PATCH_BLOCK_REMOVE && !AppendToLast(last, last->length, data, length))
                return 0;
            last->length = (uint32_t)total;
            m_dataSize += addedData;
            return 1;
        } else if (kind == last->kind && kind != PATCH_BLOCK_INSERT && position <= last->End() &&
                   (uint64_t)position + length >= last->End()) {
            // (b) two removes or two replaces that meet or overlap: one block
            // over the union of both ranges; the later edit's data wins where
            // they overlap.
            uint64_t start = std::min<uint64_t>(last->position, position);
            uint64_t end = (uint64_t)position + length;
            if (end - start <= 0xFFFFFFFFu) {
                if (kind == PATCH_BLOCK_REPLACE) {
                    uint32_t keep = position > last->position ? position - last->position : 0;
                    if (!AppendToLast(last, keep, data, length))
                        return 0;
                    m_dataSize = m_dataSize - last->length + keep + length;
                }
                last->position = (uint32_t)start;
                last->length = (uint32_t)(end - start);
                return 1;
            }
        }
    }

    unsigned char* copy = nullptr;
    if (kind != PATCH_BLOCK_REMOVE) {
        copy = StoreData(data, length, length);
        if (!copy)
            return 0;
    }
    CPatchBlock* block;
    try {
        block = m_blocks.NewItem();
    } catch (const std::bad_alloc&) {
        block = nullptr;
    }
    if (!block)
        return 0;
    block->kind = kind;
    block->position = position;
    block->length = length;
    block->data = copy;
    m_dataSize += addedData;
    return 1;
}

int CPatchBlockList::AddBlock(const CPatchBlock* block, int merge)
{
    return Add(block->kind, block->position, block->data, block->length, merge);
}

void CPatchBlockList::Sort(bool (*less)(const CPatchBlock* a, const CPatchBlock* b))
{
    unsigned count = m_blocks.GetCount();
    m_index.clear();
    m_index.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        m_index.push_back(m_blocks.GetAt(i));
    std::stable_sort(m_index.begin(), m_index.end(), less);
    // Highest end of the blocks up to each entry, for FindOverlapping. An
    // insert occupies no range of the old version: its end is its position.
    m_indexEnds.resize(count);
    uint64_t high = 0;
    for (unsigned i = 0; i < count; ++i) {
        const CPatchBlock* b = m_index[i];
        uint64_t end = b->kind == PATCH_BLOCK_INSERT ? b->position : b->End();
        high = std::max(high, end);
        m_indexEnds[i] = high;
    }
    m_hasIndex = true;
    m_cursor = 0;
}

void CPatchBlockList::SortByPosition()
{
    Sort(LessByPosition);
}

CPatchBlock* CPatchBlockList::GetAt(unsigned i)
{
    if (m_hasIndex)
        return i < m_index.size() ? m_index[i] : nullptr;
    return m_blocks.GetAt(i);
}

CPatchBlock* CPatchBlockList::GetFirst()
{
    m_cursor = 0;
    return GetAt(0);
}

CPatchBlock* CPatchBlockList::GetNext()
{
    if (m_cursor < GetCount())
        ++m_cursor;
    return GetAt(m_cursor);
}

CPatchBlock* CPatchBlockList::FindOverlapping(uint64_t start, uint64_t end)
{
    if (!m_hasIndex || m_index.empty())
        return nullptr;
    // The ends are ascending: bisect for the first block that reaches start.
    auto it = std::lower_bound(m_indexEnds.begin(), m_indexEnds.end(), start);
    if (it == m_indexEnds.end())
        return nullptr;
    unsigned i = (unsigned)(it - m_indexEnds.begin());
    if (m_index[i]->position > end)
        return nullptr;
    m_cursor = i;
    return m_index[i];
}

int CPatchBlockList::IsWellFormed()
{
    SortByPosition();
    uint64_t current = 0;
    for (CPatchBlock* b : m_index) {
        if (b->position < current)
            return 0;
        if (b->kind != PATCH_BLOCK_INSERT)
            current = b->End();
    }
    return 1;
}

void CPatchBlockList::Clear()
{
    DropIndex();
    m_cursor = 0;
    m_blocks.RemoveAll();
    m_arena.FreeAll();
    m_tail = nullptr;
    m_dataSize = 0;
}

// ---------------------------------------------------------------------------
// CPatchAPIFile

CPatchAPIFile::CPatchAPIFile() : m_file(nullptr), m_fileSize(0) {}

CPatchAPIFile::~CPatchAPIFile()
{
    Close();
}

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

uint64_t CPatchAPIFile::BytesLeft()
{
    off_t at = ftello((FILE*)m_file);
    if (at < 0 || (uint64_t)at > m_fileSize)
        return 0;
    return m_fileSize - (uint64_t)at;
}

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

        uint32_t kind = head[0] / 80;
        uint32_t widthBits = head[0] % 80;
        uint32_t length = GetLittleEndian32(head + 1);
        if (kind > PATCH_BLOCK_REPLACE || widthBits % 8 != 0 || widthBits / 8 > 4)
            return 0;
        uint32_t width = widthBits / 8 + 1;
        if (kind != PATCH_BLOCK_REMOVE) {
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
                    haveHead = true;
                    break;
                }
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

    CPatchBlockList joined;
    bool needJoin = false;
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
        pos[4] = 0;
        // A record that begins with the marker's first bytes would make the
        // reader look for a new run there: one more position byte (a 0,
        // which the marker never has) keeps it a record.
        if (memcmp(pos, kRunMarker, width) == 0)
            ++width;
        if (first || b->length != runLength || b->kind != runKind || width != runWidth) {
            unsigned char head[10];
            memcpy(head, kRunMarker, 5);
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
    if (!file.Close())
        ok = 0;
    return ok;
}

// ---------------------------------------------------------------------------
// Helpers

int GetPatchFileType(const char* fileName)
{
    if (!fileName)
        return 0;
    const char* name = GetFileNamePart(fileName);
    const char* dot = strrchr(name, '.');
    if (!dot)
        return 0;
    static const struct {
        const char* extension;
        int type;
    } kTypes[] = {
        {".txt", 1}, {".htm", 1}, {".cpp", 1}, {".h", 1}, {".html", 1}, {".pl", 1},
        {".psd", 2}, {".doc", 3}, {".xls", 4}, {".dbf", 5}, {".ora", 5}, {".dbx", 5},
    };
    for (const auto& t : kTypes)
        if (strcasecmp(dot, t.extension) == 0)
            return t.type;
    return 0;
}

uint32_t FindLastDifference(const unsigned char* a, const unsigned char* b, uint32_t n)
{
    uint32_t i = n;
    if (n >= 5) {
        while (i >= 8) {
            uint64_t x, y;
            memcpy(&x, a + i - 8, 8);
            memcpy(&y, b + i - 8, 8);
            if (x != y)
                break;
            i -= 8;
        }
    }
    for (; i > 0; --i)
        if (a[i - 1] != b[i - 1])
            return i;
    return 0;
}

// ---------------------------------------------------------------------------
// Previous-version readers

CPatchPreviousVersionFile::~CPatchPreviousVersionFile() {}

CPatchPreviousVersionNormalFile::CPatchPreviousVersionNormalFile(const char* path)
    : m_fd(path ? OpenFileHandle(path, O_RDONLY, 0, 0) : -1)
{
}

CPatchPreviousVersionNormalFile::~CPatchPreviousVersionNormalFile()
{
    if (m_fd >= 0)
        close(m_fd);
}

int CPatchPreviousVersionNormalFile::Read(int64_t relativeOffset, void* buffer, uint32_t size)
{
    if (m_fd < 0)
        return -1;
    if (relativeOffset != 0 && lseek(m_fd, (off_t)relativeOffset, SEEK_CUR) < 0)
        return -1;
    int64_t got = ReadFully(m_fd, buffer, size);
    return got < 0 ? -1 : (int)got;
}

int CPatchPreviousVersionNormalFile::Rewind()
{
    return m_fd >= 0 && lseek(m_fd, 0, SEEK_SET) == 0;
}

int64_t CPatchPreviousVersionNormalFile::GetPosition()
{
    return m_fd >= 0 ? (int64_t)lseek(m_fd, 0, SEEK_CUR) : -1;
}

int64_t CPatchPreviousVersionNormalFile::GetSize()
{
    return m_fd >= 0 ? GetFileSizeFd(m_fd) : -1;
}

int CPatchPreviousVersionNormalFile::CompareTail(int64_t* equalTail, int newFd, int64_t count)
{
    *equalTail = 0;
    int64_t oldSize = GetSize();
    int64_t newSize = GetFileSizeFd(newFd);
    if (oldSize < 0 || newSize < 0)
        return 0;
    count = std::min(count, std::min(oldSize, newSize));
    std::unique_ptr<unsigned char[]> a(new (std::nothrow) unsigned char[0x10000]);
    std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[0x10000]);
    if (!a || !b)
        return 0;
    // Backwards from both ends, one piece at a time, up to the first piece
    // that holds a difference.
    int64_t done = 0;
    while (done < count) {
        uint32_t piece = (uint32_t)std::min<int64_t>(0x10000, count - done);
        if (PReadFully(m_fd, a.get(), piece, oldSize - done - piece) != piece ||
            PReadFully(newFd, b.get(), piece, newSize - done - piece) != piece)
            return 0;
        uint32_t last = FindLastDifference(a.get(), b.get(), piece);
        if (last) {
            *equalTail = done + (piece - last);
            return 1;
        }
        done += piece;
    }
    *equalTail = count;
    return 1;
}

CPatchPreviousVersionCompressedFile::CPatchPreviousVersionCompressedFile(CUnzFile* archive, const CZipEntryInfo* info)
    : m_archive(archive), m_size(-1), m_entryOpen(false), m_entryAtStart(false), m_entryEnded(false),
      m_restart(true), m_window(nullptr), m_windowStart(0), m_windowLength(0), m_position(0)
{
    if (!archive || !info || archive->OpenCurrentFile() != UNZ_OK)
        return;
    m_entryOpen = true;
    m_entryAtStart = true;
    m_window = (unsigned char*)malloc(WINDOW_SIZE);
    if (!m_window) {
        archive->CloseCurrentFile();
        m_entryOpen = false;
        return;
    }
    m_size = (int64_t)info->uncompressedSize;
}

CPatchPreviousVersionCompressedFile::~CPatchPreviousVersionCompressedFile()
{
    free(m_window);
    if (m_entryOpen)
        m_archive->CloseCurrentFile();
}

int CPatchPreviousVersionCompressedFile::Reopen()
{
    if (m_entryOpen)
        m_archive->CloseCurrentFile();
    m_entryOpen = m_archive->OpenCurrentFile() == UNZ_OK;
    m_entryAtStart = m_entryOpen;
    m_entryEnded = false;
    return m_entryOpen;
}

// Reads up to size bytes of the entry; at its end the entry is closed, and a
// CRC mismatch makes the read fail.
int64_t CPatchPreviousVersionCompressedFile::FillFromEntry(unsigned char* to, uint64_t size)
{
    uint64_t got = 0;
    m_entryAtStart = false;
    while (got < size && m_entryOpen) {
        uint64_t want = std::min<uint64_t>(size - got, 0x40000000);
        int r = m_archive->ReadCurrentFile(to + got, (unsigned)want);
        if (r < 0)
            return -1;
        if (r == 0) {
            m_entryOpen = false;
            m_entryEnded = true;
            if (m_archive->CloseCurrentFile() != UNZ_OK)
                return -1;
            break;
        }
        got += (uint64_t)r;
    }
    return (int64_t)got;
}

int CPatchPreviousVersionCompressedFile::Read(int64_t relativeOffset, void* buffer, uint32_t size)
{
    if (!m_window)
        return -1;
    int64_t position = m_position + relativeOffset;
    if (m_restart) {
        // After a rewind the window starts over from the entry's beginning.
        if (!m_entryAtStart && !Reopen())
            return -1;
        int64_t got = FillFromEntry(m_window, WINDOW_SIZE);
        if (got < 0)
            return -1;
        m_windowStart = 0;
        m_windowLength = (uint32_t)got;
        m_restart = false;
    }
    int64_t windowEnd = m_windowStart + m_windowLength;
    if (position < m_windowStart || position > windowEnd)
        return -1;
    uint64_t available = (uint64_t)(windowEnd - position);
    if (size > available) {
        // Slide: keep the bytes from the read position on, refill behind them.
        memmove(m_window, m_window + (position - m_windowStart), (size_t)available);
        m_windowStart = position;
        m_windowLength = (uint32_t)available;
        int64_t got = FillFromEntry(m_window + available, WINDOW_SIZE - available);
        if (got < 0)
            return -1;
        m_windowLength += (uint32_t)got;
        available = m_windowLength;
    }
    uint32_t n = (uint32_t)std::min<uint64_t>(size, available);
    memcpy(buffer, m_window + (position - m_windowStart), n);
    m_position = position + n;
    return (int)n;
}

int CPatchPreviousVersionCompressedFile::Rewind()
{
    if (!m_window)
        return 0;
    m_restart = true;
    m_windowLength = 0;
    m_windowStart = 0;
    m_position = 0;
    return 1;
}

int64_t CPatchPreviousVersionCompressedFile::GetPosition()
{
    return m_position;
}

int64_t CPatchPreviousVersionCompressedFile::GetSize()
{
    return m_size;
}

int CPatchPreviousVersionCompressedFile::CompareTail(int64_t* equalTail, int newFd, int64_t count)
{
    *equalTail = 0;
    int64_t newSize = GetFileSizeFd(newFd);
    if (m_size < 0 || newSize < 0 || !Rewind())
        return 0;
    count = std::min(count, std::min(m_size, newSize));
    unsigned char a[4000], b[4000];
    // Forward to the compared part.
    int64_t skip = m_size - count;
    while (skip > 0) {
        uint32_t n = (uint32_t)std::min<int64_t>(sizeof a, skip);
        if (ReadPrevious(this, a, n) != n)
            return 0;
        skip -= n;
    }
    // The last difference of the last piece that holds one gives the tail.
    int64_t tail = count;
    int64_t offset = 0;
    uint32_t piece = (uint32_t)(count % 4000);
    if (piece == 0)
        piece = 4000;
    while (offset < count) {
        if (ReadPrevious(this, a, piece) != piece || PReadFully(newFd, b, piece, newSize - count + offset) != piece)
            return 0;
        uint32_t last = FindLastDifference(a, b, piece);
        if (last)
            tail = count - (offset + last);
        offset += piece;
        piece = 4000;
    }
    *equalTail = tail;
    return 1;
}

// ---------------------------------------------------------------------------
// CPatch

CPatch::CPatch() : m_previous(nullptr), m_fd(-1), m_oldSize(0), m_newSize(0) {}

CPatch::~CPatch()
{
    CloseFile();
}

void CPatch::CloseFile()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

int CPatch::Create(CPatchPreviousVersionFile* previous, const char* newPath, const char* patchPath)
{
    if (!previous || !newPath || !patchPath)
        return PATCH_RESULT_FAILED;
    int fileType = GetPatchFileType(newPath);
    m_previous = previous;
    m_oldSize = previous->GetSize();
    if (m_oldSize < 0)
        return PATCH_RESULT_CANNOT_OPEN;
    CloseFile();
    m_fd = OpenFileHandle(newPath, O_RDONLY, 0, 0);
    if (m_fd < 0)
        return PATCH_RESULT_CANNOT_OPEN;
    m_newSize = GetFileSizeFd(m_fd);
    if (m_newSize < 0) {
        CloseFile();
        return PATCH_RESULT_CANNOT_OPEN;
    }
    // Positions and lengths of the format are 32-bit: such files are stored
    // whole.
    if (m_oldSize > 0xFFFFFFFFLL || m_newSize > 0xFFFFFFFFLL) {
        CloseFile();
        RemoveFile(patchPath);
        return PATCH_RESULT_FAILED;
    }

    CPatchFileHeader header;
    CPatchBlockList list;
    int compared = Compare(&header, &list, fileType);
    int written = 0;
    unsigned blocks = list.GetCount();
    if (compared && blocks)
        written = WritePatchFile(header, &list, patchPath);
    list.Clear();
    CloseFile();

    if (!compared || !blocks) {
        RemoveFile(patchPath);
        return compared ? PATCH_RESULT_NO_DIFFERENCES : PATCH_RESULT_FAILED;
    }
    if (!written || Apply(previous, patchPath, nullptr) != PATCH_RESULT_APPLIED) {
        RemoveFile(patchPath);
        return PATCH_RESULT_FAILED;
    }
    return PATCH_RESULT_WRITTEN;
}

// ---------------------------------------------------------------------------
// The delta search
//
// The old version and the new file are compared side by side, one difference
// at a time; after a difference the search finds its way back within a short
// range (short and long substitutions, then a resynchronisation over a few
// hundred bytes). An insertion or deletion longer than that range, or a moved
// piece, would leave the rest of the file one replace. So before comparing,
// the old version's blocks are indexed by a rolling hash and the new file is
// scanned for them; the runs of blocks found, reduced to the heaviest chain
// whose old positions ascend (a delta applies in one forward pass over the
// old version), become anchors the comparison jumps to where it has lost its
// way. Both files are streamed; the index holds a bounded number of blocks
// (larger blocks for larger files), so memory stays bounded for any size the
// format can hold.

namespace {

// Smallest indexed block; blocks grow (doubling) so that no more than
// kMaxIndexBlocks of them index the old version.
const uint32_t kMinIndexBlock = 64;
const uint64_t kMaxIndexBlocks = 1u << 20;
// Most runs of matching blocks kept; the search goes on without the rest.
const size_t kMaxMatchRuns = 1u << 19;
// Buffer of the scans over both files.
const uint32_t kScanBuffer = 1u << 20;
// An anchor this close (new bytes) to a difference, on another diagonal, is
// taken before the local resynchronisation is tried.
const uint64_t kNearAnchor = kWindow;

const uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;
const uint64_t kSlotMultiplier = 0xD6E8FEB86659FD93ull;
const uint64_t kFilterMultiplier = 0xC2B2AE3D27D4EB4Full;

// Polynomial hash of a window of size bytes (a multiple of 4), modulo 2^64,
// that can roll forward one byte at a time.
class CRollingHash {
public:
    explicit CRollingHash(uint32_t size) : m_size(size)
    {
        m_m2 = kHashMultiplier * kHashMultiplier;
        m_m3 = m_m2 * kHashMultiplier;
        m_m4 = m_m3 * kHashMultiplier;
        m_outFactor = 1;
        for (uint32_t i = 0; i < size; ++i)
            m_outFactor *= kHashMultiplier;
    }

    // Four bytes per step keep the multiplications independent of each other.
    uint64_t Block(const unsigned char* p) const
    {
        uint64_t h = 0;
        for (uint32_t i = 0; i < m_size; i += 4)
            h = h * m_m4 + p[i] * m_m3 + p[i + 1] * m_m2 + p[i + 2] * kHashMultiplier + p[i + 3];
        return h;
    }

    // The hash of the window one byte further: out leaves it, in enters.
    uint64_t Roll(uint64_t h, unsigned char out, unsigned char in) const
    {
        return h * kHashMultiplier - out * m_outFactor + in;
    }

private:
    uint32_t m_size;
    uint64_t m_m2, m_m3, m_m4, m_outFactor;
};

// The whole blocks of the old version's compared part: their hashes by block
// number and an open-addressing table from hash to the first block that has
// it, behind a bit filter small enough to stay in the cache (most windows of
// the new file are looked up only there).
class CBlockIndex {
public:
    // Reads the first length bytes of the old version (from its current
    // position) and indexes them. 1, or 0 on a read error; bad_alloc when
    // memory runs out.
    int Build(CPatchPreviousVersionFile* previous, uint64_t length)
    {
        m_blockSize = kMinIndexBlock;
        while (length / m_blockSize > kMaxIndexBlocks)
            m_blockSize *= 2;
        CRollingHash hash(m_blockSize);
        uint64_t blocks = length / m_blockSize;
        m_hashes.reserve((size_t)blocks);
        uint32_t chunk = kScanBuffer / m_blockSize * m_blockSize;
        std::vector<unsigned char> buffer(chunk);
        while (m_hashes.size() < blocks) {
            uint32_t want = (uint32_t)std::min<uint64_t>(chunk, (blocks - m_hashes.size()) * m_blockSize);
            int64_t got = ReadPrevious(previous, buffer.data(), want);
            if (got < 0)
                return 0;
            for (uint32_t at = 0; at + m_blockSize <= (uint64_t)got; at += m_blockSize)
                m_hashes.push_back(hash.Block(buffer.data() + at));
            if ((uint64_t)got < want)
                break;   // the old version is shorter than it was
        }
        BuildTable();
        return 1;
    }

    uint32_t BlockSize() const { return m_blockSize; }
    uint64_t BlockCount() const { return m_hashes.size(); }
    uint64_t BlockHash(uint64_t block) const { return m_hashes[(size_t)block]; }

    // The first block whose hash is h; -1 when none.
    int64_t Find(uint64_t h) const
    {
        if (m_slots.empty())
            return -1;
        uint64_t bit = (h * kFilterMultiplier) >> m_filterShift;
        if (!(m_filter[(size_t)(bit >> 6)] >> (bit & 63) & 1))
            return -1;
        size_t mask = m_slots.size() - 1;
        for (size_t s = (size_t)((h * kSlotMultiplier) >> m_slotShift);; s = (s + 1) & mask) {
            uint32_t entry = m_slots[s];
            if (entry == 0)
                return -1;
            if (m_hashes[entry - 1] == h)
                return entry - 1;
        }
    }

private:
    void BuildTable()
    {
        if (m_hashes.empty())
            return;
        unsigned bits = 1;
        while (((uint64_t)1 << bits) < m_hashes.size())
            ++bits;
        // Twice as many slots as blocks; eight filter bits per block.
        m_slots.assign((size_t)1 << (bits + 1), 0);
        m_slotShift = 64 - (bits + 1);
        m_filter.assign(((size_t)1 << (bits + 3)) / 64 + 1, 0);
        m_filterShift = 64 - (bits + 3);
        size_t mask = m_slots.size() - 1;
        for (size_t i = 0; i < m_hashes.size(); ++i) {
            uint64_t h = m_hashes[i];
            uint64_t bit = (h * kFilterMultiplier) >> m_filterShift;
            m_filter[(size_t)(bit >> 6)] |= (uint64_t)1 << (bit & 63);
            for (size_t s = (size_t)((h * kSlotMultiplier) >> m_slotShift);; s = (s + 1) & mask) {
                if (m_slots[s] == 0) {
                    m_slots[s] = (uint32_t)(i + 1);
                    break;
                }
                if (m_hashes[m_slots[s] - 1] == h)
                    break;   // the first block with this content is kept
            }
        }
    }

    uint32_t m_blockSize = kMinIndexBlock;
    std::vector<uint64_t> m_hashes;
    std::vector<uint32_t> m_slots;   // block number + 1; 0 is free
    unsigned m_slotShift = 64;
    std::vector<uint64_t> m_filter;
    unsigned m_filterShift = 64;
};

// Reads a file forward through one buffer; a range is handed out as a
// pointer, and the bytes from a given keep position on stay in the buffer.
class CForwardReader {
public:
    CForwardReader(int fd, uint64_t limit) : m_fd(fd), m_buffer(kScanBuffer), m_limit(limit) {}

    // Bytes [position, position + need) of the file, keep <= position; null
    // past the limit or on a read error (then Failed()).
    const unsigned char* Get(uint64_t keep, uint64_t position, uint32_t need)
    {
        if (position + need > m_limit)
            return nullptr;
        if (position >= m_base && position + need <= m_base + m_length)
            return m_buffer.data() + (position - m_base);
        if (keep > m_base) {
            uint64_t drop = std::min<uint64_t>(keep - m_base, m_length);
            memmove(m_buffer.data(), m_buffer.data() + drop, (size_t)(m_length - drop));
            m_base += drop;
            m_length -= drop;
        }
        while (m_base + m_length < position + need) {
            uint64_t want = std::min<uint64_t>(m_buffer.size() - m_length, m_limit - (m_base + m_length));
            int64_t got = want ? ReadFully(m_fd, m_buffer.data() + m_length, want) : 0;
            if (got < 0)
                m_failed = true;
            if (got <= 0)
                return nullptr;
            m_length += (uint64_t)got;
            if ((uint64_t)got < want)
                m_limit = m_base + m_length;   // the file is shorter than it was
        }
        return m_buffer.data() + (position - m_base);
    }

    bool Failed() const { return m_failed; }

private:
    int m_fd;
    std::vector<unsigned char> m_buffer;
    uint64_t m_base = 0;     // file offset of m_buffer[0]
    uint64_t m_length = 0;   // bytes in the buffer
    uint64_t m_limit;
    bool m_failed = false;
};

// A run of equal bytes: length bytes of the new file from newStart equal the
// old version's from oldStart. Runs on one diagonal may enclose a difference.
struct CMatchRun {
    uint32_t newStart;
    uint32_t oldStart;
    uint32_t length;

    int64_t Diagonal() const { return (int64_t)oldStart - (int64_t)newStart; }
    uint64_t NewEnd() const { return (uint64_t)newStart + length; }
    uint64_t OldEnd() const { return (uint64_t)oldStart + length; }
};

// Appends a run found behind the last one; a run on the last one's diagonal
// extends it over the difference between them (the comparison finds that
// difference again). 0 when no more runs are kept.
bool AddMatchRun(std::vector<CMatchRun>* runs, uint64_t newStart, uint64_t oldStart, uint64_t length)
{
    if (!runs->empty()) {
        CMatchRun& last = runs->back();
        if (last.Diagonal() == (int64_t)oldStart - (int64_t)newStart && last.NewEnd() <= newStart) {
            last.length = (uint32_t)(newStart + length - last.newStart);
            return true;
        }
    }
    if (runs->size() >= kMaxMatchRuns)
        return false;
    runs->push_back({(uint32_t)newStart, (uint32_t)oldStart, (uint32_t)length});
    return true;
}

// Scans the first length bytes of the new file (fd, from its start) for the
// indexed blocks: a rolling hash over every window until a block matches,
// then block by block while the following ones match too.
class CMatchRunScanner {
public:
    CMatchRunScanner(int fd, uint64_t length, const CBlockIndex& index)
        : m_index(index), m_size(index.BlockSize()), m_shift((unsigned)__builtin_ctz(index.BlockSize())),
          m_blocks(index.BlockCount()), m_length(length), m_hash(index.BlockSize()), m_reader(fd, length)
    {
    }

    // Fills runs in new order, disjoint. 1, or 0 on a read error.
    int Scan(std::vector<CMatchRun>* runs)
    {
        uint64_t p = 0;
        uint64_t h = 0;
        bool haveHash = false;
        while (m_blocks && p + m_size <= m_length) {
            const unsigned char* w = m_reader.Get(p, p, m_size);
            if (!w)
                break;
            if (!haveHash)
                h = m_hash.Block(w);
            haveHash = true;
            int64_t block = Match(&p, h);
            if (block < 0) {
                const unsigned char* roll = m_reader.Get(p, p, m_size + 1);
                if (!roll)
                    break;
                h = m_hash.Roll(h, roll[0], roll[m_size]);
                ++p;
                continue;
            }
            uint64_t matched = Extend(p, (uint64_t)block);
            if (!AddMatchRun(runs, p, (uint64_t)block << m_shift, matched))
                break;
            m_diagonal = (block << m_shift) - (int64_t)p;
            p += matched;
            haveHash = false;
        }
        return m_reader.Failed() ? 0 : 1;
    }

private:
    // The whole block at old position oldPosition when its hash is h; -1
    // otherwise.
    int64_t BlockAt(int64_t oldPosition, uint64_t h) const
    {
        if (oldPosition < 0 || (oldPosition & (m_size - 1)) != 0 || (uint64_t)oldPosition >> m_shift >= m_blocks)
            return -1;
        uint64_t b = (uint64_t)oldPosition >> m_shift;
        return m_index.BlockHash(b) == h ? (int64_t)b : -1;
    }

    // The block that matches the window at *p (hash h), -1 when none. The
    // diagonal of the last run comes first, so that repeated content (zeros,
    // records) stays where it was; when the index offers another diagonal
    // and the last one resumes within one block, *p moves ahead to it.
    int64_t Match(uint64_t* p, uint64_t h)
    {
        int64_t onDiagonal = (int64_t)*p + m_diagonal;
        int64_t block = BlockAt(onDiagonal, h);
        if (block >= 0)
            return block;
        block = m_index.Find(h);
        if (block < 0)
            return -1;
        int64_t next = onDiagonal < 0 ? 0 : (onDiagonal + m_size - 1) >> m_shift << m_shift;
        uint64_t q = (uint64_t)(next - m_diagonal);
        if (next > onDiagonal && q - *p < m_size) {
            const unsigned char* x = m_reader.Get(*p, q, m_size);
            int64_t same = x ? BlockAt(next, m_hash.Block(x)) : -1;
            if (same >= 0) {
                *p = q;
                return same;
            }
        }
        return block;
    }

    // Bytes matched from p on: the block's, then those of the following
    // blocks while they match too.
    uint64_t Extend(uint64_t p, uint64_t block)
    {
        uint64_t matched = m_size;
        for (uint64_t b = block + 1; b < m_blocks && p + matched + m_size <= m_length; ++b) {
            const unsigned char* x = m_reader.Get(p, p + matched, m_size);
            if (!x || m_hash.Block(x) != m_index.BlockHash(b))
                break;
            matched += m_size;
        }
        return matched;
    }

    const CBlockIndex& m_index;
    const uint32_t m_size;
    const unsigned m_shift;   // the block size is a power of two
    const uint64_t m_blocks;
    const uint64_t m_length;
    CRollingHash m_hash;
    CForwardReader m_reader;
    int64_t m_diagonal = 0;   // old - new of the last run
};

// The heaviest chain of runs (most bytes matched) in which each run starts in
// the old version at or behind the end of the one before: the runs come in
// new order, so a prefix maximum over old end positions (a Fenwick tree)
// gives each run its best predecessor.
std::vector<CMatchRun> HeaviestChain(const std::vector<CMatchRun>& runs)
{
    size_t count = runs.size();
    std::vector<uint64_t> ends(count);
    for (size_t i = 0; i < count; ++i)
        ends[i] = runs[i].OldEnd();
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());

    struct CBest {
        uint64_t weight = 0;
        int64_t run = -1;
    };
    std::vector<CBest> tree(ends.size() + 1);
    std::vector<int64_t> before(count);
    CBest overall;
    for (size_t i = 0; i < count; ++i) {
        CBest best;
        // Runs ending at or before this one's old start.
        size_t k = (size_t)(std::upper_bound(ends.begin(), ends.end(), (uint64_t)runs[i].oldStart) - ends.begin());
        for (; k > 0; k -= k & (0 - k))
            if (tree[k].weight > best.weight)
                best = tree[k];
        CBest mine{best.weight + runs[i].length, (int64_t)i};
        before[i] = best.run;
        if (mine.weight > overall.weight)
            overall = mine;
        size_t at = (size_t)(std::lower_bound(ends.begin(), ends.end(), runs[i].OldEnd()) - ends.begin()) + 1;
        for (; at < tree.size(); at += at & (0 - at))
            if (mine.weight > tree[at].weight)
                tree[at] = mine;
    }
    std::vector<CMatchRun> chain;
    for (int64_t i = overall.run; i >= 0; i = before[(size_t)i])
        chain.push_back(runs[(size_t)i]);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// One side of a comparison: a buffer over the file from base on, the bytes
// consumed, and the limit up to which this side is compared.
struct CCompareSide {
    unsigned char* buffer = nullptr;
    uint32_t start = 0;   // first unconsumed byte
    uint32_t end = 0;     // bytes in the buffer
    uint64_t base = 0;    // file offset of buffer[0]
    uint64_t limit = 0;
    uint32_t crc = 0;

    uint32_t Available() const { return end - start; }
    uint64_t Offset() const { return base + start; }
    const unsigned char* Data() const { return buffer + start; }
    void Consume(uint32_t n)
    {
        crc = (uint32_t)crc32(crc, buffer + start, n);
        start += n;
    }
};

// The state of one comparison of the old version with the new file, and its
// steps.
class CDeltaSearch {
public:
    CDeltaSearch(CPatchPreviousVersionFile* previous, int fd, int64_t oldSize, int64_t newSize, int fileType,
                 CPatchBlockList* list)
        : m_previous(previous), m_fd(fd), m_oldSize(oldSize), m_newSize(newSize), m_fileType(fileType),
          m_aligned(fileType == 1 || fileType == 3 || fileType == 4), m_resyncRange(fileType == 2 ? 2000 : 250),
          m_list(list)
    {
    }

    // The number of equal bytes at the ends of both, left out of the
    // comparison. 1, or 0 on a read error.
    int FindEqualTail()
    {
        m_tail = 0;
        if (m_fileType != 5 && m_oldSize > 0 && m_newSize > 0 &&
            !m_previous->CompareTail(&m_tail, m_fd, std::min(m_oldSize, m_newSize)))
            return 0;
        return 1;
    }
    bool Identical() const { return m_oldSize == m_newSize && m_tail == m_oldSize && m_oldSize > 0; }

    // Matches after any shift: the anchors of the comparison. Databases keep
    // their records in place and get none. 1, or 0 on a read error.
    int FindAnchors()
    {
        uint64_t oldLength = (uint64_t)(m_oldSize - m_tail), newLength = (uint64_t)(m_newSize - m_tail);
        if (m_fileType == 5 || oldLength < kMinIndexBlock || newLength < kMinIndexBlock)
            return 1;
        try {
            std::vector<CMatchRun> runs;
            {
                CBlockIndex index;
                if (!m_previous->Rewind() || !index.Build(m_previous, oldLength))
                    return 0;
                CMatchRunScanner scanner(m_fd, newLength, index);
                if (lseek(m_fd, 0, SEEK_SET) != 0 || !scanner.Scan(&runs))
                    return 0;
            }
            m_anchors = HeaviestChain(runs);
        } catch (const std::bad_alloc&) {
            m_anchors.clear();   // without anchors the search still works
        }
        return 1;
    }

    // Both files from their starts. 1 or 0.
    int Start()
    {
        if (!m_previous->Rewind() || lseek(m_fd, 0, SEEK_SET) != 0)
            return 0;
        m_oldBuffer.reset(new (std::nothrow) unsigned char[kCompareBuffer]);
        m_newBuffer.reset(new (std::nothrow) unsigned char[kCompareBuffer]);
        if (!m_oldBuffer || !m_newBuffer)
            return 0;
        m_old.buffer = m_oldBuffer.get();
        m_old.limit = (uint64_t)(m_oldSize - m_tail);
        m_new.buffer = m_newBuffer.get();
        m_new.limit = (uint64_t)(m_newSize - m_tail);
        return 1;
    }

    // Compares the next window of both sides and adds the edits up to the
    // next place where they agree. 1 on, 0 at the end of both, -1 failed.
    int Step();

    // The equal tail still counts for the CRCs. 1 or 0.
    int AddTailToCrcs();

    uint32_t OldCrc() const { return m_old.crc; }
    uint32_t NewCrc() const { return m_new.crc; }

private:
    bool Refill(CCompareSide& s, bool isOld);
    bool Add(uint32_t kind, uint64_t position, const unsigned char* data, uint32_t length)
    {
        return m_list->Add(kind, (uint32_t)position, data, length, 1) != 0;
    }
    int TrySubstitution(const unsigned char* od, const unsigned char* nd, uint64_t position, uint32_t d,
                        uint32_t i, uint32_t* oldAdvance, uint32_t* newAdvance);
    int TryResync(const unsigned char* od, const unsigned char* nd, uint64_t position, uint32_t ow, uint32_t nw,
                  uint32_t i, uint32_t* oldAdvance, uint32_t* newAdvance);
    const CMatchRun* NextAnchor(uint64_t oldPosition, uint64_t newPosition, CMatchRun* clipped);
    int JumpToAnchor(const CMatchRun& anchor);
    bool MoveToAnchor(const CMatchRun& anchor);
    bool SkipTo(CCompareSide& s, bool isOld, uint64_t offset, uint64_t insertAt);

    CPatchPreviousVersionFile* m_previous;
    int m_fd;
    int64_t m_oldSize, m_newSize;
    int m_fileType;
    bool m_aligned;
    uint32_t m_resyncRange;
    CPatchBlockList* m_list;
    int64_t m_tail = 0;
    std::vector<CMatchRun> m_anchors;
    size_t m_nextAnchor = 0;
    std::unique_ptr<unsigned char[]> m_oldBuffer, m_newBuffer;
    CCompareSide m_old, m_new;
};

// Tops the buffer up when fewer than kRefillBelow bytes are left unconsumed.
bool CDeltaSearch::Refill(CCompareSide& s, bool isOld)
{
    if (s.Available() >= kRefillBelow || s.base + s.end >= s.limit)
        return true;
    uint32_t keep = s.Available();
    memmove(s.buffer, s.buffer + s.start, keep);
    s.base += s.start;
    s.start = 0;
    s.end = keep;
    uint32_t want = (uint32_t)std::min<uint64_t>(kCompareBuffer - keep, s.limit - (s.base + keep));
    int64_t got = isOld ? ReadPrevious(m_previous, s.buffer + keep, want) : ReadFully(m_fd, s.buffer + keep, want);
    if (got < 0)
        return false;
    s.end += (uint32_t)got;
    if ((uint32_t)got < want)
        s.limit = s.base + s.end;   // the file is shorter than it was
    return true;
}

// Short substitutions (1 or 2 bytes differ, then 5 agree), then long ones on
// the same diagonal for files whose edits shift data. 1 when one was added, 0
// when none fits, -1 when adding failed.
int CDeltaSearch::TrySubstitution(const unsigned char* od, const unsigned char* nd, uint64_t position, uint32_t d,
                                  uint32_t i, uint32_t* oldAdvance, uint32_t* newAdvance)
{
    uint32_t limit = m_aligned ? 3 : std::min<uint32_t>(500, d - i - 21);
    for (uint32_t k = 1; k < std::max<uint32_t>(limit, 3); ++k) {
        if (!Equal5(od + k, nd + k))
            continue;
        if (!Add(PATCH_BLOCK_REPLACE, position, nd, k))
            return -1;
        *oldAdvance = *newAdvance = k;
        return 1;
    }
    return 0;
}

// Resynchronisation: the nearest place where five bytes of both sides meet
// again within the resync range. 1 when found (edits added), 0 when not, -1
// when adding failed.
int CDeltaSearch::TryResync(const unsigned char* od, const unsigned char* nd, uint64_t position, uint32_t ow,
                            uint32_t nw, uint32_t i, uint32_t* oldAdvance, uint32_t* newAdvance)
{
    uint32_t m = std::min(m_resyncRange, std::min(ow - i, nw - i));
    uint32_t last = m - 5;   // a and b stay below this
    uint32_t oldWords[2000], newWords[2000];
    for (uint32_t k = 0; k < last; ++k) {
        oldWords[k] = Load32(od + k);
        newWords[k] = Load32(nd + k);
    }
    bool found = false;
    for (uint32_t a = 0; a < last && !found; ++a) {
        for (uint32_t b = 0; b < last; ++b) {
            if (b == a && !m_aligned)
                continue;
            if (oldWords[a] == newWords[b] && od[a + 4] == nd[b + 4]) {
                *oldAdvance = a;
                *newAdvance = b;
                found = true;
                break;
            }
            if (oldWords[b] == newWords[a] && od[b + 4] == nd[a + 4]) {
                *oldAdvance = b;
                *newAdvance = a;
                found = true;
                break;
            }
        }
    }
    if (!found)
        return 0;
    if (*oldAdvance == *newAdvance)
        return Add(PATCH_BLOCK_REPLACE, position, nd, *newAdvance) ? 1 : -1;
    if (*oldAdvance && !Add(PATCH_BLOCK_REMOVE, position, nullptr, *oldAdvance))
        return -1;
    if (*newAdvance && !Add(PATCH_BLOCK_INSERT, position, nd, *newAdvance))
        return -1;
    return 1;
}

// The first anchor that still lies ahead of both positions, cut to the part
// behind them (on its own diagonal); null when none is left.
const CMatchRun* CDeltaSearch::NextAnchor(uint64_t oldPosition, uint64_t newPosition, CMatchRun* clipped)
{
    while (m_nextAnchor < m_anchors.size()) {
        const CMatchRun& a = m_anchors[m_nextAnchor];
        uint64_t cut = std::max<uint64_t>({0, newPosition > a.newStart ? newPosition - a.newStart : 0,
                                           oldPosition > a.oldStart ? oldPosition - a.oldStart : 0});
        if (cut < a.length) {
            *clipped = {(uint32_t)(a.newStart + cut), (uint32_t)(a.oldStart + cut), (uint32_t)(a.length - cut)};
            return clipped;
        }
        ++m_nextAnchor;
    }
    return nullptr;
}

// Consumes the side up to offset, or up to its end when it is shorter than
// it was. On the new side the bytes are inserted at the old position
// insertAt; on the old side they are skipped (the caller removes them).
// false on a read error or when adding failed.
bool CDeltaSearch::SkipTo(CCompareSide& s, bool isOld, uint64_t offset, uint64_t insertAt)
{
    while (s.Offset() < offset) {
        if (!Refill(s, isOld))
            return false;
        uint32_t n = (uint32_t)std::min<uint64_t>(s.Available(), offset - s.Offset());
        if (n == 0)
            break;
        if (!isOld && !Add(PATCH_BLOCK_INSERT, insertAt, s.Data(), n))
            return false;
        s.Consume(n);
    }
    return true;
}

// Jumps to an anchor on another diagonal: the new bytes up to it are
// inserted and the old bytes up to it removed, both at the old position
// where the sides parted; the equal bytes just before the anchor (the blocks
// of the index are aligned in the old version only) are kept. 1 when the
// sides moved on; 0 when they could not (a file shorter than when it was
// indexed: the anchor is dropped); -1 when adding or reading failed.
int CDeltaSearch::JumpToAnchor(const CMatchRun& anchor)
{
    const uint64_t oldBefore = m_old.Offset(), newBefore = m_new.Offset();
    if (!MoveToAnchor(anchor))
        return -1;
    if (m_old.Offset() == oldBefore && m_new.Offset() == newBefore) {
        ++m_nextAnchor;
        return 0;
    }
    return 1;
}

bool CDeltaSearch::MoveToAnchor(const CMatchRun& anchor)
{
    const uint64_t position = m_old.Offset();
    // Far from the anchor both sides stream; near it both stay in the
    // buffers, for the equal bytes before it.
    const uint64_t margin = 2 * kWindow;
    if (anchor.newStart > m_new.Offset() + margin && !SkipTo(m_new, false, anchor.newStart - margin, position))
        return false;
    if (anchor.oldStart > m_old.Offset() + margin && !SkipTo(m_old, true, anchor.oldStart - margin, position))
        return false;
    if (!Refill(m_old, true) || !Refill(m_new, false))
        return false;
    uint64_t oldRest = std::min<uint64_t>(anchor.oldStart - m_old.Offset(), m_old.Available());
    uint64_t newRest = std::min<uint64_t>(anchor.newStart - m_new.Offset(), m_new.Available());
    uint32_t equal = 0;
    if (oldRest == anchor.oldStart - m_old.Offset() && newRest == anchor.newStart - m_new.Offset()) {
        const unsigned char* o = m_old.Data() + oldRest;
        const unsigned char* n = m_new.Data() + newRest;
        uint64_t most = std::min(oldRest, newRest);
        while (equal < most && o[-1 - (int64_t)equal] == n[-1 - (int64_t)equal])
            ++equal;
    }
    if (newRest > equal && !Add(PATCH_BLOCK_INSERT, position, m_new.Data(), (uint32_t)(newRest - equal)))
        return false;
    m_new.Consume((uint32_t)(newRest - equal));
    m_old.Consume((uint32_t)(oldRest - equal));
    uint64_t removed = m_old.Offset() - position;
    return removed == 0 || Add(PATCH_BLOCK_REMOVE, position, nullptr, (uint32_t)removed);
}

int CDeltaSearch::Step()
{
    if (!Refill(m_old, true) || !Refill(m_new, false))
        return -1;
    uint32_t ow = std::min(m_old.Available(), kWindow);
    uint32_t nw = std::min(m_new.Available(), kWindow);
    if (ow == 0 && nw == 0)
        return 0;
    const unsigned char* op = m_old.Data();
    const unsigned char* np = m_new.Data();
    uint32_t d = std::min(ow, nw);
    uint32_t i = CommonPrefix(op, np, d);
    uint64_t position = m_old.Offset() + i;

    if (i == d) {
        // No difference within the shorter window: that side has ended.
        if (nw < ow && !Add(PATCH_BLOCK_REMOVE, position, nullptr, ow - nw))
            return -1;
        if (ow < nw && !Add(PATCH_BLOCK_INSERT, position, np + d, nw - d))
            return -1;
        m_old.Consume(ow);
        m_new.Consume(nw);
        return 1;
    }
    m_old.Consume(i);
    m_new.Consume(i);
    const unsigned char* od = op + i;
    const unsigned char* nd = np + i;
    uint32_t oldAdvance = 0, newAdvance = 0;
    int decided = 0;
    CMatchRun clipped;
    const CMatchRun* anchor = NextAnchor(m_old.Offset(), m_new.Offset(), &clipped);
    bool shifted = anchor && anchor->Diagonal() != (int64_t)m_old.Offset() - (int64_t)m_new.Offset();
    if (d - i >= 25) {
        decided = TrySubstitution(od, nd, position, d, i, &oldAdvance, &newAdvance);
        // A near anchor knows better than five bytes that happen to agree.
        if (decided == 0 && shifted && anchor->newStart - m_new.Offset() <= kNearAnchor) {
            int jumped = JumpToAnchor(*anchor);
            if (jumped != 0)
                return jumped;
            shifted = false;
        }
        if (decided == 0 && m_fileType != 5)
            decided = TryResync(od, nd, position, ow, nw, i, &oldAdvance, &newAdvance);
        if (decided < 0)
            return -1;
    }
    if (!decided) {
        int jumped = shifted ? JumpToAnchor(*anchor) : 0;
        if (jumped != 0)
            return jumped;
        uint32_t length = FindLastDifference(od, nd, d - i);
        if (!Add(PATCH_BLOCK_REPLACE, position, nd, length))
            return -1;
        oldAdvance = newAdvance = length;
    }
    m_old.Consume(oldAdvance);
    m_new.Consume(newAdvance);
    return 1;
}

int CDeltaSearch::AddTailToCrcs()
{
    for (CCompareSide* s : {&m_old, &m_new}) {
        for (;;) {
            int64_t got = s == &m_old ? ReadPrevious(m_previous, s->buffer, kCompareBuffer)
                                      : ReadFully(m_fd, s->buffer, kCompareBuffer);
            if (got < 0)
                return 0;
            if (got == 0)
                break;
            s->crc = (uint32_t)crc32(s->crc, s->buffer, (uInt)got);
        }
    }
    return 1;
}

}  // namespace

int CPatch::Compare(CPatchFileHeader* header, CPatchBlockList* list, int fileType)
{
    if (!m_previous || m_fd < 0)
        return 0;
    CDeltaSearch search(m_previous, m_fd, m_oldSize, m_newSize, fileType, list);
    if (!search.FindEqualTail())
        return 0;
    if (search.Identical())
        return 1;
    if (!search.FindAnchors() || !search.Start())
        return 0;
    int step;
    while ((step = search.Step()) > 0) {
    }
    if (step < 0 || !search.AddTailToCrcs())
        return 0;
    header->blockCount = list->GetCount();
    header->version = PATCH_FORMAT_VERSION;
    header->oldCrc = search.OldCrc();
    header->newCrc = search.NewCrc();
    return 1;
}

int CPatch::Apply(CPatchPreviousVersionFile* previous, const char* patchPath, const char* outputPath)
{
    CPatchAPIFile file;
    if (!file.Open(patchPath, 1))
        return PATCH_RESULT_CANNOT_OPEN;
    CPatchFileHeader header;
    CPatchBlockList list;
    if (!file.ReadBlocks(&header, &list))
        return PATCH_RESULT_DAMAGED;
    file.Close();
    return ApplyBlocks(previous, outputPath, header, &list);
}

int CPatch::ApplyBlocks(CPatchPreviousVersionFile* previous, const char* outputPath,
                        const CPatchFileHeader& header, CPatchBlockList* list)
{
    if (!previous || !list)
        return PATCH_RESULT_FAILED;
    int fd = -1;
    if (outputPath) {
        fd = OpenFileHandle(outputPath, O_RDWR | O_CREAT | O_TRUNC, 0, 0);
        if (fd < 0)
            return PATCH_RESULT_CANNOT_OPEN;
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kApplyPiece]);
    uint32_t crc = 0;
    // Runs of zeros of the rebuilt file become holes, as in a sparse original.
    CSparseWriter sparse(fd);

    // Emits bytes to the output and its CRC.
    auto emit = [&](const unsigned char* data, uint64_t length) -> bool {
        crc = (uint32_t)crc32_z(crc, data, (size_t)length);
        return fd < 0 || sparse.Write(data, length);
    };
    // Takes count bytes of the old version (fewer at its end, which is not
    // an error by itself: the CRC decides), copying them when keep is set.
    auto take = [&](uint64_t count, bool keep) -> bool {
        while (count > 0) {
            uint32_t piece = (uint32_t)std::min<uint64_t>(count, kApplyPiece);
            int got = previous->Read(0, buffer.get(), piece);
            if (got < 0)
                return false;
            if (got == 0)
                return true;
            if (keep && !emit(buffer.get(), (uint64_t)got))
                return false;
            count -= (uint64_t)got;
        }
        return true;
    };

    int result = PATCH_RESULT_DAMAGED;
    if (buffer && previous->Rewind()) {
        list->SortByPosition();
        uint64_t current = 0;
        bool ok = true;
        for (CPatchBlock* b = list->GetFirst(); b && ok; b = list->GetNext()) {
            // Blocks apply in one pass: one that starts behind the position
            // reached would need old bytes already consumed.
            if (b->position < current) {
                ok = false;
                break;
            }
            ok = take(b->position - current, true);
            current = b->position;
            if (ok && b->kind != PATCH_BLOCK_INSERT) {
                ok = take(b->length, false);
                current += b->length;
            }
            if (ok && b->kind != PATCH_BLOCK_REMOVE)
                ok = emit(b->data, b->length);
        }
        if (ok)
            ok = take(UINT64_MAX, true);
        if (ok && fd >= 0)
            ok = sparse.Finish();
        if (ok)
            result = crc == header.newCrc ? PATCH_RESULT_APPLIED : PATCH_RESULT_CRC_MISMATCH;
    }
    if (fd >= 0) {
        if (close(fd) != 0 && result == PATCH_RESULT_APPLIED)
            result = PATCH_RESULT_DAMAGED;
        if (result != PATCH_RESULT_APPLIED)
            RemoveFile(outputPath);
    }
    return result;
}
