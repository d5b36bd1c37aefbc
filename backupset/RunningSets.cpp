// Running sets and per-set locks.
#include "backupset/RunningSets.h"

#include <cerrno>
#include <cstring>

#include "backupset/Config.h"
#include "backupset/DirInfo.h"
#include "foundation/FileUtils.h"

namespace {

const char kGlobalLockName[] = "CorbrinBackupSetLock";

// Guards the running-set list and the list of set locks.
CLockSemaphore& GlobalLock()
{
    static CLockSemaphore lock(kGlobalLockName);
    return lock;
}

ClassLinkList2<CBackupSetProcessInfo>& RunningList()
{
    static ClassLinkList2<CBackupSetProcessInfo> list;
    return list;
}

CBackupSetLockArray& SetLocks()
{
    static CBackupSetLockArray locks;
    return locks;
}

// The lock file of a set lock in the data folder's "locks" folder. The name
// is encoded byte by byte (letters, digits, '_', '-' and '.' stay, the rest
// becomes %XX), so no set name can reach outside that folder; a very long
// name is cut and given a hash of the whole.
KString GetSetLockFilePath(const char* lockName)
{
    KString folder = GetDataFilePath("locks");
    if (!MakePath(folder))
        return KString();
    KString encoded;
    for (const unsigned char* p = (const unsigned char*)lockName; *p; ++p) {
        if (isalnum(*p) || *p == '_' || *p == '-' || *p == '.') {
            encoded += (char)*p;
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", *p);
            encoded += hex;
        }
    }
    if (encoded.GetLength() > 180) {
        uint32_t hash = 2166136261u;
        for (const unsigned char* p = (const unsigned char*)lockName; *p; ++p)
            hash = (hash ^ *p) * 16777619u;
        KString suffix;
        encoded = encoded.Left(160) + suffix.Format("-%08x", (unsigned)hash);
    }
    KString path;
    path.Format("%s/%s.lock", folder.GetText(), encoded.GetText());
    return path;
}

}  // namespace

CBackupSetLock::CBackupSetLock(const char* lockName, const char* lockFilePath)
    : CLockSemaphore(lockName), m_RunCount(0)
{
    if (lockFilePath && *lockFilePath)
        m_FileLock.SetPath(lockFilePath);
}

KString GetBackupSetLockName(const char* setName)
{
    KString name(setName ? setName : "");
    name.Replace('\\', '_');
    KString lockName;
    lockName.Format("%s_%s", kGlobalLockName, name.GetText());
    return lockName;
}

CBackupSetLock* CBackupSetLockArray::GetLock(const char* setName)
{
    KString lockName = GetBackupSetLockName(setName);
    CAutoLock guard(GlobalLock());
    for (CBackupSetLock* lock = GetFirst(); lock; lock = GetNext()) {
        if (strcmp(lock->GetName(), lockName) == 0)
            return lock;
    }
    CBackupSetLock* lock = new CBackupSetLock(lockName, nullptr);
    Add(lock);
    return lock;
}

int RegisterRunningSet(CDirInfo* set, int doRegister, const void* userData,
                       StatusCallback callback, CRestoreInfo* restoreInfo)
{
    if (!set)
        return 0;

    if (doRegister) {
        // One object holds one run: a second registration would end the
        // first one's run when it unregisters.
        if (set->m_pRunLock)
            return 2;
        CBackupSetLock* lock = SetLocks().GetLock(set->Desc);
        if (!lock)
            return 0;
        if (!lock->TryLock())
            return 2;
        if (lock->m_RunCount == 0) {
            // First run of this process: the set must not run in another
            // process either. The lock file follows the current data folder.
            KString path = GetSetLockFilePath(lock->GetName());
            if (path.IsEmpty() || !lock->m_FileLock.SetPath(path)) {
                lock->Unlock();
                return 0;
            }
            if (!lock->m_FileLock.TryLock()) {
                int busy = errno == EWOULDBLOCK || errno == EAGAIN;
                lock->Unlock();
                return busy ? 2 : 0;
            }
        }
        ++lock->m_RunCount;
        set->m_pRunLock = lock;

        CBackupSetProcessInfo* entry = new CBackupSetProcessInfo;
        entry->userData = userData;
        entry->set = set;
        entry->restoreInfo = restoreInfo;
        entry->reserved = 0;
        {
            CAutoLock guard(GlobalLock());
            RunningList().Add(entry);
        }
        set->m_pStatusCallback = callback;
        set->m_pUserData = userData;
        set->m_pRestoreInfo = restoreInfo;
        set->m_RunLog.Reset();
        return 1;
    }

    CBackupSetLock* lock = set->m_pRunLock;
    if (!lock)
        return 1;
    {
        // Only this set's entries go: another set's run with the same user
        // data stays registered.
        CAutoLock guard(GlobalLock());
        ClassLinkList2<CBackupSetProcessInfo>& list = RunningList();
        CBackupSetProcessInfo* entry = list.GetFirst();
        while (entry) {
            if (entry->set == set) {
                list.RemoveCurrent(1);
                entry = list.GetCurrent();
            } else {
                entry = list.GetNext();
            }
        }
    }
    if (--lock->m_RunCount == 0)
        lock->m_FileLock.Unlock();
    set->m_pRunLock = nullptr;
    lock->Unlock();
    set->m_pUserData = nullptr;
    set->m_pStatusCallback = nullptr;
    set->m_pRestoreInfo = nullptr;
    return 1;
}

int IsSetRunning(CDirInfo* set)
{
    return set && set->m_pUserData ? 1 : 0;
}

int GetRunningSetCount()
{
    CAutoLock guard(GlobalLock());
    return RunningList().GetCount();
}

CBackupSetProcessInfo* FindRunningSet(const void* id)
{
    CAutoLock guard(GlobalLock());
    ClassLinkList2<CBackupSetProcessInfo>& list = RunningList();
    for (CBackupSetProcessInfo* entry = list.GetFirst(); entry; entry = list.GetNext()) {
        if (entry->userData == id)
            return entry;
    }
    return nullptr;
}
