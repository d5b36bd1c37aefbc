// Scheduled backups through the user's crontab.
//
// Each scheduled backup set owns one crontab line: a schedule (five time
// fields, or one "@" word such as "@daily") and a command that ends with
// backup-console, backup-gui or this program's own file name (any folder),
// "-bs" and the set's ".bs" file:
//   <minute> <hour> <day of month> <month> <day of week> <program> -bs "<set file>"
// The command is read as cron and the shell read it ('%' escapes, quotes,
// backslashes), so a line written by hand in any quoting counts, whichever
// of the two programs it starts. The crontab is read with "crontab -l" and
// written back whole with "crontab -", only when a change was made; every
// line that is not the set's (comments and empty lines included) is written
// back unchanged.
//
// The crontab program is started with an argument vector, never through a
// shell; a non-zero exit status is a failure (except "no crontab" when
// reading). In a line this program writes, the set file path is quoted for
// the shell that cron starts and its '%' characters are escaped (cron turns
// a bare '%' into a line break); a path holding a control character cannot
// be put on one crontab line and is refused.
//
// Called by the graphical set editor on its main thread; not reentrant
// (one crontab update at a time).
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

// The command of a set's crontab line: "<program> -bs \"<set file>\"", with
// the set file path made absolute, shell-escaped inside the double quotes
// and every '%' escaped for cron. The program path stays as it is unless it
// holds characters the shell would interpret; it is then quoted the same way.
// Empty when either path is empty or holds a control character.
KString MakeCrontabCommand(const char* programPath, const char* setFile);

// Reads the crontab into lines (one element per line, every line kept).
// 1 when it was read (a user without a crontab gives no lines), 0 when the
// crontab program could not be run or failed; lines are then empty.
int ReadCrontab(KStringArray& lines);

// Replaces the whole crontab by lines (each written followed by a newline).
// 1 when the crontab program accepted them, else 0.
int WriteCrontab(const KStringArray& lines);

// 1 when line is a job of the crontab that runs setFile: its command ends
// with backup-console, backup-gui or this program's own file name (any
// folder), "-bs" and the set file's
// full path, each one word of the shell however it is quoted. schedule and
// command (when given) then get the line's two parts as they are written.
// Comments, settings ("NAME=value") and lines of other sets or programs
// give 0.
int IsCrontabLineOfSet(const char* line, const char* setFile, KString* schedule, KString* command);

// Reads the crontab into lines. Returns the index of the last line of the
// set (IsCrontabLineOfSet), or -1 when there is none; command is then that
// line's command, else the command a new line would get (from
// GetProgramPath and setFile). *readOk (when given) is 1 when the crontab
// was read, 0 when reading failed or the set file path was refused; the
// index is then -1 as well. *count (when given) is the number of the set's
// lines.
int FindCrontabEntry(KStringArray& lines, KString& command, const char* setFile, int* readOk = nullptr,
                     int* count = nullptr);

// Gives the set one line with these fields, or (when all five are empty or
// null) none. An empty field is written as "*". The last of the set's lines
// keeps its command and takes the new fields; any other line of the set is
// removed; without one, a line with this program's command is added. The
// crontab is written only when it changes. 1 when it holds the result, 0
// when the crontab could not be read or written, the set file path was
// refused, or a field holds a blank or a control character (it would break
// the line); the crontab is then left as it was.
int UpdateCrontabEntry(const char* setFile, const char* minute, const char* hour, const char* dayOfMonth,
                       const char* month, const char* dayOfWeek);

// Leaves the set only its last line, as it stands (written only when there
// were more). 1 when done, 0 as UpdateCrontabEntry.
int KeepOneCrontabEntry(const char* setFile);

// Removes every line of the set (IsCrontabLineOfSet): the set is gone and
// cron must not start its file any more. The crontab is written only when
// it held one; every other line stays as it was. 1 when the crontab holds
// no line of the set now (also for a user without a crontab, or a machine
// without the crontab program, where nothing can be scheduled), 0 when it
// could not be read or written (the crontab is then left as it was).
// removed (when given) gets the lines taken out, so that a caller whose next
// step fails can put them back with AddCrontabLines.
int RemoveCrontabEntries(const char* setFile, KStringArray* removed = nullptr);

// Adds lines to the crontab as it is now (a line it holds already is not
// added twice): what RemoveCrontabEntries took out goes back without undoing
// what another process wrote since. 1 when the crontab holds every line, 0
// when it could not be read or written.
int AddCrontabLines(const KStringArray& lines);

// Where the crontab functions send their work. program null or empty means
// "/usr/bin/crontab"; user non-empty adds "-u <user>" (another user's
// crontab, which needs root). Without a user set here, the environment
// variable BACKUP_CRONTAB_USER names one. Tests use them to work on a
// throwaway user's crontab instead of the caller's own.
void SetCrontabTarget(const char* program, const char* user);
