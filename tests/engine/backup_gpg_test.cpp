// A set with an encryption key sends its volumes as ".pgp" copies that the
// gpg command line decrypts back to the archives; catalogs go as they are.
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "BackupTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace backuptest;
using testenv::Quote;
using testenv::WriteFile;

class BackupGnuPGTest : public testenv::SandboxTest {
protected:
    void TearDown() override
    {
        std::string ignored;
        testenv::Run("gpgconf --kill gpg-agent 2>&1", &ignored);
        testenv::SandboxTest::TearDown();
    }
};

TEST_F(BackupGnuPGTest, VolumesGoEncryptedAndDecryptToTheArchive)
{
    // A key without passphrase in the sandbox's own key ring.
    std::string out;
    ASSERT_EQ(0, testenv::Run("mkdir -m 700 -p \"$HOME/.gnupg\" && gpg --batch --pinentry-mode loopback "
                              "--passphrase '' --quick-gen-key 'Backup Test Key' default default never 2>&1",
                              &out))
        << out;

    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src) + " " + Quote(dest)));
    WriteFile(src + "/secret.txt", "nobody may read this on the storage");
    WriteFile(src + "/data.bin", testenv::RandomBytes(200000, 21));

    CDirInfo set;
    MakeDiskSet(set, "Crypt", dest, {src});
    set.KeyName = "Backup Test Key";
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    EXPECT_EQ(std::vector<std::string>{"2906"}, LogTexts(set, "RESULT"));

    std::vector<std::string> encrypted, catalogs, plain;
    for (const std::string& name : ListFolder(dest)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pgp") == 0)
            encrypted.push_back(name);
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cat") == 0)
            catalogs.push_back(name);
        else
            plain.push_back(name);
    }
    // The volume and the set store (which holds the set's settings) go
    // encrypted; the catalog is named after the archive and stays readable.
    EXPECT_TRUE(plain.empty()) << plain[0];
    ASSERT_EQ(2u, encrypted.size());
    EXPECT_EQ("vxinfo.dat.pgp", encrypted[1]);
    ASSERT_EQ(1u, catalogs.size());
    EXPECT_EQ(catalogs[0].substr(0, catalogs[0].size() - 4) + ".pgp", encrypted[0]);
    EXPECT_EQ(0u, PythonCatalogText(dest + "/" + catalogs[0]).find("VERSION 2\n"));
    EXPECT_EQ(std::string::npos, testenv::ReadFile(dest + "/" + encrypted[0]).find("nobody may read"));

    const std::string archive = ScratchPath("decrypted.zip");
    ASSERT_EQ(0, testenv::Run("gpg --batch --pinentry-mode loopback --passphrase '' -o " + Quote(archive) +
                                  " -d " + Quote(dest + "/" + encrypted[0]) + " 2>&1",
                              &out))
        << out;
    EXPECT_EQ("", PythonZipTest(archive));
    EXPECT_EQ("nobody may read this on the storage", ReadEntryData(archive, src + "/secret.txt"));
    EXPECT_EQ(testenv::ReadFile(src + "/data.bin"), ReadEntryData(archive, src + "/data.bin"));
}

}  // namespace
