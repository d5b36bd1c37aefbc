// bench_catalog: writes a catalog of COUNT entries (paths shaped like a home
// folder's: a few folder levels, names of 10 to 30 characters), loads it into
// a backed-up files list as a restore does, and prints the memory the list
// takes per entry. Used by scripts/bench-catalog.
//
//   bench_catalog WORK [COUNT]      (default 1000000)
//
// Prints "entries", "files", "resident_kb_before", "resident_kb_after",
// "bytes_per_entry" (growth of the resident memory while the catalog was
// read, over the entries), "path_bytes_per_entry" (the average length of a
// stored path with its zero), "line_bytes_per_entry" (the average catalog
// line with its "\n", uncompressed), "seconds" and "cpu_seconds" of the load, and
// "lookup_seconds" and "lookup_cpu_seconds" of finding every path once in a
// scattered order (so that no lookup is helped by the one before). Exits
// with 1 when the catalog cannot be written or read, or a path is not found.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/CatalogFile.h"
#include "engine/CatalogReader.h"
#include "foundation/FileUtils.h"

namespace {

// Resident memory now, in KiB (VmRSS); 0 when it cannot be read.
long ResidentKb()
{
    FILE* f = fopen("/proc/self/status", "re");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

// Processor seconds (user and system) of this process so far.
double CpuSeconds()
{
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The path of entry i, as the catalog holds it.
void MakePath(long i, unsigned seed, char* path, size_t size)
{
    int nameLength = 10 + (int)((seed >> 16) % 21);
    snprintf(path, size, "/home/user/projects/p%02ld/src/d%03ld/%.*s%07ld.txt", i % 37, (i / 37) % 500,
             nameLength - 7, "abcdefghijklmnopqrstuvwxyz", i);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_catalog WORK [COUNT]\n");
        return 2;
    }
    const std::string work = argv[1];
    const long count = argc > 2 ? atol(argv[2]) : 1000000;
    const std::string text = work + "/catalog.txt";
    const std::string catalog = work + "/bench_20260101_1200.zip.z000.cat";

    FILE* file = CreateCatalogFile(text.c_str());
    if (!file)
        return 1;
    uint64_t pathBytes = 0;
    uint64_t lineBytes = 0;
    unsigned seed = 20260101;
    char path[256];
    std::vector<unsigned> seeds;
    seeds.reserve((size_t)count);
    for (long i = 0; i < count; i++) {
        seed = seed * 1103515245u + 12345u;
        seeds.push_back(seed);
        MakePath(i, seed, path, sizeof path);
        pathBytes += strlen(path) + 1;
        KString line = FormatCatalogLine(1767268800u + (uint64_t)i, (uint64_t)(seed % 100000), 0, 0100644, path);
        lineBytes += (uint64_t)line.GetLength() + 1;
        if (fputs(line, file) < 0 || fputc('\n', file) == EOF)
            return 1;
    }
    if (!FinishCatalogFile(file, text.c_str(), catalog.c_str()))
        return 1;

    CBackedFilesList list;
    list.Reset(nullptr);
    const long before = ResidentKb();
    const double cpuStart = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    if (!list.ReadCatalogFile(catalog.c_str(), "bench_20260101_1200.zip.z000", 1767268800))
        return 1;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = CpuSeconds() - cpuStart;
    const long after = ResidentKb();

    // Every path once, by a stride prime to the count.
    long found = 0;
    const long stride = count % 1000003 == 0 ? 1 : 1000003;
    const double lookupCpuStart = CpuSeconds();
    start = std::chrono::steady_clock::now();
    for (long k = 0, i = 0; k < count; k++, i = (i + stride) % count) {
        MakePath(i, seeds[(size_t)i], path, sizeof path);
        if (list.FindFile(path))
            found++;
    }
    double lookupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double lookupCpuSeconds = CpuSeconds() - lookupCpuStart;
    printf("entries %ld\n", count);
    printf("files %d\n", list.GetFileCount());
    printf("resident_kb_before %ld\n", before);
    printf("resident_kb_after %ld\n", after);
    printf("bytes_per_entry %.1f\n", count > 0 ? (double)(after - before) * 1024.0 / (double)count : 0.0);
    printf("path_bytes_per_entry %.1f\n", count > 0 ? (double)pathBytes / (double)count : 0.0);
    printf("line_bytes_per_entry %.1f\n", count > 0 ? (double)lineBytes / (double)count : 0.0);
    printf("seconds %.2f\n", seconds);
    printf("cpu_seconds %.2f\n", cpuSeconds);
    printf("lookup_seconds %.2f\n", lookupSeconds);
    printf("lookup_cpu_seconds %.2f\n", lookupCpuSeconds);
    RemoveFile(catalog.c_str());
    return list.GetFileCount() == count && found == count ? 0 : 1;
}
