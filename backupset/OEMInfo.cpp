// Branding settings ("oem.ini").
#include "backupset/OEMInfo.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "backupset/ConfDatabase.h"
#include "backupset/Config.h"
#include "backupset/DefaultConfiguration.h"
#include "foundation/FileUtils.h"
#include "foundation/KStringArray.h"
#include "foundation/LangManager.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/TextLineReader.h"

// Holds the branding values of the program and puts them into message texts, web pages and mail
// settings. SetDefaults fills the object with the built-in values; LoadFromManager then overwrites
// them from the block "OEMInfo" of "oem.ini", for LoadFromFile and ApplyMailDefaults alike, and
// also writes presets into the shared configuration. ApplyBranding is the one place that replaces
// text: ApplyToLanguage runs it on loaded messages, RebrandFolder on files. Load before branding,
// since the replacements come from the loaded texts.
COEMInfo* g_OEMInfo = nullptr;

namespace {

const char kBlockName[] = "OEMInfo";

// The maker's built-in names and addresses.
const char kDefaultProgramName[] = "Corbrin";
const char kDefaultCompany[] = "Dorvane";
const char kDefaultBaseUrl[] = "https://www.dorvane.example/";
const char kDefaultSupport[] = "support@dorvane.example";
const char kDefaultExcludeSetupPages[] = "WELCOME";

// Indexed by OEMText, so a key must stand at the position of its enum value. An entry too few
// still compiles and leaves a null pointer at the end.
const char* const kTextKeys[OEM_TEXT_COUNT] = {
    "PROGNAME",
    "HOME",
    "MANUAL",
    "CHECK_VERSION",
    "UPDATE_OEM_INFO",
    "DOWNLOAD_URL",
    "PATCH_OVERVIEW",
    "SUPPORT",
    "SPLASH",
    "GUI_LANGUAGE",
    "FTP_SERVER_TITLE",
    "FTP_CONSOLE_TITLE",
    "SIGN_UP_ACCOUNT_TITLE",
    "SIGN_UP_ACCOUNT_URL",
    "ORDER_BACKUP_MEDIA_URL",
    "SEND_LOGS_TO",
    "FTP_USERNAME_TEMPLATE",
    "CHECK_OEM_USERS_URL",
    "ENCRYPTION_PROVIDER",
    "CUSTOM_MAIL_SUBJECT",
    "AUTO_UPGRADE_PACKAGE_URL",
    "AUTO_UPGRADE_VERSION_FILE_URL",
    "DEFAULT_SCHEDULE_BACKUP_TYPES",
    "DEFAULT_SCHEDULE_TIME",
    "COMPANY",
};

// Indexed by OEMNumber in the same way. The spellings are what "oem.ini" must contain, so
// correcting one such as "IS_AUTO_GNERATE_KEY" would stop existing files from being read.
const char* const kNumberKeys[OEM_NUMBER_COUNT] = {
    "HIDE_RUN_NOW_ON_SCHEDULER_PAGE",
    "TRANSPARENT_WIZARD_LOGO",
    "HIDE_CD_WHEN_RESTORE",
    "HIDE_DOWNLOAD_BEFORE_RESTORE",
    "HIDE_FULL_BACKUP_FTP_MOVE_QUESTION",
    "DISABLE_ADVISER",
    "IS_HIDE_PATCH_MODE",
    "IS_DEFAULT_PATCH_MODE",
    "IS_ALWAYS_SEND_BEFORE_BACKUP",
    "IS_USE_FIXED_LOG_EMAIL",
    "IS_ONLY_ONE_ENCRYPTION_KEY",
    "HIDE_STORAGE_PANEL",
    "HIDE_FTP_CONSOLE",
    "IS_AUTO_INSTALL_OFB_DRIVER",
    "DO_NOT_PRINT_AND_SAVE_KEY_DURING_SETUP",
    "IS_HIDE_BACKUP_SERVER_LIST",
    "IS_AUTO_GNERATE_KEY",
    "IS_123_SINGLE_BACKUP_SET_MODE",
    "IS_GENERATE_KEY_PAFGE_V2",
    "IS_AUTO_LOAD_CATALOG_FILES",
    "IS_SKIP_REPAIR_SAVE_BEFORE_BACKUP",
    "ASK_NT_USER_DIALOG_V2",
    "DEFAULT_BACKUP_OPEN_FILES",
    "IS_GLOBAL_VERSION_CONTROL",
    "DEFAULT_123_BACKUP_SET_ACTION",
};

// The built-in addresses derived from the base address.
KString DefaultDownloadUrl() { return KString(kDefaultBaseUrl) + "cgi-bin/page.pl?page=/download.htm"; }
KString DefaultPatchUrl() { return KString(kDefaultBaseUrl) + "cgi-bin/page.pl?page=%2Fvx%2Fpatch%2Ehtm"; }
KString DefaultManualUrl() { return KString(kDefaultBaseUrl) + "cgi-bin/page.pl?page=/pellarin/manual.htm"; }
KString DefaultCheckVersionUrl() { return KString(kDefaultBaseUrl) + "/cgi-bin/checkversion.pl"; }
KString DefaultPrivacyUrl() { return KString(kDefaultBaseUrl) + "/privacy.htm"; }

int ReadNumber(CLangManager& ini, const char* key)
{
    // An absent key reads as empty text and so as 0. Where absent must differ from "0",
    // LoadFromManager tests the text itself instead of calling this.
    return KStrToInt(ini.GetString(key));
}

int LoadIni(CLangManager& ini)
{
    // The block can be selected only once the file is loaded; a negative index means that it has
    // no such block.
    return ini.LoadFile(GetOEMIniPath()) && ini.SelectBlock(kBlockName) >= 0;
}

int RebrandFileCallback(CFoundFileInfo* entry, void* context)
{
    // The result is ignored, so one file that can't be rebranded doesn't end the walk over the
    // others.
    if (!entry->IsFolder())
        static_cast<const COEMInfo*>(context)->RebrandTextFile(entry->path);
    return 1;
}

}  // namespace

KString GetOEMIniPath()
{
    return GetProgramFolderFilePath("oem.ini");
}

const char* COEMInfo::GetTextKey(OEMText which)
{
    // There is no range check: which must be below OEM_TEXT_COUNT.
    return kTextKeys[which];
}

const char* COEMInfo::GetNumberKey(OEMNumber which)
{
    return kNumberKeys[which];
}

// m_BuiltInProgramName is the name ApplyBranding searches for, not the one it puts in. SetDefaults
// leaves it alone, so it is set here.
COEMInfo::COEMInfo() : m_IsOem(0), m_BuiltInProgramName(kDefaultProgramName)
{
    for (int i = 0; i < OEM_NUMBER_COUNT; ++i)
        m_Numbers[i] = 0;
    SetDefaults();
}

void COEMInfo::SetDefaults()
{
    SetProgramName(kDefaultProgramName);
    m_Texts[OEM_COMPANY] = kDefaultCompany;
    m_Texts[OEM_HOME] = kDefaultBaseUrl;
    m_Texts[OEM_SUPPORT] = kDefaultSupport;
    m_Texts[OEM_DOWNLOAD_URL] = DefaultDownloadUrl();
    m_Texts[OEM_PATCH_OVERVIEW] = DefaultPatchUrl();
    m_Texts[OEM_MANUAL] = DefaultManualUrl();
    m_Texts[OEM_CHECK_VERSION] = DefaultCheckVersionUrl();
    m_PrivacyUrl = DefaultPrivacyUrl();
    m_ExcludeSetupPages = kDefaultExcludeSetupPages;
    // Clears all numbers first; the three whose default isn't 0 must follow the loop.
    for (int i = 0; i < OEM_NUMBER_COUNT; ++i)
        m_Numbers[i] = 0;
    m_Numbers[OEM_TRANSPARENT_WIZARD_LOGO] = 1;
    m_Numbers[OEM_IS_SKIP_REPAIR_SAVE_BEFORE_BACKUP] = 1;
    m_Numbers[OEM_DEFAULT_123_BACKUP_SET_ACTION] = -1;
    m_IsOem = 0;
}

void COEMInfo::SetProgramName(const char* name)
{
    // Both copies of the name change together, which is why LoadFromManager comes through here too
    // instead of writing the text directly.
    m_Texts[OEM_PROGNAME] = name;
    m_ProgramName2 = name;
}

int COEMInfo::LoadFromFile()
{
    CLangManager ini;
    // A failure returns before LoadFromManager has overwritten anything, so the previous values
    // stay whole.
    if (!LoadIni(ini))
        return 0;
    return LoadFromManager(ini);
}

int COEMInfo::LoadFromManager(CLangManager& ini)
{
    m_IsOem = 1;
    // Built-in texts don't survive a load: without a "HOME" line OEM_HOME becomes empty, and
    // ApplyBranding then cuts the base address out of texts.
    for (int i = 0; i < OEM_TEXT_COUNT; ++i) {
        if (i == OEM_PROGNAME)
            SetProgramName(ini.GetString(kTextKeys[i]));
        else
            m_Texts[i] = ini.GetString(kTextKeys[i]);
    }
    // Covers indexes 0 to 22 and relies on the two keys with their own rule for an empty value
    // being last in the enum. A new plain number belongs before them. TRANSPARENT_WIZARD_LOGO, 1
    // by default, becomes 0 here when its key is absent.
    for (int i = 0; i < OEM_IS_GLOBAL_VERSION_CONTROL; ++i)
        m_Numbers[i] = ReadNumber(ini, kNumberKeys[i]);

    KString passive = ini.GetString("FTP_PASSIVE_MODE");
    // A preset for a first start only: once "conf.dat" exists, the passive mode is left alone.
    if (!passive.IsEmpty() && !FileExists(GetConfDatPath())) {
        g_DefaultConfiguration.m_FtpPassiveMode = KStrToInt(passive);
        g_DefaultConfiguration.Save();
    }

    KString pages = ini.GetString("EXCLUDE_SETUP_PAGES");
    if (!pages.IsEmpty())
        m_ExcludeSetupPages = pages;
    KString versionControl = ini.GetString(kNumberKeys[OEM_IS_GLOBAL_VERSION_CONTROL]);
    // An absent key gives 1, while an explicit "0" gives 0.
    m_Numbers[OEM_IS_GLOBAL_VERSION_CONTROL] = versionControl.IsEmpty() ? 1 : KStrToInt(versionControl);
    KString action = ini.GetString(kNumberKeys[OEM_DEFAULT_123_BACKUP_SET_ACTION]);
    // An empty value keeps the number already there, which is -1 after SetDefaults.
    if (!action.IsEmpty())
        m_Numbers[OEM_DEFAULT_123_BACKUP_SET_ACTION] = KStrToInt(action);

    // Settings lines it presets (an empty value leaves a setting as it is).
    KString logSize = ini.GetString("DEFAULT_LOG_FILE_SIZE");
    // Written only while no size is stored, so a size set earlier wins over the preset.
    if (!logSize.IsEmpty() && CVXConfDatabase::GetValue("MaxLogSize").IsEmpty())
        CVXConfDatabase::SetValue("MaxLogSize", logSize);
    CVXConfDatabase::SetValue("CustomRootFTPFolder", ini.GetString("ROOT_FTP_FOLDER"));
    if (ReadNumber(ini, "AUTO_SAVE_REPAIR") == 1)
        CVXConfDatabase::SetValue("AutoSaveRepairInformationFolder", "storage");
    CVXConfDatabase::SetValue("MaxVersionHistoryLength", ini.GetString("MAX_VERSION_HISTORY_LENGTH"));

    // Providers: "name&number&address&port&last", from BSP0 on.
    m_Providers.RemoveAll(1);
    // Numbering must have no gaps: with BSP0 and BSP2 but no BSP1, the loop ends at n = 1 and BSP2
    // is not read. "A&1&host&21&x" splits into five fields and is taken; one more '&' inside the
    // name makes six and ends the list there.
    for (int n = 0;; ++n) {
        KString key;
        KStringArray fields;
        ini.GetString(key.Format("BSP%d", n)).Split(fields, '&');
        if (fields.GetSize() != 5)
            break;
        CBackupServiceProviderInfo* provider = new CBackupServiceProviderInfo;
        provider->name = fields[0];
        provider->firstNumber = KStrToInt(fields[1]);
        provider->serverAddress = fields[2];
        provider->port = KStrToInt(fields[3]);
        provider->lastField = fields[4];
        m_Providers.Add(provider);
    }
    return 1;
}

void COEMInfo::ApplyToLanguage(CLangManager& lang)
{
    // Must come before the loop, which brands these entries too. ApplyBranding needs message 1455
    // in its unbranded form as a search text.
    m_Message1455 = lang.GetMessage(1455);
    m_Message2550 = lang.GetMessage(2550);
    ClassLinkList2<CLangIdentInfo>& entries = lang.GetEntries();
    for (CLangIdentInfo* entry = entries.GetFirst(); entry; entry = entries.GetNext()) {
        ApplyBranding(entry->text);
        // Worked out again because a replacement can bring in or remove a '%', as in an address
        // containing "%2F".
        entry->hasFormat = entry->text.Find('%') >= 0 ? 1 : 0;
    }
}

void COEMInfo::ApplyBranding(KString& text) const
{
    struct Pair {
        KString search;
        KString replace;
    };
    // Order matters because the first match wins. The download, patch and manual addresses begin
    // with the base address; if that came first, only their beginning would be replaced and the
    // built-in "cgi-bin/..." tail would remain.
    Pair pairs[8] = {
        {DefaultDownloadUrl(), m_Texts[OEM_DOWNLOAD_URL]},
        {DefaultPatchUrl(), m_Texts[OEM_PATCH_OVERVIEW]},
        {DefaultManualUrl(), m_Texts[OEM_MANUAL]},
        {kDefaultBaseUrl, m_Texts[OEM_HOME]},
        {kDefaultCompany, m_Texts[OEM_COMPANY]},
        {m_BuiltInProgramName, m_Texts[OEM_PROGNAME]},
        {kDefaultSupport, m_Texts[OEM_SUPPORT]},
        {KString(), KString()},
    };
    // The eighth slot is a placeholder, counted only when an FTP server title is set.
    int count = 7;
    if (!m_Texts[OEM_FTP_SERVER_TITLE].IsEmpty())
        pairs[count++] = Pair{m_Message1455, m_Texts[OEM_FTP_SERVER_TITLE]};

    const char* p = text.GetText();
    std::string result;
    bool changed = false;
    while (*p) {
        bool matched = false;
        for (int i = 0; i < count; ++i) {
            int length = pairs[i].search.GetLength();
            if (length > 0 && strncmp(p, pairs[i].search, (size_t)length) == 0) {
                result.append(pairs[i].replace.GetText(), (size_t)pairs[i].replace.GetLength());
                p += length;
                matched = changed = true;
                break;
            }
        }
        if (!matched)
            result += *p++;
    }
    // p points into the text's own buffer, so the result is built apart and assigned only after
    // the scan.
    if (changed)
        text.AssignBytes((int)result.size(), result.data());
}

int COEMInfo::RebrandTextFile(const char* path) const
{
    FILE* file = fopen(path, "re");
    if (!file)
        return 0;
    KStringArray lines;
    KString line;
    int r;
    while ((r = ReadTextLine(file, line)) > 0)
        lines.Add(line);
    fclose(file);
    // A read error stops here, before the writer is opened, so that a partly read file never
    // replaces the whole one.
    if (r < 0)
        return 0;
    CSafeFileWriter writer;
    if (!writer.Open(path))
        return 0;
    for (int i = 0; i < lines.GetSize(); ++i) {
        KString text = lines[i];
        ApplyBranding(text);
        // Each line gets a '\n', so the last line ends with one even if it had none before.
        if (!writer.WriteText(text) || !writer.WriteText("\n"))
            return 0;
    }
    return writer.Commit();
}

void COEMInfo::RebrandFolder(const char* folder) const
{
    if (!m_IsOem)
        return;
    KStringArray masks;
    masks.Add("*.htm");
    masks.Add("*.txt");
    // The callback gets this object back through the untyped context and uses it as const, so the
    // cast doesn't lead to a change.
    ForEachFileMasks(folder, &masks, true, RebrandFileCallback, const_cast<COEMInfo*>(this));
}

int COEMInfo::ApplyMailDefaults(CDefaultConfiguration& config)
{
    CLangManager ini;
    // Loads into a local manager because the mail keys below aren't kept in this object.
    // LoadFromManager also refreshes the m_Numbers entry tested further down.
    if (!LoadIni(ini) || !LoadFromManager(ini))
        return 0;
    if (!FileExists(GetConfDatPath())) {
        if (ReadNumber(ini, "LOG_DEFAULT_ONLY_WHEN_ERRORS") == 1)
            config.m_MailOnlyOnErrors = 1;
        if (ReadNumber(ini, "DIRECT_SMTP_DEFAULT") == 1)
            config.m_MailReportKind = 5;
    }
    // Unlike the presets above, these values are applied whether or not "conf.dat" exists, and
    // they overwrite what those presets set.
    if (m_Numbers[OEM_IS_USE_FIXED_LOG_EMAIL]) {
        config.m_MailOnlyOnErrors = ReadNumber(ini, "FIXED_LOG_EMAIL_ONLY_WHEN_ERRORS");
        config.m_MailSysAddress = ini.GetString("FIXED_LOG_EMAIL_SYS_ADDR");
        config.m_MailFlag = 0;
        config.m_MailSmtpRecipient = ini.GetString("FIXED_LOG_EMAIL_SMTP_ADDR");
        config.m_MailSmtpServer = ini.GetString("FIXED_LOG_EMAIL_SMTP_SERVER");
        config.m_MailSmtpPort = ReadNumber(ini, "FIXED_LOG_EMAIL_SMTP_PORT");
        config.m_MailPopUserName = ini.GetString("FIXED_LOG_EMAIL_POP_NAME");
        config.m_MailPopPassword = ini.GetString("FIXED_LOG_EMAIL_POP_PSWD");
        config.m_MailPopServer = ini.GetString("FIXED_LOG_EMAIL_POP_SERVER");
        config.m_MailPopPort = ReadNumber(ini, "FIXED_LOG_EMAIL_POP_PORT");
        // The kind follows from the recipient: with an SMTP address it is 5, the same as for
        // "DIRECT_SMTP_DEFAULT"; with none it is 6.
        config.m_MailReportKind = config.m_MailSmtpRecipient.IsEmpty() ? 6 : 5;
    }
    return 1;
}
