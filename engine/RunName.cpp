// The name a backup run gives its archive on the storage.
#include "engine/RunName.h"

#include <cctype>

#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/SetFolders.h"
#include "backupset/SmallDatabases.h"
#include "backupset/StorageDescription.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"

std::string GetHeldRunKey(const char* name)
{
    KString run = GetRunOfStoredName(GetFileNamePart(name ? name : ""));
    std::string text(run.GetText(), (size_t)run.GetLength());
    for (char& c : text)
        c = (char)std::tolower((unsigned char)c);
    return text;
}

void AddHeldRunOf(const char* name, CHeldRunNames& held)
{
    std::string key = GetHeldRunKey(name);
    if (!key.empty())
        held.insert(key);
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
            AddHeldRunOf(found[i], held);
    }
    // Volumes still waiting to be sent: their names are taken although the
    // storage does not show them yet.
    CSendQueueDatabase queue;
    for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext()) {
        if (record->GetSize() >= QUEUE_FIELD_COUNT && set.IsSameSet(record->GetAt(QUEUE_FIELD_SET)))
            AddHeldRunOf(record->GetAt(QUEUE_FIELD_TEXT1), held);
    }
    // Runs that did not finish may have left pieces this machine cannot see
    // (a storage that is not listed).
    CRunJournal journal;
    journal.Load(set);
    for (const std::string& run : journal.GetRuns())
        AddHeldRunOf(run.c_str(), held);
}

int AddStoredRunNames(CBackupStorage& storage, CHeldRunNames& held)
{
    if (!storage.FindFirstForRunNames())
        return 0;
    CDiskFileInfo file;
    while (storage.FindNext(file, nullptr, nullptr))
        AddHeldRunOf(file.m_Name, held);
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

int64_t ChooseRunTime(const char* base, int64_t t, const CHeldRunNames& held, ERunTimeChoice* how,
                      std::string* newest)
{
    *how = RUN_TIME_OWN;
    const std::string own = GetHeldRunKey(FormatRunName(base, t));
    const std::string last = GetNewestHeldRun(base, held);
    if (newest)
        *newest = last;
    // Every held run of the set sorts at or before last.
    if (own.empty() || last.empty() || own > last)
        return t;
    *how = held.count(own) ? RUN_TIME_TAKEN : RUN_TIME_AFTER_NEWER;
    // The minute after it: no held run sorts after last, and a name is a
    // label, so that every minute can be written (one this computer's clock
    // skips or repeats as well).
    const int64_t after = GetRunNameTime(last.c_str());
    if (after != NO_NAME_TIME && !FormatRunName(base, after + 60).IsEmpty())
        return after + 60;
    // No later name can be written: the first free minute from t on (the
    // held names are finite).
    *how = RUN_TIME_TAKEN;
    for (int64_t at = t;; at += 60) {
        std::string key = GetHeldRunKey(FormatRunName(base, at));
        if (key.empty() || !held.count(key))
            return at;
    }
}

int ClaimFreeRunTime(CBackupStorage* storage, const char* base, int64_t t, CHeldRunNames& held,
                     ERunTimeChoice* how, std::string* newest, int64_t* chosen)
{
    for (int tries = 0;; ++tries) {
        *chosen = ChooseRunTime(base, t, held, how, newest);
        const KString name = FormatRunName(base, *chosen);
        const std::string key = GetHeldRunKey(name);
        // A name lost is held from then on, so that each try is another
        // name; past the year 9999 none can be written.
        if (key.empty() || held.count(key))
            return tries == 0 && key.empty() ? 1 : 0;
        const int claimed = storage ? storage->ClaimRunName(name, 1) : 1;
        if (claimed > 0)
            return 1;
        if (claimed < 0)
            return -1;
        held.insert(key);
    }
}
