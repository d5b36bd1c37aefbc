// Removal and download of the files of an FTP set on pyftpdlib: the chosen
// names only, from the set folder and the root folder, each answer to the
// question about an existing download target, and the set log of each run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "FtpTestUtil.h"
#include "backupset/DirInfo.h"
#include "engine/FilesToBackup.h"
#include "engine/RestoreInfo.h"
#include "engine/StorageTestSupport.h"
#include "foundation/TextIds.h"
#include "support/TestEnv.h"
#include "transfer/storages/FtpFileMaintenance.h"
#include "transfer/storages/StorageFtp.h"

namespace {

using storagetest::CEventRecorder;
using testenv::Quote;

class FtpMaintenanceTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        RegisterFtpStorages();
        m_server = ScratchPath("server");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_server + "/vx/Daily")));
        for (const char* name : {"a.zip.z000", "b.zip.z000", "c.zip.z000"})
            testenv::WriteFile(m_server + "/vx/Daily/" + name, std::string("server ") + name);
        testenv::WriteFile(m_server + "/vx/vxinfo.dat", "set store");
        ASSERT_TRUE(ftptest::StartPyFtpd(m_ftpd, &m_port, m_server)) << m_ftpd.Log();
        m_set.Desc = "Daily";
        // The set log lies beside the set's local archive, in the sandbox.
        m_set.ArxFileName = m_set.GetLocalArchivePath();
        m_set.m_StorageInfo.storageType = STORAGE_FTP;
        m_set.m_StorageInfo.ftp.Host = "127.0.0.1";
        m_set.m_StorageInfo.ftp.Port = m_port;
        m_set.m_StorageInfo.ftp.User = "tester";
        m_set.m_StorageInfo.ftp.Password = "secret";
        m_set.m_StorageInfo.SetOwnerSet(&m_set);
        m_recorder.Attach(m_set);
    }

    // A selection of names as the storage lists them, with sizes.
    void Choose(CFilesToBackupArray& selection, const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            CFoundFileInfo entry;
            entry.path = name.c_str();
            entry.stat.st_size = (off_t)(7 + name.size());
            ASSERT_NE(nullptr, selection.Add(entry, 1));
        }
    }

    // The texts of the last run's log lines with the tag.
    std::vector<std::string> Logged(const std::string& tag)
    {
        std::vector<std::string> texts;
        for (const storagetest::LogLine& line : storagetest::ReadLog(m_set.GetLogFilePath().GetText())) {
            if (line.first == "BEGIN")
                texts.clear();
            else if (line.first == tag)
                texts.push_back(line.second);
        }
        return texts;
    }

    std::string m_server;
    testenv::ServerProcess m_ftpd;
    int m_port = 0;
    CDirInfo m_set;
    CEventRecorder m_recorder;
};

TEST_F(FtpMaintenanceTest, RemovesOnlyTheChosenFiles)
{
    CFilesToBackupArray selection;
    Choose(selection, {"a.zip.z000", "vxinfo.dat", "not there.zip"});
    EXPECT_EQ(1, RemoveFtpFiles(&m_set, &selection));
    EXPECT_EQ("b.zip.z000\nc.zip.z000\n", testenv::ListFolder(m_server + "/vx/Daily"));
    EXPECT_FALSE(testenv::Exists(m_server + "/vx/vxinfo.dat"));
    std::vector<std::string> removed = Logged("REMOVED_FILE");
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ((std::vector<std::string>{"a.zip.z000", "vxinfo.dat"}), removed);
    EXPECT_EQ(2, m_recorder.CountKind(STATUS_FILE_DONE));

    // Nothing chosen: the storage is listed, nothing changes, success.
    CFilesToBackupArray none;
    EXPECT_EQ(1, RemoveFtpFiles(&m_set, &none));
    EXPECT_EQ("b.zip.z000\nc.zip.z000\n", testenv::ListFolder(m_server + "/vx/Daily"));
    EXPECT_EQ(std::to_string(TXT_BACKUP_RESULT_SUCCESS), Logged("RESULT").back());

    // A set of another storage type is not touched.
    m_set.m_StorageInfo.storageType = STORAGE_FTP_MIRROR;
    EXPECT_EQ(0, RemoveFtpFiles(&m_set, &selection));
}

TEST_F(FtpMaintenanceTest, DownloadAsksAboutEachExistingTarget)
{
    struct {
        int answer;
        int questions;       // questions asked
        bool overwritten;    // the existing targets get the server's data
        bool stamped;        // stamped copies beside them
    } cases[] = {
        {RESTORE_ANSWER_SKIP, 2, false, false},
        {RESTORE_ANSWER_WRITE, 2, true, false},
        {RESTORE_ANSWER_OVERWRITE_ALL, 1, true, false},
        {RESTORE_ANSWER_RENAME_ALL, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        std::string folder = ScratchPath("download " + std::to_string(c.answer));
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(folder)));
        testenv::WriteFile(folder + "/a.zip.z000", "local a");
        testenv::WriteFile(folder + "/vxinfo.dat", "local store");
        m_recorder.Clear();
        std::vector<std::string> asked;
        int answer = c.answer;
        m_recorder.answer = [&asked, answer](int kind, intptr_t value) {
            if (kind != STATUS_TARGET_EXISTS)
                return 1;
            asked.push_back(reinterpret_cast<CRestoreFileRecord*>(value)->path.GetText());
            return answer;
        };
        CFilesToBackupArray selection;
        Choose(selection, {"a.zip.z000", "c.zip.z000", "vxinfo.dat"});
        KString target(folder.c_str());
        EXPECT_EQ(1, DownloadFtpFiles(&m_set, &selection, target));
        EXPECT_EQ(folder + "/", target.GetText());
        EXPECT_EQ(c.questions, (int)asked.size());
        for (const std::string& path : asked)
            EXPECT_TRUE(path == folder + "/a.zip.z000" || path == folder + "/vxinfo.dat") << path;
        // The totals of the three chosen files come first.
        EXPECT_EQ(3, m_recorder.CountKind(STATUS_FILE_START));
        // (Once stamping is on, c may have got a stamped name as well.)
        std::string fetchedC;
        testenv::Run("cat " + Quote(folder) + "/c.zip*z000", &fetchedC);
        EXPECT_EQ("server c.zip.z000", fetchedC);
        EXPECT_EQ(c.overwritten ? "server a.zip.z000" : "local a", testenv::ReadFile(folder + "/a.zip.z000"));
        EXPECT_EQ(c.overwritten ? "set store" : "local store", testenv::ReadFile(folder + "/vxinfo.dat"));
        std::string stamped;
        testenv::Run("cd " + Quote(folder) + " && cat a.zip.2*.z000 vxinfo.2*.dat 2>/dev/null", &stamped);
        std::string files = testenv::ListFolder(folder);
        EXPECT_EQ(c.stamped ? 5 : 3, std::count(files.begin(), files.end(), '\n')) << files;
        EXPECT_EQ(c.stamped ? "server a.zip.z000set store" : "", stamped);
        EXPECT_EQ(c.answer == RESTORE_ANSWER_SKIP ? 1u : 3u, Logged("DOWNLOADED_FILE").size());
    }
}

TEST_F(FtpMaintenanceTest, DownloadStopsWhenAskedToAndOnAFailure)
{
    std::string folder = ScratchPath("download");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(folder)));
    testenv::WriteFile(folder + "/a.zip.z000", "local a");
    m_recorder.answer = [](int kind, intptr_t) { return kind == STATUS_TARGET_EXISTS ? RESTORE_ANSWER_SKIP_ALL : 1; };
    CFilesToBackupArray selection;
    Choose(selection, {"a.zip.z000", "b.zip.z000", "c.zip.z000"});
    KString target(folder.c_str());
    EXPECT_EQ(1, DownloadFtpFiles(&m_set, &selection, target));
    // Nothing after the question was fetched.
    EXPECT_EQ("local a", testenv::ReadFile(folder + "/a.zip.z000"));
    EXPECT_EQ(testenv::ListFolder(folder), [&] {
        std::string names = "a.zip.z000\n";
        for (const std::string& n : Logged("DOWNLOADED_FILE"))
            names += n + "\n";
        return names;
    }());
    EXPECT_LT(Logged("DOWNLOADED_FILE").size(), 3u);

    // A target that cannot be written fails the run and stops it.
    m_recorder.answer = nullptr;
    KString blocked(ScratchPath("no such folder").c_str());
    EXPECT_EQ(0, DownloadFtpFiles(&m_set, &selection, blocked));
    EXPECT_TRUE(Logged("DOWNLOADED_FILE").empty());
    std::vector<std::string> errors = Logged("ERROR");
    ASSERT_GE(errors.size(), 2u);
    EXPECT_NE(std::string::npos, errors[0].find("could not be fetched")) << errors[0];
    EXPECT_EQ("> ", errors[1].substr(0, 2));
}

}  // namespace
