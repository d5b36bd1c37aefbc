// One archive of a run or a restore: its name, the record that identifies it
// in the backed-up files list, and the names of the entries to take from it.
// Plain data, used by the thread that owns the list holding it.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CBackupArchiveInfo {
public:
    CBackupArchiveInfo() : pArchiveRecord(nullptr) {}
    CBackupArchiveInfo(const void* record, const char* archiveName)
        : pArchiveRecord(record), name(archiveName) {}

    KStringArray entryNames;     // entries wanted from this archive
    const void* pArchiveRecord;  // archive record of the backed-up files list (compared by pointer)
    KString name;                // archive name
};
