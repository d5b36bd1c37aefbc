// CRunJournal: the record of backup runs that did not finish, kept in the
// set's catalog folder as "unfinished.dat".
//
// A run's archives reach the storage volume by volume while the run goes on,
// each with its catalog; a run that is killed or fails half way leaves the
// volumes sent so far, and their catalogs look like those of any finished
// run. The journal tells them apart:
//  - a run is entered when its archive run begins and removed when the
//    archive run has finished: a run still entered never finished, and the
//    points in time it stands for are offered as such;
//  - a file that goes to the storage in continuation pieces is entered when
//    its first piece is written and removed once its last piece is: a file
//    still entered is cut short in that run. The next run stores it again,
//    and a restore of that point in time fails it instead of writing a
//    piece of it;
//  - a run is entered as "ahead" before it queues its first volume and
//    removed when its new local archive is in place. While a run is entered
//    so, the storage may hold versions of files that the set's local archive
//    (the base of the next run's deltas) does not: the next run neither
//    reads that archive nor makes deltas against it, and its own archive
//    holds only what it stored. Every such entry goes once a run has put its
//    local archive in place, as that run read no archive a run was ahead of.
// Runs are named by their archive name on the storage ("<set>_YYYYMMDD_hhmm
// .zip"); GetRunName gives it for the name of any volume or catalog of the
// run.
//
// File layout: text lines "RUN\t<run>", "AHEAD\t<run>" and "CUT\t<run>\t
// <path>" (the path last, so that it keeps any TAB). Lines of another form
// are kept as they are. Saved as a whole through a temporary file beside it.
//
// Only the thread that runs the set writes it (under the set's run lock);
// readers (a restore, a listing) load their own copy.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/KString.h"

class CDirInfo;

class CRunJournal {
public:
    // Reads the set's journal; a missing file is an empty journal. 1, or 0
    // when the file exists but cannot be read.
    int Load(const CDirInfo& set);
    // Writes it back (removes the file when nothing is left). 1 or 0.
    int Save(const CDirInfo& set) const;

    void AddRun(const char* run);
    void RemoveRun(const char* run);
    void AddRunAhead(const char* run);
    void ClearRunsAhead() { m_Ahead.clear(); }
    void AddCutFile(const char* run, const char* path);
    void RemoveCutFile(const char* run, const char* path);
    // Forgets every record of every run but keep (the runs whose catalogs
    // are gone), except that runs ahead of the local archive stay: only a
    // local archive put in place ends them.
    void KeepOnlyRun(const char* keep);
    // Every record of run from now on of run renamed (a queued run stored
    // under another name).
    void RenameRun(const char* run, const char* renamed);

    int IsRunUnfinished(const char* run) const;
    int IsFileCut(const char* run, const char* path) const;
    // 1 when a run may have stored more than the local archive holds.
    int HasRunAhead() const { return m_Ahead.empty() ? 0 : 1; }
    // 1 when an unfinished run bears this time (its archive name's minute).
    int IsUnfinishedAt(int64_t time) const;
    const std::set<std::pair<std::string, std::string>>& GetCutFiles() const { return m_Cut; }
    const std::set<std::string>& GetRuns() const { return m_Runs; }

private:
    std::set<std::string> m_Runs;
    std::set<std::string> m_Ahead;
    std::set<std::pair<std::string, std::string>> m_Cut;
    std::vector<std::string> m_Other;
};

// The run a volume, catalog or archive name belongs to: the name without a
// leading folder, a trailing ".cat" and a trailing volume number ".z<n>".
KString GetRunName(const char* archiveName);

// The run any file a run stores belongs to: the name up to its last ".zip"
// that ends it or is followed by '.' (a volume ".z001", a catalog ".cat", a
// part, an encrypted ".pgp", an upload's ".dvpart"). Empty for a name of no
// run. Names are compared without case: a storage may not keep it.
KString GetRunOfStoredName(const char* name);

// One change of the set's journal, loaded and saved around it. 1 when saved.
int MarkRunBegun(const CDirInfo& set, const char* run);
// Before the run's first volume is queued: 1 when saved.
int MarkRunAhead(const CDirInfo& set, const char* run);
// After the run's local archive is in place: the run is finished, and no run
// is ahead of the archive (a run reads the previous archive only while none
// is, see IsLocalArchiveBehind).
int MarkRunFinished(const CDirInfo& set, const char* run);
// 1 when a run may have put on the storage what the local archive does not
// hold (also when the journal cannot be read).
int IsLocalArchiveBehind(const CDirInfo& set);
int MarkFileCut(const CDirInfo& set, const char* run, const char* path);
int MarkFileWhole(const CDirInfo& set, const char* run, const char* path);
// 1 when the set's journal names an unfinished run of that time.
int IsRunUnfinishedAt(const CDirInfo& set, int64_t time);
// What a list of points in time shows after the time of an unfinished run.
constexpr char kUnfinishedRunMark[] = " (the run did not finish)";
