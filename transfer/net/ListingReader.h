// CListingLineReader: reads the lines of a directory listing that a server
// sent (saved in a local file) with a bound on the whole and on each line,
// so that a hostile or broken listing is refused before it sizes anything:
// a single line of hundreds of megabytes never becomes a string.
//
// Threads: one thread uses a reader.
#pragma once

#include <cstdint>

#include "foundation/KString.h"

class CListingLineReader {
public:
    // Results of Next.
    enum {
        LINE = 1,           // a line (its LF removed; a CR stays)
        END = 0,            // the listing ended (after a last unterminated line)
        ERROR = -1,         // a read error
        TOO_LARGE = -2,     // more than maxBytes bytes
        LINE_TOO_LONG = -3, // a line of more than maxLine bytes
    };

    // fd stays the caller's; the reader reads from its position on.
    CListingLineReader(int fd, uint64_t maxBytes, int maxLine);
    CListingLineReader(const CListingLineReader&) = delete;
    CListingLineReader& operator=(const CListingLineReader&) = delete;

    // The next line into *line; see the results above. After END or a
    // failure every later call gives the same result.
    int Next(KString* line);

private:
    int Fill();

    int m_fd;
    uint64_t m_maxBytes;
    int m_maxLine;
    uint64_t m_total;     // bytes read from fd so far
    char m_buffer[65536];
    int m_start;          // unread bytes are m_buffer[m_start, m_end)
    int m_end;
    int m_state;          // LINE while more may come, else the final result
};
