// The user's commands of a run: macros, their shell quoting (a file name
// can neither split its argument nor run a command), the output that goes to
// the log, and "$(AddToLog)".
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/Reports.h"
#include "engine/SetLog.h"
#include "foundation/FileUtils.h"
#include "foundation/Process.h"
#include "StorageTestSupport.h"

using testenv::Quote;
using testenv::ReadFile;
using testenv::WriteFile;

static int Sh(const std::string& command, std::string* out = nullptr)
{
    return testenv::Run(command, out);
}

// A name with every character that means something to the shell.
static const char* const kNastyName = "/tmp/a b'c\"d$(touch pwned1)`touch pwned2`\\e;touch pwned3&|*?~!#{}[]";

class UserCommands : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        set.Desc = "Cmd";
        set.m_StorageInfo.storageType = STORAGE_NONE;
        set.ArxFileName = ScratchPath("Cmd.zip").c_str();
        events.Attach(set);
        set.OpenLog("commands");
    }
    void TearDown() override
    {
        set.CloseLog();
        set.DeleteTempFiles();
        SandboxTest::TearDown();
    }
    std::vector<storagetest::LogLine> Log() { return storagetest::ReadLog(std::string(set.GetLogFilePath())); }

    CDirInfo set;
    storagetest::CEventRecorder events;
};

TEST_F(UserCommands, MacroValuesReachTheShellUnchangedInEveryQuotingContext)
{
    // Each line prints its arguments one per line; the value must come out
    // as one argument, unchanged, and nothing else may run: neither in the
    // line that runs (values in the environment) nor in the line the log
    // shows (values shell-quoted), which outside backquotes is valid shell too.
    struct Case {
        const char* line;
        std::string expected;
    } cases[] = {
        {"printf '%s\\n' $(CurFile)", std::string(kNastyName) + "\n"},
        {"printf '%s\\n' \"$(CurFile)\"", std::string(kNastyName) + "\n"},
        {"printf '%s\\n' '$(CurFile)'", std::string(kNastyName) + "\n"},
        {"printf '%s\\n' \"pre $(curfile) post\"", std::string("pre ") + kNastyName + " post\n"},
        {"printf '%s\\n' 'pre-$(CURFILE)'-post", std::string("pre-") + kNastyName + "-post\n"},
        {"printf '%s\\n' x$(CurFile)y", std::string("x") + kNastyName + "y\n"},
        {"printf '%s\\n' \\\"$(CurFile)", std::string("\"") + kNastyName + "\n"},
        {"printf '%s|%s\\n' $(TYPE) \"$(TYPE)\"", "inc|inc\n"},
        // Command substitution opens a context of its own, quoted or not.
        {"printf '%s\\n' \"$(printf '%s' $(CurFile))\"", std::string(kNastyName) + "\n"},
        {"printf '%s\\n' \"$(printf '%s' \"$(CurFile)\")\"", std::string(kNastyName) + "\n"},
        {"printf '%s\\n' \"`printf '%s' $(CurFile)`\"", std::string(kNastyName) + "\n"},
        {"printf '%s\\n' \"`printf '%s' '$(CurFile)'`\"z", std::string(kNastyName) + "z\n"},
        {"printf '%s\\n' \"$(printf '%s' \")\")$(CurFile)\"", std::string(")") + kNastyName + "\n"},
    };
    // Line breaks in a name count too.
    const std::string names[] = {kNastyName, "/tmp/x;touch pwned4;y\n`touch pwned5`\n$(touch pwned6)"};
    for (const std::string& name : names) {
        CCommandMacro macros[] = {{"$(CurFile)", name.c_str()}, {"$(TYPE)", "inc"}};
        KStringArray environment = CommandMacroEnvironment(macros, 2);
        for (const Case& c : cases) {
            std::string expected = c.expected;
            size_t at = expected.find(kNastyName);
            if (at != std::string::npos)
                expected.replace(at, std::strlen(kNastyName), name);
            KString running = ExpandCommandMacros(c.line, macros, 2, COMMAND_MACROS_BY_VARIABLE);
            EXPECT_EQ(std::string(running).find(name), std::string::npos) << running.GetText();
            std::string outFile = ScratchPath("out");
            KString redirected = KString("cd ") + Quote(Scratch()).c_str() + " && { " + running + "; } > " +
                                 Quote(outFile).c_str();
            CProcessRequest request;
            request.arguments = {"/bin/sh", "-c", redirected.GetText()};
            for (int e = 0; e < environment.GetSize(); e++)
                request.environment.emplace_back(environment[e].GetText());
            CProcessResult result;
            ASSERT_EQ(RunProcess(request, result), 1) << running.GetText();
            EXPECT_EQ(ReadFile(outFile), expected) << c.line << "\n -> " << running.GetText();

            // Inside backquotes the shell unescapes before it parses: the
            // quoted text is for reading only there.
            if (std::strchr(c.line, '`'))
                continue;
            KString shown = ExpandCommandMacros(c.line, macros, 2, COMMAND_MACROS_QUOTED);
            std::string out;
            ASSERT_EQ(Sh("cd " + Quote(Scratch()) + " && " + std::string(shown), &out), 0) << shown.GetText();
            EXPECT_EQ(out, expected) << c.line << "\n -> " << shown.GetText();
        }
    }
    for (const char* pwned : {"pwned1", "pwned2", "pwned3", "pwned4", "pwned5", "pwned6"})
        EXPECT_FALSE(testenv::Exists(ScratchPath(pwned))) << pwned;

    // Unquoted, for a file name that no shell reads.
    CCommandMacro macros[] = {{"$(CurFile)", kNastyName}, {"$(TYPE)", "inc"}};
    EXPECT_EQ(std::string(ExpandCommandMacros("$(AddToLog) $(CurFile).log", macros, 2, COMMAND_MACROS_AS_IS)),
              std::string("$(AddToLog) ") + kNastyName + ".log");
    EXPECT_EQ(std::string(CommandMacroVariable("$(CurFile)")), "BACKUP_CURFILE");
}

TEST_F(UserCommands, OutputGoesToTheLogAndTheFilesAreRemoved)
{
    set.m_Incremental = 1;
    set.m_FileListPath = ScratchPath("list").c_str();
    KStringArray commands;
    commands.Add("printf '%s\\n' $(CurFile) $(TYPE) $(FilesList) > $(LF)");
    commands.Add("echo nothing to say");
    // Without quoting, this name would run a command of its own.
    std::string current = ScratchPath("x") + "; touch " + ScratchPath("pwned");
    ASSERT_EQ(set.RunUserCommands(commands, 704, current.c_str()), 1);
    EXPECT_FALSE(testenv::Exists(ScratchPath("pwned")));

    std::vector<storagetest::LogLine> log = Log();
    std::vector<std::string> report;
    for (auto& line : log)
        if (line.first == "EXT_COMMAND_REPORT")
            report.push_back(line.second);
    ASSERT_EQ(report.size(), 7u);
    EXPECT_EQ(report[0].rfind("printf '%s\\n' '", 0), 0u) << report[0];
    EXPECT_EQ(report[1], "> " + current);
    EXPECT_EQ(report[2], "> inc");
    EXPECT_EQ(report[3], "> " + ScratchPath("list"));
    EXPECT_EQ(report[4], " ");
    EXPECT_EQ(report[5], "echo nothing to say");  // its output went to no file
    EXPECT_EQ(report[6], " ");
    EXPECT_EQ(events.Count(STATUS_TEXT_ID, 704), 1);

    // The output files are gone once their lines are in the log.
    KStringArray left;
    FindFiles(GetTempFolder(), "dv_*.tmp", &left, FIND_FILES | FIND_CLEAR_OUTPUT);
    EXPECT_EQ(left.GetSize(), 0);

    set.m_Incremental = 0;
    KStringArray full;
    full.Add("echo $(TYPE) > $(LF)");
    ASSERT_EQ(set.RunUserCommands(full, 0, nullptr), 1);
    EXPECT_EQ(Log()[Log().size() - 2].second, "> full");
}

TEST_F(UserCommands, AddToLogKeepsTheFileAndCutsLongLines)
{
    std::string file = ScratchPath("var log a");
    std::string longLine(3000, 'L');
    WriteFile(file, "first\r\n\nsecond\n" + longLine + "\nlast");
    KStringArray commands;
    commands.Add(("$(AddToLog) " + file).c_str());
    ASSERT_EQ(set.RunUserCommands(commands, 0, nullptr), 1);
    EXPECT_TRUE(testenv::Exists(file));

    std::vector<std::string> report;
    for (auto& line : Log())
        if (line.first == "EXT_COMMAND_REPORT")
            report.push_back(line.second);
    std::vector<std::string> expected = {"$(AddToLog) " + file, "> first", "> second",
                                         "> " + std::string(1999, 'L'), "> last", " "};
    EXPECT_EQ(report, expected);
    EXPECT_EQ(events.CountKind(STATUS_TEXT_ID), 0);
}

TEST_F(UserCommands, EmptyListRunsNothing)
{
    KStringArray none;
    EXPECT_EQ(set.RunUserCommands(none, 702, nullptr), 1);
    EXPECT_EQ(events.CountKind(STATUS_TEXT_ID), 0);
    EXPECT_EQ(Log().size(), 1u);  // the BEGIN line only
}

// A command that fails ends its list: the log names the failure and then
// every command of the list that was therefore not run, in order, and the
// result is the set's choice whether the run goes on.
TEST_F(UserCommands, AFailedCommandNamesEveryCommandItLeftUnrun)
{
    for (int goOn : {1, 0}) {
        SCOPED_TRACE(goOn);
        set.fContinueCommandFail = goOn;
        std::string ran = ScratchPath("ran"), skipped = ScratchPath("skipped");
        unlink(ran.c_str());
        KStringArray commands;
        commands.Add(("touch " + Quote(ran)).c_str());
        commands.Add("echo broken >&2; exit 3");
        commands.Add(("touch " + Quote(skipped)).c_str());
        commands.Add(("$(AddToLog) " + skipped).c_str());
        commands.Add("echo $(TYPE)");
        EXPECT_EQ(goOn, set.RunUserCommands(commands, 0, nullptr));
        EXPECT_TRUE(testenv::Exists(ran));
        EXPECT_FALSE(testenv::Exists(skipped));

        std::vector<std::string> errors;
        for (auto& line : Log())
            if (line.first == "ERROR")
                errors.push_back(line.second);
        const std::vector<std::string> tail = {
            "The command touch " + Quote(skipped) + " was not run: a command before it in its list failed.",
            "The command $(AddToLog) " + skipped + " was not run: a command before it in its list failed.",
            "The command echo 'full' was not run: a command before it in its list failed.",
        };
        ASSERT_GE(errors.size(), tail.size() + 1);
        // The failure itself is named first, with its output.
        EXPECT_NE(std::string::npos, errors[errors.size() - tail.size() - 3].find("exit 3")) << errors[0];
        EXPECT_EQ("> broken", errors[errors.size() - tail.size() - 2]);
        EXPECT_EQ(tail, std::vector<std::string>(errors.end() - tail.size(), errors.end()));
        for (const std::string& e : errors)
            std::cout << "ERROR\t" << e << "\n";
        set.CloseLog();
        unlink(set.GetLogFilePath());
        set.OpenLog("commands");
    }
}
