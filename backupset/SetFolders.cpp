// A set's catalog folder, the names of its files, and catalog name stamps.
#include "backupset/SetFolders.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "backupset/Config.h"
#include "backupset/DirInfo.h"
#include "foundation/Clock.h"
#include "foundation/FileSearcher.h"
#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"

#include <sys/random.h>

namespace {

// Longest volume number a stamp can carry without running into the minute
// in front of it (stamp = minute * 10^7 + n).
const int MAX_VOLUME_DIGITS = 7;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads count digits at text[start..]; false when one is no digit.
bool ReadDigits(const char* text, int start, int count, uint64_t* value)
{
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
        char c = text[start + i];
        if (!IsDigit(c))
            return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    *value = v;
    return true;
}

}  // namespace

KString GetCatalogsRootFolder()
{
    return GetDataFilePath("Catalogs");
}

int IsCatalogFileName(const char* name)
{
    if (!name)
        return 0;
    size_t length = strlen(name);
    if (length <= 4)
        return 0;
    return StringCompareNoCase(name + length - 4, ".cat") == 0;
}

int IsSetStorageFileName(const char* base, const char* name)
{
    if (!base || !name || !*base)
        return 0;
    size_t length = strlen(base);
    if (strncmp(name, base, length) != 0)
        return 0;
    const char* stamp = name + length;
    // "_YYYYMMDD_hhmm"
    static const char kShape[] = "_dddddddd_dddd";
    for (size_t i = 0; i < sizeof kShape - 1; ++i) {
        char c = stamp[i];
        bool fits = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
        if (!fits)
            return 0;
    }
    char next = stamp[sizeof kShape - 1];
    return next == 0 || next == '.' ? 1 : 0;
}

int IsCatalogFreeFile(const char* name)
{
    if (!name)
        return 0;
    return StringCompareNoCaseN(name, "vxinfo.dat", 10) == 0 || StringCompareNoCaseN(name, "repair.rep", 10) == 0;
}

uint64_t ParseCatalogStamp(const char* name)
{
    if (!name)
        return 0;
    int length = (int)strlen(name);
    // Back over the characters that are no digits to the last digit.
    int last = length - 1;
    while (last >= 0 && !IsDigit(name[last]))
        --last;
    if (last < 0)
        return 0;

    uint64_t volume = 0;
    int timeEnd;  // position of the last digit of hhmm
    if (strncasecmp(name + last + 1, ".txt", 4) == 0) {
        timeEnd = last;
    } else {
        int first = last;
        while (first > 0 && IsDigit(name[first - 1]))
            --first;
        int digits = last - first + 1;
        if (digits > MAX_VOLUME_DIGITS)
            return 0;
        ReadDigits(name, first, digits, &volume);
        // Skip the six characters ".zip.z" in front of the volume number.
        timeEnd = first - 1 - 6;
    }
    // "_YYYYMMDD_hhmm" ends at timeEnd.
    int start = timeEnd - 13;
    if (start < 0)
        return 0;
    uint64_t date = 0, time = 0;
    if (name[start] != '_' || !ReadDigits(name, start + 1, 8, &date) || name[start + 9] != '_' ||
        !ReadDigits(name, start + 10, 4, &time))
        return 0;
    return (date * 10000 + time) * 10000000ull + volume;
}

void SortCatalogFileNames(KStringArray& names)
{
    int count = names.GetSize();
    if (count < 2)
        return;
    std::vector<std::pair<uint64_t, KString>> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i)
        items.emplace_back(ParseCatalogStamp(names[i]), names[i]);
    std::stable_sort(items.begin(), items.end(),
                     [](const std::pair<uint64_t, KString>& a, const std::pair<uint64_t, KString>& b) {
                         return a.first < b.first;
                     });
    for (int i = 0; i < count; ++i)
        names.SetAt(i, items[i].second);
}

int64_t GetCatalogFileTime(const char* name)
{
    uint64_t stamp = ParseCatalogStamp(name);
    if (stamp == 0)
        return 0;
    uint64_t minute = stamp / 10000000ull;  // YYYYMMDDhhmm
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_min = (int)(minute % 100);
    tm.tm_hour = (int)(minute / 100 % 100);
    tm.tm_mday = (int)(minute / 10000 % 100);
    tm.tm_mon = (int)(minute / 1000000 % 100) - 1;
    tm.tm_year = (int)(minute / 100000000) - 1900;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    int64_t t = MakeTime64(&tm);
    if (t == -1)
        return 0;
    // A minute the clock shows twice (the hour repeated at the end of summer
    // time) is its first time, whichever mktime picked: the same name is
    // then always the same point, and names in order are times in order.
    struct tm* hourBefore = LocalTime64(t - 3600);
    if (hourBefore && hourBefore->tm_min == (int)(minute % 100) && hourBefore->tm_hour == (int)(minute / 100 % 100) &&
        hourBefore->tm_mday == (int)(minute / 10000 % 100))
        t -= 3600;
    return t;
}

KString EscapeFileMaskText(const char* text)
{
    KString out;
    if (!text)
        return out;
    for (const char* p = text; *p; ++p) {
        if (*p == '*' || *p == '?' || *p == '[' || *p == ']' || *p == '\\')
            out += '\\';
        out += *p;
    }
    return out;
}

// ---- CDirInfo: the set's catalog folder and files ----

KString CDirInfo::GetCatalogFolder() const
{
    // The folder is named after the set: an empty or unsafe name would point
    // at the catalogs root (every set's catalogs) or outside it.
    if (!IsSafeSetName(Desc))
        return KString();
    KString folder;
    folder.Format("%s%c%s%c", GetCatalogsRootFolder().GetText(), '/', Desc.GetText(), '/');
    MakePath(folder);
    return folder;
}

KString CDirInfo::GetCatalogFilePath(const char* name) const
{
    KString folder = GetCatalogFolder();
    if (folder.IsEmpty())
        return folder;
    return folder + (name ? name : "");
}

KString CDirInfo::GetLabelsFilePath() const
{
    return GetCatalogFilePath("labels.dsk");
}

KString CDirInfo::GetStorageStatFilePath() const
{
    return GetCatalogFilePath("storage_stat.dat");
}

KString CDirInfo::GetLocalArchivePath() const
{
    if (Desc.IsEmpty())
        return KString();
    return GetCatalogFilePath(Desc + ".zip");
}

KString CDirInfo::GetCatalogFileMask() const
{
    KString base;
    GetFileBaseName(base, ArxFileName);
    return EscapeFileMaskText(base) + "*" + ".cat";
}

void CDirInfo::ListCatalogFiles(KStringArray& out) const
{
    KString folder = GetCatalogFolder();
    if (folder.IsEmpty())
        return;
    FindFiles(folder, GetCatalogFileMask(), &out, FIND_FILES | FIND_FULL_PATHS);
    SortCatalogFileNames(out);
}

int CDirInfo::HasCatalogFiles() const
{
    KString folder = GetCatalogFolder();
    if (folder.IsEmpty())
        return 0;
    CFileSearcher searcher;
    CFoundFileInfo entry;
    return searcher.FindFirst(folder, GetCatalogFileMask(), FIND_FILES, &entry) ? 1 : 0;
}

void CDirInfo::DeleteCatalogs() const
{
    KStringArray files;
    ListCatalogFiles(files);
    for (int i = 0; i < files.GetSize(); ++i)
        RemoveFile(files[i]);
    KString labels = GetLabelsFilePath();
    if (!labels.IsEmpty())
        RemoveFile(labels);
}

int CDirInfo::GetCatalogTimes(CDynamicMemoryBlock& times) const
{
    times.Free();
    if (!m_StorageInfo.HasStorageType()) {
        int64_t now = GetTime64();
        times.Append(&now, sizeof(now));
        return 1;
    }
    KStringArray files;
    ListCatalogFiles(files);
    std::set<int64_t> seen;
    for (int i = 0; i < files.GetSize(); ++i) {
        int64_t t = GetCatalogFileTime(GetFileNamePart(files[i]));
        if (t == 0 || !seen.insert(t).second)
            continue;
        times.Append(&t, sizeof(t));
    }
    return (int)(times.GetSize() / sizeof(int64_t));
}

const char* const g_SetIdentityKey = "setIdentity";

namespace {

const char kIdentityFile[] = "identity.dat";
const int kIdentityLength = 32;

bool IsIdentityText(const KString& text)
{
    if (text.GetLength() != kIdentityLength)
        return false;
    for (int i = 0; i < text.GetLength(); ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace

KString CDirInfo::GetSetIdentity(int create) const
{
    // Looked at without making the catalog folder: a set that never ran has
    // none.
    if (!IsSafeSetName(Desc))
        return KString();
    KString path = GetCatalogsRootFolder() + "/" + Desc + "/" + kIdentityFile;
    KString text;
    FILE* file = fopen(path, "re");
    if (file) {
        char line[80] = "";
        if (fgets(line, sizeof line, file))
            text = line;
        fclose(file);
        text.RemoveTrailingChar('\n');
        if (IsIdentityText(text))
            return text;
        text.Empty();
    }
    if (!create || GetCatalogFilePath(kIdentityFile) != path)
        return text;
    unsigned char bytes[kIdentityLength / 2];
    if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes)
        return text;
    for (unsigned char b : bytes) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    CSafeFileWriter writer;
    if (!writer.Open(path) || !writer.WriteText(text + "\n") || !writer.Commit())
        return KString();
    return text;
}

KString ReadDefinitionFileValue(const char* path, const char* key)
{
    KString value;
    if (!path || !key || !FileExists(path))
        return value;
    // A stored copy is compressed; an exported one may be plain text.
    KString plain = MakeTempFileName(nullptr);
    const char* readPath = DecompressFile(path, plain, nullptr) ? plain.GetText() : path;
    FILE* file = fopen(readPath, "re");
    if (file) {
        const size_t keyLength = strlen(key);
        char line[4096];
        while (fgets(line, sizeof line, file)) {
            if (strncmp(line, key, keyLength) == 0 && line[keyLength] == '=') {
                value = line + keyLength + 1;
                value.RemoveTrailingChar('\n');
                value.RemoveTrailingChar('\r');
                break;
            }
        }
        fclose(file);
    }
    RemoveFile(plain);
    return value;
}
