// CGTKConsole: the console of the graphical program. Every question,
// message, menu, progress display, log listing and file list that the
// shared command code asks for is shown as a GTK dialog over the main
// window (or over the innermost dialog that runs).
//
// Dialogs made for one call are destroyed after their run. Message texts
// are shown as they stand (callers pass "%s" for texts from files).
//
// A job runs on the GTK thread and serves the window's events between its
// steps (ProcessEvents). A message or an error shown from a handler of such
// an event (About, the refusals while a job runs) does not wait for its
// OK: a nested loop there would hold the job until the box is closed. The
// questions the job itself asks still wait for their answer.
//
// Threads: the console is made on the GTK thread, which becomes its owner.
// Worker threads may call only CallOnConsoleThread (it queues the call and
// sleeps until a 10 ms timeout of the GTK thread has run it; on the GTK
// thread itself it runs the handler at once), ShowProgressCounters (it
// only stores the counters under g_StatusDialogLock), GetProgressInterval
// and ProcessEvents (which does nothing off the GTK thread). Any other
// operation called off the GTK thread does nothing and returns its cancel
// answer, so a stray call can never touch GTK from a worker.
#pragma once

#include <gtk/gtk.h>

#include "console/TextConsole.h"
#include "gui/GTKToolkit.h"

class CStatusDlgWidget;
class GTKTreeCtrl;

class CGTKConsole : public CTextConsole {
public:
    CGTKConsole();
    ~CGTKConsole() override;

    KString InputString(const char* prompt, const char* defaultText) override;
    int ChooseFromList(const char* title, KStringArray* items, int columns) override;
    int ShowMessageAndWait(const char* format, ...) override;
    int AskYesNo(const char* format, ...) override;
    int ShowMessage(const char* format, ...) override;
    int ShowError(const char* format, ...) override;
    void BeginWait() override;
    void EndWait() override;
    int AskRetrySend(KStringArray* errors) override;
    int AskNextMedium(KStringArray* missing, KStringArray* labels, const char* folderText, KString* folder) override;
    void ShowFileList(CFilesToBackupArray* files) override;
    int RunRestoreDialog(CDirInfo* set, CBackedFilesTree* tree, const int64_t* times, int count, KString* keyAndPass,
                         CDynamicMemoryBlock& folders, KString& target, int64_t& restoreTime,
                         KStringArray* unfound = nullptr) override;
    void BeginLogView() override;
    void AddLogBlock(const char* title, const char* result, CLogTypeList* groups) override;
    void EndLogView() override;
    int OpenProgress(const char* title, int processKind, std::atomic<int>* cancelFlag) override;
    void ShowProgressText(int kind, const char* text) override;
    void SetProgressPercent(int percent) override;
    void ShowProgressCounters(const CProgressCounters* counters, const char* elapsed, const char* remaining) override;
    void CloseProgress() override;
    int GetProgressInterval() override { return 1; }
    void ProcessEvents() override;
    int CallOnConsoleThread(CBackupStatusInfo* job, int kind, intptr_t value) override;
    int IsInputEnded() const override { return 0; }
    // A warning box with "OK" and "Cancel", Cancel the default.
    int AskBeforeDestroying(const char* text) override;
    KStringArray* CollectErrors(KStringArray* into) override;

    // The open progress dialog (GTK thread), or null.
    CStatusDlgWidget* GetProgressDialog();
    // The dialog that the next message box belongs to.
    GtkWidget* GetDialogParent() const;

private:
    // Shows text in a message box of kind with the labels; the pressed
    // button's number or -1.
    int RunMessageBox(const char* text, const char* kind, const char* first, const char* second);
    // A message box with one "OK": shown without waiting while a job serves
    // events, else run until it is closed.
    void ShowNotice(const char* text, const char* kind);
    static gboolean DrainCallQueue(gpointer queue);

    GtkWidget* m_logDialog;
    GTKTreeCtrl* m_logTree;
    CGTKCursor m_waitCursor;
    CStatusDlgWidget* m_progress;  // read and changed under g_StatusDialogLock
    CCallQueue* m_callQueue;
    guint m_drainTimer;
    int m_eventDepth;  // > 0 while ProcessEvents serves events for a job
    KStringArray* m_errorCollector;
};

// Status text kind that goes to the "sending" label of the progress dialog.
enum : int { PROGRESS_TEXT_SENDING = 27 };
