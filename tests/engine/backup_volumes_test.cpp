// Volumes of a set whose storage has a part size (the disk folder's
// 10000000 bytes): recent files go first, a file too big for a volume
// continues in continuation pieces, and a volume too big for one stored file
// is sent as parts with a join script that rejoins it with sh.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/CatalogFile.h"
#include "BackupTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace backuptest;
using testenv::Quote;
using testenv::WriteFile;

class BackupVolumesTest : public testenv::SandboxTest {};

TEST_F(BackupVolumesTest, PiecesPartsJoinScriptAndRecentFilesFirst)
{
    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    const std::string work = ScratchPath("work");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src) + " " + Quote(dest) + " " + Quote(work)));

    // 19 MB that do not compress: one volume holds it whole and grows past
    // 1.4 times the part size. 25 MB: beyond twice the part size, so it is
    // cut into continuation pieces.
    const std::string partsFile = src + "/nineteen.bin";
    const std::string piecesFile = src + "/twentyfive.bin";
    WriteFile(partsFile, testenv::RandomBytes(19000000, 11));
    WriteFile(piecesFile, testenv::RandomBytes(25000000, 12));
    WriteFile(src + "/recent.bin", testenv::RandomBytes(100000, 13));
    std::set<std::string> old;
    for (int i = 0; i < 20; i++) {
        std::string path = src + "/old" + std::to_string(i) + ".txt";
        WriteFile(path, "old file " + std::to_string(i));
        AgeFile(path, 30 * 86400);
        old.insert(path);
    }

    CDirInfo set;
    MakeDiskSet(set, "Vol", dest, {src});
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    ASSERT_EQ(std::vector<std::string>{"2906"}, LogTexts(set, "RESULT"));

    // The oversized volume went as parts with a join script.
    std::vector<std::string> scripts;
    for (const std::string& name : ListFolder(dest))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bat") == 0)
            scripts.push_back(name);
    ASSERT_EQ(1u, scripts.size());
    const std::string volumeName = scripts[0].substr(0, scripts[0].size() - 4);
    std::vector<std::string> scriptLines = SplitLines(testenv::ReadFile(dest + "/" + scripts[0]));
    ASSERT_GE(scriptLines.size(), 3u);
    EXPECT_EQ("#!/bin/sh", scriptLines[0]);
    EXPECT_EQ("# 2", scriptLines[1]);
    std::vector<std::string> all = ListFolder(dest);
    EXPECT_EQ(1, std::count(all.begin(), all.end(), volumeName + ".0"));
    EXPECT_EQ(1, std::count(all.begin(), all.end(), volumeName + ".1"));
    EXPECT_EQ(0, std::count(all.begin(), all.end(), volumeName + ".2"));

    // sh rejoins it where the parts lie, into the archive that was cut.
    ASSERT_EQ(0, testenv::Run("cp " + Quote(dest) + "/* " + Quote(work) + " && cd " + Quote(work) + " && sh " +
                              Quote(scripts[0])));
    const std::string joined = work + "/" + volumeName;
    std::string madeCatalog = ScratchPath("joined.cat");
    // The run was a full one, and its catalogs say so; a volume of its own
    // is never the run's last: its catalog says more follow.
    ASSERT_EQ(1, MakeArchiveCatalog(joined.c_str(), madeCatalog.c_str(), set.GetSetIdentity(0),
                                    CATALOG_VOLUME_MORE | CATALOG_RUN_FULL, volumeName.c_str()));
    EXPECT_EQ(PythonCatalogText(dest + "/" + volumeName + ".cat"), PythonCatalogText(madeCatalog));
    EXPECT_EQ(testenv::ReadFile(partsFile), ReadEntryData(joined, partsFile));
    EXPECT_EQ("", PythonZipTest(joined));

    // Every volume, the rejoined one among them, in order.
    std::vector<std::string> volumes = ListVolumes(dest);
    volumes.push_back(joined);
    std::sort(volumes.begin(), volumes.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.rfind('/')) < b.substr(b.rfind('/'));
    });
    std::string rebuilt = ScratchPath("rebuilt.bin");
    EXPECT_EQ("", RebuildFromVolumes(volumes, piecesFile, rebuilt));
    EXPECT_EQ(0, testenv::Run("cmp " + Quote(piecesFile) + " " + Quote(rebuilt)));

    // Recent files come before the older ones, which start a volume of their
    // own; the file too big for a volume starts one of its own too.
    int lastRecent = -1, firstOld = 1 << 30;
    for (size_t v = 0; v < volumes.size(); v++) {
        std::vector<CEntry> entries = ReadEntries(volumes[v]);
        for (size_t i = 0; i < entries.size(); i++) {
            const CEntry& e = entries[i];
            if (old.count(e.name))
                firstOld = std::min(firstOld, (int)v);
            else if (e.name == partsFile || e.name == src + "/recent.bin")
                lastRecent = std::max(lastRecent, (int)v);
            if (e.name == piecesFile) {
                EXPECT_EQ(1u, i) << "the big file starts right after the definition";
            }
        }
    }
    EXPECT_LT(lastRecent, firstOld);
    std::vector<CEntry> oldVolume = ReadEntries(volumes[(size_t)firstOld]);
    for (const CEntry& e : oldVolume)
        EXPECT_TRUE(old.count(e.name) || e.name == "vxinfo.dsc" || e.name == "vxinfo.sec" || e.name == src + "/")
            << e.name;
}

}  // namespace
