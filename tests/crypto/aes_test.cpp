// AES block cipher and the AES file provider.
#include "crypto/BlowFish.h"
#include "crypto/Rijndael.h"

#include "support/TestEnv.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

using namespace testenv;

namespace {

// Each pair of digits becomes one byte, so "2b7e" gives 0x2b and 0x7e. An odd digit at the end is
// dropped.
std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The pointer refers to the string's own storage, so the string must outlive its use and stay
// unchanged.
const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

TEST(AesCipher, Fips197ExampleVectors)
{
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
        // The round count follows from the key length: 16 bytes give 10 rounds, 24 give 12 and 32
        // give 14.
        int rounds;
    };
    const Vector vectors[] = {
        // Appendix B (cipher example) and Appendix C (the three key sizes).
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32", 10},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089", 14},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.key);
        std::string key = FromHex(v.key), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
        // Each direction needs its own context, because a schedule set for one is refused by the
        // other.
        CAesContext enc, dec;
        ASSERT_EQ(1, AesSetEncryptKey(Bytes(key), static_cast<unsigned>(key.size()), &enc));
        ASSERT_EQ(1, AesSetDecryptKey(Bytes(key), static_cast<unsigned>(key.size()), &dec));
        EXPECT_EQ(v.rounds, enc.rounds);
        EXPECT_EQ(AES_KEY_STATE_ENCRYPT, enc.keyState);
        EXPECT_EQ(AES_KEY_STATE_DECRYPT, dec.keyState);

        unsigned char block[16];
        ASSERT_EQ(1, AesEncryptBlock(Bytes(plain), block, &enc));
        EXPECT_EQ(cipher, std::string(reinterpret_cast<char*>(block), 16));
        // In place, backwards.
        ASSERT_EQ(1, AesDecryptBlock(block, block, &dec));
        EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(block), 16));
    }
}

TEST(AesCipher, RefusesBadKeysAndTheWrongSchedule)
{
    unsigned char key[32] = {0};
    CAesContext ctx;
    // 20 is a multiple of four but still no AES key size. 33 is longer than the key array, so the
    // length must be refused before the key is read.
    for (unsigned length : {0u, 15u, 20u, 33u}) {
        EXPECT_EQ(0, AesSetEncryptKey(key, length, &ctx)) << length;
        // The context starts uninitialised, so on the first pass this zero can only come from the
        // refused call itself.
        EXPECT_EQ(0, ctx.rounds);
        EXPECT_EQ(0, AesSetDecryptKey(key, length, &ctx)) << length;
    }
    unsigned char in[16] = {1}, out[16];
    // The fill pattern lets the loop at the end show that neither refused call wrote a single
    // output byte.
    memset(out, 0xAB, sizeof(out));
    ASSERT_EQ(1, AesSetDecryptKey(key, 32, &ctx));
    EXPECT_EQ(0, AesEncryptBlock(in, out, &ctx));
    ASSERT_EQ(1, AesSetEncryptKey(key, 32, &ctx));
    EXPECT_EQ(0, AesDecryptBlock(in, out, &ctx));
    for (unsigned char c : out)
        EXPECT_EQ(0xAB, c);
}

class AesProviderTest : public SandboxTest {
protected:
    // Each call uses a new provider, so no state passes from one call to the next. The message is
    // copied into m_Message because the provider is gone once the helper returns.
    int Encrypt(const std::string& src, const std::string& target, const char* passphrase)
    {
        CRijndaelProvider provider;
        int rc = provider.EncryptFile(src.c_str(), target.c_str(), "ignored", passphrase);
        m_Message = provider.GetLastMessage();
        return rc;
    }
    int Decrypt(const std::string& src, const std::string& target, const char* passphrase)
    {
        CRijndaelProvider provider;
        int rc = provider.DecryptFile(src.c_str(), target.c_str(), "ignored", passphrase);
        m_Message = provider.GetLastMessage();
        return rc;
    }
    std::string m_Message;
};

TEST_F(AesProviderTest, RoundTripsOfEverySize)
{
    const size_t sizes[] = {0, 1, 15, 16, 17, 31, 32, 33, 4095, 4096, 65536 + 5, 5 * 1024 * 1024 + 9};
    std::string src = ScratchPath("src"), enc = ScratchPath("src.aes"), out = ScratchPath("out");
    // The three paths are reused for every size, so from the second pass on both calls must also
    // replace a target that already exists.
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 11);
        WriteFile(src, data);
        ASSERT_EQ(1, Encrypt(src, enc, "the passphrase")) << m_Message;
        EXPECT_EQ("", m_Message);
        EXPECT_EQ(size + 32, ReadFile(enc).size());
        ASSERT_EQ(1, Decrypt(enc, out, "the passphrase")) << m_Message;
        EXPECT_EQ("", m_Message);
        EXPECT_TRUE(ReadFile(out) == data);
    }
}

// Source and passphrase are the same for both files, so the IV is what makes them differ.
// Comparing the rest as well shows that the IV really enters the encryption and is not merely
// stored.
TEST_F(AesProviderTest, EveryFileHasItsOwnIv)
{
    std::string src = ScratchPath("src"), a = ScratchPath("a"), b = ScratchPath("b");
    WriteFile(src, RandomBytes(1000, 5));
    ASSERT_EQ(1, Encrypt(src, a, "p"));
    ASSERT_EQ(1, Encrypt(src, b, "p"));
    std::string fa = ReadFile(a), fb = ReadFile(b);
    EXPECT_NE(fa.substr(0, 16), fb.substr(0, 16));
    EXPECT_NE(fa.substr(16), fb.substr(16));

    unsigned char r1[16] = {0}, r2[16] = {0};
    // This overload fills a buffer and returns 1, unlike the one above that returns a string. Both
    // buffers start as zeros, so calls that wrote nothing would fail the memcmp.
    EXPECT_EQ(1, RandomBytes(r1, 16));
    EXPECT_EQ(1, RandomBytes(r2, 16));
    EXPECT_NE(0, memcmp(r1, r2, 16));
}

TEST_F(AesProviderTest, FailuresKeepAnExistingTarget)
{
    std::string src = ScratchPath("src"), enc = ScratchPath("src.aes"), target = ScratchPath("target");
    WriteFile(src, RandomBytes(100, 9));
    ASSERT_EQ(1, Encrypt(src, enc, "right"));
    std::string good = ReadFile(enc);

    struct Case {
        const char* name;
        std::string content;
        const char* passphrase;
        const char* message;
    };
    // An encrypted empty source takes 32 bytes, 16 of IV and 16 of check block, so 31 is the
    // longest file that is too short to be valid.
    const Case cases[] = {
        {"wrong passphrase", good, "wrong", "Wrong password"},
        {"shorter than IV and check block", good.substr(0, 31), "right", "Incorrect input file"},
        {"empty file", "", "right", "Incorrect input file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = ScratchPath("bad");
        WriteFile(bad, c.content);
        // The target is written anew for each case, so a failed decryption that touched it is
        // caught in that case and not hidden by an earlier one.
        WriteFile(target, "precious");
        EXPECT_EQ(0, Decrypt(bad, target, c.passphrase));
        EXPECT_EQ(c.message, m_Message);
        EXPECT_EQ("precious", ReadFile(target));
        EXPECT_FALSE(Exists(ScratchPath("never")));
    }

    // A wrong passphrase creates nothing either.
    EXPECT_EQ(0, Decrypt(enc, ScratchPath("never"), "wrong"));
    EXPECT_FALSE(Exists(ScratchPath("never")));

    WriteFile(target, "precious");
    EXPECT_EQ(0, Encrypt(ScratchPath("missing"), target, "p"));
    EXPECT_EQ("Cannot open input file", m_Message);
    EXPECT_EQ("precious", ReadFile(target));
    EXPECT_EQ(0, Decrypt(ScratchPath("missing"), target, "p"));
    EXPECT_EQ("Cannot open input file", m_Message);

    // The source is readable here, so the missing folder is what makes the call fail, and the
    // message must name the output side.
    EXPECT_EQ(0, Encrypt(src, ScratchPath("no/such/folder/x"), "p"));
    EXPECT_EQ("Cannot open output file", m_Message);

    // Success after a failure empties the message; nothing else is left in
    // the folder but what the test wrote.
    CRijndaelProvider provider;
    // One provider serves both calls, since the point is that a later success clears the message
    // of an earlier failure. The file was encrypted with "ignored" as third argument and opens
    // with nullptr, so that argument plays no part in the key.
    EXPECT_EQ(0, provider.DecryptFile(enc.c_str(), target.c_str(), nullptr, "wrong"));
    EXPECT_STREQ("Wrong password", provider.GetLastMessage());
    EXPECT_EQ(1, provider.DecryptFile(enc.c_str(), target.c_str(), nullptr, "right"));
    EXPECT_STREQ("", provider.GetLastMessage());
    std::string listing;
    // The -A option lists hidden names too, so a temporary file left behind by any of the failed
    // calls would break the exact match.
    testenv::Run("ls -A " + Quote(Scratch()), &listing);
    EXPECT_EQ("bad\nsrc\nsrc.aes\ntarget\n", listing);
}

TEST_F(AesProviderTest, SeventeenBytesStealFromTheLastBlock)
{
    // Check block + 17 bytes = two whole blocks and one byte: the file is
    // IV, C0, Y' (the stolen final block) and the first byte of Y.
    std::string src = ScratchPath("src"), enc = ScratchPath("enc");
    WriteFile(src, std::string(17, 'x'));
    ASSERT_EQ(1, Encrypt(src, enc, "p"));
    std::string file = ReadFile(enc);
    // 16 bytes of IV, 16 of check block and 17 of data make 49. C0 starts at offset 16, Y' at 32,
    // and the one kept byte of Y is at 48.
    ASSERT_EQ(49u, file.size());

    unsigned char* key = MakeKeyFromPassphrase("p", 32);
    CAesContext dec;
    ASSERT_EQ(1, AesSetDecryptKey(key, 32, &dec));
    delete[] key;
    // Recover Y from Y' and the stolen byte, then the source's first block.
    unsigned char d[16], y[16];
    // Y' was made from the last source byte, filled up with 15 zeros and XORed with Y. Decrypting
    // it therefore gives Y itself in bytes 1 to 15, and 'x' XOR the first byte of Y in byte 0.
    AesDecryptBlock(reinterpret_cast<const unsigned char*>(file.data()) + 32, d, &dec);
    y[0] = static_cast<unsigned char>(file[48]);
    memcpy(y + 1, d + 1, 15);
    EXPECT_EQ('x', static_cast<char>(d[0] ^ y[0]));
    unsigned char p[16];
    // CBC chained the first 16 source bytes with C0 before encrypting them to Y, so XOR with the
    // file's bytes 16 to 31 brings back sixteen 'x'.
    AesDecryptBlock(y, p, &dec);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ('x', static_cast<char>(p[i] ^ static_cast<unsigned char>(file[16 + i])));
}
