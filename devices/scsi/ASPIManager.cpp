/*
 * Builds the list of SCSI units by probing addresses, and sends generic commands to the current
 * one. Except for the time-out pair, a command has BuildSRB reset and address m_request, adds its
 * direction and CDB bytes, and sends it with ExecuteSRB; GetLastSense then decodes what came back.
 * Because that request is shared, each such command overwrites the status and sense data of the
 * one before. A unit must be selected first, and a rescan drops the selection.
 */
#include "devices/scsi/ASPIManager.h"

#include "devices/scsi/ScsiSense.h"
#include "foundation/FileUtils.h"

#include <cstring>

namespace {

constexpr unsigned kReadyPollMs = 200;
constexpr uint8_t kAscMediumNotPresent = 0x3A;
constexpr uint8_t kAscPowerOnOrReset = 0x29;

}  // namespace

CASPIManager::CASPIManager() = default;

CASPIManager::~CASPIManager()
{
    m_currentUnit = nullptr;
    m_units.RemoveAll(1);
}

int CASPIManager::ScanUnits()
{
    // Must run first: the probes below look up the device table it rebuilds. The result packs
    // status and count: 0x0108 is status 1 with 8 adapters, while 0xE400 gives status 0xE4 and
    // ends the scan.
    int info = GetSupportInfo();
    m_units.RemoveAll(1);
    m_currentUnit = nullptr;
    if (((info >> 8) & 0xFF) != SS_COMP)
        return -1;
    int adapters = info & 0xFF;
    for (int adapter = 0; adapter < adapters; adapter++) {
        SRB inquiry;
        inquiry.command = SC_HA_INQUIRY;
        inquiry.adapter = (uint8_t)adapter;
        if (SendSRB(&inquiry) != SS_COMP)
            continue;
        KString busName(inquiry.adapterId);
        // The table holds 7 targets and 7 LUNs, so index 7 is answered with SS_NO_DEVICE before
        // any node is opened, as is an empty entry.
        for (int target = 0; target < 8; target++)
            for (int lun = 0; lun < 8; lun++) {
                CUnit* unit = new CUnit;
                unit->adapter = (uint8_t)adapter;
                unit->target = (uint8_t)target;
                unit->lun = (uint8_t)lun;
                // GetInquiryText takes its address from the current unit, so the candidate is made
                // current before it is known to exist. It is reset after each probe so that it
                // cannot point to a deleted unit.
                m_currentUnit = unit;
                SRB typeRequest;
                typeRequest.command = SC_GET_DEV_TYPE;
                typeRequest.adapter = unit->adapter;
                typeRequest.target = unit->target;
                typeRequest.lun = unit->lun;
                if (SendSRB(&typeRequest) == SS_COMP && GetInquiryText(&unit->name)) {
                    unit->deviceType = typeRequest.deviceType;
                    unit->busName = busName;
                    m_units.Add(unit);
                } else {
                    delete unit;
                }
                m_currentUnit = nullptr;
            }
    }
    return adapters;
}

CASPIManager::CUnit* CASPIManager::SelectUnit(CUnit* wanted)
{
    // The member itself is the loop cursor: a failed search runs it to null and so loses the
    // earlier selection. The argument is only compared, not dereferenced.
    for (m_currentUnit = m_units.GetFirst(); m_currentUnit; m_currentUnit = m_units.GetNext())
        if (m_currentUnit == wanted)
            return m_currentUnit;
    return nullptr;
}

CASPIManager::CUnit* CASPIManager::SelectUnitByName(const char* name)
{
    // When several units share a name, the first in the list wins. A null name matches nothing and
    // clears the selection.
    for (m_currentUnit = m_units.GetFirst(); m_currentUnit; m_currentUnit = m_units.GetNext())
        if (name && strcmp(m_currentUnit->name.GetText(), name) == 0)
            return m_currentUnit;
    return nullptr;
}

CASPIManager::CUnit* CASPIManager::SelectUnitByAddress(int adapter, int target, int lun)
{
    for (m_currentUnit = m_units.GetFirst(); m_currentUnit; m_currentUnit = m_units.GetNext())
        if (m_currentUnit->adapter == adapter && m_currentUnit->target == target && m_currentUnit->lun == lun)
            return m_currentUnit;
    return nullptr;
}

int CASPIManager::BuildSRB(SRB* block, int cdbLength, uint8_t opcode, void* buffer, int length, int lengthInCdb,
                           int clearBuffer)
{
    if (!m_currentUnit)
        return 0;
    *block = SRB();
    block->command = SC_EXEC_SCSI_CMD;
    block->adapter = m_currentUnit->adapter;
    block->target = m_currentUnit->target;
    block->lun = m_currentUnit->lun;
    // 14 bytes reach just past the additional sense code and qualifier at bytes 12 and 13 of
    // fixed-format sense data.
    block->senseLength = 14;
    block->cdbLength = (uint8_t)cdbLength;
    block->cdb[0] = opcode;
    if (buffer && length > 0) {
        if (clearBuffer)
            memset(buffer, 0, (size_t)length);
        block->data = buffer;
        block->dataLength = (uint32_t)length;
        // A length of 0x1234 becomes 0x12 in byte 7 and 0x34 in byte 8. The 6-byte form keeps only
        // the low byte, so its callers must stay within 255.
        if (lengthInCdb && cdbLength == 10) {
            block->cdb[7] = (uint8_t)((length >> 8) & 0xFF);
            block->cdb[8] = (uint8_t)(length & 0xFF);
        } else if (lengthInCdb && cdbLength == 6) {
            block->cdb[4] = (uint8_t)(length & 0xFF);
        }
    }
    return 1;
}

int CASPIManager::ExecuteSRB(SRB* block)
{
    return SendSRBStatus(block ? block : &m_request);
}

bool CASPIManager::GetLastSense(CScsiSense* out) const
{
    // Sees only m_request; a block of the caller's own passed to ExecuteSRB leaves this result
    // unchanged.
    return DecodeSense(m_request.sense, sizeof m_request.sense, out);
}

int CASPIManager::GetInquiryText(KString* out)
{
    out->Empty();
    unsigned char answer[36];
    if (!BuildSRB(&m_request, 6, 0x12, answer, sizeof answer, 1, 1))
        return 0;
    // Set after BuildSRB, which clears the flags; a request with data but no SRB_DIR_IN would be
    // sent as a transfer to the device.
    m_request.flags = SRB_DIR_IN;
    if (ExecuteSRB() != SS_COMP)
        return 0;
    out->AssignBytes(28, answer + 8);
    return 1;
}

int CASPIManager::TestUnitReady()
{
    if (!BuildSRB(&m_request, 6, 0x00, nullptr, 0, 0, 0))
        return 0;
    int status = ExecuteSRB();
    CScsiSense sense;
    GetLastSense(&sense);
    // Good status without a sense key is folded into the recovered-error case. A failed command
    // without sense data keeps key 0 and counts as not ready.
    int key = sense.present ? sense.key : 0;
    if (status == SS_COMP && key == 0)
        key = kSenseRecoveredError;
    if (key == kSenseRecoveredError)
        return 1;
    return key == kSenseUnitAttention && sense.asc == kAscPowerOnOrReset;
}

int CASPIManager::RezeroUnit()
{
    if (!BuildSRB(&m_request, 6, 0x01, nullptr, 0, 0, 0))
        return 0;
    return ExecuteSRB() == SS_COMP;
}

int CASPIManager::StartStopUnit(uint8_t byte4)
{
    if (!BuildSRB(&m_request, 6, 0x1B, nullptr, 0, 0, 0))
        return 0;
    m_request.cdb[4] = byte4;
    return ExecuteSRB() == SS_COMP;
}

int CASPIManager::ModeSense6(uint8_t page, void* buffer, int length)
{
    // At least 9 bytes, because reply byte 8 is read below; at most 255, because the CDB has one
    // byte for the length.
    if (length < 9 || length > 255 || !BuildSRB(&m_request, 6, 0x1A, buffer, length, 1, 1))
        return 0;
    m_request.flags = SRB_DIR_IN;
    m_request.cdb[2] = page;
    return ExecuteSRB() == SS_COMP && (((unsigned char*)buffer)[8] & 0x3F) == page;
}

int CASPIManager::ModeSense10(uint8_t page, void* buffer, int length)
{
    if (length < 9 || length > 0xFFFF || !BuildSRB(&m_request, 10, 0x5A, buffer, length, 1, 1))
        return 0;
    m_request.flags = SRB_DIR_IN;
    m_request.cdb[2] = page;
    // The mask drops the top two bits of the reply byte, so a page argument above 0x3F can never
    // match.
    return ExecuteSRB() == SS_COMP && (((unsigned char*)buffer)[8] & 0x3F) == page;
}

int CASPIManager::GetTimeout()
{
    if (!m_currentUnit)
        return -1;
    SRB request;
    request.command = SC_GETSET_TIMEOUTS;
    request.adapter = m_currentUnit->adapter;
    request.target = m_currentUnit->target;
    request.lun = m_currentUnit->lun;
    request.flags = SRB_DIR_IN;
    // SendSRB has no case for this command and answers SS_INVALID_CMD, hence the -1.
    if (SendSRB(&request) != SS_COMP)
        return -1;
    return (int)(request.timeout / 2);
}

int CASPIManager::SetTimeout(unsigned seconds)
{
    if (!m_currentUnit)
        return 0;
    SRB request;
    request.command = SC_GETSET_TIMEOUTS;
    request.adapter = m_currentUnit->adapter;
    request.target = m_currentUnit->target;
    request.lun = m_currentUnit->lun;
    request.flags = SRB_DIR_OUT;
    // Doubled in 64 bits so that a large argument cannot wrap before the cap of 108000
    // half-seconds, which is 15 hours.
    uint64_t halfSeconds = (uint64_t)seconds * 2;
    request.timeout = (uint32_t)(halfSeconds < 108000 ? halfSeconds : 108000);
    return SendSRB(&request) == SS_COMP;
}

int CASPIManager::WaitUntilReady(unsigned ms)
{
    if (!m_currentUnit)
        return 0;
    // Counts polls, not elapsed time: 1000 ms gives 5, and anything below 200 gives none and goes
    // straight to the message.
    unsigned tries = ms / kReadyPollMs;
    for (unsigned i = 0; i < tries; i++) {
        if (TestUnitReady())
            return 1;
        CScsiSense sense;
        if (GetLastSense(&sense) && sense.key == kSenseNotReady && sense.asc == kAscMediumNotPresent)
            return 0;
        SleepMs(kReadyPollMs);
    }
    KString line;
    line.Format("The SCSI unit did not become ready within %u ms.", ms);
    m_messages.Add(line.GetText());
    return 1;
}

int CASPIManager::GetErrorCode()
{
    CScsiSense sense;
    if (GetLastSense(&sense) && sense.key == kSenseNotReady && sense.flags == 0 && sense.asc == kAscMediumNotPresent) {
        SetErrno(17);
        return 17;
    }
    return 14;
}
