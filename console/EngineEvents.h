// The console's side of the status callback: how the front end answers what
// the engine reports during a backup, restore, catalog update or file
// listing.
//
// BackupProgressCallback is the StatusCallback that the command executor
// hands to the engine. It keeps the file and byte counters of the running
// job itself (in the job's CProcessStatusDialog) and passes every other kind
// to the job's event handler, HandleEngineEvent, which asks the user through
// g_Console. The user data of an event is the id of the thread that
// registered the job (CBackupStatusInfo::threadId).
//
// Threads: events come from the job's own thread and from its worker
// threads (senders, restore worker). One global lock lets exactly one event
// be handled at a time; the console's own thread never blocks on it (it
// polls and serves console events meanwhile), and a worker thread hands
// events that need the user to the console's thread through
// CConsole::CallOnConsoleThread. Counters change only under that lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "console/Console.h"
#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/Lock.h"
#include "foundation/Threads.h"

class CBackupStatusInfo;
class CDirInfo;

// The front end's answer to an engine event (the same type as the command
// executor's GetEventHandler result).
typedef int (*EngineEventHandlerProc)(CBackupStatusInfo* job, int kind, intptr_t value);

// The progress display of one job: its counters and status texts, shown
// through g_Console. Used under the status lock only.
class CProcessStatusDialog {
public:
    // Opens the console's progress display titled after the set.
    explicit CProcessStatusDialog(CDirInfo* set);
    // Closes the console's progress display.
    virtual ~CProcessStatusDialog();

    CProcessStatusDialog(const CProcessStatusDialog&) = delete;
    CProcessStatusDialog& operator=(const CProcessStatusDialog&) = delete;

    // 1 once the user cancelled through the console.
    int IsCancelled() const { return cancelled.load() != 0; }
    // Each value other than -1 replaces its counter; then RefreshStatusDisplay.
    void SetStatusCounters(int64_t filesTotal, int64_t bytesTotal, int64_t filesDone, int64_t bytesDone);
    // Adds to the counters; the first bytes done start the transfer clock.
    void AddStatusCounters(uint64_t filesTotal, uint64_t bytesTotal, uint64_t filesDone, uint64_t bytesDone);
    // Shows the counters with the elapsed and the estimated remaining time,
    // at most once per CConsole::GetProgressInterval seconds.
    void RefreshStatusDisplay();
    // Shows text as it stands.
    void ShowStatusText(int kind, const char* text);
    void ShowStatusPercent(int percent);

    int64_t startTime;      // clock seconds at construction
    int64_t transferStart;  // clock seconds when bytes were first counted, 0 before
    int64_t lastRefresh;    // clock seconds of the last counter display
    KString title;          // the set's description
    std::atomic<int> cancelled;
    CProgressCounters counters;
};

// One running job: registered by the command executor before it calls the
// engine, removed (and deleted) when the engine returned.
class CBackupStatusInfo : public CCrossThreadCallTarget {
public:
    // Makes the job's progress display from the set.
    CBackupStatusInfo(CDirInfo* set, const void* threadId, EngineEventHandlerProc handler);
    ~CBackupStatusInfo() override;

    CBackupStatusInfo(const CBackupStatusInfo&) = delete;
    CBackupStatusInfo& operator=(const CBackupStatusInfo&) = delete;

    // A cross-thread call on the console's thread: handler(this, kind, value).
    int HandleCrossThreadCall(intptr_t kind, intptr_t value) override;

    CProcessStatusDialog* statusDisplay;  // owned
    const void* threadId;                 // the user data of the job's events
    EngineEventHandlerProc handler;
    // Catalogs the job's catalog update could not fetch (each named to the
    // user as it failed).
    std::atomic<int> catalogFetchFailures{0};
};

// The running jobs. Add, Remove and Find lock the list, so worker threads
// may look jobs up while the main thread registers others. Remove waits
// until no event is being handled, so a job is never deleted under a running
// event. Jobs still listed at exit are deleted with the list.
class CBackupStatusList {
public:
    CBackupStatusList();
    ~CBackupStatusList();

    CBackupStatusList(const CBackupStatusList&) = delete;
    CBackupStatusList& operator=(const CBackupStatusList&) = delete;

    // Appends job; returns it.
    CBackupStatusInfo* Add(CBackupStatusInfo* job);
    // Removes job (deleting it when deleteItem is non-zero); 1 when it was listed.
    int Remove(CBackupStatusInfo* job, int deleteItem);
    // The first job whose threadId is userData, or null.
    CBackupStatusInfo* Find(const void* userData);
    int GetCount();

private:
    ClassLinkList2<CBackupStatusInfo> m_jobs;
    CLockSemaphore m_lock;
};

extern CBackupStatusList g_BackupStatusList;

// The job of userData, or null.
CBackupStatusInfo* FindBackupStatus(const void* userData);

// The status callback handed to the engine (a StatusCallback).
int BackupProgressCallback(const void* userData, int kind, intptr_t value);

// The answer of the console program to an engine event that is not a counter.
int HandleEngineEvent(CBackupStatusInfo* job, int kind, intptr_t value);

// The clock of the progress display, in seconds (monotonic by default).
// Tests may replace it; set it only while no job runs.
typedef int64_t (*StatusClockProc)();
extern StatusClockProc g_StatusClock;
