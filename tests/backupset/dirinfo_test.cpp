// The backup-set definition: defaults, queries, destination check, copies,
// temporary files and the status callback.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "SetFixtures.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "support/TestEnv.h"

using namespace setfixtures;

namespace {

// Checks the backup-set definition, mostly on sets built in memory, and in part on real files in a
// sandbox folder. Small tables of cases drive the name, path, storage and destination queries,
// with a new object for each case so that no state carries over. The copy test uses the shared
// fixture and compares whole section texts, while the status tests record what reaches a front
// end's callback. Set construction reads a process-wide text callback, which must be installed
// before a set is made and is cleared after each test.
class DirInfoTest : public testenv::SandboxTest {
protected:
    void TearDown() override
    {
        // Cleared before the sandbox goes away. A callback left installed would change the
        // schedule of sets constructed in later tests.
        g_TextByIdCallback = nullptr;
        testenv::SandboxTest::TearDown();
    }
};

TEST_F(DirInfoTest, Defaults)
{
    CDirInfo s;
    // A set starts with type 0, although a storage record on its own starts with type 1, as the
    // StorageConfigured test shows.
    EXPECT_EQ(0, s.m_StorageInfo.storageType);
    EXPECT_EQ(0, s.dLastReserve);
    EXPECT_EQ(1, s.fContinueCommandFail);
    EXPECT_EQ(6, s.CompressLevel);
    EXPECT_EQ(1, s.perRepeatHour);
    EXPECT_EQ(0, s.IncBackupMode);
    EXPECT_EQ(1, s.fSkipCompressed);
    EXPECT_EQ(0, s.fResolveLinks);
    EXPECT_EQ(1, s.m_StatusMode.load());
    const int days[7] = {1, 0, 1, 0, 1, 0, 0};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(days[i], s.perWeekDay[i]) << i;
        EXPECT_EQ(0, s.perWeekDaysBackupType[i]) << i;
    }
    // The storage record points back to the set that contains it; copying a set must keep this
    // true for both sets.
    EXPECT_EQ(&s, s.m_StorageInfo.GetBackupSet());
    EXPECT_EQ(nullptr, s.m_pStatusCallback);
}

std::map<int, std::string> g_brandingTexts;
// The callback is a plain function pointer and cannot carry state, so the texts come from the
// global map. An id that is not in the map gives an empty text, which leaves the defaults alone.
KString BrandingText(int id)
{
    auto it = g_brandingTexts.find(id);
    return it == g_brandingTexts.end() ? KString() : KString(it->second.c_str());
}

TEST_F(DirInfoTest, BrandingSchedule)
{
    g_TextByIdCallback = BrandingText;

    // One letter per day: "F" gives 1 and "i" gives 0, in the day array as well as in the type
    // array. The days equal the default pattern, so it is the types and the time, 7 and 30, that
    // prove the texts were read.
    g_brandingTexts = {{-13, "FiFiFii"}, {-14, "07:30"}};
    CDirInfo s;
    const int want[7] = {1, 0, 1, 0, 1, 0, 0};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(want[i], s.perWeekDay[i]) << i;
        EXPECT_EQ(want[i], s.perWeekDaysBackupType[i]) << i;
    }
    EXPECT_EQ(7, s.perHours);
    EXPECT_EQ(30, s.perMinutes);

    // Texts of other lengths change nothing.
    g_brandingTexts = {{-13, "FFFFFF"}, {-14, "7:30"}};
    // Six letters in place of seven, and four characters in place of five. Day 1 would be 1 if the
    // short text had been used, and the hour would be 7.
    CDirInfo d;
    EXPECT_EQ(0, d.perWeekDay[1]);
    EXPECT_EQ(0, d.perWeekDaysBackupType[0]);
    EXPECT_EQ(0, d.perHours);
}

TEST_F(DirInfoTest, ValidNames)
{
    // The length must be 2 to 50 characters, tested on both sides of each limit: 1 and 2, 50 and
    // 51. The other refused names are long enough and fail for a single character.
    struct Case {
        std::string name;
        int want;
    } cases[] = {
        {"a", 0}, {"ab", 1}, {std::string(50, 'x'), 1}, {std::string(51, 'x'), 0},
        {"a&b", 0}, {"a/b", 0}, {"a\\b", 0}, {"a:b", 0}, {"a*b", 0}, {"a?b", 0},
        {"a\"b", 0}, {"a<b", 0}, {"a>b", 0}, {"a|b", 0}, {"a\tb", 0}, {"a\nb", 0}, {"My Docs", 1},
    };
    for (const Case& c : cases) {
        CDirInfo s;
        s.Desc = c.name.c_str();
        EXPECT_EQ(c.want, s.IsValidName()) << c.name;
    }

    // The stricter check of every place a name comes in.
    struct Safe {
        const char* name;
        int want;
    } safe[] = {{"", 0}, {".", 0}, {"..", 0}, {"a/b", 0}, {"a\x01", 0}, {"a\x7f", 0},
                {"...", 1}, {"a b", 1}, {"a\\b", 1}, {nullptr, 0}};
    // The two checks differ: a backslash passes here but not in IsValidName. A null name is
    // answered with 0, and needs its own text in the message because a null pointer cannot be
    // streamed.
    for (const Safe& c : safe)
        EXPECT_EQ(c.want, IsSafeSetName(c.name)) << (c.name ? c.name : "(null)");
}

TEST_F(DirInfoTest, ArchivePathWithExtension)
{
    // Only the part from the last dot of the file name is exchanged, so "set.tar.zip" keeps its
    // ".tar". The new extension brings its own dot, and an empty path leaves just that extension.
    struct Case {
        const char* arx;
        const char* want;
    } cases[] = {
        {"/b/set.zip", "/b/set.log"},
        {"/b/set", "/b/set.log"},
        {"/b/set.tar.zip", "/b/set.tar.log"},
        // A dot in a folder name is no extension.
        {"/b/v1.2/set", "/b/v1.2/set.log"},
        {"", ".log"},
    };
    for (const Case& c : cases) {
        CDirInfo s;
        s.ArxFileName = c.arx;
        EXPECT_STREQ(c.want, s.GetArchivePathWithExtension(".log")) << c.arx;
    }
}

TEST_F(DirInfoTest, SameSet)
{
    CDirInfo plain;
    plain.ArxFileName = "/b/Docs.zip";
    plain.Desc = "Other";
    // With type 0 the whole archive path decides, without regard to case. Desc is "Other" here and
    // plays no part.
    EXPECT_EQ(1, plain.IsSameSet("/B/docs.ZIP"));
    EXPECT_EQ(0, plain.IsSameSet("/b/Docs2.zip"));

    CDirInfo stored;
    stored.Desc = "Docs";
    stored.m_StorageInfo.storageType = 1;
    // With a storage the name decides: the folder and the extension of the given path are dropped,
    // and "DOCS" is compared with Desc without regard to case. A bare name works too.
    EXPECT_EQ(1, stored.IsSameSet("/anything/DOCS.zip"));
    EXPECT_EQ(1, stored.IsSameSet("docs"));
    EXPECT_EQ(0, stored.IsSameSet("/x/Docs2.zip"));
}

TEST_F(DirInfoTest, StorageTypesAndKinds)
{
    // The position in the list is not the type number: index 2 is type 3 and index 3 is type 2.
    // The seventh entry lies outside the list of six and falls back to type 1, as index -1 does.
    const int types[] = {0, 1, 3, 2, 7, 8, 1};
    for (int index = 0; index < 7; ++index)
        EXPECT_EQ(types[index], CDirInfo::GetStorageTypeOfIndex(index)) << index;
    EXPECT_EQ(1, CDirInfo::GetStorageTypeOfIndex(-1));
    EXPECT_EQ(3, CDirInfo::GetIndexOfStorageType(2));
    // Type 5 has no place in the list, so it gets index 1, the place of type 1.
    EXPECT_EQ(1, CDirInfo::GetIndexOfStorageType(5));

    struct Case {
        int type;
        // The kind is -1 for a type that has none. Types 0, 7 and 8 have no compressed size, but
        // only type 0 has no storage, so the two queries are not interchangeable.
        int kind, noCompressed, noStorage;
    } cases[] = {{0, -1, 1, 1}, {1, 0, 0, 0}, {2, 2, 0, 0}, {3, 1, 0, 0},
                 {5, -1, 0, 0}, {7, -1, 1, 0}, {8, -1, 1, 0}};
    for (const Case& c : cases) {
        CDirInfo s;
        s.m_StorageInfo.storageType = c.type;
        EXPECT_EQ(c.kind, s.GetStorageKindIndex()) << c.type;
        EXPECT_EQ(c.noCompressed, s.HasNoCompressedSize()) << c.type;
        EXPECT_EQ(c.noStorage, s.HasNoStorage()) << c.type;
    }
}

TEST_F(DirInfoTest, StorageConfigured)
{
    struct Case {
        const char* name;
        // The lambdas capture nothing and so convert to a plain function pointer, which lets each
        // row carry its own setup.
        void (*setup)(CBackupStorageInfo&);
        int want;
    } cases[] = {
        {"folder without slash", [](CBackupStorageInfo& s) { s.storageType = 1; s.cdFileName = "backup"; }, 0},
        {"folder", [](CBackupStorageInfo& s) { s.storageType = 7; s.cdFileName = "/mnt/b/"; }, 1},
        {"tape", [](CBackupStorageInfo& s) { s.storageType = 2; s.TapeDeviceName = "DAT"; }, 1},
        {"ftp without password",
         [](CBackupStorageInfo& s) { s.storageType = 3; s.ftp.Host = "h"; s.ftp.User = "u"; }, 0},
        {"ftp port 0",
         [](CBackupStorageInfo& s) {
             // Everything else is filled in, so the port alone causes the refusal. The "ftp" row
             // below sets no port and passes, because a new record already has 21.
             s.storageType = 8; s.ftp.Host = "h"; s.ftp.User = "u"; s.ftp.Password = "p"; s.ftp.Port = 0;
         }, 0},
        {"ftp",
         [](CBackupStorageInfo& s) { s.storageType = 3; s.ftp.Host = "h"; s.ftp.User = "u"; s.ftp.Password = "p"; },
         1},
        {"smtp without server", [](CBackupStorageInfo& s) { s.storageType = 5; s.eMailTo = "a@b"; }, 0},
        {"system mail", [](CBackupStorageInfo& s) { s.storageType = 6; s.eMailSBTo = "root"; }, 1},
        {"type 4", [](CBackupStorageInfo& s) { s.storageType = 4; s.cdFileName = "/x/"; }, 0},
        {"type 0", [](CBackupStorageInfo& s) { s.storageType = 0; s.cdFileName = "/x/"; }, 0},
    };
    for (const Case& c : cases) {
        // A new record per case, so that a row depends only on its own setup and the defaults. The
        // rows for types 4 and 0 have a good folder and are still not configured.
        CBackupStorageInfo info;
        c.setup(info);
        EXPECT_EQ(c.want, info.IsConfigured()) << c.name;
    }
    CBackupStorageInfo fresh;
    EXPECT_EQ(1, fresh.storageType);
    EXPECT_EQ(5370, fresh.TapeDevicePort);
    EXPECT_EQ(25, fresh.SMTPPort);
    EXPECT_EQ(110, fresh.POPPort);
    EXPECT_EQ(21, fresh.ftp.Port);
}

// Connection records order by host, port, user, password, account: each
// row differs from the base in one field only, and the earlier field wins.
TEST(FtpConnectionInfo, CompareOrdersFieldByField)
{
    CFTPConnectionInfo base;
    base.Host = "ftp.b";
    base.Port = 21;
    base.User = "m";
    base.Password = "p";
    base.Account = "acct";
    struct Row {
        const char* what;
        void (*change)(CFTPConnectionInfo&);
        // Compare must give exactly -1, 0 or 1, not just the right sign.
        int order;  // of the changed record against the base
    } rows[] = {
        {"same", [](CFTPConnectionInfo&) {}, 0},
        {"host before", [](CFTPConnectionInfo& c) { c.Host = "ftp.a"; }, -1},
        {"host after, lower port", [](CFTPConnectionInfo& c) { c.Host = "ftp.c", c.Port = 1; }, 1},
        {"host is case-sensitive", [](CFTPConnectionInfo& c) { c.Host = "FTP.b"; }, -1},
        {"port 2121", [](CFTPConnectionInfo& c) { c.Port = 2121; }, 1},
        {"port as a number, not text", [](CFTPConnectionInfo& c) { c.Port = 3; }, -1},
        {"user", [](CFTPConnectionInfo& c) { c.User = "z", c.Password = "a"; }, 1},
        {"password", [](CFTPConnectionInfo& c) { c.Password = "o", c.Account = "zzz"; }, -1},
        {"account", [](CFTPConnectionInfo& c) { c.Account = "acct2"; }, 1},
        {"empty account", [](CFTPConnectionInfo& c) { c.Account = ""; }, -1},
    };
    for (const Row& row : rows) {
        CFTPConnectionInfo changed = base;
        row.change(changed);
        EXPECT_EQ(row.order, changed.Compare(base)) << row.what;
        // Swapping the two records must turn the sign round, as a sorted container needs; for
        // equal records both results are 0.
        EXPECT_EQ(-row.order, base.Compare(changed)) << row.what;
    }
}

TEST_F(DirInfoTest, CheckDestination)
{
    std::string dir = Scratch();
    struct Case {
        std::string arx;
        int type;
        // CheckDestination reports a problem by throwing an int, the id of a message. The id
        // depends on the storage type: types 1 and 7 share one, and so do 3 and 8.
        int thrown;  // 0: accepted
        std::string after;
    } cases[] = {
        {dir + "/a.zip", 0, 0, dir + "/a.zip"},
        {dir + "/a", 0, 0, dir + "/a.zip"},
        {dir + "/sub/deeper/set.ZIP", 0, 0, dir + "/sub/deeper/set.ZIP"},
        {dir + "/.zip", 0, 1469, ""},
        {"c:x.zip", 0, 2540, ""},
        {"", 1, 2575, ""},
        {"", 7, 2575, ""},
        {"", 2, 2901, ""},
        {"", 3, 2775, ""},
        {"", 8, 2775, ""},
    };
    for (const Case& c : cases) {
        CDirInfo s;
        s.Desc = "Docs";
        s.ArxFileName = c.arx.c_str();
        s.m_StorageInfo.storageType = c.type;
        int thrown = 0;
        try {
            s.CheckDestination();
        } catch (int id) {
            thrown = id;
        }
        EXPECT_EQ(c.thrown, thrown) << c.arx << " type " << c.type;
        if (!c.thrown) {
            EXPECT_STREQ(c.after.c_str(), s.ArxFileName);
            EXPECT_FALSE(testenv::Exists(c.after)) << "the probe file is removed again";
        }
    }

    // A configured storage gets the local archive path in the catalog folder.
    CDirInfo s;
    // Name and folder are filled in before the type is chosen, since the name appears twice in the
    // resulting path and the storage must be configured. Index 4 stands for type 7.
    s.Desc = "Docs";
    s.m_StorageInfo.cdFileName = (dir + "/").c_str();
    s.SetStorageTypeByIndex(4);
    EXPECT_EQ(7, s.m_StorageInfo.storageType);
    EXPECT_EQ(Home() + "/Pellarin/Catalogs/Docs/Docs.zip", std::string(s.ArxFileName));
}

TEST_F(DirInfoTest, AssignmentAndCopyFrom)
{
    CDirInfo source;
    FillEveryField(source);
    // FillEveryField does not set KeyName, so it is given and compared on its own beside the
    // section text.
    source.KeyName = "backup-key";
    int userData = 0;
    source.m_pUserData = &userData;

    CDirInfo copy;
    copy.CopyFrom(source);
    EXPECT_EQ(SectionOf(source), SectionOf(copy));
    EXPECT_STREQ("backup-key", copy.KeyName);
    // The user data belongs to whoever watches the source, so it is not copied. The back pointer
    // of the storage record must name the new set; a plain copy of the member would leave it
    // pointing at source.
    EXPECT_EQ(nullptr, copy.m_pUserData);
    EXPECT_EQ(&copy, copy.m_StorageInfo.GetBackupSet());
    EXPECT_EQ(&source, source.m_StorageInfo.GetBackupSet());
    // userData is declared after source and so goes out of scope first; without this line source
    // would hold a dead address while it is destroyed.
    source.m_pUserData = nullptr;
}

TEST_F(DirInfoTest, TempFilesAreDeletedLastFirstAndForgotten)
{
    CDirInfo s;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // AddTempFile gives a name and remembers it for the set. The test writes the file itself,
        // so that there is something to delete.
        KString name = s.AddTempFile(nullptr);
        testenv::WriteFile(name.GetText(), "x");
        names.push_back(name.GetText());
    }
    KString inFolder = s.AddTempFile((Scratch() + "/").c_str());
    // Searching backwards from position 0 can only match at the very start, so the result 0 means
    // that the name begins with the given folder.
    EXPECT_EQ(0, std::string(inFolder).rfind(Scratch() + "/", 0));
    testenv::WriteFile(inFolder.GetText(), "x");
    names.push_back(inFolder.GetText());

    s.DeleteTempFiles();
    for (const std::string& name : names)
        EXPECT_FALSE(testenv::Exists(name)) << name;

    // A file made after the deletion is not touched by a second one.
    testenv::WriteFile(names[0], "again");
    // The first deletion also emptied the list of names. If it had not, this call would remove a
    // file that merely has a name used before.
    s.DeleteTempFiles();
    EXPECT_TRUE(testenv::Exists(names[0]));
}

struct CallbackLog {
    std::vector<std::pair<int, intptr_t>> calls;
    int answer = 1;
};

int RecordingCallback(const void* userData, int kind, intptr_t value)
{
    // The cast is allowed because the test's log object itself is not const; only the callback's
    // signature makes it look so.
    CallbackLog* log = const_cast<CallbackLog*>(static_cast<const CallbackLog*>(userData));
    log->calls.push_back({kind, value});
    return log->answer;
}

TEST_F(DirInfoTest, StatusCallback)
{
    CDirInfo s;
    // No front end: every kind answers 1, a poll never stops.
    EXPECT_EQ(1, CDirInfo::ReportProgress(nullptr, STATUS_POLL, 0));
    EXPECT_EQ(1, CDirInfo::ReportProgress(&s, STATUS_POLL, 0));
    EXPECT_EQ(1, CDirInfo::ReportStatusId(nullptr, 703));

    CallbackLog log;
    s.m_pStatusCallback = RecordingCallback;
    s.m_pUserData = &log;

    // Pointer values pass whole.
    uint64_t size = 5000000000ULL;
    // The value carries the address of size, not the number. A pointer cut to 32 bits would not
    // lead back to the 5000000000 read below.
    CDirInfo::ReportProgress(&s, STATUS_FILE_START, (intptr_t)&size);
    ASSERT_EQ(1u, log.calls.size());
    EXPECT_EQ(5000000000ULL, *(uint64_t*)log.calls[0].second);

    // Status texts: kind 0 after the reset, kind 27 once the mode is cleared.
    CDirInfo::ReportStatusId(&s, 700);
    s.m_StatusMode = 0;
    CDirInfo::ReportStatusId(&s, 701);
    CDirInfo::ReportStatus703(&s);
    s.ReportStatusText("literal");
    // The file start and four status reports. The third report has kind 0 although the mode was
    // cleared before it, so ReportStatus703 does not follow the mode as ReportStatusId does.
    // Literal text has a kind of its own, 15.
    ASSERT_EQ(5u, log.calls.size());
    EXPECT_EQ(std::make_pair(0, (intptr_t)700), log.calls[1]);
    EXPECT_EQ(std::make_pair(27, (intptr_t)701), log.calls[2]);
    EXPECT_EQ(std::make_pair(0, (intptr_t)703), log.calls[3]);
    EXPECT_EQ(15, log.calls[4].first);
    EXPECT_STREQ("literal", (const char*)log.calls[4].second);

    // An answer 0 aborts only through a poll, and for good.
    log.answer = 0;
    // A 0 to a question is handed back as the user's "no" and must not stop the job. The same 0 to
    // a poll sets the abort mark.
    EXPECT_EQ(0, CDirInfo::ReportProgress(&s, STATUS_ASK_YES_NO, 2921));
    EXPECT_EQ(0, s.IsAborted());
    EXPECT_EQ(0, CDirInfo::ReportProgress(&s, STATUS_POLL, 0));
    EXPECT_EQ(1, s.IsAborted());
    log.answer = 1;
    // The poll returns the new answer 1, but the abort mark stays, so later code must ask
    // IsAborted and not rely on the last poll.
    EXPECT_EQ(1, CDirInfo::ReportProgress(&s, STATUS_POLL, 0));
    EXPECT_EQ(1, s.IsAborted());
    // log is declared after s and is destroyed before it, so the pointer is cleared while it is
    // still good.
    s.m_pUserData = nullptr;
}

}  // namespace
