// A queued run whose name another run took on the storage is sent under a
// free name.
#include "engine/QueuedRunName.h"

#include <cerrno>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/SetFolders.h"
#include "backupset/SmallDatabases.h"
#include "engine/CatalogFile.h"
#include "engine/RunName.h"
#include "engine/SendQueue.h"
#include "engine/SetLog.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

// One queued volume of the run: its local path and storage name.
struct CQueuedVolume {
    KString path;
    KString name;
};

// The queued volumes of the set whose run is run.
std::vector<CQueuedVolume> GetQueuedVolumesOfRun(const CDirInfo& set, const KString& run)
{
    std::vector<CQueuedVolume> volumes;
    CSendQueueDatabase queue;
    for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext()) {
        if (record->GetSize() < QUEUE_FIELD_COUNT || !set.IsSameSet(record->GetAt(QUEUE_FIELD_SET)))
            continue;
        const KString& name = record->GetAt(QUEUE_FIELD_TEXT1);
        if (CDirInfo::NeedsCatalog(name) && GetRunName(name) == run)
            volumes.push_back({record->GetAt(QUEUE_FIELD_PATH), name});
    }
    return volumes;
}

// The name the run takes in place of its own: the minute after the newest
// run held on the storage (where it is listed for names) or here, so that
// the set's points keep the order in which its runs were made, claimed on
// the storage. Empty when the run's own name carries no time, when no name
// is left, or when the claim failed: that is logged (4638), and the run's
// volumes stay queued under their name.
KString ChooseNameAfter(CDirInfo& set, CBackupStorage& storage, const KString& run)
{
    int64_t t = GetRunNameTime(run);
    if (t == NO_NAME_TIME)
        return KString();
    CHeldRunNames held;
    AddKnownRunNames(set, held);
    // A listing that fails leaves the names this machine knows: the store
    // still meets a name another run holds, and the next run tries again.
    if (storage.IsListedForRunNames())
        AddStoredRunNames(storage, held);
    // The run's own name is held (another run holds it on the storage), so
    // the choice is a later minute; a name another run claimed on the
    // storage meanwhile is held too.
    AddHeldRunOf(run, held);
    KString base;
    GetFileBaseName(base, set.ArxFileName);
    ERunTimeChoice how = RUN_TIME_OWN;
    int64_t chosen = t;
    const int claimed = ClaimFreeRunTime(&storage, base, t, held, &how, nullptr, &chosen);
    const int reason = errno;
    KString name = FormatRunName(base, chosen);
    if (claimed < 0) {
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_BACKUP_QUEUED_RUN_NOT_RENAMED), run.GetText(), name.GetText(),
                    GetErrorText(reason).GetText());
        set.WriteLog(LOG_TAG_ERROR, text);
    }
    if (claimed <= 0 || how == RUN_TIME_OWN)
        return KString();
    return name;
}

}  // namespace

int RenameQueuedRunIfTaken(CDirInfo& set, const char* localPath, const char* storageName,
                           std::set<std::string>& renamed)
{
    CBackupStorage* storage = set.m_StorageInfo.GetStorage();
    const KString kept = GetQueuedCatalogPath(localPath);
    const KString run = GetRunName(storageName);
    if (!storage || !CDirInfo::NeedsCatalog(storageName) || kept.IsEmpty() || !FileExists(kept) || run.IsEmpty() ||
        renamed.count(run.GetText()))
        return 0;
    // The catalog goes to the storage before any piece of its volume: its
    // name decides whether the volume can still go under its own.
    if (!storage->IsStoredNameTaken(kept, KString(storageName) + ".cat"))
        return 0;
    renamed.insert(run.GetText());
    const KString newRun = ChooseNameAfter(set, *storage, run);
    if (newRun.IsEmpty())
        return 0;
    // Every kept catalog first, then every record in one save, so that the
    // run's volumes never go under two names. A catalog that cannot be made
    // over puts the ones made before it back: the run keeps its name, and
    // the store refuses it as before. A stop after the catalogs leaves
    // records whose catalogs name the new run: the name is still taken at
    // the next run, which makes them over once more.
    std::vector<CQueuedVolume> volumes = GetQueuedVolumesOfRun(set, run);
    KStringArray paths, names;
    for (const CQueuedVolume& volume : volumes) {
        KString name = newRun + volume.name.Mid(run.GetLength());
        KString catalog = GetQueuedCatalogPath(volume.path);
        if (catalog.IsEmpty() || !FileExists(catalog) || !RenameCatalogArchive(catalog, name)) {
            for (int i = 0; i < paths.GetSize(); ++i)
                RenameCatalogArchive(GetQueuedCatalogPath(paths[i]), volumes[(size_t)i].name);
            return 0;
        }
        paths.Add(volume.path);
        names.Add(name);
    }
    CSendQueueDatabase queue;
    if (queue.RenameFiles(paths, names) != 1) {
        for (int i = 0; i < paths.GetSize(); ++i)
            RenameCatalogArchive(GetQueuedCatalogPath(paths[i]), volumes[(size_t)i].name);
        return 0;
    }
    CRunJournal journal;
    if (journal.Load(set)) {
        journal.RenameRun(run, newRun);
        journal.Save(set);
    }
    KString text;
    text.Format(CVXConfDatabase::GetText(TXT_BACKUP_QUEUED_RUN_RENAMED), run.GetText(), newRun.GetText());
    set.WriteLog(LOG_TAG_ARCHIVE_NAME, text);
    return 1;
}
