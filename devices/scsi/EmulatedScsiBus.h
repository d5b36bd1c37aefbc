// The emulated SCSI bus: a CScsiSystem that answers from a folder instead of
// the machine's device nodes, so tape and disc sets can be tried and tested
// without the hardware. The environment variable BACKUP_SCSI_EMULATION names
// the folder; its text file "units" lists one unit per line:
//
//   <adapter> <target> <lun> <type> [<arguments>] [<option> ...]
//
// e.g. "0 1 0 tape 67108864 writeprotect". The arguments are the type's
// positional values; an option is a word of the lists below or of the unit
// type, bare or as <key>=<value>. A line with an unknown type or word is
// refused: its unit is left out and standard error names the line. The
// n-th unit (counting from 0) is the node "/dev/sg<n>"; "alias=<name>"
// makes it reachable as "/dev/<name>" too.
// Options every unit takes:
//   alias=<node>       a second node name for the unit
//   maxtransfer=<n>    transfers above n bytes are refused with ENOMEM
//   senseformat=<hex>  response code of sense data: 70 (default), 71, 72, 73
//   senseinvalid       fixed sense data never has the VALID bit
//   noscsiid           the node does not answer SG_GET_SCSI_ID
// Faults to come are armed in the file "<a>.<t>.<l>.faults" beside it
// (words as above; the counters are used up and written back):
//   notready=<n>       the next n commands answer "becoming ready"
//   unitattention      the next command answers a power-on unit attention
//   recovered=<n>      the next n good commands report a recovered error
//   transport=<n>      the next n commands fail in transport, without sense
// and the unit types read their own options (see EmulatedTapeUnit.cpp).
//
// One object per CASPIAPI, used by one thread at a time; several objects
// and processes share a folder: each command holds the unit's lock file.
#pragma once

#include "devices/scsi/EmulatedUnit.h"
#include "devices/scsi/ScsiSystem.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class CEmulatedScsiBus : public CScsiSystem {
public:
    explicit CEmulatedScsiBus(const char* folder);
    ~CEmulatedScsiBus() override;

    int Open(const char* path, bool readWrite) override;
    void Close(int fd) override;
    void DrainPendingReplies(int fd) override {}
    int GetScsiId(int fd, int* host, int* id, int* lun) override;
    int GetIdLun(int fd, uint32_t* word) override;
    int GetReservedSize(int fd, int* size) override;
    int SetReservedSize(int fd, int size) override;
    int Io(int fd, ScsiIoRequest* request) override;

    // Handles open now (tests check that none leaks).
    int GetOpenHandleCount() const { return (int)m_handles.size(); }
    // What was wrong with the refused lines of "units", one text per line.
    const std::vector<std::string>& GetUnitErrors() const { return m_unitErrors; }

private:
    struct Unit {
        CEmulatedUnitConfig config;
        std::unique_ptr<CEmulatedUnit> device;
        std::vector<std::string> nodes;
    };
    struct Handle {
        int unit;
        int reservedSize;
    };
    struct Faults;

    void LoadUnits();
    Unit* FindUnit(int fd);
    bool ApplyFaults(Unit& unit, ScsiIoRequest* request, CEmulatedCommand& command, int* error);
    void Answer(Unit& unit, ScsiIoRequest* request, const CEmulatedCommand& command);
    void AnswerInquiry(Unit& unit, CEmulatedCommand& command);

    std::string m_folder;
    std::vector<Unit> m_units;
    std::vector<std::string> m_unitErrors;
    std::map<int, Handle> m_handles;
    int m_nextHandle = 1000;
};
