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

// The run of the stored name name (any file of a run, a run name itself) as
// the held names keep it: lower case; empty for a name of no run.
std::string GetHeldRunKey(const char* name);
// Adds the run of the stored name name to held (nothing for a name of no
// run).
void AddHeldRunOf(const char* name, CHeldRunNames& held);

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

// Chooses the name time of a new run whose own minute is that of t, as
// ChooseRunTime does, and claims its name on storage
// (CBackupStorage::ClaimRunName, fresh): a name another run claimed first
// is added to held and the next free one is chosen. storage may be null
// (nothing is claimed). *chosen, *how and *newest (may be null) are those of
// the last name tried.
// 1: the name of *chosen is claimed (or there is no name to claim: the
//    minute of t cannot be written);
// 0: no name is left to try (every one up to the year 9999 was lost);
// -1: the claim of the name of *chosen could not be made (errno: the
//    storage's reason, a full or read-only folder); no later name is
//    tried, as a later claim would fail alike.
int ClaimFreeRunTime(CBackupStorage* storage, const char* base, int64_t t, CHeldRunNames& held,
                     ERunTimeChoice* how, std::string* newest, int64_t* chosen);
