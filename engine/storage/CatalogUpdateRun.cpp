// The catalog update run of a set: brings the set's local catalogs up to date
// from its storage (CDirInfo::UpdateCatalogsFromStorage, declared with the
// set's folders in backupset/DirInfo.h; defined here because it opens the
// storage).
#include "backupset/DirInfo.h"
#include "backupset/StatusCallback.h"
#include "engine/storage/BackupStorage.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/TextIds.h"

int CDirInfo::UpdateCatalogsFromStorage(int onlyChanged, const void* userData, StatusCallback callback,
                                        KStringArray* failure)
{
    int registered = 0;
    if (userData != m_pUserData) {
        if (BeginRun(userData, callback, nullptr) != 1)
            return TXT_SET_BUSY;
        registered = 1;
    }

    int opened = 0;
    int result = 0;
    CBackupStorage* storage = m_StorageInfo.GetStorage();
    if (!storage || !storage->IsOpen()) {
        KStringArray errors;
        storage = m_StorageInfo.OpenStorage(errors);
        opened = storage != nullptr;
        if (!storage) {
            result = TXT_STORAGE_OPEN_FAILED;
            if (failure)
                failure->Append(errors);
        }
    }

    if (storage) {
        ReportProgress(this, STATUS_TEXT_ID, TXT_BACKUP_STATUS_LOADING_CATALOGS);
        ReportProgress(this, STATUS_STEP_PROGRESS, TXT_STATUS_UPDATING_CATALOGS);
        result = storage->UpdateCatalogs(onlyChanged);
        // A listing the server refused or stalled leaves the update with
        // nothing to fetch; only the storage can tell that from an empty one.
        KString text = storage->GetLastFailureText();
        if (failure && !text.IsEmpty())
            failure->Add(text);
    }

    if (opened)
        m_StorageInfo.CloseStorage();
    if (registered)
        EndRun();
    return result;
}

int CDirInfo::FetchCatalogFromStorage(const char* name)
{
    int opened = 0;
    CBackupStorage* storage = m_StorageInfo.GetStorage();
    if (!storage || !storage->IsOpen()) {
        KStringArray errors;
        storage = m_StorageInfo.OpenStorage(errors);
        opened = storage != nullptr;
    }
    int result = storage ? storage->FetchCatalog(name) : 0;
    if (opened)
        m_StorageInfo.CloseStorage();
    return result;
}
