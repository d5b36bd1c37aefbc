// The storage factory and the table of storage types that join it.
#include "engine/storage/StorageInfo.h"

#include <atomic>

#include "backupset/ConfDatabase.h"
#include "engine/storage/BackupStorage.h"
#include "engine/storage/StorageCopy.h"
#include "engine/storage/StorageDisk.h"

namespace {

// Chooses and creates the storage object for a description and manages its lifetime. Folder and
// mirror types are constructed directly; the others go through a table of creators indexed by type
// number, which registration fills. OpenStorage builds on that choice, and the description owns
// the resulting object until CloseStorage deletes it, so callers only borrow the pointer.
const int MAX_STORAGE_TYPE = 8;

// One slot more than the highest type number, so type 8 indexes the last slot. Slots start out
// null, which means not registered.
std::atomic<BackupStorageFactoryProc> g_storageFactories[MAX_STORAGE_TYPE + 1];
std::atomic<StorageNetworkStarterProc> g_networkStarter(nullptr);

// Also the bounds check for the table: callers must test it before indexing, since a type such as
// -1 or 9 would fall outside the array.
bool IsRegistrableType(int type)
{
    return type == STORAGE_TAPE || type == STORAGE_FTP || type == STORAGE_SMTP || type == STORAGE_SYSMAIL ||
           type == STORAGE_FTP_MIRROR;
}

CBackupStorage* CreateStorage(const CBackupStorageInfo& description, KStringArray& errors)
{
    int type = description.storageType;
    switch (type) {
    case STORAGE_DISK:
        return new CBackupStorageDisk(description);
    case STORAGE_MIRROR:
        return new CBackupStorageCopy(description);
    default:
        break;
    }
    BackupStorageFactoryProc create = IsRegistrableType(type) ? g_storageFactories[type].load() : nullptr;
    CBackupStorage* storage = create ? create(description) : nullptr;
    // A missing creator and a creator that returned null end in the same message.
    if (!storage) {
        KString text;
        text.Format("The storage type %d (%s) is not available in this program.", type,
                    GetBackupStorageTypeName(type));
        errors.Add(text);
    }
    return storage;
}

}  // namespace

int RegisterBackupStorageType(int type, BackupStorageFactoryProc create)
{
    if (!IsRegistrableType(type))
        return 0;
    g_storageFactories[type] = create;
    return 1;
}

int IsBackupStorageTypeAvailable(int type)
{
    if (type == STORAGE_DISK || type == STORAGE_MIRROR)
        return 1;
    return IsRegistrableType(type) && g_storageFactories[type].load() != nullptr;
}

const char* GetBackupStorageTypeName(int type)
{
    switch (type) {
    case STORAGE_NONE:
        return "no storage";
    case STORAGE_DISK:
        return "folder or disc";
    case STORAGE_TAPE:
        return "tape";
    case STORAGE_FTP:
        return "FTP server";
    case STORAGE_SMTP:
        return "mail through an SMTP server";
    case STORAGE_SYSMAIL:
        return "mail through the system mail program";
    case STORAGE_MIRROR:
        return "mirror copy in a folder";
    case STORAGE_FTP_MIRROR:
        return "mirror copy on an FTP server";
    default:
        return "unknown storage type";
    }
}

void RegisterStorageNetworkStarter(StorageNetworkStarterProc start)
{
    g_networkStarter = start;
}

int StartStorageNetwork()
{
    StorageNetworkStarterProc start = g_networkStarter.load();
    return start ? start() : 0;
}

// Example: home "/home/u", setting "/bk" and kind 1 give "/home/u/bk/vx"; with both parts empty
// the result is "/vx".
KString GetFtpRootFolder(const char* homeFolder, int kind)
{
    KString folder(homeFolder);
    folder += CVXConfDatabase::GetValue("CustomRootFTPFolder");
    if (kind == 1)
        kind = 2;
    if (folder.IsEmpty() || folder[folder.GetLength() - 1] != '/')
        folder += '/';
    if (kind == 2)
        folder += "vx";
    else if (kind == 3)
        folder += "oraback";
    return folder;
}

// ---- the factory half of CBackupStorageInfo ----

CBackupStorage* CBackupStorageInfo::OpenStorage(KStringArray& errors, KString* failure)
{
    if (failure)
        failure->Empty();
    // Checked before CloseStorage, so an unconfigured description leaves a storage opened earlier
    // untouched.
    if (!IsConfigured()) {
        errors.Add("Storage isn't configured to be opened.");
        return nullptr;
    }
    CloseStorage();
    CBackupStorage* storage = CreateStorage(*this, errors);
    if (!storage)
        return nullptr;
    // Stored before Open, so that CloseStorage can delete the object if opening fails.
    m_pCreatedStorage = storage;
    if (storage->Open(errors)) {
        // The result is ignored: a storage without hardware compression, such as a folder, still
        // opens.
        storage->SetHardwareCompression(isHardwareCompression);
        return storage;
    }
    // The text must be copied out before CloseStorage deletes the storage that holds it.
    if (failure)
        *failure = storage->GetLastFailureText();
    CloseStorage();
    return nullptr;
}

void CBackupStorageInfo::CloseStorage()
{
    CBackupStorage* storage = GetStorage();
    if (!storage)
        return;
    // Cleared first, so GetStorage returns null while the object is being closed and deleted.
    m_pCreatedStorage = nullptr;
    if (storage->IsOpen())
        storage->Close();
    delete storage;
}

CBackupStorage* CBackupStorageInfo::GetStorage() const
{
    return static_cast<CBackupStorage*>(m_pCreatedStorage);
}
