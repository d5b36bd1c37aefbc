// A restore over several archives of a disk folder storage: the driver
// fetches the next archive while the worker unpacks the one before, and the
// delta chain spread over the archives is applied in archive order.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/CatalogFile.h"
#include "engine/CatalogReader.h"
#include "engine/Patch.h"
#include "engine/RestoreInfo.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "RestoreTestUtil.h"
#include "ZipTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace restoretest;
using testenv::Quote;
using testenv::ReadFile;
using testenv::WriteFile;

class RestoreWorkerTest : public testenv::SandboxTest {};

// The archives are written by hand instead of by a backup run, so the test fixes what each one
// holds: one link of the delta chain and one file of its own. The restore finds them only through
// the catalogs made for them.
TEST_F(RestoreWorkerTest, ArchivesFetchedWhileTheWorkerUnpacks)
{
    InstallEnglishTexts();
    const std::string dest = ScratchPath("dest");
    const std::string work = ScratchPath("work");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(dest) + " " + Quote(work)));
    CDirInfo set;
    set.Desc = "Multi";
    set.m_StorageInfo.storageType = STORAGE_DISK;
    set.m_StorageInfo.cdFileName = (dest + "/").c_str();
    set.ArxFileName = set.GetLocalArchivePath();
    // MakeArchiveCatalog writes into this folder below, so it has to exist first.
    ASSERT_EQ(1, MakePath(set.GetCatalogFolder()));

    // Four versions of /m/f: the first whole, then a delta per archive.
    std::vector<std::string> texts;
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i) + " of the chained file\n";
    texts.push_back(text);
    for (int k = 1; k <= 3; ++k) {
        // Each version grows out of the one before, tail included, so texts[3] holds all three
        // insertions and all three tails. A delta left out or applied out of order cannot give
        // that text.
        text.insert(text.size() / 2, "version " + std::to_string(k) + " was here\n");
        texts.push_back(text + "tail " + std::to_string(k) + "\n");
        text = texts.back();
    }
    for (int k = 0; k < 4; ++k) {
        std::vector<ziptest::Entry> entries;
        auto add = [&](const std::string& name, const std::string& data) {
            ziptest::Entry e;
            e.name = name;
            e.data = data;
            e.time = 1600000000 + 60 * k;
            entries.push_back(e);
        };
        if (k == 0) {
            add("/m/f", texts[0]);
            add("/m/keep.bin", testenv::RandomBytes(2 << 20, 3));
        } else {
            // The three work files are overwritten in each round, so the delta is read into its
            // entry before the next round begins. It leads only from texts[k - 1] to texts[k]:
            // archive 2 is of use only once version 1 has been rebuilt.
            std::string older = work + "/old", newer = work + "/new", delta = work + "/delta";
            WriteFile(older, texts[k - 1]);
            WriteFile(newer, texts[k]);
            CPatchPreviousVersionNormalFile previous(older.c_str());
            CPatch patch;
            ASSERT_EQ(PATCH_RESULT_WRITTEN, patch.Create(&previous, newer.c_str(), delta.c_str()));
            add("/m/f.dvpatch", ReadFile(delta));
        }
        // Size and seed both depend on k, so a file unpacked from the wrong archive fails the
        // comparison at the end.
        add("/m/new" + std::to_string(k) + ".bin", testenv::RandomBytes((1 << 20) + k, 20 + k));
        // k = 2 gives Multi_20240101_1002.zip.z000, so the names sort in the order of the chain.
        const std::string name = "Multi_20240101_100" + std::to_string(k) + ".zip.z000";
        ASSERT_EQ("", ziptest::WriteArchive(dest + "/" + name, entries));
        ASSERT_EQ(1, MakeArchiveCatalog((dest + "/" + name).c_str(), set.GetCatalogFilePath((name + ".cat").c_str())));
    }

    CBackedFilesList list;
    ASSERT_EQ(1, LoadCatalogFiles(&set, list));
    CRestoreInfo info;
    info.AttachSet(&set);
    info.restoreTime = GetTime64();
    const std::string target = ScratchPath("target");
    info.targetFolder = target.c_str();
    // The archives hold nine entries but six distinct files: f, which counts once for its whole
    // version and three deltas, keep.bin, and new0.bin to new3.bin.
    EXPECT_EQ(6, QueueEverything(info, list));
    CAnswers answers;
    ASSERT_EQ(0, set.RunRestore(&info, &answers, AnswerCallback));

    // Compared inside EXPECT_TRUE so that a mismatch does not print texts of more than 100 KB.
    EXPECT_TRUE(ReadFile(target + "/m/f") == texts[3]);
    EXPECT_TRUE(ReadFile(target + "/m/keep.bin") == testenv::RandomBytes(2 << 20, 3));
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(ReadFile(target + "/m/new" + std::to_string(k) + ".bin") ==
                    testenv::RandomBytes((1 << 20) + k, 20 + k))
            << k;
    std::string listing;
    testenv::Run("ls " + Quote(target + "/m") + " | wc -l", &listing);
    // The same six files: a delta left beside f would make it seven.
    EXPECT_EQ("6\n", listing);
    EXPECT_TRUE(LogLines(set, "ERROR").empty());
    EXPECT_EQ(std::vector<std::string>{"2906"}, LogLines(set, "RESULT"));
    // The fetched copies are gone; the storage is as it was.
    testenv::Run("ls " + Quote(dest) + " | wc -l", &listing);
    // Just the four archives, as their catalogs were written to the set's catalog folder and not
    // here.
    EXPECT_EQ("4\n", listing);
}

}  // namespace
