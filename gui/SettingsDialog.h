// The settings dialog of the graphical program ("ui.conf"), and the hook
// through which "-e" opens the backup-set editor.
//
// Threads: GTK thread only.
#pragma once

// Shows the settings dialog; OK writes "ui.conf".
void ShowSettingsDialog();
// The place where the graphical program installs its set editor for "-e"
// (g_EditBackupSetHook); this build has none, so "-e" shows the hint to
// edit the ".bs" file.
void InstallEditorHook();
