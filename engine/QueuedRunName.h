// A run whose volumes wait in the send queue under a name that another run
// took on the storage meanwhile (two computers that chose the same free
// minute of one server at the same moment, and this one lost): its waiting
// volumes are given the first free name after it, with their kept catalogs
// naming it, before they are sent again. Otherwise every later run would
// meet the taken name again and the volumes would never leave the queue.
//
// Called by the thread that runs the set, with the set's storage open.
#pragma once

#include <set>
#include <string>

#include "foundation/KString.h"

class CDirInfo;

// When the storage holds the catalog name of the queued archive volume
// storageName (queued at localPath) as another run's (IsStoredNameTaken),
// renames that run's queued volumes: the run takes the minute after the
// newest run the set holds (on the storage or known here), each kept
// catalog is made the catalog of the volume's new name, the queue records
// and the journal of unfinished runs follow, and the log says so (4671).
// Runs already in renamed are left alone (one try a walk); the run is added
// to it. 1 when renamed; 0 when nothing was to do or the rename failed (the
// volumes keep their name then, and the store refuses it as before). A new
// name that the storage could not claim (a full or read-only folder) is
// logged as an error (4638).
int RenameQueuedRunIfTaken(CDirInfo& set, const char* localPath, const char* storageName,
                           std::set<std::string>& renamed);
