// The crontab functions against a real crontab: a throwaway user's, reached
// through "crontab -u", so that the crontab of whoever runs the tests is
// never touched.
#include "console/Cron.h"

#include <unistd.h>

#include "console/ConsoleProcess.h"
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

TEST_F(CronTest, SeveralLinesOfTheSetBecomeOneAndCommentedOnesStay)
{
    std::string setFile = ScratchPath("twice.bs");
    std::string other = ScratchPath("other.bs");
    std::string cmd = Command(setFile);
    const std::string console = "/opt/pellarin/bin/backup-console -bs \"" + setFile + "\"";
    InstallCrontab("1 1 * * * " + cmd + "\n# 9 9 * * * " + cmd + "\n2 2 * * * " + console + "\n3 3 * * * " +
                   Command(other) + "\n");
    ASSERT_EQ(1, UpdateCrontabEntry(setFile.c_str(), "7", "7", "", "", ""));
    EXPECT_EQ("# 9 9 * * * " + cmd + "\n7 7 * * * " + console + "\n3 3 * * * " + Command(other) + "\n", ListCrontab());

    // Without a change of the fields the extra lines go too.
    InstallCrontab("5 5 * * * " + console + "\n6 6 * * * " + cmd + "\n");
    ASSERT_EQ(1, KeepOneCrontabEntry(setFile.c_str()));
    EXPECT_EQ("6 6 * * * " + cmd + "\n", ListCrontab());
}

// The crontab is written only when the set's line changes: a set without a
// schedule gives a user without a crontab none, and the same schedule
// again leaves the crontab alone.
TEST_F(CronTest, WritesTheCrontabOnlyWhenTheSetLineChanges)
{
    std::string setFile = ScratchPath("same.bs");
    std::string calls = ScratchPath("calls");
    std::string wrapper = ScratchPath("crontab-wrapper");
    testenv::WriteFile(wrapper, "#!/bin/sh\necho \"$3\" >>" + Quote(calls) + "\nexec /usr/bin/crontab \"$@\"\n");
    ASSERT_EQ(0, testenv::Run("chmod 755 " + Quote(wrapper)));
    SetCrontabTarget(wrapper.c_str(), m_user.c_str());
    struct Case {
        const char* crontab;  // before; null: the user has none
        const char* fields[5];
        const char* operations;  // the crontab runs, one a line
    } cases[] = {
        {nullptr, {"", "", "", "", ""}, "-l\n"},
        {"# mine\n", {nullptr, nullptr, nullptr, nullptr, nullptr}, "-l\n"},
        {"30 2 * * 1-5 COMMAND\n", {"30", "2", "", "", "1-5"}, "-l\n"},
        {"30 2 * * 1-5 COMMAND\n", {"30", "3", "", "", "1-5"}, "-l\n-\n"},
        {"30 2 * * 1-5 COMMAND\n", {"", "", "", "", ""}, "-l\n-\n"},
    };
    for (const Case& c : cases) {
        std::string before = c.crontab ? c.crontab : "";
        for (size_t at = before.find("COMMAND"); at != std::string::npos; at = before.find("COMMAND"))
            before.replace(at, 7, Command(setFile));
        SCOPED_TRACE(before + " / " + (c.fields[1] ? c.fields[1] : "null"));
        testenv::Run("crontab -u " + m_user + " -r >/dev/null 2>&1");
        if (c.crontab)
            InstallCrontab(before);
        testenv::WriteFile(calls, "");
        ASSERT_EQ(1, UpdateCrontabEntry(setFile.c_str(), c.fields[0], c.fields[1], c.fields[2], c.fields[3],
                                        c.fields[4]));
        EXPECT_EQ(c.operations, testenv::ReadFile(calls));
        if (!c.crontab) {
            EXPECT_NE(0, testenv::Run("crontab -u " + m_user + " -l >/dev/null 2>&1")) << "no crontab was made";
        }
    }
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
    EXPECT_EQ(Command(setFile), std::string(command)) << "the command a new line gets";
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

// Deleting a set with "-d" takes the set's lines out of the crontab (in the
// README's form and any other quoting of the same file), leaves every other
// line byte for byte, writes the crontab only when it held one of the set,
// and keeps the whole set when the crontab cannot be written.
TEST_F(CronTest, DeletingASetTakesItsCrontabLinesAndNothingElse)
{
    const std::string own =
        "# my own jobs, keep them\n"
        "\n"
        "MAILTO=\"\"\n"
        "5 4 * * *   /usr/bin/true   # nightly  \n"
        "15 1 * * * /opt/pellarin/bin/backup-console -bs \"SCRATCH/other.bs\"\n";
    const std::string setLines =
        "30 22 * * * /opt/pellarin/bin/backup-console -bs \"SCRATCH/daily.bs\"\n"
        "@weekly backup-gui -bs 'SCRATCH/daily.bs'\n";
    // A line crontab refuses, put into the spool by hand: any rewrite of
    // the crontab fails.
    const std::string refused = "this is no crontab line\n";
    struct Case {
        const char* name;
        std::string crontab;  // before; empty: the user has none
        int code;
        std::string after;    // the crontab afterwards
        const char* shown;
    } cases[] = {
        {"the set's lines among the user's own", own + setLines, 0, own, nullptr},
        {"no line of the set: the crontab is not written", own + refused, 0, own + refused, nullptr},
        {"a user without a crontab", "", 0, "", nullptr},
        {"a crontab that cannot be written keeps the set", own + setLines + refused, 11, own + setLines + refused,
         "was not deleted: the crontab, which holds the line that starts it, could not be read or changed"},
    };
    const std::string setFile = ScratchPath("daily.bs");
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::string* text : {&c.crontab, &c.after})
            for (size_t at = text->find("SCRATCH"); at != std::string::npos; at = text->find("SCRATCH"))
                text->replace(at, 7, Scratch());
        testenv::Run("crontab -u " + m_user + " -r >/dev/null 2>&1");
        if (!c.crontab.empty()) {
            size_t bad = c.crontab.find(refused);
            InstallCrontab(c.crontab.substr(0, bad));
            if (bad != std::string::npos) {
                ASSERT_EQ(0, testenv::Run("printf '%s' " + Quote(refused) + " >>/var/spool/cron/crontabs/" + m_user));
            }
        }
        consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + Scratch() + "\nSTORAGE_TYPE=REMOVABLE\n"
                                           "REMOVABLE_FOLDER=" + ScratchPath("out") + "\n");
        consoletest::CProgramRun run =
            consoletest::RunProgram("-d " + Quote(setFile), nullptr, "BACKUP_CRONTAB_USER=" + m_user);
        EXPECT_EQ(c.code, run.code) << run.output;
        EXPECT_EQ(c.after, ListCrontab());
        EXPECT_EQ(c.code != 0, testenv::Exists(setFile)) << run.output;
        if (c.shown) {
            EXPECT_NE(std::string::npos, run.output.find(c.shown)) << run.output;
        }
    }
}

// Where no crontab can hold a line of the set, there is nothing to remove;
// a crontab program that fails, or refuses the rewrite of a crontab that
// holds one, is a failure.
TEST_F(CronTest, RemovingTheSetsLinesFailsOnlyWhereALineMayStay)
{
    std::string setFile = ScratchPath("daily.bs");
    std::string fake = ScratchPath("crontab");
    const std::string setLine = "1 2 * * * backup-console -bs " + setFile;
    struct Case {
        const char* name;
        std::string script;  // the crontab program; empty: none is there
        int result;
    } cases[] = {
        {"no crontab program", "", 1},
        {"a user cron refuses", "echo 'You (ann) are not allowed to use this program (crontab)' >&2; exit 1", 1},
        {"a user the system does not know", "echo \"crontab: user \\`ann' unknown\" >&2; exit 1", 1},
        {"a crontab program that fails", "echo broken >&2; exit 1", 0},
        {"a rewrite refused", "if [ \"$3\" = -l ]; then echo '" + setLine + "'; exit 0; fi; exit 1", 0},
        {"no line of the set, no rewrite", "if [ \"$3\" = -l ]; then echo '# mine'; exit 0; fi; exit 1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(fake.c_str());
        if (!c.script.empty()) {
            testenv::WriteFile(fake, "#!/bin/sh\n" + c.script + "\n");
            ASSERT_EQ(0, testenv::Run("chmod 755 " + Quote(fake)));
        }
        SetCrontabTarget(fake.c_str(), m_user.c_str());
        EXPECT_EQ(c.result, RemoveCrontabEntries(setFile.c_str()));
    }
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

// Which lines of a crontab run a set: either program, from any folder, the
// set file however the shell is told it; never a comment, a setting, a
// line of another set or program, or a word the shell would expand.
TEST(CronLineTest, FindsTheSetsLineOfEitherProgramInAnyQuoting)
{
    const std::string set = "/home/ann/daily.bs";
    const std::string odd = "/home/ann/100% $ure \"x\" it's.bs";
    struct Case {
        std::string line;
        bool isSet;
    } cases[] = {
        {"30 22 * * * /opt/pellarin/bin/backup-console -bs \"/home/ann/daily.bs\"", true},
        {"30 22 * * * backup-gui -bs /home/ann/daily.bs", true},
        {"0 1 * * * '/usr/local/bin/backup-console' -bs '/home/ann/daily.bs'", true},
        {"@daily /usr/bin/backup-gui -bs \"/home/ann/daily.bs\"", true},
        {"\t5\t4 * * *   /x/backup-console   -bs   \"/home/ann/daily.bs\"   ", true},
        {"0 3 * * 1-5 cd / && /x/backup-console -bs /home/ann/\\daily.bs", true},
        {"0 3 * * * /x/backup-console -bs /home/ann/daily.bs % what cron sends to its input", true},
        {"# 30 22 * * * /opt/pellarin/bin/backup-console -bs \"/home/ann/daily.bs\"", false},
        {"   #30 22 * * * backup-gui -bs /home/ann/daily.bs", false},
        {"MAILTO=x backup-gui -bs /home/ann/daily.bs", false},
        {"PATH = /bin backup-gui -bs /home/ann/daily.bs", false},
        {"30 22 * * backup-gui -bs /home/ann/daily.bs", false},
        {"30 22 * * * backup-gui -bs /home/ann/weekly.bs", false},
        {"30 22 * * * backup-gui -bs /home/ann/daily.bs.old", false},
        {"30 22 * * * backup-gui -bf /home/ann/daily.bs", false},
        {"30 22 * * * /usr/bin/backup-consoles -bs /home/ann/daily.bs", false},
        {"30 22 * * * /usr/bin/backup-console.sh -bs /home/ann/daily.bs", false},
        {"30 22 * * * /usr/bin/true backup-gui -bs /home/ann/daily.bs >/dev/null", false},
        {"30 22 * * * backup-gui -bs \"$HOME/daily.bs\"", false},
        {"30 22 * * * backup-gui -bs ~/daily.bs", false},
        {"30 22 * * * backup-gui -bs /home/ann/daily.b?", false},
        {"30 22 * * * backup-gui -bs \"/home/ann/daily.bs", false},
        {"30 22 * * * backup-gui -bs /home/ann/daily%.bs", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.isSet ? 1 : 0, IsCrontabLineOfSet(c.line.c_str(), set.c_str(), nullptr, nullptr));
    }

    // What the program writes itself, for a path that needs every escape.
    const std::string written = "1 2 * * * " + std::string(MakeCrontabCommand("/opt/p/bin/backup-gui", odd.c_str()));
    EXPECT_EQ(1, IsCrontabLineOfSet(written.c_str(), odd.c_str(), nullptr, nullptr)) << written;
    EXPECT_EQ(0, IsCrontabLineOfSet(written.c_str(), set.c_str(), nullptr, nullptr)) << written;

    KString schedule, command;
    ASSERT_EQ(1, IsCrontabLineOfSet("\t30  22 * * 1-5  /opt/p/backup-console -bs \"/home/ann/daily.bs\"", set.c_str(),
                                    &schedule, &command));
    EXPECT_EQ("30  22 * * 1-5", std::string(schedule));
    EXPECT_EQ("/opt/p/backup-console -bs \"/home/ann/daily.bs\"", std::string(command));
}

TEST(CronCommandTest, RelativeSetFileBecomesAbsolute)
{
    std::string command = MakeCrontabCommand("/usr/bin/prog", "sets/a.bs").GetText();
    EXPECT_EQ("/usr/bin/prog -bs \"" + std::string(GetCurrentFolder().GetText()) + "/sets/a.bs\"", command);
}

}  // namespace
