#include "transfer/net/ListingReader.h"

#include <cstring>

#include "foundation/FdIO.h"

CListingLineReader::CListingLineReader(int fd, uint64_t maxBytes, int maxLine)
    : m_fd(fd), m_maxBytes(maxBytes), m_maxLine(maxLine), m_total(0), m_start(0), m_end(0), m_state(LINE)
{
    // A line of the longest length must fit the buffer beside its line end.
    if (m_maxLine < 0 || m_maxLine > int(sizeof m_buffer) - 2)
        m_maxLine = int(sizeof m_buffer) - 2;
}

// Moves the unread rest to the front and reads more behind it: 1 when
// bytes came, 0 at the end of the file, or a failure result.
int CListingLineReader::Fill()
{
    if (m_start > 0) {
        memmove(m_buffer, m_buffer + m_start, size_t(m_end - m_start));
        m_end -= m_start;
        m_start = 0;
    }
    int64_t n = ReadSome(m_fd, m_buffer + m_end, sizeof m_buffer - size_t(m_end));
    if (n < 0)
        return ERROR;
    if (n == 0)
        return 0;
    m_total += uint64_t(n);
    if (m_total > m_maxBytes)
        return TOO_LARGE;
    m_end += int(n);
    return 1;
}

int CListingLineReader::Next(KString* line)
{
    if (m_state != LINE)
        return m_state;
    for (;;) {
        const char* begin = m_buffer + m_start;
        const int count = m_end - m_start;
        const char* newline = static_cast<const char*>(memchr(begin, '\n', size_t(count)));
        int length = newline ? int(newline - begin) : count;
        // The bound holds for the line without its line end.
        int content = length > 0 && begin[length - 1] == '\r' ? length - 1 : length;
        if (content > m_maxLine)
            return m_state = LINE_TOO_LONG;
        if (newline) {
            line->AssignBytes(length, begin);
            m_start += length + 1;
            return LINE;
        }
        // The buffer holds at least a whole line of the longest length, so
        // a full buffer without a line end was refused above.
        int filled = Fill();
        if (filled < 0)
            return m_state = filled;
        if (filled == 0) {
            m_state = END;
            if (count == 0)
                return END;
            line->AssignBytes(count, m_buffer + m_start);
            m_start = m_end;
            return LINE;
        }
    }
}
