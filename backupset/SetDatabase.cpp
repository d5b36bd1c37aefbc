// The set store "vxinfo.dat".
#include "backupset/SetDatabase.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "backupset/CompressedSave.h"
#include "backupset/Config.h"
#include "backupset/DirInfo.h"
#include "foundation/Clock.h"
#include "foundation/Compression.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/Lock.h"
#include "foundation/RecordFile.h"
#include "foundation/TextLineReader.h"

KString g_SetStorePath;

namespace {

// A section of this many lines or fewer holds no set.
const int kMinSetLines = 7;

// Guards every rewrite of a store in this process; the flock on
// "<store>.lock" guards it against other processes.
CLockSemaphore& StoreLock()
{
    static CLockSemaphore lock("CorbrinBackupSetDatabaseLock");
    return lock;
}

class CStoreWriteLock {
public:
    explicit CStoreWriteLock(const KString& storePath) : m_fileLock((storePath + ".lock").GetText())
    {
        StoreLock().Lock(-1);
        KString folder = GetFolderOfPath(storePath);
        if (!folder.IsEmpty())
            MakePath(folder);
        m_held = m_fileLock.Lock(-1);
    }
    ~CStoreWriteLock()
    {
        if (m_held)
            m_fileLock.Unlock();
        StoreLock().Unlock();
    }
    int IsHeld() const { return m_held; }

private:
    CProcessFileLock m_fileLock;
    int m_held;
};

KString DefaultStorePath()
{
    return GetDataFilePath("vxinfo.dat");
}

// A file the reader can take: empty, or its first non-empty line is a
// section header. Anything else (a damaged compressed file read as text, a
// file of some other kind) is not a set store.
int LooksLikeStore(const char* path)
{
    FILE* file = fopen(path, "re");
    if (!file)
        return 0;
    KString line;
    int result = 1;
    for (;;) {
        int r = ReadTextLine(file, line);
        if (r == 0)
            break;
        if (r < 0) {
            result = 0;
            break;
        }
        if (line.IsEmpty())
            continue;
        result = line[0] == '[' && line[line.GetLength() - 1] == ']';
        break;
    }
    fclose(file);
    return result;
}

// The archive path that the set of a stored section has once it is read
// (what the identity test compares), taken from its first "storageType",
// "ArxFileName" and "Desc" lines without building the whole set. probe is a
// scratch set that supplies the local archive path of a name.
KString StoredArchivePath(const KStringArray& lines, CDirInfo& probe)
{
    int type = STORAGE_NONE;
    KString arx, desc;
    bool haveType = false, haveArx = false, haveDesc = false;
    for (int i = 0; i < lines.GetSize(); ++i) {
        const KString& line = lines[i];
        if (!haveType && strncmp(line, "storageType=", 12) == 0) {
            type = KStrToInt(line.GetText() + 12);
            haveType = true;
        } else if (!haveArx && strncmp(line, "ArxFileName=", 12) == 0) {
            arx = line.GetText() + 12;
            haveArx = true;
        } else if (!haveDesc && strncmp(line, "Desc=", 5) == 0) {
            desc = line.GetText() + 5;
            haveDesc = true;
        }
    }
    if (type == STORAGE_NONE)
        return arx;
    probe.Desc = desc;
    return probe.GetLocalArchivePath();
}

void AppendRawSection(KStringArray& out, const KString& name, const KStringArray& lines)
{
    KString header;
    out.Add(header.Format("\n[%s]\n", name.GetText()));
    for (int i = 0; i < lines.GetSize(); ++i)
        out.Add(lines[i] + "\n");
}

}  // namespace

int IsCustomSetStorePath()
{
    if (g_SetStorePath.IsEmpty())
        return 0;
    return strcmp(g_SetStorePath, DefaultStorePath()) != 0;
}

CUniversalBackupSetDatabase::CUniversalBackupSetDatabase(int ownsSets)
    : m_pCurrentSet(nullptr),
      m_pReader(nullptr),
      m_path(g_SetStorePath.IsEmpty() ? DefaultStorePath() : g_SetStorePath),
      m_ownsSets(ownsSets),
      m_unreadable(0)
{
    m_backupPath = m_path + ".bak";
}

CUniversalBackupSetDatabase::CUniversalBackupSetDatabase(const char* path, int ownsSets)
    : m_pCurrentSet(nullptr), m_pReader(nullptr), m_path(path), m_ownsSets(ownsSets), m_unreadable(0)
{
    m_backupPath = m_path + ".bak";
}

CUniversalBackupSetDatabase::~CUniversalBackupSetDatabase()
{
    if (m_ownsSets)
        delete m_pCurrentSet;
    m_pCurrentSet = nullptr;
    Close();
}

int CUniversalBackupSetDatabase::StoreExists() const
{
    return FileExists(m_path);
}

int CUniversalBackupSetDatabase::Open()
{
    Close();
    m_unreadable = 0;
    if (m_path.IsEmpty() || !StoreExists())
        return 0;
    KString copy = MakeTempFileName(nullptr);
    if (!copy.IsEmpty() && DecompressFile(m_path, copy, nullptr))
        m_readPath = copy;
    else
        m_readPath = m_path;
    if (!LooksLikeStore(m_readPath)) {
        m_unreadable = 1;
        m_lastError.Format("The set store %s cannot be read.", m_path.GetText());
        if (m_readPath != m_path)
            RemoveFile(m_readPath);
        m_readPath.Empty();
        return 0;
    }
    m_pReader = new CDBParser(m_readPath);
    if (!m_pReader->Open(1)) {
        m_unreadable = 1;
        m_lastError.Format("The set store %s cannot be read.", m_path.GetText());
        Close();
        return 0;
    }
    return 1;
}

void CUniversalBackupSetDatabase::Close()
{
    if (m_pReader) {
        delete m_pReader;
        m_pReader = nullptr;
    }
    if (!m_readPath.IsEmpty() && m_readPath != m_path)
        RemoveFile(m_readPath);
    m_readPath.Empty();
}

int CUniversalBackupSetDatabase::ReadRawSection(KStringArray& lines, KString& name)
{
    if (!m_pReader && !Open())
        return 0;
    if (m_pReader->ReadRecord(lines) != 1) {
        if (m_pReader->HadReadError()) {
            m_unreadable = 1;
            m_lastError.Format("The set store %s cannot be read to its end.", m_path.GetText());
        }
        return 0;
    }
    name = m_pReader->GetSectionName();
    return 1;
}

int CUniversalBackupSetDatabase::ReadSection(KStringArray& lines, KString& name)
{
    // A short section holds no set; the sections after it are read on.
    while (ReadRawSection(lines, name)) {
        if (lines.GetSize() >= kMinSetLines)
            return 1;
    }
    return 0;
}

CDirInfo* CUniversalBackupSetDatabase::GetNextSet()
{
    if (m_ownsSets)
        delete m_pCurrentSet;
    m_pCurrentSet = nullptr;
    KStringArray lines;
    KString name;
    while (ReadSection(lines, name)) {
        CDirInfo* set = new CDirInfo(lines);
        // A name that cannot be used safely (it names folders and lock
        // files) is not let in; its section stays in the file untouched.
        if (!IsSafeSetName(set->Desc)) {
            delete set;
            continue;
        }
        m_pCurrentSet = set;
        return set;
    }
    return nullptr;
}

int CUniversalBackupSetDatabase::HasSets()
{
    if (m_path.IsEmpty())
        return 0;
    Close();
    CDirInfo* set = GetNextSet();
    int result = set != nullptr;
    if (set) {
        delete set;
        m_pCurrentSet = nullptr;
    }
    Close();
    return result;
}

int CUniversalBackupSetDatabase::WriteStore(const KStringArray& lines)
{
    // The plain text goes to a private temporary file (it holds passwords:
    // mode 0600), is compressed beside the store and renamed over it.
    KString plain = MakeTempFileName(nullptr);
    CFd fd(plain.IsEmpty() ? -1 : open(plain, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    FILE* file = fd.IsOpen() ? fdopen(fd.Get(), "w") : nullptr;
    int ok = file != nullptr;
    if (file)
        fd.Release();  // the stream owns the descriptor now
    else
        fd.Reset();
    for (int i = 0; i < lines.GetSize() && ok; ++i) {
        size_t length = (size_t)lines[i].GetLength();
        ok = fwrite(lines[i].GetText(), 1, length, file) == length;
    }
    if (file && fclose(file) != 0)
        ok = 0;
    if (ok)
        ok = SaveCompressedFile(plain, m_path);
    int error = errno;
    if (!plain.IsEmpty())
        RemoveFile(plain);
    if (!ok) {
        m_lastError.Format("The set store %s cannot be written: %s", m_path.GetText(), GetErrorText(error).GetText());
        return 0;
    }
    return 1;
}

int CUniversalBackupSetDatabase::UpdateSet(CDirInfo* set)
{
    m_lastError.Empty();
    if (!set)
        return 0;
    int removing = set->dLastReserve == SET_REMOVAL_MARK;
    if (!removing) {
        if (!IsSafeSetName(set->Desc)) {
            m_lastError.Format("The set name \"%s\" cannot be used.", set->Desc.GetText());
            return 0;
        }
        KString key = set->FindUnwritableValue();
        if (!key.IsEmpty()) {
            m_lastError.Format("The value of %s holds a line break and cannot be stored.", key.GetText());
            return 0;
        }
    }

    CStoreWriteLock lock(m_path);
    if (!lock.IsHeld()) {
        m_lastError.Format("The set store %s cannot be locked: %s", m_path.GetText(), GetErrorText(errno).GetText());
        return 0;
    }

    Close();

    // Every other section is written back as it was read.
    KStringArray out;
    int found = 0;
    if (StoreExists()) {
        Open();
        KStringArray lines;
        KString name;
        CDirInfo probe;
        while (ReadRawSection(lines, name)) {
            if (lines.GetSize() >= kMinSetLines) {
                if (set->IsSameSet(StoredArchivePath(lines, probe))) {
                    found = 1;
                    continue;
                }
            }
            AppendRawSection(out, name, lines);
        }
        Close();
        if (m_unreadable)
            return 0;
    }

    if (!removing) {
        if (set->dLastReserve == 0 && found)
            return 2;
        if (!found)
            set->dLastReserve = GetTime64() - SET_TIME_BASE;
        if (!set->Serialize(out, 0)) {
            m_lastError = "The set cannot be written as a section.";
            return 0;
        }
    }
    return WriteStore(out);
}

int CUniversalBackupSetDatabase::ReplaceFrom(const char* path)
{
    m_lastError.Empty();
    Close();

    CStoreWriteLock lock(m_path);
    if (!lock.IsHeld()) {
        m_lastError.Format("The set store %s cannot be locked: %s", m_path.GetText(), GetErrorText(errno).GetText());
        return 0;
    }
    if (StoreExists() && !CopyFile(m_path, m_backupPath, 0)) {
        m_lastError.Format("The set store cannot be copied to %s.", m_backupPath.GetText());
        return 0;
    }

    // The new store is built whole and written once, the way one save after
    // another into an empty store would leave it.
    CUniversalBackupSetDatabase source(path, 0);
    std::vector<CDirInfo*> sets;
    int ok = 1;
    while (CDirInfo* set = source.GetNextSet()) {
        set->PrepareForStore();
        int removing = set->dLastReserve == SET_REMOVAL_MARK;
        int found = 0;
        for (size_t i = 0; i < sets.size(); ++i) {
            if (set->IsSameSet(*sets[i])) {
                found = 1;
                if (!removing && set->dLastReserve == 0) {
                    ok = 0;
                    m_lastError.Format("The set \"%s\" is there twice.", set->Desc.GetText());
                } else {
                    delete sets[i];
                    sets.erase(sets.begin() + (long)i);
                }
                break;
            }
        }
        if (!ok || removing) {
            delete set;
            if (!ok)
                break;
            continue;
        }
        if (!found)
            set->dLastReserve = GetTime64() - SET_TIME_BASE;
        sets.push_back(set);
    }
    if (ok && source.IsUnreadable()) {
        ok = 0;
        m_lastError = source.GetLastError();
    }
    KStringArray out;
    for (size_t i = 0; i < sets.size() && ok; ++i) {
        if (!sets[i]->Serialize(out, 0)) {
            ok = 0;
            m_lastError.Format("The set \"%s\" cannot be written as a section.", sets[i]->Desc.GetText());
        }
    }
    for (CDirInfo* set : sets)
        delete set;
    if (!ok || !WriteStore(out))
        return 0;
    RemoveFile(path);
    return 1;
}
