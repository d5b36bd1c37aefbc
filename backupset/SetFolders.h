// Names and places of a set's catalog files.
//
// Every backup set has a catalog folder, "Catalogs/<set name>/" in the
// per-user data folder. It holds the set's catalog files (one per archive
// volume), "labels.dsk", "storage_stat.dat" and, for a set that sends its
// archives to a storage, the locally built archive "<set name>.zip". The
// CDirInfo operations on these folders are declared in backupset/DirInfo.h and
// defined in SetFolders.cpp (the catalog update run, which needs a storage, is
// defined in the engine).
//
// Catalog and log names end in a stamp of the run's minute:
//   <base>_YYYYMMDD_hhmm.zip.z<n>.cat     (catalog of volume n)
//   <base>_YYYYMMDD_hhmm.txt              (a log)
// which orders them by time and volume.
//
// Plain functions without state; any thread may call them.
#pragma once

#include <cstdint>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

// The folder that holds every set's catalog folder: $HOME/Pellarin/Catalogs.
KString GetCatalogsRootFolder();

// 1 when name is longer than 4 characters and ends in ".cat" (case ignored).
int IsCatalogFileName(const char* name);

// 1 when a file's name begins with "vxinfo.dat" or "repair.rep" (case
// ignored): the set store copy and the repair information, which are sent
// without catalogs and are not checked among a run's written archives.
int IsCatalogFreeFile(const char* name);

// 1 when name is one of the storage names of the set whose archive base name
// is base: base, '_', the run's stamp "YYYYMMDD_hhmm", then the end or a '.'
// and anything ("<base>_YYYYMMDD_hhmm.zip.z000.cat"). Several sets may share a
// storage folder, and a set's name may begin another's ("c1", "c10"): a
// listing by the mask "<base>*" finds the other set's names too.
int IsSetStorageFileName(const char* base, const char* name);

// The stamp of a catalog or log name: YYYYMMDDhhmm * 10000000 + n (the volume
// number; 0 for a ".txt" name); 0 when the name carries no such ending.
uint64_t ParseCatalogStamp(const char* name);

// Sorts names ascending by their stamps; names without a stamp come first.
// Names of equal stamps keep their order.
void SortCatalogFileNames(KStringArray& names);

// The stamp's date and time (seconds 0) as a calendar time through the local
// time zone (a minute shown twice: its first time); 0 when the name has no
// stamp or the time cannot be converted.
int64_t GetCatalogFileTime(const char* name);

// text with the wildcard characters of a file mask ('*', '?', '[', ']' and
// '\\') escaped by a backslash, so that a name holding them matches itself
// only.
KString EscapeFileMaskText(const char* text);

// The key of the line a set's definition file (the archive entry
// "vxinfo.dsc" and the storage's set store copy "vxinfo.dat") carries its
// identity on: "setIdentity=<32 hex digits>".
extern const char* const g_SetIdentityKey;

// The value of the first "key=value" line of a definition file (compressed,
// as the storage copy is, or plain); empty when there is none or the file
// cannot be read.
KString ReadDefinitionFileValue(const char* path, const char* key);
