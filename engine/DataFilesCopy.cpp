// Copy of the program's data files: packing them into one repair file and
// putting a repair file's contents back.
#include "engine/DataFilesCopy.h"

#include <cerrno>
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

// Appends one file's entry to the pack. false when the file cannot be read
// whole, its path or size does not fit the format, or a write fails.
bool PackOneFile(int pack, const KString& path)
{
    if (path.GetLength() == 0 || (uint32_t)path.GetLength() > PACK_MAX_PATH)
        return false;
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in == -1)
        return false;
    struct stat st;
    bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= PACK_MAX_FILE_SIZE;
    // The recorded size and the bytes that follow it must agree, or every
    // later entry would be read from the wrong place: exactly that many bytes
    // are copied, and a file that shrank meanwhile fails the pack.
    if (ok)
        ok = WriteUInt32(pack, (uint32_t)path.GetLength()) && WriteFully(pack, path.GetText(), (size_t)path.GetLength()) &&
             WriteUInt32(pack, (uint32_t)st.st_size) && CopyBytes(in, pack, (uint64_t)st.st_size);
    ::close(in);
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
    KString raw = MakeWorkFileName();
    KString result = MakeTempFileName(nullptr);
    if (raw.GetLength() == 0 || result.GetLength() == 0)
        return KString();

    KStringArray files;
    GetConfigurationFileList(files);

    int pack = ::open(raw, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (pack == -1)
        return KString();
    bool ok = WriteFully(pack, g_RepairPackMagic, 4);
    for (int i = 0; ok && i < files.GetSize(); i++)
        ok = PackOneFile(pack, files.GetAt(i));
    if (::close(pack) != 0)
        ok = false;
    if (ok)
        ok = CompressFile(raw, result, nullptr) == 1;
    RemoveFile(raw);
    if (!ok) {
        RemoveFile(result);
        return KString();
    }
    return result;
}

int CBackupRestoreConfiguration::UnpackRepairInformation(const char* repairFile, int restoreSettings,
                                                          int restoreSetStore)
{
    KString plain = MakeWorkFileName();
    if (plain.GetLength() == 0 || !repairFile || !DecompressFile(repairFile, plain, nullptr)) {
        RemoveFile(plain);
        return TXT_REPAIR_NOT_A_PACK;
    }
    int in = ::open(plain, O_RDONLY | O_CLOEXEC);
    if (in == -1) {
        RemoveFile(plain);
        return TXT_REPAIR_NOT_A_PACK;
    }
    unsigned char magic[4];
    bool compressedEntries = false;
    if (ReadFully(in, magic, 4) != 4) {
        ::close(in);
        RemoveFile(plain);
        return TXT_REPAIR_NOT_A_PACK;
    }
    if (std::memcmp(magic, g_RepairPackMagicCompressed, 4) == 0) {
        compressedEntries = true;
    } else if (std::memcmp(magic, g_RepairPackMagic, 4) != 0) {
        ::close(in);
        RemoveFile(plain);
        return TXT_REPAIR_NOT_A_PACK;
    }

    KString configName = GetFileNamePart(GetDefaultConfigurationPath());
    KString dataFolder = GetFolderOfPath(GetDataFilePath("vxinfo.dat"));
    KString catalogsRoot = GetCatalogsRootFolder();
    catalogsRoot.AddTrailingSlash();
    KString programFolder = GetProgramFolder();

    int result = 0;
    for (;;) {
        unsigned char head[4];
        ssize_t n = ReadFully(in, head, 4);
        if (n == 0)
            break;  // the clean end, between two entries
        if (n != 4) {
            result = TXT_REPAIR_DAMAGED_ENTRY;
            break;
        }
        uint32_t pathLength = GetLittleEndian32(head);
        if (pathLength == 0 || pathLength > PACK_MAX_PATH) {
            result = TXT_REPAIR_DAMAGED_ENTRY;
            break;
        }
        KString path;
        char* text = path.OpenText((int)pathLength);
        n = ReadFully(in, text, pathLength);
        path.CloseText(n > 0 ? (int)n : 0);
        if (n != (ssize_t)pathLength || std::memchr(path.GetText(), 0, pathLength) != nullptr ||
            ReadFully(in, head, 4) != 4) {
            result = TXT_REPAIR_DAMAGED_ENTRY;
            break;
        }
        uint32_t size = GetLittleEndian32(head);

        KString entryFile = MakeWorkFileName();
        int out = ::open(entryFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool copied = out != -1 && CopyBytes(in, out, size);
        if (out != -1 && ::close(out) != 0)
            copied = false;
        if (!copied) {
            RemoveFile(entryFile);
            result = TXT_REPAIR_DAMAGED_ENTRY;
            break;
        }

        const char* name = GetFileNamePart(path);
        KString ext = GetLowerExtension(name);
        KString contents = entryFile;
        if (compressedEntries && ext != ".cat" && ext != ".ocf") {
            contents = MakeWorkFileName();
            if (!DecompressFile(entryFile, contents, nullptr)) {
                RemoveFile(entryFile);
                RemoveFile(contents);
                result = TXT_REPAIR_DAMAGED_ENTRY;
                break;
            }
        }

        // Where the entry goes, by its file name. An empty target skips it.
        KString target;
        bool makeFolder = false;
        if (IsSameNameNoCase(name, "vxinfo.dat")) {
            if (restoreSetStore)
                target = GetSetStorePath();
        } else if (IsSameNameNoCase(name, "filetype.dat") || IsSameNameNoCase(name, "hotkeys.dat") ||
                   IsSameNameNoCase(name, configName) || IsSameNameNoCase(name, "bsgroups.dat")) {
            if (restoreSettings)
                target = dataFolder + name;
        } else if (IsSameNameNoCase(name, "hints.dat")) {
            // Key hints stay as they are on this machine.
        } else if (ext == ".vxl" || ext == ".vxt") {
            target = programFolder + name;
        } else if (ext == ".cat" || ext == ".dsk" || ext == ".ocf") {
            KString relative = GetLastComponents(path, ext == ".ocf" ? 3 : 2);
            if (relative.GetLength() > 0) {
                target = catalogsRoot + relative;
                makeFolder = true;
            }
        } else if (ext == ".dat") {
            target = dataFolder + name;
        }

        bool placed = target.GetLength() == 0 || PlaceFile(contents, target, makeFolder);
        RemoveFile(entryFile);
        if (contents != entryFile)
            RemoveFile(contents);
        if (!placed)
            result = TXT_REPAIR_DAMAGED_ENTRY;  // the other entries are still put back
    }
    ::close(in);
    RemoveFile(plain);
    return result;
}
