// The mirror storage over both of its back ends, a local folder (type 7) and
// an FTP server (type 8, pyftpdlib on 127.0.0.1 making links): the tree it
// mirrors, the names it refuses, the list lines that become the run's
// catalog, a catalog that cannot be saved, and the catalog of the whole
// mirror. What only one back end does is tested beside it
// (tests/engine/storage_copy_test.cpp, tests/transfer/ftp_storage_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "FtpTestUtil.h"
#include "backupset/DirInfo.h"
#include "engine/FilesToBackup.h"
#include "engine/MirrorTestSupport.h"
#include "engine/StorageTestSupport.h"
#include "engine/storage/StorageCopy.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "support/TestEnv.h"
#include "transfer/storages/StorageFtp.h"
#include "transfer/storages/StorageFtpCopy.h"

namespace {

using testenv::Quote;

int StartNoNetwork()
{
    return 1;
}

// A mirror folder in the scratch folder; it is there before the run.
struct LocalFolderBackEnd {
    using Storage = CBackupStorageCopy;
    static const int kType = STORAGE_MIRROR;
    void Start(CDirInfo& set, const std::string& scratch)
    {
        root = scratch + "/mirror";
        mirrortest::UseLocalMirrorFolder(set, root);
    }
    void Stop() {}
    std::string root;
};

// The set folder of a set named "Mirror" on a server that makes links.
struct FtpServerBackEnd {
    using Storage = CBackupStorageFtpCopy;
    static const int kType = STORAGE_FTP_MIRROR;
    void Start(CDirInfo& set, const std::string& scratch)
    {
        RegisterFtpStorages();
        // The network layer is the process's own: nothing to start here.
        RegisterStorageNetworkStarter(StartNoNetwork);
        CBackupStorageFtp::SetRetryWaitMs(100);
        CBackupStorageFtp::SetClientTimeOutMs(20000);
        std::string server = scratch + "/server";
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(server)));
        int port = 0;
        ASSERT_TRUE(ftptest::StartPyFtpd(ftpd, &port, server, {"--site-symlink"})) << ftpd.Log();
        set.m_StorageInfo.ftp.Host = "127.0.0.1";
        set.m_StorageInfo.ftp.Port = port;
        set.m_StorageInfo.ftp.User = "tester";
        set.m_StorageInfo.ftp.Password = "secret";
        root = server + "/vx/Mirror";
    }
    void Stop()
    {
        RegisterStorageNetworkStarter(nullptr);
        CBackupStorageFtp::SetRetryWaitMs(30000);
        CBackupStorageFtp::SetClientTimeOutMs(0);
    }
    testenv::ServerProcess ftpd;
    std::string root;
};

template <class BackEnd>
class MirrorBackEndTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        mirrortest::PrepareSet(set, BackEnd::kType, events);
        ASSERT_NO_FATAL_FAILURE(backEnd.Start(set, ScratchPath("")));
        source = ScratchPath("src");
        ASSERT_NO_FATAL_FAILURE(mirrortest::MakeTree(source));
        KStringArray errors;
        storage = set.m_StorageInfo.OpenStorage(errors);
        ASSERT_NE(storage, nullptr) << (errors.GetSize() ? errors[0].GetText() : "");
    }
    void TearDown() override
    {
        set.m_StorageInfo.CloseStorage();
        backEnd.Stop();
        SandboxTest::TearDown();
    }

    // The list lines the storage has recorded since its last catalog.
    int RecordedLines() const
    {
        return static_cast<typename BackEnd::Storage*>(storage)->GetListLines().GetSize();
    }

    BackEnd backEnd;
    CDirInfo set;
    storagetest::CEventRecorder events;
    CFilesToBackupArray files;
    std::string source;
    CBackupStorage* storage = nullptr;
};

using BackEnds = ::testing::Types<LocalFolderBackEnd, FtpServerBackEnd>;
TYPED_TEST_SUITE(MirrorBackEndTest, BackEnds);

TYPED_TEST(MirrorBackEndTest, ATreeIsMirroredAsItIs)
{
    mirrortest::MirrorTree(*this->storage, this->source, this->files);
    std::string out;
    EXPECT_EQ(testenv::Run("diff -r --no-dereference " + Quote(this->source) + " " +
                               Quote(this->backEnd.root + this->source) + " 2>&1",
                           &out),
              0)
        << out;
    EXPECT_GT(this->events.CountKind(STATUS_BYTES_WRITTEN), 0);
}

TYPED_TEST(MirrorBackEndTest, TheListOfMirroredFilesBecomesTheRunsCatalog)
{
    std::vector<std::string> names = mirrortest::MirrorTree(*this->storage, this->source, this->files);
    CBackupStorage* storage = this->storage;
    KStringArray errors;
    int putIntoArchive = -1;
    // A name that is only recorded (a deleted file).
    ASSERT_EQ(storage->MirrorFile(nullptr, "/gone/file.txt", nullptr, &putIntoArchive, errors), 1);
    EXPECT_EQ(putIntoArchive, 0);

    // An archive is accepted without being written anywhere.
    std::string archive = this->ScratchPath("Mirror_20050101_1200.zip");
    testenv::WriteFile(archive, "archive");
    EXPECT_EQ(storage->StoreFile(archive.c_str(), "Mirror_20050101_1200.zip", nullptr), 1);
    EXPECT_FALSE(testenv::Exists(this->backEnd.root + "/Mirror_20050101_1200.zip"));

    // The run's catalog is replaced by the list and kept in the catalog folder.
    std::string catalog = this->ScratchPath("made.cat");
    testenv::WriteFile(catalog, "catalog of the archive");
    EXPECT_EQ(storage->StoreFile(catalog.c_str(), "Mirror_20050101_1200.zip.cat", nullptr), 1);
    std::string kept = this->DataDir() + "/Catalogs/Mirror/Mirror_20050101_1200.zip.cat";
    EXPECT_EQ(testenv::ReadFile(kept), testenv::ReadFile(catalog));
    std::vector<std::string> lines = mirrortest::ListLines(kept);
    ASSERT_EQ(lines.size(), names.size() + 2);
    EXPECT_EQ(lines[0], "VERSION 2");
    // Exactly the names offered, in their order.
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(mirrortest::LinePath(lines[i + 1]), names[i]);
    struct stat st;
    ASSERT_EQ(lstat((this->source + "/home/a/b.txt").c_str(), &st), 0);
    std::string bLine = std::to_string(st.st_mtime) + "&5&0&" + std::to_string(st.st_mode) + "&" + this->source +
                        "/home/a/b.txt";
    EXPECT_NE(std::find(lines.begin(), lines.end(), bLine), lines.end()) << bLine;
    ASSERT_EQ(lstat((this->source + "/home/a/nested").c_str(), &st), 0);
    std::string folderLine = "&0&" + std::to_string(st.st_mode) + "&" + this->source + "/home/a/nested/";
    int folders = 0;
    for (const std::string& line : lines)
        folders += line.size() > folderLine.size() &&
                   line.compare(line.size() - folderLine.size(), folderLine.size(), folderLine) == 0;
    EXPECT_EQ(folders, 1);
    EXPECT_EQ(lines.back().substr(lines.back().find('&')), "&0&4&0&/gone/file.txt");
    EXPECT_EQ(this->RecordedLines(), 0);

    // A mirror is not restored through the storage.
    errors.RemoveAll();
    EXPECT_EQ(storage->GetFoundFile(this->ScratchPath("x").c_str(), errors), 0);
    ASSERT_EQ(errors.GetSize(), 1);
    EXPECT_STREQ(errors[0], "No implemented");
}

// A name with a "." or ".." component would not be a path of its own below
// the mirror (or would leave it); one with a line break would break the
// list. Neither is copied nor recorded.
TYPED_TEST(MirrorBackEndTest, NamesThatWouldLeaveTheMirrorOrBreakTheListAreRefused)
{
    const std::string file = this->source + "/home/a/b.txt";
    const std::string refused[] = {
        this->source + "/../../escape.txt", "/a/../../escape", "/a/..", "/..", "/a/./b.txt", "/.", "/a/two\nlines",
    };
    for (const std::string& name : refused) {
        for (const char* localPath : {file.c_str(), (const char*)nullptr}) {
            KStringArray errors;
            int putIntoArchive = -1;
            EXPECT_EQ(this->storage->MirrorFile(localPath, name.c_str(), nullptr, &putIntoArchive, errors), 0)
                << name;
            EXPECT_EQ(errors.GetSize(), 1) << name;
            EXPECT_EQ(putIntoArchive, -1) << name;
        }
    }
    EXPECT_EQ(this->RecordedLines(), 0);
    std::string out;
    testenv::Run("find " + Quote(this->backEnd.root) + " " + Quote(this->ScratchPath("")) +
                     " -name escape.txt -o -name escape -o -name lines",
                 &out);
    EXPECT_EQ(out, "");
    // Dots inside a name are nothing special.
    int putIntoArchive = -1;
    KStringArray errors;
    EXPECT_EQ(this->storage->MirrorFile(file.c_str(), "/a/..b/.c.", nullptr, &putIntoArchive, errors), 1);
    EXPECT_EQ(testenv::ReadFile(this->backEnd.root + "/a/..b/.c."), "text\n");
}

TYPED_TEST(MirrorBackEndTest, ACatalogThatCannotBeSavedFailsAndKeepsItsLines)
{
    const std::string file = this->source + "/etc/conf";
    KStringArray errors;
    int putIntoArchive = -1;
    ASSERT_EQ(this->storage->MirrorFile(file.c_str(), file.c_str(), nullptr, &putIntoArchive, errors), 1);
    const std::string notAFolder = this->ScratchPath("not a folder");
    testenv::WriteFile(notAFolder, "a plain file");
    EXPECT_EQ(this->storage->PutFile((notAFolder + "/run.cat").c_str(), "Mirror_2.zip.z000.cat", nullptr, errors), 0);
    ASSERT_EQ(errors.GetSize(), 1);
    EXPECT_STREQ(errors[0], "The list of mirrored files could not be written.");
    EXPECT_EQ(this->RecordedLines(), 1);

    // The next catalog holds the line.
    const std::string catalog = this->ScratchPath("run.cat");
    ASSERT_EQ(this->storage->PutFile(catalog.c_str(), "Mirror_2.zip.z000.cat", nullptr, errors), 1);
    std::vector<std::string> lines = mirrortest::ListLines(catalog);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(mirrortest::LinePath(lines[1]), file);
    EXPECT_EQ(this->RecordedLines(), 0);
}

TYPED_TEST(MirrorBackEndTest, TheCatalogOfTheWholeMirrorListsEveryMirroredName)
{
    std::vector<std::string> names = mirrortest::MirrorTree(*this->storage, this->source, this->files);
    this->set.IncFiles.Add(("1 " + this->source + "&*.*&").c_str());
    CMirrorCopy::SetSettleSeconds(0);
    EXPECT_EQ(this->storage->UpdateCatalogs(0), 0);
    CMirrorCopy::SetSettleSeconds(62);
    EXPECT_EQ(this->events.Count(STATUS_STEP_PROGRESS, TXT_STATUS_MAKING_CATALOG), 1);

    KStringArray catalogs;
    this->set.ListCatalogFiles(catalogs);
    ASSERT_EQ(catalogs.GetSize(), 1);
    std::string name = GetFileNamePart(catalogs[0]);
    EXPECT_EQ(name.rfind("Mirror_", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 13), ".zip.z000.cat");
    std::vector<std::string> lines = mirrortest::ListLines(catalogs[0].GetText());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "VERSION 2");
    // Every mirrored name once (a link under its own name), and besides
    // them only the folders above the tree.
    std::set<std::string> paths;
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(paths.insert(mirrortest::LinePath(lines[i])).second) << lines[i];
    for (const std::string& mirrored : names)
        EXPECT_EQ(paths.count(mirrored), 1u) << mirrored;
    for (const std::string& path : paths) {
        bool above = path.back() == '/' && (this->source + "/").compare(0, path.size(), path) == 0;
        EXPECT_TRUE(above || std::find(names.begin(), names.end(), path) != names.end()) << path;
    }
}

}  // namespace
