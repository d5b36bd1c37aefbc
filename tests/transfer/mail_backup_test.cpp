// Whole runs through the mail storages: a set whose storage is an SMTP
// server backs up through the backup driver into mails (aiosmtpd), and the
// mail report of a run with errors reaches the SMTP server with its log.
// python's email parser takes the mails apart; python's zipfile checks the
// archive rebuilt from the attachments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backupset/DefaultConfiguration.h"
#include "engine/BackupTestUtil.h"
#include "engine/StorageTestSupport.h"
#include "foundation/TextIds.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"
#include "transfer/TransferStartup.h"

namespace {

using testenv::Quote;

class MailBackupTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        RegisterTransferServices();
        storagetest::InstallTexts();
        m_savedConfiguration = g_DefaultConfiguration;
        m_mails = ScratchPath("mails");
        testenv::Run("mkdir -p " + Quote(m_mails));
        for (int attempt = 0; attempt < 3 && !m_smtp.IsRunning(); ++attempt) {
            m_port = testenv::FreePort();
            m_smtp.Start({"/usr/bin/python3", testenv::SourceDir() + "/tests/transfer/fixtures/smtpd.py",
                          std::to_string(m_port), m_mails},
                         m_port);
        }
        ASSERT_TRUE(m_smtp.IsRunning()) << m_smtp.Log();
        m_source = ScratchPath("source");
        testenv::Run("mkdir -p " + Quote(m_source + "/sub"));
        testenv::WriteFile(m_source + "/notes.txt", "some notes\n");
        testenv::WriteFile(m_source + "/sub/data.bin", testenv::RandomBytes(300000, 11));
        backuptest::AgeFile(m_source + "/notes.txt", 3600);
        backuptest::AgeFile(m_source + "/sub/data.bin", 3600);
    }
    void TearDown() override
    {
        g_DefaultConfiguration = m_savedConfiguration;
        m_smtp.Stop();
        SandboxTest::TearDown();
    }

    // Parses every mail the server took, in arrival order: one line per mail,
    // "subject|recipients|attachment name|attachment size", each attachment
    // saved as <out>/<mail number>.bin and each text part as <n>.txt.
    std::vector<std::string> Mails(const std::string& out)
    {
        testenv::Run("mkdir -p " + Quote(out));
        std::string script = ScratchPath("mails.py");
        testenv::WriteFile(script,
                           "import email, email.policy, os, sys\n"
                           "src, out = sys.argv[1], sys.argv[2]\n"
                           "n = 1\n"
                           "while os.path.exists(os.path.join(src, '%d.eml' % n)):\n"
                           "    m = email.message_from_binary_file(open(os.path.join(src, '%d.eml' % n), 'rb'),\n"
                           "                                       policy=email.policy.default)\n"
                           "    name, size = '', 0\n"
                           "    for part in m.walk():\n"
                           "        if part.get_content_disposition() == 'attachment':\n"
                           "            data = part.get_payload(decode=True)\n"
                           "            name, size = part.get_filename(), len(data)\n"
                           "            open(os.path.join(out, '%d.bin' % n), 'wb').write(data)\n"
                           "        elif part.get_content_type() == 'text/plain':\n"
                           "            open(os.path.join(out, '%d.txt' % n), 'w').write(part.get_content())\n"
                           "    to = ','.join(a.addr_spec for a in m['To'].addresses)\n"
                           "    print('%s|%s|%s|%d' % (m['Subject'], to, name, size))\n"
                           "    n += 1\n");
        std::string text;
        EXPECT_EQ(0, testenv::Run("python3 " + Quote(script) + " " + Quote(m_mails) + " " + Quote(out) + " 2>&1",
                                  &text))
            << text;
        return backuptest::SplitLines(text);
    }

    testenv::ServerProcess m_smtp;
    CDefaultConfiguration m_savedConfiguration;
    std::string m_mails, m_source;
    int m_port = 0;
};

TEST_F(MailBackupTest, SetOnAnSmtpStorageMailsItsArchive)
{
    CDirInfo set;
    set.Desc = "Mailed";
    set.m_StorageInfo.storageType = 5;
    set.m_StorageInfo.SMTPServer = "127.0.0.1";
    set.m_StorageInfo.SMTPPort = m_port;
    set.m_StorageInfo.eMailTo = "backup@example.org;copy@example.org";
    set.ArxFileName = set.GetLocalArchivePath();
    set.IncFiles.Add(m_source.c_str());
    set.SaveToStore();
    backuptest::CRecorder recorder;
    ASSERT_EQ(1, backuptest::RunBackupOf(set, 0, recorder))
        << testenv::ReadFile(std::string(set.GetLogFilePath())) << m_smtp.Log();

    std::string out = ScratchPath("parsed");
    std::vector<std::string> mails = Mails(out);
    ASSERT_FALSE(mails.empty()) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    // The archive is the mail whose subject is the archive's storage name,
    // as the log names it with the size sent: "<name> was sent ... ( 301,578 )".
    std::vector<std::string> sent = backuptest::LogTexts(set, "SENT FILE");
    ASSERT_EQ(2u, sent.size());
    std::string archiveName = sent[0].substr(0, sent[0].find(' '));
    ASSERT_EQ(0u, archiveName.find("Mailed_")) << sent[0];
    std::string sentSize;
    for (char c : sent[0].substr(sent[0].rfind('(')))
        if (c >= '0' && c <= '9')
            sentSize += c;
    int found = 0;
    for (size_t i = 0; i < mails.size(); ++i) {
        SCOPED_TRACE(mails[i]);
        EXPECT_NE(std::string::npos, mails[i].find("|backup@example.org,copy@example.org|"));
        if (mails[i].compare(0, archiveName.size() + 1, archiveName + "|") != 0)
            continue;
        ++found;
        EXPECT_EQ("|" + sentSize, mails[i].substr(mails[i].rfind('|')));
        // The attachment is a whole archive: every entry reads back with
        // its CRC in python's zipfile and in our reader, equal to the source.
        std::string rebuilt = out + "/" + std::to_string(i + 1) + ".bin";
        EXPECT_EQ("", backuptest::PythonZipTest(rebuilt));
        EXPECT_TRUE(testenv::ReadFile(m_source + "/sub/data.bin") ==
                    backuptest::ReadEntryData(rebuilt, m_source + "/sub/data.bin"));
        EXPECT_EQ("some notes\n", backuptest::ReadEntryData(rebuilt, m_source + "/notes.txt"));
    }
    EXPECT_EQ(1, found) << testenv::ReadFile(std::string(set.GetLogFilePath()));
}

TEST_F(MailBackupTest, ReportOfARunWithErrorsArrivesWithItsLog)
{
    g_DefaultConfiguration.m_MailReportKind = 5;
    g_DefaultConfiguration.m_MailSmtpServer = "127.0.0.1";
    g_DefaultConfiguration.m_MailSmtpPort = m_port;
    g_DefaultConfiguration.m_MailSmtpRecipient = "admin@example.org";
    g_DefaultConfiguration.m_MailOnlyOnErrors = 1;

    // The storage folder is a file: the archive cannot be stored.
    CDirInfo set;
    testenv::WriteFile(ScratchPath("dest"), "not a folder");
    backuptest::MakeDiskSet(set, "Reported", ScratchPath("dest"), {m_source});
    backuptest::CRecorder recorder;
    EXPECT_EQ(0, backuptest::RunBackupOf(set, 0, recorder));
    std::string log = testenv::ReadFile(std::string(set.GetLogFilePath()));
    ASSERT_NE(std::string::npos, log.find("ERROR\t")) << log;

    std::vector<std::string> mails = Mails(ScratchPath("parsed"));
    ASSERT_EQ(1u, mails.size()) << log;
    // The subject names the set and the run's result.
    EXPECT_NE(std::string::npos, mails[0].find("Reported")) << mails[0];
    EXPECT_NE(std::string::npos, mails[0].find("[ " + storagetest::Message(TXT_BACKUP_RESULT_ERRORS) + " ]"))
        << mails[0];
    EXPECT_NE(std::string::npos, mails[0].find("|admin@example.org|")) << mails[0];
    // The body is the run's log, the error line included.
    std::string body = testenv::ReadFile(ScratchPath("parsed/1.txt"));
    size_t begin = log.rfind("BEGIN\t");
    ASSERT_NE(std::string::npos, begin);
    std::string run = log.substr(begin);
    size_t error = run.find("ERROR\t");
    std::string errorLine = run.substr(error, run.find('\n', error) - error);
    EXPECT_NE(std::string::npos, body.find(errorLine)) << errorLine << "\n---\n" << body;
    EXPECT_EQ(0u, body.find("BEGIN\t")) << body;
}

}  // namespace
