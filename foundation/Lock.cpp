// CLockSemaphore (recursive in-process lock) and CProcessFileLock (flock on a
// lock file between processes).
#include "foundation/Lock.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <unistd.h>

namespace {

void SleepMilliseconds(long ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// CLockSemaphore

pthread_mutex_t* CLockSemaphore::CreateLockMutex(CMutexHolder** holder, const char* name)
{
    if (*holder)
        return (*holder)->mutex;
    CMutexHolder* h = static_cast<CMutexHolder*>(::operator new(sizeof(CMutexHolder)));
    memset(static_cast<void*>(h), 0, sizeof *h);
    h->mutex = &h->storage;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // The mutex stays in this process's heap, so the shared attribute links
    // nothing between processes; it only records that the lock is named.
    pthread_mutexattr_setpshared(&attr, (name && *name) ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
    pthread_mutex_init(h->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    *holder = h;
    return h->mutex;
}

void CLockSemaphore::DestroyLockMutex(CMutexHolder** holder)
{
    if (!*holder)
        return;
    pthread_mutex_destroy((*holder)->mutex);
    ::operator delete(*holder);
    *holder = nullptr;
}

CLockSemaphore::CLockSemaphore() : m_holder(nullptr)
{
    CreateLockMutex(&m_holder, m_name);
}

CLockSemaphore::CLockSemaphore(const char* name) : m_name(name), m_holder(nullptr)
{
    CreateLockMutex(&m_holder, m_name);
}

CLockSemaphore::CLockSemaphore(const CLockSemaphore& other) : m_name(other.m_name), m_holder(nullptr)
{
    CreateLockMutex(&m_holder, m_name);
}

CLockSemaphore::~CLockSemaphore()
{
    DestroyLockMutex(&m_holder);
}

int CLockSemaphore::Lock(int timeout)
{
    if (timeout == -1)
        return pthread_mutex_lock(CreateLockMutex(&m_holder, m_name)) == 0 ? 1 : 0;
    // n + 1 tries, each failed one followed by a 1 ms sleep: a waiting thread
    // never spins.
    unsigned n = static_cast<unsigned>(timeout);
    for (;;) {
        if (TryLock())
            return 1;
        SleepMilliseconds(1);
        if (n == 0)
            return 0;
        --n;
    }
}

int CLockSemaphore::TryLock()
{
    return pthread_mutex_trylock(CreateLockMutex(&m_holder, m_name)) == 0 ? 1 : 0;
}

int CLockSemaphore::Unlock()
{
    return pthread_mutex_unlock(CreateLockMutex(&m_holder, m_name)) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// CProcessFileLock

CProcessFileLock::CProcessFileLock() : m_depth(0) {}

CProcessFileLock::CProcessFileLock(const char* path) : m_path(path), m_depth(0) {}

CProcessFileLock::~CProcessFileLock()
{
    CloseFile();
}

int CProcessFileLock::SetPath(const char* path)
{
    if (m_depth > 0)
        return 0;
    m_path = path;
    return 1;
}

int CProcessFileLock::OpenFile()
{
    if (m_fd.IsOpen())
        return 1;
    if (m_path.IsEmpty()) {
        errno = EINVAL;
        return 0;
    }
    // O_CLOEXEC: child programs (gpg, mail, crontab) must not inherit and so
    // keep holding the lock. O_NOFOLLOW: a planted symlink cannot make us
    // create or lock some other file.
    int fd;
    do
        fd = open(m_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return 0;
    m_fd.Reset(fd);
    return 1;
}

void CProcessFileLock::CloseFile()
{
    // Closing the descriptor drops the flock.
    m_fd.Reset();
    m_depth = 0;
}

int CProcessFileLock::Lock(int timeoutMs)
{
    if (m_depth > 0) {
        ++m_depth;
        return 1;
    }
    if (!OpenFile())
        return 0;
    if (timeoutMs < 0) {
        int rc;
        do
            rc = flock(m_fd.Get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            int err = errno;
            CloseFile();
            errno = err;
            return 0;
        }
        m_depth = 1;
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (flock(m_fd.Get(), LOCK_EX | LOCK_NB) == 0) {
            m_depth = 1;
            return 1;
        }
        int err = errno;
        if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            CloseFile();
            errno = err;
            return 0;
        }
        SleepMilliseconds(2);
    }
}

int CProcessFileLock::Unlock()
{
    if (m_depth <= 0)
        return 0;
    if (--m_depth == 0) {
        flock(m_fd.Get(), LOCK_UN);
        CloseFile();
    }
    return 1;
}
