// Blowfish cipher, key derivation and the Blowfish file provider.
#include "crypto/BlowFish.h"

#include "support/TestEnv.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

using namespace testenv;

namespace {

const std::string kCheckBlock("\x6E\x1D\xC4\x93\x0B\x58\xF7\x2A\xE2\xB6\x37\x41\x9C\x05\xD8\x7F", 16);

std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string ToHex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The published vectors are big-endian; the cipher reads little-endian
// halves. Reversing each 4-byte word converts between the two.
std::string SwapWords(std::string bytes)
{
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::swap(bytes[i], bytes[i + 3]);
        std::swap(bytes[i + 1], bytes[i + 2]);
    }
    return bytes;
}

std::string KeyFor(const char* passphrase, unsigned n)
{
    unsigned char* key = MakeKeyFromPassphrase(passphrase, n);
    std::string out(reinterpret_cast<char*>(key), n);
    delete[] key;
    return out;
}

}  // namespace

TEST(BlowFishCipher, PublishedVectors)
{
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Vector vectors[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.key);
        std::string key = FromHex(v.key);
        CBlowFish bf;
        bf.Initialize(key.data(), static_cast<int>(key.size()));

        // Block halves as numbers: independent of byte order.
        std::string plain = FromHex(v.plain), cipher = FromHex(v.cipher);
        auto word = [](const std::string& s, int at) {
            return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
                   (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
        };
        uint32_t l = word(plain, 0), r = word(plain, 4);
        bf.EncipherBlock(&l, &r);
        EXPECT_EQ(word(cipher, 0), l);
        EXPECT_EQ(word(cipher, 4), r);
        bf.DecipherBlock(&l, &r);
        EXPECT_EQ(word(plain, 0), l);
        EXPECT_EQ(word(plain, 4), r);

        // The buffer interface with the program's word order.
        std::string buffer = SwapWords(plain);
        EXPECT_EQ(8u, bf.Encode(&buffer[0], &buffer[0], 8));
        EXPECT_EQ(v.cipher, ToHex(SwapWords(buffer)));
        EXPECT_EQ(8u, bf.Decode(&buffer[0], &buffer[0], 8));
        EXPECT_EQ(v.plain, ToHex(SwapWords(buffer)));
    }
}

TEST(BlowFishCipher, EncodePadsTheLastBlockWithZeros)
{
    CBlowFish bf;
    bf.Initialize("key bytes", 9);
    const std::string input = "thirteen byte";
    std::string separate(16, '\xEE');
    EXPECT_EQ(16u, bf.Encode(input.data(), &separate[0], 13));

    std::string padded = input + std::string(3, '\0');
    std::string inPlace = padded;
    bf.Encode(&inPlace[0], &inPlace[0], 16);
    EXPECT_EQ(inPlace, separate);

    bf.Decode(&separate[0], &separate[0], 16);
    EXPECT_EQ(padded, separate);

    EXPECT_EQ(0u, CBlowFish::GetOutputLength(0));
    EXPECT_EQ(8u, CBlowFish::GetOutputLength(1));
    EXPECT_EQ(8u, CBlowFish::GetOutputLength(8));
    EXPECT_EQ(16u, CBlowFish::GetOutputLength(9));
}

TEST(BlowFishKey, MadeFromThePassphraseAndItsCrc)
{
    EXPECT_EQ(std::string(16, '\0'), KeyFor("", 16));
    EXPECT_EQ(std::string(16, '\0'), KeyFor(nullptr, 16));

    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("hello"), 5));
    std::string crcWord;
    for (int i = 0; i < 4; ++i)
        crcWord += static_cast<char>((crc >> (8 * i)) & 0xFF);
    std::string expected = "hello" + (crcWord + crcWord + crcWord + crcWord).substr(5);
    EXPECT_EQ(expected, KeyFor("hello", 16));

    // Only the first n characters count.
    EXPECT_EQ(KeyFor("0123456789abcdefXYZ", 16), KeyFor("0123456789abcdef-other", 16));
    EXPECT_EQ("0123456789abcdef", KeyFor("0123456789abcdefXYZ", 16));
    EXPECT_NE(KeyFor("0123456789abcdefXYZ", 32), KeyFor("0123456789abcdef-other", 32));
}

class BlowFishProviderTest : public SandboxTest {
protected:
    std::string Encrypt(const std::string& data, const char* passphrase, std::string* file = nullptr)
    {
        std::string src = ScratchPath("src"), enc = ScratchPath("src.pgp");
        WriteFile(src, data);
        unlink(enc.c_str());
        CBlowFishProvider provider;
        EXPECT_EQ(1, provider.EncryptFile(src.c_str(), enc.c_str(), "ignored", passphrase))
            << provider.GetLastMessage();
        EXPECT_STREQ("", provider.GetLastMessage());
        if (file)
            *file = enc;
        return ReadFile(enc);
    }
};

TEST_F(BlowFishProviderTest, RoundTripsKeepTheZeroPadding)
{
    const size_t sizes[] = {0, 1, 10, 15, 16, 17, 4095, 4096, 5 * 1024 * 1024 + 3};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 1);
        std::string enc;
        std::string encrypted = Encrypt(data, "pass word", &enc);
        size_t padded = (size + 7) / 8 * 8;
        EXPECT_EQ(16 + padded, encrypted.size());

        std::string out = ScratchPath("out");
        unlink(out.c_str());
        CBlowFishProvider provider;
        ASSERT_EQ(1, provider.DecryptFile(enc.c_str(), out.c_str(), nullptr, "pass word"))
            << provider.GetLastMessage();
        EXPECT_STREQ("", provider.GetLastMessage());
        EXPECT_TRUE(ReadFile(out) == data + std::string(padded - size, '\0'));
    }
    // Same passphrase, same source: the same file (the format has no IV).
    EXPECT_EQ(Encrypt("repeatable", "p"), Encrypt("repeatable", "p"));
}

TEST_F(BlowFishProviderTest, FileMatchesOpenSslBlowfishEcb)
{
    std::string data = RandomBytes(200003, 7);
    std::string encrypted = Encrypt(data, "correct horse");
    std::string swapped = ScratchPath("swapped");
    WriteFile(swapped, SwapWords(encrypted));

    std::string key = ToHex(KeyFor("correct horse", 16));
    std::string plain = ScratchPath("plain");
    std::string command = "openssl enc -d -bf-ecb -nopad -provider legacy -provider default -K " + key +
                          " -in " + Quote(swapped) + " -out " + Quote(plain) + " 2>&1";
    std::string output;
    ASSERT_EQ(0, testenv::Run(command, &output)) << output;
    std::string expected = kCheckBlock + data + std::string(5, '\0');
    EXPECT_TRUE(SwapWords(ReadFile(plain)) == expected);
}

TEST_F(BlowFishProviderTest, FailuresReportAndLeaveNoTarget)
{
    std::string good = Encrypt(RandomBytes(100, 3), "right");
    struct Case {
        const char* name;
        std::string content;  // of the source
        const char* passphrase;
        const char* message;
    };
    const Case cases[] = {
        {"wrong passphrase", good, "wrong", "Wrong password"},
        {"shorter than the check block", good.substr(0, 15), "right", "Can't read data from input file"},
        {"not whole blocks", good.substr(0, good.size() - 3), "right", "Incorrect input file"},
        {"check block only, wrong key", good.substr(0, 16), "wrong", "Wrong password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = ScratchPath("bad.pgp"), out = ScratchPath("bad.out");
        WriteFile(src, c.content);
        CBlowFishProvider provider;
        EXPECT_EQ(0, provider.DecryptFile(src.c_str(), out.c_str(), nullptr, c.passphrase));
        EXPECT_STREQ(c.message, provider.GetLastMessage());
        EXPECT_FALSE(Exists(out));
    }

    CBlowFishProvider provider;
    std::string missing = ScratchPath("missing"), out = ScratchPath("never");
    EXPECT_EQ(0, provider.EncryptFile(missing.c_str(), out.c_str(), nullptr, "x"));
    EXPECT_STREQ("Can't open input file", provider.GetLastMessage());
    EXPECT_FALSE(Exists(out));

    // A check block alone is a valid encrypted empty file.
    std::string empty = ScratchPath("empty.pgp");
    WriteFile(empty, good.substr(0, 16));
    EXPECT_EQ(1, provider.DecryptFile(empty.c_str(), out.c_str(), nullptr, "right"));
    EXPECT_STREQ("", provider.GetLastMessage());
    EXPECT_EQ("", ReadFile(out));
}

TEST_F(BlowFishProviderTest, ExistingTargetIsRefusedAndKept)
{
    // The target is created exclusively: a file in the way is reported and
    // left as it was, whichever direction refused it; once it is gone the
    // same name works.
    std::string encrypted = Encrypt("data", "p");
    std::string src = ScratchPath("src"), target = ScratchPath("target");
    std::string sealed = ScratchPath("sealed.pgp");
    WriteFile(sealed, encrypted);
    struct Case {
        const char* name;
        bool encrypt;
        const std::string* source;
    };
    for (const Case& c : {Case{"encrypt", true, &src}, Case{"decrypt", false, &sealed}}) {
        SCOPED_TRACE(c.name);
        WriteFile(target, "precious");
        CBlowFishProvider provider;
        int result = c.encrypt ? provider.EncryptFile(c.source->c_str(), target.c_str(), nullptr, "p")
                               : provider.DecryptFile(c.source->c_str(), target.c_str(), nullptr, "p");
        EXPECT_EQ(0, result);
        EXPECT_STREQ("Can't open output file", provider.GetLastMessage());
        EXPECT_EQ("precious", ReadFile(target));
        // A failure for another reason keeps it too.
        EXPECT_EQ(0, provider.DecryptFile(sealed.c_str(), target.c_str(), nullptr, "wrong"));
        EXPECT_EQ("precious", ReadFile(target));
        EXPECT_EQ("sealed.pgp\nsrc\nsrc.pgp\ntarget\n", testenv::ListFolder(Scratch())) << "no temporary file is left";
    }
    ASSERT_EQ(0, unlink(target.c_str()));
    CBlowFishProvider provider;
    EXPECT_EQ(1, provider.EncryptFile(src.c_str(), target.c_str(), nullptr, "p"));
    EXPECT_STREQ("", provider.GetLastMessage());

    // Never over the source itself.
    EXPECT_EQ(0, provider.EncryptFile(src.c_str(), src.c_str(), nullptr, "p"));
    EXPECT_EQ("data", ReadFile(src));
}
