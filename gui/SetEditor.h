// The backup-set editor of the graphical program: "-e" opens a notebook
// dialog over one ".bs" file with five pages (files to include and exclude,
// storage, options, schedule, commands), and OK saves the set file and the
// set's line in the user's crontab.
//
// What the editor does not show is never lost: include and exclude entries
// the user did not touch are written back as they were read, keys the
// editor does not know are carried over, and a crontab line that is not
// five time fields plus the set's command stays as it is unless the user
// fills in the schedule.
//
// Threads: GTK thread only.
#pragma once

#include <gtk/gtk.h>

class CProgrammManager;

// The editor for the manager's set file (the hook behind "-e"). Outside the
// graphical front end it only tells the user to edit the file by hand. 0.
int EditBackupSetInGui(CProgrammManager& manager);

// Writes the open editor's state into its set file (safely, mode 0600),
// reloads the set into the editing manager and updates the crontab. 1, or
// 0 after an error was shown.
int SaveBackupSet(GtkWidget* dialog);

// The names of the storage types, as the storage page orders its buttons.
enum : int { EDITOR_STORAGE_TYPE_COUNT = 6 };
extern const char* const g_EditorStorageTypeNames[EDITOR_STORAGE_TYPE_COUNT];
