// The set log: every run of a backup set appends a block of lines to the
// set's log file, the set's archive path with ".log" in place of its
// extension.
//
// Each line is "<tag>\t<text>\n". A run's block begins with a "BEGIN" line
// ("<title> - DD.MM.YYYY hh:mm:ss") and ends with a "RESULT" line holding the
// text id of the outcome. Lines beginning with "> " belong to the line before
// them; a line holding a single blank ends such a group. When the log is
// larger than the setting "MaxLogSize" (kilobytes) at the start of a run it
// is moved aside to "<log>.old".
//
// The writing operations are members of CDirInfo (backupset/DirInfo.h,
// "set log") and are defined in engine/SetLog.cpp. The run's thread and its
// sender threads write through one descriptor; each line is one write call
// and the result flags are atomic (backupset/RunLogState.h).
#pragma once

#include "backupset/RunLogState.h"

// Tags of the lines the backup side writes ("ERROR" and "WARNING", which set
// the run's flags, are LOG_TAG_ERROR and LOG_TAG_WARNING).
extern const char* const LOG_TAG_BEGIN;             // "BEGIN"
extern const char* const LOG_TAG_RESULT;            // "RESULT"
extern const char* const LOG_TAG_SKIP_WAIT;         // "SKIP WAIT"
extern const char* const LOG_TAG_SKIP_TIMEOUT;      // "SKIP TIMEOUT"
extern const char* const LOG_TAG_BACKUP_FILE;       // "BACKUP FILE"
extern const char* const LOG_TAG_PATCH_INFO;        // "PATCH_INFO"
extern const char* const LOG_TAG_DELETED_FILE;      // "DELETED FILE"
extern const char* const LOG_TAG_SENT_FILE;         // "SENT FILE"
extern const char* const LOG_TAG_ARCHIVE_NAME;      // "ARCHIVE NAME"
extern const char* const LOG_TAG_COMMAND_REPORT;    // "EXT_COMMAND_REPORT"
extern const char* const LOG_TAG_BACKUP_STAT;       // "BACKUP_STAT"
extern const char* const LOG_TAG_VH_BAD_SESSION;    // "VH_BAD_SESSION"
extern const char* const LOG_TAG_VH_DELETE_OK;      // "VH_DELETE_ARCHIVE_OK"
extern const char* const LOG_TAG_VH_DELETE_ERROR;   // "VH_DELETE_ARCHIVE_ERROR"

// Prefix of the detail lines that belong to the line before them.
extern const char* const LOG_DETAIL_PREFIX;         // "> "
