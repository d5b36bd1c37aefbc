// Data-file paths, single configuration values and the encryption provider.
#include "backupset/Config.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/SetDatabase.h"
#include "crypto/SecurityProvider.h"
#include "foundation/FileUtils.h"

CLockSemaphore g_EncryptionLock("CorbrinEncryptionLock");

namespace {

const char kDataFolderName[] = "Pellarin";

// HOME, or the home folder of the user's passwd entry when HOME is not set.
KString GetHomeFolder()
{
    // A HOME that is set but empty counts as not set.
    const char* home = getenv("HOME");
    if (home && *home)
        return KString(home);
    // getpwuid_r puts the entry's texts into this buffer, so it must outlive their use. A result
    // of 0 with found still null means the user has no entry, and the current folder is used.
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return KString(found->pw_dir);
    return GetCurrentFolder();
}

}  // namespace

KString GetDataFilePath(const char* name)
{
    KString path;
    // With HOME "/home/u", the name "a/b/lng.dat" gives "/home/u/Pellarin/lng.dat".
    path.Format("%s/%s/%s", GetHomeFolder().GetText(), kDataFolderName, GetFileNamePart(name ? name : ""));
    MakeFolderOfPath(path);
    return path;
}

KString GetProgramFolderFilePath(const char* name)
{
    return GetProgramFolderPath(name);
}

int GetMaxVersionHistoryLength()
{
    // A list of its own for each read leaves the global list untouched. The second GetValue reads
    // "lng.dat" afresh, so it can find a value where the first read failed.
    CVXConfDatabase::CHashList first;
    int length = KStrToInt(CVXConfDatabase::GetValue(&first, "MaxVersionHistoryLength"));
    if (length != 0)
        return length;
    CVXConfDatabase::CHashList second;
    return KStrToInt(CVXConfDatabase::GetValue(&second, "MaxVersionHistoryLength"));
}

KString GetNetworkAdminConsoleDatabasePath()
{
    return CVXConfDatabase::GetValue(g_ConfigDatabase, "NetworkAdminConsoleDatabasePath");
}

CSecurityProvider* CreateSecurityProvider(const char* name)
{
    CSecurityProvider* provider = NewSecurityProvider(name ? name : "");
    if (!provider)
        return nullptr;
    // Without both a custom store and a folder setting, the provider keeps the key rings it was
    // made with.
    if (IsCustomSetStorePath()) {
        KString folder = GetNetworkAdminConsoleDatabasePath();
        if (!folder.IsEmpty()) {
            folder.AddTrailingSlash();
            KString publicRing = folder + "pubring";
            KString secretRing = folder + "secring";
            // A key-ring path cut to fit would name another file: such a
            // folder leaves the provider's own key rings in place.
            if (secretRing.GetLength() < SECURITY_PROVIDER_TEXT_SIZE &&
                publicRing.GetLength() < SECURITY_PROVIDER_TEXT_SIZE) {
                CopyProviderText(provider->m_PublicKeyRing, publicRing);
                CopyProviderText(provider->m_SecretKeyRing, secretRing);
            }
        }
    }
    return provider;
}

int GetEncryptionKeyList(KStringArray& out)
{
    CSecurityProvider* provider = CreateSecurityProvider(nullptr);
    if (!provider)
        return 0;
    // The old names go only once there is a provider, so without one the result is 0 and out is
    // unchanged.
    out.RemoveAll();
    char* list = nullptr;
    provider->GetKeyList(&list);
    if (list) {
        // The names follow one another, each with its ending zero, and an empty name ends the
        // list: "A\0B\0\0" gives A and B.
        for (const char* name = list; *name; name += strlen(name) + 1)
            out.Add(name);
    }
    // The provider that made the list frees it, so this comes before the delete.
    provider->FreeKeyList(&list);
    delete provider;
    out.Sort(1);
    return out.GetSize();
}
