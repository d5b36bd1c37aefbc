// Locks.
//
// CLockSemaphore: the program's one in-process lock, a recursive mutex with an
// optional name. Global locks are objects of static lifetime; per-set and
// per-storage locks live in lists of named locks. A name joins nothing by
// itself: two objects with the same name are two independent locks; only a
// list that hands out one object per name makes a name mean one lock. Any
// thread may use a lock; the thread that holds it may take it again.
//
// CProcessFileLock: an exclusive flock on a lock file, so that two processes
// sharing the per-user data folder (a cron run next to the GUI) never rewrite
// one file or run one set at once. It is taken beside (after) the in-process
// CLockSemaphore of the same resource; an object is used by one thread at a
// time.
//
// CAutoLock: holds a CLockSemaphore for the lifetime of a scope.
#pragma once

#include "foundation/FdOwner.h"
#include "foundation/KString.h"

#include <pthread.h>

class CLockSemaphore {
public:
    // Unnamed lock (private recursive mutex).
    CLockSemaphore();
    // Named lock; the name is kept for look-ups and GetName.
    explicit CLockSemaphore(const char* name);
    // A copy is a new, unlocked lock of the same name (a mutex cannot be copied).
    CLockSemaphore(const CLockSemaphore& other);
    // Does not unlock a held mutex; a lock must be free when it goes.
    virtual ~CLockSemaphore();
    // Copies nothing: an object that is assigned keeps its own lock, name and state.
    CLockSemaphore& operator=(const CLockSemaphore&) { return *this; }

    // timeout -1: blocks until the lock is held. Any other n >= 0: n + 1
    // tries with a 1 ms sleep after each failed one. 1 when held, else 0.
    int Lock(int timeout = -1);
    // One try; 1 when acquired (also by the thread already holding it).
    int TryLock();
    // Removes one level of holding; 1 on success.
    int Unlock();
    const char* GetName() const { return m_name; }

private:
    // The mutex lives in a heap block together with a pointer to it.
    struct CMutexHolder {
        pthread_mutex_t* mutex;
        pthread_mutex_t storage;
    };
    static pthread_mutex_t* CreateLockMutex(CMutexHolder** holder, const char* name);
    static void DestroyLockMutex(CMutexHolder** holder);

    KString m_name;
    CMutexHolder* m_holder;
};

class CAutoLock {
public:
    explicit CAutoLock(CLockSemaphore& lock) : m_lock(lock) { m_lock.Lock(-1); }
    ~CAutoLock() { m_lock.Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CLockSemaphore& m_lock;
};

class CProcessFileLock {
public:
    CProcessFileLock();
    // path: the lock file (created with mode 0600 when missing, never deleted).
    explicit CProcessFileLock(const char* path);
    // Releases a held lock.
    ~CProcessFileLock();
    CProcessFileLock(const CProcessFileLock&) = delete;
    CProcessFileLock& operator=(const CProcessFileLock&) = delete;

    // Sets the lock file; refused (0) while the lock is held.
    int SetPath(const char* path);
    const char* GetPath() const { return m_path; }

    // timeoutMs -1: waits until the lock is held. Otherwise tries until
    // timeoutMs milliseconds have passed (0: one try), sleeping between tries.
    // Taking a lock this object already holds adds one level. 1 when held,
    // 0 when not (busy, or the lock file cannot be opened: errno tells).
    int Lock(int timeoutMs = -1);
    int TryLock() { return Lock(0); }
    // Removes one level; the flock goes with the last one. 1 on success,
    // 0 when the lock was not held.
    int Unlock();
    bool IsLocked() const { return m_depth > 0; }

private:
    int OpenFile();
    void CloseFile();

    KString m_path;
    CFd m_fd;  // open while the lock is held or being taken
    int m_depth;
};
