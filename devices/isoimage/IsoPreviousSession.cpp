// The merge of a previous session: the old session's directories are read
// through the reader sink and merged into the new tree, so that the new
// session lists the files of both; unchanged files keep their old extents.
//
// Directories the old session relocated (Rock Ridge "CL", "PL", "RE") are
// put back at their places: a placeholder's child link is followed as the
// directory itself, and the moved copy is dropped where it was found once a
// link names it; a relocation folder left empty goes with it. A moved
// directory that no link names is kept where it was found.
//
// The old session is untrusted: every length, extent, depth and chain read
// from it is bounded before it sizes a buffer or a loop, and any damage
// ends the build with "Cannot merge previous session.\n".
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "devices/isoimage/IsoBuilder.h"

namespace {

const int kDescriptorSearch = 100;                 // sectors searched for the old descriptor
const uint32_t kLargestOldDirectory = 16u << 20;   // bytes of one old directory
const int kDeepestOldDirectory = 255;              // levels of old directories
const size_t kMostOldDirectories = 1u << 20;       // old directories read in one merge
const int kLongestContinuationChain = 32;          // "CE" records followed for one entry
const size_t kLongestOldName = 1024;               // bytes of a name built from "NM" pieces
const uint32_t kLargestTranslationTable = 1u << 20;
const size_t kLongestTableLine = 4096;

[[noreturn]] void Damaged()
{
    RaiseIsoImageError("Cannot merge previous session.\n");
}

// Seconds of a 7-byte directory-record date (its own zone offset applied).
int64_t DateToTime(const unsigned char* d)
{
    struct tm t = {};
    t.tm_year = d[0];
    t.tm_mon = d[1] > 0 ? d[1] - 1 : 0;
    t.tm_mday = d[2] > 0 ? d[2] : 1;
    t.tm_hour = d[3];
    t.tm_min = d[4];
    t.tm_sec = d[5];
    return (int64_t)timegm(&t) - (int64_t)(signed char)d[6] * 15 * 60;
}

// A bounded walk over System Use records.
class CSystemUseReader {
public:
    CSystemUseReader(const unsigned char* p, size_t n) : m_p(p), m_left(n) {}

    // The next record; false at the end, at "ST", or at a length that is
    // below 4 or runs past the area.
    bool Next(const unsigned char** record, size_t* length)
    {
        if (m_left < 4)
            return false;
        size_t n = m_p[2];
        if (n < 4 || n > m_left || (m_p[0] == 'S' && m_p[1] == 'T'))
            return false;
        *record = m_p;
        *length = n;
        m_p += n;
        m_left -= n;
        return true;
    }

private:
    const unsigned char* m_p;
    size_t m_left;
};

std::string IsoNameUpToVersion(const CIsoDirEntry& entry)
{
    std::string name((const char*)entry.isoName, (size_t)entry.nameLength);
    size_t semi = name.find(';');
    if (semi != std::string::npos)
        name.erase(semi);
    if (!entry.IsDirectory() && !name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

}  // namespace

void CIsoImageBuilder::FindPreviousSession()
{
    int start = m_previous->GetStartSector();
    unsigned char sector[ISO_SECTOR_SIZE];
    for (int i = 0; i < kDescriptorSearch; i++) {
        if (m_previous->ReadSectors(start + i, sector, 1) != ISO_SECTOR_SIZE)
            RaiseIsoImageError("Read error on old image\n");
        if (sector[iso::kVdType] != iso::kDescriptorTypePrimary ||
            memcmp(sector + iso::kVdStandardId, iso::kStandardId, 5) != 0)
            continue;
        if (GetLittleEndian16(sector + iso::kVdLogicalBlockSize) != ISO_SECTOR_SIZE ||
            GetLittleEndian16(sector + iso::kVdVolumeSetSize) != 1)
            break;
        memcpy(m_previousRoot, sector + iso::kVdRootRecord, iso::kRootRecordSize);
        return;
    }
    RaiseIsoImageError("Unable to find previous session image\n");
}

void CIsoImageBuilder::MergePreviousSession()
{
    uint32_t extent = iso::GetBoth32(m_previousRoot + iso::kDrExtent);
    uint32_t size = iso::GetBoth32(m_previousRoot + iso::kDrDataLength);
    MergeOldDirectory(m_root.get(), extent, size, 0);
    ResolveOldRelocations();
}

void CIsoImageBuilder::ReadOldDirectory(uint32_t extent, uint32_t size,
                                        std::vector<std::unique_ptr<CIsoDirEntry>>* out)
{
    if (size == 0 || size > kLargestOldDirectory || extent > 0x7fffffffu - iso::SectorsFor(size))
        Damaged();
    if (++m_oldDirectoriesRead > kMostOldDirectories)
        Damaged();
    int sectors = (int)iso::SectorsFor(size);
    std::vector<unsigned char> buffer((size_t)sectors * ISO_SECTOR_SIZE);
    if (m_previous->ReadSectors((int)extent, buffer.data(), sectors) != sectors * ISO_SECTOR_SIZE)
        RaiseIsoImageError("Read error on old image\n");
    const CIsoDirEntry* table = nullptr;
    for (uint32_t at = 0; at < size;) {
        const unsigned char* r = buffer.data() + at;
        size_t length = r[iso::kDrLength];
        if (length == 0) {  // the rest of this sector is unused
            at = (at / ISO_SECTOR_SIZE + 1) * ISO_SECTOR_SIZE;
            continue;
        }
        size_t nameLength = r[iso::kDrNameLength];
        if (length < (size_t)iso::kDrHeaderSize + 1 || at % ISO_SECTOR_SIZE + length > ISO_SECTOR_SIZE ||
            nameLength == 0 || iso::kDrHeaderSize + nameLength > length)
            Damaged();
        std::unique_ptr<CIsoDirEntry> entry(new CIsoDirEntry);
        entry->extent = iso::GetBoth32(r + iso::kDrExtent);
        entry->size = iso::GetBoth32(r + iso::kDrDataLength);
        memcpy(entry->date, r + iso::kDrDate, 7);
        entry->isoFlags = r[iso::kDrFlags] & (iso::kFlagDirectory | iso::kFlagHidden);
        entry->nameLength = (int)(nameLength > (size_t)iso::kMaxIsoNameLength ? iso::kMaxIsoNameLength : nameLength);
        memcpy(entry->isoName, r + iso::kDrName, (size_t)entry->nameLength);
        entry->hasExtent = 1;
        entry->fromPreviousSession = true;
        entry->isDot = nameLength == 1 && r[iso::kDrName] == 0;
        entry->isDotDot = nameLength == 1 && r[iso::kDrName] == 1;
        bool isDirectory = entry->IsDirectory();
        entry->status.mode = isDirectory ? 040555 : 0100555;
        entry->status.links = isDirectory ? 2 : 1;
        entry->status.mtime = entry->status.atime = entry->status.ctime = DateToTime(entry->date);
        size_t su = iso::kDrHeaderSize + nameLength + ((nameLength & 1) ? 0 : 1);
        if (!m_options.ignoreOldSystemUse && su < length)
            ParseOldSystemUse(entry.get(), r + su, length - su);
        if (entry->oldHasChildLink && !entry->isDot && !entry->isDotDot) {
            // A placeholder: the directory it stands for lies where "CL" points.
            entry->isoFlags = (unsigned char)(entry->isoFlags | iso::kFlagDirectory);
            entry->extent = entry->oldChildLink;
            entry->size = ReadOldRelocatedSize(entry->oldChildLink);
            entry->status.mode = (entry->status.mode & 07777) | S_IFDIR;
            entry->status.links = 2;
            m_oldChildLinks.insert(entry->oldChildLink);
            isDirectory = true;
        }
        if (entry->isDot || entry->isDotDot) {
            entry->sourceName = entry->isDot ? "." : "..";
        } else {
            std::string plain = IsoNameUpToVersion(*entry);
            if (entry->sourceName.IsEmpty())
                entry->sourceName = plain.c_str();
            if (nameLength > 31 || m_options.recheckOldNames)
                SetEntryName(entry.get(), plain.c_str(), isDirectory);
            if (plain == "TRANS.TBL" && !isDirectory)
                table = entry.get();
        }
        at += (uint32_t)length;
        out->push_back(std::move(entry));
    }
    // Every directory starts with its "." record.
    if (out->empty() || !(*out)[0]->isDot)
        Damaged();
    if (table)
        ReadTranslationTable(*table, out);
}

void CIsoImageBuilder::ParseOldSystemUse(CIsoDirEntry* entry, const unsigned char* area, size_t length)
{
    // An XA record of 14 bytes may lead the area.
    if (length >= 14 && area[6] == 'X' && area[7] == 'A' && area[9] == 0) {
        area += 14;
        length -= 14;
    }
    if (length >= 3 && area[2] == 0) {
        m_options.ignoreOldSystemUse = 1;  // no usable System Use in this session
        return;
    }
    std::string name;
    bool named = false;
    std::vector<unsigned char> continuation(ISO_SECTOR_SIZE);
    for (int chain = 0;; chain++) {
        CSystemUseReader reader(area, length);
        const unsigned char* r;
        size_t n;
        uint32_t next = 0, nextOffset = 0, nextLength = 0;
        while (reader.Next(&r, &n)) {
            if (r[3] != 1 && r[3] != 2 && r[0] == 'N' && r[1] == 'M')
                RaiseIsoImageError("Cannot parse Rock Ridge attributes for '%s'.\n", entry->sourceName);
            if (r[0] == 'N' && r[1] == 'M' && n >= 5) {
                if (!(r[4] & 0x06))  // not "." or ".."
                    name.append((const char*)r + 5, n - 5);
                named = true;
                if (name.size() > kLongestOldName)
                    Damaged();
            } else if (r[0] == 'P' && r[1] == 'X' && n >= 36) {
                entry->status.mode = iso::GetBoth32(r + 4);
                entry->status.links = iso::GetBoth32(r + 12);
                entry->oldHasRockRidge = true;
            } else if (r[0] == 'T' && r[1] == 'F' && n >= 5) {
                // Flags: creation, modification, access, attributes (7-byte forms).
                size_t at = 5;
                const unsigned char flags = r[4];
                if (flags & 0x80)
                    continue;  // 17-byte forms are not used for comparing
                for (int bit = 0; bit < 4 && at + 7 <= n; bit++) {
                    if (!(flags & (1 << bit)))
                        continue;
                    if (bit == 1)
                        entry->status.mtime = DateToTime(r + at);
                    if (bit == 3)
                        entry->status.ctime = DateToTime(r + at);
                    at += 7;
                }
                entry->oldHasRockRidge = true;
            } else if (r[0] == 'C' && r[1] == 'L' && n >= 12) {
                entry->oldHasChildLink = true;
                entry->oldChildLink = iso::GetBoth32(r + 4);
            } else if (r[0] == 'R' && r[1] == 'E') {
                entry->oldRelocated = true;
            } else if (r[0] == 'C' && r[1] == 'E' && n >= 28) {
                next = iso::GetBoth32(r + 4);
                nextOffset = iso::GetBoth32(r + 12);
                nextLength = iso::GetBoth32(r + 20);
            }
        }
        if (!nextLength)
            break;
        // A continuation stays inside its one sector; chains are short.
        if (chain >= kLongestContinuationChain || nextOffset >= ISO_SECTOR_SIZE ||
            nextLength > ISO_SECTOR_SIZE - nextOffset || next > 0x7fffffffu)
            Damaged();
        if (m_previous->ReadSectors((int)next, continuation.data(), 1) != ISO_SECTOR_SIZE)
            RaiseIsoImageError("Read error on old image\n");
        area = continuation.data() + nextOffset;
        length = nextLength;
    }
    if (named && !name.empty() && !entry->isDot && !entry->isDotDot) {
        if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
            name == "..")
            Damaged();
        entry->sourceName = name.c_str();
        entry->nameFromOldNM = true;
    }
}

void CIsoImageBuilder::ReadTranslationTable(const CIsoDirEntry& table,
                                            std::vector<std::unique_ptr<CIsoDirEntry>>* entries)
{
    if (table.size == 0)
        return;
    if (table.size > kLargestTranslationTable || table.extent > 0x7fffffffu - iso::SectorsFor(table.size))
        Damaged();
    int sectors = (int)iso::SectorsFor(table.size);
    std::vector<unsigned char> data((size_t)sectors * ISO_SECTOR_SIZE);
    if (m_previous->ReadSectors((int)table.extent, data.data(), sectors) != sectors * ISO_SECTOR_SIZE)
        RaiseIsoImageError("Read error on old image\n");
    std::unordered_map<std::string, CIsoDirEntry*> byIsoName;
    for (auto& entry : *entries)
        byIsoName[std::string((const char*)entry->isoName, (size_t)entry->nameLength)] = entry.get();
    // Lines: type, space, ISO name, spaces, tab, long name.
    size_t at = 0;
    while (at < table.size) {
        size_t end = at;
        while (end < table.size && data[end] != '\n')
            end++;
        if (end - at > kLongestTableLine)
            Damaged();
        std::string line((const char*)data.data() + at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t tab = line.find('\t');
        if (line.size() < 3 || tab == std::string::npos)
            continue;
        std::string iso = line.substr(2, line.find(' ', 2) - 2);
        std::string name = line.substr(tab + 1);
        if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
            Damaged();
        auto found = byIsoName.find(iso);
        if (found == byIsoName.end())
            found = byIsoName.find(iso + ";1");
        if (found != byIsoName.end() && !found->second->nameFromOldNM) {
            found->second->sourceName = name.c_str();
            found->second->oldNameFromTable = true;
        }
    }
}

void CIsoImageBuilder::MergeOldDirectory(CIsoDirNode* node, uint32_t extent, uint32_t size, int depth)
{
    if (depth > kDeepestOldDirectory)
        Damaged();
    for (uint32_t seen : m_oldDirectoryPath)
        if (seen == extent)
            Damaged();  // a directory that contains itself
    m_oldDirectoryPath.push_back(extent);
    std::vector<std::unique_ptr<CIsoDirEntry>> old;
    ReadOldDirectory(extent, size, &old);

    // Old entries are found by their source name when Rock Ridge or a
    // translation table gave it, else by their ISO name.
    std::unordered_map<std::string, size_t> bySource, byIso;
    for (size_t i = 0; i < old.size(); i++) {
        if (old[i]->isDot || old[i]->isDotDot || old[i]->oldRelocated)
            continue;
        if (old[i]->nameFromOldNM || old[i]->oldNameFromTable)
            bySource.emplace(old[i]->sourceName.GetText(), i);
        else
            byIso.emplace(IsoNameUpToVersion(*old[i]), i);
    }
    size_t newCount = node->entries.size();
    std::vector<bool> matched(old.size(), false);
    for (size_t k = 0; k < newCount; k++) {
        CIsoDirEntry* entry = node->entries[k].get();
        if (entry->isDot || entry->isDotDot || entry->hidden)
            continue;
        auto found = bySource.find(entry->sourceName.GetText());
        if (found == bySource.end() || matched[found->second])
            found = byIso.find(IsoNameUpToVersion(*entry));
        if (found == byIso.end() || matched[found->second])
            continue;
        CIsoDirEntry* o = old[found->second].get();
        matched[found->second] = true;
        if (!entry->IsDirectory() && !o->IsDirectory() && !entry->relocatedPlaceholder) {
            bool changed;
            if (o->oldHasRockRidge) {
                // The size counts too: a file rewritten with its old time
                // kept must not take the old data under its new size.
                changed = (o->status.mode & S_IFMT) != (entry->status.mode & S_IFMT) ||
                          o->status.mtime != entry->status.mtime || o->size != entry->size;
            } else {
                changed = o->size != entry->size || memcmp(o->date, entry->date, 7) != 0;
            }
            if (!changed) {
                entry->extent = o->extent;
                entry->hasExtent = 1;
                entry->fromPreviousSession = true;
            }
        } else if (entry->IsDirectory() && o->IsDirectory() && entry->dirNode) {
            MergeOldDirectory(entry->dirNode, o->extent, o->size, depth + 1);
        } else if (entry->relocatedPlaceholder && o->IsDirectory() && entry->relocatedTo) {
            // Moved to the relocation folder in this session: merged there.
            MergeOldDirectory(entry->relocatedTo, o->extent, o->size, depth + 1);
        }
    }
    bool allOld = true;
    for (size_t k = 0; k < newCount; k++)
        allOld = allOld && (node->entries[k]->isDot || node->entries[k]->isDotDot ||
                            node->entries[k]->fromPreviousSession);
    for (size_t i = 0; i < old.size(); i++) {
        if (matched[i] || old[i]->isDot || old[i]->isDotDot)
            continue;
        if (IsoNameUpToVersion(*old[i]) == "TRANS.TBL" && !allOld)
            continue;
        if (old[i]->oldRelocated) {
            m_oldRelocatedEntries.push_back({node, std::move(old[i]), depth});
            continue;
        }
        AddOldEntry(node, std::move(old[i]), depth);
    }
    m_oldDirectoryPath.pop_back();
}

void CIsoImageBuilder::AddOldEntry(CIsoDirNode* node, std::unique_ptr<CIsoDirEntry> entry, int depth)
{
    CIsoDirEntry* o = entry.get();
    o->holder = node;
    o->hidden = node->hidden;
    if (!o->IsDirectory()) {
        node->entries.push_back(std::move(entry));
        return;
    }
    // An old directory is carried over whole, and written anew.
    uint32_t oldExtent = o->extent, oldSize = o->size;
    o->extent = 0;
    o->hasExtent = 0;
    o->size = 0;
    node->entries.push_back(std::move(entry));
    KString path = node->wholeName + "/" + o->sourceName;
    CIsoDirNode* child;
    if (node != m_root.get() && node->depth > m_options.maxDepth && m_options.rockRidge)
        child = MoveToRelocationFolder(node, o, path);  // too deep for this session's rules
    else
        child = FindOrCreateNode(node, path, o, false);
    MergeOldDirectory(child, oldExtent, oldSize, depth + 1);
}

uint32_t CIsoImageBuilder::ReadOldRelocatedSize(uint32_t location)
{
    // The moved directory's own "." record, the first of its extent, tells
    // its size.
    if (location > 0x7fffffffu)
        Damaged();
    unsigned char sector[ISO_SECTOR_SIZE];
    if (m_previous->ReadSectors((int)location, sector, 1) != ISO_SECTOR_SIZE)
        RaiseIsoImageError("Read error on old image\n");
    if (sector[iso::kDrLength] < iso::kDrHeaderSize + 1 || sector[iso::kDrNameLength] != 1 ||
        sector[iso::kDrName] != 0 || !(sector[iso::kDrFlags] & iso::kFlagDirectory) ||
        iso::GetBoth32(sector + iso::kDrExtent) != location)
        Damaged();  // "CL" names no directory
    return iso::GetBoth32(sector + iso::kDrDataLength);
}

void CIsoImageBuilder::ResolveOldRelocations()
{
    // Moved directories that a child link names are listed at their old
    // places already. One that no link names is kept where it was found;
    // carrying it may set more aside, which this loop reaches too.
    for (size_t i = 0; i < m_oldRelocatedEntries.size(); i++) {
        if (m_oldChildLinks.count(m_oldRelocatedEntries[i].entry->extent))
            continue;
        CIsoDirNode* node = m_oldRelocatedEntries[i].node;
        int depth = m_oldRelocatedEntries[i].depth;
        std::unique_ptr<CIsoDirEntry> entry = std::move(m_oldRelocatedEntries[i].entry);
        entry->oldRelocated = false;
        AddOldEntry(node, std::move(entry), depth);
        m_oldRelocatedEntries[i].entry.reset();
    }
    // An old relocation folder that only held moved directories is left
    // out; the latest made first, so a folder emptied of its sub-folders
    // goes too. Folders of the new tree stay, empty or not.
    std::unordered_set<CIsoDirNode*> seen;
    for (size_t i = m_oldRelocatedEntries.size(); i-- > 0;) {
        CIsoDirNode* node = m_oldRelocatedEntries[i].node;
        if (!seen.insert(node).second || node == m_root.get() || node == m_relocationFolder ||
            !node->self || !node->self->fromPreviousSession || !node->children.empty())
            continue;
        bool empty = true;
        for (auto& entry : node->entries)
            empty = empty && (entry->isDot || entry->isDotDot);
        if (empty)
            DeleteDirectoryNode(node);
    }
    m_oldRelocatedEntries.clear();
    m_oldChildLinks.clear();
}
