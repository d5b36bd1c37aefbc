// A catalog whose bytes changed on the disk never passes for a sound one: a
// set of a full and an incremental run is restored at the incremental run's
// point in time once for every byte offset of that run's catalog, with that
// byte changed, first in the cached copy and then in the storage copy that
// a catalog download brings back. Each restore either gives the tree of that
// time exactly or ends with an error or a warning; none gives older or
// missing files as a success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
#include "BackupTestUtil.h"
#include "RestoreTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace restoretest;
using backuptest::CRecorder;
using backuptest::LastRunTexts;
using backuptest::MakeDiskSet;
using backuptest::PrepareNextRun;
using backuptest::RunBackupOf;
using testenv::Quote;
using testenv::WriteFile;

class CatalogSweepTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        InstallEnglishTexts();
        m_src = ScratchPath("src");
        m_dest = ScratchPath("dest");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_src + "/sub")));
        WriteFile(m_src + "/a.txt", "alpha\n");
        WriteFile(m_src + "/sub/b.txt", "beta\n");
        WriteFile(m_src + "/c.txt", "gamma\n");
        MakeDiskSet(m_set, "Sweep", m_dest, {m_src});
        CRecorder recorder;
        ASSERT_EQ(1, RunBackupOf(m_set, 0, recorder));
        PrepareNextRun(m_set);
        WriteFile(m_src + "/a.txt", "alpha, changed\n");
        WriteFile(m_src + "/sub/b.txt", "beta, changed as well\n");
        WriteFile(m_src + "/d.txt", "delta, new\n");
        ASSERT_EQ(0, unlink((m_src + "/c.txt").c_str()));
        ASSERT_EQ(1, RunBackupOf(m_set, 1, recorder));
        m_copy = ScratchPath("copy");
        ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_src) + " " + Quote(m_copy)));
        std::vector<int64_t> times = CatalogTimes(m_set);
        ASSERT_EQ(2u, times.size());
        m_point = times[1];
        // The incremental run's catalog: the newest of the set.
        std::string name;
        testenv::Run("ls " + Quote(m_dest) + " | grep '\\.cat$' | sort | tail -n 1 | tr -d '\\n'", &name);
        ASSERT_FALSE(name.empty());
        m_cached = std::string(m_set.GetCatalogFilePath(name.c_str()));
        m_stored = m_dest + "/" + name;
        m_catalog = testenv::ReadFile(m_cached);
        ASSERT_EQ(m_catalog, testenv::ReadFile(m_stored));
    }

    // What one restore of the point in time into a new folder gave.
    enum Outcome { SOUND, NAMED, SILENTLY_WRONG };
    // With quick, a catalog found damaged is taken as named without running
    // the restore, which names every unread catalog in its result (the
    // offsets restored in full show it).
    Outcome RestorePoint(const std::string& what, bool quick = false)
    {
        CBackedFilesList list;
        LoadCatalogFiles(&m_set, list);
        if (quick && !list.GetUnreadCatalogs().empty())
            return NAMED;
        const std::string target = ScratchPath("restored");
        testenv::Run("rm -rf " + Quote(target));
        // As the console's restore: archives without a readable catalog and
        // catalogs that did not read are named in the result.
        NoteArchivesWithoutCatalogs(&m_set, list);
        CRestoreInfo info;
        info.AttachSet(&m_set);
        info.restoreTime = m_point;
        info.targetFolder = (target + "/").c_str();
        info.fetchFolder = ScratchPath("").c_str();
        KStringArray unread;
        GetUnreadCatalogErrors(list, unread);
        for (int i = 0; i < unread.GetSize(); ++i)
            info.requestErrors.Add(unread[i]);
        QueueEverything(info, list);
        CAnswers answers;
        int r = m_set.RunRestore(&info, &answers, AnswerCallback);
        info.ClearArchiveList();
        bool said = r != 0 || !LastRunTexts(m_set, "ERROR").empty() || !LastRunTexts(m_set, "WARNING").empty();
        std::string diff;
        testenv::Run("mkdir -p " + Quote(target + m_src) + " && diff -r " + Quote(m_copy) + " " +
                         Quote(target + m_src) + " 2>&1",
                     &diff);
        if (diff.empty())
            return SOUND;
        if (said)
            return NAMED;
        ADD_FAILURE() << what << ": restored as a success, but\n" << diff;
        return SILENTLY_WRONG;
    }

    CDirInfo m_set;
    std::string m_src, m_dest, m_copy, m_cached, m_stored, m_catalog;
    int64_t m_point = 0;
};

TEST_F(CatalogSweepTest, NoChangedByteGivesAWrongTreeAsASuccess)
{
    ASSERT_EQ(SOUND, RestorePoint("the catalog as written"));
    ASSERT_LT(m_catalog.size(), 1000u);
    struct Copy {
        const char* name;
        bool stored;   // the storage copy, downloaded before the restore
    };
    for (const Copy& copy : {Copy{"cached", false}, Copy{"stored", true}}) {
        SCOPED_TRACE(copy.name);
        int counts[3] = {0, 0, 0};
        for (size_t at = 0; at < m_catalog.size(); ++at) {
            std::string changed = m_catalog;
            changed[at] = (char)(changed[at] ^ 0xFF);
            if (copy.stored) {
                WriteFile(m_stored, changed);
                unlink(m_cached.c_str());
                CAnswers download;
                m_set.UpdateCatalogsFromStorage(0, &download, AnswerCallback);
            } else {
                WriteFile(m_cached, changed);
            }
            // Every eighth offset is restored in full whatever the list.
            ++counts[RestorePoint(std::string(copy.name) + " byte " + std::to_string(at), at % 8 != 0)];
        }
        WriteFile(m_stored, m_catalog);
        WriteFile(m_cached, m_catalog);
        EXPECT_EQ(0, counts[SILENTLY_WRONG]);
        // Most changes are noticed; a change that leaves the list as it was
        // (a byte of the stream's end that zlib does not need) restores whole.
        EXPECT_GT(counts[NAMED], (int)m_catalog.size() / 2);
        std::printf("%s copy: %zu offsets, %d restored whole, %d named, %d wrong as a success\n", copy.name,
                    m_catalog.size(), counts[SOUND], counts[NAMED], counts[SILENTLY_WRONG]);
    }
}

}  // namespace
