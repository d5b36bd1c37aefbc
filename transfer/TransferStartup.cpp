#include "transfer/TransferStartup.h"

#include "engine/storage/StorageInfo.h"
#include "transfer/mail/StorageMail.h"
#include "transfer/net/NetworkSocket.h"

void RegisterTransferServices()
{
    RegisterStorageNetworkStarter(InitNetwork);
    RegisterMailStorages();
}
