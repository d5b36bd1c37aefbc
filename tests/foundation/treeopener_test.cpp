// The tree opener reaches entries below a root through opened folders: a
// folder or file replaced by a link is met as the link, never followed; a
// path longer than PATH_MAX is reached like any other; a deep tree holds a
// bounded number of descriptors and climbing back up still works.
#include "foundation/TreeOpener.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/TestEnv.h"

using namespace testenv;

namespace {

int CountOpenDescriptors()
{
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent* e = readdir(d))
        count += e->d_name[0] != '.';
    closedir(d);
    return count - 1;   // the listing's own
}

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, (size_t)n);
    return text;
}

class TreeOpenerTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        root = ScratchPath("root") + "/";
        outside = ScratchPath("outside");
        ASSERT_EQ(0, testenv::Run("mkdir -p '" + root + "dir/sub' '" + outside + "/sub'"));
        WriteFile(root + "dir/sub/f", "inside\n");
        WriteFile(outside + "/sub/f", "outside\n");
        WriteFile(outside + "/secret", "outside\n");
        opener.SetRoots({root});
    }

    std::string root, outside;
    CTreeOpener opener;
};

// What a path leads to once part of it was swapped for a link: the file is
// never opened through the link, and the link itself is what Stat sees.
TEST_F(TreeOpenerTest, LinksInTheWayOrAtTheEndAreNeverFollowed)
{
    // Opened once before the swap, so the chain holds the folders.
    CFd before(opener.Open((root + "dir/sub/f").c_str(), O_RDONLY));
    ASSERT_TRUE(before.IsOpen());
    EXPECT_EQ("inside\n", ReadAll(before.Get()));

    ASSERT_EQ(0, testenv::Run("cd '" + root + "' && mv dir dir.old && ln -s '" + outside + "' dir && ln -s '" +
                              outside + "/secret' link"));
    // The folders opened before stay what they were (the user's, now named
    // dir.old): never the link's target.
    CFd again(opener.Open((root + "dir/sub/f").c_str(), O_RDONLY));
    ASSERT_TRUE(again.IsOpen());
    EXPECT_EQ("inside\n", ReadAll(again.Get()));
    // Opened afresh, the path meets the link.
    opener.SetRoots({root});
    struct Case {
        std::string path;
        int flags;
        int openErrno;     // errno of Open
        bool statIsLink;   // Stat of the path gives a link
    } cases[] = {
        {"dir/sub/f", O_RDONLY, ENOTDIR, false},   // a folder above is a link now
        {"dir", O_RDONLY | O_DIRECTORY, ENOTDIR, true},
        {"dir/", O_RDONLY | O_DIRECTORY, ENOTDIR, true},
        {"link", O_RDONLY, ELOOP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        CFd fd(opener.Open((root + c.path).c_str(), c.flags));
        EXPECT_FALSE(fd.IsOpen());
        EXPECT_EQ(c.openErrno, errno);
        struct stat st;
        int statted = opener.Stat((root + c.path).c_str(), &st);
        if (c.statIsLink) {
            ASSERT_EQ(0, statted);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        } else {
            EXPECT_EQ(-1, statted);
        }
    }
    char text[PATH_MAX];
    ssize_t n = opener.ReadLink((root + "link").c_str(), text, sizeof text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(outside + "/secret", std::string(text, (size_t)n));

    // A path below no root: its folder as the path leads, its last name not
    // followed.
    CTreeOpener free;
    CFd plain(free.Open((outside + "/sub/f").c_str(), O_RDONLY));
    ASSERT_TRUE(plain.IsOpen());
    EXPECT_EQ("outside\n", ReadAll(plain.Get()));
}

// A root is reached as a shell reaches its path: a link in the folders above
// it is followed (/home a link to /data/home, the root /home/ann/), the
// root itself and everything below it is not.
TEST_F(TreeOpenerTest, LinksAboveARootAreFollowedAndTheRootItselfIsNot)
{
    const std::string via = ScratchPath("via"), rootLink = ScratchPath("root-link");
    ASSERT_EQ(0, testenv::Run("ln -s '" + root + "' '" + via + "' && ln -s '" + root + "dir' '" + rootLink + "' && ln -s '" +
                              outside + "' '" + root + "dir/out'"));
    struct Case {
        std::string root;    // as the set names it
        std::string path;    // below the root
        int openErrno;       // 0: opens, reading "inside\n"
        bool rootIsFolder;   // Stat of the root without its '/' gives a folder
    } cases[] = {
        {via + "/dir/", "sub/f", 0, true},          // the folder above the root is a link
        {via + "/dir/sub/", "f", 0, true},          // a link two levels up
        {rootLink + "/", "sub/f", ENOTDIR, false},  // the root is a link itself
        {via + "/dir/", "out/sub/f", ENOTDIR, true},  // a link below the root
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root + c.path);
        CTreeOpener tree;
        tree.SetRoots({c.root});
        struct stat st;
        ASSERT_EQ(0, tree.Stat(c.root.substr(0, c.root.size() - 1).c_str(), &st));
        EXPECT_EQ(c.rootIsFolder, S_ISDIR(st.st_mode));
        errno = 0;
        CFd fd(tree.Open((c.root + c.path).c_str(), O_RDONLY));
        EXPECT_EQ(c.openErrno == 0, fd.IsOpen());
        if (fd.IsOpen())
            EXPECT_EQ("inside\n", ReadAll(fd.Get()));
        else
            EXPECT_EQ(c.openErrno, errno);
        // The root as a folder of its own: listed through the folder above it.
        CFd folder(tree.Open(c.root.c_str(), O_RDONLY | O_DIRECTORY));
        EXPECT_EQ(c.rootIsFolder, folder.IsOpen());
    }
}

// 300 folders of 100-byte names: far beyond PATH_MAX and beyond the
// descriptors kept. Every level is reached, the descriptors stay bounded,
// and going back up and down again (the given-up levels reopened) works.
TEST_F(TreeOpenerTest, DeepPathsBeyondPathMaxWithBoundedDescriptors)
{
    const std::string name(100, 'n');
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string path = root;
    std::vector<std::string> files;
    for (int level = 0; level < 300; ++level) {
        ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0700));
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        path += name + "/";
        int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        std::string text = std::to_string(level);
        ASSERT_EQ((ssize_t)text.size(), write(file, text.data(), text.size()));
        close(file);
        files.push_back(path + "f");
    }
    close(fd);
    ASSERT_GT(path.size(), (size_t)PATH_MAX * 7);

    const int before = CountOpenDescriptors();
    // Down, up to the top, down again to the middle.
    const int order[] = {0, 150, 299, 0, 1, 298, 70, 220};
    for (int level : order) {
        SCOPED_TRACE(level);
        CFd file(opener.Open(files[(size_t)level].c_str(), O_RDONLY));
        ASSERT_TRUE(file.IsOpen()) << errno;
        EXPECT_EQ(std::to_string(level), ReadAll(file.Get()));
        EXPECT_LE(CountOpenDescriptors() - before, (int)CTreeOpener::kMaxOpenFolders + 1);
    }
    opener.Close();
    EXPECT_EQ(before, CountOpenDescriptors());
}

}  // namespace
