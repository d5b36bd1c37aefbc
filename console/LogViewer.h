// The log viewer: shows a set's log file (engine/SetLog.h) in readable form,
// one block per run, its lines grouped by type, through g_Console.
//
// "-l" lists the whole log; after every backup, restore and catalog run the
// command executor lists the part that run wrote (from its start offset).
//
// Main thread only (it talks to the console).
#pragma once

#include <cstdint>

#include "console/Console.h"
#include "foundation/Containers.h"
#include "foundation/KString.h"

class CDirInfo;

// Collects the lines of one block of the log and hands the block to the
// console when it ends.
class CLogFileViewer {
public:
    // Opens the console's log view.
    CLogFileViewer();
    virtual ~CLogFileViewer();

    CLogFileViewer(const CLogFileViewer&) = delete;
    CLogFileViewer& operator=(const CLogFileViewer&) = delete;

    // A new block titled after its "BEGIN" line; the old block's lines go.
    void BeginBlock(const char* title);
    // One "<type>\t<text>" line (a line without a tab is of type "UNKNOWN");
    // the "RESULT" line gives the block's result text.
    void AddLine(const char* line);
    // Hands the block to the console, its groups sorted by type; a block
    // without a title (lines before the first "BEGIN") is not shown.
    void EndBlock();
    // Closes the console's log view.
    void Finish();

    KString title;   // text of the block's "BEGIN" line
    KString result;  // text of the block's result id
    KString type;    // type of the line being added
    CConsole::CLogTypeList groups;
};

// Lists the set's log from offset (bytes from the start of the file).
// 0 listed, 1 when the log cannot be opened (after an error message).
int PrintLogFile(CDirInfo* set, int64_t offset);
