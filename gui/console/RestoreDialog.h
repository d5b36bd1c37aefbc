// The restore dialog of the graphical program: the point in time, the key,
// the folders to restore and the target folder of a restore.
//
// Threads: GTK thread only.
#pragma once

#include <cstdint>

#include "foundation/KString.h"

class CBackedFilesTree;
class CDirInfo;
class CDynamicMemoryBlock;

// The last text searched with "Find..." during this run of the program.
extern KString g_LastRestoreSearch;

// Same contract as CConsole::RunRestoreDialog: 0 after OK (the outputs
// are written), 9 after Cancel or a closed window (nothing is written).
// The selection gets one CBackedFileTreeItem pointer per chosen entry, in
// the order of the restore list; no entry is below another.
int RunGtkRestoreDialog(CDirInfo* set, CBackedFilesTree* tree, const int64_t* times, int count, KString* keyAndPass,
                        CDynamicMemoryBlock& folders, KString& target, int64_t& restoreTime);
