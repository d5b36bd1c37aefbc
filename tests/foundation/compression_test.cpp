/*
 * Checks file compression, decompression and CRC-32 against python's zlib, and the memory pool
 * that serves zlib's allocations. The file tests write input into a scratch folder, run our
 * function, and let a python script judge or produce the other side. Both directions are covered,
 * since a round trip through our own code alone would miss a fault shared by both halves. The pool
 * tests need no files: one follows block addresses through a fixed series of calls, the other runs
 * real streams on the pool.
 */
#include "foundation/Compression.h"

#include <cstring>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/TestEnv.h"

using namespace testenv;

namespace {

// Must equal the 0x38000 written out in kCheckOurs, because the place of each flush shapes the
// compressed bytes.
const size_t kChunk = 0x38000;

// Text that compresses well but is not trivial.
std::string TextData(size_t size)
{
    std::string s;
    unsigned n = 0;
    // The product wraps as unsigned before the remainder is taken, giving scattered but repeatable
    // numbers: 0 for the first line, 35761 for the second. The last line usually overshoots and is
    // cut by the resize.
    while (s.size() < size)
        s += "line " + std::to_string(n++ * 2654435761u % 100000) + " of a catalog&/home/user/file.txt&12345\n";
    s.resize(size);
    return s;
}

class CompressionTest : public SandboxTest {
protected:
    // Runs a python3 script with the arguments; fails the test on a non-zero exit.
    std::string Python(const std::string& script, const std::vector<std::string>& args)
    {
        std::string path = ScratchPath("check.py");
        WriteFile(path, script);
        std::string cmd = "python3 " + Quote(path);
        for (const std::string& a : args)
            cmd += " " + Quote(a);
        std::string out;
        // EXPECT rather than ASSERT, since gtest's ASSERT macros can't be used in a function that
        // returns a value. The script's error text reaches the failure message through 2>&1.
        EXPECT_EQ(0, testenv::Run(cmd + " 2>&1", &out)) << out;
        return out;
    }
};

// Checks a file we compressed against python's zlib: it must decode to the
// original, and python's level-9 stream with a sync flush after every
// 0x38000-byte chunk must be the same bytes.
const char kCheckOurs[] = R"(
import sys, zlib
orig = open(sys.argv[1], 'rb').read()
ours = open(sys.argv[2], 'rb').read()
d = zlib.decompressobj()
assert d.decompress(ours) == orig, 'decoded data differs'
assert not d.eof, 'stream must not be finished'
c = zlib.compressobj(9)
ref = b''
for i in range(0, len(orig), 0x38000):
    ref += c.compress(orig[i:i + 0x38000]) + c.flush(zlib.Z_SYNC_FLUSH)
assert ref == ours, 'bytes differ from python: %d vs %d' % (len(ref), len(ours))
print('ok')
)";

}  // namespace

TEST_F(CompressionTest, OurFilesMatchPythonZlib)
{
    // Sizes sit on and just past a chunk boundary, where a missing or an extra flush would show up
    // as different bytes.
    struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"random", RandomBytes(5000, 1)},
        {"exactly one chunk", TextData(kChunk)},
        {"one chunk and a byte", TextData(kChunk + 1)},
        {"several chunks", TextData(3 * kChunk + 17)},
        {"random chunks", RandomBytes(2 * kChunk + 5, 2)},
        {"zeros", std::string(4 * kChunk, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = ScratchPath("src");
        std::string packed = ScratchPath("out/packed.dat");  // the folder is made on demand
        std::string back = ScratchPath("back");
        WriteFile(src, c.data);
        CDataChecksum in, out;
        ASSERT_EQ(1, CompressFile(src.c_str(), packed.c_str(), &in));
        EXPECT_EQ(c.data.size(), in.totalBytes);
        EXPECT_EQ((uint32_t)crc32(0, (const Bytef*)c.data.data(), (uInt)c.data.size()), in.crc32);
        if (c.data.empty()) {
            // No chunk means no flush, so not even a zlib header is written; the script likewise
            // ends with an empty reference.
            EXPECT_EQ(0u, ReadFile(packed).size()) << "empty input, empty file";
        }
        EXPECT_EQ("ok\n", Python(kCheckOurs, {src, packed}));

        // Our stream has no end marker, so running out of input after a flush has to count as
        // success.
        ASSERT_EQ(1, DecompressFile(packed.c_str(), back.c_str(), &out));
        EXPECT_TRUE(c.data == ReadFile(back));
        EXPECT_TRUE(in.IsEqual(out));
        CDataChecksum decodeOnly;
        // A null target decodes without writing a file, and the checksum still covers all the
        // decoded data.
        ASSERT_EQ(1, DecompressFile(packed.c_str(), nullptr, &decodeOnly));
        EXPECT_TRUE(in.IsEqual(decodeOnly));
    }
}

TEST_F(CompressionTest, ReadsPythonStreams)
{
    // Finished streams of several levels, with and without bytes after the
    // end, and a large output from a small input (all output must come out
    // even when the last input byte leaves the output buffer full).
    const char kWrite[] = R"(
import sys, zlib
data = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(zlib.compress(data, int(sys.argv[3])) + bytes.fromhex(sys.argv[4]))
)";
    struct {
        const char* name;
        std::string data;
        int level;
        // These bytes must not reach the output: the result is compared with the first stream's
        // data alone, even when a second stream follows.
        const char* trailing;  // hex bytes after the stream
    } cases[] = {
        {"text level 9", TextData(300000), 9, ""},
        {"random level 1", RandomBytes(100000, 5), 1, ""},
        {"empty finished stream", "", 6, ""},
        {"zeros", std::string(10 * 1024 * 1024, '\0'), 9, ""},
        {"zeros 32K", std::string(32768, '\0'), 9, ""},
        {"trailing garbage", TextData(70000), 9, "deadbeef00112233"},
        {"second stream after the first", "abc", 9, "789c4b4c4a0600024d0127"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = ScratchPath("orig");
        std::string packed = ScratchPath("py.z");
        std::string back = ScratchPath("back");
        WriteFile(src, c.data);
        // The returned text isn't needed; a failing script is already reported inside the helper.
        Python(kWrite, {src, packed, std::to_string(c.level), c.trailing});
        ASSERT_EQ(1, DecompressFile(packed.c_str(), back.c_str(), nullptr));
        EXPECT_EQ(c.data.size(), ReadFile(back).size());
        EXPECT_TRUE(c.data == ReadFile(back));
    }
}

TEST_F(CompressionTest, PlainAndDamagedFilesFail)
{
    std::string back = ScratchPath("back");
    struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"plain text", "[Set]\nName=home\nPath=/home/user\n"},
        {"binary", RandomBytes(1000, 9)},
        {"damaged stream", ""},
    };
    // A damaged stream: ours, with bytes in the middle changed.
    std::string src = ScratchPath("src");
    WriteFile(src, TextData(200000));
    ASSERT_EQ(1, CompressFile(src.c_str(), ScratchPath("good.z").c_str(), nullptr));
    // Fills the case left empty in the table. The loop then inverts bytes 100 to 139, which leaves
    // the start of the stream intact, so the error comes up only after decoding has begun.
    cases[2].content = ReadFile(ScratchPath("good.z"));
    for (size_t i = 100; i < 140; ++i)
        cases[2].content[i] = (char)~cases[2].content[i];

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = ScratchPath("in");
        WriteFile(in, c.content);
        // An older file at the target proves that failure removes it, and not just that nothing
        // was created.
        WriteFile(back, "previous");
        EXPECT_EQ(0, DecompressFile(in.c_str(), back.c_str(), nullptr));
        EXPECT_FALSE(Exists(back)) << "a failed target is removed";
        EXPECT_EQ(0, DecompressFile(in.c_str(), nullptr, nullptr));
    }

    // An empty file is an empty stream.
    WriteFile(ScratchPath("empty"), "");
    // Success here creates the target again, with no content, after the failed cases removed it.
    EXPECT_EQ(1, DecompressFile(ScratchPath("empty").c_str(), back.c_str(), nullptr));
    EXPECT_EQ("", ReadFile(back));

    EXPECT_EQ(0, DecompressFile(ScratchPath("missing").c_str(), back.c_str(), nullptr));
    EXPECT_EQ(0, CompressFile(ScratchPath("missing").c_str(), back.c_str(), nullptr));
    // A target that cannot be made (a file where its folder should be).
    EXPECT_EQ(0, CompressFile(src.c_str(), (src + "/sub/x.z").c_str(), nullptr));
}

TEST_F(CompressionTest, FileCrcMatchesPython)
{
    const char kCrc[] = R"(
import sys, zlib
for p in sys.argv[1:]:
    print(zlib.crc32(open(p, 'rb').read()))
)";
    std::vector<std::string> paths;
    // The sizes around 51200 test a read that ends just before, on and just after that length.
    std::vector<size_t> sizes = {0, 1, 51199, 51200, 51201, 1000000};
    for (size_t i = 0; i < sizes.size(); ++i) {
        paths.push_back(ScratchPath("crc" + std::to_string(i)));
        WriteFile(paths.back(), RandomBytes(sizes[i], (uint32_t)i + 20));
    }
    std::string expected = Python(kCrc, paths);
    std::string ours;
    for (const std::string& p : paths) {
        // A nonzero start value shows that the result doesn't build on what the caller left in the
        // variable.
        uint32_t crc = 12345;
        ASSERT_EQ(1, GetFileCrc32(p.c_str(), &crc)) << p;
        ours += std::to_string(crc) + "\n";
    }
    EXPECT_EQ(expected, ours);

    uint32_t crc = 7;
    EXPECT_EQ(0, GetFileCrc32(ScratchPath("missing").c_str(), &crc));
    // Failure also sets the result, to 0, so the earlier 7 must be gone.
    EXPECT_EQ(0u, crc);
    EXPECT_EQ(0, GetFileCrc32(Scratch().c_str(), &crc)) << "a folder cannot be read";
}

TEST(ZLibMemoryPool, ReusesFreedBlocks)
{
    CZLibMemoryManager pool;
    void* big = pool.Alloc(1000);
    void* small = pool.Alloc(10);
    ASSERT_NE(nullptr, big);
    ASSERT_NE(nullptr, small);
    pool.Free(big);
    // The 1000-byte block is handed out whole for 500 bytes and is then in use, so the request for
    // 5000 needs a new one.
    EXPECT_EQ(big, pool.Alloc(500)) << "a free larger block serves a smaller request";
    void* bigger = pool.Alloc(5000);
    EXPECT_NE(big, bigger);
    pool.Free(small);
    pool.Free(bigger);
    // Both small and bigger are free and large enough; small wins because it was created first.
    EXPECT_EQ(small, pool.Alloc(8)) << "first fit in creation order";
    int foreign = 0;
    pool.Free(&foreign);  // ignored
    EXPECT_EQ(bigger, pool.Alloc(4000));

    // Calloc hands out zeroed memory, also when it reuses a dirty block.
    memset(bigger, 0xAB, 4000);
    ZLibPoolFree(&pool, bigger);
    // 100 * 40 = 4000 bytes fit the freed 5000-byte block, which still holds the 0xAB filler.
    // Getting the same address back proves that the zeros were written on reuse.
    unsigned char* z = static_cast<unsigned char*>(ZLibPoolCalloc(&pool, 100, 40));
    ASSERT_EQ(bigger, (void*)z);
    for (int i = 0; i < 4000; ++i)
        ASSERT_EQ(0, z[i]);
    // Without a pool, allocation gives null and freeing does nothing.
    EXPECT_EQ(nullptr, ZLibPoolCalloc(nullptr, 1, 1));
    EXPECT_EQ(nullptr, ZLibPoolAlloc(nullptr, 1));
    ZLibPoolFree(nullptr, z);
}

TEST(ZLibMemoryPool, ServesZlibStreams)
{
    CZLibMemoryManager pool;
    std::string data = TextData(200000);
    for (int round = 0; round < 3; ++round) {
        z_stream zs;
        memset(&zs, 0, sizeof zs);
        zs.zalloc = ZLibPoolCalloc;
        zs.zfree = ZLibPoolFree;
        zs.opaque = &pool;
        // Negative window bits select raw deflate without header or trailer, so the inflate side
        // must pass -15 as well.
        ASSERT_EQ(Z_OK, deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
        // The whole output must fit, as a single deflate call is expected to reach Z_STREAM_END.
        std::string packed(compressBound((uLong)data.size()) + 64, '\0');
        zs.next_in = (Bytef*)data.data();
        zs.avail_in = (uInt)data.size();
        zs.next_out = (Bytef*)&packed[0];
        zs.avail_out = (uInt)packed.size();
        ASSERT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
        packed.resize(zs.total_out);
        // Ending the stream returns its blocks to the pool, which has to outlive it; the inflate
        // stream below can then reuse them.
        ASSERT_EQ(Z_OK, deflateEnd(&zs));

        memset(&zs, 0, sizeof zs);
        zs.zalloc = ZLibPoolCalloc;
        zs.zfree = ZLibPoolFree;
        zs.opaque = &pool;
        ASSERT_EQ(Z_OK, inflateInit2(&zs, -15));
        std::string back(data.size(), '\0');
        zs.next_in = (Bytef*)packed.data();
        zs.avail_in = (uInt)packed.size();
        zs.next_out = (Bytef*)&back[0];
        zs.avail_out = (uInt)back.size();
        ASSERT_EQ(Z_STREAM_END, inflate(&zs, Z_FINISH));
        ASSERT_EQ(Z_OK, inflateEnd(&zs));
        EXPECT_TRUE(data == back);
    }
    // After the first round every request fits a pooled block: the same
    // blocks come back for the same sizes.
    void* probe = pool.Alloc(16);
    pool.Free(probe);
    // The first request already took the first block that fits, so once it is freed the same
    // search ends there again.
    EXPECT_EQ(probe, pool.Alloc(16));
}
