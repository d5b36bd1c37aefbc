/*
 * Runs a modal two-page dialog over the program's configuration file. One static table of keys and
 * values is shared by everything here: ShowSettingsDialog fills it from the file, the page
 * builders make their widgets from it, and the change handlers write each edit straight back into
 * it. Only OK carries the table on to the file, through SaveSettings. The table must therefore be
 * loaded before the pages are built, and the proxy type's name turned back into a number before
 * saving.
 */
#include "gui/SettingsDialog.h"

#include <sys/stat.h>

#include "backupset/RunningSets.h"
#include "console/Console.h"
#include "console/ProgramGlobals.h"
#include "console/ProgrammManager.h"
#include "console/SettingsFiles.h"
#include "foundation/DataFile.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "gui/GTKToolkit.h"
#include "gui/MainWindow.h"
#include "gui/SetEditor.h"

namespace {

// Row numbers of the table in SettingsKeys, so both must keep the same order: a constant moved
// here alone would tie a field to another key's value. KEY_COUNT stays last, since it sizes the
// table and ends the loops over it. SEC_ENCRYPT, SEC_DECRYPT, SQLPLUS_PATH and SVRMGRL_PATH have
// no field on either page; they are loaded and written back with the rest.
enum {
    KEY_PROXY_ADDRESS,
    KEY_PROXY_PORT,
    KEY_PROXY_USER,
    KEY_PROXY_PASSWORD,
    KEY_PROXY_TYPE,
    KEY_LOG_ONLY_ON_ERROR,
    KEY_LOG_EMAIL,
    KEY_MAIL_PATH,
    KEY_SEC_ENCRYPT,
    KEY_SEC_DECRYPT,
    KEY_PASSIVE,
    KEY_FULL_PROTOCOL,
    KEY_SQLPLUS,
    KEY_SVRMGRL,
    KEY_COUNT
};

// Bounds both the stored number and the run of message ids that ProxyTypeNames reads, so a further
// type needs its text directly after the last one.
const int kProxyTypeCount = 8;

// The settings as the dialog shows and writes them; kept between openings.
CDataFileTemplateEntry* SettingsKeys()
{
    // Built on the first call and alive until the program ends, which the signal handlers rely on:
    // they are given pointers to the key texts in here.
    static CDataFileTemplateEntry keys[KEY_COUNT] = {
        {"FTP_PROXY_ADDRESS", "Address of the proxy server", ""},
        {"FTP_PROXY_PORT", "Port of the proxy server", ""},
        {"FTP_PROXY_USERNAME", "If you Proxy Server required autorification, enter Username here", ""},
        {"FTP_PROXY_PASSWORD", "If you Proxy Server required autorification, enter Password here", ""},
        {"FTP_PROXY_TYPE", "Software supports a few types of Proxy Servers:", ""},
        {"SEND_LOG_ONLY_IF_ERROR", "If you want to send log only when it has errors, type 1, otherwise 0", ""},
        {"LOG_EMAIL", "Backup log will be sent to...", ""},
        {"UNIX_MAIL_PATH",
         "By default Software uses \"mail\" program to send email. It hopes that it can be run without a full path "
         "name. If \"mail\" can't be run without a full path name or you want to use other mail client, you can set "
         "other path to it below.",
         ""},
        {"SEC_ENCRYPT", "This command uses to encrypt backup archives", ""},
        {"SEC_DECRYPT", "This command uses to decrypt backup archives", ""},
        {"FTP_PASSIVE_MODE", "Is connect to FTP Server in passive mode?", ""},
        {"FullBackupProtocol",
         "Set this variable to 1 if you want to include a list of backed up files to the backup log. Otherwise set "
         "it to 0.",
         ""},
        {"SQLPLUS_PATH", "Path to SQLPLUS", ""},
        {"SVRMGRL_PATH", "Path to SVRMGRL", ""},
    };
    return keys;
}

KString Message(int id)
{
    return g_LangManager ? g_LangManager->GetMessage(id) : KString();
}

// An entry of the "ConnectionSettings" block, looked up without changing
// the language manager's current block.
KString ConnectionText(const char* id)
{
    // With no manager or no such entry the id itself is shown, so a missing text gives a label
    // like "1617" instead of a blank one.
    CLangIdentInfo* entry = g_LangManager ? g_LangManager->FindEntryInBlock(LANG_BLOCK_CONNECTION_SETTINGS, id) : nullptr;
    return entry ? entry->text : KString(id);
}

// Runs on a change of the text, not at OK, so the table is ahead of the file while the dialog is
// open. The key picks the row; one that matches no row changes nothing.
void OnSettingsEntryChanged(GtkWidget* entry, gpointer key)
{
    for (int i = 0; i < KEY_COUNT; ++i)
        if (SettingsKeys()[i].key == static_cast<const char*>(key))
            SettingsKeys()[i].value = gtk_entry_get_text(GTK_ENTRY(entry));
}

void OnSettingsCheckToggled(GtkWidget* button, gpointer key)
{
    for (int i = 0; i < KEY_COUNT; ++i)
        if (SettingsKeys()[i].key == static_cast<const char*>(key))
            SettingsKeys()[i].value = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)) ? "1" : "0";
}

GtkWidget* KeyEntry(int row)
{
    CDataFileTemplateEntry& entry = SettingsKeys()[row];
    return CreateEntry((gpointer)entry.key.GetText(), G_CALLBACK(OnSettingsEntryChanged), entry.value);
}

// Any number but 0 shows as ticked, so a stored "2" does too; a toggle stores plain "1" or "0".
GtkWidget* KeyCheck(int row, const char* label)
{
    CDataFileTemplateEntry& entry = SettingsKeys()[row];
    return CreateCheckButton((gpointer)entry.key.GetText(), label, G_CALLBACK(OnSettingsCheckToggled),
                             KStrToInt(entry.value) != 0);
}

void Attach(GtkWidget* table, GtkWidget* child, int column, int row)
{
    // Labels sit at the left of their column, next to their fields; the
    // fields take the width the dialog gains.
    if (GTK_IS_LABEL(child))
        gtk_misc_set_alignment(GTK_MISC(child), 0.0, 0.5);
    // Column 0 keeps its natural width and the other column takes the rest. C++ turns the OR of
    // two enum values into an int, hence the cast back.
    GtkAttachOptions across = column == 0 ? GTK_FILL : (GtkAttachOptions)(GTK_FILL | GTK_EXPAND);
    gtk_table_attach(GTK_TABLE(table), child, column, column + 1, row, row + 1, across, GTK_FILL, 6, 3);
}

GtkWidget* NewPage()
{
    GtkWidget* page = gtk_vbox_new(FALSE, 10);
    gtk_container_set_border_width(GTK_CONTAINER(page), 10);
    return page;
}

GtkWidget* BuildLogPage()
{
    GtkWidget* page = NewPage();
    GtkWidget* table = gtk_table_new(2, 2, FALSE);
    Attach(table, CreateLabel("Send logs to:", GTK_JUSTIFY_LEFT), 0, 0);
    Attach(table, KeyEntry(KEY_LOG_EMAIL), 1, 0);
    Attach(table, CreateLabel("Path to 'mail' program:", GTK_JUSTIFY_LEFT), 0, 1);
    Attach(table, KeyEntry(KEY_MAIL_PATH), 1, 1);
    gtk_box_pack_start(GTK_BOX(page), table, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), gtk_hseparator_new(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), KeyCheck(KEY_LOG_ONLY_ON_ERROR, Message(TXT_GUI_LOG_ONLY_ON_ERRORS)), FALSE,
                       FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), KeyCheck(KEY_FULL_PROTOCOL, Message(TXT_GUI_LOG_FILE_LIST)), FALSE, FALSE, 0);
    return page;
}

KStringArray ProxyTypeNames()
{
    KStringArray names;
    for (int i = 0; i < kProxyTypeCount; ++i)
        names.Add(Message(TXT_GUI_PROXY_TYPE_FIRST + i));
    return names;
}

// The stored type as a number 0..7; anything else reads as 0.
int StoredProxyType()
{
    // A stored "7" gives 7, while "8" and "-1" give 0, so the result can index ProxyTypeNames
    // without another check.
    const KString& value = SettingsKeys()[KEY_PROXY_TYPE].value;
    int type = KStrToInt(value);
    return (type >= 0 && type < kProxyTypeCount) ? type : 0;
}

GtkWidget* BuildConnectionPage()
{
    GtkWidget* page = NewPage();
    GtkWidget* table = gtk_table_new(5, 2, TRUE);
    Attach(table, CreateLabel(ConnectionText("1617"), GTK_JUSTIFY_LEFT), 0, 0);
    Attach(table, KeyEntry(KEY_PROXY_ADDRESS), 1, 0);
    Attach(table, CreateLabel(ConnectionText("1618"), GTK_JUSTIFY_LEFT), 0, 1);
    Attach(table, KeyEntry(KEY_PROXY_PORT), 1, 1);
    Attach(table, CreateLabel(ConnectionText("1621"), GTK_JUSTIFY_LEFT), 0, 2);
    KStringArray names = ProxyTypeNames();
    // The combo's entry holds the name; OK turns it back into the number.
    SettingsKeys()[KEY_PROXY_TYPE].value = names[StoredProxyType()];
    Attach(table,
           CreateCombo((gpointer)SettingsKeys()[KEY_PROXY_TYPE].key.GetText(), &names, names[StoredProxyType()],
                       G_CALLBACK(OnSettingsEntryChanged)),
           1, 2);
    Attach(table, CreateLabel(Message(TXT_GUI_USER_NAME), GTK_JUSTIFY_LEFT), 0, 3);
    Attach(table, KeyEntry(KEY_PROXY_USER), 1, 3);
    Attach(table, CreateLabel(Message(TXT_GUI_PASSWORD), GTK_JUSTIFY_LEFT), 0, 4);
    Attach(table, KeyEntry(KEY_PROXY_PASSWORD), 1, 4);
    gtk_box_pack_start(GTK_BOX(page), table, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), KeyCheck(KEY_PASSIVE, ConnectionText("2220")), FALSE, FALSE, 0);
    return page;
}

// The name in the proxy-type field as its number ("0" for no known name).
KString ProxyTypeNumber(const KString& name)
{
    KStringArray names = ProxyTypeNames();
    KString number("0");
    for (int i = 0; i < names.GetSize(); ++i) {
        // The position in the list is the number the file stores: the fourth name gives "3". Case
        // is ignored, and the first match wins if two names are equal.
        if (StringCompareNoCase(name, names[i]) == 0)
            return number.Format("%d", i);
    }
    return number;
}

// Through the key=value writer: the keys the dialog shows get their new
// values, every other key and line of the file stays as it was.
int SaveSettings(CDataFile& file)
{
    for (int i = 0; i < KEY_COUNT; ++i)
        file.SetValue(SettingsKeys()[i].key, SettingsKeys()[i].value);
    KString path = GetConfigFileName();
    if (!file.Save(path))
        return 0;
    // It holds the proxy password: never readable by others, whatever mode
    // an older file had.
    chmod(path, 0600);
    return 1;
}

}  // namespace

void ShowSettingsDialog()
{
    // Checked before anything is loaded or created, so a refusal leaves both the table and the
    // file alone.
    if (GetRunningSetCount() != 0) {
        g_Console->ShowError("You can't edit options until process is working!");
        return;
    }
    CDataFile file;
    // If this fails the table keeps what it had: the values of the last opening, or empty ones on
    // the first.
    if (WriteDefaultConfiguration(file)) {
        for (int i = 0; i < KEY_COUNT; ++i)
            SettingsKeys()[i].value = file.GetValue(SettingsKeys()[i].key);
    }
    GtkWidget* dialog = CreateNotebookDialog(g_MainWindow, "Settings");
    AddNotebookPage(dialog, BuildLogPage(), Message(TXT_GUI_SETTINGS_LOG_PAGE));
    AddNotebookPage(dialog, BuildConnectionPage(), ConnectionText("1622"));
    if (RunDialog(dialog) == 0) {
        // A reference to the table row, so the number assigned next is what SaveSettings writes;
        // saving first would put the name into the file.
        CDataFileTemplateEntry& type = SettingsKeys()[KEY_PROXY_TYPE];
        type.value = ProxyTypeNumber(type.value);
        if (!SaveSettings(file))
            g_Console->ShowError("Can't save configuration");
    }
    // Hidden only after the save, so an error message appears while the settings are still on
    // screen.
    HideDialog(dialog);
    gtk_widget_destroy(dialog);
}

void InstallEditorHook()
{
    // Only stores the function; nothing opens until the hook is called.
    g_EditBackupSetHook = EditBackupSetInGui;
}
