// CEngineRunData: the part of a backup set's run state whose types belong to
// the engine (the backed-up files list, the selected files, the deleted
// names, the ownership manager of the run, the version-history drop list).
// It hangs on the set as CDirInfo::m_pEngineRunData; the set deletes it, and
// CDirInfo::ResetRunState lets it clear its run part through
// OnResetRunState.
//
// Every engine step reaches it through GetEngineRunData(set). The run's own
// thread made it (the backup and restore drivers call GetEngineRunData before
// they start any worker); sender threads only read what the run left there.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/CatalogReader.h"
#include "engine/FilesToBackup.h"
#include "foundation/FileSearcher.h"
#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/StringSearcher.h"
#include "foundation/TreeOpener.h"

class CFileSecurityManager;

// One session (an archive of an earlier run on the storage) that the version
// history wants to drop, with the paths that must be stored again in this run
// before it may go.
class CVersionHistorySession {
public:
    KString archiveName;
    KStringArray paths;
};

// Values of the deleted-names set: the name form that is written as the
// deletion entry, and the second form that only serves lookups.
enum : intptr_t {
    DELETED_NAME_ENTRY = 1,
    DELETED_NAME_ALIAS = 2,
};

class CEngineRunData : public CDirInfoRunData {
public:
    CEngineRunData();
    ~CEngineRunData() override;

    // Empties the drop list, the deleted names and the selection, and
    // deletes the ownership manager; the backed-up files list is reset.
    void OnResetRunState(CDirInfo& set) override;

    // Every version of every file the set has backed up (catalogs).
    CBackedFilesList backedFiles;
    // The files selected for this run.
    CFilesToBackupArray files;
    // The array the running selection fills (files, or the array of a
    // listing command); null outside a selection.
    CFilesToBackupArray* selection;
    // Paths of files deleted since the last run (case-sensitive). Each path
    // is added as a copy twice: as recorded (value DELETED_NAME_ENTRY) and
    // without its leading '/' (DELETED_NAME_ALIAS).
    CQuickStringSearcher deletedNames;
    // Ownership records of the files stored in this run; owned, null for a
    // set without storage.
    CFileSecurityManager* securityManager;
    // Sessions the version history drops after this run.
    ClassLinkList2<CVersionHistorySession> dropList;
    // Unchanged files with several links met by the running selection.
    std::vector<CFoundFileInfo> unchangedLinks;
    // When the set's last run began storing files (the time of the set
    // definition its local archive begins with); 0 when not known.
    int64_t lastRunStart = 0;
    // The index in backedFiles of the file the running selection met last;
    // -1 when none yet.
    int64_t lastKnownFile = -1;
    // Why the archive run failed, when a file operation of it did: the
    // path and the system's reason. Empty otherwise.
    KString archiveFailure;
    // Lines of the run's file list (CDirInfo::m_FileListFd) not written yet:
    // the selection writes them in large pieces, not a write per file.
    std::string fileListPending;
    // A write of the file list failed (reported once; nothing more is
    // written).
    bool fileListFailed = false;
    // A file or folder of the selection could not be read or stored in this
    // run: a full run then does not stand for the whole set, and its
    // catalogs say nothing of files being gone.
    std::atomic<bool> filesLeftOut{false};
    // The folders of the set's include entries, each ending in '/': the
    // trees the run reads, below which no link is followed.
    std::vector<std::string> treeRoots;
    // Opens the selection's entries below those roots, on the thread that
    // runs the set (the walk, then the archive writer).
    CTreeOpener tree;
    // The entries the exclusion paths of the walk name (device, inode),
    // found as a shell resolves those paths (links above the named entry
    // followed, the entry itself not): an entry is left out whatever
    // spelling of its path the walk meets it by.
    std::set<std::pair<uint64_t, uint64_t>> excludedEntries;
};

// The set's engine run data, made on first use.
CEngineRunData& GetEngineRunData(CDirInfo& set);
// Empties the set's backed-up files list and attaches the set to it.
void ResetBackedFilesList(CDirInfo& set);
// Adds path to the deleted names as described above.
void AddDeletedName(CQuickStringSearcher& deletedNames, const char* path);
