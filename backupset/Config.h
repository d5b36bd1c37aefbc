// Where the program's data files lie, single configuration values, and the
// choice of the encryption provider.
//
// Plain functions; any thread may call them.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/Lock.h"

class CSecurityProvider;

// "CorbrinEncryptionLock": held by the engine while it uses a provider, so
// encryption runs for one file at a time across all sets.
extern CLockSemaphore g_EncryptionLock;

// $HOME/Pellarin/<file-name part of name>; any folder part of name is
// dropped. The data folder is created (mode 0700) when missing. Without HOME
// the home folder of the user's passwd entry is used.
KString GetDataFilePath(const char* name);

// The program's own folder followed by name ("oem.ini", "dbglng").
KString GetProgramFolderFilePath(const char* name);

// The setting "MaxVersionHistoryLength" as a number (read twice when the
// first read gives 0).
int GetMaxVersionHistoryLength();

// The setting "NetworkAdminConsoleDatabasePath"; empty when not set.
KString GetNetworkAdminConsoleDatabasePath();

// A new provider, owned by the caller: "BLOWFISH" -> Blowfish, "AES" -> AES,
// anything else (null, empty, "GNUPG") -> GnuPG; names compared without case.
// With a custom set store and "NetworkAdminConsoleDatabasePath" set, the
// provider's key rings are that folder's "pubring" and "secring".
CSecurityProvider* CreateSecurityProvider(const char* name);

// The key names the default provider knows, sorted; returns their count.
int GetEncryptionKeyList(KStringArray& out);
