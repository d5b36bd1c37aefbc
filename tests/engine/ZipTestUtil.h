// Small helpers shared by the archive and catalog tests: writing an archive
// from a list of entries, reading every entry back through CUnzFile, and
// damaging an entry's data.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/UnzFile.h"
#include "engine/ZipFile.h"

namespace ziptest {

struct Entry {
    std::string name;
    std::string data;
    int level = 6;
    int64_t time = 1000000000;
    int wide = 0;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0100644;
};

// An entry of kind (the internal attributes) with mode and time.
inline Entry MakeEntry(const std::string& name, const std::string& data, uint16_t kind = 0,
                       uint32_t mode = 0100644, int64_t time = 1500000000)
{
    Entry e;
    e.name = name;
    e.data = data;
    e.internalAttributes = kind;
    e.externalAttributes = mode;
    e.time = time;
    return e;
}

// Writes the entries into a new archive; returns "" or a description of the
// first failure. centralExtras[i], where given, is the extra field of entry
// i's central record.
inline std::string WriteArchive(const std::string& path, const std::vector<Entry>& entries,
                                const char* comment = nullptr, int centralInMemory = 0,
                                const std::vector<std::string>& centralExtras = {})
{
    CZipFile zip;
    if (!zip.Open(path.c_str(), centralInMemory))
        return "open failed";
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::string extra = i < centralExtras.size() ? centralExtras[i] : std::string();
        CZipNewEntryInfo info;
        info.time = e.time;
        info.internalAttributes = e.internalAttributes;
        info.externalAttributes = e.externalAttributes;
        int r = extra.empty() ? zip.OpenNewEntry(e.name.c_str(), info, e.level, e.wide)
                              : zip.OpenNewEntryEx(e.name.c_str(), info, nullptr, e.level, e.wide, nullptr, 0,
                                                   extra.data(), (unsigned)extra.size(), nullptr);
        if (r != ZIP_OK)
            return "OpenNewEntry " + e.name + ": " + std::to_string(r);
        // Feed in uneven pieces so that buffer boundaries are crossed.
        size_t at = 0;
        size_t piece = 7777;
        while (at < e.data.size()) {
            size_t n = std::min(piece, e.data.size() - at);
            r = zip.WriteEntryData(e.data.data() + at, (unsigned)n);
            if (r != ZIP_OK)
                return "WriteEntryData " + e.name + ": " + std::to_string(r);
            at += n;
            piece = piece * 3 + 1;
        }
        r = zip.CloseEntry(nullptr);
        if (r != ZIP_OK)
            return "CloseEntry " + e.name + ": " + std::to_string(r);
    }
    int r = zip.Close(comment);
    return r == ZIP_OK ? "" : "Close: " + std::to_string(r);
}

// Reads one open entry of zip to its end; *result gets the close result.
inline std::string ReadCurrent(CUnzFile& zip, int* result)
{
    std::string out;
    *result = zip.OpenCurrentFile();
    if (*result != UNZ_OK)
        return out;
    std::vector<char> buffer(50000);
    for (;;) {
        int n = zip.ReadCurrentFile(buffer.data(), (unsigned)buffer.size());
        if (n < 0) {
            *result = n;
            zip.CloseCurrentFile();
            return out;
        }
        if (n == 0)
            break;
        out.append(buffer.data(), (size_t)n);
    }
    *result = zip.CloseCurrentFile();
    return out;
}

// Every entry of an archive by name, read through our reader; an entry that
// fails to read gets "<error N>" as its data. Empty map when it does not open.
inline std::map<std::string, std::string> ReadAll(const std::string& path)
{
    std::map<std::string, std::string> entries;
    CUnzFile zip;
    if (!zip.Open(path.c_str()))
        return entries;
    int r = UNZ_OK;
    do {
        CZipEntryInfo info;
        if (zip.GetCurrentFileInfo(&info) != UNZ_OK)
            break;
        int result = 0;
        std::string data = ReadCurrent(zip, &result);
        entries[info.name] = result == UNZ_OK ? data : "<error " + std::to_string(result) + ">";
        r = zip.GoToNextFile();
    } while (r == UNZ_OK);
    return entries;
}

// Flips one byte in the middle of the stored data of entry name; "" or what
// went wrong.
inline std::string DamageEntry(const std::string& path, const std::string& name)
{
    CUnzFile zip;
    if (!zip.Open(path.c_str()) || zip.LocateFile(name.c_str()) != UNZ_OK)
        return "no entry " + name;
    CZipEntryInfo info;
    zip.GetCurrentFileInfo(&info);
    int64_t dataPos = 0, extraPos = 0;
    uint32_t extraSize = 0;
    if (zip.CheckLocalHeader(&dataPos, &extraPos, &extraSize) != UNZ_OK)
        return "bad local header of " + name;
    zip.Close();
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return "cannot open " + path;
    off_t at = (off_t)(dataPos + (int64_t)info.compressedSize / 2);
    unsigned char byte = 0;
    bool done = pread(fd, &byte, 1, at) == 1;
    byte ^= 0x5A;
    done = done && pwrite(fd, &byte, 1, at) == 1;
    close(fd);
    return done ? "" : "cannot change " + path;
}

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace ziptest
