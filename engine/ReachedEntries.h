// CReachedEntries: which of the entry names a restore wants its archive
// walks reached, so that the end of the run can name every wanted file that
// no walk met.
//
// A walk matches a wanted name as given or without its leading '/', so a
// wanted name counts as reached when the walk noted it in either spelling.
// The wanted names are not copied: the index points at the texts of the
// lists given to AddWanted (the archives' entry names of a restore, a
// million of them at times), which must stay unchanged until Clear.
//
// Not locked: the restore guards it with its state lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backupset/BackupArchiveInfo.h"
#include "foundation/StringSearcher.h"

class CReachedEntries {
public:
    CReachedEntries();
    CReachedEntries(const CReachedEntries&) = delete;
    CReachedEntries& operator=(const CReachedEntries&) = delete;

    // Indexes the names of list as wanted (a name met twice is one name).
    // false when memory ran out (then names left out count as not reached).
    bool AddWanted(const CEntryNameList& list);
    // 1 once AddWanted was called since the last Clear.
    int IsMade() const { return m_Made; }
    // An archive walk reached the entry name (as the archive spells it).
    void Note(const char* name);
    // The entry is taken back as not reached (stopped before it was written).
    void Forget(const char* name);
    // 1 when a walk reached the wanted name in either spelling.
    int IsReached(const char* wanted) const;
    // Forgets the index and every mark.
    void Clear();

private:
    enum : uint8_t { REACHED_AS_GIVEN = 1, REACHED_WITHOUT_SLASH = 2 };
    // Sets (or clears) the marks that reaching name gives.
    void Mark(const char* name, bool reached);
    void MarkOne(const char* wanted, uint8_t bit, bool reached);

    CQuickStringSearcher m_Names;   // wanted name -> its mark's index + 1
    std::vector<uint8_t> m_Marks;
    std::string m_Scratch;          // "/" + a name being looked up
    int m_Made = 0;
};
