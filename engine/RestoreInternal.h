// Helpers shared by the restore's sources (RestoreInfo.cpp, RestoreDriver.cpp,
// RestoreFetch.cpp and those of one archive: RestoreJoin.cpp, RestoreWalk.cpp,
// RestoreOnWorkers.cpp, RestoreExtract.cpp, RestoreAssembly.cpp,
// RestoreContinuation.cpp, RestoreDeltas.cpp) and by nobody else: message
// texts by id, and the steps of one archive that other restore steps call.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CDirInfo;
class CQuickStringSearcher;
class CRestoreInfo;
class CUnzFile;
struct CZipEntryInfo;

const unsigned kCopyPiece = 0x20000;      // archive data per read
const unsigned kAppendPiece = 0x10000;    // continuation pieces waiting on disk
// ExtractCurrentEntry's result for an entry that was refused and logged.
const int kRefused = -1;

// The language text of id; "[id]" when no language text is at hand, so a log
// line still says what happened.
KString GetRestoreText(int id);
// The text of id used as a format with one text argument. A text without
// "%s" gets the argument appended after a blank.
KString FormatRestoreText(int id, const char* argument);
// The same with a number (for texts with one "%d").
KString FormatRestoreNumber(int id, int64_t number);
// message, then " [ <system error text> ]" when error is not 0.
KString AppendErrorText(const KString& message, int error);

// Gives a restored entry its modification time time and the access time
// now: the file open as fd, or name in the folder open as at (a link itself,
// never what it leads to).
void SetRestoredTimes(int fd, int64_t time);
void SetRestoredTimesAt(int at, const char* name, int64_t time);

// 1 when path fits the system's limits: no component longer than NAME_MAX,
// and not longer than the longest entry name below a target folder's path
// (a path longer than PATH_MAX is written through its opened folders).
int IsPathWithinSystemLimits(const char* path);

// Joins the pieces of a split archive and decrypts encrypted files into one
// archive file. archive gets the path to open, *isTemporary whether it is a
// temporary file to remove afterwards. 1, or 0 on failure (also when pieces
// stay missing).
int JoinArchivePieces(CDirInfo* set, const char* path, KString& archive, int* isTemporary, CRestoreInfo* info);

// path without its last '.' and what follows.
KString StripLastExtension(const char* path);
// Order key of an archive name: its time stamp and volume (0 when it has none).
uint64_t GetArchiveOrderKey(const char* archiveName);

// Hard links whose data the restore takes from an entry it does not want
// (RestoreLinkData.cpp). FindLinkDataHolders: for each wanted hard-link
// entry of archive whose first name is not wanted, that first name mapped to
// the first such link's entry name (the archive's current entry is left
// anywhere). RestoreLinkDataHolder: restores the current entry (a file that
// is the first name of a group) under linkName and records it as the first
// name's restored copy; RestoreArchiveEntry's result.
std::map<std::string, std::string> FindLinkDataHolders(CUnzFile& archive, const CQuickStringSearcher& wanted);
int RestoreLinkDataHolder(CRestoreInfo* info, CUnzFile& archive, const std::string& linkName, char* buffer);

// The permission bits of an entry (RestoreExtract.cpp). Our archives keep
// st_mode in the low half of the external attributes; archives of other zip
// programs keep it in the high half (and DOS bits in the low one). Without
// any, folder ? 0755 : 0644.
unsigned GetEntryMode(const CZipEntryInfo& e, int folder);
// The file type an entry records (S_IF* bits): in the low 16 bits as this
// program writes them, or in the high ones as Unix zip programs do; 0 when
// it records none.
unsigned GetEntryType(const CZipEntryInfo& e);
// 1 for a pipe, socket or device type: no file of data is made for it.
int IsSpecialEntryType(unsigned type);
// 1 when there is a set and its m_RunMode is set: files and bytes written
// are then reported to its status callback.
int IsRunModeSet(CDirInfo* set);
// Reads the head of a continuation piece (RestoreContinuation.cpp): 1 with
// *offset, the size its file has before the piece; 0 when the magic is wrong.
int ReadContinuationHead(const unsigned char* head, uint64_t* offset);
