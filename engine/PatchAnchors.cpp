// Anchors of the delta search: the old version's blocks indexed by a rolling
// hash, the new file scanned for them, and the heaviest chain of the runs
// found.
#include "engine/PatchAnchors.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/Patch.h"
#include "engine/PatchInternal.h"
#include "foundation/FdIO.h"

namespace {

// Blocks grow from kMinIndexBlock (doubling) so that no more than
// kMaxIndexBlocks of them index the old version.
const uint64_t kMaxIndexBlocks = 1u << 20;
// Most runs of matching blocks kept; the search goes on without the rest.
const size_t kMaxMatchRuns = 1u << 19;
// Buffer of the scans over both files.
const uint32_t kScanBuffer = 1u << 20;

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

}  // namespace

int FindMatchRuns(CPatchPreviousVersionFile* previous, uint64_t oldLength, int newFd, uint64_t newLength,
                  std::vector<CMatchRun>* runs)
{
    CBlockIndex index;
    if (!previous->Rewind() || !index.Build(previous, oldLength))
        return 0;
    CMatchRunScanner scanner(newFd, newLength, index);
    if (lseek(newFd, 0, SEEK_SET) != 0 || !scanner.Scan(runs))
        return 0;
    return 1;
}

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
