// Archives past 4 GiB: a stored entry of more than 4 GiB, written and read
// back through the positions whose high bits the format does not keep.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "engine/UnzFile.h"
#include "engine/ZipFile.h"
#include "support/TestEnv.h"
#include "ZipTestUtil.h"

namespace {

// Adds nothing to the sandbox, which gives the tests their scratch folder.
class ZipLargeTest : public testenv::SandboxTest {};

// 4,298,113,041 bytes. Cut to 32 bits this would be 3,145,745, so a lost high part shows up as a
// plainly wrong size.
const uint64_t kHugeSize = (4ull << 30) + 3 * 1048576 + 17;

// Feeds size bytes of a repeating random block; returns the CRC-32.
uint32_t FeedPattern(CZipFile& zip, uint64_t size, const std::string& block, int* error)
{
    uint32_t crc = 0;
    *error = ZIP_OK;
    for (uint64_t done = 0; done < size;) {
        // The minimum is taken in 64 bits because the rest can exceed 4 GiB. For kHugeSize and a
        // block of 1,048,579 bytes this gives 4098 full blocks and a last piece of 1,036,299
        // bytes.
        size_t n = (size_t)std::min<uint64_t>(block.size(), size - done);
        crc = (uint32_t)crc32(crc, (const Bytef*)block.data(), (uInt)n);
        *error = zip.WriteEntryData(block.data(), (unsigned)n);
        // The CRC already covers the piece that failed, so the error has to be checked before the
        // CRC is used.
        if (*error != ZIP_OK)
            return crc;
        done += n;
    }
    return crc;
}

TEST_F(ZipLargeTest, StoredEntryOfMoreThanFourGiB)
{
    // The archive and its copy hold about 8.6 GB at once.
    if (testenv::FreeSpace(Scratch()) < (10ull << 30))
        GTEST_SKIP() << "needs 10 GiB of free space in " << Scratch();
    // The length is not a power of two, so bytes 4 GiB apart come from different places in the
    // block. A read from a position without its high bits would get other data and miss the CRC.
    const std::string block = testenv::RandomBytes(1048576 + 3, 77);
    std::string path = ScratchPath("huge.zip");
    uint32_t hugeCrc = 0;
    {
        CZipFile zip;
        ASSERT_EQ(1, zip.Open(path.c_str(), 0));
        CZipNewEntryInfo info;
        info.time = 1200000000;
        ASSERT_EQ(ZIP_OK, zip.OpenNewEntry("before.txt", info, 6, 0));
        ASSERT_EQ(ZIP_OK, zip.WriteEntryData("before", 6));
        ASSERT_EQ(ZIP_OK, zip.CloseEntry(nullptr));
        // Level 0 stores the data as it is. The last argument asks for wide size fields, which the
        // narrow test below leaves off.
        ASSERT_EQ(ZIP_OK, zip.OpenNewEntry("huge.bin", info, 0, 1));
        int error = 0;
        hugeCrc = FeedPattern(zip, kHugeSize, block, &error);
        ASSERT_EQ(ZIP_OK, error);
        ASSERT_EQ(ZIP_OK, zip.CloseEntry(nullptr));
        // This entry's local header lies past 4 GiB.
        ASSERT_EQ(ZIP_OK, zip.OpenNewEntry("after.txt", info, 6, 0));
        ASSERT_EQ(ZIP_OK, zip.WriteEntryData("after", 5));
        ASSERT_EQ(ZIP_OK, zip.CloseEntry(nullptr));
        ASSERT_EQ(ZIP_OK, zip.Close("large"));
    }

    CUnzFile zip;
    ASSERT_EQ(1, zip.Open(path.c_str()));
    EXPECT_EQ(0, zip.GetLeadingOffset());
    EXPECT_EQ("large", std::string(zip.GetComment()));
    // Index 1 is huge.bin; before.txt comes first at 0.
    ASSERT_EQ(UNZ_OK, zip.GoToFile(1));
    CZipEntryInfo info;
    ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
    EXPECT_EQ(30u, info.versionNeeded);
    EXPECT_EQ(kHugeSize, info.uncompressedSize);
    EXPECT_EQ(kHugeSize, info.compressedSize);
    EXPECT_EQ(hugeCrc, info.crc);

    ASSERT_EQ(UNZ_OK, zip.OpenCurrentFile());
    std::vector<char> buffer(4 << 20);
    uint32_t crc = 0;
    uint64_t total = 0;
    for (;;) {
        // A positive result is a byte count, 0 the end of the entry and a negative value an error.
        int n = zip.ReadCurrentFile(buffer.data(), (unsigned)buffer.size());
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        crc = (uint32_t)crc32(crc, (const Bytef*)buffer.data(), (uInt)n);
        total += (uint64_t)n;
    }
    EXPECT_EQ(kHugeSize, total);
    EXPECT_EQ(hugeCrc, crc);
    EXPECT_EQ((int64_t)kHugeSize, zip.TellCurrentFile());
    EXPECT_EQ(UNZ_OK, zip.CloseCurrentFile());

    // Reading after.txt needs a full position past 4 GiB, and going back to before.txt then needs
    // a jump to the start of the archive.
    ASSERT_EQ(UNZ_OK, zip.GoToNextFile());
    int result = -1;
    EXPECT_EQ("after", ziptest::ReadCurrent(zip, &result));
    EXPECT_EQ(UNZ_OK, result);
    ASSERT_EQ(UNZ_OK, zip.GoToFirstFile());
    EXPECT_EQ("before", ziptest::ReadCurrent(zip, &result));
    EXPECT_EQ(UNZ_OK, result);

    // A raw copy carries the huge entry into a new archive unchanged.
    std::string copyPath = ScratchPath("copy.zip");
    {
        CZipFile copy;
        ASSERT_EQ(1, copy.Open(copyPath.c_str(), 0));
        // The source must still be open here. It is closed and deleted afterwards, so the checks
        // that follow rest on the copy alone.
        ASSERT_EQ(1, copy.CopyEntriesFrom(zip, nullptr, nullptr, 0));
        ASSERT_EQ(ZIP_OK, copy.Close(nullptr));
    }
    zip.Close();
    testenv::Run("rm -f " + testenv::Quote(path));
    CUnzFile copied;
    ASSERT_EQ(1, copied.Open(copyPath.c_str()));
    ASSERT_EQ(UNZ_OK, copied.LocateFile("huge.bin"));
    ASSERT_EQ(UNZ_OK, copied.GetCurrentFileInfo(&info));
    EXPECT_EQ(kHugeSize, info.uncompressedSize);
    EXPECT_EQ(hugeCrc, info.crc);
    ASSERT_EQ(UNZ_OK, copied.LocateFile("after.txt"));
    EXPECT_EQ("after", ziptest::ReadCurrent(copied, &result));
    EXPECT_EQ(UNZ_OK, result);
}

TEST_F(ZipLargeTest, NarrowSizesRefuseFourGiB)
{
    // Narrow size fields cannot hold the sizes: the entry fails instead of
    // storing their low 32 bits.
    const std::string block(1 << 20, 'z');
    std::string path = ScratchPath("narrow.zip");
    CZipFile zip;
    ASSERT_EQ(1, zip.Open(path.c_str(), 0));
    CZipNewEntryInfo info;
    ASSERT_EQ(ZIP_OK, zip.OpenNewEntry("big", info, 1, 0));
    int error = 0;
    // The size is 4096 blocks and one byte, so its low 32 bits would be 1. The repeated letter
    // deflates to far less than 4 GiB, so it is the uncompressed size that does not fit. The
    // writes themselves succeed; the error comes from CloseEntry, once the total is known.
    FeedPattern(zip, (4ull << 30) + 1, block, &error);
    ASSERT_EQ(ZIP_OK, error);
    EXPECT_EQ(ZIP_BADCALL, zip.CloseEntry(nullptr));
    zip.Close(nullptr);
}

}  // namespace
