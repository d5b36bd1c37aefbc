// Strings whose text blocks are shared between threads: copies made and
// dropped concurrently, handed from one thread to another, and changed by
// their new owners. Run under ThreadSanitizer as well.
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kThreads = 8;
const int kRounds = 20000;

TEST(KStringMtTest, CopiesOfOneTextInManyThreads)
{
    const KString base("the shared text of every thread");
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            KString keep;
            for (int i = 0; i < kRounds; ++i) {
                KString copy = base;     // shares the block
                KString second(copy);
                keep = second;           // drops the previous round's share
                if (i % 3 == 0) {
                    copy += "!";         // copy-on-write: own block
                    if (copy.GetLength() != base.GetLength() + 1)
                        ++failures[t];
                }
                if (i % 5 == 0) {
                    second.MakeUpper();
                    second.Replace("THREAD", "T");
                }
                if (keep != base)
                    ++failures[t];
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_STREQ(base, "the shared text of every thread");
    EXPECT_EQ(base.GetData()->refs.load(), 1);  // every share was given back
}

// Strings pass through a queue: the producer keeps its own copy of each, the
// consumer changes and drops what it receives.
TEST(KStringMtTest, StringsHandedBetweenThreads)
{
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<KString> queue;
    bool done = false;
    std::vector<KString> kept;
    kept.reserve(kRounds);

    std::thread consumer([&] {
        int received = 0;
        for (;;) {
            KString s;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return !queue.empty() || done; });
                if (queue.empty())
                    break;
                s = queue.front();
                queue.pop_front();
            }
            s += "/consumed";
            s.Replace('/', '|');
            ++received;
        }
        EXPECT_EQ(received, kRounds);
    });

    for (int i = 0; i < kRounds; ++i) {
        KString s;
        s.Format("/item/%d", i);
        kept.push_back(s);  // the queue's copy and ours share one block
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(s);
        }
        ready.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    ready.notify_one();
    consumer.join();

    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(std::string(kept[i].GetText()), "/item/" + std::to_string(i));
        ASSERT_EQ(kept[i].GetData()->refs.load(), 1);
    }
}

TEST(KStringMtTest, ArrayCopiesShareTextsAcrossThreads)
{
    KStringArray source;
    for (int i = 0; i < 200; ++i)
        source.Add(KString().Format("line %d", i));

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&source] {
            for (int round = 0; round < 200; ++round) {
                KStringArray copy(source);  // reads source, shares its texts
                copy[round % 200] += "+";
                copy.RemoveAt(0, 10);
                copy.SortCaseSensitive();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(std::string(source[i].GetText()), "line " + std::to_string(i));
        EXPECT_EQ(source[i].GetData()->refs.load(), 1);
    }
}

}  // namespace
