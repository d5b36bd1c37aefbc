// A run's name and the minute it stands for.
//
// A run names its archive, catalogs and log after its minute:
//   <base>_YYYYMMDD_hhmm.zip.z<n>.cat     (catalog of volume n)
//   <base>_YYYYMMDD_hhmm.txt              (a log)
// The stamp is a label. Its fields are read as a minute of a calendar
// without time zones (as if they were UTC), never through the zone of the
// computer that reads them: every computer then puts a set's points in the
// same order, two names are one point only when their stamps are equal, and
// no name falls in a minute that is skipped or shown twice. A value of this
// calendar is a "name time" (seconds since 1970-01-01 00:00 of it).
//
// The computer's clock meets names in two places: a run's own name (the
// clock's local minute) and the newest point of a restore (now). There the
// clock is first turned into a name time (GetClockNameTime).
//
// Plain functions without state; any thread may call them.
#pragma once

#include <cstdint>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

// What GetNameTime gives for a name without a stamp: no name can give it.
const int64_t NO_NAME_TIME = INT64_MIN;

// 1 when name is one of the storage names of the set whose archive base name
// is base: base, '_', the run's stamp "YYYYMMDD_hhmm", then the end or a '.'
// and anything ("<base>_YYYYMMDD_hhmm.zip.z000.cat"). Several sets may share a
// storage folder, and a set's name may begin another's ("c1", "c10"): a
// listing by the mask "<base>*" finds the other set's names too.
int IsSetStorageFileName(const char* base, const char* name);

// The stamp of a catalog or log name: YYYYMMDDhhmm * 10000000 + n (the volume
// number; 0 for a ".txt" name); 0 when the name carries no such ending.
uint64_t ParseCatalogStamp(const char* name);

// Sorts names ascending by their stamps; names without a stamp come first.
// Names of equal stamps keep their order.
void SortCatalogFileNames(KStringArray& names);

// The name time of the stamp of a catalog or log name (seconds 0).
// NO_NAME_TIME when the name has no stamp or its fields are no date and time
// (a month 13, a 30 February, an hour 24, a minute 60).
int64_t GetNameTime(const char* name);
// The name time of the run name run ("<base>_YYYYMMDD_hhmm.zip", as
// GetRunName gives it; ".zip" in any case). NO_NAME_TIME when run is no
// run name or its fields are no date and time.
int64_t GetRunNameTime(const char* run);

// The name time of what this computer's clock shows at t (seconds since
// 1970 UTC) in its local zone, seconds kept.
int64_t GetClockNameTime(int64_t t);

// The archive name of the minute of nameTime for the set base name base:
// "<base>_YYYYMMDD_hhmm.zip". Empty when the year is not one of 0-9999.
KString FormatRunName(const char* base, int64_t nameTime);

// The fields of nameTime as a menu shows a point:
// "Sun Mar 28 02:30:00 2027" (24 characters). "?" when it cannot be shown.
KString FormatNameTimeText(int64_t nameTime);

// The first moment (seconds since 1970 UTC) at which this computer's clock
// shows nameTime or a later one in its local zone: the first of a minute
// shown twice, the end of a gap for a minute the clock skips.
int64_t GetFirstClockTimeOfName(int64_t nameTime);
