/*
 * Turns tape operations into six-byte SCSI commands, built in the manager's one request block,
 * completed with their command bytes and executed. Where a status other than SS_COMP can still be
 * a usable outcome, the sense data of that same command decides, so it has to be read before the
 * next command is built. Large reads and writes share m_splitTransfers, which remembers that whole
 * transfers were refused.
 */
#include "devices/tape/ASPITapeDevice.h"

#include "devices/scsi/ScsiSense.h"
#include "foundation/FileUtils.h"

#include <algorithm>
#include <cstring>

// The count fills bytes 2 to 4 of the command, so a nonzero byte4 replaces its low byte. Callers
// therefore pass a count or byte4, not both.
int CASPITapeDevice::SendSimple(uint8_t opcode, uint8_t byte1, uint32_t count24, uint8_t byte4)
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 6, opcode, nullptr, 0, 0, 0))
        return 0;
    request.cdb[1] = byte1;
    PutBigEndian(request.cdb + 2, count24 & 0xFFFFFF, 3);
    if (byte4)
        request.cdb[4] = byte4;
    return ExecuteSRB() == SS_COMP;
}

// Load, Unload and Retension share one opcode and differ in byte 4: 1 loads, 0 unloads, 4 unloads
// at the end of the tape, 2 retensions.
int CASPITapeDevice::Load()
{
    return SendSimple(0x1B, 0, 0, 1);
}

int CASPITapeDevice::Unload(int toEnd)
{
    return SendSimple(0x1B, 0, 0, toEnd ? 4 : 0);
}

int CASPITapeDevice::Retension()
{
    return SendSimple(0x1B, 0, 0, 2);
}

int CASPITapeDevice::Erase(int longErase)
{
    return SendSimple(0x19, longErase ? 1 : 0, 0, 0);
}

int CASPITapeDevice::Format(uint8_t format, int verify)
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 6, 0x04, nullptr, 0, 0, 0))
        return 0;
    request.cdb[1] = verify ? 2 : 0;
    request.cdb[2] = format;
    if (ExecuteSRB() == SS_COMP)
        return 1;
    CScsiSense sense;
    GetLastSense(&sense);
    SetErrno(sense.present && sense.key == kSenseIllegalRequest ? 14 : 17);
    return 0;
}

// Judges the command that has just failed, so it belongs directly behind it. A blank check that
// also carries a filemark or end-of-medium flag is not accepted.
bool CASPITapeDevice::BlankCheckWithValidSense()
{
    CScsiSense sense;
    return GetLastSense(&sense) && sense.infoValid && sense.key == kSenseBlankCheck && sense.flags == 0;
}

int CASPITapeDevice::Rewind()
{
    return SendSimple(0x01, 0, 0, 0) || BlankCheckWithValidSense();
}

int CASPITapeDevice::Space(uint8_t code, int count)
{
    // The 24-bit count is two's complement: the low three bytes of count.
    return SendSimple(0x11, code, (uint32_t)count, 0);
}

int CASPITapeDevice::SpaceToEndOfData()
{
    return Space(3, 0) || BlankCheckWithValidSense();
}

int CASPITapeDevice::SpaceFilemarks(int count)
{
    return Space(1, count);
}

int CASPITapeDevice::WriteFilemarks(int count)
{
    if (SendSimple(0x10, 0, (uint32_t)count, 0))
        return 1;
    // Early warning: the marks are on the tape, the drive only says that
    // the end is near.
    CScsiSense sense;
    // The information field counts the marks not written: 0 makes this a success, 1 would mean a
    // missing mark and returns 0.
    return GetLastSense(&sense) && sense.key == kSenseNoSense && sense.flags == kSenseEndOfMedium &&
           sense.infoValid && sense.info == 0;
}

// The maximum is in bytes 1 to 3 of the reply, the minimum in bytes 4 and 5: 00 FF FF FF 00 01
// gives 16777215 and 1.
int CASPITapeDevice::ReadBlockLimits(int* minLength, int* maxLength)
{
    unsigned char answer[64];
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 6, 0x05, answer, sizeof answer, 0, 1))
        return 0;
    request.flags = SRB_DIR_IN;
    if (ExecuteSRB() != SS_COMP)
        return 0;
    *maxLength = (int)GetBigEndian(answer + 1, 3);
    *minLength = (int)GetBigEndian(answer + 4, 2);
    return 1;
}

int64_t CASPITapeDevice::ReadOnce(void* buffer, unsigned blocks, int* filemark, int* endOfData, int* status)
{
    *filemark = 0;
    *endOfData = 0;
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 6, 0x08, buffer, (int)(blocks * kBlockSize), 0, 0)) {
        *status = SS_ERR;
        return -1;
    }
    request.flags = SRB_DIR_IN;
    request.cdb[1] = 1;  // fixed-length blocks
    PutBigEndian(request.cdb + 2, blocks, 3);
    *status = ExecuteSRB();
    if (*status == SS_BUFFER_TOO_BIG)
        return -1;
    CScsiSense sense;
    if (GetLastSense(&sense) && *status != SS_COMP) {
        // End of data is tested first, so a reply with both flags does not count as a filemark.
        if (sense.key == kSenseBlankCheck || (sense.key == kSenseNoSense && (sense.flags & kSenseEndOfMedium)))
            *endOfData = 1;
        else if (sense.key == kSenseNoSense && (sense.flags & kSenseFilemark))
            *filemark = 1;
        if ((*endOfData || *filemark) && sense.infoValid) {
            // A residue above the request would be a drive's error: then
            // nothing counts as read.
            uint64_t residue = std::min<uint64_t>(sense.info, blocks);
            // Of 128 blocks asked for, a residue of 28 leaves 100 read, or 51200 bytes. A mark
            // before the first block gives 0, not -1.
            return (int64_t)(blocks - residue) * kBlockSize;
        }
    }
    return *status == SS_COMP ? (int64_t)blocks * kBlockSize : -1;
}

// Tries a large request whole until one is refused as too big, then reads at most 128 blocks at a
// time: 300 go as 128, 128 and 44. The refused request is taken to have moved no data, so the
// pieces start at the first block.
int64_t CASPITapeDevice::Read(void* buffer, unsigned blocks, int* filemark, int* endOfData)
{
    int status = 0;
    if (!m_splitTransfers || blocks <= kMaxBlocksPerTransfer) {
        int64_t result = ReadOnce(buffer, blocks, filemark, endOfData, &status);
        if (status != SS_BUFFER_TOO_BIG || blocks <= kMaxBlocksPerTransfer)
            return result;
    }
    int64_t sum = 0;
    unsigned char* at = (unsigned char*)buffer;
    while (blocks > 0) {
        unsigned n = std::min(blocks, kMaxBlocksPerTransfer);
        int64_t got = ReadOnce(at, n, filemark, endOfData, &status);
        if (got < 0)
            return -1;
        sum += got;
        if (*filemark || *endOfData)
            break;
        blocks -= n;
        at += (size_t)n * kBlockSize;
    }
    // Reached only when no piece failed; after a failure the flag keeps its value.
    m_splitTransfers = 1;
    return sum;
}

int CASPITapeDevice::WriteOnce(const void* buffer, unsigned blocks, int* status)
{
    SRB& request = GetRequest();
    if (!BuildSRB(&request, 6, 0x0A, const_cast<void*>(buffer), (int)(blocks * kBlockSize), 0, 0)) {
        *status = SS_ERR;
        return 0;
    }
    request.flags = SRB_DIR_OUT;
    request.cdb[1] = 1;
    PutBigEndian(request.cdb + 2, blocks, 3);
    *status = ExecuteSRB();
    return *status == SS_COMP;
}

int CASPITapeDevice::Write(const void* buffer, unsigned blocks)
{
    int status = 0;
    if (!m_splitTransfers || blocks <= kMaxBlocksPerTransfer) {
        if (WriteOnce(buffer, blocks, &status))
            return 1;
        // Only a too-big refusal is repeated in pieces. After another failure some blocks may
        // already be on the tape, and a repeat could store them twice.
        if (status != SS_BUFFER_TOO_BIG || blocks <= kMaxBlocksPerTransfer)
            return 0;
    }
    const unsigned char* at = (const unsigned char*)buffer;
    while (blocks > 0) {
        unsigned n = std::min(blocks, kMaxBlocksPerTransfer);
        if (!WriteOnce(at, n, &status))
            return 0;
        blocks -= n;
        at += (size_t)n * kBlockSize;
    }
    m_splitTransfers = 1;
    return 1;
}

int CASPITapeDevice::GetMediaParameters(TapeMediaParameters* out)
{
    unsigned char reply[12];
    if (!ModeSense6(0, reply, sizeof reply))
        return 0;
    out->modeDataLength = reply[0];
    out->mediumType = reply[1];
    out->deviceSpecific = reply[2];
    out->blockDescriptorLength = reply[3];
    out->densityCode = reply[4];
    out->numberOfBlocks = (uint32_t)GetBigEndian(reply + 5, 3);
    out->blockLength = (uint32_t)GetBigEndian(reply + 9, 3);
    out->writeProtected = (reply[2] & 0x80) ? 1 : 0;
    return 1;
}

int CASPITapeDevice::SetMediaParameters(const TapeMediaParameters* in)
{
    unsigned char list[12];
    // The first attempt sets the page format bit; if it fails, the same values are sent once more
    // without it.
    for (uint8_t pageFormat : {(uint8_t)0x10, (uint8_t)0x00}) {
        SRB& request = GetRequest();
        if (!BuildSRB(&request, 6, 0x15, list, sizeof list, 1, 1))
            return 0;
        request.flags = SRB_DIR_OUT;
        request.cdb[1] = pageFormat;
        // Bit 7 is the write-protect state in what GetMediaParameters returns, so it is masked out
        // when those values are passed back.
        list[2] = in->deviceSpecific & 0x7F;
        list[3] = in->blockDescriptorLength;
        list[4] = in->densityCode;
        PutBigEndian(list + 5, in->numberOfBlocks & 0xFFFFFF, 3);
        PutBigEndian(list + 9, in->blockLength & 0xFFFFFF, 3);
        if (ExecuteSRB() == SS_COMP)
            return 1;
    }
    return 0;
}
