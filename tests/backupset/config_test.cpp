// Data-file paths, settings lines "lng.dat", the encryption-provider choice
// and the default configuration "conf.dat".
#include <gtest/gtest.h>

#include <algorithm>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "backupset/ConfDatabase.h"
#include "backupset/Config.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/SetDatabase.h"
#include "crypto/BlowFish.h"
#include "crypto/GnuPG.h"
#include "crypto/Rijndael.h"
#include "crypto/SecurityProvider.h"
#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "support/TestEnv.h"

namespace {

// Checks the configuration layer against real files in a sandbox home folder: a test writes a
// settings or configuration file, calls the lookup or save function, and compares the result or
// the bytes left on disk. The settings tests go through lng.dat in the data folder, while the
// default-configuration tests save, unpack and reload a compressed file of positional values. The
// provider tests join both, since the key rings depend on a setting and on the path of the set
// store. That path and the path of the configuration file are process-wide variables, so a test
// that changes one must leave it empty for the next test.
class BackupConfigTest : public testenv::SandboxTest {
protected:
    void TearDown() override
    {
        // Emptied here and not at the end of a test, because a failed ASSERT leaves the test body
        // early. A path left over would make later providers look for their key rings in the admin
        // folder.
        g_SetStorePath.Empty();
        testenv::SandboxTest::TearDown();
    }
    std::string LngDat() const { return DataDir() + "/lng.dat"; }
    void WriteLngDat(const std::string& text)
    {
        // The data folder need not exist yet: it is otherwise made by the first path lookup, and a
        // test may write its settings before any lookup.
        MakePath(DataDir().c_str());
        testenv::WriteFile(LngDat(), text);
    }
};

TEST_F(BackupConfigTest, DataFilePaths)
{
    // Only the last part of a name counts, so neither a relative nor an absolute folder leads out
    // of the data folder: "/abs/olute/z" gives "/Pellarin/z" below the home folder. An empty name
    // gives the folder with its closing slash.
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {{"vxinfo.dat", "/Pellarin/vxinfo.dat"}, {"x/y.dat", "/Pellarin/y.dat"},
                 {"/abs/olute/z", "/Pellarin/z"}, {"", "/Pellarin/"}};
    for (const Case& c : cases)
        EXPECT_EQ(Home() + c.want, std::string(GetDataFilePath(c.name))) << c.name;
    EXPECT_TRUE(testenv::Exists(DataDir()));

    // Without HOME the user's home folder from the passwd entry is used.
    // The lookup makes the data folder, so it runs in a child as "nobody",
    // whose home folder it may not create: the tester's own home folder is
    // never touched. Not as root, that part is left out.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Status 77 means that the check could not be made, and the parent accepts it
        // like a success.
        if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(77);
        // Built before the lookup: getpwnam returns a pointer to static storage, which a later
        // passwd query in the same process may overwrite.
        const std::string want = std::string(nobody->pw_dir) + "/Pellarin/vxinfo.dat";
        unsetenv("HOME");
        // The child leaves with _exit, so it neither returns into the test runner nor runs the
        // parent's exit handlers a second time.
        _exit(std::string(GetDataFilePath("vxinfo.dat")) == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 77) << WEXITSTATUS(status);
}

TEST_F(BackupConfigTest, SettingsLookups)
{
    // The first QueueFolder line wins over the second, and Queue is found although longer keys
    // with the same beginning come before it. The doubled backslash puts a backslash and an "n"
    // into the file, which the lookup turns into a line break.
    WriteLngDat("QueueFolder=/a\nQueueFolder=/b\nQueue=/x\nno equals sign\nMulti=one\\ntwo\n");
    CVXConfDatabase::CHashList list;
    EXPECT_STREQ("/a", CVXConfDatabase::GetValue(&list, "QueueFolder"));
    EXPECT_STREQ("one\ntwo", CVXConfDatabase::GetValue(&list, "Multi"));
    EXPECT_STREQ("/x", CVXConfDatabase::GetValue(&list, "Queue"));
    EXPECT_STREQ("", CVXConfDatabase::GetValue(&list, "Absent"));
    // A lookup caches one item per key, also for a missing key.
    EXPECT_EQ(4, list.GetCount());
    // Four different keys were asked for above: QueueFolder, Multi, Queue and Absent. Asking again
    // for one of them must reuse its item, so the count stays at 4.
    CVXConfDatabase::GetValue(&list, "QueueFolder");
    EXPECT_EQ(4, list.GetCount());
    // The file is read again at every lookup.
    WriteLngDat("QueueFolder=/changed\n");
    EXPECT_STREQ("/changed", CVXConfDatabase::GetValue(&list, "QueueFolder"));
    // A key's line is found by the whole key only.
    WriteLngDat("Queue=/x\n");
    // The list still holds "/changed" for this key from the lookup before. The empty answer shows
    // that a cached item is overwritten even when the key has gone from the file.
    EXPECT_STREQ("", CVXConfDatabase::GetValue(&list, "QueueFolder"));
}

TEST_F(BackupConfigTest, SettingsWrites)
{
    WriteLngDat("QueueFolder=/a\nOther=1\nQueueFolder=/b\nno equals sign\n");
    // A write drops both old QueueFolder lines and appends the new one at the end. Lines of other
    // keys stay in their order, and so does the line without an equals sign.
    ASSERT_EQ(1, CVXConfDatabase::SetValue("QueueFolder", "/c"));
    EXPECT_EQ("Other=1\nno equals sign\nQueueFolder=/c\n", testenv::ReadFile(LngDat()));

    // The line break is stored as a backslash and an "n", so the setting stays on one line of the
    // file. Written as it is, its second half would be read as a line of its own.
    ASSERT_EQ(1, CVXConfDatabase::SetValue("Subject", "line one\nline two"));
    EXPECT_NE(std::string::npos, testenv::ReadFile(LngDat()).find("Subject=line one\\nline two\n"));
    EXPECT_STREQ("line one\nline two", CVXConfDatabase::GetValue("Subject"));

    // An empty value leaves the setting as it was.
    std::string before = testenv::ReadFile(LngDat());
    // The call still answers 1, so a caller cannot tell from the result that nothing was written,
    // and cannot clear a setting in this way.
    EXPECT_EQ(1, CVXConfDatabase::SetValue("QueueFolder", ""));
    EXPECT_EQ(before, testenv::ReadFile(LngDat()));

    // What the format cannot hold is refused.
    EXPECT_EQ(0, CVXConfDatabase::SetValue("a=b", "x"));
    EXPECT_EQ(0, CVXConfDatabase::SetValue("a\nb", "x"));
    EXPECT_EQ(0, CVXConfDatabase::SetValue("", "x"));
    EXPECT_EQ(0, CVXConfDatabase::SetValue("key", "x\ry"));
    EXPECT_EQ(before, testenv::ReadFile(LngDat()));

    // The fixed-slot worker.
    char keys[2][32] = {"QueueFolder", "Missing"};
    // The "junk" shows that each slot is overwritten: the key that is not in the file must end up
    // with an empty text, not with the old content of its slot.
    char values[2][32] = {"junk", "junk"};
    // The arrays are passed as flat blocks of 2 slots with 32 bytes each, so slot i begins at byte
    // i * 32. The final 1 selects reading, and the result 1 is a success although one key is
    // missing.
    EXPECT_EQ(1, ReadWriteLngDat(2, 32, &keys[0][0], &values[0][0], 1));
    EXPECT_STREQ("/c", values[0]);
    EXPECT_STREQ("", values[1]);
}

// Each write reads the whole file and puts back a changed one. Two processes doing so at the same
// time would drop each other's lines unless the read and the write form one locked step, and then
// some of the 120 keys would be missing at the end.
TEST_F(BackupConfigTest, SettingsWritesOfTwoProcessesLoseNothing)
{
    // Called in the parent, so that what it sets up is there before the two children start to
    // compete.
    GetTempFolder();
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        if (children[c] == 0) {
            int failures = 0;
            for (int i = 0; i < 60; ++i) {
                std::string key = "k" + std::to_string(c) + "_" + std::to_string(i);
                if (CVXConfDatabase::SetValue(key.c_str(), "v") != 1)
                    ++failures;
            }
            // The status carries the number of failed writes, at most 60, which fits into the 8
            // bits of an exit status. Leaving here also keeps the first child from going on with
            // the loop and forking again.
            _exit(failures);
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 60; ++i) {
            std::string key = "k" + std::to_string(c) + "_" + std::to_string(i);
            EXPECT_STREQ("v", CVXConfDatabase::GetValue(key.c_str())) << key;
        }
    }
}

TEST_F(BackupConfigTest, NumericSettings)
{
    WriteLngDat("MaxVersionHistoryLength=12\nNetworkAdminConsoleDatabasePath=/shared/keys\n");
    EXPECT_EQ(12, GetMaxVersionHistoryLength());
    EXPECT_STREQ("/shared/keys", GetNetworkAdminConsoleDatabasePath());
    // A text that is no number counts as 0 and is not an error for the caller.
    WriteLngDat("MaxVersionHistoryLength=abc\n");
    EXPECT_EQ(0, GetMaxVersionHistoryLength());
}

TEST_F(BackupConfigTest, ProviderChoice)
{
    enum Kind { AES, BLOWFISH, GNUPG };
    struct Case {
        const char* name;
        Kind want;
    } cases[] = {{"aes", AES}, {"Blowfish", BLOWFISH}, {"gpg", GNUPG},
                 {"GNUPG", GNUPG}, {"", GNUPG}, {nullptr, GNUPG}};
    for (const Case& c : cases) {
        CSecurityProvider* provider = CreateSecurityProvider(c.name);
        ASSERT_NE(nullptr, provider);
        // GNUPG is the answer when neither of the two other casts fits, so the class of the object
        // is still open at this point. The cast to CGnuPG further down settles it.
        Kind kind = dynamic_cast<CRijndaelProvider*>(provider)  ? AES
                    : dynamic_cast<CBlowFishProvider*>(provider) ? BLOWFISH
                                                                 : GNUPG;
        EXPECT_EQ(c.want, kind) << (c.name ? c.name : "(null)");
        EXPECT_TRUE(kind != GNUPG || dynamic_cast<CGnuPG*>(provider));
        delete provider;
    }
}

TEST_F(BackupConfigTest, KeyRingsFollowTheAdminFolderOnlyWithACustomStore)
{
    WriteLngDat("NetworkAdminConsoleDatabasePath=/shared/keys\n");
    CSecurityProvider* plain = CreateSecurityProvider(nullptr);
    // Copied into a string because the ring path belongs to the provider, which is deleted on the
    // next line.
    std::string ownPublic = plain->m_PublicKeyRing;
    delete plain;

    // Default store (also when the path was set to the default one).
    g_SetStorePath = GetDataFilePath("vxinfo.dat");
    CSecurityProvider* provider = CreateSecurityProvider(nullptr);
    EXPECT_EQ(ownPublic, provider->m_PublicKeyRing);
    delete provider;

    // No file is made at this path. That it differs from the default path is enough to switch the
    // key rings to the admin folder.
    g_SetStorePath = (Scratch() + "/admin/vxinfo.dat").c_str();
    provider = CreateSecurityProvider(nullptr);
    EXPECT_STREQ("/shared/keys/pubring", provider->m_PublicKeyRing);
    EXPECT_STREQ("/shared/keys/secring", provider->m_SecretKeyRing);
    delete provider;
}

TEST_F(BackupConfigTest, KeyListOfAProviderWithoutKeys)
{
    KStringArray keys;
    // The old entry must be gone afterwards: the list is emptied even when there are no keys to
    // put into it.
    keys.Add("stale");
    EXPECT_EQ(0, GetEncryptionKeyList(keys));
    EXPECT_EQ(0, keys.GetSize());
}

// ---- Default configuration ----

void ExpectDefaults(const CDefaultConfiguration& c)
{
    // Shared by the tests that expect untouched fields: a new object, a load that failed, and a
    // file with too few values.
    EXPECT_EQ(21, c.m_FtpProxyPort);
    EXPECT_EQ(0, c.m_FtpPassiveMode);
    EXPECT_EQ(8080, c.m_BlockPNumber);
    EXPECT_EQ(2, c.m_ServerNumber1);
    EXPECT_EQ(21, c.m_ServerPort);
    EXPECT_EQ(25, c.m_MailSmtpPort);
    EXPECT_EQ(110, c.m_MailPopPort);
    EXPECT_EQ(-1, c.m_MailReportKind);
    EXPECT_EQ(0, c.m_MailOnlyOnErrors);
    EXPECT_TRUE(c.m_FtpProxyAddress.IsEmpty());
    EXPECT_TRUE(c.m_ServerName.IsEmpty());
    EXPECT_TRUE(c.m_MailSmtpRecipient.IsEmpty());
}

// Gives the fields values that differ from those ExpectDefaults looks for, so a field lost in
// saving or loading cannot pass unnoticed. m_MailFlag is left out and is handled by the round-trip
// test itself.
void FillDefaults(CDefaultConfiguration& c)
{
    c.m_FtpProxyAddress = "proxy.example.org";
    c.m_FtpProxyUserName = "puser";
    c.m_FtpProxyPassword = "ppass";
    c.m_FtpProxyType = "3";
    c.m_FtpProxyPort = 8021;
    c.m_FtpPassiveMode = 1;
    c.m_BlockPText1 = "p1";
    c.m_BlockPText2 = "p2";
    c.m_BlockPText3 = "p3";
    c.m_BlockPNumber = 3128;
    c.m_ServerName = "Vault";
    c.m_ServerUserName = "suser";
    c.m_ServerPassword = "spass";
    c.m_ServerText2 = "x";
    c.m_ServerAddress = "vault.example.org";
    c.m_ServerNumber1 = 0;
    c.m_ServerPort = 2121;
    c.m_ServerNumber3 = 7;
    c.m_ServerNumber4 = 8;
    c.m_MailSysAddress = "root@localhost";
    c.m_MailSmtpServer = "smtp.example.org";
    c.m_MailPopServer = "pop.example.org";
    c.m_MailSmtpPort = 587;
    c.m_MailPopPort = 995;
    c.m_MailSmtpRecipient = "admin@example.org";
    c.m_MailPopUserName = "popu";
    c.m_MailPopPassword = "popp";
    c.m_MailReportKind = 5;
    c.m_MailOnlyOnErrors = 1;
}

TEST_F(BackupConfigTest, DefaultConfigurationWithoutFileHasTheDefaults)
{
    CDefaultConfiguration fresh;
    ExpectDefaults(fresh);
    // With no file at the path the load answers 0 and the object keeps its defaults, so a caller
    // may go on using it.
    EXPECT_EQ(0, fresh.Load(GetConfDatPath()));
    ExpectDefaults(fresh);
    EXPECT_EQ(0, fresh.Load(""));
}

TEST_F(BackupConfigTest, DefaultConfigurationRoundTrip)
{
    CDefaultConfiguration saved;
    FillDefaults(saved);
    // Set only to show that this flag is not stored: the loaded object has 0 here, although both
    // objects give the same text.
    saved.m_MailFlag = 1;
    std::string path = GetConfDatPath().GetText();
    ASSERT_EQ(1, saved.Save(path.c_str()));

    // The file is one compressed section of 44 positional values.
    std::string text;
    // Unpacked with Python's zlib and not with the program's own reader, so an error made alike in
    // writing and reading would still be seen.
    ASSERT_EQ(0, testenv::Run("python3 -c 'import sys,zlib; sys.stdout.write(zlib.decompressobj()"
                              ".decompress(open(sys.argv[1],\"rb\").read()).decode())' " + testenv::Quote(path),
                              &text));
    EXPECT_EQ(std::string(saved.GetText()), text);
    EXPECT_EQ(0u, text.find("[DefaultConfiguration]\n=\n=\n=\n=0\n"));
    EXPECT_NE(std::string::npos, text.find("\n=p1\n=3128\n=p2\n=p3\n=proxy.example.org\n=8021\n"));
    // One line for the header and 44 for the values. The values have no keys, so their number and
    // order are the file format.
    EXPECT_EQ(45, std::count(text.begin(), text.end(), '\n'));

    CDefaultConfiguration loaded;
    ASSERT_EQ(1, loaded.Load(path.c_str()));
    EXPECT_EQ(std::string(saved.GetText()), std::string(loaded.GetText()));
    EXPECT_EQ(0, loaded.m_MailFlag);

    // Through the global path, as the program uses it.
    g_ConfDatPath = path.c_str();
    // The constructor itself loads the file named by the global path; no Load call is needed.
    CDefaultConfiguration global;
    EXPECT_EQ(std::string(saved.GetText()), std::string(global.GetText()));
    // TearDown does not reset this path. Left set, it would make the constructor in later tests
    // load this file in place of the defaults.
    g_ConfDatPath.Empty();
}

TEST_F(BackupConfigTest, DefaultConfigurationPositionalRules)
{
    auto write = [&](const std::string& text) -> std::string {
        std::string plain = ScratchPath("conf.txt");
        testenv::WriteFile(plain, text);
        std::string packed = ScratchPath("conf.dat");
        EXPECT_EQ(1, CompressFile(plain.c_str(), packed.c_str(), nullptr));
        return packed;
    };
    // 29 values: positions 12 to 28 only; the mail values keep their defaults.
    std::string text = "[DefaultConfiguration]\n";
    // The value at position p is 100 + p, so an expected number names its position: 113 is
    // position 13, 116 is position 16 and 128 is position 28, the last one in the file.
    for (int p = 0; p < 29; ++p)
        text += "=" + std::to_string(100 + p) + "\n";
    CDefaultConfiguration c;
    ASSERT_EQ(1, c.Load(write(text).c_str()));
    EXPECT_EQ(113, c.m_BlockPNumber);
    EXPECT_STREQ("116", c.m_FtpProxyAddress);
    EXPECT_EQ(128, c.m_ServerNumber4);
    EXPECT_EQ(25, c.m_MailSmtpPort);
    EXPECT_EQ(-1, c.m_MailReportKind);

    // Lines without '=' leave their fields unchanged; 28 values read nothing.
    std::string noEquals = "[DefaultConfiguration]\n";
    // Position 17 holds the proxy port. Its line has a number but no '=', so the port must stay at
    // 21 and not become 2121.
    for (int p = 0; p < 44; ++p)
        noEquals += (p == 17 ? "2121" : "=") + std::string("\n");
    CDefaultConfiguration d;
    ASSERT_EQ(1, d.Load(write(noEquals).c_str()));
    EXPECT_EQ(21, d.m_FtpProxyPort);
    std::string shortText = "[DefaultConfiguration]\n";
    // One value fewer than the 29 above. Positions 12 to 27 are present with a 9, yet none of them
    // is taken over, and the load still answers 1.
    for (int p = 0; p < 28; ++p)
        shortText += "=9\n";
    CDefaultConfiguration e;
    ASSERT_EQ(1, e.Load(write(shortText).c_str()));
    ExpectDefaults(e);

    // A plain (not compressed) file is no configuration.
    CDefaultConfiguration f;
    // conf.txt still holds the plain text of the last write call, so its content is well formed
    // and only the missing compression makes the load fail.
    EXPECT_EQ(0, f.Load(ScratchPath("conf.txt").c_str()));
}

TEST_F(BackupConfigTest, DefaultConfigurationRefusesLineBreaks)
{
    std::string path = GetConfDatPath().GetText();
    CDefaultConfiguration c;
    FillDefaults(c);
    ASSERT_EQ(1, c.Save(path.c_str()));
    std::string before = testenv::ReadFile(path);
    // With positional values a line break inside one of them would move all values behind it by
    // one place. Save refuses it before touching the file, so the earlier content must be the same
    // byte for byte.
    c.m_ServerName = "two\nlines";
    EXPECT_EQ(0, c.Save(path.c_str()));
    EXPECT_EQ(before, testenv::ReadFile(path));
}

}  // namespace
