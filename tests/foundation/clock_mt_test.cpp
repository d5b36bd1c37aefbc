// The program's clock: GetTime64 and the calendar helpers follow the clock
// offset, the offset moves atomically from several threads, and a wait for
// a time to come ends when the clock passes it (also when another thread
// advances the clock), when its steps run out, or when its stop test says so.
#include "foundation/Clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/FileUtils.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Puts the clock back as it was when a test ends.
class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { saved = GetClockOffset(); }
    void TearDown() override { SetClockOffset(saved); }
    int64_t saved = 0;
};

}  // namespace

TEST_F(ClockTest, NowAndTheCalendarFollowTheOffset)
{
    SetClockOffset(0);
    int64_t before = (int64_t)time(nullptr);
    int64_t now = GetTime64();
    EXPECT_GE(now, before);
    EXPECT_LE(now, (int64_t)time(nullptr));

    // A day and an hour on: the calendar helpers built on the clock move too.
    const int64_t shift = 86400 + 3600;
    EXPECT_EQ(shift, AdvanceClock(shift));
    EXPECT_EQ(shift, GetClockOffset());
    int64_t stored = 0;
    int64_t later = GetTime64(&stored);
    EXPECT_EQ(later, stored);
    EXPECT_GE(later - now, shift);
    EXPECT_LE(later - now, shift + 5);
    CSystemTime calendar;
    ASSERT_TRUE(GetLocalSystemTime(calendar));
    int64_t calendarTime = calendar.ToTimeT();
    EXPECT_GE(calendarTime, later - 1);
    EXPECT_LE(calendarTime, GetTime64());

    // Back again; a negative step moves it back.
    EXPECT_EQ(shift - 60, AdvanceClock(-60));
    SetClockOffset(0);
    EXPECT_LE(GetTime64(), (int64_t)time(nullptr));
}

TEST_F(ClockTest, AdvancesFromManyThreadsAddUp)
{
    SetClockOffset(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; i++) {
                AdvanceClock(3);
                GetTime64();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(1000 + 4 * 2000 * 3, GetClockOffset());
}

TEST_F(ClockTest, AWaitEndsWhenTheClockPassesTheDeadline)
{
    SetClockOffset(0);
    struct {
        const char* what;
        int64_t deadlineFromNow;
        int64_t maxSteps;
        double maxSeconds;   // real time the wait may take
        double minSeconds;
    } cases[] = {
        {"a time already over", -5, 100, 0.5, 0},
        {"the deadline of now", 0, 100, 0.5, 0},
        {"steps run out first", 3600, 2, 3.5, 1.9},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(1, SleepUntilTime64(GetTime64() + c.deadlineFromNow, c.maxSteps)) << c.what;
        double took = SecondsSince(start);
        EXPECT_LE(took, c.maxSeconds) << c.what;
        EXPECT_GE(took, c.minSeconds) << c.what;
    }

    // With the clock left alone the wait lasts until the real time is there.
    int64_t deadline = GetTime64() + 2;
    EXPECT_EQ(1, SleepUntilTime64(deadline, 10));
    EXPECT_GE(GetTime64(), deadline);
    EXPECT_GE((int64_t)time(nullptr), deadline);
}

TEST_F(ClockTest, AnotherThreadAdvancingTheClockEndsAWait)
{
    SetClockOffset(0);
    const int64_t deadline = GetTime64() + 3600;
    std::atomic<bool> done{false};
    auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        EXPECT_EQ(1, SleepUntilTime64(deadline, 3600));
        // It did not end before the clock got there.
        EXPECT_GE(GetTime64(), deadline);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    AdvanceClock(3600);
    waiter.join();
    EXPECT_LE(SecondsSince(start), 5.0);
}

TEST_F(ClockTest, TheStopTestIsAskedAfterEveryStepAndEndsTheWait)
{
    SetClockOffset(0);
    struct CStop {
        int asked = 0;
        int stopAt = 2;
    } stop;
    auto askStop = [](void* arg) {
        CStop* s = static_cast<CStop*>(arg);
        return ++s->asked >= s->stopAt ? 1 : 0;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, SleepUntilTime64(GetTime64() + 3600, 3600, askStop, &stop));
    EXPECT_EQ(2, stop.asked);
    double took = SecondsSince(start);
    EXPECT_GE(took, 1.9);
    EXPECT_LE(took, 3.5);

    // Not asked at all when there is nothing to wait for.
    stop.asked = 0;
    EXPECT_EQ(1, SleepUntilTime64(GetTime64() - 1, 10, askStop, &stop));
    EXPECT_EQ(0, stop.asked);
}
