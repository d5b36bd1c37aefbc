// The set-log state of one run: the result flags, the log title and times,
// and the open log file.
//
// The engine opens, rotates and closes the set log (engine/); this class holds
// the state the set carries and writes single lines. The error, warning and
// aborted flags are set by worker threads of the run (senders, the restore
// worker) and read by the run's thread, so they are atomic; each line goes to
// the file in one write call, so lines of several threads never mix.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/FdOwner.h"
#include "foundation/KString.h"

// Log tags that set the run's result flags.
extern const char* const LOG_TAG_ERROR;    // "ERROR"
extern const char* const LOG_TAG_WARNING;  // "WARNING"

class CRunLogState {
public:
    CRunLogState();
    // Closes the log file when it is still open.
    ~CRunLogState();

    // Copies flags, title and times; the log file stays with the object that
    // opened it (this object keeps its own descriptor).
    CRunLogState& operator=(const CRunLogState& other);
    CRunLogState(const CRunLogState&) = delete;

    // Clears the three flags, the title and the start time; log start offset
    // -1; closes the log file when open.
    void Reset();

    // Writes "tag\ttext\n" in one write call when the log is open; the tags
    // "ERROR" and "WARNING" set the error or warning flag. Nothing is written
    // and no flag set while the log is closed. 1 when the line was written;
    // a line that could not be written leaves its errno in writeError (the
    // first one since the log was opened).
    int WriteLine(const char* tag, const char* text);

    // Closes the log file (fd owns nothing afterwards). 1 when it closed
    // cleanly or none was open; 0 with errno when the close reported a
    // failure: lines written before may not have reached the disk.
    int CloseFile();

    std::atomic<int> errorFlag;
    std::atomic<int> warningFlag;
    std::atomic<int> abortedFlag;
    KString title;
    int64_t startTime;       // seconds since 1970
    int64_t logStartOffset;  // end of the log when it was opened; -1 when it could not be
    CFd fd;                  // open log file; owns none when closed
    std::atomic<int> writeError;  // errno of the first line not written since the opening; 0 none
};
