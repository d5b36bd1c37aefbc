// "shared_tape_units.dat": the network tape server's settings, lines of
// "<key>=<value>": "ShareTapePort" gives the TCP port, every other line
// shares one tape unit (its name as the SCSI unit list reports it) with its
// password. The file holds passwords, so it is read only when others have
// no access to it.
//
// Any thread; the file is read anew at every call.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

// Where the file is looked for: the per-user data folder, then the
// program's folder. The first that exists; the data folder's path when
// neither does.
KString GetSharedTapeUnitsPath();

// read 1: reads the file; the port is set when the file names one (left
// unchanged otherwise), names and passwords (each may be null) get the
// units in file order. read 0: writes the file anew (mode 0600) with the
// port (when not null) and the units (only when both lists are given and
// have the same length). 1 when the file could be read or written, 0 when
// not (also when others may read it: then errors, when given, says why).
int ReadWriteSharedTapeUnits(KStringArray* names, KStringArray* passwords, unsigned* port, int read,
                             KStringArray* errors = nullptr);
