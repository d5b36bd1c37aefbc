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

#include "engine/UnzFile.h"
#include "foundation/ByteOrder.h"
#include "foundation/FdIO.h"
#include "foundation/FileUtils.h"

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
    // for more folds behind them.
    unsigned char* moved;
    if (!m_tail || m_tail->GetSize() + newLength > m_tail->GetCapacity())
        moved = StoreData(last->data, keep, newLength + kFoldReserve);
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
    FILE* f = fopen(path, forReading ? "rb" : "wb");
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

namespace {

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
    void Consume(uint32_t n)
    {
        crc = (uint32_t)crc32(crc, buffer + start, n);
        start += n;
    }
};

}  // namespace

int CPatch::Compare(CPatchFileHeader* header, CPatchBlockList* list, int fileType)
{
    if (!m_previous || m_fd < 0)
        return 0;
    const bool aligned = fileType == 1 || fileType == 3 || fileType == 4;
    const uint32_t resyncRange = fileType == 2 ? 2000 : 250;

    // Equal tail: left out of the comparison below.
    int64_t tail = 0;
    if (fileType != 5 && m_oldSize > 0 && m_newSize > 0) {
        if (!m_previous->CompareTail(&tail, m_fd, std::min(m_oldSize, m_newSize)))
            return 0;
        if (tail == std::min(m_oldSize, m_newSize) && m_oldSize == m_newSize)
            return 1;   // identical
    }
    if (!m_previous->Rewind() || lseek(m_fd, 0, SEEK_SET) != 0)
        return 0;

    std::unique_ptr<unsigned char[]> oldBuffer(new (std::nothrow) unsigned char[kCompareBuffer]);
    std::unique_ptr<unsigned char[]> newBuffer(new (std::nothrow) unsigned char[kCompareBuffer]);
    if (!oldBuffer || !newBuffer)
        return 0;
    CCompareSide o, n;
    o.buffer = oldBuffer.get();
    o.limit = (uint64_t)(m_oldSize - tail);
    n.buffer = newBuffer.get();
    n.limit = (uint64_t)(m_newSize - tail);

    auto refill = [&](CCompareSide& s, bool isOld) -> bool {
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
    };
    auto add = [&](uint32_t kind, uint64_t position, const unsigned char* data, uint32_t length) -> bool {
        return list->Add(kind, (uint32_t)position, data, length, 1) != 0;
    };

    for (;;) {
        if (!refill(o, true) || !refill(n, false))
            return 0;
        uint32_t ow = std::min(o.Available(), kWindow);
        uint32_t nw = std::min(n.Available(), kWindow);
        if (ow == 0 && nw == 0)
            break;
        const unsigned char* op = o.buffer + o.start;
        const unsigned char* np = n.buffer + n.start;
        uint32_t d = std::min(ow, nw);
        uint32_t i = CommonPrefix(op, np, d);
        uint64_t position = o.Offset() + i;
        uint32_t oldTaken, newTaken;

        if (i == d) {
            // No difference within the shorter window: that side has ended.
            if (nw < ow && !add(PATCH_BLOCK_REMOVE, position, nullptr, ow - nw))
                return 0;
            if (ow < nw && !add(PATCH_BLOCK_INSERT, position, np + d, nw - d))
                return 0;
            oldTaken = ow;
            newTaken = nw;
        } else {
            const unsigned char* od = op + i;
            const unsigned char* nd = np + i;
            uint32_t shortest = d - i;
            uint32_t oldAdvance = 0, newAdvance = 0;
            bool decided = false;
            if (shortest >= 25) {
                // Short substitutions: 1 or 2 bytes differ, then 5 agree.
                for (uint32_t k = 1; k <= 2 && !decided; ++k)
                    if (Equal5(od + k, nd + k) && add(PATCH_BLOCK_REPLACE, position, nd, k)) {
                        oldAdvance = newAdvance = k;
                        decided = true;
                    }
                // Long substitutions, for files whose edits shift data.
                if (!decided && !aligned) {
                    uint32_t limit = std::min<uint32_t>(500, d - i - 21);
                    for (uint32_t k = 3; k < limit && !decided; ++k)
                        if (Equal5(od + k, nd + k) && add(PATCH_BLOCK_REPLACE, position, nd, k)) {
                            oldAdvance = newAdvance = k;
                            decided = true;
                        }
                }
                // Resynchronisation: the nearest place where five bytes of
                // both sides meet again.
                if (!decided && fileType != 5) {
                    uint32_t m = std::min(resyncRange, std::min(ow - i, nw - i));
                    uint32_t last = m - 5;   // a and b stay below this
                    uint32_t oldWords[2000], newWords[2000];
                    for (uint32_t k = 0; k < last; ++k) {
                        oldWords[k] = Load32(od + k);
                        newWords[k] = Load32(nd + k);
                    }
                    bool found = false;
                    for (uint32_t a = 0; a < last && !found; ++a) {
                        for (uint32_t b = 0; b < last; ++b) {
                            if (b == a && !aligned)
                                continue;
                            if (oldWords[a] == newWords[b] && od[a + 4] == nd[b + 4]) {
                                oldAdvance = a;
                                newAdvance = b;
                                found = true;
                                break;
                            }
                            if (oldWords[b] == newWords[a] && od[b + 4] == nd[a + 4]) {
                                oldAdvance = b;
                                newAdvance = a;
                                found = true;
                                break;
                            }
                        }
                    }
                    if (found) {
                        if (oldAdvance == newAdvance) {
                            if (!add(PATCH_BLOCK_REPLACE, position, nd, newAdvance))
                                return 0;
                        } else {
                            if (oldAdvance && !add(PATCH_BLOCK_REMOVE, position, nullptr, oldAdvance))
                                return 0;
                            if (newAdvance && !add(PATCH_BLOCK_INSERT, position, nd, newAdvance))
                                return 0;
                        }
                        decided = true;
                    }
                }
            }
            if (!decided) {
                uint32_t length = FindLastDifference(od, nd, shortest);
                if (!add(PATCH_BLOCK_REPLACE, position, nd, length))
                    return 0;
                oldAdvance = newAdvance = length;
            }
            oldTaken = i + oldAdvance;
            newTaken = i + newAdvance;
        }
        o.Consume(oldTaken);
        n.Consume(newTaken);
    }

    // The equal tail still counts for the CRCs.
    for (;;) {
        int64_t got = ReadPrevious(m_previous, o.buffer, kCompareBuffer);
        if (got < 0)
            return 0;
        if (got == 0)
            break;
        o.crc = (uint32_t)crc32(o.crc, o.buffer, (uInt)got);
    }
    for (;;) {
        int64_t got = ReadFully(m_fd, n.buffer, kCompareBuffer);
        if (got < 0)
            return 0;
        if (got == 0)
            break;
        n.crc = (uint32_t)crc32(n.crc, n.buffer, (uInt)got);
    }
    header->blockCount = list->GetCount();
    header->version = PATCH_FORMAT_VERSION;
    header->oldCrc = o.crc;
    header->newCrc = n.crc;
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

    // Emits bytes to the output and its CRC.
    auto emit = [&](const unsigned char* data, uint64_t length) -> bool {
        crc = (uint32_t)crc32_z(crc, data, (size_t)length);
        return fd < 0 || WriteFully(fd, data, length);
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
