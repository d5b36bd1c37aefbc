// El Torito: the boot record descriptor, the boot catalog file and its one
// boot entry, and the boot information table of the image's copy of the
// boot file.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "devices/isoimage/IsoBuilder.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"

namespace {

// Makes an image bootable in two stages. AddBootCatalog puts a one-sector catalog file into the
// root directory and turns each boot image, found by its path, into a 32-byte catalog entry. Once
// GenerateFileData has given the catalog and the images their extents, WriteBootRecord completes
// the catalog in memory, fills the boot information table and writes the descriptor sector. It has
// to run before WriteFileData, because catalog and table reach the disc with the file data.
const char kCatalogName[] = "boot.catalog";
const int kEntrySize = 32;
const unsigned char kBootable = 0x88;

// Media types of a catalog entry.
const unsigned char kNoEmulation = 0, kFloppy12 = 1, kFloppy144 = 2, kFloppy288 = 3, kHardDisk = 4;

}  // namespace

// Resolves a path relative to the imaged folder; a drive prefix such as "C:/" or one leading slash
// is dropped. Each part must match exactly, case included: for "a/b.img", "a" is looked up among
// the root's child nodes and "b.img" among that node's entries. A part without a match gives null.
// The returned entry stays owned by its node.
CIsoDirEntry* CIsoImageBuilder::FindEntryByPath(const char* path) const
{
    if (path[0] && path[1] == ':')
        path += strlen(path) >= 3 ? 3 : strlen(path);
    if (*path == '/')
        path++;
    CIsoDirNode* node = m_root.get();
    std::string rest(path);
    for (;;) {
        size_t slash = rest.find('/');
        std::string part = rest.substr(0, slash);
        if (slash == std::string::npos) {
            for (auto& entry : node->entries)
                if (!entry->isDot && !entry->isDotDot && part == entry->sourceName.GetText())
                    return entry.get();
            return nullptr;
        }
        CIsoDirNode* next = nullptr;
        for (auto& child : node->children)
            if (part == child->name.GetText())
                next = child.get();
        if (!next)
            return nullptr;
        node = next;
        rest.erase(0, slash + 1);
    }
}

void CIsoImageBuilder::AddBootCatalog()
{
    CIsoDirEntry* catalog = new CIsoDirEntry;
    m_root->entries.emplace_back(catalog);
    catalog->sourceName = kCatalogName;
    SetEntryName(catalog, kCatalogName, false);
    catalog->size = ISO_SECTOR_SIZE;
    catalog->priority = 0x8000;
    SetIsoDirectoryDate(catalog->date, GetBuildTime());
    // The sector stays zero until WriteBootRecord fills it; its size is settled here so that
    // layout can reserve the room.
    catalog->contents.reset(new std::vector<unsigned char>(ISO_SECTOR_SIZE, 0));
    catalog->isoFlags = iso::kFlagHidden;
    // WriteDirectory leaves hidden entries out of the listing, but GenerateFileData does not look
    // at this flag, so the catalog still gets an extent and its sector is written.
    catalog->hidden = true;
    catalog->bootCatalog = true;
    catalog->holder = m_root.get();
    catalog->status.mode = 0100444;
    catalog->status.links = 1;
    catalog->status.mtime = catalog->status.atime = catalog->status.ctime = GetBuildTime();
    m_bootCatalog = catalog;
    // Every boot image is looked up and checked now, before anything is
    // written; only its extent is filled in later.
    for (const eltorito_boot_entry_info& info : m_bootEntries) {
        const char* path = info.bootImagePath ? info.bootImagePath : "";
        CIsoDirEntry* image = FindEntryByPath(path);
        if (!image || image->IsDirectory())
            RaiseIsoImageError("Can't find the boot image '%s' !\n", path);
        image->hidden = true;
        image->isoFlags = (unsigned char)(image->isoFlags | iso::kFlagHidden);
        unsigned char entry[kEntrySize] = {};
        FillBootEntry(info, image, entry);
        // These 32 bytes and the image pushed next share one index, by which WriteBootRecord later
        // pairs each entry with its extent.
        m_bootEntryBytes.insert(m_bootEntryBytes.end(), entry, entry + kEntrySize);
        m_bootImages.push_back(image);
        if (info.bootInfoTable) {
            m_bootImage = image;
            PrepareBootInfoTable(image);
        }
    }
}

// Fills all of the entry except the image's extent at bytes 8-11, which is unknown until layout.
// Bytes not set here keep the zeros the caller put there.
void CIsoImageBuilder::FillBootEntry(const eltorito_boot_entry_info& info, CIsoDirEntry* image, unsigned char* entry)
{
    entry[0] = (info.notBootable & 0xff) ? 0 : kBootable;
    PutLittleEndian16(entry + 2, (uint16_t)info.loadSegment);
    // The count is in 512-byte sectors, four to an image sector: a 10000-byte file takes 5 image
    // sectors, so 20.
    uint32_t count = info.loadSize ? (uint32_t)info.loadSize : 4 * iso::SectorsFor(image->size);
    if (info.hardDiskEmulation) {
        entry[1] = kHardDisk;
        ReadHardDiskType(image->sourcePath, entry + 4);
        count = 1;
    } else if (info.noEmulation) {
        entry[1] = kNoEmulation;
        // The sector count is a 16-bit field: a larger image cannot be
        // described, and a cut count would boot a truncated loader.
        if (count > 0xffff)
            RaiseIsoImageError("Boot image '%s' is too large for a no-emulation entry (%d sectors).\n",
                               image->sourcePath, (int)count);
    } else {
        // A floppy image is recognized by its length alone: 1474560 bytes are 720 image sectors,
        // hence 2880 here.
        if (count == 2400)
            entry[1] = kFloppy12;
        else if (count == 2880)
            entry[1] = kFloppy144;
        else if (count == 5760)
            entry[1] = kFloppy288;
        else
            RaiseIsoImageError("Error - boot image '%s' is not the an allowable size.\n", image->sourcePath);
        count = 1;
    }
    PutLittleEndian16(entry + 6, (uint16_t)count);
}

// Takes the system type from the image's partition table, which must have exactly one used slot;
// none or several end the build. A missing signature is let pass.
void CIsoImageBuilder::ReadHardDiskType(const char* path, unsigned char* systemType)
{
    CFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.IsOpen())
        RaiseIsoImageError("Error opening boot image '%s' for read.\n", path);
    unsigned char mbr[512];
    if (ReadFully(fd.Get(), mbr, sizeof mbr) != (int64_t)sizeof mbr)
        RaiseIsoImageError("Error reading MBR from boot image '%s'.\n", path);
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        IsoImageWarning("Boot image '%s' has no MBR signature.\n", path);
    int found = 0;
    for (int i = 0; i < 4; i++) {
        // The four 16-byte slots start at byte 446 with the type at offset 4, so bytes 450, 466,
        // 482 and 498 are read; type 0 marks a free slot.
        unsigned char type = mbr[446 + 16 * i + 4];
        if (type) {
            *systemType = type;
            found++;
        }
    }
    if (found > 1)
        RaiseIsoImageError("Boot image '%s' has multiple partitions.\n", path);
    if (found == 0)
        RaiseIsoImageError("Boot image '%s' has no partitions.\n", path);
}

// Computes the checksum ahead of layout and reserves the table; the extents in it are added by
// WriteBootRecord. The source file is only read.
void CIsoImageBuilder::PrepareBootInfoTable(CIsoDirEntry* image)
{
    CFd fd(open(image->sourcePath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.IsOpen())
        RaiseIsoImageError("Error opening boot image file '%s' for update.\n", image->sourcePath);
    // The checksum adds up the little-endian words of the file from byte 64
    // on (the table's own bytes and what precedes them count as zero).
    unsigned char block[ISO_SECTOR_SIZE];
    uint64_t total = 0;
    uint32_t checksum = 0;
    for (;;) {
        // Clearing the block first makes a short last word count as if padded with zeros.
        memset(block, 0, sizeof block);
        int64_t got = ReadFully(fd.Get(), block, sizeof block);
        if (got < 0)
            RaiseIsoImageError("Error opening boot image file '%s' for update.\n", image->sourcePath);
        if (got == 0)
            break;
        if (total % 4)
            RaiseIsoImageError("Odd alignment at non-end-of-file in boot image '%s'.\n", image->sourcePath);
        for (int i = 0; i < ISO_SECTOR_SIZE; i += 4)
            if (total + (uint64_t)i >= 64)
                checksum += GetLittleEndian32(block + i);
        total += (uint64_t)got;
        if (got < (int64_t)sizeof block)
            break;
    }
    // The size was taken when the tree was scanned; a file that has since grown or shrunk would no
    // longer fit its directory record.
    if (total != image->size)
        RaiseIsoImageError("Boot image file '%s' changed underneath us!\n", image->sourcePath);
    m_bootChecksum = checksum;
    // WriteOneFile copies the table to byte 8, so its 56 bytes end at byte 64, where the checksum
    // starts. Only the first 16 are filled; the rest stay zero.
    m_bootInfoTable.assign(56, 0);
}

void CIsoImageBuilder::WriteBootRecord()
{
    if (!m_bootCatalog || !m_bootCatalog->bootCatalog || !m_bootCatalog->contents)
        RaiseIsoImageError("Can't find the boot catalog '%s'!\n", kCatalogName);
    unsigned char sector[ISO_SECTOR_SIZE];
    FillDescriptorHeader(sector, iso::kDescriptorTypeBoot);
    memcpy(sector + iso::kBootSystemId, iso::kBootSystemIdText, sizeof iso::kBootSystemIdText - 1);
    PutLittleEndian32(sector + iso::kBootCatalogPointer, m_bootCatalog->extent);

    // The catalog: the validation entry, then one entry per boot image.
    unsigned char* catalog = m_bootCatalog->contents->data();
    memset(catalog, 0, ISO_SECTOR_SIZE);
    catalog[0] = 1;  // header ID
    catalog[1] = 0;  // platform: 80x86
    if (m_options.publisherId)
        memcpy(catalog + 4, m_options.publisherId, strnlen(m_options.publisherId, 23));
    catalog[30] = 0x55;
    catalog[31] = 0xAA;
    uint16_t sum = 0;
    for (int i = 0; i < kEntrySize; i += 2)
        sum = (uint16_t)(sum + GetLittleEndian16(catalog + i));
    // The sixteen words of the validation entry must add up to 0 modulo 65536. Without a publisher
    // the sum is 0x0001 + 0xAA55 = 0xAA56, so 0x55AA is stored. The field itself was still zero
    // while summing.
    PutLittleEndian16(catalog + 28, (uint16_t)(0x10000 - sum));
    for (size_t i = 0; i < m_bootImages.size(); i++) {
        size_t at = kEntrySize * (i + 1);
        // One sector holds the validation entry and 63 boot entries.
        if (at + kEntrySize > ISO_SECTOR_SIZE)
            RaiseIsoImageError("Too many El Torito boot entries\n");
        memcpy(catalog + at, m_bootEntryBytes.data() + kEntrySize * i, kEntrySize);
        PutLittleEndian32(catalog + at + 8, m_bootImages[i]->extent);
    }
    if (m_bootImage && !m_bootInfoTable.empty()) {
        unsigned char* table = m_bootInfoTable.data();
        // The first field is the sector of the primary descriptor, right behind the system area.
        PutLittleEndian32(table, (uint32_t)m_writer->GetStartSector() + iso::kSystemAreaSectors);
        PutLittleEndian32(table + 4, m_bootImage->extent);
        PutLittleEndian32(table + 8, m_bootImage->size);
        PutLittleEndian32(table + 12, m_bootChecksum);
    }
    m_writer->WriteSectors(sector, ISO_SECTOR_SIZE);
}
