// Program entry and command-line dispatch, shared by the console program and
// the graphical program.
//
// ProgramMain sets up the global objects (configuration list, console,
// language manager, branding), hands the arguments to RunCommandLine and
// tears the globals down again; each program's main() calls it. Every
// command runs once on the main thread and its result becomes the exit code:
//   0 success; 1 backup failed, set busy or restore failed; 2 language file
//   missing; 3 "ui.conf" or the set file unreadable; 5 no catalogs for a
//   restore; 10 log file not removed; 11 set not deleted; the device
//   commands return counts (see console/DeviceCommands.h).
// Switches are compared without regard to case; an unknown switch prints
// the usage and exits with 0.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CProgrammManager;

// Start-up, RunCommandLine, clean-up; returns the exit code.
int ProgramMain(int argc, char** argv);

// Dispatches on the number of arguments (argc counts the program name).
int RunCommandLine(int argc, char** argv);

// Loads the set file (tolerantly for "-e") and runs a set switch. The
// command's exit code, 3 when the set could not be loaded, or -1 for a
// switch that no manager handles.
int ExecuteSwitch(CProgrammManager& manager, const char* switchText, const char* setFile);

// Runs a set switch on entry index of g_BackupSetFiles (the graphical
// program's list of set files). 1 when a command ran, else 0 after a message.
int RunSwitchForBackupSet(int index, const char* switchText);

// The set files that the graphical program shows (CProgrammManager::ListBackupSetFiles).
extern KStringArray g_BackupSetFiles;

// The operations that differ between the two programs; each program's main
// file defines them. The console program has no graphical front end:
// IsGuiAvailable returns 0 and RunGuiEntry prints the usage.
int IsGuiAvailable();
int RunGuiEntry(int argc, char** argv, CProgrammManager& manager);
