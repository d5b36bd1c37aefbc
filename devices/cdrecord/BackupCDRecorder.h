// CBackupCDRecorder: backup archives on a recordable or rewritable CD or DVD
// without a file system driver. The first session of a backup disc is a
// small ISO 9660 image naming the disc ("<prefix> DDMMYYYY hhmm") with a
// "readme.txt"; after it every archive is a header area (BackupDiscArchive
// header in its first 2048 bytes) followed by its data in runs of 2000
// sectors, chained one after another and found again by walking the chain.
//
// Medium kinds: 1 CD (and DVDs of other book types), header 1 sector and 7
// link sectors after each run; 2 DVD-RW/DVD+RW, header 16 sectors, no link,
// archives from sector 2000 in the grown first session; 3 DVD-R/DVD+R,
// header 16, no link, archives in the open second session.
//
// The chain walk trusts nothing on the disc: run lengths, sizes and names
// are checked and the walk ends at the track's end and the disc's capacity.
//
// One thread per object; the caller holds the unit's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/cdrecord/CDRecorderEx.h"

// Progress of an append: (context, local path, name, total bytes, done bytes).
typedef int (*DiscProgressProc)(void* context, const char* path, const char* name, uint64_t total, uint64_t done);

enum : uint32_t {
    BACKUP_DISC_HEADER_MAGIC = 0x73AE10CF,
    BACKUP_DISC_HEADER_END_MAGIC = 0x9A3C7F25,
    BACKUP_DISC_RUN_SECTORS = 2000,
    BACKUP_DISC_RW_CHAIN_START = 2000,
};

// The decoded archive header of one disc sector.
struct BackupDiscArchiveHeader {
    uint64_t fileSize = 0;
    uint32_t dataSectors = 0;
    uint32_t runLength = 0;
    KString tag;
    KString name;
};

// Encodes the 2048-byte header (golden layout: magic at 0, size at 4, data
// sectors at 12, run length at 16, tag at 60, name at 1020, magic at 2044).
void EncodeBackupDiscHeader(unsigned char* out2048, uint64_t fileSize, uint32_t dataSectors, const char* tag,
                            const char* name);
// Decodes and checks a header sector; false when it is not one of ours.
bool DecodeBackupDiscHeader(const unsigned char* in2048, BackupDiscArchiveHeader* out);
// Header and link sectors of a medium kind.
void GetArchiveSectorCounts(int kind, uint32_t* header, uint32_t* link);

class CBackupCDRecorder : public CCDRecorderEx {
public:
    struct CFileInfo {
        uint32_t headerSector = 0;
        uint64_t size = 0;
        KString name;
    };

    CBackupCDRecorder();
    ~CBackupCDRecorder() override;

    // 0 (nothing stored as prefix) when the prefix cannot fit a volume label
    // with its date; the disc is then never usable.
    int SetDiscTexts(const char* title, const char* labelPrefix, const char* tag, const char* readme);
    KString GetDiscLabel() const { return m_currentLabel; }
    int IsDiscUsable();
    int PrepareDisc();
    int AppendFile(const char* localPath, const char* name, KStringArray* errors, DiscProgressProc progress,
                   void* context);
    int Close();
    // Reads the list of archives on the disc (rebuild: again from the
    // disc). 0 when the disc or one of its sectors cannot be read; errors,
    // when given, then receives why (the failed step and the drive's answer).
    int ReadFileList(int rebuild, KStringArray* errors = nullptr);
    int GetNextFile(CFileInfo* out);
    int ReadCurrentFile(const char* localPath, KStringArray* errors);
    void LogLastCommand(KStringArray* errors);
    // 1 CD, 2 DVD-RW/+RW, 3 DVD-R/+R.
    int GetMediumKind();

private:
    int ReadDiscState(DiscInformation* disc, TrackInformation* track);
    void CacheDiscState();
    int WriteFirstSession();
    int BuildFirstSession(const KString& folder);
    int CheckBlankDVDPlusRW();
    int FindOwnSession(const DiscInformation& disc);
    int MatchDiscLabel(const char* text, int width);
    bool ReadArchiveHeader(uint32_t sector, BackupDiscArchiveHeader* out);
    int WriteRuns(int fd, const char* localPath, const char* name, uint64_t size, uint32_t dataSectors,
                  KStringArray* errors, DiscProgressProc progress, void* context);

    KString m_title, m_labelPrefix, m_tag, m_readme;
    int m_prefixRefused = 0;
    DiscInformation m_disc;
    TrackInformation m_track;
    DVDPhysicalFormat m_dvd;
    KString m_currentLabel;
    int m_written = 0;
    std::vector<CFileInfo> m_files;
    size_t m_next = 0;
    int m_current = -1;
    int m_usable = 0;
    uint32_t m_writePosition = 0;
};
