#include "transfer/TransferStartup.h"

#include "engine/storage/StorageInfo.h"
#include "transfer/net/NetworkSocket.h"
#include "transfer/storages/DiscRecorderLink.h"

void RegisterTransferServices()
{
    RegisterStorageNetworkStarter(InitNetwork);
    RegisterDiscRecorderFactory(CreateDiscRecorderLink);
}
