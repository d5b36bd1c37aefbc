// CBlowFish: the Blowfish block cipher (64-bit blocks, 16 rounds) with an ECB
// buffer interface; used by the Blowfish file provider and by the FTP special
// logon. CBlowFishProvider: the provider that writes the program's own
// Blowfish file format. MakeKeyFromPassphrase: the key derivation shared with
// the AES provider.
//
// An object serves one thread at a time; separate objects are independent.
//
// Block byte order: an 8-byte block is two 32-bit halves read little-endian
// (bytes 0-3 the left half, 4-7 the right half) and written back the same way.
// This differs from the big-endian order of the published test vectors and
// fixes the bytes of every Blowfish file the program has written.
#pragma once

#include "crypto/SecurityProvider.h"

#include <cstdint>

class CBlowFish {
public:
    CBlowFish();
    virtual ~CBlowFish();

    CBlowFish(const CBlowFish&) = delete;
    CBlowFish& operator=(const CBlowFish&) = delete;

    // Runs the Blowfish key schedule over length (>= 1) key bytes; key bytes
    // are taken big-endian, as in the published schedule.
    void Initialize(const char* key, int length);

    // One block in place.
    void EncipherBlock(uint32_t* left, uint32_t* right) const;
    void DecipherBlock(uint32_t* left, uint32_t* right) const;

    // n rounded up to a multiple of 8.
    static unsigned GetOutputLength(unsigned n);

    // Encrypts n bytes in ECB mode into out, which must hold
    // GetOutputLength(n) bytes; the bytes of the last block beyond n are
    // zeros before encryption. in and out may be the same buffer.
    // Returns GetOutputLength(n).
    unsigned Encode(const void* in, void* out, unsigned n) const;
    // Decrypts n bytes (a multiple of 8) in ECB mode; returns n. in and out
    // may be the same buffer.
    unsigned Decode(const void* in, void* out, unsigned n) const;

private:
    uint32_t F(uint32_t x) const;

    uint32_t m_P[18];
    uint32_t m_S[4 * 256];
};

// Key bytes from a passphrase: every 4-byte word is the CRC-32 (zlib, start 0)
// of the passphrase, little-endian, then the first min(n, length) bytes are
// overwritten by the passphrase itself. n is a multiple of 4; a null
// passphrase counts as empty. The caller releases the buffer with delete[].
unsigned char* MakeKeyFromPassphrase(const char* passphrase, unsigned n);

// Blowfish file format:
//   offset 0, 16 bytes: the check block, encrypted as two ECB blocks;
//   offset 16: the source in ECB, the last block zero-padded.
// No length field, salt or IV: decryption yields the source followed by
// 0 to 7 zero bytes.
class CBlowFishProvider : public CSecurityProvider {
public:
    CBlowFishProvider();
    ~CBlowFishProvider() override;

    // keyName is ignored; the key comes from the passphrase. 1 when target
    // was written whole; 0 after a failure (GetLastMessage says which), and
    // then target is as it was before: a file already standing there is
    // refused ("Can't open output file") and kept, and no part of a new one
    // is left.
    int EncryptFile(const char* source, const char* target, const char* keyName,
                    const char* passphrase) override;
    int DecryptFile(const char* source, const char* target, const char* keyName,
                    const char* passphrase) override;
    // Writes "blowfish"; returns 1.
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

private:
    int Process(const char* source, const char* target, const char* passphrase, bool encrypt);
};
