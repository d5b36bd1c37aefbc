/*
 * Tests replacing a file so that its old contents stay until the new ones are complete. The writer
 * is opened on the target, given text and then either committed or dropped; the copy function does
 * the same job in one call. Folder listings show that no temporary file is left behind, and mode
 * checks show that a replaced file keeps its permissions.
 */
#include <cstring>
#include "foundation/SafeFileWriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TestEnv.h"

namespace {

TEST(SafeFileWriter, CommitReplacesAbandonKeeps)
{
    testenv::TempDir dir("sfw");
    std::string path = dir / "data.dat";
    testenv::WriteFile(path, "old");
    // Differs from the 0600 of a new temporary file, so the check at the end can tell kept
    // permissions from fresh ones.
    ASSERT_EQ(0, chmod(path.c_str(), 0640));

    {
        // The inner block makes the destructor run without a Commit, which is how a save is
        // abandoned.
        CSafeFileWriter writer;
        ASSERT_EQ(1, writer.Open(path.c_str()));
        writer.WriteText("half");
        EXPECT_EQ("old", testenv::ReadFile(path));  // nothing visible before Commit
    }  // abandoned
    EXPECT_EQ("old", testenv::ReadFile(path));
    EXPECT_EQ("data.dat\n", testenv::ListFolder(dir.path()));

    CSafeFileWriter writer;
    ASSERT_EQ(1, writer.Open(path.c_str()));
    writer.WriteText("new contents");
    ASSERT_EQ(1, writer.Commit());
    EXPECT_EQ("new contents", testenv::ReadFile(path));
    EXPECT_EQ("data.dat\n", testenv::ListFolder(dir.path()));
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 0777);  // the old permissions stay
}

TEST(SafeFileWriter, SymbolicLinkStays)
{
    testenv::TempDir dir("sfw");
    testenv::WriteFile(dir / "real.conf", "old");
    // The link's target is relative to the link's folder, not to the working directory, so the
    // writer has to resolve it from there.
    ASSERT_EQ(0, symlink("real.conf", (dir / "link.conf").c_str()));
    CSafeFileWriter writer;
    ASSERT_EQ(1, writer.Open((dir / "link.conf").c_str()));
    writer.WriteText("through the link");
    ASSERT_EQ(1, writer.Commit());
    struct stat info;
    // lstat looks at the link itself; stat would follow it and report on real.conf.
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
    // A failed Open leaves the writer with nothing to commit, so Commit reports 0 here.
    EXPECT_EQ(0, writer.Commit());  // nothing open
}

TEST(SafeFileWriter, TempFileBesideIsNewHiddenAndPrivate)
{
    testenv::TempDir dir("sfw");
    std::string path = dir / "store.dat";
    KString first, second;
    int a = CreateTempFileBeside(path.c_str(), first);
    // Asked again for the same path while the first file still exists, it must pick another name.
    int b = CreateTempFileBeside(path.c_str(), second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(a);
    close(b);
    EXPECT_NE(std::string(first.GetText()), std::string(second.GetText()));
    // rfind with position 0 matches only at the start, so this is a prefix test: same folder, a
    // leading dot to hide the file, then the target's name.
    EXPECT_EQ(0u, std::string(first.GetText()).rfind(dir / ".store.dat.", 0)) << first.GetText();
    struct stat info;
    ASSERT_EQ(0, lstat(first.GetText(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_EQ(0, info.st_size);

    // A name at the file system's limit still has a temporary name, and a
    // save over it works.
    std::string longest = dir / std::string(255, 'n');
    KString third;
    int c = CreateTempFileBeside(longest.c_str(), third);
    ASSERT_GE(c, 0) << strerror(errno);
    close(c);
    EXPECT_EQ(0u, std::string(third.GetText()).rfind(dir / ("." + std::string(64, 'n') + "."), 0));
    // Folder, slash, dot, 64 kept characters and a 7-character ending. The file name is thus 1 +
    // 64 + 7 = 72 long, well below the 255 of the target.
    EXPECT_EQ(dir.path().size() + 1 + 1 + 64 + 7, std::string(third.GetText()).size());
    ASSERT_EQ(0, rename(third.GetText(), longest.c_str()));

    KString none;
    // On failure the cause is left in errno and the name stays empty, so the caller has nothing to
    // remove.
    EXPECT_EQ(-1, CreateTempFileBeside((dir / "missing/x").c_str(), none));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_TRUE(none.IsEmpty());
}

TEST(SafeFileWriter, SafeCopyReplacesWholeOrNotAtAll)
{
    testenv::TempDir dir("sfw");
    std::string source = dir / "source";
    std::string target = dir / "target.rep";
    std::string data = testenv::RandomBytes(200000, 7);
    testenv::WriteFile(source, data);
    testenv::WriteFile(target, "old");
    ASSERT_EQ(0, chmod(target.c_str(), 0640));

    // An unreadable source must fail before the target is touched.
    EXPECT_EQ(0, SafeCopyFile((dir / "no such file").c_str(), target.c_str()));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ("old", testenv::ReadFile(target));
    EXPECT_EQ(0, SafeCopyFile(source.c_str(), (dir / "missing/target").c_str()));
    EXPECT_EQ("source\ntarget.rep\n", testenv::ListFolder(dir.path()));  // no temporary file left

    ASSERT_EQ(1, SafeCopyFile(source.c_str(), target.c_str()));
    EXPECT_EQ(data, testenv::ReadFile(target));
    struct stat info;
    ASSERT_EQ(0, stat(target.c_str(), &info));
    // The mode is that of the file being replaced.
    EXPECT_EQ(0640u, info.st_mode & 0777);
    EXPECT_EQ("source\ntarget.rep\n", testenv::ListFolder(dir.path()));
}

}  // namespace
