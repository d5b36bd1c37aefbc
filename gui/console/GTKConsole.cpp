/*
 * Turns the console's messages, questions, log view and progress display into GTK dialogs. A
 * question asked off the GTK thread shows nothing and returns a fixed answer; workers reach the
 * user through CallOnConsoleThread, which queues the call and blocks until the timer started in
 * the constructor runs it. The log view is built in steps, BeginLogView, AddLogBlock for each
 * block, then EndLogView to show it. The progress dialog is created and deleted on the GTK thread,
 * but its pointer is shared with workers and guarded by g_StatusDialogLock.
 */
#include "gui/console/GTKConsole.h"

#include <cstdarg>

#include "console/EngineEvents.h"
#include "console/ProgramGlobals.h"
#include "engine/FilesToBackup.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "foundation/Threads.h"
#include "gui/Controls.h"
#include "gui/MainWindow.h"
#include "gui/console/RestoreDialog.h"
#include "gui/console/StatusDlg.h"

namespace {

// A queued call waits for the next tick, so this is roughly the delay a worker sees before its
// call starts while the main loop is idle.
const int kDrainMs = 10;

// Without a language manager the text is empty, so titles and columns go blank but the dialogs
// still work.
KString Message(int id)
{
    return g_LangManager ? g_LangManager->GetMessage(id) : KString();
}

GtkWidget* ContentBox(GtkWidget* dialog)
{
    return gtk_dialog_get_content_area(GTK_DIALOG(dialog));
}

void PackLabel(GtkWidget* dialog, const char* text)
{
    GtkWidget* label = CreateLabel(text, GTK_JUSTIFY_LEFT);
    gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
    gtk_box_pack_start(GTK_BOX(ContentBox(dialog)), label, FALSE, FALSE, 0);
}

// A list of texts in a dialog; the caller deletes the control.
GTKListCtrl* PackTextList(GtkWidget* dialog, int width, int height, const char* title, KStringArray* texts)
{
    GTKListCtrl* list = new GTKListCtrl(ContentBox(dialog), width, height, 1);
    list->SetColumn(0, title, width);
    // A null array gives an empty list that still has its column title.
    for (int i = 0; texts && i < texts->GetSize(); ++i)
        list->AddRow((*texts)[i]);
    return list;
}

}  // namespace

// The timer is started in the body, once the queue exists, because it is given the queue pointer
// and not the console.
CGTKConsole::CGTKConsole()
    : m_logDialog(nullptr), m_logTree(nullptr), m_progress(nullptr), m_callQueue(CreateCallQueue()), m_drainTimer(0),
      m_eventDepth(0), m_errorCollector(nullptr)
{
    // Workers may call in as soon as the console exists, so the queue is
    // drained from the start, not only while a progress dialog is open.
    m_drainTimer = g_timeout_add(kDrainMs, DrainCallQueue, m_callQueue);
}

// The order matters: the timer goes first because it holds the queue pointer, and the queue is
// deleted last. The log tree is deleted before the dialog that contains its widgets.
CGTKConsole::~CGTKConsole()
{
    if (m_drainTimer)
        g_source_remove(m_drainTimer);
    CloseProgress();
    delete m_logTree;
    if (m_logDialog)
        gtk_widget_destroy(m_logDialog);
    delete m_callQueue;
}

GtkWidget* CGTKConsole::GetDialogParent() const
{
    return GetInnermostDialog(g_MainWindow);
}

// Returns the number of the pressed button, counted from 0, or -1 off the GTK thread; callers test
// for 0, so -1 reads as a refusal. A null "second" ends the button list early and gives a box with
// one button.
int CGTKConsole::RunMessageBox(const char* text, const char* kind, const char* first, const char* second)
{
    if (!IsOwnerThread())
        return -1;
    GtkWidget* box = CreateMessageBox(GetDialogParent(), text, kind, first, second, nullptr);
    int result = RunDialogAndHide(box);
    gtk_widget_destroy(box);
    return result;
}

void CGTKConsole::ShowNotice(const char* text, const char* kind)
{
    if (!IsOwnerThread())
        return;
    // Above 0 we are inside ProcessEvents, called from a running job. A modal box would hold that
    // job up until someone answered, so the notice is shown without waiting.
    if (m_eventDepth == 0) {
        RunMessageBox(text, kind, "OK", nullptr);
        return;
    }
    ShowDialogWithoutWaiting(CreateMessageBox(GetDialogParent(), text, kind, "OK", nullptr), nullptr, nullptr);
}

// Hands back the previous collector so that a caller can restore it afterwards, which lets
// collections nest. Null turns collecting off and errors show as boxes again. The array stays the
// caller's and must outlive its use here.
KStringArray* CGTKConsole::CollectErrors(KStringArray* into)
{
    KStringArray* before = m_errorCollector;
    m_errorCollector = into;
    return before;
}

int CGTKConsole::AskBeforeDestroying(const char* text)
{
    if (!IsOwnerThread())
        return CONSOLE_ANSWER_NO;
    GtkWidget* box = CreateMessageBox(GetDialogParent(), text, "warning", "OK", "Cancel", nullptr);
    // Button 1 is Cancel, so pressing Enter does not confirm the loss. Anything but a press of OK
    // counts as no.
    SetDialogDefaultButton(box, 1);
    int result = RunDialogAndHide(box);
    gtk_widget_destroy(box);
    return result == 0 ? CONSOLE_ANSWER_YES : CONSOLE_ANSWER_NO;
}

KString CGTKConsole::InputString(const char* prompt, const char* defaultText)
{
    if (!IsOwnerThread())
        return KString();
    GtkWidget* dialog = CreateDialog(GetDialogParent(), "Question?", "OK", "Cancel", nullptr);
    PackLabel(dialog, prompt ? prompt : "");
    GtkWidget* entry = CreateEntry(nullptr, nullptr, defaultText ? defaultText : "");
    gtk_widget_set_size_request(entry, 300, -1);
    // Enter in the field acts as the dialog's default button, and the selection below lets the
    // first keystroke replace the whole default text.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(ContentBox(dialog)), entry, TRUE, TRUE, 0);
    gtk_widget_grab_focus(entry);
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);

    KString result;
    while (RunDialog(dialog) == 0) {
        KString answer(gtk_entry_get_text(GTK_ENTRY(entry)));
        // An empty answer is accepted only if the caller passed an empty default, not a null one.
        // Otherwise the error is shown and the loop runs the same dialog again, with the field as
        // the user left it. Cancel leaves the result empty.
        if (!answer.IsEmpty() || (defaultText && !*defaultText)) {
            result = answer;
            break;
        }
        ShowError("You should enter some text");
    }
    HideDialog(dialog);
    gtk_widget_destroy(dialog);
    return result;
}

int CGTKConsole::ChooseFromList(const char* title, KStringArray* items, int columns)
{
    if (!items || items->GetSize() == 0 || !IsOwnerThread())
        return -1;
    // Keeps the divisions and remainders below from dividing by zero.
    if (columns < 1)
        columns = 1;
    const int count = items->GetSize();
    // Rounds up so that a last, partly filled row gets its place: 7 items in 3 columns give (7 +
    // 2) / 3 = 3 rows. Items run left to right, so item 4 lands in column 1 of row 1.
    const int rows = (count + columns - 1) / columns;

    GtkWidget* dialog = CreateDialog(GetDialogParent(), title, "OK", "Cancel", nullptr);
    PackLabel(dialog, title ? title : "");
    PackLabel(dialog, "   ");
    GtkWidget* table = gtk_table_new(rows, columns, TRUE);
    gtk_box_pack_start(GTK_BOX(ContentBox(dialog)), table, TRUE, TRUE, 0);
    CGTKRadioButtonGroup group;
    for (int i = 0; i < count; ++i) {
        GtkWidget* button = group.AddButton((*items)[i]);
        gtk_table_attach_defaults(GTK_TABLE(table), button, i % columns, i % columns + 1, i / columns,
                                  i / columns + 1);
    }
    group.Select(0);
    int result = RunDialogAndHide(dialog);
    // Read before the dialog is destroyed, while the buttons still exist. Buttons are added in
    // item order, so the number is an index into "items"; Cancel gives -1.
    int chosen = result == 0 ? group.GetSelected() : -1;
    gtk_widget_destroy(dialog);
    return chosen;
}

// Unlike ShowMessage, this blocks until the box is answered even when called from within
// ProcessEvents.
int CGTKConsole::ShowMessageAndWait(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    KString text;
    text.FormatV(format, args);
    va_end(args);
    RunMessageBox(text, "info", "OK", nullptr);
    return 0;
}

int CGTKConsole::AskYesNo(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    KString text;
    text.FormatV(format, args);
    va_end(args);
    // Closing the box or calling off the GTK thread does not give 0, so both count as no.
    return RunMessageBox(text, "info", "OK", "Cancel") == 0 ? CONSOLE_ANSWER_YES : CONSOLE_ANSWER_NO;
}

int CGTKConsole::ShowMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    KString text;
    text.FormatV(format, args);
    va_end(args);
    ShowNotice(text, "info");
    // The length of the formatted text, as printf would return it, whether or not a box was shown.
    return text.GetLength();
}

int CGTKConsole::ShowError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    KString text;
    text.FormatV(format, args);
    va_end(args);
    // The collector is used on the GTK thread only, so the array needs no lock. While one is set,
    // no error box appears.
    if (m_errorCollector && IsOwnerThread()) {
        text.MakeOwnCopy();
        m_errorCollector->Add(text);
        return text.GetLength();
    }
    ShowNotice(text, "error");
    return text.GetLength();
}

void CGTKConsole::BeginWait()
{
    if (IsOwnerThread())
        m_waitCursor.Set(GDK_CLOCK, g_MainWindow);
}

void CGTKConsole::EndWait()
{
    if (IsOwnerThread())
        m_waitCursor.Set(GDK_ARROW, g_MainWindow);
}

int CGTKConsole::AskRetrySend(KStringArray* errors)
{
    if (!IsOwnerThread())
        return 0;
    GtkWidget* dialog = CreateDialog(GetDialogParent(), "Errors while sending backup archives", "OK", "Cancel",
                                     nullptr);
    PackLabel(dialog,
              "Software has got following errors when tried to write a backup archive.\n"
              "Resolve them and press OK to continue or CANCEL to move backup archive\n"
              "into the queue of not sent files.");
    GTKListCtrl* list = PackTextList(dialog, 300, 250, Message(TXT_GUI_STORAGE_ERRORS_COLUMN), errors);
    int result = RunDialogAndHide(dialog);
    delete list;
    gtk_widget_destroy(dialog);
    // 1 means try again. Cancel or a closed dialog gives 0, which sends the archive to the queue
    // of unsent files, as the text above promises.
    return result == 0 ? 1 : 0;
}

int CGTKConsole::AskNextMedium(KStringArray* missing, KStringArray* labels, const char* folderText, KString* folder)
{
    if (!IsOwnerThread())
        return CONSOLE_MEDIUM_STOP;
    GtkWidget* dialog = CreateDialog(GetDialogParent(), "Need the next media", "Log...", "OK", "Cancel", nullptr);
    // "Log..." is button 0, so OK is 1 here and not 0 as in the other dialogs; the result checks
    // below depend on this order.
    SetDialogDefaultButton(dialog, 1);
    GTKListCtrl* missingList = nullptr;
    GTKListCtrl* labelList = nullptr;
    const bool hasLabels = labels && labels->GetSize() > 0;
    if (missing && missing->GetSize() > 0) {
        PackLabel(dialog,
                  "Following backup archives can't be found on the current media with backup archives.\n"
                  "Mount a new one and press OK to continue or CANCEL to stop restore");
        // The list gives up 50 pixels of height when the label list has to fit below it. Labels
        // are shown only together with missing archives.
        missingList = PackTextList(dialog, 500, hasLabels ? 200 : 250, "Not found backup archives", missing);
        if (hasLabels) {
            PackLabel(dialog, "Following mediums contain above backup archives");
            labelList = PackTextList(dialog, 500, 100, "Media labels of not found backup archives", labels);
        }
        gtk_box_pack_start(GTK_BOX(ContentBox(dialog)), gtk_hseparator_new(), FALSE, FALSE, 0);
    }
    GtkWidget* entry = nullptr;
    if (folderText) {
        GtkWidget* row = gtk_hbox_new(FALSE, 2);
        gtk_box_pack_start(GTK_BOX(row), CreateLabel("Restore selected files from:", GTK_JUSTIFY_LEFT), FALSE, FALSE,
                           0);
        entry = CreateEntry(nullptr, nullptr, folderText);
        gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(ContentBox(dialog)), row, FALSE, FALSE, 0);
    }
    int result = RunDialogAndHide(dialog);
    // The folder is handed back only on OK. After "Log..." or Cancel the caller's text is
    // unchanged, so an edit made before opening the log is not kept.
    if (result == 1 && entry && folder)
        *folder = gtk_entry_get_text(GTK_ENTRY(entry));
    delete missingList;
    delete labelList;
    gtk_widget_destroy(dialog);
    if (result == 0)
        return CONSOLE_MEDIUM_SHOW_LOG;
    return result == 1 ? CONSOLE_MEDIUM_RETRY : CONSOLE_MEDIUM_STOP;
}

void CGTKConsole::ShowFileList(CFilesToBackupArray* files)
{
    if (!IsOwnerThread())
        return;
    GtkWidget* dialog = CreateDialog(GetDialogParent(), Message(TXT_GUI_FILE_LIST_TITLE), "Close", nullptr);
    GTKListCtrl* list = new GTKListCtrl(ContentBox(dialog), 525, 250, 2);
    list->SetColumn(0, Message(TXT_GUI_FILE_COLUMN), 400);
    list->SetColumn(1, Message(TXT_GUI_SIZE_COLUMN), 100);
    BeginWait();
    uint64_t total = 0;
    unsigned count = files ? files->GetCount() : 0;
    // Stops the view from handling each new row on its own, which would be slow for long lists;
    // the thaw below must match it.
    gtk_widget_freeze_child_notify(list->GetList());
    for (unsigned i = 0; i < count; ++i) {
        CFileToBackupInfo* item = files->GetAt(i);
        if (!item || !item->path)
            continue;
        // The row number comes from AddRow and not from i, since skipped entries make the two
        // differ.
        int row = list->AddRow(item->path);
        KString size;
        size.FormatThousands((unsigned long long)item->status.st_size);
        list->SetText(row, 1, size);
        total += (uint64_t)item->status.st_size;
    }
    gtk_widget_thaw_child_notify(list->GetList());
    KString totalText;
    totalText.FormatThousands((unsigned long long)total);
    KString summary;
    // Both messages are fetched inside the call because their text pointers need to stay valid
    // only until this statement ends; pointers stored beforehand could outlive temporary strings.
    summary.Format("%s. %s", g_LangManager ? g_LangManager->GetMessage(TXT_GUI_FILE_COUNT, count).GetText() : "",
                   g_LangManager ? g_LangManager->GetMessage(TXT_GUI_TOTAL_SIZE, totalText).GetText() : "");
    PackLabel(dialog, summary);
    EndWait();
    RunDialogAndHide(dialog);
    delete list;
    gtk_widget_destroy(dialog);
}

int CGTKConsole::RunRestoreDialog(CDirInfo* set, CBackedFilesTree* tree, const int64_t* times, int count,
                                  KString* keyAndPass, CDynamicMemoryBlock& folders, KString& target,
                                  int64_t& restoreTime, KStringArray* /*unfound*/)
{
    // Folders are picked from the tree of backed-up files, so none can be
    // missing from it: "unfound" stays empty.
    if (!IsOwnerThread())
        return 1;
    return RunGtkRestoreDialog(set, tree, times, count, keyAndPass, folders, target, restoreTime);
}

// Drops a log that was filled but never shown, so that the next AddLogBlock starts with a new
// dialog.
void CGTKConsole::BeginLogView()
{
    delete m_logTree;
    m_logTree = nullptr;
    if (m_logDialog)
        gtk_widget_destroy(m_logDialog);
    m_logDialog = nullptr;
}

void CGTKConsole::AddLogBlock(const char* title, const char* result, CLogTypeList* groups)
{
    if (!IsOwnerThread())
        return;
    // Created with the first block, so a view without blocks opens no dialog. The tree is detached
    // while it fills and attached again in EndLogView.
    if (!m_logDialog) {
        m_logDialog = CreateDialog(GetDialogParent(), "Log", "Close", nullptr);
        m_logTree = new GTKTreeCtrl(ContentBox(m_logDialog), 500, 250);
        m_logTree->Detach();
    }
    KString groupName;
    CLangManager* lang = g_LangManager;
    GTKTreeNode titleNode = m_logTree->InsertNode(title, GTKTreeNode());
    const bool noGroups = !groups || groups->GetCount() == 0;
    // Only a successful result without groups gets this line; any other result without groups
    // shows the bare title.
    if (noGroups && result && StringCompareNoCase(result, Message(TXT_BACKUP_RESULT_SUCCESS)) == 0)
        m_logTree->InsertNode(Message(TXT_LOG_NOTHING_TO_REPORT), titleNode);
    if (noGroups)
        return;
    // New children go first: walk groups and lines from the last to the
    // first so that they show in their stored order.
    for (CLogTypeInfo* group = groups->GetLast(); group; group = groups->GetPrev()) {
        // The name is tried in three steps: the text for the group's type, then the "UNKNOWN"
        // text, then the raw type, so a type without a translation still gets a heading.
        KString name;
        if (lang) {
            CLangIdentInfo* entry = lang->FindEntryInBlock("LogBlockNames", group->type);
            name = entry ? entry->text : KString();
            if (name.IsEmpty()) {
                entry = lang->FindEntryInBlock("LogBlockNames", "UNKNOWN");
                name = entry ? entry->text : KString();
            }
        }
        if (name.IsEmpty())
            name = group->type;
        GTKTreeNode groupNode = m_logTree->InsertNode(name, titleNode);
        // Lines a, b, c are inserted as c, b, a and so read a, b, c on screen.
        for (int i = group->lines.GetSize() - 1; i >= 0; --i)
            m_logTree->InsertNode(group->lines[i], groupNode);
    }
}

void CGTKConsole::EndLogView()
{
    if (!m_logDialog || !IsOwnerThread())
        return;
    // Attached only now that the tree is complete. Both pointers are cleared afterwards, so a
    // second call returns at once.
    m_logTree->Attach();
    RunDialogAndHide(m_logDialog);
    delete m_logTree;
    m_logTree = nullptr;
    gtk_widget_destroy(m_logDialog);
    m_logDialog = nullptr;
}

int CGTKConsole::OpenProgress(const char* title, int processKind, std::atomic<int>* cancelFlag)
{
    if (!IsOwnerThread())
        return 0;
    CStatusDlgWidget* dialog = new CStatusDlgWidget(title, processKind, cancelFlag);
    CStatusDlgWidget* old = nullptr;
    {
        // The lock covers just the swap of the pointer; building the new dialog and deleting the
        // old one stay outside, so a worker storing counters is not held up by GTK work. After the
        // swap no worker can reach the old dialog.
        CAutoLock hold(g_StatusDialogLock);
        old = m_progress;
        m_progress = dialog;
    }
    delete old;
    return 1;
}

// The lock ends before the caller uses the pointer. That holds only on the GTK thread, where the
// dialog is also deleted; other threads must keep the lock for as long as they use it, as
// ShowProgressCounters does.
CStatusDlgWidget* CGTKConsole::GetProgressDialog()
{
    CAutoLock hold(g_StatusDialogLock);
    return m_progress;
}

void CGTKConsole::ShowProgressText(int kind, const char* text)
{
    if (!IsOwnerThread())
        return;
    CStatusDlgWidget* dialog = GetProgressDialog();
    if (!dialog)
        return;
    if (kind == PROGRESS_TEXT_SENDING)
        dialog->SetSendingText(text);
    else
        dialog->SetMainText(text);
}

void CGTKConsole::SetProgressPercent(int percent)
{
    if (!IsOwnerThread())
        return;
    CStatusDlgWidget* dialog = GetProgressDialog();
    // 99 is passed on as it is, while 100 and above become 0.
    if (dialog)
        dialog->SetPercent(percent > 99 ? 0 : percent);
}

void CGTKConsole::ShowProgressCounters(const CProgressCounters* counters, const char* elapsed, const char* remaining)
{
    if (!counters)
        return;
    KString timeText;
    if (remaining && *remaining)
        timeText.Format("Passed - %s. Remaining - %s", elapsed ? elapsed : "", remaining);
    else
        timeText.Format("Passed - %s", elapsed ? elapsed : "");
    // No GTK call here: any thread may store; the dialog's refresh shows it.
    CAutoLock hold(g_StatusDialogLock);
    // The lock is held through the store, so CloseProgress cannot delete the dialog in the middle
    // of it. Counters that arrive with no dialog open are dropped.
    if (m_progress)
        m_progress->StoreCounters(*counters, timeText);
}

// The pointer is cleared under the lock before the delete, so a worker finds either a live dialog
// or null. With nothing open this does nothing.
void CGTKConsole::CloseProgress()
{
    if (!IsOwnerThread())
        return;
    CStatusDlgWidget* dialog = nullptr;
    {
        CAutoLock hold(g_StatusDialogLock);
        dialog = m_progress;
        m_progress = nullptr;
    }
    delete dialog;
}

void CGTKConsole::ProcessEvents()
{
    if (!IsOwnerThread())
        return;
    // A count and not a flag, because an event handler may call ProcessEvents again: the inner
    // return goes from 2 to 1, and notices still do not wait.
    ++m_eventDepth;
    ProcessPendingEvents();
    --m_eventDepth;
}

int CGTKConsole::CallOnConsoleThread(CBackupStatusInfo* job, int kind, intptr_t value)
{
    // On the GTK thread the drain could never run while we wait for it.
    if (IsOwnerThread())
        return job ? job->HandleCrossThreadCall(kind, value) : 1;
    // The call lives on this thread's stack, which works because WaitForResult does not return
    // before the GTK thread has run it. The GTK thread must in turn never block waiting for this
    // worker, or neither could go on.
    CCrossThreadCallInfo call(job, kind, value);
    PushQueuedCall(m_callQueue, &call);
    return call.WaitForResult();
}

gboolean CGTKConsole::DrainCallQueue(gpointer queue)
{
    // Every waiting call, oldest first; a call that runs a dialog keeps the
    // others waiting until it is answered (this source does not recurse).
    while (CCrossThreadCallInfo* call = PopQueuedCall(static_cast<CCallQueue*>(queue)))
        call->Run();
    // Keeps the timer alive; FALSE would remove it, and workers would then wait forever.
    return TRUE;
}
