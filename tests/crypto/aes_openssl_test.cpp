// The AES file format checked against OpenSSL: AES-256-CBC for data that ends
// on a whole block, AES-256-CBC-CTS in its CS2 form for any other length.
// Files made by OpenSSL must decrypt through the provider, and the other way
// round.
#include "crypto/BlowFish.h"
#include "crypto/Rijndael.h"

#include "support/TestEnv.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

using namespace testenv;

namespace {

// The provider encrypts this block ahead of the data, so both tests prepend it before OpenSSL's
// output can match. It also gives an empty source a 16-byte message, the least that stealing can
// work on.
const std::string kCheckBlock("\x3A\x90\xE4\x26\xC1\x7D\x54\x08\xAF\x62\x13\xDE\x85\x4B\xF9\xC0", 16);

// The caller owns the array from MakeKeyFromPassphrase and frees it with delete[]. The bytes are
// copied with an explicit length because a key may hold zero bytes.
std::string PassphraseKey(const char* passphrase)
{
    unsigned char* key = MakeKeyFromPassphrase(passphrase, 32);
    std::string out(reinterpret_cast<char*>(key), 32);
    delete[] key;
    return out;
}

// plain must be at least 16 bytes (it always starts with the check block).
std::string OpenSslCipher(bool encrypt, const std::string& key, const std::string& iv, const std::string& data)
{
    // The check block counts here: 16 bytes of data make 32 and take plain CBC, 17 make 33 and
    // need stealing.
    bool whole = data.size() % 16 == 0;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, whole ? "AES-256-CBC" : "AES-256-CBC-CTS", nullptr);
    EXPECT_NE(nullptr, cipher);
    // EXPECT_NE records the failure but does not stop, so this return keeps a null cipher out of
    // the calls below.
    if (!cipher)
        return std::string();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    char mode[] = "CS2";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
                           OSSL_PARAM_construct_end()};
    EXPECT_EQ(1, EVP_CipherInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0,
                                    whole ? nullptr : params));
    // With padding on, CBC would add a block to whole-block data, 32 bytes becoming 48, and the
    // sizes would no longer match the provider's.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(data.size() + 32, '\0');
    int n = 0, m = 0;
    // CTS needs the whole message in one update.
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &m));
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

class AesOpenSslTest : public SandboxTest {};

// With the check block in front, 0, 16, 32 and 4096 end on a whole block, and the other sizes go
// through stealing.
const size_t kSizes[] = {0, 1, 15, 16, 17, 31, 32, 33, 4095, 4096, 65536 + 7, 3 * 1024 * 1024 + 5};

}  // namespace

TEST_F(AesOpenSslTest, ProviderFilesAreCbcWithCs2Stealing)
{
    const std::string key = PassphraseKey("open sesame");
    std::string src = ScratchPath("src"), enc = ScratchPath("enc");
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        std::string data = RandomBytes(size, static_cast<uint32_t>(size) * 3 + 1);
        WriteFile(src, data);
        CRijndaelProvider provider;
        ASSERT_EQ(1, provider.EncryptFile(src.c_str(), enc.c_str(), nullptr, "open sesame"))
            << provider.GetLastMessage();
        std::string file = ReadFile(enc);
        // The 32 extra bytes are the IV and the encrypted check block; stealing adds none, so 17
        // bytes of data give a file of 49.
        ASSERT_EQ(size + 32, file.size());
        // The provider picks the IV itself, so OpenSSL has to be given the one stored at the head
        // of the file.
        std::string iv = file.substr(0, 16);
        // A plain comparison keeps megabytes of binary data out of a failure message.
        EXPECT_TRUE(file.substr(16) == OpenSslCipher(true, key, iv, kCheckBlock + data));
    }
}

TEST_F(AesOpenSslTest, OpenSslFilesDecryptThroughTheProvider)
{
    const std::string key = PassphraseKey("another one");
    std::string enc = ScratchPath("enc"), out = ScratchPath("out");
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 77);
        std::string iv = RandomBytes(16, static_cast<uint32_t>(size) + 78);
        WriteFile(enc, iv + OpenSslCipher(true, key, iv, kCheckBlock + data));
        CRijndaelProvider provider;
        ASSERT_EQ(1, provider.DecryptFile(enc.c_str(), out.c_str(), nullptr, "another one"))
            << provider.GetLastMessage();
        EXPECT_TRUE(ReadFile(out) == data);
    }
}
