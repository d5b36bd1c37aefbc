// ISO 9660 names of source names, and the order of names in a directory.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "devices/isoimage/IsoBuilder.h"

namespace {

// Longest name the conversion writes before the ending ("." and ";1"); the
// buffer holds this, a five-digit version and the terminator.
const int kLongestName = 31;

struct NameLimits {
    int stem;
    int extension;  // characters after the extension dot
};

// ".tar.gz" and ".ps.gz" count as one extension when dots are not kept.
std::string ShortenDoubleExtensions(const char* source)
{
    std::string name(source);
    static const char* const kEndings[][2] = {{".tar.gz", ".tgz"}, {".ps.gz", ".psz"}};
    for (const auto& ending : kEndings) {
        size_t n = strlen(ending[0]);
        if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, ending[0]) == 0) {
            std::string shorter = ending[1];
            // Keep the case of the source's own letters.
            if (isupper((unsigned char)name[name.size() - 2]))
                for (char& c : shorter)
                    c = (char)toupper((unsigned char)c);
            name.replace(name.size() - n, n, shorter);
            break;
        }
    }
    return name;
}

// The extension dot: the last '.', or the one before it when the last ends
// the name or is followed by '~' (backup copies such as "notes.txt.~1~").
const char* FindExtensionDot(const char* name)
{
    const char* dot = strrchr(name, '.');
    if (dot && (dot[1] == 0 || dot[1] == '~')) {
        const char* before = nullptr;
        for (const char* p = name; p < dot; p++)
            if (*p == '.')
                before = p;
        dot = before;
    }
    return dot;
}

NameLimits GetLimits(const CIsoImageOptions& options, const char* extensionDot, bool isDirectory,
                     int maxLength)
{
    if (!options.fullNames && options.isoLevel <= 1)
        return {8, 3};
    if (isDirectory)
        return {maxLength, maxLength - 1};
    int extension = extensionDot ? (int)strlen(extensionDot) : 0;  // dot included
    if (extension > (maxLength + 1) / 2)
        return {maxLength / 2, maxLength - maxLength / 2 - 1};
    return {maxLength - extension, extension > 0 ? extension - 1 : 0};
}

// With hashTildePriority: a name with exactly two '~' takes the number
// between them as its priority; any '#' or '~' otherwise gives 1.
void TakePriority(const char* name, uint16_t* priority)
{
    const char* first = strchr(name, '~');
    const char* second = first ? strchr(first + 1, '~') : nullptr;
    if (second && !strchr(second + 1, '~')) {
        unsigned value = 0;
        for (const char* p = first + 1; p < second && *p >= '0' && *p <= '9'; p++) {
            value = value * 10 + (unsigned)(*p - '0');
            if (value > 0xffff)
                value = 0xffff;
        }
        *priority = (uint16_t)value;
    } else if (strpbrk(name, "#~")) {
        *priority = 1;
    }
}

// A version is ';' followed by one to five digits with a value below 32768,
// ending the name. Returns the number of digits, 0 when p starts none.
int VersionDigits(const char* p)
{
    if (*p != ';')
        return 0;
    int digits = 0;
    long value = 0;
    for (p++; *p >= '0' && *p <= '9' && digits < 6; p++, digits++)
        value = value * 10 + (*p - '0');
    return (digits >= 1 && digits <= 5 && *p == 0 && value < 32768) ? digits : 0;
}

// One name character: bytes 127-255 become '_' so that every name stays in
// the d-characters that ISO 9660 level 1 and 2 readers expect.
unsigned char MapCharacter(const CIsoImageOptions& options, unsigned char c)
{
    if (c >= 127)
        return '_';
    if (!options.allowLowercase && c >= 'a' && c <= 'z')
        c = (unsigned char)(c - 'a' + 'A');
    if (options.relaxedNames)
        return c;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '#' ||
        c == '~')
        return c;
    return '_';
}

}  // namespace

int ConvertIsoName(const CIsoImageOptions& options, const char* source, bool isDirectory, unsigned char* out,
                   uint16_t* priority)
{
    if (strcmp(source, ".") == 0 || strcmp(source, "..") == 0) {
        out[0] = source[1] ? 1 : 0;
        out[1] = 0;
        return 1;
    }
    int maxLength = options.maxNameLength;
    if (maxLength < 1 || maxLength > kLongestName)
        maxLength = kLongestName;
    std::string name = options.allowMultiDot ? std::string(source) : ShortenDoubleExtensions(source);
    const char* s = name.c_str();
    const char* extensionDot = FindExtensionDot(s);
    NameLimits limits = GetLimits(options, extensionDot, isDirectory, maxLength);
    if (options.hashTildePriority)
        TakePriority(s, priority);

    int length = 0, stem = 0, extension = 0;
    bool inExtension = false, hasDot = false, hasVersion = false;
    for (const char* p = s; *p && length < maxLength; p++) {
        unsigned char c = (unsigned char)*p;
        if (options.hashTildePriority && (c == '#' || c == '~'))
            continue;
        if (options.keepVersionNumbers && inExtension && c == ';') {
            int digits = VersionDigits(p);
            if (digits) {
                memcpy(out + length, p, (size_t)digits + 1);
                length += digits + 1;
                hasVersion = true;
                break;
            }
        }
        if (c == '.') {
            if (length == 0) {  // a leading dot is never the extension dot
                out[length++] = options.allowLeadingDots ? '.' : '_';
                hasDot = hasDot || options.allowLeadingDots;
                stem++;
            } else if (p == extensionDot || inExtension) {
                if (inExtension)
                    break;  // only one extension dot; a second ends the name
                out[length++] = '.';
                hasDot = inExtension = true;
            } else if (stem < limits.stem) {
                out[length++] = options.allowMultiDot ? '.' : '_';
                hasDot = hasDot || options.allowMultiDot;
                stem++;
            }
            continue;
        }
        if (inExtension ? extension >= limits.extension : stem >= limits.stem)
            continue;
        out[length++] = MapCharacter(options, c);
        (inExtension ? extension : stem)++;
    }
    if (length == 0)
        out[length++] = '_';
    if (!isDirectory) {
        if (!hasDot && !options.omitPeriod) {
            if (length >= maxLength)
                out[length - 1] = '.';
            else
                out[length++] = '.';
        }
        if (!hasVersion && !options.omitVersion) {
            out[length++] = ';';
            out[length++] = '1';
        }
    }
    out[length] = 0;
    return length;
}

int CompareIsoNames(const unsigned char* a, int lengthA, const unsigned char* b, int lengthB)
{
    // "." (byte 0) and ".." (byte 1) lead every directory.
    bool specialA = lengthA == 1 && a[0] <= 1, specialB = lengthB == 1 && b[0] <= 1;
    if (specialA || specialB) {
        if (specialA && specialB)
            return (int)a[0] - (int)b[0];
        return specialA ? -1 : 1;
    }
    int n = lengthA < lengthB ? lengthA : lengthB;
    for (int i = 0; i < n; i++) {
        unsigned char ca = a[i], cb = b[i];
        if (ca == ';' && cb == ';')
            return 0;  // versions do not tell names apart
        if (ca == ';' || cb == ';')
            return ca == ';' ? -1 : 1;
        if ((ca == '.') != (cb == '.'))
            return ca == '.' ? -1 : 1;
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return lengthA - lengthB;
}
