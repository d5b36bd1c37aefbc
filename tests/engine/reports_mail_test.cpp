// Reports after a run: the mail report (subject, text or zipped log, the
// copy on the storage, the hand-over to the mail storage), the repair
// information, the schedule test and reading a set from an archive.
#include <string>
#include <vector>

#include "backupset/Config.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "engine/DataFilesCopy.h"
#include "engine/Reports.h"
#include "engine/SendQueue.h"
#include "engine/SetLog.h"
#include "engine/ZipFile.h"
#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "StorageTestSupport.h"

using testenv::Quote;
using testenv::ReadFile;
using testenv::WriteFile;

// Runs the steps that follow a backup against a scratch folder and compares what they return, log
// and leave on disk. The fixture sets up a disk set whose log is already open, and an event
// handler plays the user by returning the answers a test has put in its fields. Tests write log
// lines or settings first, then compose or send, then read the results back as plain files or
// through unzip and python. Sending may go on in the background, so a test waits for the senders
// before it looks at the storage folder.
static int Sh(const std::string& command, std::string* out = nullptr)
{
    return testenv::Run(command, out);
}

class Reports : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        // The configuration is global to the process, so the whole of it is saved here and put
        // back in TearDown; otherwise one test's mail settings would reach the next.
        savedMail = g_DefaultConfiguration;
        g_DefaultConfiguration.m_MailReportKind = -1;
        g_DefaultConfiguration.m_MailOnlyOnErrors = 0;
        dest = ScratchPath("dest");
        MakePath(dest.c_str());
        set.Desc = "Mail Set";
        set.m_StorageInfo.storageType = STORAGE_DISK;
        set.m_StorageInfo.cdFileName = (dest + "/").c_str();
        set.ArxFileName = set.GetLocalArchivePath();
        events.Attach(set);
        // The handler reads the answer fields when a question comes, not now, so a test can set
        // them any time before the call that asks. Other events get 1.
        events.answer = [this](int kind, intptr_t) {
            if (kind == STATUS_ASK_MAIL_REPORT)
                return answer40;
            if (kind == STATUS_ASK_ZIP_LOG)
                return answer41;
            return 1;
        };
        set.OpenLog("Backup run");
        report = ScratchPath("report");
        MakePath(report.c_str());
    }
    void TearDown() override
    {
        // Senders may still be using the storage and the log, so they are waited for before either
        // is closed.
        set.WaitForSenders(1);
        set.m_StorageInfo.CloseStorage();
        set.CloseLog();
        g_DefaultConfiguration = savedMail;
        SandboxTest::TearDown();
    }

    // Appends log lines until the run's part of the log is exactly size bytes.
    void FillLogTo(int64_t size)
    {
        // The size counts from where this run starts in the log file, and the line that OpenLog
        // wrote is already part of it.
        int64_t now = GetFileSize64(set.GetLogFilePath()) - set.GetLogStartOffset();
        // A full line takes 996 bytes: "INFO", a tab, 990 letters and the line feed. Stopping at
        // 1000 or fewer leaves the remainder to one last line of fitting length; with 500 bytes
        // left, it carries 494 letters.
        while (size - now > 1000) {
            set.WriteLog("INFO", std::string(990, 'i').c_str());
            now += 4 + 1 + 990 + 1;
        }
        int64_t text = size - now - 6;  // "INFO\t" and "\n"
        // Fewer than 6 bytes cannot hold even an empty line, and a negative length would become a
        // huge one in the cast below.
        ASSERT_GE(text, 0);
        set.WriteLog("INFO", std::string((size_t)text, 'j').c_str());
        // Measured on the file again, since the sums above rely on the exact layout of a log line.
        ASSERT_EQ(GetFileSize64(set.GetLogFilePath()) - set.GetLogStartOffset(), size);
    }

    std::string RunPart()
    {
        std::string log = ReadFile(std::string(set.GetLogFilePath()));
        return log.substr((size_t)set.GetLogStartOffset());
    }

    // Searches from the end, so the latest run counts when the log holds several; the result is
    // empty when there is no BEGIN line.
    std::string BeginText()
    {
        std::vector<storagetest::LogLine> lines = storagetest::ReadLog(std::string(set.GetLogFilePath()));
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->first == "BEGIN")
                return it->second;
        return std::string();
    }

    CDefaultConfiguration savedMail;
    CDirInfo set;
    storagetest::CEventRecorder events;
    std::string dest;
    std::string report;
    // Answers to the questions about the mail report and about zipping the log. With 0, no copy of
    // the log is asked for and the storage file stays plain text.
    int answer40 = 0;
    int answer41 = 0;
};

// The limit is inclusive: a part of exactly that size is still the mail's body, with no attachment
// and no question about zipping.
TEST_F(Reports, LogPartUpToTheLimitIsMailedAsText)
{
    FillLogTo(MAIL_REPORT_TEXT_LIMIT);
    CMailReport mail;
    ASSERT_EQ(ComposeMailReport(set, report.c_str(), mail), 1);
    EXPECT_EQ(std::string(mail.body.GetText(), (size_t)mail.body.GetLength()), RunPart());
    EXPECT_TRUE(mail.attachment.IsEmpty());
    EXPECT_EQ(std::string(mail.storageFile), report + "/log.txt");
    EXPECT_EQ(events.CountKind(STATUS_ASK_ZIP_LOG), 0);
}

TEST_F(Reports, LongerLogPartIsZippedWithTheSubjectAsComment)
{
    // The answer decides only which file is meant for the storage; the mail gets the zipped log
    // both times.
    for (int zipToStorage : {0, 2}) {
        SCOPED_TRACE(zipToStorage);
        answer41 = zipToStorage;
        // The second round needs a fresh log. The old part already has the full size, so FillLogTo
        // would have 0 bytes left and fail with a text length of -6.
        set.CloseLog();
        RemoveFile(set.GetLogFilePath());
        set.OpenLog("Backup run");
        FillLogTo(MAIL_REPORT_TEXT_LIMIT + 1);
        CMailReport mail;
        ASSERT_EQ(ComposeMailReport(set, report.c_str(), mail), 1);
        EXPECT_EQ(std::string(mail.body), "See attached archive");
        ASSERT_EQ(std::string(mail.attachment), report + "/log.txt.zip");
        EXPECT_EQ(std::string(mail.storageFile), zipToStorage ? report + "/log.txt.zip" : report + "/log.txt");

        std::string out;
        ASSERT_EQ(Sh("unzip -p " + Quote(report + "/log.txt.zip") + " log.txt", &out), 0);
        EXPECT_EQ(out, RunPart());
        // Prints the archive's comment and its member names with a bar between them, so one
        // comparison covers the subject and that log.txt is the only member.
        ASSERT_EQ(Sh("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                     "sys.stdout.write(z.comment.decode()+\"|\"+\",\".join(z.namelist()))' " +
                         Quote(report + "/log.txt.zip"),
                     &out),
                  0);
        EXPECT_EQ(out, std::string(mail.subject) + "|log.txt");
    }
}

TEST_F(Reports, SubjectIsOneLineWithItsMacrosReplaced)
{
    std::string status = storagetest::Message(TXT_BACKUP_RESULT_SUCCESS);
    struct Case {
        const char* setting;  // null: no setting
        std::string subject;
    } cases[] = {
        {"$(SET) $(STATUS)", "Mail Set " + status},
        {"first\nsecond $(SET)", "first second Mail Set"},
        {nullptr, BeginText() + " : Mail Set on " + std::string(GetLocalHostName()) + " [ " + status + " ]"},
    };
    for (const Case& c : cases) {
        // The case without a setting comes last and removes the data file, as the subject stored
        // by the case before it would otherwise still be found.
        if (c.setting)
            ASSERT_EQ(CVXConfDatabase::SetValue("CustomMailSubject", c.setting), 1);
        else
            RemoveFile(GetDataFilePath("lng.dat"));
        CMailReport mail;
        ASSERT_EQ(ComposeMailReport(set, report.c_str(), mail), 1);
        EXPECT_EQ(std::string(mail.subject), c.subject);
        // A line break would end the subject's header line in a mail, so the one in the second
        // case has to come out as a space.
        EXPECT_EQ(mail.subject.Find('\n'), -1);
        EXPECT_EQ(mail.subject.Find('\r'), -1);
    }
}

TEST_F(Reports, MailGoesToTheFactoryWhichHasNoMailStorageYet)
{
    g_DefaultConfiguration.m_MailReportKind = STORAGE_SMTP;
    // Names under "invalid" are reserved and never resolve, so no mail can leave the machine from
    // here.
    g_DefaultConfiguration.m_MailSmtpServer = "smtp.invalid";
    g_DefaultConfiguration.m_MailSmtpRecipient = "someone@invalid";
    // Until the mail storages join the factory, the report cannot go out.
    EXPECT_EQ(set.SendMailReport(), 0);
    EXPECT_EQ(events.CountKind(STATUS_ASK_MAIL_REPORT), 1);
    EXPECT_GE(events.CountKind(STATUS_TEXT), 1);  // the factory's reason
    // A report that cannot be sent does not count against the run itself. The next check depends
    // on this, as it needs a run without problems.
    EXPECT_EQ(set.HasErrors() + set.HasWarnings(), 0);

    // Reports only on problems: a clean run sends nothing.
    events.Clear();
    g_DefaultConfiguration.m_MailOnlyOnErrors = 1;
    EXPECT_EQ(set.SendMailReport(), 1);

    // Nothing configured, nothing asked for: nothing to do.
    g_DefaultConfiguration.m_MailReportKind = -1;
    EXPECT_EQ(set.SendMailReport(), 1);
}

TEST_F(Reports, LogCopyGoesToTheStoragePlainAndWithoutCatalog)
{
    KStringArray errors;
    ASSERT_NE(set.m_StorageInfo.OpenStorage(errors), nullptr);
    set.KeyName = "Some Key";  // report logs are never encrypted
    set.WriteLog("INFO", "what happened");
    // No mail kind is configured here, so this answer alone causes the copy on the storage.
    answer40 = 2;
    // Read before sending, so that lines the sending itself may log are not expected in the copy.
    std::string part = RunPart();
    ASSERT_EQ(set.SendMailReport(), 1);
    set.WaitForSenders(1);

    std::string name = std::string(MakeReportLogName(set.m_RunLog.startTime, 0));
    ASSERT_TRUE(testenv::Exists(dest + "/" + name)) << name;
    EXPECT_EQ(ReadFile(dest + "/" + name), part);
    EXPECT_FALSE(testenv::Exists(dest + "/" + name + ".cat"));
    EXPECT_FALSE(testenv::Exists(dest + "/" + name + ".pgp"));
}

TEST_F(Reports, RepairInformationInAFolderOrOnTheStorage)
{
    WriteFile(GetDataFilePath("filetype.dat").GetText(), "All files&*.*&0\n");
    WriteFile(GetDataFilePath("hotkeys.dat").GetText(), "keys");

    // No setting: nothing.
    set.SaveRepairInformation();
    EXPECT_FALSE(testenv::Exists(dest + "/repair.rep"));

    std::string folder = ScratchPath("repair folder");
    MakePath(folder.c_str());
    ASSERT_EQ(CVXConfDatabase::SetValue("AutoSaveRepairInformationFolder", folder.c_str()), 1);
    set.SaveRepairInformation();
    ASSERT_TRUE(testenv::Exists(folder + "/repair0.rep"));
    ASSERT_TRUE(testenv::Exists(folder + "/repair1.rep"));
    // The folder gets two copies under numbered names, and both hold the same bytes.
    EXPECT_EQ(ReadFile(folder + "/repair0.rep"), ReadFile(folder + "/repair1.rep"));

    // The copy puts the files back.
    RemoveFile(GetDataFilePath("hotkeys.dat"));
    CBackupRestoreConfiguration restore;
    EXPECT_EQ(restore.UnpackRepairInformation((folder + "/repair0.rep").c_str(), 1, 0), 0);
    EXPECT_EQ(ReadFile(GetDataFilePath("hotkeys.dat").GetText()), "keys");

    // "storage": sent as "repair.rep", without catalog.
    KStringArray errors;
    ASSERT_NE(set.m_StorageInfo.OpenStorage(errors), nullptr);
    ASSERT_EQ(CVXConfDatabase::SetValue("AutoSaveRepairInformationFolder", "storage"), 1);
    set.SaveRepairInformation();
    set.WaitForSenders(1);
    // Only the first two bytes are compared, enough to show the same kind of file; the setting has
    // changed since the folder copy, so the whole contents need not match.
    EXPECT_EQ(ReadFile(dest + "/repair.rep").substr(0, 2), ReadFile(folder + "/repair0.rep").substr(0, 2));
    EXPECT_FALSE(testenv::Exists(dest + "/repair.rep.cat"));
    EXPECT_EQ(set.HasWarnings(), 0);
}

TEST_F(Reports, ScheduledDays)
{
    CSystemTime monday;  // 2026-01-05 was a Monday
    monday.year = 2026;
    monday.month = 1;
    monday.day = 5;
    // Dates count weekdays from Sunday as 0, while the set's flags start with Monday: Monday is 1
    // here but flag 0, and Sunday is 0 here but flag 6.
    monday.dayOfWeek = 1;
    CSystemTime sunday = monday;
    sunday.day = 4;
    sunday.dayOfWeek = 0;

    CDirInfo s;
    for (int i = 0; i < 7; i++)
        s.perWeekDay[i] = 0;
    s.perWeekDay[0] = 1;  // Monday
    // Counted from 0, so 4 matches the date with day 5 and not the one with day 4.
    s.perMonthDay = 4;    // the fifth

    // Kind 1 goes by the weekday flags and kind 2 by the day of the month. Kind 3 is refused even
    // on the Monday that fits both, while kinds 0 and 4 accept the Sunday that fits neither.
    struct Case {
        int kind;
        const CSystemTime& date;
        int scheduled;
    } cases[] = {
        {1, monday, 1}, {1, sunday, 0}, {2, monday, 1}, {2, sunday, 0},
        {3, monday, 0}, {0, sunday, 1}, {4, sunday, 1},
    };
    for (const Case& c : cases) {
        s.perType = c.kind;
        EXPECT_EQ(IsScheduledDay(s, c.date), c.scheduled) << c.kind << " " << c.date.day;
    }
    s.perType = 1;
    // Set only after the table, whose second case needs Sunday's flag to be clear.
    s.perWeekDay[6] = 1;  // Sunday is the last flag
    EXPECT_EQ(IsScheduledDay(s, sunday), 1);
}

TEST_F(Reports, SetFromAnArchiveOrADefinitionFile)
{
    CDirInfo original;
    original.Desc = "Imported";
    original.m_StorageInfo.storageType = STORAGE_NONE;
    // A path unlike the archive's real place, so the checks below can tell a replaced path from
    // one merely read back.
    original.ArxFileName = "/somewhere/else/Imported.zip";
    original.CompressLevel = 7;
    std::string definition = ScratchPath("vxinfo.dsc");
    ASSERT_EQ(original.SaveDefinitionFile(definition.c_str(), nullptr), 1);
    std::string archive = ScratchPath("Imported_20260101_1200.zip");
    KStringArray files, names;
    files.Add(definition.c_str());
    names.Add("vxinfo.dsc");
    ASSERT_EQ(CreateZipArchive(archive.c_str(), files, names, 0, ""), 1);

    CDirInfo imported;
    // The last argument is 1 for an archive holding the definition and 0 for a definition file
    // itself. The result is 0 on success, otherwise the id of a message.
    ASSERT_EQ(ImportSetFromArchive(imported, archive.c_str(), 1), 0);
    EXPECT_EQ(std::string(imported.Desc), "Imported");
    EXPECT_EQ(imported.CompressLevel, 7);
    EXPECT_EQ(std::string(imported.ArxFileName), archive);  // no storage: the archive itself

    CDirInfo withStorage;
    original.m_StorageInfo.storageType = STORAGE_DISK;
    original.m_StorageInfo.cdFileName = "/mnt/backup/";
    ASSERT_EQ(original.SaveDefinitionFile(definition.c_str(), nullptr), 1);
    ASSERT_EQ(ImportSetFromArchive(withStorage, definition.c_str(), 0), 0);
    // A set with a storage gets its own local archive path, neither the saved one nor that of the
    // file it was read from.
    EXPECT_EQ(std::string(withStorage.ArxFileName), std::string(withStorage.GetLocalArchivePath()));

    std::string other = ScratchPath("other.zip");
    std::string plain = ScratchPath("plain.txt");
    WriteFile(plain, "no set here\n");
    KStringArray otherFiles, otherNames;
    otherFiles.Add(plain.c_str());
    otherNames.Add("readme.txt");
    ASSERT_EQ(CreateZipArchive(other.c_str(), otherFiles, otherNames, 0, ""), 1);
    CDirInfo none;
    // A missing archive and one without a definition give the same message; a plain file that
    // holds no set gives another.
    EXPECT_EQ(ImportSetFromArchive(none, ScratchPath("missing.zip").c_str(), 1), TXT_IMPORT_NO_DEFINITION);
    EXPECT_EQ(ImportSetFromArchive(none, other.c_str(), 1), TXT_IMPORT_NO_DEFINITION);
    EXPECT_EQ(ImportSetFromArchive(none, plain.c_str(), 0), TXT_IMPORT_NO_SET);
}
