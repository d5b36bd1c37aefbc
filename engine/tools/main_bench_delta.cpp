// bench_delta: creates the delta between two files with CPatch (as the
// archive run does, verification included) and applies it again, timing
// both. Used by scripts/bench-delta.
//
//   bench_delta OLD NEW DELTA [OUTPUT]
//
// Prints "create_seconds", "delta_bytes", "peak_memory_kb" (of the process
// after creating) and, with OUTPUT, "apply_seconds"; exits with 1 when a step
// fails or the rebuilt file differs from NEW.
#include <chrono>
#include <cstdio>

#include "engine/Patch.h"
#include "foundation/FileUtils.h"
#include "foundation/PeakMemory.h"

static double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s OLD NEW DELTA [OUTPUT]\n", argv[0]);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    int created;
    {
        CPatchPreviousVersionNormalFile previous(argv[1]);
        CPatch patch;
        created = patch.Create(&previous, argv[2], argv[3]);
    }
    double createSeconds = Seconds(start);
    if (created != PATCH_RESULT_WRITTEN) {
        fprintf(stderr, "creating the delta gave result %d\n", created);
        return 1;
    }
    printf("create_seconds %.3f\n", createSeconds);
    printf("delta_bytes %lld\n", (long long)GetFileSize64(argv[3]));
    printf("peak_memory_kb %ld\n", PeakMemoryKb());
    if (argc > 4) {
        start = std::chrono::steady_clock::now();
        CPatchPreviousVersionNormalFile previous(argv[1]);
        CPatch patch;
        int applied = patch.Apply(&previous, argv[3], argv[4]);
        printf("apply_seconds %.3f\n", Seconds(start));
        if (applied != PATCH_RESULT_APPLIED || !CompareFiles(argv[2], argv[4])) {
            fprintf(stderr, "applying the delta gave result %d\n", applied);
            return 1;
        }
    }
    return 0;
}
