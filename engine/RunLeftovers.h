// What runs that ended abruptly (killed, a power cut) leave behind, removed
// by the next backup run of the user: private temporary folders of dead
// processes, half-written local archives of the set, and files in the send
// queue folder that no queue record names (volumes of a run that never got
// as far as queueing them, and catalogs kept for volumes no longer queued).
//
// The queue folder is shared by every set of the user, and a running backup
// writes its volume there before it queues it: queue files are only judged
// while no other backup run of the user is alive, which every backup run
// shows by a shared flock on "locks/backup-runs.lock" in the data folder,
// held from its first run to the end of the process.
//
// A run killed while the disk storage copied a file into its folder leaves
// the partial copy there (up to a whole volume, on the user's backup disk).
// The storage copies under a name of the set's own, "<set name>.<tag>.
// <6 characters>.dvtmp" (the tag is the start of the set's identity, so a
// set of the same name of another user or computer, storing into the same
// folder, makes other names), and holds an flock on the copy until it is in
// place or gone. The next run of the set removes the copies of that shape
// that no process holds a lock on; a copy being written stays. Older
// versions made "dv_store_<6 characters>", a name of no set: such a copy is
// removed only when its bytes prove it part of a file this set still has
// queued, which no other set and no other process can be writing while
// this run holds the set.
//
// A run claims its name on the disk storage before it stores anything
// there (engine/storage/StorageDisk.h) with a small file "." + run name +
// ".claim" in the folder, which the run removes when it closes the
// storage. A killed run leaves it: the next run of the set removes the
// claims that record the set's identity.
//
// Called by the thread that runs the set, after the set was registered as
// running (so no other run of the same set exists anywhere).
#pragma once

#include "foundation/KString.h"

class CDirInfo;

// Removes the leftovers; returns how many files and folders went.
int RemoveRunLeftovers(CDirInfo& set);

// The name a run builds the set's new local archive under, beside the
// archive at archivePath: "<archive name>.<6 characters>.tmp", created
// empty (mode 0600) so the name is this run's. Empty when it cannot be made.
KString MakeLocalArchiveTempPath(const char* archivePath);

// Makes the file the disk storage copies into in folder (its path with a
// trailing '/') before renaming it into place, for set (null: a storage
// without a set), as described above: created exclusively (mode 0600) and
// locked. Returns the descriptor that holds the lock, which the caller keeps
// open until the file is renamed or removed, and the file's path in path;
// -1 with errno when it cannot be made.
int OpenStorageTempFile(const CDirInfo* set, const char* folder, KString* path);

// The claim of the run name run ("<set>_YYYYMMDD_hhmm.zip") in the disk
// storage folder folder (with a trailing '/'): hidden, and of no shape that
// a listing of a set's stored files takes in, so a restore, a catalog
// download and earlier versions pass it by.
KString GetRunNameClaimPath(const char* folder, const char* run);
// The set identity the claim at path records; empty when it records none,
// is still being written or cannot be read.
KString ReadRunNameClaimIdentity(const char* path);
