// Version-history pruning: keeps at most L versions of each file on a
// storage that keeps every session's archives.
//
// A session is an archive of an earlier run (as named in the set's catalogs).
// Before the file walk of an incremental run, CDirInfo::PrepareVersionHistory
// picks the sessions that hold only versions older than the newest L of some
// file (the drop list) and touches every file that still has a version in
// such a session, so that the run stores it again. After the run,
// CDirInfo::PruneVersionHistory deletes a dropped session's files from the
// storage only when the run had neither error nor warning and every file
// touched for that session was stored again; anything less keeps the session.
// In patch mode the length is 0 and nothing is dropped: a delta needs its
// base.
//
// The CDirInfo operations are declared in backupset/DirInfo.h; the drop list
// lives in the set's engine run data (engine/EngineRunData.h). Both run on the
// thread that runs the set.
#pragma once

#include <sys/stat.h>

#include "foundation/KString.h"

// Sets the modification time of path one second later, the access time
// unchanged (a symbolic link itself, not its target), so that the next
// selection counts the file as changed. 1, or 0 when the file cannot be
// examined or its times not set.
int TouchFile(const char* path);

// 1 when a storage file of this name belongs to the session archiveName: the
// name equals it, or begins with it followed by '.' (its volumes, catalogs,
// parts and encrypted copies). Compared case-sensitively, as file names are.
int IsSessionFileName(const char* name, const char* archiveName);
