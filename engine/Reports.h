// Reports after a run and the user's own commands.
//
// Around the archive a backup runs the user's command lists (start, before,
// after, and the per-file lists); at its end it produces the mail report,
// which carries the run's part of the set log, and saves the repair
// information (engine/DataFilesCopy.h). The CDirInfo operations
// (RunUserCommands, SendMailReport, SaveRepairInformation) are declared in
// backupset/DirInfo.h and defined in Reports.cpp; they run on the thread that
// runs the set.
//
// Command macros, replaced without regard to case: "$(CurFile)" the current
// file, "$(FilesList)" the run's list of selected files, "$(LF)" a new
// temporary file for the command's output (its lines go to the log),
// "$(TYPE)" "inc" or "full". The values reach the shell through environment
// variables that the line refers to, quoted for the place they stand in, so a
// file name can never end the argument it stands in or run a command of its
// own. A line "$(AddToLog) <file>" runs nothing and adds the lines of <file>
// to the log.
#pragma once

#include <cstdint>

#include "foundation/FileUtils.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CDirInfo;

// One macro value of a command line.
struct CCommandMacro {
    const char* name;   // "$(CurFile)"
    const char* value;
};

// How ExpandCommandMacros puts the values in.
enum : int {
    COMMAND_MACROS_AS_IS = 0,         // as they are (for "$(AddToLog)" file names, which no shell reads)
    COMMAND_MACROS_BY_VARIABLE = 1,   // as quoted references to CommandMacroVariable (the line that runs)
    COMMAND_MACROS_QUOTED = 2,        // shell-quoted text (the line as the log shows it)
};

// The environment variable that carries a macro's value to the shell:
// "BACKUP_" and the letters of the name in upper case ("$(CurFile)" ->
// "BACKUP_CURFILE").
KString CommandMacroVariable(const char* name);

// Replaces every macro of the list in line (names without case). With
// COMMAND_MACROS_BY_VARIABLE each becomes "${BACKUP_...}" quoted for its place
// (outside quotes, inside "...", inside '...', inside $(...) or `...`), so
// that the shell takes the value from its environment (CommandMacroEnvironment)
// and never reads it as syntax.
KString ExpandCommandMacros(const char* line, const CCommandMacro* macros, int count, int quote);

// "NAME=value" for each macro of the list, for the shell of a user command.
KStringArray CommandMacroEnvironment(const CCommandMacro* macros, int count);

// The mail report of a run, composed.
struct CMailReport {
    KString subject;      // one line
    KString body;         // the log part, or "See attached archive"
    KString logCopy;      // the log part as "log.txt" in the report folder
    KString attachment;   // the zipped log when the log part is too long to mail as text; else empty
    KString storageFile;  // the file that goes to the set's storage: logCopy or the zip
};

// Longest log part that is mailed as text.
const int64_t MAIL_REPORT_TEXT_LIMIT = 70000;
// Storage type of the system mail program, which sends text only.
const int MAIL_REPORT_KIND_SYSTEM_MAIL = 6;
// How much of a longer log the system mail program gets: its last part.
const int64_t MAIL_REPORT_TAIL_BYTES = 1 << 20;

// The body for the system mail program when the log part at logPath is too
// long to mail as text: a line saying it was cut, then the log's last
// MAIL_REPORT_TAIL_BYTES bytes from the start of a line.
KString MakeLogTailBody(const char* logPath);

// Composes the mail report of set's current run in folder (which must
// exist): the subject (the setting "CustomMailSubject", else the branding
// text, else "$(TITLE) : $(SET) on $(HOST) [ $(STATUS) ]", macros replaced,
// line breaks turned into blanks), the copy of the run's part of the log, and
// for a part above MAIL_REPORT_TEXT_LIMIT bytes the zip with the entry
// "log.txt" and the subject as comment (asking the front end, status kind 41,
// whether that zip also goes to the storage). 1, or 0 when the log part
// cannot be copied or zipped.
int ComposeMailReport(CDirInfo& set, const char* folder, CMailReport& report);

// 1 when date is a day the set's schedule runs on: weekly (kind 1) when the
// flag of date's weekday is set; monthly (kind 2) when the day of the month
// is the set's day + 1; never for kind 3; always for any other kind.
int IsScheduledDay(const CDirInfo& set, const CSystemTime& date);

// Reads a set definition into set: with fromArchive the archive's
// "vxinfo.dsc" entry, else the definition file at path itself. A set with a
// storage gets its local archive path; without one the archive path becomes
// path. 0, 48 (the archive cannot be opened, has no definition or it cannot
// be extracted) or 49 (no set could be read).
int ImportSetFromArchive(CDirInfo& set, const char* path, int fromArchive);
