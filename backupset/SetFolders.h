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
// Catalog and log names end in a stamp of the run's minute, which orders
// them by run and volume (backupset/RunNameTime.h reads, writes and orders
// them).
//
// Plain functions without state; any thread may call them.
#pragma once

#include <cstdint>

#include "backupset/RunNameTime.h"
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
