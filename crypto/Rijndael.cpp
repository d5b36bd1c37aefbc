/*
 * Implements AES on 16-byte blocks and, on top of it, whole-file encryption in CBC mode with
 * ciphertext stealing. The lookup tables are built at compile time; AesSetEncryptKey or
 * AesSetDecryptKey turns a key into round keys and marks the context, and the block functions
 * refuse a context without the matching mark. EncryptFile writes the IV, then pulls check block
 * and source through CPlainSource; DecryptFile pushes what it decrypts into CPlainSink, which
 * opens the output only after the check block matched. Both wipe the key schedule at the end,
 * whatever the outcome.
 */
#include "crypto/Rijndael.h"

#include "crypto/BlowFish.h"
#include "foundation/ByteOrder.h"
#include "foundation/DurableFile.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/random.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Tables of the AES round function, computed at compile time from the
// definitions: the S-box (multiplicative inverse in GF(2^8) followed by the
// affine map), its inverse, and the four 32-bit tables that combine SubBytes
// with MixColumns (encryption) or InvSubBytes with InvMixColumns (decryption).
// A state column is one word, row 0 in the most significant byte.

constexpr uint8_t GfMul(uint8_t a, uint8_t b)
{
    // Shift-and-add multiplication: a is doubled once per bit of b and added (XOR) for each bit
    // that is set.
    uint8_t result = 0;
    while (b) {
        if (b & 1)
            result ^= a;
        // When doubling pushes a bit out of the byte, 0x1B folds it back in: GfMul(0x80, 2) gives
        // 0x1B, not 0.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return result;
}

constexpr uint8_t GfInverse(uint8_t a)
{
    // a^254 is the inverse of a (and 0 for 0).
    uint8_t result = 1;
    uint8_t power = a;
    // 254 is binary 11111110, so the loop multiplies a^2, a^4 and so on up to a^128; since a^255
    // is 1 for a nonzero a, the product is the inverse.
    unsigned e = 254;
    while (e) {
        if (e & 1)
            result = GfMul(result, power);
        power = GfMul(power, power);
        e >>= 1;
    }
    return a ? result : 0;
}

constexpr uint8_t Rotl8(uint8_t x, int n)
{
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

struct AesTables {
    uint8_t sbox[256];
    uint8_t inverseSbox[256];
    uint32_t te[4][256];
    uint32_t td[4][256];
};

constexpr uint32_t Ror32(uint32_t x, int n)
{
    // Without the test for 0, the second shift would be by 32, which is undefined and would stop
    // the compile-time table build.
    return n == 0 ? x : (x >> n) | (x << (32 - n));
}

constexpr AesTables MakeTables()
{
    AesTables t{};
    // This pass must finish before the next one starts, because inverseSbox is filled in the order
    // of the S-box values, not by index. For example, x = 0 has inverse 0, so sbox[0] is 0x63 and
    // inverseSbox[0x63] is 0.
    for (int x = 0; x < 256; ++x) {
        uint8_t inv = GfInverse(static_cast<uint8_t>(x));
        uint8_t s = static_cast<uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^
                                         Rotl8(inv, 4) ^ 0x63);
        t.sbox[x] = s;
        t.inverseSbox[s] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
        uint8_t s = t.sbox[x];
        // One S-box output times the MixColumns factors 2, 1, 1, 3, row 0 on top. For x = 0, s is
        // 0x63 and the word is 0xC66363A5.
        uint32_t e = (static_cast<uint32_t>(GfMul(s, 2)) << 24) | (static_cast<uint32_t>(s) << 16) |
                     (static_cast<uint32_t>(s) << 8) | GfMul(s, 3);
        uint8_t i = t.inverseSbox[x];
        uint32_t d = (static_cast<uint32_t>(GfMul(i, 14)) << 24) |
                     (static_cast<uint32_t>(GfMul(i, 9)) << 16) |
                     (static_cast<uint32_t>(GfMul(i, 13)) << 8) | GfMul(i, 11);
        // Table k serves row k: its entry is that of table 0 rotated right by k bytes, so a round
        // needs only lookups and XORs.
        for (int k = 0; k < 4; ++k) {
            t.te[k][x] = Ror32(e, 8 * k);
            t.td[k][x] = Ror32(d, 8 * k);
        }
    }
    return t;
}

constexpr AesTables kTables = MakeTables();

inline uint32_t SubWord(uint32_t w)
{
    return (static_cast<uint32_t>(kTables.sbox[w >> 24]) << 24) |
           (static_cast<uint32_t>(kTables.sbox[(w >> 16) & 0xFF]) << 16) |
           (static_cast<uint32_t>(kTables.sbox[(w >> 8) & 0xFF]) << 8) | kTables.sbox[w & 0xFF];
}

// Expands the cipher key into 4 * (rounds + 1) words (FIPS-197 5.2).
int ExpandKey(const unsigned char* key, unsigned length, CAesContext* ctx)
{
    // Clearing everything first means a rejected key leaves rounds and keyState at 0, so both
    // block functions refuse the context even if it held a schedule before.
    memset(ctx, 0, sizeof(*ctx));
    if (!key || (length != 16 && length != 24 && length != 32))
        return 0;
    // A 16-byte key gives nk 4, 10 rounds and 44 words; 24 bytes give 6, 12 and 52; 32 bytes give
    // 8, 14 and 60, which fits roundKeys.
    const int nk = static_cast<int>(length / 4);
    ctx->rounds = nk + 6;
    const int total = 4 * (ctx->rounds + 1);
    uint32_t* w = ctx->roundKeys;
    for (int i = 0; i < nk; ++i)
        w[i] = GetBigEndian32(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            // The first word of each key-length group is rotated by a byte, substituted and XORed
            // with the round constant in row 0.
            temp = SubWord((temp << 8) | (temp >> 24)) ^ (static_cast<uint32_t>(rcon) << 24);
            // Doubled in the field rather than as a number: a 16-byte key needs ten constants, and
            // after 0x80 come 0x1B and 0x36.
            rcon = GfMul(rcon, 2);
        } else if (nk > 6 && i % nk == 4) {
            // Only 32-byte keys get this extra substitution, halfway through each group of eight
            // words.
            temp = SubWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    return 1;
}

}  // namespace

int AesSetEncryptKey(const unsigned char* key, unsigned length, CAesContext* ctx)
{
    if (!ctx)
        return 0;
    if (!ExpandKey(key, length, ctx))
        return 0;
    ctx->keyState = AES_KEY_STATE_ENCRYPT;
    return 1;
}

int AesSetDecryptKey(const unsigned char* key, unsigned length, CAesContext* ctx)
{
    if (!ctx)
        return 0;
    if (!ExpandKey(key, length, ctx))
        return 0;
    // Schedule of the equivalent inverse cipher (FIPS-197 5.3.5): the round
    // keys in reverse order, InvMixColumns applied to all but the outer two.
    const int rounds = ctx->rounds;
    uint32_t* w = ctx->roundKeys;
    // Swaps groups of four words from both ends, keeping the order inside a group. With 14 rounds,
    // words 0-3 trade places with 56-59, and the middle group 28-31 stays where it is.
    for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; ++k) {
            uint32_t t = w[i + k];
            w[i + k] = w[j + k];
            w[j + k] = t;
        }
    }
    // The td tables start with the inverse S-box, so looking up through sbox first cancels it and
    // leaves InvMixColumns alone. The first and last four words are skipped because they are XORed
    // in outside the table rounds.
    for (int i = 4; i < 4 * rounds; ++i) {
        uint32_t x = w[i];
        w[i] = kTables.td[0][kTables.sbox[x >> 24]] ^ kTables.td[1][kTables.sbox[(x >> 16) & 0xFF]] ^
               kTables.td[2][kTables.sbox[(x >> 8) & 0xFF]] ^ kTables.td[3][kTables.sbox[x & 0xFF]];
    }
    ctx->keyState = AES_KEY_STATE_DECRYPT;
    return 1;
}

int AesEncryptBlock(const unsigned char in[16], unsigned char out[16], const CAesContext* ctx)
{
    if (!ctx || ctx->keyState != AES_KEY_STATE_ENCRYPT || ctx->rounds == 0)
        return 0;
    const uint32_t* rk = ctx->roundKeys;
    const auto& te = kTables.te;
    uint32_t s0 = GetBigEndian32(in) ^ rk[0], s1 = GetBigEndian32(in + 4) ^ rk[1];
    uint32_t s2 = GetBigEndian32(in + 8) ^ rk[2], s3 = GetBigEndian32(in + 12) ^ rk[3];
    for (int round = 1; round < ctx->rounds; ++round) {
        rk += 4;
        // ShiftRows is done by the choice of columns: t0 takes row 0 from s0, row 1 from s1, row 2
        // from s2 and row 3 from s3. The results need their own variables, since each new column
        // reads all four old ones.
        uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xFF] ^ te[2][(s2 >> 8) & 0xFF] ^ te[3][s3 & 0xFF] ^ rk[0];
        uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xFF] ^ te[2][(s3 >> 8) & 0xFF] ^ te[3][s0 & 0xFF] ^ rk[1];
        uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xFF] ^ te[2][(s0 >> 8) & 0xFF] ^ te[3][s1 & 0xFF] ^ rk[2];
        uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xFF] ^ te[2][(s1 >> 8) & 0xFF] ^ te[3][s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round has no MixColumns, so it uses the plain S-box. The loop above ran rounds - 1
    // times, which leaves rk at the final four words.
    const uint8_t* sb = kTables.sbox;
    auto last = [sb](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((static_cast<uint32_t>(sb[a >> 24]) << 24) | (static_cast<uint32_t>(sb[(b >> 16) & 0xFF]) << 16) |
                (static_cast<uint32_t>(sb[(c >> 8) & 0xFF]) << 8) | sb[d & 0xFF]) ^ k;
    };
    uint32_t o0 = last(s0, s1, s2, s3, rk[0]);
    uint32_t o1 = last(s1, s2, s3, s0, rk[1]);
    uint32_t o2 = last(s2, s3, s0, s1, rk[2]);
    uint32_t o3 = last(s3, s0, s1, s2, rk[3]);
    PutBigEndian32(out, o0);
    PutBigEndian32(out + 4, o1);
    PutBigEndian32(out + 8, o2);
    PutBigEndian32(out + 12, o3);
    return 1;
}

int AesDecryptBlock(const unsigned char in[16], unsigned char out[16], const CAesContext* ctx)
{
    if (!ctx || ctx->keyState != AES_KEY_STATE_DECRYPT || ctx->rounds == 0)
        return 0;
    const uint32_t* rk = ctx->roundKeys;
    const auto& td = kTables.td;
    uint32_t s0 = GetBigEndian32(in) ^ rk[0], s1 = GetBigEndian32(in + 4) ^ rk[1];
    uint32_t s2 = GetBigEndian32(in + 8) ^ rk[2], s3 = GetBigEndian32(in + 12) ^ rk[3];
    for (int round = 1; round < ctx->rounds; ++round) {
        rk += 4;
        // Rows move the opposite way from encryption: t0 takes row 1 from s3 and row 3 from s1.
        uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xFF] ^ td[2][(s2 >> 8) & 0xFF] ^ td[3][s1 & 0xFF] ^ rk[0];
        uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xFF] ^ td[2][(s3 >> 8) & 0xFF] ^ td[3][s2 & 0xFF] ^ rk[1];
        uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xFF] ^ td[2][(s0 >> 8) & 0xFF] ^ td[3][s3 & 0xFF] ^ rk[2];
        uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xFF] ^ td[2][(s1 >> 8) & 0xFF] ^ td[3][s0 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* ib = kTables.inverseSbox;
    auto last = [ib](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((static_cast<uint32_t>(ib[a >> 24]) << 24) | (static_cast<uint32_t>(ib[(b >> 16) & 0xFF]) << 16) |
                (static_cast<uint32_t>(ib[(c >> 8) & 0xFF]) << 8) | ib[d & 0xFF]) ^ k;
    };
    uint32_t o0 = last(s0, s3, s2, s1, rk[0]);
    uint32_t o1 = last(s1, s0, s3, s2, rk[1]);
    uint32_t o2 = last(s2, s1, s0, s3, rk[2]);
    uint32_t o3 = last(s3, s2, s1, s0, rk[3]);
    PutBigEndian32(out, o0);
    PutBigEndian32(out + 4, o1);
    PutBigEndian32(out + 8, o2);
    PutBigEndian32(out + 12, o3);
    return 1;
}

int RandomBytes(unsigned char* buffer, int n)
{
    if (!buffer || n <= 0)
        return 1;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
        // getrandom may deliver fewer bytes than asked, so the loop continues at done. A call
        // interrupted by a signal is repeated; another error gives 0 with the buffer possibly half
        // filled.
        ssize_t got = getrandom(buffer + done, static_cast<size_t>(n) - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        done += static_cast<size_t>(got);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The provider

namespace {

// Plaintext of the check block that starts the encrypted data of every AES
// file; a wrong passphrase shows as a first block that decrypts to other bytes.
const unsigned char kCheckBlock[16] = {0x3A, 0x90, 0xE4, 0x26, 0xC1, 0x7D, 0x54, 0x08,
                                       0xAF, 0x62, 0x13, 0xDE, 0x85, 0x4B, 0xF9, 0xC0};

// Both file loops cut the stream at this size, so it must stay a multiple of 16 for each piece to
// hold whole cipher blocks.
const size_t kChunkSize = 65536;  // a multiple of 16

inline void XorBlock(unsigned char* target, const unsigned char* a, const unsigned char* b)
{
    for (int i = 0; i < 16; ++i)
        target[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

// The plaintext stream of an AES file: the check block, then exactly size
// bytes of the source.
class CPlainSource {
public:
    CPlainSource(int fd, uint64_t size) : m_Fd(fd), m_CheckDone(0), m_Left(size) {}

    // Reads exactly n bytes of the stream; 0 when the source ends early or
    // a read fails.
    int Read(unsigned char* buffer, size_t n)
    {
        size_t from = 0;
        // A request may span the end of the check block: for a source of 100 bytes the first Read
        // asks for 96 and gets 16 check bytes plus 80 from the file.
        if (m_CheckDone < 16) {
            size_t take = 16 - m_CheckDone < n ? 16 - m_CheckDone : n;
            memcpy(buffer, kCheckBlock + m_CheckDone, take);
            m_CheckDone += take;
            from = take;
        }
        size_t want = n - from;
        if (want == 0)
            return 1;
        if (want > m_Left)
            return 0;
        if (ReadFully(m_Fd, buffer + from, want) != static_cast<int64_t>(want))
            return 0;
        m_Left -= want;
        return 1;
    }

private:
    int m_Fd;
    size_t m_CheckDone;
    uint64_t m_Left;
};

// Receives the decrypted stream: verifies the check block, and only then
// creates the temporary output that later replaces the target.
class CPlainSink {
public:
    CPlainSink(const char* target, CDurableFile& out) : m_Target(target), m_Out(out), m_Checked(0) {}

    // Returns null, or the failure message.
    const char* Put(const unsigned char* data, size_t n)
    {
        // m_Checked carries over between calls, so the check block may arrive in pieces. A
        // mismatch returns before Open, so a wrong passphrase creates no output.
        while (m_Checked < 16 && n > 0) {
            if (*data != kCheckBlock[m_Checked])
                return "Wrong password";
            ++m_Checked;
            ++data;
            --n;
        }
        if (n == 0)
            return nullptr;
        if (const char* failure = Open())
            return failure;
        return WriteFully(m_Out.GetFd(), data, n) ? nullptr : "Cannot write data to output file";
    }

    const char* Finish()
    {
        if (m_Checked < 16)
            return "Wrong password";
        // For an empty source no Put got as far as Open, so the empty output file is created here
        // before the commit.
        if (const char* failure = Open())
            return failure;
        return m_Out.Commit() ? nullptr : "Cannot write data to output file";
    }

private:
    const char* Open()
    {
        if (m_Out.GetFd() >= 0)
            return nullptr;
        return m_Out.Create(m_Target) ? nullptr : "Cannot open output file";
    }

    const char* m_Target;
    CDurableFile& m_Out;
    size_t m_Checked;
};

// Key schedule from the passphrase; the key bytes are wiped at once.
int LoadPassphraseKey(const char* passphrase, CAesContext* ctx, bool encrypt)
{
    memset(ctx, 0, sizeof(*ctx));
    std::unique_ptr<unsigned char[]> key(MakeKeyFromPassphrase(passphrase, 32));
    int ok = encrypt ? AesSetEncryptKey(key.get(), 32, ctx) : AesSetDecryptKey(key.get(), 32, ctx);
    explicit_bzero(key.get(), 32);
    return ok;
}

}  // namespace

CRijndaelProvider::CRijndaelProvider() {}

CRijndaelProvider::~CRijndaelProvider() {}

// A failure is noted as text and control falls through to the common end, so the schedule is wiped
// and the message set on each path.
int CRijndaelProvider::EncryptFile(const char* source, const char* target, const char* keyName,
                                   const char* passphrase)
{
    const char* failure = nullptr;
    CAesContext ctx;
    CDurableFile out;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kChunkSize]);
    CFd src((source && *source) ? open(source, O_RDONLY | O_CLOEXEC) : -1);
    int64_t size = src.IsOpen() ? GetFileSizeFd(src.Get()) : -1;
    unsigned char iv[16];

    if (!src.IsOpen())
        failure = "Cannot open input file";
    else if (!buffer)
        failure = "Insufficient Memory";
    else if (!LoadPassphraseKey(passphrase, &ctx, true) || !RandomBytes(iv, 16))
        failure = "Cannot encrypt data";
    else if (size < 0)
        failure = "Cannot read data from input file";
    else if (!target || !*target || !out.Create(target))
        failure = "Cannot open output file";
    else if (!WriteFully(out.GetFd(), iv, 16))
        failure = "Cannot write data to output file";

    if (!failure) {
        // Plaintext: check block + source. All of it goes through plain CBC
        // except, when it does not end on a whole block, the last full block
        // and the partial one, which are joined by ciphertext stealing.
        const uint64_t total = 16 + static_cast<uint64_t>(size);
        // For a source of 100 bytes total is 116, partial 4, tail 20 and body 96. A source of 16
        // bytes gives total 32 and no tail, so plain CBC covers it all.
        const unsigned partial = static_cast<unsigned>(total % 16);
        const uint64_t tail = partial ? 16 + partial : 0;
        uint64_t body = total - tail;
        CPlainSource plain(src.Get(), static_cast<uint64_t>(size));
        unsigned char chain[16];
        memcpy(chain, iv, 16);

        while (!failure && body > 0) {
            size_t n = body < kChunkSize ? static_cast<size_t>(body) : kChunkSize;
            if (!plain.Read(buffer.get(), n)) {
                failure = "Cannot read data from input file";
                break;
            }
            for (size_t pos = 0; pos < n; pos += 16) {
                unsigned char* block = buffer.get() + pos;
                // CBC in place: the block is mixed with the previous ciphertext (the IV for the
                // first), encrypted, and then becomes chain for the next.
                XorBlock(block, block, chain);
                if (!AesEncryptBlock(block, block, &ctx)) {
                    failure = "Cannot encrypt data";
                    break;
                }
                memcpy(chain, block, 16);
            }
            if (!failure && !WriteFully(out.GetFd(), buffer.get(), n))
                failure = "Cannot write data to output file";
            body -= n;
        }

        // With a source of 1 to 15 bytes the body is empty and chain still holds the IV.
        if (!failure && tail) {
            unsigned char last[32];
            unsigned char y[16], padded[16], stolen[16];
            if (!plain.Read(last, static_cast<size_t>(tail))) {
                failure = "Cannot read data from input file";
            } else {
                // y is the ciphertext of the last full block. The zero-padded partial block is
                // mixed with y and encrypted, so the bytes of y that are not written can be
                // recovered from stolen, where they met zeros.
                XorBlock(y, last, chain);
                memset(padded, 0, sizeof(padded));
                memcpy(padded, last + 16, partial);
                if (!AesEncryptBlock(y, y, &ctx)) {
                    failure = "Cannot encrypt data";
                } else {
                    XorBlock(stolen, padded, y);
                    if (!AesEncryptBlock(stolen, stolen, &ctx))
                        failure = "Cannot encrypt data";
                    else if (!WriteFully(out.GetFd(), stolen, 16) || !WriteFully(out.GetFd(), y, partial))
                        failure = "Cannot write data to output file";
                }
            }
        }
        if (!failure && !out.Commit())
            failure = "Cannot write data to output file";
    }

    explicit_bzero(&ctx, sizeof(ctx));
    src.Reset();
    SetLastMessage(failure ? failure : "");
    return failure ? 0 : 1;
}

// Mirrors EncryptFile, but creating the output is left to the sink, so nothing is created until
// the first block proved the passphrase.
int CRijndaelProvider::DecryptFile(const char* source, const char* target, const char* keyName,
                                   const char* passphrase)
{
    const char* failure = nullptr;
    CAesContext ctx;
    CDurableFile out;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kChunkSize]);
    CFd src((source && *source) ? open(source, O_RDONLY | O_CLOEXEC) : -1);
    int64_t size = src.IsOpen() ? GetFileSizeFd(src.Get()) : -1;
    unsigned char iv[16];

    // The smallest file is the IV and the encrypted check block (an empty
    // source); anything shorter is not an AES file of ours.
    if (!src.IsOpen())
        failure = "Cannot open input file";
    else if (!target || !*target)
        failure = "Cannot open output file";
    else if (!buffer)
        failure = "Insufficient Memory";
    else if (!LoadPassphraseKey(passphrase, &ctx, false))
        failure = "Wrong password";
    else if (size < 32)
        failure = "Incorrect input file";
    else if (ReadFully(src.Get(), iv, 16) != 16)
        failure = "Cannot read data from input file";

    if (!failure) {
        // What follows the IV is as long as the plaintext stream, so the split matches
        // EncryptFile: a 132-byte file gives total 116, tail 20 and body 96.
        const uint64_t total = static_cast<uint64_t>(size) - 16;
        const unsigned partial = static_cast<unsigned>(total % 16);
        const uint64_t tail = partial ? 16 + partial : 0;
        uint64_t body = total - tail;
        CPlainSink sink(target, out);
        unsigned char chain[16], cipher[16];
        memcpy(chain, iv, 16);

        while (!failure && body > 0) {
            size_t n = body < kChunkSize ? static_cast<size_t>(body) : kChunkSize;
            if (ReadFully(src.Get(), buffer.get(), n) != static_cast<int64_t>(n)) {
                failure = "Cannot read data from input file";
                break;
            }
            for (size_t pos = 0; pos < n; pos += 16) {
                unsigned char* block = buffer.get() + pos;
                // Decrypting in place destroys the ciphertext the next block is chained on, hence
                // the copy.
                memcpy(cipher, block, 16);
                if (!AesDecryptBlock(block, block, &ctx)) {
                    failure = "Wrong password";
                    break;
                }
                XorBlock(block, block, chain);
                memcpy(chain, cipher, 16);
            }
            if (!failure)
                failure = sink.Put(buffer.get(), n);
            body -= n;
        }

        if (!failure && tail) {
            // The file ends with Y' (the stolen final block) and the first
            // bytes of the previous ciphertext block Y; the rest of Y is what
            // decrypting Y' leaves beyond the partial plaintext.
            unsigned char last[32];
            unsigned char d[16], whole[16], piece[16];
            if (ReadFully(src.Get(), last, static_cast<size_t>(tail)) != static_cast<int64_t>(tail)) {
                failure = "Cannot read data from input file";
            } else if (!AesDecryptBlock(last, d, &ctx)) {
                failure = "Wrong password";
            } else {
                const unsigned char* t = last + 16;
                // d is the padded partial block XOR Y. Its first bytes give the plaintext back
                // when XORed with the stored start of Y; the rest met zero padding and so are the
                // cut-off end of Y itself.
                for (unsigned i = 0; i < partial; ++i)
                    piece[i] = static_cast<unsigned char>(d[i] ^ t[i]);
                memcpy(whole, t, partial);
                memcpy(whole + partial, d + partial, 16 - partial);
                if (!AesDecryptBlock(whole, whole, &ctx)) {
                    failure = "Wrong password";
                } else {
                    XorBlock(whole, whole, chain);
                    // The full block comes before the partial one in the plaintext, though its
                    // ciphertext is stored second. For a source under 16 bytes it is also the
                    // check block, so it must reach the sink first.
                    failure = sink.Put(whole, 16);
                    if (!failure)
                        failure = sink.Put(piece, partial);
                }
            }
        }
        if (!failure)
            failure = sink.Finish();
    }

    explicit_bzero(&ctx, sizeof(ctx));
    src.Reset();
    SetLastMessage(failure ? failure : "");
    return failure ? 0 : 1;
}

int CRijndaelProvider::GetName(char* out)
{
    if (out)
        strcpy(out, "Rijndael");
    return 1;
}

void CRijndaelProvider::GetKeyList(char** list)
{
    if (!list)
        return;
    // The parentheses zero the block, so the byte after the name's own NUL is already the empty
    // name that ends the list.
    char* block = new char[256]();
    GetName(block);
    *list = block;
}

void CRijndaelProvider::FreeKeyList(char** list)
{
    if (!list)
        return;
    delete[] *list;
    *list = nullptr;
}

int CRijndaelProvider::GenerateKey(const char*, const char*, int, int)
{
    return 0;
}

int CRijndaelProvider::DeleteKey(const char*)
{
    return 0;
}

int CRijndaelProvider::ExportKey(const char*, const char*, int)
{
    return 0;
}

int CRijndaelProvider::ImportKey(const char*)
{
    return 0;
}

const char* CRijndaelProvider::GetLastMessage()
{
    // Points into the provider, so the text changes with the next operation and is gone once the
    // provider is deleted.
    return m_LastMessage;
}
