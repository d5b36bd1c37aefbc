// The main window of the graphical program: the list of backup sets, a menu
// bar and a row of command buttons. Every command on a set runs through the
// same switch executor as the command line (RunSwitchForBackupSet), on the
// set selected in the list. The only state the window keeps itself is the
// name of the selected set, saved under the settings key
// "LAST_SELECTED_BS" when the window closes.
//
// While a job runs (its progress dialog is not modal), the window refuses
// to close and every set or device command refuses to start.
//
// Threads: GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include "foundation/KString.h"

class CProgrammManager;
class GTKListCtrl;

// The main window and its list of sets; row i is g_BackupSetFiles[i].
extern GtkWidget* g_MainWindow;
extern GTKListCtrl* g_BackupSetList;

// The graphical program's entry from the dispatcher: GTK is started with
// gtk_init_check; without a usable display the program says so and prints
// the usage like the console program. 0.
int StartGui(int argc, char** argv, CProgrammManager& manager);
// Installs the GTK console, opens the main window and runs the main loop
// until the window closes (GTK already initialised). 0.
int RunGui(int argc, char** argv, CProgrammManager& manager);

// The parts of RunGui, for the tests: the GTK console as g_Console, the
// shown main window with its list filled, and their removal.
void InstallGtkConsole();
GtkWidget* CreateMainWindow();
void DestroyMainWindow();

// Handlers of the buttons and menu items.
void RefreshBackupSetList();
// Runs a switch on the selected set; the list is refreshed after a command ran.
void RunSwitchOnSelectedSet(const char* switchText);
void OnNewBackupSet(GtkWidget* item, gpointer);
void OnDeleteBackupSet(GtkWidget* widget, gpointer);
// "Remove log file": asks (warning, Cancel the default) before the set's
// log goes; the command line's "-el" does not ask.
void OnRemoveLogFile(GtkWidget* item, gpointer);
// "Erase tape...": the tape unit and the label as "-et" asks for them.
void OnEraseTape(GtkWidget* item, gpointer);
// 1 when the window may close (no job runs): the selection is saved and the
// main loop ends.
int CloseMainWindow();
void ShowAboutBox(GtkWidget* item, gpointer);

// The lines joined by line breaks, for one message.
KString JoinLines(const KStringArray& lines);

// Every '&' of text turned into '_' (language texts mark mnemonics with '&').
KString ConvertMnemonic(const char* text);

// Result of the checks before a command that must not run beside a job: 1
// when no job runs, else 0 after telling the user.
int RefuseWhileJobRuns();
