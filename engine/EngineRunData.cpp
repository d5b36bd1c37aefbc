// The engine's run data on a backup set.
#include "engine/EngineRunData.h"

#include <mutex>

#include "engine/FileSecurity.h"
#include "engine/ZipFile.h"

CEngineRunData::CEngineRunData() : selection(nullptr), deletedNames(1), securityManager(nullptr) {}

CEngineRunData::~CEngineRunData()
{
    delete securityManager;
}

void CEngineRunData::OnResetRunState(CDirInfo& set)
{
    dropList.RemoveAll(1);
    deletedNames.RemoveAll();
    files.RemoveAll();
    selection = nullptr;
    delete securityManager;
    // Nulled because the destructor deletes this pointer too; a stale one would be freed twice.
    securityManager = nullptr;
    // No set is attached here; ResetBackedFilesList does that.
    backedFiles.Reset(nullptr);
    lastRunStart = 0;
    fileListPending.clear();
    fileListFailed = false;
    filesLeftOut = false;
    tree.Close();
}

CEngineRunData& GetEngineRunData(CDirInfo& set)
{
    // Made once per set; the lock only guards against two first uses at once.
    static std::mutex makeLock;
    std::lock_guard<std::mutex> hold(makeLock);
    // The cast gives null both when the set has no data yet and when it holds another
    // CDirInfoRunData type; such an object is deleted and replaced.
    CEngineRunData* data = dynamic_cast<CEngineRunData*>(set.m_pEngineRunData);
    if (!data) {
        delete set.m_pEngineRunData;
        data = new CEngineRunData;
        set.m_pEngineRunData = data;
    }
    return *data;
}

void ResetBackedFilesList(CDirInfo& set)
{
    GetEngineRunData(set).backedFiles.Reset(&set);
}

void AddDeletedName(CQuickStringSearcher& deletedNames, const char* path)
{
    if (!path || !*path || deletedNames.Find(path))
        return;
    deletedNames.AddCopy(path, (void*)DELETED_NAME_ENTRY);
    // "/home/a" is stored as the entry and "home/a" as its alias; a path without a leading slash
    // gets no alias, and "/" alone leaves nothing to add.
    const char* bare = SkipLeadingSlash(path);
    if (bare != path && *bare && !deletedNames.Find(bare))
        deletedNames.AddCopy(bare, (void*)DELETED_NAME_ALIAS);
}
