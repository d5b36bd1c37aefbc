// The Joliet tree: UCS-2 names, the supplementary volume descriptor, its
// path tables and directories. Files are shared with the ISO tree; the Rock
// Ridge relocation folder is left out and moved directories are listed at
// their former place.
#include <algorithm>
#include <cstring>
#include <deque>

#include "devices/isoimage/IsoBuilder.h"

namespace {

// Builds a second directory tree with 16-bit big-endian names from the same nodes and file extents
// as the ISO tree. Sorting comes first: it converts the names, orders each directory and measures
// record, directory and path table lengths. The sizing steps then reserve extents, which the
// generate steps copy into the root record and path tables, so they have to run after. The write
// steps lay records out with the same arithmetic as the measuring code, so a length formula
// changed in one place has to change in the other.
const int kMaxJolietCharacters = 64;

// Decodes one UTF-8 character at p (n bytes left); *used takes its length.
// -1 for bytes that do not start a well-formed character.
long DecodeUtf8(const unsigned char* p, size_t n, int* used)
{
    *used = 1;
    // A failed decode leaves *used at 1, so the caller skips one byte and tries again: a cut-off
    // E2 82 at the end of a name becomes two underscores.
    unsigned char c = p[0];
    if (c < 0x80)
        return c;
    // Continuation bytes and C0 or C1 get length 0. F5 to FF fall through to length 3 and are
    // turned away by the last test below.
    int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (length == 0 || (size_t)length > n || (c >= 0xF0 && length != 4))
        return -1;
    // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. E2 82
    // AC gives 2, then 0x82, then 0x20AC.
    long value = c & (0xFF >> (length + 1));
    for (int i = 1; i < length; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return -1;
        value = (value << 6) | (p[i] & 0x3F);
    }
    static const long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return -1;  // overlong forms, surrogates, beyond Unicode
    *used = length;
    return value;
}

// A valid four-byte character is consumed whole and so yields a single underscore, unlike
// malformed bytes, which yield one each.
uint16_t JolietCharacter(long c)
{
    if (c < 0 || c > 0xFFFF || c < 0x20 || c == 0x7F)
        return '_';  // not UTF-8, outside the 16-bit range, control characters
    if (c == '*' || c == '/' || c == ':' || c == ';' || c == '?' || c == '\\')
        return '_';
    return (uint16_t)c;
}

// A text field of the primary descriptor turned into UCS-2 in place: the
// first width / 2 characters, a zero in the last byte of an odd width.
void WidenField(unsigned char* field, int width)
{
    // The copy is needed because widening writes ahead of its reading: character 0 fills bytes 0
    // and 1, where character 1 still stood. Width may be at most 128.
    unsigned char text[128];
    memcpy(text, field, (size_t)width);
    memset(field, 0, (size_t)width);
    for (int i = 0; i < width / 2; i++) {
        field[2 * i] = 0;
        field[2 * i + 1] = text[i];
    }
}

uint32_t RoundToSector(uint32_t bytes)
{
    return iso::SectorsFor(bytes) * ISO_SECTOR_SIZE;
}

}  // namespace

// Returns a length in bytes, at most 128, and writes no terminator. "abc" becomes 00 61 00 62 00
// 63 and returns 6; an empty source returns 0. Names that differ only after 64 characters come out
// equal, which SortJolietDirectory reports as an error.
int MakeJolietName(const char* source, unsigned char* out128)
{
    const unsigned char* p = (const unsigned char*)source;
    size_t left = strlen(source);
    int characters = 0;
    while (left > 0 && characters < kMaxJolietCharacters) {
        int used;
        uint16_t c = JolietCharacter(DecodeUtf8(p, left, &used));
        PutBigEndian16(out128 + 2 * characters, c);
        characters++;
        p += used;
        left -= (size_t)used;
    }
    return 2 * characters;
}

int CompareJolietNames(const unsigned char* a, int lengthA, const unsigned char* b, int lengthB)
{
    // Converted names have an even length, so length 1 can only be the "." or ".." record; these
    // sort ahead of the rest.
    bool specialA = lengthA == 1 && a[0] <= 1, specialB = lengthB == 1 && b[0] <= 1;
    if (specialA || specialB) {
        if (specialA && specialB)
            return (int)a[0] - (int)b[0];
        return specialA ? -1 : 1;
    }
    int n = (lengthA < lengthB ? lengthA : lengthB) / 2;
    for (int i = 0; i < n; i++) {
        uint16_t ca = GetBigEndian16(a + 2 * i), cb = GetBigEndian16(b + 2 * i);
        if (ca == ';' && cb == ';')
            return 0;
        if (ca == ';' || cb == ';')
            return ca == ';' ? -1 : 1;
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // With a common prefix the shorter name leads: "ab" against "abc" gives 4 - 6 = -2.
    return lengthA - lengthB;
}

// Visits a node before its children. A hidden node cuts off its whole subtree, while one left out
// of Joliet is skipped alone, so directories relocated beneath it are still reached.
template <class F>
void CIsoImageBuilder::ForEachJolietNode(CIsoDirNode* node, F&& visit)
{
    if (node->hidden)
        return;
    if (!node->leftOutOfJoliet)
        visit(node);
    for (auto& child : node->children)
        ForEachJolietNode(child.get(), visit);
}

void CIsoImageBuilder::SortJolietTree()
{
    // Hands each moved directory back to its former parent, where the path tables and the
    // placeholder records look it up. The lists are appended to and not cleared here, so a second
    // run would list the directories twice.
    if (m_relocationFolder)
        for (auto& child : m_relocationFolder->children)
            if (child->formerParent)
                child->formerParent->jolietRelocated.push_back(child.get());
    ForEachNode(m_root.get(), [this](CIsoDirNode* node) { SortJolietDirectory(node); });
}

void CIsoImageBuilder::SortJolietDirectory(CIsoDirNode* node)
{
    node->jolietOrder.clear();
    for (auto& made : node->entries) {
        CIsoDirEntry* entry = made.get();
        if (entry->hidden || entry->relocationFolderEntry)
            continue;
        if (entry->isDot || entry->isDotDot) {
            entry->jolietNameLength = 1;
            entry->jolietName[0] = entry->isDot ? 0 : 1;
            // 33 fixed bytes plus a one-byte name, already even.
            entry->jolietRecordLength = 34;
        } else {
            entry->jolietNameLength = MakeJolietName(entry->sourceName, entry->jolietName);
            // An even name after 33 fixed bytes leaves an odd total, so one pad byte is included:
            // "abc" takes 33 + 6 + 1 = 40.
            entry->jolietRecordLength = 34 + entry->jolietNameLength;
            // Path table records have 8 fixed bytes and are padded to even length: a 6-byte name
            // gives (8 + 6 + 1) & ~1 = 14.
            if (entry->IsDirectory())
                m_jolietPathTableSize += (uint32_t)((8 + entry->jolietNameLength + 1) & ~1);
        }
        // The root has no named entry to be counted by, so its "." stands in: 8 bytes, a one-byte
        // name and a pad byte.
        if (node == m_root.get() && entry->isDot)
            m_jolietPathTableSize += 10;
        node->jolietOrder.push_back(entry);
    }
    if (node->leftOutOfJoliet)
        return;  // the relocation folder: measured above, never listed
    std::stable_sort(node->jolietOrder.begin(), node->jolietOrder.end(), [](CIsoDirEntry* a, CIsoDirEntry* b) {
        return CompareJolietNames(a->jolietName, a->jolietNameLength, b->jolietName, b->jolietNameLength) < 0;
    });
    // Sorting has put equal names side by side, so comparing neighbours finds duplicates. Sources
    // such as "a?" and "a*" both become "a_" and end here.
    for (size_t i = 0; i + 1 < node->jolietOrder.size(); i++) {
        const CIsoDirEntry* a = node->jolietOrder[i];
        const CIsoDirEntry* b = node->jolietOrder[i + 1];
        if (a->jolietNameLength == b->jolietNameLength &&
            memcmp(a->jolietName, b->jolietName, (size_t)a->jolietNameLength) == 0)
            RaiseIsoImageError("Joliet tree sort failed.");
    }
    uint32_t position = 0;
    for (const CIsoDirEntry* entry : node->jolietOrder) {
        uint32_t length = (uint32_t)entry->jolietRecordLength;
        // A record may not cross a sector boundary, and this test also keeps it off the sector's
        // last byte. With 2048-byte sectors, a 48-byte record at 2000 moves to 2048 although it
        // would just fit.
        if (position % ISO_SECTOR_SIZE + length > ISO_SECTOR_SIZE - 1)
            position = (position / ISO_SECTOR_SIZE + 1) * ISO_SECTOR_SIZE;
        position += length;
    }
    node->jolietSize = position;
}

// Needs the root's size from sorting and its extent from SizeJolietDirectories, and must run
// before the descriptor is written.
void CIsoImageBuilder::GenerateJolietDescriptor()
{
    FillRootRecord(m_jolietRootRecord, m_root->jolietExtent, m_root->jolietSize);
}

void CIsoImageBuilder::WriteJolietDescriptor()
{
    unsigned char d[ISO_SECTOR_SIZE];
    // Starting from the finished primary descriptor carries over the fields both volumes share;
    // what differs is overwritten below.
    memcpy(d, m_primaryDescriptor, ISO_SECTOR_SIZE);
    d[iso::kVdType] = iso::kDescriptorTypeSupplementary;
    // Joliet readers recognise the descriptor by this escape sequence; without it they would not
    // take the names as UCS-2.
    const unsigned char ucs2Level3[3] = {0x25, 0x2F, 0x45};
    memcpy(d + iso::kVdEscapeSequences, ucs2Level3, 3);
    iso::PutBoth32(d + iso::kVdPathTableSize, m_jolietPathTableSize);
    PutLittleEndian32(d + iso::kVdPathTableL, m_jolietPathTableL);
    PutLittleEndian32(d + iso::kVdOptionalPathTableL, 0);
    PutBigEndian32(d + iso::kVdPathTableM, m_jolietPathTableM);
    PutBigEndian32(d + iso::kVdOptionalPathTableM, 0);
    memcpy(d + iso::kVdRootRecord, m_jolietRootRecord, iso::kRootRecordSize);
    WidenField(d + iso::kVdSystemId, 32);
    WidenField(d + iso::kVdVolumeId, 32);
    WidenField(d + iso::kVdVolumeSetId, 128);
    WidenField(d + iso::kVdPublisherId, 128);
    WidenField(d + iso::kVdPreparerId, 128);
    WidenField(d + iso::kVdApplicationId, 128);
    // An odd width of 37 keeps 18 characters in 36 bytes and leaves the last byte zero.
    WidenField(d + iso::kVdCopyrightFileId, 37);
    WidenField(d + iso::kVdAbstractFileId, 37);
    WidenField(d + iso::kVdBibliographicFileId, 37);
    m_writer->WriteSectors(d, ISO_SECTOR_SIZE);
}

// Reserves the little-endian table and, directly behind it, the big-endian one, the same layout as
// the single buffer that WriteJolietPathTables sends. The sector count must be set beforehand.
void CIsoImageBuilder::SizeJolietPathTables()
{
    m_jolietPathTableL = (uint32_t)m_writer->GetNextExtent();
    m_jolietPathTableM = m_jolietPathTableL + m_jolietPathTableSectors;
    m_writer->ReserveSectors((int)(2 * m_jolietPathTableSectors));
}

void CIsoImageBuilder::GenerateJolietPathTables()
{
    // Breadth first, each node's children (its own, and those relocated
    // away from it) in Joliet order: the path-table order in one pass.
    std::vector<CIsoDirNode*> order;
    std::deque<CIsoDirNode*> queue{m_root.get()};
    std::vector<CIsoDirNode*> jolietParent;
    while (!queue.empty()) {
        CIsoDirNode* node = queue.front();
        queue.pop_front();
        order.push_back(node);
        // Directory numbers start at 1 for the root and are stored in 16 bits, so 65535 is the
        // last usable one.
        if (order.size() > 65535)
            RaiseIsoImageError("Unable to generate sane path tables - too many directories (%d)\n",
                               (int)order.size());
        node->jolietPathNumber = (uint16_t)order.size();
        std::vector<CIsoDirNode*> children;
        // Moved directories are skipped under their present parent, since they join the list of
        // their former one through jolietRelocated.
        for (auto& child : node->children)
            if (!child->hidden && !child->leftOutOfJoliet && !child->formerParent)
                children.push_back(child.get());
        for (CIsoDirNode* moved : node->jolietRelocated)
            children.push_back(moved);
        // The entry that names the directory supplies its sort key and its table name, so a child
        // without one cannot be placed.
        for (CIsoDirNode* child : children)
            if (!child->self)
                RaiseIsoImageError("Fatal Joliet - directory has amnesia\n");
        std::stable_sort(children.begin(), children.end(), [](const CIsoDirNode* a, const CIsoDirNode* b) {
            return CompareJolietNames(a->self->jolietName, a->self->jolietNameLength, b->self->jolietName,
                                      b->self->jolietNameLength) < 0;
        });
        for (CIsoDirNode* child : children)
            queue.push_back(child);
    }
    size_t tableBytes = (size_t)m_jolietPathTableSectors * ISO_SECTOR_SIZE;
    m_jolietPathTables.assign(2 * tableBytes, 0);
    unsigned char* l = m_jolietPathTables.data();
    unsigned char* m = l + tableBytes;
    size_t at = 0;
    for (CIsoDirNode* node : order) {
        bool isRoot = node == m_root.get();
        static const unsigned char rootName = 0;
        int nameLength = isRoot ? 1 : node->self->jolietNameLength;
        const unsigned char* name = isRoot ? &rootName : node->self->jolietName;
        // The parent number is the one of the place where Joliet lists the directory. It is read
        // for the root as well, so the root's parent pointer must not be null.
        CIsoDirNode* parent = node->formerParent ? node->formerParent : node->parent;
        size_t recordLength = (size_t)((8 + nameLength + 1) & ~1);
        // Checked before copying, since the little-endian table would otherwise run into the
        // big-endian one behind it.
        if (at + recordLength > tableBytes)
            RaiseIsoImageError("Entry %d not in path tables\n", (int)node->jolietPathNumber);
        for (unsigned char* table : {l + at, m + at}) {
            table[iso::kPtNameLength] = (unsigned char)nameLength;
            memcpy(table + iso::kPtName, name, (size_t)nameLength);
        }
        PutLittleEndian32(l + at + iso::kPtExtent, node->jolietExtent);
        PutBigEndian32(m + at + iso::kPtExtent, node->jolietExtent);
        PutLittleEndian16(l + at + iso::kPtParent, parent->jolietPathNumber);
        PutBigEndian16(m + at + iso::kPtParent, parent->jolietPathNumber);
        at += recordLength;
    }
    // A mismatch only warns, and the length really used replaces the measured one; the descriptor
    // must therefore be written after this step to carry it.
    if (at != m_jolietPathTableSize)
        IsoImageWarning("Joliet path table lengths do not match %d expected: %d\n", (int)at,
                        (int)m_jolietPathTableSize);
    m_jolietPathTableSize = (uint32_t)at;
}

void CIsoImageBuilder::WriteJolietPathTables()
{
    m_writer->WriteSectors(m_jolietPathTables.data(), (int)m_jolietPathTables.size());
    // Swapping with an empty vector releases the memory, which clear() would not promise.
    std::vector<unsigned char>().swap(m_jolietPathTables);
}

// Gives every listed directory its own run of whole sectors. Path tables, the root record and
// directory records all quote these extents, so this comes before any of them is filled.
void CIsoImageBuilder::SizeJolietDirectories()
{
    ForEachJolietNode(m_root.get(), [this](CIsoDirNode* node) {
        node->jolietExtent = (uint32_t)m_writer->GetNextExtent();
        m_writer->ReserveSectors((int)iso::SectorsFor(node->jolietSize));
    });
}

void CIsoImageBuilder::WriteJolietDirectories()
{
    ForEachJolietNode(m_root.get(), [this](CIsoDirNode* node) {
        // Directories placed before the writer's start sector are not written again.
        if (node->jolietExtent >= (uint32_t)m_writer->GetStartSector())
            WriteJolietDirectory(node);
    });
}

void CIsoImageBuilder::WriteJolietDirectory(CIsoDirNode* node)
{
    // The zero fill matters: bytes left over at a sector's end must read as zero, which tells
    // readers that no further record follows in that sector.
    std::vector<unsigned char> buffer(RoundToSector(node->jolietSize), 0);
    uint32_t position = 0;
    for (const CIsoDirEntry* entry : node->jolietOrder) {
        // Works on a copy because the entry's extent and size belong to the ISO tree. Files keep
        // these values, so both trees point at the same data.
        CIsoDirEntry record;
        record.extent = entry->extent;
        record.size = entry->size;
        record.isoFlags = entry->isoFlags;
        memcpy(record.date, entry->date, 7);
        const CIsoDirNode* target = nullptr;
        if (entry->isDot)
            target = node;
        else if (entry->isDotDot)
            target = node->formerParent ? node->formerParent : node->parent;
        else if (entry->relocatedPlaceholder) {
            // The placeholder left at the old position is matched to the moved directory whose
            // entry records it as its origin.
            for (CIsoDirNode* moved : node->jolietRelocated)
                if (moved->self && moved->self->movedFrom == entry)
                    target = moved;
            if (!target)
                RaiseIsoImageError("Unable to locate relocated directory\n");
            // The record has to be marked as a directory, or readers would show the moved
            // directory as a file.
            record.isoFlags = (unsigned char)(record.isoFlags | iso::kFlagDirectory);
        } else if (entry->IsDirectory()) {
            target = entry->dirNode;
            if (!target)
                RaiseIsoImageError("Fatal error - unable to find directory location\n");
        }
        if (target) {
            record.extent = target->jolietExtent;
            // Directory records state the size in whole sectors, matching what was reserved, while
            // jolietSize stays the exact end of the last record.
            record.size = RoundToSector(target->jolietSize);
        }
        uint32_t length = (uint32_t)entry->jolietRecordLength;
        // Must mirror the rule in SortJolietDirectory; otherwise records would drift from the
        // measured size and trip the check below.
        if (position % ISO_SECTOR_SIZE + length > ISO_SECTOR_SIZE - 1)
            position = (position / ISO_SECTOR_SIZE + 1) * ISO_SECTOR_SIZE;
        if (position + length > buffer.size())
            RaiseIsoImageError("Directory %s does not fit its measured size\n", node->wholeName);
        FillDirectoryRecord(buffer.data() + position, record, entry->jolietNameLength, entry->jolietName,
                            (int)length);
        position += length;
    }
    m_writer->WriteSectors(buffer.data(), (int)buffer.size());
}
