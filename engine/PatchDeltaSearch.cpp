// The delta search (CPatch::Compare), and the file types that tune it.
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
#include "engine/Patch.h"

#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/PatchAnchors.h"
#include "engine/PatchInternal.h"
#include "foundation/FdIO.h"
#include "foundation/FileUtils.h"

namespace {

// Compare buffers and windows.
const uint32_t kCompareBuffer = 100000;
const uint32_t kRefillBelow = 8000;
const uint32_t kWindow = 4000;
// An anchor this close (new bytes) to a difference, on another diagonal, is
// taken before the local resynchronisation is tried.
const uint64_t kNearAnchor = kWindow;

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

// How the file types tune the search. Text, documents and spreadsheets:
// substitutions of one or two bytes only, and a resynchronisation may meet
// again on the same diagonal.
bool ComparesAligned(int fileType)
{
    return fileType == PATCH_FILE_TEXT || fileType == PATCH_FILE_DOCUMENT || fileType == PATCH_FILE_SPREADSHEET;
}

// Images resynchronise over a wider range than other files.
uint32_t ResyncRangeOf(int fileType)
{
    return fileType == PATCH_FILE_IMAGE ? 2000 : 250;
}

// Databases keep their records in place: no equal tail is left out, no
// anchors are looked for, no resynchronisation is tried.
bool KeepsRecordsInPlace(int fileType)
{
    return fileType == PATCH_FILE_DATABASE;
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
          m_aligned(ComparesAligned(fileType)), m_resyncRange(ResyncRangeOf(fileType)),
          m_list(list)
    {
    }

    // The number of equal bytes at the ends of both, left out of the
    // comparison. 1, or 0 on a read error.
    int FindEqualTail()
    {
        m_tail = 0;
        if (!KeepsRecordsInPlace(m_fileType) && m_oldSize > 0 && m_newSize > 0 &&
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
        if (KeepsRecordsInPlace(m_fileType) || oldLength < kMinIndexBlock || newLength < kMinIndexBlock)
            return 1;
        try {
            std::vector<CMatchRun> runs;
            if (!FindMatchRuns(m_previous, oldLength, m_fd, newLength, &runs))
                return 0;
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
        if (decided == 0 && !KeepsRecordsInPlace(m_fileType))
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

int GetPatchFileType(const char* fileName)
{
    if (!fileName)
        return PATCH_FILE_OTHER;
    const char* name = GetFileNamePart(fileName);
    const char* dot = strrchr(name, '.');
    if (!dot)
        return PATCH_FILE_OTHER;
    static const struct {
        const char* extension;
        int type;
    } kTypes[] = {
        {".txt", PATCH_FILE_TEXT},        {".htm", PATCH_FILE_TEXT},      {".cpp", PATCH_FILE_TEXT},
        {".h", PATCH_FILE_TEXT},          {".html", PATCH_FILE_TEXT},     {".pl", PATCH_FILE_TEXT},
        {".psd", PATCH_FILE_IMAGE},       {".doc", PATCH_FILE_DOCUMENT},  {".xls", PATCH_FILE_SPREADSHEET},
        {".dbf", PATCH_FILE_DATABASE},    {".ora", PATCH_FILE_DATABASE},  {".dbx", PATCH_FILE_DATABASE},
    };
    for (const auto& t : kTypes)
        if (strcasecmp(dot, t.extension) == 0)
            return t.type;
    return PATCH_FILE_OTHER;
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

int CPatch::Compare(CPatchFileHeader* header, CPatchBlockList* list, int fileType)
{
    if (!m_previous || !m_fd.IsOpen())
        return 0;
    CDeltaSearch search(m_previous, m_fd.Get(), m_oldSize, m_newSize, fileType, list);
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
