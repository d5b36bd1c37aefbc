// Where a backup set sends its archives: the storage type and the destination
// settings of every kind of storage (folder, mail, FTP, tape).
//
// CBackupStorageInfo is the persistent half of a set's storage: its fields are
// stored with the set's other keys (the "IncArchiveMI_" keys, "storageType",
// "cdFileName"). The engine adds the factory half (OpenStorage, CloseStorage,
// GetStorage), which is defined in engine/storage/, and derives its storage
// classes from this one, so every storage carries a copy of its description.
// Nothing here depends on the engine: the created storage is held through this
// base class and deleted through its virtual destructor.
//
// A description belongs to one set and is used by the thread that runs it.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CDirInfo;
class CBackupStorage;

// Storage type numbers.
enum : int {
    STORAGE_NONE = 0,         // archives stay where the set writes them
    STORAGE_DISK = 1,         // folder, or disc recorder with "CD:"
    STORAGE_TAPE = 2,         // local or network tape
    STORAGE_FTP = 3,
    STORAGE_SMTP = 5,         // mail through an SMTP server
    STORAGE_SYSMAIL = 6,      // mail through the system mail program
    STORAGE_MIRROR = 7,       // mirror copy in a folder
    STORAGE_FTP_MIRROR = 8,   // mirror copy on an FTP server
};

// One FTP connection: the FTP and FTP mirror storages' server settings.
struct CFTPConnectionInfo {
    KString Host;       // "ftp_sServerName"
    KString Account;    // not stored
    int Port = 21;      // "ftp_iPort"
    KString User;       // "ftp_UserName"
    KString Password;   // "ftp_Password"

    // 1 when host, user and password are set and the port is not 0.
    int IsValid() const;
    // Orders two connections by host, port, user, password and account, in
    // that order (texts byte by byte): -1, 0 or 1.
    int Compare(const CFTPConnectionInfo& other) const;
};

class CBackupStorageInfo {
public:
    // Type 1, empty texts, SMTP port 25, POP port 110, FTP port 21, tape
    // port 5370, hardware compression 1, no owning set, no storage.
    CBackupStorageInfo();
    // Deletes a storage created by OpenStorage and not closed yet.
    virtual ~CBackupStorageInfo();

    // Copies the settings and the owning set; never the created storage,
    // which stays with the description that made it.
    CBackupStorageInfo(const CBackupStorageInfo& other);
    CBackupStorageInfo& operator=(const CBackupStorageInfo& other);

    // Makes set the owning set and forgets the created storage without
    // closing it (used when a description is copied into a new set).
    void SetBackupSet(CDirInfo* set);
    CDirInfo* GetBackupSet() const { return m_pOwnerSet; }
    // Makes set the owning set; a created storage stays.
    void SetOwnerSet(CDirInfo* set) { m_pOwnerSet = set; }
    // Deletes a created storage that CloseStorage has not closed (the
    // storage's destructor closes it).
    void ReleaseCreatedStorage();

    // 1 when the settings of the type are complete: types 1 and 7 a folder
    // containing '/'; 2 a tape device; 3 and 8 a valid FTP connection; 5
    // recipients and an SMTP server; 6 a system-mail recipient; else 0.
    int IsConfigured() const;
    // Configured and type 3.
    int IsFtpConfigured() const;
    // Type is not 0.
    int HasStorageType() const { return storageType != STORAGE_NONE; }

    // Factory (defined in engine/storage/): creates the storage for the type
    // from this description, opens it and keeps it until CloseStorage; null
    // with texts in errors when that fails. failure (may be null) then gets
    // the storage's own account of what failed (its GetLastFailureText: a
    // server that refused or did not answer), empty when it names none, as
    // a disk folder or a drive without a medium does.
    CBackupStorage* OpenStorage(KStringArray& errors, KString* failure = nullptr);
    // Closes and deletes the created storage (defined in engine/storage/).
    void CloseStorage();
    // The created storage or null (defined in engine/storage/).
    CBackupStorage* GetStorage() const;

    // Settings, named after their keys in the set section.
    int storageType;
    KString secSernderName;
    KString secSenderPassword;
    KString cdFileName;
    int isHardwareCompression;
    KString SMTPServer;
    KString POPServer;
    int SMTPPort;
    int POPPort;
    KString eMailTo;
    KString POPName;
    KString POPPswd;
    CFTPConnectionInfo ftp;
    KString eMailSBTo;
    int flagsBT;
    KString TapeDeviceName;
    int TapeDeviceEraseBeforeBackup;
    KString TapeDeviceHost;
    int TapeDevicePort;
    KString TapeDevicePswd;

protected:
    // The set whose callback and log the storage uses; not owned.
    CDirInfo* m_pOwnerSet;
    // The storage made by OpenStorage (a CBackupStorage, which derives from
    // this class); owned.
    CBackupStorageInfo* m_pCreatedStorage;
};
