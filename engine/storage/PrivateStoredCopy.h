// A stored file read through a private copy: a storage's catalog (or the file
// its listing last found) is copied into a temporary file of this process,
// and whatever is decided from it (whose a name is, which folder holds a run)
// is read from that copy. Nothing is written beside the stored file.
#pragma once

#include "foundation/FdOwner.h"

class CBackupStorage;

// Copies the storage's file catalogName, in the folder of the piece being
// judged, to localPath (an existing private file, overwritten). 1 copied, 0
// not there or not copied.
typedef int (*FetchStoredCatalogProc)(void* context, const char* catalogName, const char* localPath);

// A stored file copied into a private temporary file of this process
// (MakePrivateTempFile, mode 0600), removed with the object.
class CPrivateStoredCopy {
public:
    // The stored catalog catalogName, through a storage's fetch step.
    CPrivateStoredCopy(FetchStoredCatalogProc fetch, void* context, const char* catalogName);
    // The file last returned by storage's FindNext (GetFoundFile).
    explicit CPrivateStoredCopy(CBackupStorage* storage);
    CPrivateStoredCopy(const CPrivateStoredCopy&) = delete;
    CPrivateStoredCopy& operator=(const CPrivateStoredCopy&) = delete;

    // 1 when the copy holds the stored file.
    int IsFetched() const { return m_fetched; }
    const char* Path() const { return m_copy.Get(); }

private:
    // Makes the empty private file; 1 made.
    int MakeCopyFile();

    CTempPath m_copy;
    int m_fetched = 0;
};
