// A root restore in place passes a symbolic link above the restored folder
// (a "home" that links to "data/home") only where no other user could have
// made or swapped it: the link is root's, in a root folder no one else may
// write. A link in a folder anyone may write, or one another user owns, is
// refused: the files are named as not restored, and nothing changes.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class RestoreLinkAboveTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "a root-owned link and a link another user owns need root";
        m_account.reset(new testenv::ThrowawayUser("bklink", "/usr/sbin/nologin"));
        ASSERT_TRUE(m_account->Made()) << m_account->Error();
    }

    void TearDown() override
    {
        m_account.reset();
        SandboxTest::TearDown();
    }

    std::unique_ptr<testenv::ThrowawayUser> m_account;
};

TEST_F(RestoreLinkAboveTest, InPlaceOnlyALinkNoOtherUserControlsIsPassed)
{
    const std::string chownLink = "chown -h " + m_account->Name() + " home";
    const struct {
        const char* name;
        const char* change;   // run in the case folder after the backup
        bool restored;
    } cases[] = {
        {"root's link in a root folder of mode 0755", "", true},
        {"root's link, its folder reached through a second such link", "ln -s data top && rm home && ln -s top/home home",
         true},
        {"root's link in a folder anyone may write", "chmod 0777 .", false},
        {"root's link in a folder its group may write", "chmod 0775 .", false},
        {"a link another user owns", chownLink.c_str(), false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = ScratchPath("case" + std::to_string(++round));
        const std::string storage = ScratchPath("storage" + std::to_string(round));
        const std::string setFile = ScratchPath("set" + std::to_string(round) + ".bs");
        const std::string ann = work + "/home/ann", real = work + "/data/home/ann";
        std::string out;
        ASSERT_EQ(0, testenv::Run("chmod 755 " + Quote(Scratch()) + " && mkdir -p " + Quote(real + "/sub") + " " +
                                      Quote(storage) + " && chmod 755 " + Quote(work) + " && cd " + Quote(work) +
                                      " && echo a > data/home/ann/a.txt && echo b > data/home/ann/sub/b.txt"
                                      " && mv data/home home 2>&1",
                                  &out))
            << out;
        testenv::WriteFile(setFile, "INCLUDE_FILES1=" + ann + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + storage +
                                        "\n");
        CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, "", 120);
        ASSERT_EQ(0, run.code) << run.output;
        // The backed-up folder moves below the link that now leads to it.
        ASSERT_EQ(0, testenv::Run("cd " + Quote(work) + " && mv home data/home && ln -s data/home home && rm " +
                                  Quote(real + "/a.txt") + " " + Quote(real + "/sub/b.txt")));
        if (*c.change) {
            ASSERT_EQ(0, testenv::Run("cd " + Quote(work) + " && " + c.change + " 2>&1", &out)) << out;
        }
        std::string before, after;
        ASSERT_TRUE(testenv::ListTreeState(work, &before));

        run = RunProgram("-r " + Quote(setFile), ("N\n\n" + ann + "\n\n").c_str(), "", 120);
        if (c.restored) {
            EXPECT_EQ(0, run.code) << run.output;
            EXPECT_EQ("a\n", testenv::ReadFile(real + "/a.txt")) << run.output;
            EXPECT_EQ("b\n", testenv::ReadFile(real + "/sub/b.txt")) << run.output;
            struct stat st;
            ASSERT_EQ(0, lstat((work + "/home").c_str(), &st));
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        } else {
            ASSERT_TRUE(testenv::ListTreeState(work, &after));
            EXPECT_EQ(before, after);
            EXPECT_NE(0, run.code) << run.output;
            EXPECT_FALSE(Contains(run.output, "[Ended successfully.]")) << run.output;
            EXPECT_TRUE(Contains(run.output, "The file " + ann + "/a.txt could not be restored")) << run.output;
            EXPECT_TRUE(Contains(run.output, "The file " + ann + "/sub/b.txt could not be restored")) << run.output;
        }
    }
}

}  // namespace
