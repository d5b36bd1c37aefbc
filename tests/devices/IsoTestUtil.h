// Helpers of the image-builder tests: building an image of a folder into a
// file, and listing an image through the outside readers (xorriso, isoinfo,
// pycdlib, bsdtar, 7z) in one common form.
#pragma once

#include <map>
#include <string>

#include "devices/isoimage/ImageFile.h"
#include "devices/isoimage/IsoImageBuilder.h"
#include "support/TestEnv.h"

namespace isotest {

// Builds folder into the file image at start sector (the file is emptied
// first when start is 0). 1 on success; errors receives the builder's lines.
inline int BuildImage(const std::string& folder, const std::string& image, const CIsoImageOptions& options,
                      int start, KStringArray* errors, const eltorito_boot_entry_info* boot = nullptr,
                      const std::string& previous = std::string(), int previousStart = 0)
{
    CFileOutputImageStorage sink;
    if (!sink.Open(image.c_str(), start, start == 0, 0, errors))
        return 0;
    CImageFileReader reader;
    if (!previous.empty() && !reader.Open(previous.c_str(), previousStart, errors))
        return 0;
    int ok = BuildIsoImage(&sink, folder.c_str(), &options, boot, previous.empty() ? nullptr : &reader, errors);
    return sink.Close(errors) && ok;
}

inline std::string Errors(const KStringArray& errors)
{
    std::string all;
    for (int i = 0; i < errors.GetCount(); i++)
        all += errors[i].GetText();
    return all;
}

// A listing: path -> size (-1 for a directory).
typedef std::map<std::string, long long> Listing;

// Readers show "NAME.EXT;1" as "NAME.EXT" and "NAME.;1" as "NAME".
inline std::string WithoutVersion(const std::string& path)
{
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t semi = part.find(';');
        if (semi != std::string::npos)
            part.erase(semi);
        if (!part.empty() && part.back() == '.')
            part.pop_back();
        out += part;
        if (end == std::string::npos)
            break;
        out += '/';
        start = end + 1;
    }
    return out;
}

inline Listing Normalised(const Listing& listing)
{
    Listing out;
    for (const auto& item : listing)
        out[WithoutVersion(item.first)] = item.second;
    return out;
}

// pycdlib's walk of one view ("iso", "rr", "joliet"); paths without the
// leading '/'. Fails the test when pycdlib refuses the image.
inline Listing ListPycdlib(const std::string& image, const char* view = "iso")
{
    std::string out;
    std::string cmd = "/usr/bin/python3 " + testenv::Quote(testenv::SourceDir() + "/tests/devices/iso_list.py") +
                      " " + testenv::Quote(image) + " " + view + " 2>&1";
    EXPECT_EQ(0, testenv::Run(cmd, &out)) << out;
    Listing listing;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos)
            continue;
        listing[line.substr(t2 + 2)] = line[0] == 'D' ? -1 : std::stoll(line.substr(t1 + 1, t2 - t1 - 1));
    }
    return listing;
}

// xorriso -find / -exec lsdl; extra goes before -find (e.g. "-load sbsector 64").
inline Listing ListXorriso(const std::string& image, const std::string& extra = std::string())
{
    std::string out;
    std::string cmd = "xorriso -indev " + testenv::Quote(image) + " " + extra + " -find / -exec lsdl 2>/dev/null";
    EXPECT_EQ(0, testenv::Run(cmd, &out)) << out;
    Listing listing;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        size_t quote = line.find(" '/");
        if (quote == std::string::npos || line.size() < 2 || line.back() != '\'')
            continue;
        std::string path = line.substr(quote + 3, line.size() - quote - 4);
        if (path.empty())
            continue;
        // Fields: mode links owner group size month day time
        char mode[16];
        long long links, size;
        char owner[64], group[64];
        if (sscanf(line.c_str(), "%15s %lld %63s %63s %lld", mode, &links, owner, group, &size) != 5)
            continue;
        // xorriso writes quotes inside names as '"'"'.
        size_t q;
        while ((q = path.find("'\"'\"'")) != std::string::npos)
            path.replace(q, 5, "'");
        listing[path] = mode[0] == 'd' ? -1 : size;
    }
    return listing;
}

// isoinfo -l (paths without the leading '/') with extra options (e.g. "-T 64", "-R", "-J").
inline Listing ListIsoinfo(const std::string& image, const std::string& extra = std::string())
{
    std::string out;
    EXPECT_EQ(0, testenv::Run("isoinfo " + extra + " -l -i " + testenv::Quote(image) + " 2>&1", &out)) << out;
    Listing listing;
    std::string folder;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        if (line.rfind("Directory listing of /", 0) == 0) {
            folder = line.substr(22);  // without the leading '/'
            continue;
        }
        size_t bracket = line.find("] ");
        if (line.size() < 10 || bracket == std::string::npos)
            continue;
        std::string name = line.substr(bracket + 3);
        if (!name.empty() && name.back() == ' ')
            name.pop_back();
        if (name == "." || name == "..")
            continue;
        char mode[16];
        long long links = 0, owner = 0, group = 0, size = 0;
        if (sscanf(line.c_str(), "%15s %lld %lld %lld %lld", mode, &links, &owner, &group, &size) != 5)
            continue;
        listing[folder + name] = line[0] == 'd' ? -1 : size;
    }
    return listing;
}

// bsdtar -tf: the paths it lists (directories with size -1 are not told
// apart here: bsdtar lists both).
inline std::map<std::string, int> ListBsdtar(const std::string& image)
{
    std::string out;
    EXPECT_EQ(0, testenv::Run("bsdtar -tf " + testenv::Quote(image) + " 2>&1", &out)) << out;
    std::map<std::string, int> paths;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        if (!line.empty() && line != ".")
            paths[line] = 1;
    }
    return paths;
}

}  // namespace isotest
