// The section format of a backup-set definition, used by every section of the
// set store and by the archive entry "vxinfo.dsc":
//
//   "\n[<archive path>]\n"        header (an empty line, then the header line)
//   "<key>=<value>\n"             one line per key, in the table's order
//
// Integers are decimal, 64-bit integers too; texts stand as they are (no
// quoting, so a value cannot hold a line break); a list writes one line per
// element under its key, none when empty; a weekday array is seven '0'/'1'
// characters, Monday first. The reader takes the first line of each scalar
// key, collects list lines, and ignores unknown keys and lines without '='.
#include "backupset/DirInfo.h"
#include "backupset/SetFolders.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"

namespace {

enum FieldType {
    FIELD_TEXT,      // KString
    FIELD_INT,       // int
    FIELD_INT64,     // int64_t
    FIELD_LIST,      // KStringArray
    FIELD_WEEKDAYS,  // int[7]
    FIELD_PERNUM,    // legacy "perNum": written as 0, read for perMonthDay
};

// One key of the table. The storage keys carry the prefix "IncArchiveMI_"
// in the file; here they are marked by prefixed = true.
struct Field {
    const char* key;
    FieldType type;
    void* value;
    bool prefixed;
};

const char kStoragePrefix[] = "IncArchiveMI_";

// The key table, bound to one set: a container that grows with the keys, so
// a key added to the format can never write past its end.
class FieldTable {
public:
    FieldTable() { m_Fields.reserve(64); }

    void Add(const char* key, FieldType type, void* value, bool withPrefix = false)
    {
        m_Fields.push_back(Field{key, type, value, withPrefix});
    }
    int Count() const { return (int)m_Fields.size(); }
    const Field& operator[](int i) const { return m_Fields[(size_t)i]; }

private:
    std::vector<Field> m_Fields;
};

void BuildFieldTable(CDirInfo& set, int* perNum, FieldTable& t)
{
    CBackupStorageInfo& s = set.m_StorageInfo;
    t.Add("storageType", FIELD_INT, &s.storageType);
    t.Add("ArxFileName", FIELD_TEXT, &set.ArxFileName);
    t.Add("cdFileName", FIELD_TEXT, &s.cdFileName);
    t.Add("Desc", FIELD_TEXT, &set.Desc);
    t.Add("VisualGroup", FIELD_TEXT, &set.VisualGroup);
    t.Add("aBeforeCommand", FIELD_LIST, &set.aBeforeCommand);
    t.Add("aBeforeCommandFile", FIELD_LIST, &set.aBeforeCommandFile);
    t.Add("aAfterCommand", FIELD_LIST, &set.aAfterCommand);
    t.Add("aAfterCommandFile", FIELD_LIST, &set.aAfterCommandFile);
    t.Add("aStartCommand", FIELD_LIST, &set.aStartCommand);
    t.Add("secSernderName", FIELD_TEXT, &s.secSernderName, true);
    t.Add("secSenderPassword", FIELD_TEXT, &s.secSenderPassword, true);
    t.Add("isHardwareCompression", FIELD_INT, &s.isHardwareCompression, true);
    t.Add("SMTPServer", FIELD_TEXT, &s.SMTPServer, true);
    t.Add("SMTPPort", FIELD_INT, &s.SMTPPort, true);
    t.Add("POPServer", FIELD_TEXT, &s.POPServer, true);
    t.Add("POPPort", FIELD_INT, &s.POPPort, true);
    t.Add("POPName", FIELD_TEXT, &s.POPName, true);
    t.Add("POPPswd", FIELD_TEXT, &s.POPPswd, true);
    t.Add("eMailTo", FIELD_TEXT, &s.eMailTo, true);
    t.Add("ftp_sServerName", FIELD_TEXT, &s.ftp.Host, true);
    t.Add("ftp_iPort", FIELD_INT, &s.ftp.Port, true);
    t.Add("ftp_UserName", FIELD_TEXT, &s.ftp.User, true);
    t.Add("ftp_Password", FIELD_TEXT, &s.ftp.Password, true);
    t.Add("eMailSBTo", FIELD_TEXT, &s.eMailSBTo, true);
    t.Add("flagsBT", FIELD_INT, &s.flagsBT, true);
    t.Add("TapeDeviceName", FIELD_TEXT, &s.TapeDeviceName, true);
    t.Add("TapeDeviceEraseBeforeBackup", FIELD_INT, &s.TapeDeviceEraseBeforeBackup, true);
    t.Add("TapeDeviceHost", FIELD_TEXT, &s.TapeDeviceHost, true);
    t.Add("TapeDevicePort", FIELD_INT, &s.TapeDevicePort, true);
    t.Add("TapeDevicePswd", FIELD_TEXT, &s.TapeDevicePswd, true);
    t.Add("fContinueCommandFail", FIELD_INT, &set.fContinueCommandFail);
    t.Add("CompressLevel", FIELD_INT, &set.CompressLevel);
    t.Add("Priority", FIELD_INT, &set.Priority);
    t.Add("perType", FIELD_INT, &set.perType);
    t.Add("perMaxBackupSessionTime", FIELD_INT, &set.perMaxBackupSessionTime);
    t.Add("perNum", FIELD_PERNUM, perNum);
    t.Add("perMonthDay", FIELD_INT, &set.perMonthDay);
    t.Add("perWeekDay", FIELD_WEEKDAYS, set.perWeekDay);
    t.Add("perWeekDaysBackupType", FIELD_WEEKDAYS, set.perWeekDaysBackupType);
    t.Add("perHours", FIELD_INT, &set.perHours);
    t.Add("perMinutes", FIELD_INT, &set.perMinutes);
    t.Add("perRepeatHour", FIELD_INT, &set.perRepeatHour);
    t.Add("perRepeatMinute", FIELD_INT, &set.perRepeatMinute);
    t.Add("dLastReserve", FIELD_INT64, &set.dLastReserve);
    t.Add("IncFiles", FIELD_LIST, &set.IncFiles);
    t.Add("ExcFiles", FIELD_LIST, &set.ExcFiles);
    t.Add("IncExts", FIELD_TEXT, &set.IncExts);
    t.Add("ExcExts", FIELD_TEXT, &set.ExcExts);
    t.Add("fShowSystem", FIELD_INT, &set.fShowSystem);
    t.Add("fShowHidden", FIELD_INT, &set.fShowHidden);
    t.Add("fShowCommpressed", FIELD_INT, &set.fShowCommpressed);
    t.Add("fShowNormalFiles", FIELD_INT, &set.fShowNormalFiles);
    t.Add("StartTime", FIELD_INT64, &set.StartTime);
    t.Add("EndTime", FIELD_INT64, &set.EndTime);
    t.Add("MaxFileSize", FIELD_INT64, &set.MaxFileSize);
    t.Add("fSkipCompressed", FIELD_INT, &set.fSkipCompressed);
    t.Add("fSkipTemporaryFiles", FIELD_INT, &set.fSkipTemporaryFiles);
    t.Add("fResolveLinks", FIELD_INT, &set.fResolveLinks);
    t.Add("fIncludeNTSecurity", FIELD_INT, &set.fIncludeNTSecurity);
    t.Add("MaxVersionHistoryLength", FIELD_INT, &set.MaxVersionHistoryLength);
    t.Add("IncBackupMode", FIELD_INT, &set.IncBackupMode);
}

KString FullKey(const Field& f)
{
    KString key;
    if (f.prefixed)
        key = kStoragePrefix;
    key += f.key;
    return key;
}

bool HasLineBreak(const char* text)
{
    return strchr(text, '\n') || strchr(text, '\r');
}

// Keys whose lines the archive copy of a definition leaves out: the
// passwords, matched by their exact keys.
const char* const kPasswordKeys[] = {
    "IncArchiveMI_secSenderPassword",
    "IncArchiveMI_POPPswd",
    "IncArchiveMI_ftp_Password",
    "IncArchiveMI_TapeDevicePswd",
};

bool IsPasswordLine(const KString& line)
{
    int eq = line.Find('=');
    if (eq <= 0)
        return false;
    for (const char* key : kPasswordKeys) {
        if ((int)strlen(key) == eq && strncmp(line, key, eq) == 0)
            return true;
    }
    return false;
}

}  // namespace

int IsSetPasswordLine(const char* line)
{
    return line && IsPasswordLine(KString(line)) ? 1 : 0;
}

KString CDirInfo::FindUnwritableValue() const
{
    int perNum = 0;
    FieldTable t;
    BuildFieldTable(const_cast<CDirInfo&>(*this), &perNum, t);
    for (int i = 0; i < t.Count(); ++i) {
        const Field& f = t[i];
        if (f.type == FIELD_TEXT) {
            if (HasLineBreak(*static_cast<KString*>(f.value)))
                return FullKey(f);
        } else if (f.type == FIELD_LIST) {
            const KStringArray& list = *static_cast<KStringArray*>(f.value);
            for (int j = 0; j < list.GetSize(); ++j) {
                if (HasLineBreak(list[j]))
                    return FullKey(f);
            }
        }
    }
    return KString();
}

namespace {

// The "<key>=<value>\n" lines of one field (none for an empty list).
void AppendFieldLines(const Field& f, KStringArray& lines)
{
    KString key = FullKey(f);
    KString line;
    switch (f.type) {
    case FIELD_TEXT:
        lines.Add(line.Format("%s=%s\n", key.GetText(), static_cast<KString*>(f.value)->GetText()));
        break;
    case FIELD_INT:
        lines.Add(line.Format("%s=%d\n", key.GetText(), *static_cast<int*>(f.value)));
        break;
    case FIELD_PERNUM:
        lines.Add(line.Format("%s=%d\n", key.GetText(), 0));
        break;
    case FIELD_INT64:
        lines.Add(line.Format("%s=%I64d\n", key.GetText(), (long long)*static_cast<int64_t*>(f.value)));
        break;
    case FIELD_LIST: {
        const KStringArray& list = *static_cast<KStringArray*>(f.value);
        for (int j = 0; j < list.GetSize(); ++j)
            lines.Add(line.Format("%s=%s\n", key.GetText(), list[j].GetText()));
        break;
    }
    case FIELD_WEEKDAYS: {
        const int* days = static_cast<int*>(f.value);
        char text[8];
        for (int d = 0; d < 7; ++d)
            text[d] = days[d] ? '1' : '0';
        text[7] = 0;
        lines.Add(line.Format("%s=%s\n", key.GetText(), text));
        break;
    }
    }
}

// Reads the lines of a section into the fields of a table: the first line
// of a scalar key counts, list lines are collected, weekday texts and lists
// are stored once all lines are seen.
class CFieldReader {
public:
    CFieldReader(const FieldTable& t, int* perNum)
        : m_Table(t), m_PerNum(perNum), m_Seen((size_t)t.Count()), m_Collected((size_t)t.Count()),
          m_WeekdayText((size_t)t.Count()), m_PerNumSeen(0)
    {
        for (int i = 0; i < t.Count(); ++i)
            m_Index.emplace(FullKey(t[i]).GetText(), i);
    }

    void Take(const KString& line)
    {
        int eq = line.Find('=');
        if (eq < 0)
            return;
        auto found = m_Index.find(std::string(line.GetText(), (size_t)eq));
        if (found != m_Index.end())
            TakeValue(found->second, line.GetText() + eq + 1);
    }

    void Store()
    {
        for (int i = 0; i < m_Table.Count(); ++i) {
            const Field& f = m_Table[i];
            if (f.type == FIELD_LIST && m_Collected[(size_t)i].GetSize() > 0)
                *static_cast<KStringArray*>(f.value) = m_Collected[(size_t)i];
            if (f.type == FIELD_WEEKDAYS) {
                // Padded with '0' to seven characters; flag = character - '0'.
                int* days = static_cast<int*>(f.value);
                const KString& text = m_WeekdayText[(size_t)i];
                for (int d = 0; d < 7; ++d)
                    days[d] = d < text.GetLength() ? text[d] - '0' : 0;
            }
        }
    }

    int PerNumSeen() const { return m_PerNumSeen; }

private:
    void TakeValue(int i, const char* value)
    {
        const Field& f = m_Table[i];
        if (f.type == FIELD_LIST) {
            if (*value)
                m_Collected[(size_t)i].Add(value);
            return;
        }
        if (m_Seen[(size_t)i])
            return;
        m_Seen[(size_t)i] = true;
        switch (f.type) {
        case FIELD_TEXT:
            *static_cast<KString*>(f.value) = value;
            break;
        case FIELD_INT:
            *static_cast<int*>(f.value) = KStrToInt(value);
            break;
        case FIELD_PERNUM:
            *m_PerNum = KStrToInt(value);
            m_PerNumSeen = 1;
            break;
        case FIELD_INT64:
            *static_cast<int64_t*>(f.value) = KStrToInt64(value);
            break;
        case FIELD_WEEKDAYS:
            m_WeekdayText[(size_t)i] = value;
            break;
        case FIELD_LIST:
            break;
        }
    }

    const FieldTable& m_Table;
    int* m_PerNum;
    std::map<std::string, int> m_Index;
    std::vector<bool> m_Seen;
    std::vector<KStringArray> m_Collected;
    std::vector<KString> m_WeekdayText;
    int m_PerNumSeen;
};

}  // namespace

int CDirInfo::Serialize(KStringArray& lines, int parse)
{
    int perNum = 0;
    FieldTable t;
    BuildFieldTable(*this, &perNum, t);
    if (!parse) {
        if (m_StorageInfo.HasStorageType())
            ArxFileName = GetLocalArchivePath();
        if (!FindUnwritableValue().IsEmpty())
            return 0;
        KString header;
        lines.Add(header.Format("\n[%s]\n", ArxFileName.GetText()));
        for (int i = 0; i < t.Count(); ++i)
            AppendFieldLines(t[i], lines);
        return 1;
    }

    perMonthDay = -1;
    CFieldReader reader(t, &perNum);
    for (int n = 0; n < lines.GetSize(); ++n)
        reader.Take(lines[n]);
    reader.Store();
    if (perType == 2 && perMonthDay == -1)
        perMonthDay = reader.PerNumSeen() ? perNum : 0;
    if (m_StorageInfo.HasStorageType())
        ArxFileName = GetLocalArchivePath();
    return 1;
}

int CDirInfo::SaveDefinitionFile(const char* path, KStringArray* extraLines)
{
    KStringArray lines;
    if (!Serialize(lines, 0))
        return 0;
    if (extraLines)
        lines.Append(*extraLines);
    // Runs record the set's identity with its definition; readers that do
    // not know the key pass the line over.
    KString identity = GetSetIdentity(0);
    if (!identity.IsEmpty())
        lines.Add(KString(g_SetIdentityKey) + "=" + identity + "\n");
    CFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsOpen())
        return 0;
    for (int i = 0; i < lines.GetSize(); ++i) {
        if (!IsPasswordLine(lines[i]) && !WriteFully(fd.Get(), lines[i], (size_t)lines[i].GetLength()))
            return 0;
    }
    return fd.Close();
}
