// The backed-up files list and the catalog reader.
#include "engine/CatalogReader.h"

#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/SetFolders.h"
#include "backupset/StatusCallback.h"
#include "engine/CatalogFile.h"
#include "engine/UnzFile.h"
#include "engine/storage/BackupStorage.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

const int kPathBlockSize = 261120;
const int kArchiveBlockSize = 60000;
const char kDeltaSuffix[] = ".dvpatch";
const size_t kDeltaSuffixLength = 8;

// A 64-bit field of a catalog line. Times are written unsigned, so a time
// before 1970 comes back as its two's complement; a leading '-' is read too.
uint64_t ParseCatalogNumber(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '-')
        return (uint64_t)KStrToInt64(text);
    return KStrToUInt64(text);
}

// Marks the versions that a run stored only partly: every piece of a file
// that the set's journal names as cut short in that run.
void MarkCutShortVersions(const CDirInfo& set, CBackedFilesList& list)
{
    CRunJournal journal;
    journal.Load(set);
    for (const auto& cut : journal.GetCutFiles()) {
        CBackedUpFileInfo* file = list.FindFile(cut.second.c_str());
        if (!file)
            continue;
        for (CBackedFileVersionInfo* v = file->firstVersion; v; v = v->next) {
            if (v->archive && GetRunName(GetArchiveRecordName(v->archive)) == cut.first.c_str())
                v->cutShort = 1;
        }
    }
}

// Reads the next line of a catalog text into line, without its "\n" and
// anything from a CR on. A line longer than CATALOG_LINE_MAX is not kept
// whole: line holds its first CATALOG_LINE_MAX bytes, the rest is passed
// over and *tooLong is set. 1 a line, 0 the end, -1 a read error.
int ReadCatalogLine(FILE* file, std::string& line, bool* tooLong)
{
    line.clear();
    *tooLong = false;
    bool any = false;
    bool cut = false;
    int c;
    while ((c = getc_unlocked(file)) != EOF) {
        any = true;
        if (c == '\n')
            return 1;
        if (c == '\r')
            cut = true;
        if (cut)
            continue;
        if (line.size() < (size_t)CATALOG_LINE_MAX)
            line.push_back((char)c);
        else
            *tooLong = true;
    }
    if (std::ferror(file))
        return -1;
    return any ? 1 : 0;
}

}  // namespace

int IsBackedPathWithinBounds(const char* path, size_t length)
{
    if (!path || length > (size_t)BACKED_PATH_MAX)
        return 0;
    int depth = 0;
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == '/' && ++depth > BACKED_PATH_DEPTH_MAX)
            return 0;
    }
    return 1;
}

int64_t GetArchiveRecordTime(const char* record)
{
    int64_t time = 0;
    if (record)
        std::memcpy(&time, record, sizeof(time));
    return time;
}

int CBackedUpFileInfo::GetFullVersions(CDynamicMemoryBlock& block) const
{
    block.SetSize(0);
    int count = 0;
    for (CBackedFileVersionInfo* v = firstVersion; v; v = v->next) {
        if (v->isDelta || v->kind == BACKED_KIND_DELETED)
            continue;
        if (!block.Append(&v, sizeof(v)))
            break;
        count++;
    }
    return count;
}

CBackedFilesList::CBackedFilesList()
    : m_Index(1), m_Paths(kPathBlockSize), m_Archives(kArchiveBlockSize), m_Set(nullptr), m_LastArchive(nullptr)
{
}

CBackedFilesList::~CBackedFilesList()
{
    m_Index.RemoveAll();
}

void CBackedFilesList::Reset(CDirInfo* set)
{
    m_Set = set;
    m_Archives.RemoveAll();
    m_Files.RemoveAll();
    m_Versions.RemoveAll();
    m_Index.RemoveAll();
    m_Paths.FreeAll();
    m_LastArchive = nullptr;
    m_Refused.RemoveAll();
    m_RefusedCount = 0;
    m_Unread.clear();
    // Backed-up paths are absolute: the root of a set's tree is "/".
    m_RootPath = set ? "/" : "";
}

int CBackedFilesList::AddArchiveRecord(const char* name, int64_t time)
{
    if (!name)
        name = "";
    size_t length = std::strlen(name);
    std::string record(sizeof(time) + length, '\0');
    std::memcpy(&record[0], &time, sizeof(time));
    std::memcpy(&record[sizeof(time)], name, length);
    int count = m_Archives.Add(record.data(), (int64_t)record.size());
    if (count <= 0)
        return 0;
    m_LastArchive = m_Archives.GetAt((unsigned)count - 1);
    return 1;
}

int CBackedFilesList::AddEntry(CZipEntryInfo& entry)
{
    if (!m_LastArchive || !entry.name)
        return 0;
    const char* name = entry.name;
    size_t length = std::strlen(name);
    if (!IsBackedPathWithinBounds(name, length)) {
        NoteRefusedName(name, length);
        return 0;
    }
    unsigned char isDelta = 0;
    std::string stripped;
    const char* path = name;
    size_t pathLength = length;
    if (length > kDeltaSuffixLength &&
        StringCompareNoCase(name + length - kDeltaSuffixLength, kDeltaSuffix) == 0) {
        isDelta = 1;
        pathLength = length - kDeltaSuffixLength;
        stripped.assign(name, pathLength);
        path = stripped.c_str();
    }

    uint32_t hash = m_Index.Hash(path);
    auto* file = static_cast<CBackedUpFileInfo*>(m_Index.FindHashed(path, hash));
    if (!file) {
        char* copy = m_Paths.AddString(path, (int64_t)pathLength, 0);
        if (!copy)
            return 0;
        unsigned index = m_Files.GetCount();
        file = m_Files.NewItem();
        if (!file)
            return 0;
        file->path = copy;
        file->isFolder = pathLength > 0 && copy[pathLength - 1] == '/' ? 1 : 0;
        file->index = index;
        if (!m_Index.AddHashed(copy, file, hash))
            return 0;
    }
    CBackedFileVersionInfo* version = m_Versions.NewItem();
    if (!version)
        return 0;
    version->size = entry.uncompressedSize;
    version->time = (uint64_t)entry.time;
    version->kind = entry.internalAttributes;
    version->mode = entry.externalAttributes;
    version->isDelta = isDelta;
    version->hasFileSize = isDelta && entry.hasFileSize ? 1 : 0;
    version->fileSize = version->hasFileSize ? entry.fileSize : 0;
    version->archive = m_LastArchive;
    version->next = nullptr;
    if (file->lastVersion)
        file->lastVersion->next = version;
    else
        file->firstVersion = version;
    file->lastVersion = version;
    entry.name = const_cast<char*>(file->path);
    return 1;
}

CBackedUpFileInfo* CBackedFilesList::FindFile(const char* path) const
{
    if (!path)
        return nullptr;
    return static_cast<CBackedUpFileInfo*>(m_Index.Find(path));
}

CBackedUpFileInfo* CBackedFilesList::FindFileAfter(int64_t previous, const char* path)
{
    if (!path)
        return nullptr;
    if (previous >= -1 && previous + 1 < (int64_t)m_Files.GetCount()) {
        CBackedUpFileInfo* next = m_Files.GetAt((unsigned)(previous + 1));
        if (next && next->path && std::strcmp(next->path, path) == 0)
            return next;
    }
    return FindFile(path);
}

int CBackedFilesList::ReadArchive(const char* path)
{
    CUnzFile zip;
    if (!path || !zip.Open(path))
        return 0;
    struct stat st;
    int64_t time = ::stat(path, &st) == 0 ? (int64_t)st.st_mtime : 0;
    if (!AddArchiveRecord(GetFileNamePart(path), time))
        return 0;
    CZipEntryInfo* info = new CZipEntryInfo;
    // An entry the reader refuses (a name it cannot hold) is passed over;
    // the restore's walk of the archive names it.
    for (;;) {
        int r = zip.GetCurrentFileInfo(info);
        if (r == UNZ_OK)
            AddEntry(*info);
        else if (r != UNZ_REFUSED)
            break;
        r = zip.GoToNextFile();
        if (r != UNZ_OK && r != UNZ_REFUSED)
            break;
    }
    delete info;
    return 1;
}

int CBackedFilesList::ReadCatalogFile(const char* catalogPath, const char* archiveName, int64_t time,
                                      const char* tempPath)
{
    if (!catalogPath || !tempPath)
        return 0;
    if (!FileExists(catalogPath)) {
        NoteUnreadCatalog(catalogPath, archiveName, CATALOG_MISSING);
        return 0;
    }
    // A zlib error anywhere in the file fails the whole catalog: a part of
    // it would look like a complete list of the archive.
    if (!DecompressFile(catalogPath, tempPath, nullptr)) {
        NoteUnreadCatalog(catalogPath, archiveName, CATALOG_DAMAGED);
        return 0;
    }
    FILE* text = std::fopen(tempPath, "re");
    if (!text) {
        RemoveFile(tempPath);
        NoteUnreadCatalog(catalogPath, archiveName, CATALOG_DAMAGED);
        return 0;
    }
    int result = AddArchiveRecord(archiveName, time);

    CZipEntryInfo* entry = new CZipEntryInfo;
    std::string buffer;
    int fields = 3;
    bool first = true;
    bool tooLong = false;
    int r = 0;
    while (result && (r = ReadCatalogLine(text, buffer, &tooLong)) == 1) {
        if (tooLong) {
            // Its name is longer than any path a restore could write.
            NoteRefusedName(buffer.data(), CATALOG_LINE_MAX + 1);
            continue;
        }
        if (first) {
            first = false;
            if (buffer == g_CatalogVersionLine) {
                fields = 5;
                continue;
            }
        }
        // Cut off the first fields - 1 fields; the name keeps any further '&'.
        char* starts[5];
        char* p = &buffer[0];
        int found = 1;
        starts[0] = p;
        while (found < fields) {
            char* amp = std::strchr(p, '&');
            if (!amp)
                break;
            *amp = 0;
            p = amp + 1;
            starts[found++] = p;
        }
        if (found < fields)
            continue;
        entry->time = (int64_t)ParseCatalogNumber(starts[0]);
        entry->hasFileSize = (uint32_t)ParseCatalogSizeField(starts[1], &entry->uncompressedSize, &entry->fileSize);
        if (fields == 5) {
            entry->internalAttributes = KStrToUInt(starts[2]);
            entry->externalAttributes = KStrToUInt(starts[3]);
        } else {
            entry->internalAttributes = 0;
            entry->externalAttributes = 0;
        }
        entry->name = starts[fields - 1];
        AddEntry(*entry);
    }
    if (result && r < 0) {
        result = 0;
        NoteUnreadCatalog(catalogPath, archiveName, CATALOG_DAMAGED);
    }
    delete entry;
    std::fclose(text);
    RemoveFile(tempPath);
    return result;
}

void CBackedFilesList::NoteUnreadCatalog(const char* catalogPath, const char* archiveName, int reason)
{
    CUnreadCatalog unread;
    unread.catalogPath = catalogPath ? catalogPath : "";
    unread.archiveName = archiveName ? archiveName : "";
    unread.reason = reason;
    m_Unread.push_back(unread);
}

void CBackedFilesList::NoteRefusedName(const char* name, size_t length)
{
    if (m_RefusedCount++ >= REFUSED_NAMES_KEPT)
        return;
    KString shown;
    shown.AssignBytes((int)std::min(length, (size_t)REFUSED_NAME_SHOWN), name);
    if (length > (size_t)REFUSED_NAME_SHOWN)
        shown += "...";
    // Shown in messages and log lines, which a line break would split.
    for (int i = 0; i < shown.GetLength(); ++i) {
        if ((unsigned char)shown[i] < 0x20)
            shown.SetAt(i, '?');
    }
    m_Refused.Add(shown);
}

namespace {

// Reads every catalog of the set's catalog folder into list (oldest first).
// 0 when the folder holds none.
int ReadSetCatalogs(CDirInfo* set, CBackedFilesList& list)
{
    list.Reset(set);
    KStringArray catalogs;
    set->ListCatalogFiles(catalogs);
    int n = catalogs.GetSize();
    if (n == 0)
        return 0;
    KString temp = MakeTempFileName(nullptr);
    for (int i = 0; i < n; i++) {
        const char* name = GetFileNamePart(catalogs.GetAt(i));
        int64_t time = GetCatalogFileTime(name);
        size_t length = std::strlen(name);
        // Catalogs without a date stamp in their name are passed over.
        if (time != 0 && length > 4) {
            KString archiveName;
            archiveName.AssignBytes((int)(length - 4), name);
            list.ReadCatalogFile(catalogs.GetAt(i), archiveName, time, temp);
        }
        CDirInfo::ReportProgress(set, STATUS_STEP_PROGRESS, (intptr_t)i * 100 / n);
    }
    return 1;
}

// Offers each unread catalog of list for fetching again from the set's
// storage; 1 when at least one was fetched (the list must be read again).
int RefetchUnreadCatalogs(CDirInfo* set, const CBackedFilesList& list, std::set<std::string>& asked)
{
    if (!set->m_pStatusCallback || !set->m_pUserData || !set->m_StorageInfo.IsConfigured())
        return 0;
    int fetched = 0;
    for (const CBackedFilesList::CUnreadCatalog& unread : list.GetUnreadCatalogs()) {
        const char* name = GetFileNamePart(unread.catalogPath);
        if (!asked.insert(name).second)
            continue;
        KString question;
        question.Format(CVXConfDatabase::GetText(TXT_CATALOG_DAMAGED_QUESTION), name);
        if (CDirInfo::ReportProgress(set, STATUS_CATALOG_DAMAGED, (intptr_t)question.GetText()) != 1)
            continue;
        if (set->FetchCatalogFromStorage(name) == 1)
            fetched = 1;
    }
    return fetched;
}

}  // namespace

int LoadCatalogFiles(CDirInfo* set, CBackedFilesList& list, int offerRefetch)
{
    list.Reset(set);
    CDirInfo::ReportProgress(set, STATUS_STEP_PROGRESS, 0);
    if (!set) {
        CDirInfo::ReportProgress(set, STATUS_STEP_PROGRESS, -1);
        return 0;
    }
    if (set->HasNoStorage()) {
        list.ReadArchive(set->ArxFileName);
    } else {
        if (!ReadSetCatalogs(set, list)) {
            CDirInfo::ReportProgress(set, STATUS_STEP_PROGRESS, -1);
            return 0;
        }
        // A catalog that did not read whole is offered once for fetching
        // again; the list is then read anew, so that versions stay in the
        // order of their runs.
        std::set<std::string> asked;
        while (offerRefetch && !list.GetUnreadCatalogs().empty() && RefetchUnreadCatalogs(set, list, asked))
            ReadSetCatalogs(set, list);
        MarkCutShortVersions(*set, list);
    }
    CDirInfo::ReportProgress(set, STATUS_STEP_PROGRESS, -1);
    return list.GetFileCount() > 0 ? 1 : 0;
}

void GetUnreadCatalogErrors(const CBackedFilesList& list, KStringArray& out)
{
    for (const CBackedFilesList::CUnreadCatalog& unread : list.GetUnreadCatalogs()) {
        KString line;
        if (unread.reason == CBackedFilesList::CATALOG_MISSING)
            line.Format(CVXConfDatabase::GetText(TXT_CATALOG_MISSING_ERROR), unread.archiveName.GetText());
        else
            line.Format(CVXConfDatabase::GetText(TXT_CATALOG_DAMAGED_ERROR), unread.catalogPath.GetText(),
                        unread.archiveName.GetText());
        out.Add(line);
    }
}

int NoteArchivesWithoutCatalogs(CDirInfo* set, CBackedFilesList& list)
{
    if (!set || set->HasNoStorage() || !set->m_StorageInfo.IsConfigured())
        return 0;
    // Runs before the oldest cached catalog are not judged: a complete full
    // run drops the catalogs of the runs before it on purpose.
    int64_t oldest = 0;
    for (int i = 0; i < list.GetArchiveCount(); ++i) {
        int64_t t = GetArchiveRecordTime(list.GetArchive(i));
        if (oldest == 0 || (t != 0 && t < oldest))
            oldest = t;
    }
    if (oldest == 0)
        return 0;
    KStringArray errors;
    CBackupStorage* storage = set->m_StorageInfo.OpenStorage(errors);
    if (!storage)
        return 0;
    std::set<std::string> named;
    int count = 0;
    // A tape is read from end to end to be listed: it is not done for this.
    if (!storage->IsSequential() && storage->FindFirst(1)) {
        CDiskFileInfo found;
        while (storage->FindNext(found, nullptr, nullptr)) {
            const char* name = found.m_Name;
            if (IsCatalogFileName(name) || IsCatalogFreeFile(name) || std::strchr(name, '/'))
                continue;
            // The archive a stored file belongs to: its name up to the third
            // '.' ("<set>_<stamp>.zip.z000"), whatever follows (".pgp", a piece).
            std::string archive(name);
            size_t dot = archive.find('.');
            dot = dot == std::string::npos ? dot : archive.find('.', dot + 1);
            if (dot == std::string::npos)
                continue;
            size_t third = archive.find('.', dot + 1);
            if (third != std::string::npos)
                archive.resize(third);
            std::string catalog = archive + ".cat";
            int64_t time = GetCatalogFileTime(catalog.c_str());
            if (time == 0 || time < oldest || named.count(archive))
                continue;
            named.insert(archive);
            if (!FileExists(set->GetCatalogFilePath(catalog.c_str()))) {
                list.NoteUnreadCatalog(set->GetCatalogFilePath(catalog.c_str()), archive.c_str(),
                                       CBackedFilesList::CATALOG_MISSING);
                ++count;
            }
        }
    }
    set->m_StorageInfo.CloseStorage();
    return count;
}
