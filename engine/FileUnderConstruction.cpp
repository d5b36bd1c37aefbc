// A restored file built under a temporary name and renamed when complete.
#include "engine/FileUnderConstruction.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/SafeFileWriter.h"

CFileUnderConstruction::~CFileUnderConstruction()
{
    Abandon();
}

void CFileUnderConstruction::Forget()
{
    m_Fd = -1;
    m_Temp.Empty();
    m_Target.Empty();
}

int CFileUnderConstruction::Create(const char* target)
{
    Abandon();
    KString temp;
    int fd = CreateTempFileBeside(target, temp);
    if (fd < 0)
        return 0;
    m_Fd = fd;
    m_Temp = temp;
    m_Target = target;
    return 1;
}

int CFileUnderConstruction::Resume(const char* temp, const char* target, uint64_t size)
{
    Abandon();
    int fd = open(temp, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size != size ||
        lseek(fd, 0, SEEK_END) != (off_t)size) {
        close(fd);
        errno = EINVAL;
        return 0;
    }
    m_Fd = fd;
    m_Temp = temp;
    m_Target = target;
    return 1;
}

int CFileUnderConstruction::TruncateTo(uint64_t size)
{
    if (m_Fd < 0) {
        errno = EBADF;
        return 0;
    }
    return ftruncate(m_Fd, (off_t)size) == 0 && lseek(m_Fd, 0, SEEK_END) == (off_t)size;
}

int CFileUnderConstruction::Commit(unsigned mode, int64_t modificationTime, int* closeFailed)
{
    if (closeFailed)
        *closeFailed = 0;
    if (m_Fd < 0) {
        errno = EBADF;
        return 0;
    }
    fchmod(m_Fd, mode);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = (time_t)modificationTime;
    times[1].tv_nsec = 0;
    futimens(m_Fd, times);
    int fd = m_Fd;
    m_Fd = -1;
    int closed = close(fd) == 0;
    if (!closed && closeFailed)
        *closeFailed = 1;
    if (!closed || rename(m_Temp, m_Target) != 0) {
        int e = errno;
        unlink(m_Temp);
        Forget();
        errno = e;
        return 0;
    }
    Forget();
    return 1;
}

int CFileUnderConstruction::Suspend()
{
    if (m_Fd < 0)
        return 1;
    int fd = m_Fd;
    m_Fd = -1;
    if (close(fd) != 0) {
        RemoveSuspended(m_Temp);
        Forget();
        return 0;
    }
    Forget();
    return 1;
}

void CFileUnderConstruction::Abandon()
{
    if (m_Fd >= 0)
        close(m_Fd);
    if (!m_Temp.IsEmpty())
        RemoveSuspended(m_Temp);
    Forget();
}

void CFileUnderConstruction::RemoveSuspended(const char* temp)
{
    int e = errno;
    if (temp && *temp)
        unlink(temp);
    errno = e;
}
