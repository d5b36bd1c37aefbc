#include "devices/scsi/ASPIAPI.h"

#include "devices/scsi/ScsiSense.h"
#include "foundation/FileUtils.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Re-runs of a command that the unit answered with "not ready" or a unit
// attention, and the pause between them (on the program's monotonic clock,
// so tests do not wait for it).
constexpr int kMaxRetries = 50;
constexpr unsigned kRetryPauseMs = 20;

// Transfers above this size that the driver refuses for lack of memory are
// reported as "buffer too big", so callers split them.
constexpr uint32_t kSplitHintLength = 0x8000;

constexpr uint8_t kScsiStatusCheckCondition = 0x02;
constexpr uint16_t kDriverSense = 0x08;

// Tape commands that may already have moved the medium when a unit
// attention is reported: running them again could skip or repeat data.
bool MayHaveMovedMedium(uint8_t opcode)
{
    return opcode == 0x08 || opcode == 0x0A || opcode == 0x10 || opcode == 0x11;
}

enum class Outcome { kDone, kRetry, kFailed };

// What a request that the driver delivered came to. A CHECK CONDITION is a
// failure whatever its sense format, except a recovered error, which is a
// success that must not be repeated; "not ready" and unit attentions may be
// tried again.
Outcome Classify(const ScsiIoRequest& io, const unsigned char* sense, uint8_t opcode)
{
    if (io.hostStatus != 0 || (io.driverStatus & 0x07) != 0)
        return Outcome::kFailed;
    bool check = (io.status & 0x7E) == kScsiStatusCheckCondition || (io.driverStatus & kDriverSense) != 0;
    if ((io.status & 0x7E) != 0 && !check)
        return Outcome::kFailed;  // busy, reservation conflict and the like
    if (!check)
        return Outcome::kDone;
    CScsiSense decoded;
    // Older drivers leave the written length at 0; the area was zeroed
    // before the call, so reading all of it finds nothing stale.
    int senseLength = io.senseWritten ? io.senseWritten : io.senseCapacity;
    if (!DecodeSense(sense, senseLength, &decoded) || decoded.deferred)
        return Outcome::kFailed;
    if (decoded.key == kSenseRecoveredError && decoded.flags == 0)
        return Outcome::kDone;
    if (decoded.flags != 0)
        return Outcome::kFailed;
    if (decoded.key == kSenseNotReady)
        return Outcome::kRetry;
    if (decoded.key == kSenseUnitAttention && !MayHaveMovedMedium(opcode))
        return Outcome::kRetry;
    return Outcome::kFailed;
}

}  // namespace

uint32_t GetCommandTimeoutMs(uint8_t opcode)
{
    switch (opcode) {
    case 0x04:  // FORMAT (UNIT / MEDIUM)
    case 0x19:  // ERASE
    case 0xA1:  // BLANK
        return 4u * 3600u * 1000u;
    case 0x01:  // REWIND
    case 0x10:  // WRITE FILEMARKS
    case 0x11:  // SPACE
    case 0x1B:  // LOAD/UNLOAD, START STOP UNIT
    case 0x35:  // SYNCHRONIZE CACHE
    case 0x5B:  // CLOSE TRACK/SESSION
        return 30u * 60u * 1000u;
    default:
        return 5u * 60u * 1000u;
    }
}

CASPIAPI::CASPIAPI() : m_system(CreateScsiSystem()), m_table(new (std::nothrow) DeviceTable)
{
    if (m_table) {
        memset(m_table, 0, sizeof *m_table);
        m_table->cachedDescriptor = -1;
    }
}

CASPIAPI::~CASPIAPI()
{
    if (m_table)
        CloseCachedDescriptor();
    delete m_table;
    delete m_system;
}

void CASPIAPI::CloseCachedDescriptor()
{
    if (m_table->cachedDescriptor != -1)
        m_system->Close(m_table->cachedDescriptor);
    m_table->cachedDescriptor = -1;
    m_table->cachedPath = nullptr;
}

int CASPIAPI::GetSupportInfo()
{
    if (!m_table)
        return SS_NO_TABLE << 8;
    // The cached descriptor belongs to the old table: close it before the
    // table is wiped, or it leaks.
    CloseCachedDescriptor();
    memset(m_table, 0, sizeof *m_table);
    m_table->cachedDescriptor = -1;
    char path[32];
    for (int i = 0; i < 32; i++) {
        snprintf(path, sizeof path, "/dev/sg%d", i);
        AddDeviceToTable(path, 1);
    }
    for (char c = 'a'; c <= 'z'; c++) {
        snprintf(path, sizeof path, "/dev/sg%c", c);
        AddDeviceToTable(path, 1);
    }
    for (char c = 'a'; c <= 'z'; c++) {
        snprintf(path, sizeof path, "/dev/hd%c", c);
        AddDeviceToTable(path, 0);
    }
    m_table->adapterCount = kAdapters;
    return (SS_COMP << 8) | kAdapters;
}

bool CASPIAPI::ReadNodeAddress(int fd, int* adapter, int* target, int* lun)
{
    if (m_system->GetScsiId(fd, adapter, target, lun) == 0)
        return true;
    uint32_t word = 0;
    if (m_system->GetIdLun(fd, &word) != 0)
        return false;
    *adapter = (int)((word >> 24) & 0xFF);
    *lun = (int)((word >> 8) & 0xFF);
    *target = (int)(word & 0xFF);
    return true;
}

CASPIAPI::ScsiDeviceEntry* CASPIAPI::FindFreeEntry(int* adapter)
{
    for (int a = kAdapters - 1; a >= 0; a--)
        for (int t = 0; t < kTargets; t++)
            for (int l = 0; l < kLuns; l++)
                if (!m_table->entries[a][t][l].path[0]) {
                    *adapter = a;
                    return &m_table->entries[a][t][l];
                }
    return nullptr;
}

int CASPIAPI::AddDeviceToTable(const char* path, int readWrite)
{
    // The table keeps bounded copies: a longer path is not a node of ours.
    if (strlen(path) >= (size_t)kPathSize)
        return 0;
    int fd = m_system->Open(path, readWrite != 0);
    if (fd < 0)
        return 0;
    if (readWrite)
        m_system->DrainPendingReplies(fd);
    int adapter = 0, target = 0, lun = 0;
    bool known = ReadNodeAddress(fd, &adapter, &target, &lun);
    m_system->Close(fd);
    if (!known || adapter < 0 || adapter >= kAdapters || target < 0 || target >= kTargets || lun < 0 ||
        lun >= kLuns)
        return 0;
    ScsiDeviceEntry* entry = &m_table->entries[adapter][target][lun];
    // The same unit is often reachable under a numbered and a lettered node
    // name: the second one goes to the first free entry from the top.
    if (entry->path[0] && !(entry = FindFreeEntry(&adapter)))
        return 0;
    memcpy(entry->path, path, strlen(path) + 1);
    entry->readWrite = readWrite;
    m_table->adapterUnitCount[adapter]++;
    return 1;
}

int CASPIAPI::SendSRB(SRB* request)
{
    request->status = SS_ERR;
    if (!m_table)
        return SS_ERR;
    switch (request->command) {
    case SC_HA_INQUIRY:
        HostAdapterInquiry(request);
        break;
    case SC_GET_DEV_TYPE:
        GetDeviceType(request);
        break;
    case SC_EXEC_SCSI_CMD:
        ExecuteRequest(request);
        break;
    default:
        request->status = SS_INVALID_CMD;
        break;
    }
    return request->status;
}

void CASPIAPI::HostAdapterInquiry(SRB* request)
{
    if (request->adapter >= kAdapters) {
        request->status = SS_INVALID_HA;
        return;
    }
    request->adapterCount = 1;
    snprintf(request->managerId, sizeof request->managerId, "%s", "SCSI HA");
    snprintf(request->adapterId, sizeof request->adapterId, "Bus %u", (unsigned)request->adapter);
    request->adapterUnique[0] = 0;
    request->status = SS_COMP;
}

void CASPIAPI::GetDeviceType(SRB* request)
{
    unsigned char answer[36];
    memset(answer, 0, sizeof answer);
    SRB inquiry;
    inquiry.command = SC_EXEC_SCSI_CMD;
    inquiry.adapter = request->adapter;
    inquiry.target = request->target;
    inquiry.lun = request->lun;
    inquiry.flags = SRB_DIR_IN;
    inquiry.dataLength = sizeof answer;
    inquiry.data = answer;
    inquiry.senseLength = 14;
    inquiry.cdbLength = 6;
    inquiry.cdb[0] = 0x12;
    inquiry.cdb[4] = sizeof answer;
    request->status = (uint8_t)SendSRB(&inquiry);
    if (request->status == SS_COMP)
        request->deviceType = answer[0] & 0x1F;
}

void CASPIAPI::ExecuteRequest(SRB* request)
{
    if (request->adapter >= kAdapters || request->target >= kTargets || request->lun >= kLuns) {
        request->status = SS_NO_DEVICE;
        return;
    }
    ScsiDeviceEntry* entry = &m_table->entries[request->adapter][request->target][request->lun];
    if (!entry->path[0]) {
        request->status = SS_NO_DEVICE;
        return;
    }
    if (!m_table->cachedPath || strcmp(m_table->cachedPath, entry->path) != 0) {
        CloseCachedDescriptor();
        int fd = m_system->Open(entry->path, entry->readWrite != 0);
        if (fd < 0) {
            request->status = SS_ERR;
            return;
        }
        m_table->cachedDescriptor = fd;
        m_table->cachedPath = entry->path;
    }
    ExecuteSCSICommand(request, m_table->cachedDescriptor, GetCommandTimeoutMs(request->cdb[0]));
}

void CASPIAPI::ExecuteSCSICommand(SRB* request, int fd, uint32_t timeoutMs)
{
    ScsiIoRequest io;
    io.direction = (request->flags & SRB_DIR_IN) ? ScsiIoRequest::kFromDevice
                   : request->dataLength ? ScsiIoRequest::kToDevice
                                         : ScsiIoRequest::kNone;
    io.cdb = request->cdb;
    io.cdbLength = request->cdbLength > 16 ? 16 : request->cdbLength;
    io.sense = request->sense;
    io.senseCapacity = request->senseLength > 16 ? 16 : request->senseLength;
    io.data = request->data;
    io.dataLength = request->dataLength;
    io.timeoutMs = timeoutMs;

    int reserved = 0;
    if (m_system->GetReservedSize(fd, &reserved) == 0 && (int64_t)reserved <= (int64_t)request->dataLength)
        m_system->SetReservedSize(fd, (int)(request->dataLength + 1000));

    for (int attempt = 0;; attempt++) {
        memset(request->sense, 0, io.senseCapacity);
        io.status = 0;
        io.hostStatus = 0;
        io.driverStatus = 0;
        io.senseWritten = 0;
        errno = 0;
        if (m_system->Io(fd, &io) != 0) {
            request->status = (errno == ENOMEM && request->dataLength > kSplitHintLength) ? SS_BUFFER_TOO_BIG : SS_ERR;
            break;
        }
        Outcome outcome = Classify(io, request->sense, request->cdb[0]);
        if (outcome == Outcome::kRetry && attempt < kMaxRetries) {
            SleepMs(kRetryPauseMs);
            continue;
        }
        request->status = outcome == Outcome::kDone ? SS_COMP : SS_ERR;
        break;
    }
    request->targetStatus = io.status;
    request->hostStatus = (uint8_t)(io.hostStatus & 0xFF);
}

void LogFailedSRB(const SRB* request, KStringArray* lines)
{
    KString line;
    line.Format("Status - %02x, HaStat - %02x, TargStat - %02x, CDBLen - %02x", (unsigned)request->status,
                (unsigned)request->hostStatus, (unsigned)request->targetStatus, (unsigned)request->cdbLength);
    lines->Add(line.GetText());
    const uint8_t* c = request->cdb;
    line.Format("CDBBytes - %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x", c[0],
                c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
    lines->Add(line.GetText());
    const uint8_t* s = request->sense;
    line.Format("SenseArea - %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x", s[0],
                s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
    lines->Add(line.GetText());
    CScsiSense decoded;
    const char* text = nullptr;
    if (DecodeSense(s, 16, &decoded))
        text = decoded.descriptorFormat
                   ? FindSenseText((unsigned char)(decoded.key | decoded.flags), decoded.asc, decoded.ascq)
                   : FindSenseText(s[2], s[12], s[13]);
    if (text) {
        line.Format("Sense error: %s", text);
        lines->Add(line.GetText());
    }
}
