// Writing data with holes for runs of zeros.
#include "foundation/SparseWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/FdIO.h"

namespace {

// Comparing the range with itself shifted by one byte shows that each byte equals the one before
// it, so a first byte of 0 makes them all 0. An empty range counts as zero before p[0] is read.
bool IsAllZero(const unsigned char* p, uint64_t n)
{
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, (size_t)n - 1) == 0);
}

}  // namespace

CSparseWriter::CSparseWriter(int fd) : m_Fd(fd)
{
    off_t position = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (position < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Not a plain file at a known position: everything is written.
        m_OldEnd = UINT64_MAX;
        return;
    }
    m_Offset = (uint64_t)position;
    m_OldEnd = (uint64_t)st.st_size;
}

bool CSparseWriter::Write(const void* data, uint64_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        uint64_t position = m_Offset + m_Fill;
        // At position 4100, for example, 4092 bytes are missing to the boundary at 8192.
        uint64_t toBoundary = BLOCK_SIZE - position % BLOCK_SIZE;
        if (m_Fill == 0 && toBoundary == BLOCK_SIZE && length >= BLOCK_SIZE) {
            // Whole blocks go straight from the caller's buffer.
            uint64_t whole = length - length % BLOCK_SIZE;
            if (!Emit(p, whole))
                return false;
            p += whole;
            length -= whole;
            continue;
        }
        unsigned take = (unsigned)std::min<uint64_t>(length, toBoundary);
        std::memcpy(m_Block + m_Fill, p, take);
        m_Fill += take;
        p += take;
        length -= take;
        if (take == toBoundary) {
            unsigned n = m_Fill;
            // Cleared before Emit because Emit advances m_Offset by these bytes; position is the
            // sum of both and would count them twice.
            m_Fill = 0;
            if (!Emit(m_Block, n))
                return false;
        }
    }
    return true;
}

bool CSparseWriter::Finish()
{
    if (m_Fill > 0) {
        unsigned n = m_Fill;
        m_Fill = 0;
        if (!Emit(m_Block, n))
            return false;
    }
    if (m_Hole == 0)
        return true;
    // The file ends in a hole: its size comes from ftruncate.
    if (ftruncate(m_Fd, (off_t)m_Offset) != 0 || lseek(m_Fd, (off_t)m_Offset, SEEK_SET) != (off_t)m_Offset)
        return false;
    m_Hole = 0;
    return true;
}

bool CSparseWriter::Emit(const unsigned char* data, uint64_t length)
{
    uint64_t at = 0;
    uint64_t runStart = 0;
    bool inRun = false;
    while (at < length) {
        uint64_t step = std::min<uint64_t>(length - at, BLOCK_SIZE - m_Offset % BLOCK_SIZE);
        // The block's start decides: with an old end of 5000, zeros at 4096 are written out and
        // zeros at 8192 become a hole.
        bool hole = m_Offset >= m_OldEnd && IsAllZero(data + at, step);
        if (hole) {
            // The run in front of the hole has to go out before m_Hole grows, as WriteData seeks
            // over m_Hole first and would put the run too far on.
            if (inRun && !WriteData(data + runStart, at - runStart))
                return false;
            inRun = false;
            m_Hole += step;
        } else if (!inRun) {
            runStart = at;
            inRun = true;
        }
        m_Offset += step;
        at += step;
    }
    return !inRun || WriteData(data + runStart, length - runStart);
}

bool CSparseWriter::WriteData(const unsigned char* data, uint64_t length)
{
    if (m_Hole > 0) {
        // The descriptor lags behind by the skipped bytes, so a relative seek catches up: after
        // 8192 zero bytes it moves on by 8192.
        if (lseek(m_Fd, (off_t)m_Hole, SEEK_CUR) < 0)
            return false;
        m_Hole = 0;
    }
    return WriteFully(m_Fd, data, length);
}
