// Worker threads fetch texts from the one language manager (through the
// text-by-id callback) while other threads select blocks and read the version
// text: every lookup must see consistent results.
#include "foundation/LangManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

namespace {

TEST(LangManagerThreads, ConcurrentLookups)
{
    testenv::TempDir dir("langmt");
    std::string text = "BLOCK MessageStrings\n";
    for (int id = 1; id <= 300; ++id)
        text += std::to_string(id) + "=message " + std::to_string(id) + " of %s\n";
    text += "BLOCK AboutDlg\n1198=version 1.00.01\n";
    text += "BLOCK First\nname=first\n";
    text += "BLOCK Second\nname=second\n";
    testenv::WriteFile(dir / "english.lng", text);

    CLangManager lang;
    ASSERT_NE(0, lang.LoadFile((dir / "english.lng").c_str()));

    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&lang, &failures, t] {
            for (int round = 0; round < 400; ++round) {
                int id = (round * 7 + t * 13) % 300 + 1;
                std::string expected = "message " + std::to_string(id) + " of ";
                if (std::string(lang.GetMessage(id)) != expected + "%s")
                    ++failures;
                if (std::string(lang.GetMessage(id, "worker")) != expected + "worker")
                    ++failures;
                if (std::string(lang.GetVersionText()) != "1.00.01")
                    ++failures;
                CLangIdentInfo* entry = lang.FindEntryInBlock(t % 2 ? "First" : "Second", "name");
                if (!entry || std::string(entry->text) != (t % 2 ? "first" : "second"))
                    ++failures;
            }
        });
    }
    // Meanwhile the main thread keeps changing the current block.
    for (int round = 0; round < 2000; ++round) {
        lang.SelectBlock(round % 2 ? "First" : "Second");
        lang.GetString("name");
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
