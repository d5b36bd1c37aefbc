// The graphical program's small window kit over GTK 2: the top window and its
// menus described by tables, dialogs whose buttons carry result numbers and
// run modally in a nested main loop, message boxes, notebook dialogs, widget
// factories, the event pump, a scoped mouse cursor, and the queue through
// which worker threads hand calls to the GTK thread.
//
// Per-widget facts live as named object data on the widgets:
//   "MainVBox"      the vertical box of a top window
//   "DialogResult"  a dialog's result; on a button its own number
//   "Button_%u"     the dialog's button of that number (0, 1, 2, ...)
//   "NoteBookCtrl"  the notebook of a notebook dialog
//   "DefaultButton" 1 + the number of the button that Return presses (none
//                   set: button 0)
//
// Results of RunDialog: the 0-based number of the pressed button, -1 when
// the window was closed, or whatever a caller's handler stored before it
// ended the run with EndDialogRun (the chooser uses 100 for OK).
//
// Threads: everything here runs on the GTK (main) thread, except
// PushQueuedCall, which worker threads call.
#pragma once

#include <gtk/gtk.h>

#include <deque>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/Lock.h"

class CCrossThreadCallInfo;

// The last window CreateTopWindow made (the main window in the program);
// choosers opened by browse buttons use it as their parent.
extern GtkWidget* g_TopWindow;

// One record of a menu table.
struct MenuItemInfo {
    enum Kind { END = 0, ITEM = 1, SEPARATOR = 2, DROP_DOWN = 3 };
    int kind;
    const char* label;
    GCallback callback;           // ITEM: "activate" handler (may be null)
    const MenuItemInfo* submenu;  // DROP_DOWN: its own table, ended by END
    gpointer userData;            // passed to the callback
};

// Top window and menus.
GtkWidget* CreateTopWindow(const char* title);
void AddToMainVBox(GtkWidget* window, GtkWidget* widget);
// A menu bar at the top of the window's box: one drop-down per DROP_DOWN
// record of table (other records are skipped).
void CreateMenuBar(GtkWidget* window, const MenuItemInfo* table);
// One drop-down: item labels lose every '_', the drop-down's own label is
// used as it stands.
void BuildMenu(GtkWidget* menuBar, const MenuItemInfo* dropDown, const MenuItemInfo* items);

// A dialog (not shown) with one button per label, numbered from 0; the list
// ends with a null pointer.
GtkWidget* CreateDialog(GtkWidget* parent, const char* title, ...) G_GNUC_NULL_TERMINATED;
// Shows the dialog modally and runs a nested main loop until a button, a
// close of the window or EndDialogRun ends it. Handlers are connected once
// per dialog, so every run ends exactly one loop.
int RunDialog(GtkWidget* dialog);
void HideDialog(GtkWidget* dialog);
int RunDialogAndHide(GtkWidget* dialog);
// Ends the current run of dialog with result (from one of its handlers).
void EndDialogRun(GtkWidget* dialog, int result);
// The button that Return presses, in an entry of the dialog too (button 0
// unless set). A dialog whose default is not its first button also starts
// with the focus on it, so that Return and Space do the same.
void SetDialogDefaultButton(GtkWidget* dialog, unsigned index);
// A widget of the dialog's own (not one of its numbered buttons) that
// Return presses.
void SetDialogDefaultWidget(GtkWidget* dialog, GtkWidget* widget);
// The answer of a dialog shown without waiting: the pressed button's number,
// or -1 when the window was closed.
typedef void (*DialogAnswerProc)(int result, gpointer data);
// Shows the dialog and returns at once: no nested loop, so whatever runs on
// the GTK thread (a backup's steps) goes on while the dialog is open. A
// button or the window's close calls onAnswer (when set) and destroys the
// dialog.
void ShowDialogWithoutWaiting(GtkWidget* dialog, DialogAnswerProc onAnswer, gpointer data);
GtkWidget* GetDialogButton(GtkWidget* dialog, unsigned index);
// The dialog whose run is innermost, or fallback when none runs: the parent
// that a new message box should be transient for.
GtkWidget* GetInnermostDialog(GtkWidget* fallback);

// A message box: kind "warning", "error", "question" (compared exactly) or
// anything else for information. The text is shown as it stands.
GtkWidget* CreateMessageBox(GtkWidget* parent, const char* text, const char* kind, ...) G_GNUC_NULL_TERMINATED;
// A dialog with "OK" (0), "Cancel" (1) and a notebook.
GtkWidget* CreateNotebookDialog(GtkWidget* parent, const char* title);
void AddNotebookPage(GtkWidget* dialog, GtkWidget* page, const char* tabLabel);

// Widget factories; the new widget is not shown. Entries (and the entries
// of combos) refuse text holding a line break.
GtkWidget* CreateLabel(const char* text, GtkJustification justification);
GtkWidget* CreateEntry(gpointer userData, GCallback onChanged, const char* text);
// An editable combo box (a GtkComboBoxText with an entry): items in order,
// or one empty item without any; onChanged(entry, userData) on "changed"
// and "activate" of its entry.
GtkWidget* CreateCombo(gpointer userData, const KStringArray* items, const char* text, GCallback onChanged);
GtkWidget* GetComboEntry(GtkWidget* combo);
// Makes an entry refuse typed or pasted text that holds a line break.
void RefuseLineBreaks(GtkWidget* entry);
GtkWidget* CreateCheckButton(gpointer userData, const char* label, GCallback onToggled, int active);

// Texts for the screen: GTK wants UTF-8, file names and old language texts
// may be anything. Invalid sequences become U+FFFD.
KString ToDisplayText(const char* text);

// Runs the main loop while events are pending.
void ProcessPendingEvents();

// A mouse cursor set on a widget's window for a while.
class CGTKCursor {
public:
    CGTKCursor() : m_cursor(nullptr) {}
    virtual ~CGTKCursor() { Release(); }
    CGTKCursor(const CGTKCursor&) = delete;
    CGTKCursor& operator=(const CGTKCursor&) = delete;

    // Sets a cursor of the type on the widget's window (only in GUI mode)
    // and shows it at once.
    void Set(GdkCursorType type, GtkWidget* widget);
    void Release();

private:
    GdkCursor* m_cursor;
};

// Calls from worker threads, waiting for the GTK thread. The queue only
// links the records; each belongs to the worker that waits for it.
class CCallQueue {
public:
    // Any thread. 1 when the record was queued.
    int Push(CCrossThreadCallInfo* record);
    // The oldest queued record, or null. First in, first out, so no worker
    // waits behind later callers.
    CCrossThreadCallInfo* Pop();

private:
    CLockSemaphore m_lock;
    std::deque<CCrossThreadCallInfo*> m_records;
};

CCallQueue* CreateCallQueue();
int PushQueuedCall(CCallQueue* queue, CCrossThreadCallInfo* record);
CCrossThreadCallInfo* PopQueuedCall(CCallQueue* queue);
