/*
 * Shows the backup sets in a list and turns menu items and buttons into command-line switches run
 * on the selected row. StartGui opens the display and hands over to RunGui, which installs the
 * graphical console, builds the window, runs the main loop and then tears the window down. Rows of
 * the list stand for positions in g_BackupSetFiles, so the two are filled together and a row
 * number is enough to name a set. Several actions first ask RefuseWhileJobRuns. CloseMainWindow
 * ends the loop and stores the selected name for the next start.
 */
#include "gui/MainWindow.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/OEMInfo.h"
#include "backupset/RunningSets.h"
#include "console/CommandLine.h"
#include "console/DeviceCommands.h"
#include "console/ProgramGlobals.h"
#include "console/ProgrammManager.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "gui/Controls.h"
#include "gui/GTKToolkit.h"
#include "gui/SettingsDialog.h"
#include "gui/console/GTKConsole.h"

GtkWidget* g_MainWindow = nullptr;
GTKListCtrl* g_BackupSetList = nullptr;

namespace {

const char kLastSelectedKey[] = "LAST_SELECTED_BS";

KString Message(int id)
{
    return g_LangManager ? g_LangManager->GetMessage(id) : KString();
}

// A label of the "MainMenu" block, mnemonics marked with '_'.
KString MainMenuLabel(const char* key)
{
    CLangIdentInfo* entry = g_LangManager ? g_LangManager->FindEntryInBlock(LANG_BLOCK_MAIN_MENU, key) : nullptr;
    // A text "&Restore" becomes "_Restore". Items lose the mark again in AppendMenuItem, while the
    // drop-down keeps it as its shortcut letter. Without an entry the key itself is the label.
    return ConvertMnemonic(entry ? entry->text.GetText() : key);
}

// One button of the row under the list.
struct MainButtonInfo {
    KString label;
    const char* switchText;  // null: the button runs no switch
    GCallback handler;
};

// Serves menu items and buttons alike, since "activate" and "clicked" hand over the same two
// arguments. The switch is a string literal, so it outlives the widgets.
void OnSwitchCommand(GtkWidget*, gpointer switchText)
{
    RunSwitchOnSelectedSet(static_cast<const char*>(switchText));
}

void OnRefreshClicked(GtkWidget*, gpointer)
{
    RefreshBackupSetList();
}

void OnExitClicked(GtkWidget*, gpointer)
{
    CloseMainWindow();
}

// TRUE fits both outcomes: a refused close has to keep the window, and an accepted one leaves it
// to DestroyMainWindow.
gboolean OnMainWindowDeleteEvent(GtkWidget*, GdkEvent*, gpointer)
{
    CloseMainWindow();
    return TRUE;  // the window goes with the end of the main loop
}

void OnQuickEraseDisc(GtkWidget*, gpointer)
{
    if (RefuseWhileJobRuns())
        EraseRewritableDisc(1);
}

void OnShowBackupDiscFiles(GtkWidget*, gpointer)
{
    if (RefuseWhileJobRuns())
        ListBackupDiscFiles();
}

void OnShowSettings(GtkWidget*, gpointer)
{
    ShowSettingsDialog();
}

// The texts the menu tables point to, kept for the program's life.
std::vector<KString>& MenuTexts()
{
    static std::vector<KString> texts;
    return texts;
}

const char* KeepText(const KString& text)
{
    MenuTexts().push_back(text);
    MenuTexts().back().MakeOwnCopy();
    return MenuTexts().back().GetText();
}

void BuildMenus(GtkWidget* window)
{
    MenuTexts().clear();
    // The tables hold pointers into these strings, so the vector must not move them by growing.
    // One build keeps ten texts; past 32 this number has to rise.
    MenuTexts().reserve(32);
    static MenuItemInfo fileItems[] = {
        {MenuItemInfo::ITEM, "Refresh list of Backup Sets", G_CALLBACK(OnRefreshClicked), nullptr, nullptr},
        {MenuItemInfo::ITEM, "Settings...", G_CALLBACK(OnShowSettings), nullptr, nullptr},
        {MenuItemInfo::SEPARATOR, nullptr, nullptr, nullptr, nullptr},
        {MenuItemInfo::ITEM, "Erase tape...", G_CALLBACK(OnEraseTape), nullptr, nullptr},
        {MenuItemInfo::ITEM, "Quick erase CD/DVD-RW...", G_CALLBACK(OnQuickEraseDisc), nullptr, nullptr},
        {MenuItemInfo::ITEM, "Show list of files on BackupCD...", G_CALLBACK(OnShowBackupDiscFiles), nullptr,
         nullptr},
        {MenuItemInfo::END, nullptr, nullptr, nullptr, nullptr},
    };
    // Not static, because its labels come from the language manager at each call. A local table is
    // enough: CreateMenuBar reads it before this function returns.
    const MenuItemInfo setItems[] = {
        {MenuItemInfo::ITEM, KeepText(MainMenuLabel("1_0")), G_CALLBACK(OnNewBackupSet), nullptr, nullptr},
        {MenuItemInfo::SEPARATOR, nullptr, nullptr, nullptr, nullptr},
        {MenuItemInfo::ITEM, KeepText(MainMenuLabel("1_2")), G_CALLBACK(OnSwitchCommand), nullptr, (gpointer) "-e"},
        {MenuItemInfo::ITEM, KeepText(MainMenuLabel("1_3")), G_CALLBACK(OnDeleteBackupSet), nullptr, nullptr},
        {MenuItemInfo::SEPARATOR, nullptr, nullptr, nullptr, nullptr},
        {MenuItemInfo::ITEM, KeepText(MainMenuLabel("1_5")), G_CALLBACK(OnSwitchCommand), nullptr, (gpointer) "-fi"},
        {MenuItemInfo::ITEM, KeepText(MainMenuLabel("1_6")), G_CALLBACK(OnSwitchCommand), nullptr, (gpointer) "-bi"},
        {MenuItemInfo::ITEM, KeepText(MainMenuLabel("1_7")), G_CALLBACK(OnSwitchCommand), nullptr, (gpointer) "-bf"},
        {MenuItemInfo::SEPARATOR, nullptr, nullptr, nullptr, nullptr},
        {MenuItemInfo::ITEM, KeepText(MainMenuLabel("1_12")), G_CALLBACK(OnSwitchCommand), nullptr, (gpointer) "-r"},
        {MenuItemInfo::SEPARATOR, nullptr, nullptr, nullptr, nullptr},
        {MenuItemInfo::ITEM, KeepText(ConvertMnemonic(Message(TXT_GUI_SHOW_LOG_MENU))), G_CALLBACK(OnSwitchCommand),
         nullptr, (gpointer) "-l"},
        {MenuItemInfo::ITEM, KeepText(ConvertMnemonic(Message(TXT_GUI_REMOVE_LOG_MENU))), G_CALLBACK(OnRemoveLogFile),
         nullptr, nullptr},
        {MenuItemInfo::END, nullptr, nullptr, nullptr, nullptr},
    };
    static MenuItemInfo helpItems[] = {
        {MenuItemInfo::ITEM, "About...", G_CALLBACK(ShowAboutBox), nullptr, nullptr},
        {MenuItemInfo::END, nullptr, nullptr, nullptr, nullptr},
    };
    const MenuItemInfo bar[] = {
        {MenuItemInfo::DROP_DOWN, "_File", nullptr, fileItems, nullptr},
        {MenuItemInfo::DROP_DOWN, KeepText(MainMenuLabel("1")), nullptr, setItems, nullptr},
        {MenuItemInfo::DROP_DOWN, "_Help", nullptr, helpItems, nullptr},
        {MenuItemInfo::END, nullptr, nullptr, nullptr, nullptr},
    };
    CreateMenuBar(window, bar);
}

void BuildButtons(GtkWidget* box)
{
    static std::vector<MainButtonInfo> buttons;
    if (buttons.empty()) {
        buttons = {
            {Message(TXT_GUI_REFRESH), nullptr, G_CALLBACK(OnRefreshClicked)},
            {"Edit...", "-e", G_CALLBACK(OnSwitchCommand)},
            {Message(TXT_GUI_DELETE), nullptr, G_CALLBACK(OnDeleteBackupSet)},
            {Message(TXT_GUI_BACKUP), "-b", G_CALLBACK(OnSwitchCommand)},
            {Message(TXT_GUI_RESTORE), "-r", G_CALLBACK(OnSwitchCommand)},
            {Message(TXT_GUI_LOG), "-l", G_CALLBACK(OnSwitchCommand)},
            {Message(TXT_GUI_EXIT), nullptr, G_CALLBACK(OnExitClicked)},
        };
    }
    GtkWidget* row = gtk_hbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, TRUE, 0);
    for (MainButtonInfo& info : buttons) {
        GtkWidget* button = gtk_button_new_with_label(ToDisplayText(info.label));
        gtk_box_pack_start(GTK_BOX(row), button, TRUE, TRUE, 0);
        // The handler gets the switch literal, not the record. For a button without a switch it is
        // null, and those handlers ignore it.
        g_signal_connect(button, "clicked", info.handler, (gpointer)info.switchText);
    }
}

KString ProgramTitle()
{
    KString title;
    title.Format("%s %s", g_OEMInfo ? g_OEMInfo->GetProgramName().GetText() : g_ProductName.GetText(),
                 g_LangManager ? g_LangManager->GetVersionText().GetText() : "");
    return title;
}

}  // namespace

// Language texts mark the shortcut letter with '&' where GTK wants '_': "&Log" gives "_Log". Null
// gives an empty text.
KString ConvertMnemonic(const char* text)
{
    KString copy(text ? text : "");
    copy.Replace("&", "_");
    return copy;
}

KString JoinLines(const KStringArray& lines)
{
    KString text;
    for (int i = 0; i < lines.GetSize(); ++i) {
        if (i > 0)
            text += "\n";
        text += lines[i];
    }
    return text;
}

// Mind the direction: 1 means that no job runs and the action may go on, 0 that it was refused and
// the user has been told.
int RefuseWhileJobRuns()
{
    if (GetRunningSetCount() == 0)
        return 1;
    g_Console->ShowError("Action can't be performed until process is working!");
    return 0;
}

// The old console is deleted, so a pointer to it taken earlier is dead after this call.
void InstallGtkConsole()
{
    delete g_Console;
    g_Console = new CGTKConsole;
}

GtkWidget* CreateMainWindow()
{
    GtkWidget* window = CreateTopWindow(ProgramTitle());
    g_MainWindow = window;
    g_signal_connect(window, "delete_event", G_CALLBACK(OnMainWindowDeleteEvent), nullptr);
    // Built before the list's box is added, so that the bar ends up on top.
    BuildMenus(window);

    GtkWidget* box = gtk_vbox_new(FALSE, 5);
    gtk_widget_set_size_request(box, 647, 400);
    gtk_container_set_border_width(GTK_CONTAINER(box), 5);
    AddToMainVBox(window, box);
    g_BackupSetList = new GTKListCtrl(box, 647, 350, 1);
    // A little narrower than the list, so that no horizontal scroll bar shows.
    g_BackupSetList->SetColumn(0, Message(TXT_GUI_SET_COLUMN), 620);
    BuildButtons(box);

    RefreshBackupSetList();
    gtk_widget_show_all(window);
    return window;
}

// Runs after the main loop has ended. The list goes first because it was built inside the window's
// box. The pointers are cleared so that later code finds no list and no parent instead of dead
// ones.
void DestroyMainWindow()
{
    delete g_BackupSetList;
    g_BackupSetList = nullptr;
    if (g_MainWindow)
        gtk_widget_destroy(g_MainWindow);
    if (g_TopWindow == g_MainWindow)
        g_TopWindow = nullptr;
    g_MainWindow = nullptr;
}

int StartGui(int argc, char** argv, CProgrammManager& manager)
{
    // The program has set the locale itself (numbers in logs and reports in
    // one form, whatever LC_NUMERIC says); GTK must not set it again.
    gtk_disable_setlocale();
    // Unlike gtk_init, this returns FALSE without a display instead of ending the program, which
    // leaves time for the message and the usage. It also removes GTK's own options from argc and
    // argv, so RunGui gets the rest.
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = getenv("DISPLAY");
        g_GuiMode = 0;
        // On standard error, where scripts and terminals look for it; the
        // usage follows on standard output as the console program prints it.
        fprintf(stderr, "Cannot open the display \"%s\"; the graphical front end does not start.\n",
                display ? display : "");
        fflush(stderr);
        manager.PrintUsage();
        return 0;
    }
    return RunGui(argc, argv, manager);
}

// The console is in place before the window, since the first fill of the list may already have
// something to tell the user. The loop returns once CloseMainWindow has quit it.
int RunGui(int, char**, CProgrammManager&)
{
    InstallEditorHook();
    InstallGtkConsole();
    CreateMainWindow();
    gtk_main();
    DestroyMainWindow();
    return 0;
}

// Row i of the list is file i of g_BackupSetFiles. The selection is kept by name, since numbers
// shift: with A, B, C and C selected, removing A moves C from row 2 to row 1, and it stays
// selected. A name that is gone gives row 0.
void RefreshBackupSetList()
{
    if (!g_BackupSetList)
        return;
    CFileProgrammManager manager;
    if (!manager.ListBackupSetFiles(g_BackupSetFiles))
        return;  // a job runs; the manager has said so
    KString wanted;
    // Read before Clear wipes the rows. With nothing selected, as at the first fill, the name
    // stored at the last exit is used.
    int selected = g_BackupSetList->GetSelectedRow();
    if (selected >= 0)
        wanted = g_BackupSetList->GetText(selected, 0);
    else
        wanted = CVXConfDatabase::GetValue(kLastSelectedKey);

    g_BackupSetList->Clear();
    int toSelect = 0;
    for (int i = 0; i < g_BackupSetFiles.GetSize(); ++i) {
        KString name;
        GetFileBaseName(name, g_BackupSetFiles[i]);
        g_BackupSetList->AddRow(name);
        if (name == wanted)
            toSelect = i;
    }
    if (g_BackupSetList->GetRowCount() > 0)
        g_BackupSetList->SelectRow(toSelect);
}

// Without a list or a selection the row passed on is -1. A non-zero answer brings a refresh, which
// may renumber the rows.
void RunSwitchOnSelectedSet(const char* switchText)
{
    int row = g_BackupSetList ? g_BackupSetList->GetSelectedRow() : -1;
    if (RunSwitchForBackupSet(row, switchText))
        RefreshBackupSetList();
}

void OnNewBackupSet(GtkWidget*, gpointer)
{
    if (!g_BackupSetList || !RefuseWhileJobRuns())
        return;
    CFileProgrammManager manager;
    KString path;
    if (!manager.CreateBackupSet(path))
        return;
    KString name;
    GetFileBaseName(name, path);
    // File and row are added together to keep their numbers equal, because the edit switch below
    // finds the set by its row.
    g_BackupSetFiles.Add(path);
    g_BackupSetList->SelectRow(g_BackupSetList->AddRow(name));
    RunSwitchOnSelectedSet("-e");
    // Cancel before any save leaves the template's copy, a set that cannot
    // run: the new set goes as it came, by the deletion of any set.
    if (CompareFiles(GetProgramFolderPath("sample.bs"), path) == 1) {
        // The set is named by its path here, since the edit may have refreshed the list and
        // changed the selection.
        CFileProgrammManager remover;
        ExecuteSwitch(remover, "-d", path);
        RefreshBackupSetList();
    }
}

void OnEraseTape(GtkWidget*, gpointer)
{
    if (RefuseWhileJobRuns())
        ChooseTapeDeviceAndLabel(1);
}

// Runs switchName on the selected set once the user agreed to the warning
// textId (which names the set): refused before the question while a job
// runs, since a question then would hold it and the switch would change what
// the job writes.
static void AskThenRunOnSelectedSet(int textId, const char* switchName)
{
    if (!g_BackupSetList || g_BackupSetList->GetSelectedRow() < 0) {
        g_Console->ShowError("%s", Message(TXT_CONSOLE_NO_SET_SELECTED).GetText());
        return;
    }
    if (!RefuseWhileJobRuns())
        return;
    KString name = g_BackupSetList->GetText(g_BackupSetList->GetSelectedRow(), 0);
    // The warning is filled with the set's name; without a language manager the bare name is the
    // question.
    KString question = g_LangManager ? g_LangManager->GetMessage(textId, name.GetText()) : name;
    if (g_Console->AskBeforeDestroying(question) == CONSOLE_ANSWER_YES)
        RunSwitchOnSelectedSet(switchName);
}

void OnDeleteBackupSet(GtkWidget*, gpointer)
{
    AskThenRunOnSelectedSet(TXT_GUI_DELETE_SET_WARNING, "-d");
}

// The whole history of the set's runs goes at once: asked first.
void OnRemoveLogFile(GtkWidget*, gpointer)
{
    AskThenRunOnSelectedSet(TXT_GUI_REMOVE_LOG_WARNING, "-el");
}

// Gives 1 when the loop was told to end and 0 when the close was refused. The window is destroyed
// later, in RunGui, so the list can still be read here for the name to store.
int CloseMainWindow()
{
    if (GetRunningSetCount() != 0) {
        // Passed through "%s" so that a percent sign in a translation is not read as a format.
        g_Console->ShowError("%s", Message(TXT_GUI_EXIT_WHILE_RUNNING).GetText());
        return 0;
    }
    int row = g_BackupSetList ? g_BackupSetList->GetSelectedRow() : -1;
    // With no row selected, the name stored earlier stays as it is.
    if (row >= 0)
        CVXConfDatabase::SetValue(kLastSelectedKey, g_BackupSetList->GetText(row, 0));
    gtk_main_quit();
    return 1;
}

void ShowAboutBox(GtkWidget*, gpointer)
{
    KString text;
    text.Format("%s\n\n%s\n\n%s", ProgramTitle().GetText(), GetNoticeText().GetText(), GetTermsText().GetText());
    g_Console->ShowMessage("%s", text.GetText());
}
