/*
 * Stands in for real SCSI hardware by answering pass-through commands from text files in one
 * folder. At construction a "units" file is turned into units, each with a device object and
 * "/dev" style names; Open then hands out handle numbers that the other calls map back to a unit.
 * A command goes through Io, which checks the request, takes the unit's file lock, lets armed
 * faults or the device object decide the outcome, and then fills in residue, status and sense.
 * Fault counters live in a file beside the unit's other files and are reread for each command, so
 * they can be armed while a program runs and are shared between processes.
 */
#include "devices/scsi/EmulatedScsiBus.h"

#include "devices/scsi/ScsiSense.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

namespace {

// Option words every unit takes (see EmulatedScsiBus.h).
const char* const kCommonOptions[] = {"alias", "maxtransfer", "senseformat", "senseinvalid", "noscsiid", nullptr};
// Option words of the unit types (see their source files).
const char* const kTapeOptions[] = {"cartridges", "nomedium", "writeprotect", "mediumerror", nullptr};
// The closing null is what ends the loop in IsOptionWord. A word missing from a unit type's list
// makes its line fail: "mediumerror=5" is accepted for a tape but leaves a recorder out.
const char* const kRecorderOptions[] = {"nomedium", nullptr};

// The device types a "units" line may name: one emulated class per type,
// the positional arguments it takes after its word ('n' a number, 'w' a
// word, at most this many, each optional from the end) and its options.
struct UnitType {
    const char* word;
    EmulatedUnitFactory factory;
    const char* arguments;
    const char* const* options;
};
// The argument string is checked position by position, so "wn" means any word first and then a
// number. A new unit type needs just a row here, with its factory and a null-ended option list.
const UnitType kUnitTypes[] = {
    {"tape", CreateEmulatedTapeUnit, "n", kTapeOptions},
    {"recorder", CreateEmulatedRecorderUnit, "wn", kRecorderOptions},
};

constexpr uint16_t kHostError = 0x07;  // the transport lost the command
constexpr uint16_t kDriverSense = 0x08;
constexpr unsigned char kStatusCheckCondition = 0x02;
// Longest sense answer built here (descriptor format with two descriptors).
constexpr int kSenseBuffer = 32;

const UnitType* FindUnitType(const std::string& word)
{
    for (const UnitType& type : kUnitTypes)
        if (word == type.word)
            return &type;
    return nullptr;
}

bool IsOptionWord(const char* const* options, const std::string& key)
{
    for (; *options; options++)
        if (key == *options)
            return true;
    return false;
}

// Accepts a whole decimal number and nothing after it: "12" gives 12, while "12x", "0x10", an
// empty text and a value too large for long long fail. On failure *out keeps its old value, so
// callers can preset a default.
bool ParseNumber(const std::string& text, long long* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so a stale value
    // would reject a good number.
    errno = 0;
    long long value = strtoll(text.c_str(), &end, 10);
    if (errno || *end)
        return false;
    *out = value;
    return true;
}

// Words of a ".faults" file: key=value words, a bare word maps to "".
void SplitWords(std::istream& in, CEmulatedUnitConfig* config)
{
    std::string word;
    while (in >> word) {
        size_t equals = word.find('=');
        if (equals != std::string::npos)
            config->options[word.substr(0, equals)] = word.substr(equals + 1);
        else
            config->options[word] = "";
    }
}

// The words of a "units" line after its type: the type's positional
// arguments, then its options (a known option word, bare or key=value, is
// never taken as an argument). Empty when every word was understood, else
// what was wrong with the first word that was not.
std::string ParseUnitWords(std::istream& in, const UnitType& type, CEmulatedUnitConfig* config)
{
    std::string word;
    size_t maxArguments = strlen(type.arguments);
    while (in >> word) {
        size_t equals = word.find('=');
        // Without an equals sign the position is npos, and substr then yields the whole word, so
        // bare and key=value options share one lookup.
        std::string key = word.substr(0, equals);
        if (IsOptionWord(kCommonOptions, key) || IsOptionWord(type.options, key)) {
            config->options[key] = equals == std::string::npos ? std::string() : word.substr(equals + 1);
            continue;
        }
        long long number = 0;
        size_t position = config->arguments.size();
        // Arguments must come before the first option. For a tape, "4 nomedium" is accepted,
        // "nomedium 4" fails because an option is already stored, and "4 5" fails because one
        // argument is the maximum. The position test has to precede the look into type.arguments.
        // The parsed number is dropped; the argument is stored as text.
        bool fits = equals == std::string::npos && config->options.empty() && position < maxArguments &&
                    (type.arguments[position] != 'n' || ParseNumber(word, &number));
        if (!fits)
            return "unknown word \"" + word + "\"";
        config->arguments.push_back(word);
    }
    return std::string();
}

// Says once per process what is wrong with a "units" line: the bus has no
// other way to the user, and several bus objects read the same file.
void ReportUnitsLine(const std::string& message)
{
    static std::mutex lock;
    // Allocated once and not freed, so the set outlives the destruction of static objects at
    // process exit.
    static std::set<std::string>* reported = new std::set<std::string>;
    std::lock_guard<std::mutex> guard(lock);
    // insert reports true just for a message not seen before. The text holds the path, line number
    // and line, so the same mistake on two lines is reported twice.
    if (reported->insert(message).second)
        fprintf(stderr, "%s\n", message.c_str());
}

// Holds the unit's lock file for one command, so processes that share the
// folder see each other's media and state whole.
class CUnitLock {
public:
    // The lock goes with the descriptor, when the object goes.
    explicit CUnitLock(const std::string& baseName)
        : m_fd(open((baseName + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd.IsOpen())
            while (flock(m_fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    CFd m_fd;
};

}  // namespace

// Builds the 28 characters that follow the first 8 bytes of an INQUIRY answer: 8 for vendor, 16
// for product and 4 for revision. Each field is padded with spaces, and the last two are also cut
// to width, so a long kind cannot shift the revision.
std::string EmulatedInquiryName(const char* kind, const CEmulatedUnitConfig& config, const char* revision)
{
    std::string product = std::string(kind) + " " + std::to_string(config.adapter) + "." +
                          std::to_string(config.target) + "." + std::to_string(config.lun);
    char name[40];
    snprintf(name, sizeof name, "%-8s%-16.16s%-4.4s", "EMULATED", product.c_str(), revision);
    return std::string(name, 28);
}

// A file that cannot be opened reads as empty, which callers treat as having no units or no
// faults. The size limit is tested before each append, so the result can pass 16 MiB by less than
// one buffer.
std::string ReadEmulationFile(const std::string& path)
{
    std::string text;
    CFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen())
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ReadSome(fd.Get(), buffer, sizeof buffer)) > 0 && text.size() < (16u << 20))
        text.append(buffer, (size_t)n);
    return text;
}

// Writes a neighbouring ".new" file and renames it over the target, so a reader finds either the
// old text or the new, not a half-written one. If a step fails, the target keeps its old content.
bool WriteEmulationFile(const std::string& path, const std::string& text)
{
    std::string temp = path + ".new";
    CFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.IsOpen())
        return false;
    bool ok = WriteFully(fd.Get(), text.data(), text.size());
    // Close comes first in the expression so that it runs even after a failed write; its own
    // failure also prevents the rename.
    ok = fd.Close() && ok;
    return ok && rename(temp.c_str(), path.c_str()) == 0;
}

// A missing key, a bare option word and a value that is not a number all give def. This differs
// from GetEmulatedFault, where a bare word counts as 1.
int64_t GetEmulatedOption(const CEmulatedUnitConfig& config, const char* key, int64_t def)
{
    auto found = config.options.find(key);
    long long value = 0;
    if (found == config.options.end() || !ParseNumber(found->second, &value))
        return def;
    return value;
}

// Looks in the faults armed for this command first and then in the unit's own options. The first
// map that holds the key decides: if its value is not a number the result is def, and the second
// map is not consulted.
int64_t GetEmulatedFault(const CEmulatedUnitConfig& config, const CEmulatedCommand& command, const char* key,
                         int64_t def)
{
    const std::map<std::string, std::string>* maps[2] = {command.faults, &config.options};
    for (const auto* options : maps) {
        if (!options)
            continue;
        auto found = options->find(key);
        if (found == options->end())
            continue;
        long long value = 0;
        if (found->second.empty())
            return 1;
        return ParseNumber(found->second, &value) ? value : def;
    }
    return def;
}

// Fault counters armed in "<a>.<t>.<l>.faults", used up command by command.
struct CEmulatedScsiBus::Faults {
    long long notReady = 0;
    long long recovered = 0;
    long long transport = 0;
    bool unitAttention = false;
    std::map<std::string, std::string> other;  // kept as they stand

    // A counter whose value is not a number lands in other, so Write puts it back unchanged.
    // "unitattention" is armed when bare or with any value except "0".
    void Read(const std::string& path)
    {
        std::istringstream in(ReadEmulationFile(path));
        CEmulatedUnitConfig words;
        SplitWords(in, &words);
        for (auto& [key, value] : words.options) {
            long long number = 0;
            bool isNumber = ParseNumber(value, &number);
            if (key == "notready" && isNumber)
                notReady = number;
            else if (key == "recovered" && isNumber)
                recovered = number;
            else if (key == "transport" && isNumber)
                transport = number;
            else if (key == "unitattention")
                unitAttention = value.empty() || value != "0";
            else
                other[key] = value;
        }
    }

    // Counters that have reached zero are left out, so a used-up fault disappears: "notready=2"
    // becomes "notready=1" after one command and is gone after the next. The file itself stays,
    // even when empty.
    void Write(const std::string& path) const
    {
        std::ostringstream out;
        if (notReady > 0)
            out << "notready=" << notReady << "\n";
        if (recovered > 0)
            out << "recovered=" << recovered << "\n";
        if (transport > 0)
            out << "transport=" << transport << "\n";
        if (unitAttention)
            out << "unitattention\n";
        for (auto& [key, value] : other)
            out << key << (value.empty() ? "" : "=") << value << "\n";
        std::string text = out.str();
        WriteEmulationFile(path, text);
    }
};

// Units are read once here, so later edits to the "units" file do not reach an existing object. A
// null folder is taken as an empty string.
CEmulatedScsiBus::CEmulatedScsiBus(const char* folder) : m_folder(folder ? folder : "")
{
    LoadUnits();
}

CEmulatedScsiBus::~CEmulatedScsiBus() = default;

void CEmulatedScsiBus::LoadUnits()
{
    std::string unitsPath = m_folder + "/units";
    std::istringstream in(ReadEmulationFile(unitsPath));
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        std::istringstream words(line);
        Unit unit;
        CEmulatedUnitConfig& config = unit.config;
        // The first four words are adapter, target, lun and type, as in "0 3 0 tape". A line
        // starting with "#" fails at the first number and is skipped without a message.
        if (!(words >> config.adapter >> config.target >> config.lun >> config.type))
            continue;  // blank, comment or broken line: no unit
        const UnitType* type = FindUnitType(config.type);
        std::string problem = type ? ParseUnitWords(words, *type, &config) : "unknown unit type \"" + config.type + "\"";
        if (!problem.empty()) {
            // A unit that would not be what its line says is left out.
            std::string message = unitsPath + ", line " + std::to_string(number) + " \"" + line + "\": " + problem +
                                  "; the unit is left out.";
            m_unitErrors.push_back(message);
            ReportUnitsLine(message);
            continue;
        }
        config.folder = m_folder;
        config.baseName = m_folder + "/" + std::to_string(config.adapter) + "." + std::to_string(config.target) +
                          "." + std::to_string(config.lun);
        unit.device.reset(type->factory(config));
        // The number counts accepted units, not lines: if the second of three lines is rejected,
        // the third becomes /dev/sg1.
        unit.nodes.push_back("/dev/sg" + std::to_string(m_units.size()));
        auto alias = config.options.find("alias");
        if (alias != config.options.end() && !alias->second.empty())
            unit.nodes.push_back("/dev/" + alias->second);
        m_units.push_back(std::move(unit));
    }
}

// Compares the path with each unit's node names in file order, so the first unit wins if two share
// an alias. The returned handle is a counter value private to this object, not a kernel
// descriptor, and must not be passed to read or close.
int CEmulatedScsiBus::Open(const char* path, bool readWrite)
{
    for (size_t i = 0; i < m_units.size(); i++)
        for (const std::string& node : m_units[i].nodes)
            if (node == path) {
                int fd = m_nextHandle++;
                // Stores the unit's index in m_units, so units must not be removed or reordered
                // while handles exist. The reserved size belongs to the handle, so each Open
                // starts again at 32768.
                m_handles[fd] = Handle{(int)i, 32768};
                return fd;
            }
    errno = ENOENT;
    return -1;
}

void CEmulatedScsiBus::Close(int fd)
{
    m_handles.erase(fd);
}

CEmulatedScsiBus::Unit* CEmulatedScsiBus::FindUnit(int fd)
{
    auto found = m_handles.find(fd);
    if (found == m_handles.end()) {
        errno = EBADF;
        return nullptr;
    }
    return &m_units[found->second.unit];
}

int CEmulatedScsiBus::GetScsiId(int fd, int* host, int* id, int* lun)
{
    Unit* unit = FindUnit(fd);
    if (!unit)
        return -1;
    // Makes this query fail as an unsupported ioctl would, leaving the outputs untouched. GetIdLun
    // still answers for such a unit.
    if (unit->config.options.count("noscsiid")) {
        errno = ENOTTY;
        return -1;
    }
    *host = unit->config.adapter;
    *id = unit->config.target;
    *lun = unit->config.lun;
    return 0;
}

int CEmulatedScsiBus::GetIdLun(int fd, uint32_t* word)
{
    Unit* unit = FindUnit(fd);
    if (!unit)
        return -1;
    const CEmulatedUnitConfig& c = unit->config;
    *word = ((uint32_t)(c.adapter & 0xFF) << 24) | ((uint32_t)(c.lun & 0xFF) << 8) | (uint32_t)(c.target & 0xFF);
    return 0;
}

int CEmulatedScsiBus::GetReservedSize(int fd, int* size)
{
    auto found = m_handles.find(fd);
    if (found == m_handles.end()) {
        errno = EBADF;
        return -1;
    }
    *size = found->second.reservedSize;
    return 0;
}

int CEmulatedScsiBus::SetReservedSize(int fd, int size)
{
    auto found = m_handles.find(fd);
    if (found == m_handles.end() || size < 0) {
        errno = found == m_handles.end() ? EBADF : EINVAL;
        return -1;
    }
    found->second.reservedSize = size;
    return 0;
}

// Returns -1 with errno when the request is refused before reaching the unit. Once a command is
// accepted, a SCSI error or a lost transport still returns 0 and is told through the status
// fields, so callers must check both.
int CEmulatedScsiBus::Io(int fd, ScsiIoRequest* request)
{
    Unit* unit = FindUnit(fd);
    if (!unit)
        return -1;
    // Six bytes is the shortest command accepted, which lets AnswerInquiry read cdb[4] without a
    // check of its own.
    if (!request->cdb || request->cdbLength < 6 || (request->dataLength && !request->data)) {
        errno = EINVAL;
        return -1;
    }
    int64_t maxTransfer = GetEmulatedOption(unit->config, "maxtransfer", 0);
    if (maxTransfer > 0 && request->dataLength > maxTransfer) {
        errno = ENOMEM;
        return -1;
    }
    request->status = 0;
    request->hostStatus = 0;
    request->driverStatus = 0;
    request->senseWritten = 0;
    request->residue = 0;

    CEmulatedCommand command;
    command.cdb = request->cdb;
    command.cdbLength = request->cdbLength;
    command.data = (unsigned char*)request->data;
    command.dataLength = request->dataLength;
    command.toDevice = request->direction == ScsiIoRequest::kToDevice;

    // Held until Io returns. The faults file is read, counted down and written back, so without
    // the lock two processes could use up the same count or lose each other's change.
    CUnitLock lock(unit->config.baseName);
    int error = 0;
    if (!ApplyFaults(*unit, request, command, &error))
        return error ? -1 : 0;
    Answer(*unit, request, command);
    return 0;
}

// Injected faults before and after the command itself. false when the
// command ends here (request already answered, or *error set for a refused
// ioctl).
bool CEmulatedScsiBus::ApplyFaults(Unit& unit, ScsiIoRequest* request, CEmulatedCommand& command, int* error)
{
    std::string path = unit.config.baseName + ".faults";
    Faults faults;
    bool armed = access(path.c_str(), F_OK) == 0;
    if (armed)
        faults.Read(path);
    uint8_t opcode = command.cdb[0];
    bool ran = false;
    // A lost command is tested before everything else, so it hits INQUIRY too. The device does not
    // run, the whole length is reported as residue, and the false result makes Io skip Answer.
    if (faults.transport > 0) {
        faults.transport--;
        request->hostStatus = kHostError;
        request->residue = (int32_t)request->dataLength;
    } else {
        ran = true;
        // INQUIRY is answered even with a unit attention or not-ready fault pending and does not
        // use either up. With "unitattention" and "notready=1" armed, the next other command gets
        // the attention, the one after it gets not ready, and the third runs.
        if (opcode == 0x12) {
            AnswerInquiry(unit, command);
        } else if (faults.unitAttention) {
            faults.unitAttention = false;
            command.Fail(kSenseUnitAttention, 0x29, 0x00);
        } else if (faults.notReady > 0) {
            faults.notReady--;
            command.Fail(kSenseNotReady, 0x04, 0x01);
        } else {
            // Points into the local faults object, so it is valid only until ApplyFaults returns;
            // Answer must not follow it.
            command.faults = &faults.other;
            unit.device->Execute(command);
        }
        // A recovered error is reported after the device has done its work, unlike the faults
        // above, which replace the command. A command that already ended in a check leaves the
        // count for a later one.
        if (!command.check && faults.recovered > 0 && opcode != 0x12) {
            faults.recovered--;
            command.Fail(kSenseRecoveredError, 0x17, 0x01);
        }
    }
    if (armed)
        faults.Write(path);
    *error = 0;
    return ran;
}

void CEmulatedScsiBus::AnswerInquiry(Unit& unit, CEmulatedCommand& command)
{
    unsigned char answer[36];
    memset(answer, 0, sizeof answer);
    answer[0] = (unsigned char)(unit.device->GetDeviceType() & 0x1F);
    answer[1] = 0x80;  // removable medium
    answer[2] = 0x05;  // SPC-3
    answer[3] = 0x02;  // response data format
    // This field counts the bytes that follow it: 36 - 5 = 31.
    answer[4] = sizeof answer - 5;
    std::string name = unit.device->GetInquiryName();
    name.resize(28, ' ');
    memcpy(answer + 8, name.data(), 28);
    uint32_t allocation = command.cdb[4];
    // The answer is cut to the smallest of the allocation length in the command, the caller's
    // buffer and the 36 bytes available. An allocation of 96 with a 64 byte buffer moves 36.
    uint32_t n = allocation < command.dataLength ? allocation : command.dataLength;
    if (n > sizeof answer)
        n = sizeof answer;
    memcpy(command.data, answer, n);
    command.transferred = n;
}

void CEmulatedScsiBus::Answer(Unit& unit, ScsiIoRequest* request, const CEmulatedCommand& command)
{
    // Limiting moved to the request length keeps the unsigned subtraction below from wrapping.
    // With 512 bytes requested and 100 transferred, the residue is 412.
    uint32_t moved = command.transferred < request->dataLength ? command.transferred : request->dataLength;
    request->residue = (int32_t)(request->dataLength - moved);
    if (!command.check)
        return;
    request->status = kStatusCheckCondition;
    request->driverStatus = kDriverSense;
    int64_t format = 0x70;
    auto found = unit.config.options.find("senseformat");
    // The option is read as hexadecimal, so "senseformat=72" selects descriptor sense. 71 and 73
    // are the deferred forms, and any value other than 71, 72 or 73 gives current fixed sense.
    if (found != unit.config.options.end())
        format = strtol(found->second.c_str(), nullptr, 16);
    bool valid = command.infoValid && !unit.config.options.count("senseinvalid");
    unsigned char sense[kSenseBuffer];
    int length = 18;
    if (format == 0x72 || format == 0x73)
        length = BuildDescriptorSense(sense, command.key, command.flags, command.asc, command.ascq, valid,
                                      command.info, format == 0x73);
    else
        BuildFixedSense(sense, command.key, command.flags, command.asc, command.ascq, valid, command.info,
                        format == 0x71);
    // Sense longer than the caller's buffer is cut, and senseWritten reports the bytes copied: an
    // 18 byte answer into a 14 byte buffer reports 14.
    int n = length < request->senseCapacity ? length : request->senseCapacity;
    if (request->sense && n > 0)
        memcpy(request->sense, sense, (size_t)n);
    request->senseWritten = (unsigned char)(request->sense ? n : 0);
}

// Picks the emulation when the environment variable names a folder. Unset and empty both select
// the Linux implementation.
CScsiSystem* CreateScsiSystem()
{
    const char* folder = getenv("BACKUP_SCSI_EMULATION");
    if (folder && *folder)
        return new CEmulatedScsiBus(folder);
    return CreateLinuxScsiSystem();
}
