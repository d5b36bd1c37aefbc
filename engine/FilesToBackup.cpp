// The files selected for one backup run.
#include "engine/FilesToBackup.h"

#include <cstring>

#include "engine/UnzFile.h"
#include "engine/ZipFile.h"

namespace {
// Arena blocks of 261120 bytes come out as 256 KiB allocations.
const int kPathBlockSize = 261120;
}

CFileToBackupInfo::CFileToBackupInfo() : path(nullptr), attributes(-1), previousEntryIndex(-1)
{
    std::memset(&status, 0, sizeof(status));
}

void CFileToBackupInfo::Fill(const char* itemPath, const CFoundFileInfo& entry, int mark)
{
    path = const_cast<char*>(itemPath);
    attributes = entry.attributes;
    status = entry.stat;
    // The device-number word carries the item's flags instead.
    status.st_rdev = mark ? (dev_t)FLAG_MARKED : (dev_t)0;
    previousEntryIndex = -1;
}

void CFileToBackupInfo::CopyFrom(const char* itemPath, const CFileToBackupInfo& other)
{
    path = const_cast<char*>(itemPath);
    attributes = other.attributes;
    status = other.status;
    previousEntryIndex = -1;
}

void CFileToBackupInfo::SetPreviousEntryIndex(const CUnzFile& previousArchive)
{
    previousEntryIndex = previousArchive.GetCurrentFileIndex();
}

int CFileToBackupInfo::IsInPreviousArchive(CUnzFile& previousArchive) const
{
    return previousEntryIndex != -1 && previousArchive.GoToFile(previousEntryIndex) == UNZ_OK ? 1 : 0;
}

CFilesToBackupArray::CFilesToBackupArray() : m_index(1), m_arena(kPathBlockSize), m_markedCount(0) {}

CFilesToBackupArray::~CFilesToBackupArray()
{
    m_arena.FreeAll();
    m_index.RemoveAll();
}

CFileToBackupInfo* CFilesToBackupArray::Add(const CFoundFileInfo& entry, int mark)
{
    // The path goes into the arena first, so that no item is ever left
    // without its path.
    char* copy = m_arena.AddString(entry.path, entry.path.GetLength(), 0);
    if (!copy)
        return nullptr;
    CFileToBackupInfo* item = NewItem();
    if (!item)
        return nullptr;
    item->Fill(copy, entry, mark);
    if (mark)
        m_markedCount++;
    // Arena texts never move, so the index may keep pointers into them.
    const char* bare = SkipLeadingSlash(copy);
    m_index.Add(bare, item);
    if (bare != copy)
        m_index.Add(copy, item);
    return item;
}

CFileToBackupInfo* CFilesToBackupArray::Find(const char* path) const
{
    if (!path)
        return nullptr;
    return static_cast<CFileToBackupInfo*>(m_index.Find(path));
}

void CFilesToBackupArray::RemoveAll()
{
    m_index.RemoveAll();
    m_arena.FreeAll();
    ClassMassAllocList<CFileToBackupInfo, 1024>::RemoveAll();
    m_markedCount = 0;
}
