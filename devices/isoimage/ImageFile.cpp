/*
 * Maps sector numbers to byte offsets in a regular file, for writing an image and for reading
 * sectors back. The writer appends at a position that starts at the session's start sector and
 * moves with each write, and it compares that position with the file's size at opening to decide
 * whether zeros may become a hole. Both classes share one read routine that takes sector numbers
 * counted from the start of the file, not of the session. Open comes first: until then reads
 * answer -1 and writes raise.
 */
#include "devices/isoimage/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/FdIO.h"

namespace {

// All or nothing: a read cut short by the end of the file gives -1. Sector 16 with count 2 reads
// 4096 bytes from byte 32768.
int ReadFileSectors(int fd, int sector, void* buffer, int count)
{
    if (fd < 0 || sector < 0 || count < 0)
        return -1;
    uint64_t bytes = (uint64_t)count * ISO_SECTOR_SIZE;
    int64_t got = PReadFully(fd, buffer, bytes, (int64_t)sector * ISO_SECTOR_SIZE);
    return got == (int64_t)bytes ? (int)bytes : -1;
}

bool IsAllZero(const void* buffer, int bytes)
{
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    // Comparing the block with itself shifted by one byte proves that each byte equals its
    // neighbour, so a zero first byte means all are zero. An empty block answers false.
    return bytes > 0 && p[0] == 0 && memcmp(p, p + 1, (size_t)bytes - 1) == 0;
}

void AddOpenError(KStringArray* errors, const char* path, int error)
{
    if (!errors)
        return;
    KString line;
    line.Format("Cannot open the image file %s: %s", path, strerror(error));
    errors->Add(line);
}

}  // namespace

CFileOutputImageStorage::CFileOutputImageStorage()
    : m_startSector(0), m_position(0), m_capacity(0), m_progress(-1), m_oldEnd(0), m_end(0)
{
}

CFileOutputImageStorage::~CFileOutputImageStorage()
{
    // A close failure is lost here; a caller that needs to know calls Close with a list first.
    Close(nullptr);
}

int CFileOutputImageStorage::Open(const char* path, int startSector, int truncate, int capacity,
                                  KStringArray* errors)
{
    Close(nullptr);
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | (truncate ? O_TRUNC : 0);
    m_fd.Reset(open(path, flags, 0644));
    if (!m_fd.IsOpen()) {
        AddOpenError(errors, path, errno);
        return 0;
    }
    m_path = path;
    struct stat st;
    // If the size is unknown, INT64_MAX makes every offset count as old content, so zeros are
    // written out and never left as a hole.
    m_oldEnd = m_end = fstat(m_fd.Get(), &st) == 0 ? (int64_t)st.st_size : INT64_MAX;
    m_startSector = startSector < 0 ? 0 : startSector;
    m_position = m_startSector;
    m_nextExtent = m_startSector;
    m_capacity = capacity;
    m_progress = -1;
    m_lastPercent = -1;
    return 1;
}

int CFileOutputImageStorage::Close(KStringArray* errors)
{
    if (!m_fd.IsOpen())
        return 1;
    int ok = m_fd.Close();
    if (!ok && errors) {
        KString line;
        line.Format("Cannot close the image file %s: %s", m_path, strerror(errno));
        errors->Add(line);
    }
    return ok;
}

void CFileOutputImageStorage::SetNextExtent(int sector)
{
    // The capacity is an absolute sector number, not a length from the start: with start 100 and
    // capacity 500, 500 passes and 501 raises.
    if (sector < m_startSector || (m_capacity > 0 && sector > m_capacity))
        RaiseIsoImageError("The image needs %d sectors but the medium holds %d.\n", sector, m_capacity);
    m_nextExtent = sector;
}

int CFileOutputImageStorage::ReadSectors(int sector, void* buffer, int count)
{
    return ReadFileSectors(m_fd.Get(), sector, buffer, count);
}

void CFileOutputImageStorage::Write(const void* buffer, int bytes)
{
    if (!m_fd.IsOpen())
        RaiseIsoImageError("Cannot write the image file %s: %s\n", m_path, "not open");
    int64_t offset = (int64_t)m_position * ISO_SECTOR_SIZE;
    int64_t end = offset + bytes;
    // Inside the old content zeros must really be written, or the former bytes would show through.
    // With an old end of 4096, zeros at sector 1 are written, while at sector 2 the file is just
    // extended to 6144.
    if (offset >= m_oldEnd && IsAllZero(buffer, bytes)) {
        // Beyond what the file held, zeros need no writing: a hole reads
        // back as zeros.
        if (end > m_end && ftruncate(m_fd.Get(), end) != 0)
            RaiseIsoImageError("Cannot write the image file %s: %s\n", m_path, strerror(errno));
    } else if (!PWriteFully(m_fd.Get(), buffer, (uint64_t)bytes, offset)) {
        RaiseIsoImageError("Cannot write the image file %s: %s\n", m_path, strerror(errno));
    }
    if (end > m_end)
        m_end = end;
    // Counts whole sectors only, so bytes has to be a multiple of the sector size for the next
    // write to follow on directly.
    m_position += bytes / ISO_SECTOR_SIZE;
}

CImageFileReader::CImageFileReader() : m_startSector(0) {}

CImageFileReader::~CImageFileReader()
{
    Close();
}

int CImageFileReader::Open(const char* path, int startSector, KStringArray* errors)
{
    Close();
    m_fd.Reset(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!m_fd.IsOpen()) {
        AddOpenError(errors, path, errno);
        return 0;
    }
    m_path = path;
    // Only reported to the builder; ReadSectors does not add it to the sector it is given.
    m_startSector = startSector < 0 ? 0 : startSector;
    m_nextExtent = m_startSector;
    return 1;
}

void CImageFileReader::Close()
{
    m_fd.Reset();
}

void CImageFileReader::SetNextExtent(int sector)
{
    RaiseIsoImageError("The image file %s is only read.\n", m_path);
}

int CImageFileReader::ReadSectors(int sector, void* buffer, int count)
{
    return ReadFileSectors(m_fd.Get(), sector, buffer, count);
}

void CImageFileReader::Write(const void* buffer, int bytes)
{
    RaiseIsoImageError("The image file %s is only read.\n", m_path);
}
