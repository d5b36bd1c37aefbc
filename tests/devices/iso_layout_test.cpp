// The layout of built images: descriptors, path tables, padding, fatal
// errors, determinism and images written at a later session's start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "IsoTestUtil.h"
#include "devices/isoimage/IsoFormat.h"

using isotest::BuildImage;
using isotest::Errors;

namespace {

// Builds images from small trees and checks where each part lands, how failures are reported and
// how a second session is addressed. The helpers cut a sector or a 32-bit field out of the image,
// so a test can go from the primary descriptor at sector 16 to the path tables, the root directory
// and the file data by the numbers stored there. Builds go through BuildImage, except where a test
// supplies its own sink, or none, and calls BuildIsoImage. Outside readers then confirm some of
// the same numbers.
std::string Sector(const std::string& image, int sector)
{
    return image.substr((size_t)sector * ISO_SECTOR_SIZE, ISO_SECTOR_SIZE);
}

// The offset is in bytes and is not checked against the length; four bytes must be there.
uint32_t Le32(const std::string& s, size_t at)
{
    return GetLittleEndian32((const unsigned char*)s.data() + at);
}

// Where a number is stored in both byte orders, the little-endian half comes first, so callers add
// 4 to the field's offset to reach this one.
uint32_t Be32(const std::string& s, size_t at)
{
    return GetBigEndian32((const unsigned char*)s.data() + at);
}

class IsoLayoutTest : public testenv::SandboxTest {
protected:
    std::string Tree() { return ScratchPath("tree"); }
    std::string Image() { return ScratchPath("out.iso"); }
    void SetUp() override
    {
        SandboxTest::SetUp();
        mkdir(Tree().c_str(), 0755);
    }
};

}  // namespace

TEST_F(IsoLayoutTest, OneFileImage)
{
    testenv::WriteFile(Tree() + "/hello.txt", "hello, world\n");
    CIsoImageOptions options("MYVOLUME", "PREPARER");
    KStringArray errors;
    ASSERT_EQ(1, BuildImage(Tree(), Image(), options, 0, &errors)) << Errors(errors);
    std::string image = testenv::ReadFile(Image());
    ASSERT_EQ(0u, image.size() % (16 * ISO_SECTOR_SIZE));
    uint32_t sectors = (uint32_t)(image.size() / ISO_SECTOR_SIZE);

    EXPECT_EQ(std::string(16 * ISO_SECTOR_SIZE, '\0'), image.substr(0, 16 * ISO_SECTOR_SIZE));
    std::string pvd = Sector(image, 16);
    // The literal is split because the hex escape would otherwise take the C, the D and the digits
    // behind it as part of its number.
    EXPECT_EQ(std::string("\x01" "CD001\x01", 7), pvd.substr(0, 7));
    EXPECT_EQ(sectors, Le32(pvd, iso::kVdVolumeSpaceSize));
    EXPECT_EQ(sectors, Be32(pvd, iso::kVdVolumeSpaceSize + 4));
    // A path table record has 8 fixed bytes; the root's one-byte name and a pad byte make 10.
    EXPECT_EQ(10u, Le32(pvd, iso::kVdPathTableSize));  // the root alone
    // The sectors in order: 16 primary descriptor, 17 terminator, 18 zeros, 19 and 20 L table, 21
    // and 22 M table, 23 root directory, 24 the file. Adding a sector early in the layout shifts
    // the later numbers checked here.
    EXPECT_EQ(19u, Le32(pvd, iso::kVdPathTableL));
    EXPECT_EQ(21u, Be32(pvd, iso::kVdPathTableM));  // each table takes an even 2 sectors
    EXPECT_EQ(std::string("MYVOLUME") + std::string(24, ' '), pvd.substr(iso::kVdVolumeId, 32));
    EXPECT_EQ(std::string(32, ' '), pvd.substr(iso::kVdSystemId, 32));  // a null text: spaces
    EXPECT_EQ(std::string(37, ' '), pvd.substr(iso::kVdCopyrightFileId, 37));
    EXPECT_EQ(std::string("\xff" "CD001\x01", 7), Sector(image, 17).substr(0, 7));
    EXPECT_EQ(std::string(ISO_SECTOR_SIZE, '\0'), Sector(image, 18));
    // L table little-endian, M table big-endian: the root record.
    std::string l = Sector(image, 19), m = Sector(image, 21);
    uint32_t rootExtent = Le32(pvd, iso::kVdRootRecord + iso::kDrExtent);
    // The name length 1 and the extended attribute length 0 come first, which puts the extent at
    // byte 2.
    EXPECT_EQ(std::string("\x01\x00", 2), l.substr(0, 2));
    EXPECT_EQ(rootExtent, Le32(l, 2));
    EXPECT_EQ(rootExtent, Be32(m, 2));
    EXPECT_EQ(23u, rootExtent);
    // Then the file's data, then padding: 16 more sectors, to a multiple of 16.
    EXPECT_EQ(std::string("hello, world\n"), Sector(image, 24).substr(0, 13));
    EXPECT_EQ(48u, sectors);  // data ends at 25; 25 + 16 rounded up to 48

    // An outside reader agrees.
    std::string out;
    ASSERT_EQ(0, testenv::Run("/usr/bin/python3 -c 'import pycdlib,sys\n"
                              "i=pycdlib.PyCdlib(); i.open(sys.argv[1]); p=i.pvd\n"
                              "print(p.space_size, p.path_tbl_size, p.path_table_location_le, "
                              "p.path_table_location_be, p.volume_identifier.decode().strip())\n"
                              "r=i.get_record(iso_path=\"/HELLO.TXT;1\"); print(r.extent_location(), "
                              "r.get_data_length())' " +
                                  testenv::Quote(Image()) + " 2>&1",
                              &out));
    EXPECT_EQ("48 10 19 21 MYVOLUME\n24 13\n", out);
}

TEST_F(IsoLayoutTest, SameTreeGivesTheSameImage)
{
    // 7 and 30 share no factor, so each name from f0 to f29 is written once but out of order: f0,
    // f7, f14, f21, f28, f5 and so on.
    for (int i = 0; i < 30; i++)
        testenv::WriteFile(Tree() + "/f" + std::to_string((i * 7) % 30) + ".dat", std::to_string(i));
    mkdir((Tree() + "/sub").c_str(), 0755);
    testenv::WriteFile(Tree() + "/sub/x", "x");
    KStringArray errors;
    ASSERT_EQ(1, BuildImage(Tree(), Image(), CIsoImageOptions(), 0, &errors)) << Errors(errors);
    std::string first = testenv::ReadFile(Image());
    // The tree is not touched between the builds, so names, sizes and file dates are the same for
    // both.
    ASSERT_EQ(1, BuildImage(Tree(), Image(), CIsoImageOptions(), 0, &errors)) << Errors(errors);
    std::string second = testenv::ReadFile(Image());
    // Only the descriptor's own dates (the time of writing) may differ.
    size_t dates = 16 * ISO_SECTOR_SIZE + iso::kVdCreationDate;
    // Four date fields of 17 bytes are blanked, 68 bytes in all. Putting in as many characters as
    // are taken out leaves the other offsets in place.
    first.replace(dates, 4 * 17, 4 * 17, 'x');
    second.replace(dates, 4 * 17, 4 * 17, 'x');
    EXPECT_TRUE(first == second);
}

TEST_F(IsoLayoutTest, FatalErrorsEndInTheErrorList)
{
    KStringArray errors;
    // The line added beforehand shows that the builder appends to the list and leaves earlier
    // entries alone.
    errors.Add("an earlier line");
    std::string missing = ScratchPath("missing");
    EXPECT_EQ(0, BuildImage(missing, Image(), CIsoImageOptions(), 0, &errors));
    ASSERT_EQ(2, errors.GetCount());
    EXPECT_STREQ("an earlier line", errors[0].GetText());
    EXPECT_EQ("Can't scan directory " + missing + "\n", std::string(errors[1].GetText()));

    KStringArray nullErrors;
    EXPECT_EQ(0, BuildIsoImage(nullptr, Tree().c_str(), nullptr, nullptr, nullptr, &nullErrors));
    // With no error list either, the result 0 is the whole report, and the null list must not be
    // written to.
    EXPECT_EQ(0, BuildIsoImage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(1, nullErrors.GetCount());
    EXPECT_STREQ("No sector sink for the image\n", nullErrors[0].GetText());

    // A file of 4 GiB cannot be described by a directory record: refused,
    // never cut to its low 32 bits. (A sparse file takes no room.)
    std::string big = Tree() + "/big.bin";
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // 4 shifted by 30 is 4294967296, one more than 32 bits hold. Its low 32 bits are 0, so a cut
    // size would describe an empty file.
    ASSERT_EQ(0, ftruncate(fd, 4LL << 30));
    close(fd);
    KStringArray bigErrors;
    EXPECT_EQ(0, BuildImage(Tree(), Image(), CIsoImageOptions(), 0, &bigErrors));
    ASSERT_EQ(1, bigErrors.GetCount());
    EXPECT_EQ("File " + big + " is too large for an ISO 9660 image (4294967296 bytes, at most 4 GiB - 1).\n",
              std::string(bigErrors[0].GetText()));

    // A sink whose medium is too small.
    unlink(big.c_str());
    testenv::WriteFile(Tree() + "/a", std::string(100000, 'a'));
    CFileOutputImageStorage small;
    KStringArray smallErrors;
    // The file's 100000 bytes need 49 sectors of 2048, more than the 40 given here.
    ASSERT_EQ(1, small.Open(Image().c_str(), 0, 1, 40, &smallErrors));
    EXPECT_EQ(0, BuildIsoImage(&small, Tree().c_str(), nullptr, nullptr, nullptr, &smallErrors));
    ASSERT_EQ(1, smallErrors.GetCount());
    // A result of 0 means that the message starts with this text; the numbers behind it are left
    // open.
    EXPECT_EQ(0u, std::string(smallErrors[0].GetText()).find("The image needs "));
}

namespace {

// Cuts a file short as soon as the image's first sector is written: the file
// then ends before the size the tree recorded for it.
class CShrinkingSink : public CFileOutputImageStorage {
public:
    // Path of the file to cut; while it is empty, writes pass through with no side effect.
    std::string victim;
    void Write(const void* buffer, int bytes) override
    {
        if (!victim.empty()) {
            EXPECT_EQ(0, truncate(victim.c_str(), 5000));
        }
        // Cleared at the first write, so later writes do not cut the file again.
        victim.clear();
        CFileOutputImageStorage::Write(buffer, bytes);
    }
};

}  // namespace

TEST_F(IsoLayoutTest, AFileThatShrinksWhileItIsReadIsAnError)
{
    std::string file = Tree() + "/shrinks.bin";
    testenv::WriteFile(file, testenv::RandomBytes(100000, 3));
    CShrinkingSink sink;
    KStringArray errors;
    ASSERT_EQ(1, sink.Open(Image().c_str(), 0, 1, 0, &errors));
    // Set after Open, which ties the cut to the writing of the image. The file then ends at byte
    // 5000 instead of 100000, in the middle of its third sector.
    sink.victim = file;
    EXPECT_EQ(0, BuildIsoImage(&sink, Tree().c_str(), nullptr, nullptr, nullptr, &errors));
    ASSERT_EQ(1, errors.GetCount());
    EXPECT_EQ("cannot read from " + file + "\n", std::string(errors[0].GetText()));
}

TEST_F(IsoLayoutTest, RecordsNeverCrossASectorAndDuplicatesAreRenamed)
{
    // 120 records of 60 bytes and more: the root spans several sectors.
    for (int i = 0; i < 120; i++) {
        char name[64];
        snprintf(name, sizeof name, "file_%03d_with_a_rather_long_name_and_padding.txt", i);
        testenv::WriteFile(Tree() + "/" + name, "");
    }
    // Each file holds its own name, which later tells which source got which converted name.
    for (const char* name : {"data.txt", "Data.txt", "DATA.TXT"})
        testenv::WriteFile(Tree() + "/" + name, name);
    KStringArray errors;
    ASSERT_EQ(1, BuildImage(Tree(), Image(), CIsoImageOptions(), 0, &errors)) << Errors(errors);
    std::string image = testenv::ReadFile(Image());
    std::string pvd = Sector(image, 16);
    uint32_t extent = Le32(pvd, iso::kVdRootRecord + iso::kDrExtent);
    uint32_t size = Le32(pvd, iso::kVdRootRecord + iso::kDrDataLength);
    // 120 records of 60 bytes are 7200 bytes, more than the 6144 of three sectors, so the walk
    // below crosses sector borders.
    ASSERT_GE(size, 3u * ISO_SECTOR_SIZE);
    int records = 0;
    for (uint32_t at = 0; at < size;) {
        unsigned char length = (unsigned char)image[(size_t)extent * ISO_SECTOR_SIZE + at];
        if (length == 0) {  // the rest of the sector is unused
            // From 2010, for example, 2010 / 2048 is 0 and the walk goes on at 2048.
            at = (at / ISO_SECTOR_SIZE + 1) * ISO_SECTOR_SIZE;
            continue;
        }
        // A record must also leave the last byte of its sector free: one that ends at offset 2047
        // passes, one that ends at 2048 does not. A zero length byte is thus left in each sector
        // for the walk to find.
        EXPECT_LE(at % ISO_SECTOR_SIZE + length, (uint32_t)ISO_SECTOR_SIZE - 1) << "record at " << at;
        at += length;
        records++;
    }
    // The 2 are the root's entries for itself and for its parent.
    EXPECT_EQ(2 + 120 + 3, records);

    // The three names that convert alike are told apart; each keeps its data.
    isotest::Listing listing = isotest::ListIsoinfo(Image());
    EXPECT_EQ(8, listing["DATA.TXT;1"]);
    EXPECT_EQ(8, listing["DAT1.TXT;1"]);
    EXPECT_EQ(8, listing["DAT2.TXT;1"]);
    testenv::TempDir out;
    ASSERT_EQ(0, testenv::Run("xorriso -osirrox on -indev " + testenv::Quote(Image()) + " -extract / " +
                              testenv::Quote(out.path() + "/x") + " >/dev/null 2>&1"));
    // The pairing is neither the order of writing nor plain byte order, so a changed sort of equal
    // names shows up here.
    EXPECT_EQ("data.txt", testenv::ReadFile(out.path() + "/x/DATA.TXT"));
    EXPECT_EQ("DATA.TXT", testenv::ReadFile(out.path() + "/x/DAT1.TXT"));
    EXPECT_EQ("Data.txt", testenv::ReadFile(out.path() + "/x/DAT2.TXT"));
}

TEST_F(IsoLayoutTest, ALaterSessionIsAddressedFromItsStartSector)
{
    testenv::WriteFile(Tree() + "/first.txt", "first session");
    KStringArray errors;
    ASSERT_EQ(1, BuildImage(Tree(), Image(), CIsoImageOptions("ONE"), 0, &errors)) << Errors(errors);
    // The first image ends on a multiple of 16 sectors, so the division is exact and the second
    // session starts right behind it.
    int start = (int)(testenv::ReadFile(Image()).size() / ISO_SECTOR_SIZE);
    std::string second = ScratchPath("second");
    mkdir(second.c_str(), 0755);
    mkdir((second + "/dir").c_str(), 0755);
    testenv::WriteFile(second + "/dir/later.txt", "second session");
    // No previous image is passed, so this session stands alone and does not list the first one's
    // files.
    ASSERT_EQ(1, BuildImage(second, Image(), CIsoImageOptions("TWO"), start, &errors)) << Errors(errors);

    std::string image = testenv::ReadFile(Image());
    std::string pvd = Sector(image, start + 16);
    EXPECT_EQ(std::string("\x01" "CD001", 6), pvd.substr(0, 6));
    uint32_t rootExtent = Le32(pvd, iso::kVdRootRecord + iso::kDrExtent);
    EXPECT_GT(rootExtent, (uint32_t)start + 16);
    // The distance of 19 sectors is the same as in an image at sector 0, but the stored number is
    // absolute.
    EXPECT_EQ((uint32_t)start + 19, Le32(pvd, iso::kVdPathTableL));

    isotest::Listing byIsoinfo = isotest::ListIsoinfo(Image(), "-T " + std::to_string(start));
    EXPECT_EQ(14, byIsoinfo["DIR/LATER.TXT;1"]);
    isotest::Listing byXorriso = isotest::ListXorriso(Image(), "-load sbsector " + std::to_string(start));
    EXPECT_EQ(-1, byXorriso["DIR"]);
    EXPECT_EQ(14, byXorriso["DIR/LATER.TXT"]);
    EXPECT_EQ(0u, byXorriso.count("FIRST.TXT"));
    testenv::TempDir out;
    ASSERT_EQ(0, testenv::Run("xorriso -osirrox on -indev " + testenv::Quote(Image()) + " -load sbsector " +
                              std::to_string(start) + " -extract / " + testenv::Quote(out.path() + "/x") +
                              " >/dev/null 2>&1"));
    EXPECT_EQ("second session", testenv::ReadFile(out.path() + "/x/DIR/LATER.TXT"));
    // The first session is still there as it was.
    EXPECT_EQ(13, isotest::ListIsoinfo(Image())["FIRST.TXT;1"]);
}
