#include "gui/SetEditor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backupset/Config.h"
#include "console/Console.h"
#include "console/Cron.h"
#include "console/DeviceCommands.h"
#include "console/ProgramGlobals.h"
#include "console/ProgrammManager.h"
#include "console/SettingsFiles.h"
#include "devices/cdrecord/BackupCDRecorder.h"
#include "engine/FileSelection.h"
#include "foundation/DataFile.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/TextIds.h"
#include "foundation/TextLineReader.h"
#include "gui/Chooser.h"
#include "gui/Controls.h"
#include "gui/GTKToolkit.h"
#include "gui/MainWindow.h"

const char* const g_EditorStorageTypeNames[EDITOR_STORAGE_TYPE_COUNT] = {"ZIP_FILE",  "REMOVABLE", "FTP",
                                                                          "FTP_COPY",  "FILE_COPY", "TAPE"};

namespace {

enum {
    ROW_STORAGE_TYPE = 0,
    ROW_ZIP_ARCHIVE = 1,
    ROW_REMOVABLE_FOLDER = 2,
    ROW_FTP_ADDRESS = 3,
    ROW_FTP_PORT = 4,
    ROW_FTP_USERNAME = 5,
    ROW_FTP_PASSWORD = 6,
    ROW_TAPE_DEVICE = 7,
    ROW_KEY_NAME = 8,
    ROW_PATCH_MODE = 9,
    ROW_RESOLVE_LINKS = 10,
    ROW_MAX_VERSIONS = 20,
    ROW_COPY_FOLDER = 21,
    ROW_COUNT = 22
};

const int kStorageTape = 5;
const int kStorageRemovable = 1;
const int kScheduleFieldCount = 5;

const char kIncludeKey[] = "INCLUDE_FILES";
const char kExcludeKey[] = "EXCLUDE_FILES";

// The set's keys as the editor shows and writes them, in the order of the
// file it writes. Values stay from one opening to the next.
CDataFileTemplateEntry* EditorKeys()
{
    static CDataFileTemplateEntry keys[ROW_COUNT] = {
        {"STORAGE_TYPE", "Type of the backup storage", ""},
        {"ZIP_ARCHIVE", "Name of the target zip archive", ""},
        {"REMOVABLE_FOLDER", "Folder to store backup archives", ""},
        {"FTP_ADDRESS", "Address of the backup server", ""},
        {"FTP_PORT", "Port of the backup server", ""},
        {"FTP_USERNAME", "Username to access backup server", ""},
        {"FTP_PASSWORD", "password to access backup server", ""},
        {"TAPE_DEVICE", "tape device", ""},
        {"KEY_NAME", "Name of the encryption key", ""},
        {"IS_PATCH_MODE", "Is patch mode?", ""},
        {"RESOLVE_LINKS", "Resolve soft links?", ""},
        {"SCHEDULE_BACKUP_TYPES", "Types for scheduled backups", ""},
        {"SID", "SID of the database to backup.", ""},
        {"SYSDBA_USER", "Name of SYSDBA user", ""},
        {"SYSDBA_PSWD", "Password of SYSDBA user", ""},
        {"BACKUP_TYPE", "How to backup database", ""},
        {"PIECE_SIZE", "Size of a backup archive", ""},
        {"PARALLEL", "How many datafiles backup parallel", ""},
        {"REDO_BACKUP_TYPE", "How to backup archived redo log files", ""},
        {"REDO_SWITCH_DELAY", "Delay after log switch in seconds", ""},
        {"MAX_VERSION_HISTORY_LENGHT", "Number of versions to store (only for FTP and HD)", ""},
        {"COPY_FOLDER", "Target folder for 'Copy files' storage option", ""},
    };
    return keys;
}

struct CommandKind {
    int textId;
    const char* key;
};

const CommandKind kCommandKinds[] = {
    {TXT_GUI_COMMAND_KIND_FIRST + 0, "STARTUP_COMMAND"},
    {TXT_GUI_COMMAND_KIND_FIRST + 1, "BEFORE_BACKUP_COMMAND"},
    {TXT_GUI_COMMAND_KIND_FIRST + 2, "AFTER_BACKUP_COMMAND"},
    {TXT_GUI_COMMAND_KIND_FIRST + 3, "BEFORE_FILE_COMMAND"},
    {TXT_GUI_COMMAND_KIND_FIRST + 4, "AFTER_FILE_COMMAND"},
};
const int kCommandKindCount = sizeof(kCommandKinds) / sizeof(kCommandKinds[0]);

const char* const kScheduleLabels[kScheduleFieldCount] = {"Minute:", "Hour:", "Day:", "Month:", "Day of week:"};

// What one opening of the editor works with besides its widgets.
struct CEditorState {
    CProgrammManager* manager = nullptr;
    KString setFile;
    GTKListCtrl* includeList = nullptr;
    GTKListCtrl* excludeList = nullptr;
    GTKListCtrl* commandList = nullptr;
    CGTKRadioButtonGroup* storageGroup = nullptr;
    GtkWidget* scheduleEntries[kScheduleFieldCount] = {};
    // The entries as read, for the rows that show them (row data); a row
    // the user added has none.
    std::vector<std::unique_ptr<KString>> readEntries;
    // Keys of the file the editor neither shows nor rewrites, in file order
    // (written after the editor's own keys when the file's lines are not
    // at hand).
    KStringArray otherKeys;
    KStringArray otherValues;
    // The set file's lines as read: a save rewrites the lines of the keys
    // the editor shows and keeps every other line where it was.
    KStringArray originalLines;
    bool haveOriginalLines = false;
    // Of each numbered family, how many entries the editor read (1 up to the
    // first missing or empty one): only those are shown and rewritten.
    std::map<std::string, int> readCounts;
    // The set's crontab line could not be split into five time fields: it
    // is left alone unless the user fills in the schedule.
    KString unsplitCronLine;
    // The schedule fields as the page showed them, and how many lines of
    // the crontab run the set: a save that changed no field writes no
    // crontab unless it has more than one line to drop.
    KString shownSchedule[kScheduleFieldCount];
    int cronLineCount = 0;
};

GtkWidget* g_EditorDialog = nullptr;

CEditorState* StateOf(GtkWidget* dialog)
{
    return dialog ? static_cast<CEditorState*>(g_object_get_data(G_OBJECT(dialog), "EDITOR_STATE")) : nullptr;
}

KString Message(int id)
{
    return g_LangManager ? g_LangManager->GetMessage(id) : KString();
}

// ---- Field handlers -----------------------------------------------------------

void OnEditorEntryChanged(GtkWidget* entry, gpointer key)
{
    for (int i = 0; i < ROW_COUNT; ++i)
        if (strcmp(EditorKeys()[i].key, static_cast<const char*>(key)) == 0)
            EditorKeys()[i].value = gtk_entry_get_text(GTK_ENTRY(entry));
}

void OnEditorCheckToggled(GtkWidget* button, gpointer key)
{
    for (int i = 0; i < ROW_COUNT; ++i)
        if (strcmp(EditorKeys()[i].key, static_cast<const char*>(key)) == 0)
            EditorKeys()[i].value.Format("%u", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)) ? 1u : 0u);
}

gpointer KeyOf(int row)
{
    return (gpointer)EditorKeys()[row].key.GetText();
}

GtkWidget* KeyEntry(int row)
{
    return CreateEntry(KeyOf(row), G_CALLBACK(OnEditorEntryChanged), EditorKeys()[row].value);
}

// A combo that takes only the values of its list: its entry cannot be typed
// into. The row's value joins the list when it is not in it, so that a
// value this machine does not offer (another machine's unit, a key not
// here) is shown and kept.
GtkWidget* ListOnlyCombo(int row, KStringArray items)
{
    const KString& value = EditorKeys()[row].value;
    if (!value.IsEmpty() && items.Find(value) < 0)
        items.Add(value);
    GtkWidget* combo = CreateCombo(KeyOf(row), &items, value, G_CALLBACK(OnEditorEntryChanged));
    gtk_editable_set_editable(GTK_EDITABLE(GetComboEntry(combo)), FALSE);
    return combo;
}

GtkWidget* KeyCheck(int row)
{
    CDataFileTemplateEntry& entry = EditorKeys()[row];
    return CreateCheckButton(KeyOf(row), entry.comment, G_CALLBACK(OnEditorCheckToggled), KStrToInt(entry.value) != 0);
}

GtkWidget* NewPage()
{
    GtkWidget* page = gtk_vbox_new(FALSE, 10);
    gtk_container_set_border_width(GTK_CONTAINER(page), 10);
    return page;
}

GtkWidget* LeftLabel(const char* text)
{
    GtkWidget* label = CreateLabel(text, GTK_JUSTIFY_LEFT);
    gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
    return label;
}

void Place(GtkWidget* table, GtkWidget* child, int left, int right, int row)
{
    // The column of the fields takes the width the page gains.
    GtkAttachOptions across = left == 2 ? (GtkAttachOptions)(GTK_FILL | GTK_EXPAND) : GTK_FILL;
    gtk_table_attach(GTK_TABLE(table), child, left, right, row, row + 1, across, GTK_FILL, 3, 2);
}

// ---- Files page -------------------------------------------------------------------

void AddIncludeRow(GTKListCtrl* list, int recursive, const char* path, const char* filter, KString* readEntry)
{
    int row = list->AddRow(Message(recursive ? TXT_GUI_RECURSIVE : TXT_GUI_NOT_RECURSIVE));
    list->SetText(row, 1, path);
    list->SetText(row, 2, filter);
    list->SetRowData(row, readEntry);
}

GTKListCtrl* CreateIncludeList(CEditorState& state, const CDataFile& file, GtkWidget* box, const char* key,
                               const char* title)
{
    // The headers are read whole, and the path column takes what the list
    // gains when the window widens.
    GTKListCtrl* list = new GTKListCtrl(box, 360, 300, 3);
    list->SetColumn(0, "Recursive?", 90);
    list->SetColumn(1, title, 190);
    list->SetColumn(2, "Filter", 70);
    list->SetColumnExpanding(1);
    KStringArray entries;
    ReadNumberedKeys(file, key, entries);
    for (int i = 0; i < entries.GetSize(); ++i) {
        CIncludeEntry entry;
        ParseIncludeEntry(entries[i], entry);
        // Every entry is shown, whatever its number of fields, and keeps its
        // text as read: a file mask only counts in an entry of three fields.
        state.readEntries.emplace_back(new KString(entries[i]));
        AddIncludeRow(list, entry.recursive, entry.path, entry.masks, state.readEntries.back().get());
    }
    return list;
}

void AddChosenPath(GtkWidget* button, int fileMode)
{
    GTKListCtrl* list = static_cast<GTKListCtrl*>(g_object_get_data(G_OBJECT(button), "list"));
    if (!list)
        return;
    ChooserState state;
    state.filter = "*";
    state.flag = 1;
    CreateChooserDialog(g_MainWindow, fileMode ? "File Selection" : "Folder Selection",
                        fileMode ? CHOOSER_FILE : CHOOSER_FOLDER_FILTER, state);
    if (RunDialog(state.dialog) == CHOOSER_OK)
        AddIncludeRow(list, state.flag, state.result, state.filter, nullptr);
    ReleaseChooser(state);
}

void OnAddFile(GtkWidget* button, gpointer)
{
    AddChosenPath(button, 1);
}

void OnAddFolder(GtkWidget* button, gpointer)
{
    AddChosenPath(button, 0);
}

void OnDeleteListRow(GtkWidget* button, gpointer)
{
    GTKListCtrl* list = static_cast<GTKListCtrl*>(g_object_get_data(G_OBJECT(button), "list"));
    if (list && list->GetSelectedRow() >= 0)
        list->RemoveRow(list->GetSelectedRow());
}

void OnShowAllSetFiles(GtkWidget*, gpointer)
{
    CEditorState* state = StateOf(g_EditorDialog);
    if (!state)
        return;
    SaveBackupSet(g_EditorDialog);
    int code = 0;
    state->manager->ExecuteExtraSwitch("-ff", &code);
}

GtkWidget* CreateListButton(const char* label, GCallback handler, GTKListCtrl* list)
{
    GtkWidget* button = gtk_button_new_with_label(ToDisplayText(label));
    g_signal_connect(button, "clicked", handler, nullptr);
    g_object_set_data(G_OBJECT(button), "list", list);
    return button;
}

GtkWidget* BuildFilesPage(CEditorState& state, const CDataFile& file)
{
    GtkWidget* page = NewPage();
    GtkWidget* lists = gtk_hbox_new(TRUE, 6);
    gtk_box_pack_start(GTK_BOX(page), lists, TRUE, TRUE, 0);
    state.includeList = CreateIncludeList(state, file, lists, kIncludeKey, "Included files and folders");
    state.excludeList = CreateIncludeList(state, file, lists, kExcludeKey, "Excluded files and folders");
    gtk_box_pack_start(GTK_BOX(page), gtk_hseparator_new(), FALSE, FALSE, 0);
    GtkWidget* buttons = gtk_hbox_new(FALSE, 4);
    gtk_box_pack_start(GTK_BOX(page), buttons, FALSE, FALSE, 0);
    for (GTKListCtrl* list : {state.includeList, state.excludeList}) {
        gtk_box_pack_start(GTK_BOX(buttons), CreateListButton("Add File...", G_CALLBACK(OnAddFile), list), TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(buttons), CreateListButton("Add Folder...", G_CALLBACK(OnAddFolder), list), TRUE,
                           TRUE, 0);
        gtk_box_pack_start(GTK_BOX(buttons), CreateListButton("Delete", G_CALLBACK(OnDeleteListRow), list), TRUE, TRUE,
                           0);
    }
    GtkWidget* show = gtk_button_new_with_label(ToDisplayText(Message(TXT_GUI_SHOW_SET_FILES)));
    g_signal_connect(show, "clicked", G_CALLBACK(OnShowAllSetFiles), nullptr);
    gtk_box_pack_start(GTK_BOX(page), show, FALSE, FALSE, 0);
    return page;
}

// ---- Storage page -------------------------------------------------------------------

// The storage index of a STORAGE_TYPE value: by name without case, as the
// set reader compares it; REMOVABLE for an empty or unknown one.
int StorageIndexOf(const char* value)
{
    for (int i = 0; i < EDITOR_STORAGE_TYPE_COUNT; ++i)
        if (StringCompareNoCase(value, g_EditorStorageTypeNames[i]) == 0)
            return i;
    return kStorageRemovable;
}

void OnChooseCDRecorder(GtkWidget*, gpointer entry)
{
    CCDRecorder recorder;
    KString name = ChooseCDRecorder(recorder,
                                    "Select a CD-RW Recorder at the list below to backup to. To backup to a "
                                    "directory,\nyou have to press the Cancel button and enter the directory name at "
                                    "the edit box.");
    if (name.IsEmpty())
        return;
    KString text;
    text.Format("%s%s%c", "CD:", name.GetText(), '/');
    gtk_entry_set_text(GTK_ENTRY(entry), ToDisplayText(text));
}

GtkWidget* BuildStoragePage(CEditorState& state, int recorderCount, const KStringArray& tapeUnits)
{
    GtkWidget* page = NewPage();
    GtkWidget* table = gtk_table_new(17, 4, FALSE);
    gtk_box_pack_start(GTK_BOX(page), table, FALSE, FALSE, 0);
    CGTKRadioButtonGroup* group = new CGTKRadioButtonGroup;
    state.storageGroup = group;
    const int selected = StorageIndexOf(EditorKeys()[ROW_STORAGE_TYPE].value);

    Place(table, group->AddButton("Zip archive:"), 0, 3, 0);
    Place(table, gtk_label_new("  "), 0, 1, 1);
    Place(table, LeftLabel("Filename:"), 1, 2, 1);
    GtkWidget* zip = KeyEntry(ROW_ZIP_ARCHIVE);
    Place(table, zip, 2, 3, 1);
    Place(table, CreateBrowseButton("...", zip, 0), 3, 4, 1);

    Place(table, group->AddButton("Directory:"), 0, 3, 3);
    GtkWidget* folder = KeyEntry(ROW_REMOVABLE_FOLDER);
    if (recorderCount > 0) {
        GtkWidget* choose = gtk_button_new_with_label("Directory or CD-RW Recorder:");
        g_signal_connect(choose, "clicked", G_CALLBACK(OnChooseCDRecorder), folder);
        Place(table, choose, 1, 2, 4);
    } else {
        Place(table, LeftLabel("Directory:"), 1, 2, 4);
    }
    Place(table, folder, 2, 3, 4);
    Place(table, CreateBrowseButton("...", folder, 1), 3, 4, 4);

    Place(table, group->AddButton("FTP Server (compressed backup archives):"), 0, 3, 6);
    Place(table, group->AddButton("FTP Copy (plain copy \"AS IS\"):"), 0, 3, 7);
    Place(table, LeftLabel("Address:"), 1, 2, 8);
    Place(table, KeyEntry(ROW_FTP_ADDRESS), 2, 3, 8);
    Place(table, LeftLabel("Port:"), 1, 2, 9);
    Place(table, KeyEntry(ROW_FTP_PORT), 2, 3, 9);
    Place(table, LeftLabel(Message(TXT_GUI_USER_NAME)), 1, 2, 10);
    Place(table, KeyEntry(ROW_FTP_USERNAME), 2, 3, 10);
    Place(table, LeftLabel(Message(TXT_GUI_PASSWORD)), 1, 2, 11);
    Place(table, KeyEntry(ROW_FTP_PASSWORD), 2, 3, 11);

    Place(table, group->AddButton("Copy Files (sync) to:"), 0, 3, 12);
    Place(table, LeftLabel("Directory:"), 1, 2, 13);
    GtkWidget* copy = KeyEntry(ROW_COPY_FOLDER);
    Place(table, copy, 2, 3, 13);
    Place(table, CreateBrowseButton("...", copy, 1), 3, 4, 13);

    // A tape set also shows its button on a machine without a tape unit of
    // its own (it may use another machine's unit over the network), so that
    // its type and device stay as they are.
    if (tapeUnits.GetSize() > 0 || selected == kStorageTape) {
        Place(table, group->AddButton("Tape:"), 0, 3, 15);
        Place(table, LeftLabel("Device:"), 1, 2, 16);
        Place(table, ListOnlyCombo(ROW_TAPE_DEVICE, tapeUnits), 2, 3, 16);
    } else {
        Place(table, gtk_label_new("  "), 0, 1, 15);
        Place(table, gtk_label_new("  "), 0, 1, 16);
    }
    group->Select(selected);
    return page;
}

// ---- Options page -------------------------------------------------------------------

GtkWidget* BuildOptionsPage(const KStringArray& keyNames)
{
    GtkWidget* page = NewPage();
    gtk_box_pack_start(GTK_BOX(page), KeyCheck(ROW_PATCH_MODE), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), KeyCheck(ROW_RESOLVE_LINKS), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), LeftLabel("Select key to encrypt backup archives:"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), ListOnlyCombo(ROW_KEY_NAME, keyNames), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), gtk_hseparator_new(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), LeftLabel("Number of versions to store (only for FTP):"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), KeyEntry(ROW_MAX_VERSIONS), FALSE, FALSE, 0);
    return page;
}

// ---- Schedule page ------------------------------------------------------------------

// The five time fields of the set's crontab line (of either program). A
// line whose schedule is not five fields (an "@daily" line, say) is not cut
// into pieces: its text goes to state.unsplitCronLine instead.
void ReadScheduleFields(CEditorState& state, KString fields[kScheduleFieldCount])
{
    KStringArray lines;
    KString command;
    int at = FindCrontabEntry(lines, command, state.setFile, nullptr, &state.cronLineCount);
    KString schedule;
    if (at < 0 || !IsCrontabLineOfSet(lines[at], state.setFile, &schedule, nullptr))
        return;
    KStringArray all;
    const char* p = schedule;
    while (*p) {
        size_t n = strcspn(p, " \t");
        if (n > 0) {
            KString piece;
            piece.AssignBytes((int)n, p);
            all.Add(piece);
        }
        p += n;
        if (*p)
            ++p;
    }
    if (all.GetSize() != kScheduleFieldCount) {
        state.unsplitCronLine = lines[at];
        return;
    }
    for (int i = 0; i < kScheduleFieldCount; ++i)
        fields[i] = all[i];
}

GtkWidget* BuildSchedulePage(CEditorState& state, GtkWidget* dialog)
{
    static const char* const kText[] = {
        "This page schedules this backup set.",
        "The program uses \"cron\" to start a scheduled backup.",
        "When you save the backup set, the program adds or replaces its line in",
        "your crontab file. Enter '*' or leave a field blank to mean 'any'.",
        "The date fields use the same format as the 'cron' command;",
        "you can find much more about the format of date fields in the cron manual:",
        "type 'man 5 crontab'. If you don't want to schedule this backup set,",
        "leave all date fields blank.",
        "",
        "Enter date fields:",
    };
    GtkWidget* page = NewPage();
    GtkWidget* text = gtk_vbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), text, FALSE, FALSE, 0);
    for (const char* line : kText)
        gtk_box_pack_start(GTK_BOX(text), LeftLabel(line), FALSE, FALSE, 0);
    KString fields[kScheduleFieldCount];
    ReadScheduleFields(state, fields);
    for (int i = 0; i < kScheduleFieldCount; ++i)
        state.shownSchedule[i] = fields[i];
    GtkWidget* table = gtk_table_new(kScheduleFieldCount, 2, FALSE);
    gtk_box_pack_start(GTK_BOX(page), table, FALSE, FALSE, 0);
    for (int i = 0; i < kScheduleFieldCount; ++i) {
        Place(table, LeftLabel(kScheduleLabels[i]), 0, 1, i);
        state.scheduleEntries[i] = CreateEntry(nullptr, nullptr, fields[i]);
        Place(table, state.scheduleEntries[i], 1, 2, i);
        KString name;
        name.Format("sched_field_%u", (unsigned)i);
        g_object_set_data(G_OBJECT(dialog), name, state.scheduleEntries[i]);
    }
    if (!state.unsplitCronLine.IsEmpty()) {
        KString note;
        note.Format("The crontab line of this set is not written as five date fields; it stays as it is unless you "
                    "fill in the fields:\n%s",
                    state.unsplitCronLine.GetText());
        GtkWidget* label = LeftLabel(note);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_box_pack_start(GTK_BOX(page), label, FALSE, FALSE, 0);
    }
    return page;
}

// ---- Commands page ------------------------------------------------------------------

void AddCommandRow(GTKListCtrl* list, int kind, const char* command)
{
    int row = list->AddRow(Message(kCommandKinds[kind].textId));
    list->SetText(row, 1, command);
}

void FillCommandList(const CDataFile& file, GTKListCtrl* list)
{
    for (int kind = 0; kind < kCommandKindCount; ++kind) {
        KStringArray commands;
        ReadNumberedKeys(file, kCommandKinds[kind].key, commands);
        for (int i = 0; i < commands.GetSize(); ++i)
            AddCommandRow(list, kind, commands[i]);
    }
}

void OnAddCommand(GtkWidget* button, gpointer)
{
    GTKListCtrl* list = static_cast<GTKListCtrl*>(g_object_get_data(G_OBJECT(button), "list"));
    if (!list)
        return;
    KStringArray names;
    for (const CommandKind& kind : kCommandKinds)
        names.Add(Message(kind.textId));
    int kind = g_Console->ChooseFromList(Message(TXT_GUI_CHOOSE_COMMAND_KIND), &names, 1);
    if (kind < 0 || kind >= kCommandKindCount)
        return;
    KString command = g_Console->InputString("Enter a command line to start", "");
    if (!command.IsEmpty())
        AddCommandRow(list, kind, command);
}

GtkWidget* BuildCommandsPage(CEditorState& state, const CDataFile& file)
{
    GtkWidget* page = NewPage();
    state.commandList = new GTKListCtrl(page, 500, 350, 2);
    state.commandList->SetColumn(0, Message(TXT_GUI_COMMAND_KIND_COLUMN), 250);
    state.commandList->SetColumn(1, Message(TXT_GUI_COMMAND_LINE_COLUMN), 250);
    state.commandList->SetColumnExpanding(1);
    FillCommandList(file, state.commandList);
    GtkWidget* buttons = gtk_hbox_new(FALSE, 2);
    gtk_box_pack_start(GTK_BOX(page), buttons, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons),
                       CreateListButton(Message(TXT_GUI_ADD_COMMAND), G_CALLBACK(OnAddCommand), state.commandList),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons),
                       CreateListButton(Message(TXT_GUI_DELETE), G_CALLBACK(OnDeleteListRow), state.commandList),
                       FALSE, FALSE, 0);
    return page;
}

// ---- Reading the set ------------------------------------------------------------------

// "<name><n>" with n a decimal number from 1 without leading zeros: a key
// of a numbered list that the editor writes itself.
bool IsNumberedKeyOf(const KString& key, const char* name)
{
    size_t length = strlen(name);
    if (strncmp(key, name, length) != 0)
        return false;
    const char* digits = key.GetText() + length;
    if (*digits < '1' || *digits > '9')
        return false;
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// The rows the editor has a field for; the others (the schedule types and
// the database keys) it only carries over as read.
bool IsShownRow(int row)
{
    return row <= ROW_RESOLVE_LINKS || row >= ROW_MAX_VERSIONS;
}

bool IsWrittenByEditor(const KString& key)
{
    for (int i = 0; i < ROW_COUNT; ++i)
        if (key == EditorKeys()[i].key)
            return true;
    if (IsNumberedKeyOf(key, kIncludeKey) || IsNumberedKeyOf(key, kExcludeKey))
        return true;
    for (const CommandKind& kind : kCommandKinds)
        if (IsNumberedKeyOf(key, kind.key))
            return true;
    return false;
}

// The names of the numbered families the editor shows, in the order it
// writes them.
std::vector<const char*> FamilyNames()
{
    std::vector<const char*> names = {kIncludeKey, kExcludeKey};
    for (const CommandKind& kind : kCommandKinds)
        names.push_back(kind.key);
    return names;
}

// The set file's lines, as they are (line ends aside). false when it cannot
// be read whole.
bool ReadOriginalLines(const char* path, KStringArray& lines)
{
    FILE* file = fopen(path, "re");
    if (!file)
        return false;
    KString line;
    int result;
    while ((result = ReadTextLine(file, line)) == 1) {
        line.MakeOwnCopy();
        lines.Add(line);
    }
    fclose(file);
    return result == 0;
}

// The table's values from the file, and the keys it does not hold. A file
// that cannot be read leaves nothing of the previously edited set behind.
void ReadSetKeys(CEditorState& state, const CDataFile& file, int loaded)
{
    for (int i = 0; i < ROW_COUNT; ++i)
        EditorKeys()[i].value = loaded ? file.GetValue(EditorKeys()[i].key) : KString();
    for (int i = 0; loaded && i < file.GetCount(); ++i) {
        if (IsWrittenByEditor(file.GetKeyAt(i)))
            continue;
        state.otherKeys.Add(file.GetKeyAt(i));
        state.otherValues.Add(file.GetValueAt(i));
    }
    if (!loaded)
        return;
    for (const char* family : FamilyNames()) {
        KStringArray entries;
        ReadNumberedKeys(file, family, entries);
        state.readCounts[family] = entries.GetSize();
    }
    state.haveOriginalLines = ReadOriginalLines(state.setFile, state.originalLines);
}

// ---- Writing the set ------------------------------------------------------------------

bool HasLineBreak(const char* text)
{
    return strpbrk(text, "\r\n") != nullptr;
}

// The text of one line; false (with *problem set) when it would not stay
// one line.
bool AppendLine(KString& out, const KString& line, KString* problem)
{
    if (HasLineBreak(line)) {
        problem->Format("A value holds a line break and cannot be written: %s", line.GetText());
        return false;
    }
    out += line;
    out += "\n";
    return true;
}

bool AppendIncludeList(KString& out, GTKListCtrl* list, const char* key, const char* title, KString* problem)
{
    if (!list || list->GetRowCount() == 0)
        return true;
    out += "\n\n";
    out += title;
    out += "\n";
    KString recursiveText = Message(TXT_GUI_RECURSIVE);
    for (int row = 0; row < list->GetRowCount(); ++row) {
        KString line;
        const KString* read = static_cast<const KString*>(list->GetRowData(row));
        if (read) {
            line.Format("%s%u=%s", key, (unsigned)row + 1, read->GetText());
        } else {
            unsigned recursive = StringCompareNoCase(list->GetText(row, 0), recursiveText) == 0 ? 1 : 0;
            line.Format("%s%u=%u %s&%s&", key, (unsigned)row + 1, recursive, list->GetText(row, 1).GetText(),
                        list->GetText(row, 2).GetText());
        }
        if (!AppendLine(out, line, problem))
            return false;
    }
    return true;
}

bool AppendCommands(KString& out, GTKListCtrl* list, KString* problem)
{
    for (const CommandKind& kind : kCommandKinds) {
        KString name = Message(kind.textId);
        unsigned number = 0;
        for (int row = 0; row < list->GetRowCount(); ++row) {
            if (list->GetText(row, 0) != name)
                continue;
            KString line;
            line.Format("%s%u=%s", kind.key, ++number, list->GetText(row, 1).GetText());
            if (!AppendLine(out, line, problem))
                return false;
        }
    }
    return true;
}

// The whole set file: the table with its comments, the lists, the
// commands, then the keys carried over from the file as read.
bool BuildSetText(CEditorState& state, KString& out, KString* problem)
{
    for (int i = 0; i < ROW_COUNT; ++i) {
        const CDataFileTemplateEntry& entry = EditorKeys()[i];
        out += "\n\n# ";
        out += entry.comment;
        out += "\n";
        if (!AppendLine(out, entry.key + "=" + entry.value, problem))
            return false;
    }
    if (!AppendIncludeList(out, state.includeList, kIncludeKey, "Included files and folders", problem) ||
        !AppendIncludeList(out, state.excludeList, kExcludeKey, "Excluded files and folders", problem))
        return false;
    out += "\n\n";
    if (!AppendCommands(out, state.commandList, problem))
        return false;
    if (state.otherKeys.GetSize() > 0)
        out += "\n\n# Other settings of this set\n";
    for (int i = 0; i < state.otherKeys.GetSize(); ++i)
        if (!AppendLine(out, state.otherKeys[i] + "=" + state.otherValues[i], problem))
            return false;
    return true;
}

// One "key=value" line of the set file as the reader takes it apart: key
// and value without the blanks around them. false for empty lines,
// comments and lines without '='.
bool SplitKeyLine(const KString& line, KString& key, KString& value)
{
    const char* text = line;
    if (line.IsEmpty() || text[0] == '#')
        return false;
    int at = line.Find('=');
    if (at < 0)
        return false;
    key = line.Left(at);
    key.TrimLeft();
    key.TrimRight();
    value = line.Mid(at + 1);
    value.TrimLeft();
    value.TrimRight();
    return true;
}

// The family and number of a numbered key the editor writes; false for
// any other key.
bool SplitNumberedKey(const KString& key, std::string& family, int& number)
{
    for (const char* name : FamilyNames()) {
        if (!IsNumberedKeyOf(key, name))
            continue;
        const char* digits = key.GetText() + strlen(name);
        if (strlen(digits) > 6)
            return false;
        family = name;
        number = atoi(digits);
        return true;
    }
    return false;
}

// The lines the editor writes for each numbered family ("KEYn=value", n
// from 1), from its lists.
bool BuildFamilyLines(CEditorState& state, std::map<std::string, std::vector<KString>>& out, KString* problem)
{
    for (const char* family : {kIncludeKey, kExcludeKey}) {
        KString text;
        GTKListCtrl* list = family == kIncludeKey ? state.includeList : state.excludeList;
        if (!AppendIncludeList(text, list, family, "", problem))
            return false;
        KStringArray lines;
        text.Split('\n', lines);
        for (int i = 0; i < lines.GetSize(); ++i)
            if (lines[i].Find('=') > 0)
                out[family].push_back(lines[i]);
    }
    KString commands;
    if (!AppendCommands(commands, state.commandList, problem))
        return false;
    KStringArray lines;
    commands.Split('\n', lines);
    for (int i = 0; i < lines.GetSize(); ++i) {
        KString key, value;
        std::string family;
        int number = 0;
        if (SplitKeyLine(lines[i], key, value) && SplitNumberedKey(key, family, number))
            out[family].push_back(lines[i]);
    }
    return true;
}

// The set file rewritten over its lines as read: comments, blank lines,
// lines without '=' and keys the editor does not show stay where they
// were, and so do the entries of a numbered family that the reader never
// took (after a gap, a repeated key). A line whose value did not change is
// kept as it was written. The lines of a family go where its first read
// line was; an entry left behind whose number the new list now uses would
// be read in its place, so it is kept as a comment. Keys and families the
// file did not hold are added at its end.
bool BuildMergedText(CEditorState& state, KString& out, KString* problem)
{
    std::map<std::string, std::vector<KString>> families;
    if (!BuildFamilyLines(state, families, problem))
        return false;
    // The first line of each key as read, by key.
    std::map<std::string, KString> readLine;
    for (int i = 0; i < state.originalLines.GetSize(); ++i) {
        KString key, value;
        if (SplitKeyLine(state.originalLines[i], key, value))
            readLine.emplace(std::string(key), state.originalLines[i]);
    }
    auto emitFamily = [&](const std::string& family) {
        for (const KString& line : families[family]) {
            KString key, value, oldKey, oldValue;
            SplitKeyLine(line, key, value);
            auto old = readLine.find(std::string(key));
            if (old != readLine.end() && SplitKeyLine(old->second, oldKey, oldValue) && oldValue == value)
                AppendLine(out, old->second, problem);
            else if (!AppendLine(out, line, problem))
                return false;
        }
        return true;
    };
    std::set<std::string> written;  // table keys and families already out
    std::set<std::string> seen;     // keys met so far
    for (int i = 0; i < state.originalLines.GetSize(); ++i) {
        const KString& line = state.originalLines[i];
        KString key, value;
        std::string family;
        int number = 0;
        if (!SplitKeyLine(line, key, value)) {
            AppendLine(out, line, problem);
            continue;
        }
        bool first = seen.insert(std::string(key)).second;
        int row = -1;
        for (int r = 0; r < ROW_COUNT; ++r)
            if (key == EditorKeys()[r].key)
                row = r;
        if (row >= 0) {
            const KString& now = EditorKeys()[row].value;
            if (!AppendLine(out, value == now ? line : key + "=" + now, problem))
                return false;
            written.insert(std::string(key));
        } else if (!SplitNumberedKey(key, family, number)) {
            AppendLine(out, line, problem);
        } else if (first && number <= state.readCounts[family]) {
            if (written.insert(family).second && !emitFamily(family))
                return false;
        } else if (number <= (int)families[family].size()) {
            if (!value.IsEmpty())
                AppendLine(out, "# " + line, problem);
        } else {
            AppendLine(out, line, problem);
        }
    }
    // A key the file lacked is added, in the form a new set file has, only
    // when the editor shows it and it now has a value: a hand-written set
    // does not grow the keys the user never set.
    for (int r = 0; r < ROW_COUNT; ++r) {
        const CDataFileTemplateEntry& entry = EditorKeys()[r];
        if (written.count(std::string(entry.key)) || !IsShownRow(r) || entry.value.IsEmpty())
            continue;
        out += "\n\n# ";
        out += entry.comment;
        out += "\n";
        if (!AppendLine(out, entry.key + "=" + entry.value, problem))
            return false;
    }
    bool commandsBegun = false;
    for (const char* family : FamilyNames()) {
        if (written.count(family) || families[family].empty())
            continue;
        const bool list = family == kIncludeKey || family == kExcludeKey;
        if (list)
            out += family == kIncludeKey ? "\n\nIncluded files and folders\n" : "\n\nExcluded files and folders\n";
        else if (!commandsBegun)
            out += "\n\n";
        commandsBegun = commandsBegun || !list;
        if (!emitFamily(family))
            return false;
    }
    return true;
}

// Replaces the set file in one step; it holds passwords, so it is readable
// by its owner only.
bool WriteSetFile(const char* path, const KString& text, KString* problem)
{
    // The writer keeps an existing file's mode: narrow it first.
    chmod(path, 0600);
    CSafeFileWriter writer;
    if (!writer.Open(path) || !writer.Write(text.GetText(), (size_t)text.GetLength()) || !writer.Commit()) {
        problem->Format("%s: %s", path, strerror(errno));
        return false;
    }
    chmod(path, 0600);
    return true;
}

KString GetScheduleField(GtkWidget* dialog, int index)
{
    KString name;
    name.Format("sched_field_%u", (unsigned)index);
    GtkWidget* entry = GTK_WIDGET(g_object_get_data(G_OBJECT(dialog), name));
    return entry ? KString(gtk_entry_get_text(GTK_ENTRY(entry))) : KString();
}

int UpdateSchedule(CEditorState& state, GtkWidget* dialog)
{
    KString fields[kScheduleFieldCount];
    bool allEmpty = true;
    bool unchanged = true;
    for (int i = 0; i < kScheduleFieldCount; ++i) {
        fields[i] = GetScheduleField(dialog, i);
        allEmpty = allEmpty && fields[i].IsEmpty();
        unchanged = unchanged && fields[i] == state.shownSchedule[i];
    }
    // The schedule as it was (a line of another form that the user did not
    // replace included) needs no crontab run, unless the set has more than
    // one line: one run a time, not one per line.
    if (unchanged || (allEmpty && !state.unsplitCronLine.IsEmpty()))
        return state.cronLineCount > 1 ? KeepOneCrontabEntry(state.setFile) : 1;
    return UpdateCrontabEntry(state.setFile, fields[0], fields[1], fields[2], fields[3], fields[4]);
}

// After the dialog is gone: its widgets no longer call into the controls.
void ReleaseEditorState(CEditorState* state)
{
    delete state->includeList;
    delete state->excludeList;
    delete state->commandList;
    delete state->storageGroup;
    delete state;
}

void AttachObjectData(GtkWidget* dialog, CEditorState* state)
{
    g_object_set_data(G_OBJECT(dialog), "EDITOR_STATE", state);
    g_object_set_data(G_OBJECT(dialog), "INCLUDE_FILES", state->includeList);
    g_object_set_data(G_OBJECT(dialog), "EXCLUDE_FILES", state->excludeList);
    g_object_set_data(G_OBJECT(dialog), "EXT_LIST", state->commandList);
    g_object_set_data(G_OBJECT(dialog), "STORAGE_GROUP", state->storageGroup);
    g_object_set_data(G_OBJECT(dialog), "PROG_MANAGER", state->manager);
}

}  // namespace

int SaveBackupSet(GtkWidget* dialog)
{
    CEditorState* state = StateOf(dialog);
    if (!state)
        return 0;
    int index = state->storageGroup->GetSelected();
    if (index >= 0 && index < EDITOR_STORAGE_TYPE_COUNT)
        EditorKeys()[ROW_STORAGE_TYPE].value = g_EditorStorageTypeNames[index];

    KString text;
    KString problem;
    bool built = state->haveOriginalLines ? BuildMergedText(*state, text, &problem)
                                          : BuildSetText(*state, text, &problem);
    if (!built || !WriteSetFile(state->setFile, text, &problem)) {
        g_Console->ShowError("Can't save Backup Set Information\n%s", problem.GetText());
        return 0;
    }
    // What the set reader finds missing comes in one message below, not
    // one box per finding.
    KStringArray findings;
    KStringArray* before = g_Console->CollectErrors(&findings);
    state->manager->LoadConfiguration(state->setFile, 1);
    g_Console->CollectErrors(before);
    if (!UpdateSchedule(*state, dialog)) {
        g_Console->ShowError(
            "Can't save information at the crontab file. You must have rights to access /var/spool/cron/ folder.");
        return 0;
    }
    // The summary line adds nothing to the findings that name the fault.
    if (findings.GetSize() > 1)
        for (int i = findings.GetSize() - 1; i >= 0; --i)
            if (findings[i] == g_SetHasErrorText)
                findings.RemoveAt(i);
    if (findings.GetSize() > 0) {
        KString message = g_LangManager ? g_LangManager->GetMessage(TXT_GUI_SET_NOT_READY, JoinLines(findings).GetText())
                                        : JoinLines(findings);
        g_Console->ShowError("%s", message.GetText());
        return 0;
    }
    return 1;
}

int EditBackupSetInGui(CProgrammManager& manager)
{
    const KString setFile = manager.GetSetFile();
    if (!g_GuiMode) {
        g_Console->ShowMessage(
            "To edit the Backup Set, open %s in any text editor and read instructions how to edit the file",
            setFile.GetText());
        return 0;
    }
    // The findings of the set reader in front of the editor are not shown
    // ("-e" held them back): the save names what is missing.
    g_Console->CollectErrors(nullptr);
    KStringArray tapeUnits;
    ListTapeUnits(tapeUnits);
    int recorderCount = 0;
    {
        CCDRecorder recorder;
        recorderCount = ListCDRecorders(recorder, nullptr);
    }
    KStringArray keyNames;
    GetEncryptionKeyList(keyNames);
    keyNames.InsertAt(0, "");

    CEditorState* state = new CEditorState;
    state->manager = &manager;
    state->setFile = setFile;
    CDataFile file;
    ReadSetKeys(*state, file, file.Load(setFile));

    KString title;
    GetFileBaseName(title, setFile);
    GtkWidget* dialog = CreateNotebookDialog(g_MainWindow, title);
    g_EditorDialog = dialog;
    AddNotebookPage(dialog, BuildFilesPage(*state, file), Message(TXT_GUI_FILE_LIST_TITLE));
    AddNotebookPage(dialog, BuildStoragePage(*state, recorderCount, tapeUnits), Message(TXT_GUI_STORAGE_PAGE));
    AddNotebookPage(dialog, BuildOptionsPage(keyNames), "Options");
    AddNotebookPage(dialog, BuildSchedulePage(*state, dialog), "Schedule");
    AddNotebookPage(dialog, BuildCommandsPage(*state, file), Message(TXT_GUI_COMMANDS_PAGE));
    AttachObjectData(dialog, state);

    while (RunDialog(dialog) == 0 && !SaveBackupSet(dialog)) {
    }
    HideDialog(dialog);
    g_EditorDialog = nullptr;
    gtk_widget_destroy(dialog);
    ReleaseEditorState(state);
    return 0;
}
