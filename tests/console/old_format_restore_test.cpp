// Stored files written by earlier builds still restore: each checked-in
// fixture (tests/fixtures/patch-mode-before: a patch-mode set on a disk-folder
// storage, a full run and an incremental run that stored a delta;
// tests/fixtures/catalogs-before-check: a plain set whose catalogs carry no
// check) is put into a sandbox HOME with its storage, set store and ".bs"
// file, and backup-console restores each point in time into an empty folder,
// which must equal the tree of that time. No point is listed as a run that
// did not finish.
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

struct Fixture {
    const char* folder;   // under tests/fixtures
    const char* root;     // the folder its set was made in
};

const Fixture kFixtures[] = {
    {"patch-mode-before", "/tmp/pellarin-fixture"},
    {"catalogs-before-check", "/tmp/pellarin-catfixture"},
};

class OldFormatRestoreTest : public testenv::SandboxTest {
protected:
    // Puts the fixture into a data folder of its own with its storage.
    void Install(const Fixture& f)
    {
        const std::string fixture = testenv::SourceDir() + "/tests/fixtures/" + f.folder;
        const std::string home = ScratchPath(std::string("home-") + f.folder);
        m_env = "HOME=" + Quote(home);
        m_storage = ScratchPath(std::string("storage-") + f.folder);
        m_points = ScratchPath(std::string("points-") + f.folder);
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home) + " && cp -R " + Quote(fixture + "/home/Pellarin") +
                                  " " + Quote(home) + " && cp -R " + Quote(fixture + "/storage") + " " +
                                  Quote(m_storage) + " && mkdir " + Quote(m_points) + " && tar -xzf " +
                                  Quote(fixture + "/points.tar.gz") + " -C " + Quote(m_points)));
        // The set as it was written, its storage moved to this test's copy.
        std::string set = testenv::ReadFile(fixture + "/fixture.bs");
        const std::string oldStorage = std::string("REMOVABLE_FOLDER=") + f.root + "/storage";
        size_t at = set.find(oldStorage);
        ASSERT_NE(std::string::npos, at) << set;
        set.replace(at, oldStorage.size(), "REMOVABLE_FOLDER=" + m_storage);
        // The set is named after its file, as the fixture's was.
        m_setFile = ScratchPath(std::string("set-") + f.folder) + "/fixture.bs";
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(ScratchPath(std::string("set-") + f.folder))));
        consoletest::WriteSetFile(m_setFile, set);
    }

    std::string m_env, m_storage, m_points, m_setFile;
};

TEST_F(OldFormatRestoreTest, EachPointInTimeRestoresEqualToItsTree)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.folder);
        Install(f);
        const std::string tree = std::string(f.root) + "/tree";
        for (int point = 1; point <= 2; ++point) {
            SCOPED_TRACE("point " + std::to_string(point));
            const std::string target = ScratchPath(std::string(f.folder) + "-restored" + std::to_string(point));
            // Answers: keep the cached catalogs, the point in time, the
            // target, the folder, then an empty line.
            const std::string answers = "N\n" + std::to_string(point) + "\n" + target + "\n" + tree + "\n\n";
            CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), m_env);
            EXPECT_EQ(0, run.code) << run.output;
            EXPECT_TRUE(consoletest::Contains(run.output, "[Ended successfully.]")) << run.output;
            EXPECT_FALSE(consoletest::Contains(run.output, "did not finish")) << run.output;
            std::string diff;
            int same = testenv::Run("diff -r --no-dereference " +
                                        Quote(m_points + "/point" + std::to_string(point)) + " " +
                                        Quote(target + tree) + " 2>&1",
                                    &diff);
            EXPECT_EQ(0, same) << diff << run.output;
        }
    }
}

}  // namespace
