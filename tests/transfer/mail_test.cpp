// Mail delivery against real servers on 127.0.0.1: the SMTP storage through
// aiosmtpd (plain, AUTH LOGIN, implicit TLS) with python's email parser
// checking headers, dot-stuffed body lines and the attachment's bytes; POP
// before SMTP against dovecot's POP3 service; the system-mail storage through a
// stub mail program; the cut log body for the mail program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "backupset/ConfDatabase.h"
#include "engine/Reports.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"
#include "transfer/mail/SMTPClient.h"
#include "transfer/mail/StorageMail.h"

namespace {

// Holds the servers a test starts and the folder its mails arrive in, as 1.eml with the recipients
// in 1.rcpt. StartSmtp must come before Description and Check, which use the port and the folder
// it sets.
class MailTest : public testenv::SandboxTest {
protected:
    bool StartSmtp(const std::vector<std::string>& extra)
    {
        m_mails = ScratchPath("mails");
        testenv::Run("mkdir -p " + testenv::Quote(m_mails));
        // A port found free can be taken before the server binds it, so each attempt picks a new
        // one.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_smtpPort = testenv::FreePort();
            std::vector<std::string> argv = {"/usr/bin/python3", testenv::SourceDir() + "/tests/transfer/fixtures/smtpd.py",
                                             std::to_string(m_smtpPort), m_mails};
            argv.insert(argv.end(), extra.begin(), extra.end());
            if (m_smtp.Start(argv, m_smtpPort))
                return true;
        }
        return false;
    }
    // dovecot's POP3 service alone, with a configuration, user file, logs and
    // run folders of its own in the scratch folder: user "tester", password
    // "secret". The login and mail processes drop to dovecot's own users, so
    // the folders must be open to them.
    bool StartPop3()
    {
        std::string dir = ScratchPath("dovecot");
        testenv::Run("mkdir -p " + testenv::Quote(dir + "/home") + " && chmod 755 " + testenv::Quote(Scratch()) +
                     " " + testenv::Quote(dir) + " && chmod 777 " + testenv::Quote(dir + "/home"));
        // A passwd-file entry with the scheme in braces, so dovecot compares the password as plain
        // text.
        testenv::WriteFile(dir + "/passwd", "tester:{PLAIN}secret\n");
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_popPort = testenv::FreePort();
            // The configuration names the port, so it is written again for each attempt. Port 0
            // turns the pop3s listener off, and plain-text logons are allowed because the service
            // runs without TLS.
            testenv::WriteFile(dir + "/dovecot.conf",
                               "protocols = pop3\n"
                               "listen = 127.0.0.1\n"
                               "base_dir = " + dir + "/run\n"
                               "state_dir = " + dir + "/state\n"
                               "log_path = " + dir + "/dovecot.log\n"
                               "ssl = no\n"
                               "disable_plaintext_auth = no\n"
                               "auth_failure_delay = 0\n"
                               "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir + "/passwd\n}\n"
                               "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + dir +
                                   "/home/%u\n}\n"
                               "mail_location = maildir:~/Maildir\n"
                               "service pop3-login {\n"
                               "  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                                   std::to_string(m_popPort) + "\n  }\n"
                               "  inet_listener pop3s {\n    port = 0\n  }\n}\n");
            // -F keeps dovecot in the foreground, so the process started here is the one that Stop
            // ends.
            if (m_pop.Start({"/usr/sbin/dovecot", "-F", "-c", dir + "/dovecot.conf"}, m_popPort))
                return true;
        }
        return false;
    }
    std::string Pop3Log() { return testenv::ReadFile(ScratchPath("dovecot/dovecot.log")) + m_pop.Log(); }
    // Copies the current SMTP port, so call it after StartSmtp. The third address repeats the
    // first in capitals, to show that recipients are compared without regard to case. A host may
    // carry a "(ssl)" suffix.
    CBackupStorageInfo Description(const std::string& host)
    {
        CBackupStorageInfo info;
        info.storageType = 5;
        info.SMTPServer = host.c_str();
        info.SMTPPort = m_smtpPort;
        info.eMailTo = "first@example.org;second@example.org;FIRST@example.org";
        return info;
    }
    // Runs python over mail 1 with the checks in code; "ok" on success.
    std::string Check(const std::string& code)
    {
        // The checks are python assert lines placed between the parsing and the final print. A
        // failed one stops the script before "ok", and its traceback comes back in the result
        // through 2>&1. The checks can open the original attachment as sys.argv[2].
        std::string script = ScratchPath("check.py");
        testenv::WriteFile(script, "import email, email.policy, email.utils, sys\n"
                                   "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n" +
                                       code + "print('ok')\n");
        std::string out;
        testenv::Run("python3 " + testenv::Quote(script) + " " + testenv::Quote(m_mails + "/1.eml") + " " +
                         testenv::Quote(ScratchPath("attach.bin")) + " 2>&1",
                     &out);
        return out;
    }

    testenv::ServerProcess m_smtp, m_pop;
    std::string m_mails;
    int m_smtpPort = 0;
    int m_popPort = 0;
};

std::string Joined(const KStringArray& lines)
{
    std::string text;
    for (int i = 0; i < lines.GetSize(); ++i)
        text += std::string(lines[i].GetText()) + "\n";
    return text;
}

// A line holding a single dot ends the DATA phase in SMTP, so the client must double each leading
// dot: ".starts" travels as "..starts" and the server takes one dot off again. The last line has
// no line break, so the client must supply one before its own closing dot.
const char kBody[] = "first line\n.starts with a dot\n.\n..two dots\nlast line";

TEST_F(MailTest, DeliversMailWithAttachmentInEveryMode)
{
    ASSERT_TRUE(nettest::MakeCertificate(Scratch()));
    // server holds the extra arguments for smtpd.py; the other fields are the client's side of the
    // same mode. TLS from the first byte is chosen by the "(ssl)" suffix on the host, not by a
    // field of its own.
    struct Mode {
        const char* name;
        std::vector<std::string> server;
        std::string host;
        const char* user;
        const char* password;
    } modes[] = {
        {"plain", {}, "127.0.0.1", "", ""},
        {"auth", {"--auth", "tester", "s3cret"}, "127.0.0.1", "tester", "s3cret"},
        {"tls", {"--tls", ScratchPath("cert.pem"), ScratchPath("key.pem")}, "127.0.0.1(ssl)", "", ""},
    };
    // 100001 is 3 * 33333 + 2, so in base64 the data ends in an incomplete group, and a mistake in
    // the padding would show in the byte comparison.
    testenv::WriteFile(ScratchPath("attach.bin"), testenv::RandomBytes(100001, 7));
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        ASSERT_TRUE(StartSmtp(mode.server)) << m_smtp.Log();
        CBackupStorageInfo info = Description(mode.host);
        // The storage takes the SMTP logon from the POP name and password, although no POP server
        // is set here.
        info.POPName = mode.user;
        info.POPPswd = mode.password;
        CBackupStorageSmtp storage(info);
        // The subject contains a line break followed by what looks like a header. The CR and the
        // LF must each become a space, which is why the check below expects two spaces after
        // "Backup" and no Bcc header.
        KStringArray errors;
        EXPECT_EQ(1, storage.PutFile(ScratchPath("attach.bin").c_str(), "Backup\r\nBcc: evil@example.org", kBody,
                                     errors))
            << Joined(errors) << m_smtp.Log();
        // The repeated address in capitals is sent to once.
        EXPECT_EQ("first@example.org\nsecond@example.org\n", testenv::ReadFile(m_mails + "/1.rcpt"));
        // From is the first recipient, as the storage is given no sender. The text is compared by
        // its first five lines, so whatever follows the body in that part does not matter.
        EXPECT_EQ("ok\n", Check("assert m['Subject'] == 'Backup  Bcc: evil@example.org', m['Subject']\n"
                                "assert m['Bcc'] is None\n"
                                "assert m['From'].addresses[0].addr_spec == 'first@example.org', m['From']\n"
                                "assert [a.addr_spec for a in m['To'].addresses] == ['first@example.org', 'second@example.org']\n"
                                "d = email.utils.parsedate_to_datetime(m['Date'])\n"
                                "assert d.tzinfo is not None\n"
                                "parts = list(m.iter_parts())\n"
                                "assert len(parts) == 2\n"
                                "text = parts[0].get_payload(decode=True).decode()\n"
                                "assert text.splitlines()[:5] == ['first line', '.starts with a dot', '.', '..two dots', 'last line'], repr(text)\n"
                                "assert parts[1].get_filename() == 'attach.bin'\n"
                                "assert parts[1].get_payload(decode=True) == open(sys.argv[2], 'rb').read()\n"));
        m_smtp.Stop();
        testenv::Run("rm -f " + testenv::Quote(m_mails) + "/*");
    }
}

TEST_F(MailTest, WrongAuthFailsAndTheDumpHoldsNoCredentials)
{
    ASSERT_TRUE(StartSmtp({"--auth", "tester", "s3cret"})) << m_smtp.Log();
    std::string dumpFolder = ScratchPath("dump");
    testenv::Run("mkdir -p " + testenv::Quote(dumpFolder));
    testenv::WriteFile(dumpFolder + "/smtplog.txt", "");
    // The dump folder is a static setting that applies to clients created later, so it is set back
    // to null before the file is read and before the storage below connects.
    CBaseSMTPClient::SetDumpFolder(dumpFolder.c_str());
    for (const char* password : {"wrong", "s3cret"}) {
        CBaseSMTPClient client;
        // A refused password makes Connect return 0, yet AUTH still counts as offered: that tells
        // what the server announced, not how the logon went.
        EXPECT_EQ(std::string(password) == "s3cret" ? 1 : 0,
                  client.Connect("127.0.0.1", m_smtpPort, "tester", password));
        EXPECT_EQ(1, client.IsAuthOffered());
    }
    CBaseSMTPClient::SetDumpFolder(nullptr);
    std::string dump = testenv::ReadFile(dumpFolder + "/smtplog.txt");
    EXPECT_NE(std::string::npos, dump.find("> AUTH LOGIN")) << dump;
    // 235 is the SMTP reply to a successful logon, so the dump does cover the whole exchange and
    // the search below is not made on a dump that stopped early.
    EXPECT_NE(std::string::npos, dump.find("< 235")) << dump;
    // AUTH LOGIN sends the name and password in base64, so a search for the readable words alone
    // would not show that they were left out.
    for (const char* secret : {"s3cret", "czNjcmV0", "wrong", "d3Jvbmc=", "dGVzdGVy"})
        EXPECT_EQ(std::string::npos, dump.find(secret)) << secret << "\n" << dump;

    // Without AUTH the server refuses the mail: the storage reports the reply.
    CBackupStorageSmtp storage(Description("127.0.0.1"));
    KStringArray errors;
    // A null file name sends a mail without an attachment. 530 is the server's reply that a logon
    // is needed, and it must reach the caller as the single error.
    EXPECT_EQ(0, storage.PutFile(nullptr, "s", "b", errors));
    ASSERT_EQ(1, errors.GetSize());
    EXPECT_NE(std::string::npos, std::string(errors[0].GetText()).find("530")) << Joined(errors);
}

TEST_F(MailTest, PopBeforeSmtpStopsOnAWrongPassword)
{
    if (::access("/usr/sbin/dovecot", X_OK) != 0 || ::getuid() != 0)
        GTEST_SKIP() << "dovecot runs here only as root";
    // The SMTP server is started without a logon of its own, so the POP password is what decides
    // between the two rounds.
    ASSERT_TRUE(StartSmtp({})) << m_smtp.Log();
    ASSERT_TRUE(StartPop3()) << Pop3Log();
    // The right password first: after a refused one, dovecot holds the
    // next logon from the same address back for seconds.
    for (const char* password : {"secret", "bad"}) {
        SCOPED_TRACE(password);
        CBackupStorageInfo info = Description("127.0.0.1");
        info.POPServer = "127.0.0.1";
        info.POPPort = m_popPort;
        info.POPName = "tester";
        info.POPPswd = password;
        CBackupStorageSmtp storage(info);
        KStringArray errors;
        // Kept as an int because PutFile returns 1 or 0 and is compared with it directly.
        int good = std::string(password) == "secret";
        EXPECT_EQ(good, storage.PutFile(nullptr, "subject", "body", errors)) << Joined(errors);
        EXPECT_EQ(good ? 0 : 1, errors.GetSize());
        // One mail, from the right password; none after the wrong one.
        EXPECT_EQ(0, testenv::Run("test -f " + testenv::Quote(m_mails + "/1.eml")));
        EXPECT_NE(0, testenv::Run("test -f " + testenv::Quote(m_mails + "/2.eml")));
    }
    // The server saw one accepted and one refused logon of the user (its
    // log is complete once it has stopped).
    m_pop.Stop();
    // The log shows that a POP logon really took place in both rounds; a storage that skipped POP
    // would also have delivered the first mail.
    std::string log = Pop3Log();
    EXPECT_NE(std::string::npos, log.find("auth failed, 1 attempts")) << log;
    EXPECT_NE(std::string::npos, log.find("Login: user=<tester>")) << log;
}

TEST_F(MailTest, SystemMailRunsTheProgramWithArgumentsAndStatus)
{
    std::string stub = ScratchPath("mailstub");
    // The stub writes its arguments one per line to <stub>.args and its input to <stub>.in, then
    // exits with the number found in <stub>.status. A test can so choose the result and see
    // exactly what was passed.
    testenv::WriteFile(stub, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat > \"$0.in\"\nexit \"$(cat \"$0.status\")\"\n");
    testenv::Run("chmod +x " + testenv::Quote(stub));
    CVXConfDatabase::SetValue("UNIX_MAIL_PATH", stub.c_str());
    CBackupStorageInfo info;
    info.storageType = 6;
    // One argument each: no shell sees the subject or the address.
    info.eMailSBTo = "admin@example.org; touch pwned";
    struct Case {
        const char* status;
        int result;
    } cases[] = {{"0", 1}, {"1", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        testenv::WriteFile(stub + ".status", c.status);
        CBackupStorageSysMail storage(info);
        KStringArray errors;
        // The subject would run a command if a shell read it; here it must arrive as typed. The
        // file named does not exist, and the mail still succeeds when the program returns 0.
        EXPECT_EQ(c.result, storage.PutFile("/nonexistent", "Report $(id) `id`", "line 1\nline 2", errors));
        EXPECT_EQ("-s\nReport $(id) `id`\nadmin@example.org; touch pwned\n", testenv::ReadFile(stub + ".args"));
        // The body has no line break at its end, but the program's input does.
        EXPECT_EQ("line 1\nline 2\n", testenv::ReadFile(stub + ".in"));
        if (c.result == 0) {
            ASSERT_EQ(1, errors.GetSize());
            EXPECT_EQ("\"" + stub + "\" program returned 1 code. Maybe no message was sent!",
                      std::string(errors[0].GetText()));
        }
    }
    // A program that cannot be started gives a different error from one that ran and returned a
    // bad status.
    CVXConfDatabase::SetValue("UNIX_MAIL_PATH", (stub + ".missing").c_str());
    CBackupStorageSysMail storage(info);
    KStringArray errors;
    EXPECT_EQ(0, storage.PutFile(nullptr, "s", "b", errors));
    ASSERT_EQ(1, errors.GetSize());
    EXPECT_NE(std::string::npos, std::string(errors[0].GetText()).find("Can't start")) << Joined(errors);
    // The setting outlives this test, so it must not go on naming a path in the scratch folder.
    CVXConfDatabase::SetValue("UNIX_MAIL_PATH", "");
}

TEST_F(MailTest, LogTailBodyKeepsTheEndOfALongLog)
{
    std::string log;
    // Builds a log of just over 3 MiB, more than the tail may hold. The running number makes each
    // line unique, so a tail taken from the wrong place cannot match the end of the log by chance.
    for (int i = 0; log.size() < (3u << 20); ++i)
        log += "line " + std::to_string(i) + " of the run log\n";
    std::string path = ScratchPath("log.txt");
    testenv::WriteFile(path, log);
    std::string body = MakeLogTailBody(path.c_str()).GetText();
    // The first line of the body is the notice that the log was cut; the log's own text starts
    // after its line break.
    size_t firstBreak = body.find('\n');
    ASSERT_NE(std::string::npos, firstBreak);
    EXPECT_NE(std::string::npos, body.substr(0, firstBreak).find("cut"));
    std::string tail = body.substr(firstBreak + 1);
    EXPECT_LE(tail.size(), size_t(MAIL_REPORT_TAIL_BYTES));
    // The tail starts at a whole line, so it may fall short of the limit by part of a line. Lines
    // near the cut have at most 27 bytes, well within the 100 allowed.
    EXPECT_GT(tail.size(), size_t(MAIL_REPORT_TAIL_BYTES) - 100);
    // The tail must equal the log's last bytes exactly, and the next check shows that it begins at
    // the start of a line.
    EXPECT_EQ(0, log.compare(log.size() - tail.size(), tail.size(), tail));
    EXPECT_EQ(0u, tail.find("line "));
}

}  // namespace
