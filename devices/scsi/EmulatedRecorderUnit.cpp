// The emulated CD/DVD recorder: the multimedia commands this program sends,
// on a disc kept in two files beside the "units" file:
//   "<a>.<t>.<l>.disc"       the state (text): tray, lock, write type,
//                            formatting, disc identity and the tracks with
//                            their session, start, next writable address
//                            and whether they are closed
//   "<a>.<t>.<l>.disc-data"  the sectors, addressed by sector number (a
//                            sparse file), so an image written from sector
//                            0 can be read by any tool straight from it
// Units line: "recorder <medium> [<capacity in bytes>]" with the medium one
// of cd-r, cd-rw, dvd-r, dvd+r, dvd-rw, dvd+rw.
//
// Sequential media: the last track of the last session is the open
// (invisible) track; writes are taken only at its next writable address. On
// a CD a packet write is followed by 7 link sectors (added when the cache
// is synchronised) and closing a track after unlinked data adds them too.
// Closing a session moves the open track behind a lead-out/lead-in gap.
// RESERVE TRACK turns the blank open track into a track of a fixed size
// (writes go to its own next writable address; it is complete once full)
// and opens the next track behind it.
// READ TOC lists the tracks of the complete sessions only, as a drive does
// for a disc whose last session is still open; a disc without a complete
// session (blank, or its first session open) has no TOC. Reading a sector
// that was never written answers LOGICAL BLOCK ADDRESS OUT OF RANGE.
// DVD-RW (once formatted) and DVD+RW are overwritable: one complete track
// over the whole disc that takes writes anywhere.
// Options on the "units" line or in the ".faults" file:
//   nomedium           no disc in the drive
#include "devices/scsi/EmulatedUnit.h"

#include "devices/scsi/ScsiSense.h"
#include "foundation/ByteOrder.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kCdLinkSectors = 7;
constexpr uint32_t kCdFirstSessionGap = 11250;
constexpr uint32_t kCdSessionGap = 6900;
constexpr uint32_t kDvdSessionGap = 2048;
constexpr uint32_t kDvdStartSector = 0x30000;
constexpr uint32_t kDriveBuffer = 4u << 20;  // bytes of the drive's write buffer
constexpr size_t kMostTracks = 99;

struct MediumType {
    const char* word;
    bool dvd;
    int bookType;      // DVD book type
    bool erasable;     // BLANK works
    bool overwritable; // formatted into one random-access track
    int64_t defaultSectors;
};

const MediumType kMediumTypes[] = {
    {"cd-r", false, 0, false, false, 333000},   {"cd-rw", false, 0, true, false, 333000},
    {"dvd-r", true, 2, false, false, 2295104},  {"dvd+r", true, 10, false, false, 2295104},
    {"dvd-rw", true, 3, true, true, 2295104},   {"dvd+rw", true, 9, false, true, 2295104},
};

struct Track {
    uint32_t session = 1;
    uint32_t start = 0;
    uint32_t next = 0;  // next writable address
    bool closed = false;
    uint32_t reserved = 0;  // sectors of a reserved track (0: not reserved)
};

struct DiscState {
    bool loaded = true;
    bool prevent = false;
    bool formatted = false;
    bool pendingLink = false;
    int writeType = 1;
    uint32_t discId = 1;
    std::vector<Track> tracks{Track()};
};

class CEmulatedRecorderUnit : public CEmulatedUnit {
public:
    explicit CEmulatedRecorderUnit(const CEmulatedUnitConfig& config) : m_config(config)
    {
        m_medium = &kMediumTypes[0];
        if (!config.arguments.empty())
            for (const MediumType& type : kMediumTypes)
                if (config.arguments[0] == type.word)
                    m_medium = &type;
        m_capacity = (uint32_t)m_medium->defaultSectors;
        long long value = 0;
        if (config.arguments.size() > 1 && sscanf(config.arguments[1].c_str(), "%lld", &value) == 1 &&
            value >= 4096LL * kSector)
            m_capacity = (uint32_t)std::min<long long>(value / kSector, 0x7FFFFFFF);
    }

    int GetDeviceType() const override { return 5; }

    std::string GetInquiryName() const override { return EmulatedInquiryName("RECORDER", m_config, "1.0"); }

    void Execute(CEmulatedCommand& command) override
    {
        LoadState();
        Dispatch(command);
        SaveState();
    }

private:
    std::string StatePath() const { return m_config.baseName + ".disc"; }
    std::string DataPath() const { return m_config.baseName + ".disc-data"; }

    bool Overwritable() const { return m_medium->overwritable && m_state.formatted; }
    Track& OpenTrack() { return m_state.tracks.back(); }
    uint32_t Sessions() const { return m_state.tracks.back().session; }
    bool IsEmpty() const
    {
        return !m_state.formatted && m_state.tracks.size() == 1 && m_state.tracks[0].next == m_state.tracks[0].start;
    }

    void LoadState();
    void SaveState();
    void Dispatch(CEmulatedCommand& command);
    bool CheckReady(CEmulatedCommand& command);
    void Reply(CEmulatedCommand& command, const unsigned char* answer, uint32_t length, uint32_t allocation);
    void ReadDiscInformation(CEmulatedCommand& command);
    void ReadTrackInformation(CEmulatedCommand& command);
    void ModeSense(CEmulatedCommand& command);
    void ModeSelect(CEmulatedCommand& command);
    void Write(CEmulatedCommand& command);
    void Read(CEmulatedCommand& command);
    void Synchronize();
    bool CloseTrack(CEmulatedCommand& command, uint32_t number);
    void CloseSession(CEmulatedCommand& command);
    void Blank(CEmulatedCommand& command);
    void Format(CEmulatedCommand& command);
    void ReadDvdStructure(CEmulatedCommand& command);
    void ReadToc(CEmulatedCommand& command);
    void ReadBufferCapacity(CEmulatedCommand& command);
    void ReserveTrack(CEmulatedCommand& command);
    void RepairTrack(CEmulatedCommand& command);
    void ReadFormatCapacities(CEmulatedCommand& command);
    Track* WritableTrack(uint32_t lba);
    void StartStop(CEmulatedCommand& command);
    void ClearDisc();
    bool IsRecorded(uint32_t lba) const;
    void AddLinkSectors(Track& track);

    CEmulatedUnitConfig m_config;
    const MediumType* m_medium;
    uint32_t m_capacity;
    DiscState m_state;
};

void CEmulatedRecorderUnit::LoadState()
{
    m_state = DiscState();
    // Through close-on-exec descriptors: a program the backup starts must
    // not inherit the unit's files.
    std::istringstream in(ReadEmulationFile(StatePath()));
    std::string key;
    while (in >> key) {
        if (key == "loaded")
            in >> m_state.loaded;
        else if (key == "prevent")
            in >> m_state.prevent;
        else if (key == "formatted")
            in >> m_state.formatted;
        else if (key == "pendinglink")
            in >> m_state.pendingLink;
        else if (key == "writetype")
            in >> m_state.writeType;
        else if (key == "discid")
            in >> m_state.discId;
        else if (key == "tracks") {
            size_t count = 0;
            in >> count;
            std::vector<Track> tracks;
            for (size_t i = 0; i < count && i < 100; i++) {
                Track track;
                if (!(in >> track.session >> track.start >> track.next >> track.closed))
                    break;
                tracks.push_back(track);
            }
            if (!tracks.empty())
                m_state.tracks = tracks;
        } else if (key == "reserved") {
            size_t index = 0;
            uint32_t size = 0;
            if (in >> index >> size && index < m_state.tracks.size())
                m_state.tracks[index].reserved = size;
        }
    }
}

void CEmulatedRecorderUnit::SaveState()
{
    std::ostringstream out;
    out << "loaded " << m_state.loaded << "\nprevent " << m_state.prevent << "\nformatted " << m_state.formatted
        << "\npendinglink " << m_state.pendingLink << "\nwritetype " << m_state.writeType << "\ndiscid "
        << m_state.discId << "\ntracks " << m_state.tracks.size() << "\n";
    for (const Track& track : m_state.tracks)
        out << track.session << " " << track.start << " " << track.next << " " << track.closed << "\n";
    for (size_t i = 0; i < m_state.tracks.size(); i++)
        if (m_state.tracks[i].reserved)
            out << "reserved " << i << " " << m_state.tracks[i].reserved << "\n";
    WriteEmulationFile(StatePath(), out.str());
}

void CEmulatedRecorderUnit::Reply(CEmulatedCommand& command, const unsigned char* answer, uint32_t length,
                                  uint32_t allocation)
{
    uint32_t n = std::min({length, allocation, command.dataLength});
    if (n)
        memcpy(command.data, answer, n);
    command.transferred = n;
}

bool CEmulatedRecorderUnit::CheckReady(CEmulatedCommand& command)
{
    if (GetEmulatedFault(m_config, command, "nomedium", 0))
        command.Fail(kSenseNotReady, 0x3A, 0x00);
    else if (!m_state.loaded)
        command.Fail(kSenseNotReady, 0x3A, 0x02);  // tray open
    return !command.check;
}

void CEmulatedRecorderUnit::Dispatch(CEmulatedCommand& command)
{
    switch (command.cdb[0]) {
    case 0x00:  // TEST UNIT READY
        CheckReady(command);
        break;
    case 0x03: {  // REQUEST SENSE: nothing pending between commands
        unsigned char sense[18];
        BuildFixedSense(sense, kSenseNoSense, 0, 0, 0, false, 0);
        Reply(command, sense, sizeof sense, command.cdb[4]);
        break;
    }
    case 0x04:
        Format(command);
        break;
    case 0x1B:
        StartStop(command);
        break;
    case 0x23:
        ReadFormatCapacities(command);
        break;
    case 0x1E:  // PREVENT/ALLOW MEDIUM REMOVAL
        m_state.prevent = command.cdb[4] & 1;
        break;
    case 0x28:
        Read(command);
        break;
    case 0x2A:
    case 0x2E:
        Write(command);
        break;
    case 0x35:
        if (CheckReady(command))
            Synchronize();
        break;
    case 0x43:
        ReadToc(command);
        break;
    case 0x51:
        ReadDiscInformation(command);
        break;
    case 0x52:
        ReadTrackInformation(command);
        break;
    case 0x54:  // SEND OPC
        CheckReady(command);
        break;
    case 0x55:
        ModeSelect(command);
        break;
    case 0x53:
        ReserveTrack(command);
        break;
    case 0x58:
        RepairTrack(command);
        break;
    case 0x5A:
        ModeSense(command);
        break;
    case 0x5B:
        if (!CheckReady(command))
            break;
        if ((command.cdb[2] & 7) == 1)
            CloseTrack(command, (uint32_t)GetBigEndian(command.cdb + 4, 2));
        else if ((command.cdb[2] & 7) == 2)
            CloseSession(command);
        else
            command.Fail(kSenseIllegalRequest, 0x24, 0x00);
        break;
    case 0x5C:
        ReadBufferCapacity(command);
        break;
    case 0xA1:
        Blank(command);
        break;
    case 0xAD:
        ReadDvdStructure(command);
        break;
    case 0xBB:  // SET SPEED
        break;
    default:
        command.Fail(kSenseIllegalRequest, 0x20, 0x00);
        break;
    }
}

void CEmulatedRecorderUnit::ReadDiscInformation(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    unsigned char answer[34];
    memset(answer, 0, sizeof answer);
    PutBigEndian(answer, 32, 2);
    int status, sessionState;
    if (Overwritable()) {
        status = 2;
        sessionState = 3;
    } else if (IsEmpty()) {
        status = 0;
        sessionState = 0;
    } else {
        const Track& open = m_state.tracks.back();
        bool full = open.start >= m_capacity;
        status = full ? 2 : 1;
        bool sessionHasData = false;
        for (const Track& track : m_state.tracks)
            sessionHasData =
                sessionHasData || (track.session == open.session && (track.next > track.start || track.reserved));
        sessionState = full ? 3 : sessionHasData ? 1 : 0;
    }
    answer[2] = (unsigned char)(status | sessionState << 2 | (m_medium->erasable ? 0x10 : 0));
    answer[3] = 1;
    answer[4] = (unsigned char)Sessions();
    uint32_t first = (uint32_t)m_state.tracks.size();
    while (first > 1 && m_state.tracks[first - 2].session == Sessions())
        first--;
    answer[5] = (unsigned char)first;
    answer[6] = (unsigned char)m_state.tracks.size();
    PutBigEndian(answer + 12, m_state.discId, 4);
    Reply(command, answer, sizeof answer, (uint32_t)GetBigEndian(command.cdb + 7, 2));
}

void CEmulatedRecorderUnit::ReadTrackInformation(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    uint32_t number = (uint32_t)GetBigEndian(command.cdb + 2, 4);
    if ((command.cdb[1] & 3) != 1 || number < 1 || number > m_state.tracks.size()) {
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);  // no such track
        return;
    }
    const Track& track = m_state.tracks[number - 1];
    unsigned char answer[28];
    memset(answer, 0, sizeof answer);
    PutBigEndian(answer, 26, 2);
    answer[2] = (unsigned char)number;
    answer[3] = (unsigned char)track.session;
    answer[5] = 4;
    answer[6] = 1 | (m_state.writeType == 0 ? 0x20 : 0);
    uint32_t size, free = 0, next = 0;
    bool nextValid = false;
    if (Overwritable()) {
        size = m_capacity;
        free = m_capacity;
        nextValid = true;
    } else if (track.reserved) {
        size = track.reserved;
        uint32_t end = track.start + track.reserved;
        free = track.closed || track.next >= end ? 0 : end - track.next;
        next = free ? track.next : 0;
        nextValid = free > 0;
        if (track.next == track.start)
            answer[6] |= 0x40;  // blank
        answer[6] |= 0x80;      // reserved
    } else if (track.closed) {
        size = track.next - track.start;
    } else {
        size = track.start < m_capacity ? m_capacity - track.start : 0;
        free = track.next < m_capacity ? m_capacity - track.next : 0;
        next = track.next;
        nextValid = free > 0;
        if (track.next == track.start)
            answer[6] |= 0x40;  // blank
    }
    answer[7] = nextValid ? 1 : 0;
    PutBigEndian(answer + 8, Overwritable() ? 0 : track.start, 4);
    PutBigEndian(answer + 12, next, 4);
    PutBigEndian(answer + 16, free, 4);
    PutBigEndian(answer + 24, size, 4);
    Reply(command, answer, sizeof answer, (uint32_t)GetBigEndian(command.cdb + 7, 2));
}

void CEmulatedRecorderUnit::ModeSense(CEmulatedCommand& command)
{
    int page = command.cdb[2] & 0x3F;
    unsigned char answer[8 + 60];
    memset(answer, 0, sizeof answer);
    unsigned char* p = answer + 8;
    uint32_t length;
    if (page == 0x2A) {
        p[0] = 0x2A;
        p[1] = 0x1C;
        p[2] = 0x01 | 0x02 | 0x08 | 0x10 | 0x20;
        p[3] = 0x01 | 0x02 | 0x04 | 0x10;
        p[4] = 0xC0;
        PutBigEndian(p + 8, 7056, 2);
        PutBigEndian(p + 12, 2048, 2);
        PutBigEndian(p + 14, 7056, 2);
        PutBigEndian(p + 18, 7056, 2);
        PutBigEndian(p + 20, 7056, 2);
        length = 8 + 30;
    } else if (page == 0x05) {
        p[0] = 0x05;
        p[1] = 0x32;
        p[2] = (unsigned char)m_state.writeType;
        p[3] = m_state.writeType == 0 ? 5 : 4;
        p[4] = 8;
        length = 8 + 52;
    } else {
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);
        return;
    }
    PutBigEndian(answer, length - 2, 2);
    Reply(command, answer, length, (uint32_t)GetBigEndian(command.cdb + 7, 2));
}

void CEmulatedRecorderUnit::ModeSelect(CEmulatedCommand& command)
{
    uint32_t length = std::min<uint32_t>((uint32_t)GetBigEndian(command.cdb + 7, 2), command.dataLength);
    if (length < 8 + 6 || (command.data[8] & 0x3F) != 0x05) {
        command.Fail(kSenseIllegalRequest, 0x26, 0x00);
        return;
    }
    int writeType = command.data[10] & 0x0F;
    if (writeType > 2 || (command.data[12] & 0x0F) != 8) {
        command.Fail(kSenseIllegalRequest, 0x26, 0x00);
        return;
    }
    m_state.writeType = writeType;
    command.transferred = length;
}

Track* CEmulatedRecorderUnit::WritableTrack(uint32_t lba)
{
    // The open track, or a reserved track that is not full yet.
    for (Track& track : m_state.tracks)
        if (!track.closed && track.next == lba && (track.reserved || &track == &m_state.tracks.back()))
            return &track;
    return nullptr;
}

bool CEmulatedRecorderUnit::IsRecorded(uint32_t lba) const
{
    if (Overwritable())
        return lba < m_capacity;
    for (const Track& track : m_state.tracks)
        if (lba >= track.start && lba < track.next)
            return true;
    return false;
}

void CEmulatedRecorderUnit::Read(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    uint32_t lba = (uint32_t)GetBigEndian(command.cdb + 2, 4);
    uint32_t count = (uint32_t)GetBigEndian(command.cdb + 7, 2);
    if ((uint64_t)count * kSector > command.dataLength || (uint64_t)lba + count > m_capacity) {
        command.Fail(kSenseIllegalRequest, 0x21, 0x00);
        return;
    }
    for (uint32_t i = 0; i < count; i++)
        if (!IsRecorded(lba + i)) {
            // a sector never written, as a drive answers past the recorded area
            command.FailWithInfo(kSenseIllegalRequest, 0, 0x21, 0x00, lba + i);
            return;
        }
    memset(command.data, 0, (size_t)count * kSector);
    CFd fd(open(DataPath().c_str(), O_RDONLY | O_CLOEXEC));
    int64_t got =
        fd.IsOpen() ? PReadFully(fd.Get(), command.data, (uint64_t)count * kSector, (int64_t)lba * kSector) : -1;
    fd.Reset();
    if (got < (int64_t)count * kSector && !Overwritable()) {
        // A written sector the disc file does not hold (cut short, or gone)
        // reads as a drive reads a damaged disc: unrecovered read error at
        // the first sector that is missing. A formatted overwritable disc
        // reads zeros where nothing was ever written.
        uint32_t bad = got > 0 ? lba + (uint32_t)(got / kSector) : lba;
        command.FailWithInfo(kSenseMediumError, 0, 0x11, 0x00, bad);
        return;
    }
    command.transferred = count * kSector;
}

void CEmulatedRecorderUnit::Write(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    uint32_t lba = (uint32_t)GetBigEndian(command.cdb + 2, 4);
    uint32_t count = (uint32_t)GetBigEndian(command.cdb + 7, 2);
    if ((uint64_t)count * kSector > command.dataLength || (uint64_t)lba + count > m_capacity) {
        command.Fail(kSenseIllegalRequest, 0x21, 0x00);
        return;
    }
    if (m_medium->overwritable && !m_state.formatted && m_medium->bookType == 9) {
        command.Fail(kSenseMediumError, 0x31, 0x00);  // an unformatted DVD+RW
        return;
    }
    Track* open = Overwritable() ? nullptr : WritableTrack(lba);
    bool pastReservation = open && open->reserved && (uint64_t)lba + count > (uint64_t)open->start + open->reserved;
    if (!Overwritable() && (!open || pastReservation)) {
        command.Fail(kSenseIllegalRequest, 0x21, 0x02);  // invalid address for write
        return;
    }
    CFd fd(::open(DataPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    bool ok = fd.IsOpen() && PWriteFully(fd.Get(), command.data, (uint64_t)count * kSector, (int64_t)lba * kSector);
    fd.Reset();
    if (!ok) {
        command.Fail(kSenseMediumError, 0x0C, 0x00);
        return;
    }
    if (!Overwritable()) {
        open->next += count;
        m_state.pendingLink = m_state.pendingLink || open == &OpenTrack();
        if (open->reserved && open->next == open->start + open->reserved)
            open->closed = true;  // a reserved track is complete once full
    }
    command.transferred = count * kSector;
}

void CEmulatedRecorderUnit::Synchronize()
{
    // A packet ends at a flush: on a CD its link sectors follow it.
    if (!Overwritable() && !m_medium->dvd && m_state.pendingLink && m_state.writeType == 0) {
        AddLinkSectors(OpenTrack());
        m_state.pendingLink = false;
    }
}

void CEmulatedRecorderUnit::AddLinkSectors(Track& track)
{
    track.next = std::min(track.next + kCdLinkSectors, m_capacity);
    // The link sectors read as zeros: the disc file grows to hold them, so
    // that a disc file cut short still reads as a damaged disc.
    struct stat st;
    uint64_t end = (uint64_t)track.next * kSector;
    if (stat(DataPath().c_str(), &st) == 0 && (uint64_t)st.st_size < end)
        (void)truncate(DataPath().c_str(), (off_t)end);
}

bool CEmulatedRecorderUnit::CloseTrack(CEmulatedCommand& command, uint32_t number)
{
    if (number < 1 || number > m_state.tracks.size()) {
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);  // no such track
        return false;
    }
    if (Overwritable())
        return true;
    Track& track = m_state.tracks[number - 1];
    if (track.closed)
        return true;
    if (track.next == track.start) {
        command.Fail(kSenseIllegalRequest, 0x2C, 0x00);  // nothing written in it
        return false;
    }
    if (track.reserved) {
        track.closed = true;  // the open track already lies behind it
        return true;
    }
    if (!m_medium->dvd && m_state.pendingLink)
        AddLinkSectors(track);
    m_state.pendingLink = false;
    track.closed = true;
    Track next;
    next.session = track.session;
    next.start = next.next = track.next;
    m_state.tracks.push_back(next);
    return true;
}

void CEmulatedRecorderUnit::CloseSession(CEmulatedCommand& command)
{
    if (Overwritable())
        return;
    if (OpenTrack().next != OpenTrack().start && !CloseTrack(command, (uint32_t)m_state.tracks.size()))
        return;
    if (m_state.tracks.size() < 2 || m_state.tracks[m_state.tracks.size() - 2].session != Sessions()) {
        command.Fail(kSenseIllegalRequest, 0x2C, 0x00);  // an empty session
        return;
    }
    for (const Track& track : m_state.tracks)
        if (!track.closed && &track != &m_state.tracks.back()) {
            command.Fail(kSenseIllegalRequest, 0x2C, 0x00);  // a reserved track still incomplete
            return;
        }
    uint32_t gap = m_medium->dvd ? kDvdSessionGap : Sessions() == 1 ? kCdFirstSessionGap : kCdSessionGap;
    Track& open = OpenTrack();
    open.session++;
    open.start = open.next = (uint32_t)std::min<uint64_t>((uint64_t)open.start + gap, m_capacity);
}

void CEmulatedRecorderUnit::ClearDisc()
{
    uint32_t id = m_state.discId + 1;
    bool loaded = m_state.loaded, prevent = m_state.prevent;
    int writeType = m_state.writeType;
    m_state = DiscState();
    m_state.discId = id;
    m_state.loaded = loaded;
    m_state.prevent = prevent;
    m_state.writeType = writeType;
    truncate(DataPath().c_str(), 0);
}

void CEmulatedRecorderUnit::Blank(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    if (!m_medium->erasable) {
        command.Fail(kSenseIllegalRequest, 0x30, 0x05);  // cannot write this medium
        return;
    }
    ClearDisc();
}

void CEmulatedRecorderUnit::Format(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    if (!m_medium->overwritable || command.dataLength < 12 || (command.cdb[1] & 0x10) == 0) {
        command.Fail(kSenseIllegalRequest, 0x30, 0x05);
        return;
    }
    int type = command.data[8] >> 2;
    bool plus = m_medium->bookType == 9;
    if (plus && (type == 0x26 || type == 0x24)) {
        if (!m_state.formatted)
            ClearDisc();
    } else if (!plus && (type == 0x10 || type == 0x15)) {
        ClearDisc();
    } else if (!plus && type >= 0x11 && type <= 0x14) {
        if (!m_state.formatted) {
            command.Fail(kSenseIllegalRequest, 0x26, 0x00);  // nothing to grow
            return;
        }
    } else {
        command.Fail(kSenseIllegalRequest, 0x26, 0x00);
        return;
    }
    m_state.formatted = true;
    command.transferred = command.dataLength;
}

void CEmulatedRecorderUnit::ReadDvdStructure(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    if (!m_medium->dvd || command.cdb[7] != 0) {
        command.Fail(kSenseIllegalRequest, 0x30, 0x02);  // not a DVD
        return;
    }
    unsigned char answer[2052];
    memset(answer, 0, sizeof answer);
    PutBigEndian(answer, sizeof answer - 2, 2);
    answer[4] = (unsigned char)(m_medium->bookType << 4 | 1);
    answer[5] = 0x0F;
    answer[6] = 0x01;
    PutBigEndian(answer + 8, kDvdStartSector, 4);
    PutBigEndian(answer + 12, kDvdStartSector + m_capacity - 1, 4);
    Reply(command, answer, sizeof answer, (uint32_t)GetBigEndian(command.cdb + 8, 2));
}

namespace {

// An address of a TOC answer: a logical block address, or with the MSF bit
// minute, second and frame of the address plus the 150 sectors of the
// first pause.
void PutTocAddress(unsigned char* out, uint32_t lba, bool msf)
{
    if (!msf) {
        PutBigEndian(out, lba, 4);
        return;
    }
    uint32_t frames = lba + 150;
    out[0] = 0;
    out[1] = (unsigned char)std::min<uint32_t>(frames / (60 * 75), 0xFF);
    out[2] = (unsigned char)(frames / 75 % 60);
    out[3] = (unsigned char)(frames % 75);
}

}  // namespace

void CEmulatedRecorderUnit::ReadToc(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    // The tracks a TOC shows: those of the complete sessions (every
    // session before the one of the open track); an overwritable disc is
    // one complete track.
    struct TocTrack {
        uint32_t number, session, start, end;
    };
    std::vector<TocTrack> toc;
    if (Overwritable()) {
        toc.push_back({1, 1, 0, m_capacity});
    } else {
        for (size_t i = 0; i < m_state.tracks.size(); i++) {
            const Track& track = m_state.tracks[i];
            if (track.session < Sessions())
                toc.push_back({(uint32_t)i + 1, track.session, track.start,
                               track.reserved ? track.start + track.reserved : track.next});
        }
    }
    if (toc.empty()) {
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);  // no complete session: no TOC
        return;
    }
    int format = command.cdb[2] & 0x0F;
    bool msf = (command.cdb[1] & 0x02) != 0;
    unsigned char number = command.cdb[6];
    std::vector<unsigned char> answer(4);
    answer[2] = 1;
    if (format == 0) {
        answer[3] = (unsigned char)toc.back().number;
        if (number > toc.back().number && number != 0xAA) {
            command.Fail(kSenseIllegalRequest, 0x24, 0x00);  // no such track
            return;
        }
        for (const TocTrack& track : toc) {
            if (track.number < number || number == 0xAA)
                continue;
            unsigned char d[8] = {0, 0x14, (unsigned char)track.number, 0};  // a data track (ADR 1, control 4)
            PutTocAddress(d + 4, track.start, msf);
            answer.insert(answer.end(), d, d + 8);
        }
        unsigned char leadOut[8] = {0, 0x14, 0xAA, 0};
        PutTocAddress(leadOut + 4, toc.back().end, msf);
        answer.insert(answer.end(), leadOut, leadOut + 8);
    } else if (format == 1) {
        // Session information: the first track of the last complete session.
        uint32_t last = toc.back().session;
        answer[3] = (unsigned char)last;
        size_t first = toc.size() - 1;
        while (first > 0 && toc[first - 1].session == last)
            first--;
        unsigned char d[8] = {0, 0x14, (unsigned char)toc[first].number, 0};
        PutTocAddress(d + 4, toc[first].start, msf);
        answer.insert(answer.end(), d, d + 8);
    } else {
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);  // a format this drive does not give
        return;
    }
    PutBigEndian(answer.data(), (uint32_t)answer.size() - 2, 2);
    Reply(command, answer.data(), (uint32_t)answer.size(), (uint32_t)GetBigEndian(command.cdb + 7, 2));
}

void CEmulatedRecorderUnit::ReadBufferCapacity(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    // Every write is carried out before it ends: the buffer is always empty.
    unsigned char answer[12] = {};
    PutBigEndian(answer, 10, 2);
    PutBigEndian(answer + 4, kDriveBuffer, 4);
    PutBigEndian(answer + 8, kDriveBuffer, 4);
    Reply(command, answer, sizeof answer, (uint32_t)GetBigEndian(command.cdb + 7, 2));
}

void CEmulatedRecorderUnit::ReserveTrack(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    if (m_medium->overwritable && (m_state.formatted || m_medium->bookType == 9)) {
        command.Fail(kSenseIllegalRequest, 0x30, 0x05);  // no tracks to reserve on this medium
        return;
    }
    uint32_t size = (uint32_t)GetBigEndian(command.cdb + 5, 4);
    Track& open = OpenTrack();
    if (open.next != open.start) {
        command.Fail(kSenseIllegalRequest, 0x2C, 0x00);  // the open track holds data already
        return;
    }
    if (size == 0 || (uint64_t)open.start + size > m_capacity) {
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);
        return;
    }
    if (m_state.tracks.size() >= kMostTracks) {
        command.Fail(kSenseIllegalRequest, 0x72, 0x05);  // no more track reservations allowed
        return;
    }
    open.reserved = size;
    Track next;
    next.session = open.session;
    next.start = next.next = open.start + size;
    m_state.tracks.push_back(next);
}

void CEmulatedRecorderUnit::RepairTrack(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    uint32_t number = command.cdb[5];
    if (Overwritable() || number < 1 || number > m_state.tracks.size()) {
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);  // no such track
        return;
    }
    // Only a track still open for writing (with data in it) can be
    // repaired; its next writable address is kept where the data ends.
    const Track& track = m_state.tracks[number - 1];
    if (track.closed || track.next == track.start)
        command.Fail(kSenseIllegalRequest, 0x2C, 0x00);
}

void CEmulatedRecorderUnit::ReadFormatCapacities(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    std::vector<unsigned char> answer(4);
    auto add = [&answer](uint32_t blocks, unsigned char typeByte, uint32_t parameter) {
        unsigned char d[8];
        PutBigEndian(d, blocks, 4);
        d[4] = typeByte;
        PutBigEndian(d + 5, parameter, 3);
        answer.insert(answer.end(), d, d + 8);
    };
    // The current capacity: 1 unformatted, 2 formatted (write-once media
    // count as formatted to their whole capacity).
    bool unformatted = !Overwritable() && (m_medium->overwritable || m_medium->erasable);
    add(m_capacity, unformatted ? 1 : 2, kSector);
    if (m_medium->bookType == 9 && m_medium->dvd) {
        add(m_capacity, 0x26 << 2, 0);  // DVD+RW full format
    } else if (m_medium->overwritable) {
        add(m_capacity, 0x10 << 2, 16);  // DVD-RW full format, 16-sector blocks
        add(m_capacity, 0x15 << 2, 16);  // DVD-RW quick format
        if (m_state.formatted)
            add(m_capacity, 0x13 << 2, 16);  // grow the session
    }
    answer[3] = (unsigned char)(answer.size() - 4);
    Reply(command, answer.data(), (uint32_t)answer.size(), (uint32_t)GetBigEndian(command.cdb + 7, 2));
}

void CEmulatedRecorderUnit::StartStop(CEmulatedCommand& command)
{
    if (!(command.cdb[4] & 0x02))
        return;
    if (command.cdb[4] & 0x01) {
        m_state.loaded = true;
        return;
    }
    if (m_state.prevent) {
        command.Fail(kSenseIllegalRequest, 0x53, 0x02);  // medium removal prevented
        return;
    }
    m_state.loaded = false;
}

}  // namespace

CEmulatedUnit* CreateEmulatedRecorderUnit(const CEmulatedUnitConfig& config)
{
    return new CEmulatedRecorderUnit(config);
}
