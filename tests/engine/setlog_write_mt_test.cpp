// The set log written by the run's thread and its sender threads at once:
// every line arrives whole, and the result flags are seen by the run.
#include <string>
#include <thread>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/SetLog.h"
#include "StorageTestSupport.h"

class SetLogThreads : public testenv::SandboxTest {};

TEST_F(SetLogThreads, LinesOfSeveralThreadsNeverMix)
{
    CDirInfo set;
    set.Desc = "Docs";
    set.ArxFileName = ScratchPath("Docs.zip").c_str();
    set.OpenLog("threads");

    const int threads = 6;
    const int perThread = 400;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&set, t] {
            std::string filler(200 + t * 37, 'a' + t);
            for (int i = 0; i < perThread; ++i) {
                const char* tag = t == 0 && i == perThread / 2 ? LOG_TAG_ERROR : LOG_TAG_SENT_FILE;
                set.WriteLog(tag, (std::to_string(t) + ":" + std::to_string(i) + ":" + filler).c_str());
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(set.HasErrors(), 1);
    set.CloseLog();

    std::vector<storagetest::LogLine> lines = storagetest::ReadLog(ScratchPath("Docs.log"));
    ASSERT_EQ(lines.size(), (size_t)(threads * perThread + 1));
    std::vector<int> next(threads, 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& text = lines[i].second;
        int t = std::stoi(text.substr(0, text.find(':')));
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        // Each thread's lines in its own order, each whole.
        EXPECT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t]) + ":" + std::string(200 + t * 37, 'a' + t));
        ++next[t];
    }
}
