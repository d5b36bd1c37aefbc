// The send queue, file types, key hints and disk labels databases.
#include "backupset/SmallDatabases.h"

#include "backupset/CompressedSave.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "backupset/ConfDatabase.h"
#include "backupset/Config.h"
#include "backupset/DirInfo.h"
#include "foundation/Compression.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"
#include "foundation/Lock.h"
#include "foundation/SafeFileWriter.h"

// Keeps four small tables on disk: the send queue, the file types, the key hints and a set's disk
// labels. Text with '&' or a line break is refused before it enters a record, since it would split
// a field or a line; null passes. A queue change takes the queue's locks, loads the file afresh,
// edits the table and saves it before the locks go, so that changes by other processes are kept.
// File types and hints are loaded at construction, and their setters change memory only until Save
// is called. Disk labels are likewise only added in memory here.
int IsRecordFieldWritable(const char* text)
{
    return !text || !strpbrk(text, "&\r\n");
}

namespace {

// ---- the queue's locks ----

CLockSemaphore& QueueLock()
{
    // A local static is built on the first call, so the lock is ready whenever the first queue
    // object is made.
    static CLockSemaphore lock("CorbrinSendQueueDatabaseLock");
    return lock;
}

// Held under QueueLock, so only the thread that holds it touches these.
int g_queueLockDepth = 0;
// Not null only while the depth is above 0; the outermost guard creates it and deletes it.
CProcessFileLock* g_queueFileLock = nullptr;

// Holds the in-process queue lock and, beside it, the flock that keeps other
// processes of the user off "queue.dat". Nested guards on one thread take the
// flock once: the in-process lock is recursive, a second flock on a new
// descriptor of the same file would wait for ourselves.
class CQueueLockGuard {
public:
    CQueueLockGuard()
    {
        QueueLock().Lock(-1);
        // The outer guard takes the depth from 0 to 1 and opens the flock; an inner one only
        // raises it to 2.
        if (g_queueLockDepth++ == 0) {
            // The lock file lives beside "queue.dat", in the current HOME's data folder.
            g_queueFileLock = new CProcessFileLock(GetDataFilePath("queue.dat.lock"));
            g_queueFileLock->Lock(-1);
        }
    }
    ~CQueueLockGuard()
    {
        // The file lock goes first and the in-process lock last, because the depth and the pointer
        // may be touched only while QueueLock is held.
        if (--g_queueLockDepth == 0) {
            g_queueFileLock->Unlock();
            delete g_queueFileLock;
            g_queueFileLock = nullptr;
        }
        QueueLock().Unlock();
    }
    CQueueLockGuard(const CQueueLockGuard&) = delete;
    CQueueLockGuard& operator=(const CQueueLockGuard&) = delete;
};

// Loads the queue table for a change that will be saved: a file that exists
// but cannot be read must not be replaced by what this object happens to
// hold. 1 when the table now mirrors the file (an empty table when there is
// none), else 0.
int LoadForChange(CSendQueueDatabase& queue, const KString& path)
{
    if (queue.CStructuredDatabase::Load())
        return 1;
    struct stat st;
    // Only a file that is truly absent counts as an empty queue. If it exists, or the check fails
    // for another reason such as missing permission, the change is refused. RemoveAll drops
    // records left in the object from an earlier load.
    if (LStat64(path, &st) != 0 && errno == ENOENT) {
        queue.RemoveAll();
        return 1;
    }
    return 0;
}

bool IsQueueFileName(const char* name)
{
    // Names made by MakeQueueFilePath and the names derived from them
    // (volumes, encrypted copies, parts) all begin with the temporary-name
    // prefix.
    return strncmp(name, "dv_", 3) == 0;
}

}  // namespace

// ---- CSendQueueDatabase ----

CSendQueueDatabase::CSendQueueDatabase()
    : CStructuredDatabase(GetDataFilePath("queue.dat"), 2, QUEUE_FIELD_COUNT, 0)
{
    Reload(1);
}

// Writes the table as this object holds it. Unlike AddFile and RemoveFile, it does not take in the
// file's current records first.
int CSendQueueDatabase::Save()
{
    CQueueLockGuard guard;
    return CStructuredDatabase::Save();
}

KStringArray* CSendQueueDatabase::GetFirst()
{
    // Each walk begins with a fresh load, so a record pointer from an earlier walk should not be
    // kept across this call. The methods that change the queue use the base GetFirst, which does
    // not reload in the middle of their work.
    Reload(1);
    return CStructuredDatabase::GetFirst();
}

int CSendQueueDatabase::Reload(int dropMissing)
{
    CQueueLockGuard guard;
    int result = CStructuredDatabase::Load();
    if (dropMissing) {
        // The base method is named on purpose: this class's own GetFirst calls Reload and would
        // recurse without end.
        KStringArray* record = CStructuredDatabase::GetFirst();
        while (record) {
            if (!FileExists(record->GetAt(QUEUE_FIELD_PATH))) {
                DeleteRecord(record);  // the cursor moves to the following record
                // Calling GetNext here would skip a record: once the second of three is deleted,
                // the third is already the current one.
                record = m_records.GetCurrent();
            } else {
                record = CStructuredDatabase::GetNext();
            }
        }
    }
    // Tells whether the file was loaded, not whether records were dropped.
    return result;
}

// Returns 1 when the record is saved, 0 when the queue could not be loaded or saved, and -1 when a
// text cannot be stored in a record.
int CSendQueueDatabase::AddFile(const char* setPath, int kind, const char* filePath, int deleteFlag,
                                const char* text1, const char* text2)
{
    if (!IsRecordFieldWritable(setPath) || !IsRecordFieldWritable(filePath) || !IsRecordFieldWritable(text1) ||
        !IsRecordFieldWritable(text2))
        return -1;
    KStringArray* record = new KStringArray;
    KString number;
    // The order of these six calls must match the QUEUE_FIELD_ indexes by which the other methods
    // read the record.
    record->Add(setPath);
    record->Add(number.Format("%d", kind));
    record->Add(filePath);
    record->Add(number.Format("%d", deleteFlag));
    record->Add(text1);
    record->Add(text2);

    CQueueLockGuard guard;
    if (!LoadForChange(*this, m_path)) {
        // The record is not in the table yet, so it has to be freed here.
        delete record;
        return 0;
    }
    Add(record);
    // Ten tries with nine pauses of 10 ms, so about 90 ms of waiting at most, with both queue
    // locks held throughout. After the last failure the record is still in this object's table,
    // though not in the file.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0)
            SleepMs(10);
        if (CStructuredDatabase::Save())
            return 1;
    }
    return 0;
}

int CSendQueueDatabase::RemoveFile(const char* filePath, int deleteFile)
{
    CQueueLockGuard guard;
    int loaded = LoadForChange(*this, m_path);
    // The file goes even when the table could not be loaded. Its record then stays in the file,
    // and a later Reload(1) drops it from the table because the path no longer exists. The "::"
    // selects the global function instead of this method.
    if (deleteFile)
        ::RemoveFile(filePath);
    if (!loaded)
        return 0;
    RemoveByField(QUEUE_FIELD_PATH, filePath ? filePath : "");
    int saved = CStructuredDatabase::Save();
    // The kept catalog goes with the record, not before: a record whose
    // removal was not saved is sent again, and with the same catalog.
    KString catalog = GetQueuedCatalogPath(filePath);
    if (saved && !catalog.IsEmpty())
        ::RemoveFile(catalog);
    return saved;
}

// Changes the two texts of the first record with this path; the file on disk keeps its name.
// Returns -1 for a text that cannot be stored, and 0 when no record matches or the queue cannot be
// loaded or saved.
int CSendQueueDatabase::RenameFile(const char* filePath, const char* text1, const char* text2)
{
    if (!IsRecordFieldWritable(text1) || !IsRecordFieldWritable(text2))
        return -1;
    CQueueLockGuard guard;
    if (!LoadForChange(*this, m_path))
        return 0;
    for (KStringArray* record = CStructuredDatabase::GetFirst(); record; record = CStructuredDatabase::GetNext()) {
        // A record with too few fields is passed over before its fields are indexed.
        if (record->GetSize() < QUEUE_FIELD_COUNT || record->GetAt(QUEUE_FIELD_PATH) != filePath)
            continue;
        record->GetAt(QUEUE_FIELD_TEXT1) = text1;
        record->GetAt(QUEUE_FIELD_TEXT2) = text2;
        return CStructuredDatabase::Save();
    }
    return 0;
}

// Gives record paths[i] the text names[i] in both text fields, for all pairs or none: the file is
// written once, after the last pair.
int CSendQueueDatabase::RenameFiles(const KStringArray& paths, const KStringArray& names)
{
    for (int i = 0; i < names.GetSize(); ++i) {
        if (!IsRecordFieldWritable(names[i]))
            return -1;
    }
    CQueueLockGuard guard;
    if (paths.GetSize() != names.GetSize() || !LoadForChange(*this, m_path))
        return 0;
    for (int i = 0; i < paths.GetSize(); ++i) {
        KStringArray* record = CStructuredDatabase::GetFirst();
        while (record && (record->GetSize() < QUEUE_FIELD_COUNT || record->GetAt(QUEUE_FIELD_PATH) != paths[i]))
            record = CStructuredDatabase::GetNext();
        // If the second of three paths is missing, nothing is saved, although the first record
        // keeps its new texts in memory until the next load.
        if (!record)
            return 0;
        record->GetAt(QUEUE_FIELD_TEXT1) = names[i];
        record->GetAt(QUEUE_FIELD_TEXT2) = names[i];
    }
    return CStructuredDatabase::Save();
}

KString GetQueuedCatalogPath(const char* queuedPath)
{
    const char* name = GetFileNamePart(queuedPath ? queuedPath : "");
    size_t length = strlen(name);
    // The prefix and the ending take 7 characters, so at least one must stand between them:
    // "dv_1.dat" gives "dv_1.dat.cat", while "dv_.dat" gives an empty string.
    if (length <= 7 || strncmp(name, "dv_", 3) != 0 || strcmp(name + length - 4, ".dat") != 0)
        return KString();
    return KString(queuedPath) + ".cat";
}

KString GetQueueFolder()
{
    KString folder = CVXConfDatabase::GetValue("QueueFolder");
    if (folder.IsEmpty())
        folder = GetDataFilePath("queue");
    // The slash lets callers append a file name directly, and ClearSendQueue compares folders in
    // this form.
    folder.AddTrailingSlash();
    return folder;
}

KString MakeQueueFilePath()
{
    KString folder = GetQueueFolder();
    MakePath(folder);
    KString path = MakeTempFileName(folder);
    // Turns "dv_x.tmp" into "dv_x.dat", the ending by which GetQueuedCatalogPath knows a queued
    // file. The length test comes first so that a short or empty path is not read before its
    // start.
    if (path.GetLength() >= 4 && strcmp(path.GetText() + path.GetLength() - 4, ".tmp") == 0) {
        path.Truncate(path.GetLength() - 4);
        path += ".dat";
    }
    return path;
}

// Empties the queue and removes its files. The result is 1 even when a file could not be deleted.
int ClearSendQueue()
{
    KString folder = GetQueueFolder();
    KString queuePath = GetDataFilePath("queue.dat");
    KStringArray queued;
    {
        // The locks cover reading the paths and removing the table; the block ends before the
        // slower deletion of the files.
        CQueueLockGuard guard;
        CStructuredDatabase table(queuePath, 2, QUEUE_FIELD_COUNT, 1);
        for (KStringArray* record = table.GetFirst(); record; record = table.GetNext())
            queued.Add(record->GetAt(QUEUE_FIELD_PATH));
        ::RemoveFile(queuePath);
    }
    // Only what the queue put into its folder goes: the recorded files that
    // lie there and the files of its own naming. A folder the user chose may
    // hold other files.
    for (int i = 0; i < queued.GetSize(); ++i) {
        // A queued file that lies elsewhere is left alone; only its record is gone.
        if (GetFolderOfPath(queued[i]) == folder)
            ::RemoveFile(queued[i]);
    }
    KStringArray names;
    FindFiles(folder, nullptr, &names, FIND_FILES);
    for (int i = 0; i < names.GetSize(); ++i) {
        // Catches files that no record names, such as a kept catalog "dv_1.dat.cat".
        if (IsQueueFileName(names[i]))
            ::RemoveFile(folder + names[i]);
    }
    KString defaultFolder = GetDataFilePath("queue");
    defaultFolder.AddTrailingSlash();
    // A folder set through "QueueFolder" is kept, even when it ends up empty.
    if (folder == defaultFolder)
        rmdir(folder);  // only when empty
    return 1;
}

// ---- CFileTypeInfo ----

namespace {

// One line of any length without its "\n" and then "\r"; 0 at the end of the
// file or on a read error.
int ReadRawLine(FILE* file, KString& line)
{
    char* buffer = nullptr;
    size_t size = 0;
    ssize_t n = getline(&buffer, &size, file);
    // getline may have allocated the buffer even when it fails, so both ways out free it.
    if (n < 0) {
        free(buffer);
        return 0;
    }
    line.AssignBytes((int)n, buffer);
    free(buffer);
    // This order takes a Windows line end off whole: "a\r\n" becomes "a\r" and then "a".
    line.RemoveTrailingChar('\n');
    line.RemoveTrailingChar('\r');
    return 1;
}

}  // namespace

static const char* const ALL_FILES_NAME = "All files";
// The mask, not the name, marks the built-in row: Compare, SetType and Normalize test for it.
static const char* const ALL_FILES_MASK = "*.*";

CFileTypeInfo::CFileTypeInfo() : m_Flag(0) {}

CFileTypeInfo::CFileTypeInfo(const char* name, const char* masks, int flag)
    : m_Name(name), m_Masks(masks), m_Flag(flag)
{
}

// Returns 1 for a row, 0 at a proper end of the file, and -1 for a read error or a line without
// exactly three fields. Only in the last case does m_BadLine hold the line, which Load then keeps.
int CFileTypeInfo::Read(FILE* file)
{
    m_BadLine.Empty();
    KString line;
    if (!ReadRawLine(file, line))
        return ferror(file) ? -1 : 0;

    KStringArray fields;
    line.Split(fields, '&');
    // "Text&*.txt&1" splits into a name, masks and a flag.
    if (fields.GetSize() != 3) {
        m_BadLine = line;
        return -1;
    }
    m_Name = fields[0];
    m_Masks = fields[1];
    m_Flag = (int)strtol(fields[2], nullptr, 10);
    return 1;
}

int CFileTypeInfo::Write(FILE* file) const
{
    return fprintf(file, "%s&%s&%d\n", m_Name.GetText(), m_Masks.GetText(), m_Flag) < 0 ? -1 : 1;
}

KString CFileTypeInfo::GetDisplayText() const
{
    KString text;
    return text.Format("%s ( %s )", m_Name.GetText(), m_Masks.GetText());
}

// The flag is left out: rows that differ only in it are equal.
int CFileTypeInfo::IsEqual(const CFileTypeInfo& other) const
{
    return m_Name == other.m_Name && m_Masks == other.m_Masks;
}

int CFileTypeInfo::Compare(const CFileTypeInfo& other) const
{
    // The "*.*" row comes before every other; the rest follow by byte order, so "Zip" stands
    // before "audio".
    bool allA = m_Masks == ALL_FILES_MASK;
    bool allB = other.m_Masks == ALL_FILES_MASK;
    if (allA != allB)
        return allA ? -1 : 1;
    return strcmp(m_Name, other.m_Name);
}

// ---- CFileTypesDatabase ----

CFileTypesDatabase::CFileTypesDatabase(const char* path)
    : m_Path(path ? KString(path) : GetDataFilePath("filetype.dat"))
{
    // The result is not needed: without a file the table starts empty, and Save adds the "All
    // files" row.
    Load();
}

CFileTypesDatabase::~CFileTypesDatabase() {}

// Returns 1 only when the file was read to its end as rows. With the lines "A&*.a&0", "broken" and
// "B&*.b&0", the first becomes a row, the other two go to m_KeptLines, and the result is 0 with
// the row still usable.
int CFileTypesDatabase::Load()
{
    FILE* file = fopen(m_Path, "re");
    if (!file)
        return 0;
    // The old rows are dropped only once the file is open, so a failed open leaves the table as it
    // was.
    m_Types.RemoveAll(1);
    m_KeptLines.RemoveAll();
    int result = 0;
    for (;;) {
        CFileTypeInfo* row = new CFileTypeInfo;
        int r = row->Read(file);
        if (r > 0) {
            m_Types.Add(row);
            continue;
        }
        // An end of file makes the load good. On a read error there is no line to keep, as
        // m_BadLine is empty then.
        if (r == 0)
            result = 1;
        else if (!ferror(file))
            m_KeptLines.Add(row->m_BadLine);
        delete row;
        break;
    }
    if (!result) {
        // Reading stops at a line that is no row. That line and every line
        // after it are kept as they stand and written back by Save, so that
        // saving the rows read so far never cuts the rest of the file off.
        KString line;
        while (!ferror(file) && ReadRawLine(file, line))
            m_KeptLines.Add(line);
    }
    fclose(file);
    if (!result)
        return 0;
    Normalize();
    return 1;
}

int CFileTypesDatabase::Save()
{
    // Runs before the check and the writing, so the file gets exactly one "*.*" row whatever was
    // added in memory.
    Normalize();
    // Every row is checked before the writer is opened, because the fields of a row can also be
    // set without passing through SetType or AddType.
    for (CFileTypeInfo* row = m_Types.GetFirst(); row; row = m_Types.GetNext()) {
        if (!IsRecordFieldWritable(row->m_Name) || !IsRecordFieldWritable(row->m_Masks))
            return 0;
    }
    CSafeFileWriter writer;
    if (!writer.Open(m_Path))
        return 0;
    for (CFileTypeInfo* row = m_Types.GetFirst(); row; row = m_Types.GetNext()) {
        if (row->Write(writer.GetFile()) < 0) {
            writer.Abandon();
            return 0;
        }
    }
    // The kept lines follow the rows, so the next Load stops at the same line and keeps them
    // again.
    for (int i = 0; i < m_KeptLines.GetSize(); ++i) {
        if (!writer.WriteText(m_KeptLines[i]) || !writer.WriteText("\n")) {
            writer.Abandon();
            return 0;
        }
    }
    return writer.Commit();
}

int CFileTypesDatabase::GetCount() const
{
    return m_Types.GetCount();
}

CFileTypeInfo* CFileTypesDatabase::GetAt(int index)
{
    if (index < 0)
        return nullptr;
    // This walk moves the list's own cursor, as the searches below do; calling one of them inside
    // a walk over m_Types loses the place. An index past the end yields null.
    CFileTypeInfo* row = m_Types.GetFirst();
    for (int i = 0; row && i < index; ++i)
        row = m_Types.GetNext();
    return row;
}

CFileTypeInfo* CFileTypesDatabase::FindByName(const char* name)
{
    // Text with a wildcard, dot, slash or '&' is treated as a mask or path, not a type name, so
    // "*.txt" is not searched for.
    if (!name || !*name || strpbrk(name, "&*?./\\"))
        return nullptr;
    for (CFileTypeInfo* row = m_Types.GetFirst(); row; row = m_Types.GetNext()) {
        if (row->m_Name == name)
            return row;
    }
    return nullptr;
}

// Compares the whole text: "*.c;*.h" does not find a row with "*.h;*.c".
CFileTypeInfo* CFileTypesDatabase::FindByMasks(const char* masks)
{
    for (CFileTypeInfo* row = m_Types.GetFirst(); row; row = m_Types.GetNext()) {
        if (row->m_Masks == (masks ? masks : ""))
            return row;
    }
    return nullptr;
}

int CFileTypesDatabase::SetType(const char* name, const char* masks)
{
    // This mask is reserved for the built-in row; Normalize would remove any other row that
    // carried it.
    if (masks && strcmp(masks, ALL_FILES_MASK) == 0)
        return 0;
    if (!IsRecordFieldWritable(name) || !IsRecordFieldWritable(masks))
        return 0;
    for (CFileTypeInfo* row = m_Types.GetFirst(); row; row = m_Types.GetNext()) {
        if (row->m_Name == (name ? name : "")) {
            // An existing row keeps its flag; a new one starts with 0.
            row->m_Masks = masks;
            return 1;
        }
    }
    return AddType(name, masks);
}

// Does not look for a row of the same name; SetType does that before it calls this.
int CFileTypesDatabase::AddType(const char* name, const char* masks)
{
    if (!IsRecordFieldWritable(name) || !IsRecordFieldWritable(masks))
        return 0;
    m_Types.Add(new CFileTypeInfo(name, masks, 0));
    return 1;
}

void CFileTypesDatabase::SetFlag(const char* name, int flag)
{
    for (CFileTypeInfo* row = m_Types.GetFirst(); row; row = m_Types.GetNext()) {
        if (row->m_Name == (name ? name : "")) {
            row->m_Flag = flag;
            return;
        }
    }
}

// Changes or removes one type and saves the table at once. The result is that of Save alone, and
// removing an unknown name still saves.
int CFileTypesDatabase::UpdateType(const char* name, const char* masks, int remove)
{
    if (remove) {
        for (CFileTypeInfo* row = m_Types.GetFirst(); row; row = m_Types.GetNext()) {
            if (row->m_Name == (name ? name : "")) {
                m_Types.RemoveCurrent(1);
                break;
            }
        }
    } else {
        SetType(name, masks);
    }
    return Save();
}

void CFileTypesDatabase::Normalize()
{
    int flag = 0;
    CFileTypeInfo* row = m_Types.GetFirst();
    while (row) {
        if (row->m_Masks == ALL_FILES_MASK) {
            // The user's flag on the built-in row is carried over to the fresh row made below;
            // with several such rows the last one counts.
            flag = row->m_Flag;
            m_Types.RemoveCurrent(1);
        } else if (row->m_Name == ALL_FILES_NAME) {
            m_Types.RemoveCurrent(1);
        } else {
            m_Types.GetNext();
        }
        // Removing a row makes the following one current, and GetNext steps to it otherwise, so
        // both ways continue from the cursor without skipping a row.
        row = m_Types.GetCurrent();
    }
    m_Types.Add(new CFileTypeInfo(ALL_FILES_NAME, ALL_FILES_MASK, flag));
    m_Types.Sort();
}

// ---- CKeysHintDatabase ----

CKeysHintDatabase::CKeysHintDatabase() : CStructuredDatabase(GetDataFilePath("hints.dat"), 2, 2, 0)
{
    Load();
}

int CKeysHintDatabase::Load()
{
    // The file is compressed: its text goes to a private temporary file that
    // is read as a record table and removed again.
    KString text = MakeTempFileName(nullptr);
    if (text.IsEmpty() || !DecompressFile(m_path, text, nullptr))
        return 0;
    CStructuredDatabase table(text, 2, 2, 0);
    int result = table.Load();
    ::RemoveFile(text);
    if (!result)
        return 0;
    // The old hints are given up only after the new table was read, so a failed load leaves them
    // in place.
    RemoveAll();
    for (KStringArray* record = table.GetFirst(); record; record = table.GetNext())
        Add(new KStringArray(*record));
    return 1;
}

int CKeysHintDatabase::Save()
{
    KString text = MakeTempFileName(nullptr);
    if (text.IsEmpty())
        return 0;
    // The reverse of Load: the records are copied into a scratch table, since that table is gone
    // when this method returns.
    CStructuredDatabase table(text, 2, 2, 0);
    for (KStringArray* record = GetFirst(); record; record = GetNext())
        table.Add(new KStringArray(*record));
    if (!table.Save()) {
        ::RemoveFile(text);
        return 0;
    }
    // Compressed beside "hints.dat", flushed and renamed over it: a failed
    // save leaves the old hints.
    int result = SaveCompressedFile(text, m_path);
    ::RemoveFile(text);
    return result;
}

// Replaces the hint of a known key or adds a record, so a key name is not entered twice. Save must
// follow to keep it.
int CKeysHintDatabase::SetHint(const char* keyName, const char* hint)
{
    if (!IsRecordFieldWritable(keyName) || !IsRecordFieldWritable(hint))
        return 0;
    for (KStringArray* record = GetFirst(); record; record = GetNext()) {
        if (record->GetAt(0) == (keyName ? keyName : "")) {
            record->SetAt(1, hint);
            return 1;
        }
    }
    KStringArray* record = new KStringArray;
    record->Add(keyName);
    record->Add(hint);
    Add(record);
    return 1;
}

// An unknown key and a key with an empty hint both give an empty string.
KString CKeysHintDatabase::GetHint(const char* keyName)
{
    for (KStringArray* record = GetFirst(); record; record = GetNext()) {
        if (record->GetAt(0) == (keyName ? keyName : ""))
            return record->GetAt(1);
    }
    return KString();
}

// ---- CDiskLabelsDatabase ----

CDiskLabelsDatabase::CDiskLabelsDatabase(const CDirInfo* set)
    : CStructuredDatabase(set ? set->GetLabelsFilePath() : KString(), 2, 5, 1)
{
}

CDiskLabelsDatabase::CDiskLabelsDatabase(const char* path) : CStructuredDatabase(path, 2, 5, 1) {}

// Stores only the file name, without its folder, and returns the new record, which stays in the
// table. Returns null when the name or label cannot be stored.
KStringArray* CDiskLabelsDatabase::AddFile(const char* path, const char* label)
{
    const char* name = GetFileNamePart(path ? path : "");
    if (!IsRecordFieldWritable(name) || !IsRecordFieldWritable(label))
        return nullptr;
    KStringArray* record = new KStringArray;
    record->Add(name);
    record->Add(label);
    // Three empty fields fill the record up to the five that the constructors declare.
    record->Add("");
    record->Add("");
    record->Add("");
    Add(record);
    return record;
}

// Returns the number of matching records, not of labels: files "a1", "a2" and "a3" labelled X, X
// and Y give 3 for prefix "a" and add X and Y. Labels already in the list are not added again.
int CDiskLabelsDatabase::CollectLabels(const char* prefix, KStringArray& labels)
{
    size_t length = prefix ? strlen(prefix) : 0;
    int matched = 0;
    for (KStringArray* record = GetFirst(); record; record = GetNext()) {
        // A null or empty prefix compares zero characters, so every record matches.
        if (strncmp(record->GetAt(0), prefix ? prefix : "", length) != 0)
            continue;
        ++matched;
        if (labels.Find(record->GetAt(1)) < 0)
            labels.Add(record->GetAt(1));
    }
    return matched;
}
