// The fatal error of an image build.
//
// Every condition that ends an ISO 9660 image build (a bad layout, an
// unreadable file, a sink that cannot take more sectors, a damaged previous
// session) is raised as a CIsoImageError that carries the formatted message.
// The builder's entry point (BuildIsoImage, IsoImageBuilder.h) catches it,
// appends the message to the caller's error list and returns 0; nothing
// else of the build survives it. Sector sinks (ImageSectorSink.h) raise the
// same error from their Write and SetNextExtent, so a disc writer's failure
// reaches the caller the same way as the builder's own.
//
// Any thread; the error is an ordinary value.
#pragma once

#include <exception>

#include "foundation/KString.h"

class CIsoImageError : public std::exception {
public:
    explicit CIsoImageError(const KString& message) : m_message(message) {}

    // The message exactly as it goes to the error list (often ending in '\n').
    const KString& GetMessage() const { return m_message; }
    const char* what() const noexcept override { return m_message.GetText(); }

private:
    KString m_message;
};

// Throws message as a CIsoImageError.
[[noreturn]] void ThrowIsoImageError(const KString& message);

// Formats the message with the program's formatter (KString::Format, which
// takes KString arguments as their text) and throws it as a
// CIsoImageError. Never returns.
template <class... Args>
[[noreturn]] void RaiseIsoImageError(const char* format, const Args&... args)
{
    KString message;
    message.Format(format, args...);
    ThrowIsoImageError(message);
}

// A condition the builder notes but lets pass (an unreadable entry left out,
// a renamed duplicate, an unexpected name in a previous session). The
// message is discarded: such conditions change nothing and are reported
// nowhere.
template <class... Args>
void IsoImageWarning(const char* format, const Args&... args)
{
}
