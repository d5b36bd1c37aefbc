// A restore by a user who may not give files away: the owners the archive
// records cannot be set, and the warning says why with the system's own
// reason ("Operation not permitted"), not a made-up disk error. A
// set-user-ID program of root comes back the user's without its bit (and is
// named); one of the user's own keeps it. The user is a throwaway account
// that the test makes (as root) and removes.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
        m_account.reset(new testenv::ThrowawayUser("bkown"));
        ASSERT_TRUE(m_account->Made()) << m_account->Error();
        m_user = m_account->Name();
    }

    void TearDown() override
    {
        m_account.reset();
        SandboxTest::TearDown();
    }

    std::unique_ptr<testenv::ThrowawayUser> m_account;
    std::string m_user;
};

TEST_F(ConsoleOwnerRestoreTest, PlainUserRestoreSaysWhyOwnersCannotBeSet)
{
    std::string source = ScratchPath("source"), storage = ScratchPath("storage"), setFile = ScratchPath("owned.bs");
    std::string userHome = ScratchPath("user home"), target = ScratchPath("target");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source) + " " + Quote(storage) + " " + Quote(userHome) + " " +
                              Quote(target) + " " + Quote(storage)));
    testenv::WriteFile(source + "/daemons.txt", "owned by daemon\n");
    testenv::WriteFile(source + "/roots.txt", "owned by root\n");
    testenv::WriteFile(source + "/roots-program", "#!/bin/sh\n");
    testenv::WriteFile(source + "/users-program", "#!/bin/sh\n");
    ASSERT_EQ(0, testenv::Run("chown daemon:daemon " + Quote(source + "/daemons.txt") + " && chmod 4755 " +
                              Quote(source + "/roots-program") + " && chown " + m_user + ":" + m_user + " " +
                              Quote(source + "/users-program") + " && chmod 4755 " +
                              Quote(source + "/users-program") + " && find " + Quote(source) +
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
    std::string modes;
    testenv::Run("stat -c '%n %U %A' " + Quote(target + source + "/roots-program") + " " +
                     Quote(target + source + "/users-program"),
                 &modes);
    EXPECT_EQ(target + source + "/roots-program " + m_user + " -rwxr-xr-x\n" + target + source + "/users-program " +
                  m_user + " -rwsr-xr-x\n",
              modes);
    EXPECT_TRUE(Contains(run.output, target + source + "/roots-program is restored without the set-user-ID"))
        << run.output;
    EXPECT_FALSE(Contains(run.output, "users-program is restored without")) << run.output;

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

namespace {

// Set-user-ID and set-group-ID programs backed up and restored by root, on
// the computer that made the backup and on one that has only the storage (a
// fresh HOME that downloads the catalogs): an owner without a name comes back
// by its number, a named one by its name, each with its bits; a file whose
// recorded user was deleted before the restore cannot get its owner, so it
// comes back without the bits and the restore names it. The table printed
// shows owner and mode before and after.
class ConsoleSpecialBitsTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "giving files to other owners needs root";
        const std::string id = std::to_string(getpid() % 100000);
        m_kept = "bkkeep" + id;
        m_gone = "bkgone" + id;
        for (const std::string& user : {m_kept, m_gone}) {
            std::string out;
            testenv::Run("userdel " + user + " >/dev/null 2>&1");
            ASSERT_EQ(0, testenv::Run("useradd -M -d /nonexistent -s /bin/sh " + user + " 2>&1", &out)) << out;
            m_users.push_back(user);
        }
    }

    void TearDown() override
    {
        for (const std::string& user : m_users)
            testenv::Run("userdel " + user + " >/dev/null 2>&1");
        SandboxTest::TearDown();
    }

    // "owner:group mode" by stat(1): names where the system has them.
    static std::string OwnerAndMode(const std::string& path)
    {
        std::string out;
        testenv::Run("stat -c '%U:%G %A' " + Quote(path) + " 2>&1", &out);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::string m_kept, m_gone;
    std::vector<std::string> m_users;
};

TEST_F(ConsoleSpecialBitsTest, ProgramsGetTheirBitsOnlyWithTheirOwners)
{
    std::string source = ScratchPath("source"), storage = ScratchPath("storage"), setFile = ScratchPath("suid.bs");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source) + " " + Quote(storage)));
    const std::string kept = m_kept + ":" + m_kept;
    struct Item {
        std::string name;
        std::string owner;   // as chown takes it
        const char* mode;
        bool folder;
        std::string after;   // as stat(1) shows it after the restore; "" as before
        bool named;          // the restore names it as without its bits
    } items[] = {
        {"bare-uid-setuid", "4321:4321", "4755", false, "", false},
        {"bare-uid-setgid", "4321:4321", "2755", false, "", false},
        {"bare-uid-daemon-group", "4322:daemon", "6750", false, "", false},
        {"named-setuid", kept, "4755", false, "", false},
        {"named-setgid", kept, "2711", false, "", false},
        {"named-user-bare-group", m_kept + ":4323", "6755", false, "", false},
        {"deleted-user-setuid", m_gone + ":" + m_gone, "4755", false, "root:root -rwxr-xr-x", true},
        {"deleted-user-setgid", m_gone + ":" + m_gone, "2755", false, "root:root -rwxr-xr-x", true},
        {"deleted-user-bin-group", m_gone + ":bin", "6755", false, "root:root -rwxr-xr-x", true},
        {"bare-uid-setgid-folder", "4321:4321", "2775", true, "", false},
        {"deleted-user-setgid-folder", m_gone + ":" + m_gone, "2770", true, "root:root drwxrwx---", true},
    };
    std::map<std::string, std::string> before;
    for (const Item& it : items) {
        const std::string path = source + "/" + it.name;
        if (it.folder)
            ASSERT_EQ(0, testenv::Run("mkdir " + Quote(path)));
        else
            testenv::WriteFile(path, "#!/bin/sh\necho " + it.name + "\n");
        ASSERT_EQ(0, testenv::Run("chown " + it.owner + " " + Quote(path) + " && chmod " + it.mode + " " +
                                  Quote(path)));
        before[it.name] = OwnerAndMode(path);
    }
    ASSERT_EQ(0, testenv::Run("find " + Quote(source) + " -exec touch -d '1 hour ago' {} +"));
    testenv::WriteFile(setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + storage +
                                    "\n");
    CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, "", 120);
    std::cout << "backup: exit code " << run.code << "\n";
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
    EXPECT_FALSE(Contains(run.output, "not recorded")) << run.output;

    std::string out;
    ASSERT_EQ(0, testenv::Run("userdel " + m_gone + " 2>&1", &out)) << out;
    // Here, and on a computer with only the storage: a fresh HOME downloads
    // the catalogs first.
    const std::string freshHome = ScratchPath("fresh home");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(freshHome)));
    struct Place {
        const char* name;
        std::string env;
        const char* download;
    } places[] = {{"same computer", "", "N\n"}, {"fresh HOME", "HOME=" + Quote(freshHome), "Y\n\nN\n"}};
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        const std::string target = ScratchPath(std::string("restored on ") + place.name);
        run = RunProgram("-r " + Quote(setFile), (place.download + target + "\n" + source + "\n\n").c_str(), place.env,
                         120);
        const size_t last = run.output.rfind("Restore - ");
        std::cout << "restore on the " << place.name << ": exit code " << run.code << "\n"
                  << (last == std::string::npos ? run.output : run.output.substr(last));
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
        EXPECT_TRUE(Contains(run.output, "The recorded owner " + m_gone + ":" + m_gone + " is not known"))
            << run.output;
        std::printf("%-28s %-36s %s\n", "file", "before", "after");
        for (const Item& it : items) {
            const std::string restored = target + source + "/" + it.name;
            const std::string after = OwnerAndMode(restored);
            std::printf("%-28s %-36s %s\n", it.name.c_str(), before[it.name].c_str(), after.c_str());
            EXPECT_EQ(it.after.empty() ? before[it.name] : it.after, after) << it.name;
            if (!it.folder) {
                EXPECT_EQ("#!/bin/sh\necho " + it.name + "\n", testenv::ReadFile(restored)) << it.name;
            }
            EXPECT_EQ(it.named, Contains(run.output, restored + " is restored without the set-user-ID or "
                                                                "set-group-ID permission it had"))
                << it.name << run.output;
        }
        // The numbers themselves, not only "no name".
        std::string ids;
        testenv::Run("stat -c '%u:%g' " + Quote(target + source + "/bare-uid-setuid") + " " +
                         Quote(target + source + "/named-user-bare-group"),
                     &ids);
        EXPECT_EQ("4321:4321\n" + std::to_string(getpwnam(m_kept.c_str())->pw_uid) + ":4323\n", ids);
    }
}

}  // namespace
