// Version-history pruning on a storage that keeps every session: a session
// leaves the storage only when every file it held was stored again. The FTP
// server's place is taken by a folder storage registered for the FTP type.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/storage/StorageDisk.h"
#include "engine/storage/StorageInfo.h"
#include "BackupTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace backuptest;
using testenv::Quote;
using testenv::WriteFile;

CBackupStorage* MakeFolderStorage(const CBackupStorageInfo& description)
{
    return new CBackupStorageDisk(description);
}

// Session names (archive names) in the folder.
std::set<std::string> Sessions(const std::string& folder)
{
    std::set<std::string> out;
    for (const std::string& name : ListFolder(folder)) {
        size_t at = name.find(".zip");
        if (at != std::string::npos)
            out.insert(name.substr(0, at + 4));
    }
    return out;
}

class BackupPruningTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        testenv::SandboxTest::SetUp();
        RegisterBackupStorageType(STORAGE_FTP, MakeFolderStorage);
    }
    void TearDown() override
    {
        RegisterBackupStorageType(STORAGE_FTP, nullptr);
        testenv::SandboxTest::TearDown();
    }
};

TEST_F(BackupPruningTest, DropsOnlySessionsWhoseFilesWereAllStoredAgain)
{
    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src) + " " + Quote(dest)));
    WriteFile(src + "/a.txt", "a1");
    WriteFile(src + "/b.txt", "b1");

    CDirInfo set;
    MakeDiskSet(set, "Prune", dest, {src});
    set.m_StorageInfo.storageType = STORAGE_FTP;
    set.m_StorageInfo.ftp.Host = "localhost";
    set.m_StorageInfo.ftp.User = "user";
    set.m_StorageInfo.ftp.Password = "secret";
    set.MaxVersionHistoryLength = 1;
    CRecorder recorder;

    // s1: the folder, a and b. s2 and s3: a alone.
    std::vector<std::set<std::string>> after;
    for (int run = 0; run < 3; run++) {
        if (run > 0) {
            PrepareNextRun(set);
            WriteFile(src + "/a.txt", "a" + std::to_string(run + 1));
        }
        ASSERT_EQ(1, RunBackupOf(set, run == 0 ? 0 : 1, recorder)) << run;
        after.push_back(Sessions(dest));
        ASSERT_EQ((size_t)run + 1, after.back().size());
    }
    // At the third run s1 was due, but it holds the folder, which an
    // incremental run does not store again: it stays, and nothing is deleted.
    EXPECT_TRUE(LastRunTexts(set, "VH_DELETE_ARCHIVE_OK").empty());
    std::string s1 = *after[0].begin();
    std::string s2;
    for (const std::string& s : after[1])
        if (s != s1)
            s2 = s;

    // Fourth run: s2 held only a, which is stored again: s2 goes with all its
    // files, here and in the local catalogs; s1 stays.
    PrepareNextRun(set);
    WriteFile(src + "/a.txt", "a4");
    ASSERT_EQ(1, RunBackupOf(set, 1, recorder));
    EXPECT_EQ(std::vector<std::string>{"2906"}, LastRunTexts(set, "RESULT"));
    std::set<std::string> now = Sessions(dest);
    EXPECT_EQ(0u, now.count(s2));
    EXPECT_EQ(1u, now.count(s1));
    EXPECT_EQ(3u, now.size());
    std::vector<std::string> deleted = LastRunTexts(set, "VH_DELETE_ARCHIVE_OK");
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ((std::vector<std::string>{s2 + ".z000", s2 + ".z000.cat"}), deleted);
    EXPECT_FALSE(testenv::Exists(std::string(set.GetCatalogFilePath((s2 + ".z000.cat").c_str()))));
    EXPECT_TRUE(testenv::Exists(std::string(set.GetCatalogFilePath((s1 + ".z000.cat").c_str()))));
}

}  // namespace
