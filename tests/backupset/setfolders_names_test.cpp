// Catalog names and stamps, and a set's catalog folder and files.
#include <cstdlib>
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

// The name time of a stamp's fields (taken as UTC).
int64_t NameTime(int year, int month, int day, int hour, int minute)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return (int64_t)timegm(&tm);
}

// TZ set for the life of the object (tzset applied), put back after it.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone)
    {
        const char* tz = getenv("TZ");
        m_had = tz != nullptr;
        m_old = tz ? tz : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

const char* const kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                              "Pacific/Kiritimati", "Pacific/Pago_Pago", "Asia/Kolkata"};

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

TEST(CatalogNames, TimeOfAStampIsItsFieldsWhateverTheZone)
{
    struct Case {
        const char* name;
        int64_t time;
    } cases[] = {
        {"Docs_20040315_0930.zip.z12.cat", 1079343000},
        {"/home/u/Pellarin/Catalogs/Docs/Docs_20040315_0930.zip.z012.cat", 1079343000},
        {"Docs_20040315_0930.txt", 1079343000},
        // Berlin skips 02:00-02:59 on 28 March 2027: every minute of it is
        // a minute of its own, an hour before 03:00.
        {"s_20270328_0159.zip.z000.cat", 1806199140},
        {"s_20270328_0200.zip.z000.cat", 1806199200},
        {"s_20270328_0230.zip.z000.cat", 1806201000},
        {"s_20270328_0300.zip.z000.cat", 1806202800},
        // Berlin shows 02:00-02:59 twice on 31 October 2027.
        {"s_20271031_0230.zip.z000.cat", 1824949800},
        // Lord Howe shows 01:30-01:59 twice on 4 April 2027 and skips
        // 02:00-02:29 on 3 October 2027.
        {"s_20270404_0129.zip.z000.cat", 1806802140},
        {"s_20270404_0145.zip.z000.cat", 1806803100},
        {"s_20270404_0200.zip.z000.cat", 1806804000},
        {"s_20271003_0215.zip.z000.cat", 1822529700},
        // The first minute of 1970 is a point like any other, and so are
        // the minutes before it (a clock west of UTC that lost its battery).
        {"s_19700101_0000.zip.z000.cat", 0},
        {"s_19700101_0000.txt", 0},
        {"s_19691231_2359.zip.z000.cat", -60},
        {"s_20280229_1200.zip.z000.cat", 1835438400},
        {"s_99991231_2359.zip.z000.cat", 253402300740},
        // No stamp, or fields that are no minute of the calendar.
        {"Docs.cat", NO_NAME_TIME},
        {"", NO_NAME_TIME},
        {"s_20270229_1200.zip.z000.cat", NO_NAME_TIME},
        {"s_20270431_1200.zip.z000.cat", NO_NAME_TIME},
        {"s_20271301_1200.zip.z000.cat", NO_NAME_TIME},
        {"s_20270001_1200.zip.z000.cat", NO_NAME_TIME},
        {"s_20270100_1200.zip.z000.cat", NO_NAME_TIME},
        {"s_20270101_2400.zip.z000.cat", NO_NAME_TIME},
        {"s_20270101_1260.zip.z000.cat", NO_NAME_TIME},
        {"s_20270101_1200.zip.z12345678.cat", NO_NAME_TIME},
    };
    for (const char* zone : kZones) {
        ScopedZone scoped(zone);
        for (const Case& c : cases) {
            EXPECT_EQ(c.time, GetNameTime(c.name)) << zone << " " << c.name;
            if (c.time == NO_NAME_TIME)
                continue;
            // The name written for that time is the name read.
            std::string name = GetFileNamePart(c.name);
            std::string run = "s" + name.substr(name.find('_'), 14) + ".zip";
            EXPECT_EQ(run, std::string(FormatRunName("s", c.time).GetText())) << zone << " " << c.name;
            // A run's name alone gives the same time, in any case.
            EXPECT_EQ(c.time, GetRunNameTime(run.c_str())) << zone << " " << run;
            EXPECT_EQ(c.time, GetRunNameTime(("S" + run.substr(1, run.size() - 5) + ".ZIP").c_str())) << run;
        }
        EXPECT_EQ(NO_NAME_TIME, GetNameTime(nullptr));
        // No run name, or fields that are no minute.
        for (const char* other : {"s_20270101_1200.zip.z000", "s_20270101_1200.zip.z000.cat", "Docs.zip",
                                  "s_20270229_1200.zip", "s_2027010_1200.zip", "s_20270101_1200.txt", "",
                                  static_cast<const char*>(nullptr)})
            EXPECT_EQ(NO_NAME_TIME, GetRunNameTime(other)) << (other ? other : "null");
        EXPECT_STREQ("Sun Mar 28 02:30:00 2027", FormatNameTimeText(1806201000).GetText()) << zone;
        EXPECT_STREQ("Thu Jan  1 00:00:00 1970", FormatNameTimeText(0).GetText()) << zone;
    }
}

// The clock meets names as a name time: what the clock shows, read as a
// name is read.
TEST(CatalogNames, ClockAsANameTime)
{
    struct Case {
        const char* zone;
        int64_t clock;   // seconds since 1970 UTC
        int64_t shown;   // GetClockNameTime
        int64_t first;   // GetFirstClockTimeOfName(shown rounded down to its minute)
    } cases[] = {
        {"UTC", 1806199230, 1806199230, 1806199200},
        {"UTC", 30, 30, 0},
        {"America/New_York", 30, -18000 + 30, 0},
        // 01:00 UTC: Berlin's clock goes from 01:59:59 to 03:00.
        {"Europe/Berlin", 1806195540, 1806199140, 1806195540},
        {"Europe/Berlin", 1806195600, 1806202800, 1806195600},
        // 02:30 on 31 October: first at 00:30 UTC, again at 01:30 UTC.
        {"Europe/Berlin", 1824942600, 1824949800, 1824942600},
        {"Europe/Berlin", 1824946200, 1824949800, 1824942600},
        // 01:45 on 4 April, shown twice half an hour apart (UTC+11, then
        // UTC+10:30).
        {"Australia/Lord_Howe", 1806763500, 1806803100, 1806763500},
        {"Australia/Lord_Howe", 1806765300, 1806803100, 1806763500},
    };
    for (const Case& c : cases) {
        ScopedZone scoped(c.zone);
        EXPECT_EQ(c.shown, GetClockNameTime(c.clock)) << c.zone << " " << c.clock;
        int64_t minute = c.shown - ((c.shown % 60) + 60) % 60;
        EXPECT_EQ(c.first, GetFirstClockTimeOfName(minute)) << c.zone << " " << c.clock;
    }
    // A minute Berlin's clock skips: the moment it jumps past it.
    ScopedZone berlin("Europe/Berlin");
    EXPECT_EQ(1806195600, GetFirstClockTimeOfName(GetNameTime("s_20270328_0230.zip.z0.cat")));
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
                           "Docs_20041231_2359.zip.z0.cat", "Docs.cat", "Docs_19700101_0000.zip.z0.cat",
                           "Docs_20270328_0200.zip.z0.cat", "Docs_20270328_0300.zip.z0.cat"};
    MakeCatalogs(set, names, 7);
    for (const char* zone : kZones) {
        ScopedZone scoped(zone);
        CDynamicMemoryBlock times;
        ASSERT_EQ(set.GetCatalogTimes(times), 5) << zone;
        ASSERT_EQ(times.GetSize(), 5 * sizeof(int64_t));
        const int64_t* t = reinterpret_cast<const int64_t*>(times.GetData());
        EXPECT_EQ(t[0], 0) << zone;
        EXPECT_EQ(t[1], NameTime(2004, 12, 31, 23, 59)) << zone;
        EXPECT_EQ(t[2], NameTime(2005, 1, 1, 12, 0)) << zone;
        EXPECT_EQ(t[3], NameTime(2027, 3, 28, 2, 0)) << zone;
        EXPECT_EQ(t[4], NameTime(2027, 3, 28, 3, 0)) << zone;

        // A set without storage has one point in time: now, as the clock
        // shows it.
        set.m_StorageInfo.storageType = STORAGE_NONE;
        int64_t before = GetClockNameTime(GetTime64());
        ASSERT_EQ(set.GetCatalogTimes(times), 1);
        int64_t now = *reinterpret_cast<const int64_t*>(times.GetData());
        EXPECT_GE(now, before) << zone;
        EXPECT_LE(now, GetClockNameTime(GetTime64())) << zone;
        set.m_StorageInfo.storageType = STORAGE_DISK;
    }
}
