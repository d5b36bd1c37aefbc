#include "foundation/FdOwner.h"

#include <cerrno>
#include <unistd.h>

CFd::~CFd()
{
    Reset();
}

CFd& CFd::operator=(CFd&& other) noexcept
{
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int CFd::Release()
{
    int fd = m_Fd;
    m_Fd = -1;
    return fd;
}

void CFd::Reset(int fd)
{
    if (m_Fd >= 0 && m_Fd != fd) {
        int error = errno;
        ::close(m_Fd);
        errno = error;
    }
    m_Fd = fd;
}

int CFd::Close()
{
    int fd = Release();
    if (fd < 0)
        return 1;
    // Linux frees the descriptor even when close() fails, so EINTR is not
    // retried: the number may already belong to another thread's file.
    return ::close(fd) == 0 ? 1 : 0;
}

CTempPath::~CTempPath()
{
    Remove();
}

void CTempPath::Set(const char* path)
{
    Remove();
    m_Path = path ? path : "";
    m_Kept = false;
}

void CTempPath::Remove()
{
    if (!m_Kept && !m_Path.IsEmpty()) {
        int error = errno;
        ::unlink(m_Path.GetText());
        errno = error;
    }
    m_Path.Empty();
    m_Kept = false;
}
