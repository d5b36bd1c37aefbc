// Control characters of outside text written as "\xHH": what a terminal
// would obey is shown, what it would print stays as it is.
#include <gtest/gtest.h>

#include <string>

#include "foundation/ControlChars.h"

namespace {

// Each case pairs raw bytes with the exact text expected. An escape shows up as four printable
// characters, so "\\x07" in the table is a backslash, an x and two digits. Bytes are judged in
// context: 0x82 cut off after 0xe2 is escaped, while the same byte inside the complete euro sign
// passes.
TEST(ControlChars, EscapesWhatATerminalObeysAndKeepsWhatItPrints)
{
    // Literals such as "\x9b" "2J" are split on purpose: a hex escape takes in every hex digit
    // that follows, so "\x9b2J" would be read as one oversized character.
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "530 Login incorrect.", "530 Login incorrect."},
        {"clear the screen, home the cursor", "\x1b[2J\x1b[Hwelcome", "\\x1b[2J\\x1b[Hwelcome"},
        {"bell, backspace, NUL-free C0", std::string("a\a\bb\x01\x1f"), "a\\x07\\x08b\\x01\\x1f"},
        {"tab and line feed kept", "a\tb\nc", "a\tb\nc"},
        {"CR before LF dropped", "one\r\ntwo\r\n", "one\ntwo\n"},
        {"a lone CR escaped", "50%\r[Ended successfully.]", "50%\\x0d[Ended successfully.]"},
        {"DEL", "x\x7fy", "x\\x7fy"},
        {"C1 control as UTF-8 (CSI)", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        {"C1 control as a lone byte", "\x9b" "2J", "\\x9b2J"},
        {"UTF-8 letters kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"U+00A0 and above kept", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
        {"Latin-1 letter kept", "caf\xe9", "caf\xe9"},
        {"cut UTF-8 character: its continuation byte escaped", "\xe2\x82", "\xe2\\x82"},
        {"overlong form is no character", "\xe0\x80\x80", "\xe0\\x80\\x80"},
        {"a backslash stays one", "C:\\x1b", "C:\\x1b"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No input holds a NUL, so the overload without a length has to give the same result as
        // the one with a length.
        EXPECT_EQ(EscapeControlCharacters(c.in.data(), c.in.size()), c.out);
        EXPECT_STREQ(EscapeControlCharacters(c.in.c_str()).GetText(), c.out.c_str());
    }
    EXPECT_STREQ(EscapeControlCharacters(nullptr).GetText(), "");
}

}  // namespace
