// Running sets and per-set locks.
//
// A backup, restore or catalog update of one set must not run twice at once.
// Every such run registers its set first (CDirInfo::BeginRun) and unregisters
// it at the end (CDirInfo::EndRun). Registration takes the set's own lock
// without waiting: a recursive in-process lock, one per set name, kept in the
// global CBackupSetLockArray, and beside it an flock on a lock file in the
// data folder, so a set that another process runs shows as busy too. The run
// is recorded in the global running-set list, guarded by the global lock
// "CorbrinBackupSetLock". A lock taken by a run belongs to that run and is
// released only by it.
//
// All functions may be called from any thread.
#pragma once

#include <cstdint>

#include "backupset/StatusCallback.h"
#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/Lock.h"

class CDirInfo;
class CRestoreInfo;

// One entry of the running-set list.
class CBackupSetProcessInfo {
public:
    const void* userData;       // the caller's user data, also the run's identifier
    CDirInfo* set;
    CRestoreInfo* restoreInfo;  // null for a backup or a catalog update
    intptr_t reserved;          // 0
};

// The lock of one set name: the in-process lock and the process file lock,
// held together by the runs of this process.
class CBackupSetLock : public CLockSemaphore {
public:
    CBackupSetLock(const char* lockName, const char* lockFilePath);
    ~CBackupSetLock() override {}

    CProcessFileLock m_FileLock;  // no path when the set name cannot name a file
    int m_RunCount;               // runs of this process holding the lock (guarded by the lock itself)
};

class CBackupSetLockArray : public ClassLinkList2<CBackupSetLock> {
public:
    // The lock of setName (made on first use; locks stay until exit).
    CBackupSetLock* GetLock(const char* setName);
};

// "CorbrinBackupSetLock_<name>", every '\\' of the name turned into '_'.
KString GetBackupSetLockName(const char* setName);

// The body of CDirInfo::BeginRun (doRegister 1) and CDirInfo::EndRun (0).
int RegisterRunningSet(CDirInfo* set, int doRegister, const void* userData,
                       StatusCallback callback, CRestoreInfo* restoreInfo);

// 1 when set is not null and a job's user data is attached to it.
int IsSetRunning(CDirInfo* set);
// Number of entries of the running-set list.
int GetRunningSetCount();
// The entry whose user data equals id, or null. The entry is valid only
// while its run lasts.
CBackupSetProcessInfo* FindRunningSet(const void* id);
