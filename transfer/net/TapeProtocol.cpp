#include "transfer/net/TapeProtocol.h"

#include <cstring>

namespace {

struct CommandName {
    const char* text;
    TapeCommand command;
};

const CommandName kCommands[] = {
    {"LOGIN", TapeCommand::kLogin},
    {"LOAD", TapeCommand::kLoad},
    {"UNLOAD", TapeCommand::kUnload},
    {"FORMAT", TapeCommand::kFormat},
    {"ERASE", TapeCommand::kErase},
    {"TENSION", TapeCommand::kTension},
    {"MOVE_TO_BEGIN", TapeCommand::kMoveToBegin},
    {"MOVE_TO_END", TapeCommand::kMoveToEnd},
    {"WRITE_FILEMARK", TapeCommand::kWriteFilemark},
    {"GET_STATUS", TapeCommand::kGetStatus},
    {"MOVE_FILEMARKS", TapeCommand::kMoveFilemarks},
    {"WRITE", TapeCommand::kWrite},
    {"READ", TapeCommand::kRead},
    {"SET_DRIVE_INFO", TapeCommand::kSetDriveInfo},
    {"GET_MEDIA_INFO", TapeCommand::kGetMediaInfo},
    {"GET_DRIVE_INFO", TapeCommand::kGetDriveInfo},
};

// A decimal number of digits only (no sign, no blanks), at most limit.
bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* out)
{
    if (text.empty() || text.size() > 12)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (uint64_t)(c - '0');
    }
    if (value > limit)
        return false;
    *out = value;
    return true;
}

// An optionally negative decimal number within int32 range.
bool ParseSigned(const std::string& text, int32_t* out)
{
    bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    if (!ParseUnsigned(negative ? text.substr(1) : text, 0x7FFFFFFF, &magnitude))
        return false;
    *out = negative ? -(int32_t)magnitude : (int32_t)magnitude;
    return true;
}

TapeCommand FindCommand(const std::string& text)
{
    for (const CommandName& name : kCommands)
        if (text == name.text)
            return name.command;
    return TapeCommand::kUnknown;
}

bool SplitFields(const char* line, size_t length, std::vector<std::string>* fields)
{
    size_t start = 0;
    for (size_t i = 0; i <= length; i++) {
        if (i < length && line[i] != '|')
            continue;
        if (fields->size() == kTapeMaxFields)
            return false;
        fields->emplace_back(line + start, i - start);
        start = i + 1;
    }
    return true;
}

TapeRequest Refuse(TapeRequest request, int32_t status, bool close)
{
    request.status = status;
    request.closeConnection = close;
    return request;
}

// A malformed request whose payload length is known: the payload is read
// (so the next request starts where it should), then status is answered.
TapeRequest Reject(TapeRequest request, int32_t status)
{
    return Refuse(request, status, false);
}

// Checks the announced payload: only WRITE (whole blocks) and
// SET_DRIVE_INFO carry one.
TapeRequest CheckPayload(TapeRequest request)
{
    uint32_t length = request.payloadLength;
    if (request.command == TapeCommand::kWrite) {
        if (length == 0 || length % 512 != 0)
            return Reject(request, kTapeResultMalformed);
    } else if (request.command == TapeCommand::kSetDriveInfo) {
        if (length != kTapeSettingsPayload)
            return Reject(request, kTapeResultMalformed);
    } else if (length != 0) {
        return Reject(request, kTapeResultMalformed);
    }
    return request;
}

TapeRequest CheckArguments(TapeRequest request)
{
    size_t count = request.fields.size();
    if (request.command == TapeCommand::kMoveFilemarks) {
        if (count != 3 || !ParseSigned(request.fields[2], &request.count))
            request.status = kTapeResultUnknown;
    } else if (request.command == TapeCommand::kRead) {
        uint64_t bytes = 0;
        if (count != 3 || !ParseUnsigned(request.fields[2], kTapeMaxReadBytes, &bytes) || bytes == 0 ||
            bytes % 512 != 0)
            request.status = kTapeResultMalformed;
        request.count = (int32_t)bytes;
    } else if (request.command == TapeCommand::kFormat || request.command == TapeCommand::kErase ||
               request.command == TapeCommand::kTension || request.command == TapeCommand::kUnknown) {
        request.status = kTapeResultUnknown;
    }
    return request;
}

}  // namespace

TapeRequest ParseTapeRequestLine(const char* line, size_t length, bool loggedIn)
{
    TapeRequest request;
    if (!line || length > kTapeMaxLineLength)
        return Refuse(request, kTapeResultMalformed, true);
    // Fewer than two fields: no command and no payload length to trust, so
    // nothing is read behind the line.
    const char* bar = (const char*)memchr(line, '|', length);
    if (!bar)
        return Reject(request, kTapeResultMalformed);
    // The payload length decides where the next request starts: when it is
    // no number within the cap, the stream cannot be followed any more.
    uint64_t payload = 0;
    if (!ParseUnsigned(std::string(line, (size_t)(bar - line)), kTapeMaxPayload, &payload))
        return Refuse(request, kTapeResultMalformed, true);
    request.payloadLength = (uint32_t)payload;
    if (memchr(line, 0, length) || !SplitFields(line, length, &request.fields)) {
        request.fields.clear();
        return Reject(request, kTapeResultMalformed);
    }
    request.command = FindCommand(request.fields[1]);
    // A LOGIN with the wrong number of fields (a password holding '|') is
    // no login.
    if (request.command == TapeCommand::kLogin && request.fields.size() != 4)
        request.command = TapeCommand::kUnknown;
    request = CheckPayload(request);
    if (request.status != kTapeResultOk)
        return request;
    // A LOGIN on a connection that is logged in already goes to the tape,
    // which checks it like the first and keeps its unit.
    if (request.command == TapeCommand::kLogin)
        return request;
    if (!loggedIn)
        return Refuse(request, kTapeResultNotOpen, false);
    return CheckArguments(request);
}

std::string BuildTapeRequestLine(uint32_t payloadLength, const std::string& commandText)
{
    return std::to_string(payloadLength) + "|" + commandText + "\r\n";
}

void ParseSharedTapeUnits(const std::string& text, std::vector<std::string>* names,
                          std::vector<std::string>* passwords, unsigned* port)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "ShareTapePort") {
            uint64_t number = 0;
            if (port && ParseUnsigned(value, 65535, &number) && number > 0)
                *port = (unsigned)number;
            continue;
        }
        if (names)
            names->push_back(key);
        if (passwords)
            passwords->push_back(value);
    }
}
