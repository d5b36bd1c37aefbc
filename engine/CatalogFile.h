// Catalog files: the list of an archive's entries, stored beside the archive
// so that a restore can choose files without fetching it. The mirror storages
// write their list files in the same form.
//
// On disk a catalog is this text compressed as a whole (foundation/
// Compression.h: one unfinished zlib stream):
//   VERSION 2
//   <time>&<size>&<kind>&<mode>&<name>       one line per entry, "\n"-ended
// time and size are 64-bit, printed unsigned ("%I64u"; a negative time prints
// as its two's complement and reads back with its sign), kind is the entry's
// internal attribute (0 file, 1 symbolic link, 2 hard link, 4 name without a
// file), mode its external attribute (st_mode). The name is the last field
// and may itself hold '&'; it can hold no line break. An older catalog, whose
// first line is not "VERSION 2", has lines of three fields: time, size, name.
// A catalog of a set with an identity has as its second line
//   SETID <32 hex digits>
// which readers that do not know it pass over (it has no '&'); a catalog
// without it is taken as the own run of any set of its name; a point in time
// is made of the runs of its own identity only.
// A catalog of a full run that had stored every file of its selection by the
// time it was made (a failing user command does not count, a file or folder
// that could not be read or stored does) has after those lines
//   RUN FULL
// (no '&' either): the run stores every file of the set, so a path it does
// not list was gone at its time, and a reader that meets the line in every
// catalog of a finished run treats the paths of earlier runs missing from it
// as deleted. A catalog without it (an incremental run, or one written
// before the line existed) deletes nothing but what it records as deleted.
//
// A catalog written by this build carries a check of its whole text: its
// line after those two is
//   CHECK CRC32
// and its last line is
//   CRC32 <8 lowercase hex digits>
// the CRC-32 of every byte in front of that line. A catalog with either line
// whose check does not hold, or that goes on after its CRC32 line, is
// damaged; a catalog with neither was written before the check and is read
// as it stands. The catalog of an archive volume says in a line before the
// check where its run stood when the volume was closed:
//   VOLUME MORE        further volumes of the run follow
//   VOLUME LAST        the run's last volume: the run wrote all its volumes
//   PIECE CONTINUES    (with VOLUME MORE) the volume's last file goes on in
//                      the next volume
// None of these lines has a '&': readers that do not know them pass over
// them as they pass over the SETID line.
//
// The catalog of an archive volume names, as its line after "CHECK CRC32",
// the archive it was made for (set, run and volume: the stored name without
// ".cat"):
//   ARCHIVE <name>
// with every '%', '&' and control character of the name written as '%' and
// two uppercase hex digits ("a&b.zip.z000" is "ARCHIVE a%26b.zip.z000"), so
// that the line holds no '&' and no line break. A catalog read under another
// name than the one it records (a copy of another run's or another volume's
// catalog over it) is damaged; a catalog without the line was written before
// it and is read as it stands.
//
// Whatever its version, a catalog holds at least its first line whole (with
// its "\n"): an empty text, or a first line that does not end, is damaged,
// never the list of an archive that holds nothing.
//
// A catalog of this build records the owners its archive's "vxinfo.sec"
// holds in lines after "CHECK CRC32":
//   OWNER <user id> <group id>
//   OWNER NONE
// Each gives the owner of the entry lines after it, up to the next OWNER
// line ("NONE": the archive records no owner for them); it is written only
// where the owner changes. An incremental run compares them with a file's
// owner now. Without an OWNER line in front, an entry records no owner.
// Readers of earlier builds pass over these lines as they pass over every
// line without '&' after the check's announcement.
//
// The size field of a delta entry ("<name>.dvpatch") may go on with '+' and
// the size of the file the delta rebuilds ("86+5871"): the delta's own size
// says nothing of the file's, which change detection compares. Number fields
// are read up to their first non-digit, so a reader that does not know the
// addition takes the delta's size as before, and a catalog without it simply
// has no rebuilt size.
//
// The functions may be called from any thread on files of their own.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CFileToBackupInfo;

// "VERSION 2"
extern const char* const g_CatalogVersionLine;
// "RUN FULL"
extern const char* const g_CatalogFullRunLine;
// "CHECK CRC32", "CRC32 ", and the lines of an archive volume's run state.
extern const char* const g_CatalogCheckLine;
extern const char* const g_CatalogCrcPrefix;
extern const char* const g_CatalogMoreVolumesLine;
extern const char* const g_CatalogLastVolumeLine;
extern const char* const g_CatalogPieceContinuesLine;
// "ARCHIVE "
extern const char* const g_CatalogArchivePrefix;
// "OWNER "
extern const char* const g_CatalogOwnerPrefix;

// Where a run stood when it closed an archive volume (MakeArchiveCatalog).
enum : unsigned {
    CATALOG_VOLUME_MORE = 1,       // further volumes follow
    CATALOG_VOLUME_LAST = 2,       // the run's last volume
    CATALOG_PIECE_CONTINUES = 4,   // the last file goes on in the next volume
    CATALOG_RUN_FULL = 8,          // a full run that has stored every selected file ("RUN FULL")
};

// The owner of catalog entries (user and group id).
struct CCatalogOwner {
    uint32_t user = 0;
    uint32_t group = 0;
};

// One catalog line, without its "\n".
KString FormatCatalogLine(uint64_t time, uint64_t size, uint32_t kind, uint32_t mode, const char* name);
// The OWNER line (without "\n") of owner; null: "OWNER NONE".
KString FormatCatalogOwnerLine(const CCatalogOwner* owner);
// Reads the text of an OWNER line after "OWNER ": 1 with *owner for two
// ids, 0 for "NONE" or any other text (no owner).
int ParseCatalogOwnerLine(const char* text, CCatalogOwner* owner);
// The line of a delta entry that records the size of the file it rebuilds:
// "<time>&<size>+<fileSize>&<kind>&<mode>&<name>".
KString FormatDeltaCatalogLine(uint64_t time, uint64_t size, uint64_t fileSize, uint32_t kind, uint32_t mode,
                               const char* name);
// Reads a catalog size field: *size, and *fileSize with 1 when a rebuilt
// size follows ('+' and digits), else 0.
int ParseCatalogSizeField(const char* text, uint64_t* size, uint64_t* fileSize);
// The line of a file record: its modification time (with its sign), size,
// kind 0 and st_mode; without a record (null): now, size 0, kind 4, mode 0.
KString FormatCatalogLineFor(const CFileToBackupInfo* file, const char* name);

// 1 when a name can stand in a catalog line (it holds no CR or LF, which
// would end the line early).
int IsCatalogNameWritable(const char* name);

// The name as an ARCHIVE line codes it ('%', '&' and control characters as
// "%XX").
KString EncodeCatalogArchiveName(const char* name);
// The name an ARCHIVE line's text codes, into *name; 0 when the text is not
// such a coding (a '%' without two hex digits, a character that is coded
// always).
int DecodeCatalogArchiveName(const char* text, KString* name);

// Opens path for writing (truncated) and writes "VERSION 2\n", the SETID line
// of a non-empty setIdentity, "CHECK CRC32\n" and the ARCHIVE line of a
// non-empty archiveName; null when it cannot be opened or written.
FILE* CreateCatalogFile(const char* path, const char* setIdentity = nullptr, const char* archiveName = nullptr);
// Closes file, appends the CRC32 line of the text at tempPath, compresses it
// into path and removes tempPath. 1 on success; 0 when a write to the text
// failed or the compression failed (no catalog is left at path then).
int FinishCatalogFile(FILE* file, const char* tempPath, const char* path);
// The CRC32 line (without "\n") of a catalog text of that CRC-32.
KString FormatCatalogCheckLine(uint32_t crc);
// Inserts "VERSION 2" and "CHECK CRC32" before the first line (the caller's
// array changes), writes the lines and the CRC32 line to a new temporary file
// and compresses it into path.
// 0 when a line holds a line break or the temporary file cannot be written
// (nothing is compressed then), else the compression result.
int SaveCatalogFile(KStringArray& lines, const char* path);

// Writes the catalog of a finished archive into catalogPath: one line per
// entry in archive order, leaving out "vxinfo.dsc" and "vxinfo.sec". 1 on
// success; 0 when the archive cannot be opened, an entry cannot be read, a
// name cannot stand in a catalog line, or the catalog cannot be written (no
// catalog is left at catalogPath then).
// With a non-empty setIdentity the catalog carries it ("SETID" line); marks
// (CATALOG_VOLUME_*, CATALOG_PIECE_CONTINUES, CATALOG_RUN_FULL) give its
// run-state lines. With a non-empty archiveName (the name the archive is
// stored under, which the catalog's own name repeats with ".cat") it names
// its archive ("ARCHIVE" line); without one it names none and is read as a
// catalog written before that line.
int MakeArchiveCatalog(const char* archivePath, const char* catalogPath, const char* setIdentity = nullptr,
                       unsigned marks = 0, const char* archiveName = nullptr);

// The set identity a catalog file records; empty when it records none or
// cannot be read.
KString ReadCatalogIdentity(const char* catalogPath);

// Makes the catalog at path (one that reads whole) the catalog of the
// archive archiveName: its ARCHIVE line names it and its CRC32 line is made
// anew; every other line stays as it is. Written to a temporary file and
// renamed over path, so that path holds the old catalog or the new one. A
// catalog without an ARCHIVE line names no archive and stays as it is. 1
// done; 0 when the catalog is damaged, the name cannot be coded, or a write
// failed (the catalog unchanged then).
int RenameCatalogArchive(const char* path, const char* archiveName);

// "SETID "
extern const char* const g_CatalogIdentityPrefix;
