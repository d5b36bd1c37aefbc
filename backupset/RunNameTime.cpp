// A run's name and the minute it stands for.
#include "backupset/RunNameTime.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <utility>
#include <vector>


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

namespace {

// The name time of the minute YYYYMMDDhhmm; NO_NAME_TIME when its fields are
// no date and time.
int64_t GetMinuteNameTime(uint64_t minute)
{
    struct tm fields;
    memset(&fields, 0, sizeof(fields));
    fields.tm_min = (int)(minute % 100);
    fields.tm_hour = (int)(minute / 100 % 100);
    fields.tm_mday = (int)(minute / 10000 % 100);
    fields.tm_mon = (int)(minute / 1000000 % 100) - 1;
    fields.tm_year = (int)(minute / 100000000) - 1900;
    struct tm asked = fields;
    time_t t = timegm(&fields);
    // timegm carries a field that is out of its range into the next one: a
    // 30 February would be 2 March, the point of another name.
    if (fields.tm_min != asked.tm_min || fields.tm_hour != asked.tm_hour || fields.tm_mday != asked.tm_mday ||
        fields.tm_mon != asked.tm_mon || fields.tm_year != asked.tm_year)
        return NO_NAME_TIME;
    return (int64_t)t;
}

}  // namespace

int64_t GetNameTime(const char* name)
{
    uint64_t stamp = ParseCatalogStamp(name);
    if (stamp == 0)
        return NO_NAME_TIME;
    return GetMinuteNameTime(stamp / 10000000ull);
}

int64_t GetRunNameTime(const char* run)
{
    // "_YYYYMMDD_hhmm.zip" at the end.
    const size_t length = run ? strlen(run) : 0;
    if (length < 18 || strcasecmp(run + length - 4, ".zip") != 0)
        return NO_NAME_TIME;
    const size_t start = length - 18;
    uint64_t date = 0, time = 0;
    if (run[start] != '_' || !ReadDigits(run, (int)start + 1, 8, &date) || run[start + 9] != '_' ||
        !ReadDigits(run, (int)start + 10, 4, &time))
        return NO_NAME_TIME;
    return GetMinuteNameTime(date * 10000 + time);
}

int64_t GetClockNameTime(int64_t t)
{
    time_t clock = (time_t)t;
    struct tm local;
    if (!localtime_r(&clock, &local))
        return t;
    return (int64_t)timegm(&local);
}

KString FormatRunName(const char* base, int64_t nameTime)
{
    time_t t = (time_t)nameTime;
    struct tm fields;
    KString name;
    if (nameTime != NO_NAME_TIME && gmtime_r(&t, &fields) && fields.tm_year + 1900 >= 0 &&
        fields.tm_year + 1900 <= 9999)
        name.Format("%s_%04d%02d%02d_%02d%02d.zip", base ? base : "", fields.tm_year + 1900, fields.tm_mon + 1,
                    fields.tm_mday, fields.tm_hour, fields.tm_min);
    return name;
}

KString FormatNameTimeText(int64_t nameTime)
{
    time_t t = (time_t)nameTime;
    struct tm fields;
    char text[64];
    if (nameTime == NO_NAME_TIME || !gmtime_r(&t, &fields) || fields.tm_year + 1900 < 0 ||
        fields.tm_year + 1900 > 9999 || !asctime_r(&fields, text))
        return KString("?");
    KString shown;
    shown.Format("%.24s", text);
    return shown;
}

int64_t GetFirstClockTimeOfName(int64_t nameTime)
{
    // A zone's clock runs at most 14 hours ahead of UTC and 12 behind: the
    // clock shows an earlier minute 15 hours before nameTime taken as UTC,
    // and nameTime or a later one 13 hours after it. A step of a minute
    // finds the first moment, whatever the clock skipped or repeated in
    // between (zones change their offsets on whole minutes).
    const int64_t last = nameTime + 13 * 3600;
    int64_t t = nameTime - 15 * 3600;
    t -= ((t % 60) + 60) % 60;
    for (; t < last; t += 60) {
        if (GetClockNameTime(t) >= nameTime)
            return t;
    }
    return last;
}
