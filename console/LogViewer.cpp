/*
 * Reads a log file line by line and turns each stretch between two "BEGIN" lines into a titled
 * block whose lines are grouped by type. PrintLogFile drives a CLogFileViewer: a "BEGIN" line
 * closes the open block and starts another, other lines go to AddLine, and the last block is
 * closed after the loop because no further "BEGIN" follows it. The viewer's fields hold one block
 * at a time, so EndBlock must run before BeginBlock clears them.
 */
#include "console/LogViewer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backupset/DirInfo.h"
#include "console/ProgramGlobals.h"
#include "foundation/LangManager.h"

namespace {

// Removes every trailing line feed and carriage return.
void TrimLineEnds(KString& text)
{
    text.TrimRight("\r\n");
}

}  // namespace

CLogFileViewer::CLogFileViewer()
{
    if (g_Console)
        g_Console->BeginLogView();
}

CLogFileViewer::~CLogFileViewer()
{
    groups.RemoveAll(1);
}

void CLogFileViewer::BeginBlock(const char* blockTitle)
{
    title = blockTitle;
    result.Empty();
    type.Empty();
    groups.RemoveAll(1);
}

void CLogFileViewer::AddLine(const char* lineText)
{
    KString line(lineText);
    // One line feed, then one carriage return.
    if (line.GetLength() > 0 && line[line.GetLength() - 1] == '\n')
        line.Truncate(line.GetLength() - 1);
    if (line.GetLength() > 0 && line[line.GetLength() - 1] == '\r')
        line.Truncate(line.GetLength() - 1);

    KString text;
    int tab = line.Find('\t');
    if (tab < 0) {
        type = "UNKNOWN";
        text = line;
    } else {
        type = line.Left(tab);
        text = line.Mid(tab + 1);
    }

    // The text here is a message id, so it is translated and kept out of the groups; a second such
    // line in a block replaces the first.
    if (type == "RESULT") {
        result = g_LangManager ? g_LangManager->GetMessage(KStrToInt(text)) : KString();
        return;
    }

    // Lines keep their file order within a group: "A\tx", "B\ty", "A\tz" give A with x and z, and
    // B with y.
    for (CConsole::CLogTypeInfo* group = groups.GetFirst(); group; group = groups.GetNext()) {
        if (group->type == type) {
            group->lines.Add(text);
            return;
        }
    }
    CConsole::CLogTypeInfo* group = new CConsole::CLogTypeInfo;
    group->type = type;
    group->lines.Add(text);
    groups.Add(group);
}

void CLogFileViewer::EndBlock()
{
    if (title.IsEmpty())
        return;
    TrimLineEnds(title);
    TrimLineEnds(result);
    KString heading;
    if (!result.IsEmpty())
        heading.Format("%s [%s]", title, result);
    else
        heading = title;
    groups.Sort();
    if (g_Console)
        g_Console->AddLogBlock(heading, result, &groups);
}

void CLogFileViewer::Finish()
{
    if (g_Console)
        g_Console->EndLogView();
}

int PrintLogFile(CDirInfo* set, int64_t offset)
{
    CLogFileViewer viewer;
    KString path = set ? set->GetLogFilePath() : KString();
    FILE* file = path.IsEmpty() ? nullptr : fopen(path, "re");
    if (!file) {
        if (g_Console)
            g_Console->ShowError("Can't open log file \"%s\"", path.GetText());
        return 1;
    }
    // A run whose log could not be opened has no lines of its own (offset -1).
    bool readable = offset >= 0 && fseeko(file, (off_t)offset, SEEK_SET) == 0;
    if (g_Console)
        g_Console->BeginWait();

    // Whole lines of any length: a long line is never split into two.
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while (readable && (n = getline(&buffer, &capacity, file)) >= 0) {
        // Counts only up to an embedded NUL, which is all the string functions below would see.
        // Fewer than 3 characters covers blank lines, "\r\n" included.
        size_t length = strnlen(buffer, (size_t)n);
        if (length < 3 || buffer[0] == '#')
            continue;
        if (strncmp(buffer, "BEGIN", 5) == 0) {
            viewer.EndBlock();
            // Skips the word and one separator: "BEGIN\tDaily\n" has length 12, so the title is
            // "Daily\n" until EndBlock trims it.
            viewer.BeginBlock(length > 6 ? buffer + 6 : "");
        } else {
            viewer.AddLine(buffer);
        }
    }
    // getline allocates and grows this one buffer; it is still null when the loop never read.
    free(buffer);

    viewer.EndBlock();
    if (g_Console)
        g_Console->EndWait();
    viewer.Finish();
    fclose(file);
    return 0;
}
