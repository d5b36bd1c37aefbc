// SCSI sense data: a bounded decoder for both formats a unit may answer in
// (fixed 0x70/0x71 and descriptor 0x72/0x73), the table of standard
// additional-sense texts that failed-request logs quote, and the builders
// the emulated units answer with.
//
// Pure functions over caller-owned buffers; any thread.
#pragma once

#include <cstdint>

// Sense keys used by the device code.
enum {
    kSenseNoSense = 0x00,
    kSenseRecoveredError = 0x01,
    kSenseNotReady = 0x02,
    kSenseMediumError = 0x03,
    kSenseHardwareError = 0x04,
    kSenseIllegalRequest = 0x05,
    kSenseUnitAttention = 0x06,
    kSenseDataProtect = 0x07,
    kSenseBlankCheck = 0x08,
    kSenseAbortedCommand = 0x0B,
    kSenseVolumeOverflow = 0x0D,
};

// Flag bits beside the key in byte 2 of fixed-format sense data (and in the
// stream-commands descriptor of descriptor-format sense data).
enum { kSenseFilemark = 0x80, kSenseEndOfMedium = 0x40, kSenseIncorrectLength = 0x20 };

struct CScsiSense {
    bool present = false;      // a known response code was found
    bool descriptorFormat = false;
    bool deferred = false;     // 0x71 / 0x73: about an earlier command
    unsigned char key = 0;     // low four bits only
    unsigned char flags = 0;   // kSenseFilemark | kSenseEndOfMedium | kSenseIncorrectLength
    unsigned char asc = 0;
    unsigned char ascq = 0;
    bool infoValid = false;    // the information field holds a value
    uint64_t info = 0;         // residue of the stream commands, LBA of others
};

// Decodes length bytes of sense data (length may be short: fields past it
// read as absent). Returns out->present.
bool DecodeSense(const unsigned char* sense, int length, CScsiSense* out);

// Fixed-format sense data of 18 bytes into out (at least 18 bytes): response
// code 0x70 (0x71 when deferred), the VALID bit with info when infoValid,
// byte 2 = flags | key, ASC and ASCQ.
void BuildFixedSense(unsigned char* out, unsigned char key, unsigned char flags, unsigned char asc,
                     unsigned char ascq, bool infoValid, uint32_t info, bool deferred = false);
// Descriptor-format sense data into out (at least 32 bytes): response code
// 0x72 (0x73 when deferred), an information descriptor when infoValid and a
// stream-commands descriptor when flags is not 0. Returns its length.
int BuildDescriptorSense(unsigned char* out, unsigned char key, unsigned char flags, unsigned char asc,
                         unsigned char ascq, bool infoValid, uint64_t info, bool deferred = false);

// The standard text of (sense byte 2 taken whole, ASC, ASCQ), or null when no
// row of the table has that condition. A key byte with a flag bit set never
// matches.
const char* FindSenseText(unsigned char keyByte, unsigned char asc, unsigned char ascq);
// The text of (ASC, ASCQ) under any key, or null.
const char* FindSenseTextAnyKey(unsigned char asc, unsigned char ascq);
// The rows of the table, for checks against other decoders: their count,
// and row i (0 <= i < count) as key, ASC, ASCQ and text.
int GetSenseTextCount();
const char* GetSenseTextRow(int i, unsigned char* key, unsigned char* asc, unsigned char* ascq);
