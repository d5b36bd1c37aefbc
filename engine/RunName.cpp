// The name a backup run gives its archive on the storage.
#include "engine/RunName.h"

#include <cctype>
#include <cstring>

#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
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
    if (!storage.FindFirst(1))
        return 0;
    CDiskFileInfo file;
    while (storage.FindNext(file, nullptr, nullptr))
        AddRunOf(file.m_Name, held);
    return 1;
}

int IsStorageListedForRunNames(const CDirInfo& set)
{
    const CBackupStorageInfo& info = set.m_StorageInfo;
    if (info.storageType == STORAGE_FTP)
        return 1;
    return info.storageType == STORAGE_DISK && strncmp(info.cdFileName, "CD:", 3) != 0 ? 1 : 0;
}

int ChooseFreeRunTime(const char* base, int64_t t, const CHeldRunNames& held, int64_t* chosen)
{
    for (int minute = 0; minute <= kMaxRunNameMinutes; ++minute) {
        int64_t at = t + (int64_t)minute * 60;
        KString name = FormatRunName(base, at);
        if (name.IsEmpty())
            return 0;
        if (!held.count(GetRunKey(name))) {
            *chosen = at;
            return 1;
        }
    }
    return 0;
}
