/*
 * Turns control bytes in text into visible escapes and copies the rest. The overload that takes a
 * length walks the bytes once and asks Utf8Length about those from 0x80 up, so that a continuation
 * byte inside a character is not mistaken for a C1 control. The KString overload scans first and
 * hands over only texts with a suspect byte.
 */
#include "foundation/ControlChars.h"

#include <cstring>

namespace {

// Length of the well-formed UTF-8 character at text (2 to 4 bytes), or 0
// when the byte there starts none.
size_t Utf8Length(const unsigned char* text, size_t left)
{
    unsigned char lead = text[0];
    size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                                 : 0;
    // A character cut off by the end of the text counts as none, which also keeps the reads below
    // inside the buffer.
    if (length == 0 || length > left)
        return 0;
    for (size_t i = 1; i < length; i++)
        if ((text[i] & 0xC0) != 0x80)
            return 0;
    // Overlong forms and values beyond U+10FFFF are no characters.
    if ((lead == 0xE0 && text[1] < 0xA0) || (lead == 0xF0 && text[1] < 0x90) || (lead == 0xF4 && text[1] > 0x8F))
        return 0;
    return length;
}

bool IsC0Control(unsigned char c)
{
    return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
}

void AppendEscaped(std::string* out, unsigned char c)
{
    static const char kHex[] = "0123456789abcdef";
    out->append("\\x");
    *out += kHex[c >> 4];
    *out += kHex[c & 15];
}

}  // namespace

std::string EscapeControlCharacters(const char* text, size_t length)
{
    std::string out;
    if (!text)
        return out;
    out.reserve(length);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length;) {
        unsigned char c = bytes[i];
        // Only the last of several carriage returns is dropped: "\r\r\n" becomes "\x0d" and a line
        // feed.
        if (c == '\r' && i + 1 < length && bytes[i + 1] == '\n') {
            i++;
            continue;
        }
        if (c < 0x80) {
            if (IsC0Control(c))
                AppendEscaped(&out, c);
            else
                out += (char)c;
            i++;
            continue;
        }
        size_t character = Utf8Length(bytes + i, length - i);
        // U+009B, bytes C2 9B, comes out as "\xc2\x9b"; U+00A0, bytes C2 A0, is copied below.
        if (character == 2 && c == 0xC2 && bytes[i + 1] <= 0x9F) {
            // U+0080 to U+009F: the C1 controls (CSI among them).
            AppendEscaped(&out, c);
            AppendEscaped(&out, bytes[i + 1]);
        } else if (character > 0) {
            out.append(text + i, character);
        } else if (c <= 0x9F) {
            AppendEscaped(&out, c);
            character = 1;
        } else {
            out += (char)c;
            character = 1;
        }
        i += character;
    }
    return out;
}

KString EscapeControlCharacters(const char* text)
{
    if (!text)
        return KString();
    size_t length = strlen(text);
    // Most texts hold nothing to escape: they are kept as they are.
    bool plain = true;
    // This test must catch every byte the other overload changes. It may catch more: C3 80 is a
    // letter, yet its 0x80 merely costs the full pass.
    for (size_t i = 0; i < length && plain; i++) {
        unsigned char c = (unsigned char)text[i];
        plain = !(c < 0x20 && c != '\t' && c != '\n') && !(c >= 0x7F && c <= 0x9F);
    }
    if (plain)
        return KString(text);
    return KString(EscapeControlCharacters(text, length).c_str());
}
