// File selection: walks a backup set's include entries and fills the list of
// files to back up (engine/FilesToBackup.h). A full run takes every file that
// passes the masks and exclusions; an incremental run only the files whose
// modification time, size, type, permissions or owner differ from the newest
// version in the set's catalogs (HasNewModeOrOwner), and it collects the
// files deleted since then. The selected paths also go into the run's file
// list (the $(FilesList) macro of user commands).
//
// The CDirInfo steps of the walk (SetupExclusions, IsExcluded, ScanEntry,
// ScanFolderFiles, AddFileIfWanted, IsChangedSinceBackup, AddFileToBackup,
// MarkDeletedFiles) are declared in backupset/DirInfo.h and defined in
// FileSelection.cpp. Called on the thread that runs the set: the backup
// driver and the front end's listing commands.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

#include <sys/stat.h>

class CDirInfo;
class CFilesToBackupArray;
struct CBackedFileVersionInfo;

// Marks kept in CBackedUpFileInfo::mark while a selection runs.
enum : unsigned char {
    BACKED_MARK_SEEN = 1,            // the file was met by this selection
    BACKED_MARK_NOT_APPLICABLE = 2,  // the file takes no part in this run
};

// One include or exclusion entry of a set, split into its parts.
struct CIncludeEntry {
    KString path;            // as written (not yet normalised)
    KString masks;           // empty unless the entry has two or three fields
    KString exclusionMasks;  // empty unless the entry has three fields
    int fieldCount = 0;      // 1 to 3
    int recursive = 1;       // 0 when the entry begins with a digit other than '1' and a blank
};

// Parses "[digit ]path[&masks&exclusionMasks]". An entry of more than three
// '&'-separated fields has the surplus joined back onto the path, so a path
// may itself hold '&'.
void ParseIncludeEntry(const char* text, CIncludeEntry& out);

// Appends the parts of text separated by any of separators to out, leaving
// out empty parts and parts already in out. Returns out's size.
int SplitAppendUnique(const char* text, const char* separators, KStringArray& out);

// Replaces, from the last element to the first, each element that names a
// file type of "filetype.dat" by that type's masks.
void ExpandFileTypeMasks(KStringArray& masks);

// Turns a masks text ("*.txt|Documents;*.c") into the final list of masks:
// file-type names expanded, split at '|' and ';', without doubles. When more
// than one mask remains and "*.*" is among them, "*.*" alone stays.
void CollectFileTypeMasks(const char* masksText, KStringArray& out);

// The root of a set in the tree of backed-up files: always "/".
KString GetBackedFilesRootPath(const CDirInfo* set);

// 1 when the file of status st has other permission bits (or another owner)
// than its newest version (newest) records: an incremental run stores it
// again. A version that records no mode or owner is not compared by it.
int HasNewModeOrOwner(const CBackedFileVersionInfo& newest, const struct stat& st);

// Fills files with the files of a full (type 0) or incremental (type 1) run.
// 1 when the walk ended, 0 when it was stopped (cancel, or the catalogs of an
// incremental run could not be brought up to date).
int SelectFilesToBackup(CDirInfo* set, CFilesToBackupArray& files, int type);
