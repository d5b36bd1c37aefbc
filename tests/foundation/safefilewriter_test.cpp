#include "foundation/SafeFileWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TestEnv.h"

namespace {

std::string Listing(const std::string& dir)
{
    std::string out;
    testenv::Run("ls -A " + testenv::Quote(dir), &out);
    return out;
}

TEST(SafeFileWriter, CommitReplacesAbandonKeeps)
{
    testenv::TempDir dir("sfw");
    std::string path = dir / "data.dat";
    testenv::WriteFile(path, "old");
    ASSERT_EQ(0, chmod(path.c_str(), 0640));

    {
        CSafeFileWriter writer;
        ASSERT_EQ(1, writer.Open(path.c_str()));
        writer.WriteText("half");
        EXPECT_EQ("old", testenv::ReadFile(path));  // nothing visible before Commit
    }  // abandoned
    EXPECT_EQ("old", testenv::ReadFile(path));
    EXPECT_EQ("data.dat\n", Listing(dir.path()));

    CSafeFileWriter writer;
    ASSERT_EQ(1, writer.Open(path.c_str()));
    writer.WriteText("new contents");
    ASSERT_EQ(1, writer.Commit());
    EXPECT_EQ("new contents", testenv::ReadFile(path));
    EXPECT_EQ("data.dat\n", Listing(dir.path()));
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 0777);  // the old permissions stay
}

TEST(SafeFileWriter, SymbolicLinkStays)
{
    testenv::TempDir dir("sfw");
    testenv::WriteFile(dir / "real.conf", "old");
    ASSERT_EQ(0, symlink("real.conf", (dir / "link.conf").c_str()));
    CSafeFileWriter writer;
    ASSERT_EQ(1, writer.Open((dir / "link.conf").c_str()));
    writer.WriteText("through the link");
    ASSERT_EQ(1, writer.Commit());
    struct stat info;
    ASSERT_EQ(0, lstat((dir / "link.conf").c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ("through the link", testenv::ReadFile(dir / "real.conf"));
}

TEST(SafeFileWriter, RefusesFoldersAndMissingFolders)
{
    testenv::TempDir dir("sfw");
    CSafeFileWriter writer;
    EXPECT_EQ(0, writer.Open(dir.path().c_str()));
    EXPECT_EQ(0, writer.Open((dir / "missing/file").c_str()));
    EXPECT_EQ(0, writer.Commit());  // nothing open
}

}  // namespace
