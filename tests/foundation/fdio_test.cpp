#include "foundation/FdIO.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <algorithm>
#include <thread>

#include "support/TestEnv.h"

namespace {

// A pipe hands data over in the pieces the writer wrote: ReadFully must
// collect them, and stop short only at the end.
TEST(FdIO, ReadFullyCollectsShortReadsUntilTheEnd)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::string data = testenv::RandomBytes(300000, 3);
    std::thread writer([&] {
        for (size_t at = 0; at < data.size(); at += 777)
            EXPECT_TRUE(WriteFully(fds[1], data.data() + at, std::min<size_t>(777, data.size() - at)));
        close(fds[1]);
    });
    std::string got(data.size() + 10, '\0');
    EXPECT_EQ(200000, ReadFully(fds[0], &got[0], 200000));
    EXPECT_EQ((int64_t)data.size() - 200000, ReadFully(fds[0], &got[200000], 200000));
    EXPECT_EQ(0, ReadFully(fds[0], &got[0], 10));
    writer.join();
    close(fds[0]);
    got.resize(data.size());
    EXPECT_EQ(data, got);

    char c;
    EXPECT_EQ(-1, ReadFully(-1, &c, 1));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, ReadSome(-1, &c, 1));
    EXPECT_FALSE(WriteFully(-1, "x", 1));
}

TEST(FdIO, PositionedTransfersLeaveThePositionAlone)
{
    testenv::TempDir dir("fdio");
    int fd = open((dir / "f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteFully(fd, "0123456789", 10));
    ASSERT_TRUE(PWriteFully(fd, "ab", 2, 3));
    EXPECT_EQ(10, lseek(fd, 0, SEEK_CUR));
    char buffer[16] = {};
    EXPECT_EQ(6, PReadFully(fd, buffer, 6, 1));
    EXPECT_EQ("12ab56", std::string(buffer, 6));
    EXPECT_EQ(2, PReadFully(fd, buffer, 16, 8));  // short only at the end
    EXPECT_EQ(0, PReadFully(fd, buffer, 4, 10));
    EXPECT_EQ(10, lseek(fd, 0, SEEK_CUR));
    // A write past the end grows the file with a hole.
    ASSERT_TRUE(PWriteFully(fd, "Z", 1, 12));
    EXPECT_EQ(13, PReadFully(fd, buffer, 16, 0));
    close(fd);
    EXPECT_EQ(std::string("012ab56789\0\0Z", 13), testenv::ReadFile(dir / "f"));
}

}  // namespace
