// The files selected for one backup run: file selection fills a
// CFilesToBackupArray, the archive run walks it. Each CFileToBackupInfo keeps
// the file's path and the part of its lstat data a run uses; a hash index
// finds an item by its path, with or without the leading '/'.
//
// A full run of a large tree holds one item per file until the run ends, so
// an item is kept small: 80 bytes plus its path.
//
// Items come in blocks of 1024 and never move; paths are packed into an arena
// whose texts never move either, so pointers to items and paths stay valid
// until the array is emptied or destroyed. The index holds item numbers
// only (4 bytes a slot, at most half the slots used) and compares the
// items' own paths.
//
// Not locked: one thread at a time (the run that owns the set).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "foundation/Containers.h"
#include "foundation/FileSearcher.h"
#include "foundation/StringArena.h"

class CUnzFile;

// The lstat fields a run reads of a selected file, under the names struct
// stat gives them (st_mtime included), in 64 bytes instead of 144. A struct
// stat is made from it where a call wants one; its other fields are zero
// there. st_rdev carries the item's flags, not a device number; st_nlink
// stops at UINT32_MAX.
struct CFileStatus {
    dev_t st_dev = 0;
    ino_t st_ino = 0;
    off_t st_size = 0;
    struct timespec st_mtim = {0, 0};
    mode_t st_mode = 0;
    uint32_t st_nlink = 0;
    uid_t st_uid = 0;
    gid_t st_gid = 0;
    uint32_t st_rdev = 0;

    CFileStatus() = default;
    CFileStatus(const struct stat& st) { *this = st; }
    CFileStatus& operator=(const struct stat& st);
    operator struct stat() const;
};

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
    int previousEntryIndex;     // entry in the previous archive, -1 when none
    CFileStatus status;         // st_rdev holds the flags, not a device number
};

class CFilesToBackupArray : public ClassMassAllocList<CFileToBackupInfo, 1024> {
public:
    CFilesToBackupArray();
    ~CFilesToBackupArray() override;

    CFilesToBackupArray(const CFilesToBackupArray&) = delete;
    // Assignment copies nothing: a set's selection stays its own.
    CFilesToBackupArray& operator=(const CFilesToBackupArray&) { return *this; }

    // Appends a copy of a found entry (mark: to be stored in this run).
    // The path is indexed once, without its leading '/'. Null when memory
    // runs out.
    CFileToBackupInfo* Add(const CFoundFileInfo& entry, int mark);

    // The item with this path (with or without its leading '/'), or null.
    // A relative item is found only by its path as it is.
    CFileToBackupInfo* Find(const char* path) const;

    // Items added with the mark.
    int GetMarkedCount() const { return m_markedCount; }

    // Drops every item, the index and the paths.
    void RemoveAll();

private:
    // Enters item number index (its path without the leading '/') into the
    // index; false when memory runs out.
    bool IndexItem(unsigned index);
    // Doubles the slots (or makes the first ones) and enters every item
    // again, in the order added.
    bool GrowIndex();
    // The first item, in the order added, whose path without its leading
    // '/' is key and that is absolute (absolute 1) or anything (0).
    CFileToBackupInfo* FindKey(const char* key, int absolute) const;

    std::vector<uint32_t> m_slots;   // item number + 1; 0 for a free slot
    CBigBlockMemoryStorage m_arena;
    int m_markedCount;
    int m_doubleSlashCount;     // items whose path begins with "//"
};
