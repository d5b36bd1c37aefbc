// The two storages that deliver by mail and can only store:
// CBackupStorageSmtp (storage type 5) sends each stored file as the
// attachment of a mail through an SMTP server (after a POP3 logon when a POP
// server is set); CBackupStorageSysMail (type 6) hands the message text to
// the system mail program (setting "UNIX_MAIL_PATH", else "mail"), started
// with an argument vector: program -s subject address.
//
// For both, PutFile's storage name is the mail's subject and the message
// text its body. Nothing can be listed, fetched or deleted.
//
// Threads: as every storage; each PutFile makes its own SMTP client.
#pragma once

#include <cstdint>

#include "engine/storage/BackupStorage.h"

class CBackupStorageMail : public CBackupStorage {
public:
    explicit CBackupStorageMail(const CBackupStorageInfo& description) : CBackupStorage(description) {}
    int DoOpen(KStringArray&) override { return 1; }
    void DoClose() override {}
    int IsOpen() override { return 1; }
    int GetFoundFile(const char* localPath, KStringArray& errors) override;
    int FindFirst(int) override { return 0; }
    int FindNext(CDiskFileInfo&, StorageCancelProc, void*) override { return 0; }
    int IsSequential() override { return 0; }
    int GetWriteAttempts() override { return 1; }
    int CanChangeMedium() override { return 0; }
    int SetHardwareCompression(int) override { return 0; }
    int GetHardwareCompression() override { return 0; }
    uint64_t GetPartSize() override { return 0; }
    int GetFreeSpace(uint64_t*) override { return 0; }
};

class CBackupStorageSmtp : public CBackupStorageMail {
public:
    explicit CBackupStorageSmtp(const CBackupStorageInfo& description) : CBackupStorageMail(description) {}
    int PutFile(const char* localPath, const char* storageName, const char* messageText,
                KStringArray& errors) override;
    int NeedsNetwork() override { return 1; }
    KString GetTargetText() override;
};

class CBackupStorageSysMail : public CBackupStorageMail {
public:
    explicit CBackupStorageSysMail(const CBackupStorageInfo& description) : CBackupStorageMail(description) {}
    int PutFile(const char* localPath, const char* storageName, const char* messageText,
                KStringArray& errors) override;
    int NeedsNetwork() override { return 0; }
    KString GetTargetText() override;
};

// Registers the types 5 and 6 with the storage factory.
void RegisterMailStorages();
