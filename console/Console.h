// CConsole: the one way the program talks to the user.
//
// The command executor, the engine-event handler, the log viewer and the
// device commands ask every question and show every message through the
// global g_Console; engine code never calls it. The console program uses the
// text console on standard input and output (console/TextConsole.h); the
// graphical program derives its own console from the text one and overrides
// what it shows in windows. Both share the operations below, in this order.
//
// Threads: an implementation runs its operations on whatever thread calls
// them. Engine events reach the console one at a time (console/EngineEvents.h
// serialises them); a worker thread hands an event to the console's own
// thread through CallOnConsoleThread. ownerThread is the thread that made the
// console.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CBackedFilesTree;
class CBackupServiceProviderInfo;
class CBackupStatusInfo;
class CDirInfo;
class CDynamicMemoryBlock;
class CFilesToBackupArray;

// Results of CConsole::AskYesNo.
enum : int {
    CONSOLE_ANSWER_YES = 0,
    CONSOLE_ANSWER_NO = 1,
};

// Results of CConsole::AskNextMedium.
enum : int {
    CONSOLE_MEDIUM_SHOW_LOG = 0,  // show the log so far, then ask again
    CONSOLE_MEDIUM_RETRY = 1,     // the medium is in: try again
    CONSOLE_MEDIUM_STOP = 2,
};

// The counters of a running job, in this order (see CProcessStatusDialog).
struct CProgressCounters {
    uint64_t filesDone = 0;
    uint64_t filesTotal = 0;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
};

class CConsole {
public:
    // The lines of one type within one block of a set log.
    class CLogTypeInfo {
    public:
        virtual ~CLogTypeInfo() {}
        // Orders groups by type, without regard to case.
        int Compare(const CLogTypeInfo* other) const;

        KString type;
        KStringArray lines;  // the texts of that type, in file order
    };
    typedef ClassLinkList2<CLogTypeInfo> CLogTypeList;

    CConsole();
    virtual ~CConsole();

    CConsole(const CConsole&) = delete;
    CConsole& operator=(const CConsole&) = delete;

    // Asks for one line. defaultText null: an empty answer asks again.
    // defaultText non-null (also ""): an empty answer gives it.
    virtual KString InputString(const char* prompt, const char* defaultText) = 0;
    // InputString with the default written as a number; the answer read as a
    // base-10 number.
    virtual unsigned InputNumber(const char* prompt, unsigned defaultNumber) = 0;
    // A menu of items in columns; the 0-based index of the chosen item, or
    // -1 for cancel (every caller handles -1).
    virtual int ChooseFromList(const char* title, KStringArray* items, int columns) = 0;
    // printf-style: shows the text and waits until the user acknowledges it.
    // Texts must be passed as const char*, never as KString objects.
    virtual int ShowMessageAndWait(const char* format, ...) = 0;
    // printf-style yes/no question: CONSOLE_ANSWER_YES (0) or
    // CONSOLE_ANSWER_NO (1).
    virtual int AskYesNo(const char* format, ...) = 0;
    // printf-style message on a line of its own; returns its length.
    virtual int ShowMessage(const char* format, ...) = 0;
    // printf-style error message; returns its length.
    virtual int ShowError(const char* format, ...) = 0;
    virtual void BeginWait() = 0;
    virtual void EndWait() = 0;
    // A write to the storage failed: 1 to try again, 0 to give up.
    virtual int AskRetrySend(KStringArray* errors) = 0;
    // Archives of a restore are missing. labels are the disk labels of those
    // archives, folderText the folder to show and folder the folder to read
    // from (the user may change it). CONSOLE_MEDIUM_*.
    virtual int AskNextMedium(KStringArray* missing, KStringArray* labels, const char* folderText,
                              KString* folder) = 0;
    // Shows the path of every file of the list.
    virtual void ShowFileList(CFilesToBackupArray* files) = 0;
    // Fills the logon record from the branding's backup service providers
    // and asks for user name and password; 1 when both were given.
    virtual int InputLogon(CBackupServiceProviderInfo* record) = 0;
    // The choices of a restore: the point in time (times: count catalog
    // times), the key and its passphrase (keyAndPass[0], keyAndPass[1]), the
    // chosen folders of the tree (their CBackedFileTreeItem* pointers
    // appended to folders, one pointer each), and the target folder. 0 when
    // the restore may go on. A folder asked for that the tree does not hold
    // is added to unfound (when given), for the run to name in its result.
    virtual int RunRestoreDialog(CDirInfo* set, CBackedFilesTree* tree, const int64_t* times, int count,
                                 KString* keyAndPass, CDynamicMemoryBlock& folders, KString& target,
                                 int64_t& restoreTime, KStringArray* unfound = nullptr) = 0;
    // A set log shown block by block: BeginLogView, AddLogBlock per run,
    // EndLogView.
    virtual void BeginLogView() = 0;
    virtual void AddLogBlock(const char* title, const char* result, CLogTypeList* groups) = 0;
    virtual void EndLogView() = 0;
    // The progress display of a job. cancelFlag is the job's flag that a
    // console with a cancel button sets to 1. 1 when the display is open.
    virtual int OpenProgress(const char* title, int processKind, std::atomic<int>* cancelFlag) = 0;
    // A status text of a step (shown as it stands, never as a format).
    virtual void ShowProgressText(int kind, const char* text) = 0;
    virtual void SetProgressPercent(int percent) = 0;
    // The job's counters, its elapsed time and the estimated remaining time
    // (empty when unknown).
    virtual void ShowProgressCounters(const CProgressCounters* counters, const char* elapsed,
                                      const char* remaining) = 0;
    virtual void CloseProgress() = 0;
    // Seconds between two counter displays.
    virtual int GetProgressInterval() = 0;
    // Serves the console's own events (and queued cross-thread calls).
    virtual void ProcessEvents() = 0;
    // Runs the job's event handler for (kind, value) on the console's own
    // thread and returns its answer; called by worker threads.
    virtual int CallOnConsoleThread(CBackupStatusInfo* job, int kind, intptr_t value) = 0;

    // 1 when the calling thread is the one that made the console.
    int IsOwnerThread() const;
    // 1 once standard input has ended: every later question gets its safe
    // answer at once. A console that reads no standard input returns 0.
    virtual int IsInputEnded() const { return 0; }
    // The question before an action that destroys data (erasing a tape,
    // blanking a disc, deleting a set); text names what will be lost and is
    // shown as it stands. CONSOLE_ANSWER_YES only when the user agrees; a
    // console that can mark a safe choice makes "no" the default.
    virtual int AskBeforeDestroying(const char* text);
    // From now on ShowError adds its text to into instead of showing it
    // (null: shown again); the list that collected until now. A console
    // that cannot hold messages back keeps showing them and returns null.
    virtual KStringArray* CollectErrors(KStringArray* into) { return nullptr; }

    pthread_t ownerThread;
};

// The program's console (made by the program entry; null before and after).
extern CConsole* g_Console;

// A new text console on standard input and output.
CConsole* CreateTextConsole();
