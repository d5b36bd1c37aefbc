// A backup set of each storage type, driven from its ".bs" file through the
// built backup-console: a full backup, a change, an incremental backup, the
// log, and a restore into an empty folder that must give the source tree
// back exactly; then a restore that lacks an archive, which must fail.
#include <unistd.h>

#include <ostream>
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

struct StorageCase {
    const char* name;        // test name
    const char* storageType; // STORAGE_TYPE value
};

void PrintTo(const StorageCase& c, std::ostream* os)
{
    *os << c.storageType;
}

class StorageEndToEndTest : public testenv::SandboxTest, public ::testing::WithParamInterface<StorageCase> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source tree");
        m_destination = ScratchPath("destination");
        m_setFile = ScratchPath("home files.bs");
        std::string src = Quote(m_source);
        // Files of several kinds, made an hour old so that the change below
        // is a later modification time.
        ASSERT_EQ(0, testenv::Run("mkdir -p " + src + "/docs/deep/er " + src + "/empty-folder " +
                                  Quote(m_destination)));
        testenv::WriteFile(m_source + "/docs/notes.txt", "first line\n");
        testenv::WriteFile(m_source + "/docs/deep/er/to be removed.txt", "soon gone\n");
        testenv::WriteFile(m_source + "/docs/empty.txt", "");
        testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(400000, 7));
        testenv::WriteFile(m_source + "/text.txt", std::string(200000, 'x'));
        ASSERT_EQ(0, testenv::Run("cd " + src + " && ln -s docs/notes.txt link-to-notes && chmod 600 text.txt && "
                                  "find . -exec touch -h -d '1 hour ago' {} +"));
    }

    std::string SetFileText(const std::string& type)
    {
        std::string text = "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=" + type + "\n";
        if (type == "ZIP_FILE")
            text += "ZIP_ARCHIVE=" + m_destination + "/archive.zip\n";
        else if (type == "REMOVABLE")
            text += "REMOVABLE_FOLDER=" + m_destination + "\n";
        else
            text += "COPY_FOLDER=" + m_destination + "\n";
        return text;
    }

    void ChangeSource()
    {
        testenv::WriteFile(m_source + "/docs/notes.txt", "first line\nsecond line\n");
        testenv::WriteFile(m_source + "/docs/new file.txt", "added after the full backup\n");
        ASSERT_EQ(0, testenv::Run("rm " + Quote(m_source + "/docs/deep/er/to be removed.txt")));
    }

    // diff of the source and a copy of it; empty when equal.
    std::string Diff(const std::string& copy)
    {
        std::string out;
        testenv::Run("diff -r --no-dereference " + Quote(m_source) + " " + Quote(copy) + " 2>&1", &out);
        return out;
    }

    std::string m_source, m_destination, m_setFile;
};

TEST_P(StorageEndToEndTest, BacksUpAndRestores)
{
    const std::string type = GetParam().storageType;
    consoletest::WriteSetFile(m_setFile, SetFileText(type));
    std::string set = Quote(m_setFile);

    CProgramRun run = RunProgram("-bf " + set);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Full backup - ")) << run.output;
    if (type == "FILE_COPY") {
        EXPECT_EQ("", Diff(m_destination + m_source));
    }

    ChangeSource();
    // The archive names carry the minute of the run, and a run first waits
    // until the previous archive is more than a minute old: every run from
    // here on has its clock three minutes ahead. The sources are an hour
    // old, so the changed files still differ from the catalog's times.
    const std::string later = consoletest::ClockAhead();
    run = RunProgram("-bi " + set, nullptr, later);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Incremental backup - ")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("Waiting until")) << run.output;
    // A clean full backup leaves nothing queued to offer again.
    EXPECT_EQ(std::string::npos, run.output.find("Some failed backup archives were found")) << run.output;

    run = RunProgram("-l " + set, nullptr, later);
    EXPECT_EQ(0, run.code) << run.output;
    size_t full = run.output.find("Full backup - ");
    size_t incremental = run.output.find("Incremental backup - ");
    EXPECT_NE(std::string::npos, full) << run.output;
    EXPECT_NE(std::string::npos, incremental) << run.output;
    EXPECT_LT(full, incremental) << run.output;

    std::string target = ScratchPath("restored");
    if (type == "FILE_COPY") {
        // The mirror itself is the copy: changed and new files are there; the
        // removed file stays in the mirror.
        std::string mirror = m_destination + m_source;
        EXPECT_EQ(testenv::ReadFile(m_source + "/docs/notes.txt"), testenv::ReadFile(mirror + "/docs/notes.txt"));
        EXPECT_EQ(testenv::ReadFile(m_source + "/docs/new file.txt"),
                  testenv::ReadFile(mirror + "/docs/new file.txt"));
        // Its archives hold no files: a restore says so instead of
        // restoring nothing and reporting success.
        run = RunProgram("-r " + set, "N\n/\n", later);
        EXPECT_EQ(1, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("mirror copy")) << run.output;
        return;
    }

    // Answers: download the catalogs again? (a set with a storage only),
    // the point in time (the newer of the two runs; a set without a storage
    // has one archive and is not asked), the target folder, the folder to
    // restore, then an empty line.
    std::string answers;
    if (type != "ZIP_FILE")
        answers += "N\n2\n";
    answers += target + "\n" + m_source + "\n\n";
    run = RunProgram("-r " + set, answers.c_str(), later);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("RESTORE PROCESS OUTPUT:")) << run.output;
    std::string restored = target + m_source;
    if (type == "ZIP_FILE") {
        // A set without a storage keeps one archive that the incremental run
        // adds to; files deleted from the source stay in it.
        EXPECT_EQ("Only in " + restored + "/docs/deep/er: to be removed.txt\n", Diff(restored)) << run.output;
        EXPECT_EQ("soon gone\n", testenv::ReadFile(restored + "/docs/deep/er/to be removed.txt"));
    } else {
        EXPECT_EQ("", Diff(restored)) << run.output;
    }
    if (type != "REMOVABLE")
        return;

    // The incremental run's archive is lost from the storage: the restore
    // brings back what the full backup's archive holds, and fails.
    std::string newest;
    testenv::Run("ls " + Quote(m_destination) + " | grep '[.]zip[.]z[0-9]*$' | sort | tail -n 1", &newest);
    ASSERT_FALSE(newest.empty());
    newest.pop_back();
    ASSERT_EQ(0, unlink((m_destination + "/" + newest).c_str())) << newest;
    std::string partial = ScratchPath("partial");
    answers = "N\n2\n" + partial + "\n" + m_source + "\n\n" + "N\n";  // last: do not look again
    run = RunProgram("-r " + set, answers.c_str(), later);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(newest)) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("were not found")) << run.output;
    EXPECT_EQ(testenv::ReadFile(m_source + "/random.bin"), testenv::ReadFile(partial + m_source + "/random.bin"));
    EXPECT_FALSE(testenv::Exists(partial + m_source + "/docs/notes.txt")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(StorageTypes, StorageEndToEndTest,
                         ::testing::Values(StorageCase{"ZipFile", "ZIP_FILE"}, StorageCase{"Removable", "REMOVABLE"},
                                           StorageCase{"FileCopy", "FILE_COPY"}),
                         [](const ::testing::TestParamInfo<StorageCase>& info) { return info.param.name; });

}  // namespace
