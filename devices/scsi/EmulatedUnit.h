// One unit of the emulated SCSI bus (see EmulatedScsiBus.h): the commands of
// its device type, carried out on a medium and a state kept in files of the
// emulation folder, so a medium survives across processes. Each device type
// is one class behind this interface, made by the factory that its word in
// the "units" file names.
//
// The bus calls a unit from one thread at a time and holds the unit's lock
// file around each command, so a unit reads its state at the start of a
// command and writes it back at the end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One command as the unit sees it, and its outcome.
struct CEmulatedCommand {
    // inputs
    const unsigned char* cdb = nullptr;
    int cdbLength = 0;
    unsigned char* data = nullptr;  // dataLength bytes, to or from the host
    uint32_t dataLength = 0;
    bool toDevice = false;
    // Faults armed in the unit's ".faults" file that the bus leaves to the
    // unit (key=value; a bare word maps to "").
    const std::map<std::string, std::string>* faults = nullptr;

    // outcome: good unless check is set
    bool check = false;
    unsigned char key = 0;
    unsigned char flags = 0;  // filemark / end-of-medium / incorrect-length bits
    unsigned char asc = 0;
    unsigned char ascq = 0;
    bool infoValid = false;
    uint32_t info = 0;
    uint32_t transferred = 0;  // bytes moved (the rest is the residue)

    // Ends the command with CHECK CONDITION and this sense.
    void Fail(unsigned char senseKey, unsigned char senseAsc, unsigned char senseAscq, unsigned char senseFlags = 0)
    {
        check = true;
        key = senseKey;
        asc = senseAsc;
        ascq = senseAscq;
        flags = senseFlags;
    }
    // The same with the information field set (a residue).
    void FailWithInfo(unsigned char senseKey, unsigned char senseFlags, unsigned char senseAsc,
                      unsigned char senseAscq, uint32_t information)
    {
        Fail(senseKey, senseAsc, senseAscq, senseFlags);
        infoValid = true;
        info = information;
    }
};

// What a "units" line says about a unit.
struct CEmulatedUnitConfig {
    int adapter = 0;
    int target = 0;
    int lun = 0;
    std::string type;                          // "tape", ...
    std::vector<std::string> arguments;        // the words after the type without '='
    std::map<std::string, std::string> options;  // key=value words (a bare word maps to "")
    std::string folder;                        // the emulation folder
    std::string baseName;                      // "<folder>/<a>.<t>.<l>": its files start so
};

class CEmulatedUnit {
public:
    virtual ~CEmulatedUnit() = default;

    // SCSI peripheral device type (INQUIRY byte 0).
    virtual int GetDeviceType() const = 0;
    // Vendor (8), product (16) and revision (4) of INQUIRY, 28 characters.
    virtual std::string GetInquiryName() const = 0;
    // Carries out every command but INQUIRY (which the bus answers).
    virtual void Execute(CEmulatedCommand& command) = 0;
};

typedef CEmulatedUnit* (*EmulatedUnitFactory)(const CEmulatedUnitConfig& config);

// The tape drive ("tape [<capacity in bytes>]").
CEmulatedUnit* CreateEmulatedTapeUnit(const CEmulatedUnitConfig& config);
// The CD/DVD recorder ("recorder <medium> [<capacity in bytes>]").
CEmulatedUnit* CreateEmulatedRecorderUnit(const CEmulatedUnitConfig& config);

// The INQUIRY vendor/product/revision of an emulated unit, 28 characters:
// vendor "EMULATED", product "<kind> <a>.<t>.<l>", both blank-padded.
std::string EmulatedInquiryName(const char* kind, const CEmulatedUnitConfig& config, const char* revision);

// The small text files of the emulation folder, read and written through
// close-on-exec descriptors (a unit file must not leak into a program the
// backup starts). ReadEmulationFile: empty when missing; at most 16 MiB.
std::string ReadEmulationFile(const std::string& path);
// Replaces the file's contents (written beside it, then renamed). true on success.
bool WriteEmulationFile(const std::string& path, const std::string& text);

// Reads an option as a number (def when missing or not a number).
int64_t GetEmulatedOption(const CEmulatedUnitConfig& config, const char* key, int64_t def);
// The same, looking first at the faults armed for the command; a bare word
// counts as 1.
int64_t GetEmulatedFault(const CEmulatedUnitConfig& config, const CEmulatedCommand& command, const char* key,
                         int64_t def);
