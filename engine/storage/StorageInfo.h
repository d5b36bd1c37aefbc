// The factory half of a set's storage description.
//
// CBackupStorageInfo (backupset/StorageDescription.h) holds a set's storage
// settings; its OpenStorage, CloseStorage and GetStorage are defined here:
// OpenStorage creates the CBackupStorage of the description's type, opens it
// (storage lock, then the storage's own open) and keeps it until
// CloseStorage.
//
// The factory itself creates the disk folder storage (type 1) and the mirror
// copy storage (type 7). The other storages (tape 2, FTP 3, SMTP mail 5,
// system mail 6, FTP mirror 8) live in other libraries and join at start-up
// through RegisterBackupStorageType; until one has joined, opening a storage
// of its type fails with a message naming the type. The same holds for the
// network layer that those storages need before they store a file
// (RegisterStorageNetworkStarter).
//
// Threads: registration happens at start-up, before any storage is opened;
// the factory is used by the thread that runs a set.
#pragma once

#include "backupset/StorageDescription.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CBackupStorage;

// Creates the storage object of a description (not opened): constructed
// from the description, whose fields it copies. For type 2 the creator
// chooses the network tape (tape host set) or the local tape itself.
typedef CBackupStorage* (*BackupStorageFactoryProc)(const CBackupStorageInfo& description);

// Makes a storage type known to the factory (a later call replaces an
// earlier one; null removes it). 1, or 0 for the types the factory makes
// itself (1, 7) and for numbers that are no storage type.
int RegisterBackupStorageType(int type, BackupStorageFactoryProc create);
// 1 when the factory can create storages of the type.
int IsBackupStorageTypeAvailable(int type);
// The name of a storage type for messages ("FTP server", ...).
const char* GetBackupStorageTypeName(int type);

// Starts the network layer; non-zero on success.
typedef int (*StorageNetworkStarterProc)();
void RegisterStorageNetworkStarter(StorageNetworkStarterProc start);
// Runs the registered starter; 0 when none is registered or it fails.
int StartStorageNetwork();

// Root folder of a set on an FTP server: the client's home folder, then the
// setting "CustomRootFTPFolder", a '/' when missing, then "vx" for kind 1 and
// 2, "oraback" for kind 3, nothing for others. The FTP storages pass their
// client's home folder (CFTPclient::GetHomeFolder).
KString GetFtpRootFolder(const char* homeFolder, int kind);
