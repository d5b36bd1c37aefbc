#include "foundation/DurableFile.h"
#include "foundation/FdIO.h"
#include "foundation/SafeFileWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/SyscallTrace.h"
#include "support/TestEnv.h"

namespace {

TEST(DurableFile, CommitReplacesDiscardLeavesTheTargetAlone)
{
    testenv::TempDir dir("durable");
    std::string target = dir / "out.bin";
    testenv::WriteFile(target, "old");
    {
        CDurableFile out;
        ASSERT_EQ(1, out.Create(target.c_str()));
        ASSERT_TRUE(WriteFully(out.GetFd(), "abandoned", 9));
    }
    EXPECT_EQ("old", testenv::ReadFile(target));
    EXPECT_EQ("out.bin\n", testenv::ListFolder(dir.path()));

    CDurableFile out;
    ASSERT_EQ(1, out.Create(target.c_str()));
    ASSERT_TRUE(WriteFully(out.GetFd(), "new", 3));
    EXPECT_EQ(1, out.Commit());
    EXPECT_EQ("new", testenv::ReadFile(target));
    EXPECT_EQ("out.bin\n", testenv::ListFolder(dir.path()));
    EXPECT_EQ(0, out.Commit());  // nothing left to commit
}

// A target that appeared meanwhile is not replaced when that is asked for;
// neither the temporary file nor the other file is lost or changed.
TEST(DurableFile, NoReplaceKeepsAFileThatIsInTheWay)
{
    testenv::TempDir dir("durable");
    std::string target = dir / "out.bin";
    CDurableFile out;
    ASSERT_EQ(1, out.Create(target.c_str(), CDurableFile::DURABLE_NO_REPLACE));
    ASSERT_TRUE(WriteFully(out.GetFd(), "mine", 4));
    testenv::WriteFile(target, "theirs");
    EXPECT_EQ(0, out.Commit());
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ("theirs", testenv::ReadFile(target));
    EXPECT_EQ("out.bin\n", testenv::ListFolder(dir.path()));
}

// Another program writes the file by name in a private folder; the commit
// brings it over the target and removes the folder. Without a file written
// the commit fails and nothing is left.
TEST(DurableFile, AFileWrittenByAnotherProgram)
{
    testenv::TempDir dir("durable");
    std::string target = dir / "out.gpg";
    CDurableFile out;
    ASSERT_EQ(1, out.CreateForProgram(target.c_str()));
    EXPECT_EQ(-1, out.GetFd());
    struct stat info;
    std::string temp = out.GetTempPath();
    ASSERT_EQ(0, stat(temp.substr(0, temp.rfind('/')).c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    EXPECT_FALSE(testenv::Exists(temp));
    testenv::WriteFile(temp, "written by a program");
    EXPECT_EQ(1, out.Commit());
    EXPECT_EQ("written by a program", testenv::ReadFile(target));
    EXPECT_EQ("out.gpg\n", testenv::ListFolder(dir.path()));

    CDurableFile none;
    ASSERT_EQ(1, none.CreateForProgram(target.c_str()));
    EXPECT_EQ(0, none.Commit());
    EXPECT_EQ("written by a program", testenv::ReadFile(target));
    EXPECT_EQ("out.gpg\n", testenv::ListFolder(dir.path()));
}

// The traced work: a data file, a durable file and a file another program
// wrote, each saved once.
TEST(DurableFile, TracedSaves)
{
    const char* folder = testenv::TracedChildFolder();
    if (!folder)
        GTEST_SKIP() << "runs only as the traced child of SavesReachTheDiskBeforeTheyAppear";
    std::string dir = folder;
    CSafeFileWriter writer;
    ASSERT_EQ(1, writer.Open((dir + "/data.dat").c_str()));
    writer.WriteText("settings");
    ASSERT_EQ(1, writer.Commit());

    CDurableFile out;
    ASSERT_EQ(1, out.Create((dir + "/archive.enc").c_str()));
    ASSERT_TRUE(WriteFully(out.GetFd(), "cipher", 6));
    ASSERT_EQ(1, out.Commit());

    CDurableFile program;
    ASSERT_EQ(1, program.CreateForProgram((dir + "/archive.gpg").c_str()));
    testenv::WriteFile(program.GetTempPath(), "gpg output");
    ASSERT_EQ(1, program.Commit());
}

// A crash right after a save must find the new file whole: its data is on
// the disk before the rename, and the rename before the save reports done.
TEST(DurableFile, SavesReachTheDiskBeforeTheyAppear)
{
    if (testenv::TracedChildFolder())
        GTEST_SKIP();
    testenv::TempDir dir("durable");
    std::vector<std::string> calls = testenv::TraceTestCase("DurableFile.TracedSaves", dir.path());
    for (const char* target : {"data.dat", "archive.enc", "archive.gpg"}) {
        SCOPED_TRACE(target);
        testenv::ExpectDurableSave(calls, dir.path(), target);
    }
}

}  // namespace
