// Branding settings: "oem.ini" in its packed form, the settings it presets,
// the providers, and branding of texts and files.
#include <gtest/gtest.h>

#include <string>

#include "backupset/ConfDatabase.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/OEMInfo.h"
#include "backupset/PackedTextFile.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "support/TestEnv.h"

namespace {

// Feeds COEMInfo packed "oem.ini" files placed in a scratch program folder and checks what comes
// out. Loading fills the object's texts, numbers and providers and also writes presets to
// CVXConfDatabase; the loaded names then drive the replacement in single texts, a loaded language
// and a folder of files. The program path and g_LangPathHook are process-wide, so the fixture
// saves them before changing them and restores them before the base class is torn down. Tests
// rewrite "oem.ini" and load again, often into the same object.
class OEMInfoTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        testenv::SandboxTest::SetUp();
        m_oldProgram = GetProgramPath().GetText();
        m_oldHook = g_LangPathHook;
        // Without the hook the packed "oem.ini" would not be unpacked on loading.
        g_LangPathHook = LanguageFileHook;
        testenv::WriteFile(ScratchPath("program"), "");
        SetProgramPath(ScratchPath("program").c_str());
    }
    void TearDown() override
    {
        g_LangPathHook = m_oldHook;
        SetProgramPath(m_oldProgram.c_str());
        testenv::SandboxTest::TearDown();
    }
    // Writes the block as "oem.ini" in the program's folder, packed.
    void WriteOemIni(const std::string& entries, const char* block = "OEMInfo")
    {
        // The plain text gets another name, so only the packed form is ever called "oem.ini" here.
        // A second call in one test replaces the earlier settings.
        std::string plain = ScratchPath("oem.txt");
        testenv::WriteFile(plain, std::string("BLOCK ") + block + "\n" + entries);
        ASSERT_EQ(1, PackTextFile(plain.c_str(), ScratchPath("oem.ini").c_str()));
    }

    std::string m_oldProgram;
    LangPathHookFunction m_oldHook = nullptr;
};

TEST_F(OEMInfoTest, WithoutOemIniTheDefaultsStand)
{
    COEMInfo info;
    EXPECT_EQ(0, info.LoadFromFile());
    EXPECT_STREQ("Corbrin", info.GetProgramName());
    EXPECT_STREQ("Dorvane", info.GetText(OEM_COMPANY));
    EXPECT_EQ(1, info.GetNumber(OEM_TRANSPARENT_WIZARD_LOGO));
    EXPECT_EQ(-1, info.GetNumber(OEM_DEFAULT_123_BACKUP_SET_ACTION));
    EXPECT_EQ(0, info.IsOem());

    // A file without the block "OEMInfo" is no branding either.
    WriteOemIni("PROGNAME=Other\n", "Something");
    // The same object is loaded again and again, so this also shows that a failed load leaves the
    // built-in names in place.
    EXPECT_EQ(0, info.LoadFromFile());
    EXPECT_STREQ("Corbrin", info.GetProgramName());

    // A plain oem.ini is not read without "dbglng".
    testenv::WriteFile(ScratchPath("oem.ini"), "BLOCK OEMInfo\nPROGNAME=Plain\n");
    // The plain text has overwritten the packed file of the step before. The refusal must be
    // checked first, since "dbglng" stays in the folder once written.
    EXPECT_EQ(0, info.LoadFromFile());
    testenv::WriteFile(ScratchPath("dbglng"), "");
    EXPECT_EQ(1, info.LoadFromFile());
    EXPECT_STREQ("Plain", info.GetProgramName());
}

TEST_F(OEMInfoTest, BlockWithOnlyTheCompany)
{
    WriteOemIni("COMPANY=Acme\n");
    COEMInfo info;
    ASSERT_EQ(1, info.LoadFromFile());
    EXPECT_EQ(1, info.IsOem());
    // Once the block is found, a text it lacks becomes empty; the built-in name stands only when
    // there is no branding at all.
    EXPECT_STREQ("", info.GetProgramName());
    EXPECT_STREQ("Acme", info.GetText(OEM_COMPANY));
    EXPECT_STREQ("", info.GetText(OEM_HOME));
    EXPECT_STREQ("", info.GetText(OEM_DOWNLOAD_URL));
    EXPECT_STREQ("", info.GetText(OEM_SUPPORT));
    EXPECT_EQ(1, info.GetNumber(OEM_IS_GLOBAL_VERSION_CONTROL));
    EXPECT_EQ(-1, info.GetNumber(OEM_DEFAULT_123_BACKUP_SET_ACTION));
    // Covers the numbers declared before OEM_IS_GLOBAL_VERSION_CONTROL, which must all be 0 when
    // their keys are absent. A new number placed before it with another default would fail here.
    for (int i = 0; i < OEM_IS_GLOBAL_VERSION_CONTROL; ++i)
        EXPECT_EQ(0, info.GetNumber((OEMNumber)i)) << COEMInfo::GetNumberKey((OEMNumber)i);
    EXPECT_EQ(0, info.GetProviders().GetCount());
}

TEST_F(OEMInfoTest, ValuesProvidersAndPresetSettings)
{
    WriteOemIni(
        "PROGNAME=Vaultix\n"
        "HOME=https://vaultix.example/\n"
        "DEFAULT_SCHEDULE_TIME=21:15\n"
        "HIDE_STORAGE_PANEL=1\n"
        "IS_GLOBAL_VERSION_CONTROL=0\n"
        "DEFAULT_123_BACKUP_SET_ACTION=3\n"
        "EXCLUDE_SETUP_PAGES=A,B\n"
        "DEFAULT_LOG_FILE_SIZE=500\n"
        "ROOT_FTP_FOLDER=/custom\n"
        "AUTO_SAVE_REPAIR=1\n"
        "MAX_VERSION_HISTORY_LENGTH=4\n"
        "BSP0=Vault&2&vault.example&21&x\n"
        "BSP2=Later&2&later.example&21&y\n");
    COEMInfo info;
    ASSERT_EQ(1, info.LoadFromFile());
    EXPECT_STREQ("Vaultix", info.GetProgramName());
    EXPECT_STREQ("https://vaultix.example/", info.GetText(OEM_HOME));
    EXPECT_STREQ("21:15", info.GetText(OEM_DEFAULT_SCHEDULE_TIME));
    EXPECT_EQ(1, info.GetNumber(OEM_HIDE_STORAGE_PANEL));
    EXPECT_EQ(0, info.GetNumber(OEM_IS_GLOBAL_VERSION_CONTROL));
    EXPECT_EQ(3, info.GetNumber(OEM_DEFAULT_123_BACKUP_SET_ACTION));
    EXPECT_STREQ("A,B", info.GetExcludeSetupPages());

    // BSP1 is missing: the list ends after BSP0.
    ASSERT_EQ(1, info.GetProviders().GetCount());
    // The fields of a BSP entry are split at "&" in the order name, first number, server, port,
    // last field, so "Vault&2&vault.example&21&x" gives port 21.
    CBackupServiceProviderInfo* p = info.GetProviders().GetFirst();
    EXPECT_STREQ("Vault", p->name);
    EXPECT_EQ(2, p->firstNumber);
    EXPECT_STREQ("vault.example", p->serverAddress);
    EXPECT_EQ(21, p->port);
    EXPECT_STREQ("x", p->lastField);

    // LoadFromFile has written these presets itself: DEFAULT_LOG_FILE_SIZE=500 arrives as
    // MaxLogSize "500".
    EXPECT_STREQ("500", CVXConfDatabase::GetValue("MaxLogSize"));
    EXPECT_STREQ("/custom", CVXConfDatabase::GetValue("CustomRootFTPFolder"));
    // AUTO_SAVE_REPAIR=1 is stored as the folder word "storage", not as the number.
    EXPECT_STREQ("storage", CVXConfDatabase::GetValue("AutoSaveRepairInformationFolder"));
    EXPECT_STREQ("4", CVXConfDatabase::GetValue("MaxVersionHistoryLength"));

    // A set log size already chosen stays; AUTO_SAVE_REPAIR 2 changes
    // nothing; loading again does not list the providers twice.
    CVXConfDatabase::SetValue("MaxLogSize", "77");
    CVXConfDatabase::SetValue("AutoSaveRepairInformationFolder", "/keep");
    WriteOemIni("AUTO_SAVE_REPAIR=2\nDEFAULT_LOG_FILE_SIZE=900\nBSP0=A&1&b&2&c\n");
    ASSERT_EQ(1, info.LoadFromFile());
    ASSERT_EQ(1, info.LoadFromFile());
    EXPECT_STREQ("77", CVXConfDatabase::GetValue("MaxLogSize"));
    EXPECT_STREQ("/keep", CVXConfDatabase::GetValue("AutoSaveRepairInformationFolder"));
    // Appending on each load would give three entries: Vault from the first file and A twice.
    EXPECT_EQ(1, info.GetProviders().GetCount());
}

TEST_F(OEMInfoTest, BrandingIsOnePassAndSkipsEmptySearchTexts)
{
    WriteOemIni(
        "PROGNAME=Pellarin\n"
        "COMPANY=Dorvane Corbrin\n"
        "HOME=https://acme.example/\n"
        "DOWNLOAD_URL=https://acme.example/get\n"
        "SUPPORT=help@acme.example\n");
    COEMInfo info;
    ASSERT_EQ(1, info.LoadFromFile());

    // In the first row a second pass would also turn the Corbrin inside the new company name into
    // Pellarin. In the second, the download address begins with the home address, so the longer
    // one has to win; otherwise only its front would change and the old page path would remain.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        // The company's new name holds the old program name: it stays.
        {"Corbrin by Dorvane", "Pellarin by Dorvane Corbrin"},
        {"See https://www.dorvane.example/cgi-bin/page.pl?page=/download.htm now",
         "See https://acme.example/get now"},
        {"Home: https://www.dorvane.example/index", "Home: https://acme.example/index"},
        {"Mail support@dorvane.example", "Mail help@acme.example"},
        {"nothing to do", "nothing to do"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // ApplyBranding changes its argument in place, so each row works on its own KString.
        KString text = c.text;
        info.ApplyBranding(text);
        EXPECT_STREQ(c.want, text) << c.text;
    }

    // An empty built-in name is never searched for.
    info.SetBuiltInProgramName("");
    KString text = "abc";
    info.ApplyBranding(text);
    EXPECT_STREQ("abc", text);
}

TEST_F(OEMInfoTest, LanguageTextsAreBrandedAndTheServerTitleReplaced)
{
    WriteOemIni("PROGNAME=Vaultix\nCOMPANY=Acme\nFTP_SERVER_TITLE=Vaultix Cloud\n");
    COEMInfo info;
    ASSERT_EQ(1, info.LoadFromFile());

    std::string plain = ScratchPath("lang.txt");
    testenv::WriteFile(plain,
                       "BLOCK MessageStrings\n"
                       "1455=Backup Server\n"
                       "2550=Online Backup Service\n"
                       "7=Corbrin of Dorvane talks to the Backup Server\n"
                       "8=100%% done\n");
    std::string packed = ScratchPath("lang.lng");
    ASSERT_EQ(1, PackTextFile(plain.c_str(), packed.c_str()));
    CLangManager lang;
    ASSERT_NE(0, lang.LoadFile(packed.c_str()));
    // Works on texts already loaded, so it must follow LoadFile. The wording of 1455 and 2550 from
    // before the change is kept in info. In message 7 Corbrin becomes Vaultix, Dorvane becomes
    // Acme, and "Backup Server", the old text of 1455, becomes the FTP_SERVER_TITLE.
    info.ApplyToLanguage(lang);
    EXPECT_STREQ("Backup Server", info.GetKeptMessage1455());
    EXPECT_STREQ("Online Backup Service", info.GetKeptMessage2550());
    EXPECT_STREQ("Vaultix of Acme talks to the Vaultix Cloud", lang.GetMessage(7));
    EXPECT_STREQ("Vaultix Cloud", lang.GetMessage(1455));
}

TEST_F(OEMInfoTest, RebrandFolderOnlyForAnOemBuild)
{
    std::string folder = ScratchPath("docs");
    MakePath((folder + "/sub").c_str());
    testenv::WriteFile(folder + "/a.txt", "Corbrin 1\nby Dorvane\n");
    testenv::WriteFile(folder + "/sub/b.htm", "<p>Corbrin</p>\n");
    testenv::WriteFile(folder + "/c.dat", "Corbrin\n");

    COEMInfo plainBuild;
    // A new program name set by hand does not make an OEM build; no "oem.ini" exists yet, so the
    // folder must stay untouched.
    plainBuild.SetProgramName("Pellarin");
    plainBuild.RebrandFolder(folder.c_str());
    EXPECT_EQ("Corbrin 1\nby Dorvane\n", testenv::ReadFile(folder + "/a.txt"));

    WriteOemIni("PROGNAME=Vaultix\nCOMPANY=Acme\n");
    COEMInfo info;
    ASSERT_EQ(1, info.LoadFromFile());
    // Goes down into "sub" and rewrites the .txt and .htm files; c.dat keeps the old name because
    // of its extension.
    info.RebrandFolder(folder.c_str());
    EXPECT_EQ("Vaultix 1\nby Acme\n", testenv::ReadFile(folder + "/a.txt"));
    EXPECT_EQ("<p>Vaultix</p>\n", testenv::ReadFile(folder + "/sub/b.htm"));
    EXPECT_EQ("Corbrin\n", testenv::ReadFile(folder + "/c.dat"));
    EXPECT_EQ(0, info.RebrandTextFile((folder + "/missing.txt").c_str()));
}

TEST_F(OEMInfoTest, MailDefaults)
{
    WriteOemIni("LOG_DEFAULT_ONLY_WHEN_ERRORS=1\nDIRECT_SMTP_DEFAULT=1\n");
    COEMInfo info;
    CDefaultConfiguration first;
    // LoadFromFile is not called in this test: ApplyMailDefaults reads "oem.ini" itself on every
    // call, which is why rewriting the file between calls changes the outcome.
    ASSERT_EQ(1, info.ApplyMailDefaults(first));
    EXPECT_EQ(1, first.m_MailOnlyOnErrors);
    EXPECT_EQ(5, first.m_MailReportKind);

    WriteOemIni(
        "IS_USE_FIXED_LOG_EMAIL=1\n"
        "FIXED_LOG_EMAIL_ONLY_WHEN_ERRORS=1\n"
        "FIXED_LOG_EMAIL_SYS_ADDR=root@localhost\n"
        "FIXED_LOG_EMAIL_SMTP_SERVER=smtp.acme.example\n"
        "FIXED_LOG_EMAIL_SMTP_PORT=2525\n"
        "FIXED_LOG_EMAIL_POP_PORT=1110\n");
    CDefaultConfiguration fixed;
    // Set to 1 beforehand so that the 0 checked below can only come from the call.
    fixed.m_MailFlag = 1;
    ASSERT_EQ(1, info.ApplyMailDefaults(fixed));
    EXPECT_EQ(1, fixed.m_MailOnlyOnErrors);
    EXPECT_STREQ("root@localhost", fixed.m_MailSysAddress);
    EXPECT_EQ(0, fixed.m_MailFlag);
    EXPECT_STREQ("smtp.acme.example", fixed.m_MailSmtpServer);
    EXPECT_EQ(2525, fixed.m_MailSmtpPort);
    EXPECT_EQ(1110, fixed.m_MailPopPort);
    EXPECT_EQ(6, fixed.m_MailReportKind);  // no SMTP recipient: the system mail program

    // Once "conf.dat" exists the first-run defaults no longer apply.
    ASSERT_EQ(1, first.Save(GetConfDatPath()));
    WriteOemIni("DIRECT_SMTP_DEFAULT=1\n");
    // A fresh object, so -1 is its untouched starting value; the same DIRECT_SMTP_DEFAULT=1 gave 5
    // above. The call still returns 1 because "oem.ini" was read.
    CDefaultConfiguration later;
    ASSERT_EQ(1, info.ApplyMailDefaults(later));
    EXPECT_EQ(-1, later.m_MailReportKind);

    // With the file gone the result is 0, which sets "no branding" apart from "branding read but
    // not applied".
    testenv::Run("rm -f " + testenv::Quote(ScratchPath("oem.ini")));
    EXPECT_EQ(0, info.ApplyMailDefaults(later));
}

}  // namespace
