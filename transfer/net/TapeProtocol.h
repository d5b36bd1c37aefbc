// The network tape protocol's request line, shared by the server that
// parses it and the client that builds it. A request is the line
// "<payload length>|<command>[|<argument>...]" ended by CR LF, then exactly
// that many payload bytes; a reply is a 4-byte little-endian signed status,
// then reply data after a successful command.
//
// The server is an unauthenticated network service: the parser bounds the
// line, the number of fields, every number and every payload before
// anything is read or allocated, and tells which requests are allowed
// before login.
//
// Pure functions; any thread. Depends on the standard library only (the
// fuzz target builds it alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Result codes on the wire.
enum : int32_t {
    kTapeResultOk = 0,
    kTapeResultLoginRefused = 1,
    kTapeResultMalformed = 5,
    kTapeResultNoMemory = 12,
    kTapeResultNotOpen = 13,
    kTapeResultUnknown = 14,
    kTapeResultDeviceFailed = 17,
};

// Limits of the server.
constexpr size_t kTapeMaxLineLength = 4096;        // without CR LF
constexpr size_t kTapeMaxFields = 16;
constexpr uint32_t kTapeMaxPayload = 131072;       // WRITE payloads, whole 512-byte blocks
constexpr uint32_t kTapeMaxReadBytes = 131072;     // READ counts, whole 512-byte blocks
constexpr uint32_t kTapeSettingsPayload = 20;      // SET_DRIVE_INFO
constexpr int kTapeDefaultPort = 5370;

enum class TapeCommand {
    kUnknown,
    kLogin,
    kLoad,
    kUnload,
    kFormat,
    kErase,
    kTension,
    kMoveToBegin,
    kMoveToEnd,
    kWriteFilemark,
    kGetStatus,
    kMoveFilemarks,
    kWrite,
    kRead,
    kSetDriveInfo,
    kGetMediaInfo,
    kGetDriveInfo,
};

struct TapeRequest {
    TapeCommand command = TapeCommand::kUnknown;
    std::vector<std::string> fields;  // the line split at '|', empty pieces kept
    uint32_t payloadLength = 0;       // bytes to read behind the line
    int32_t count = 0;                // MOVE_FILEMARKS count, READ byte count
    // The status to answer without running the command (after reading the
    // payloadLength bytes, so the connection goes on with the next request),
    // or kTapeResultOk to run it. Malformed requests (fewer than two fields,
    // a payload on a command that takes none, a bad argument) answer 5.
    int32_t status = kTapeResultOk;
    // The framing cannot be trusted (the payload length is no number or
    // above the cap): answer status and end the connection without reading
    // a payload.
    bool closeConnection = false;
};

// Parses one request line (without CR LF). loggedIn tells whether the
// connection's unit is open; only LOGIN is run before that. A LOGIN is run
// also when logged in (the tape answers it).
TapeRequest ParseTapeRequestLine(const char* line, size_t length, bool loggedIn);

// The request line for a command text and payload length, CR LF included.
std::string BuildTapeRequestLine(uint32_t payloadLength, const std::string& commandText);

// Parses "Key=Value" lines of the shared units file: the port (when the key
// "ShareTapePort" holds a number from 1 to 65535) and the unit names with
// their passwords, in file order. Lines without '=' are ignored.
void ParseSharedTapeUnits(const std::string& text, std::vector<std::string>* names,
                          std::vector<std::string>* passwords, unsigned* port);
