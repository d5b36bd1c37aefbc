// A stored file read through a private copy (see PrivateStoredCopy.h).
#include "engine/storage/PrivateStoredCopy.h"

#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

int CPrivateStoredCopy::MakeCopyFile()
{
    KString path;
    CFd fd(MakePrivateTempFile("dv_cat_", path));
    // The path is kept only once the file exists, so a non-empty m_copy means success.
    if (fd.IsOpen())
        m_copy.Set(path);
    return m_copy.IsEmpty() ? 0 : 1;
}

CPrivateStoredCopy::CPrivateStoredCopy(FetchStoredCatalogProc fetch, void* context, const char* catalogName)
{
    // The private file must exist before the fetch overwrites it; a null or failed fetch leaves
    // m_fetched 0.
    if (MakeCopyFile() && fetch && fetch(context, catalogName, m_copy.Get()))
        m_fetched = 1;
}

CPrivateStoredCopy::CPrivateStoredCopy(CBackupStorage* storage)
{
    // These error texts end with the constructor; callers learn of a failure only through
    // IsFetched().
    KStringArray errors;
    if (MakeCopyFile() && storage && storage->GetFoundFile(m_copy.Get(), errors))
        m_fetched = 1;
}
