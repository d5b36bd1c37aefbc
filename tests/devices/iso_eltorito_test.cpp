// El Torito: the boot record, the catalog and its entry, the boot
// information table in the image's copy of the boot file, and refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "IsoTestUtil.h"
#include "devices/isoimage/IsoFormat.h"
#include "foundation/ByteOrder.h"

using isotest::BuildImage;
using isotest::Errors;

namespace {

// Builds bootable images from a scratch tree and checks them byte by byte, then against what
// outside readers report. SetUp prepares the tree, a test adds a boot file and hands its boot
// entry to BuildImage, and Catalog follows the boot record to the catalog sector. The catalog
// entry in turn gives the extent at which the boot file's bytes are compared. The refusal cases
// end earlier, at a zero result and one exact error line.
class IsoElToritoTest : public testenv::SandboxTest {
protected:
    std::string Tree() { return ScratchPath("tree"); }
    std::string Image() { return ScratchPath("out.iso"); }
    void SetUp() override
    {
        SandboxTest::SetUp();
        mkdir(Tree().c_str(), 0755);
        mkdir((Tree() + "/boot").c_str(), 0755);
        testenv::WriteFile(Tree() + "/readme.txt", "read me");
    }

    // The catalog sector of a built image, found through its boot record.
    std::string Catalog(const std::string& image)
    {
        std::string record = image.substr(17 * ISO_SECTOR_SIZE, ISO_SECTOR_SIZE);
        // The length 7 is spelled out because the literal starts with a zero byte, which would
        // otherwise end it. The check covers 7 + 23 = 30 bytes: type, identifier, version and the
        // system text.
        EXPECT_EQ(std::string("\0CD001\x01", 7) + iso::kBootSystemIdText, record.substr(0, 30));
        // Two 32-byte identifiers follow the first 7 bytes, so the catalog's sector number starts
        // at 7 + 64 = 71.
        uint32_t at = GetLittleEndian32((const unsigned char*)record.data() + 71);
        return image.substr((size_t)at * ISO_SECTOR_SIZE, ISO_SECTOR_SIZE);
    }

    std::string Report()
    {
        std::string out;
        EXPECT_EQ(0, testenv::Run("xorriso -indev " + testenv::Quote(Image()) +
                                      " -report_el_torito plain 2>&1",
                                  &out));
        return out;
    }
};

}  // namespace

TEST_F(IsoElToritoTest, FloppyEmulation)
{
    std::string floppy = testenv::RandomBytes(1474560, 11);
    testenv::WriteFile(Tree() + "/boot/floppy.img", floppy);
    // With all flags zero the file's size chooses the medium: 1474560 bytes are 2880 sectors of
    // 512.
    eltorito_boot_entry_info boot = {"boot/floppy.img", 0, 0, 0, 0, 0, 0};
    KStringArray errors;
    CIsoImageOptions options("BOOT", "PUBLISHER OF THIS DISC");
    ASSERT_EQ(1, BuildImage(Tree(), Image(), options, 0, &errors, &boot)) << Errors(errors);
    std::string image = testenv::ReadFile(Image());
    std::string catalog = Catalog(image);
    // Validation entry: header 1, the publisher's first 23 characters, the
    // key bytes, and words that sum to zero.
    EXPECT_EQ(1, catalog[0]);
    // The name has 22 characters, so the 23rd byte is the zero behind it; the explicit length
    // keeps that byte in the comparison.
    EXPECT_EQ(std::string("PUBLISHER OF THIS DISC\0", 23), catalog.substr(4, 23));
    EXPECT_EQ("\x55\xaa", catalog.substr(30, 2));
    // The 16 words include the entry's own checksum word, and the sum wraps at 16 bits, so a valid
    // entry gives exactly 0.
    uint16_t sum = 0;
    for (int i = 0; i < 32; i += 2)
        sum = (uint16_t)(sum + GetLittleEndian16((const unsigned char*)catalog.data() + i));
    EXPECT_EQ(0, sum);
    // Entry: bootable, 1.44 MB floppy, one sector, the image's extent.
    EXPECT_EQ('\x88', catalog[32]);
    EXPECT_EQ(2, catalog[33]);
    EXPECT_EQ(1, GetLittleEndian16((const unsigned char*)catalog.data() + 38));
    // The entry starts at byte 32, so its sector count is at 32 + 6 = 38 and its start sector at
    // 32 + 8 = 40.
    uint32_t extent = GetLittleEndian32((const unsigned char*)catalog.data() + 40);
    EXPECT_TRUE(floppy == image.substr((size_t)extent * ISO_SECTOR_SIZE, floppy.size()));
    std::string report = Report();
    EXPECT_NE(std::string::npos, report.find("El Torito boot img :   1  BIOS  y  fd1.4  0x0000  0x00      1")) << report;
    // Neither the catalog nor the boot image is listed.
    isotest::Listing listing = isotest::ListIsoinfo(Image());
    // A directory is listed as -1, a file with its size. BOOT stays although its one file is
    // hidden.
    EXPECT_EQ((isotest::Listing{{"BOOT", -1}, {"README.TXT;1", 7}}), listing);
}

TEST_F(IsoElToritoTest, NoEmulationWithTheBootInformationTable)
{
    std::string loader = testenv::RandomBytes(4096, 12);
    std::string path = Tree() + "/boot/loader.bin";
    testenv::WriteFile(path, loader);
    // The third value asks for no emulation, the fifth for the boot information table, and the
    // last is the load segment found again at byte 34 of the catalog. A leading slash in the path
    // is accepted.
    eltorito_boot_entry_info boot = {"/boot/loader.bin", 0, 1, 0, 1, 0, 0x7c0};
    KStringArray errors;
    ASSERT_EQ(1, BuildImage(Tree(), Image(), CIsoImageOptions("BOOT", "P"), 0, &errors, &boot)) << Errors(errors);
    // The user's file is never written.
    EXPECT_TRUE(loader == testenv::ReadFile(path));

    std::string image = testenv::ReadFile(Image());
    std::string catalog = Catalog(image);
    EXPECT_EQ(0, catalog[33]);                                                 // no emulation
    EXPECT_EQ(0x7c0, GetLittleEndian16((const unsigned char*)catalog.data() + 34));
    EXPECT_EQ(8, GetLittleEndian16((const unsigned char*)catalog.data() + 38));  // 4096 bytes
    uint32_t extent = GetLittleEndian32((const unsigned char*)catalog.data() + 40);
    std::string copy = image.substr((size_t)extent * ISO_SECTOR_SIZE, loader.size());
    // The copy carries the table at byte 8: descriptor sector, extent,
    // size, checksum of the words from byte 64 on, then 40 zeros.
    uint32_t checksum = 0;
    // The table ends before byte 64, so the original and the copy give the same sum over (4096 -
    // 64) / 4 = 1008 words.
    for (size_t i = 64; i < loader.size(); i += 4)
        checksum += GetLittleEndian32((const unsigned char*)loader.data() + i);
    const unsigned char* table = (const unsigned char*)copy.data() + 8;
    EXPECT_EQ(16u, GetLittleEndian32(table));
    EXPECT_EQ(extent, GetLittleEndian32(table + 4));
    EXPECT_EQ(4096u, GetLittleEndian32(table + 8));
    EXPECT_EQ(checksum, GetLittleEndian32(table + 12));
    EXPECT_EQ(std::string(40, '\0'), copy.substr(24, 40));
    EXPECT_EQ(loader.substr(0, 8), copy.substr(0, 8));
    EXPECT_EQ(loader.substr(64), copy.substr(64));
    std::string report = Report();
    EXPECT_NE(std::string::npos, report.find("El Torito boot img :   1  BIOS  y   none  0x07c0  0x00      8")) << report;
    std::string dump;
    ASSERT_EQ(0, testenv::Run("dumpet -i " + testenv::Quote(Image()) + " 2>&1", &dump));
    EXPECT_NE(std::string::npos, dump.find("ID: \"P\"")) << dump;
    EXPECT_NE(std::string::npos, dump.find("Boot Media emulation type: no emulation")) << dump;
    EXPECT_NE(std::string::npos, dump.find("Load Sectors: 8 (0x0008)")) << dump;
    // The trailing space stops a match on a longer number, such as 24 within 240.
    EXPECT_NE(std::string::npos, dump.find("Load LBA: " + std::to_string(extent) + " ")) << dump;
}

TEST_F(IsoElToritoTest, Refusals)
{
    // A no-emulation image beyond the 16-bit sector count (sparse: no room).
    std::string big = Tree() + "/boot/big.bin";
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // 40 MiB are 81920 sectors of 512 bytes, while a 16-bit count ends at 65535.
    ASSERT_EQ(0, ftruncate(fd, 40LL << 20));
    close(fd);
    // This size fits no floppy format. The content is all zeros, so the last case finds no
    // partition in it either.
    testenv::WriteFile(Tree() + "/boot/odd.img", std::string(1000000, '\0'));
    struct Case {
        eltorito_boot_entry_info boot;
        std::string message;
    } cases[] = {
        {{"boot/big.bin", 0, 1, 0, 0, 0, 0},
         "Boot image '" + big + "' is too large for a no-emulation entry (81920 sectors).\n"},
        {{"boot/odd.img", 0, 0, 0, 0, 0, 0},
         "Error - boot image '" + Tree() + "/boot/odd.img' is not the an allowable size.\n"},
        {{"boot/missing.img", 0, 1, 0, 0, 0, 0}, "Can't find the boot image 'boot/missing.img' !\n"},
        {{"boot/odd.img", 0, 0, 1, 0, 0, 0}, "Boot image '" + Tree() + "/boot/odd.img' has no partitions.\n"},
    };
    for (const Case& c : cases) {
        KStringArray errors;
        EXPECT_EQ(0, BuildImage(Tree(), Image(), CIsoImageOptions(), 0, &errors, &c.boot)) << c.message;
        // A fresh list per case makes the count exact, and the assertion ends the test before
        // errors[0] is read from an empty list.
        ASSERT_EQ(1, errors.GetCount());
        EXPECT_EQ(c.message, std::string(errors[0].GetText()));
    }
}
