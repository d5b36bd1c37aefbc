// Work on the files an FTP set (storage type 3) keeps on its server, file by
// file: removing chosen files, and downloading chosen files into a local
// folder. Each runs as a logged operation of the set (a log block with its
// title, one line per file, a closing "RESULT" line) and reports through the
// set's status callback. They are operations for a front end that shows the
// remote files; the selection holds the chosen names as the storage lists
// them (CBackupStorageFtp::FindNext: names without folders), for downloads
// with the expected sizes in their status.
//
// Results: 1 when the run logged no error, 0 otherwise (also at once for a
// set whose storage is not a configured FTP storage). The first file that
// fails ends the operation; the storage is closed and "RESULT" written in
// every case.
//
// Threads: the thread that runs jobs of the set; one operation at a time.
#pragma once

#include "foundation/KString.h"

class CDirInfo;
class CFilesToBackupArray;

// Removes the chosen files from the server ("REMOVED_FILE" per file).
int RemoveFtpFiles(CDirInfo* set, CFilesToBackupArray* selection);
// Downloads the chosen files into folder (given a trailing '/'). A target
// that exists is asked about (status kind 26 with a CRestoreFileRecord):
// RESTORE_ANSWER_SKIP skips the file, RESTORE_ANSWER_SKIP_ALL stops,
// RESTORE_ANSWER_OVERWRITE_ALL overwrites it and every later one without
// asking, RESTORE_ANSWER_RENAME_ALL gives it and every later target a time
// stamp, any other answer overwrites it ("DOWNLOADED_FILE" per file).
int DownloadFtpFiles(CDirInfo* set, CFilesToBackupArray* selection, KString& folder);
