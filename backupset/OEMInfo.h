// Branding settings: a reseller's "oem.ini" in the program's folder replaces
// the program name, the company name, web addresses and titles, presets
// features, and lists the backup service providers of the logon command.
// Without "oem.ini" the object holds the built-in defaults.
//
// "oem.ini" has the syntax of a language file and is read through the
// language manager (so in its packed form, through the language-file hook);
// its values are the entries of the block "OEMInfo".
//
// One global object (g_OEMInfo) made by the program entry on the main thread;
// read-only afterwards.
#pragma once

#include "foundation/Containers.h"
#include "foundation/KString.h"

class CDefaultConfiguration;
class CLangManager;

// One backup service provider ("BSP%d" = name&number&address&port&last).
class CBackupServiceProviderInfo {
public:
    KString name;
    KString text1;
    KString text2;
    KString lastField;
    KString serverAddress;
    int firstNumber = 0;
    int port = 0;
    int number3 = 0;
    int number4 = 0;
};

// Text settings, in the order of their keys (see COEMInfo::GetTextKey).
enum OEMText : int {
    OEM_PROGNAME,
    OEM_HOME,
    OEM_MANUAL,
    OEM_CHECK_VERSION,
    OEM_UPDATE_OEM_INFO,
    OEM_DOWNLOAD_URL,
    OEM_PATCH_OVERVIEW,
    OEM_SUPPORT,
    OEM_SPLASH,
    OEM_GUI_LANGUAGE,
    OEM_FTP_SERVER_TITLE,
    OEM_FTP_CONSOLE_TITLE,
    OEM_SIGN_UP_ACCOUNT_TITLE,
    OEM_SIGN_UP_ACCOUNT_URL,
    OEM_ORDER_BACKUP_MEDIA_URL,
    OEM_SEND_LOGS_TO,
    OEM_FTP_USERNAME_TEMPLATE,
    OEM_CHECK_OEM_USERS_URL,
    OEM_ENCRYPTION_PROVIDER,
    OEM_CUSTOM_MAIL_SUBJECT,
    OEM_AUTO_UPGRADE_PACKAGE_URL,
    OEM_AUTO_UPGRADE_VERSION_FILE_URL,
    OEM_DEFAULT_SCHEDULE_BACKUP_TYPES,
    OEM_DEFAULT_SCHEDULE_TIME,
    OEM_COMPANY,
    OEM_TEXT_COUNT
};

// Number settings, in the order of their keys (see COEMInfo::GetNumberKey).
enum OEMNumber : int {
    OEM_HIDE_RUN_NOW_ON_SCHEDULER_PAGE,
    OEM_TRANSPARENT_WIZARD_LOGO,
    OEM_HIDE_CD_WHEN_RESTORE,
    OEM_HIDE_DOWNLOAD_BEFORE_RESTORE,
    OEM_HIDE_FULL_BACKUP_FTP_MOVE_QUESTION,
    OEM_DISABLE_ADVISER,
    OEM_IS_HIDE_PATCH_MODE,
    OEM_IS_DEFAULT_PATCH_MODE,
    OEM_IS_ALWAYS_SEND_BEFORE_BACKUP,
    OEM_IS_USE_FIXED_LOG_EMAIL,
    OEM_IS_ONLY_ONE_ENCRYPTION_KEY,
    OEM_HIDE_STORAGE_PANEL,
    OEM_HIDE_FTP_CONSOLE,
    OEM_IS_AUTO_INSTALL_OFB_DRIVER,
    OEM_DO_NOT_PRINT_AND_SAVE_KEY_DURING_SETUP,
    OEM_IS_HIDE_BACKUP_SERVER_LIST,
    OEM_IS_AUTO_GNERATE_KEY,
    OEM_IS_123_SINGLE_BACKUP_SET_MODE,
    OEM_IS_GENERATE_KEY_PAFGE_V2,
    OEM_IS_AUTO_LOAD_CATALOG_FILES,
    OEM_IS_SKIP_REPAIR_SAVE_BEFORE_BACKUP,
    OEM_ASK_NT_USER_DIALOG_V2,
    OEM_DEFAULT_BACKUP_OPEN_FILES,
    OEM_IS_GLOBAL_VERSION_CONTROL,      // 1 when the key is empty
    OEM_DEFAULT_123_BACKUP_SET_ACTION,  // -1 unless the key is set
    OEM_NUMBER_COUNT
};

class COEMInfo {
public:
    // Empty texts and provider list, then SetDefaults.
    COEMInfo();
    virtual ~COEMInfo() {}

    COEMInfo(const COEMInfo&) = delete;
    COEMInfo& operator=(const COEMInfo&) = delete;

    // The built-in texts (program "Corbrin", company "Dorvane", the maker's
    // addresses), numbers 0 except TRANSPARENT_WIZARD_LOGO 1,
    // IS_SKIP_REPAIR_SAVE_BEFORE_BACKUP 1 and DEFAULT_123_BACKUP_SET_ACTION
    // -1; not an OEM build.
    void SetDefaults();

    // Reads "oem.ini": every text and number key (absent ones give empty
    // texts and 0), the special keys, the settings lines it presets and the
    // providers "BSP0", "BSP1", ... up to the first that has not exactly five
    // fields. 0 when the file cannot be loaded or has no block "OEMInfo"
    // (the object keeps what it had), else 1.
    int LoadFromFile();

    KString GetProgramName() const { return m_Texts[OEM_PROGNAME]; }
    void SetProgramName(const char* name);
    KString GetText(OEMText which) const { return m_Texts[which]; }
    int GetNumber(OEMNumber which) const { return m_Numbers[which]; }
    KString GetExcludeSetupPages() const { return m_ExcludeSetupPages; }
    KString GetPrivacyUrl() const { return m_PrivacyUrl; }
    int IsOem() const { return m_IsOem; }
    ClassLinkList2<CBackupServiceProviderInfo>& GetProviders() { return m_Providers; }
    KString GetKeptMessage1455() const { return m_Message1455; }
    KString GetKeptMessage2550() const { return m_Message2550; }

    // The built-in program name that ApplyBranding replaces ("Corbrin"; the
    // program entry changes it after ApplyToLanguage).
    void SetBuiltInProgramName(const char* name) { m_BuiltInProgramName = name; }

    // Keeps messages 1455 and 2550, then brands every text of the manager.
    void ApplyToLanguage(CLangManager& lang);
    // Replaces, in one pass over text, each built-in default (download,
    // patch-overview and manual addresses, base address, company name,
    // program name, support address) by the configured value, and the kept
    // message 1455 by the FTP server title when one is set. At each place
    // the first of these that matches wins; replaced text is not searched
    // again, and empty search texts are skipped.
    void ApplyBranding(KString& text) const;

    // Brands a text file in place. 0 when it cannot be read or written.
    int RebrandTextFile(const char* path) const;
    // For an OEM build: RebrandTextFile on every "*.htm" and "*.txt" file of
    // folder and its subfolders.
    void RebrandFolder(const char* folder) const;

    // Reloads "oem.ini" (0 when that fails) and presets the mail settings of
    // the log report in config: before the first "conf.dat" from
    // "LOG_DEFAULT_ONLY_WHEN_ERRORS" and "DIRECT_SMTP_DEFAULT"; with
    // "IS_USE_FIXED_LOG_EMAIL" from the "FIXED_LOG_EMAIL_*" keys. 1.
    int ApplyMailDefaults(CDefaultConfiguration& config);

    static const char* GetTextKey(OEMText which);
    static const char* GetNumberKey(OEMNumber which);

private:
    int LoadFromManager(CLangManager& ini);

    KString m_Texts[OEM_TEXT_COUNT];
    int m_Numbers[OEM_NUMBER_COUNT];
    KString m_ProgramName2;
    KString m_PrivacyUrl;
    KString m_ExcludeSetupPages;
    int m_IsOem;
    KString m_Message1455;
    KString m_Message2550;
    KString m_BuiltInProgramName;
    ClassLinkList2<CBackupServiceProviderInfo> m_Providers;
};

// The program's branding object (made by the program entry; null before).
extern COEMInfo* g_OEMInfo;

// Path of "oem.ini" in the program's folder.
KString GetOEMIniPath();
