// Who holds a name on the storage: the queued-volume proof and the wording
// of a refused name (see StoredNameOwner.h).
#include "engine/storage/StoredNameOwner.h"

#include <cstring>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/SetFolders.h"
#include "backupset/SmallDatabases.h"
#include "engine/CatalogFile.h"
#include "engine/CatalogReader.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/KStringArray.h"
#include "foundation/TextIds.h"

// Derives from a stored piece's name the name of the catalog beside it, then lets that catalog
// settle whose the piece is. Both functions below build the catalog name here and fetch the
// catalog through the caller's step: one compares it with the catalogs kept for queued volumes,
// the other compares the identity in it with the set's own. A catalog that cannot be fetched
// proves nothing, so the answer falls back to 0 or to the plain wording.
KString GetCatalogOfStoredName(const char* name)
{
    KString text(name ? name : "");
    if (text.GetLength() > 4 && StringCompareNoCase(text.GetText() + text.GetLength() - 4, ".pgp") == 0)
        text.Truncate(text.GetLength() - 4);
    if (IsCatalogFileName(text))
        return text;
    // The last suffix goes only when it is all digits or "bat": "a.zip.z000.12" becomes
    // "a.zip.z000", while "a.zip.z000" stays whole because "z000" starts with a letter.
    int dot = text.FindLast('.');
    if (dot > 0) {
        const char* tail = text.GetText() + dot + 1;
        bool number = *tail && std::strspn(tail, "0123456789") == std::strlen(tail);
        if (number || StringCompareNoCase(tail, "bat") == 0)
            text.Truncate(dot);
    }
    return text + ".cat";
}

int IsPieceOfOwnQueuedVolume(const CDirInfo* set, const char* name, FetchStoredCatalogProc fetch, void* context)
{
    if (!set || !name || IsCatalogFileName(name))
        return 0;
    KString catalog = GetCatalogOfStoredName(name);
    // Without the four characters of ".cat" this is the volume's name as queue records hold it; an
    // empty piece name leaves nothing to look for.
    KString volume = catalog.Left(catalog.GetLength() - 4);
    if (volume.IsEmpty())
        return 0;
    KStringArray kept;
    CSendQueueDatabase queue;
    for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext()) {
        // The size test comes first, so a short record is dropped before its fields are read.
        if (record->GetSize() < QUEUE_FIELD_COUNT || !set->IsSameSet(record->GetAt(QUEUE_FIELD_SET)) ||
            record->GetAt(QUEUE_FIELD_TEXT1) != volume)
            continue;
        KString path = GetQueuedCatalogPath(record->GetAt(QUEUE_FIELD_PATH));
        if (!path.IsEmpty() && FileExists(path))
            kept.Add(path);
    }
    if (kept.GetSize() == 0)
        return 0;
    CPrivateStoredCopy stored(fetch, context, catalog);
    if (!stored.IsFetched())
        return 0;
    // Several records may name this volume; one identical catalog is enough.
    for (int i = 0; i < kept.GetSize(); ++i) {
        if (CompareFiles(kept[i], stored.Path()))
            return 1;
    }
    return 0;
}

KString MakeNameTakenText(const CDirInfo* set, const char* name, const char* folder, FetchStoredCatalogProc fetch,
                          void* context)
{
    int id = TXT_STORAGE_NAME_TAKEN;
    // Without a set the identity is empty, so nothing is fetched and the plain wording stays.
    KString mine = set ? set->GetSetIdentity(0) : KString();
    if (!mine.IsEmpty()) {
        const KString catalog = GetCatalogOfStoredName(name);
        CPrivateStoredCopy stored(fetch, context, catalog);
        // Only a catalog that reads whole speaks for whose the name is.
        KString theirs;
        if (stored.IsFetched() && IsCatalogFileWhole(stored.Path(), catalog.Left(catalog.GetLength() - 4)))
            theirs = ReadCatalogIdentity(stored.Path());
        if (!theirs.IsEmpty())
            id = theirs == mine ? TXT_STORAGE_NAME_TAKEN_OWN_RUN : TXT_STORAGE_NAME_TAKEN_OTHER_SET;
    }
    KString text;
    text.Format(CVXConfDatabase::GetText(id), name ? name : "", folder ? folder : "");
    return text;
}
