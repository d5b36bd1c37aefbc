// The SCSI unit manager: turns the request-block interface of CASPIAPI into
// a list of SCSI units with names and device types, one current unit, and
// ready-made generic commands on that unit. The recorder and tape device
// classes derive from it and build their commands with BuildSRB.
//
// Use: construct, ScanUnits, pick a unit (SelectUnitByName from a name a
// menu or a storage definition holds), commands, destroy. One manager per
// user and thread; no locking.
#pragma once

#include "devices/scsi/ASPIAPI.h"
#include "foundation/ByteOrder.h"  // big-endian CDB and answer fields
#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

#include <cstdint>

// SCSI peripheral device types.
enum { kScsiTypeTape = 1, kScsiTypeCdDvd = 5 };

class CASPIManager : public CASPIAPI {
public:
    // One SCSI unit found by a scan.
    struct CUnit {
        uint8_t adapter = 0;
        uint8_t target = 0;
        uint8_t lun = 0;
        uint8_t deviceType = 0;
        // Bytes 8 to 35 of the INQUIRY answer (vendor, product, revision),
        // 28 characters, not trimmed.
        KString name;
        // "Bus %u" of the host-adapter inquiry.
        KString busName;
        virtual ~CUnit() = default;
    };

    CASPIManager();
    ~CASPIManager() override;

    // Rescans the units into the list; the number of adapters (8), or -1
    // when the scan cannot run (the list is then empty). No unit is current
    // afterwards.
    int ScanUnits();

    // The units of the last scan, in scan order.
    ClassLinkList2<CUnit>& GetUnits() { return m_units; }
    CUnit* GetCurrentUnit() const { return m_currentUnit; }

    // Makes the unit current; each returns it, or null (then no unit is
    // current) when none matches. SelectUnitByName compares exactly.
    CUnit* SelectUnit(CUnit* unit);
    CUnit* SelectUnitByName(const char* name);
    CUnit* SelectUnitByAddress(int adapter, int target, int lun);

    // Fills block for a command on the current unit: type execute, the
    // unit's address, sense length 14, the CDB length and opcode; with a
    // buffer its pointer and length (zeroed first when clearBuffer), and the
    // length put into the CDB when lengthInCdb (bytes 7-8 of a 10-byte CDB,
    // byte 4 of a 6-byte one). The caller adds the direction flag and more
    // CDB bytes. 1, or 0 without a current unit.
    int BuildSRB(SRB* block, int cdbLength, uint8_t opcode, void* buffer, int length, int lengthInCdb,
                 int clearBuffer);
    // Sends block (null: the manager's own request); its status byte.
    int ExecuteSRB(SRB* block = nullptr);
    // The last request, with its status and sense data, for inspection or
    // LogFailedSRB.
    SRB& GetRequest() { return m_request; }

    // Commands on the current unit: 1 on good status, else 0 (the request
    // block keeps the failed command).
    int GetInquiryText(KString* out);
    // 1 when the unit is ready: good status, a recovered error, or a unit
    // attention for a power-on or reset.
    int TestUnitReady();
    int RezeroUnit();
    int StartStopUnit(uint8_t byte4);
    // Good status and the page code found at reply byte 8.
    int ModeSense6(uint8_t page, void* buffer, int length);
    int ModeSense10(uint8_t page, void* buffer, int length);
    // The per-command time-out is not adjustable on this platform: GetTimeout
    // answers -1 and SetTimeout 0.
    int GetTimeout();
    int SetTimeout(unsigned seconds);

    // Asks TestUnitReady every 200 ms for up to ms milliseconds. 0 without a
    // current unit, or as soon as the unit reports that no medium is
    // present; otherwise 1, also when
    // the time ran out (then a line saying so is added to the messages).
    int WaitUntilReady(unsigned ms);
    // 17 (and errno 17) when the last command found no medium, else 14.
    int GetErrorCode();
    // Lines about waits that ended without an answer; cleared by the caller.
    KStringArray& GetMessages() { return m_messages; }

protected:
    // The decoded sense data of the last request.
    bool GetLastSense(struct CScsiSense* out) const;

private:
    ClassLinkList2<CUnit> m_units;
    CUnit* m_currentUnit = nullptr;
    SRB m_request;
    KStringArray m_messages;
};
