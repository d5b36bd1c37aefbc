// One archive of a run or a restore: its name, the record that identifies it
// in the backed-up files list, and the names of the entries to take from it.
// Plain data, used by the thread that owns the list holding it.
#pragma once

#include <vector>

#include "foundation/KString.h"
#include "foundation/StringArena.h"

// The names of the entries wanted from one archive, a million at times. A
// name given to Add is kept as the pointer given: its text must stay as it
// is while the list holds it (the path of a file of the backed-up files
// list, which lives as long as that list). AddCopy keeps a copy of its own.
class CEntryNameList {
public:
    CEntryNameList() : m_Copies(kCopyBlockSize) {}
    CEntryNameList(const CEntryNameList&) = delete;
    CEntryNameList& operator=(const CEntryNameList&) = delete;

    void Add(const char* name) { m_Names.push_back(name); }
    // false (nothing added) when memory ran out.
    bool AddCopy(const char* name)
    {
        const char* copy = m_Copies.AddString(name, -1, 0);
        if (!copy)
            return false;
        m_Names.push_back(copy);
        return true;
    }
    int GetSize() const { return (int)m_Names.size(); }
    const char* operator[](int i) const { return m_Names[(size_t)i]; }
    const std::vector<const char*>& GetNames() const { return m_Names; }

private:
    enum { kCopyBlockSize = 65536 };
    std::vector<const char*> m_Names;
    CBigBlockMemoryStorage m_Copies;
};

class CBackupArchiveInfo {
public:
    CBackupArchiveInfo() : pArchiveRecord(nullptr) {}
    CBackupArchiveInfo(const void* record, const char* archiveName)
        : pArchiveRecord(record), name(archiveName) {}

    CEntryNameList entryNames;   // entries wanted from this archive
    const void* pArchiveRecord;  // archive record of the backed-up files list (compared by pointer)
    KString name;                // archive name
};
