// The journal of unfinished backup runs: its text lines as written, lines of
// another form kept, run names from volume and catalog names, and the time
// of an unfinished run.
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/SetFolders.h"
#include "support/TestEnv.h"

namespace {

class RunJournalTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_set.Desc = "journal set";
        m_path = std::string(m_set.GetCatalogFilePath("unfinished.dat"));
    }
    CDirInfo m_set;
    std::string m_path;
};

TEST_F(RunJournalTest, WritesItsLinesAndKeepsForeignOnes)
{
    const char* run = "journal set_20261212_1733.zip";
    ASSERT_EQ(1, MarkRunBegun(m_set, run));
    ASSERT_EQ(1, MarkFileCut(m_set, run, "/data/big\tfile.bin"));
    EXPECT_EQ(std::string("RUN\t") + run + "\nCUT\t" + run + "\t/data/big\tfile.bin\n", testenv::ReadFile(m_path));

    // A line this version does not know survives every rewrite.
    testenv::WriteFile(m_path, testenv::ReadFile(m_path) + "NOTE\tfrom a later version\n");
    ASSERT_EQ(1, MarkRunFinished(m_set, run));
    EXPECT_EQ(std::string("CUT\t") + run + "\t/data/big\tfile.bin\nNOTE\tfrom a later version\n",
              testenv::ReadFile(m_path));

    CRunJournal journal;
    ASSERT_EQ(1, journal.Load(m_set));
    EXPECT_EQ(0, journal.IsRunUnfinished(run));
    EXPECT_EQ(1, journal.IsFileCut(run, "/data/big\tfile.bin"));
    EXPECT_EQ(0, journal.IsFileCut("other_20261212_1733.zip", "/data/big\tfile.bin"));

    // Once nothing is left the file goes.
    testenv::WriteFile(m_path, std::string("CUT\t") + run + "\t/data/big\tfile.bin\n");
    ASSERT_EQ(1, MarkFileWhole(m_set, run, "/data/big\tfile.bin"));
    EXPECT_FALSE(testenv::Exists(m_path));
}

TEST_F(RunJournalTest, RunNamesAndTimes)
{
    struct Case {
        const char* name;
        const char* run;
    } cases[] = {
        {"s_20261212_1733.zip.z000.cat", "s_20261212_1733.zip"},
        {"/catalogs/s_20261212_1733.zip.z012", "s_20261212_1733.zip"},
        {"s_20261212_1733.zip.cat", "s_20261212_1733.zip"},
        {"s_20261212_1733.zip", "s_20261212_1733.zip"},
        {"s.z_20261212_1733.zip.z7.cat", "s.z_20261212_1733.zip"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(c.run), std::string(GetRunName(c.name))) << c.name;

    ASSERT_EQ(1, MarkRunBegun(m_set, "journal set_20261212_1733.zip"));
    int64_t time = GetNameTime("journal set_20261212_1733.zip.z003.cat");
    ASSERT_NE(NO_NAME_TIME, time);
    EXPECT_EQ(1, IsRunUnfinishedAt(m_set, time));
    EXPECT_EQ(0, IsRunUnfinishedAt(m_set, time + 60));
}

}  // namespace

// A queued run given a new name keeps what the journal says of it under
// that name; the records of other runs stay as they were.
TEST_F(RunJournalTest, ARenamedRunKeepsItsRecords)
{
    const char* run = "journal set_20261212_1733.zip";
    const char* other = "journal set_20261212_1740.zip";
    const char* renamed = "journal set_20261212_1734.zip";
    ASSERT_EQ(1, MarkRunBegun(m_set, run));
    ASSERT_EQ(1, MarkFileCut(m_set, run, "/data/big.bin"));
    ASSERT_EQ(1, MarkFileCut(m_set, other, "/data/big.bin"));
    CRunJournal journal;
    ASSERT_EQ(1, journal.Load(m_set));
    journal.RenameRun(run, renamed);
    ASSERT_EQ(1, journal.Save(m_set));
    CRunJournal loaded;
    ASSERT_EQ(1, loaded.Load(m_set));
    EXPECT_EQ(1, loaded.IsRunUnfinished(renamed));
    EXPECT_EQ(0, loaded.IsRunUnfinished(run));
    EXPECT_EQ(1, loaded.IsFileCut(renamed, "/data/big.bin"));
    EXPECT_EQ(0, loaded.IsFileCut(run, "/data/big.bin"));
    EXPECT_EQ(1, loaded.IsFileCut(other, "/data/big.bin"));
}

// A run entered as ahead of the local archive keeps the archive from being
// read until a run puts its own archive in place; forgetting the runs before
// a full run does not end it, and neither does a journal that cannot be read.
TEST_F(RunJournalTest, ARunAheadOfTheLocalArchiveLastsUntilAnArchiveIsPutInPlace)
{
    const char* killed = "journal set_20261212_1733.zip";
    const char* next = "journal set_20261212_1740.zip";
    EXPECT_EQ(0, IsLocalArchiveBehind(m_set));
    ASSERT_EQ(1, MarkRunBegun(m_set, killed));
    EXPECT_EQ(0, IsLocalArchiveBehind(m_set));
    ASSERT_EQ(1, MarkRunAhead(m_set, killed));
    EXPECT_EQ(std::string("RUN\t") + killed + "\nAHEAD\t" + killed + "\n", testenv::ReadFile(m_path));
    EXPECT_EQ(1, IsLocalArchiveBehind(m_set));

    CRunJournal journal;
    ASSERT_EQ(1, journal.Load(m_set));
    journal.KeepOnlyRun(next);
    ASSERT_EQ(1, journal.Save(m_set));
    EXPECT_EQ(1, IsLocalArchiveBehind(m_set));

    // The next run is stopped too: both stay ahead.
    ASSERT_EQ(1, MarkRunBegun(m_set, next));
    ASSERT_EQ(1, MarkRunAhead(m_set, next));
    ASSERT_EQ(1, MarkRunFinished(m_set, next));
    EXPECT_EQ(0, IsLocalArchiveBehind(m_set));
    EXPECT_FALSE(testenv::Exists(m_path));

    testenv::WriteFile(m_path, "RUN\tx");
    ASSERT_EQ(0, ::chmod(m_path.c_str(), 0));
    if (::access(m_path.c_str(), R_OK) != 0) {
        EXPECT_EQ(1, IsLocalArchiveBehind(m_set));
    }
    ::chmod(m_path.c_str(), 0600);
}
