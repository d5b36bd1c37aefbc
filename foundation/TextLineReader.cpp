#include "foundation/TextLineReader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/types.h>

int ReadTextLine(FILE* file, KString& line)
{
    line.Empty();
    if (!file)
        return -1;

    // getline() grows its buffer as needed, so long lines arrive whole.
    char* buffer = nullptr;
    size_t bufferSize = 0;
    errno = 0;
    ssize_t got = getline(&buffer, &bufferSize, file);
    if (got < 0) {
        free(buffer);
        return ferror(file) ? -1 : 0;
    }
    size_t length = (size_t)got;
    if (length > 0 && buffer[length - 1] == '\n')
        --length;
    if (length > 0 && buffer[length - 1] == '\r')
        --length;
    // A string holds at most INT_MAX bytes; refuse rather than wrap.
    if (length > (size_t)INT_MAX - 16) {
        free(buffer);
        errno = EFBIG;
        return -1;
    }
    line.AssignBytes((int)length, buffer);
    free(buffer);
    return 1;
}
