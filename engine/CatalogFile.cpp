// Catalog files: writing the line format and the compressed file.
#include "engine/CatalogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <zlib.h>

#include "backupset/CompressedSave.h"
#include "backupset/DirInfo.h"
#include "engine/CatalogReader.h"
#include "engine/DeltaEntryName.h"
#include "engine/FileSecurity.h"
#include "engine/FilesToBackup.h"
#include "engine/UnzFile.h"
#include "foundation/Clock.h"
#include "foundation/Compression.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"

const char* const g_CatalogVersionLine = "VERSION 2";
const char* const g_CatalogIdentityPrefix = "SETID ";
const char* const g_CatalogFullRunLine = "RUN FULL";
const char* const g_CatalogCheckLine = "CHECK CRC32";
const char* const g_CatalogCrcPrefix = "CRC32 ";
const char* const g_CatalogMoreVolumesLine = "VOLUME MORE";
const char* const g_CatalogLastVolumeLine = "VOLUME LAST";
const char* const g_CatalogPieceContinuesLine = "PIECE CONTINUES";
const char* const g_CatalogArchivePrefix = "ARCHIVE ";
const char* const g_CatalogOwnerPrefix = "OWNER ";

namespace {

// Appends the CRC32 line of the text at path to it. 1, or 0 when the text
// cannot be read or the line cannot be written.
int AppendCatalogCheck(const char* path)
{
    CFd fd(OpenFileHandle(path, O_RDWR, 0, 0));
    if (!fd.IsOpen())
        return 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned char buffer[32768];
    for (;;) {
        ssize_t n = ReadSome(fd.Get(), buffer, sizeof buffer);
        if (n < 0)
            return 0;
        if (n == 0)
            break;
        crc = crc32(crc, buffer, (uInt)n);
    }
    KString line = FormatCatalogCheckLine((uint32_t)crc) + "\n";
    if (!WriteFully(fd.Get(), line.GetText(), (uint64_t)line.GetLength()))
        return 0;
    return fd.Close();
}

}  // namespace

KString FormatCatalogCheckLine(uint32_t crc)
{
    KString line;
    line.Format("%s%08x", g_CatalogCrcPrefix, (unsigned)crc);
    return line;
}

KString FormatCatalogLine(uint64_t time, uint64_t size, uint32_t kind, uint32_t mode, const char* name)
{
    KString line;
    line.Format("%I64u&%I64u&%u&%u&%s", (unsigned long long)time, (unsigned long long)size, (unsigned)kind,
                (unsigned)mode, name ? name : "");
    return line;
}

KString FormatDeltaCatalogLine(uint64_t time, uint64_t size, uint64_t fileSize, uint32_t kind, uint32_t mode,
                               const char* name)
{
    KString line;
    line.Format("%I64u&%I64u+%I64u&%u&%u&%s", (unsigned long long)time, (unsigned long long)size,
                (unsigned long long)fileSize, (unsigned)kind, (unsigned)mode, name ? name : "");
    return line;
}

int ParseCatalogSizeField(const char* text, uint64_t* size, uint64_t* fileSize)
{
    *size = KStrToUInt64(text);
    *fileSize = 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    while (*p >= '0' && *p <= '9')
        p++;
    if (*p != '+' || p[1] < '0' || p[1] > '9')
        return 0;
    *fileSize = KStrToUInt64(p + 1);
    return 1;
}

KString FormatCatalogOwnerLine(const CCatalogOwner* owner)
{
    KString line;
    if (owner)
        line.Format("%s%u %u", g_CatalogOwnerPrefix, (unsigned)owner->user, (unsigned)owner->group);
    else
        line.Format("%sNONE", g_CatalogOwnerPrefix);
    return line;
}

int ParseCatalogOwnerLine(const char* text, CCatalogOwner* owner)
{
    *owner = CCatalogOwner();
    // Two ids of digits only, one blank between them.
    const char* p = text;
    const char* user = p;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p == user || *p != ' ' || p - user > 10)
        return 0;
    const char* group = ++p;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p == group || *p != 0 || p - group > 10)
        return 0;
    const uint64_t u = KStrToUInt64(user), g = KStrToUInt64(group);
    if (u > UINT32_MAX || g > UINT32_MAX)
        return 0;
    owner->user = (uint32_t)u;
    owner->group = (uint32_t)g;
    return 1;
}

KString FormatCatalogLineFor(const CFileToBackupInfo* file, const char* name)
{
    if (!file)
        return FormatCatalogLine((uint64_t)GetTime64(nullptr), 0, 4, 0, name);
    // The time is widened with its sign; a time before 1970 prints as its
    // two's complement and reads back as the same negative value.
    return FormatCatalogLine((uint64_t)(int64_t)file->status.st_mtime, (uint64_t)(int64_t)file->status.st_size, 0,
                             (uint32_t)file->status.st_mode, name);
}

namespace {

// The characters an ARCHIVE line never holds as they are: its '%' escape,
// the field separator and anything that could end or bend a line.
bool IsCodedInArchiveLine(unsigned char c)
{
    return c == '%' || c == '&' || c < 0x20 || c == 0x7f;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

KString EncodeCatalogArchiveName(const char* name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string coded;
    for (const char* p = name ? name : ""; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (IsCodedInArchiveLine(c)) {
            coded += '%';
            coded += kHex[c >> 4];
            coded += kHex[c & 15];
        } else {
            coded += (char)c;
        }
    }
    return KString(coded.c_str());
}

int DecodeCatalogArchiveName(const char* text, KString* name)
{
    std::string plain;
    for (const char* p = text ? text : ""; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c != '%') {
            if (IsCodedInArchiveLine(c))
                return 0;
            plain += (char)c;
            continue;
        }
        int high = HexDigitValue(p[1]);
        int low = high < 0 ? -1 : HexDigitValue(p[2]);
        // A zero byte cannot be part of a file name.
        if (low < 0 || (high == 0 && low == 0))
            return 0;
        plain += (char)(high << 4 | low);
        p += 2;
    }
    if (name)
        *name = plain.c_str();
    return 1;
}

int IsCatalogNameWritable(const char* name)
{
    return name && !std::strpbrk(name, "\r\n") ? 1 : 0;
}

FILE* CreateCatalogFile(const char* path, const char* setIdentity, const char* archiveName)
{
    if (!path || !*path)
        return nullptr;
    FILE* file = std::fopen(path, "we");
    if (!file)
        return nullptr;
    bool ok = std::fprintf(file, "%s\n", g_CatalogVersionLine) > 0;
    // The identity stays the second line: readers look for it there only.
    if (ok && setIdentity && *setIdentity && IsCatalogNameWritable(setIdentity))
        ok = std::fprintf(file, "%s%s\n", g_CatalogIdentityPrefix, setIdentity) > 0;
    if (ok)
        ok = std::fprintf(file, "%s\n", g_CatalogCheckLine) > 0;
    if (ok && archiveName && *archiveName)
        ok = std::fprintf(file, "%s%s\n", g_CatalogArchivePrefix, EncodeCatalogArchiveName(archiveName).GetText()) > 0;
    if (!ok) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

int FinishCatalogFile(FILE* file, const char* tempPath, const char* path)
{
    // A catalog whose text could not be written whole is not made at all.
    bool written = file != nullptr && !std::ferror(file);
    if (file && std::fclose(file) != 0)
        written = false;
    if (written && !AppendCatalogCheck(tempPath))
        written = false;
    // Saved through a temporary file and a rename: a failed save keeps the
    // previous catalog.
    int result = written ? SaveCompressedFile(tempPath, path) : 0;
    RemoveFile(tempPath);
    return result;
}

int SaveCatalogFile(KStringArray& lines, const char* path)
{
    for (int i = 0; i < lines.GetSize(); i++) {
        if (!IsCatalogNameWritable(lines.GetAt(i)))
            return 0;
    }
    lines.InsertAt(0, g_CatalogVersionLine);
    lines.InsertAt(1, g_CatalogCheckLine);
    KString temp = MakeTempFileName(nullptr);
    if (temp.GetLength() == 0)
        return 0;
    CFd fd(OpenFileHandle(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0, 0600));
    FILE* file = fd.IsOpen() ? fdopen(fd.Get(), "w") : nullptr;
    if (!file) {
        fd.Reset();
        RemoveFile(temp);
        return 0;
    }
    fd.Release();  // the stream owns the descriptor now
    bool ok = true;
    for (int i = 0; ok && i < lines.GetSize(); i++) {
        const KString& line = lines.GetAt(i);
        if (std::fwrite((const char*)line, 1, (size_t)line.GetLength(), file) != (size_t)line.GetLength() ||
            std::fputc('\n', file) == EOF)
            ok = false;
    }
    if (std::fclose(file) != 0)
        ok = false;
    if (!ok || !AppendCatalogCheck(temp)) {
        RemoveFile(temp);
        return 0;
    }
    int result = SaveCompressedFile(temp, path);
    RemoveFile(temp);
    return result;
}

namespace {

// Reads the ownership file of the open archive into owners (names taken as
// this system's ids); the archive's reader goes back to its first entry. An
// archive without one, or one that cannot be read, records no owners.
void ReadArchiveOwners(CUnzFile& zip, CFileSecurityManager& owners)
{
    if (zip.LocateFile("vxinfo.sec") == UNZ_OK) {
        KString temp = MakeTempFileName(nullptr);
        if (!temp.IsEmpty() && zip.ExtractCurrentFile(temp, nullptr, 0))
            owners.ReadFile(temp);
        RemoveFile(temp);
    }
    zip.GoToFirstFile();
}

// The owner recorded for an entry: by its name, a delta's by the name of the
// file it rebuilds. null when none is recorded.
const CFileSecurityManager::CInfo* FindEntryOwner(const CFileSecurityManager& owners, const CZipEntryInfo& info)
{
    const CFileSecurityManager::CInfo* found = owners.FindOwner(info.name);
    if (!found && IsDeltaEntry(info.name, info.internalAttributes)) {
        const size_t length = std::strlen(info.name) - kDeltaSuffixLength;
        found = owners.FindOwner(std::string(info.name, length).c_str());
    }
    return found;
}

}  // namespace

int MakeArchiveCatalog(const char* archivePath, const char* catalogPath, const char* setIdentity, unsigned marks,
                       const char* archiveName)
{
    CUnzFile zip;
    if (!zip.Open(archivePath))
        return 0;
    CFileSecurityManager owners;
    ReadArchiveOwners(zip, owners);
    KString temp = MakeTempFileName(nullptr);
    FILE* file = temp.GetLength() > 0 ? CreateCatalogFile(temp, setIdentity, archiveName) : nullptr;
    if (!file)
        return 0;
    bool ok = !(marks & CATALOG_RUN_FULL) || std::fprintf(file, "%s\n", g_CatalogFullRunLine) > 0;
    CZipEntryInfo* info = new CZipEntryInfo;
    // The owner of the entries written so far (none before an OWNER line).
    bool hasOwner = false;
    CCatalogOwner lastOwner;
    for (;;) {
        if (zip.GetCurrentFileInfo(info) != UNZ_OK) {
            ok = false;
            break;
        }
        if (!IsSetInfoEntryName(info->name)) {
            // A name with a line break would end its line early and turn
            // the rest into a bogus entry.
            if (!IsCatalogNameWritable(info->name)) {
                ok = false;
                break;
            }
            // An OWNER line where the owner differs from the entry before.
            const CFileSecurityManager::CInfo* recorded = FindEntryOwner(owners, *info);
            CCatalogOwner owner;
            if (recorded) {
                owner.user = recorded->GetUserId();
                owner.group = recorded->GetGroupId();
            }
            if ((recorded != nullptr) != hasOwner ||
                (recorded && (owner.user != lastOwner.user || owner.group != lastOwner.group))) {
                KString ownerLine = FormatCatalogOwnerLine(recorded ? &owner : nullptr);
                if (std::fputs(ownerLine, file) < 0 || std::fputc('\n', file) == EOF) {
                    ok = false;
                    break;
                }
                hasOwner = recorded != nullptr;
                lastOwner = owner;
            }
            KString line = info->hasFileSize
                               ? FormatDeltaCatalogLine((uint64_t)info->time, info->uncompressedSize, info->fileSize,
                                                        info->internalAttributes, info->externalAttributes, info->name)
                               : FormatCatalogLine((uint64_t)info->time, info->uncompressedSize,
                                                   info->internalAttributes, info->externalAttributes, info->name);
            if (std::fputs(line, file) < 0 || std::fputc('\n', file) == EOF) {
                ok = false;
                break;
            }
        }
        int r = zip.GoToNextFile();
        if (r == UNZ_NOMORE)
            break;
        if (r != UNZ_OK) {
            ok = false;
            break;
        }
    }
    delete info;
    if (ok && (marks & CATALOG_VOLUME_LAST))
        ok = std::fprintf(file, "%s\n", g_CatalogLastVolumeLine) > 0;
    else if (ok && (marks & CATALOG_VOLUME_MORE))
        ok = std::fprintf(file, "%s\n", g_CatalogMoreVolumesLine) > 0;
    if (ok && (marks & CATALOG_PIECE_CONTINUES) && !(marks & CATALOG_VOLUME_LAST))
        ok = std::fprintf(file, "%s\n", g_CatalogPieceContinuesLine) > 0;
    if (!ok) {
        std::fclose(file);
        RemoveFile(temp);
        return 0;
    }
    return FinishCatalogFile(file, temp, catalogPath);
}

KString ReadCatalogIdentity(const char* catalogPath)
{
    KString identity;
    KString plain = MakeTempFileName(nullptr);
    if (!catalogPath || plain.IsEmpty() || !DecompressFile(catalogPath, plain, nullptr)) {
        RemoveFile(plain);
        return identity;
    }
    FILE* file = std::fopen(plain, "re");
    if (file) {
        // Only the second line may carry it.
        char line[128];
        if (std::fgets(line, sizeof line, file) && std::strncmp(line, g_CatalogVersionLine, 9) == 0 &&
            std::fgets(line, sizeof line, file) && std::strncmp(line, g_CatalogIdentityPrefix, 6) == 0) {
            identity = line + 6;
            identity.RemoveTrailingChar('\n');
            identity.RemoveTrailingChar('\r');
        }
        std::fclose(file);
    }
    RemoveFile(plain);
    return identity;
}

namespace {

// The whole text of a plain file into text. 1/0.
int ReadWholeText(const char* path, std::string& text)
{
    CFd fd(OpenFileHandle(path, O_RDONLY, 0, 0));
    if (!fd.IsOpen())
        return 0;
    char buffer[32768];
    for (;;) {
        ssize_t n = ReadSome(fd.Get(), buffer, sizeof buffer);
        if (n < 0)
            return 0;
        if (n == 0)
            return 1;
        text.append(buffer, (size_t)n);
    }
}

}  // namespace

int RenameCatalogArchive(const char* path, const char* archiveName)
{
    if (!path || !archiveName || !*archiveName || !IsCatalogNameWritable(archiveName) ||
        !IsCatalogFileWhole(path))
        return 0;
    CTempPath plain(MakeTempFileName(nullptr));
    std::string text;
    if (plain.IsEmpty() || !DecompressFile(path, plain.Get(), nullptr) || !ReadWholeText(plain.Get(), text))
        return 0;
    // The ARCHIVE line follows the CHECK CRC32 line; the CRC32 line ends
    // the text (a catalog that reads whole has both where it has either).
    const std::string check = std::string("\n") + g_CatalogCheckLine + "\n";
    const std::string archive = check + g_CatalogArchivePrefix;
    size_t at = text.find(archive);
    if (at == std::string::npos)
        return 1;
    size_t nameStart = at + archive.size();
    size_t nameEnd = text.find('\n', nameStart);
    size_t crcLine = text.rfind(std::string("\n") + g_CatalogCrcPrefix);
    if (nameEnd == std::string::npos || crcLine == std::string::npos || crcLine < nameEnd)
        return 0;
    text.erase(crcLine + 1);
    text.replace(nameStart, nameEnd - nameStart, EncodeCatalogArchiveName(archiveName).GetText());
    CFd out(OpenFileHandle(plain.Get(), O_WRONLY | O_TRUNC, 0, 0));
    if (!out.IsOpen() || !WriteFully(out.Get(), text.data(), (uint64_t)text.size()) || !out.Close() ||
        !AppendCatalogCheck(plain.Get()))
        return 0;
    CTempPath packed(MakeTempFileName(path));
    if (packed.IsEmpty() || !SaveCompressedFile(plain.Get(), packed.Get()) ||
        !IsCatalogFileWhole(packed.Get(), archiveName) || !FlushFileToDisk(packed.Get()) ||
        ::rename(packed.Get(), path) != 0)
        return 0;
    return 1;
}
