#include "foundation/Clock.h"

#include <atomic>
#include <ctime>

#include "foundation/FileUtils.h"
#include "foundation/HeldClock.h"

namespace {

// Seconds added to the system time by GetTime64; only tests move it.
std::atomic<int64_t> g_ClockOffset{0};
// When not 0, the time GetTime64 gives whatever the system time.
std::atomic<int64_t> g_HeldClock{0};

}  // namespace

int64_t GetTime64(int64_t* out)
{
    int64_t held = g_HeldClock.load(std::memory_order_relaxed);
    int64_t t = held ? held : (int64_t)time(nullptr) + g_ClockOffset.load(std::memory_order_relaxed);
    if (out)
        *out = t;
    return t;
}

void SetClockOffset(int64_t seconds)
{
    g_ClockOffset.store(seconds, std::memory_order_relaxed);
}

void HoldClock(int64_t seconds)
{
    g_HeldClock.store(seconds, std::memory_order_relaxed);
}

int64_t GetClockOffset()
{
    return g_ClockOffset.load(std::memory_order_relaxed);
}

int64_t AdvanceClock(int64_t seconds)
{
    return g_ClockOffset.fetch_add(seconds, std::memory_order_relaxed) + seconds;
}

int SleepUntilTime64(int64_t deadline, int64_t maxSteps, int (*stop)(void* arg), void* arg)
{
    // The clock is read before every step: a clock advanced during the wait
    // ends it within a step.
    for (int64_t step = 0; step < maxSteps && GetTime64() < deadline; step++) {
        SleepMs(1000);
        if (stop && stop(arg))
            return 0;
    }
    return 1;
}
