// Images of awkward trees read back by readers nobody here wrote: xorriso,
// isoinfo and isovfy, pycdlib, bsdtar and 7z must all see the converted
// names, the sizes and the bytes of the source.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "IsoTestUtil.h"

using isotest::BuildImage;
using isotest::Errors;

namespace {

class IsoToolsTest : public testenv::SandboxTest {
protected:
    std::string Tree() { return ScratchPath("tree"); }
    std::string Image() { return ScratchPath("out.iso"); }

    void Folder(const std::string& rel) { ASSERT_EQ(0, mkdir((Tree() + "/" + rel).c_str(), 0755)) << rel; }

    // Adds a file to the tree and to the expected listing under its ISO path.
    void File(const std::string& rel, const std::string& iso, const std::string& data)
    {
        testenv::WriteFile(Tree() + "/" + rel, data);
        m_expected[iso] = (long long)data.size();
        m_sources[iso] = Tree() + "/" + rel;
    }
    void ExpectFolder(const std::string& iso) { m_expected[iso] = -1; }

    void BuildAwkwardTree()
    {
        mkdir(Tree().c_str(), 0755);
        File("readme.txt", "README.TXT;1", "read me\n");
        File("Makefile", "MAKEFILE.;1", "all:\n");
        File("empty.dat", "EMPTY.DAT;1", "");
        Folder("emptydir");
        ExpectFolder("EMPTYDIR");
        // Twelve levels deep, deeper than ISO 9660's customary eight.
        std::string rel, iso;
        for (int i = 1; i <= 12; i++) {
            rel += (i > 1 ? "/d" : "d") + std::to_string(i);
            iso += (i > 1 ? "/D" : "D") + std::to_string(i);
            Folder(rel);
            ExpectFolder(iso);
        }
        File(rel + "/leaf.txt", iso + "/LEAF.TXT;1", "deep down\n");
        // Enough entries for a directory of several sectors.
        Folder("many");
        ExpectFolder("MANY");
        for (int i = 0; i < 300; i++) {
            char name[32], upper[32];
            snprintf(name, sizeof name, "file%03d.dat", i);
            snprintf(upper, sizeof upper, "MANY/FILE%03d.DAT;1", i);
            File(std::string("many/") + name, upper, testenv::RandomBytes((size_t)(i * 37 % 5000), (uint32_t)i));
        }
        // Long names cut to the same ISO name, and names alike but for case.
        Folder("long");
        ExpectFolder("LONG");
        File("long/this_is_a_very_long_file_name_number_one.txt", "LONG/THIS_IS_A_VERY_LONG_FILE_N1.TXT;1", "one");
        File("long/this_is_a_very_long_file_name_number_two.txt", "LONG/THIS_IS_A_VERY_LONG_FILE_NA.TXT;1", "two");
        Folder("dup");
        ExpectFolder("DUP");
        File("dup/DATA.TXT", "DUP/DAT1.TXT;1", "upper");
        File("dup/Data.txt", "DUP/DAT2.TXT;1", "mixed case");
        File("dup/data.txt", "DUP/DATA.TXT;1", "lower");
        File("h\xc3\xa9llo w\xc3\xb6rld.txt", "H__LLO_W__RLD.TXT;1", "odd characters");
        File("a.b.c", "A_B.C;1", "dots");
        File("backup.tar.gz", "BACKUP.TGZ;1", testenv::RandomBytes(70000, 9));
        // A link to a file is imaged as that file; a dangling one is left out.
        ASSERT_EQ(0, symlink("readme.txt", (Tree() + "/link.txt").c_str()));
        m_expected["LINK.TXT;1"] = 8;
        m_sources["LINK.TXT;1"] = Tree() + "/readme.txt";
        ASSERT_EQ(0, symlink("nowhere", (Tree() + "/dangling.txt").c_str()));
        // A link back to an ancestor would loop: left out.
        ASSERT_EQ(0, symlink("..", (Tree() + "/many/up").c_str()));
    }

    isotest::Listing Expected(bool withVersions) const
    {
        return withVersions ? m_expected : isotest::Normalised(m_expected);
    }

    std::map<std::string, std::string> m_sources;

private:
    isotest::Listing m_expected;
};

}  // namespace

TEST_F(IsoToolsTest, OutsideReadersSeeTheTree)
{
    BuildAwkwardTree();
    KStringArray errors;
    ASSERT_EQ(1, BuildImage(Tree(), Image(), CIsoImageOptions("AWKWARD", "TESTS"), 0, &errors)) << Errors(errors);

    // pycdlib opens the image and walks every directory.
    EXPECT_EQ(Expected(true), isotest::ListPycdlib(Image()));
    // isoinfo lists it; isovfy finds nothing wrong.
    isotest::Listing isoinfo = isotest::ListIsoinfo(Image());
    EXPECT_EQ(Expected(true), isoinfo);
    std::string out;
    EXPECT_EQ(0, testenv::Run("isovfy " + testenv::Quote(Image()) + " 2>&1", &out));
    EXPECT_NE(std::string::npos, out.find("No errors found")) << out;
    // xorriso, bsdtar and 7z show the names without versions.
    EXPECT_EQ(Expected(false), isotest::ListXorriso(Image()));
    std::map<std::string, int> tar = isotest::ListBsdtar(Image());
    std::map<std::string, int> expectedTar;
    for (const auto& item : Expected(false))
        expectedTar[item.first] = 1;
    EXPECT_EQ(expectedTar, tar);
    EXPECT_EQ(0, testenv::Run("7z t " + testenv::Quote(Image()) + " 2>&1", &out));
    EXPECT_NE(std::string::npos, out.find("Everything is Ok")) << out;

    // Extracted by xorriso, every file holds its source's bytes.
    testenv::TempDir extracted;
    std::string root = extracted.path() + "/x";
    ASSERT_EQ(0, testenv::Run("xorriso -osirrox on -indev " + testenv::Quote(Image()) + " -extract / " +
                              testenv::Quote(root) + " >/dev/null 2>&1"));
    for (const auto& item : m_sources) {
        std::string path = root + "/" + isotest::WithoutVersion(item.first);
        EXPECT_TRUE(testenv::ReadFile(item.second) == testenv::ReadFile(path)) << item.first;
    }
}

TEST_F(IsoToolsTest, AFileOfSeveralHundredMegabytes)
{
    const long long size = 300LL << 20;
    if (testenv::FreeSpace(Scratch()) < (uint64_t)3 * size)
        GTEST_SKIP() << "not enough free space";
    mkdir(Tree().c_str(), 0755);
    // A sparse file with distinct blocks spread over it: cheap to make, and
    // any misplaced or zero-filled chunk shows in the compare.
    std::string big = Tree() + "/big.bin";
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, size));
    for (long long at = 0; at < size; at += (7LL << 20) + 12345) {
        std::string block = testenv::RandomBytes(40000, (uint32_t)at);
        ASSERT_EQ((ssize_t)block.size(), pwrite(fd, block.data(), block.size(), at < size - 40000 ? at : size - 40000));
    }
    close(fd);
    testenv::WriteFile(Tree() + "/small.txt", "small");
    KStringArray errors;
    ASSERT_EQ(1, BuildImage(Tree(), Image(), CIsoImageOptions(), 0, &errors)) << Errors(errors);

    EXPECT_EQ(size, isotest::ListXorriso(Image())["BIG.BIN"]);
    testenv::TempDir extracted;
    std::string root = extracted.path() + "/x";
    ASSERT_EQ(0, testenv::Run("xorriso -osirrox on -indev " + testenv::Quote(Image()) + " -extract / " +
                              testenv::Quote(root) + " >/dev/null 2>&1"));
    EXPECT_EQ(0, testenv::Run("cmp " + testenv::Quote(big) + " " + testenv::Quote(root + "/BIG.BIN")));
    EXPECT_EQ("small", testenv::ReadFile(root + "/SMALL.TXT"));
}
