// The settings dialog of the graphical program ("ui.conf"), and the hook
// through which "-e" opens the backup-set editor.
//
// Threads: GTK thread only.
#pragma once

// Shows the settings dialog; OK writes "ui.conf".
void ShowSettingsDialog();
// Installs the graphical program's set editor (gui/SetEditor.h) as the
// editor "-e" opens (g_EditBackupSetHook).
void InstallEditorHook();
