/*
 * Builds windows, menus, dialogs and fields from GTK 2 widgets and keeps what later calls need as
 * named data on those widgets. A dialog is created first, may get a default button, and then takes
 * one of two paths: RunDialog blocks in a nested main loop and returns a number, while
 * ShowDialogWithoutWaiting returns at once and a callback gets the number. The stack of running
 * dialogs, shared by RunDialog, EndDialogRun and GetInnermostDialog, decides whose loop may end.
 * Apart from the widgets, a locked queue passes call records between threads.
 */
#include "gui/GTKToolkit.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "console/ProgramGlobals.h"
#include "foundation/Threads.h"

GtkWidget* g_TopWindow = nullptr;

namespace {

const char kMainVBox[] = "MainVBox";
const char kDialogResult[] = "DialogResult";
const char kNoteBook[] = "NoteBookCtrl";
const char kConnected[] = "DialogConnected";
const char kDefaultButton[] = "DefaultButton";
const char kDefaultWidget[] = "DefaultWidget";
const char kAnswerProc[] = "DialogAnswerProc";
const char kAnswerData[] = "DialogAnswerData";

// Dialogs follow the GTK habit: 12 pixels around the content, 6 between
// the rows of a box.
const int kDialogBorder = 12;
const int kDialogSpacing = 6;
// Room beside a window's title for the window manager's icon and buttons.
const int kTitleBarExtra = 120;

// The dialogs whose nested loops run, innermost last.
std::vector<GtkWidget*>& RunningDialogs()
{
    // Built at the first call, so the start-up order of global objects does not matter. No lock
    // guards it: it is for the GTK thread alone.
    static std::vector<GtkWidget*> dialogs;
    return dialogs;
}

void SetResult(GtkWidget* widget, int result)
{
    g_object_set_data(G_OBJECT(widget), kDialogResult, GINT_TO_POINTER(result));
}

// Data that was never set reads as a null pointer and so as 0, the number of the first button.
// That is why RunDialog stores -1 before its loop starts.
int GetResult(GtkWidget* widget)
{
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kDialogResult));
}

KString ButtonKey(unsigned index)
{
    KString key;
    key.Format("Button_%u", index);
    return key;
}

void OnDialogButtonClicked(GtkButton* button, gpointer dialog)
{
    EndDialogRun(GTK_WIDGET(dialog), GetResult(GTK_WIDGET(button)));
}

gboolean OnDialogDeleteEvent(GtkWidget* window, GdkEvent*, gpointer)
{
    // Without the TRUE below, GTK would go on to destroy the window, but RunDialog still reads the
    // result from it after the loop.
    EndDialogRun(window, -1);
    return TRUE;  // the window stays; its owner hides or destroys it
}

// A label without the mnemonic marks of an item label.
KString WithoutUnderscores(const char* label)
{
    KString text(label ? label : "");
    text.Replace("_", "");
    return text;
}

void AppendMenuItem(GtkWidget* menu, const MenuItemInfo& record)
{
    GtkWidget* item = record.kind == MenuItemInfo::SEPARATOR
                          ? gtk_separator_menu_item_new()
                          : gtk_menu_item_new_with_label(ToDisplayText(WithoutUnderscores(record.label)));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (record.kind == MenuItemInfo::ITEM && record.callback)
        g_signal_connect(item, "activate", record.callback, record.userData);
    gtk_widget_show(item);
}

// CreateDialog and CreateMessageBox start and end the va_list; the labels must close with a null
// pointer, the loop's only stop. Buttons bypass GTK's response ids and carry their position as
// their number: "OK", "Cancel" give 0 and 1.
GtkWidget* CreateDialogV(GtkWidget* parent, const char* title, va_list labels)
{
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), ToDisplayText(title));
    // Wide enough at first for its title and the window manager's buttons
    // beside it, so that a narrow box does not cut its title.
    PangoLayout* layout = gtk_widget_create_pango_layout(dialog, ToDisplayText(title));
    int titleWidth = 0, titleHeight = 0;
    pango_layout_get_pixel_size(layout, &titleWidth, &titleHeight);
    g_object_unref(layout);
    // A title 200 pixels wide asks for 320; -1 leaves the height to the content. Wider content
    // still stretches the dialog.
    gtk_window_set_default_size(GTK_WINDOW(dialog), titleWidth + kTitleBarExtra, -1);
    if (parent)
        gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(parent));
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(content), kDialogBorder);
    gtk_box_set_spacing(GTK_BOX(content), kDialogSpacing);
    GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), kDialogSpacing);
    unsigned index = 0;
    for (const char* label = va_arg(labels, const char*); label; label = va_arg(labels, const char*), ++index) {
        GtkWidget* button = gtk_button_new_with_label(ToDisplayText(label));
        SetResult(button, (int)index);
        // GObject interns the key, so the temporary KString may die at the end of this line. The
        // button is stored without a reference and lives as long as its dialog.
        g_object_set_data(G_OBJECT(dialog), ButtonKey(index), button);
        gtk_box_pack_start(GTK_BOX(area), button, TRUE, TRUE, 0);
        gtk_widget_show(button);
    }
    return dialog;
}

// Connects the numbered buttons and the window's close once per dialog: a
// second connection would end two nested loops with one press.
void ConnectDialogHandlers(GtkWidget* dialog)
{
    if (g_object_get_data(G_OBJECT(dialog), kConnected))
        return;
    g_object_set_data(G_OBJECT(dialog), kConnected, GINT_TO_POINTER(1));
    // The first missing number ends the search, so buttons must be numbered without a gap.
    for (unsigned i = 0;; ++i) {
        GtkWidget* button = GetDialogButton(dialog, i);
        if (!button)
            break;
        g_signal_connect(button, "clicked", G_CALLBACK(OnDialogButtonClicked), dialog);
    }
    g_signal_connect(dialog, "delete_event", G_CALLBACK(OnDialogDeleteEvent), nullptr);
}

// Makes the dialog's default button the one Return presses.
void ApplyDefaultButton(GtkWidget* dialog)
{
    // 0 means nothing was set; otherwise this is the index plus one. After
    // SetDialogDefaultButton(dialog, 1) it is 2, which gives button 1 and also moves the focus
    // there.
    int stored = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), kDefaultButton));
    GtkWidget* button = (GtkWidget*)g_object_get_data(G_OBJECT(dialog), kDefaultWidget);
    if (button) {
        gtk_widget_set_can_default(button, TRUE);
        gtk_widget_grab_default(button);
        return;
    }
    button = GetDialogButton(dialog, stored > 0 ? (unsigned)(stored - 1) : 0u);
    if (!button)
        return;
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_grab_default(button);
    if (stored > 1)
        gtk_widget_grab_focus(button);
}

// Serves both ways out of a dialog shown without waiting: a button press, and the window's close,
// which passes a null button and so yields -1. Procedure, data and number are read first, because
// they hang on widgets that the next step destroys.
void OnAnsweredButtonClicked(GtkButton* button, gpointer dialog)
{
    GtkWidget* window = GTK_WIDGET(dialog);
    DialogAnswerProc proc = (DialogAnswerProc)g_object_get_data(G_OBJECT(window), kAnswerProc);
    gpointer data = g_object_get_data(G_OBJECT(window), kAnswerData);
    int result = button ? GetResult(GTK_WIDGET(button)) : -1;
    // Destroyed before the callback runs, so the callback must not touch the dialog.
    gtk_widget_destroy(window);
    if (proc)
        proc(result, data);
}

gboolean OnAnsweredDeleteEvent(GtkWidget* window, GdkEvent*, gpointer)
{
    OnAnsweredButtonClicked(nullptr, window);
    return TRUE;
}

const char* StockIconOf(const char* kind, const char** title)
{
    const KString k(kind ? kind : "");
    if (k == "warning") {
        *title = "Warning";
        return GTK_STOCK_DIALOG_WARNING;
    }
    if (k == "error") {
        *title = "Error";
        return GTK_STOCK_DIALOG_ERROR;
    }
    if (k == "question") {
        *title = "Question";
        return GTK_STOCK_DIALOG_QUESTION;
    }
    *title = "Information";
    return GTK_STOCK_DIALOG_INFO;
}

}  // namespace

// Window and box stay hidden until the caller has filled and shown them. The box is hung on the
// window so that CreateMenuBar and AddToMainVBox can find it.
GtkWidget* CreateTopWindow(const char* title)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), ToDisplayText(title));
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_container_set_border_width(GTK_CONTAINER(window), 2);
    GtkWidget* box = gtk_vbox_new(FALSE, 2);
    g_object_set_data(G_OBJECT(window), kMainVBox, box);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_TopWindow = window;
    return window;
}

// The widget goes below whatever was packed before and takes a share of the spare height. Without
// a box on the window, nothing is added.
void AddToMainVBox(GtkWidget* window, GtkWidget* widget)
{
    GtkWidget* box = GTK_WIDGET(g_object_get_data(G_OBJECT(window), kMainVBox));
    if (!box)
        return;
    gtk_container_add(GTK_CONTAINER(box), widget);
    gtk_widget_show(widget);
}

// Call this before AddToMainVBox to get the bar on top, since the box fills downwards in call
// order. The tables may go afterwards, because GTK copies the labels; what an item's userData
// points to must outlive the menu.
void CreateMenuBar(GtkWidget* window, const MenuItemInfo* table)
{
    GtkWidget* box = GTK_WIDGET(g_object_get_data(G_OBJECT(window), kMainVBox));
    if (!box)
        return;
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, TRUE, 0);
    for (const MenuItemInfo* record = table; record->kind != MenuItemInfo::END; ++record) {
        if (record->kind == MenuItemInfo::DROP_DOWN && record->submenu)
            BuildMenu(bar, record, record->submenu);
    }
    gtk_widget_show(bar);
}

void BuildMenu(GtkWidget* menuBar, const MenuItemInfo* dropDown, const MenuItemInfo* items)
{
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItemInfo* record = items; record->kind != MenuItemInfo::END; ++record)
        AppendMenuItem(menu, *record);
    // The drop-down's own label keeps its '_' as the mnemonic mark.
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(ToDisplayText(dropDown->label));
    gtk_widget_show(top);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menuBar), top);
}

GtkWidget* CreateDialog(GtkWidget* parent, const char* title, ...)
{
    va_list labels;
    va_start(labels, title);
    GtkWidget* dialog = CreateDialogV(parent, title, labels);
    va_end(labels);
    return dialog;
}

// The result is reset for every run, since a reused dialog still holds its last answer. The dialog
// stays visible on return and must still exist then: a handler that destroyed it would leave the
// final GetResult reading a dead widget.
int RunDialog(GtkWidget* dialog)
{
    ConnectDialogHandlers(dialog);
    SetResult(dialog, -1);
    ApplyDefaultButton(dialog);
    gtk_widget_show_all(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Pushed before the loop and popped after it, so the last entry is the dialog of the innermost
    // gtk_main.
    RunningDialogs().push_back(dialog);
    gtk_main();
    RunningDialogs().pop_back();
    // A dialog left on the screen would otherwise go on blocking input to the other windows.
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    return GetResult(dialog);
}

// The result is stored even when no loop ends. With B opened from the running A, the stack is A,
// B: a call for B quits its loop, while one for A only stores the number.
void EndDialogRun(GtkWidget* dialog, int result)
{
    SetResult(dialog, result);
    // Only the loop of this dialog's own run may end; a stray signal of a
    // dialog that is not running must not end somebody else's loop.
    std::vector<GtkWidget*>& running = RunningDialogs();
    if (!running.empty() && running.back() == dialog)
        gtk_main_quit();
}

// Shifted by one because missing data reads as 0, which could not be told from button 0. Set it
// before the dialog is run or shown, when ApplyDefaultButton reads it.
void SetDialogDefaultButton(GtkWidget* dialog, unsigned index)
{
    g_object_set_data(G_OBJECT(dialog), kDefaultButton, GINT_TO_POINTER((int)index + 1));
}

void SetDialogDefaultWidget(GtkWidget* dialog, GtkWidget* widget)
{
    g_object_set_data(G_OBJECT(dialog), kDefaultWidget, widget);
}

// Call it once per dialog, and not on one that RunDialog has run: handlers are connected at each
// call, and a second set would act on a dialog already destroyed. What data points to must live
// until the answer, and the caller must not use the dialog after it.
void ShowDialogWithoutWaiting(GtkWidget* dialog, DialogAnswerProc onAnswer, gpointer data)
{
    g_object_set_data(G_OBJECT(dialog), kAnswerProc, (gpointer)onAnswer);
    g_object_set_data(G_OBJECT(dialog), kAnswerData, data);
    for (unsigned i = 0;; ++i) {
        GtkWidget* button = GetDialogButton(dialog, i);
        if (!button)
            break;
        g_signal_connect(button, "clicked", G_CALLBACK(OnAnsweredButtonClicked), dialog);
    }
    g_signal_connect(dialog, "delete_event", G_CALLBACK(OnAnsweredDeleteEvent), nullptr);
    ApplyDefaultButton(dialog);
    gtk_widget_show_all(dialog);
}

void HideDialog(GtkWidget* dialog)
{
    gtk_widget_hide(dialog);
}

int RunDialogAndHide(GtkWidget* dialog)
{
    int result = RunDialog(dialog);
    HideDialog(dialog);
    return result;
}

GtkWidget* GetDialogButton(GtkWidget* dialog, unsigned index)
{
    return (GtkWidget*)g_object_get_data(G_OBJECT(dialog), ButtonKey(index));
}

GtkWidget* GetInnermostDialog(GtkWidget* fallback)
{
    std::vector<GtkWidget*>& running = RunningDialogs();
    return running.empty() ? fallback : running.back();
}

GtkWidget* CreateMessageBox(GtkWidget* parent, const char* text, const char* kind, ...)
{
    const char* title = nullptr;
    const char* stock = StockIconOf(kind, &title);
    va_list labels;
    va_start(labels, kind);
    GtkWidget* dialog = CreateDialogV(parent, title, labels);
    va_end(labels);

    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    GtkWidget* row = gtk_hbox_new(FALSE, kDialogBorder);
    GtkWidget* icon = gtk_image_new_from_stock(stock, GTK_ICON_SIZE_DIALOG);
    gtk_misc_set_alignment(GTK_MISC(icon), 0.5, 0.0);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
    // gtk_label_new takes the text literally: no markup, no format.
    GtkWidget* message = gtk_label_new(ToDisplayText(text));
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_selectable(GTK_LABEL(message), FALSE);
    gtk_misc_set_alignment(GTK_MISC(message), 0.0, 0.0);
    gtk_box_pack_start(GTK_BOX(row), message, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), row, TRUE, TRUE, 0);
    return dialog;
}

GtkWidget* CreateNotebookDialog(GtkWidget* parent, const char* title)
{
    GtkWidget* dialog = CreateDialog(parent, title, "OK", "Cancel", nullptr);
    GtkWidget* notebook = gtk_notebook_new();
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), notebook, TRUE, TRUE, 0);
    g_object_set_data(G_OBJECT(dialog), kNoteBook, notebook);
    gtk_notebook_set_tab_pos(GTK_NOTEBOOK(notebook), GTK_POS_TOP);
    gtk_container_set_border_width(GTK_CONTAINER(notebook), 10);
    gtk_widget_show(notebook);
    return dialog;
}

void AddNotebookPage(GtkWidget* dialog, GtkWidget* page, const char* tabLabel)
{
    GtkWidget* notebook = GTK_WIDGET(g_object_get_data(G_OBJECT(dialog), kNoteBook));
    if (!notebook)
        return;
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), page, gtk_label_new(ToDisplayText(tabLabel)));
}

GtkWidget* CreateLabel(const char* text, GtkJustification justification)
{
    GtkWidget* label = gtk_label_new(ToDisplayText(text));
    gtk_label_set_justify(GTK_LABEL(label), justification);
    return label;
}

namespace {

// A line break in a one-line field would split the line of the settings
// file or crontab it goes to: typed or pasted text holding one is refused.
void OnEntryInsertText(GtkEditable* editable, gchar* text, gint length, gint*, gpointer)
{
    // A negative length means the text ends at its null character. Otherwise it need not be
    // terminated, so the search is bounded by the length.
    size_t n = length < 0 ? strlen(text) : (size_t)length;
    if (memchr(text, '\n', n) || memchr(text, '\r', n)) {
        // This keeps the entry's own insertion from running, so the whole text is dropped and not
        // just the break: pasting "a\nb" adds nothing.
        g_signal_stop_emission_by_name(editable, "insert-text");
        gdk_beep();
    }
}

}  // namespace

void RefuseLineBreaks(GtkWidget* entry)
{
    g_signal_connect(entry, "insert-text", G_CALLBACK(OnEntryInsertText), nullptr);
}

GtkWidget* CreateEntry(gpointer userData, GCallback onChanged, const char* text)
{
    GtkWidget* entry = gtk_entry_new();
    // Connected before the initial text is set, so that text is checked too. The changed handler
    // comes after it, so filling the field does not call onChanged.
    RefuseLineBreaks(entry);
    // Return in a field presses the dialog's default button.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    if (text)
        gtk_entry_set_text(GTK_ENTRY(entry), ToDisplayText(text));
    if (onChanged)
        g_signal_connect(entry, "changed", onChanged, userData);
    return entry;
}

GtkWidget* CreateCombo(gpointer userData, const KStringArray* items, const char* text, GCallback onChanged)
{
    GtkWidget* combo = gtk_combo_box_text_new_with_entry();
    if (!items || items->GetSize() == 0) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "");
    } else {
        for (int i = 0; i < items->GetSize(); ++i)
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), ToDisplayText((*items)[i]));
    }
    GtkWidget* entry = GetComboEntry(combo);
    RefuseLineBreaks(entry);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    if (text)
        gtk_entry_set_text(GTK_ENTRY(entry), ToDisplayText(text));
    if (onChanged) {
        // The entry changes with every choice from the list too, so both
        // handlers get the entry.
        g_signal_connect(entry, "changed", onChanged, userData);
        // Return counts as a change too. This handler runs before the entry activates the dialog's
        // default button, so the value is handed over first.
        g_signal_connect(entry, "activate", onChanged, userData);
    }
    return combo;
}

GtkWidget* GetComboEntry(GtkWidget* combo)
{
    return gtk_bin_get_child(GTK_BIN(combo));
}

GtkWidget* CreateCheckButton(gpointer userData, const char* label, GCallback onToggled, int active)
{
    GtkWidget* button = gtk_check_button_new_with_label(ToDisplayText(label));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), active ? TRUE : FALSE);
    if (onToggled)
        g_signal_connect(button, "toggled", onToggled, userData);
    return button;
}

KString ToDisplayText(const char* text)
{
    if (!text)
        return KString();
    // Checked first, because converting text that is already UTF-8 could garble it where file
    // names use another encoding.
    if (g_utf8_validate(text, -1, nullptr))
        return KString(text);
    // File names: the file-name encoding first, then byte-wise repair.
    gchar* converted = g_filename_display_name(text);
    KString result(converted);
    g_free(converted);
    return result;
}

// Handlers run inside this call, so a caller must expect widgets and state to have changed when it
// returns.
void ProcessPendingEvents()
{
    while (gtk_events_pending())
        gtk_main_iteration();
}

// The old cursor is released first, so repeated calls hold at most one. A widget that is not yet
// realized has no window, and the call then ends with no cursor held.
void CGTKCursor::Set(GdkCursorType type, GtkWidget* widget)
{
    Release();
    if (!g_GuiMode || !widget)
        return;
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window)
        return;
    m_cursor = gdk_cursor_new(type);
    gdk_window_set_cursor(window, m_cursor);
    // A caller that goes straight into long work would otherwise show the cursor only afterwards.
    ProcessPendingEvents();
}

// The pointer is nulled so that the destructor, after an explicit release, does not drop the
// reference twice.
void CGTKCursor::Release()
{
    if (m_cursor)
        gdk_cursor_unref(m_cursor);
    m_cursor = nullptr;
}

// The lock is held only while the pointer is linked. The queue never deletes a record, so its
// owner must keep it alive until it has been popped and dealt with.
int CCallQueue::Push(CCrossThreadCallInfo* record)
{
    CAutoLock hold(m_lock);
    m_records.push_back(record);
    return 1;
}

CCrossThreadCallInfo* CCallQueue::Pop()
{
    CAutoLock hold(m_lock);
    if (m_records.empty())
        return nullptr;
    CCrossThreadCallInfo* record = m_records.front();
    m_records.pop_front();
    return record;
}

CCallQueue* CreateCallQueue()
{
    return new CCallQueue;
}

// A null queue gives 0, which tells the caller that nobody will pick up its record.
int PushQueuedCall(CCallQueue* queue, CCrossThreadCallInfo* record)
{
    return queue ? queue->Push(record) : 0;
}

CCrossThreadCallInfo* PopQueuedCall(CCallQueue* queue)
{
    return queue ? queue->Pop() : nullptr;
}
