// Helpers of the delta tests: seeded random edits of byte strings, source
// files of several kinds, and delta application to strings.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/Patch.h"
#include "support/TestEnv.h"

namespace patchtest {

inline uint32_t Crc(const std::string& s)
{
    return (uint32_t)crc32(0, (const Bytef*)s.data(), (uInt)s.size());
}

// Edits data at random places: insertions, deletions, same-length and
// different-length replacements, an appended or a truncated tail.
inline std::string Edit(const std::string& data, std::mt19937& rng, int edits)
{
    std::string out = data;
    auto pick = [&](size_t n) { return n ? (size_t)(rng() % n) : 0; };
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = (char)(rng() & 0xFF);
        // Sometimes reuse existing content, as real edits often do.
        if (!out.empty() && rng() % 3 == 0) {
            size_t from = pick(out.size());
            s = out.substr(from, n);
        }
        return s;
    };
    auto length = [&]() -> size_t {
        switch (rng() % 4) {
        case 0: return 1 + rng() % 4;
        case 1: return 1 + rng() % 40;
        case 2: return 1 + rng() % 600;
        default: return 1 + rng() % 6000;
        }
    };
    for (int e = 0; e < edits; ++e) {
        size_t at = pick(out.size() + 1);
        switch (rng() % 6) {
        case 0:
            out.insert(at, bytes(length()));
            break;
        case 1:
            out.erase(at, length());
            break;
        case 2: {
            std::string r = bytes(length());
            out.replace(at, r.size(), r);
            break;
        }
        case 3:
            out.replace(at, length(), bytes(length()));
            break;
        case 4:
            out += bytes(length());
            break;
        default:
            out.resize(out.size() - std::min(out.size(), length()));
            break;
        }
    }
    return out;
}

// Text of some size made of the lines of real text files.
inline std::string TextSample(size_t size, std::mt19937& rng)
{
    static std::string source;
    if (source.empty()) {
        for (const char* p : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                              "/usr/include/stdio.h", "/usr/include/zlib.h"})
            if (testenv::Exists(p))
                source += testenv::ReadFile(p);
        if (source.empty())
            source = testenv::RandomBytes(200000, 7);
    }
    std::string out;
    while (out.size() < size) {
        size_t from = rng() % source.size();
        out += source.substr(from, std::min<size_t>(4000, size - out.size()));
    }
    return out;
}

// A real program's bytes (the first size bytes of it).
inline std::string BinarySample(size_t size, std::mt19937& rng)
{
    static std::vector<std::string> programs;
    if (programs.empty()) {
        for (const char* p : {"/usr/bin/bash", "/usr/bin/python3", "/usr/bin/gpg", "/usr/bin/perl", "/usr/bin/ls"})
            if (testenv::Exists(p))
                programs.push_back(testenv::ReadFile(p));
        if (programs.empty())
            programs.push_back(testenv::RandomBytes(2000000, 9));
    }
    const std::string& program = programs[rng() % programs.size()];
    size_t from = program.size() > size ? rng() % (program.size() - size) : 0;
    return program.substr(from, size);
}

// Applies a delta file to old (a file at oldPath) into outPath; returns the
// result code.
inline int ApplyFile(const std::string& oldPath, const std::string& patchPath, const std::string& outPath)
{
    CPatchPreviousVersionNormalFile previous(oldPath.c_str());
    CPatch patch;
    return patch.Apply(&previous, patchPath.c_str(), outPath.c_str());
}

}  // namespace patchtest
