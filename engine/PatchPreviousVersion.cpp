// The old version of a file as the delta code reads it: a plain file, or the
// entry of an archive decompressed on the fly.
#include "engine/Patch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/PatchInternal.h"
#include "engine/UnzFile.h"
#include "foundation/FdIO.h"
#include "foundation/FileUtils.h"

// Reads from the previous version until size bytes or its end; -1 on an error.
int64_t ReadPrevious(CPatchPreviousVersionFile* previous, unsigned char* buffer, uint32_t size)
{
    uint32_t got = 0;
    // One Read may give less than was asked for although more follows: the compressed file hands
    // out at most one window. Only a 0 means the end, so a result below size tells the caller that
    // the old version ended.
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

CPatchPreviousVersionFile::~CPatchPreviousVersionFile() {}

// A null path isn't reported here: the handle stays closed, and the methods then answer with their
// error values.
CPatchPreviousVersionNormalFile::CPatchPreviousVersionNormalFile(const char* path)
    : m_fd(path ? OpenFileHandle(path, O_RDONLY, 0, 0) : -1)
{
}

CPatchPreviousVersionNormalFile::~CPatchPreviousVersionNormalFile() {}

// The move counts from where the last read ended, and it is kept even if the read after it fails.
int CPatchPreviousVersionNormalFile::Read(int64_t relativeOffset, void* buffer, uint32_t size)
{
    if (!m_fd.IsOpen())
        return -1;
    if (relativeOffset != 0 && lseek(m_fd.Get(), (off_t)relativeOffset, SEEK_CUR) < 0)
        return -1;
    int64_t got = ReadFully(m_fd.Get(), buffer, size);
    return got < 0 ? -1 : (int)got;
}

int CPatchPreviousVersionNormalFile::Rewind()
{
    return m_fd.IsOpen() && lseek(m_fd.Get(), 0, SEEK_SET) == 0;
}

int64_t CPatchPreviousVersionNormalFile::GetPosition()
{
    return m_fd.IsOpen() ? (int64_t)lseek(m_fd.Get(), 0, SEEK_CUR) : -1;
}

int64_t CPatchPreviousVersionNormalFile::GetSize()
{
    return m_fd.IsOpen() ? GetFileSizeFd(m_fd.Get()) : -1;
}

// Returns 1 when the comparison could be made; on 0 equalTail stays 0. Both files are read at
// absolute offsets, so that the position Read goes on from is not disturbed.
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
        if (PReadFully(m_fd.Get(), a.get(), piece, oldSize - done - piece) != piece ||
            PReadFully(newFd, b.get(), piece, newSize - done - piece) != piece)
            return 0;
        // The result is the place just behind the last differing byte, 0 for none. With done
        // 65536, piece 65536 and last 65000 the equal tail is 65536 + 536 = 66072.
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

// The archive must already stand on the wanted entry and must outlive this object. On failure
// m_window stays null and m_size stays -1, which is how the other methods know.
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

// The entry can only be read forwards, so going back to its start means closing and opening it.
// The archive must still have this entry as its current one.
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
        // At most 1 GiB a call, so that the count fits the int that comes back.
        uint64_t want = std::min<uint64_t>(size - got, 0x40000000);
        int r = m_archive->ReadCurrentFile(to + got, (unsigned)want);
        if (r < 0)
            return -1;
        if (r == 0) {
            // Cleared before the close, so that even a failing close doesn't leave the entry
            // marked as open; Reopen or the destructor would close it again.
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

// Reaches only what the window holds: backwards to its start, forwards to its end. A position
// outside gives -1 and leaves m_position alone.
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
    // With 100 unread bytes and 300 asked for, the 100 move to the front and up to WINDOW_SIZE -
    // 100 new ones follow. Bytes before the read position are then out of reach of later negative
    // offsets.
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

// Only resets the state. The next Read reopens the entry if it has been read from, so a failure to
// reopen shows there.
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

// The entry can't be read from its end, so all of it is decompressed once from the start. On
// success the read position is left at the end, and Rewind is needed before reading again.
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
    // The odd-sized piece comes first: 10000 bytes are compared as 2000, 4000 and 4000.
    uint32_t piece = (uint32_t)(count % 4000);
    if (piece == 0)
        piece = 4000;
    while (offset < count) {
        if (ReadPrevious(this, a, piece) != piece || PReadFully(newFd, b, piece, newSize - count + offset) != piece)
            return 0;
        // A later piece with a difference overwrites an earlier find. With count 10000, offset
        // 2000 and last 1500 the tail is 10000 - 3500 = 6500; without a difference it stays count.
        uint32_t last = FindLastDifference(a, b, piece);
        if (last)
            tail = count - (offset + last);
        offset += piece;
        piece = 4000;
    }
    *equalTail = tail;
    return 1;
}
