// Files of the user's whose names look like the program's delta entries
// ("notes.dvpatch", "report.txt.dvpatch" beside "report.txt",
// "data.dvpatch0000", a folder "sub.dvpatch/", a link, a file named
// ".dvpatch"), backed up run after run by backup-console as a process, full
// and incremental, in normal and in patch mode (where some of them change
// and go to the storage as deltas of their own, beside real deltas of other
// files). Every point in time restores as its tree was (diff -r
// --no-dereference): on the computer that made the backups right after its
// run (its cached catalogs offer the runs since the last full one), and at
// the end every point on a computer that has only the storage (a fresh HOME
// that downloads the catalogs). Info-ZIP's unzip lists the files under their
// own names.
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::Contains;
using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class DeltaNamedFilesTest : public testenv::SandboxTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("src");
        m_storage = ScratchPath("storage");
        m_setFile = ScratchPath("names.bs");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_storage)));
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                 "REMOVABLE_FOLDER=" + m_storage + "\n" +
                                                 (GetParam() ? "IS_PATCH_MODE=1\n" : ""));
    }

    void Sh(const std::string& command)
    {
        std::string out;
        ASSERT_EQ(0, testenv::Run("cd " + Quote(m_source) + " && " + command + " 2>&1", &out)) << command << out;
    }

    // A run (kind "-bf" or "-bi") three minutes of the program's clock after
    // the one before; the tree as it saw it is kept for its point, which is
    // then restored here.
    CProgramRun Backup(const char* kind)
    {
        const int index = (int)m_points.size();
        // Every change of this step is older than the run.
        Sh("find . -exec touch -h -d '" + std::to_string(30 - index) + " minutes ago' {} +");
        CProgramRun run = RunProgram(std::string(kind) + " " + Quote(m_setFile), nullptr,
                                     consoletest::ClockAhead(1 + 180 * index));
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
        const std::string copy = ScratchPath("point" + std::to_string(index + 1));
        EXPECT_EQ(0, testenv::Run("cp -a " + Quote(m_source) + " " + Quote(copy)));
        m_points.push_back(copy);
        m_sinceFull = std::string(kind) == "-bf" ? 1 : m_sinceFull + 1;
        Restore(m_points.size() - 1, m_sinceFull, false);
        return run;
    }

    // Restores the point of index into a new folder as choice (the number
    // the restore lists it under), here or under a fresh HOME that downloads
    // the catalogs first, and compares it with the tree of its time.
    void Restore(size_t index, int choice, bool freshHome)
    {
        const std::string name = (freshHome ? "fresh" : "here") + std::to_string(index + 1);
        SCOPED_TRACE("point " + std::to_string(index + 1) + (freshHome ? " from a fresh HOME" : " here"));
        const std::string target = ScratchPath("restored " + name);
        std::string env = consoletest::ClockAhead(1 + 180 * (int)m_points.size());
        std::string answers = "N\n";
        if (freshHome) {
            const std::string home = ScratchPath("home " + name);
            EXPECT_EQ(0, testenv::Run("mkdir -p " + Quote(home)));
            env = "HOME=" + Quote(home) + " " + env;
            answers = "Y\n\nN\n";
        }
        if (choice > 1 || (freshHome && m_points.size() > 1))
            answers += std::to_string(choice) + "\n";
        answers += target + "\n" + m_source + "\n\n";
        CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), env);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
        std::string diff;
        EXPECT_EQ(0, testenv::Run("diff -r --no-dereference " + Quote(m_points[index]) + " " +
                                      Quote(target + m_source) + " 2>&1",
                                  &diff))
            << diff << run.output;
    }

    std::string m_source, m_storage, m_setFile;
    std::vector<std::string> m_points;
    int m_sinceFull = 0;   // runs since the last full one, that one included
};

std::string Lines(const std::string& what, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "line " + std::to_string(1000 + i) + " of " + what + "\n";
    return text;
}

TEST_P(DeltaNamedFilesTest, EveryFileOfEveryPointComesBack)
{
    const bool patchMode = GetParam();
    testenv::WriteFile(m_source + "/notes.dvpatch", "notes\n");
    testenv::WriteFile(m_source + "/report.txt", "the report\n");
    testenv::WriteFile(m_source + "/report.txt.dvpatch", "not a delta of the report\n");
    testenv::WriteFile(m_source + "/data", "data\n");
    testenv::WriteFile(m_source + "/data.dvpatch0000", "looks like a numbered delta\n");
    testenv::WriteFile(m_source + "/UPPER.DVPATCH", "upper case\n");
    testenv::WriteFile(m_source + "/.dvpatch", "only the ending\n");
    testenv::WriteFile(m_source + "/log.txt.dvpatch", Lines("a log named like a delta", 400));
    testenv::WriteFile(m_source + "/grow.txt", Lines("a file that gets real deltas", 400));
    Sh("mkdir sub.dvpatch && printf 'inside\\n' > sub.dvpatch/inner && ln -s report.txt link.dvpatch");
    Backup("-bf");

    // Both big files change a little: in patch mode each goes as a delta,
    // the delta of "log.txt.dvpatch" named "log.txt.dvpatch.dvpatch".
    Sh("sed -i 's/line 1100 /LINE 1100 /' log.txt.dvpatch grow.txt && printf 'changed\\n' > report.txt && "
       "printf 'new\\n' > new.dvpatch && rm notes.dvpatch");
    CProgramRun run = Backup("-bi");
    if (patchMode) {
        EXPECT_TRUE(Contains(run.output, "log.txt.dvpatch was stored as a delta")) << run.output;
        EXPECT_TRUE(Contains(run.output, "grow.txt was stored as a delta")) << run.output;
    }

    Sh("sed -i 's/line 1200 /LINE 1200 /' log.txt.dvpatch grow.txt && printf 'notes again\\n' > notes.dvpatch && "
       "rm data.dvpatch0000 && printf 'changed too\\n' > report.txt.dvpatch");
    Backup("-bi");
    Sh("sed -i 's/line 1300 /LINE 1300 /' log.txt.dvpatch && rm -r sub.dvpatch && printf 'gone\\n' > data");
    Backup("-bf");
    Sh("sed -i 's/line 1350 /LINE 1350 /' log.txt.dvpatch grow.txt && printf 'back\\n' > data.dvpatch0000");
    Backup("-bi");

    // unzip lists the files under their own names.
    std::string listing;
    testenv::Run("cd " + Quote(m_storage) + " && for v in *.z0*; do unzip -Z1 \"$v\"; done 2>&1", &listing);
    for (const char* name : {"/notes.dvpatch\n", "/report.txt.dvpatch\n", "/data.dvpatch0000\n", "/UPPER.DVPATCH\n",
                             "/.dvpatch\n", "/sub.dvpatch/inner\n", "/link.dvpatch\n", "/log.txt.dvpatch\n"})
        EXPECT_TRUE(Contains(listing, m_source + name)) << name << listing;
    if (patchMode) {
        EXPECT_TRUE(Contains(listing, m_source + "/log.txt.dvpatch.dvpatch\n")) << listing;
        EXPECT_TRUE(Contains(listing, m_source + "/grow.txt.dvpatch\n")) << listing;
    }

    for (size_t i = 0; i < m_points.size(); ++i)
        Restore(i, (int)i + 1, true);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeltaNamedFilesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Patch" : "Normal"; });

}  // namespace
