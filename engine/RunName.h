// The name a backup run gives its archive on the storage: the local minute
// of the run ("<set>_YYYYMMDD_hhmm.zip"), or the first later minute whose
// name no run holds yet.
//
// A name on the storage belongs to one run. A name is held when the storage
// lists any file of that run (volumes, catalogs, parts, encrypted pieces,
// upload leftovers; in the set's folder and in the dated folders of full
// runs), whoever wrote it, or when this machine knows a run of that name
// (a catalog in the set's catalog folder, a volume in the send queue, the
// journal of unfinished runs). Held names come up when the clock repeats an
// hour (the end of summer time), when another computer stores a set of the
// same name in the same minute, or when two runs start within a minute.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "foundation/KString.h"

class CBackupStorage;
class CDirInfo;

// How many minutes after its own a run looks for a free name: a day.
constexpr int kMaxRunNameMinutes = 24 * 60;

// The archive name of the local minute of t for the set base name base.
// Empty when the time cannot be converted.
KString FormatRunName(const char* base, int64_t t);

// The runs of held names, lower case, as GetRunOfStoredName gives them.
typedef std::set<std::string> CHeldRunNames;

// Adds the runs this machine knows of the set.
void AddKnownRunNames(const CDirInfo& set, CHeldRunNames& held);
// Adds the runs of every file a fresh listing of the storage shows. 1, or 0
// when the storage could not be listed.
int AddStoredRunNames(CBackupStorage& storage, CHeldRunNames& held);
// 1 when the storage is listed for held names: a disk folder and an FTP
// server. A tape is read only from its start and a mail account not at all;
// a disc needs its medium, and a mirror lists every file it copied: those
// go by what this machine knows.
int IsStorageListedForRunNames(const CDirInfo& set);

// The first time from t on, minute by minute, whose name (FormatRunName) is
// not held, at most kMaxRunNameMinutes minutes on: 1 with *chosen set; 0
// when every one is held.
int ChooseFreeRunTime(const char* base, int64_t t, const CHeldRunNames& held, int64_t* chosen);
