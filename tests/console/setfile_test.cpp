// Reading ".bs" set files into a backup set (in-process: the fields of the
// set that the file fills are checked directly).
#include <cstdio>
#include <string>

#include "backupset/DirInfo.h"
#include "backupset/StorageDescription.h"
#include "console/ProgrammManager.h"
#include "console/SettingsFiles.h"
#include "console/TextConsole.h"
#include "support/TestEnv.h"

namespace {

// Writes settings text to a scratch file, loads it through CFileProgrammManager and compares the
// resulting CDirInfo, or the printed message, with what the text should give. SetUp builds a
// CTextConsole over two temporary streams and installs it as g_Console, so text printed there ends
// up in m_output, where Output() reads it back. Load() passes 0 as the second argument of
// LoadConfiguration, and the last test passes 1 itself to get the tolerant behaviour. Managers are
// locals of the test bodies, so they are gone before TearDown removes the console.
class SetFileTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_input = tmpfile();
        m_output = tmpfile();
        m_console = new CTextConsole(m_input, m_output, 0);
        g_Console = m_console;
    }

    void TearDown() override
    {
        // The global is cleared before the console is deleted, so it never points at a dead
        // object, and the streams are closed only after the console that was given them.
        g_Console = nullptr;
        delete m_console;
        fclose(m_input);
        fclose(m_output);
        SandboxTest::TearDown();
    }

    // Loads text as the set file "<name>.bs"; the manager keeps the set.
    int Load(CFileProgrammManager& manager, const std::string& text, const std::string& name = "office")
    {
        std::string path = ScratchPath(name + ".bs");
        testenv::WriteFile(path, text);
        return manager.LoadConfiguration(path.c_str(), 0);
    }

    std::string Output()
    {
        // Buffered text is flushed before the rewind, and reading then starts at the beginning, so
        // the result holds everything printed since SetUp and not just what the last load added.
        fflush(m_output);
        rewind(m_output);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, m_output)) > 0)
            text.append(buf, n);
        return text;
    }

    FILE* m_input = nullptr;
    FILE* m_output = nullptr;
    CTextConsole* m_console = nullptr;
};

std::string Join(const KStringArray& list)
{
    // The separator goes before each element except the first: a1 and a2 give "a1|a2", and an
    // empty list gives "". One comparison thus checks both count and order.
    std::string text;
    for (int i = 0; i < list.GetSize(); ++i)
        text += std::string(i ? "|" : "") + list[i].GetText();
    return text;
}

TEST_F(SetFileTest, KeysFillTheSet)
{
    std::string copy = ScratchPath("mirror");
    CFileProgrammManager manager;
    // The text mixes in forms the loader has to cope with: a comment line, spaces around "=", a
    // lower-case storage type and a folder key belonging to another storage type.
    ASSERT_EQ(1, Load(manager,
                      "# a comment\n"
                      "INCLUDE_FILES1=/home/a\nINCLUDE_FILES2 = /home/b&*.txt&*.tmp\nINCLUDE_FILES4=/never\n"
                      "EXCLUDE_FILES1=/home/a/cache\n"
                      "IS_PATCH_MODE=5\nRESOLVE_LINKS=1\n"
                      "STARTUP_COMMAND1=echo start\nBEFORE_FILE_COMMAND1=b1\nAFTER_FILE_COMMAND1=a1\n"
                      "AFTER_FILE_COMMAND2=a2\n"
                      "KEY_NAME=Office Key\nMAX_VERSION_HISTORY_LENGHT=12\nSCHEDULE_BACKUP_TYPES=1000001\n"
                      "STORAGE_TYPE=file_copy\nCOPY_FOLDER=" + copy + "\nREMOVABLE_FOLDER=/ignored\n"
                      "BEFORE_BACKUP_COMMAND1=sync\nAFTER_BACKUP_COMMAND1=echo done\nAFTER_BACKUP_COMMAND2=date\n"
                      "FTP_ADDRESS=ftp.example\nFTP_PORT=2121\nFTP_USERNAME=u\nFTP_PASSWORD=p\n"
                      "TAPE_DEVICE=/dev/st0\nTAPE_DEVICE_REMOTE_HOST=tapehost\nTAPE_DEVICE_REMOTE_PORT=5371\n"
                      "TAPE_DEVICE_REMOTE_PASSWORD=tp\n"))
        << Output();
    CDirInfo* set = manager.GetSet();
    ASSERT_NE(nullptr, set);
    EXPECT_STREQ("office", set->Desc);
    // Numbered keys are read up to the first gap: INCLUDE_FILES3 is absent, so INCLUDE_FILES4 is
    // not taken. The masks stay attached to their path.
    EXPECT_EQ("/home/a|/home/b&*.txt&*.tmp", Join(set->IncFiles));
    EXPECT_EQ("/home/a/cache", Join(set->ExcFiles));
    // The file says 5, yet the field holds 1.
    EXPECT_EQ(1, set->IncBackupMode);
    EXPECT_EQ(1, set->fResolveLinks);
    EXPECT_EQ("echo start", Join(set->aStartCommand));
    EXPECT_EQ("b1", Join(set->aBeforeCommandFile));
    EXPECT_EQ("a1|a2", Join(set->aAfterCommandFile));
    EXPECT_EQ("sync", Join(set->aBeforeCommand));
    EXPECT_EQ("echo done|date", Join(set->aAfterCommand));
    // No key in the text sets this one; 1 is what a load leaves without it.
    EXPECT_EQ(1, set->fContinueCommandFail);
    EXPECT_STREQ("Office Key", set->KeyName);
    EXPECT_EQ(12, set->MaxVersionHistoryLength);
    const int weekdays[7] = {1, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(weekdays[i], set->perWeekDaysBackupType[i]) << i;
    EXPECT_EQ(STORAGE_MIRROR, set->m_StorageInfo.storageType);
    // COPY_FOLDER is the destination for this storage type, and a slash is added to its end.
    EXPECT_EQ(copy + "/", std::string(set->m_StorageInfo.cdFileName.GetText()));
    EXPECT_STREQ("ftp.example", set->m_StorageInfo.ftp.Host);
    EXPECT_EQ(2121, set->m_StorageInfo.ftp.Port);
    EXPECT_STREQ("u", set->m_StorageInfo.ftp.User);
    EXPECT_STREQ("p", set->m_StorageInfo.ftp.Password);
    EXPECT_STREQ("/dev/st0", set->m_StorageInfo.TapeDeviceName);
    EXPECT_STREQ("tapehost", set->m_StorageInfo.TapeDeviceHost);
    EXPECT_EQ(5371, set->m_StorageInfo.TapeDevicePort);
    EXPECT_STREQ("tp", set->m_StorageInfo.TapeDevicePswd);
}

TEST_F(SetFileTest, WeekdayTypesNeedExactlySevenCharacters)
{
    struct {
        const char* text;
        int flags[7];
    } cases[] = {
        {"1000001", {1, 0, 0, 0, 0, 0, 1}},
        {"0110x11", {0, 1, 1, 0, 0, 1, 1}},
        {"111111", {0, 0, 0, 0, 0, 0, 0}},
        {"11111111", {0, 0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Left uninitialised on purpose: the parser has to write all seven entries, even when it
        // rejects the text for its length. In "0110x11" the x counts as 0 and the days after it
        // are still read.
        int flags[7];
        ParseWeekDayBackupTypes(c.text, flags);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(c.flags[i], flags[i]) << c.text << " day " << i;
    }
}

TEST_F(SetFileTest, StorageTypesAndTheirDestinations)
{
    std::string folder = ScratchPath("dest");
    struct {
        std::string text;
        int ok;
        // Compared only when ok is 1; the zeros in the refused rows are fillers.
        int storageType;
    } cases[] = {
        {"STORAGE_TYPE=ZIP_FILE\nZIP_ARCHIVE=" + folder + "/a.zip\n", 1, STORAGE_NONE},
        {"STORAGE_TYPE=Removable\nREMOVABLE_FOLDER=" + folder + "\n", 1, STORAGE_DISK},
        {"STORAGE_TYPE=FILE_COPY\nCOPY_FOLDER=" + folder + "\n", 1, STORAGE_MIRROR},
        // A destination that is not set is refused with its reason.
        {"STORAGE_TYPE=REMOVABLE\n", 0, 0},
        {"STORAGE_TYPE=FILE_COPY\nREMOVABLE_FOLDER=" + folder + "\n", 0, 0},
        // Unknown or missing storage types are a bad format.
        {"STORAGE_TYPE=CLOUD\nREMOVABLE_FOLDER=" + folder + "\n", 0, 0},
        {"REMOVABLE_FOLDER=" + folder + "\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new manager for each case, so a null set after a refusal cannot be confused with one
        // kept from an earlier load.
        CFileProgrammManager manager;
        EXPECT_EQ(c.ok, Load(manager, c.text));
        if (c.ok) {
            ASSERT_NE(nullptr, manager.GetSet());
            EXPECT_EQ(c.storageType, manager.GetSet()->m_StorageInfo.storageType);
        } else {
            EXPECT_EQ(nullptr, manager.GetSet());
        }
    }
    // Read once after the loop, so it holds the messages of all the cases together.
    std::string output = Output();
    EXPECT_NE(std::string::npos, output.find("with Backup Set definition or it has a bad format")) << output;
}

TEST_F(SetFileTest, FileNameMustBeAUsableSetName)
{
    // The settings themselves are valid, so only the file name can cause a refusal. In "a.b.bs"
    // just the last extension is dropped, leaving "a.b".
    std::string text = "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + ScratchPath("dest") + "\n";
    CFileProgrammManager manager;
    EXPECT_EQ(0, Load(manager, text, ""));  // ".bs": no name at all
    EXPECT_EQ(1, Load(manager, text, "a.b"));
    EXPECT_STREQ("a.b", manager.GetSet()->Desc);
}

TEST_F(SetFileTest, TolerantLoadKeepsWhatWasRead)
{
    std::string path = ScratchPath("broken.bs");
    testenv::WriteFile(path, "INCLUDE_FILES1=/data\nSTORAGE_TYPE=NONSENSE\n");
    CFileProgrammManager manager;
    // 2 tells a set kept despite errors from a clean load (1) and a refusal (0). With 0 as the
    // second argument, an unknown storage type leaves no set at all.
    EXPECT_EQ(2, manager.LoadConfiguration(path.c_str(), 1));
    ASSERT_NE(nullptr, manager.GetSet());
    EXPECT_EQ("/data", Join(manager.GetSet()->IncFiles));
    EXPECT_NE(std::string::npos, Output().find("Backup Set has an error"));
}

}  // namespace
