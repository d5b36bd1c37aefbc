// The files selected for one backup run.
#include "engine/FilesToBackup.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <zlib.h>

#include "engine/UnzFile.h"
#include "engine/ZipFile.h"

namespace {
// Arena blocks of 261120 bytes come out as 256 KiB allocations.
const int kPathBlockSize = 261120;
}

CFileStatus& CFileStatus::operator=(const struct stat& st)
{
    st_dev = st.st_dev;
    st_ino = st.st_ino;
    st_size = st.st_size;
    st_mtim = st.st_mtim;
    st_mode = st.st_mode;
    st_nlink = st.st_nlink > UINT32_MAX ? UINT32_MAX : (uint32_t)st.st_nlink;
    st_uid = st.st_uid;
    st_gid = st.st_gid;
    st_rdev = (uint32_t)st.st_rdev;
    return *this;
}

CFileStatus::operator struct stat() const
{
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    st.st_dev = st_dev;
    st.st_ino = st_ino;
    st.st_size = st_size;
    st.st_mtim = st_mtim;
    st.st_mode = st_mode;
    st.st_nlink = st_nlink;
    st.st_uid = st_uid;
    st.st_gid = st_gid;
    st.st_rdev = st_rdev;
    return st;
}

CFileToBackupInfo::CFileToBackupInfo() : path(nullptr), attributes(-1), previousEntryIndex(-1) {}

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

CFilesToBackupArray::CFilesToBackupArray() : m_arena(kPathBlockSize), m_markedCount(0), m_doubleSlashCount(0) {}

CFilesToBackupArray::~CFilesToBackupArray()
{
    m_arena.FreeAll();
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
    if (!IndexItem(GetCount() - 1))
        return nullptr;
    if (copy[0] == '/' && copy[1] == '/')
        m_doubleSlashCount++;
    return item;
}

namespace {
uint32_t HashKey(const char* key)
{
    return (uint32_t)crc32(0L, (const Bytef*)key, (uInt)std::strlen(key));
}
}  // namespace

bool CFilesToBackupArray::IndexItem(unsigned index)
{
    if (((size_t)index + 1) * 2 > m_slots.size() && !GrowIndex())
        return false;
    size_t mask = m_slots.size() - 1;
    size_t slot = HashKey(SkipLeadingSlash(PeekAt(index)->path)) & mask;
    while (m_slots[slot] != 0)
        slot = (slot + 1) & mask;
    m_slots[slot] = index + 1;
    return true;
}

bool CFilesToBackupArray::GrowIndex()
{
    size_t size = m_slots.empty() ? (size_t)4096 : m_slots.size() * 2;
    try {
        std::vector<uint32_t>(size, 0).swap(m_slots);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Entered in the order added: of two items with one key the first
    // stays first in its probe run, and Find keeps returning it. The item
    // being added is entered by the caller.
    unsigned count = GetCount();
    size_t mask = size - 1;
    for (unsigned i = 0; i + 1 < count; i++) {
        size_t slot = HashKey(SkipLeadingSlash(PeekAt(i)->path)) & mask;
        while (m_slots[slot] != 0)
            slot = (slot + 1) & mask;
        m_slots[slot] = i + 1;
    }
    return true;
}

CFileToBackupInfo* CFilesToBackupArray::FindKey(const char* key, int absolute) const
{
    if (m_slots.empty())
        return nullptr;
    size_t mask = m_slots.size() - 1;
    for (size_t slot = HashKey(key) & mask; m_slots[slot] != 0; slot = (slot + 1) & mask) {
        CFileToBackupInfo* item = PeekAt(m_slots[slot] - 1);
        if ((!absolute || item->path[0] == '/') && std::strcmp(SkipLeadingSlash(item->path), key) == 0)
            return item;
    }
    return nullptr;
}

CFileToBackupInfo* CFilesToBackupArray::Find(const char* path) const
{
    if (!path)
        return nullptr;
    if (path[0] != '/')
        return FindKey(path, 0);
    // "/a" names the item "/a" (key "a"), never a relative "a"; and the
    // item "//a" (key "/a"), which only a path of that form has.
    CFileToBackupInfo* item = FindKey(path + 1, 1);
    if (!item && m_doubleSlashCount > 0) {
        item = FindKey(path, 1);
        if (item && item->path[1] != '/')
            item = nullptr;
    }
    return item;
}

void CFilesToBackupArray::RemoveAll()
{
    std::vector<uint32_t>().swap(m_slots);
    m_arena.FreeAll();
    ClassMassAllocList<CFileToBackupInfo, 1024>::RemoveAll();
    m_markedCount = 0;
    m_doubleSlashCount = 0;
}
