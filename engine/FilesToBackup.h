// The files selected for one backup run: file selection fills a
// CFilesToBackupArray, the archive run walks it. Each CFileToBackupInfo keeps
// the file's path and a copy of its lstat data; a hash index finds an item by
// its path, with or without the leading '/'.
//
// Items come in blocks of 1024 and never move; paths are packed into an arena
// whose texts never move either, so pointers to items and paths stay valid
// until the array is emptied or destroyed.
//
// Not locked: one thread at a time (the run that owns the set).
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "foundation/Containers.h"
#include "foundation/FileSearcher.h"
#include "foundation/StringArena.h"
#include "foundation/StringSearcher.h"

class CUnzFile;

class CFileToBackupInfo {
public:
    // Flag bit kept in status.st_rdev: the file is to be stored in this run.
    enum : unsigned { FLAG_MARKED = 0x80 };

    CFileToBackupInfo();

    // Fills the item from a found entry: path (not copied; the owning array
    // keeps the text), attributes, the lstat data with the mark as its flags,
    // no previous entry.
    void Fill(const char* itemPath, const CFoundFileInfo& entry, int mark);
    // Copies attributes and the whole status (flags included) of other, with
    // the given path and no previous entry.
    void CopyFrom(const char* itemPath, const CFileToBackupInfo& other);

    int IsSymbolicLink() const { return (status.st_mode & 0xF000) == 0xA000; }
    int IsMarked() const { return (status.st_rdev & FLAG_MARKED) != 0; }
    unsigned GetFlags() const { return (unsigned)status.st_rdev; }

    // Remembers the current entry of the previous archive as this file's entry.
    void SetPreviousEntryIndex(const CUnzFile& previousArchive);
    // 1 when the file has an entry in the previous archive and the reader
    // could move to it (it is then the reader's current entry).
    int IsInPreviousArchive(CUnzFile& previousArchive) const;

    char* path;                 // into the owning array's arena
    int attributes;             // -1 on this platform
    struct stat status;         // st_rdev holds the flags, not a device number
    int previousEntryIndex;     // entry in the previous archive, -1 when none
};

class CFilesToBackupArray : public ClassMassAllocList<CFileToBackupInfo, 1024> {
public:
    CFilesToBackupArray();
    ~CFilesToBackupArray() override;

    CFilesToBackupArray(const CFilesToBackupArray&) = delete;
    // Assignment copies nothing: a set's selection stays its own.
    CFilesToBackupArray& operator=(const CFilesToBackupArray&) { return *this; }

    // Appends a copy of a found entry (mark: to be stored in this run).
    // The path is indexed as it is and without one leading '/'. Null when
    // memory runs out.
    CFileToBackupInfo* Add(const CFoundFileInfo& entry, int mark);

    // The item with this path (with or without its leading '/'), or null.
    CFileToBackupInfo* Find(const char* path) const;
    const CQuickStringSearcher& GetIndex() const { return m_index; }

    // Items added with the mark.
    int GetMarkedCount() const { return m_markedCount; }

    // Drops every item, the index and the paths.
    void RemoveAll();

private:
    CQuickStringSearcher m_index;
    CBigBlockMemoryStorage m_arena;
    int m_markedCount;
};
