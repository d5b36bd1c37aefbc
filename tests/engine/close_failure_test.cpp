// close() is where a file system may report written data as lost (NFS, a
// full quota on a delayed write). Every write path whose result the program
// relies on must report such a close as a failure and leave no partial file
// under the target's name. The cases run in a child of this test program
// under strace, which makes each close() of the target fail with EIO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "backupset/StatusCallback.h"
#include "engine/FileParts.h"
#include "engine/FileUnderConstruction.h"
#include "engine/SetLog.h"
#include "engine/UnzFile.h"
#include "engine/ZipFile.h"
#include "foundation/FileUtils.h"
#include "support/SyscallTrace.h"
#include "support/TestEnv.h"
#include "StorageTestSupport.h"
#include "ZipTestUtil.h"

namespace {

class CloseFailureTest : public testenv::SandboxTest {};

struct WriteCase {
    const char* target;  // file name in the child's folder
    bool removesTarget;  // the failed target goes (an archive is built under a temporary name instead)
    // Writes target (a full path) from source material in scratch; true when
    // the write reported success.
    std::function<bool(const std::string& target, const std::string& scratch)> write;
};

const std::string kData(100000, 'd');

const std::vector<WriteCase>& Cases()
{
    static const std::vector<WriteCase> cases = {
        {"archive.zip", false,
         [](const std::string& target, const std::string&) {
             return ziptest::WriteArchive(target, {ziptest::MakeEntry("a", kData)}).empty();
         }},
        {"extracted", true,
         [](const std::string& target, const std::string& scratch) {
             std::string archive = scratch + "/source.zip";
             if (!ziptest::WriteArchive(archive, {ziptest::MakeEntry("a", kData)}).empty())
                 return true;  // no archive to extract from: counted as a wrong success
             CUnzFile zip;
             return zip.Open(archive.c_str()) && zip.ExtractCurrentFile(target.c_str(), nullptr, 0) == 1;
         }},
        {"range", true,
         [](const std::string& target, const std::string& scratch) {
             testenv::WriteFile(scratch + "/source", kData);
             return CopyFileRange((scratch + "/source").c_str(), 10, 50000, target.c_str()) == 50000;
         }},
        {"copy", true,
         [](const std::string& target, const std::string& scratch) {
             testenv::WriteFile(scratch + "/source", kData);
             return CopyFile((scratch + "/source").c_str(), target.c_str(), 0) == 1;
         }},
        // The set log stays where it is; its failed close is an error told
        // to the front end, as the log itself cannot take it.
        {"Docs.log", false,
         [](const std::string& target, const std::string&) {
             storagetest::InstallTexts();
             storagetest::CEventRecorder events;
             CDirInfo set;
             set.Desc = "Docs";
             set.ArxFileName = (target.substr(0, target.size() - 4) + ".zip").c_str();
             events.Attach(set);
             set.OpenLog("Full backup");
             set.WriteLog(LOG_TAG_RESULT, "2906");
             set.CloseLog();
             return events.CountKind(STATUS_ERROR_TEXT) == 0;
         }},
    };
    return cases;
}

// Run by AWriteWhoseCloseFailsIsAFailure, with every close() of a target
// failing.
TEST_F(CloseFailureTest, WritesWithFailingClose)
{
    const char* folder = testenv::TracedChildFolder();
    if (!folder)
        GTEST_SKIP() << "runs only as the child of AWriteWhoseCloseFailsIsAFailure";
    for (const WriteCase& c : Cases()) {
        SCOPED_TRACE(c.target);
        std::string target = std::string(folder) + "/" + c.target;
        EXPECT_FALSE(c.write(target, ScratchPath("")));
        if (c.removesTarget) {
            EXPECT_FALSE(testenv::Exists(target));
        }
    }
}

TEST_F(CloseFailureTest, AWriteWhoseCloseFailsIsAFailure)
{
    if (testenv::TracedChildFolder())
        GTEST_SKIP();
    // Without the fault every case writes its target.
    for (const WriteCase& c : Cases()) {
        SCOPED_TRACE(c.target);
        std::string target = ScratchPath(c.target);
        EXPECT_TRUE(c.write(target, ScratchPath("")));
        EXPECT_TRUE(testenv::Exists(target));
    }
    std::string folder = ScratchPath("child");
    testenv::Run("mkdir -p " + testenv::Quote(folder));
    std::vector<std::string> targets;
    for (const WriteCase& c : Cases())
        targets.push_back(folder + "/" + c.target);
    EXPECT_EQ(0, testenv::RunTestCaseWithFailingClose("CloseFailureTest.WritesWithFailingClose", folder, targets));
}

// A restored file replaces its target only once its data is safely closed:
// when the close fails, the old target stays as it was and the temporary
// goes, whether the file was made by path or relative to its folder. The
// close is made to fail by closing the descriptor behind the writer's back.
TEST_F(CloseFailureTest, AFileWhoseCloseFailsNeverReplacesItsTarget)
{
    for (bool inFolder : {false, true}) {
        SCOPED_TRACE(inFolder ? "relative to its folder" : "by path");
        std::string folder = ScratchPath(inFolder ? "at" : "path");
        testenv::Run("mkdir -p " + testenv::Quote(folder));
        std::string target = folder + "/file";
        testenv::WriteFile(target, "old contents");
        int folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folderFd, 0);
        CFileUnderConstruction file;
        ASSERT_TRUE(inFolder ? file.CreateIn(folderFd, target.c_str()) : file.Create(target.c_str()));
        ASSERT_EQ(3, write(file.GetFd(), "new", 3));
        ASSERT_EQ(0, close(file.GetFd()));
        int closeFailed = 0;
        EXPECT_FALSE(file.Commit(0644, 1500000000, &closeFailed));
        EXPECT_EQ(1, closeFailed);
        EXPECT_EQ("old contents", testenv::ReadFile(target));
        std::string listing;
        testenv::Run("ls -A " + testenv::Quote(folder), &listing);
        EXPECT_EQ("file\n", listing);
        close(folderFd);
    }
}

}  // namespace
