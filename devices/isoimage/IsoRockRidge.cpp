// Rock Ridge (RRIP 1.09 over SUSP): the System Use records of every entry,
// their continuation areas, the extension reference record, relocation
// links and link counts.
#include <sys/stat.h>

#include <cstring>

#include "devices/isoimage/IsoBuilder.h"

namespace {

// Generation flags of one entry's records.
enum {
    kRrRelocated = 1,     // RE: the copy in the relocation folder
    kRrParentLink = 2,    // PL: ".." of a relocated directory
    kRrChildLink = 4,     // CL: the placeholder left where a directory was
    kRrContinue = 8,      // end with a CE that points at the extension record
    kRrIndicator = 16,    // SP: the root's "."
};

// Room for System Use bytes: inside a directory record the header, the
// longest name and a continuation record must still fit in 248 bytes; in a
// continuation area, 2040.
const int kRecordRoom = 248;
const int kRecordHeaderAndName = 71;
const int kAreaRoom = 2040;
const int kContinuationSize = 28;
const int kLongestNamePiece = 248;

// "RR" flag bits of the records present.
const unsigned char kHasPX = 0x01, kHasPN = 0x02, kHasNM = 0x08, kHasCL = 0x10, kHasPL = 0x20, kHasRE = 0x40,
                    kHasTF = 0x80;

const char kExtensionId[] = "RRIP_1991A";
const char kExtensionDescriptor[] =
    "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
const char kExtensionSource[] =
    "SEE THE PUBLISHER IDENTIFIER IN THE PRIMARY VOLUME DESCRIPTOR FOR CONTACT INFORMATION.";

// Lays one entry's records out: inside the record while they fit, then in
// continuation pieces, each opened by a "CE" record at the end of the one
// before.
class CSystemUseWriter {
public:
    explicit CSystemUseWriter(CIsoDirEntry* entry) : m_entry(entry), m_piece(-1) {}

    // Room left for a record of n bytes (a continuation record kept back).
    int Room() const
    {
        int used = (int)Current().size();
        return (m_piece < 0 ? kRecordRoom - kRecordHeaderAndName : kAreaRoom) - used - kContinuationSize;
    }

    CIsoDirEntry::RrSpot Add(const char* signature, const unsigned char* body, int bodyLength)
    {
        if (bodyLength + 4 > Room())
            NewArea();
        return Append(signature, body, bodyLength);
    }

    CIsoDirEntry::RrSpot Append(const char* signature, const unsigned char* body, int bodyLength)
    {
        std::vector<unsigned char>& to = Current();
        CIsoDirEntry::RrSpot spot;
        spot.piece = m_piece;
        spot.offset = (int)to.size();
        to.push_back((unsigned char)signature[0]);
        to.push_back((unsigned char)signature[1]);
        to.push_back((unsigned char)(bodyLength + 4));
        to.push_back(1);  // version
        to.insert(to.end(), body, body + bodyLength);
        return spot;
    }

    // Ends the current area with a continuation record and opens the next.
    void NewArea()
    {
        unsigned char body[24] = {};
        CIsoDirEntry::RrSpot spot = Append("CE", body, 24);
        m_entry->rrContinuations.push_back(spot);
        m_entry->rrPieces.emplace_back();
        m_piece = (int)m_entry->rrPieces.size() - 1;
    }

private:
    std::vector<unsigned char>& Current() const
    {
        return m_piece < 0 ? m_entry->rr : m_entry->rrPieces[(size_t)m_piece];
    }

    CIsoDirEntry* m_entry;
    int m_piece;
};

void PutTimes(unsigned char* body, const CIsoStatus& status)
{
    body[0] = 0x0E;  // modification, access, attribute change
    SetIsoDirectoryDate(body + 1, status.mtime);
    SetIsoDirectoryDate(body + 8, status.atime);
    SetIsoDirectoryDate(body + 15, status.ctime);
}

void AddName(CSystemUseWriter* out, const KString& name)
{
    const unsigned char* text = (const unsigned char*)name.GetText();
    int remaining = name.GetLength();
    for (;;) {
        int room = out->Room() - 5;
        if (room <= 0) {
            out->NewArea();
            continue;
        }
        int piece = remaining < room ? remaining : room;
        piece = piece < kLongestNamePiece ? piece : kLongestNamePiece;
        bool more = piece < remaining;
        unsigned char body[1 + kLongestNamePiece];
        body[0] = more ? 1 : 0;  // continues in the next NM record
        memcpy(body + 1, text, (size_t)piece);
        out->Append("NM", body, 1 + piece);
        text += piece;
        remaining -= piece;
        if (!more)
            break;
        out->NewArea();
    }
}

}  // namespace

void CIsoImageBuilder::BuildExtensionRecord()
{
    size_t lid = strlen(kExtensionId), ldes = strlen(kExtensionDescriptor), lsrc = strlen(kExtensionSource);
    size_t length = 8 + lid + ldes + lsrc;
    if (length > ISO_SECTOR_SIZE)
        RaiseIsoImageError("Extension record too long\n");
    m_extensionRecord.assign(ISO_SECTOR_SIZE, 0);
    unsigned char* er = m_extensionRecord.data();
    er[0] = 'E';
    er[1] = 'R';
    er[2] = (unsigned char)length;
    er[3] = 1;
    er[4] = (unsigned char)lid;
    er[5] = (unsigned char)ldes;
    er[6] = (unsigned char)lsrc;
    er[7] = 1;  // extension version
    memcpy(er + 8, kExtensionId, lid);
    memcpy(er + 8 + lid, kExtensionDescriptor, ldes);
    memcpy(er + 8 + lid + ldes, kExtensionSource, lsrc);
    m_extensionLength = (int)length;
}

int CIsoImageBuilder::RockRidgeFlagsFor(const CIsoDirNode* node, const CIsoDirEntry* entry) const
{
    int flags = 0;
    if (entry->isDot && node == m_root.get())
        flags |= kRrIndicator | kRrContinue;
    if (entry->isDotDot && node->formerParent)
        flags |= kRrParentLink;
    if (entry->relocatedPlaceholder)
        flags |= kRrChildLink;
    if (entry->movedFrom)
        flags |= kRrRelocated;
    return flags;
}

void CIsoImageBuilder::BuildRockRidge(CIsoDirEntry* entry, int flags)
{
    entry->rr.clear();
    entry->rrPieces.clear();
    entry->rrContinuations.clear();
    entry->rrPx = entry->rrPl = entry->rrCl = entry->rrExtension = CIsoDirEntry::RrSpot();
    if (entry->hidden)
        return;
    CSystemUseWriter out(entry);
    if (flags & kRrIndicator) {
        const unsigned char sp[3] = {0xBE, 0xEF, 0};
        out.Add("SP", sp, 3);
    }
    unsigned char rrFlags = 0;
    const unsigned char zero = 0;
    CIsoDirEntry::RrSpot rrSpot = out.Add("RR", &zero, 1);
    if (!entry->isDot && !entry->isDotDot) {
        AddName(&out, entry->sourceName);
        rrFlags |= kHasNM;
    }
    unsigned char px[32];
    iso::PutBoth32(px, entry->status.mode);
    iso::PutBoth32(px + 8, entry->status.links);
    iso::PutBoth32(px + 16, 0);  // owner
    iso::PutBoth32(px + 24, 0);  // group
    entry->rrPx = out.Add("PX", px, 32);
    rrFlags |= kHasPX;
    if (S_ISCHR(entry->status.mode) || S_ISBLK(entry->status.mode)) {
        unsigned char pn[16] = {};
        out.Add("PN", pn, 16);
        rrFlags |= kHasPN;
    }
    unsigned char tf[22];
    PutTimes(tf, entry->status);
    out.Add("TF", tf, 22);
    rrFlags |= kHasTF;
    unsigned char link[8] = {};
    if (flags & kRrRelocated) {
        out.Add("RE", link, 0);
        rrFlags |= kHasRE;
    }
    if (flags & kRrParentLink) {
        entry->rrPl = out.Add("PL", link, 8);
        rrFlags |= kHasPL;
    }
    if (flags & kRrChildLink) {
        entry->rrCl = out.Add("CL", link, 8);
        rrFlags |= kHasCL;
    }
    if (flags & kRrContinue) {
        unsigned char ce[24] = {};
        entry->rrExtension = out.Add("CE", ce, 24);
    }
    entry->RrAt(rrSpot)[4] = rrFlags;
    // Each continuation record tells the length of the piece it opens.
    for (size_t k = 0; k < entry->rrContinuations.size(); k++)
        iso::PutBoth32(entry->RrAt(entry->rrContinuations[k]) + 20, (uint32_t)entry->rrPieces[k].size());
    entry->rrInRecord = (int)entry->rr.size();
}

namespace {

// Where the next piece of n bytes goes in a continuation area: a piece
// stays inside one sector, ending at most at its byte 2047.
uint32_t PiecePosition(uint32_t position, size_t n)
{
    if (position % ISO_SECTOR_SIZE + n > ISO_SECTOR_SIZE - 1)
        position = (position / ISO_SECTOR_SIZE + 1) * ISO_SECTOR_SIZE;
    return position;
}

}  // namespace

uint32_t CIsoImageBuilder::MeasureContinuations(const CIsoDirNode* node) const
{
    uint32_t position = 0;
    for (const auto& entry : node->entries) {
        if (entry->hidden)
            continue;
        for (const auto& piece : entry->rrPieces)
            position = PiecePosition(position, piece.size()) + (uint32_t)((piece.size() + 1) & ~(size_t)1);
    }
    return position;
}

void CIsoImageBuilder::PlaceContinuations(CIsoDirNode* node, CIsoDirEntry* entry, uint32_t* areaPosition,
                                          std::vector<unsigned char>* area)
{
    uint32_t areaStart = node->extent + iso::SectorsFor(node->size);
    // First every piece's place, so that the continuation records inside
    // earlier pieces are complete before those pieces are copied.
    std::vector<uint32_t> places;
    for (size_t k = 0; k < entry->rrPieces.size(); k++) {
        const std::vector<unsigned char>& piece = entry->rrPieces[k];
        uint32_t at = PiecePosition(*areaPosition, piece.size());
        places.push_back(at);
        unsigned char* ce = entry->RrAt(entry->rrContinuations[k]);
        iso::PutBoth32(ce + 4, areaStart + at / ISO_SECTOR_SIZE);
        iso::PutBoth32(ce + 12, at % ISO_SECTOR_SIZE);
        *areaPosition = at + (uint32_t)((piece.size() + 1) & ~(size_t)1);
    }
    for (size_t k = 0; k < entry->rrPieces.size(); k++) {
        const std::vector<unsigned char>& piece = entry->rrPieces[k];
        if (places[k] + piece.size() > area->size())
            RaiseIsoImageError("Continuation area of %s does not fit its measured size\n", node->wholeName);
        memcpy(area->data() + places[k], piece.data(), piece.size());
    }
}

void CIsoImageBuilder::SetRockRidgeLinks(CIsoDirEntry* entry, uint32_t links)
{
    if (unsigned char* px = entry ? entry->RrAt(entry->rrPx) : nullptr)
        iso::PutBoth32(px + 12, links);
    if (entry)
        entry->status.links = links;
}

void CIsoImageBuilder::SizeLinkCounts()
{
    if (!m_options.rockRidge)
        return;
    if (m_relocationFolder) {
        for (auto& made : m_relocationFolder->entries) {
            CIsoDirEntry* entry = made.get();
            if (entry->hidden || entry->isDot || entry->isDotDot)
                continue;
            CIsoDirNode* node = entry->dirNode;
            if (!node)
                RaiseIsoImageError("Unable to locate directory parent\n");
            if (entry->movedFrom && node->formerParent) {
                for (auto& dots : node->entries)
                    if (dots->isDotDot)
                        if (unsigned char* pl = dots->RrAt(dots->rrPl))
                            iso::PutBoth32(pl + 4, node->formerParent->extent);
                if (unsigned char* cl = entry->movedFrom->RrAt(entry->movedFrom->rrCl))
                    iso::PutBoth32(cl + 4, node->extent);
            }
            entry->holder = m_relocationFolder;
        }
    }
    ForEachNode(m_root.get(), [this](CIsoDirNode* node) {
        uint32_t links = 2;
        for (auto& child : node->children)
            links += !child->hidden;
        for (auto& entry : node->entries)
            links += entry->relocatedPlaceholder && !entry->hidden;
        SetRockRidgeLinks(node->self, links);
        for (auto& entry : node->entries)
            if (entry->isDot)
                SetRockRidgeLinks(entry.get(), links);
        for (auto& child : node->children)
            for (auto& entry : child->entries)
                if (entry->isDotDot)
                    SetRockRidgeLinks(entry.get(), links);
    });
}

void CIsoImageBuilder::SizeExtensionRecord()
{
    uint32_t sector = (uint32_t)m_writer->GetNextExtent();
    for (auto& entry : m_root->entries)
        if (entry->isDot)
            if (unsigned char* ce = entry->RrAt(entry->rrExtension)) {
                iso::PutBoth32(ce + 4, sector);
                iso::PutBoth32(ce + 12, 0);
                iso::PutBoth32(ce + 20, (uint32_t)m_extensionLength);
            }
    m_writer->ReserveSectors(1);
}

void CIsoImageBuilder::WriteExtensionRecord()
{
    m_writer->WriteSectors(m_extensionRecord.data(), ISO_SECTOR_SIZE);
}
