// The section format of a backup-set definition and its archive form.
#include <gtest/gtest.h>

#include "SetFixtures.h"
#include "backupset/DirInfo.h"
#include "support/TestEnv.h"

using namespace setfixtures;

namespace {

// Checks the text form of a set: lines of Key=value that Serialize writes when its second argument
// is 0 and reads when it is 1. SectionOf gives a set's text, and ReaderLines turns such text into
// the lines a CDirInfo is built from, so most checks go through one or both. SaveDefinitionFile
// writes the same lines to a file without the passwords.
class SectionTest : public testenv::SandboxTest {};

TEST_F(SectionTest, EveryFieldIsWrittenAsTheGoldenSectionAndReadBackEqual)
{
    CDirInfo set;
    FillEveryField(set);
    std::string golden = Replace(EveryFieldSection(), "@HOME@", Home());
    ASSERT_EQ(golden, SectionOf(set));

    // Read into a fresh set: writing it again gives the same text, so every
    // key was read into its field.
    CDirInfo back(ReaderLines(golden));
    EXPECT_EQ(golden, SectionOf(back));
    // Both numbers are above 2147483647, so a signed 32-bit step in writing or reading would
    // change them.
    EXPECT_EQ(5000000000LL, back.dLastReserve);
    EXPECT_EQ(4000000000LL, back.EndTime);
    EXPECT_STREQ("HP DAT 72", back.m_StorageInfo.TapeDeviceName);
    EXPECT_EQ(2, back.aBeforeCommand.GetSize());
}

TEST_F(SectionTest, ReaderRules)
{
    struct Case {
        const char* name;
        const char* lines;  // '|' separates lines
        // A lambda without captures converts to this plain pointer. A failed ASSERT inside one
        // leaves only that lambda, and the loop goes on with the next case.
        void (*check)(const CDirInfo&);
    };
    const Case cases[] = {
        {"first of two Desc lines wins", "Desc=first|Desc=second",
         [](const CDirInfo& s) { EXPECT_STREQ("first", s.Desc); }},
        {"empty list values add nothing, order kept", "IncFiles=a|IncFiles=|IncFiles=b|IncFiles=c",
         [](const CDirInfo& s) {
             ASSERT_EQ(3, s.IncFiles.GetSize());
             EXPECT_STREQ("a", s.IncFiles[0]);
             EXPECT_STREQ("c", s.IncFiles[2]);
         }},
        {"monthly schedule takes perNum", "perType=2|perNum=15",
         [](const CDirInfo& s) { EXPECT_EQ(15, s.perMonthDay); }},
        {"other schedules ignore perNum", "perType=1|perNum=15",
         [](const CDirInfo& s) { EXPECT_EQ(-1, s.perMonthDay); }},
        {"short weekday text is padded", "perWeekDay=101",
         [](const CDirInfo& s) {
             // The text "101" sets days 0 to 2, and days 3 to 6 become 0.
             const int want[7] = {1, 0, 1, 0, 0, 0, 0};
             for (int i = 0; i < 7; ++i)
                 EXPECT_EQ(want[i], s.perWeekDay[i]) << i;
         }},
        {"no weekday key clears the defaults", "Desc=x",
         [](const CDirInfo& s) {
             // Weekdays are reset when their key is missing, unlike the lists, which keep their
             // entries when they have no line.
             for (int i = 0; i < 7; ++i)
                 EXPECT_EQ(0, s.perWeekDay[i]) << i;
         }},
        {"numbers: blanks, sign, junk, saturation",
         "CompressLevel=  -7x|Priority=abc|perHours=99999999999|dLastReserve=-1",
         [](const CDirInfo& s) {
             // In "  -7x" the blanks are skipped, the sign and digit are read and the x ends the
             // number. "abc" has no digits and gives 0, and 99999999999 stops at the largest
             // 32-bit int instead of wrapping.
             EXPECT_EQ(-7, s.CompressLevel);
             EXPECT_EQ(0, s.Priority);
             EXPECT_EQ(2147483647, s.perHours);
             EXPECT_EQ(-1, s.dLastReserve);
         }},
        {"unknown keys, lines without '=' and wrong case are ignored", "desc=lower|junk line|Nope=1|Desc=a=b",
         [](const CDirInfo& s) { EXPECT_STREQ("a=b", s.Desc); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KStringArray lines;
        KString(c.lines).Split(lines, '|');
        CDirInfo set(lines);
        c.check(set);
    }
}

TEST_F(SectionTest, ListsWithoutLinesKeepTheirValues)
{
    CDirInfo set;
    set.IncFiles.Add("/keep");
    KStringArray lines;
    lines.Add("ExcFiles=/x");
    // Reads into a set that already holds values. IncFiles has no line here, so "/keep" must
    // survive.
    set.Serialize(lines, 1);
    ASSERT_EQ(1, set.IncFiles.GetSize());
    EXPECT_STREQ("/keep", set.IncFiles[0]);
    EXPECT_STREQ("/x", set.ExcFiles[0]);
}

TEST_F(SectionTest, MonthlySetWithoutMonthDayReadsBackAsZero)
{
    CDirInfo set;
    set.ArxFileName = "/b/x.zip";
    set.perType = 2;
    set.perMonthDay = -1;
    CDirInfo back(ReaderLines(SectionOf(set)));
    // The round trip is not exact here: a monthly set's -1 comes back as 0, while a set of another
    // type keeps -1 when read.
    EXPECT_EQ(0, back.perMonthDay);
}

TEST_F(SectionTest, ValuesWithLineBreaksAreRefused)
{
    const char* bad[] = {"two\nlines", "carriage\rreturn"};
    for (const char* value : bad) {
        CDirInfo set;
        set.ArxFileName = "/b/x.zip";
        set.ExcFiles.Add(value);
        KStringArray out;
        // A line break would make the rest of the value a line of its own for the reader. The
        // write is refused as a whole, so out stays empty, and FindUnwritableValue names the key
        // at fault.
        EXPECT_EQ(0, set.Serialize(out, 0));
        EXPECT_EQ(0, out.GetSize());
        EXPECT_STREQ("ExcFiles", set.FindUnwritableValue());
        EXPECT_EQ(0, set.SaveDefinitionFile(ScratchPath("d.dsc").c_str(), nullptr));
    }
}

TEST_F(SectionTest, ArchiveFormLeavesOutExactlyThePasswordLines)
{
    CDirInfo set;
    FillEveryField(set);
    set.IncFiles.Add("/home/Passwords/PassPhrase");  // contains "Pass": must stay
    KStringArray extra;
    extra.Add("ExtraLine=1\n");
    std::string path = ScratchPath("vxinfo.dsc");
    ASSERT_EQ(1, set.SaveDefinitionFile(path.c_str(), &extra));

    std::string written = testenv::ReadFile(path);
    std::string expected = Replace(EveryFieldSection(), "@HOME@", Home());
    // The whole line goes, key included, so the expected text is the golden section minus these
    // four lines.
    for (const char* line : {"IncArchiveMI_secSenderPassword=s3cret\n", "IncArchiveMI_POPPswd=poppw\n",
                             "IncArchiveMI_ftp_Password=ftppw\n", "IncArchiveMI_TapeDevicePswd=tapepw\n"})
        expected = Replace(expected, line, "");
    // The added path is the last entry of its list, so its line follows the golden section's last
    // IncFiles line.
    expected = Replace(expected, "IncFiles=0 /etc\n", "IncFiles=0 /etc\nIncFiles=/home/Passwords/PassPhrase\n");
    expected += "ExtraLine=1\n";
    EXPECT_EQ(expected, written);
    EXPECT_EQ(std::string::npos, written.find("tapepw"));
}

TEST_F(SectionTest, SetInfoEntryNames)
{
    struct Case {
        // The first letter must be a small v, while the others may have either case: "vXINFO.DSC"
        // matches and "Vxinfo.dsc" does not.
        const char* name;
        int want;
    } cases[] = {
        {"vxinfo.dsc", 1}, {"vxinfo.sec", 1}, {"vXINFO.DSC", 1}, {"Vxinfo.dsc", 0},
        {"vxinfo.dat", 0}, {"vxinfo.dsc2", 0}, {"", 0}, {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, IsSetInfoEntryName(c.name)) << (c.name ? c.name : "(null)");
}

}  // namespace
