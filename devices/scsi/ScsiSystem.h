// The operating-system seam of the SCSI pass-through: the few system calls
// that reach SCSI units (opening the device nodes, asking a node for its
// SCSI address, the driver's reserved buffer size and the one pass-through
// ioctl). Everything above it (scan order, device table, retries, status
// mapping) is the same code whether the calls go to the Linux SCSI generic
// driver or to the emulated bus that the environment variable
// BACKUP_SCSI_EMULATION selects (a folder with a "units" file).
//
// One object per CASPIAPI; used by one thread at a time (the owner's).
#pragma once

#include <cstdint>

// One pass-through request, the fields of the driver's version 3 header that
// this program uses. The caller fills the inputs; the system fills the
// outputs.
struct ScsiIoRequest {
    enum Direction { kNone, kToDevice, kFromDevice };

    // inputs
    Direction direction = kNone;
    const unsigned char* cdb = nullptr;
    unsigned char cdbLength = 0;
    unsigned char* sense = nullptr;  // at least senseCapacity bytes
    unsigned char senseCapacity = 0;
    void* data = nullptr;
    uint32_t dataLength = 0;
    uint32_t timeoutMs = 0;

    // outputs
    unsigned char status = 0;          // SCSI status byte (0x02 CHECK CONDITION)
    uint16_t hostStatus = 0;           // transport result; 0 = delivered
    uint16_t driverStatus = 0;         // 0x08 = sense data came with the reply
    unsigned char senseWritten = 0;    // bytes of sense data stored
    int32_t residue = 0;               // data bytes not transferred
};

// Results: descriptors and 0 for success as the system calls give them,
// -1 with errno for a failure.
class CScsiSystem {
public:
    virtual ~CScsiSystem() = default;

    // open() of a device node, read-write or read-only; close-on-exec.
    virtual int Open(const char* path, bool readWrite) = 0;
    virtual void Close(int fd) = 0;
    // Reads and drops replies still pending on a freshly opened node from
    // the driver's older read/write interface (non-blocking; flags restored).
    virtual void DrainPendingReplies(int fd) = 0;
    // SG_GET_SCSI_ID: host number, SCSI id and LUN of the node.
    virtual int GetScsiId(int fd, int* host, int* id, int* lun) = 0;
    // SCSI_IOCTL_GET_IDLUN: the packed first word (host << 24, lun << 8, id).
    virtual int GetIdLun(int fd, uint32_t* word) = 0;
    virtual int GetReservedSize(int fd, int* size) = 0;
    virtual int SetReservedSize(int fd, int size) = 0;
    // SG_IO: 0 when the request was handed over and answered (its outcome
    // is in the outputs), -1 with errno when the driver refused it.
    virtual int Io(int fd, ScsiIoRequest* request) = 0;
};

// The system for this process: the emulated bus when BACKUP_SCSI_EMULATION
// names a folder, else the Linux SCSI generic driver. Caller owns it.
CScsiSystem* CreateScsiSystem();
// The Linux driver, whatever the environment says.
CScsiSystem* CreateLinuxScsiSystem();
