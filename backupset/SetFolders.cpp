// A set's catalog folder, the names of its files, and catalog name stamps.
#include "backupset/SetFolders.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "backupset/Config.h"
#include "backupset/DirInfo.h"
#include "foundation/Clock.h"
#include "foundation/FileSearcher.h"
#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"

#include <sys/random.h>

// Works out where a set's catalog files lie, lists, checks and deletes them, and keeps a random
// identity file beside them. The path functions build on GetCatalogFolder, which gives an empty
// string for a name that is not safe, and their callers take an empty path as nothing to do.
// Listing goes by a mask made from the archive's base name, and GetCatalogTimes turns the sorted
// list into one time per run. GetSetIdentity and ReadDefinitionFileValue read single lines from
// small text files.
KString GetCatalogsRootFolder()
{
    return GetDataFilePath("Catalogs");
}

int IsCatalogFileName(const char* name)
{
    if (!name)
        return 0;
    size_t length = strlen(name);
    // A bare ".cat" is refused, and the pointer below cannot fall before the start of the name.
    if (length <= 4)
        return 0;
    return StringCompareNoCase(name + length - 4, ".cat") == 0;
}

int IsCatalogFreeFile(const char* name)
{
    if (!name)
        return 0;
    // Ten characters cover each prefix whole, so "vxinfo.dat.bak" matches and "vxinfo.dsc" does
    // not.
    return StringCompareNoCaseN(name, "vxinfo.dat", 10) == 0 || StringCompareNoCaseN(name, "repair.rep", 10) == 0;
}

KString EscapeFileMaskText(const char* text)
{
    KString out;
    if (!text)
        return out;
    for (const char* p = text; *p; ++p) {
        // For example, "a[1]*" becomes "a\[1\]\*".
        if (*p == '*' || *p == '?' || *p == '[' || *p == ']' || *p == '\\')
            out += '\\';
        out += *p;
    }
    return out;
}

// ---- CDirInfo: the set's catalog folder and files ----

KString CDirInfo::GetCatalogFolder() const
{
    // The folder is named after the set: an empty or unsafe name would point
    // at the catalogs root (every set's catalogs) or outside it.
    if (!IsSafeSetName(Desc))
        return KString();
    KString folder;
    folder.Format("%s%c%s%c", GetCatalogsRootFolder().GetText(), '/', Desc.GetText(), '/');
    // Asking for the folder also creates it, so a caller that must leave no trace has to build the
    // path itself, as GetSetIdentity does.
    MakePath(folder);
    return folder;
}

KString CDirInfo::GetCatalogFilePath(const char* name) const
{
    KString folder = GetCatalogFolder();
    // Without this return a refused name would yield a bare file name, relative to the current
    // directory.
    if (folder.IsEmpty())
        return folder;
    return folder + (name ? name : "");
}

KString CDirInfo::GetLabelsFilePath() const
{
    return GetCatalogFilePath("labels.dsk");
}

KString CDirInfo::GetStorageStatFilePath() const
{
    return GetCatalogFilePath("storage_stat.dat");
}

KString CDirInfo::GetLocalArchivePath() const
{
    if (Desc.IsEmpty())
        return KString();
    return GetCatalogFilePath(Desc + ".zip");
}

KString CDirInfo::GetCatalogFileMask() const
{
    KString base;
    GetFileBaseName(base, ArxFileName);
    // Only the added star is a wildcard: base "a[1]" gives "a\[1\]*.cat".
    return EscapeFileMaskText(base) + "*" + ".cat";
}

void CDirInfo::ListCatalogFiles(KStringArray& out) const
{
    KString folder = GetCatalogFolder();
    if (folder.IsEmpty())
        return;
    FindFiles(folder, GetCatalogFileMask(), &out, FIND_FILES | FIND_FULL_PATHS);
    SortCatalogFileNames(out);
}

int CDirInfo::HasCatalogFiles() const
{
    KString folder = GetCatalogFolder();
    if (folder.IsEmpty())
        return 0;
    CFileSearcher searcher;
    CFoundFileInfo entry;
    // Stops at the first match instead of building the list.
    return searcher.FindFirst(folder, GetCatalogFileMask(), FIND_FILES, &entry) ? 1 : 0;
}

void CDirInfo::DeleteCatalogs() const
{
    KStringArray files;
    // Only catalogs that match the current ArxFileName go; "storage_stat.dat" and the identity
    // file stay.
    ListCatalogFiles(files);
    for (int i = 0; i < files.GetSize(); ++i)
        RemoveFile(files[i]);
    KString labels = GetLabelsFilePath();
    if (!labels.IsEmpty())
        RemoveFile(labels);
}

int CDirInfo::GetCatalogTimes(CDynamicMemoryBlock& times) const
{
    times.Free();
    if (!m_StorageInfo.HasStorageType()) {
        int64_t now = GetClockNameTime(GetTime64());
        times.Append(&now, sizeof(now));
        return 1;
    }
    KStringArray files;
    ListCatalogFiles(files);
    std::set<int64_t> seen;
    for (int i = 0; i < files.GetSize(); ++i) {
        int64_t t = GetNameTime(GetFileNamePart(files[i]));
        // Volumes of one run share a stamp, so the run counts once; names without a stamp are
        // skipped.
        if (t == NO_NAME_TIME || !seen.insert(t).second)
            continue;
        times.Append(&t, sizeof(t));
    }
    // The block holds packed 8-byte values: 24 bytes mean 3 times.
    return (int)(times.GetSize() / sizeof(int64_t));
}

const char* const g_SetIdentityKey = "setIdentity";

namespace {

const char kIdentityFile[] = "identity.dat";
const int kIdentityLength = 32;

// Uppercase digits and any other length fail, so a cut or edited identity file counts as having
// none.
bool IsIdentityText(const KString& text)
{
    if (text.GetLength() != kIdentityLength)
        return false;
    for (int i = 0; i < text.GetLength(); ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace

KString CDirInfo::GetSetIdentity(int create) const
{
    // Looked at without making the catalog folder: a set that never ran has
    // none.
    if (!IsSafeSetName(Desc))
        return KString();
    KString path = GetCatalogsRootFolder() + "/" + Desc + "/" + kIdentityFile;
    KString text;
    FILE* file = fopen(path, "re");
    if (file) {
        char line[80] = "";
        if (fgets(line, sizeof line, file))
            text = line;
        fclose(file);
        text.RemoveTrailingChar('\n');
        if (IsIdentityText(text))
            return text;
        text.Empty();
    }
    // GetCatalogFilePath creates the folder, which is why it is called only when an identity is to
    // be made. The comparison ensures that the file is written where it was looked for.
    if (!create || GetCatalogFilePath(kIdentityFile) != path)
        return text;
    unsigned char bytes[kIdentityLength / 2];
    if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes)
        return text;
    for (unsigned char b : bytes) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    CSafeFileWriter writer;
    // An identity that was not stored is not returned, because the next call would make a
    // different one.
    if (!writer.Open(path) || !writer.WriteText(text + "\n") || !writer.Commit())
        return KString();
    return text;
}

KString ReadDefinitionFileValue(const char* path, const char* key)
{
    KString value;
    if (!path || !key || !FileExists(path))
        return value;
    // A stored copy is compressed; an exported one may be plain text.
    KString plain = MakeTempFileName(nullptr);
    const char* readPath = DecompressFile(path, plain, nullptr) ? plain.GetText() : path;
    FILE* file = fopen(readPath, "re");
    if (file) {
        const size_t keyLength = strlen(key);
        char line[4096];
        while (fgets(line, sizeof line, file)) {
            // The '=' must follow directly, so key "Desc" does not match a line "Desc2=x".
            if (strncmp(line, key, keyLength) == 0 && line[keyLength] == '=') {
                value = line + keyLength + 1;
                value.RemoveTrailingChar('\n');
                value.RemoveTrailingChar('\r');
                break;
            }
        }
        fclose(file);
    }
    RemoveFile(plain);
    return value;
}
