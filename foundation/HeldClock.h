// Holding the program's clock still, for tests that run the same work twice
// and compare what it wrote byte for byte (archive entry times, archive names
// and catalogs all take "now" from GetTime64 in Clock.h).
//
// Process-wide and atomic: any thread.
#pragma once

#include <cstdint>

// Holds GetTime64 at seconds whatever the system time (0 lets the clock run
// again). Waits for a later time never end while it is held, so only work
// that waits for nothing runs under a held clock.
void HoldClock(int64_t seconds);
