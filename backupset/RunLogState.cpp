// The set-log state of one run and its single-line writer.
#include "backupset/RunLogState.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

const char* const LOG_TAG_ERROR = "ERROR";
const char* const LOG_TAG_WARNING = "WARNING";

CRunLogState::CRunLogState()
    : errorFlag(0), warningFlag(0), abortedFlag(0), startTime(0), logStartOffset(-1), fd(-1)
{
}

CRunLogState::~CRunLogState()
{
    CloseFile();
}

CRunLogState& CRunLogState::operator=(const CRunLogState& other)
{
    if (this == &other)
        return *this;
    errorFlag = other.errorFlag.load();
    warningFlag = other.warningFlag.load();
    abortedFlag = other.abortedFlag.load();
    title = other.title;
    startTime = other.startTime;
    logStartOffset = other.logStartOffset;
    return *this;
}

void CRunLogState::Reset()
{
    errorFlag = 0;
    warningFlag = 0;
    abortedFlag = 0;
    title.Empty();
    startTime = 0;
    logStartOffset = -1;
    CloseFile();
}

void CRunLogState::CloseFile()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int CRunLogState::WriteLine(const char* tag, const char* text)
{
    if (fd < 0)
        return 0;
    if (!tag)
        tag = "";
    if (!text)
        text = "";
    if (strcmp(tag, LOG_TAG_ERROR) == 0)
        errorFlag = 1;
    else if (strcmp(tag, LOG_TAG_WARNING) == 0)
        warningFlag = 1;
    KString line;
    line.Format("%s\t%s\n", tag, text);
    // One write call per line: lines of the run's threads never mix.
    const char* data = line.GetText();
    size_t length = (size_t)line.GetLength();
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        data += n;
        length -= (size_t)n;
    }
    return 1;
}
