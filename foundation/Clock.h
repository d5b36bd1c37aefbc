// The program's clock: "now" in seconds since 1970, the offset by which tests
// move it, and the wait for a time to come. The calendar helpers
// (LocalTime64, GetLocalSystemTime, ...) are in FileUtils.h; holding the
// clock still for byte-for-byte comparisons is in HeldClock.h.
//
// GetTime64 is the program's one source of "now": archive and log names,
// log times, catalog and restore times, age limits and the waits for a time
// to come all take the current time from it (or from the calendar helpers
// built on it). It is the system time plus a clock offset in seconds that is
// 0 unless a test moves it: a test stands in for the passing of real time by
// advancing the clock, so a run that would wait for the next minute or for an
// archive to settle goes on at once. File times on disk stay real times.
// The offset is atomic: it may be read and moved from any thread, also while
// another thread waits in SleepUntilTime64.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstdint>

// Seconds since 1970 in 64 bits (the system time plus the clock offset);
// also stored through out when given.
int64_t GetTime64(int64_t* out = nullptr);
// Sets the clock offset; GetClockOffset reads it.
void SetClockOffset(int64_t seconds);
int64_t GetClockOffset();
// Moves the clock by seconds (back for a negative value); the new offset.
int64_t AdvanceClock(int64_t seconds);
// Sleeps in steps of one second until GetTime64() reaches deadline, for at
// most maxSteps steps (so a system clock set back cannot stall the caller
// for longer than it meant to wait). When stop is given it is asked after
// every step and ends the wait when it returns non-zero. 1 when the wait
// ran out (deadline reached or steps used up), 0 when stop ended it.
int SleepUntilTime64(int64_t deadline, int64_t maxSteps, int (*stop)(void* arg) = nullptr, void* arg = nullptr);
