/*
 * Hands InitNetwork and CreateDiscRecorderLink to the engine as functions, without calling them
 * here, and runs the registration calls of the tape, mail and FTP storages.
 */
#include "transfer/TransferStartup.h"

#include "engine/storage/StorageInfo.h"
#include "transfer/mail/StorageMail.h"
#include "transfer/net/NetworkSocket.h"
#include "transfer/storages/TapeStorages.h"
#include "transfer/storages/DiscRecorderLink.h"
#include "transfer/storages/StorageFtp.h"

void RegisterTransferServices()
{
    RegisterStorageNetworkStarter(InitNetwork);
    RegisterTapeStorages();
    RegisterDiscRecorderFactory(CreateDiscRecorderLink);
    RegisterMailStorages();
    RegisterFtpStorages();
}
