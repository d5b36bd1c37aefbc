// Stored files written by an earlier build still restore: the checked-in
// fixture tests/fixtures/patch-mode-before (a patch-mode set on a disk-folder
// storage, a full run and an incremental run that stored a delta, their
// catalogs, the set store and the ".bs" file) is put into a sandbox HOME, and
// backup-console restores each point in time into an empty folder, which must
// equal the tree of that time.
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

// The folder the fixture's set backed up; its archives name the files so.
const char kFixtureTree[] = "/tmp/pellarin-fixture/tree";

class OldFormatRestoreTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        const std::string fixture = testenv::SourceDir() + "/tests/fixtures/patch-mode-before";
        m_storage = ScratchPath("storage");
        m_points = ScratchPath("points");
        ASSERT_EQ(0, testenv::Run("cp -R " + Quote(fixture + "/home/Pellarin") + " " + Quote(DataDir()) +
                                  " && cp -R " + Quote(fixture + "/storage") + " " + Quote(m_storage) +
                                  " && mkdir " + Quote(m_points) + " && tar -xzf " +
                                  Quote(fixture + "/points.tar.gz") + " -C " + Quote(m_points)));
        // The set as it was written, its storage moved to this test's copy.
        std::string set = testenv::ReadFile(fixture + "/fixture.bs");
        const std::string oldStorage = "REMOVABLE_FOLDER=/tmp/pellarin-fixture/storage";
        size_t at = set.find(oldStorage);
        ASSERT_NE(std::string::npos, at) << set;
        set.replace(at, oldStorage.size(), "REMOVABLE_FOLDER=" + m_storage);
        m_setFile = ScratchPath("fixture.bs");
        consoletest::WriteSetFile(m_setFile, set);
    }

    std::string m_storage, m_points, m_setFile;
};

TEST_F(OldFormatRestoreTest, EachPointInTimeRestoresEqualToItsTree)
{
    for (int point = 1; point <= 2; ++point) {
        SCOPED_TRACE("point " + std::to_string(point));
        const std::string target = ScratchPath("restored" + std::to_string(point));
        // Answers: keep the cached catalogs, the point in time, the target,
        // the folder, then an empty line.
        const std::string answers =
            "N\n" + std::to_string(point) + "\n" + target + "\n" + kFixtureTree + "\n\n";
        CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str());
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(consoletest::Contains(run.output, "[Ended successfully.]")) << run.output;
        std::string diff;
        int same = testenv::Run("diff -r --no-dereference " + Quote(m_points + "/point" + std::to_string(point)) +
                                    " " + Quote(target + kFixtureTree) + " 2>&1",
                                &diff);
        EXPECT_EQ(0, same) << diff << run.output;
    }
}

}  // namespace
