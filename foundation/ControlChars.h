// Control characters in text that came from outside the program. A server's
// reply, a file name, a tape unit name or a program's output may hold bytes
// that a terminal takes as commands: clear the screen, move the cursor back
// over a line, hide what follows, ring the bell. Where such text reaches the
// console, the set log or the tape server's output, these characters are
// written as "\xHH" instead, so that what the user reads is what was
// received, and no peer can paint a fake result line over the real one.
//
// Pure functions; any thread.
#pragma once

#include <string>

#include "foundation/KString.h"

// text with each control character written as "\xHH" (two lower-case hex
// digits per byte): the C0 controls other than tab and line feed, DEL, and
// the C1 controls, both as UTF-8 characters (U+0080 to U+009F, two bytes
// each escaped) and as single bytes 0x80-0x9F that are no part of a UTF-8
// character. A carriage return right before a line feed is dropped (the
// line ends either way); any other carriage return is escaped. Tabs, line
// feeds, printable ASCII and other bytes, UTF-8 characters among them, are
// kept as they are. The backslash is kept too: a name holding "\x1b" as
// four characters shows as it is.
std::string EscapeControlCharacters(const char* text, size_t length);
KString EscapeControlCharacters(const char* text);
