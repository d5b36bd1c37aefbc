// The ISO 9660 image builder: turns a folder of the local file system into
// an ECMA-119 image and streams it, sector by sector, into a sector sink
// (ImageSectorSink.h). Optional layers are Rock Ridge names and attributes,
// a Joliet tree of UCS-2 names, one El Torito boot entry and the merge of a
// previous session of a multisession disc.
//
// Every build has its own state (no process-wide data), so builds may run
// on several threads at once as long as each uses its own sinks.
#pragma once

#include <cstdint>

#include "devices/isoimage/ImageSectorSink.h"
#include "foundation/KStringArray.h"

// The settings of one build. Text settings point at zero-terminated texts
// that live as long as the build, or are null (the field is then all
// spaces).
struct CIsoImageOptions {
    // Defaults: volumeId = volumeLabel; preparer, publisher and application
    // = text; rockRidge and joliet as given; everything else as listed below.
    CIsoImageOptions(const char* volumeLabel = nullptr, const char* text = nullptr, int joliet = 0,
                     int rockRidge = 0);

    const char* preparerId;           // data preparer identifier (128 bytes)
    const char* publisherId;          // publisher (128); also the El Torito ID string
    const char* copyrightFileId;      // null; 37 bytes
    const char* bibliographicFileId;  // null; 37 bytes
    const char* abstractFileId;       // null; 37 bytes
    const char* applicationId;        // application identifier (128 bytes)
    const char* volumeSetId;          // null; 128 bytes
    const char* systemId;             // null; 32 bytes
    const char* volumeId;             // volume identifier (32 bytes)
    int rockRidge;                    // add Rock Ridge records
    int joliet;                       // add the Joliet tree
    int volumeSetSize;                // 1
    int volumeSequenceNumber;         // 1; also in every directory record
    int isoLevel;                     // 1; above 1 long names as with fullNames
    int maxNameLength;                // 31: longest ISO name when long names are allowed
    int fullNames;                    // 1: long ISO names instead of 8.3
    int relaxedNames;                 // 0: copy every name character unchanged
    int allowLowercase;               // 0: keep lower-case letters
    int allowMultiDot;                // 0: keep dots before the extension
    int hashTildePriority;            // 0: '#' and '~' give a name priority
    int allowLeadingDots;             // 0: keep a leading dot
    int keepVersionNumbers;           // 0: keep ";digits" from the source name
    int recheckOldNames;              // 1: convert a previous session's names again
    const char* relocationFolder;     // "rr_moved": takes directories deeper than maxDepth
    int omitPeriod;                   // 0: no "." added to file names without one
    int omitVersion;                  // 0: no ";1" added to file names
    int ignoreOldSystemUse;           // 1: ignore a previous session's Rock Ridge data
    int splitLinkComponents;          // 1: symbolic-link records only (never produced)
    int splitLinkRecords;             // 1: symbolic-link records only (never produced)
    int maxDepth;                     // 32767: deepest directory level below the root
};

// One El Torito boot entry.
struct eltorito_boot_entry_info {
    const char* bootImagePath;  // the boot image, relative to the imaged folder
    int notBootable;            // low byte non-zero: boot indicator 0 instead of 0x88
    int noEmulation;            // media type 0
    int hardDiskEmulation;      // media type 4 (wins over noEmulation)
    int bootInfoTable;          // put the boot information table into the image's copy
    int loadSize;               // sectors of 512 bytes; 0 = derived from the file size
    int loadSegment;            // 16-bit load segment
};

// Builds the image of folder into writer, starting at writer's start sector.
// bootEntry and previousSession may be null; previousSession reads the
// previous session of a multisession disc, whose files the new session lists
// as well. 1 on success. On a fatal error 0, with the message (often ending
// in '\n') appended as the last line of errors when errors is given; the
// sink then holds an unfinished image.
int BuildIsoImage(COutputImageStorage* writer, const char* folder, const CIsoImageOptions* options,
                  const eltorito_boot_entry_info* bootEntry, COutputImageStorage* previousSession,
                  KStringArray* errors);

// The 7-byte date of an ECMA-119 directory record for time t: years since
// 1900, month, day, hour, minute, second in local time, then the offset from
// Greenwich in signed 15-minute units.
void SetIsoDirectoryDate(unsigned char* out7, int64_t t);

// The 17-byte date of a volume descriptor for time t (local time as
// "YYYYMMDDhhmmss00" and the offset byte).
void SetIsoVolumeDate(unsigned char* out17, int64_t t);
