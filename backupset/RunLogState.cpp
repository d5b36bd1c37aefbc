// The set-log state of one run and its single-line writer.
#include "backupset/RunLogState.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "foundation/ControlChars.h"
#include "foundation/FdIO.h"

const char* const LOG_TAG_ERROR = "ERROR";
const char* const LOG_TAG_WARNING = "WARNING";

CRunLogState::CRunLogState()
    : errorFlag(0), warningFlag(0), abortedFlag(0), startTime(0), logStartOffset(-1), writeError(0)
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
    writeError = 0;
}

int CRunLogState::CloseFile()
{
    return fd.Close();
}

int CRunLogState::WriteLine(const char* tag, const char* text)
{
    if (!fd.IsOpen())
        return 0;
    if (!tag)
        tag = "";
    if (!text)
        text = "";
    if (strcmp(tag, LOG_TAG_ERROR) == 0)
        errorFlag = 1;
    else if (strcmp(tag, LOG_TAG_WARNING) == 0)
        warningFlag = 1;
    // A text may hold line breaks (a program's output, a name read from an
    // archive). Every physical line carries the tag, so no text can forge a
    // line of another type such as "RESULT". Other control characters (a
    // server's reply that would clear the screen of whoever reads the log)
    // are written escaped.
    std::string line = std::string(tag) + "\t";
    for (const char* p = text;;) {
        size_t piece = strcspn(p, "\r\n");
        line += EscapeControlCharacters(p, piece);
        p += piece;
        if (!*p)
            break;
        if (*p == '\r' && p[1] == '\n')
            ++p;
        ++p;
        line.append("\n").append(tag).append("\t");
    }
    line += '\n';
    // One write call per entry: lines of the run's threads never mix.
    if (WriteFully(fd.Get(), line.data(), (uint64_t)line.size()))
        return 1;
    int none = 0;
    writeError.compare_exchange_strong(none, errno ? errno : EIO);
    return 0;
}
