// libFuzzer target: the network tape server's request-line parser and the
// shared-units reader on arbitrary bytes. Besides the sanitizers' checks,
// every request the parser lets through must keep the server's limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transfer/net/TapeProtocol.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void CheckRequest(const TapeRequest& request, bool loggedIn)
{
    Check(request.payloadLength <= kTapeMaxPayload);
    if (request.closeConnection || request.status != kTapeResultOk)
        return;
    Check(loggedIn || request.command == TapeCommand::kLogin);
    Check(request.command != TapeCommand::kUnknown);
    if (request.command == TapeCommand::kWrite)
        Check(request.payloadLength > 0 && request.payloadLength % 512 == 0);
    else if (request.command == TapeCommand::kSetDriveInfo)
        Check(request.payloadLength == kTapeSettingsPayload);
    else
        Check(request.payloadLength == 0);
    if (request.command == TapeCommand::kRead)
        Check(request.count > 0 && (uint32_t)request.count <= kTapeMaxReadBytes && request.count % 512 == 0);
    // A LOGIN is let through also when logged in: the tape checks it and
    // keeps its unit.
    if (request.command == TapeCommand::kLogin)
        Check(request.fields.size() == 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    size_t start = 0;
    bool loggedIn = false;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && text[i] != '\n')
            continue;
        size_t length = i - start;
        if (length && text[start + length - 1] == '\r')
            length--;
        TapeRequest request = ParseTapeRequestLine(text + start, length, loggedIn);
        CheckRequest(request, loggedIn);
        loggedIn = !loggedIn;
        start = i + 1;
    }
    std::vector<std::string> names, passwords;
    unsigned port = 0;
    ParseSharedTapeUnits(std::string(text, size), &names, &passwords, &port);
    Check(names.size() == passwords.size() && port <= 65535);
    return 0;
}
