// The multimedia command layer of CD/DVD recorders.
#include "devices/cdrecord/CDRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "devices/scsi/ScsiSense.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"

namespace {

// Drives an optical recorder by building one SCSI or MMC command per method, running it and
// unpacking the big-endian answer into plain structures. Most methods take the request from
// GetRequest, let BuildSRB fill it, add direction and command bytes, and report 1 for SS_COMP or 0
// for anything else. Blank, FormatUnit, CopyTrackToFile and IsRecorder combine these single
// commands, and query the disc before they build their own request. Block transfers share
// m_splitTransfers and m_writeVerify, which record what the drive turned out not to handle and so
// change how later transfers run.
constexpr int64_t kNotReadyWriteLimitMs = 120000;
constexpr int kReadPieceAttempts = 20;
constexpr int kFormatCapacitiesAnswer = 1024;
// One more than the 31 descriptors an answer can describe; ReadFormatCapacities refuses a count
// from here upwards.
constexpr unsigned kMostFormatDescriptors = 32;
constexpr uint32_t kCopySectors = 2000;  // sectors read and written at a time

}  // namespace

// Returns 0 both when no sense data is available and when the key itself is 0, so a caller cannot
// tell the two apart.
uint8_t CCDRecorder::LastSenseKey() const
{
    CScsiSense sense;
    if (!GetLastSense(&sense))
        return 0;
    return sense.key;
}

const char* CCDRecorder::LastSenseText() const
{
    CScsiSense sense;
    if (!GetLastSense(&sense))
        return nullptr;
    // Looks for the exact key first, with the flag bits merged in, and falls back to a match on
    // the additional codes alone.
    const char* text = FindSenseText((unsigned char)(sense.key | sense.flags), sense.asc, sense.ascq);
    return text ? text : FindSenseTextAnyKey(sense.asc, sense.ascq);
}

// Fills out only after the command has completed, so a failure leaves the caller's old values in
// place.
int CCDRecorder::ReadDiscInformation(DiscInformation* out)
{
    unsigned char answer[34];
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 10, 0x51, answer, sizeof answer, 1, 1))
        return 0;
    request.flags = SRB_DIR_IN;
    if (ExecuteSRB() != SS_COMP)
        return 0;
    *out = DiscInformation();
    out->length = (uint16_t)GetBigEndian(answer, 2);
    // Three fields share this byte. 0x1E, for example, gives disc status 2 (complete), last
    // session state 3 (complete) and erasable 1.
    out->discStatus = answer[2] & 3;
    out->lastSessionState = (answer[2] >> 2) & 3;
    out->erasable = (answer[2] >> 4) & 1;
    out->firstTrack = answer[3];
    out->sessions = answer[4];
    out->firstTrackLastSession = answer[5];
    out->lastTrackLastSession = answer[6];
    out->discType = answer[8];
    memcpy(out->raw, answer + 12, sizeof out->raw);
    return 1;
}

int CCDRecorder::GetCapabilities(DriveCapabilities* out)
{
    unsigned char answer[256];
    if (!ModeSense10(0x2A, answer, sizeof answer))
        return 0;
    // The page follows the 8-byte mode parameter header; the offsets below count from the page's
    // own start.
    const unsigned char* page = answer + 8;
    *out = DriveCapabilities();
    out->cdrRead = page[2] & 0x01;
    out->cdrwRead = page[2] & 0x02;
    out->dvdRomRead = page[2] & 0x08;
    out->dvdrRead = page[2] & 0x10;
    out->dvdRamRead = page[2] & 0x20;
    out->cdrWrite = page[3] & 0x01;
    out->cdrwWrite = page[3] & 0x02;
    out->dvdrWrite = page[3] & 0x10;
    out->dvdRamWrite = page[3] & 0x20;
    out->testWrite = page[3] & 0x04;
    out->multisession = page[4] & 0x40;
    out->bufferUnderrunProtection = page[4] & 0x80;
    out->maxReadSpeed = (uint16_t)GetBigEndian(page + 8, 2);
    out->maxWriteSpeed = (uint16_t)GetBigEndian(page + 18, 2);
    out->currentReadSpeed = (uint16_t)GetBigEndian(page + 14, 2);
    out->currentWriteSpeed = (uint16_t)GetBigEndian(page + 20, 2);
    out->bufferSize = (uint16_t)GetBigEndian(page + 12, 2);
    out->volumeLevels = (uint16_t)GetBigEndian(page + 10, 2);
    out->byte17 = page[17];
    memcpy(out->bytes4to7, page + 4, 4);
    return 1;
}

int CCDRecorder::ReadTrackInformation(int track, TrackInformation* out)
{
    unsigned char answer[28];
    SRB& request = GetRequest();
    if (track < 0 || !BuildSRB(&request, 10, 0x52, answer, sizeof answer, 1, 1))
        return 0;
    request.flags = SRB_DIR_IN;
    // Selects addressing by track number; with 0 here the drive would take the next field as a
    // sector address.
    request.cdb[1] = 1;
    PutBigEndian(request.cdb + 2, (uint32_t)track, 4);
    if (ExecuteSRB() != SS_COMP)
        return 0;
    *out = TrackInformation();
    out->trackNumber = answer[2];
    out->sessionNumber = answer[3];
    out->trackStart = (uint32_t)GetBigEndian(answer + 8, 4);
    out->nextWritable = (uint32_t)GetBigEndian(answer + 12, 4);
    out->freeBlocks = (uint32_t)GetBigEndian(answer + 16, 4);
    out->packetSize = (uint32_t)GetBigEndian(answer + 20, 4);
    out->trackSize = (uint32_t)GetBigEndian(answer + 24, 4);
    // nextWritable means something only when this bit is set, so check it before writing at that
    // address.
    out->nextWritableValid = answer[7] & 1;
    out->damage = (answer[5] >> 5) & 1;
    out->copy = (answer[5] >> 4) & 1;
    out->rt = (answer[6] >> 7) & 1;
    out->blank = (answer[6] >> 6) & 1;
    out->packet = (answer[6] >> 5) & 1;
    out->fp = (answer[6] >> 4) & 1;
    out->trackMode = answer[5] & 0x0F;
    out->dataMode = answer[6] & 0x0F;
    return 1;
}

// Reads the drive's current write parameters page, changes the bytes that matter here and sends
// the page back, so the remaining settings keep the drive's values.
int CCDRecorder::SetWriteParameters(int writeType, int multisession, int testWrite)
{
    unsigned char buffer[60];
    if (!ModeSense10(5, buffer, sizeof buffer))
        return 0;
    unsigned char* page = buffer + 8;
    // The mode data length is reserved when a page is sent to the drive and has to be zero.
    buffer[0] = buffer[1] = 0;
    // Page length 50: with the 2 bytes before it and the 8-byte header that makes the 60 bytes of
    // the buffer.
    page[1] = 0x32;
    // Write type in the low bits, 0x10 for a test write, 0x40 for underrun protection.
    // Track-at-once (1) as a test gives 0x51.
    page[2] = (unsigned char)(writeType | (testWrite ? 0x10 : 0) | 0x40);
    // Track and session at once use track mode 4 (uninterrupted data), other write types 5
    // (incremental). The top two bits allow a further session, so type 1 with multisession gives
    // 0xC4.
    page[3] = (unsigned char)((writeType == 1 || writeType == 2 ? 4 : 5) | (multisession ? 0xC0 : 0));
    // Data block type 8 is Mode 1 with 2048 user bytes per sector, matching the sector size of the
    // transfers below.
    page[4] = 8;
    page[5] = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        SRB& request = GetRequest();
        if (!BuildSRB(&request, 10, 0x55, buffer, sizeof buffer, 1, 0))
            return 0;
        request.flags = SRB_DIR_OUT;
        request.cdb[1] = 0x10;
        if (ExecuteSRB() == SS_COMP)
            return 1;
        page[2] &= (unsigned char)~0x40;  // the drive may not know underrun protection
    }
    return 0;
}

// Sends one WRITE AND VERIFY or plain WRITE, without a retry. The sector count has 16 bits in the
// command, so count must not exceed 65535.
int CCDRecorder::WriteOnce(uint32_t lba, const void* buffer, unsigned count)
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 10, m_writeVerify ? 0x2E : 0x2A, const_cast<void*>(buffer), (int)(count * CD_SECTOR_SIZE),
                  0, 0))
        return 0;
    request.flags = SRB_DIR_OUT;
    PutBigEndian(request.cdb + 2, lba, 4);
    PutBigEndian(request.cdb + 7, count, 2);
    return ExecuteSRB() == SS_COMP;
}

// Tries the whole run in one command and, if a run above CD_MAX_TRANSFER_SECTORS fails, writes it
// again from its start in pieces. Waiting for a busy drive and giving up verification happen only
// at piece size.
int CCDRecorder::WriteBlocks(uint32_t lba, const void* buffer, unsigned count)
{
    const unsigned char* bytes = (const unsigned char*)buffer;
    bool split = m_splitTransfers && count > CD_MAX_TRANSFER_SECTORS;
    int64_t notReadySince = -1;
    while (!split) {
        if (WriteOnce(lba, bytes, count))
            return 1;
        // The cause of a large failure is not examined: even "not ready" leads to the pieces,
        // whose own calls do the waiting.
        if (count > CD_MAX_TRANSFER_SECTORS) {
            split = true;
            break;
        }
        if (LastSenseKey() == kSenseNotReady) {
            // a long write still in progress: wait on the monotonic clock
            if (notReadySince < 0)
                notReadySince = GetMonotonicMs();
            else if (IsTimeElapsed(notReadySince, kNotReadyWriteLimitMs))
                return 0;
            SleepMs(20);
            continue;
        }
        // Any other error is final for a plain write; a verifying write gets another try with the
        // plain command.
        if (!m_writeVerify)
            return 0;
        m_writeVerify = 0;  // the drive cannot verify: plain writes from now on
    }
    while (count > 0) {
        unsigned piece = count < (unsigned)CD_MAX_TRANSFER_SECTORS ? count : (unsigned)CD_MAX_TRANSFER_SECTORS;
        // Recurses one level only, because a piece never exceeds the limit that leads to
        // splitting.
        if (!WriteBlocks(lba, bytes, piece))
            return 0;
        lba += piece;
        bytes += (size_t)piece * CD_SECTOR_SIZE;
        count -= piece;
    }
    // Set only once every piece went through, so an error that stops small writes too does not
    // reduce later transfer sizes.
    m_splitTransfers = 1;
    return 1;
}

int CCDRecorder::ReadOnce(uint32_t lba, void* buffer, unsigned count)
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 10, 0x28, buffer, (int)(count * CD_SECTOR_SIZE), 0, 1))
        return 0;
    request.flags = SRB_DIR_IN;
    PutBigEndian(request.cdb + 2, lba, 4);
    PutBigEndian(request.cdb + 7, count, 2);
    return ExecuteSRB() == SS_COMP;
}

// A run within CD_MAX_TRANSFER_SECTORS gets a single attempt, and its caller must do any retrying.
// A larger run is tried whole unless splitting is already known to be needed, then read from its
// start in pieces with retries.
int CCDRecorder::ReadBlocks(uint32_t lba, void* buffer, unsigned count)
{
    if (!m_splitTransfers || count <= CD_MAX_TRANSFER_SECTORS) {
        if (ReadOnce(lba, buffer, count))
            return 1;
        if (count <= CD_MAX_TRANSFER_SECTORS)
            return 0;
    }
    unsigned char* bytes = (unsigned char*)buffer;
    while (count > 0) {
        unsigned piece = count < (unsigned)CD_MAX_TRANSFER_SECTORS ? count : (unsigned)CD_MAX_TRANSFER_SECTORS;
        int attempt = 0;
        // Failures are counted per piece: a piece may fail 19 times and succeed on the twentieth
        // read, but the twentieth failure ends the whole call.
        while (!ReadOnce(lba, bytes, piece))
            if (++attempt >= kReadPieceAttempts)
                return 0;
        lba += piece;
        bytes += (size_t)piece * CD_SECTOR_SIZE;
        count -= piece;
    }
    m_splitTransfers = 1;
    return 1;
}

// A completed write may still sit in the drive's buffer; this command makes the drive put it on
// the disc.
int CCDRecorder::SynchronizeCache()
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 10, 0x35, nullptr, 0, 0, 0))
        return 0;
    return ExecuteSRB() == SS_COMP;
}

int CCDRecorder::SendOPC()
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 10, 0x54, nullptr, 0, 0, 0))
        return 0;
    // Asks the drive to perform the power calibration now; the command carries no calibration
    // values of its own.
    request.cdb[1] = 1;
    return ExecuteSRB() == SS_COMP;
}

// DVD+RW (book type 9) is formatted and its start overwritten with zeros instead of being sent the
// BLANK command. Other media get that command, with quick passed on as the blanking type.
int CCDRecorder::Blank(char quick)
{
    DVDPhysicalFormat format;
    if (GetDVDPhysicalFormat(&format) && format.bookType == 9) {
        // In blocks of 16 sectors: quick 1 clears 512 sectors (1 MiB), any other value 16384
        // sectors (32 MiB).
        unsigned blocks = quick == 1 ? 32 : 1024;
        if (!FormatUnit(1, 0, 0, 0))
            return 0;
        std::vector<unsigned char> zero(16 * CD_SECTOR_SIZE, 0);
        for (unsigned i = 0; i < blocks; i++)
            if (!WriteBlocks(i * 16, zero.data(), 16))
                return 0;
        return SynchronizeCache();
    }
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 12, 0xA1, nullptr, 0, 0, 0))
        return 0;
    request.cdb[1] = (uint8_t)quick;
    return ExecuteSRB() == SS_COMP;
}

// Picks a format type from the book type and disc state, then sends it in one descriptor. Both
// queries issue commands of their own, so they must finish before the request for the format is
// built.
int CCDRecorder::FormatUnit(int quick, int plusRWOnly, int growSession, int addSession)
{
    DiscInformation disc;
    if (!ReadDiscInformation(&disc))
        return 0;
    DVDPhysicalFormat format;
    int isDvd = GetDVDPhysicalFormat(&format);
    uint8_t type = 0;
    uint32_t blocks = 0;
    if (isDvd) {
        if (plusRWOnly) {
            if (format.bookType != 9)
                return 0;
            type = 0x24;
        } else if (format.bookType == 3) {
            // Growing or adding needs a disc that is not blank and whose last session is complete.
            // On a blank disc both flags are ignored and the whole disc is formatted; if both are
            // set, growing wins.
            if (disc.discStatus != 0 && (growSession || addSession)) {
                if (disc.lastSessionState != 3)
                    return 0;
                type = growSession ? (quick ? 0x13 : 0x11) : (quick ? 0x14 : 0x12);
            } else {
                type = quick ? 0x15 : 0x10;
            }
        } else if (format.bookType == 0) {
            type = 0x01;
        } else if (format.bookType == 1) {
            type = 0x04;
        } else if (format.bookType == 9) {
            type = 0x26;
            // For this type the highest block count asks for the largest size the disc allows.
            blocks = 0xFFFFFFFF;
        }
    } else if (disc.erasable) {
        type = 0x10;
    } else {
        return 0;
    }
    unsigned char list[256];
    memset(list, 0, sizeof list);
    list[1] = 0x80;
    // Length of the one descriptor that follows the 4-byte list header.
    list[3] = 8;
    PutBigEndian(list + 4, blocks, 4);
    // The type occupies the upper six bits: 0x26 is stored as 0x98.
    list[8] = (unsigned char)(type << 2);
    list[11] = isDvd ? 16 : 32;
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 6, 0x04, list, sizeof list, 0, 0))
        return 0;
    request.flags = SRB_DIR_OUT;
    request.cdb[1] = 0x11;
    return ExecuteSRB() == SS_COMP;
}

int CCDRecorder::CloseTrackSession(uint16_t number, int track)
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 10, 0x5B, nullptr, 0, 0, 0))
        return 0;
    // A nonzero track closes the track called number; zero closes the session.
    request.cdb[2] = track ? 1 : 2;
    PutBigEndian(request.cdb + 4, number, 2);
    return ExecuteSRB() == SS_COMP;
}

// Speeds are in kilobytes per second, as GetCapabilities reports them; 0xFFFF asks for the drive's
// maximum.
int CCDRecorder::SetSpeed(uint16_t readSpeed, uint16_t writeSpeed)
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 12, 0xBB, nullptr, 0, 0, 0))
        return 0;
    PutBigEndian(request.cdb + 2, readSpeed, 2);
    PutBigEndian(request.cdb + 4, writeSpeed, 2);
    return ExecuteSRB() == SS_COMP;
}

int CCDRecorder::PreventMediumRemoval(int prevent)
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 6, 0x1E, nullptr, 0, 0, 0))
        return 0;
    request.cdb[4] = prevent ? 1 : 0;
    return ExecuteSRB() == SS_COMP;
}

// The length is stored in 16 bits, so it must not exceed 65535. agid goes into its byte unshifted;
// the command keeps it in the top two bits, so the caller has to place it there.
int CCDRecorder::ReadDVDStructure(uint8_t format, uint8_t layer, void* buffer, int length, uint32_t address,
                                  uint8_t agid)
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 12, 0xAD, buffer, length, 0, 1))
        return 0;
    request.flags = SRB_DIR_IN;
    PutBigEndian(request.cdb + 2, address, 4);
    request.cdb[6] = layer;
    request.cdb[7] = format;
    PutBigEndian(request.cdb + 8, (uint32_t)length, 2);
    request.cdb[10] = agid;
    return ExecuteSRB() == SS_COMP;
}

// Also serves as the test for a DVD: Blank and FormatUnit treat a failure as a CD. The descriptor
// starts after a 4-byte header, so a first byte of 0x92 means book type 9, version 2.
int CCDRecorder::GetDVDPhysicalFormat(DVDPhysicalFormat* out)
{
    unsigned char answer[32];
    if (!ReadDVDStructure(0, 0, answer, sizeof answer, 0, 0))
        return 0;
    *out = DVDPhysicalFormat();
    out->bookType = answer[4] >> 4;
    out->partVersion = answer[4] & 0x0F;
    out->discSize = answer[5] < 0x10 ? 120 : 80;
    int rate = answer[5] & 0x0F;
    // Converts the rate code to a multiple: 1 becomes 2, 2 becomes 4, and every other code counts
    // as 1.
    out->maxRate = rate == 1 ? 2 : rate == 2 ? 4 : 1;
    // Kept as the raw field, where 0 stands for a single layer.
    out->layers = (answer[6] >> 5) & 3;
    out->layerType = answer[6] & 0x0F;
    out->trackPath = (answer[6] >> 4) & 1;
    out->startSector = (uint32_t)GetBigEndian(answer + 8, 4);
    out->endSector = (uint32_t)GetBigEndian(answer + 12, 4);
    out->endSectorLayer0 = (uint32_t)GetBigEndian(answer + 16, 4);
    out->bca = answer[20];
    return 1;
}

int CCDRecorder::ReadTOC(uint8_t format, uint8_t number, void* buffer, int length)
{
    SRB& request = GetRequest();
    // The allocation length has 16 bits in the command.
    if (length < 0 || length > 0xFFFF || !BuildSRB(&request, 10, 0x43, buffer, length, 1, 1))
        return 0;
    request.flags = SRB_DIR_IN;
    request.cdb[2] = format;
    request.cdb[6] = number;
    return ExecuteSRB() == SS_COMP;
}

int CCDRecorder::ReadBufferCapacity(uint32_t out[2])
{
    unsigned char answer[12];
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 10, 0x5C, answer, sizeof answer, 1, 1))
        return 0;
    request.flags = SRB_DIR_IN;
    if (ExecuteSRB() != SS_COMP)
        return 0;
    // First the buffer's total size, then the part of it that is free, both in bytes.
    out[0] = (uint32_t)GetBigEndian(answer + 4, 4);
    out[1] = (uint32_t)GetBigEndian(answer + 8, 4);
    return 1;
}

int CCDRecorder::ReserveTrack(uint32_t size)
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 10, 0x53, nullptr, 0, 0, 0))
        return 0;
    PutBigEndian(request.cdb + 5, size, 4);
    return ExecuteSRB() == SS_COMP;
}

int CCDRecorder::RepairTrack(int track)
{
    SRB& request = GetRequest();
    // The number goes into a single command byte, hence the upper limit.
    if (track < 0 || track > 0xFF || !BuildSRB(&request, 10, 0x58, nullptr, 0, 0, 0))
        return 0;
    request.cdb[5] = (uint8_t)track;
    return ExecuteSRB() == SS_COMP;
}

// count is the room in out on entry and the number of descriptors the drive offered on return,
// which can be larger. With room for 4 and a list length of 40, four are converted and count
// becomes 5.
int CCDRecorder::ReadFormatCapacities(unsigned* count, FormatCapacityDescriptor* out)
{
    if (*count >= kMostFormatDescriptors)
        return 0;
    std::vector<unsigned char> answer(kFormatCapacitiesAnswer);
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 10, 0x23, answer.data(), (int)answer.size(), 1, 1))
        return 0;
    request.flags = SRB_DIR_IN;
    if (ExecuteSRB() != SS_COMP)
        return 0;
    // The list length (byte 3) is at most 255: 31 descriptors, all inside
    // the answer buffer.
    unsigned available = answer[3] / 8;
    unsigned converted = *count < available ? *count : available;
    *count = available;
    for (unsigned i = 0; i < converted; i++) {
        const unsigned char* d = answer.data() + 4 + 8 * i;
        out[i].blockCount = (uint32_t)GetBigEndian(d, 4);
        // The first descriptor describes the current or maximum capacity and has a 2-bit code;
        // later ones hold a format type in the upper six bits, so 0x98 reads as 0x26, the form
        // FormatUnit shifts back.
        out[i].type = i == 0 ? (uint8_t)(d[4] & 3) : (uint8_t)((d[4] >> 2) & 0x3F);
        out[i].parameter = (uint32_t)GetBigEndian(d + 5, 3);
    }
    return 1;
}

int CCDRecorder::CopyTrackToFile(int track, const char* path, TrackCopyProgressProc progress, void* context)
{
    // Announces the start with zero sizes before anything is checked; the result is ignored, so
    // the copy cannot be cancelled here.
    if (progress)
        progress(context, track, path, 0, 0);
    TrackInformation info;
    if (!path || !ReadTrackInformation(track, &info))
        return 0;
    CFd fd(OpenFileHandle(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0, 0));
    if (!fd.IsOpen())
        return 0;
    // Widened before multiplying: a DVD track of 2298496 sectors is 4707319808 bytes, more than 32
    // bits hold.
    uint64_t total = (uint64_t)info.trackSize * CD_SECTOR_SIZE;
    uint32_t address = info.trackStart;
    uint32_t remaining = info.trackSize;
    std::vector<unsigned char> buffer((size_t)(remaining < kCopySectors ? remaining : kCopySectors) * CD_SECTOR_SIZE);
    uint64_t done = 0;
    bool ok = true;
    // A track of 4500 sectors goes in pieces of 2000, 2000 and 500. An empty track skips the loop
    // and leaves an empty file, which counts as success.
    while (ok && remaining > 0) {
        uint32_t piece = remaining < kCopySectors ? remaining : kCopySectors;
        size_t bytes = (size_t)piece * CD_SECTOR_SIZE;
        ok = ReadBlocks(address, buffer.data(), piece) && WriteFully(fd.Get(), buffer.data(), bytes);
        if (!ok)
            break;
        address += piece;
        remaining -= piece;
        done += bytes;
        // A zero from the callback cancels, even after the last piece, and the file is then
        // removed.
        if (progress && !progress(context, track, path, total, done))
            ok = false;
    }
    // A file that did not reach the disk whole is no copy.
    if (!fd.Close())
        ok = false;
    // Opening has already truncated any earlier file at this path, so nothing of it is left to
    // keep. Failures before the open leave such a file untouched.
    if (!ok)
        unlink(path);
    return ok ? 1 : 0;
}

int CCDRecorder::LoadMedium()
{
    return StartStopUnit(3);
}

int CCDRecorder::Eject()
{
    // A locked drive refuses to eject, so the lock goes first; its result is ignored and only the
    // eject decides the return value.
    PreventMediumRemoval(0);
    return StartStopUnit(2);
}

// Returns the result of the load command alone. A drive that never became ready or refused the
// lock is not reported.
int CCDRecorder::LoadAndLock()
{
    int loaded = LoadMedium();
    WaitUntilReady(600000);
    PreventMediumRemoval(1);
    return loaded;
}

// Requires the device type, a claimed CD-R or CD-RW write ability and a drive that accepts write
// parameters. The last check changes the drive's settings to track-at-once without multisession,
// so set the wanted parameters after this call.
int CCDRecorder::IsRecorder()
{
    CUnit* unit = GetCurrentUnit();
    if (!unit || unit->deviceType != kScsiTypeCdDvd)
        return 0;
    WaitUntilReady(600000);
    DriveCapabilities capabilities;
    if (!GetCapabilities(&capabilities) || !(capabilities.cdrwWrite || capabilities.cdrWrite))
        return 0;
    return SetWriteParameters(1, 0, 0);
}
