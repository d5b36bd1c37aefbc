#include "gui/SettingsDialog.h"

#include "console/Console.h"

void ShowSettingsDialog()
{
    if (g_Console)
        g_Console->ShowMessage("%s", "The settings are kept in ui.conf in the program's data folder.");
}

void InstallEditorHook()
{
}
