// The settings dialog of the graphical program ("ui.conf"), and the hook
// through which "-e" opens the backup-set editor.
//
// Threads: GTK thread only.
#pragma once

// Shows the settings dialog; OK writes "ui.conf".
void ShowSettingsDialog();
// Makes "-e" open the set editor instead of the text hint.
void InstallEditorHook();
