// The backup disc format: first session, archive chain, listing and reading.
#include "devices/cdrecord/BackupCDRecorder.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/scsi/ScsiSense.h"
#include "foundation/ByteOrder.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"

namespace {

// The label is the prefix plus 14 characters in a 32-byte volume label field, so a prefix may have
// at most 18.
constexpr int kLabelWidth = 32;
constexpr int kLabelDateLength = 14;  // " DDMMYYYY hhmm"
constexpr int kPrepareTries = 25;
constexpr int kMaxSessions = 2;
constexpr int kLastTrackNumber = 98;
constexpr int kOwnSessionSectors = 100;
// Last sector blanked on rewritable DVDs: the 16-sector header area that starts at sector 2000
// ends at 2015.
constexpr uint32_t kRwZeroEnd = 2015;

uint64_t SectorsFor(uint64_t bytes)
{
    return (bytes + CD_SECTOR_SIZE - 1) / CD_SECTOR_SIZE;
}

bool IsPrimaryDescriptor(const unsigned char* sector)
{
    return sector[0] == 1 && memcmp(sector + 1, "CD001", 5) == 0;
}

// A name read from a disc must be a plain file name of ours.
bool IsArchiveName(const char* name)
{
    if (!*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    // The cast to unsigned lets bytes from 0x80 up, such as UTF-8 letters, pass; as signed chars
    // they would compare below 0x20 and be refused.
    for (const unsigned char* c = (const unsigned char*)name; *c; c++)
        if (*c == '/' || *c < 0x20 || *c == 0x7F)
            return false;
    return true;
}

}  // namespace

// On kind 1 the header takes one sector and each run is followed by 7 link sectors; the other
// kinds use a 16-sector header area and no links. WriteRuns, ReadFileList and ReadCurrentFile must
// all use these same counts, or the position of the next header or run is lost.
void GetArchiveSectorCounts(int kind, uint32_t* header, uint32_t* link)
{
    *header = kind == 1 ? 1 : 16;
    *link = kind == 1 ? 7 : 0;
}

void EncodeBackupDiscHeader(unsigned char* out, uint64_t fileSize, uint32_t dataSectors, const char* tag,
                            const char* name)
{
    // The zero fill also supplies the NULs: strncpy adds none when it cuts, so byte 1019 after the
    // tag and byte 2043 after the name stay 0.
    memset(out, 0, CD_SECTOR_SIZE);
    PutLittleEndian32(out, BACKUP_DISC_HEADER_MAGIC);
    PutLittleEndian64(out + 4, fileSize);
    PutLittleEndian32(out + 12, dataSectors);
    PutLittleEndian32(out + 16, BACKUP_DISC_RUN_SECTORS);
    strncpy((char*)out + 60, tag ? tag : "", 959);
    strncpy((char*)out + 1020, name ? name : "", 1023);
    PutLittleEndian32(out + 2044, BACKUP_DISC_HEADER_END_MAGIC);
}

bool DecodeBackupDiscHeader(const unsigned char* in, BackupDiscArchiveHeader* out)
{
    if (GetLittleEndian32(in) != BACKUP_DISC_HEADER_MAGIC || GetLittleEndian32(in + 2044) != BACKUP_DISC_HEADER_END_MAGIC)
        return false;
    out->fileSize = GetLittleEndian64(in + 4);
    out->dataSectors = GetLittleEndian32(in + 12);
    out->runLength = GetLittleEndian32(in + 16);
    // More data sectors than the size needs are accepted, because AppendFile rounds up to 16 on
    // rewritable DVDs. A run length of 0 must be refused here, as ReadFileList divides by it.
    if (out->dataSectors < SectorsFor(out->fileSize) || out->runLength < 1 || out->runLength > BACKUP_DISC_RUN_SECTORS)
        return false;
    char tag[960], name[1024];
    memcpy(tag, in + 60, 959);
    tag[959] = 0;
    memcpy(name, in + 1020, 1023);
    name[1023] = 0;
    if (!IsArchiveName(name))
        return false;
    out->tag = tag;
    out->name = name;
    return true;
}

CBackupCDRecorder::CBackupCDRecorder()
{
    CacheDiscState();
}

CBackupCDRecorder::~CBackupCDRecorder()
{
    if (GetCurrentUnit())
        PreventMediumRemoval(0);
}

int CBackupCDRecorder::SetDiscTexts(const char* title, const char* labelPrefix, const char* tag, const char* readme)
{
    m_title = title ? title : "";
    m_tag = tag ? tag : "";
    m_readme = KString(readme ? readme : "") + "\n";
    m_labelPrefix = labelPrefix ? labelPrefix : "";
    // A prefix of 18 characters fits, one of 19 is refused. The flag is needed beside the emptied
    // prefix, because PrepareDisc takes an empty prefix as nothing to prepare and returns 1.
    m_prefixRefused = m_labelPrefix.GetLength() + kLabelDateLength > kLabelWidth;
    if (m_prefixRefused)
        m_labelPrefix = "";
    return !m_prefixRefused;
}

void CBackupCDRecorder::LogLastCommand(KStringArray* errors)
{
    if (errors)
        LogFailedSRB(&GetRequest(), errors);
}

int CBackupCDRecorder::GetMediumKind()
{
    // Also refreshes m_dvd, whose bookType PrepareDisc and AppendFile read after calling this. The
    // reset keeps a former DVD's type from lingering when the format cannot be read.
    if (!GetDVDPhysicalFormat(&m_dvd)) {
        m_dvd = DVDPhysicalFormat();
        return 1;
    }
    // Kind 2 is the rewritable DVDs (DVD-RW and DVD+RW), kind 3 the write-once ones (DVD-R and
    // DVD+R), and kind 1 the rest, CDs included.
    if (m_dvd.bookType == 3 || m_dvd.bookType == 9)
        return 2;
    if (m_dvd.bookType == 2 || m_dvd.bookType == 10)
        return 3;
    return 1;
}

int CBackupCDRecorder::ReadDiscState(DiscInformation* disc, TrackInformation* track)
{
    // The order matters: the track query needs the last track number from the disc query. If a
    // step fails both results are cleared, so no half-valid state is compared or cached.
    if (GetCurrentUnit() && TestUnitReady() && ReadDiscInformation(disc) &&
        ReadTrackInformation(disc->lastTrackLastSession, track))
        return 1;
    *disc = DiscInformation();
    *track = TrackInformation();
    return 0;
}

void CBackupCDRecorder::CacheDiscState()
{
    ReadDiscState(&m_disc, &m_track);
}

int CBackupCDRecorder::IsDiscUsable()
{
    if (m_prefixRefused)
        return 0;
    DiscInformation disc;
    TrackInformation track;
    ReadDiscState(&disc, &track);
    // An unchanged disc keeps its earlier verdict. Otherwise PrepareDisc decides afresh, and that
    // may write a first session to a blank disc, so this question can have side effects.
    bool same = memcmp(&disc, &m_disc, offsetof(DiscInformation, raw) + 4) == 0 &&
                memcmp(&track, &m_track, sizeof track) == 0 && GetCurrentUnit();
    if (same && m_disc.length != 0)
        return m_usable;
    return PrepareDisc();
}

int CBackupCDRecorder::PrepareDisc()
{
    m_currentLabel = "";
    m_usable = 0;
    if (m_prefixRefused)
        return 0;
    if (m_labelPrefix.IsEmpty())
        return 1;
    // Waits for a drive that is not ready yet: 25 tries 200 ms apart, so about 5 seconds of sleep.
    // The first answer ends the loop, whatever the verdict.
    for (int attempt = 0; attempt < kPrepareTries; attempt++) {
        DiscInformation disc;
        if (TestUnitReady() && ReadDiscInformation(&disc)) {
            // Status 0 is an empty disc, 1 an appendable one and 2 a finished one. A finished disc
            // can still be used if it is a rewritable DVD; a DVD+RW without a matching label may
            // even be started afresh if it looks blank.
            if (disc.discStatus == 0)
                m_usable = WriteFirstSession();
            else if (disc.discStatus == 1)
                m_usable = FindOwnSession(disc);
            else if (disc.discStatus == 2 && GetMediumKind() == 2) {
                m_usable = FindOwnSession(disc);
                if (!m_usable && m_dvd.bookType == 9)
                    m_usable = CheckBlankDVDPlusRW();
            }
            break;
        }
        SleepMs(200);
    }
    // Cached after the work, because writing the first session changes what the drive reports;
    // with the older state IsDiscUsable would prepare the disc again.
    CacheDiscState();
    return m_usable;
}

int CBackupCDRecorder::FindOwnSession(const DiscInformation& disc)
{
    if (disc.sessions > kMaxSessions)
        return 0;
    unsigned char sector[CD_SECTOR_SIZE];
    // The first primary descriptor found decides, through its label field at byte 40. ISO 9660
    // places it at sector 16.
    for (uint32_t lba = 0; lba < kOwnSessionSectors; lba++) {
        if (!ReadBlocks(lba, sector, 1))
            return 0;
        if (IsPrimaryDescriptor(sector)) {
            char label[kLabelWidth + 1];
            memcpy(label, sector + 40, kLabelWidth);
            label[kLabelWidth] = 0;
            return MatchDiscLabel(label, kLabelWidth);
        }
    }
    return 0;
}

int CBackupCDRecorder::MatchDiscLabel(const char* text, int width)
{
    std::string raw(text, strnlen(text, (size_t)width));
    KString label(raw.c_str());
    while (!label.IsEmpty() && label[label.GetLength() - 1] == ' ')
        label = label.Left(label.GetLength() - 1);
    int prefix = m_labelPrefix.GetLength();
    // With prefix ABC the label must look like ABC DDMMYYYY hhmm: 17 characters, spaces at
    // positions 3 and 12. The digits themselves are not checked.
    if (m_labelPrefix.IsEmpty() || label.GetLength() != prefix + kLabelDateLength ||
        strncmp(label.GetText(), m_labelPrefix.GetText(), (size_t)prefix) != 0 || label[prefix] != ' ' ||
        label[prefix + 9] != ' ')
        return 0;
    m_currentLabel = label;
    return 1;
}

int CBackupCDRecorder::CheckBlankDVDPlusRW()
{
    unsigned char sector[CD_SECTOR_SIZE];
    if (!ReadBlocks(16, sector, 1))
        return 0;
    bool zero = true;
    for (unsigned char byte : sector)
        zero = zero && byte == 0;
    bool undated = IsPrimaryDescriptor(sector);
    // Bytes 813 to 829 are the descriptor's creation date; a file system whose date is all spaces
    // counts as blank. A disc with neither this nor an all-zero sector 16 is left alone.
    for (int i = 813; undated && i < 813 + 17; i++)
        undated = sector[i] == ' ';
    return zero || undated ? WriteFirstSession() : 0;
}

int CBackupCDRecorder::WriteFirstSession()
{
    KString folder = MakeTempSubFolder();  // private (0700) scratch folder
    if (folder.IsEmpty())
        return 0;
    int built = 0;
    KString readme = folder + "readme.txt";
    CFd fd(OpenFileHandle(readme, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0, 0));
    if (fd.IsOpen()) {
        // A readme whose close failed is not whole: no session is built on it.
        bool ok = WriteFully(fd.Get(), m_readme.GetText(), (uint64_t)m_readme.GetLength());
        ok = fd.Close() && ok;
        if (ok)
            built = BuildFirstSession(folder);
    }
    RemoveTree(folder, nullptr);
    SynchronizeCache();
    DiscInformation disc;
    // Success is judged by reading the disc back: the new label must be found, and MatchDiscLabel
    // stores it in m_currentLabel on the way.
    if (built && ReadDiscInformation(&disc) && FindOwnSession(disc))
        return 1;
    return 0;
}

int CBackupCDRecorder::BuildFirstSession(const KString& folder)
{
    CSystemTime now;
    GetLocalSystemTime(now);
    KString label;
    // Date and time give exactly the 14 characters MatchDiscLabel expects after the prefix; a
    // change of the format here alone makes new discs unrecognised.
    label.Format("%s %02d%02d%04d %02d%02d", m_labelPrefix.GetText(), (int)now.day, (int)now.month,
                 (int)now.year, (int)now.hour, (int)now.minute);
    int kind = GetMediumKind();
    try {
        CDirectReadWrite writer(this, 1);
        CIsoImageOptions options(label, m_title, 0, 0);
        KStringArray errors;
        if (!BuildIsoImage(&writer, folder, &options, nullptr, nullptr, &errors))
            return 0;
        if (kind == 2) {
            writer.Flush();
            // Set before the remaining steps, so that Close still closes the session when one of
            // them fails.
            m_written = 1;
            uint32_t end = (uint32_t)writer.GetNextExtent();
            // the archive chain starts at sector 2000 of this session
            if (end % 16 != 0 || end > BACKUP_DISC_RW_CHAIN_START)
                return 0;
            // Blanks everything up to the first header area, so that an archive header left at
            // sector 2000 from earlier use does not revive the old chain. With end at 400 this
            // takes 101 writes of 16 sectors, the last starting at 2000.
            std::vector<unsigned char> zero(16 * CD_SECTOR_SIZE, 0);
            for (uint32_t lba = end; lba <= kRwZeroEnd; lba += 16)
                if (!WriteBlocks(lba, zero.data(), 16))
                    return 0;
            if (!SynchronizeCache())
                return 0;
        }
        if (!writer.Finish())
            return 0;
        m_written = 1;
        return 1;
    } catch (const CIsoImageError&) {
        return 0;
    }
}

int CBackupCDRecorder::AppendFile(const char* localPath, const char* name, KStringArray* errors,
                                  DiscProgressProc progress, void* context)
{
    KStringArray own;
    if (!errors)
        errors = &own;
    if (!IsDiscUsable()) {
        errors->Add("This disc cannot be used to record data");
        return 0;
    }
    struct stat status;
    if (LStat64(localPath, &status) != 0) {
        errors->Add(KString("Cannot stat the local file : ") + localPath);
        return 0;
    }
    if (!ReadDiscInformation(&m_disc)) {
        errors->Add("Cannot read disk information about the medium");
        LogLastCommand(errors);
        return 0;
    }
    // 99 is the highest track number a CD can have, so a disc that reached it is reported as full.
    if (m_disc.lastTrackLastSession > kLastTrackNumber) {
        errors->Add(GetErrorText(ENOSPC));
        return 0;
    }
    if (!ReadTrackInformation(m_disc.lastTrackLastSession, &m_track)) {
        errors->Add("Cannot read track information from the medium");
        LogLastCommand(errors);
        return 0;
    }
    int kind = GetMediumKind();
    uint32_t headerSectors, linkSectors;
    GetArchiveSectorCounts(kind, &headerSectors, &linkSectors);
    uint64_t size = (uint64_t)status.st_size;
    uint64_t dataSectors = SectorsFor(size);
    if (kind == 2) {
        // Rewritable DVDs are written in whole blocks of 16 sectors: 17 data sectors become 32.
        dataSectors = (dataSectors + 15) / 16 * 16;
        // Position 0 means the end of the chain is not known yet. It is found once by walking the
        // headers, and WriteRuns then moves it on until Close resets it.
        if (m_writePosition == 0) {
            if (m_dvd.bookType == 3 && !FormatUnit(1, 0, 1, 0)) {
                errors->Add("Cannot grow last DVD session");
                LogLastCommand(errors);
                return 0;
            }
            if (!ReadTrackInformation(m_disc.lastTrackLastSession, &m_track)) {
                errors->Add("Cannot read track information from the medium");
                LogLastCommand(errors);
                return 0;
            }
            m_written = 1;
            uint64_t end = (uint64_t)m_track.trackStart + m_track.trackSize;
            uint64_t p = BACKUP_DISC_RW_CHAIN_START;
            BackupDiscArchiveHeader header;
            // Stops at the first sector that is no archive header. From 2000, an archive with 32
            // data sectors leads to 2048, 16 of them for the header area.
            while (p < end && ReadArchiveHeader((uint32_t)p, &header))
                p += headerSectors + (uint64_t)header.dataSectors;
            if (p > UINT32_MAX)
                p = UINT32_MAX;
            m_writePosition = (uint32_t)p;
        }
        // The whole overwritable track takes archives from the write position.
        uint64_t end = (uint64_t)m_track.trackStart + m_track.trackSize;
        m_track.nextWritableValid = 1;
        m_track.freeBlocks = end > m_writePosition ? (uint32_t)(end - m_writePosition) : 0;
    } else {
        m_writePosition = m_track.nextWritable;
    }
    SetSpeed(0xFFFF, 0xFFFF);
    // The archive needs its header area, its data and the link sectors of
    // every run.
    uint64_t runs = (dataSectors + BACKUP_DISC_RUN_SECTORS - 1) / BACKUP_DISC_RUN_SECTORS;
    // On kind 1, 10 data sectors in one run need 1 + 10 + 7 = 18 sectors; on kind 2, 17 become 32
    // and need 48.
    uint64_t needed = headerSectors + dataSectors + runs * linkSectors;
    if (m_track.freeBlocks < needed || !m_track.nextWritableValid || dataSectors > UINT32_MAX) {
        errors->Add(GetErrorText(ENOSPC));
        return 0;
    }
    if (!SetWriteParameters(0, 1, 0)) {
        errors->Add("Cannot set write mode parameters");
        LogLastCommand(errors);
        return 0;
    }
    CFd fd(OpenFileHandle(localPath, O_RDONLY | O_CLOEXEC, 0, 0));
    if (!fd.IsOpen()) {
        errors->Add(KString("Cannot open ") + localPath);
        return 0;
    }
    if (progress)
        progress(context, localPath, name, size, 0);
    int result = WriteRuns(fd.Get(), localPath, name, size, (uint32_t)dataSectors, errors, progress, context);
    // Done after a failed write too, since even a partial one can change the disc state
    // IsDiscUsable compares.
    CacheDiscState();
    return result;
}

int CBackupCDRecorder::WriteRuns(int fd, const char* localPath, const char* name, uint64_t size,
                                 uint32_t dataSectors, KStringArray* errors, DiscProgressProc progress, void* context)
{
    uint32_t headerSectors, linkSectors;
    GetArchiveSectorCounts(GetMediumKind(), &headerSectors, &linkSectors);
    uint32_t firstRun = dataSectors < BACKUP_DISC_RUN_SECTORS ? dataSectors : BACKUP_DISC_RUN_SECTORS;
    // Header area and first run share one buffer and go out in a single write; later runs use only
    // the part behind the header.
    std::vector<unsigned char> buffer((size_t)(headerSectors + firstRun) * CD_SECTOR_SIZE);
    uint32_t remaining = dataSectors;
    uint64_t done = 0;
    bool first = true;
    size_t errorsBefore = (size_t)errors->GetSize();
    while (remaining > 0) {
        uint32_t sectors = remaining < BACKUP_DISC_RUN_SECTORS ? remaining : BACKUP_DISC_RUN_SECTORS;
        unsigned char* data = buffer.data() + (size_t)headerSectors * CD_SECTOR_SIZE;
        size_t bytes = (size_t)sectors * CD_SECTOR_SIZE;
        int64_t got = ReadFully(fd, data, bytes);
        if (got <= 0)
            break;
        memset(data + got, 0, bytes - (size_t)got);
        unsigned char* run = data;
        uint32_t runSectors = sectors;
        if (first) {
            memset(buffer.data(), 0, (size_t)headerSectors * CD_SECTOR_SIZE);
            EncodeBackupDiscHeader(buffer.data(), size, dataSectors, m_tag, GetFileNamePart(name));
            run = buffer.data();
            runSectors += headerSectors;
            first = false;
        }
        if (!WriteBlocks(m_writePosition, run, runSectors)) {
            errors->Add("Cannot write data on the medium");
            LogLastCommand(errors);
            break;
        }
        m_writePosition += runSectors + linkSectors;
        // Counts header and padding too, so the progress figure can end above size.
        done += (uint64_t)runSectors * CD_SECTOR_SIZE;
        m_written = 1;
        remaining -= sectors;
        if (progress)
            progress(context, localPath, name, size, done);
        if (!SynchronizeCache()) {
            errors->Add("Cannot write the buffered data");
            LogLastCommand(errors);
            break;
        }
        if (remaining == 0) {
            char extra;
            // One byte beyond the expected end tells whether the file grew; the size in the
            // header, already on the disc, would then be too small.
            if (ReadSome(fd, &extra, 1) == 0)
                return 1;
            break;  // the file grew while it was written
        }
    }
    if ((size_t)errors->GetSize() == errorsBefore)
        errors->Add(KString("Cannot read ") + localPath);
    return 0;
}

int CBackupCDRecorder::Close()
{
    if (!m_written) {
        PreventMediumRemoval(0);
        m_writePosition = 0;
        return 1;
    }
    int result;
    if (GetMediumKind() == 2)
        result = CloseTrackSession((uint16_t)(m_disc.sessions ? m_disc.sessions - 1 : 0), 0);
    else
        result = CloseTrackSession(m_disc.lastTrackLastSession, 1);
    SynchronizeCache();
    Eject();
    // The next AppendFile must find the position anew, perhaps on another disc.
    m_writePosition = 0;
    m_written = 0;
    return result;
}

bool CBackupCDRecorder::ReadArchiveHeader(uint32_t sector, BackupDiscArchiveHeader* out)
{
    unsigned char buffer[CD_SECTOR_SIZE];
    // Does not tell an unreadable sector from one that is no header; ReadFileList needs that
    // difference and reads for itself.
    return ReadBlocks(sector, buffer, 1) && DecodeBackupDiscHeader(buffer, out);
}

int CBackupCDRecorder::ReadFileList(int rebuild, KStringArray* errors)
{
    if (!IsDiscUsable() || !ReadDiscInformation(&m_disc)) {
        if (errors)
            errors->Add("The disc information cannot be read");
        LogLastCommand(errors);
        return 0;
    }
    // Without rebuild the list is kept and only the cursor goes back to the start.
    if (rebuild) {
        m_files.clear();
        int kind = GetMediumKind();
        uint32_t headerSectors, linkSectors;
        GetArchiveSectorCounts(kind, &headerSectors, &linkSectors);
        int first = kind == 2 ? 1 : m_disc.firstTrackLastSession;
        for (int number = first; number <= m_disc.lastTrackLastSession; number++) {
            TrackInformation track;
            if (!ReadTrackInformation(number, &track)) {
                if (errors)
                    errors->Add(KString().Format("The information of track %d cannot be read", number));
                LogLastCommand(errors);
                return 0;
            }
            uint64_t end = (uint64_t)track.trackStart + track.trackSize;
            // On a rewritable DVD track 1 also holds the first session's file system, so its chain
            // starts at the fixed sector instead of the track start.
            uint64_t p = kind == 2 && number == 1 ? BACKUP_DISC_RW_CHAIN_START : track.trackStart;
            BackupDiscArchiveHeader header;
            for (;;) {
                // A sector that is no archive header, or a blank one, ends the
                // chain; one that cannot be read at all is a damaged disc, not
                // its end.
                unsigned char buffer[CD_SECTOR_SIZE];
                if (p >= end)
                    break;
                if (!ReadBlocks((uint32_t)p, buffer, 1)) {
                    CScsiSense sense;
                    // The unwritten rest of an open track: drives answer a
                    // blank check or an address beyond the recorded area.
                    if (GetLastSense(&sense) &&
                        (sense.key == kSenseBlankCheck ||
                         (sense.key == kSenseIllegalRequest && sense.asc == 0x21 && sense.ascq == 0x00)))
                        break;
                    if (errors)
                        errors->Add(KString().Format("Sector %u cannot be read", (unsigned)p));
                    LogLastCommand(errors);
                    return 0;
                }
                if (!DecodeBackupDiscHeader(buffer, &header))
                    break;
                uint64_t runs = ((uint64_t)header.dataSectors + header.runLength - 1) / header.runLength;
                // Same arithmetic as the advance of m_writePosition in WriteRuns: on kind 1, 10
                // data sectors in one run put the next header at p + 18.
                uint64_t next = p + headerSectors + header.dataSectors + runs * linkSectors;
                // Link sectors are left out of this test, so the last archive still counts when
                // the track ends right after its data.
                if (p + headerSectors + header.dataSectors > end)
                    break;
                // Archives with a foreign tag are left out of the list but still walked over; an
                // empty m_tag lists all.
                if (m_tag.IsEmpty() || m_tag == header.tag)
                    m_files.push_back(CFileInfo{(uint32_t)p, header.fileSize, header.name});
                p = next;
            }
        }
    }
    m_current = -1;
    m_next = 0;
    return 1;
}

int CBackupCDRecorder::GetNextFile(CFileInfo* out)
{
    if (m_next >= m_files.size()) {
        m_current = -1;
        return 0;
    }
    m_current = (int)m_next++;
    *out = m_files[(size_t)m_current];
    return 1;
}

// Copies the file GetNextFile last returned to localPath; with a null path it only reads the
// sectors, which tests that they are readable.
int CBackupCDRecorder::ReadCurrentFile(const char* localPath, KStringArray* errors)
{
    KStringArray own;
    if (!errors)
        errors = &own;
    SetSpeed(0xFFFF, 0xFFFF);
    BackupDiscArchiveHeader header;
    // The list keeps only sector, size and name, so the data sector count and run length are read
    // from the header again.
    if (m_current < 0 || !ReadArchiveHeader(m_files[(size_t)m_current].headerSector, &header)) {
        errors->Add("Invalid file position of the current file");
        LogLastCommand(errors);
        return 0;
    }
    CFd fd;
    if (localPath) {
        fd.Reset(OpenFileHandle(localPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0, 0));
        if (!fd.IsOpen()) {
            errors->Add(KString("Cannot open ") + localPath);
            return 0;
        }
    }
    uint32_t headerSectors, linkSectors;
    GetArchiveSectorCounts(GetMediumKind(), &headerSectors, &linkSectors);
    uint32_t pieceMax = header.dataSectors + 1 < BACKUP_DISC_RUN_SECTORS ? header.dataSectors + 1
                                                                          : BACKUP_DISC_RUN_SECTORS;
    std::vector<unsigned char> buffer((size_t)pieceMax * CD_SECTOR_SIZE);
    uint64_t position = (uint64_t)m_files[(size_t)m_current].headerSector + headerSectors;
    uint64_t remaining = header.dataSectors;
    uint64_t bytesLeft = header.fileSize;
    bool ok = true;
    while (ok && remaining > 0) {
        // Uses the run length stored on the disc rather than the constant, because the link
        // sectors lie where the writer's runs ended.
        uint64_t run = remaining < header.runLength ? remaining : header.runLength;
        uint64_t runLeft = run;
        while (ok && runLeft > 0) {
            uint32_t piece = (uint32_t)(runLeft < pieceMax ? runLeft : pieceMax);
            if (position + piece > UINT32_MAX || !ReadBlocks((uint32_t)position, buffer.data(), piece)) {
                errors->Add("Cannot read the medium. It can be corrupt.");
                LogLastCommand(errors);
                ok = false;
                break;
            }
            uint64_t keep = (uint64_t)piece * CD_SECTOR_SIZE;
            // Cuts the padding: of 3 sectors of 2048 bytes holding a 5000-byte file, 5000 of the
            // 6144 bytes are kept.
            if (keep > bytesLeft)
                keep = bytesLeft;
            if (fd.IsOpen() && keep > 0 && !WriteFully(fd.Get(), buffer.data(), keep)) {
                errors->Add(KString("Cannot write data to ") + localPath);
                ok = false;
                break;
            }
            bytesLeft -= keep;
            position += piece;
            runLeft -= piece;
            remaining -= piece;
        }
        position += linkSectors;
    }
    if (fd.IsOpen()) {
        // close() is where the file system may report written data as lost:
        // a copy it did not keep is no copy.
        if (!fd.Close() && ok) {
            errors->Add(KString("Cannot write data to ") + localPath);
            ok = false;
        }
        // A failed copy is removed, so that an incomplete file is not taken for a restored one.
        if (!ok)
            unlink(localPath);
    }
    return ok ? 1 : 0;
}
