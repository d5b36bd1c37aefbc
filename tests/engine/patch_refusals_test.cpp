// Patch mode stores a changed file as a delta against its previous version,
// except where a delta would cost more than it saves: a file grown by more
// than 25 MB, a file with more than 19 deltas behind its newest whole
// version, and a delta over three quarters of the file are stored whole.
// Each row is a real run of the engine into a disk folder; what it stored
// is read back from the new volume.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "foundation/Clock.h"
#include "BackupTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace backuptest;
using testenv::Quote;

// The rows of the table change the document through the fixture.
class PatchRefusalTest : public testenv::SandboxTest {
public:
    void StartSet(const std::string& name)
    {
        m_src = ScratchPath(name + "-src");
        m_dest = ScratchPath(name + "-dest");
        m_doc = m_src + "/doc.txt";
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_src) + " " + Quote(m_dest)));
        m_text = Words(20000, 7);
        Write(m_text);
        m_set.reset(new CDirInfo);
        MakeDiskSet(*m_set, name, m_dest, {m_src});
        m_set->IncBackupMode = 1;
        ASSERT_EQ(1, RunBackupOf(*m_set, 0, m_recorder)) << Log();
    }

    // Writes the document with a time of its own in the last hours (older
    // files keep no data in the local archive, and so get no delta): every
    // write is a change to the next run without waiting for the clock.
    void Write(const std::string& text)
    {
        testenv::WriteFile(m_doc, text);
        Touch();
    }

    void Touch()
    {
        struct utimbuf t;
        t.actime = t.modtime = m_firstTime + m_writes++ * 60;
        utime(m_doc.c_str(), &t);
    }

    // One incremental run; the name the document was stored under in its
    // new volume ("doc.txt" whole, "doc.txt.dvpatch" as a delta), or "".
    std::string RunAndSeeHowStored()
    {
        std::vector<std::string> before = ListVolumes(m_dest);
        AdvanceClock(120);
        EXPECT_EQ(1, RunBackupOf(*m_set, 1, m_recorder)) << Log();
        std::string how;
        for (const std::string& volume : ListVolumes(m_dest)) {
            if (std::find(before.begin(), before.end(), volume) != before.end())
                continue;
            for (const CEntry& e : ReadEntries(volume))
                if (e.name == m_doc || e.name == m_doc + ".dvpatch")
                    how = e.name.substr(m_src.size() + 1);
        }
        return how;
    }

    // Makes the document size bytes long (a run stores it so), then grows
    // it by growth bytes of zeros for the next run.
    void GrowFrom(off_t size, off_t growth)
    {
        ASSERT_EQ(0, truncate(m_doc.c_str(), size));
        Touch();
        ASSERT_NE("", RunAndSeeHowStored());
        ASSERT_EQ(0, truncate(m_doc.c_str(), size + growth));
        Touch();
    }

    std::string Log() { return testenv::ReadFile(std::string(m_set->GetLogFilePath())); }

    std::unique_ptr<CDirInfo> m_set;
    CRecorder m_recorder;
    std::string m_src, m_dest, m_doc, m_text;
    int m_writes = 0;
    time_t m_firstTime = time(nullptr) - 4 * 3600;
};

TEST_F(PatchRefusalTest, DeltasThatCostMoreThanTheySaveAreStoredWhole)
{
    struct Case {
        const char* name;
        // Changes the document, with as many runs before as the row needs.
        std::function<void(PatchRefusalTest&)> change;
        const char* stored;
    };
    const Case cases[] = {
        {"a small change goes as a delta",
         [](PatchRefusalTest& t) { t.Write(t.m_text.substr(0, 5000) + "CHANGED" + t.m_text.substr(5000)); },
         "doc.txt.dvpatch"},
        // A 9 MB document (text, then zeros) grown by zeros: the delta of
        // the growth stays under three quarters of the file, so only the
        // growth decides.
        {"grown by 25 MB and a byte: whole",
         [](PatchRefusalTest& t) { t.GrowFrom(9000000, 25000000 + 1); }, "doc.txt"},
        {"grown by exactly 25 MB: a delta",
         [](PatchRefusalTest& t) { t.GrowFrom(9000000, 25000000); }, "doc.txt.dvpatch"},
        {"20 deltas behind it: whole",
         [](PatchRefusalTest& t) {
             // The 1st to the 20th change go as deltas; the 21st finds 20.
             for (int i = 1; i <= 20; i++) {
                 t.Write(t.m_text + "line " + std::to_string(i) + "\n");
                 ASSERT_EQ("doc.txt.dvpatch", t.RunAndSeeHowStored()) << "change " << i;
             }
             t.Write(t.m_text + "line 21\n");
         },
         "doc.txt"},
        {"a delta over 75 % of the file: whole",
         [](PatchRefusalTest& t) { t.Write(testenv::RandomBytes(t.m_text.size(), 11)); }, "doc.txt"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSet("Patch" + std::to_string(row++));
        c.change(*this);
        std::string how = RunAndSeeHowStored();
        EXPECT_EQ(c.stored, how) << Log();
        std::cout << c.name << ": stored as " << how << "\n";
        // Nothing of a refused delta stays in the temporary folder.
        EXPECT_EQ(std::string::npos, testenv::ListFolder(std::string(GetTempFolder())).find(".dvpatch"));
    }
}

}  // namespace
