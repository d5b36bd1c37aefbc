#include "transfer/storages/TapeStorages.h"

#include "engine/storage/StorageInfo.h"
#include "transfer/storages/BackupStorageASPITape.h"

namespace {

CBackupStorage* CreateTapeStorage(const CBackupStorageInfo& description)
{
    // The network tape client joins here once the network layer exists;
    // until then a set that names a tape host cannot be opened.
    if (!description.TapeDeviceHost.IsEmpty())
        return nullptr;
    return new CBackupStorageASPITape(description);
}

}  // namespace

void RegisterTapeStorages()
{
    RegisterBackupStorageType(2, CreateTapeStorage);
}
