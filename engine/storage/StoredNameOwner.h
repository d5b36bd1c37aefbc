// Who holds a name that a storage already has, when a run would store a file
// under it: the disk and FTP storages ask these questions of the set's send
// queue and of the catalog stored beside the piece, and word the refusal
// from what that catalog records.
//
// Stored pieces and their catalogs: a volume "<run>.zip.z<nnn>" is stored
// with its catalog "<volume>.cat" first, then as itself or as a join script
// "<volume>.bat" and parts "<volume>.<n>", each of them with ".pgp" after it
// when the set encrypts. A storage gives these functions a step that copies
// a catalog it holds (in the folder of the piece in question) to a local
// file (PrivateStoredCopy.h), so the same proof serves a local folder and a
// server.
//
// Plain functions; called by the thread that uses the storage.
#pragma once

#include "engine/storage/PrivateStoredCopy.h"
#include "foundation/KString.h"

class CDirInfo;

// The name of the catalog that describes the stored piece name: the name
// itself for a catalog; else the volume's name (without ".pgp" and without
// the number or ".bat" of a part) and ".cat".
KString GetCatalogOfStoredName(const char* name);

// 1 when name, already on the storage, is a piece of an archive volume that
// set still has in its send queue: the catalog kept beside the queued volume
// is, byte for byte, the volume's catalog on the storage (a catalog carries
// the set's identity and its check, and goes to the storage before any
// piece of its volume). An earlier attempt to send the volume stored that
// piece; an encrypted piece made again differs in every byte, and the
// volume must still reach the storage whole. The storage's catalog is
// fetched only when the queue holds such a volume.
int IsPieceOfOwnQueuedVolume(const CDirInfo* set, const char* name, FetchStoredCatalogProc fetch, void* context);

// The error text for a name the storage holds that this run may not
// replace, name in folder: "another user or computer" only where the stored
// catalog of name records another set identity than set's; a run of this
// very set where it records set's; else plainly a file this run did not
// write.
KString MakeNameTakenText(const CDirInfo* set, const char* name, const char* folder, FetchStoredCatalogProc fetch,
                          void* context);
