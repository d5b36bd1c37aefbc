// The sparse writer: the file reads back the bytes written, in whatever
// pieces they came, runs of zeros take no disk space, a file that ends in a
// hole has its full size, and bytes before the file's old end are always
// written.
#include "foundation/SparseWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/TestEnv.h"

namespace {

class SparseWriterTest : public testenv::SandboxTest {
protected:
    // Bytes the file at path occupies on disk.
    static uint64_t Allocated(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks * 512 : 0;
    }

    // Writes data through a writer in pieces of piece bytes, then finishes.
    static bool WriteInPieces(int fd, const std::string& data, size_t piece)
    {
        CSparseWriter writer(fd);
        for (size_t at = 0; at < data.size(); at += piece) {
            if (!writer.Write(data.data() + at, std::min(piece, data.size() - at)))
                return false;
        }
        return writer.Finish();
    }
};

TEST_F(SparseWriterTest, FileReadsBackAndZeroRunsTakeNoSpace)
{
    const std::string data = testenv::RandomBytes(10000, 1);
    const std::string mb(1 << 20, '\0');
    struct Case {
        const char* name;
        std::string content;
        uint64_t maxAllocated;   // bytes on disk at most
    };
    const Case cases[] = {
        {"data, a hole, data", data + mb + data, 64 * 1024},
        {"ends in a hole", data + mb + mb, 64 * 1024},
        {"begins with a hole", mb + data, 64 * 1024},
        {"zeros only", mb + mb, 0},
        {"short zeros inside data are written", data + std::string(100, '\0') + data, 64 * 1024},
        {"nothing", "", 0},
    };
    // Pieces that cut the blocks at odd places, and whole blocks.
    for (size_t piece : {(size_t)1000, (size_t)4096, (size_t)102400, (size_t)3 << 20}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const std::string path = ScratchPath("out");
            unlink(path.c_str());
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(WriteInPieces(fd, c.content, piece));
            EXPECT_EQ((off_t)c.content.size(), lseek(fd, 0, SEEK_CUR));
            ASSERT_EQ(0, close(fd));
            EXPECT_EQ(c.content.size(), testenv::ReadFile(path).size());
            EXPECT_TRUE(c.content == testenv::ReadFile(path));
            EXPECT_LE(Allocated(path), c.maxAllocated);
        }
    }
}

TEST_F(SparseWriterTest, AppendsAtTheEndAndOverwritesOldBytesWithZeros)
{
    const std::string path = ScratchPath("appended");
    const std::string first = testenv::RandomBytes(5000, 2);
    testenv::WriteFile(path, first);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Appending after an unaligned end: a later piece of the same file.
    ASSERT_EQ((off_t)first.size(), lseek(fd, 0, SEEK_END));
    const std::string second = std::string(1 << 20, '\0') + "tail";
    EXPECT_TRUE(WriteInPieces(fd, second, 7000));
    // Rewriting from the start: the old bytes must turn into the zeros.
    ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
    const std::string zeros(first.size(), '\0');
    EXPECT_TRUE(WriteInPieces(fd, zeros, 4096));
    ASSERT_EQ(0, close(fd));
    EXPECT_TRUE(zeros + second == testenv::ReadFile(path));
    EXPECT_LE(Allocated(path), 64u * 1024);
}

TEST_F(SparseWriterTest, WriteFailureIsReported)
{
    const std::string path = ScratchPath("readonly");
    testenv::WriteFile(path, "");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CSparseWriter writer(fd);
    const std::string data = testenv::RandomBytes(8192, 3);
    EXPECT_FALSE(writer.Write(data.data(), data.size()));
    EXPECT_EQ(EBADF, errno);
    close(fd);
}

}  // namespace
