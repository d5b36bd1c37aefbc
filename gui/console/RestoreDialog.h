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

// Same contract as CConsole::RunRestoreDialog: 0 when the restore may go
// on, else the cancel value 1.
int RunGtkRestoreDialog(CDirInfo* set, CBackedFilesTree* tree, const int64_t* times, int count, KString* keyAndPass,
                        CDynamicMemoryBlock& folders, KString& target, int64_t& restoreTime);
