// The SCSI pass-through: one request-block interface (SRB) to the SCSI units
// of the machine. A device scan opens the device nodes, asks each for its
// SCSI address and keeps a table of units by adapter, target and LUN; an
// execute request runs as one pass-through call on a cached descriptor of
// the unit's node. Every SCSI command of the program passes through
// CASPIAPI::SendSRB. The system calls go through CScsiSystem, so the same
// code runs on the emulated bus.
//
// One object serves one caller at a time (no locking); each user constructs
// its own.
#pragma once

#include "devices/scsi/ScsiSystem.h"

#include <cstdint>

class KStringArray;

// Command types of a request block.
enum {
    SC_HA_INQUIRY = 0,
    SC_GET_DEV_TYPE = 1,
    SC_EXEC_SCSI_CMD = 2,
    SC_GETSET_TIMEOUTS = 8,
};

// Status bytes.
enum {
    SS_PENDING = 0x00,
    SS_COMP = 0x01,
    SS_ERR = 0x04,
    SS_INVALID_CMD = 0x80,
    SS_INVALID_HA = 0x81,
    SS_NO_DEVICE = 0x82,
    SS_BUFFER_TOO_BIG = 0xE6,
    SS_NO_TABLE = 0xE4,
};

// Request flags.
enum { SRB_DIR_IN = 0x08, SRB_DIR_OUT = 0x10 };

// One request. The head is common to all types; the other fields belong to
// the type that names them. Sense areas are 16 bytes.
struct SRB {
    // common head
    uint8_t command = 0;
    uint8_t status = 0;
    uint8_t adapter = 0;
    uint8_t flags = 0;
    // execute, device type, time-out
    uint8_t target = 0;
    uint8_t lun = 0;
    // execute
    uint32_t dataLength = 0;
    void* data = nullptr;
    uint8_t senseLength = 0;
    uint8_t cdbLength = 0;
    uint8_t hostStatus = 0;    // output
    uint8_t targetStatus = 0;  // output
    uint8_t cdb[16] = {};
    uint8_t sense[16] = {};
    // host-adapter inquiry (outputs)
    uint8_t adapterCount = 0;
    uint8_t adapterScsiId = 0;
    char managerId[16] = {};
    char adapterId[16] = {};
    uint8_t adapterUnique[16] = {};
    // get device type (output)
    uint8_t deviceType = 0;
    // time-out, in half-seconds
    uint32_t timeout = 0;
};

class CASPIAPI {
public:
    // Adapters, targets and LUNs the table holds.
    static constexpr int kAdapters = 8;
    static constexpr int kTargets = 7;
    static constexpr int kLuns = 7;
    // Capacity of a table path, its NUL included.
    static constexpr int kPathSize = 68;

    CASPIAPI();
    virtual ~CASPIAPI();
    CASPIAPI(const CASPIAPI&) = delete;
    CASPIAPI& operator=(const CASPIAPI&) = delete;

    // The device scan: the table is rebuilt from the nodes that answer.
    // 0x0108 (status 1, 8 adapters), or 0xE400 without a table.
    int GetSupportInfo();
    // Carries out one request; its status byte (also stored in it).
    int SendSRB(SRB* request);
    int SendSRBStatus(SRB* request) { return (int)(unsigned char)SendSRB(request); }
    // The largest data transfer of one request, in bytes.
    static int GetMaxTransferLength() { return 0x10000; }

    // For tests: the system calls this object goes through.
    CScsiSystem* GetScsiSystem() { return m_system; }

private:
    struct ScsiDeviceEntry {
        char path[kPathSize];
        int32_t readWrite;
    };
    struct DeviceTable {
        ScsiDeviceEntry entries[kAdapters][kTargets][kLuns];
        int32_t adapterUnitCount[kAdapters];
        int32_t adapterCount;
        int32_t cachedDescriptor;
        const char* cachedPath;
    };

    int AddDeviceToTable(const char* path, int readWrite);
    bool ReadNodeAddress(int fd, int* adapter, int* target, int* lun);
    ScsiDeviceEntry* FindFreeEntry(int* adapter);
    void CloseCachedDescriptor();
    void HostAdapterInquiry(SRB* request);
    void GetDeviceType(SRB* request);
    void ExecuteRequest(SRB* request);
    void ExecuteSCSICommand(SRB* request, int fd, uint32_t timeoutMs);

    CScsiSystem* m_system;
    DeviceTable* m_table;
};

// The time-out of one command, by its operation code: hours for erasing,
// formatting and blanking, which take as long as the medium is large;
// minutes for everything else.
uint32_t GetCommandTimeoutMs(uint8_t opcode);

// Appends the description of a request to lines: status bytes, the CDB, the
// sense area and, when the condition is a known one, its text.
void LogFailedSRB(const SRB* request, KStringArray* lines);
