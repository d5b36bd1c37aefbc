#include "foundation/FdOwner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/TestEnv.h"

namespace {

bool IsOpenFd(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

// Exactly one owner closes a descriptor: the destructor, a Reset, a move's
// target, or the caller after Release.
TEST(FdOwner, CFdClosesExactlyOnceWhateverPathTheOwnerTakes)
{
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    {
        CFd a(fds[0]);
        CFd b(std::move(a));
        EXPECT_FALSE(a.IsOpen());
        EXPECT_EQ(fds[0], b.Get());
        CFd c;
        c = std::move(b);
        EXPECT_TRUE(IsOpenFd(fds[0]));
        c.Reset(fds[1]);  // the old one goes, the new one is held
        EXPECT_FALSE(IsOpenFd(fds[0]));
        EXPECT_TRUE(IsOpenFd(fds[1]));
    }
    EXPECT_FALSE(IsOpenFd(fds[1]));

    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    int kept;
    {
        CFd owner(fds[0]);
        kept = owner.Release();
        CFd other(fds[1]);
        EXPECT_EQ(1, other.Close());
        EXPECT_FALSE(IsOpenFd(fds[1]));
        EXPECT_EQ(1, other.Close());  // nothing left to close is no failure
    }
    EXPECT_TRUE(IsOpenFd(kept));
    close(kept);

    CFd bad(1000000);
    EXPECT_EQ(0, bad.Close());
    EXPECT_EQ(EBADF, errno);
    EXPECT_FALSE(bad.IsOpen());
}

TEST(FdOwner, CTempPathRemovesItsFileUnlessKept)
{
    testenv::TempDir dir("tmppath");
    std::string a = dir / "a", b = dir / "b", c = dir / "c";
    for (const std::string& p : {a, b, c})
        testenv::WriteFile(p, "x");
    {
        CTempPath owned(a.c_str());
        CTempPath kept(b.c_str());
        kept.Keep();
        CTempPath moved;
        moved.Set(c.c_str());
        EXPECT_STREQ(c.c_str(), moved.Get());
        moved.Set(nullptr);  // owning nothing now
        EXPECT_FALSE(testenv::Exists(c));
        EXPECT_TRUE(moved.IsEmpty());
        EXPECT_TRUE(testenv::Exists(a));
    }
    EXPECT_FALSE(testenv::Exists(a));
    EXPECT_TRUE(testenv::Exists(b));

    // Removing keeps errno: cleanup on a failure path must not hide its cause.
    CTempPath gone((dir / "never-made").c_str());
    errno = ENOSPC;
    gone.Remove();
    EXPECT_EQ(ENOSPC, errno);
}

}  // namespace
