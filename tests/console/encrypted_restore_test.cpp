// A GnuPG set through the built backup-console: the passphrase given to a
// restore decides, whatever a restore before it was given, and no gpg agent
// of the program outlives it. The key is made by the test in its own HOME.
#include <iostream>
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class ConsoleEncryptedRestoreTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_temp = ScratchPath("tmp");
        m_setFile = ScratchPath("secret.bs");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source + "/docs") + " " + Quote(m_temp) + " " +
                                  Quote(ScratchPath("storage"))));
        testenv::WriteFile(m_source + "/docs/a.txt", "alpha\n");
        testenv::WriteFile(m_source + "/b.bin", testenv::RandomBytes(50000, 7));
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -d '1 hour ago' {} +"));
        std::string out;
        ASSERT_EQ(0, testenv::Run("mkdir -m 700 -p \"$HOME/.gnupg\" && gpg --batch --pinentry-mode loopback "
                                  "--passphrase 'right pass phrase' --quick-gen-key 'Console Key' default default "
                                  "never 2>&1 && gpgconf --kill gpg-agent",
                                  &out))
            << out;
        testenv::WriteFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                          ScratchPath("storage") + "\nKEY_NAME=Console Key\n");
    }

    void TearDown() override
    {
        testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
        SandboxTest::TearDown();
    }

    // The program with its temporary files in the test's own folder.
    CProgramRun Run(const std::string& args, const char* input)
    {
        return RunProgram(args, input, "TMPDIR=" + Quote(m_temp), 120);
    }

    // Restores the set's only point in time into target with passphrase.
    CProgramRun Restore(const std::string& target, const std::string& passphrase)
    {
        std::string answers = "N\n" + target + "\n" + passphrase + "\n" + m_source + "\n\n";
        return Run("-r " + Quote(m_setFile), answers.c_str());
    }

    // gpg agents (not zombies) whose command line names this test's HOME or
    // temporary folder.
    std::string OurAgents()
    {
        std::string out;
        testenv::Run("ps -eo stat=,args= | grep gpg-agent | grep -v '^Z' | grep -F -e " + Quote(Home()) + " -e " +
                         Quote(m_temp) + " | grep -v grep",
                     &out);
        return out;
    }

    std::string m_source, m_temp, m_setFile;
};

TEST_F(ConsoleEncryptedRestoreTest, WrongPassphraseFailsRightAfterARightOneAndNoAgentStays)
{
    CProgramRun run = Run("-bf " + Quote(m_setFile), nullptr);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_EQ("", OurAgents());

    run = Restore(ScratchPath("right"), "right pass phrase");
    std::cout << "right passphrase: exit code " << run.code << "\n" << run.output.substr(run.output.find("Restore - "));
    EXPECT_EQ(0, run.code) << run.output;
    std::string diff;
    EXPECT_EQ(0, testenv::Run("diff -r " + Quote(m_source) + " " + Quote(ScratchPath("right") + m_source) + " 2>&1",
                              &diff))
        << diff;
    EXPECT_EQ("", OurAgents());

    // At once after the right one: gpg must not take a passphrase an agent
    // still holds.
    run = Restore(ScratchPath("wrong"), "wrong pass phrase");
    std::cout << "wrong passphrase: exit code " << run.code << "\n" << run.output.substr(run.output.find("Restore - "));
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Bad passphrase")) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with errors.]")) << run.output;
    EXPECT_FALSE(testenv::Exists(ScratchPath("wrong") + m_source + "/docs/a.txt"));
    EXPECT_EQ("", OurAgents());
    // The key folders of the decryptions went with them.
    EXPECT_EQ("", testenv::ListFolder(m_temp));

    // The next restore with the right passphrase is clean.
    run = Restore(ScratchPath("again"), "right pass phrase");
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
    EXPECT_EQ("", OurAgents());
}

}  // namespace
