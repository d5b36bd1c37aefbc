// The SCSI tape device: the sequential-access commands of the SCSI stream
// command set on the current unit of a CASPIManager (load, unload, retension,
// erase, format, rewind, spacing, filemarks, block limits, reads and writes
// of fixed 512-byte blocks with transfer splitting, and the medium
// parameters of the mode header and block descriptor). The SCSI tape
// storage builds its tape file format on these operations.
//
// Unless stated an operation returns 1 when the command ended with good
// status, else 0; the manager's request block then keeps the failed command
// for GetErrorCode and LogFailedSRB. One thread at a time.
#pragma once

#include "devices/scsi/ASPIManager.h"
#include "devices/scsi/ScsiSense.h"

#include <cstdint>

// The mode parameter header and block descriptor of a tape.
struct TapeMediaParameters {
    uint8_t modeDataLength = 0;
    uint8_t mediumType = 0;
    uint8_t deviceSpecific = 0;
    uint8_t blockDescriptorLength = 0;
    uint8_t densityCode = 0;
    uint32_t numberOfBlocks = 0;  // 24-bit
    uint32_t blockLength = 0;     // 24-bit
    int writeProtected = 0;       // bit 7 of the device-specific byte
};

class CASPITapeDevice : public CASPIManager {
public:
    static constexpr int kBlockSize = 512;
    // Blocks of the largest single transfer.
    static constexpr unsigned kMaxBlocksPerTransfer = 0x10000 / kBlockSize;

    CASPITapeDevice() = default;
    ~CASPITapeDevice() override = default;

    int Load();
    int Unload(int toEnd);
    int Retension();
    int Erase(int longErase);
    // On failure errno is 14 for an illegal request, else 17.
    int Format(uint8_t format, int verify);
    // Good, or blank tape reported with valid sense data.
    int Rewind();
    // SPACE with code (0 blocks, 1 filemarks, 3 end of data) and a signed
    // count.
    int Space(uint8_t code, int count);
    int SpaceToEndOfData();
    int SpaceFilemarks(int count);
    // Good; also when the drive reports early warning after writing all
    // the marks.
    int WriteFilemarks(int count);
    int ReadBlockLimits(int* minLength, int* maxLength);

    // Reads up to blocks fixed blocks. The bytes read, or -1. *filemark and
    // *endOfData tell why a read stopped short (the count then covers the
    // blocks before the mark, from the residue the drive reports, which is
    // never taken as more than was asked for).
    int64_t Read(void* buffer, unsigned blocks, int* filemark, int* endOfData);
    // Writes blocks fixed blocks; 1 when all were written.
    int Write(const void* buffer, unsigned blocks);

    int GetMediaParameters(TapeMediaParameters* out);
    int SetMediaParameters(const TapeMediaParameters* in);

    // 1 once a transfer had to be split (later large ones are split at once).
    int GetSplitTransfers() const { return m_splitTransfers; }
    // The decoded sense data of the last command; false when it had none.
    bool GetLastCommandSense(CScsiSense* out) const { return GetLastSense(out); }

private:
    int SendSimple(uint8_t opcode, uint8_t byte1, uint32_t count24, uint8_t byte4);
    bool BlankCheckWithValidSense();
    int64_t ReadOnce(void* buffer, unsigned blocks, int* filemark, int* endOfData, int* status);
    int WriteOnce(const void* buffer, unsigned blocks, int* status);

    int m_splitTransfers = 0;
};
