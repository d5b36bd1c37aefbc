// Listing a large folder with its entries' status read on several threads:
// the same entries, with the same status, in the same order as on one
// thread, across batches of names; vanished entries are skipped.
#include "foundation/FileSearcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/TestEnv.h"

namespace {

class FileSearcherThreadsTest : public testenv::SandboxTest {
protected:
    // Every entry found, in order, with its size and type.
    std::vector<std::pair<std::string, std::pair<off_t, mode_t>>> List(const std::string& folder, int threads,
                                                                      const char* mask, int flags)
    {
        std::vector<std::pair<std::string, std::pair<off_t, mode_t>>> out;
        CFileSearcher searcher;
        searcher.SetStatThreads(threads);
        CFoundFileInfo entry;
        for (int found = searcher.FindFirst(folder.c_str(), mask, flags, &entry); found;
             found = searcher.FindNext(&entry))
            out.emplace_back(std::string(entry.path), std::make_pair(entry.stat.st_size, entry.stat.st_mode & S_IFMT));
        EXPECT_EQ(1, searcher.IsEndReached());
        return out;
    }

    void MakeFiles(const std::string& folder, int count)
    {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        for (int i = 0; i < count; i++) {
            std::string p = folder + "/f" + std::to_string(i) + (i % 3 == 0 ? ".txt" : ".dat");
            int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            std::string data(i % 17, 'x');
            ASSERT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
            close(fd);
        }
        for (int i = 0; i < 20; i++)
            ASSERT_EQ(0, mkdir((folder + "/sub" + std::to_string(i)).c_str(), 0700));
        ASSERT_EQ(0, symlink("f1.dat", (folder + "/link").c_str()));
    }
};

TEST_F(FileSearcherThreadsTest, ThreadsListWhatOneThreadLists)
{
    // More names than one batch holds, and a folder too small for threads.
    std::string big = ScratchPath("big"), small = ScratchPath("small");
    MakeFiles(big, 9000);
    MakeFiles(small, 40);
    struct {
        const char* mask;
        int flags;
    } cases[] = {
        {nullptr, FIND_FILES | FIND_FULL_PATHS},
        {"*.txt", FIND_FILES},
        {nullptr, FIND_FOLDERS | FIND_FULL_PATHS},
        {nullptr, FIND_FILES | FIND_FOLDERS | FIND_DOT_ENTRIES},
    };
    for (const std::string& folder : {big, small}) {
        for (const auto& c : cases) {
            auto one = List(folder, 1, c.mask, c.flags);
            ASSERT_FALSE(one.empty());
            for (int threads : {2, 4, 7})
                EXPECT_EQ(one, List(folder, threads, c.mask, c.flags)) << folder << " " << c.flags << " " << threads;
        }
    }
    EXPECT_EQ(9000u + 1, List(big, 4, nullptr, FIND_FILES).size());
}

TEST_F(FileSearcherThreadsTest, EntriesRemovedBeforeTheirBatchAreSkipped)
{
    std::string folder = ScratchPath("many");
    MakeFiles(folder, 6000);
    CFileSearcher searcher;
    searcher.SetStatThreads(4);
    CFoundFileInfo entry;
    ASSERT_EQ(1, searcher.FindFirst(folder.c_str(), "*", FIND_FILES | FIND_FULL_PATHS, &entry));
    // The first batch has its status already; the names of the second are
    // not read yet. Remove every file: what the first batch holds still
    // comes, nothing of the later batch does.
    std::vector<std::string> all;
    {
        CFileSearcher lister;
        CFoundFileInfo e;
        for (int f = lister.FindFirst(folder.c_str(), "*", FIND_FILES | FIND_FULL_PATHS, &e); f; f = lister.FindNext(&e))
            all.push_back(std::string(e.path));
    }
    for (const std::string& p : all)
        ASSERT_EQ(0, unlink(p.c_str()));
    size_t found = 1;
    while (searcher.FindNext(&entry))
        found++;
    EXPECT_LT(found, all.size());
    EXPECT_EQ(1, searcher.IsEndReached());
}

}  // namespace
