// The console program's settings file "ui.conf" and the backup-set files
// ".bs": both are key=value files (foundation/DataFile.h) that the user edits
// by hand.
//
// "ui.conf" lies in the per-user data folder and carries the program-wide
// values (FTP proxy, log mail, the system mail program); every set command
// copies them into "conf.dat" and the settings lines before it loads its set.
// A ".bs" file describes one backup set; its name without the extension is
// the set's name. The loader itself is CProgrammManager::LoadConfiguration.
//
// Main thread only.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CDataFile;
class CDirInfo;

// The path of "ui.conf" in the data folder.
KString GetConfigFileName();

// Loads "ui.conf" into file. A missing "ui.conf" is first created with the
// twelve default lines. 1, or 0 when it cannot be read or created (an
// existing file that cannot be read is never overwritten); when the
// creation failed, *failure (when given) says why (the system's reason,
// such as a read-only file system), else file's GetLastError does.
int WriteDefaultConfiguration(CDataFile& file, KString* failure = nullptr);

// Fills list with the values of "<name>1", "<name>2", ... up to the first
// empty one (the list is emptied first).
void ReadNumberedKeys(const CDataFile& file, const char* name, KStringArray& list);

// The storage rows of a ".bs" file: the set's name (setFile's name without
// its extension), archive and storage settings, key, version history,
// weekday types, storage type and the backup commands. 1, or 0 when the storage type is unknown, its destination is not
// usable (the reason is shown) or the file name is no usable set name.
int ReadStorageSettings(CDirInfo* set, const CDataFile& file, const char* setFile);

// The seven weekday flags from a SCHEDULE_BACKUP_TYPES text: exactly seven
// characters, Monday first, '1' = full backup; any other length gives all 0.
void ParseWeekDayBackupTypes(const char* text, int flags[7]);

// Values of a ".bs" file that name a file or folder and cannot be taken as
// they stand, one message each into problems: a path that is not a full
// one (it would depend on the folder the program was started from) or that
// holds control characters (a NUL byte would cut it short). Checked: the
// include and exclusion entries, and the archive or folder of the storage
// type chosen. Returns the number of problems.
int FindSetFilePathProblems(const CDataFile& file, KStringArray& problems);

// Numbered keys ("INCLUDE_FILES3", "AFTER_BACKUP_COMMAND1", ...) of file that
// the loader does not read, because the numbering stops before them (a gap,
// an empty value), they repeat an earlier key, or the number is not written
// plainly; and every later line of another key the loader reads (it takes
// the first); one message each into unread. Returns their number.
int FindUnreadNumberedKeys(const CDataFile& file, KStringArray& unread);

// Keys of a ".bs" file that no part of the program knows (a misspelt key is
// a setting that silently does nothing), one message each into unknown;
// values that the loader refuses or that no run can use (a storage type it
// does not know, a port outside 1..65535, a URL for a host), one message
// each, naming the key and the value, into bad; and values outside their
// form that the loader still reads as a number (a flag other than 0 or 1, a
// count that is no number, a weekday pattern of another length), one message
// each that also says what is read, into readAs. Returns the number of bad
// values.
int FindSetFileKeyProblems(const CDataFile& file, KStringArray& unknown, KStringArray& bad, KStringArray& readAs);
// What the set check ("-s") finds against the lines of setFile that concern
// its runs: bad values and keys the loader never reads into errors, values
// read other than written (FindSetFileKeyProblems' readAs) into readAs.
// Nothing when the file cannot be read (the loader names why).
void FindSetFileFindings(const char* setFile, KStringArray& errors, KStringArray& readAs);

// The message after the tolerant reading ("-e") of a set the reader refused,
// after the messages that name the faults.
extern const char* const g_SetHasErrorText;
