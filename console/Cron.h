// Scheduled backups through the user's crontab.
//
// Each scheduled backup set owns one crontab line: five schedule fields and
// the command that starts this program with "-bs" and the set's ".bs" file:
//   <minute> <hour> <day of month> <month> <day of week> <program> -bs "<set file>"
// A line belongs to a set when it ends with exactly that command. The
// crontab is read with "crontab -l" and written back whole with "crontab -";
// every other line of it (comments and empty lines included) is written back
// unchanged.
//
// The crontab program is started with an argument vector, never through a
// shell; a non-zero exit status is a failure (except "no crontab" when
// reading). In the command the set file path is quoted for the shell that
// cron starts and its '%' characters are escaped (cron turns a bare '%' into
// a line break); a path holding a control character cannot be put on one
// crontab line and is refused.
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

// Reads the crontab into lines and builds the set's command (from
// GetProgramPath and setFile). Returns the index of the last line that ends
// with the command, or -1 when there is none. *readOk (when given) is 1 when
// the crontab was read, 0 when reading failed or the set file path was
// refused; the index is then -1 as well.
int FindCrontabEntry(KStringArray& lines, KString& command, const char* setFile, int* readOk = nullptr);

// Adds, replaces or (when all five fields are empty or null) removes the
// set's line. An empty field is written as "*". 1 when the crontab was
// written, 0 when the crontab could not be read or written, the set file
// path was refused, or a field holds a blank or a control character (it
// would break the line); the crontab is then left as it was.
int UpdateCrontabEntry(const char* setFile, const char* minute, const char* hour, const char* dayOfMonth,
                       const char* month, const char* dayOfWeek);

// Where the crontab functions send their work. program null or empty means
// "/usr/bin/crontab"; user non-empty adds "-u <user>" (another user's
// crontab, which needs root). Tests use it to work on a throwaway user's
// crontab instead of the caller's own.
void SetCrontabTarget(const char* program, const char* user);
