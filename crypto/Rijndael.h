// The AES block cipher (FIPS-197, 32-bit table form, separate encryption and
// decryption key schedules), the random source for initialisation vectors,
// and CRijndaelProvider, the provider that writes the program's AES file
// format. A context or provider serves one thread at a time.
#pragma once

#include "crypto/SecurityProvider.h"

#include <cstdint>

enum : int {
    AES_KEY_STATE_ENCRYPT = 17,  // the context holds an encryption schedule
    AES_KEY_STATE_DECRYPT = 18   // the context holds a decryption schedule
};

struct CAesContext {
    uint32_t roundKeys[64];  // room for the 60 words of a 14-round schedule
    int rounds;              // 10, 12 or 14; 0 after a rejected key length
    int keyState;            // AES_KEY_STATE_*, 0 when no schedule is loaded
};

// Load the encryption / decryption schedule for a key of 16, 24 or 32 bytes:
// 1 on success; any other length sets rounds to 0 and returns 0.
int AesSetEncryptKey(const unsigned char* key, unsigned length, CAesContext* ctx);
int AesSetDecryptKey(const unsigned char* key, unsigned length, CAesContext* ctx);

// One 16-byte block; in and out may be the same buffer. 0 (out untouched)
// when the context does not hold the matching schedule.
int AesEncryptBlock(const unsigned char in[16], unsigned char out[16], const CAesContext* ctx);
int AesDecryptBlock(const unsigned char in[16], unsigned char out[16], const CAesContext* ctx);

// Fills n bytes from the operating system's random source (nothing for n of
// 0 or less). 1 on success, 0 when the source cannot be read.
int RandomBytes(unsigned char* buffer, int n);

// AES file format for a source of n bytes (any n, 0 included):
//   offset 0, 16 bytes: the IV, fresh random bytes per file;
//   offset 16, 16 + n bytes: the check block followed by the source,
//   encrypted with AES-256 in CBC mode from the IV, a partial last block
//   handled by ciphertext stealing in the CBC-CS2 form (the last two
//   ciphertext blocks swapped, the partial one cut to its length; nothing is
//   swapped when the data ends on a whole block).
// The file is exactly 32 bytes longer than the source. The key is
// MakeKeyFromPassphrase(passphrase, 32).
class CRijndaelProvider : public CSecurityProvider {
public:
    CRijndaelProvider();
    ~CRijndaelProvider() override;

    // keyName is ignored; the key comes from the passphrase. The target is
    // replaced only when the whole operation succeeded: a failure (a wrong
    // password included) leaves an existing target as it was.
    int EncryptFile(const char* source, const char* target, const char* keyName,
                    const char* passphrase) override;
    int DecryptFile(const char* source, const char* target, const char* keyName,
                    const char* passphrase) override;
    // Writes "Rijndael"; returns 1.
    int GetName(char* out) override;
    // A list of one name: the GetName text.
    void GetKeyList(char** list) override;
    void FreeKeyList(char** list) override;
    // Key management does not apply: these return 0 and do nothing.
    int GenerateKey(const char* name, const char* passphrase, int keyLength,
                    int subkeyLength) override;
    int DeleteKey(const char* name) override;
    int ExportKey(const char* name, const char* path, int withSecret) override;
    int ImportKey(const char* path) override;
    const char* GetLastMessage() override;
};
