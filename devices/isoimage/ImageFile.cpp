#include "devices/isoimage/ImageFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/FdIO.h"

namespace {

int ReadFileSectors(int fd, int sector, void* buffer, int count)
{
    if (fd < 0 || sector < 0 || count < 0)
        return -1;
    uint64_t bytes = (uint64_t)count * ISO_SECTOR_SIZE;
    int64_t got = PReadFully(fd, buffer, bytes, (int64_t)sector * ISO_SECTOR_SIZE);
    return got == (int64_t)bytes ? (int)bytes : -1;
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
    : m_fd(-1), m_startSector(0), m_position(0), m_capacity(0), m_progress(-1)
{
}

CFileOutputImageStorage::~CFileOutputImageStorage()
{
    Close(nullptr);
}

int CFileOutputImageStorage::Open(const char* path, int startSector, int truncate, int capacity,
                                  KStringArray* errors)
{
    Close(nullptr);
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | (truncate ? O_TRUNC : 0);
    m_fd = open(path, flags, 0644);
    if (m_fd < 0) {
        AddOpenError(errors, path, errno);
        return 0;
    }
    m_path = path;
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
    if (m_fd < 0)
        return 1;
    int ok = close(m_fd) == 0;
    if (!ok && errors) {
        KString line;
        line.Format("Cannot close the image file %s: %s", m_path, strerror(errno));
        errors->Add(line);
    }
    m_fd = -1;
    return ok;
}

void CFileOutputImageStorage::SetNextExtent(int sector)
{
    if (sector < m_startSector || (m_capacity > 0 && sector > m_capacity))
        RaiseIsoImageError("The image needs %d sectors but the medium holds %d.\n", sector, m_capacity);
    m_nextExtent = sector;
}

int CFileOutputImageStorage::ReadSectors(int sector, void* buffer, int count)
{
    return ReadFileSectors(m_fd, sector, buffer, count);
}

void CFileOutputImageStorage::Write(const void* buffer, int bytes)
{
    if (m_fd < 0)
        RaiseIsoImageError("Cannot write the image file %s: %s\n", m_path, "not open");
    if (!PWriteFully(m_fd, buffer, (uint64_t)bytes, (int64_t)m_position * ISO_SECTOR_SIZE))
        RaiseIsoImageError("Cannot write the image file %s: %s\n", m_path, strerror(errno));
    m_position += bytes / ISO_SECTOR_SIZE;
}

CImageFileReader::CImageFileReader() : m_fd(-1), m_startSector(0) {}

CImageFileReader::~CImageFileReader()
{
    Close();
}

int CImageFileReader::Open(const char* path, int startSector, KStringArray* errors)
{
    Close();
    m_fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (m_fd < 0) {
        AddOpenError(errors, path, errno);
        return 0;
    }
    m_path = path;
    m_startSector = startSector < 0 ? 0 : startSector;
    m_nextExtent = m_startSector;
    return 1;
}

void CImageFileReader::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

void CImageFileReader::SetNextExtent(int sector)
{
    RaiseIsoImageError("The image file %s is only read.\n", m_path);
}

int CImageFileReader::ReadSectors(int sector, void* buffer, int count)
{
    return ReadFileSectors(m_fd, sector, buffer, count);
}

void CImageFileReader::Write(const void* buffer, int bytes)
{
    RaiseIsoImageError("The image file %s is only read.\n", m_path);
}
