/*
 * Registers one creator for both tape kinds, deferring the choice until a storage is created.
 */
#include "transfer/storages/TapeStorages.h"

#include "engine/storage/StorageInfo.h"
#include "transfer/storages/NetworkTape.h"
#include "transfer/storages/BackupStorageASPITape.h"

namespace {

CBackupStorage* CreateTapeStorage(const CBackupStorageInfo& description)
{
    // Only emptiness is tested, so a mistyped host still selects the network class.
    if (!description.TapeDeviceHost.IsEmpty())
        return new CBackupStorageNetworkTape(description);
    return new CBackupStorageASPITape(description);
}

}  // namespace

void RegisterTapeStorages()
{
    RegisterBackupStorageType(2, CreateTapeStorage);
}
