// The local folder mirror: what only it does. Copies keep their modes, owner
// and times and replace read-only ones; the list of the whole mirror walks
// the set's top folders. What it shares with the FTP mirror is tested over
// both in tests/transfer/mirror_storage_test.cpp.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/FilesToBackup.h"
#include "engine/storage/StorageCopy.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "BackupTestUtil.h"
#include "MirrorTestSupport.h"
#include "StorageTestSupport.h"

using backuptest::CFastClock;
using storagetest::CEventRecorder;
using testenv::Quote;


class MirrorStorage : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        mirrortest::PrepareSet(set, STORAGE_MIRROR, events);
        mirrortest::UseLocalMirrorFolder(set, ScratchPath("mirror"));
        source = ScratchPath("src");
        mirrorOfSource = ScratchPath("mirror") + source;
    }

    void MakeTree() { mirrortest::MakeTree(source); }

    void MirrorTree(CBackupStorage& storage) { mirrortest::MirrorTree(storage, source, files); }

    std::string StatOf(const std::string& folder)
    {
        std::string out;
        EXPECT_EQ(testenv::Run("cd " + Quote(folder) +
                          " && find . \\( -type f -o -type l \\) -exec stat -c '%n %a %s %Y %u %g' {} + | sort",
                      &out),
                  0);
        return out;
    }

    CDirInfo set;
    CEventRecorder events;
    CFilesToBackupArray files;
    std::string source;
    std::string mirrorOfSource;
};

TEST_F(MirrorStorage, AMirroredTreeEqualsItsSource)
{
    MakeTree();
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr);
    MirrorTree(*storage);
    std::string out;
    EXPECT_EQ(testenv::Run("diff -r --no-dereference " + Quote(source) + " " + Quote(mirrorOfSource) + " 2>&1", &out), 0)
        << out;
    EXPECT_EQ(StatOf(mirrorOfSource), StatOf(source));
    EXPECT_GT(events.CountKind(STATUS_BYTES_WRITTEN), 0);

    // A second run over a changed tree replaces the copies, read-only ones too.
    ASSERT_EQ(testenv::Run("cd " + Quote(source) + " && chmod 644 home/a/ro.txt && printf 'changed' > home/a/ro.txt"
                  " && chmod 400 home/a/ro.txt && rm home/a/link && ln -s nested home/a/link"),
              0);
    files.RemoveAll();
    MirrorTree(*storage);
    EXPECT_EQ(testenv::Run("diff -r --no-dereference " + Quote(source) + " " + Quote(mirrorOfSource) + " 2>&1", &out), 0)
        << out;
    EXPECT_EQ(StatOf(mirrorOfSource), StatOf(source));
    // No temporary copies are left behind.
    EXPECT_EQ(testenv::Run("find " + Quote(ScratchPath("mirror")) + " -name 'dv_*' | grep -q .") == 0, false);
    set.m_StorageInfo.CloseStorage();
}

TEST_F(MirrorStorage, TheListOfTheWholeMirrorStopsAFolderWhenThePollSaysSo)
{
    MakeTree();
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr);
    MirrorTree(*storage);
    std::string extra = ScratchPath("extra.txt");
    testenv::WriteFile(extra, "extra");
    int putIntoArchive = 0;
    ASSERT_EQ(storage->MirrorFile(extra.c_str(), "/zz/extra.txt", nullptr, &putIntoArchive, errors), 1);
    set.IncFiles.Add(("1 " + source + "&*.*&").c_str());
    set.IncFiles.Add("0 /zz/extra.txt");
    set.IncFiles.Add(("1 " + source + "/home").c_str());  // the same top folder again

    // The third poll answers 2: the first top folder's walk ends there, the
    // second is walked whole.
    // Once the storage says it waits, the program's clock runs fast.
    int polls = 0;
    std::unique_ptr<CFastClock> clock;
    events.answer = [&polls, &clock](int kind, intptr_t value) {
        if (kind == STATUS_STEP_PROGRESS && value == TXT_STATUS_WAITING_ARCHIVE_FILE && !clock)
            clock.reset(new CFastClock);
        return kind == STATUS_POLL && ++polls == 3 ? 2 : 1;
    };
    int64_t started = GetTime64();
    auto realStart = std::chrono::steady_clock::now();
    EXPECT_EQ(storage->UpdateCatalogs(0), 0);
    clock.reset();
    // The next list cannot get a name of the same minute: the wait lasted
    // until the clock had passed it, and ended then.
    EXPECT_GE(GetTime64() - started, 60);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(20));
    EXPECT_EQ(events.Count(STATUS_STEP_PROGRESS, TXT_STATUS_MAKING_CATALOG), 1);
    EXPECT_EQ(events.Count(STATUS_STEP_PROGRESS, TXT_STATUS_WAITING_ARCHIVE_FILE), 1);

    KStringArray catalogs;
    set.ListCatalogFiles(catalogs);
    ASSERT_EQ(catalogs.GetSize(), 1);
    std::string name = GetFileNamePart(catalogs[0]);
    EXPECT_EQ(name.rfind("Mirror_", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 13), ".zip.z000.cat");
    std::vector<std::string> lines = mirrortest::ListLines(catalogs[0].GetText());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "VERSION 2");
    std::string top = source.substr(0, source.find('/', 1));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(lines[i].substr(lines[i].find("&/") + 1, top.size()), top) << lines[i];
    struct stat st;
    ASSERT_EQ(lstat((ScratchPath("mirror") + "/zz/extra.txt").c_str(), &st), 0);
    EXPECT_EQ(lines[4], std::to_string(st.st_mtime) + "&5&0&" + std::to_string(st.st_mode) + "&/zz/extra.txt");
    set.m_StorageInfo.CloseStorage();
}
