// CCDRecorder: the multimedia commands of CD and DVD recorders on the
// current unit of the SCSI unit manager: disc, track and DVD structure
// information, the capabilities and write-parameters mode pages, writing and
// reading of 2048-byte sectors (split into 32-sector pieces once the
// pass-through refused a larger transfer), closing tracks and sessions,
// blanking and formatting, speed, tray and lock control.
//
// Track numbers: ReadTrackInformation takes the track number itself (1 is
// the first track), the number the drive reports in the disc information.
//
// Operations return 1 on good status and 0 otherwise; the failed request
// stays in GetRequest() for LogFailedSRB. One thread per object.
#pragma once

#include <cstdint>

#include "devices/scsi/ASPIManager.h"

enum { CD_SECTOR_SIZE = 2048, CD_MAX_TRANSFER_SECTORS = 32 };

struct DiscInformation {
    uint16_t length = 0;
    uint8_t discStatus = 0;         // 0 empty, 1 appendable, 2 complete, 3 other
    uint8_t lastSessionState = 0;   // 3 complete
    uint8_t erasable = 0;
    uint8_t firstTrack = 0;
    uint8_t sessions = 0;
    uint8_t firstTrackLastSession = 0;
    uint8_t lastTrackLastSession = 0;
    uint8_t discType = 0;
    uint8_t raw[16] = {};           // answer bytes 12-27
};

struct TrackInformation {
    uint8_t trackNumber = 0;
    uint8_t sessionNumber = 0;
    uint32_t trackStart = 0;
    uint32_t nextWritable = 0;
    uint32_t freeBlocks = 0;
    uint32_t packetSize = 0;
    uint32_t trackSize = 0;
    uint8_t nextWritableValid = 0;
    uint8_t damage = 0;
    uint8_t copy = 0;
    uint8_t rt = 0;
    uint8_t blank = 0;
    uint8_t packet = 0;
    uint8_t fp = 0;
    uint8_t spare[3] = {};
    uint8_t trackMode = 0;
    uint8_t dataMode = 0;
};

struct DVDPhysicalFormat {
    uint8_t bookType = 0;  // 0 DVD-ROM, 1 DVD-RAM, 2 DVD-R, 3 DVD-RW, 9 DVD+RW, 10 DVD+R
    uint8_t partVersion = 0;
    uint8_t discSize = 0;
    uint8_t maxRate = 0;
    uint8_t layers = 0;
    uint8_t layerType = 0;
    uint8_t trackPath = 0;
    uint32_t startSector = 0;
    uint32_t endSector = 0;
    uint32_t endSectorLayer0 = 0;
    uint8_t bca = 0;
};

// One descriptor of READ FORMAT CAPACITIES: the first is the current or
// maximum capacity (type: 1 unformatted, 2 formatted, 3 no medium), the
// others the formats the drive offers (type: the format type of FORMAT
// UNIT); parameter is the 24-bit type-dependent value (the block length
// for the first).
struct FormatCapacityDescriptor {
    uint32_t blockCount = 0;
    uint8_t type = 0;
    uint32_t parameter = 0;
};

// Progress of CopyTrackToFile: (context, track number, file, total bytes,
// bytes done); a zero answer stops the copy.
typedef int (*TrackCopyProgressProc)(void* context, int track, const char* path, uint64_t total, uint64_t done);

struct DriveCapabilities {
    uint8_t cdrRead = 0, cdrwRead = 0, dvdRomRead = 0, dvdrRead = 0, dvdRamRead = 0;
    uint8_t cdrWrite = 0, cdrwWrite = 0, dvdrWrite = 0, dvdRamWrite = 0, testWrite = 0;
    uint8_t multisession = 0, bufferUnderrunProtection = 0;
    uint16_t maxReadSpeed = 0, maxWriteSpeed = 0, currentReadSpeed = 0, currentWriteSpeed = 0;
    uint16_t bufferSize = 0, volumeLevels = 0;
    uint8_t byte17 = 0;
    uint8_t bytes4to7[4] = {};
};

class CCDRecorder : public CASPIManager {
public:
    CCDRecorder() = default;
    ~CCDRecorder() override = default;

    int ReadDiscInformation(DiscInformation* out);
    int GetCapabilities(DriveCapabilities* out);
    // The track of that number (1 = first track).
    int ReadTrackInformation(int track, TrackInformation* out);
    int SetWriteParameters(int writeType, int multisession, int testWrite);
    int WriteBlocks(uint32_t lba, const void* buffer, unsigned count);
    int ReadBlocks(uint32_t lba, void* buffer, unsigned count);
    int SynchronizeCache();
    int SendOPC();
    int Blank(char quick);
    int FormatUnit(int quick, int plusRWOnly, int growSession, int addSession);
    // Closes track number (track != 0) or the open session (track == 0).
    int CloseTrackSession(uint16_t number, int track);
    int SetSpeed(uint16_t readSpeed, uint16_t writeSpeed);
    int PreventMediumRemoval(int prevent);
    int ReadDVDStructure(uint8_t format, uint8_t layer, void* buffer, int length, uint32_t address, uint8_t agid);
    int GetDVDPhysicalFormat(DVDPhysicalFormat* out);
    // READ TOC/PMA/ATIP of that format (0 TOC, 1 session information, ...)
    // from track or session number; length bytes of answer into buffer
    // (zeroed first).
    int ReadTOC(uint8_t format, uint8_t number, void* buffer, int length);
    // out[0] the drive's buffer length, out[1] its free (blank) bytes.
    int ReadBufferCapacity(uint32_t out[2]);
    // Reserves the next track (the blank open track) with size sectors;
    // the open track moves behind it.
    int ReserveTrack(uint32_t size);
    // Asks the drive to repair an incomplete (damaged) track of that number.
    int RepairTrack(int track);
    // *count: in, the descriptors out has room for (below 32); out, the
    // number the drive offers. min(room, offered) descriptors are filled.
    int ReadFormatCapacities(unsigned* count, FormatCapacityDescriptor* out);
    // Copies the sectors of track number (1 = first track) into a new file
    // at path (replaced if it exists). 1 when every sector was copied; on
    // any failure, or when progress answers 0, the file is removed and 0
    // returned.
    int CopyTrackToFile(int track, const char* path, TrackCopyProgressProc progress, void* context);

    int LoadMedium();
    int Eject();
    int LoadAndLock();
    // 1 when the current unit is a CD/DVD unit that writes CD-R or CD-RW
    // and takes the write parameters page.
    int IsRecorder();
    void SetWriteVerify(int on) { m_writeVerify = on; }
    int GetSplitTransfers() const { return m_splitTransfers; }
    // The standard text of the condition the last command ended with (sense
    // data), or null when it gave none or none the table knows.
    const char* LastSenseText() const;

private:
    int WriteOnce(uint32_t lba, const void* buffer, unsigned count);
    int ReadOnce(uint32_t lba, void* buffer, unsigned count);
    uint8_t LastSenseKey() const;

    int m_splitTransfers = 0;
    int m_writeVerify = 0;
};
