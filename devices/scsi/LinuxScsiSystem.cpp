// The Linux SCSI generic driver behind CScsiSystem: the only file that
// includes the driver's header and issues its ioctls.
#include "devices/scsi/ScsiSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#ifndef SCSI_IOCTL_GET_IDLUN
// Defined here when the headers above lack it, so that GetIdLun compiles either way.
#define SCSI_IOCTL_GET_IDLUN 0x5382
#endif

namespace {

// The reply header of the driver's older interface: 36 bytes whose second
// word is the reply length; a read of a pending reply fills it.
constexpr int kOldReplyHeader = 36;
// Room for the reply header and 100 bytes of data behind it.
constexpr int kOldReplyBuffer = 136;

// Keeps no state of its own: each call works on the descriptor the caller passes, and Open and
// Close are the two ends of its life.
class CLinuxScsiSystem : public CScsiSystem {
public:
    int Open(const char* path, bool readWrite) override
    {
        // O_CLOEXEC keeps the descriptor out of programs started later, which could otherwise hold
        // the device open.
        return open(path, (readWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    }

    void Close(int fd) override { close(fd); }

    void DrainPendingReplies(int fd) override
    {
        // The old flags are kept for the restore at the end. If they cannot be read, nothing is
        // drained, because a read in blocking mode could wait forever for a reply.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0)
            return;
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        unsigned char buffer[kOldReplyBuffer];
        for (;;) {
            memset(buffer, 0, sizeof buffer);
            // Set again on each round, since the previous read overwrote the buffer with a reply.
            // The loop ends at the first failing read, which is how a non-blocking descriptor
            // reports that nothing is pending.
            buffer[4] = kOldReplyHeader;  // reply length, little-endian word 1
            if (read(fd, buffer, sizeof buffer) < 0)
                break;
        }
        fcntl(fd, F_SETFL, flags);
    }

    int GetScsiId(int fd, int* host, int* id, int* lun) override
    {
        struct sg_scsi_id answer;
        memset(&answer, 0, sizeof answer);
        // On failure the three outputs keep the caller's values.
        if (ioctl(fd, SG_GET_SCSI_ID, &answer) < 0)
            return -1;
        *host = answer.host_no;
        *id = answer.scsi_id;
        *lun = answer.lun;
        return 0;
    }

    int GetIdLun(int fd, uint32_t* word) override
    {
        // The driver writes two words, so one would be overrun. The first packs id, lun, channel
        // and host from the low byte up: host 2, channel 0, id 5, lun 1 gives 0x02000105.
        uint32_t answer[2] = {0, 0};
        if (ioctl(fd, SCSI_IOCTL_GET_IDLUN, answer) < 0)
            return -1;
        *word = answer[0];
        return 0;
    }

    int GetReservedSize(int fd, int* size) override { return ioctl(fd, SG_GET_RESERVED_SIZE, size); }

    // The driver may reserve less than asked and still succeed; GetReservedSize tells what was
    // granted.
    int SetReservedSize(int fd, int size) override { return ioctl(fd, SG_SET_RESERVED_SIZE, &size); }

    int Io(int fd, ScsiIoRequest* request) override
    {
        sg_io_hdr_t header;
        memset(&header, 0, sizeof header);
        header.interface_id = 'S';
        header.dxfer_direction = request->direction == ScsiIoRequest::kFromDevice ? SG_DXFER_FROM_DEV
                                 : request->direction == ScsiIoRequest::kToDevice ? SG_DXFER_TO_DEV
                                                                                   : SG_DXFER_NONE;
        // The header holds this length and the sense capacity in one byte each, so both must stay
        // within 255.
        header.cmd_len = request->cdbLength;
        header.mx_sb_len = request->senseCapacity;
        header.dxfer_len = request->dataLength;
        header.dxferp = request->data;
        header.cmdp = const_cast<unsigned char*>(request->cdb);
        header.sbp = request->sense;
        header.timeout = request->timeoutMs;
        // A result of 0 means the request was carried through, not that the command succeeded: the
        // three status fields copied below tell that. When the result is negative they may be just
        // the zeros set above, so the result has to be checked first.
        int result = ioctl(fd, SG_IO, &header);
        request->status = header.status;
        request->hostStatus = header.host_status;
        request->driverStatus = header.driver_status;
        request->senseWritten = header.sb_len_wr;
        request->residue = header.resid;
        return result;
    }
};

}  // namespace

// The object comes from new and belongs to the caller.
CScsiSystem* CreateLinuxScsiSystem()
{
    return new CLinuxScsiSystem;
}
