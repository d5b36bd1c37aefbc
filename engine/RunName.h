// The name a backup run gives its archive on the storage: the minute the
// run's clock shows ("<set>_YYYYMMDD_hhmm.zip"), or, where that name is
// held or sorts before a run the set already holds, the first minute after
// the newest such run.
//
// The names give the order of a set's points: catalogs are read, and points
// are put together, by name (backupset/RunNameTime.h). So a run's name
// never sorts before a run made earlier, whatever the clock did in between
// (the repeated hour at the end of summer time, another time zone, a clock
// set back or corrected after it ran ahead). Times here are name times: the
// clock is turned into one (GetClockNameTime) before it meets names.
//
// A name on the storage belongs to one run. A name is held when the storage
// lists any file of that run (volumes, catalogs, parts, encrypted pieces,
// upload leftovers; in the set's folder, and for a full run in the dated
// folders of earlier full runs too: an incremental run on an FTP server
// does not list those, whose runs all sort before the full run that moved
// them), whoever wrote it, or when this machine knows a run of that name
// (a catalog in the set's catalog folder, a volume in the send queue, the
// journal of unfinished runs). Held names come up when the clock repeats an
// hour (the end of summer time), when another computer stores a set of the
// same name in the same minute, or when two runs start within a minute.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "backupset/RunNameTime.h"
#include "foundation/KString.h"

class CBackupStorage;
class CDirInfo;

// The runs of held names, lower case, as GetRunOfStoredName gives them.
typedef std::set<std::string> CHeldRunNames;

// Adds the runs this machine knows of the set.
void AddKnownRunNames(const CDirInfo& set, CHeldRunNames& held);
// Adds the runs of every file the storage holds, as its listing for names
// shows them (CBackupStorage::FindFirstForRunNames). 1, or 0 when the
// storage could not be listed.
int AddStoredRunNames(CBackupStorage& storage, CHeldRunNames& held);

// The newest of the held runs of the set whose archive base name is base,
// as FormatRunName names it (lower case); empty when none is held.
std::string GetNewestHeldRun(const char* base, const CHeldRunNames& held);

// How a run's time was chosen (ChooseRunTime).
enum ERunTimeChoice {
    RUN_TIME_OWN,         // the run's own minute
    RUN_TIME_TAKEN,       // its own minute's name is held: a later one
    RUN_TIME_AFTER_NEWER  // its own minute sorts before a held run: after it
};

// The name time whose minute names a run whose own minute is that of the
// name time t: t when its name is held by no run and sorts after every held
// run of the set; otherwise the minute after the newest held run. *newest
// (may be null) is set to that run, lower case. A name is always found; t
// itself only when no later name can be written (a held name of the year
// 9999).
int64_t ChooseRunTime(const char* base, int64_t t, const CHeldRunNames& held, ERunTimeChoice* how,
                      std::string* newest);
