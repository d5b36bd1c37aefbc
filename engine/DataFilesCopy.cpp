// Copy of the program's data files: packing them into one repair file and
// putting a repair file's contents back.
#include "engine/DataFilesCopy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backupset/Config.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "backupset/SetDatabase.h"
#include "backupset/SetFolders.h"
#include "foundation/ByteOrder.h"
#include "foundation/Compression.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/TextIds.h"

const unsigned char g_RepairPackMagic[4] = {0x37, 0xAF, 0x91, 0xE4};
const unsigned char g_RepairPackMagicCompressed[4] = {0x34, 0xAF, 0x91, 0xE4};

namespace {

// Pieces the contents are copied in.
const size_t PACK_COPY_PIECE = 4096;
// Longest path an entry may carry (the longest path of this platform).
const uint32_t PACK_MAX_PATH = 4096;
// Largest file the 4-byte size field can hold.
const uint64_t PACK_MAX_FILE_SIZE = 0xFFFFFFFFull;

bool WriteUInt32(int fd, uint32_t value)
{
    unsigned char bytes[4];
    PutLittleEndian32(bytes, value);
    return WriteFully(fd, bytes, 4);
}

// Copies exactly length bytes from in to out. false when the source ends
// early or a read or write fails.
bool CopyBytes(int in, int out, uint64_t length)
{
    char buffer[PACK_COPY_PIECE];
    while (length > 0) {
        size_t want = length < PACK_COPY_PIECE ? (size_t)length : PACK_COPY_PIECE;
        ssize_t n = ReadFully(in, buffer, want);
        if (n != (ssize_t)want)
            return false;
        if (!WriteFully(out, buffer, want))
            return false;
        length -= want;
    }
    return true;
}

// Appends one file's entry to the pack: path as recorded, the bytes of
// source (the file itself, or a copy of it without passwords). false when
// the file cannot be read whole, its path or size does not fit the format,
// or a write fails.
bool PackOneFile(int pack, const KString& path, const char* source)
{
    if (path.GetLength() == 0 || (uint32_t)path.GetLength() > PACK_MAX_PATH)
        return false;
    CFd in(::open(source, O_RDONLY | O_CLOEXEC));
    if (!in.IsOpen())
        return false;
    struct stat st;
    bool ok = ::fstat(in.Get(), &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= PACK_MAX_FILE_SIZE;
    // The recorded size and the bytes that follow it must agree, or every
    // later entry would be read from the wrong place: exactly that many bytes
    // are copied, and a file that shrank meanwhile fails the pack.
    if (ok)
        ok = WriteUInt32(pack, (uint32_t)path.GetLength()) && WriteFully(pack, path.GetText(), (size_t)path.GetLength()) &&
             WriteUInt32(pack, (uint32_t)st.st_size) && CopyBytes(in.Get(), pack, (uint64_t)st.st_size);
    return ok;
}

// Lower-case extension of a file name (from its last '.'), empty without one.
KString GetLowerExtension(const char* name)
{
    const char* dot = std::strrchr(name, '.');
    KString ext(dot ? dot : "");
    ext.MakeLower();
    return ext;
}

bool IsSameNameNoCase(const char* a, const char* b)
{
    return StringCompareNoCase(a, b) == 0;
}

// The last count components of path joined by '/'; empty when path has fewer
// components or one of them is empty, "." or "..", which would place the
// file outside the folder it belongs in.
KString GetLastComponents(const char* path, int count)
{
    KStringArray parts;
    KString(path).Split(parts, '/');
    if (parts.GetSize() < count)
        return KString();
    KString result;
    for (int i = parts.GetSize() - count; i < parts.GetSize(); i++) {
        const KString& part = parts.GetAt(i);
        if (part.GetLength() == 0 || part == "." || part == "..")
            return KString();
        if (result.GetLength() > 0)
            result += '/';
        result += part;
    }
    return result;
}

// Replaces target by a copy of source: a failure leaves the old target as it
// was. With makeFolder the target's folder is made when the first copy fails.
bool PlaceFile(const char* source, const char* target, bool makeFolder)
{
    if (SafeCopyFile(source, target))
        return true;
    return makeFolder && MakeFolderOfPath(target) && SafeCopyFile(source, target);
}

KString GetSetStorePath()
{
    return g_SetStorePath.GetLength() > 0 ? g_SetStorePath : GetDataFilePath("vxinfo.dat");
}

KString GetDefaultConfigurationPath()
{
    return g_ConfDatPath.GetLength() > 0 ? g_ConfDatPath : GetConfDatPath();
}

void AddIfExists(KStringArray& out, const KString& path)
{
    if (FileExists(path))
        out.Add(path);
}

void AddProgramFolderFiles(KStringArray& out, const char* mask)
{
    KStringArray found;
    FindFilesInProgramFolder(mask, &found, FIND_FILES | FIND_FULL_PATHS);
    found.Sort(1);
    for (int i = 0; i < found.GetSize(); i++)
        AddIfExists(out, found.GetAt(i));
}

// The set store with the values of its password lines emptied, in the
// store's own compressed form, into copy. A store that is plain text is read as it stands. false
// when a step fails.
bool CopySetStoreWithoutPasswords(const char* store, const char* work, const char* copy)
{
    CTempPath plain(MakeTempFileName(KString(work) + "s"));
    CTempPath kept(MakeTempFileName(KString(work) + "k"));
    if (plain.IsEmpty() || kept.IsEmpty())
        return false;
    const char* text = DecompressFile(store, plain.Get(), nullptr) ? plain.Get() : store;
    FILE* in = std::fopen(text, "rbe");
    if (!in)
        return false;
    FILE* out = std::fopen(kept.Get(), "wbe");
    bool ok = out != nullptr;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while (ok && (length = getline(&line, &capacity, in)) > 0) {
        if (IsSetPasswordLine(line)) {
            // The key stays, with an empty value.
            const char* equals = std::strchr(line, '=');
            length = equals - line + 1;
            line[length] = '\n';
            ++length;
        }
        ok = std::fwrite(line, 1, (size_t)length, out) == (size_t)length;
    }
    ok = ok && !std::ferror(in);
    std::free(line);
    std::fclose(in);
    if (out && std::fclose(out) != 0)
        ok = false;
    return ok && CompressFile(kept.Get(), copy, nullptr) == 1;
}

// The default configuration with its passwords (FTP proxy, backup server,
// POP3) emptied, into copy. A file the configuration reader cannot read is
// taken as it stands (false is returned only when a step fails).
bool CopyDefaultConfigurationWithoutPasswords(const char* conf, const char* copy, bool* taken)
{
    CDefaultConfiguration config;
    *taken = config.Load(conf) == 1;
    if (!*taken)
        return true;
    config.m_FtpProxyPassword.Empty();
    config.m_ServerPassword.Empty();
    config.m_MailPopPassword.Empty();
    return config.Save(copy) == 1;
}

}  // namespace

void GetConfigurationFileList(KStringArray& out)
{
    out.RemoveAll();
    AddIfExists(out, GetDataFilePath("vxinfo.dat"));
    AddIfExists(out, GetDataFilePath("filetype.dat"));
    AddIfExists(out, GetDataFilePath("hotkeys.dat"));
    AddIfExists(out, GetDefaultConfigurationPath());
    AddIfExists(out, GetDataFilePath("hints.dat"));
    AddIfExists(out, GetDataFilePath("bsgroups.dat"));
    AddProgramFolderFiles(out, "*.vxl");
    AddProgramFolderFiles(out, "*.vxt");

    // Tape sets keep their catalogs only here and on the tape itself.
    CUniversalBackupSetDatabase store(1);
    if (!store.Open())
        return;
    while (CDirInfo* set = store.GetNextSet()) {
        if (set->m_StorageInfo.storageType != STORAGE_TAPE)
            continue;
        KStringArray catalogs;
        FindFiles(set->GetCatalogFolder(), "*.cat", &catalogs, FIND_FILES | FIND_FULL_PATHS);
        catalogs.Sort(1);
        for (int i = 0; i < catalogs.GetSize(); i++) {
            if (IsCatalogFileName(catalogs.GetAt(i)))
                AddIfExists(out, catalogs.GetAt(i));
        }
        AddIfExists(out, set->GetLabelsFilePath());
    }
    store.Close();
}

CBackupRestoreConfiguration::CBackupRestoreConfiguration()
{
    m_WorkFolder = MakeTempSubFolder();
}

CBackupRestoreConfiguration::~CBackupRestoreConfiguration()
{
    if (m_WorkFolder.GetLength() > 0)
        RemoveTree(m_WorkFolder, nullptr);
}

KString CBackupRestoreConfiguration::MakeWorkFileName() const
{
    if (m_WorkFolder.GetLength() == 0)
        return KString();
    return MakeTempFileName(m_WorkFolder + "x");
}

KString CBackupRestoreConfiguration::PackRepairInformation()
{
    CTempPath raw(MakeWorkFileName());
    CTempPath result(MakeTempFileName(nullptr));
    if (raw.IsEmpty() || result.IsEmpty())
        return KString();

    KStringArray files;
    GetConfigurationFileList(files);

    CFd pack(::open(raw.Get(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!pack.IsOpen() || !WriteFully(pack.Get(), g_RepairPackMagic, 4))
        return KString();
    // The repair file leaves the data folder unencrypted (to the storage or
    // a folder of the user's choice): the set store and the default
    // configuration go into it without their passwords.
    const KString store = GetDataFilePath("vxinfo.dat");
    const KString conf = GetDefaultConfigurationPath();
    for (int i = 0; i < files.GetSize(); i++) {
        const KString& path = files.GetAt(i);
        CTempPath cleaned;
        bool taken = true;
        if (path == store || path == conf) {
            cleaned.Set(MakeWorkFileName());
            bool ok = !cleaned.IsEmpty() &&
                      (path == store ? CopySetStoreWithoutPasswords(path, m_WorkFolder, cleaned.Get())
                                     : CopyDefaultConfigurationWithoutPasswords(path, cleaned.Get(), &taken));
            if (!ok)
                return KString();
        }
        const char* source = cleaned.IsEmpty() || !taken ? path.GetText() : cleaned.Get();
        if (!PackOneFile(pack.Get(), path, source))
            return KString();
    }
    if (!pack.Close() || CompressFile(raw.Get(), result.Get(), nullptr) != 1)
        return KString();
    result.Keep();
    return result.Path();
}

namespace {

// Where the entries of a repair pack go on this machine.
struct CRepairPlaces {
    KString configName;
    KString dataFolder;
    KString catalogsRoot;
    KString programFolder;
    int restoreSettings;
    int restoreSetStore;
};

CRepairPlaces GetRepairPlaces(int restoreSettings, int restoreSetStore)
{
    CRepairPlaces places;
    places.configName = GetFileNamePart(GetDefaultConfigurationPath());
    places.dataFolder = GetFolderOfPath(GetDataFilePath("vxinfo.dat"));
    places.catalogsRoot = GetCatalogsRootFolder();
    places.catalogsRoot.AddTrailingSlash();
    places.programFolder = GetProgramFolder();
    places.restoreSettings = restoreSettings;
    places.restoreSetStore = restoreSetStore;
    return places;
}

// Where an entry goes, by its file name. An empty target skips it.
KString RepairTarget(const CRepairPlaces& places, const KString& path, bool* makeFolder)
{
    const char* name = GetFileNamePart(path);
    KString ext = GetLowerExtension(name);
    *makeFolder = false;
    if (IsSameNameNoCase(name, "vxinfo.dat"))
        return places.restoreSetStore ? GetSetStorePath() : KString();
    if (IsSameNameNoCase(name, "filetype.dat") || IsSameNameNoCase(name, "hotkeys.dat") ||
        IsSameNameNoCase(name, places.configName) || IsSameNameNoCase(name, "bsgroups.dat"))
        return places.restoreSettings ? places.dataFolder + name : KString();
    if (IsSameNameNoCase(name, "hints.dat"))
        return KString();  // key hints stay as they are on this machine
    if (ext == ".vxl" || ext == ".vxt")
        return places.programFolder + name;
    if (ext == ".cat" || ext == ".dsk" || ext == ".ocf") {
        KString relative = GetLastComponents(path, ext == ".ocf" ? 3 : 2);
        if (relative.GetLength() == 0)
            return KString();
        *makeFolder = true;
        return places.catalogsRoot + relative;
    }
    if (ext == ".dat")
        return places.dataFolder + name;
    return KString();
}

// Reads the path and size of the next entry. 0 with both, 1 at the clean
// end between two entries, TXT_REPAIR_DAMAGED_ENTRY for a truncated or
// malformed head.
int ReadEntryHead(int in, KString& path, uint32_t* size)
{
    unsigned char head[4];
    ssize_t n = ReadFully(in, head, 4);
    if (n == 0)
        return 1;
    if (n != 4)
        return TXT_REPAIR_DAMAGED_ENTRY;
    uint32_t pathLength = GetLittleEndian32(head);
    if (pathLength == 0 || pathLength > PACK_MAX_PATH)
        return TXT_REPAIR_DAMAGED_ENTRY;
    char* text = path.OpenText((int)pathLength);
    n = ReadFully(in, text, pathLength);
    path.CloseText(n > 0 ? (int)n : 0);
    if (n != (ssize_t)pathLength || std::memchr(path.GetText(), 0, pathLength) != nullptr ||
        ReadFully(in, head, 4) != 4)
        return TXT_REPAIR_DAMAGED_ENTRY;
    *size = GetLittleEndian32(head);
    return 0;
}

}  // namespace

int CBackupRestoreConfiguration::OpenRepairPack(const char* repairFile, CTempPath& plain, CFd& in,
                                                bool* compressedEntries) const
{
    plain.Set(MakeWorkFileName());
    if (plain.IsEmpty() || !repairFile || !DecompressFile(repairFile, plain.Get(), nullptr))
        return TXT_REPAIR_NOT_A_PACK;
    in.Reset(::open(plain.Get(), O_RDONLY | O_CLOEXEC));
    unsigned char magic[4];
    if (!in.IsOpen() || ReadFully(in.Get(), magic, 4) != 4)
        return TXT_REPAIR_NOT_A_PACK;
    *compressedEntries = std::memcmp(magic, g_RepairPackMagicCompressed, 4) == 0;
    if (!*compressedEntries && std::memcmp(magic, g_RepairPackMagic, 4) != 0)
        return TXT_REPAIR_NOT_A_PACK;
    return 0;
}

bool CBackupRestoreConfiguration::ExtractEntry(int in, uint32_t size, bool decompress, CTempPath& entryFile,
                                               CTempPath& unpacked) const
{
    entryFile.Set(MakeWorkFileName());
    CFd out(::open(entryFile.Get(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.IsOpen() || !CopyBytes(in, out.Get(), size) || !out.Close())
        return false;
    if (!decompress)
        return true;
    unpacked.Set(MakeWorkFileName());
    return DecompressFile(entryFile.Get(), unpacked.Get(), nullptr) != 0;
}

int CBackupRestoreConfiguration::UnpackRepairInformation(const char* repairFile, int restoreSettings,
                                                          int restoreSetStore)
{
    CTempPath plain;
    CFd in;
    bool compressedEntries = false;
    if (int failure = OpenRepairPack(repairFile, plain, in, &compressedEntries))
        return failure;
    CRepairPlaces places = GetRepairPlaces(restoreSettings, restoreSetStore);
    int result = 0;
    for (;;) {
        KString path;
        uint32_t size = 0;
        int head = ReadEntryHead(in.Get(), path, &size);
        if (head == 1)
            break;
        if (head != 0)
            return head;
        KString ext = GetLowerExtension(GetFileNamePart(path));
        // Catalogs are compressed already and stored as they are.
        bool decompress = compressedEntries && ext != ".cat" && ext != ".ocf";
        CTempPath entryFile, unpacked;
        if (!ExtractEntry(in.Get(), size, decompress, entryFile, unpacked))
            return TXT_REPAIR_DAMAGED_ENTRY;
        bool makeFolder = false;
        KString target = RepairTarget(places, path, &makeFolder);
        const char* contents = decompress ? unpacked.Get() : entryFile.Get();
        if (target.GetLength() > 0 && !PlaceFile(contents, target, makeFolder))
            result = TXT_REPAIR_DAMAGED_ENTRY;  // the other entries are still put back
    }
    return result;
}
