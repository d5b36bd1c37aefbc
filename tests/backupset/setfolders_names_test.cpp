// Catalog names and stamps, and a set's catalog folder and files.
#include <ctime>
#include <string>

#include "backupset/DirInfo.h"
#include "backupset/SetFolders.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/MemoryBlock.h"
#include "support/TestEnv.h"

using testenv::SandboxTest;

namespace {

int64_t LocalTime(int year, int month, int day, int hour, int minute)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return (int64_t)mktime(&tm);
}

}  // namespace

TEST(CatalogNames, StampsOfCatalogAndLogNames)
{
    struct Case {
        const char* name;
        uint64_t stamp;
    } cases[] = {
        {"Docs_20040315_0930.zip.z12.cat", 200403150930ull * 10000000ull + 12},
        {"/home/u/Pellarin/Catalogs/Docs/Docs_20040315_0930.zip.z012.cat", 200403150930ull * 10000000ull + 12},
        {"Docs_20040315_0930.txt", 200403150930ull * 10000000ull},
        {"Docs_20040315_0930.TXT", 200403150930ull * 10000000ull},
        {"My Set_2_20261231_2359.zip.z000.cat", 202612312359ull * 10000000ull},
        {"Docs_20040315_0930.zip.z9999999.cat", 200403150930ull * 10000000ull + 9999999},
        // No stamp: the name does not carry the whole ending.
        {"Docs.cat", 0},
        {"Docs_2004031_0930.zip.z1.cat", 0},
        {"Docs-20040315_0930.zip.z1.cat", 0},
        {"Docs_20040315-0930.zip.z1.cat", 0},
        {"_20040315_0930.zip.z1.cat", 200403150930ull * 10000000ull + 1},
        {"20040315_0930.zip.z1.cat", 0},
        {"", 0},
        {"no digits at all", 0},
        // A volume number that would run into the minute in front of it.
        {"Docs_20040315_0930.zip.z12345678.cat", 0},
        {"Docs_20040315_0930.zip.z123456789012345678901234567890.cat", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseCatalogStamp(c.name), c.stamp) << c.name;
    EXPECT_EQ(ParseCatalogStamp(nullptr), 0u);
}

TEST(CatalogNames, CatalogFileNamesAndCatalogFreeFiles)
{
    struct Case {
        const char* name;
        int catalog;
        int catalogFree;
    } cases[] = {
        {"Docs.cat", 1, 0},     {"x.CAT", 1, 0},          {".CAT", 0, 0},         {"cat", 0, 0},
        {"a.cat.zip", 0, 0},    {"vxinfo.dat", 0, 1},     {"VXINFO.DAT.pgp", 0, 1}, {"repair.rep", 0, 1},
        {"repair.re", 0, 0},    {"myvxinfo.dat", 0, 0},   {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsCatalogFileName(c.name), c.catalog) << c.name;
        EXPECT_EQ(IsCatalogFreeFile(c.name), c.catalogFree) << c.name;
    }
}

TEST(CatalogNames, SortByStampKeepsNamesWithoutStampFirstInTheirOrder)
{
    KStringArray names;
    names.Add("S_20050101_1200.zip.z2.cat");
    names.Add("zeta.cat");
    names.Add("S_20050101_1200.zip.z10.cat");
    names.Add("S_20041231_2359.zip.z0.cat");
    names.Add("alpha.cat");
    names.Add("S_20050101_1200.zip.z1.cat");
    SortCatalogFileNames(names);
    const char* expected[] = {"zeta.cat",
                              "alpha.cat",
                              "S_20041231_2359.zip.z0.cat",
                              "S_20050101_1200.zip.z1.cat",
                              "S_20050101_1200.zip.z2.cat",
                              "S_20050101_1200.zip.z10.cat"};
    ASSERT_EQ(names.GetSize(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(names[i], expected[i]);
}

TEST(CatalogNames, TimeOfAStampIsItsLocalMinute)
{
    EXPECT_EQ(GetCatalogFileTime("Docs_20040315_0930.zip.z12.cat"), LocalTime(2004, 3, 15, 9, 30));
    EXPECT_EQ(GetCatalogFileTime("Docs_20040315_0930.txt"), LocalTime(2004, 3, 15, 9, 30));
    EXPECT_EQ(GetCatalogFileTime("Docs.cat"), 0);
}

TEST(CatalogNames, MaskTextEscapesWildcards)
{
    EXPECT_STREQ(EscapeFileMaskText("Docs"), "Docs");
    EXPECT_STREQ(EscapeFileMaskText("a*b?c[d]e\\f"), "a\\*b\\?c\\[d\\]e\\\\f");
}

class SetFolders : public SandboxTest {
protected:
    void MakeCatalogs(CDirInfo& set, const char* const* names, int count)
    {
        for (int i = 0; i < count; ++i)
            testenv::WriteFile(set.GetCatalogFilePath(names[i]).GetText(), "x");
    }
};

TEST_F(SetFolders, CatalogFolderAndFilesOfASet)
{
    CDirInfo set;
    set.Desc = "Docs";
    set.ArxFileName = "/b/Docs.zip";
    std::string folder = DataDir() + "/Catalogs/Docs/";
    EXPECT_STREQ(set.GetCatalogFolder(), folder.c_str());
    EXPECT_TRUE(testenv::Exists(folder));
    EXPECT_STREQ(set.GetLabelsFilePath(), (folder + "labels.dsk").c_str());
    EXPECT_STREQ(set.GetStorageStatFilePath(), (folder + "storage_stat.dat").c_str());
    EXPECT_STREQ(set.GetLocalArchivePath(), (folder + "Docs.zip").c_str());
    EXPECT_STREQ(set.GetCatalogFileMask(), "Docs*.cat");
}

TEST_F(SetFolders, UnusableSetNamesGiveNoPaths)
{
    // The folder is named after the set: these names would mean the catalogs
    // root itself, or a folder outside it.
    for (const char* name : {"", ".", "..", "a/b", "../../x", "tab\tname"}) {
        CDirInfo set;
        set.Desc = name;
        EXPECT_STREQ(set.GetCatalogFolder(), "") << name;
        EXPECT_STREQ(set.GetCatalogFilePath("labels.dsk"), "") << name;
        EXPECT_STREQ(set.GetLocalArchivePath(), "") << name;
    }
    EXPECT_FALSE(testenv::Exists(DataDir() + "/labels.dsk"));
}

TEST_F(SetFolders, ListingMatchesOnlyTheSetsOwnCatalogsEvenWithWildcardsInTheName)
{
    CDirInfo set;
    set.Desc = "Do[cs]*";
    set.ArxFileName = "/b/Do[cs]*.zip";
    const char* names[] = {
        "Do[cs]*_20050101_1200.zip.z2.cat", "Do[cs]*_20050101_1200.zip.z1.cat", "Do[cs]*_20041231_2359.zip.z0.cat",
        // Matched by the unescaped mask "Do[cs]**.cat", not the set's own.
        "Docs_20050101_1200.zip.z1.cat", "Dos_20050101_1200.zip.z1.cat",
        // Not catalogs.
        "labels.dsk", "Do[cs]*.zip",
    };
    MakeCatalogs(set, names, 7);
    KStringArray listed;
    set.ListCatalogFiles(listed);
    ASSERT_EQ(listed.GetSize(), 3);
    std::string folder = set.GetCatalogFolder().GetText();
    EXPECT_STREQ(listed[0], (folder + names[2]).c_str());
    EXPECT_STREQ(listed[1], (folder + names[1]).c_str());
    EXPECT_STREQ(listed[2], (folder + names[0]).c_str());
    EXPECT_EQ(set.HasCatalogFiles(), 1);

    set.DeleteCatalogs();
    listed.RemoveAll();
    set.ListCatalogFiles(listed);
    EXPECT_EQ(listed.GetSize(), 0);
    EXPECT_EQ(set.HasCatalogFiles(), 0);
    EXPECT_FALSE(testenv::Exists(folder + "labels.dsk"));
    EXPECT_TRUE(testenv::Exists(folder + "Docs_20050101_1200.zip.z1.cat"));
    EXPECT_TRUE(testenv::Exists(folder + "Do[cs]*.zip"));
}

TEST_F(SetFolders, CatalogTimesOnePerMinute)
{
    CDirInfo set;
    set.Desc = "Docs";
    set.ArxFileName = "/b/Docs.zip";
    set.m_StorageInfo.storageType = STORAGE_DISK;
    const char* names[] = {"Docs_20050101_1200.zip.z1.cat", "Docs_20050101_1200.zip.z2.cat",
                           "Docs_20041231_2359.zip.z0.cat", "Docs.cat"};
    MakeCatalogs(set, names, 4);
    CDynamicMemoryBlock times;
    ASSERT_EQ(set.GetCatalogTimes(times), 2);
    ASSERT_EQ(times.GetSize(), 2 * sizeof(int64_t));
    const int64_t* t = reinterpret_cast<const int64_t*>(times.GetData());
    EXPECT_EQ(t[0], LocalTime(2004, 12, 31, 23, 59));
    EXPECT_EQ(t[1], LocalTime(2005, 1, 1, 12, 0));

    // A set without storage has one point in time: now.
    set.m_StorageInfo.storageType = STORAGE_NONE;
    int64_t before = GetTime64();
    ASSERT_EQ(set.GetCatalogTimes(times), 1);
    int64_t now = *reinterpret_cast<const int64_t*>(times.GetData());
    EXPECT_GE(now, before);
    EXPECT_LE(now, GetTime64());
}
