// What runs that ended abruptly (killed, a power cut) leave behind, removed
// by the next backup run of the user: private temporary folders of dead
// processes, half-written local archives of the set, and files in the send
// queue folder that no queue record names (volumes of a run that never got
// as far as queueing them).
//
// The queue folder is shared by every set of the user, and a running backup
// writes its volume there before it queues it: queue files are only judged
// while no other backup run of the user is alive, which every backup run
// shows by a shared flock on "locks/backup-runs.lock" in the data folder,
// held from its first run to the end of the process.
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
