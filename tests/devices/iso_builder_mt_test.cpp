// Builds on several threads at once (the graphical program runs sets on
// worker threads): every build has its own state, so each image equals the
// one a build alone gives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "IsoTestUtil.h"

TEST(IsoBuilderThreads, ConcurrentBuildsGiveTheImagesOfSingleBuilds)
{
    testenv::TempDir dir;
    const int kBuilds = 4;
    std::vector<std::string> trees;
    for (int b = 0; b < kBuilds; b++) {
        std::string tree = dir / ("tree" + std::to_string(b));
        mkdir(tree.c_str(), 0755);
        mkdir((tree + "/sub").c_str(), 0755);
        for (int i = 0; i < 40 + 10 * b; i++)
            testenv::WriteFile(tree + "/sub/file" + std::to_string(i) + ".txt", testenv::RandomBytes(3000, i + b));
        testenv::WriteFile(tree + "/" + std::string(200, 'n'), "long");
        trees.push_back(tree);
    }
    // Rock Ridge records access times, and reading a file may move its
    // access time: an access time after the modification time stays put.
    for (const std::string& tree : trees) {
        std::string out;
        ASSERT_EQ(0, testenv::Run("find " + testenv::Quote(tree) +
                                      " -depth -exec touch -m -d @1600000000 {} + -exec touch -a -d @2000000000 {} +",
                                  &out));
    }
    auto build = [&](int b, const std::string& image, std::string* error) {
        CIsoImageOptions options("THREADS", "TESTS", b % 2, 1);
        KStringArray errors;
        if (!isotest::BuildImage(trees[(size_t)b], image, options, 0, &errors))
            *error = isotest::Errors(errors);
    };
    // The descriptors' dates of writing may differ between two builds.
    auto withoutDates = [](std::string image) {
        for (int sector : {16, 17})
            image.replace((size_t)sector * ISO_SECTOR_SIZE + 813, 4 * 17, 4 * 17, 'x');
        return image;
    };
    std::vector<std::string> alone(kBuilds), errors(kBuilds);
    for (int b = 0; b < kBuilds; b++) {
        build(b, dir / ("alone" + std::to_string(b) + ".iso"), &errors[(size_t)b]);
        ASSERT_EQ("", errors[(size_t)b]);
        alone[(size_t)b] = withoutDates(testenv::ReadFile(dir / ("alone" + std::to_string(b) + ".iso")));
    }
    std::vector<std::thread> threads;
    for (int b = 0; b < kBuilds; b++)
        threads.emplace_back(build, b, dir / ("together" + std::to_string(b) + ".iso"), &errors[(size_t)b]);
    for (std::thread& t : threads)
        t.join();
    for (int b = 0; b < kBuilds; b++) {
        EXPECT_EQ("", errors[(size_t)b]);
        EXPECT_TRUE(alone[(size_t)b] ==
                    withoutDates(testenv::ReadFile(dir / ("together" + std::to_string(b) + ".iso"))))
            << "build " << b;
    }
}
