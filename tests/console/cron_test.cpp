// The crontab functions against a real crontab: a throwaway user's, reached
// through "crontab -u", so that the crontab of whoever runs the tests is
// never touched.
#include "console/Cron.h"

#include <unistd.h>

#include "foundation/FileUtils.h"
#include "support/TestEnv.h"

using testenv::Quote;


namespace {

class CronTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "another user's crontab needs root";
        m_user = "bkcron" + std::to_string(getpid());
        testenv::Run("userdel " + m_user + " >/dev/null 2>&1");
        // Tests running side by side may hold the lock of /etc/passwd for a moment.
        int rc = -1;
        for (int i = 0; i < 50 && rc != 0; ++i) {
            rc = testenv::Run("useradd -M -N -s /usr/sbin/nologin " + m_user + " 2>&1");
            if (rc != 0)
                usleep(100000);
        }
        ASSERT_EQ(0, rc);
        m_created = true;
        SetCrontabTarget(nullptr, m_user.c_str());
    }

    void TearDown() override
    {
        SetCrontabTarget(nullptr, nullptr);
        if (m_created) {
            testenv::Run("crontab -u " + m_user + " -r >/dev/null 2>&1");
            for (int i = 0; i < 50 && testenv::Run("userdel " + m_user + " >/dev/null 2>&1") != 0; ++i)
                usleep(100000);
        }
        SandboxTest::TearDown();
    }

    void InstallCrontab(const std::string& text)
    {
        std::string file = ScratchPath("crontab.in");
        testenv::WriteFile(file, text);
        ASSERT_EQ(0, testenv::Run("crontab -u " + m_user + " " + Quote(file) + " 2>&1"));
    }

    std::string ListCrontab()
    {
        std::string out;
        testenv::Run("crontab -u " + m_user + " -l 2>/dev/null", &out);
        return out;
    }

    std::string Command(const std::string& setFile)
    {
        return MakeCrontabCommand(GetProgramPath(), setFile.c_str()).GetText();
    }

    std::string m_user;
    bool m_created = false;
};

TEST_F(CronTest, AddsReplacesAndRemovesTheSetLineKeepingEverythingElse)
{
    const std::string others =
        "# my own jobs, keep them\n"
        "\n"
        "MAILTO=\"\"\n"
        "5 4 * * * /usr/bin/true   # nightly\n";
    InstallCrontab(others);
    std::string setFile = ScratchPath("my set.bs");

    ASSERT_EQ(1, UpdateCrontabEntry(setFile.c_str(), "30", "2", "", "", "1-5"));
    EXPECT_EQ(others + "30 2 * * 1-5 " + Command(setFile) + "\n", ListCrontab());

    KStringArray lines;
    KString command;
    int readOk = 0;
    EXPECT_EQ(4, FindCrontabEntry(lines, command, setFile.c_str(), &readOk));
    EXPECT_EQ(1, readOk);

    ASSERT_EQ(1, UpdateCrontabEntry(setFile.c_str(), "0", "23", "1", "*/2", nullptr));
    EXPECT_EQ(others + "0 23 1 */2 * " + Command(setFile) + "\n", ListCrontab());

    ASSERT_EQ(1, UpdateCrontabEntry(setFile.c_str(), "", "", "", "", ""));
    EXPECT_EQ(others, ListCrontab());
}

TEST_F(CronTest, ReplacesOnlyTheLastOfTwoLinesAndIgnoresCommentedOnes)
{
    std::string setFile = ScratchPath("twice.bs");
    std::string other = ScratchPath("other.bs");
    std::string cmd = Command(setFile);
    InstallCrontab("1 1 * * * " + cmd + "\n# 9 9 * * * " + cmd + "\n2 2 * * * " + cmd + "\n3 3 * * * " +
                   Command(other) + "\n");
    ASSERT_EQ(1, UpdateCrontabEntry(setFile.c_str(), "7", "7", "", "", ""));
    EXPECT_EQ("1 1 * * * " + cmd + "\n# 9 9 * * * " + cmd + "\n7 7 * * * " + cmd + "\n3 3 * * * " +
                  Command(other) + "\n",
              ListCrontab());
}

TEST_F(CronTest, UserWithoutCrontabGetsOne)
{
    std::string setFile = ScratchPath("new.bs");
    KStringArray lines;
    KString command;
    int readOk = 0;
    EXPECT_EQ(-1, FindCrontabEntry(lines, command, setFile.c_str(), &readOk));
    EXPECT_EQ(1, readOk);
    EXPECT_EQ(0, lines.GetSize());
    // Removing a line that is not there leaves an empty crontab.
    ASSERT_EQ(1, UpdateCrontabEntry(setFile.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ("", ListCrontab());
    ASSERT_EQ(1, UpdateCrontabEntry(setFile.c_str(), "15", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ("15 * * * * " + Command(setFile) + "\n", ListCrontab());
}

TEST_F(CronTest, RefusesWhatCannotBeWrittenSafelyAndLeavesTheCrontab)
{
    const std::string before = "# keep\n1 2 3 4 5 /bin/true\n";
    InstallCrontab(before);
    std::string good = ScratchPath("good.bs");
    struct Case {
        std::string setFile;
        const char* minute;
        const char* hour;
    } cases[] = {
        {ScratchPath("line\nbreak.bs"), "1", "2"},
        {ScratchPath("carriage\rreturn.bs"), "1", "2"},
        {"", "1", "2"},
        {good, "1 2", "3"},     // a blank would shift the fields
        {good, "1", "2\n* * * * rm -rf ~"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setFile);
        EXPECT_EQ(0, UpdateCrontabEntry(c.setFile.c_str(), c.minute, c.hour, "", "", ""));
        EXPECT_EQ(before, ListCrontab());
    }
}

TEST_F(CronTest, FailingCrontabProgramIsAFailureAndNothingIsWritten)
{
    InstallCrontab("# keep\n");
    std::string fake = ScratchPath("crontab");
    testenv::WriteFile(fake, "#!/bin/sh\necho broken >&2\nexit 1\n");
    ASSERT_EQ(0, testenv::Run("chmod 755 " + Quote(fake)));
    SetCrontabTarget(fake.c_str(), m_user.c_str());
    std::string setFile = ScratchPath("a.bs");
    KStringArray lines;
    KString command;
    int readOk = 1;
    EXPECT_EQ(-1, FindCrontabEntry(lines, command, setFile.c_str(), &readOk));
    EXPECT_EQ(0, readOk);
    EXPECT_EQ(0, UpdateCrontabEntry(setFile.c_str(), "1", "", "", "", ""));

    // Reading works but writing is refused: the result says so.
    testenv::WriteFile(fake, "#!/bin/sh\nif [ \"$3\" = -l ]; then echo '# keep'; exit 0; fi\nexit 1\n");
    EXPECT_EQ(0, UpdateCrontabEntry(setFile.c_str(), "1", "", "", "", ""));

    SetCrontabTarget(ScratchPath("missing-program").c_str(), m_user.c_str());
    EXPECT_EQ(0, UpdateCrontabEntry(setFile.c_str(), "1", "", "", "", ""));
    SetCrontabTarget(nullptr, m_user.c_str());
    EXPECT_EQ("# keep\n", ListCrontab());
}

// The command of a crontab line goes through cron's '%' handling and then
// through the shell; the program must receive the set file path unchanged.
TEST(CronCommandTest, SetFilePathSurvivesCronAndTheShell)
{
    testenv::TempDir dir("cron");
    std::string program = dir / "show args";  // a blank: the program path needs quotes too
    testenv::WriteFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    ASSERT_EQ(0, testenv::Run("chmod 755 " + Quote(program)));
    const char* names[] = {
        "plain.bs",   "with blank.bs", "dollar $HOME.bs", "back`tick`.bs", "quote\"d.bs", "single'quote.bs",
        "back\\slash.bs", "100%.bs",  "escaped\\%.bs",  "semi;colon&amp.bs",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string setFile = dir.path() + "/" + name;
        std::string command = MakeCrontabCommand(program.c_str(), setFile.c_str()).GetText();
        ASSERT_FALSE(command.empty());
        // What cron does before the shell sees the command: "\%" becomes
        // "%", and a bare '%' would end the command.
        std::string shellText;
        for (size_t i = 0; i < command.size(); ++i) {
            if (command[i] == '\\' && i + 1 < command.size() && command[i + 1] == '%') {
                shellText += '%';
                ++i;
            } else {
                ASSERT_NE('%', command[i]) << command;
                shellText += command[i];
                if (command[i] == '\\' && i + 1 < command.size())
                    shellText += command[++i];
            }
        }
        std::string out;
        ASSERT_EQ(0, testenv::Run("sh -c " + Quote(shellText), &out));
        EXPECT_EQ("-bs\n" + setFile + "\n", out);
    }
}

TEST(CronCommandTest, RelativeSetFileBecomesAbsolute)
{
    std::string command = MakeCrontabCommand("/usr/bin/prog", "sets/a.bs").GetText();
    EXPECT_EQ("/usr/bin/prog -bs \"" + std::string(GetCurrentFolder().GetText()) + "/sets/a.bs\"", command);
}

}  // namespace
