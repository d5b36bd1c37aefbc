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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/FdIO.h"

namespace {

enum FieldType {
    FIELD_TEXT,      // KString
    FIELD_INT,       // int
    FIELD_INT64,     // int64_t
    FIELD_LIST,      // KStringArray
    FIELD_WEEKDAYS,  // int[7]
    FIELD_PERNUM,    // legacy "perNum": written as 0, read for perMonthDay
};

struct Field {
    const char* key;
    FieldType type;
    void* value;
};

const char kStoragePrefix[] = "IncArchiveMI_";

// The key table, bound to one set. The storage keys carry the prefix
// "IncArchiveMI_" in the file; here they are marked by prefixed = true.
struct FieldTable {
    Field fields[64];
    bool prefixed[64];
    int count = 0;

    void Add(const char* key, FieldType type, void* value, bool withPrefix = false)
    {
        fields[count] = Field{key, type, value};
        prefixed[count] = withPrefix;
        ++count;
    }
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

KString FullKey(const FieldTable& t, int i)
{
    KString key;
    if (t.prefixed[i])
        key = kStoragePrefix;
    key += t.fields[i].key;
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

KString CDirInfo::FindUnwritableValue() const
{
    int perNum = 0;
    FieldTable t;
    BuildFieldTable(const_cast<CDirInfo&>(*this), &perNum, t);
    for (int i = 0; i < t.count; ++i) {
        const Field& f = t.fields[i];
        if (f.type == FIELD_TEXT) {
            if (HasLineBreak(*static_cast<KString*>(f.value)))
                return FullKey(t, i);
        } else if (f.type == FIELD_LIST) {
            const KStringArray& list = *static_cast<KStringArray*>(f.value);
            for (int j = 0; j < list.GetSize(); ++j) {
                if (HasLineBreak(list[j]))
                    return FullKey(t, i);
            }
        }
    }
    return KString();
}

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
        KString line;
        lines.Add(line.Format("\n[%s]\n", ArxFileName.GetText()));
        for (int i = 0; i < t.count; ++i) {
            const Field& f = t.fields[i];
            KString key = FullKey(t, i);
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
        return 1;
    }

    // Reading.
    perMonthDay = -1;
    bool seen[64] = {};
    KStringArray collected[64];
    KString weekdayText[64];
    int perNumSeen = 0;
    KString keys[64];
    for (int i = 0; i < t.count; ++i)
        keys[i] = FullKey(t, i);
    for (int n = 0; n < lines.GetSize(); ++n) {
        const KString& line = lines[n];
        int eq = line.Find('=');
        if (eq < 0)
            continue;
        KString key = line.Left(eq);
        const char* value = line.GetText() + eq + 1;
        for (int i = 0; i < t.count; ++i) {
            if (keys[i] != key)
                continue;
            const Field& f = t.fields[i];
            if (f.type == FIELD_LIST) {
                if (*value)
                    collected[i].Add(value);
            } else if (!seen[i]) {
                seen[i] = true;
                switch (f.type) {
                case FIELD_TEXT:
                    *static_cast<KString*>(f.value) = value;
                    break;
                case FIELD_INT:
                    *static_cast<int*>(f.value) = KStrToInt(value);
                    break;
                case FIELD_PERNUM:
                    perNum = KStrToInt(value);
                    perNumSeen = 1;
                    break;
                case FIELD_INT64:
                    *static_cast<int64_t*>(f.value) = KStrToInt64(value);
                    break;
                case FIELD_WEEKDAYS:
                    weekdayText[i] = value;
                    break;
                case FIELD_LIST:
                    break;
                }
            }
            break;
        }
    }
    for (int i = 0; i < t.count; ++i) {
        const Field& f = t.fields[i];
        if (f.type == FIELD_LIST && collected[i].GetSize() > 0)
            *static_cast<KStringArray*>(f.value) = collected[i];
        if (f.type == FIELD_WEEKDAYS) {
            // Padded with '0' to seven characters; flag = character - '0'.
            int* days = static_cast<int*>(f.value);
            const KString& text = weekdayText[i];
            for (int d = 0; d < 7; ++d)
                days[d] = d < text.GetLength() ? text[d] - '0' : 0;
        }
    }
    if (perType == 2 && perMonthDay == -1)
        perMonthDay = perNumSeen ? perNum : 0;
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
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    int ok = 1;
    for (int i = 0; i < lines.GetSize() && ok; ++i) {
        if (IsPasswordLine(lines[i]))
            continue;
        ok = WriteFully(fd, lines[i], (size_t)lines[i].GetLength());
    }
    if (close(fd) != 0)
        ok = 0;
    return ok;
}
