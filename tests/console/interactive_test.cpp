// The restore as a person runs it: backup-console in a pseudo-terminal, its
// menus and questions answered one by one as they appear. And the same
// program with its standard input closed, as under cron: every question gets
// its safe answer and the run ends.
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "PtyDriver.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {


class InteractiveRestoreTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_storage = ScratchPath("storage");
        m_setFile = ScratchPath("papers.bs");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source + "/letters") + " " + Quote(m_storage)));
        testenv::WriteFile(m_source + "/letters/one.txt", "Dear reader,\n");
        testenv::WriteFile(m_source + "/letters/two.txt", "Second letter\n");
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                 "REMOVABLE_FOLDER=" + m_storage + "\n");
        CProgramRun run = RunProgram("-bf " + Quote(m_setFile));
        ASSERT_EQ(0, run.code) << run.output;
        testenv::WriteFile(ScratchPath("terminal_driver.py"), consoletest::kPtyDriver);
    }

    // Runs "-r" in a pseudo-terminal with the given (expected, answer) steps.
    CProgramRun RunInTerminal(const std::vector<std::string>& steps)
    {
        std::string command = "python3 " + Quote(ScratchPath("terminal_driver.py")) + " " +
                              Quote(consoletest::ProgramPath()) + " -r " + Quote(m_setFile) + " --";
        for (const std::string& step : steps)
            command += " " + Quote(step);
        CProgramRun run;
        run.code = testenv::Run(command + " 2>&1", &run.output);
        return run;
    }

    std::string m_source, m_storage, m_setFile;
};

TEST_F(InteractiveRestoreTest, MenusAndQuestionsTakeTheirAnswers)
{
    std::string target = ScratchPath("target");
    // Download the catalogs again from the storage folder: the program asks
    // for the medium, then whether to search another one.
    CProgramRun run = RunInTerminal({
        "download them again. [Y/N]:", "yes",  // three letters: asked again
        "[Y/N]:", "y",
        "Press ENTER to continue", "",
        "type Y to search it or type N", "n",
        "Enter path to restore: [/]", target,
        "Enter folder to restore or ENTER to continue:", m_source + "/nowhere",
        "Cannot find '" + m_source + "/nowhere' folder", "<none>",
        "Enter folder to restore or ENTER to continue:", "//" + m_source.substr(1) + "//letters/",
        "Enter folder to restore or ENTER to continue:", "",
    });
    // The folder that is not backed up is named again in the result, which
    // is therefore not a success; the folder that is was restored.
    ASSERT_EQ(1, run.code) << run.output;
    EXPECT_NE(std::string::npos,
              run.output.find("The folder " + m_source + "/nowhere is not among the backed up files."))
        << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Downloading catalog files...")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Mount (insert) the first disk")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("RESTORE PROCESS OUTPUT:")) << run.output;
    EXPECT_EQ("Dear reader,\n", testenv::ReadFile(target + m_source + "/letters/one.txt"));
    EXPECT_EQ("Second letter\n", testenv::ReadFile(target + m_source + "/letters/two.txt"));

    // Restoring over the files now there asks what to do with each: the
    // menu's second item overwrites them all.
    testenv::WriteFile(target + m_source + "/letters/one.txt", "changed locally\n");
    testenv::WriteFile(target + m_source + "/letters/two.txt", "changed too\n");
    run = RunInTerminal({
        "[Y/N]:", "n",
        "Enter path to restore: [/]", target,
        "Enter folder to restore or ENTER to continue:", m_source,
        "Enter folder to restore or ENTER to continue:", "",
        "Enter number to select", "2",
    });
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_EQ("Dear reader,\n", testenv::ReadFile(target + m_source + "/letters/one.txt"));
    EXPECT_EQ("Second letter\n", testenv::ReadFile(target + m_source + "/letters/two.txt"));
}

// A question that comes after the input has ended gets the answer that keeps
// data safe, and the run ends: here the files in the way are kept.
TEST_F(InteractiveRestoreTest, QuestionsAfterTheEndOfInputKeepDataAndTheRunEnds)
{
    std::string target = ScratchPath("target");
    std::string answers = "N\n" + target + "\n" + m_source + "\n\n";
    CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), "", 120);
    ASSERT_EQ(0, run.code) << run.output;
    testenv::WriteFile(target + m_source + "/letters/one.txt", "keep me\n");

    run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), "", 120);
    EXPECT_NE(124, run.code) << "timed out:\n" << run.output;
    EXPECT_NE(std::string::npos, run.output.find("RESTORE PROCESS OUTPUT:")) << run.output;
    EXPECT_EQ("keep me\n", testenv::ReadFile(target + m_source + "/letters/one.txt"));

    // With standard input closed from the start: no catalog download, the
    // default target, no folder chosen, nothing written.
    for (const char* sw : {"-r", "-b"}) {
        SCOPED_TRACE(sw);
        run = RunProgram(std::string(sw) + " " + Quote(m_setFile), nullptr, "", 240);
        EXPECT_NE(124, run.code) << "timed out:\n" << run.output;
    }
    EXPECT_EQ("keep me\n", testenv::ReadFile(target + m_source + "/letters/one.txt"));
}

}  // namespace
