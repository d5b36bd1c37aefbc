// The status callback: the one way the engine and the storages reach the user.
//
// A front end attaches a StatusCallback and its user data to a backup set for
// the time of a job (CDirInfo::BeginRun). Every message, question and progress
// report of the job then goes through CDirInfo::ReportProgress, which calls
// callback(userData, kind, value). value is pointer-sized: several kinds pass
// a pointer that stays valid only during the call. The callback may be called
// on any thread that works for the set (the run's thread, sender threads, the
// restore worker); the front end serialises its callback itself.
#pragma once

#include <cstdint>

typedef int (*StatusCallback)(const void* userData, int kind, intptr_t value);

// Kinds of report, with what value carries and what the answer means.
enum : int {
    STATUS_TEXT_ID = 0,              // status text by text id; -1 at start and end of a run; answer ignored
    STATUS_POLL = 1,                 // may the job go on? value 0; answer 0 = stop (the set is marked aborted)
    STATUS_FILE_START = 2,           // a file starts; value -> uint64_t size
    STATUS_FILE_DONE = 3,            // a file is finished; value 0
    STATUS_BYTES_WRITTEN = 4,        // bytes written since the last report
    STATUS_ASK_YES_NO = 5,           // yes/no question by text id; answer 1 = yes
    STATUS_MESSAGE = 6,              // message by text id to acknowledge
    STATUS_NEXT_MEDIUM = 9,          // insert next medium / pieces missing; value -> KStringArray of names
    STATUS_ARCHIVE_TEST = 10,        // restore: an archive test begins
    STATUS_RESET_COUNTERS = 12,      // reset the progress counters
    STATUS_WRITE_FAILED = 13,        // storage write failed; value -> KStringArray errors; non-zero = retry
    STATUS_DECRYPT_FAILED = 14,      // decryption failed; value -> text "%s : %s"; non-zero = try again
    STATUS_TEXT = 15,                // literal status text; value -> text
    STATUS_FTP_FULL_QUESTION = 18,   // FTP storage question before a full backup; value -> text; 1 = yes
    STATUS_TRANSFER_PROGRESS = 19,   // storage transfer progress; value -> progress record
    STATUS_STEP_PROGRESS = 20,       // percentage 0-100, -1 at the end, or a text id naming the step
    STATUS_CATALOG_FETCH = 22,       // catalog update fetches a file; value -> name
    STATUS_CATALOG_FETCH_FAILED = 23,// fetching that file failed; value -> name
    STATUS_TARGET_EXISTS = 26,       // restore: target file exists; value -> text the front end may replace
    STATUS_TEXT_ID_QUIET = 27,       // status text by text id while the status-mode flag is clear
    STATUS_RESTORE_FAILED = 29,      // restore: a file cannot be restored; value -> restore record
    STATUS_QUEUED_ARCHIVES = 30,     // archives of an earlier run wait to be sent; value -> int stop-on-failure flag
    STATUS_FETCH_FAILED = 36,        // restore: copying an archive failed; value -> KStringArray; non-zero = retry
    STATUS_FTP_QUESTION = 37,        // FTP storage question; value -> text; 2 = yes
    STATUS_ASK_MAIL_REPORT = 40,     // send the mail report? 2 = send
    STATUS_ASK_ZIP_LOG = 41,         // send the report's log zipped? 2 = yes
    STATUS_CATALOG_DAMAGED = 43,     // a catalog cannot be read; value -> question text; 1 = fetch it again
    STATUS_ERROR_TEXT = 44,          // an error to show; value -> text; answer ignored
    STATUS_WARNING_TEXT = 45,        // a warning to show; value -> text; answer ignored
    STATUS_BACKUP_START = 105,       // a backup run starts; value -1
};

// Answers to STATUS_NEXT_MEDIUM.
enum : int {
    STATUS_ANSWER_GIVE_UP = 4,       // restore: give up
    STATUS_ANSWER_MEDIUM_READY = 8,  // the medium or piece is there, go on
    STATUS_ANSWER_SKIP_MISSING = 16, // restore: go on without the missing archives
};

// Answers to STATUS_QUEUED_ARCHIVES.
enum : int {
    STATUS_ANSWER_QUEUE_CANCEL = -1,  // the backup is not run
    STATUS_ANSWER_QUEUE_SEND = 0,     // 0 or 1: send them now
    STATUS_ANSWER_QUEUE_KEEP = 2,     // keep them queued and go on
    STATUS_ANSWER_QUEUE_DROP = 3,     // drop them and make this run a full backup
};
