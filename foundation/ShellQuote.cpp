#include "foundation/ShellQuote.h"

KString ShellQuote(const char* value, int place)
{
    KString out;
    if (place == SHELL_QUOTE_WORD)
        out += '\'';
    for (const char* p = value ? value : ""; *p; ++p) {
        if (place == SHELL_QUOTE_IN_DOUBLE) {
            // Inside double quotes the shell still expands '$' and '`' and
            // takes '\\' and '"' as escapes.
            if (*p == '"' || *p == '\\' || *p == '$' || *p == '`')
                out += '\\';
            out += *p;
        } else if (*p == '\'') {
            // Nothing escapes inside single quotes: end them, add an escaped
            // quote, open them again.
            out += "'\\''";
        } else {
            out += *p;
        }
    }
    if (place == SHELL_QUOTE_WORD)
        out += '\'';
    return out;
}
