// File parts and the join script.
//
// A storage that limits the size of one stored file (its part size) receives
// a big archive as numbered parts, "<storage name>.0", "<storage name>.1",
// ..., every part but the last exactly the part size long, and beside them a
// small shell script "<storage name>.bat" that joins them again:
//   #!/bin/sh
//   # <number of parts>
//   cat "<part 0>" ... "<part 9>" > "<target>"
//   cat "<part 10>" ... "<part 19>" >> "<target>"
//   ...
// one "cat" line per group of ten parts; the first line creates the target,
// every later line appends to it. Names are written without their folder, in
// double quotes with the characters the shell still interprets there
// ('"', '\\', '$', '`') escaped by a backslash, so a script made for any set
// name joins the parts byte for byte and runs nothing else. The restore side
// reads only line 2 (ReadPartCount) and joins the parts itself.
//
// Plain functions on files of the caller's own; any thread may call them.
#pragma once

#include <cstdint>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

// Number of parts a file of size bytes is cut into: the ceiling of size /
// partSize (a size of 0 still gives one, empty, part). partSize must not be 0.
int64_t GetPartCount(uint64_t size, uint64_t partSize);

// The name of part index of storageName: "<storage name>.<index>".
KString MakePartName(const char* storageName, int64_t index);

// 1 when fileName (no folder) is a piece of the stored archive volume
// archiveName as the storages write them: the volume itself, its join script
// "<volume>.bat", a part "<volume>.<n>", each of them also encrypted
// (".pgp" after it). Anything else that begins with the volume's name (an
// upload cut short and left as "<volume>.dvpart", a copy in progress, a
// file of the user's) is no piece, and 0.
int IsArchivePieceName(const char* fileName, const char* archiveName);

// The suffix an upload's bytes are stored under until the storage holds
// every one of them ("<stored name>.dvpart"; the FTP storage renames it
// into place). A file of that name is a stored file not yet whole.
constexpr char kUploadPartSuffix[] = ".dvpart";

// Writes the join script for the part names in parts to "<localPath>.bat"
// (mode 0700), targeting the file-name part of storageName, and appends the
// script's local path to parts. 1 on success; the error number 605 when the
// script cannot be written (nothing is appended then and no script is left).
int WriteJoinScript(const char* localPath, const char* storageName, KStringArray& parts);

// The number of parts a join script names: the number after the first blank
// of its second line (line end removed). -1 when the file cannot be read or
// the line has no blank or no number.
int ReadPartCount(const char* scriptPath);

// Copies length bytes of source from offset into target (created or
// truncated, mode 0600), in pieces of at most 32768 bytes, stopping early
// when the source ends. Returns the number of bytes copied, or -1 on a failed
// open, seek, read or write; the target is removed then.
int64_t CopyFileRange(const char* source, int64_t offset, int64_t length, const char* target);

// Progress of SplitFileIntoParts: the percentage done (0-100).
typedef void (*PartsProgressProc)(void* context, int percent);

// Cuts the file at path into parts "<folder>/<file name>.<n>" (old parts of
// that name, up to number 998, are removed first), copying in 50000-byte
// pieces. partCount above 0 asks for that many parts and sets the part size
// from it; else partSize is used. 0 on success, else an error number: 352 no
// buffer, 603 the file's size is unknown, 604 a part cannot be written, 1902
// a part size above 100000000 bytes (or 0), or below 10000 bytes when a
// number of parts is asked for. Parts written before a failure are removed.
int SplitFileIntoParts(const char* path, const char* folder, uint64_t partSize, int partCount,
                       PartsProgressProc progress, void* context);
