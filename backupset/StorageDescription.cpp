// The persistent half of a set's storage description.
#include "backupset/StorageDescription.h"

#include <cstring>

// Account may stay empty, but an empty password or port 0 makes the connection invalid. Only the
// fields are looked at; no connection is tried.
int CFTPConnectionInfo::IsValid() const
{
    return !Host.IsEmpty() && !User.IsEmpty() && !Password.IsEmpty() && Port != 0;
}

namespace {

int CompareTexts(const KString& a, const KString& b)
{
    // strcmp promises only the sign of its result, so it is folded to -1, 0 or 1. The order is by
    // bytes and case-sensitive.
    int order = strcmp(a.GetText(), b.GetText());
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

// The first differing field decides: the same host with ports 21 and 2121 gives -1, whatever the
// users are. 0 means that all five fields are equal.
int CFTPConnectionInfo::Compare(const CFTPConnectionInfo& other) const
{
    if (int order = CompareTexts(Host, other.Host))
        return order;
    if (Port != other.Port)
        return Port < other.Port ? -1 : 1;
    if (int order = CompareTexts(User, other.User))
        return order;
    if (int order = CompareTexts(Password, other.Password))
        return order;
    return CompareTexts(Account, other.Account);
}

CBackupStorageInfo::CBackupStorageInfo()
    : storageType(STORAGE_DISK),
      isHardwareCompression(1),
      SMTPPort(25),
      POPPort(110),
      flagsBT(0),
      TapeDeviceEraseBeforeBackup(0),
      TapeDevicePort(5370),
      m_pOwnerSet(nullptr),
      m_pCreatedStorage(nullptr)
{
}

CBackupStorageInfo::~CBackupStorageInfo()
{
    ReleaseCreatedStorage();
}

// The copy shares the owner set but starts without a created storage, since two objects holding
// that pointer would both delete it.
CBackupStorageInfo::CBackupStorageInfo(const CBackupStorageInfo& other)
    : m_pOwnerSet(other.m_pOwnerSet), m_pCreatedStorage(nullptr)
{
    *this = other;
}

// Owner set and created storage stay those of the target. The copy constructor relies on this list
// too, so a new setting has to be added here.
CBackupStorageInfo& CBackupStorageInfo::operator=(const CBackupStorageInfo& other)
{
    if (this == &other)
        return *this;
    storageType = other.storageType;
    secSernderName = other.secSernderName;
    secSenderPassword = other.secSenderPassword;
    cdFileName = other.cdFileName;
    isHardwareCompression = other.isHardwareCompression;
    SMTPServer = other.SMTPServer;
    POPServer = other.POPServer;
    SMTPPort = other.SMTPPort;
    POPPort = other.POPPort;
    eMailTo = other.eMailTo;
    POPName = other.POPName;
    POPPswd = other.POPPswd;
    ftp = other.ftp;
    eMailSBTo = other.eMailSBTo;
    flagsBT = other.flagsBT;
    TapeDeviceName = other.TapeDeviceName;
    TapeDeviceEraseBeforeBackup = other.TapeDeviceEraseBeforeBackup;
    TapeDeviceHost = other.TapeDeviceHost;
    TapeDevicePort = other.TapeDevicePort;
    TapeDevicePswd = other.TapeDevicePswd;
    return *this;
}

void CBackupStorageInfo::SetBackupSet(CDirInfo* set)
{
    m_pOwnerSet = set;
    m_pCreatedStorage = nullptr;
}

void CBackupStorageInfo::ReleaseCreatedStorage()
{
    CBackupStorageInfo* storage = m_pCreatedStorage;
    // Cleared before the delete, so a repeated call finds null and does nothing.
    m_pCreatedStorage = nullptr;
    delete storage;
}

int CBackupStorageInfo::IsConfigured() const
{
    switch (storageType) {
    case STORAGE_DISK:
    case STORAGE_MIRROR:
        // A slash at index 0 counts: "/mnt/a" passes, a bare "a" does not.
        return cdFileName.Find('/') >= 0;
    case STORAGE_TAPE:
        return !TapeDeviceName.IsEmpty();
    case STORAGE_FTP:
    case STORAGE_FTP_MIRROR:
        return ftp.IsValid();
    case STORAGE_SMTP:
        return !eMailTo.IsEmpty() && !SMTPServer.IsEmpty();
    case STORAGE_SYSMAIL:
        return !eMailSBTo.IsEmpty();
    default:
        return 0;
    }
}

int CBackupStorageInfo::IsFtpConfigured() const
{
    // An FTP mirror gives 0 here even when its connection is valid.
    return storageType == STORAGE_FTP && IsConfigured();
}
