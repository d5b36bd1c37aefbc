// ISO 9660 names of source names, the order of names in a directory, and
// the dates of directory records and descriptors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "devices/isoimage/IsoBuilder.h"

namespace {

// A row pairs a source name with the ISO name it must become. Its setup function changes a fresh
// set of options before the conversion; it is a plain function pointer, so the lambdas in the
// table may not capture anything.
struct NameCase {
    const char* source;
    bool directory;
    const char* expected;
    void (*setup)(CIsoImageOptions*);
};

// Builds the result from the returned length, not from the closing zero, because the name of "."
// is itself a single zero byte and would otherwise come back empty. The priority is passed
// through, so the caller must preset it to tell whether the conversion wrote it.
std::string Convert(const CIsoImageOptions& options, const char* source, bool directory, uint16_t* priority)
{
    unsigned char out[iso::kMaxIsoNameLength + 1];
    int n = ConvertIsoName(options, source, directory, out, priority);
    EXPECT_LE(n, iso::kMaxIsoNameLength);
    EXPECT_EQ(0, out[n]);
    return std::string((const char*)out, (size_t)n);
}

}  // namespace

TEST(IsoNamesTest, Conversions)
{
    auto none = [](CIsoImageOptions*) {};
    // Without the version, the long names end at 31 characters: 27 + dot + 3 with an extension, 30
    // + dot for a file without one, and 31 for a folder, which gets neither dot nor version. An
    // overlong extension is cut to 15 characters.
    const NameCase cases[] = {
        {"readme.txt", false, "README.TXT;1", none},
        {"docs", true, "DOCS", none},
        {"Makefile", false, "MAKEFILE.;1", none},
        {"archive.tar.gz", false, "ARCHIVE.TGZ;1", none},
        {"paper.ps.gz", false, "PAPER.PSZ;1", none},
        {"a.b.c", false, "A_B.C;1", none},
        {"notes.txt.~1~", false, "NOTES.TXT;1", none},
        {"dotend.", false, "DOTEND_.;1", none},
        {".bashrc", false, "_BASHRC.;1", none},
        {"my file-1.txt", false, "MY_FILE_1.TXT;1", none},
        // Bytes 127-255 (here UTF-8 of e-acute, and DEL) are never kept.
        {"h\xc3\xa9llo.txt", false, "H__LLO.TXT;1", none},
        {"a\x7f.txt", false, "A_.TXT;1", none},
        {"back#up~.txt", false, "BACK#UP~.TXT;1", none},
        // Long names: the extension keeps its length, the stem takes the rest.
        {"abcdefghijabcdefghijabcdefghijabcdefghij.txt", false, "ABCDEFGHIJABCDEFGHIJABCDEFG.TXT;1", none},
        {"abcdefghijabcdefghijabcdefghijabcdefghij", false, "ABCDEFGHIJABCDEFGHIJABCDEFGHIJ.;1", none},
        {"abcdefghijabcdefghijabcdefghijabcdefghij", true, "ABCDEFGHIJABCDEFGHIJABCDEFGHIJA", none},
        {"a.verylongextension_abcdefg", false, "A.VERYLONGEXTENSI;1", none},
        // 8.3 names.
        {"longfilename.text", false, "LONGFILE.TEX;1", [](CIsoImageOptions* o) { o->fullNames = 0; }},
        {"directoryname", true, "DIRECTOR", [](CIsoImageOptions* o) { o->fullNames = 0; }},
        {"longfilename.text", false, "LONGFILENAME.TEXT;1",
         [](CIsoImageOptions* o) { o->fullNames = 0, o->isoLevel = 2; }},
        // Options.
        {"Readme.txt", false, "Readme.txt;1", [](CIsoImageOptions* o) { o->allowLowercase = 1; }},
        {"Makefile", false, "MAKEFILE", [](CIsoImageOptions* o) { o->omitPeriod = o->omitVersion = 1; }},
        {"a.b.c", false, "A.B.C;1", [](CIsoImageOptions* o) { o->allowMultiDot = 1; }},
        {"archive.tar.gz", false, "ARCHIVE.TAR.GZ;1", [](CIsoImageOptions* o) { o->allowMultiDot = 1; }},
        {".bashrc", false, ".BASHRC;1", [](CIsoImageOptions* o) { o->allowLeadingDots = 1; }},
        {"file.txt;5", false, "FILE.TXT;5", [](CIsoImageOptions* o) { o->keepVersionNumbers = 1; }},
        {"file.txt;99999", false, "FILE.TXT_99999;1", [](CIsoImageOptions* o) { o->keepVersionNumbers = 1; }},
        {"a-b+c.txt", false, "A-B+C.TXT;1", [](CIsoImageOptions* o) { o->relaxedNames = 1; }},
    };
    for (const NameCase& c : cases) {
        // New options for each row, so that what one setup changes does not reach the next row.
        CIsoImageOptions options;
        c.setup(&options);
        uint16_t priority = 0x7fff;
        std::string got = Convert(options, c.source, c.directory, &priority);
        EXPECT_EQ(c.expected, got) << c.source << (c.directory ? " (folder)" : "");
        // The preset value must survive: with hashTildePriority left alone, even "notes.txt.~1~"
        // and "back#up~.txt" do not change the priority.
        EXPECT_EQ(0x7fff, priority) << c.source;
    }
}

TEST(IsoNamesTest, DotsAndPriorities)
{
    CIsoImageOptions options;
    uint16_t priority = 0x7fff;
    // The expected strings are built with a count of 1, since a literal "\0" would compare as an
    // empty string.
    EXPECT_EQ(std::string(1, '\0'), Convert(options, ".", true, &priority));
    EXPECT_EQ(std::string(1, '\1'), Convert(options, "..", true, &priority));

    // With this option the tildes and '#' are dropped from the name, and they set the priority:
    // the number between tildes, here 12, or 1 for a '#'. In the table above, without it,
    // "back#up~.txt" keeps both characters.
    options.hashTildePriority = 1;
    EXPECT_EQ("FILE12.TXT;1", Convert(options, "file~12~.txt", false, &priority));
    EXPECT_EQ(12, priority);
    // Back to the preset, so that the next value can only come from the next call.
    priority = 0x7fff;
    EXPECT_EQ("BACKUP.TXT;1", Convert(options, "back#up.txt", false, &priority));
    EXPECT_EQ(1, priority);
}

TEST(IsoNamesTest, DirectoryOrder)
{
    // Takes lengths from strlen, so it serves only names without zero bytes; the one-byte name of
    // "." has to be compared directly.
    auto less = [](const char* a, const char* b) {
        return CompareIsoNames((const unsigned char*)a, (int)strlen(a), (const unsigned char*)b, (int)strlen(b)) < 0;
    };
    const unsigned char dot = 0, dotdot = 1;
    EXPECT_LT(CompareIsoNames(&dot, 1, &dotdot, 1), 0);
    EXPECT_LT(CompareIsoNames(&dotdot, 1, (const unsigned char*)"A", 1), 0);
    // The same pair the other way round: the sign must follow the order of the arguments.
    EXPECT_GT(CompareIsoNames((const unsigned char*)"A", 1, &dot, 1), 0);
    // The stem ends first: "A.TXT" before "A_B.TXT" and "AB.TXT".
    EXPECT_TRUE(less("A.TXT;1", "AB.TXT;1"));
    EXPECT_TRUE(less("A.TXT;1", "A_B.TXT;1"));
    EXPECT_TRUE(less("A.;1", "A0.;1"));
    EXPECT_TRUE(less("AB", "ABC"));
    // The ';' ends the extension, so TXT is compared with TXTA and the shorter one comes first.
    EXPECT_TRUE(less("FILE.TXT;1", "FILE.TXTA;1"));
    // Versions do not tell names apart.
    EXPECT_EQ(0, CompareIsoNames((const unsigned char*)"A.B;1", 5, (const unsigned char*)"A.B;2", 5));
}

namespace {

// The time zone belongs to the whole process, so the fixture saves TZ before each test and puts it
// back afterwards; otherwise later tests would run in the last zone set here.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        m_hadTz = tz != nullptr;
        // Copied into a string, because a later setenv may invalidate the pointer that getenv
        // returned.
        if (tz)
            m_oldTz = tz;
    }
    void TearDown() override
    {
        // An unset TZ and an empty one are different settings, so a variable that was not there is
        // removed, not set to "".
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void Zone(const char* tz)
    {
        // The C library takes the new zone over with tzset, so both calls belong together.
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

}  // namespace

TEST_F(ZoneTest, DirectoryDatesCarryTheOffsetFromGreenwich)
{
    unsigned char date[7];
    // In a POSIX zone string the number is what must be added to local time to reach UTC, hence
    // the minus for a zone ahead.
    Zone("UTC-2");  // two hours ahead of UTC
    SetIsoDirectoryDate(date, 1700000000);  // 2023-11-14 22:13:20 UTC
    // 22:13:20 plus two hours is 00:13:20 on the 15th. The year counts from 1900, so 2023 is 123,
    // and the offset counts quarter hours, so two hours are 8.
    const unsigned char ahead[7] = {123, 11, 15, 0, 13, 20, 8};
    EXPECT_EQ(0, memcmp(ahead, date, 7));

    Zone("EST5");  // 2024-12-31 23:30 local is 2025-01-01 04:30 UTC
    SetIsoDirectoryDate(date, 1735705800);
    // Five hours behind are -20 quarter hours, kept as a signed byte. Day, month and year are the
    // local ones, still in 2024.
    const unsigned char behind[7] = {124, 12, 31, 23, 30, 0, (unsigned char)(signed char)-20};
    EXPECT_EQ(0, memcmp(behind, date, 7));

    // Sixteen digits, down to hundredths of a second, and then the same offset byte as in a
    // directory record; there is no terminator.
    unsigned char volume[17];
    SetIsoVolumeDate(volume, 1735705800);
    EXPECT_EQ("2024123123300000", std::string((const char*)volume, 16));
    EXPECT_EQ((unsigned char)(signed char)-20, volume[16]);
}
