// The commands that need no backup set: logon data of the backup service,
// the encryption keys, and the device commands (SCSI units, rewritable
// discs, backup discs, tapes). Their results become exit codes.
//
// Main thread only.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CCDRecorder;

// "-scanbus": lists the CD recorders and tape units; the number listed.
int ListScsiDevices();
// Scans the units; the names of the CD/DVD recorders into names (emptied
// first; may be null). Their number; no unit is current afterwards.
int ListCDRecorders(CCDRecorder& recorder, KStringArray* names);
// Asks which recorder to use (title, or "Choose CD Recorder:") and makes it
// the current unit; its name, empty when there is none or nothing was chosen.
KString ChooseCDRecorder(CCDRecorder& recorder, const char* title);
// "-ed": blanks a rewritable disc; 1 blanked, 0 otherwise. With confirm
// set, the user is asked before the disc is blanked (the graphical program's
// menu item; the switch was asked for by name and does not ask).
int EraseRewritableDisc(int confirm = 0);
// "-fd": lists the archives on a backup disc; their number, -1 when no
// recorder was chosen.
int ListBackupDiscFiles();
// "-et device label": erases a tape and writes its label; 1 done, else 0.
int EraseTapeAndWriteLabel(const char* device, const char* label);
// Scans the units; the names of the tape units into names (emptied first),
// in scan order. Their number.
int ListTapeUnits(KStringArray& names);
// Lets the user pick a tape unit and a label, then EraseTapeAndWriteLabel;
// 0 when there is no tape unit or nothing was chosen. With confirm set, the
// user is asked before the tape is erased.
int ChooseTapeDeviceAndLabel(int confirm = 0);
// "-tapeserver": serves the local tape units to remote clients; returns
// only when the server cannot run (0 without a configured port).
int RunTapeServer();

// "-u": asks for the backup service and its logon data and saves them in
// "conf.dat". 1 when both were given and saved, else 0.
int EnterLogonInformation();
// "-lk": prints the names of the default encryption provider's keys, one
// per line; their number.
int ListEncryptionKeys();
