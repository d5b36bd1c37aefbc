// Incremental runs after a full one: only changed, added and deleted files go
// to the storage; deletions are recorded once; in patch mode a changed file
// goes as a delta that rebuilds it; the catalogs list every version.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/CatalogReader.h"
#include "engine/Patch.h"
#include "engine/UnzFile.h"
#include "BackupTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace backuptest;
using testenv::Quote;
using testenv::WriteFile;

// Entries of the volumes in after that are not in before (dsc and sec left
// out): name -> kind.
std::multimap<std::string, uint32_t> NewEntries(const std::vector<std::string>& before,
                                                const std::vector<std::string>& after)
{
    std::multimap<std::string, uint32_t> out;
    for (const std::string& v : after) {
        if (std::find(before.begin(), before.end(), v) != before.end())
            continue;
        for (const CEntry& e : ReadEntries(v))
            if (e.name != "vxinfo.dsc" && e.name != "vxinfo.sec")
                out.emplace(e.name, e.kind);
    }
    return out;
}

class BackupIncrementalTest : public testenv::SandboxTest {};

TEST_F(BackupIncrementalTest, StoresOnlyChangesAndRecordsDeletionsOnce)
{
    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src + "/sub") + " " + Quote(dest)));
    WriteFile(src + "/keep.txt", "keep");
    WriteFile(src + "/change.txt", "first version");
    WriteFile(src + "/gone.txt", "to be deleted");
    WriteFile(src + "/sub/inner.txt", "inner");
    // Older than the full run: a file of the second its run began would be
    // stored again by the next run.
    for (const char* name : {"/keep.txt", "/change.txt", "/gone.txt", "/sub/inner.txt"})
        AgeFile(src + name, 3600);

    CDirInfo set;
    MakeDiskSet(set, "Inc", dest, {src});
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    std::vector<std::string> full = ListVolumes(dest);
    ASSERT_EQ(1u, full.size());

    PrepareNextRun(set);
    WriteFile(src + "/change.txt", "second, longer version");
    WriteFile(src + "/new.txt", "added");
    ASSERT_EQ(0, unlink((src + "/gone.txt").c_str()));
    ASSERT_EQ(1, RunBackupOf(set, 1, recorder));
    EXPECT_EQ(std::vector<std::string>{"2906"}, LastRunTexts(set, "RESULT"));
    EXPECT_EQ(std::vector<std::string>{src + "/gone.txt"}, LastRunTexts(set, "DELETED FILE"));

    std::vector<std::string> second = ListVolumes(dest);
    std::multimap<std::string, uint32_t> stored = NewEntries(full, second);
    std::multimap<std::string, uint32_t> want = {
        {src + "/change.txt", ENTRY_KIND_FILE},
        {src + "/new.txt", ENTRY_KIND_FILE},
        {src + "/gone.txt", ENTRY_KIND_DELETED},
    };
    EXPECT_EQ(want, stored);

    // The catalogs hold every version, the deletion as the newest one.
    CBackedFilesList list;
    ASSERT_EQ(1, LoadCatalogFiles(&set, list));
    auto versions = [&](const std::string& path) {
        std::vector<uint32_t> kinds;
        CBackedUpFileInfo* file = list.FindFile(path.c_str());
        for (CBackedFileVersionInfo* v = file ? file->FirstVersion() : nullptr; v; v = v->Next())
            kinds.push_back(v->kind);
        return kinds;
    };
    EXPECT_EQ((std::vector<uint32_t>{0, 0}), versions(src + "/change.txt"));
    EXPECT_EQ((std::vector<uint32_t>{0, 4}), versions(src + "/gone.txt"));
    EXPECT_EQ((std::vector<uint32_t>{0}), versions(src + "/new.txt"));
    EXPECT_EQ((std::vector<uint32_t>{0}), versions(src + "/keep.txt"));

    // Nothing changed: a clean run that stores nothing, writes no
    // statistics and does not record the deletion again.
    PrepareNextRun(set);
    ASSERT_EQ(1, RunBackupOf(set, 1, recorder));
    EXPECT_EQ(std::vector<std::string>{"2906"}, LastRunTexts(set, "RESULT"));
    EXPECT_TRUE(LastRunTexts(set, "DELETED FILE").empty());
    EXPECT_TRUE(LastRunTexts(set, "BACKUP_STAT").empty());
    EXPECT_EQ(second, ListVolumes(dest));
}

TEST_F(BackupIncrementalTest, PatchModeSendsDeltasThatRebuildTheFile)
{
    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src) + " " + Quote(dest)));
    const std::string doc = src + "/doc.txt";
    const std::string photo = src + "/photo.jpg";
    std::string text = Words(40000, 3);
    WriteFile(doc, text);
    WriteFile(photo, testenv::RandomBytes(50000, 4));

    CDirInfo set;
    MakeDiskSet(set, "Patch", dest, {src});
    set.IncBackupMode = 1;
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    std::vector<std::string> full = ListVolumes(dest);
    ASSERT_EQ(1u, full.size());
    std::string oldCopy = ScratchPath("doc.old");
    WriteFile(oldCopy, ReadEntryData(full[0], doc));
    ASSERT_EQ(text, testenv::ReadFile(oldCopy));

    // The local archive keeps the data a delta needs, not that of a photo.
    for (const CEntry& e : ReadEntries(std::string(set.GetLocalArchivePath()))) {
        if (e.name == doc) {
            EXPECT_EQ(text.size(), e.size);
        }
        if (e.name == photo) {
            EXPECT_EQ(0u, e.size);
        }
    }

    PrepareNextRun(set);
    std::string changed = text;
    changed.replace(20000, 6, "CHANGE");
    changed += "one more line\n";
    WriteFile(doc, changed);
    WriteFile(photo, testenv::RandomBytes(50000, 5));
    ASSERT_EQ(1, RunBackupOf(set, 1, recorder));
    EXPECT_EQ(std::vector<std::string>{"2906"}, LastRunTexts(set, "RESULT"));
    EXPECT_EQ(1u, LastRunTexts(set, "PATCH_INFO").size());

    std::vector<std::string> second = ListVolumes(dest);
    std::multimap<std::string, uint32_t> stored = NewEntries(full, second);
    std::multimap<std::string, uint32_t> want = {{doc + ".dvpatch", 0}, {photo, 0}};
    ASSERT_EQ(want, stored);

    // The delta turns the previous version into the new file.
    std::string delta;
    for (const std::string& v : second)
        if (std::find(full.begin(), full.end(), v) == full.end())
            delta = ReadEntryData(v, doc + ".dvpatch");
    ASSERT_LT(delta.size(), changed.size());
    std::string deltaPath = ScratchPath("doc.dvpatch");
    WriteFile(deltaPath, delta);
    std::string rebuilt = ScratchPath("doc.new");
    {
        CPatchPreviousVersionNormalFile old(oldCopy.c_str());
        CPatch patch;
        ASSERT_EQ(PATCH_RESULT_APPLIED, patch.Apply(&old, deltaPath.c_str(), rebuilt.c_str()));
    }
    EXPECT_EQ(changed, testenv::ReadFile(rebuilt));

    CBackedFilesList list;
    ASSERT_EQ(1, LoadCatalogFiles(&set, list));
    CBackedUpFileInfo* file = list.FindFile(doc.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_NE(file->FirstVersion(), file->LastVersion());
    EXPECT_EQ(0, file->FirstVersion()->isDelta);
    EXPECT_EQ(1, file->LastVersion()->isDelta);
}

}  // namespace
