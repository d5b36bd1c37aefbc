/*
 * Translates SCSI sense data between raw bytes and CScsiSense, and names conditions from a fixed
 * table. DecodeSense clears the result, picks the layout by the response code and hands over to
 * DecodeFixed or DecodeDescriptors, which test the length before each field they read. The two
 * builders write the same layouts in the other direction, so what they produce decodes back to the
 * same key, flags, codes and information. The lookups scan the constant table from the top and
 * return pointers into it. No state changes between calls, so no order of calls is needed.
 */
#include "devices/scsi/ScsiSense.h"

#include "foundation/ByteOrder.h"

#include <cstring>

namespace {

// One condition of the additional-sense list with the sense key it comes
// with. The texts are the standard descriptions, in upper case.
struct ScsiSenseText {
    // Holds a bare key, with the upper four bits zero in every row. FindSenseText compares it with
    // a whole byte, which is why a byte carrying flag bits finds nothing.
    unsigned char key;
    unsigned char asc;
    // Compared as a plain number: the 0xFF in one of the 0x5D rows is an ordinary value, not a
    // wildcard.
    unsigned char ascq;
    // A string literal, so pointers handed out by the lookups stay valid for the whole run and
    // must not be freed.
    const char* text;
};

// The row order can be seen from outside: GetSenseTextRow numbers the rows by it, and both
// searches stop at the first match. A second row for the same ASC and ASCQ under another key would
// therefore never be returned by FindSenseTextAnyKey unless it came first.
const ScsiSenseText kSenseTexts[] = {
    {0x00, 0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x00, 0x00, 0x01, "FILEMARK DETECTED"},
    {0x00, 0x00, 0x02, "END-OF-PARTITION/MEDIUM DETECTED"},
    {0x00, 0x00, 0x03, "SETMARK DETECTED"},
    {0x00, 0x00, 0x04, "BEGINNING-OF-PARTITION/MEDIUM DETECTED"},
    {0x08, 0x00, 0x05, "END-OF-DATA DETECTED"},
    {0x0B, 0x00, 0x06, "I/O PROCESS TERMINATED"},
    {0x05, 0x00, 0x11, "AUDIO PLAY OPERATION IN PROGRESS"},
    {0x05, 0x00, 0x12, "AUDIO PLAY OPERATION PAUSED"},
    {0x05, 0x00, 0x13, "AUDIO PLAY OPERATION SUCCESSFULLY COMPLETED"},
    {0x05, 0x00, 0x14, "AUDIO PLAY OPERATION STOPPED DUE TO ERROR"},
    {0x05, 0x00, 0x15, "NO CURRENT AUDIO STATUS TO RETURN"},
    {0x00, 0x00, 0x16, "OPERATION IN PROGRESS"},
    {0x04, 0x00, 0x17, "CLEANING REQUESTED"},
    {0x03, 0x01, 0x00, "NO INDEX/SECTOR SIGNAL"},
    {0x03, 0x02, 0x00, "NO SEEK COMPLETE"},
    {0x03, 0x03, 0x00, "PERIPHERAL DEVICE WRITE FAULT"},
    {0x03, 0x03, 0x01, "NO WRITE CURRENT"},
    {0x03, 0x03, 0x02, "EXCESSIVE WRITE ERRORS"},
    {0x02, 0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x02, 0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x02, 0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING COMMAND REQUIRED"},
    {0x02, 0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
    {0x02, 0x04, 0x04, "LOGICAL UNIT NOT READY, FORMAT IN PROGRESS"},
    {0x02, 0x04, 0x07, "LOGICAL UNIT NOT READY, OPERATION IN PROGRESS"},
    {0x02, 0x04, 0x08, "LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS"},
    {0x02, 0x05, 0x00, "LOGICAL UNIT DOES NOT RESPOND TO SELECTION"},
    {0x04, 0x06, 0x00, "NO REFERENCE POSITION FOUND"},
    {0x05, 0x07, 0x00, "MULTIPLE PERIPHERAL DEVICES SELECTED"},
    {0x04, 0x08, 0x00, "LOGICAL UNIT COMMUNICATION FAILURE"},
    {0x04, 0x08, 0x01, "LOGICAL UNIT COMMUNICATION TIME-OUT"},
    {0x04, 0x08, 0x02, "LOGICAL UNIT COMMUNICATION PARITY ERROR"},
    {0x04, 0x08, 0x03, "LOGICAL UNIT COMMUNICATION CRC ERROR (ULTRA-DMA/32)"},
    {0x04, 0x09, 0x00, "TRACK FOLLOWING ERROR"},
    {0x04, 0x09, 0x01, "TRACKING SERVO FAILURE"},
    {0x04, 0x09, 0x02, "FOCUS SERVO FAILURE"},
    {0x04, 0x09, 0x03, "SPINDLE SERVO FAILURE"},
    {0x04, 0x09, 0x04, "HEAD SELECT FAULT"},
    {0x06, 0x0A, 0x00, "ERROR LOG OVERFLOW"},
    {0x01, 0x0B, 0x00, "WARNING"},
    {0x01, 0x0B, 0x01, "WARNING - SPECIFIED TEMPERATURE EXCEEDED"},
    {0x01, 0x0B, 0x02, "WARNING - ENCLOSURE DEGRADED"},
    {0x03, 0x0C, 0x00, "WRITE ERROR"},
    {0x03, 0x0C, 0x07, "WRITE ERROR - RECOVERY NEEDED"},
    {0x03, 0x0C, 0x08, "WRITE ERROR - RECOVERY FAILED"},
    {0x03, 0x0C, 0x09, "WRITE ERROR - LOSS OF STREAMING"},
    {0x03, 0x0C, 0x0A, "WRITE ERROR - PADDING BLOCKS ADDED"},
    {0x03, 0x11, 0x00, "UNRECOVERED READ ERROR"},
    {0x03, 0x11, 0x01, "READ RETRIES EXHAUSTED"},
    {0x03, 0x11, 0x02, "ERROR TOO LONG TO CORRECT"},
    {0x03, 0x11, 0x05, "L-EC UNCORRECTABLE ERROR"},
    {0x03, 0x11, 0x06, "CIRC UNRECOVERED ERROR"},
    {0x03, 0x11, 0x0F, "ERROR READING UPC/EAN NUMBER"},
    {0x03, 0x11, 0x10, "ERROR READING ISRC NUMBER"},
    {0x0B, 0x11, 0x11, "READ ERROR - LOSS OF STREAMING"},
    {0x03, 0x14, 0x00, "RECORDED ENTITY NOT FOUND"},
    {0x03, 0x14, 0x01, "RECORD NOT FOUND"},
    {0x03, 0x14, 0x02, "FILEMARK OR SETMARK NOT FOUND"},
    {0x03, 0x14, 0x03, "END-OF-DATA NOT FOUND"},
    {0x03, 0x14, 0x04, "BLOCK SEQUENCE ERROR"},
    {0x04, 0x15, 0x00, "RANDOM POSITIONING ERROR"},
    {0x04, 0x15, 0x01, "MECHANICAL POSITIONING ERROR"},
    {0x03, 0x15, 0x02, "POSITIONING ERROR DETECTED BY READ OF MEDIUM"},
    {0x01, 0x17, 0x00, "RECOVERED DATA WITH NO ERROR CORRECTION APPLIED"},
    {0x01, 0x17, 0x01, "RECOVERED DATA WITH RETRIES"},
    {0x01, 0x17, 0x02, "RECOVERED DATA WITH POSITIVE HEAD OFFSET"},
    {0x01, 0x17, 0x03, "RECOVERED DATA WITH NEGATIVE HEAD OFFSET"},
    {0x01, 0x17, 0x04, "RECOVERED DATA WITH RETRIES AND/OR CIRC APPLIED"},
    {0x01, 0x17, 0x05, "RECOVERED DATA USING PREVIOUS SECTOR ID"},
    {0x01, 0x17, 0x07, "RECOVERED DATA WITHOUT ECC - RECOMMEND REASSIGNMENT"},
    {0x01, 0x17, 0x08, "RECOVERED DATA WITHOUT ECC - RECOMMEND REWRITE"},
    {0x01, 0x17, 0x09, "RECOVERED DATA WITHOUT ECC - DATA REWRITTEN"},
    {0x01, 0x18, 0x00, "RECOVERED DATA WITH ERROR CORRECTION APPLIED"},
    {0x01, 0x18, 0x01, "RECOVERED DATA WITH ERROR CORR. & RETRIES APPLIED"},
    {0x01, 0x18, 0x02, "RECOVERED DATA - DATA AUTO-REALLOCATED"},
    {0x01, 0x18, 0x03, "RECOVERED DATA WITH CIRC"},
    {0x01, 0x18, 0x04, "RECOVERED DATA WITH L-EC"},
    {0x01, 0x18, 0x05, "RECOVERED DATA - RECOMMEND REASSIGNMENT"},
    {0x01, 0x18, 0x06, "RECOVERED DATA - RECOMMEND REWRITE"},
    {0x05, 0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x04, 0x1B, 0x00, "SYNCHRONOUS DATA TRANSFER ERROR"},
    {0x05, 0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
    {0x05, 0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x05, 0x21, 0x01, "INVALID ELEMENT ADDRESS"},
    {0x05, 0x21, 0x02, "INVALID ADDRESS FOR WRITE"},
    {0x05, 0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x05, 0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
    {0x05, 0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x05, 0x26, 0x01, "PARAMETER NOT SUPPORTED"},
    {0x05, 0x26, 0x02, "PARAMETER VALUE INVALID"},
    {0x05, 0x26, 0x03, "THRESHOLD PARAMETERS NOT SUPPORTED"},
    {0x07, 0x27, 0x00, "WRITE PROTECTED"},
    {0x07, 0x27, 0x01, "HARDWARE WRITE PROTECTED"},
    {0x07, 0x27, 0x02, "LOGICAL UNIT SOFTWARE WRITE PROTECTED"},
    {0x06, 0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x06, 0x28, 0x01, "IMPORT OR EXPORT ELEMENT ACCESSED"},
    {0x06, 0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x06, 0x29, 0x01, "POWER ON OCCURRED"},
    {0x06, 0x29, 0x02, "SCSI BUS RESET OCCURRED"},
    {0x06, 0x29, 0x03, "BUS DEVICE RESET FUNCTION OCCURRED"},
    {0x06, 0x29, 0x04, "DEVICE INTERNAL RESET"},
    {0x06, 0x2A, 0x00, "PARAMETERS CHANGED"},
    {0x06, 0x2A, 0x01, "MODE PARAMETERS CHANGED"},
    {0x06, 0x2A, 0x02, "LOG PARAMETERS CHANGED"},
    {0x05, 0x2C, 0x00, "COMMAND SEQUENCE ERROR"},
    {0x05, 0x2C, 0x03, "CURRENT PROGRAM AREA IS NOT EMPTY"},
    {0x05, 0x2C, 0x04, "CURRENT PROGRAM AREA IS EMPTY"},
    {0x03, 0x2D, 0x00, "OVERWRITE ERROR ON UPDATE IN PLACE"},
    {0x06, 0x2F, 0x00, "COMMANDS CLEARED BY ANOTHER INITIATOR"},
    {0x03, 0x30, 0x00, "INCOMPATIBLE MEDIUM INSTALLED"},
    {0x03, 0x30, 0x01, "CANNOT READ MEDIUM - UNKNOWN FORMAT"},
    {0x03, 0x30, 0x02, "CANNOT READ MEDIUM - INCOMPATIBLE FORMAT"},
    {0x03, 0x30, 0x03, "CLEANING CARTRIDGE INSTALLED"},
    {0x03, 0x30, 0x04, "CANNOT WRITE MEDIUM - UNKNOWN FORMAT"},
    {0x03, 0x30, 0x05, "CANNOT WRITE MEDIUM - INCOMPATIBLE FORMAT"},
    {0x03, 0x30, 0x06, "CANNOT FORMAT MEDIUM - INCOMPATIBLE MEDIUM"},
    {0x03, 0x30, 0x07, "CLEANING FAILURE"},
    {0x05, 0x30, 0x08, "CANNOT WRITE - APPLICATION CODE MISMATCH"},
    {0x05, 0x30, 0x09, "CURRENT SESSION NOT FIXATED FOR APPEND"},
    {0x03, 0x31, 0x00, "MEDIUM FORMAT CORRUPTED"},
    {0x03, 0x31, 0x01, "FORMAT COMMAND FAILED"},
    {0x03, 0x33, 0x00, "TAPE LENGTH ERROR"},
    {0x04, 0x34, 0x00, "ENCLOSURE FAILURE"},
    {0x04, 0x35, 0x00, "ENCLOSURE SERVICES FAILURE"},
    {0x05, 0x35, 0x01, "UNSUPPORTED ENCLOSURE FUNCTION"},
    {0x02, 0x35, 0x02, "ENCLOSURE SERVICES UNAVAILABLE"},
    {0x04, 0x35, 0x03, "ENCLOSURE SERVICES TRANSFER FAILURE"},
    {0x05, 0x35, 0x04, "ENCLOSURE SERVICES TRANSFER REFUSED"},
    {0x03, 0x37, 0x00, "ROUNDED PARAMETER"},
    {0x05, 0x39, 0x00, "SAVING PARAMETERS NOT SUPPORTED"},
    {0x02, 0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x02, 0x3A, 0x01, "MEDIUM NOT PRESENT - TRAY CLOSED"},
    {0x02, 0x3A, 0x02, "MEDIUM NOT PRESENT - TRAY OPEN"},
    {0x03, 0x3B, 0x00, "SEQUENTIAL POSITIONING ERROR"},
    {0x03, 0x3B, 0x01, "TAPE POSITION ERROR AT BEGINNING-OF-MEDIUM"},
    {0x03, 0x3B, 0x02, "TAPE POSITION ERROR AT END-OF-MEDIUM"},
    {0x05, 0x3B, 0x0D, "MEDIUM DESTINATION ELEMENT FULL"},
    {0x05, 0x3B, 0x0E, "MEDIUM SOURCE ELEMENT EMPTY"},
    {0x06, 0x3B, 0x0F, "END OF MEDIUM REACHED"},
    {0x02, 0x3B, 0x11, "MEDIUM MAGAZINE NOT ACCESSIBLE"},
    {0x06, 0x3B, 0x12, "MEDIUM MAGAZINE REMOVED"},
    {0x06, 0x3B, 0x13, "MEDIUM MAGAZINE INSERTED"},
    {0x05, 0x3D, 0x00, "INVALID BITS IN IDENTIFY MESSAGE"},
    {0x02, 0x3E, 0x00, "LOGICAL UNIT HAS NOT SELF-CONFIGURED YET"},
    {0x04, 0x3E, 0x01, "LOGICAL UNIT FAILURE"},
    {0x04, 0x3E, 0x02, "TIMEOUT ON LOGICAL UNIT"},
    {0x06, 0x3F, 0x00, "TARGET OPERATING CONDITIONS HAVE CHANGED"},
    {0x06, 0x3F, 0x01, "MICROCODE HAS BEEN CHANGED"},
    {0x06, 0x3F, 0x02, "CHANGED OPERATING DEFINITION"},
    {0x06, 0x3F, 0x03, "INQUIRY DATA HAS CHANGED"},
    {0x04, 0x40, 0x00, "RAM FAILURE (SHOULD USE 40 NN)"},
    {0x04, 0x41, 0x00, "DATA PATH FAILURE (SHOULD USE 40 NN)"},
    {0x04, 0x42, 0x00, "POWER-ON OR SELF-TEST FAILURE (SHOULD USE 40 NN)"},
    {0x04, 0x43, 0x00, "MESSAGE ERROR"},
    {0x04, 0x44, 0x00, "INTERNAL TARGET FAILURE"},
    {0x0B, 0x45, 0x00, "SELECT OR RESELECT FAILURE"},
    {0x04, 0x46, 0x00, "UNSUCCESSFUL SOFT RESET"},
    {0x0B, 0x47, 0x00, "SCSI PARITY ERROR"},
    {0x0B, 0x48, 0x00, "INITIATOR DETECTED ERROR MESSAGE RECEIVED"},
    {0x0B, 0x49, 0x00, "INVALID MESSAGE ERROR"},
    {0x0B, 0x4A, 0x00, "COMMAND PHASE ERROR"},
    {0x0B, 0x4B, 0x00, "DATA PHASE ERROR"},
    {0x04, 0x4C, 0x00, "LOGICAL UNIT FAILED SELF-CONFIGURATION"},
    {0x0B, 0x4E, 0x00, "OVERLAPPED COMMANDS ATTEMPTED"},
    {0x03, 0x50, 0x00, "WRITE APPEND ERROR"},
    {0x03, 0x50, 0x01, "WRITE APPEND POSITION ERROR"},
    {0x03, 0x50, 0x02, "POSITION ERROR RELATED TO TIMING"},
    {0x03, 0x51, 0x00, "ERASE FAILURE"},
    {0x03, 0x51, 0x01, "ERASE FAILURE - INCOMPLETE ERASE OPERATION DETECTED"},
    {0x03, 0x52, 0x00, "CARTRIDGE FAULT"},
    {0x04, 0x53, 0x00, "MEDIA LOAD OR EJECT FAILED"},
    {0x03, 0x53, 0x01, "UNLOAD TAPE FAILURE"},
    {0x05, 0x53, 0x02, "MEDIUM REMOVAL PREVENTED"},
    {0x05, 0x55, 0x00, "SYSTEM RESOURCE FAILURE"},
    {0x03, 0x57, 0x00, "UNABLE TO RECOVER TABLE-OF-CONTENTS"},
    {0x06, 0x5A, 0x00, "OPERATOR REQUEST OR STATE CHANGE INPUT"},
    {0x06, 0x5A, 0x01, "OPERATOR MEDIUM REMOVAL REQUEST"},
    {0x06, 0x5A, 0x02, "OPERATOR SELECTED WRITE PROTECT"},
    {0x06, 0x5A, 0x03, "OPERATOR SELECTED WRITE PERMIT"},
    {0x06, 0x5B, 0x00, "LOG EXCEPTION"},
    {0x06, 0x5B, 0x01, "THRESHOLD CONDITION MET"},
    {0x06, 0x5B, 0x02, "LOG COUNTER AT MAXIMUM"},
    {0x06, 0x5B, 0x03, "LOG LIST CODES EXHAUSTED"},
    {0x01, 0x5D, 0x00, "FAILURE PREDICTION THRESHOLD EXCEEDED"},
    {0x01, 0x5D, 0xFF, "FAILURE PREDICTION THRESHOLD EXCEEDED (FALSE)"},
    {0x06, 0x5E, 0x00, "LOW POWER CONDITION ON"},
    {0x06, 0x5E, 0x01, "IDLE CONDITION ACTIVATED BY TIMER"},
    {0x06, 0x5E, 0x02, "STANDBY CONDITION ACTIVATED BY TIMER"},
    {0x06, 0x5E, 0x03, "IDLE CONDITION ACTIVATED BY COMMAND"},
    {0x06, 0x5E, 0x04, "STANDBY CONDITION ACTIVATED BY COMMAND"},
    {0x05, 0x63, 0x00, "END OF USER AREA ENCOUNTERED ON THIS TRACK"},
    {0x05, 0x63, 0x01, "PACKET DOES NOT FIT IN AVAILABLE SPACE"},
    {0x05, 0x64, 0x00, "ILLEGAL MODE FOR THIS TRACK"},
    {0x05, 0x64, 0x01, "INVALID PACKET SIZE"},
    {0x04, 0x65, 0x00, "VOLTAGE FAULT"},
    {0x05, 0x6F, 0x00, "COPY PROTECTION KEY EXCHANGE FAILURE - AUTHENTICATION FAILURE"},
    {0x05, 0x6F, 0x01, "COPY PROTECTION KEY EXCHANGE FAILURE - KEY NOT PRESENT"},
    {0x05, 0x6F, 0x02, "COPY PROTECTION KEY EXCHANGE FAILURE - KEY NOT ESTABLISHED"},
    {0x05, 0x6F, 0x03, "READ OF SCRAMBLED SECTOR WITHOUT AUTHENTICATION"},
    {0x03, 0x72, 0x00, "SESSION FIXATION ERROR"},
    {0x03, 0x72, 0x01, "SESSION FIXATION ERROR WRITING LEAD-IN"},
    {0x03, 0x72, 0x02, "SESSION FIXATION ERROR WRITING LEAD-OUT"},
    {0x05, 0x72, 0x03, "SESSION FIXATION ERROR - INCOMPLETE TRACK IN SESSION"},
    {0x05, 0x72, 0x04, "EMPTY OR PARTIALLY WRITTEN RESERVED TRACK"},
    {0x05, 0x72, 0x05, "NO MORE TRACK RESERVATIONS ALLOWED"},
    {0x03, 0x73, 0x00, "CD CONTROL ERROR"},
    {0x01, 0x73, 0x01, "POWER CALIBRATION AREA ALMOST FULL"},
    {0x03, 0x73, 0x02, "POWER CALIBRATION AREA IS FULL"},
    {0x03, 0x73, 0x03, "POWER CALIBRATION AREA ERROR"},
    {0x03, 0x73, 0x04, "PROGRAM MEMORY AREA UPDATE FAILURE"},
    {0x03, 0x73, 0x05, "PROGRAM MEMORY AREA IS FULL"},
    {0x01, 0x73, 0x06, "RMA/PMA IS ALMOST FULL"},
};

// Fixed format: byte 0 response code (bit 7 VALID), byte 2 flags and key,
// bytes 3-6 information, byte 7 additional length, bytes 12-13 ASC/ASCQ.
void DecodeFixed(const unsigned char* s, int length, CScsiSense* out)
{
    // The mask removes the VALID bit, so 0xF1 counts as deferred just like 0x71. The caller has
    // made sure that this first byte exists.
    out->deferred = (s[0] & 0x7F) == 0x71;
    if (length > 2) {
        // The byte is shared: 0x48 splits into key 8 (blank check) and the end-of-medium flag
        // 0x40. Bit 0x10 belongs to neither mask and is dropped.
        out->key = s[2] & 0x0F;
        out->flags = s[2] & (kSenseFilemark | kSenseEndOfMedium | kSenseIncorrectLength);
    }
    // The field takes bytes 3 to 6, so seven bytes must be there. Without the VALID bit its
    // contents mean nothing and info stays 0: F0 00 03 00 00 02 00 gives 512, while the same bytes
    // starting with 70 give no information.
    if (length > 6 && (s[0] & 0x80)) {
        out->infoValid = true;
        out->info = GetBigEndian32(s + 3);
    }
    // The additional length in byte 7 is not consulted; the length argument alone decides which
    // fields exist. It should therefore count the bytes the unit really returned, or the unused
    // rest of a buffer is read as codes.
    if (length > 12)
        out->asc = s[12];
    if (length > 13)
        out->ascq = s[13];
}

// Descriptor format: bytes 1-3 key, ASC, ASCQ, byte 7 the length of the
// descriptors that follow; each descriptor is type, length and body.
void DecodeDescriptors(const unsigned char* s, int length, CScsiSense* out)
{
    // Set even if the data ends after the first byte, as the response code alone settles the
    // format.
    out->descriptorFormat = true;
    out->deferred = (s[0] & 0x7F) == 0x73;
    // Here the key has byte 1 to itself. The flags come from a descriptor further on, so they stay
    // 0 when the unit sends none.
    if (length > 1)
        out->key = s[1] & 0x0F;
    if (length > 2)
        out->asc = s[2];
    if (length > 3)
        out->ascq = s[3];
    // With exactly 8 bytes there is a header and no descriptor. Leaving here also guarantees that
    // byte 7 can be read below.
    if (length <= 8)
        return;
    // The unit's own count can exceed what was received: with 16 in byte 7 and a length of 18, the
    // end moves from 24 back to 18. Everything below is checked against this end, which keeps the
    // reads inside the buffer.
    int end = 8 + s[7];
    if (end > length)
        end = length;
    // Each round needs at least the type and length bytes; a single byte left over is ignored.
    for (int at = 8; at + 2 <= end;) {
        int type = s[at];
        int bodyLength = s[at + 1];
        // A descriptor cut off by the end is not decoded in part. The walk stops, and what earlier
        // descriptors supplied is kept.
        if (at + 2 + bodyLength > end)
            break;
        const unsigned char* body = s + at + 2;
        // Type 0x00 is the information descriptor: a VALID bit in the first body byte, one
        // reserved byte, then eight bytes of value, hence the minimum of 10. One that is too short
        // or not valid is stepped over.
        if (type == 0x00 && bodyLength >= 10 && (body[0] & 0x80)) {
            out->infoValid = true;
            out->info = GetBigEndian64(body + 2);
        } else if (type == 0x04 && bodyLength >= 2) {
            // Type 0x04 is the stream-commands descriptor. Its second body byte has the three
            // flags at the same bits as byte 2 of the fixed format, so callers can test them alike
            // for both.
            out->flags = body[1] & (kSenseFilemark | kSenseEndOfMedium | kSenseIncorrectLength);
        }
        // Moves on by at least 2 even when the body is empty, so the loop ends. An information
        // descriptor at 8 with a body of 10 puts the next one at 20. Unknown types are passed over
        // the same way, and a repeated type overwrites the earlier values.
        at += 2 + bodyLength;
    }
}

}  // namespace

// On false the result holds the defaults and nothing from an earlier decode, because it is reset
// before the first check. A null or empty buffer and an unknown response code all end that way.
bool DecodeSense(const unsigned char* sense, int length, CScsiSense* out)
{
    *out = CScsiSense();
    if (!sense || length < 1)
        return false;
    // Bit 7 is not part of the code: in the fixed format it says whether the information field is
    // valid.
    unsigned char code = sense[0] & 0x7F;
    if (code == 0x70 || code == 0x71)
        DecodeFixed(sense, length, out);
    else if (code == 0x72 || code == 0x73)
        DecodeDescriptors(sense, length, out);
    else
        return false;
    // Says that the format was recognised, not that all fields were there: a single byte 0x70
    // gives present with key, ASC and ASCQ at 0.
    out->present = true;
    return true;
}

void BuildFixedSense(unsigned char* out, unsigned char key, unsigned char flags, unsigned char asc,
                     unsigned char ascq, bool infoValid, uint32_t info, bool deferred)
{
    // Clears the reserved and unused bytes too, so nothing of the caller's old buffer reaches the
    // reader of the sense data.
    memset(out, 0, 18);
    // Deferred sense with information starts with 0xF1, current sense without it with 0x70.
    out[0] = (unsigned char)((deferred ? 0x71 : 0x70) | (infoValid ? 0x80 : 0));
    // The key is cut to four bits but the flags are not, so flags must consist of the kSense flag
    // bits; a low bit set there would change the key.
    out[2] = (unsigned char)(flags | (key & 0x0F));
    if (infoValid)
        PutBigEndian32(out + 3, info);
    // The number of bytes after this one: 18 in all less the 8 up to and including byte 7.
    out[7] = 10;
    out[12] = asc;
    out[13] = ascq;
}

int BuildDescriptorSense(unsigned char* out, unsigned char key, unsigned char flags, unsigned char asc,
                         unsigned char ascq, bool infoValid, uint64_t info, bool deferred)
{
    // Clears more than can be filled: header, information and flags take at most 8 + 12 + 4 = 24
    // bytes. The caller must provide all 32 even so.
    memset(out, 0, 32);
    out[0] = deferred ? 0x73 : 0x72;
    out[1] = key & 0x0F;
    out[2] = asc;
    out[3] = ascq;
    // Descriptors start behind the 8-byte header. From here on, at is the next free byte and
    // finally the total length.
    int at = 8;
    if (infoValid) {
        out[at] = 0x00;
        out[at + 1] = 0x0A;
        // The VALID bit of the descriptor; without it DecodeDescriptors would ignore the value.
        out[at + 2] = 0x80;
        // Skips type, length, VALID byte and reserved byte. The 8-byte value ends the 12-byte
        // descriptor, and unlike the fixed format it keeps all 64 bits.
        PutBigEndian64(out + at + 4, info);
        at += 12;
    }
    if (flags) {
        out[at] = 0x04;
        out[at + 1] = 0x02;
        // The byte before this one is reserved and stays 0 from the clearing above. With no
        // information descriptor the flags land at byte 11, otherwise at byte 23.
        out[at + 3] = flags;
        at += 4;
    }
    // Written last, when the size is known: 0 with no descriptor, 12 with information, 4 with
    // flags and 16 with both, for a returned length of 8, 20, 12 or 24.
    out[7] = (unsigned char)(at - 8);
    return at;
}

// All three values must agree. 03/11/00 gives "UNRECOVERED READ ERROR", but the same codes under
// key 04 give null, although FindSenseTextAnyKey would still find them.
const char* FindSenseText(unsigned char keyByte, unsigned char asc, unsigned char ascq)
{
    for (const ScsiSenseText& row : kSenseTexts)
        if (row.key == keyByte && row.asc == asc && row.ascq == ascq)
            return row.text;
    return nullptr;
}

// For codes that a unit reports under a key other than the one in the table. The text does not
// tell which key its row has.
const char* FindSenseTextAnyKey(unsigned char asc, unsigned char ascq)
{
    for (const ScsiSenseText& row : kSenseTexts)
        if (row.asc == asc && row.ascq == ascq)
            return row.text;
    return nullptr;
}

int GetSenseTextCount()
{
    // Worked out from the array itself, so a new row is counted without a change here.
    return (int)(sizeof kSenseTexts / sizeof kSenseTexts[0]);
}

const char* GetSenseTextRow(int i, unsigned char* key, unsigned char* asc, unsigned char* ascq)
{
    // An index out of range gives null and leaves the three outputs as they were. A caller can
    // thus count up from 0 until null comes back and see each row once.
    if (i < 0 || i >= GetSenseTextCount())
        return nullptr;
    *key = kSenseTexts[i].key;
    *asc = kSenseTexts[i].asc;
    *ascq = kSenseTexts[i].ascq;
    return kSenseTexts[i].text;
}
