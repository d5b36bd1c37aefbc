// The backed-up files list and the catalog reader.
#include "engine/CatalogReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/SetFolders.h"
#include "backupset/StatusCallback.h"
#include "engine/CatalogFile.h"
#include "engine/DeltaEntryName.h"
#include "engine/UnzFile.h"
#include "engine/storage/BackupStorage.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/Clock.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

const int kPathBlockSize = 261120;
const size_t kFirstIndexSlots = 4096;
const size_t kInflateInput = 0x10000;
const size_t kInflateOutput = 0x40000;

// A 64-bit field of a catalog line. Times are written unsigned, so a time
// before 1970 comes back as its two's complement; a leading '-' is read too.
uint64_t ParseCatalogNumber(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '-')
        return (uint64_t)KStrToInt64(text);
    return KStrToUInt64(text);
}

// Marks every version of each (run, path) of cuts that belongs to that run.
void MarkCutShortIn(CBackedFilesList& list, const std::set<std::pair<std::string, std::string>>& cuts)
{
    for (const auto& cut : cuts) {
        CBackedUpFileInfo* file = list.FindFile(cut.second.c_str());
        if (!file)
            continue;
        for (CBackedFileVersionInfo* v = file->FirstVersion(); v; v = v->Next()) {
            if (v->Archive() && GetRunName(GetArchiveRecordName(v->Archive())) == cut.first.c_str())
                v->cutShort = 1;
        }
    }
}

// Marks the versions that a run stored only partly: every piece of a file
// that the set's journal names as cut short in that run.
void MarkCutShortVersions(const CDirInfo& set, CBackedFilesList& list)
{
    CRunJournal journal;
    journal.Load(set);
    MarkCutShortIn(list, journal.GetCutFiles());
}

// true when line holds the fields of an entry of a catalog of that many
// fields: every field before the name present, the time (signed) and the
// attributes decimal digits, the size digits with an optional "+<digits>"
// (a delta's).
// No writer wrote any other line with a '&'; one that reads otherwise is text
// that changed, and it would turn a catalog without its first line into one
// of the older format, whose later lines need no check.
bool IsEntryLineWellFormed(const char* line, int fields)
{
    const char* p = line;
    for (int field = 0; field < fields - 1; ++field) {
        const char* start = p;
        bool plus = false;
        while (*p && *p != '&') {
            if (*p == '+' && field == 1 && !plus && p != start && p[1] != '&' && p[1] != 0) {
                plus = true;
            } else if (*p == '-' && field == 0 && p == start) {
                // times before 1970 in older catalogs
            } else if (*p < '0' || *p > '9') {
                return false;
            }
            ++p;
        }
        if (*p != '&' || p == start)
            return false;
        ++p;
    }
    return true;
}

// Reads the CRC32 line's value: exactly 8 lowercase hex digits. true when
// they are there and equal crc.
bool ParseCatalogCrc(const char* text, uLong crc)
{
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        value = value << 4 | (uint32_t)digit;
    }
    return text[8] == 0 && value == (uint32_t)crc;
}

// The volume number of an archive name ("<run>.z003": 3); 0 for an archive
// stored in one piece.
int VolumeNumberOf(const char* archiveName)
{
    const char* dot = std::strrchr(archiveName ? archiveName : "", '.');
    if (!dot || dot[1] != 'z' || dot[2] < '0' || dot[2] > '9')
        return 0;
    for (const char* p = dot + 2; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
    }
    return KStrToInt(dot + 2);
}

// The text of a compressed catalog (foundation/Compression.h: one zlib
// stream, finished or not), inflated piece by piece through one bounded
// buffer. The writer ends an unfinished stream after a sync flush, on a
// block boundary: input that ends inside a block was cut short.
class CCatalogInflater {
public:
    CCatalogInflater() { std::memset(&m_Stream, 0, sizeof m_Stream); }
    ~CCatalogInflater()
    {
        if (m_Started)
            inflateEnd(&m_Stream);
    }
    CCatalogInflater(const CCatalogInflater&) = delete;
    CCatalogInflater& operator=(const CCatalogInflater&) = delete;

    // false when the file cannot be opened or memory runs out.
    bool Open(const char* path)
    {
        m_In.reset(new (std::nothrow) unsigned char[kInflateInput]);
        m_Out.reset(new (std::nothrow) char[kInflateOutput]);
        if (!m_In || !m_Out)
            return false;
        m_Fd.Reset(OpenFileHandle(path, O_RDONLY, 0, 0));
        if (!m_Fd.IsOpen())
            return false;
        m_Started = inflateInit(&m_Stream) == Z_OK;
        return m_Started;
    }

    // The next piece of text (writable until the next call): 1 with *data
    // and *length, 0 at a sound end, -1 when the file cannot be read, is no
    // zlib stream, or ends inside a block.
    int Next(char** data, size_t* length)
    {
        for (;;) {
            if (m_Ended)
                return 0;
            if (m_Stream.avail_in == 0 && !m_AtEof) {
                ssize_t n = ReadSome(m_Fd.Get(), m_In.get(), kInflateInput);
                if (n < 0)
                    return -1;
                m_AtEof = n == 0;
                m_Stream.next_in = m_In.get();
                m_Stream.avail_in = (uInt)n;
            }
            m_Stream.next_out = reinterpret_cast<Bytef*>(m_Out.get());
            m_Stream.avail_out = (uInt)kInflateOutput;
            int rc = inflate(&m_Stream, Z_SYNC_FLUSH);
            size_t produced = kInflateOutput - m_Stream.avail_out;
            // zlib says whether it stopped on a block boundary only on a
            // call that made progress (the next one starts by leaving it).
            if (rc == Z_OK)
                m_AtBoundary = (m_Stream.data_type & 128) != 0;
            if (rc == Z_STREAM_END) {
                // Whatever follows a finished stream is not ours to read.
                m_Ended = true;
            } else if (rc == Z_BUF_ERROR && m_Stream.avail_in == 0) {
                if (!m_AtEof)
                    continue;
                // The end of the input: sound at a block boundary, or for an
                // empty file.
                m_Ended = true;
                if (m_Stream.total_in != 0 && !m_AtBoundary)
                    return -1;
            } else if (rc != Z_OK) {
                return -1;
            }
            if (produced > 0) {
                *data = m_Out.get();
                *length = produced;
                return 1;
            }
        }
    }

private:
    CFd m_Fd;
    z_stream m_Stream;
    std::unique_ptr<unsigned char[]> m_In;
    std::unique_ptr<char[]> m_Out;
    bool m_Started = false;
    bool m_AtEof = false;
    bool m_Ended = false;
    bool m_AtBoundary = false;
};

}  // namespace

int IsBackedPathWithinBounds(const char* path, size_t length)
{
    if (!path || length > (size_t)BACKED_PATH_MAX)
        return 0;
    int depth = 0;
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == '/' && ++depth > BACKED_PATH_DEPTH_MAX)
            return 0;
    }
    return 1;
}

int64_t GetArchiveRecordTime(const char* record)
{
    int64_t time = 0;
    if (record)
        std::memcpy(&time, record, sizeof(time));
    return time;
}

const char* GetArchiveRecordIdentity(const char* record)
{
    if (!record)
        return "";
    const char* name = GetArchiveRecordName(record);
    return name + std::strlen(name) + 1;
}

int IsIdentityOfPoint(const char* archiveIdentity, const char* pointIdentity)
{
    if (!archiveIdentity || !*archiveIdentity || !pointIdentity || !*pointIdentity)
        return 1;
    return std::strcmp(archiveIdentity, pointIdentity) == 0 ? 1 : 0;
}

uint64_t CBackedFileVersionInfo::Size() const
{
    if (m_Wide)
        return CBackedFilesList::OwnerOf(this)->WideValuesOf(this).first;
    return (uint64_t)m_SizeHigh << 32 | m_SizeLow;
}

uint64_t CBackedFileVersionInfo::Time() const
{
    if (m_Wide)
        return CBackedFilesList::OwnerOf(this)->WideValuesOf(this).second;
    // The high bits carry the sign.
    int64_t high = (int64_t)m_TimeHigh - ((int64_t)(m_TimeHigh & (1u << (kTimeHighBits - 1))) << 1);
    return (uint64_t)(high * ((int64_t)1 << 32)) | m_TimeLow;
}

CBackedFileVersionInfo* CBackedFileVersionInfo::Next() const
{
    return m_Next ? CBackedFilesList::OwnerOf(this)->VersionAt(m_Next) : nullptr;
}

const char* CBackedFileVersionInfo::Archive() const
{
    return CBackedFilesList::OwnerOf(this)->ArchiveOf(CBackedFilesList::HandleOf(this));
}

uint64_t CBackedFileVersionInfo::FileSize() const
{
    return hasFileSize ? CBackedFilesList::OwnerOf(this)->FileSizeOf(this) : 0;
}

int CBackedFileVersionInfo::GetOwner(uint32_t* user, uint32_t* group) const
{
    if (m_Owner == 0)
        return 0;
    const std::pair<uint32_t, uint32_t>& owner = CBackedFilesList::OwnerOf(this)->m_Owners[m_Owner - 1];
    *user = owner.first;
    *group = owner.second;
    return 1;
}

uint32_t CBackedUpFileInfo::Index() const
{
    uintptr_t address = reinterpret_cast<uintptr_t>(this);
    uintptr_t block = address & ~(uintptr_t)(CBackedFilesList::kBlockBytes - 1);
    const auto* header = reinterpret_cast<const CBackedFilesList::CBlockHeader*>(block);
    return header->index * CBackedFilesList::kFilesPerBlock + (uint32_t)((address - block) / sizeof(*this)) - 1;
}

CBackedFileVersionInfo* CBackedUpFileInfo::FirstVersion() const
{
    return m_First ? CBackedFilesList::OwnerOf(this)->VersionAt(m_First) : nullptr;
}

CBackedFileVersionInfo* CBackedUpFileInfo::LastVersion() const
{
    return m_Last ? CBackedFilesList::OwnerOf(this)->VersionAt(m_Last) : nullptr;
}

int CBackedUpFileInfo::GetFullVersions(CDynamicMemoryBlock& block) const
{
    block.SetSize(0);
    int count = 0;
    for (CBackedFileVersionInfo* v = FirstVersion(); v; v = v->Next()) {
        if (v->isDelta || v->kind == BACKED_KIND_DELETED)
            continue;
        if (!block.Append(&v, sizeof(v)))
            break;
        count++;
    }
    return count;
}

CBackedFilesList::CBackedFilesList() : m_Paths(kPathBlockSize), m_Set(nullptr) {}

CBackedFilesList::~CBackedFilesList()
{
    FreeBlocks();
}

const CBackedFilesList* CBackedFilesList::OwnerOf(const void* item)
{
    uintptr_t block = reinterpret_cast<uintptr_t>(item) & ~(uintptr_t)(kBlockBytes - 1);
    return reinterpret_cast<const CBlockHeader*>(block)->owner;
}

void* CBackedFilesList::NewBlock(uint32_t index)
{
    // The size is a multiple of the alignment, as aligned_alloc asks.
    void* block = std::aligned_alloc(kBlockBytes, kBlockBytes);
    if (block)
        new (block) CBlockHeader{this, index};
    return block;
}

void CBackedFilesList::FreeBlocks()
{
    for (void* block : m_FileBlocks)
        std::free(block);
    for (void* block : m_VersionBlocks)
        std::free(block);
    std::vector<void*>().swap(m_FileBlocks);
    std::vector<void*>().swap(m_VersionBlocks);
    m_FileCount = 0;
    m_VersionCount = 0;
    m_NextVersionHandle = 1;
}

CBackedUpFileInfo* CBackedFilesList::GetFile(int index) const
{
    if (index < 0 || (uint32_t)index >= m_FileCount)
        return nullptr;
    char* block = static_cast<char*>(m_FileBlocks[(uint32_t)index / kFilesPerBlock]);
    return reinterpret_cast<CBackedUpFileInfo*>(block + (1 + (uint32_t)index % kFilesPerBlock) *
                                                            sizeof(CBackedUpFileInfo));
}

CBackedUpFileInfo* CBackedFilesList::NewFile()
{
    if (m_FileCount >= (uint32_t)INT32_MAX)
        return nullptr;
    uint32_t block = m_FileCount / kFilesPerBlock;
    if (block == m_FileBlocks.size()) {
        void* added = NewBlock(block);
        if (!added)
            return nullptr;
        m_FileBlocks.push_back(added);
    }
    char* at = static_cast<char*>(m_FileBlocks[block]) + (1 + m_FileCount % kFilesPerBlock) * sizeof(CBackedUpFileInfo);
    CBackedUpFileInfo* file = new (at) CBackedUpFileInfo;
    ++m_FileCount;
    return file;
}

CBackedFileVersionInfo* CBackedFilesList::VersionAt(uint32_t handle) const
{
    char* block = static_cast<char*>(m_VersionBlocks[handle >> kVersionSlotBits]);
    return reinterpret_cast<CBackedFileVersionInfo*>(block + (handle & ((1u << kVersionSlotBits) - 1)) *
                                                                 sizeof(CBackedFileVersionInfo));
}

CBackedFileVersionInfo* CBackedFilesList::NewVersion(uint32_t* handle)
{
    uint32_t block = m_NextVersionHandle >> kVersionSlotBits;
    // The last block a 32-bit handle can name.
    if (m_VersionCount >= (uint32_t)INT32_MAX || block >= (UINT32_MAX >> kVersionSlotBits))
        return nullptr;
    if (block == m_VersionBlocks.size()) {
        void* added = NewBlock(block);
        if (!added)
            return nullptr;
        m_VersionBlocks.push_back(added);
    }
    *handle = m_NextVersionHandle;
    CBackedFileVersionInfo* version = new (VersionAt(*handle)) CBackedFileVersionInfo;
    // Past the last slot of a block, the next block's slot 1 (slot 0 is its
    // header).
    if ((++m_NextVersionHandle & ((1u << kVersionSlotBits) - 1)) == kVersionSlots)
        m_NextVersionHandle = (block + 1) << kVersionSlotBits | 1;
    ++m_VersionCount;
    return version;
}

const char* CBackedFilesList::ArchiveAt(uint32_t archive) const
{
    return archive > 0 && archive <= m_Archives.size() ? m_Archives[archive - 1].get() : nullptr;
}

const char* CBackedFilesList::ArchiveOf(uint32_t handle) const
{
    // The last archive that began at or before the handle; of archives
    // without versions, which share their start with the next one, the last.
    auto after = std::upper_bound(m_ArchiveStarts.begin(), m_ArchiveStarts.end(), handle);
    return after == m_ArchiveStarts.begin() ? nullptr : ArchiveAt((uint32_t)(after - m_ArchiveStarts.begin()));
}

const char* CBackedFilesList::GetArchive(int index) const
{
    return index >= 0 ? ArchiveAt((uint32_t)index + 1) : nullptr;
}

uint32_t CBackedFilesList::HandleOf(const CBackedFileVersionInfo* version)
{
    // Its block's place among the version blocks and its slot in the block.
    uintptr_t address = reinterpret_cast<uintptr_t>(version);
    const auto* header = reinterpret_cast<const CBlockHeader*>(address & ~(uintptr_t)(kBlockBytes - 1));
    return header->index << kVersionSlotBits |
           (uint32_t)((address & (kBlockBytes - 1)) / sizeof(CBackedFileVersionInfo));
}

void CBackedFilesList::SetSizeAndTime(CBackedFileVersionInfo* version, uint32_t handle, uint64_t size,
                                      uint64_t time)
{
    const int64_t signedTime = (int64_t)time;
    const int64_t timeLimit = (int64_t)1 << (32 + CBackedFileVersionInfo::kTimeHighBits - 1);
    if (size >> (32 + CBackedFileVersionInfo::kSizeHighBits) == 0 && signedTime >= -timeLimit &&
        signedTime < timeLimit) {
        version->m_SizeLow = (uint32_t)size;
        version->m_SizeHigh = (uint32_t)(size >> 32);
        version->m_TimeLow = (uint32_t)time;
        version->m_TimeHigh = (uint32_t)(time >> 32) & ((1u << CBackedFileVersionInfo::kTimeHighBits) - 1);
        return;
    }
    // Handles grow as versions are added: the table stays in their order.
    m_WideValues.emplace_back(handle, std::make_pair(size, time));
    version->m_Wide = 1;
}

const std::pair<uint64_t, uint64_t>& CBackedFilesList::WideValuesOf(const CBackedFileVersionInfo* version) const
{
    static const std::pair<uint64_t, uint64_t> none(0, 0);
    uint32_t handle = HandleOf(version);
    auto it = std::lower_bound(m_WideValues.begin(), m_WideValues.end(), handle,
                               [](const std::pair<uint32_t, std::pair<uint64_t, uint64_t>>& item, uint32_t key) {
                                   return item.first < key;
                               });
    return it != m_WideValues.end() && it->first == handle ? it->second : none;
}

uint64_t CBackedFilesList::FileSizeOf(const CBackedFileVersionInfo* version) const
{
    uint32_t handle = HandleOf(version);
    auto it = std::lower_bound(m_FileSizes.begin(), m_FileSizes.end(), std::make_pair(handle, (uint64_t)0));
    return it != m_FileSizes.end() && it->first == handle ? it->second : 0;
}

uint32_t CBackedFilesList::HashPath(const char* path, size_t length) const
{
    return (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(path), (uInt)length);
}

CBackedUpFileInfo* CBackedFilesList::FindHashed(const char* path, uint32_t hash) const
{
    if (m_Slots.empty())
        return nullptr;
    const size_t mask = m_Slots.size() - 1;
    const uint16_t tag = (uint16_t)(hash >> 16);
    for (size_t slot = hash & mask; m_Slots[slot] != 0; slot = (slot + 1) & mask) {
        CBackedUpFileInfo* file = GetFile((int)(m_Slots[slot] - 1));
        if (file->m_HashTag == tag && std::strcmp(file->path, path) == 0)
            return file;
    }
    return nullptr;
}

void CBackedFilesList::PlaceInIndex(uint32_t index, uint32_t hash)
{
    const size_t mask = m_Slots.size() - 1;
    size_t slot = hash & mask;
    while (m_Slots[slot] != 0)
        slot = (slot + 1) & mask;
    m_Slots[slot] = index + 1;
}

bool CBackedFilesList::RebuildIndex(uint32_t count, size_t slots)
{
    while (((size_t)count + 1) * 2 > slots)
        slots *= 2;
    if (slots == m_Slots.size()) {
        // Made anew in place: taking files out cannot fail for want of memory.
        std::fill(m_Slots.begin(), m_Slots.end(), 0);
    } else {
        try {
            std::vector<uint32_t>(slots, 0).swap(m_Slots);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // The hash is not kept; the paths are hashed again, once per doubling.
    for (uint32_t i = 0; i < count; ++i) {
        const char* path = GetFile((int)i)->path;
        PlaceInIndex(i, HashPath(path, std::strlen(path)));
    }
    return true;
}

void CBackedFilesList::Reset(CDirInfo* set)
{
    m_Set = set;
    m_Archives.clear();
    m_ArchiveStarts.clear();
    FreeBlocks();
    std::vector<uint32_t>().swap(m_Slots);
    std::vector<std::pair<uint32_t, uint64_t>>().swap(m_FileSizes);
    m_Owners.clear();
    m_OwnerIndex.clear();
    m_WideValues.clear();
    m_WideValues.shrink_to_fit();
    m_Paths.FreeAll();
    m_Refused.RemoveAll();
    m_RefusedCount = 0;
    m_Unread.clear();
    m_Volumes.clear();
    m_UnfinishedTimes.clear();
    m_FinishedTimes.clear();
    // Backed-up paths are absolute: the root of a set's tree is "/".
    m_RootPath = set ? "/" : "";
}

int CBackedFilesList::AddArchiveRecord(const char* name, int64_t time, const char* identity)
{
    if (!name)
        name = "";
    if (!identity)
        identity = "";
    size_t length = std::strlen(name);
    size_t identityLength = std::strlen(identity);
    std::unique_ptr<char[]> record(new (std::nothrow) char[sizeof(time) + length + 1 + identityLength + 1]);
    if (!record)
        return 0;
    std::memcpy(record.get(), &time, sizeof(time));
    std::memcpy(record.get() + sizeof(time), name, length + 1);
    std::memcpy(record.get() + sizeof(time) + length + 1, identity, identityLength + 1);
    try {
        m_ArchiveStarts.reserve(m_Archives.size() + 1);
        m_Archives.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    m_ArchiveStarts.push_back(m_NextVersionHandle);
    return 1;
}

int CBackedFilesList::AddEntry(CZipEntryInfo& entry, const CCatalogOwner* owner)
{
    if (m_Archives.empty() || !entry.name)
        return 0;
    const char* name = entry.name;
    size_t length = std::strlen(name);
    if (!IsBackedPathWithinBounds(name, length)) {
        NoteRefusedName(name, length);
        return 0;
    }
    unsigned char isDelta = 0;
    std::string stripped;
    const char* path = name;
    size_t pathLength = length;
    // A file whose own name ends like a delta's is marked so in its entry.
    if (!(entry.internalAttributes & ENTRY_NAME_NOT_DELTA) && IsDeltaEntryName(name, length)) {
        isDelta = 1;
        pathLength = length - kDeltaSuffixLength;
        stripped.assign(name, pathLength);
        path = stripped.c_str();
    }

    uint32_t hash = HashPath(path, pathLength);
    CBackedUpFileInfo* file = FindHashed(path, hash);
    if (!file) {
        if (((size_t)m_FileCount + 1) * 2 > m_Slots.size() &&
            !RebuildIndex(m_FileCount, m_Slots.empty() ? kFirstIndexSlots : m_Slots.size() * 2))
            return 0;
        char* copy = m_Paths.AddString(path, (int64_t)pathLength, 0);
        file = copy ? NewFile() : nullptr;
        if (!file)
            return 0;
        file->path = copy;
        file->isFolder = pathLength > 0 && copy[pathLength - 1] == '/' ? 1 : 0;
        file->m_HashTag = (uint16_t)(hash >> 16);
        PlaceInIndex(m_FileCount - 1, hash);
    }

    uint32_t handle = 0;
    CBackedFileVersionInfo* version = NewVersion(&handle);
    if (!version)
        return 0;
    try {
        SetSizeAndTime(version, handle, entry.uncompressedSize, (uint64_t)entry.time);
    } catch (const std::bad_alloc&) {
        // The version was the last one made: it is given back.
        m_NextVersionHandle = handle;
        --m_VersionCount;
        return 0;
    }
    const uint32_t kind = GetEntryKind(entry.internalAttributes);
    version->kind = kind < BACKED_KIND_OTHER ? kind : BACKED_KIND_OTHER;
    version->mode = entry.externalAttributes;
    version->isDelta = isDelta;
    if (owner) {
        try {
            const std::pair<uint32_t, uint32_t> key(owner->user, owner->group);
            auto found = m_OwnerIndex.find(key);
            if (found == m_OwnerIndex.end()) {
                m_Owners.push_back(key);
                found = m_OwnerIndex.emplace(key, (uint32_t)m_Owners.size()).first;
            }
            version->m_Owner = found->second;
        } catch (const std::bad_alloc&) {
            // Without it the owner is not compared, as in older catalogs.
        }
    }
    if (isDelta && entry.hasFileSize) {
        try {
            m_FileSizes.emplace_back(handle, entry.fileSize);
            version->hasFileSize = 1;
        } catch (const std::bad_alloc&) {
            // Without it the delta is compared as catalogs without the size are.
        }
    }
    if (file->m_Last)
        VersionAt(file->m_Last)->m_Next = handle;
    else
        file->m_First = handle;
    file->m_Last = handle;
    entry.name = const_cast<char*>(file->path);
    return 1;
}

CBackedUpFileInfo* CBackedFilesList::FindFile(const char* path) const
{
    if (!path)
        return nullptr;
    return FindHashed(path, HashPath(path, std::strlen(path)));
}

CBackedUpFileInfo* CBackedFilesList::FindFileAfter(int64_t previous, const char* path)
{
    if (!path)
        return nullptr;
    if (previous >= -1 && previous + 1 < (int64_t)m_FileCount) {
        CBackedUpFileInfo* next = GetFile((int)(previous + 1));
        if (next && next->path && std::strcmp(next->path, path) == 0)
            return next;
    }
    return FindFile(path);
}

int CBackedFilesList::ReadArchive(const char* path)
{
    CUnzFile zip;
    if (!path || !zip.Open(path))
        return 0;
    // The archive's time as its set's only point (GetCatalogTimes) reads:
    // the clock's minute, as names are read. An archive whose time cannot
    // be read is not read: no time stands for "none".
    struct stat st;
    if (::stat(path, &st) != 0)
        return 0;
    if (!AddArchiveRecord(GetFileNamePart(path), GetClockNameTime((int64_t)st.st_mtime)))
        return 0;
    CZipEntryInfo* info = new CZipEntryInfo;
    // An entry the reader refuses (a name it cannot hold) is passed over;
    // the restore's walk of the archive names it.
    for (;;) {
        int r = zip.GetCurrentFileInfo(info);
        if (r == UNZ_OK)
            AddEntry(*info);
        else if (r != UNZ_REFUSED)
            break;
        r = zip.GoToNextFile();
        if (r != UNZ_OK && r != UNZ_REFUSED)
            break;
    }
    delete info;
    return 1;
}

void CBackedFilesList::SetMark(CReadMark& mark) const
{
    mark.files = m_FileCount;
    mark.versions = m_VersionCount;
    mark.versionHandle = m_NextVersionHandle;
    mark.archives = m_Archives.size();
    mark.fileSizes = m_FileSizes.size();
    mark.wideValues = m_WideValues.size();
    mark.refusedCount = m_RefusedCount;
    mark.refusedKept = m_Refused.GetSize();
}

void CBackedFilesList::RollBack(const CReadMark& mark)
{
    // Versions of a file are chained in the order they were added, so the
    // older files lose the tail of their chains from the first new handle.
    for (uint32_t i = 0; i < mark.files; ++i) {
        CBackedUpFileInfo* file = GetFile((int)i);
        if (file->m_Last < mark.versionHandle)
            continue;
        if (file->m_First >= mark.versionHandle) {
            file->m_First = file->m_Last = 0;
            continue;
        }
        uint32_t last = file->m_First;
        while (VersionAt(last)->m_Next != 0 && VersionAt(last)->m_Next < mark.versionHandle)
            last = VersionAt(last)->m_Next;
        VersionAt(last)->m_Next = 0;
        file->m_Last = last;
    }
    m_FileCount = mark.files;
    m_VersionCount = mark.versions;
    m_NextVersionHandle = mark.versionHandle;
    m_FileSizes.resize(mark.fileSizes);
    m_WideValues.resize(mark.wideValues);
    while (m_Archives.size() > mark.archives)
        m_Archives.pop_back();
    m_ArchiveStarts.resize(mark.archives);
    m_RefusedCount = mark.refusedCount;
    m_Refused.SetSize(mark.refusedKept);
    // The paths of the files taken out stay in the text blocks until Reset.
    RebuildIndex(m_FileCount, m_Slots.empty() ? kFirstIndexSlots : m_Slots.size());
}

int CBackedFilesList::AddCatalogLine(char* line, int fields, CZipEntryInfo& entry, const CCatalogOwner* owner)
{
    // Cut off the first fields - 1 fields; the name keeps any further '&'.
    char* starts[5];
    char* p = line;
    int found = 1;
    starts[0] = p;
    while (found < fields) {
        char* amp = std::strchr(p, '&');
        if (!amp)
            break;
        *amp = 0;
        p = amp + 1;
        starts[found++] = p;
    }
    if (found < fields)
        return 0;
    entry.time = (int64_t)ParseCatalogNumber(starts[0]);
    entry.hasFileSize = (uint32_t)ParseCatalogSizeField(starts[1], &entry.uncompressedSize, &entry.fileSize);
    if (fields == 5) {
        entry.internalAttributes = KStrToUInt(starts[2]);
        entry.externalAttributes = KStrToUInt(starts[3]);
    } else {
        entry.internalAttributes = 0;
        entry.externalAttributes = 0;
    }
    entry.name = starts[fields - 1];
    return AddEntry(entry, owner);
}

int CBackedFilesList::ReadCatalogFile(const char* catalogPath, const char* archiveName, int64_t time,
                                      unsigned* runMarks)
{
    if (runMarks)
        *runMarks = 0;
    if (!catalogPath)
        return 0;
    if (!FileExists(catalogPath)) {
        NoteUnreadCatalog(catalogPath, archiveName, CATALOG_MISSING);
        return 0;
    }
    CCatalogInflater text;
    if (!text.Open(catalogPath)) {
        NoteUnreadCatalog(catalogPath, archiveName, CATALOG_DAMAGED);
        return 0;
    }
    CReadMark mark;
    SetMark(mark);

    std::unique_ptr<CZipEntryInfo> entry(new CZipEntryInfo);
    int fields = 3;
    bool first = true;
    bool full = false;
    // The check: the CRC-32 of the text up to the line being read, whether
    // the catalog says it carries one, whether its CRC32 line held, and
    // whether anything that breaks the check was met.
    uLong crcRunning = crc32(0L, Z_NULL, 0);
    uLong crcAtLine = crcRunning;
    bool checkAnnounced = false;
    bool checked = false;
    bool damaged = false;
    unsigned marks = 0;
    const char* lastPath = nullptr;   // the stored path of the last entry
    // The owner the last OWNER line gave the entries after it.
    CCatalogOwner owner;
    bool hasOwner = false;
    // The set identity (the SETID line, second of a version 2 catalog) and
    // the archive the catalog names (ARCHIVE line).
    std::string identity;
    KString recordedArchive;
    bool archiveNamed = false;
    int lineNumber = 0;
    bool firstLineWhole = false;
    // The archive record is added once the lines in front of the entries
    // are read, with the identity they record; an entry always follows it.
    bool recorded = false;
    bool noMemory = false;
    auto addRecord = [&]() {
        if (!recorded && !noMemory) {
            recorded = AddArchiveRecord(archiveName, time, identity.c_str()) == 1;
            noMemory = !recorded;
        }
        return recorded;
    };
    // The first CATALOG_LINE_MAX + 1 bytes of a line that goes on into the
    // next piece of text: enough to tell a line that is too long.
    std::string pending;
    bool inLine = false;
    // One line of at most that many bytes kept; from a CR on, nothing counts.
    auto takeLine = [&](char* line, size_t kept) {
        // Nothing may follow the CRC32 line: text after it is not covered.
        if (checked) {
            damaged = true;
            return;
        }
        char* cr = static_cast<char*>(std::memchr(line, '\r', kept));
        size_t length = cr ? (size_t)(cr - line) : kept;
        if (length > (size_t)CATALOG_LINE_MAX) {
            // Its name is longer than any path a restore could write.
            NoteRefusedName(line, CATALOG_LINE_MAX + 1);
            return;
        }
        line[length] = 0;
        ++lineNumber;
        const bool atFirst = first;
        if (first) {
            first = false;
            if (std::strcmp(line, g_CatalogVersionLine) == 0) {
                fields = 5;
                return;
            }
        }
        if (!std::strchr(line, '&')) {
            // The lines of the check and of the run's state hold no '&'; no
            // writer of version 2 catalogs wrote any other line without one
            // but the set identity, and an older catalog begins with an
            // entry. Any other such line there is text that changed (a
            // changed version line would read as the older format), even
            // where no check says so; later lines of older catalogs without
            // fields are passed over as they always were.
            // Lines after the check's announcement that this reader does not
            // know are passed over as the format says: the check covers them.
            if (fields == 3 && !atFirst) {
                // an older catalog's line without fields
            } else if (length > 0 && !checkAnnounced && std::strncmp(line, g_CatalogIdentityPrefix, 6) != 0 &&
                std::strcmp(line, g_CatalogFullRunLine) != 0 &&
                std::strcmp(line, g_CatalogCheckLine) != 0 && std::strncmp(line, g_CatalogCrcPrefix, 6) != 0 &&
                std::strcmp(line, g_CatalogLastVolumeLine) != 0 && std::strcmp(line, g_CatalogMoreVolumesLine) != 0 &&
                std::strcmp(line, g_CatalogPieceContinuesLine) != 0 && std::strncmp(line, g_CatalogArchivePrefix, 8) != 0)
                damaged = true;
            if (fields == 5 && lineNumber == 2 && std::strncmp(line, g_CatalogIdentityPrefix, 6) == 0) {
                identity = line + 6;
            } else if (fields == 5 && std::strncmp(line, g_CatalogArchivePrefix, 8) == 0) {
                // One name, coded as the writer codes it.
                if (archiveNamed || !DecodeCatalogArchiveName(line + 8, &recordedArchive))
                    damaged = true;
                archiveNamed = true;
            } else if (std::strcmp(line, g_CatalogFullRunLine) == 0) {
                full = true;
            } else if (std::strcmp(line, g_CatalogCheckLine) == 0) {
                checkAnnounced = true;
            } else if (std::strncmp(line, g_CatalogCrcPrefix, 6) == 0) {
                if (!ParseCatalogCrc(line + 6, crcAtLine))
                    damaged = true;
                checked = true;
            } else if (std::strcmp(line, g_CatalogLastVolumeLine) == 0) {
                marks |= CATALOG_VOLUME_LAST;
            } else if (std::strcmp(line, g_CatalogMoreVolumesLine) == 0) {
                marks |= CATALOG_VOLUME_MORE;
            } else if (std::strcmp(line, g_CatalogPieceContinuesLine) == 0) {
                marks |= CATALOG_PIECE_CONTINUES;
            } else if (fields == 5 && checkAnnounced && std::strncmp(line, g_CatalogOwnerPrefix, 6) == 0) {
                hasOwner = ParseCatalogOwnerLine(line + 6, &owner) == 1;
            }
            return;
        }
        // Older catalogs passed over lines they could not read; the first
        // line of one is an entry all the same.
        if ((fields == 5 || atFirst) && !IsEntryLineWellFormed(line, fields)) {
            damaged = true;
            return;
        }
        if (addRecord() && AddCatalogLine(line, fields, *entry, hasOwner ? &owner : nullptr))
            lastPath = entry->name;
    };
    const size_t keep = (size_t)CATALOG_LINE_MAX + 1;
    char* data = nullptr;
    size_t size = 0;
    int r;
    while ((r = text.Next(&data, &size)) == 1) {
        char* p = data;
        char* end = data + size;
        while (p < end) {
            char* newline = static_cast<char*>(std::memchr(p, '\n', (size_t)(end - p)));
            char* stop = newline ? newline : end;
            size_t length = (size_t)(stop - p);
            // The CRC-32 covers every byte, "\n" included, of long lines too.
            crcRunning = crc32(crcRunning, reinterpret_cast<const Bytef*>(p), (uInt)(length + (newline ? 1 : 0)));
            if (!inLine && newline) {
                // A whole line within this piece: read where it stands.
                takeLine(p, std::min(length, keep));
            } else {
                if (pending.size() < keep)
                    pending.append(p, std::min(length, keep - pending.size()));
                inLine = !newline;
                if (newline) {
                    pending.push_back(0);
                    takeLine(&pending[0], pending.size() - 1);
                    pending.clear();
                }
            }
            if (newline) {
                crcAtLine = crcRunning;
                firstLineWhole = true;
            }
            p = newline ? newline + 1 : end;
        }
    }
    if (r == 0 && inLine) {
        // The last line may end without its "\n" (not so the CRC32 line).
        pending.push_back(0);
        takeLine(&pending[0], pending.size() - 1);
        if (checked)
            damaged = true;
    }
    // A catalog that announces its check but lost its CRC32 line (a changed
    // byte there, a stream that ends early) is as damaged as one whose CRC-32
    // differs.
    if (checkAnnounced && !checked)
        damaged = true;
    // An empty text (an empty file, a zlib header alone) or one whose first
    // line never ends is no catalog of any version: as the list of an
    // archive that holds nothing it would hide every file of the archive.
    const bool empty = r >= 0 && !damaged && !firstLineWhole;
    // A catalog copied over another's name lists another archive's files.
    const bool otherArchive = r >= 0 && !damaged && !empty && archiveNamed && archiveName && *archiveName &&
                              recordedArchive != archiveName;
    if (r >= 0 && !damaged && !empty && !otherArchive && !addRecord())
        noMemory = true;
    // The run of another set of this name, where only the set's own runs
    // are wanted, is left out whole.
    const bool foreign = !m_KeptIdentity.empty() && !identity.empty() && identity != m_KeptIdentity;
    if (r < 0 || damaged || empty || otherArchive || noMemory || foreign) {
        if (foreign && r >= 0 && !damaged && !empty && !otherArchive && !noMemory) {
            RollBack(mark);
            return 2;
        }
        // A catalog that is not whole would pass for the complete list of its
        // archive: none of it is kept.
        RollBack(mark);
        if (otherArchive)
            NoteUnreadCatalog(catalogPath, archiveName, CATALOG_OTHER_ARCHIVE, recordedArchive);
        else if (!noMemory)
            NoteUnreadCatalog(catalogPath, archiveName, empty ? CATALOG_EMPTY : CATALOG_DAMAGED);
        return 0;
    }
    // Only a checked catalog is trusted with its run's state.
    if (checked && marks != 0) {
        CVolumeState state;
        state.run = GetRunName(archiveName).GetText();
        state.volume = VolumeNumberOf(archiveName);
        state.time = time;
        state.marks = marks;
        state.lastPath = lastPath ? lastPath : "";
        m_Volumes.push_back(state);
    }
    if (runMarks)
        *runMarks = (full ? (unsigned)CATALOG_RUN_FULL : 0u) | (checked ? marks : 0u);
    return 1;
}

void CBackedFilesList::JudgeRunsFromCatalogs()
{
    m_UnfinishedTimes.clear();
    // Every volume whose catalog read whole, with run state or without (a
    // volume that an older version sent from its queue has none).
    std::set<std::pair<std::string, int>> read;
    for (const auto& archive : m_Archives) {
        const char* name = GetArchiveRecordName(archive.get());
        read.insert(std::make_pair(std::string(GetRunName(name).GetText()), VolumeNumberOf(name)));
    }
    // A run finished when the catalog of its last volume says so.
    std::set<std::string> finished;
    for (const CVolumeState& state : m_Volumes) {
        if (state.marks & CATALOG_VOLUME_LAST)
            finished.insert(state.run);
    }
    std::set<std::pair<std::string, std::string>> cut;
    for (const CVolumeState& state : m_Volumes) {
        if (!finished.count(state.run))
            m_UnfinishedTimes.insert(state.time);
        else
            m_FinishedTimes.insert(state.time);
        // A file that goes on in a volume whose catalog was not read has
        // pieces that no restore from these catalogs would find.
        if ((state.marks & CATALOG_PIECE_CONTINUES) && !state.lastPath.empty() &&
            !read.count(std::make_pair(state.run, state.volume + 1)))
            cut.insert(std::make_pair(state.run, state.lastPath));
    }
    MarkCutShortIn(*this, cut);
}

int CBackedFilesList::IsUnfinishedAt(int64_t time) const
{
    return m_UnfinishedTimes.count(time) ? 1 : 0;
}

int CBackedFilesList::IsFinishedAt(int64_t time) const
{
    return m_FinishedTimes.count(time) ? 1 : 0;
}

int CBackedFilesList::AddDeletionsOfFullRun(int firstArchive)
{
    if (firstArchive < 0 || (size_t)firstArchive >= m_Archives.size())
        return 0;
    // Handles grow in the order versions are added: a version of the run has
    // a handle from the run's first archive's start on.
    const uint32_t runStart = m_ArchiveStarts[(size_t)firstArchive];
    const int64_t runTime = GetArchiveRecordTime(m_Archives.back().get());
    const char* runIdentity = GetArchiveRecordIdentity(m_Archives.back().get());
    const uint32_t count = m_FileCount;
    int added = 0;
    for (uint32_t i = 0; i < count; ++i) {
        CBackedUpFileInfo* file = GetFile((int)i);
        if (file->m_Last == 0 || file->m_Last >= runStart)
            continue;
        // What the run's own set last knew of the file: runs of another set
        // of the name neither keep it nor delete it for this one.
        uint32_t known = file->m_Last;
        if (!IsIdentityOfPoint(GetArchiveRecordIdentity(ArchiveOf(known)), runIdentity)) {
            known = 0;
            for (uint32_t h = file->m_First; h != 0; h = VersionAt(h)->m_Next) {
                if (IsIdentityOfPoint(GetArchiveRecordIdentity(ArchiveOf(h)), runIdentity))
                    known = h;
            }
        }
        if (known == 0 || VersionAt(known)->kind == BACKED_KIND_DELETED)
            continue;
        uint32_t handle = 0;
        CBackedFileVersionInfo* version = NewVersion(&handle);
        if (!version)
            break;
        try {
            SetSizeAndTime(version, handle, 0, (uint64_t)runTime);
        } catch (const std::bad_alloc&) {
            m_NextVersionHandle = handle;
            --m_VersionCount;
            break;
        }
        version->kind = BACKED_KIND_DELETED;
        version->implied = 1;
        VersionAt(file->m_Last)->m_Next = handle;
        file->m_Last = handle;
        ++added;
    }
    return added;
}

void CBackedFilesList::NoteUnreadCatalog(const char* catalogPath, const char* archiveName, int reason,
                                         const char* recordedArchive)
{
    CUnreadCatalog unread;
    unread.catalogPath = catalogPath ? catalogPath : "";
    unread.archiveName = archiveName ? archiveName : "";
    unread.reason = reason;
    unread.recordedArchive = recordedArchive ? recordedArchive : "";
    m_Unread.push_back(unread);
}

void CBackedFilesList::NoteRefusedName(const char* name, size_t length)
{
    if (m_RefusedCount++ >= REFUSED_NAMES_KEPT)
        return;
    KString shown;
    shown.AssignBytes((int)std::min(length, (size_t)REFUSED_NAME_SHOWN), name);
    if (length > (size_t)REFUSED_NAME_SHOWN)
        shown += "...";
    // Shown in messages and log lines, which a line break would split.
    for (int i = 0; i < shown.GetLength(); ++i) {
        if ((unsigned char)shown[i] < 0x20)
            shown.SetAt(i, '?');
    }
    m_Refused.Add(shown);
}

namespace {

// The catalogs of one run as ReadSetCatalogs meets them (they sort
// together: the run's minute, then the volume number).
struct CRunCatalogs {
    KString run;                       // GetRunName of its catalogs
    int firstArchive = 0;              // the list's archive index of its first catalog
    bool allFull = true;               // every catalog read whole, each with the full-run line
    bool stateKnown = false;           // a checked catalog of it says where the run stood
    bool lastVolumeRead = false;       // the catalog of its last volume was read
    int lastVolume = -1;               // that volume's number
    int catalogCount = 0;              // its catalogs met
};

// Ends the run: a full run that finished deletes what it left out.
void EndRunCatalogs(const CRunCatalogs& run, const CRunJournal& journal, CBackedFilesList& list)
{
    if (run.run.IsEmpty() || !run.allFull || list.GetArchiveCount() <= run.firstArchive)
        return;
    // Where the catalogs show every volume of the run, up to the one that
    // says it is the last, the run wrote all its volumes: a journal entry
    // that says otherwise was left by a run that was ended after that, and
    // a machine without the journal judges it as finished too.
    const bool allVolumes = run.lastVolumeRead && run.catalogCount == run.lastVolume + 1;
    // A full run that stopped half way stored only part of the set.
    if (journal.IsRunUnfinished(run.run) && !allVolumes)
        return;
    // Its catalogs tell the same where no journal is kept (they were
    // downloaded on another machine): a run whose last volume has no
    // catalog did not finish.
    if (run.stateKnown && !run.lastVolumeRead)
        return;
    // Nor did one whose earlier volumes are not all there: the files of a
    // missing one would pass for deleted.
    if (run.lastVolumeRead && !allVolumes)
        return;
    list.AddDeletionsOfFullRun(run.firstArchive);
}

// Reads every catalog of the set's catalog folder into list (oldest first).
// 0 when the folder holds none.
int ReadSetCatalogs(CDirInfo* set, CBackedFilesList& list)
{
    list.Reset(set);
    KStringArray catalogs;
    set->ListCatalogFiles(catalogs);
    int n = catalogs.GetSize();
    if (n == 0)
        return 0;
    CRunJournal journal;
    journal.Load(*set);
    CRunCatalogs run;
    for (int i = 0; i < n; i++) {
        const char* name = GetFileNamePart(catalogs.GetAt(i));
        int64_t time = GetNameTime(name);
        size_t length = std::strlen(name);
        // Catalogs without a date stamp in their name are passed over.
        if (time != NO_NAME_TIME && length > 4) {
            KString runName = GetRunName(name);
            if (runName != run.run) {
                EndRunCatalogs(run, journal, list);
                run = CRunCatalogs();
                run.run = runName;
                run.firstArchive = list.GetArchiveCount();
            }
            KString archiveName;
            archiveName.AssignBytes((int)(length - 4), name);
            unsigned marks = 0;
            if (!list.ReadCatalogFile(catalogs.GetAt(i), archiveName, time, &marks) || !(marks & CATALOG_RUN_FULL))
                run.allFull = false;
            if (marks & (CATALOG_VOLUME_MORE | CATALOG_VOLUME_LAST))
                run.stateKnown = true;
            if (marks & CATALOG_VOLUME_LAST) {
                run.lastVolumeRead = true;
                run.lastVolume = VolumeNumberOf(archiveName);
            }
            run.catalogCount++;
        }
        CDirInfo::ReportProgress(set, STATUS_STEP_PROGRESS, (intptr_t)i * 100 / n);
    }
    EndRunCatalogs(run, journal, list);
    return 1;
}

// Offers each unread catalog of list for fetching again from the set's
// storage; 1 when at least one was fetched (the list must be read again).
int RefetchUnreadCatalogs(CDirInfo* set, const CBackedFilesList& list, std::set<std::string>& asked)
{
    if (!set->m_pStatusCallback || !set->m_pUserData || !set->m_StorageInfo.IsConfigured())
        return 0;
    int fetched = 0;
    for (const CBackedFilesList::CUnreadCatalog& unread : list.GetUnreadCatalogs()) {
        const char* name = GetFileNamePart(unread.catalogPath);
        if (!asked.insert(name).second)
            continue;
        KString question;
        question.Format(CVXConfDatabase::GetText(TXT_CATALOG_DAMAGED_QUESTION), name);
        if (CDirInfo::ReportProgress(set, STATUS_CATALOG_DAMAGED, (intptr_t)question.GetText()) != 1)
            continue;
        if (set->FetchCatalogFromStorage(name) == 1)
            fetched = 1;
    }
    return fetched;
}

// The catalogs, of those of the archives in missing that the storage lists,
// that record another set's identity in every folder that holds one: the
// runs of a set of the same name of another user or computer sharing the
// storage, whose catalogs no download keeps here.
std::set<std::string> FindForeignCatalogs(CDirInfo& set, CBackupStorage& storage,
                                          const std::vector<std::string>& missing,
                                          const std::set<std::string>& listed)
{
    std::set<std::string> wanted, foreign, own;
    for (const std::string& archive : missing) {
        if (listed.count(archive + ".cat"))
            wanted.insert(archive + ".cat");
    }
    const KString mine = set.GetSetIdentity(0);
    if (wanted.empty() || mine.IsEmpty() || !storage.FindFirst(0))
        return foreign;
    CDiskFileInfo found;
    while (storage.FindNext(found, nullptr, nullptr)) {
        const std::string name(found.m_Name.GetText());
        if (!wanted.count(name))
            continue;
        KString theirs;
        if (storage.ReadFoundCatalogIdentity(name.c_str(), theirs) && !theirs.IsEmpty() && theirs != mine)
            foreign.insert(name);
        else
            own.insert(name);
    }
    for (const std::string& name : own)
        foreign.erase(name);
    return foreign;
}

}  // namespace

int LoadCatalogFiles(CDirInfo* set, CBackedFilesList& list, int offerRefetch, int ownRunsOnly)
{
    list.Reset(set);
    list.KeepOnlyIdentity(ownRunsOnly && set ? set->GetSetIdentity(0).GetText() : "");
    CDirInfo::ReportProgress(set, STATUS_STEP_PROGRESS, 0);
    if (!set) {
        CDirInfo::ReportProgress(set, STATUS_STEP_PROGRESS, -1);
        return 0;
    }
    if (set->HasNoStorage()) {
        list.ReadArchive(set->ArxFileName);
    } else {
        if (!ReadSetCatalogs(set, list)) {
            CDirInfo::ReportProgress(set, STATUS_STEP_PROGRESS, -1);
            return 0;
        }
        // A catalog that did not read whole is offered once for fetching
        // again; the list is then read anew, so that versions stay in the
        // order of their runs.
        std::set<std::string> asked;
        while (offerRefetch && !list.GetUnreadCatalogs().empty() && RefetchUnreadCatalogs(set, list, asked))
            ReadSetCatalogs(set, list);
        MarkCutShortVersions(*set, list);
        list.JudgeRunsFromCatalogs();
    }
    CDirInfo::ReportProgress(set, STATUS_STEP_PROGRESS, -1);
    return list.GetFileCount() > 0 ? 1 : 0;
}

int IsCatalogFileWhole(const char* path, const char* archiveName, int* reason, KString* recordedArchive)
{
    CBackedFilesList scratch;
    scratch.Reset(nullptr);
    int whole = scratch.ReadCatalogFile(path, archiveName ? archiveName : "", 0);
    const std::vector<CBackedFilesList::CUnreadCatalog>& unread = scratch.GetUnreadCatalogs();
    if (reason)
        *reason = whole || unread.empty() ? 0 : unread.back().reason;
    if (recordedArchive)
        *recordedArchive = whole || unread.empty() ? KString() : unread.back().recordedArchive;
    return whole;
}

KString GetPointInTimeIdentity(const CBackedFilesList& list, int64_t time)
{
    const char* newest = nullptr;
    for (int i = 0; i < list.GetArchiveCount(); ++i) {
        const char* record = list.GetArchive(i);
        int64_t t = GetArchiveRecordTime(record);
        if (t <= time && (!newest || t >= GetArchiveRecordTime(newest)))
            newest = record;
    }
    return KString(newest ? GetArchiveRecordIdentity(newest) : "");
}

void GetPointInTimeIdentityMarks(const CBackedFilesList* list, const int64_t* times, int count,
                                 KStringArray& marks)
{
    marks.RemoveAll();
    // The archives by time (in list order where times are equal), so that
    // each point finds its newest run at once: a download brings up to ten
    // thousand catalogs.
    std::vector<std::pair<int64_t, const char*>> byTime;
    std::set<std::string> identities;
    for (int i = 0; list && i < list->GetArchiveCount(); ++i) {
        const char* record = list->GetArchive(i);
        byTime.emplace_back(GetArchiveRecordTime(record), GetArchiveRecordIdentity(record));
        if (*byTime.back().second)
            identities.insert(byTime.back().second);
    }
    std::stable_sort(byTime.begin(), byTime.end(),
                     [](const std::pair<int64_t, const char*>& a, const std::pair<int64_t, const char*>& b) {
                         return a.first < b.first;
                     });
    for (int i = 0; i < count; ++i) {
        KString mark;
        auto after = std::upper_bound(byTime.begin(), byTime.end(), std::make_pair(times[i], (const char*)nullptr),
                                      [](const std::pair<int64_t, const char*>& a,
                                         const std::pair<int64_t, const char*>& b) { return a.first < b.first; });
        if (identities.size() > 1 && after != byTime.begin() && *(after - 1)->second) {
            KString digits((after - 1)->second);
            mark.Format(CVXConfDatabase::GetText(TXT_RESTORE_POINT_SET_MARK), digits.Left(8).GetText());
            mark = " " + mark;
        }
        marks.Add(mark);
    }
}

int64_t GetNewestRestoreTime(const int64_t* times, int count)
{
    int64_t newest = GetClockNameTime(GetTime64());
    for (int i = 0; times && i < count; ++i) {
        if (times[i] > newest)
            newest = times[i];
    }
    return newest;
}

int IsPointInTimeUnfinished(const CDirInfo& set, const CBackedFilesList* list, int64_t time)
{
    if (list && list->IsUnfinishedAt(time))
        return 1;
    // The catalogs show that the run wrote its last volume: the journal's
    // entry is that of a run ended after it had written it.
    if (list && list->IsFinishedAt(time))
        return 0;
    return IsRunUnfinishedAt(set, time);
}

void GetUnreadCatalogErrors(const CBackedFilesList& list, KStringArray& out)
{
    for (const CBackedFilesList::CUnreadCatalog& unread : list.GetUnreadCatalogs()) {
        KString line;
        if (unread.reason == CBackedFilesList::CATALOG_MISSING)
            line.Format(CVXConfDatabase::GetText(TXT_CATALOG_MISSING_ERROR), unread.archiveName.GetText());
        else if (unread.reason == CBackedFilesList::CATALOG_OTHER_ARCHIVE)
            line.Format(CVXConfDatabase::GetText(TXT_CATALOG_OTHER_ARCHIVE_ERROR), unread.catalogPath.GetText(),
                        unread.recordedArchive.GetText(), unread.archiveName.GetText(), unread.archiveName.GetText());
        else
            line.Format(CVXConfDatabase::GetText(TXT_CATALOG_DAMAGED_ERROR), unread.catalogPath.GetText(),
                        unread.archiveName.GetText());
        out.Add(line);
    }
}

int NoteArchivesWithoutCatalogs(CDirInfo* set, CBackedFilesList& list)
{
    if (!set || set->HasNoStorage() || !set->m_StorageInfo.IsConfigured())
        return 0;
    // Runs before the oldest cached catalog are not judged: a complete full
    // run drops the catalogs of the runs before it on purpose.
    if (list.GetArchiveCount() == 0)
        return 0;
    int64_t oldest = GetArchiveRecordTime(list.GetArchive(0));
    for (int i = 1; i < list.GetArchiveCount(); ++i)
        oldest = std::min(oldest, GetArchiveRecordTime(list.GetArchive(i)));
    KStringArray errors;
    CBackupStorage* storage = set->m_StorageInfo.OpenStorage(errors);
    if (!storage)
        return 0;
    std::set<std::string> named, listedCatalogs;
    std::vector<std::string> missing;
    // A tape is read from end to end to be listed: it is not done for this.
    if (!storage->IsSequential() && storage->FindFirst(1)) {
        CDiskFileInfo found;
        while (storage->FindNext(found, nullptr, nullptr)) {
            const char* name = found.m_Name;
            if (IsCatalogFileName(name) && !std::strchr(name, '/'))
                listedCatalogs.insert(name);
            if (IsCatalogFileName(name) || IsCatalogFreeFile(name) || std::strchr(name, '/'))
                continue;
            // The archive a stored file belongs to: its name up to the third
            // '.' ("<set>_<stamp>.zip.z000"), whatever follows (".pgp", a piece).
            std::string archive(name);
            size_t dot = archive.find('.');
            dot = dot == std::string::npos ? dot : archive.find('.', dot + 1);
            if (dot == std::string::npos)
                continue;
            size_t third = archive.find('.', dot + 1);
            if (third != std::string::npos)
                archive.resize(third);
            std::string catalog = archive + ".cat";
            int64_t time = GetNameTime(catalog.c_str());
            if (time == NO_NAME_TIME || time < oldest || named.count(archive))
                continue;
            named.insert(archive);
            if (!FileExists(set->GetCatalogFilePath(catalog.c_str())))
                missing.push_back(archive);
        }
    }
    std::set<std::string> foreign = FindForeignCatalogs(*set, *storage, missing, listedCatalogs);
    set->m_StorageInfo.CloseStorage();
    int count = 0;
    for (const std::string& archive : missing) {
        if (foreign.count(archive + ".cat"))
            continue;
        list.NoteUnreadCatalog(set->GetCatalogFilePath((archive + ".cat").c_str()), archive.c_str(),
                               CBackedFilesList::CATALOG_MISSING);
        ++count;
    }
    return count;
}
