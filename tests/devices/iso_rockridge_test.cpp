// Rock Ridge and Joliet: names of every length and character, modes, link
// counts, times and relocated directories as outside readers see them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <set>
#include <string>

#include "IsoTestUtil.h"
#include "devices/isoimage/IsoBuilder.h"

using isotest::BuildImage;
using isotest::Errors;

namespace {

// Folder and File create entries under Tree() and note each one in m_tree, so a test can build an
// image of the tree and compare m_tree as a whole with what a reader lists. Folders are noted with
// -1 and files with their size. An entry made without these helpers would be absent from m_tree
// and make such a comparison fail.
class IsoRockRidgeTest : public testenv::SandboxTest {
protected:
    std::string Tree() { return ScratchPath("tree"); }
    std::string Image() { return ScratchPath("out.iso"); }

    void SetUp() override
    {
        SandboxTest::SetUp();
        // Folder makes one level at a time and File writes below this path, so the root of the
        // tree has to exist before either is called.
        mkdir(Tree().c_str(), 0755);
    }
    // Makes only the last part of the path: parents must be added first, as in "three" before
    // "three/one".
    void Folder(const std::string& rel)
    {
        ASSERT_EQ(0, mkdir((Tree() + "/" + rel).c_str(), 0755)) << rel;
        m_tree[rel] = -1;
    }
    void File(const std::string& rel, const std::string& data)
    {
        testenv::WriteFile(Tree() + "/" + rel, data);
        // A fixed time (2021-03-04 05:06:07 UTC) that the image must carry.
        struct utimbuf times = {1614834367, 1614834367};
        // Set after the data is written, since writing would move the modification time to now.
        utime((Tree() + "/" + rel).c_str(), &times);
        m_tree[rel] = (long long)data.size();
    }

    // Names of 100 to 255 bytes, odd and non-ASCII characters.
    void BuildNamesTree()
    {
        // With the extension this name has 154 characters, well over the 64 that Joliet keeps.
        File(std::string(150, 'a') + ".txt", "a150");
        // The longest name a usual Linux file system takes, and too long for one directory record,
        // which holds at most 255 bytes in all.
        File(std::string(255, 'b'), "b255");
        File("a:b?.txt", "colon");
        File("quote's & spaces [1].txt", "odd");
        File("h\xc3\xa9llo w\xc3\xb6rld.txt", "latin");
        File("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "cjk");
        File("smile \xf0\x9f\x98\x80.txt", "outside the BMP");
        // Three sub-folders give this folder a link count that the root, with only two, does not
        // share.
        Folder("three");
        Folder("three/one");
        Folder("three/two");
        Folder("three/three");
        File("three/two/inside.txt", "inside");
        Folder("empty");
    }

    // Paths relative to the tree, each with the file size or -1 for a folder.
    isotest::Listing m_tree;
};

// A length that runs past the end of the image gives a shorter string, while a start beyond the
// end throws.
std::string Raw(const std::string& image, uint32_t sector, size_t offset, size_t length)
{
    return image.substr((size_t)sector * ISO_SECTOR_SIZE + offset, length);
}

}  // namespace

TEST(IsoJolietNameTest, NamesAreUcs2BigEndianFromUtf8)
{
    // A valid character that cannot be stored becomes one underscore however many bytes it has, so
    // the four-byte one gives "x_y". Bytes that are not valid UTF-8 each become their own
    // underscore, so the two-byte overlong form gives "__".
    struct Case {
        const char* source;
        std::u16string expected;
    } cases[] = {
        {"a:b?.txt", u"a_b_.txt"},
        {"*/;\\", u"____"},
        {"h\xc3\xa9llo", u"h\u00e9llo"},
        {"\xe6\x97\xa5\xe6\x9c\xac", u"\u65e5\u672c"},
        {"x\xf0\x9f\x98\x80y", u"x_y"},        // outside the 16-bit range
        {"a\xffz\xc3", u"a_z_"},               // bytes that are not UTF-8
        {"\xc0\xaf", u"__"},                   // an overlong '/'
        {"tab\there", u"tab_here"},
    };
    for (const Case& c : cases) {
        unsigned char out[128];
        int n = MakeJolietName(c.source, out);
        std::u16string got;
        // The returned length counts bytes, two for each character with the high byte first: 00 E9
        // is e-acute.
        for (int i = 0; i < n; i += 2)
            got += (char16_t)GetBigEndian16(out + i);
        EXPECT_TRUE(c.expected == got) << c.source;
    }
    unsigned char out[128];
    // Seventy characters are cut to 64, and 64 times 2 bytes fill the buffer exactly.
    EXPECT_EQ(128, MakeJolietName(std::string(70, 'x').c_str(), out));  // at most 64 characters
}

TEST_F(IsoRockRidgeTest, ReadersSeeTheSourceNamesModesAndTimes)
{
    BuildNamesTree();
    CIsoImageOptions options("RRJ", "TESTS", 1, 1);
    KStringArray errors;
    // The rest of the test reads this image, so a failed build stops it here and prints the
    // collected errors.
    ASSERT_EQ(1, BuildImage(Tree(), Image(), options, 0, &errors)) << Errors(errors);

    std::string out;
    ASSERT_EQ(0, testenv::Run("isoinfo -d -i " + testenv::Quote(Image()) + " 2>&1", &out));
    EXPECT_NE(std::string::npos, out.find("Rock Ridge signatures version 1 found")) << out;
    EXPECT_NE(std::string::npos, out.find("Joliet with UCS level 3 found")) << out;

    // Rock Ridge names through xorriso, isoinfo -R and pycdlib.
    EXPECT_EQ(m_tree, isotest::ListXorriso(Image()));
    // Whole listings are compared, so an extra entry fails just as a missing or misnamed one does.
    EXPECT_EQ(m_tree, isotest::ListIsoinfo(Image(), "-R"));
    EXPECT_EQ(m_tree, isotest::ListPycdlib(Image(), "rr"));
    ASSERT_EQ(0, testenv::Run("isoinfo -R -l -i " + testenv::Quote(Image()) + " 2>&1", &out));
    // Modes, and links: a folder with three sub-folders counts 5, in its
    // own record, its "." and each child's "..".
    EXPECT_NE(std::string::npos, out.find("dr-xr-xr-x   5    0    0            2048")) << out;
    size_t three = out.find("Directory listing of /three/\n");
    ASSERT_NE(std::string::npos, three);
    // The first line after the heading is the entry for ".", and its first 14 characters are the
    // mode and the link count.
    EXPECT_EQ(0u, out.compare(out.find('\n', three) + 1, 14, "dr-xr-xr-x   5")) << out.substr(three, 200);
    size_t one = out.find("Directory listing of /three/one/\n");
    ASSERT_NE(std::string::npos, one);
    // Steps over the heading and then over the "." line, which leaves the start of the ".." line.
    size_t dotdot = out.find("\n", out.find('\n', one) + 1) + 1;
    EXPECT_EQ(0u, out.compare(dotdot, 14, "dr-xr-xr-x   5")) << out.substr(one, 200);
    EXPECT_NE(std::string::npos, out.find("-r-xr-xr-x   1    0    0               4")) << out;

    // Joliet: isoinfo -J, 7z and pycdlib see the same 64-character names.
    isotest::Listing joliet;
    // Works out the expected Joliet listing from m_tree: every part of a path goes through
    // MakeJolietName and then back to UTF-8, the form in which the readers print names.
    for (const auto& item : m_tree) {
        std::string path;
        size_t start = 0;
        // One part at a time, because a '/' inside a name would become an underscore and because
        // the limit of 64 characters holds for each part, not for the path.
        for (;;) {
            size_t slash = item.first.find('/', start);
            std::string part = item.first.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            unsigned char wide[128];
            int n = MakeJolietName(part.c_str(), wide);
            std::string utf8;
            for (int i = 0; i < n; i += 2) {
                unsigned c = GetBigEndian16(wide + i);
                // Three forms are enough, as a 16-bit unit never needs four bytes. U+00E9 takes
                // the second and gives C3 A9; U+65E5 takes the third and gives E6 97 A5.
                if (c < 0x80)
                    utf8 += (char)c;
                else if (c < 0x800)
                    utf8 += (char)(0xC0 | (c >> 6)), utf8 += (char)(0x80 | (c & 0x3F));
                else
                    utf8 += (char)(0xE0 | (c >> 12)), utf8 += (char)(0x80 | ((c >> 6) & 0x3F)),
                        utf8 += (char)(0x80 | (c & 0x3F));
            }
            path += utf8;
            if (slash == std::string::npos)
                break;
            path += '/';
            start = slash + 1;
        }
        joliet[path] = item.second;
    }
    EXPECT_EQ(1u, joliet.count(std::string(64, 'a')));  // 154 characters cut to 64
    EXPECT_EQ(joliet, isotest::ListPycdlib(Image(), "joliet"));
    // The newline after each path makes the searches below match a whole name, not just the
    // beginning of a longer one.
    ASSERT_EQ(0, testenv::Run("7z l -slt " + testenv::Quote(Image()) + " 2>&1", &out));
    for (const auto& item : joliet)
        EXPECT_NE(std::string::npos, out.find("Path = " + item.first + "\n")) << item.first;

    // The supplementary descriptor: UCS-2 level 3, the volume identifier in
    // 16 UCS-2 characters; file records of both trees share their extents.
    std::string image = testenv::ReadFile(Image());
    // The volume descriptors begin at sector 16 with the primary one, and the supplementary one
    // follows it.
    std::string svd = image.substr(17 * ISO_SECTOR_SIZE, ISO_SECTOR_SIZE);
    // The literal is split after \x02 because the C of "CD001" is a hexadecimal digit and would be
    // read as part of the escape.
    EXPECT_EQ(std::string("\x02" "CD001\x01", 7), svd.substr(0, 7));
    EXPECT_EQ("%/E", svd.substr(88, 3));
    std::string volume;
    // Three letters and 13 spaces make 16 characters, each a zero byte followed by the letter: 32
    // bytes.
    for (char c : std::string("RRJ") + std::string(13, ' '))
        volume += std::string(1, '\0') + c;
    EXPECT_EQ(volume, svd.substr(40, 32));
    std::string isoListing, jolietListing;
    ASSERT_EQ(0, testenv::Run("isoinfo -l -i " + testenv::Quote(Image()), &isoListing));
    ASSERT_EQ(0, testenv::Run("isoinfo -J -l -i " + testenv::Quote(Image()), &jolietListing));
    // Finds the name at the end of its line, goes back to the nearest '[' and reads the number
    // after it, which is the first sector of the file. A name that is not listed gives -1.
    auto extentOf = [](const std::string& listing, const std::string& name) {
        size_t at = listing.find("]  " + name + " \n");
        return at == std::string::npos ? -1L : std::stol(listing.substr(listing.rfind('[', at) + 1));
    };
    // Checked first, since two missing names would both give -1 and pass the comparison that
    // follows.
    EXPECT_NE(-1, extentOf(isoListing, "INSIDE.TXT;1"));
    EXPECT_EQ(extentOf(isoListing, "INSIDE.TXT;1"), extentOf(jolietListing, "inside.txt"));

    // Extracted with Rock Ridge, the tree is the source's, times included.
    testenv::TempDir extracted;
    std::string root = extracted.path() + "/x";
    ASSERT_EQ(0, testenv::Run("xorriso -osirrox on -indev " + testenv::Quote(Image()) + " -extract / " +
                              testenv::Quote(root) + " >/dev/null 2>&1"));
    for (const auto& item : m_tree) {
        struct stat st;
        ASSERT_EQ(0, stat((root + "/" + item.first).c_str(), &st)) << item.first;
        // For folders it is enough that they exist: they have no bytes to compare, and Folder sets
        // no fixed time on them.
        if (item.second < 0)
            continue;
        EXPECT_EQ(testenv::ReadFile(Tree() + "/" + item.first), testenv::ReadFile(root + "/" + item.first));
        EXPECT_EQ(1614834367, (long long)st.st_mtime) << item.first;
    }
}

TEST_F(IsoRockRidgeTest, SystemUseRecordsOfTheRootAndOfAFile)
{
    File("plain.txt", "p");
    File(std::string(255, 'n'), "long");
    CIsoImageOptions options("RR", "TESTS", 0, 1);
    KStringArray errors;
    ASSERT_EQ(1, BuildImage(Tree(), Image(), options, 0, &errors)) << Errors(errors);
    std::string image = testenv::ReadFile(Image());
    // The root's directory record lies at byte 156 of the primary descriptor, and its extent at
    // byte 2 of the record, in little-endian order first.
    uint32_t root = GetLittleEndian32((const unsigned char*)image.data() + 16 * ISO_SECTOR_SIZE + 156 + 2);
    // "." of the root: SP, RR (PX and TF), PX, TF, then CE to the ER sector.
    std::string dot = Raw(image, root, 0, 255);
    // A record has 33 fixed bytes, and the name of "." takes one more, so the system use area
    // starts at 34. All offsets below count on that.
    ASSERT_EQ(34, dot[33 + 1] == 'S' ? 34 : 0);
    // Each entry starts where the one before it ends: SP at 34 has 7 bytes, RR at 41 has 5, PX at
    // 46 has 36, TF at 82 has 26, and so CE is at 108.
    EXPECT_EQ(std::string("SP\x07\x01\xbe\xef\x00", 7), dot.substr(34, 7));
    // The flags 0x81 are 0x01 for PX and 0x80 for TF; "." carries no NM entry.
    EXPECT_EQ(std::string("RR\x05\x01\x81", 5), dot.substr(41, 5));
    EXPECT_EQ("PX", dot.substr(46, 2));
    EXPECT_EQ("TF", dot.substr(82, 2));
    EXPECT_EQ(std::string("CE\x1c\x01", 4), dot.substr(108, 4));
    // Within CE the sector is at byte 4, the offset in that sector at 12 and the length at 20,
    // hence 112, 120 and 128.
    uint32_t erSector = GetLittleEndian32((const unsigned char*)dot.data() + 112);
    uint32_t erLength = GetLittleEndian32((const unsigned char*)dot.data() + 128);
    EXPECT_EQ(0u, GetLittleEndian32((const unsigned char*)dot.data() + 120));
    std::string er = Raw(image, erSector, 0, erLength);
    EXPECT_EQ("ER", er.substr(0, 2));
    EXPECT_EQ("RRIP_1991A", er.substr(8, 10));
    // The length CE gives equals ER's own length byte, so the continuation area of "." holds ER
    // and nothing else.
    EXPECT_EQ(erLength, (uint32_t)(unsigned char)er[2]);

    // A regular file: RR flags PX, NM and TF; the 255-byte name continues
    // from the record into the continuation area with the continue flag.
    std::string out;
    ASSERT_EQ(0, testenv::Run("/usr/bin/python3 -c 'import pycdlib,sys\n"
                              "i=pycdlib.PyCdlib(); i.open(sys.argv[1])\n"
                              "r=i.get_record(rr_path=\"/plain.txt\"); print(hex(r.rock_ridge.dr_entries.rr_record.rr_flags))\n"
                              "r=i.get_record(rr_path=\"/\" + \"n\" * 255)\n"
                              "print(len(r.rock_ridge.dr_entries.nm_records), len(r.rock_ridge.ce_entries.nm_records), "
                              "r.rock_ridge.dr_entries.nm_records[0].posix_name_flags)' " +
                                  testenv::Quote(Image()) + " 2>&1",
                              &out));
    // 0x89 is PX 0x01, NM 0x08 and TF 0x80. The long name has one NM entry in the record and one
    // in the continuation area, and flag 1 on the first says that the name goes on.
    EXPECT_EQ("0x89\n1 1 1\n", out);
    EXPECT_EQ(4, isotest::ListXorriso(Image())[std::string(255, 'n')]);
}

TEST_F(IsoRockRidgeTest, DirectoriesBeyondTheDepthLimitAreRelocated)
{
    std::string rel;
    // Adds l1, l1/l2 and so on down to l11, each parent before its child; rel is left at the
    // deepest path.
    for (int i = 1; i <= 11; i++) {
        rel += (i > 1 ? "/l" : "l") + std::to_string(i);
        Folder(rel);
    }
    File(rel + "/deepest.txt", "deep");
    // A sibling of l8, so that two folders at the same depth have to be moved, not just one chain.
    Folder("l1/l2/l3/l4/l5/l6/l7/side");
    File("l1/l2/l3/l4/l5/l6/l7/side/x.txt", "side");
    CIsoImageOptions options("DEEP", "TESTS", 1, 1);
    options.maxDepth = 6;  // eight levels with the root, as ISO 9660 allows
    KStringArray errors;
    ASSERT_EQ(1, BuildImage(Tree(), Image(), options, 0, &errors)) << Errors(errors);

    // The ISO tree keeps to eight levels; the moved folders are in rr_moved.
    isotest::Listing plain = isotest::ListIsoinfo(Image());
    // Seven folder names below the root have six slashes between them, and a file in the lowest
    // folder has one more.
    for (const auto& item : plain)
        EXPECT_LE(std::count(item.first.begin(), item.first.end(), '/'), item.second < 0 ? 6 : 7) << item.first;
    EXPECT_EQ(-1, plain["RR_MOVED/L8"]);
    std::string out;
    EXPECT_EQ(0, testenv::Run("isovfy " + testenv::Quote(Image()) + " 2>&1", &out));
    EXPECT_NE(std::string::npos, out.find("No errors found")) << out;

    // Rock Ridge and Joliet readers see every folder at its own place.
    isotest::Listing rr = isotest::ListXorriso(Image());
    // The folder that collects the moved ones is an extra entry in the root that the source does
    // not have.
    rr.erase("rr_moved");
    EXPECT_EQ(m_tree, rr);
    isotest::Listing joliet = isotest::ListIsoinfo(Image(), "-J");
    EXPECT_EQ(m_tree, joliet);
    testenv::TempDir extracted;
    ASSERT_EQ(0, testenv::Run("xorriso -osirrox on -indev " + testenv::Quote(Image()) + " -extract / " +
                              testenv::Quote(extracted.path() + "/x") + " >/dev/null 2>&1"));
    EXPECT_EQ("deep", testenv::ReadFile(extracted.path() + "/x/" + rel + "/deepest.txt"));
    EXPECT_EQ("side", testenv::ReadFile(extracted.path() + "/x/l1/l2/l3/l4/l5/l6/l7/side/x.txt"));

    // Without Rock Ridge nothing can say where a moved folder belongs.
    options.rockRidge = 0;
    KStringArray plainErrors;
    EXPECT_EQ(0, BuildImage(Tree(), Image(), options, 0, &plainErrors));
    ASSERT_EQ(1, plainErrors.GetCount());
    // Found at position 0, so the message has to begin with this text; the path after it is left
    // open.
    EXPECT_EQ(0u, std::string(plainErrors[0].GetText()).find("Directories too deep for '"));
}
