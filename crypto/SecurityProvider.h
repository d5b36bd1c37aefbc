// CSecurityProvider: the interface through which the rest of the program
// encrypts and decrypts whole files and manages encryption keys. A provider
// object is made for one call sequence (create, one or two operations,
// GetLastMessage, delete) and is used by one thread at a time; the engine
// serialises all encryption under its own lock.
//
// Implementations: CBlowFishProvider (crypto/BlowFish.h), CRijndaelProvider
// (crypto/Rijndael.h) and CGnuPG (crypto/GnuPG.h).
#pragma once

enum : int {
    // Size of each of the three texts every provider carries (NUL included).
    SECURITY_PROVIDER_TEXT_SIZE = 1024
};

class CSecurityProvider {
public:
    CSecurityProvider();
    virtual ~CSecurityProvider();

    CSecurityProvider(const CSecurityProvider&) = delete;
    CSecurityProvider& operator=(const CSecurityProvider&) = delete;

    // Encrypts the file at source into a new file at target. 1 on success;
    // 0 on failure, after which GetLastMessage says why.
    virtual int EncryptFile(const char* source, const char* target, const char* keyName,
                            const char* passphrase) = 0;
    // Reverses EncryptFile. 1 on success; 0 on failure (see GetLastMessage).
    virtual int DecryptFile(const char* source, const char* target, const char* keyName,
                            const char* passphrase) = 0;
    // Writes the provider's name into out (room for at least 9 characters).
    // 1 when the provider has a name, else 0.
    virtual int GetName(char* out) = 0;
    // Replaces *list by a newly allocated block of key names, each ended by a
    // NUL, the whole ended by an empty name. *list stays null when the keys
    // cannot be listed. The block goes back through FreeKeyList of the same
    // provider.
    virtual void GetKeyList(char** list) = 0;
    // Releases a block from GetKeyList and sets *list to null (null allowed).
    virtual void FreeKeyList(char** list) = 0;
    // Key management; 1 on success, 0 on failure. Only CGnuPG manages keys.
    virtual int GenerateKey(const char* name, const char* passphrase, int keyLength,
                            int subkeyLength) = 0;
    virtual int DeleteKey(const char* name) = 0;
    virtual int ExportKey(const char* name, const char* path, int withSecret) = 0;
    virtual int ImportKey(const char* path) = 0;
    // The outcome of the most recent operation, lines separated by line feeds.
    virtual const char* GetLastMessage() = 0;

    // Stores text (cut to 1023 characters) as the last message.
    void SetLastMessage(const char* text);

    // The last message of the Blowfish and AES providers.
    char m_LastMessage[SECURITY_PROVIDER_TEXT_SIZE];
    // Key-ring paths. CGnuPG's constructor fills them; the provider factory
    // may replace both right after construction, before any operation.
    char m_PublicKeyRing[SECURITY_PROVIDER_TEXT_SIZE];
    char m_SecretKeyRing[SECURITY_PROVIDER_TEXT_SIZE];
};

// Makes the provider a name asks for, compared without regard to case:
// "BLOWFISH" gives CBlowFishProvider, "AES" CRijndaelProvider, and "GNUPG",
// any other name, an empty name or null give CGnuPG. Owned by the caller,
// who deletes it after use. The configuration's CreateSecurityProvider
// builds on this and may then point the key rings at a shared folder.
CSecurityProvider* NewSecurityProvider(const char* name);

// Copies text into a provider text of SECURITY_PROVIDER_TEXT_SIZE bytes,
// cut to fit and always NUL-terminated.
void CopyProviderText(char* target, const char* text);
