// A restore by a user who may not give files away: the owners the archive
// records cannot be set, and the warning says why with the system's own
// reason ("Operation not permitted"), not a made-up disk error. The user is
// a throwaway account that the test makes (as root) and removes.
#include <unistd.h>

#include <iostream>
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class ConsoleOwnerRestoreTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "making a throwaway user needs root; run as root to see a restore by a plain user";
        m_user = "bkown" + std::to_string(getpid() % 100000);
        std::string out;
        testenv::Run("userdel " + m_user + " >/dev/null 2>&1");
        ASSERT_EQ(0, testenv::Run("useradd -M -d /nonexistent -s /bin/sh " + m_user + " 2>&1", &out)) << out;
        m_madeUser = true;
    }

    void TearDown() override
    {
        if (m_madeUser)
            testenv::Run("userdel " + m_user + " >/dev/null 2>&1");
        SandboxTest::TearDown();
    }

    std::string m_user;
    bool m_madeUser = false;
};

TEST_F(ConsoleOwnerRestoreTest, PlainUserRestoreSaysWhyOwnersCannotBeSet)
{
    std::string source = ScratchPath("source"), storage = ScratchPath("storage"), setFile = ScratchPath("owned.bs");
    std::string userHome = ScratchPath("user home"), target = ScratchPath("target");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source) + " " + Quote(storage) + " " + Quote(userHome) + " " +
                              Quote(target) + " " + Quote(storage)));
    testenv::WriteFile(source + "/daemons.txt", "owned by daemon\n");
    testenv::WriteFile(source + "/roots.txt", "owned by root\n");
    ASSERT_EQ(0, testenv::Run("chown daemon:daemon " + Quote(source + "/daemons.txt") + " && find " + Quote(source) +
                              " -exec touch -d '1 hour ago' {} +"));
    testenv::WriteFile(setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + storage +
                                    "\n");
    CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, "", 120);
    ASSERT_EQ(0, run.code) << run.output;

    // The user reads the set file, owns its HOME (with a copy of the set's
    // catalogs), the target and the storage (a disk of its own).
    ASSERT_EQ(0, testenv::Run("cp -a " + Quote(DataDir()) + " " + Quote(userHome + "/Pellarin") + " && chmod -R a+rX " +
                              Quote(Scratch()) + " && chown -R " + m_user + " " + Quote(userHome) + " " +
                              Quote(target) + " " + Quote(storage)));
    std::string answers = "N\n" + target + "\n" + source + "\n\n";
    std::string asUser = "runuser -u " + m_user + " -- env HOME=" + Quote(userHome) + " TMPDIR=" + Quote(userHome);
    run = RunProgram("-r " + Quote(setFile), answers.c_str(), asUser, 120);
    std::cout << "restore by " << m_user << ": exit code " << run.code << "\n"
              << run.output;
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, "> Error 1: Operation not permitted")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Input/output error")) << run.output;
    EXPECT_TRUE(Contains(run.output, target + source + "/daemons.txt")) << run.output;
    EXPECT_EQ("owned by daemon\n", testenv::ReadFile(target + source + "/daemons.txt"));

    // Root restores the owners; the set's next run is clean.
    run = RunProgram("-r " + Quote(setFile), ("N\n" + ScratchPath("as root") + "\n" + source + "\n\n").c_str(), "", 120);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
    std::string owner;
    testenv::Run("stat -c %U " + Quote(ScratchPath("as root") + source + "/daemons.txt"), &owner);
    EXPECT_EQ("daemon\n", owner);
}

// Names that hold the ownership file's separator '|' (one followed by what
// looks like a record header of that file), tabs, backslashes and control
// characters, each of its own owner and mode, backed up and restored by
// root: every owner is recorded and given back, every mode too. (A name
// with a line break is not backed up at all, a catalog cannot list it; the
// ownership file's own test covers such names.)
class ConsoleOddNamesOwnerTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "giving files to other owners needs root";
    }
};

TEST_F(ConsoleOddNamesOwnerTest, OwnersAndModesOfNamesWithSeparatorsComeBack)
{
    std::string source = ScratchPath("source"), storage = ScratchPath("storage"), setFile = ScratchPath("odd.bs");
    std::string target = ScratchPath("target");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source + "/sub|dir") + " " + Quote(storage) + " " + Quote(target)));
    struct Item {
        std::string name;
        const char* owner;
        const char* mode;
    } items[] = {
        {"a|b", "daemon:daemon", "640"},
        {"b|touch pwned4", "bin:bin", "604"},
        {"rec|BLOCK-00000001-00000019-00000000|x|\x01\x02", "sys:adm", "600"},
        {"tab\there", "bin:daemon", "620"},
        {"back\\slash|", "sys:sys", "400"},
        {"%7C%25", "daemon:adm", "660"},
        {"sub|dir/in|side", "bin:adm", "606"},
        {"sub|dir", "sys:bin", "750"},
        {"plain.txt", "daemon:sys", "444"},
    };
    for (const Item& it : items) {
        std::string path = source + "/" + it.name;
        if (it.name != "sub|dir")
            testenv::WriteFile(path, "contents of " + it.name + "\n");
        ASSERT_EQ(0, testenv::Run("chown " + std::string(it.owner) + " " + Quote(path) + " && chmod " + it.mode + " " +
                                  Quote(path)));
    }
    ASSERT_EQ(0, testenv::Run("find " + Quote(source) + " -exec touch -h -d '1 hour ago' {} +"));
    testenv::WriteFile(setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + storage +
                                    "\n");
    CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, "", 120);
    std::cout << "backup: exit code " << run.code << "\n" << run.output;
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_FALSE(Contains(run.output, "could not be recorded")) << run.output;

    run = RunProgram("-r " + Quote(setFile), ("N\n" + target + "\n" + source + "\n\n").c_str(), "", 120);
    std::cout << "restore: exit code " << run.code << "\n" << run.output;
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
    std::string diff;
    EXPECT_EQ(0, testenv::Run("diff -r " + Quote(source) + " " + Quote(target + source) + " 2>&1", &diff)) << diff;
    for (const Item& it : items) {
        std::string restored = target + source + "/" + it.name;
        std::string got;
        testenv::Run("stat -c '%U:%G %a' " + Quote(restored) + " 2>&1", &got);
        EXPECT_EQ(std::string(it.owner) + " " + it.mode + "\n", got) << it.name;
    }
}

}  // namespace
