/*
 * Converts between bytes and printable text by packing 3 bytes into a 24-bit number and cutting it
 * into four 6-bit values, or the reverse. Encoding can produce either alphabet, while decoding
 * understands only Base64. No state outlives a call, and neither direction checks the size of the
 * output buffer.
 */
#include "foundation/Base64.h"

#include <cstdint>

namespace {

const char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// uuencode: value 0 is the backquote, 1..63 are '!'..'_'.
inline char UuChar(unsigned v)
{
    return v == 0 ? '`' : (char)(' ' + v);
}

// -1: not part of the alphabet (skipped); -2: the pad character.
inline int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return -2;
    return -1;
}

}  // namespace

int Base64Encode(const void* src, char* dst, unsigned* len, int alphabet)
{
    const unsigned char* in = static_cast<const unsigned char*>(src);
    const bool base64 = alphabet == BASE64_ALPHABET_BASE64;
    const char pad = base64 ? '=' : '`';
    // The mask drops the bits of earlier characters, so callers only shift the group and need not
    // clear its upper part.
    auto put = [&](unsigned v) { return base64 ? kBase64Chars[v & 63] : UuChar(v & 63); };

    int written = 0;
    while (*len >= 3) {
        // For example, "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46, or "TWFu" in
        // Base64.
        uint32_t g = ((uint32_t)in[0] << 16) | ((uint32_t)in[1] << 8) | in[2];
        dst[written++] = put(g >> 18);
        dst[written++] = put(g >> 12);
        dst[written++] = put(g >> 6);
        dst[written++] = put(g);
        in += 3;
        *len -= 3;
    }
    if (*len == 1) {
        uint32_t g = (uint32_t)in[0] << 16;
        dst[written++] = put(g >> 18);
        dst[written++] = put(g >> 12);
        dst[written++] = pad;
        dst[written++] = pad;
    } else if (*len == 2) {
        uint32_t g = ((uint32_t)in[0] << 16) | ((uint32_t)in[1] << 8);
        dst[written++] = put(g >> 18);
        dst[written++] = put(g >> 12);
        dst[written++] = put(g >> 6);
        dst[written++] = pad;
    }
    dst[written] = '\n';
    return written;
}

int Base64Decode(const char* text, int len, void* out)
{
    if (!text || len <= 0)
        return 0;
    // This tests the raw length, so line breaks and other skipped characters count towards it too.
    if (len % 4 != 0 && text[len - 1] != '=')
        return 0;

    unsigned char* o = static_cast<unsigned char*>(out);
    int produced = 0;
    int values[4];
    bool padAt[4];
    int n = 0;
    // n counts the values gathered across skipped characters; a last group with fewer than four is
    // dropped without output.
    for (int i = 0; i < len; ++i) {
        int v = Base64Value((unsigned char)text[i]);
        if (v == -1)
            continue;
        padAt[n] = v == -2;
        values[n] = v < 0 ? 0 : v;
        if (++n < 4)
            continue;
        n = 0;
        uint32_t g = ((uint32_t)values[0] << 18) | ((uint32_t)values[1] << 12) |
                     ((uint32_t)values[2] << 6) | (uint32_t)values[3];
        // For example, "TQ==" has a pad in its third place, so only the top byte, 0x4D, is stored.
        int bytes = padAt[2] ? 1 : (padAt[3] ? 2 : 3);
        o[produced++] = (unsigned char)(g >> 16);
        if (bytes > 1)
            o[produced++] = (unsigned char)(g >> 8);
        if (bytes > 2)
            o[produced++] = (unsigned char)g;
        if (bytes < 3)
            break;  // a padded group ends the data
    }
    return produced;
}
