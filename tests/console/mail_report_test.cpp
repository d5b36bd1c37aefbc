// The mail report of the built backup-console: "ui.conf" names the log's
// recipient (LOG_EMAIL) and the mail program (UNIX_MAIL_PATH), here a stub
// that records its arguments and standard input and exits with a status the
// test chooses. A backup's report reaches it as subject and body; a mail
// program that fails leaves the failure in the set's log.
#include <chrono>
#include <iostream>
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class ConsoleMailReportTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_stub = ScratchPath("mail stub");
        m_setFile = ScratchPath("nightly.bs");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(DataDir())));
        testenv::WriteFile(m_source + "/a.txt", "alpha\n");
        ASSERT_EQ(0, testenv::Run("touch -d '1 hour ago' " + Quote(m_source + "/a.txt")));
        testenv::WriteFile(m_stub, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat > \"$0.in\"\n"
                                   "exit \"$(cat \"$0.status\")\"\n");
        ASSERT_EQ(0, testenv::Run("chmod +x " + Quote(m_stub)));
        testenv::WriteFile(DataDir() + "/ui.conf", "LOG_EMAIL = admin@example.org\nSEND_LOG_ONLY_IF_ERROR = 0\n"
                                                   "FullBackupProtocol = 1\n"
                                                   "UNIX_MAIL_PATH = " + m_stub + "\n");
        testenv::WriteFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=ZIP_FILE\nZIP_ARCHIVE=" +
                                          ScratchPath("archive.zip") + "\n");
    }

    // The set's log: a set without storage keeps it beside its archive.
    std::string SetLog() { return testenv::ReadFile(ScratchPath("archive.log")); }

    std::string m_source, m_stub, m_setFile;
};

TEST_F(ConsoleMailReportTest, ReportReachesTheMailProgramAndItsFailureIsLogged)
{
    testenv::WriteFile(m_stub + ".status", "0");
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile));
    ASSERT_EQ(0, run.code) << run.output;

    // Program -s subject address, one argument each.
    std::string args = testenv::ReadFile(m_stub + ".args");
    ASSERT_EQ(0u, args.find("-s\n")) << args;
    size_t subjectEnd = args.find('\n', 3);
    ASSERT_NE(std::string::npos, subjectEnd) << args;
    std::string subject = args.substr(3, subjectEnd - 3);
    EXPECT_EQ("admin@example.org\n", args.substr(subjectEnd + 1)) << args;
    EXPECT_NE(std::string::npos, subject.find(" : nightly on ")) << subject;
    EXPECT_EQ(subject.size() - 1, subject.find(']')) << subject;

    // The body is the run's part of the set log, as it stood when the
    // report was made (the result line follows it).
    std::string log = SetLog();
    std::string body = testenv::ReadFile(m_stub + ".in");
    size_t begin = log.rfind("BEGIN\t");
    ASSERT_NE(std::string::npos, begin) << log;
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(0, log.compare(begin, body.size() - 1, body, 0, body.size() - 1)) << body << "\n---\n" << log;
    // The list of backed-up files is in it.
    EXPECT_NE(std::string::npos, body.find(m_source + "/a.txt")) << body;
    EXPECT_EQ(std::string::npos, log.find("ERROR\t")) << log;

    // A mail program that exits 1: the report counts as failed, and the log
    // says so with the program's status.
    testenv::WriteFile(m_stub + ".status", "1");
    run = RunProgram("-bi " + Quote(m_setFile), nullptr, consoletest::ClockAhead());
    log = SetLog();
    std::string last = log.substr(log.rfind("BEGIN\t"));
    size_t target = last.find("admin@example.org");
    ASSERT_NE(std::string::npos, target) << last << run.output;
    EXPECT_EQ(0, last.compare(last.rfind('\n', target) + 1, 6, "ERROR\t")) << last;
    EXPECT_NE(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("program returned 1 code")) << run.output;
    EXPECT_NE(std::string::npos, last.find("program returned 1 code")) << last;
    EXPECT_NE(std::string::npos, last.find(m_stub)) << last;
}

// A mail program that never ends (here a script waiting on a helper of its
// own): with a short time-out set for the test, the run stops it and its
// helper, names it, ends with errors, and leaves the set free, so that the
// next run of the set is not refused as busy and ends cleanly.
TEST_F(ConsoleMailReportTest, MailProgramThatNeverEndsIsStoppedAndTheSetIsFreed)
{
    testenv::WriteFile(m_stub, "#!/bin/sh\ncat > \"$0.in\"\nsleep 1000 &\necho $! > \"$0.helper\"\nwait\n");
    auto start = std::chrono::steady_clock::now();
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile), nullptr, "BACKUP_PROCESS_TIMEOUT_MS=1500", 120);
    auto took = std::chrono::steady_clock::now() - start;
    std::cout << "hanging mail program: exit code " << run.code << "\n" << run.output;
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_TRUE(consoletest::Contains(run.output, "The program \"" + m_stub + "\" did not end within 2 seconds"))
        << run.output;
    std::string log = SetLog();
    std::string last = log.substr(log.rfind("BEGIN\t"));
    EXPECT_TRUE(consoletest::Contains(last, "ERROR\te-mail to admin@example.org")) << last;
    EXPECT_TRUE(consoletest::Contains(last, "> The program \"" + m_stub + "\" did not end within 2 seconds")) << last;

    // The helper the script started went with it.
    std::string helper = testenv::ReadFile(m_stub + ".helper");
    ASSERT_FALSE(helper.empty());
    helper = helper.substr(0, helper.find('\n'));
    // An ended helper may stay a zombie until its new parent reaps it.
    EXPECT_EQ(0, testenv::Run("for i in $(seq 100); do grep -q '^State:.*Z' /proc/" + helper +
                              "/status 2>/dev/null || ! test -e /proc/" + helper + " && exit 0; sleep 0.1; done; exit 1"))
        << "helper " << helper << " still runs";

    // The next run of the set is neither refused nor held.
    testenv::WriteFile(m_stub, "#!/bin/sh\ncat > /dev/null\nexit 0\n");
    run = RunProgram("-bi " + Quote(m_setFile), nullptr, consoletest::ClockAhead(), 120);
    std::cout << "next run: exit code " << run.code << "\n" << run.output;
    EXPECT_EQ(0, run.code) << run.output;
    log = SetLog();
    last = log.substr(log.rfind("BEGIN\t"));
    EXPECT_FALSE(consoletest::Contains(last, "ERROR\t")) << last;
}

}  // namespace
