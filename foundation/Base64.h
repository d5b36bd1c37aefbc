// Base64 (RFC 2045 alphabet) and uuencode encoding of byte buffers, and Base64
// decoding. Mail attachments, SMTP authentication and the language-file loader
// use them. Plain functions over caller buffers: safe from any thread.
#pragma once

// Alphabet selectors of Base64Encode.
enum : int {
    BASE64_ALPHABET_UUENCODE = 10000,  // '`' for 0, then '!'..'_'; pad '`'
    BASE64_ALPHABET_BASE64 = 10001,    // A-Z a-z 0-9 + /; pad '='
};

// Encodes *len bytes of src into dst with the chosen alphabet (BASE64_ALPHABET_BASE64,
// any other value selects uuencode). Every group of 3 bytes gives 4 characters;
// a last group of 1 or 2 bytes gives 2 or 3 characters and pad characters up
// to 4. A '\n' is stored after the last character (not counted). On return
// *len holds what was left over for the last, padded group (0, 1 or 2).
// Returns the number of characters written (a multiple of 4).
// dst must hold 4 * ceil(*len / 3) + 1 bytes.
int Base64Encode(const void* src, char* dst, unsigned* len, int alphabet);

// Decodes Base64 text of len characters into out and returns the number of
// bytes written. Characters outside the alphabet (line breaks, blanks) are
// skipped; '=' counts as 0 and ends the data after its group. Text whose
// length is not a multiple of 4 is accepted only when it ends with '=';
// otherwise nothing is decoded and 0 is returned. out must hold 3 * (len / 4) + 3
// bytes.
int Base64Decode(const char* text, int len, void* out);
