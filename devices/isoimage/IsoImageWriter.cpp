// The size, generate and write steps of the image's output fragments:
// system area, descriptors, path tables, directories, file data and end
// padding. Everything reaches the sink in whole sectors in layout order.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "devices/isoimage/IsoBuilder.h"
#include "foundation/Clock.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"

namespace {

// File data is read in chunks of this size.
const uint32_t kChunk = 32768;
// Zero sectors are written this many at a time.
const int kZeroSectors = 16;

// Lays out the image and streams it to the sink. The size steps reserve sector ranges, the
// generate steps fill in what depends on those ranges, and the write steps emit the bytes. Writing
// is sequential, so each write step must produce just as many sectors as were reserved, in the
// same order; otherwise the extents recorded in descriptors, path tables and directories would
// point at the wrong data. File contents are queued in m_deferred during generation and read only
// when written.
uint32_t RoundToSector(uint32_t bytes)
{
    return iso::SectorsFor(bytes) * ISO_SECTOR_SIZE;
}

// A text field: all spaces, then at most its width of the text.
void PutText(unsigned char* field, int width, const char* text)
{
    memset(field, ' ', (size_t)width);
    if (text) {
        // A longer text is cut at the field's width, and no terminator is stored.
        size_t n = strnlen(text, (size_t)width);
        memcpy(field, text, n);
    }
}

}  // namespace

// Writes in batches from one static block of zeros: 37 sectors go out as 16, 16 and 5. A count of
// zero or less writes nothing.
void CIsoImageBuilder::WriteZeroSectors(int64_t count)
{
    static const unsigned char zeros[kZeroSectors * ISO_SECTOR_SIZE] = {};
    while (count > 0) {
        int n = count > kZeroSectors ? kZeroSectors : (int)count;
        m_writer->WriteSectors(zeros, n * ISO_SECTOR_SIZE);
        count -= n;
    }
}

// ---- system area, descriptors, reserved sector ------------------------------------------------

void CIsoImageBuilder::SizeSystemArea()
{
    m_writer->SetNextExtent(m_writer->GetStartSector() + iso::kSystemAreaSectors);
}

void CIsoImageBuilder::WriteSystemArea()
{
    // Counts from the sink's current write position, so only the sectors still lacking before the
    // first descriptor are written.
    WriteZeroSectors((int64_t)m_writer->GetStartSector() + iso::kSystemAreaSectors - m_writer->GetWritePosition());
}

void CIsoImageBuilder::SizeOneSector()
{
    m_writer->ReserveSectors(1);
}

// Clears the whole sector, so callers need to set only the fields that are not zero, and must set
// them after this call.
void CIsoImageBuilder::FillDescriptorHeader(unsigned char* sector, int type) const
{
    memset(sector, 0, ISO_SECTOR_SIZE);
    sector[iso::kVdType] = (unsigned char)type;
    // Copies the five letters without the terminator, which would otherwise spill into the version
    // byte.
    memcpy(sector + iso::kVdStandardId, iso::kStandardId, 5);
    sector[iso::kVdVersion] = 1;
}

// Writes the fixed part of a record and its name. The whole recordLength is cleared first, which
// also zeroes the pad byte and the System Use space that WriteDirectory fills afterwards. The
// length is stored in one byte, so recordLength must not exceed 255 and has to cover the header
// and the name.
void CIsoImageBuilder::FillDirectoryRecord(unsigned char* out, const CIsoDirEntry& entry, int nameLength,
                                           const unsigned char* name, int recordLength) const
{
    memset(out, 0, (size_t)recordLength);
    out[iso::kDrLength] = (unsigned char)recordLength;
    iso::PutBoth32(out + iso::kDrExtent, entry.extent);
    iso::PutBoth32(out + iso::kDrDataLength, entry.size);
    memcpy(out + iso::kDrDate, entry.date, 7);
    out[iso::kDrFlags] = entry.isoFlags;
    iso::PutBoth16(out + iso::kDrVolumeSequenceNumber, (uint16_t)m_options.volumeSequenceNumber);
    out[iso::kDrNameLength] = (unsigned char)nameLength;
    memcpy(out + iso::kDrName, name, (size_t)nameLength);
}

void CIsoImageBuilder::FillRootRecord(unsigned char* out, uint32_t extent, uint32_t size) const
{
    CIsoDirEntry root;
    root.extent = extent;
    // Directory lengths are stated in whole sectors: a directory of 3000 bytes is recorded as
    // 4096.
    root.size = RoundToSector(size);
    root.isoFlags = iso::kFlagDirectory;
    SetIsoDirectoryDate(root.date, m_rootStatus.mtime);
    // The root's name is a single zero byte, which brings the 33-byte header to the 34 bytes of
    // the record.
    unsigned char name = 0;
    FillDirectoryRecord(out, root, 1, &name, iso::kRootRecordSize);
}

void CIsoImageBuilder::GeneratePrimaryDescriptor()
{
    // Needs the root's extent from SizeDirectories, so it belongs to the generate pass.
    FillRootRecord(m_rootRecord, m_root->extent, m_root->size);
}

void CIsoImageBuilder::WritePrimaryDescriptor()
{
    unsigned char* d = m_primaryDescriptor;
    FillDescriptorHeader(d, iso::kDescriptorTypePrimary);
    PutText(d + iso::kVdSystemId, 32, m_options.systemId);
    PutText(d + iso::kVdVolumeId, 32, m_options.volumeId);
    // The next extent already lies behind the files and the end padding, because all sizing is
    // over before the first write; the difference is the final sector count.
    iso::PutBoth32(d + iso::kVdVolumeSpaceSize, (uint32_t)(m_writer->GetNextExtent() - m_writer->GetStartSector()));
    iso::PutBoth16(d + iso::kVdVolumeSetSize, (uint16_t)m_options.volumeSetSize);
    iso::PutBoth16(d + iso::kVdVolumeSequenceNumber, (uint16_t)m_options.volumeSequenceNumber);
    iso::PutBoth16(d + iso::kVdLogicalBlockSize, ISO_SECTOR_SIZE);
    // GeneratePathTables may have corrected this size, and the generate pass has finished by now.
    iso::PutBoth32(d + iso::kVdPathTableSize, m_pathTableSize);
    PutLittleEndian32(d + iso::kVdPathTableL, m_pathTableL);
    PutBigEndian32(d + iso::kVdPathTableM, m_pathTableM);
    memcpy(d + iso::kVdRootRecord, m_rootRecord, iso::kRootRecordSize);
    PutText(d + iso::kVdVolumeSetId, 128, m_options.volumeSetId);
    PutText(d + iso::kVdPublisherId, 128, m_options.publisherId);
    PutText(d + iso::kVdPreparerId, 128, m_options.preparerId);
    PutText(d + iso::kVdApplicationId, 128, m_options.applicationId);
    PutText(d + iso::kVdCopyrightFileId, 37, m_options.copyrightFileId);
    PutText(d + iso::kVdAbstractFileId, 37, m_options.abstractFileId);
    PutText(d + iso::kVdBibliographicFileId, 37, m_options.bibliographicFileId);
    // One clock reading serves all three dates, so they cannot differ by a second.
    int64_t now = GetTime64();
    SetIsoVolumeDate(d + iso::kVdCreationDate, now);
    SetIsoVolumeDate(d + iso::kVdModificationDate, now);
    // Sixteen '0' digits, with the offset byte left at zero by the header fill, mean that no
    // expiration date is given.
    memset(d + iso::kVdExpirationDate, '0', 16);
    SetIsoVolumeDate(d + iso::kVdEffectiveDate, now);
    d[iso::kVdFileStructureVersion] = 1;
    memset(d + iso::kVdApplicationUse, ' ', 512);
    m_writer->WriteSectors(d, ISO_SECTOR_SIZE);
}

void CIsoImageBuilder::WriteTerminator()
{
    unsigned char sector[ISO_SECTOR_SIZE];
    FillDescriptorHeader(sector, iso::kDescriptorTypeTerminator);
    m_writer->WriteSectors(sector, ISO_SECTOR_SIZE);
}

void CIsoImageBuilder::WriteZeroSector()
{
    WriteZeroSectors(1);
}

// ---- path tables ------------------------------------------------------------------------------

void CIsoImageBuilder::SizePathTables()
{
    // The little-endian table comes first and the big-endian one right behind it: with 2 sectors
    // each and the next extent at 20, they start at 20 and 22, and 4 sectors are reserved.
    m_pathTableL = (uint32_t)m_writer->GetNextExtent();
    m_pathTableM = m_pathTableL + m_pathTableSectors;
    m_writer->ReserveSectors((int)(2 * m_pathTableSectors));
}

// Appends the visible directories to order and gives each its number, starting with 1 for the
// root. A parent is always numbered before its children.
void CIsoImageBuilder::NumberPathTable(std::vector<CIsoDirNode*>* order) const
{
    // Path-table order: level by level, each level by its parent's number
    // and then by name. Walking the nodes breadth first, with each node's
    // children sorted by name, gives exactly that order in one pass.
    std::deque<CIsoDirNode*> queue{m_root.get()};
    while (!queue.empty()) {
        CIsoDirNode* node = queue.front();
        queue.pop_front();
        order->push_back(node);
        // Numbers are stored in 16 bits; one directory more would wrap around to 0 and break the
        // parent links.
        if (order->size() > 65535)
            RaiseIsoImageError("Unable to generate sane path tables - too many directories (%d)\n",
                               (int)order->size());
        node->pathNumber = (uint16_t)order->size();
        std::vector<CIsoDirNode*> children;
        // A hidden directory is never queued, so everything below it is left out of the tables
        // too.
        for (auto& child : node->children)
            if (!child->hidden)
                children.push_back(child.get());
        // Compares the bytes both names have, then puts the shorter one first, so "AB" precedes
        // "ABC".
        std::stable_sort(children.begin(), children.end(), [](const CIsoDirNode* a, const CIsoDirNode* b) {
            int n = a->self->nameLength < b->self->nameLength ? a->self->nameLength : b->self->nameLength;
            int c = memcmp(a->self->isoName, b->self->isoName, (size_t)n);
            return c != 0 ? c < 0 : a->self->nameLength < b->self->nameLength;
        });
        for (CIsoDirNode* child : children) {
            if (!child->self)
                RaiseIsoImageError("Fatal ISO9660 goof - directory has amnesia\n");
            queue.push_back(child);
        }
    }
}

// Builds both tables side by side in one buffer, with the same records at the same offsets and
// only the byte order of the numbers differing. The directories must have their extents already,
// and all nodes are numbered before the first parent number is read.
void CIsoImageBuilder::GeneratePathTables()
{
    std::vector<CIsoDirNode*> order;
    NumberPathTable(&order);
    size_t tableBytes = (size_t)m_pathTableSectors * ISO_SECTOR_SIZE;
    m_pathTables.assign(2 * tableBytes, 0);
    unsigned char* l = m_pathTables.data();
    unsigned char* m = l + tableBytes;
    size_t at = 0;
    for (CIsoDirNode* node : order) {
        bool isRoot = node == m_root.get();
        int nameLength = isRoot ? 1 : node->self->nameLength;
        static const unsigned char rootName = 0;
        const unsigned char* name = isRoot ? &rootName : node->self->isoName;
        // Eight fixed bytes plus the name, rounded up to even: a name of 5 bytes gives 14, one of
        // 8 gives 16.
        size_t recordLength = (size_t)((8 + nameLength + 1) & ~1);
        if (at + recordLength > tableBytes)
            RaiseIsoImageError("Entry %d not in path tables\n", (int)node->pathNumber);
        for (unsigned char* table : {l + at, m + at}) {
            table[iso::kPtNameLength] = (unsigned char)nameLength;
            memcpy(table + iso::kPtName, name, (size_t)nameLength);
        }
        PutLittleEndian32(l + at + iso::kPtExtent, node->extent);
        PutBigEndian32(m + at + iso::kPtExtent, node->extent);
        PutLittleEndian16(l + at + iso::kPtParent, node->parent->pathNumber);
        PutBigEndian16(m + at + iso::kPtParent, node->parent->pathNumber);
        at += recordLength;
    }
    if (at != m_pathTableSize)
        IsoImageWarning("Path table lengths do not match %d expected: %d\n", (int)at, (int)m_pathTableSize);
    m_pathTableSize = (uint32_t)at;  // the descriptor states what the tables hold
}

void CIsoImageBuilder::WritePathTables()
{
    // The buffer holds both tables padded to whole sectors, so one call covers the range reserved
    // for them.
    m_writer->WriteSectors(m_pathTables.data(), (int)m_pathTables.size());
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<unsigned char>().swap(m_pathTables);
}

// ---- directories -------------------------------------------------------------------------------

void CIsoImageBuilder::SizeDirectories()
{
    // Each directory is followed directly by its continuation area, if it has one.
    // WriteDirectories walks the tree through the same function, so the nodes must not be added,
    // removed or reordered in between.
    ForEachNode(m_root.get(), [this](CIsoDirNode* node) {
        node->extent = (uint32_t)m_writer->GetNextExtent();
        m_writer->ReserveSectors((int)iso::SectorsFor(node->size));
        if (node->ceSize)
            m_writer->ReserveSectors((int)iso::SectorsFor(node->ceSize));
    });
}

void CIsoImageBuilder::WriteDirectories()
{
    ForEachNode(m_root.get(), [this](CIsoDirNode* node) {
        if (node->extent >= (uint32_t)m_writer->GetStartSector())
            WriteDirectory(node);
    });
}

// Assembles one directory in memory and writes it, followed by its continuation area. Both buffers
// are sized from the node's measured sizes, the same figures SizeDirectories used for its
// reservation, so the sector counts agree.
void CIsoImageBuilder::WriteDirectory(CIsoDirNode* node)
{
    std::vector<unsigned char> buffer(RoundToSector(node->size), 0);
    std::vector<unsigned char> area(RoundToSector(node->ceSize), 0);
    uint32_t position = 0, areaPosition = 0;
    for (auto& made : node->entries) {
        CIsoDirEntry& entry = *made;
        // Entries such as the boot catalog and the boot images get no record here, though their
        // data is still written.
        if (entry.hidden)
            continue;
        uint32_t length = (uint32_t)entry.recordLength;
        // A record never crosses a sector boundary, and the last byte of a sector stays zero. At
        // position 2000, a record of 47 bytes still fits, but one of 48 moves to 2048; the zeros
        // left behind tell a reader that the sector has no more records.
        if (position % ISO_SECTOR_SIZE + length > ISO_SECTOR_SIZE - 1)
            position = (position / ISO_SECTOR_SIZE + 1) * ISO_SECTOR_SIZE;
        if (position + length > buffer.size())
            RaiseIsoImageError("Directory %s does not fit its measured size\n", node->wholeName);
        unsigned char* record = buffer.data() + position;
        FillDirectoryRecord(record, entry, entry.nameLength, entry.isoName, entry.recordLength);
        // The name is followed by a pad byte when its length is even: 5 bytes put the data at
        // offset 38, 8 bytes at 42.
        if (!entry.rr.empty()) {
            // System Use bytes start at an even offset of the record.
            int at = iso::kDrHeaderSize + entry.nameLength + ((entry.nameLength & 1) ? 0 : 1);
            PlaceContinuations(node, &entry, &areaPosition, &area);
            memcpy(record + at, entry.rr.data(), entry.rr.size());
        }
        position += length;
    }
    m_writer->WriteSectors(buffer.data(), (int)buffer.size());
    if (!area.empty())
        m_writer->WriteSectors(area.data(), (int)area.size());
}

// ---- file data ---------------------------------------------------------------------------------

void CIsoImageBuilder::GenerateFileData()
{
    // Gives every entry without an extent its place and queues the file data. Directories only
    // copy the extent and rounded size of their node, so SizeDirectories must have run; files
    // reserve new sectors.
    m_deferred.clear();
    ForEachNode(m_root.get(), [this](CIsoDirNode* node) {
        for (auto& made : node->entries) {
            CIsoDirEntry* entry = made.get();
            // An extent that is already settled is kept, and no data is queued for the entry.
            if (entry->hasExtent)
                continue;
            if (entry->isDot || entry->isDotDot) {
                const CIsoDirNode* of = entry->isDot ? node : node->parent;
                entry->extent = of->extent;
                entry->size = RoundToSector(of->size);
            } else if (entry->IsDirectory()) {
                if (!entry->dirNode)
                    RaiseIsoImageError("Fatal goof - could not find dir entry for '%s'\n", entry->sourceName);
                entry->extent = entry->dirNode->extent;
                entry->size = RoundToSector(entry->dirNode->size);
            } else {
                entry->extent = (uint32_t)m_writer->GetNextExtent();
                if (entry->size == 0)
                    continue;  // an empty file takes the next extent and no sector
                deferred_write item;
                // The pointer is borrowed from the entry, so bytes changed after this point, such
                // as those of the boot catalog, still reach the disc.
                item.contents = entry->contents.get();
                if (!item.contents)
                    item.sourcePath = entry->sourcePath;
                item.extent = entry->extent;
                item.size = entry->size;
                item.entry = entry;
                // Items are queued in the order their sectors are reserved, which lets
                // WriteFileData stream them without seeking.
                m_deferred.push_back(item);
                m_writer->ReserveSectors((int)iso::SectorsFor(entry->size));
            }
        }
    });
}

void CIsoImageBuilder::WriteFileData()
{
    for (const deferred_write& item : m_deferred) {
        if (item.contents) {
            // Works on a copy, so padding to a full sector leaves the entry's own contents at
            // their real length.
            std::vector<unsigned char> data(*item.contents);
            data.resize(RoundToSector((uint32_t)data.size()), 0);
            m_writer->WriteSectors(data.data(), (int)data.size());
        } else {
            WriteOneFile(item);
        }
    }
    std::vector<deferred_write>().swap(m_deferred);
}

// Copies exactly item.size bytes of the file and pads them to a full sector. Any failure ends the
// build, as the sectors behind this file are already assigned.
void CIsoImageBuilder::WriteOneFile(const deferred_write& item)
{
    CFd fd(open(item.sourcePath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.IsOpen())
        RaiseIsoImageError("cannot open %s: %s\n", item.sourcePath, strerror(errno));
    m_fileBuffer.resize(kChunk);
    uint64_t remaining = item.size;
    while (remaining > 0) {
        // A full chunk is 16 sectors, so only the last one needs rounding. For a file of 40000
        // bytes the first round writes 32768; 7232 remain, and the second writes 8192 with 960
        // zeros at the end.
        uint32_t chunk = remaining <= kChunk ? RoundToSector((uint32_t)remaining) : kChunk;
        uint32_t wanted = remaining < chunk ? (uint32_t)remaining : chunk;
        // The buffer is reused between chunks and files; without this, old data would end up in
        // the padding.
        memset(m_fileBuffer.data() + wanted, 0, chunk - wanted);
        // A file that ends before the size it had when the tree was scanned
        // is an error: padding it with zeros would put a corrupt file on the
        // disc.
        if (ReadFully(fd.Get(), m_fileBuffer.data(), wanted) != (int64_t)wanted)
            RaiseIsoImageError("cannot read from %s\n", item.sourcePath);
        // The boot information table goes into the image's copy of the boot
        // file, never into the user's file itself.
        if (remaining == item.size && item.entry == m_bootImage && !m_bootInfoTable.empty())
            memcpy(m_fileBuffer.data() + 8, m_bootInfoTable.data(), m_bootInfoTable.size());
        m_writer->WriteSectors(m_fileBuffer.data(), (int)chunk);
        remaining -= wanted;
    }
}

// ---- end padding ----------------------------------------------------------------------------------

void CIsoImageBuilder::SizeEndPadding()
{
    // Adds at least 16 sectors and ends on a multiple of 16: from 100, 116 is rounded up to 128,
    // and from 96 the end is 112.
    int next = m_writer->GetNextExtent() + 16;
    m_writer->SetNextExtent((next + 15) & ~15);
}

void CIsoImageBuilder::WriteEndPadding()
{
    int position = m_writer->GetWritePosition();
    // Must arrive at the sector SizeEndPadding chose, since the volume size in the descriptor
    // counts the padding. At position 100 the remainder is 4, so 28 sectors lead to 128; at 96 it
    // is 16, up to 112.
    WriteZeroSectors(position % 16 == 0 ? 16 : 32 - position % 16);
}

