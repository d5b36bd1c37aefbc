#include "console/SettingsFiles.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "backupset/Config.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "console/Console.h"
#include "console/ProgrammManager.h"
#include "engine/FileSelection.h"
#include "foundation/DataFile.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/TextIds.h"

namespace {

// The lines a missing "ui.conf" is created with, in this order.
const char* const kDefaultUiConfLines[] = {
    "FTP_PROXY_ADDRESS = ",
    "FTP_PROXY_PORT = 21",
    "FTP_PROXY_USERNAME = ",
    "FTP_PROXY_PASSWORD = ",
    "FTP_PROXY_TYPE = 0",
    "FTP_PASSIVE_MODE = 0",
    "LOG_EMAIL = ",
    "SEND_LOG_ONLY_IF_ERROR = 0",
    "FullBackupProtocol = 1",
    "UNIX_MAIL_PATH = mail",
    "SEC_ENCRYPT = ",
    "SEC_DECRYPT = ",
};

// STORAGE_TYPE values, by the storage index of CDirInfo::SetStorageTypeByIndex.
const char* const kStorageTypeNames[] = {"ZIP_FILE", "REMOVABLE", "FTP", "TAPE", "FILE_COPY", "FTP_COPY"};
const int kFileCopyIndex = 4;

int CreateDefaultConfigFile(const char* path)
{
    CSafeFileWriter writer;
    if (!writer.Open(path))
        return 0;
    for (const char* line : kDefaultUiConfLines) {
        if (!writer.WriteText(line) || !writer.WriteText("\n"))
            return 0;
    }
    return writer.Commit();
}

// A value of "ui.conf" for the settings lines: "$(ORACLE_HOME)" (any case)
// stands for that environment variable (empty when unset).
KString ExpandOracleHome(const KString& value)
{
    KString text = value;
    const char* home = getenv("ORACLE_HOME");
    text.ReplaceNoCase("$(ORACLE_HOME)", home ? home : "");
    return text;
}

}  // namespace

KString GetConfigFileName()
{
    return GetDataFilePath("ui.conf");
}

int WriteDefaultConfiguration(CDataFile& file, KString* failure)
{
    KString path = GetConfigFileName();
    if (file.Load(path))
        return 1;
    // Only a file that is not there is created: one that exists but cannot
    // be read holds the user's settings and stays as it is.
    struct stat st;
    if (lstat(path, &st) == 0 || errno != ENOENT)
        return 0;
    if (!CreateDefaultConfigFile(path)) {
        // The creation's own cause (a read-only HOME, no right to write),
        // not the missing file it was to mend; a folder that could not be
        // made says why when it is made once more.
        int error = errno;
        if (error == ENOENT && !MakeFolderOfPath(path))
            error = errno;
        if (failure)
            failure->Format("it is missing and could not be created (%s)", GetErrorText(error).GetText());
        return 0;
    }
    return file.Load(path);
}

void ReadNumberedKeys(const CDataFile& file, const char* name, KStringArray& list)
{
    list.RemoveAll();
    for (unsigned i = 1;; ++i) {
        const KString& value = file.GetValueF("%s%u", name, i);
        if (value.IsEmpty())
            break;
        list.Add(value);
    }
}

namespace {

// The numbered key families of a ".bs" file.
const char* const kNumberedKeys[] = {"INCLUDE_FILES",       "EXCLUDE_FILES",       "STARTUP_COMMAND",
                                     "BEFORE_FILE_COMMAND", "AFTER_FILE_COMMAND",  "BEFORE_BACKUP_COMMAND",
                                     "AFTER_BACKUP_COMMAND"};

// value as a message shows it: control characters as '?'.
KString Printable(const KString& value)
{
    KString shown(value);
    for (int i = 0; i < shown.GetLength(); ++i) {
        unsigned char c = (unsigned char)shown[i];
        if (c < 0x20 || c == 0x7f)
            shown.SetAt(i, '?');
    }
    return shown;
}

bool HasControlCharacters(const KString& value)
{
    for (int i = 0; i < value.GetLength(); ++i) {
        unsigned char c = (unsigned char)value[i];
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// Adds a message to problems when the value of key (a whole entry) holds
// control characters, or else when path, the file or folder it names, is not
// a full path.
void CheckPathValue(const char* key, const KString& value, const KString& path, KStringArray& problems)
{
    if (HasControlCharacters(value))
        problems.Add(KString().Format("The value of %s holds control characters: \"%s\"", key,
                                      Printable(value).GetText()));
    else if (path.GetLength() > 0 && path[0] != '/')
        problems.Add(KString().Format("The value of %s is not a full path beginning with '/': \"%s\"", key,
                                      path.GetText()));
}

}  // namespace

int FindSetFilePathProblems(const CDataFile& file, KStringArray& problems)
{
    for (const char* family : {"INCLUDE_FILES", "EXCLUDE_FILES"}) {
        KStringArray entries;
        ReadNumberedKeys(file, family, entries);
        for (int i = 0; i < entries.GetSize(); ++i) {
            CIncludeEntry entry;
            ParseIncludeEntry(entries[i], entry);
            KString key;
            key.Format("%s%d", family, i + 1);
            CheckPathValue(key, entries[i], entry.path, problems);
        }
    }
    const KString& type = file.GetValue("STORAGE_TYPE");
    const KString& archive = file.GetValue("ZIP_ARCHIVE");
    if (StringCompareNoCase(type, "ZIP_FILE") == 0)
        CheckPathValue("ZIP_ARCHIVE", archive, archive, problems);
    const KString& removable = file.GetValue("REMOVABLE_FOLDER");
    if (StringCompareNoCase(type, "REMOVABLE") == 0 && std::strncmp(removable, "CD:", 3) != 0)
        CheckPathValue("REMOVABLE_FOLDER", removable, removable, problems);
    const KString& copy = file.GetValue("COPY_FOLDER");
    if (StringCompareNoCase(type, "FILE_COPY") == 0)
        CheckPathValue("COPY_FOLDER", copy, copy, problems);
    return problems.GetSize();
}

namespace {
bool IsKnownSetFileKey(const char* key);
}  // namespace

int FindUnreadNumberedKeys(const CDataFile& file, KStringArray& unread)
{
    for (const char* family : kNumberedKeys) {
        KStringArray values;
        ReadNumberedKeys(file, family, values);
        size_t length = std::strlen(family);
        std::set<std::string> seen;
        for (int i = 0; i < file.GetCount(); ++i) {
            const KString& key = file.GetKeyAt(i);
            // An empty value sets nothing, wherever it stands (the template
            // leaves the first key of each family empty).
            if (file.GetValueAt(i).IsEmpty())
                continue;
            const char* number = (const char*)key + length;
            if (std::strncmp(key, family, length) != 0 || *number < '0' || *number > '9' ||
                std::strspn(number, "0123456789") != std::strlen(number))
                continue;
            // Numbers the loader asks for: 1 up to the last one read.
            int n = number[0] != '0' && std::strlen(number) < 9 ? std::atoi(number) : 0;
            bool first = seen.insert((const char*)key).second;
            if (n >= 1 && n <= values.GetSize() && first)
                continue;
            KString text;
            if (!first)
                text.Format("%s was not read: the file names it more than once, and only the first counts", key.GetText());
            else
                text.Format("%s was not read: the keys %s are read from %s1 up to the first missing or empty one "
                            "(%s%d)", key.GetText(), family, family, family, values.GetSize() + 1);
            unread.Add(text);
        }
    }
    // The other keys the loader reads are read once, at their first line:
    // a later line of the same key changes nothing.
    std::set<std::string> seen;
    for (int i = 0; i < file.GetCount(); ++i) {
        const KString& key = file.GetKeyAt(i);
        bool numbered = false;
        for (const char* family : kNumberedKeys)
            numbered = numbered || std::strncmp(key, family, std::strlen(family)) == 0;
        if (numbered || !IsKnownSetFileKey(key) || seen.insert((const char*)key).second)
            continue;
        unread.Add(KString().Format("%s was not read: the file names it more than once, and only the first counts",
                                    key.GetText()));
    }
    return unread.GetSize();
}

namespace {

// Keys of a ".bs" file besides the numbered families: those the loader
// reads, and those the graphical editor writes back as it read them.
const char* const kSetFileKeys[] = {
    "STORAGE_TYPE", "ZIP_ARCHIVE", "REMOVABLE_FOLDER", "COPY_FOLDER", "FTP_ADDRESS", "FTP_PORT", "FTP_USERNAME",
    "FTP_PASSWORD", "TAPE_DEVICE", "TAPE_DEVICE_REMOTE_HOST", "TAPE_DEVICE_REMOTE_PORT",
    "TAPE_DEVICE_REMOTE_PASSWORD", "KEY_NAME", "IS_PATCH_MODE", "RESOLVE_LINKS", "MAX_VERSION_HISTORY_LENGHT",
    "SCHEDULE_BACKUP_TYPES", "SID", "SYSDBA_USER", "SYSDBA_PSWD", "BACKUP_TYPE", "PIECE_SIZE", "PARALLEL",
    "REDO_BACKUP_TYPE", "REDO_SWITCH_DELAY"};

bool IsKnownSetFileKey(const char* key)
{
    for (const char* known : kSetFileKeys) {
        if (std::strcmp(key, known) == 0)
            return true;
    }
    // A numbered key: a family name and digits (the unread-key check says
    // whether its number is read).
    for (const char* family : kNumberedKeys) {
        size_t length = std::strlen(family);
        const char* number = key + length;
        if (std::strncmp(key, family, length) == 0 && *number && std::strspn(number, "0123456789") == std::strlen(number))
            return true;
    }
    return false;
}

bool IsDigitsOnly(const char* text)
{
    return *text && std::strspn(text, "0123456789") == std::strlen(text);
}

// The rule value breaks, as the text id of what it must be; 0 when it is
// fine. An empty value stands for the default everywhere but STORAGE_TYPE.
int CheckSetFileValue(const char* key, const KString& value)
{
    if (std::strcmp(key, "STORAGE_TYPE") == 0) {
        for (const char* name : kStorageTypeNames) {
            if (StringCompareNoCase(value, name) == 0)
                return 0;
        }
        return TXT_SETFILE_EXPECT_STORAGE_TYPE;
    }
    if (value.IsEmpty())
        return 0;
    if (std::strcmp(key, "IS_PATCH_MODE") == 0 || std::strcmp(key, "RESOLVE_LINKS") == 0)
        return value == "0" || value == "1" ? 0 : TXT_SETFILE_EXPECT_FLAG;
    if (std::strcmp(key, "FTP_PORT") == 0 || std::strcmp(key, "TAPE_DEVICE_REMOTE_PORT") == 0) {
        long port = IsDigitsOnly(value) && value.GetLength() <= 5 ? std::atol(value) : 0;
        return port >= 1 && port <= 65535 ? 0 : TXT_SETFILE_EXPECT_PORT;
    }
    // Host names or addresses separated by ';', each with an optional TLS
    // marker in parentheses: a URL ("ftp://host/folder") or a folder after
    // the host would be taken for a host name and fail as unreachable. No
    // host name or address holds a '/'.
    if (std::strcmp(key, "FTP_ADDRESS") == 0)
        return value.Find('/') >= 0 ? TXT_SETFILE_EXPECT_FTP_HOST : 0;
    if (std::strcmp(key, "MAX_VERSION_HISTORY_LENGHT") == 0)
        return IsDigitsOnly(value) && value.GetLength() <= 9 ? 0 : TXT_SETFILE_EXPECT_COUNT;
    if (std::strcmp(key, "SCHEDULE_BACKUP_TYPES") == 0)
        return value.GetLength() == 7 && std::strspn(value, "01") == 7 ? 0 : TXT_SETFILE_EXPECT_WEEKDAYS;
    return 0;
}

// What the loader takes from a value of key that breaks its rule but that
// it reads all the same (a flag, a count, the weekday flags); empty for the
// keys whose broken value it refuses or cannot use (a storage type, a port,
// a host).
KString ValueReadAs(const char* key, const KString& value)
{
    if (std::strcmp(key, "IS_PATCH_MODE") == 0)
        return KStrToInt(value) != 0 ? "1" : "0";
    if (std::strcmp(key, "RESOLVE_LINKS") == 0 || std::strcmp(key, "MAX_VERSION_HISTORY_LENGHT") == 0)
        return KString().Format("%d", KStrToInt(value));
    if (std::strcmp(key, "SCHEDULE_BACKUP_TYPES") == 0) {
        int flags[7];
        ParseWeekDayBackupTypes(value, flags);
        KString days;
        for (int flag : flags)
            days += flag ? '1' : '0';
        return days;
    }
    return KString();
}

}  // namespace

int FindSetFileKeyProblems(const CDataFile& file, KStringArray& unknown, KStringArray& bad, KStringArray& readAs)
{
    std::set<std::string> seen;
    for (int i = 0; i < file.GetCount(); ++i) {
        const KString& key = file.GetKeyAt(i);
        if (!IsKnownSetFileKey(key)) {
            unknown.Add(KString().Format(CVXConfDatabase::GetText(TXT_SETFILE_UNKNOWN_KEY), Printable(key).GetText()));
            continue;
        }
        // The loader takes the first of keys named twice; the unread-key
        // check names the others.
        if (!seen.insert((const char*)key).second)
            continue;
        int expected = CheckSetFileValue(key, file.GetValueAt(i));
        if (expected == 0)
            continue;
        KString finding;
        finding.Format(CVXConfDatabase::GetText(TXT_SETFILE_BAD_VALUE), key.GetText(),
                       Printable(file.GetValueAt(i)).GetText(), CVXConfDatabase::GetText(expected).GetText());
        KString taken = ValueReadAs(key, file.GetValueAt(i));
        if (taken.IsEmpty())
            bad.Add(finding);
        else
            readAs.Add(KString().Format(CVXConfDatabase::GetText(TXT_SETFILE_READ_AS), finding.GetText(),
                                        taken.GetText()));
    }
    // A file without the key fails the same way as one with an empty value.
    if (seen.count("STORAGE_TYPE") == 0)
        bad.Add(KString().Format(CVXConfDatabase::GetText(TXT_SETFILE_BAD_VALUE), "STORAGE_TYPE", "",
                                 CVXConfDatabase::GetText(TXT_SETFILE_EXPECT_STORAGE_TYPE).GetText()));
    return bad.GetSize();
}

void FindSetFileFindings(const char* setFile, KStringArray& errors, KStringArray& readAs)
{
    CDataFile keys;
    KStringArray unknown;
    if (!keys.Load(setFile))
        return;
    FindSetFileKeyProblems(keys, unknown, errors, readAs);
    FindUnreadNumberedKeys(keys, errors);
}

void ParseWeekDayBackupTypes(const char* text, int flags[7])
{
    bool valid = text && strlen(text) == 7;
    for (int i = 0; i < 7; ++i)
        flags[i] = valid && text[i] == '1' ? 1 : 0;
}

int ReadStorageSettings(CDirInfo* set, const CDataFile& file, const char* setFile)
{
    g_DefaultConfiguration.Load();
    int result = 1;

    // The set's name is the file's name: it names the catalog folder and the
    // set lock, so it must be a usable name.
    GetFileBaseName(set->Desc, setFile ? setFile : "");
    if (!IsSafeSetName(set->Desc)) {
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_SETFILE_NAME_UNUSABLE), setFile ? setFile : "",
                    Printable(set->Desc).GetText());
        g_Console->ShowError("%s", text.GetText());
        result = 0;
    }

    CBackupStorageInfo& storage = set->m_StorageInfo;
    set->ArxFileName = file.GetValue("ZIP_ARCHIVE");
    storage.cdFileName = file.GetValue("REMOVABLE_FOLDER");
    storage.ftp.Host = file.GetValue("FTP_ADDRESS");
    storage.ftp.Port = file.GetInt("FTP_PORT");
    storage.ftp.User = file.GetValue("FTP_USERNAME");
    storage.ftp.Password = file.GetValue("FTP_PASSWORD");
    storage.TapeDeviceName = file.GetValue("TAPE_DEVICE");
    storage.TapeDeviceHost = file.GetValue("TAPE_DEVICE_REMOTE_HOST");
    storage.TapeDevicePort = file.GetInt("TAPE_DEVICE_REMOTE_PORT");
    storage.TapeDevicePswd = file.GetValue("TAPE_DEVICE_REMOTE_PASSWORD");
    set->KeyName = file.GetValue("KEY_NAME");
    set->MaxVersionHistoryLength = file.GetInt("MAX_VERSION_HISTORY_LENGHT");
    ParseWeekDayBackupTypes(file.GetValue("SCHEDULE_BACKUP_TYPES"), set->perWeekDaysBackupType);

    const KString& typeName = file.GetValue("STORAGE_TYPE");
    int index = -1;
    for (int i = 0; i < (int)(sizeof kStorageTypeNames / sizeof kStorageTypeNames[0]); ++i) {
        if (StringCompareNoCase(typeName, kStorageTypeNames[i]) == 0)
            index = i;
    }
    if (index < 0) {
        result = 0;
    } else if (result) {
        if (index == kFileCopyIndex)
            storage.cdFileName = file.GetValue("COPY_FOLDER");
        storage.cdFileName.AddTrailingSlash();
        try {
            set->SetStorageTypeByIndex(index);
        } catch (int textId) {
            g_Console->ShowError("%s", CVXConfDatabase::GetText(textId).GetText());
            result = 0;
        }
    }

    ReadNumberedKeys(file, "BEFORE_BACKUP_COMMAND", set->aBeforeCommand);
    ReadNumberedKeys(file, "AFTER_BACKUP_COMMAND", set->aAfterCommand);
    set->fContinueCommandFail = 1;
    return result;
}

int CFileProgrammManager::ReadBackupSetKeys(CDirInfo* set, CDataFile& file)
{
    ReadNumberedKeys(file, "INCLUDE_FILES", set->IncFiles);
    ReadNumberedKeys(file, "EXCLUDE_FILES", set->ExcFiles);
    set->IncBackupMode = file.GetInt("IS_PATCH_MODE") != 0 ? 1 : 0;
    set->fResolveLinks = file.GetInt("RESOLVE_LINKS");
    ReadNumberedKeys(file, "STARTUP_COMMAND", set->aStartCommand);
    ReadNumberedKeys(file, "BEFORE_FILE_COMMAND", set->aBeforeCommandFile);
    ReadNumberedKeys(file, "AFTER_FILE_COMMAND", set->aAfterCommandFile);
    int result = ReadStorageSettings(set, file, m_SetFile);
    // A path that would be taken from wherever the program was started, or
    // cut at a NUL byte, is refused for every command of the set.
    KStringArray problems;
    FindSetFilePathProblems(file, problems);
    for (int i = 0; i < problems.GetSize(); ++i)
        g_Console->ShowError("%s", problems[i].GetText());
    return problems.GetSize() > 0 ? 0 : result;
}

const char* const g_SetHasErrorText =
    "Backup Set has an error. You have to fix it to be able to run backup or restore";

int CProgrammManager::LoadConfiguration(const char* setFile, int tolerant)
{
    CDataFile uiConf;
    KString failure;
    if (!WriteDefaultConfiguration(uiConf, &failure)) {
        if (failure.IsEmpty())
            failure = uiConf.GetLastError();
        if (!failure.IsEmpty())
            g_Console->ShowError("%s", KString()
                                           .Format(CVXConfDatabase::GetText(TXT_SETTINGS_FILE_NOT_READ),
                                                   GetConfigFileName().GetText(), failure.GetText())
                                           .GetText());
        g_Console->ShowError("Can't read configuration file");
        return 0;
    }

    CDefaultConfiguration& config = g_DefaultConfiguration;
    config.Load();
    config.m_FtpProxyAddress = uiConf.GetValue("FTP_PROXY_ADDRESS");
    config.m_FtpProxyPort = uiConf.GetInt("FTP_PROXY_PORT");
    config.m_FtpProxyUserName = uiConf.GetValue("FTP_PROXY_USERNAME");
    config.m_FtpProxyPassword = uiConf.GetValue("FTP_PROXY_PASSWORD");
    config.m_FtpProxyType = uiConf.GetValue("FTP_PROXY_TYPE");
    config.m_FtpPassiveMode = uiConf.GetInt("FTP_PASSIVE_MODE");
    config.m_MailSmtpRecipient = uiConf.GetValue("LOG_EMAIL");
    config.m_MailSysAddress = uiConf.GetValue("LOG_EMAIL");
    config.m_MailOnlyOnErrors = uiConf.GetInt("SEND_LOG_ONLY_IF_ERROR");
    config.m_MailReportKind = 6;  // the system mail program
    config.Save();

    delete m_pSet;
    m_pSet = new CDirInfo();
    m_SetFile = setFile ? setFile : "";

    CDataFile setKeys;
    int loaded = setKeys.Load(m_SetFile);
    // A set file that is there but cannot be taken (a device, a folder, a
    // file far too large to be one) is refused even by the tolerant reading:
    // the editor would otherwise write a new set over it.
    struct stat info;
    bool refused = !loaded && stat(m_SetFile, &info) == 0;
    if (!loaded && (refused || !tolerant))
        g_Console->ShowError("%s", KString()
                                       .Format(CVXConfDatabase::GetText(TXT_SETFILE_NOT_READ),
                                               m_SetFile.GetText(), setKeys.GetLastError().GetText())
                                       .GetText());
    int whole = 1;
    if (!loaded || !ReadBackupSetKeys(m_pSet, setKeys)) {
        whole = 0;
        if (!tolerant || refused) {
            delete m_pSet;
            m_pSet = nullptr;
            // A run stops at a value no run can use: it names it. (-s, which
            // reads tolerantly, names every finding of the file itself.)
            KStringArray unknown, bad, readAs;
            if (loaded)
                FindSetFileKeyProblems(setKeys, unknown, bad, readAs);
            for (int i = 0; i < bad.GetSize(); ++i)
                g_Console->ShowError("%s", bad[i].GetText());
            g_Console->ShowError("Can't open file \"%s\" with Backup Set definition or it has a bad format",
                                 m_SetFile.GetText());
            return 0;
        }
        g_Console->ShowError("%s", g_SetHasErrorText);
    }

    if (g_ConfigDatabase) {
        CVXConfDatabase::SetValue("UNIX_MAIL_PATH", ExpandOracleHome(uiConf.GetValue("UNIX_MAIL_PATH")));
        CVXConfDatabase::SetValue("FullBackupProtocol", ExpandOracleHome(uiConf.GetValue("FullBackupProtocol")));
    }
    m_ReadInPart = !whole;
    return whole ? 1 : 2;
}
