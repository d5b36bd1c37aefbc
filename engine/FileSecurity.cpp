#include "engine/FileSecurity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "foundation/ByteOrder.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

const char kFirstLinePrefix[] = "DVFS-";
const char kIdsLinePrefix[] = "DVFS-IDS-";
const char kLongLinePrefix[] = "DVFS-LONG-";
const size_t kHeaderLineLength = 33;   // "BLOCK-%08X-%08X-%08X\n"
const int kArenaBlockSize = 261120;

// Account lookups through the re-entrant calls (other threads may look up
// accounts meanwhile). The buffer grows while the C library asks for more.
bool LookupUserName(uid_t uid, std::string* name)
{
    std::vector<char> buffer(1024);
    for (;;) {
        struct passwd pw, *found = nullptr;
        int rc = getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_name)
            return false;
        *name = found->pw_name;
        return true;
    }
}

bool LookupGroupName(gid_t gid, std::string* name)
{
    std::vector<char> buffer(1024);
    for (;;) {
        struct group gr, *found = nullptr;
        int rc = getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->gr_name)
            return false;
        *name = found->gr_name;
        return true;
    }
}

bool LookupUserId(const char* name, uid_t* uid)
{
    std::vector<char> buffer(1024);
    for (;;) {
        struct passwd pw, *found = nullptr;
        int rc = getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return false;
        *uid = found->pw_uid;
        return true;
    }
}

bool LookupGroupId(const char* name, gid_t* gid)
{
    std::vector<char> buffer(1024);
    for (;;) {
        struct group gr, *found = nullptr;
        int rc = getgrnam_r(name, &gr, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return false;
        *gid = found->gr_gid;
        return true;
    }
}

// Eight upper- or lower-case hexadecimal digits.
bool ParseHex8(const char* text, uint32_t* value)
{
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = (uint32_t)(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = (uint32_t)(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = (uint32_t)(c - 'a' + 10);
        else
            return false;
        v = (v << 4) | digit;
    }
    *value = v;
    return true;
}

// The coding of a recorded path that holds the record separator '|' (see
// the file layout in the header): a leading '%', then "%25" for '%' and
// "%7C" for '|'.
const char kCodedMark = '%';

bool NeedsCoding(const char* path, size_t length)
{
    return length > 0 && (path[0] == kCodedMark || memchr(path, '|', length) != nullptr);
}

// The length of path as the file holds it.
size_t WrittenPathLength(const char* path, size_t length)
{
    if (!NeedsCoding(path, length))
        return length;
    size_t written = 1 + length;
    for (size_t i = 0; i < length; ++i)
        if (path[i] == '%' || path[i] == '|')
            written += 2;
    return written;
}

void CodePath(const char* path, size_t length, std::string* out)
{
    out->assign(1, kCodedMark);
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == '%')
            out->append("%25");
        else if (path[i] == '|')
            out->append("%7C");
        else
            out->push_back(path[i]);
    }
}

// Turns a coded path (leading '%') back into the recorded one; a path
// without the mark is left as it is. false when the coding is broken: a '%'
// not followed by "25" or "7C", or nothing left.
bool DecodePath(std::string* text)
{
    if (text->empty() || (*text)[0] != kCodedMark)
        return true;
    std::string plain;
    plain.reserve(text->size());
    for (size_t i = 1; i < text->size(); ++i) {
        char c = (*text)[i];
        if (c != '%') {
            plain.push_back(c);
            continue;
        }
        if (i + 2 >= text->size())
            return false;
        const char* code = text->c_str() + i + 1;
        if (code[0] == '2' && code[1] == '5')
            plain.push_back('%');
        else if (code[0] == '7' && (code[1] == 'C' || code[1] == 'c'))
            plain.push_back('|');
        else
            return false;
        i += 2;
    }
    if (plain.empty())
        return false;
    text->swap(plain);
    return true;
}

// A line of at most 99 characters up to its '\n' (not kept) into line.
// false at the end of the file or when no '\n' comes in time; *none tells
// the end of the file before any byte.
bool ReadShortLine(FILE* f, std::string* line, bool* none)
{
    line->clear();
    *none = false;
    for (;;) {
        int c = getc_unlocked(f);
        if (c == EOF) {
            *none = line->empty();
            return false;
        }
        if (c == '\n')
            return true;
        line->push_back((char)c);
        if (line->size() == 99)
            return false;
    }
}

// The record count after prefix on line; -1 when line does not begin with
// prefix.
int CountAfter(const std::string& line, const char* prefix)
{
    size_t n = strlen(prefix);
    if (line.compare(0, n, prefix) != 0)
        return -1;
    return KStrToInt(line.c_str() + n);
}

}  // namespace

// ---------------------------------------------------------------------------
// CFileSecurityManager::CInfo

CFileSecurityManager::CInfo::CInfo() : m_data(1024, 4096), m_key(0) {}

CFileSecurityManager::CInfo::~CInfo() {}

void CFileSecurityManager::CInfo::SetIds(uint32_t user, uint32_t group)
{
    unsigned char ids[16] = {};
    PutLittleEndian32(ids, user);
    PutLittleEndian32(ids + 8, group);
    if (m_data.GetSize() < 16) {
        m_data.SetSize(0);
        m_data.Append(ids, 16);
    } else {
        memcpy(m_data.GetData(), ids, 16);
    }
}

int CFileSecurityManager::CInfo::SetFromStat(const char* path, const struct stat* st)
{
    m_data.SetSize(0);
    SetIds((uint32_t)st->st_uid, (uint32_t)st->st_gid);
    if (m_data.GetSize() < 16)
        return 0;
    m_key = (uint32_t)crc32(0, m_data.GetData(), 16);
    return 1;
}

uint32_t CFileSecurityManager::CInfo::GetUserId() const
{
    return m_data.GetSize() >= 16 ? GetLittleEndian32(m_data.GetData()) : 0;
}

uint32_t CFileSecurityManager::CInfo::GetGroupId() const
{
    return m_data.GetSize() >= 16 ? GetLittleEndian32(m_data.GetData() + 8) : 0;
}

int CFileSecurityManager::CInfo::AddNames()
{
    if (m_data.GetSize() < 16)
        return -1;
    m_data.SetSize(16);
    std::string user, group;
    // A name with '|' could not be told apart from the separator: such an
    // owner is kept by its id, as one without a name.
    if (!LookupUserName((uid_t)GetUserId(), &user) || user.find('|') != std::string::npos)
        user.clear();
    if (!LookupGroupName((gid_t)GetGroupId(), &group) || group.find('|') != std::string::npos)
        group.clear();
    std::string names = user + "|" + group;
    if (16 + names.size() > MAX_DATA_LENGTH)
        names = "|";
    if (!m_data.Append(names.data(), names.size()))
        return -1;
    return names.size() > 1 && names.front() != '|' && names.back() != '|';
}

KString CFileSecurityManager::CInfo::GetOwnerText() const
{
    KString user, group;
    if (!GetNames(&user, &group, 1)) {
        user.Empty();
        group.Empty();
    }
    if (user.IsEmpty())
        user.Format("%u", GetUserId());
    if (group.IsEmpty())
        group.Format("%u", GetGroupId());
    KString text;
    text.Format("%s:%s", (const char*)user, (const char*)group);
    return text;
}

int CFileSecurityManager::CInfo::GetNames(KString* user, KString* group, int idsAllowed) const
{
    uint64_t size = m_data.GetSize();
    if (size <= 16)
        return 0;
    const char* text = (const char*)m_data.GetData() + 16;
    size_t length = (size_t)(size - 16);
    if (memchr(text, 0, length))
        return 0;
    const char* bar = (const char*)memchr(text, '|', length);
    if (!bar || (!idsAllowed && (bar == text || bar == text + length - 1)))
        return 0;
    if (memchr(bar + 1, '|', (size_t)(text + length - bar - 1)))
        return 0;
    if (user)
        user->AssignBytes((int)(bar - text), text);
    if (group)
        group->AssignBytes((int)(text + length - bar - 1), bar + 1);
    return 1;
}

int CFileSecurityManager::CInfo::ResolveNames(int idsAllowed)
{
    KString user, group;
    if (!GetNames(&user, &group, idsAllowed))
        return 0;
    uid_t uid = (uid_t)GetUserId();
    gid_t gid = (gid_t)GetGroupId();
    if ((!user.IsEmpty() && !LookupUserId(user, &uid)) || (!group.IsEmpty() && !LookupGroupId(group, &gid)))
        return 0;
    SetIds((uint32_t)uid, (uint32_t)gid);
    return 1;
}

int CFileSecurityManager::CInfo::Compare(const CInfo* other) const
{
    if (m_key != other->m_key)
        return m_key < other->m_key ? -1 : 1;
    uint64_t a = m_data.GetSize(), b = other->m_data.GetSize();
    if (a != b)
        return a < b ? -1 : 1;
    int c = a ? memcmp(m_data.GetData(), other->m_data.GetData(), (size_t)a) : 0;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// CFileSecurityManager

// Paths are looked up as they are: file names differ by case on Linux.
CFileSecurityManager::CFileSecurityManager() : m_texts(kArenaBlockSize), m_searcher(1) {}

CFileSecurityManager::~CFileSecurityManager()
{
    Clear();
}

void CFileSecurityManager::Clear()
{
    // Links and lookup entries point at the records and texts: all go together.
    m_searcher.RemoveAll();
    m_indexed = 0;
    m_links.RemoveAll();
    m_texts.FreeAll();
    m_records.RemoveAll(1);
    m_warnings.clear();
}

void CFileSecurityManager::Warn(int textId, const KString& subject)
{
    m_warnings.push_back(CWarning{textId, subject});
}

CFileSecurityManager::CInfo* CFileSecurityManager::FindEqual(const CInfo* info)
{
    for (CInfo* r = m_records.GetFirst(); r; r = m_records.GetNext())
        if (r->Compare(info) == 0)
            return r;
    return nullptr;
}

int CFileSecurityManager::AddLink(CInfo* info, const char* path, int keepPath)
{
    const char* copy = keepPath ? path : m_texts.AddString(path, -1, 0);
    if (!copy) {
        errno = ENOMEM;
        return 0;
    }
    CLink* link;
    try {
        link = m_links.NewItem();
    } catch (const std::bad_alloc&) {
        link = nullptr;
    }
    if (!link) {
        errno = ENOMEM;
        return 0;
    }
    link->info = info;
    link->path = copy;
    return 1;
}

bool CFileSecurityManager::IndexLinks() const
{
    // A backup run only adds and writes: the lookup, 32 bytes a path, is
    // made when a restore first asks, from the links in the order added (a
    // path given twice keeps its first record).
    for (; m_indexed < m_links.GetCount(); ++m_indexed) {
        const CLink* link = const_cast<ClassMassAllocList<CLink, 1024>&>(m_links).GetAt(m_indexed);
        if (!m_searcher.Add(link->path, link->info))
            return false;
    }
    return true;
}

int CFileSecurityManager::AddFile(const char* path, const struct stat* st, int keepPath)
{
    // The file keeps a path between '|' separators (a path with '|' is
    // coded, and longer for it); the long ones in a part of their own.
    size_t length = path ? strlen(path) : 0;
    if (!st || length == 0 || WrittenPathLength(path, length) > MAX_LONG_PATH_LENGTH) {
        errno = EINVAL;
        return 0;
    }
    CInfo* info = new (std::nothrow) CInfo;
    if (!info || !info->SetFromStat(path, st)) {
        delete info;
        errno = ENOMEM;
        return 0;
    }
    CInfo* same = FindEqual(info);
    if (same) {
        delete info;
        return AddLink(same, path, keepPath);
    }
    m_records.Add(info);
    return AddLink(info, path, keepPath);
}

int CFileSecurityManager::WriteFile(const char* path)
{
    if (!path || m_records.GetCount() == 0)
        return 0;

    // Names first: records with both go into the first part, the others
    // into the part of id records after it, and each part's count must
    // match the records that follow it.
    std::vector<CInfo*> records;
    std::unordered_map<const CInfo*, size_t> ordinal;
    std::vector<CInfo*> byId;
    for (CInfo* r = m_records.GetFirst(); r; r = m_records.GetNext()) {
        const int names = r->AddNames();
        if (names < 0)
            return -1;
        (names ? records : byId).push_back(r);
    }
    const size_t named = records.size();
    records.insert(records.end(), byId.begin(), byId.end());
    for (size_t i = 0; i < records.size(); ++i)
        ordinal[records[i]] = i;
    // Paths of each record, in the order added; those that older readers
    // cannot take apart.
    std::vector<std::vector<const char*>> paths(records.size());
    std::vector<std::vector<const char*>> longPaths(records.size());
    for (unsigned i = 0; i < m_links.GetCount(); ++i) {
        const CLink* link = m_links.GetAt(i);
        auto it = ordinal.find(link->info);
        if (it == ordinal.end())
            continue;
        const bool isLong = WrittenPathLength(link->path, strlen(link->path)) > MAX_PATH_LENGTH;
        (isLong ? longPaths : paths)[it->second].push_back(link->path);
    }
    size_t written = 0, writtenById = 0, writtenLong = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (!paths[i].empty())
            ++(i < named ? written : writtenById);
        if (!longPaths[i].empty())
            ++writtenLong;
    }
    if (written + writtenById + writtenLong == 0)
        return 0;

    FILE* f = fopen(path, "wbe");
    if (!f)
        return -1;
    bool ok = true;
    KString line;
    std::string coded;
    line.Format("%s%u\n", kFirstLinePrefix, (unsigned)written);
    ok = fwrite((const char*)line, 1, line.GetLength(), f) == (size_t)line.GetLength();
    // One record: its header, its paths and its data.
    auto writeRecord = [&](const CInfo* record, const std::vector<const char*>& recordPaths) {
        const CDynamicMemoryBlock& data = record->GetData();
        line.Format("BLOCK-%08X-%08X-%08X\n", (unsigned)recordPaths.size(), (unsigned)data.GetSize(),
                    record->GetKey());
        if ((size_t)line.GetLength() != kHeaderLineLength ||
            fwrite((const char*)line, 1, kHeaderLineLength, f) != kHeaderLineLength)
            return false;
        for (const char* p : recordPaths) {
            size_t n = strlen(p);
            if (NeedsCoding(p, n)) {
                CodePath(p, n, &coded);
                p = coded.c_str();
                n = coded.size();
            }
            if (fwrite(p, 1, n, f) != n || fputc('|', f) == EOF)
                return false;
        }
        return fwrite(data.GetData(), 1, (size_t)data.GetSize(), f) == data.GetSize();
    };
    for (size_t i = 0; ok && i < records.size(); ++i) {
        if (i == named && writtenById > 0) {
            line.Format("%s%u\n", kIdsLinePrefix, (unsigned)writtenById);
            ok = fwrite((const char*)line, 1, line.GetLength(), f) == (size_t)line.GetLength();
            if (!ok)
                break;
        }
        if (!paths[i].empty())
            ok = writeRecord(records[i], paths[i]);
    }
    if (ok && writtenLong > 0) {
        line.Format("%s%u\n", kLongLinePrefix, (unsigned)writtenLong);
        ok = fwrite((const char*)line, 1, line.GetLength(), f) == (size_t)line.GetLength();
        for (size_t i = 0; ok && i < records.size(); ++i) {
            if (!longPaths[i].empty())
                ok = writeRecord(records[i], longPaths[i]);
        }
    }
    if (fclose(f) != 0)
        ok = false;
    if (!ok) {
        RemoveFile(path);
        return -1;
    }
    return 1;
}

int CFileSecurityManager::ReadFile(const char* path)
{
    return ReadRecords(path, nullptr);
}

int CFileSecurityManager::ReadFile(const char* path, const PathVisitor& visit)
{
    return ReadRecords(path, &visit);
}

namespace {

// One path of a record, up to its '|': not empty, no zero byte, at most
// MAX_PATH_LENGTH bytes as written; a coded one is decoded. The file is
// read by this thread alone, so without the stream's lock for every byte.
bool ReadRecordPath(FILE* f, std::string* text, size_t maxLength)
{
    text->clear();
    for (;;) {
        int c = getc_unlocked(f);
        if (c == EOF)
            return false;
        if (c == '|')
            break;
        if (c == 0 || text->size() == maxLength)
            return false;
        text->push_back((char)c);
    }
    return !text->empty() && DecodePath(text);
}

}  // namespace

int CFileSecurityManager::ReadRecords(const char* path, const PathVisitor* visit)
{
    FILE* f = path ? fopen(path, "rbe") : nullptr;
    if (!f)
        return 0;
    struct Closer {
        FILE* f;
        ~Closer() { fclose(f); }
    } closer{f};
    // A file of a million paths is read in large pieces, not 4 KiB ones.
    setvbuf(f, nullptr, _IOFBF, 1 << 16);

    // First line: up to "\n" and at most 99 characters; the file must go on.
    std::string line;
    bool none;
    if (!ReadShortLine(f, &line, &none))
        return 0;
    int count = CountAfter(line, kFirstLinePrefix);
    if (count < 0 || (count == 0 && line != "DVFS-0"))
        return 0;
    if (!ReadRecordList(f, count, 0, MAX_PATH_LENGTH, visit))
        return 0;
    // The id records, when there are any, follow the named ones, and the
    // records of long paths follow both. What else may follow is passed
    // over, as readers before the id records did.
    bool complete = ReadShortLine(f, &line, &none);
    int byId = CountAfter(line, kIdsLinePrefix);
    if (byId >= 0) {
        if (!complete || byId == 0 || !ReadRecordList(f, byId, 1, MAX_PATH_LENGTH, visit))
            return 0;
        complete = ReadShortLine(f, &line, &none);
    }
    int byLongPath = CountAfter(line, kLongLinePrefix);
    if (byLongPath < 0)
        return count > 0 || byId > 0 ? 1 : 0;
    return complete && byLongPath > 0 && ReadRecordList(f, byLongPath, 1, MAX_LONG_PATH_LENGTH, visit) ? 1 : 0;
}

bool CFileSecurityManager::ReadRecordList(FILE* f, int count, int idsAllowed, size_t maxPathLength,
                                          const PathVisitor* visit)
{
    std::vector<unsigned char> data;
    std::vector<std::string> recordPaths;
    std::string text;
    for (int r = 0; r < count; ++r) {
        char head[kHeaderLineLength + 1];
        if (fread(head, 1, kHeaderLineLength, f) != kHeaderLineLength)
            return false;
        head[kHeaderLineLength] = 0;
        uint32_t pathCount, dataLength, key;
        if (strncmp(head, "BLOCK-", 6) != 0 || head[14] != '-' || head[23] != '-' || head[32] != '\n' ||
            !ParseHex8(head + 6, &pathCount) || !ParseHex8(head + 15, &dataLength) || !ParseHex8(head + 24, &key))
            return false;
        if (pathCount == 0 || dataLength < 16 || dataLength > MAX_DATA_LENGTH)
            return false;

        // The paths come before the owner they belong to. Kept, they are
        // held until the record is read; handed out, they are read twice
        // (checked now, handed out once the owner is known), so that one
        // owner of a million files costs no memory per file.
        const off_t pathsStart = ftello(f);
        if (visit && pathsStart < 0)
            return false;
        recordPaths.clear();
        for (uint32_t p = 0; p < pathCount; ++p) {
            if (!ReadRecordPath(f, &text, maxPathLength))
                return false;
            if (!visit)
                recordPaths.push_back(text);
        }
        data.resize(dataLength);
        if (fread(data.data(), 1, dataLength, f) != dataLength)
            return false;

        CInfo* info = new (std::nothrow) CInfo;
        if (!info)
            return false;
        if (!info->GetData().Append(data.data(), dataLength)) {
            delete info;
            return false;
        }
        info->SetKey(key);
        if (!info->GetNames(nullptr, nullptr, idsAllowed)) {
            delete info;
            return false;
        }
        if (!info->ResolveNames(idsAllowed)) {
            // Owners unknown here: the files keep the owner they get.
            Warn(TXT_SEC_OWNER_UNKNOWN, info->GetOwnerText());
            delete info;
            continue;
        }
        m_records.Add(info);
        if (!visit) {
            for (const std::string& p : recordPaths)
                if (!AddLink(info, p.c_str()))
                    return false;
            continue;
        }
        const off_t recordEnd = ftello(f);
        if (recordEnd < 0 || fseeko(f, pathsStart, SEEK_SET) != 0)
            return false;
        for (uint32_t p = 0; p < pathCount; ++p) {
            if (!ReadRecordPath(f, &text, maxPathLength))
                return false;
            (*visit)(text.c_str(), info);
        }
        if (fseeko(f, recordEnd, SEEK_SET) != 0)
            return false;
    }
    return true;
}

int CFileSecurityManager::HasOwner(const char* recorded) const
{
    return recorded && IndexLinks() && m_searcher.Find(recorded) != nullptr;
}

const CFileSecurityManager::CInfo* CFileSecurityManager::FindOwner(const char* recorded) const
{
    return recorded && IndexLinks() ? (const CInfo*)m_searcher.Find(recorded) : nullptr;
}

int CFileSecurityManager::RestoreOwner(const char* target, const char* recorded)
{
    return RestoreOwner(target, recorded, nullptr);
}

int CFileSecurityManager::RestoreOwner(const char* target, const char* recorded, const struct stat& known)
{
    return RestoreOwner(target, recorded, &known);
}

int CFileSecurityManager::RestoreOwner(const char* target, const char* recorded, const struct stat* known)
{
    if (!IndexLinks()) {
        errno = ENOMEM;
        return 0;
    }
    CInfo* info = (target && recorded) ? (CInfo*)m_searcher.Find(recorded) : nullptr;
    if (!info) {
        errno = ENOENT;
        return 0;
    }
    return ApplyOwner(target, info, known);
}

int CFileSecurityManager::ApplyOwner(const char* target, const CInfo* info, const struct stat* known)
{
    return ApplyOwnerAt(AT_FDCWD, target, info, known);
}

int CFileSecurityManager::ApplyOwnerAt(int folder, const char* target, const CInfo* info, const struct stat* known)
{
    if (!target || !info) {
        errno = ENOENT;
        return 0;
    }
    const uid_t user = (uid_t)info->GetUserId();
    const gid_t group = (gid_t)info->GetGroupId();
    if (known && known->st_uid == user && known->st_gid == group)
        return 1;
    // lchown's own errno goes to the caller: EPERM for a user who may not
    // give files away is not a disk error.
    if (fchownat(folder, target, user, group, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return 1;
}
