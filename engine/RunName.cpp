// The name a backup run gives its archive on the storage.
#include "engine/RunName.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/SetFolders.h"
#include "backupset/SmallDatabases.h"
#include "backupset/StorageDescription.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/Clock.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"

namespace {

// The run of a stored name as the held names keep it (lower case); empty for
// a name of no run.
std::string GetRunKey(const char* name)
{
    KString run = GetRunOfStoredName(GetFileNamePart(name ? name : ""));
    std::string text(run.GetText(), (size_t)run.GetLength());
    for (char& c : text)
        c = (char)std::tolower((unsigned char)c);
    return text;
}

void AddRunOf(const char* name, CHeldRunNames& held)
{
    std::string key = GetRunKey(name);
    if (!key.empty())
        held.insert(key);
}

}  // namespace

KString FormatRunName(const char* base, int64_t t)
{
    KString name;
    struct tm* tm = LocalTime64(t);
    if (tm)
        name.Format("%s_%04d%02d%02d_%02d%02d.zip", base ? base : "", tm->tm_year + 1900, tm->tm_mon + 1,
                    tm->tm_mday, tm->tm_hour, tm->tm_min);
    return name;
}

void AddKnownRunNames(const CDirInfo& set, CHeldRunNames& held)
{
    // The catalogs this set keeps (a full run forgets those of the runs
    // before it here; the storage still lists them).
    KString folder = set.GetCatalogFolder();
    if (!folder.IsEmpty()) {
        KStringArray found;
        FindFiles(folder, "*.cat", &found, FIND_FILES | FIND_CLEAR_OUTPUT);
        for (int i = 0; i < found.GetSize(); ++i)
            AddRunOf(found[i], held);
    }
    // Volumes still waiting to be sent: their names are taken although the
    // storage does not show them yet.
    CSendQueueDatabase queue;
    for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext()) {
        if (record->GetSize() >= QUEUE_FIELD_COUNT && set.IsSameSet(record->GetAt(QUEUE_FIELD_SET)))
            AddRunOf(record->GetAt(QUEUE_FIELD_TEXT1), held);
    }
    // Runs that did not finish may have left pieces this machine cannot see
    // (a storage that is not listed).
    CRunJournal journal;
    journal.Load(set);
    for (const std::string& run : journal.GetRuns())
        AddRunOf(run.c_str(), held);
}

int AddStoredRunNames(CBackupStorage& storage, CHeldRunNames& held)
{
    if (!storage.FindFirstForRunNames())
        return 0;
    CDiskFileInfo file;
    while (storage.FindNext(file, nullptr, nullptr))
        AddRunOf(file.m_Name, held);
    return 1;
}

std::string GetNewestHeldRun(const char* base, const CHeldRunNames& held)
{
    std::string lowerBase(base ? base : "");
    for (char& c : lowerBase)
        c = (char)std::tolower((unsigned char)c);
    // A run of the set is "<base>_YYYYMMDD_hhmm.zip": of one length and one
    // prefix, so that the greatest key is the latest stamp.
    std::string newest;
    for (const std::string& key : held) {
        if (key.size() == lowerBase.size() + 18 && IsSetStorageFileName(lowerBase.c_str(), key.c_str()) &&
            key > newest)
            newest = key;
    }
    return newest;
}

int64_t GetRunNameMinute(const char* name)
{
    uint64_t stamp = ParseCatalogStamp((GetRunKey(name) + ".z0").c_str()) / 10000000ull;
    if (stamp == 0)
        return -1;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_min = (int)(stamp % 100);
    tm.tm_hour = (int)(stamp / 100 % 100);
    tm.tm_mday = (int)(stamp / 10000 % 100);
    tm.tm_mon = (int)(stamp / 1000000 % 100) - 1;
    tm.tm_year = (int)(stamp / 100000000) - 1900;
    return (int64_t)timegm(&tm) / 60;
}

namespace {

// The name of the minute (GetRunNameMinute) for the set base name base.
KString FormatNameMinute(const char* base, int64_t minute)
{
    time_t t = (time_t)(minute * 60);
    struct tm tm;
    KString name;
    if (gmtime_r(&t, &tm) && tm.tm_year + 1900 <= 9999)
        name.Format("%s_%04d%02d%02d_%02d%02d.zip", base ? base : "", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min);
    return name;
}

// A day and a half of minutes: longer than any step a time zone's clock
// skips, so that a name this clock can show is always among them.
const int kSkippedMinutesMax = 36 * 60;

}  // namespace

int64_t ChooseRunTime(const char* base, int64_t t, const CHeldRunNames& held, ERunTimeChoice* how,
                      std::string* newest)
{
    *how = RUN_TIME_OWN;
    const std::string own = GetRunKey(FormatRunName(base, t));
    const std::string last = GetNewestHeldRun(base, held);
    if (newest)
        *newest = last;
    // Every held run of the set sorts at or before last.
    if (own.empty() || last.empty() || own > last)
        return t;
    *how = held.count(own) ? RUN_TIME_TAKEN : RUN_TIME_AFTER_NEWER;
    const int64_t after = GetRunNameMinute(last.c_str());
    for (int step = 1; after >= 0 && step <= kSkippedMinutesMax; ++step) {
        KString name = FormatNameMinute(base, after + step);
        if (name.IsEmpty())
            break;
        // A minute this clock never shows (skipped when summer time began
        // here) would read as another minute's time: passed over.
        int64_t at = GetCatalogFileTime(name + ".z000.cat");
        if (at != 0 && GetRunKey(FormatRunName(base, at)) == GetRunKey(name))
            return at;
    }
    // No later name can be written: the first free minute from t on (the
    // held names are finite).
    *how = RUN_TIME_TAKEN;
    for (int64_t at = t;; at += 60) {
        std::string key = GetRunKey(FormatRunName(base, at));
        if (key.empty() || !held.count(key))
            return at;
    }
}
