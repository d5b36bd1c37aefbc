// The emulated tape drive: the stream commands this program sends, on a
// medium of fixed 512-byte blocks and filemarks kept in two files beside the
// "units" file:
//   "<a>.<t>.<l>.tape"       the state: loaded, position, block count and
//                            the positions of the filemarks (text)
//   "<a>.<t>.<l>.tape-data"  the data blocks, one after another
// Positions count blocks and filemarks alike (a filemark takes one); the
// end of data is the position after the last one. The capacity (the
// argument after "tape", 32 MiB when missing) is in bytes and holds that
// many 512-byte positions; writes in its last sixteenth (at most 1 MiB)
// report early warning, and nothing is written beyond it.
// With "cartridges=<n>" on the "units" line the drive is an autoloader
// with n cartridges in sequential mode: once a write has reported the end
// of the medium (early warning or overflow), the next LOAD puts that
// cartridge back and takes the next one, if there is one. Otherwise a LOAD
// keeps the cartridge that is in the drive, whether it is full or not, so
// an operator who puts an earlier cartridge back (by writing its number
// into "<a>.<t>.<l>.slot", which holds the number of the cartridge in the
// drive) gets that cartridge read. Cartridge k > 0 keeps its files as
// "<a>.<t>.<l>.tape<k>" and "<a>.<t>.<l>.tape<k>-data".
// Options on the "units" line or in the ".faults" file:
//   nomedium           no cartridge in the drive
//   writeprotect       the cartridge refuses writes
//   mediumerror=<p>    reading or writing the position p fails
#include "devices/scsi/EmulatedUnit.h"

#include "devices/scsi/ScsiSense.h"
#include "foundation/ByteOrder.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

constexpr uint32_t kBlock = 512;
constexpr int64_t kDefaultCapacity = 32LL * 1024 * 1024;
constexpr int64_t kMaxEarlyWarningBlocks = 2048;

// The medium and drive state of one command's run.
struct TapeState {
    bool loaded = true;
    int64_t position = 0;
    int64_t blocks = 0;                // data blocks on the medium
    std::vector<int64_t> filemarks;    // positions, ascending
    // A write reported the end of the medium since the cartridge was
    // loaded: the autoloader changes it at the next LOAD.
    bool changePending = false;

    int64_t EndOfData() const { return blocks + (int64_t)filemarks.size(); }
    bool IsFilemark(int64_t at) const { return std::binary_search(filemarks.begin(), filemarks.end(), at); }
    // Filemarks before the position.
    int64_t FilemarksBefore(int64_t at) const
    {
        return std::lower_bound(filemarks.begin(), filemarks.end(), at) - filemarks.begin();
    }
    // The index of the data block at a position that holds one.
    int64_t BlockIndex(int64_t at) const { return at - FilemarksBefore(at); }
    // The first filemark at or after the position, or the end of data.
    int64_t NextFilemarkOrEnd(int64_t at) const
    {
        auto found = std::lower_bound(filemarks.begin(), filemarks.end(), at);
        return found == filemarks.end() ? EndOfData() : *found;
    }
};

class CEmulatedTapeUnit : public CEmulatedUnit {
public:
    explicit CEmulatedTapeUnit(const CEmulatedUnitConfig& config) : m_config(config)
    {
        int64_t capacity = kDefaultCapacity;
        long long value = 0;
        if (!config.arguments.empty() && sscanf(config.arguments[0].c_str(), "%lld", &value) == 1 && value > 0)
            capacity = value;
        m_capacityBlocks = std::max<int64_t>(capacity / kBlock, 2);
        m_earlyWarning = m_capacityBlocks - std::clamp<int64_t>(m_capacityBlocks / 16, 1, kMaxEarlyWarningBlocks);
    }

    int GetDeviceType() const override { return 1; }

    std::string GetInquiryName() const override { return EmulatedInquiryName("TAPE", m_config, "1.00"); }

    void Execute(CEmulatedCommand& command) override
    {
        LoadState();
        Dispatch(command);
        SaveState();
    }

private:
    std::string CartridgeSuffix() const { return m_cartridge ? std::to_string(m_cartridge) : std::string(); }
    std::string StatePath() const { return m_config.baseName + ".tape" + CartridgeSuffix(); }
    std::string DataPath() const { return m_config.baseName + ".tape" + CartridgeSuffix() + "-data"; }
    std::string SlotPath() const { return m_config.baseName + ".slot"; }
    // Takes the next cartridge of an autoloader when a write filled this one.
    void ChangeFullCartridge();

    void LoadState();
    void SaveState();
    void Dispatch(CEmulatedCommand& command);
    bool CheckReady(CEmulatedCommand& command);
    bool CheckWritable(CEmulatedCommand& command);
    void TruncateAtPosition();
    void Read(CEmulatedCommand& command);
    void Write(CEmulatedCommand& command);
    void WriteFilemarks(CEmulatedCommand& command);
    void Space(CEmulatedCommand& command);
    void SpaceBlocks(CEmulatedCommand& command, int32_t count);
    void SpaceFilemarks(CEmulatedCommand& command, int32_t count);
    void LoadUnload(CEmulatedCommand& command);
    void ModeSense(CEmulatedCommand& command);
    void ModeSelect(CEmulatedCommand& command);
    void ReadBlockLimits(CEmulatedCommand& command);
    void ReportEarlyWarning(CEmulatedCommand& command);
    void Reply(CEmulatedCommand& command, const unsigned char* answer, uint32_t length, uint32_t allocation);

    CEmulatedUnitConfig m_config;
    int64_t m_capacityBlocks;
    int64_t m_earlyWarning;
    int64_t m_mediumError = -1;
    int m_cartridge = 0;
    TapeState m_state;
};

void CEmulatedTapeUnit::LoadState()
{
    m_state = TapeState();
    m_cartridge = 0;
    std::istringstream(ReadEmulationFile(SlotPath())) >> m_cartridge;
    m_cartridge = std::clamp<int>(m_cartridge, 0, 1000);
    std::istringstream in(ReadEmulationFile(StatePath()));
    std::string key;
    while (in >> key) {
        if (key == "loaded")
            in >> m_state.loaded;
        else if (key == "position")
            in >> m_state.position;
        else if (key == "blocks")
            in >> m_state.blocks;
        else if (key == "changepending")
            in >> m_state.changePending;
        else if (key == "filemarks") {
            int64_t count = 0, at = 0;
            in >> count;
            for (int64_t i = 0; i < count && in >> at; i++)
                m_state.filemarks.push_back(at);
        }
    }
    std::sort(m_state.filemarks.begin(), m_state.filemarks.end());
    m_state.position = std::clamp<int64_t>(m_state.position, 0, m_state.EndOfData());
}

void CEmulatedTapeUnit::SaveState()
{
    std::ostringstream out;
    out << "loaded " << (m_state.loaded ? 1 : 0) << "\nposition " << m_state.position << "\nblocks "
        << m_state.blocks << "\nfilemarks " << m_state.filemarks.size();
    for (int64_t at : m_state.filemarks)
        out << " " << at;
    out << "\n";
    if (m_state.changePending)
        out << "changepending 1\n";
    WriteEmulationFile(StatePath(), out.str());
}

void CEmulatedTapeUnit::Dispatch(CEmulatedCommand& command)
{
    m_mediumError = GetEmulatedFault(m_config, command, "mediumerror", -1);
    switch (command.cdb[0]) {
    case 0x00:  // TEST UNIT READY
        CheckReady(command);
        break;
    case 0x01:  // REWIND
        if (CheckReady(command))
            m_state.position = 0;
        break;
    case 0x03: {  // REQUEST SENSE: nothing is pending between commands
        unsigned char sense[18];
        BuildFixedSense(sense, kSenseNoSense, 0, 0, 0, false, 0);
        Reply(command, sense, sizeof sense, command.cdb[4]);
        break;
    }
    case 0x04:  // FORMAT MEDIUM: formats 0 to 2 exist
        if ((command.cdb[2] & 0x0F) > 2)
            command.Fail(kSenseIllegalRequest, 0x24, 0x00);
        else if (CheckReady(command) && CheckWritable(command)) {
            m_state.position = 0;
            TruncateAtPosition();
        }
        break;
    case 0x05:
        ReadBlockLimits(command);
        break;
    case 0x08:
        Read(command);
        break;
    case 0x0A:
        Write(command);
        break;
    case 0x10:
        WriteFilemarks(command);
        break;
    case 0x11:
        Space(command);
        break;
    case 0x15:
        ModeSelect(command);
        break;
    case 0x19:  // ERASE: everything from the position on
        if (CheckReady(command) && CheckWritable(command))
            TruncateAtPosition();
        break;
    case 0x1A:
        ModeSense(command);
        break;
    case 0x1B:
        LoadUnload(command);
        break;
    default:
        command.Fail(kSenseIllegalRequest, 0x20, 0x00);
        break;
    }
}

bool CEmulatedTapeUnit::CheckReady(CEmulatedCommand& command)
{
    if (GetEmulatedFault(m_config, command, "nomedium", 0))
        command.Fail(kSenseNotReady, 0x3A, 0x00);
    else if (!m_state.loaded)
        command.Fail(kSenseNotReady, 0x04, 0x02);
    return !command.check;
}

bool CEmulatedTapeUnit::CheckWritable(CEmulatedCommand& command)
{
    if (GetEmulatedFault(m_config, command, "writeprotect", 0))
        command.Fail(kSenseDataProtect, 0x27, 0x00);
    return !command.check;
}

// Writing anywhere ends the recorded data there, as on a real tape.
void CEmulatedTapeUnit::TruncateAtPosition()
{
    int64_t at = m_state.position;
    int64_t keptMarks = m_state.FilemarksBefore(at);
    m_state.filemarks.resize((size_t)keptMarks);
    m_state.blocks = at - keptMarks;
    CFd fd(open(DataPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.IsOpen() && ftruncate(fd.Get(), m_state.blocks * kBlock) != 0) {
        // the next write reports the failure
    }
}

void CEmulatedTapeUnit::Reply(CEmulatedCommand& command, const unsigned char* answer, uint32_t length,
                              uint32_t allocation)
{
    uint32_t n = std::min({length, allocation, command.dataLength});
    if (n)
        memcpy(command.data, answer, n);
    command.transferred = n;
}

// Count of fixed blocks in a READ(6)/WRITE(6), or -1 (with the failure set)
// when the CDB or the buffer does not fit this drive.
int64_t FixedBlockCount(CEmulatedCommand& command)
{
    if ((command.cdb[1] & 0x01) == 0) {
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);  // variable blocks are not supported
        return -1;
    }
    int64_t count = GetBigEndian(command.cdb + 2, 3);
    if ((uint64_t)count * kBlock > command.dataLength) {
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);
        return -1;
    }
    return count;
}

void CEmulatedTapeUnit::Read(CEmulatedCommand& command)
{
    int64_t count = FixedBlockCount(command);
    if (count < 0 || !CheckReady(command))
        return;
    CFd fd(open(DataPath().c_str(), O_RDONLY | O_CLOEXEC));
    int64_t done = 0;
    while (done < count) {
        int64_t at = m_state.position;
        if (at >= m_state.EndOfData()) {
            command.FailWithInfo(kSenseBlankCheck, 0, 0x00, 0x05, (uint32_t)(count - done));
            break;
        }
        if (m_state.IsFilemark(at)) {
            m_state.position++;
            command.FailWithInfo(kSenseNoSense, kSenseFilemark, 0x00, 0x01, (uint32_t)(count - done));
            break;
        }
        if (at == m_mediumError) {
            command.FailWithInfo(kSenseMediumError, 0, 0x11, 0x00, (uint32_t)(count - done));
            break;
        }
        int64_t run = std::min(count - done, m_state.NextFilemarkOrEnd(at) - at);
        if (m_mediumError > at && m_mediumError < at + run)
            run = m_mediumError - at;
        int64_t got = !fd.IsOpen() ? -1
                                   : PReadFully(fd.Get(), command.data + done * kBlock, (uint64_t)run * kBlock,
                                                m_state.BlockIndex(at) * kBlock);
        if (got != run * (int64_t)kBlock) {
            command.FailWithInfo(kSenseMediumError, 0, 0x11, 0x00, (uint32_t)(count - done));
            break;
        }
        done += run;
        m_state.position += run;
    }
    fd.Reset();
    command.transferred = (uint32_t)(done * kBlock);
}

void CEmulatedTapeUnit::ReportEarlyWarning(CEmulatedCommand& command)
{
    if (!command.check && m_state.position >= m_earlyWarning)
        command.FailWithInfo(kSenseNoSense, kSenseEndOfMedium, 0x00, 0x02, 0);
}

void CEmulatedTapeUnit::Write(CEmulatedCommand& command)
{
    int64_t count = FixedBlockCount(command);
    if (count < 0 || !CheckReady(command) || !CheckWritable(command))
        return;
    TruncateAtPosition();
    int64_t room = std::max<int64_t>(m_capacityBlocks - m_state.position, 0);
    int64_t run = std::min(count, room);
    if (m_mediumError >= m_state.position && m_mediumError < m_state.position + run)
        run = m_mediumError - m_state.position;
    CFd fd(open(DataPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    bool written = fd.IsOpen() && PWriteFully(fd.Get(), command.data, (uint64_t)run * kBlock, m_state.blocks * kBlock);
    fd.Reset();
    if (!written)
        run = 0;
    m_state.blocks += run;
    m_state.position += run;
    command.transferred = (uint32_t)(run * kBlock);
    uint32_t residue = (uint32_t)(count - run);
    if (residue == 0) {
        ReportEarlyWarning(command);
        // Data that reached the early warning zone fills the cartridge (a
        // filemark there does not: it may close a file that fitted).
        m_state.changePending = m_state.changePending || command.check;
    } else if (m_state.position == m_mediumError || !written)
        command.FailWithInfo(kSenseMediumError, 0, 0x0C, 0x00, residue);
    else {
        command.FailWithInfo(kSenseVolumeOverflow, kSenseEndOfMedium, 0x00, 0x02, residue);
        m_state.changePending = true;
    }
}

void CEmulatedTapeUnit::WriteFilemarks(CEmulatedCommand& command)
{
    int64_t count = GetBigEndian(command.cdb + 2, 3);
    if (!CheckReady(command) || !CheckWritable(command))
        return;
    TruncateAtPosition();
    for (int64_t i = 0; i < count; i++) {
        if (m_state.position >= m_capacityBlocks) {
            command.FailWithInfo(kSenseVolumeOverflow, kSenseEndOfMedium, 0x00, 0x02, (uint32_t)(count - i));
            m_state.changePending = true;
            return;
        }
        m_state.filemarks.push_back(m_state.position++);
    }
    ReportEarlyWarning(command);
}

void CEmulatedTapeUnit::Space(CEmulatedCommand& command)
{
    if (!CheckReady(command))
        return;
    int code = command.cdb[1] & 0x07;
    // A signed 24-bit count, two's complement.
    int32_t count = (int32_t)GetBigEndian(command.cdb + 2, 3);
    if (count & 0x800000)
        count -= 0x1000000;
    if (code == 0)
        SpaceBlocks(command, count);
    else if (code == 1)
        SpaceFilemarks(command, count);
    else if (code == 3)
        m_state.position = m_state.EndOfData();
    else
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);
}

void CEmulatedTapeUnit::SpaceBlocks(CEmulatedCommand& command, int32_t count)
{
    uint32_t wanted = (uint32_t)(count < 0 ? -(int64_t)count : count);
    for (uint32_t done = 0; done < wanted; done++) {
        if (count > 0) {
            if (m_state.position >= m_state.EndOfData()) {
                command.FailWithInfo(kSenseBlankCheck, 0, 0x00, 0x05, wanted - done);
                return;
            }
            // Spacing onto a filemark stops behind it.
            if (m_state.IsFilemark(m_state.position++)) {
                command.FailWithInfo(kSenseNoSense, kSenseFilemark, 0x00, 0x01, wanted - done);
                return;
            }
        } else {
            if (m_state.position == 0) {
                command.FailWithInfo(kSenseNoSense, kSenseEndOfMedium, 0x00, 0x04, wanted - done);
                return;
            }
            // Backwards, a filemark stops the tape in front of it.
            if (m_state.IsFilemark(--m_state.position)) {
                command.FailWithInfo(kSenseNoSense, kSenseFilemark, 0x00, 0x01, wanted - done);
                return;
            }
        }
    }
}

void CEmulatedTapeUnit::SpaceFilemarks(CEmulatedCommand& command, int32_t count)
{
    uint32_t wanted = (uint32_t)(count < 0 ? -(int64_t)count : count);
    const std::vector<int64_t>& marks = m_state.filemarks;
    for (uint32_t done = 0; done < wanted; done++) {
        if (count > 0) {
            auto next = std::lower_bound(marks.begin(), marks.end(), m_state.position);
            if (next == marks.end()) {
                m_state.position = m_state.EndOfData();
                command.FailWithInfo(kSenseBlankCheck, 0, 0x00, 0x05, wanted - done);
                return;
            }
            m_state.position = *next + 1;
        } else {
            auto before = std::lower_bound(marks.begin(), marks.end(), m_state.position);
            if (before == marks.begin()) {
                m_state.position = 0;
                command.FailWithInfo(kSenseNoSense, kSenseEndOfMedium, 0x00, 0x04, wanted - done);
                return;
            }
            m_state.position = *(before - 1);  // in front of the filemark
        }
    }
}

void CEmulatedTapeUnit::LoadUnload(CEmulatedCommand& command)
{
    unsigned char how = command.cdb[4];
    if (GetEmulatedFault(m_config, command, "nomedium", 0)) {
        command.Fail(kSenseNotReady, 0x3A, 0x00);
        return;
    }
    m_state.position = 0;
    if (how & 0x01)
        ChangeFullCartridge();
    if (how & 0x01)
        m_state.loaded = true;
    else if (!(how & 0x02))
        m_state.loaded = false;  // retension alone leaves the tape loaded
}

void CEmulatedTapeUnit::ChangeFullCartridge()
{
    int64_t cartridges = GetEmulatedOption(m_config, "cartridges", 1);
    if (m_cartridge + 1 >= cartridges || !m_state.changePending)
        return;
    // The full cartridge goes back to its slot as it is, without the mark.
    m_state.changePending = false;
    SaveState();
    WriteEmulationFile(SlotPath(), std::to_string(m_cartridge + 1) + "\n");
    LoadState();
}

void CEmulatedTapeUnit::ModeSense(CEmulatedCommand& command)
{
    int page = command.cdb[2] & 0x3F;
    if (page != 0x00 && page != 0x3F) {
        command.Fail(kSenseIllegalRequest, 0x24, 0x00);
        return;
    }
    if (!CheckReady(command))
        return;
    unsigned char answer[12];
    memset(answer, 0, sizeof answer);
    answer[0] = sizeof answer - 1;
    answer[2] = 0x10;  // buffered mode
    if (GetEmulatedFault(m_config, command, "writeprotect", 0))
        answer[2] |= 0x80;
    answer[3] = 8;
    PutBigEndian(answer + 5, (uint64_t)std::max<int64_t>(m_capacityBlocks - m_state.EndOfData(), 0), 3);
    PutBigEndian(answer + 9, kBlock, 3);
    Reply(command, answer, sizeof answer, command.cdb[4]);
}

void CEmulatedTapeUnit::ModeSelect(CEmulatedCommand& command)
{
    uint32_t length = std::min<uint32_t>(command.cdb[4], command.dataLength);
    if (length >= 12 && command.data[3] >= 8) {
        uint32_t blockLength = (uint32_t)GetBigEndian(command.data + 9, 3);
        if (blockLength != 0 && blockLength != kBlock) {
            command.Fail(kSenseIllegalRequest, 0x26, 0x00);
            return;
        }
    }
    command.transferred = length;
}

void CEmulatedTapeUnit::ReadBlockLimits(CEmulatedCommand& command)
{
    unsigned char answer[6];
    memset(answer, 0, sizeof answer);
    PutBigEndian(answer + 1, 0x10000, 3);
    PutBigEndian(answer + 4, kBlock, 2);
    Reply(command, answer, sizeof answer, command.dataLength);
}

}  // namespace

CEmulatedUnit* CreateEmulatedTapeUnit(const CEmulatedUnitConfig& config)
{
    return new CEmulatedTapeUnit(config);
}
