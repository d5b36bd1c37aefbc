// bench_zip: writes every file and folder below a tree into one archive with
// CZipFile (central directory spilled to a file, as the archive run does),
// timing the whole walk. Used by scripts/bench-zip.
//
//   bench_zip TREE ARCHIVE [LEVEL]        (level 6 when not given)
//
// Entry names are the paths below TREE; folders are entries ending in '/'.
// Prints "seconds", "entries", "bytes_in" and "bytes_out"; exits with 1 when
// a step fails.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/ZipFile.h"
#include "foundation/FileUtils.h"

namespace {

// Walks a tree depth first and streams its regular files into one archive, with the archive, read
// buffer and totals shared through a single state object. AddFolder writes an entry for a
// subfolder before descending into it and hands regular files to AddFile. A false result from
// either passes up through the recursion and ends the walk, after which main still closes the
// archive and prints figures only if all went well.
struct CBenchState {
    CZipFile zip;
    std::vector<unsigned char> buffer;
    int level = 6;
    long long entries = 0;
    unsigned long long bytesIn = 0;
};

bool AddFile(CBenchState& state, const std::string& path, const std::string& name, const struct stat& st)
{
    FILE* in = fopen(path.c_str(), "rbe");
    if (!in) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    CZipNewEntryInfo info;
    info.time = (int64_t)st.st_mtime;
    info.externalAttributes = (uint32_t)st.st_mode;
    // Chosen from the size before any data is read: 2147483647 bytes gives 0, 2147483648 gives 1.
    int wide = (int64_t)st.st_size >= ((int64_t)1 << 31) ? 1 : 0;
    bool ok = state.zip.OpenNewEntry(name.c_str(), info, state.level, wide) == ZIP_OK;
    while (ok) {
        size_t n = fread(state.buffer.data(), 1, state.buffer.size(), in);
        if (n > 0 && state.zip.WriteEntryData(state.buffer.data(), (unsigned)n) != ZIP_OK)
            ok = false;
        state.bytesIn += n;
        // A short read means end of file or an error, and ferror tells which. A file that exactly
        // fills the buffer takes a second pass reading 0 bytes, which the n > 0 test keeps from
        // being written.
        if (n < state.buffer.size()) {
            if (ferror(in))
                ok = false;
            break;
        }
    }
    fclose(in);
    // An entry left open by a failed read or write is closed here too; one that never opened is
    // not.
    if (state.zip.IsEntryOpen() && state.zip.CloseEntry(nullptr) != ZIP_OK)
        ok = false;
    if (!ok)
        fprintf(stderr, "cannot store %s\n", path.c_str());
    state.entries++;
    return ok;
}

bool AddFolder(CBenchState& state, const std::string& folder, const std::string& prefix)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        fprintf(stderr, "cannot read %s\n", folder.c_str());
        return false;
    }
    // Names are gathered and the folder closed before descending, so deep trees do not hold one
    // directory handle per level.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        std::string path = folder + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link is neither folder nor regular file and
        // is left out, which also keeps link loops from trapping the walk. A name that cannot be
        // examined is skipped without failing the run.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            CZipNewEntryInfo info;
            info.time = (int64_t)st.st_mtime;
            info.externalAttributes = (uint32_t)st.st_mode;
            // This entry name is also the prefix for what lies below: "a/" and "b" give "a/b/",
            // then "a/b/c.txt".
            std::string entry = prefix + name + "/";
            if (state.zip.OpenNewEntry(entry.c_str(), info, 0, 0) != ZIP_OK || state.zip.CloseEntry(nullptr) != ZIP_OK)
                return false;
            state.entries++;
            if (!AddFolder(state, path, entry))
                return false;
        } else if (S_ISREG(st.st_mode)) {
            if (!AddFile(state, path, prefix + name, st))
                return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s TREE ARCHIVE [LEVEL]\n", argv[0]);
        return 2;
    }
    CBenchState* state = new CBenchState;
    state->level = argc > 3 ? atoi(argv[3]) : 6;
    // Must come before the walk: AddFile reads by the buffer's size, and with an empty buffer its
    // loop would never see a short read.
    state->buffer.resize(GetZipBufferSize());
    auto start = std::chrono::steady_clock::now();
    if (!state->zip.Open(argv[2], 0)) {
        fprintf(stderr, "cannot create %s\n", argv[2]);
        return 1;
    }
    bool ok = AddFolder(*state, argv[1], "");
    // Closed before the clock is read and the archive measured, so the time includes finishing it
    // and bytes_out is its final size.
    if (state->zip.Close(nullptr) != ZIP_OK)
        ok = false;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok)
        return 1;
    printf("seconds %.3f\n", seconds);
    printf("entries %lld\n", state->entries);
    printf("bytes_in %llu\n", state->bytesIn);
    printf("bytes_out %lld\n", (long long)GetFileSize64(argv[2]));
    delete state;
    return 0;
}
