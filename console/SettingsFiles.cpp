#include "console/SettingsFiles.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "backupset/Config.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "console/Console.h"
#include "console/ProgrammManager.h"
#include "foundation/DataFile.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"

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

int WriteDefaultConfiguration(CDataFile& file)
{
    KString path = GetConfigFileName();
    if (file.Load(path))
        return 1;
    // Only a file that is not there is created: one that exists but cannot
    // be read holds the user's settings and stays as it is.
    struct stat st;
    if (lstat(path, &st) == 0 || errno != ENOENT)
        return 0;
    if (!CreateDefaultConfigFile(path))
        return 0;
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
    if (!IsSafeSetName(set->Desc))
        result = 0;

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
    return ReadStorageSettings(set, file, m_SetFile);
}

int CProgrammManager::LoadConfiguration(const char* setFile, int tolerant)
{
    CDataFile uiConf;
    if (!WriteDefaultConfiguration(uiConf)) {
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
    if (!setKeys.Load(m_SetFile) || !ReadBackupSetKeys(m_pSet, setKeys)) {
        if (!tolerant) {
            delete m_pSet;
            m_pSet = nullptr;
            g_Console->ShowError("Can't open file \"%s\" with Backup Set definition or it has a bad format",
                                 m_SetFile.GetText());
            return 0;
        }
        g_Console->ShowError("Backup Set has an error. You have to fix it to be able to run backup or restore");
    }

    if (g_ConfigDatabase) {
        CVXConfDatabase::SetValue("UNIX_MAIL_PATH", ExpandOracleHome(uiConf.GetValue("UNIX_MAIL_PATH")));
        CVXConfDatabase::SetValue("FullBackupProtocol", ExpandOracleHome(uiConf.GetValue("FullBackupProtocol")));
    }
    return 1;
}
