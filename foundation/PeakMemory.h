// Peak resident memory of the running process, for the benchmark tools and
// the tests that bound memory. Any thread may call it.
#pragma once

#include <cstdio>

// Peak resident memory in KiB: VmHWM, which starts anew at exec (getrusage's
// figure keeps the peak of the process that started this one). 0 when it
// cannot be read.
inline long PeakMemoryKb()
{
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld", &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}
