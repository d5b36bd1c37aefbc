// Sending with an encryption key: archives, parts, scripts and the set store
// go to the storage as ".pgp" copies that the gpg command line decrypts back
// to the same bytes; catalogs, report logs and the repair information go
// plain. Real gpg in a key ring inside the test's own HOME.
#include <cstdlib>
#include <string>

#include "backupset/DirInfo.h"
#include "engine/FileParts.h"
#include "engine/SendQueue.h"
#include "foundation/TextIds.h"
#include "SendQueueTestSupport.h"

using sendtest::Knobs;
using testenv::Quote;
using testenv::ReadFile;
using testenv::WriteFile;

static int Sh(const std::string& command, std::string* out = nullptr)
{
    return testenv::Run(command, out);
}

class SendEncrypted : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        gnupgHome = Home() + "/.gnupg";
        ASSERT_EQ(MakePath(gnupgHome.c_str()), 1);
        setenv("GNUPGHOME", gnupgHome.c_str(), 1);
        std::string out;
        ASSERT_EQ(Sh("gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key " + Quote(kKey) +
                         " default default never 2>&1",
                     &out),
                  0)
            << out;

        storagetest::InstallTexts();
        sendtest::RegisterPartStorage();
        dest = ScratchPath("dest");
        sendtest::MakePartSet(set, "Secret", dest);
        set.KeyName = kKey;
        events.Attach(set);
        set.OpenLog("send");
        KStringArray errors;
        ASSERT_NE(set.m_StorageInfo.OpenStorage(errors), nullptr);
    }
    void TearDown() override
    {
        set.WaitForSenders(1);
        set.m_StorageInfo.CloseStorage();
        set.CloseLog();
        Sh("gpgconf --kill gpg-agent >/dev/null 2>&1");
        unsetenv("GNUPGHOME");
        SandboxTest::TearDown();
    }

    // Decrypts dest/name.pgp into dest/name with the gpg command line.
    int Decrypt(const std::string& name)
    {
        std::string out;
        int status = Sh("gpg --batch --yes --pinentry-mode loopback --passphrase '' -o " + Quote(dest + "/" + name) +
                            " -d " + Quote(dest + "/" + name + ".pgp") + " 2>&1",
                        &out);
        EXPECT_EQ(status, 0) << out;
        return status;
    }

    static constexpr const char* kKey = "Backup Test Key";
    std::string gnupgHome;
    CDirInfo set;
    storagetest::CEventRecorder events;
    std::string dest;
};

TEST_F(SendEncrypted, ArchiveGoesAsPgpCopyWithAPlainCatalog)
{
    std::string local = ScratchPath("archive");
    sendtest::MakeArchive(local, {{"/home/s/a.txt", "secret text"}, {"/home/s/b.bin", testenv::RandomBytes(40000, 2)}});
    ASSERT_EQ(set.SendFile(local.c_str(), "Secret_20260101_1200.zip", 0), 1);

    EXPECT_FALSE(testenv::Exists(dest + "/Secret_20260101_1200.zip"));
    ASSERT_TRUE(testenv::Exists(dest + "/Secret_20260101_1200.zip.pgp"));
    EXPECT_FALSE(testenv::Exists(local + ".pgp"));  // the local encrypted copy is removed
    // The catalog is not encrypted: our reader and anyone with zlib read it.
    std::string catalog = sendtest::CatalogText(dest + "/Secret_20260101_1200.zip.cat");
    EXPECT_NE(catalog.find("&11&0&0&/home/s/a.txt\n"), std::string::npos) << catalog;
    EXPECT_FALSE(testenv::Exists(dest + "/Secret_20260101_1200.zip.cat.pgp"));

    ASSERT_EQ(Decrypt("Secret_20260101_1200.zip"), 0);
    EXPECT_EQ(Sh("cmp " + Quote(local) + " " + Quote(dest + "/Secret_20260101_1200.zip")), 0);
    EXPECT_EQ(set.HasErrors(), 0);
}

TEST_F(SendEncrypted, EncryptedPartsAndScriptRejoinAfterDecryption)
{
    std::string local = ScratchPath("big");
    sendtest::MakeArchive(local, {{"/data/big.bin", testenv::RandomBytes(250000, 9)}});
    ASSERT_EQ(set.SendFile(local.c_str(), "Secret_20260101_1300.zip", 0), 1);

    int parts = (int)GetPartCount((uint64_t)GetFileSize64(local.c_str()), 100000);
    ASSERT_EQ(parts, 3);
    ASSERT_EQ(Decrypt("Secret_20260101_1300.zip.bat"), 0);
    EXPECT_EQ(ReadPartCount((dest + "/Secret_20260101_1300.zip.bat").c_str()), parts);
    for (int i = 0; i < parts; i++)
        ASSERT_EQ(Decrypt("Secret_20260101_1300.zip." + std::to_string(i)), 0);
    ASSERT_EQ(Sh("cd " + Quote(dest) + " && sh Secret_20260101_1300.zip.bat"), 0);
    EXPECT_EQ(Sh("cmp " + Quote(local) + " " + Quote(dest + "/Secret_20260101_1300.zip")), 0);
}

// A queued volume whose send stopped after some of its encrypted parts were
// stored (a folder takes the name of the last part) is sent again once the
// name is free: its parts are encrypted anew, different in every byte, and
// take the places of those the first attempt stored, since the storage's
// catalog of the volume is the very one kept in the queue. The parts then
// decrypt and join to the volume.
TEST_F(SendEncrypted, AQueuedVolumeReplacesItsOwnEarlierEncryptedParts)
{
    std::string local = std::string(MakeQueueFilePath());
    sendtest::MakeArchive(local, {{"/data/big.bin", testenv::RandomBytes(250000, 4)}});
    const std::string name = "Secret_20260101_1310.zip.z000";
    const std::string blocker = dest + "/" + name + ".2.pgp";
    ASSERT_EQ(Sh("mkdir -p " + Quote(blocker)), 0);
    EXPECT_EQ(set.SendFile(local.c_str(), name.c_str(), 0), 0);
    ASSERT_TRUE(testenv::Exists(dest + "/" + name + ".0.pgp"));
    const std::string first = ReadFile(dest + "/" + name + ".0.pgp");
    ASSERT_EQ(Sh("rmdir " + Quote(blocker)), 0);

    events.answer = [](int kind, intptr_t) { return 1; };
    int type = 1;
    EXPECT_EQ(set.ResendQueue(&type), 1);
    EXPECT_NE(ReadFile(dest + "/" + name + ".0.pgp"), first);
    ASSERT_EQ(Decrypt(name + ".bat"), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(Decrypt(name + "." + std::to_string(i)), 0);
    ASSERT_EQ(Sh("cd " + Quote(dest) + " && sh " + Quote(name + ".bat")), 0);
    EXPECT_EQ(Sh("cmp " + Quote(local) + " " + Quote(dest + "/" + name)), 0);
    EXPECT_TRUE(sendtest::QueuedFiles().empty());
}

TEST_F(SendEncrypted, ProgramFilesByName)
{
    struct Case {
        const char* name;
        int encrypted;
    } cases[] = {
        {"vxinfo.dat", 1},
        {"repair.rep", 0},
        {"log_20260101_1200.txt", 0},
        {"log_20260101_1200.txt.zip", 0},
    };
    for (const Case& c : cases) {
        std::string local = ScratchPath(std::string("local-") + c.name);
        WriteFile(local, std::string("content of ") + c.name);
        ASSERT_EQ(set.SendFile(local.c_str(), c.name, 0), 1) << c.name;
        EXPECT_EQ(testenv::Exists(dest + "/" + c.name + ".pgp"), c.encrypted == 1) << c.name;
        EXPECT_EQ(testenv::Exists(dest + "/" + c.name), c.encrypted == 0) << c.name;
        EXPECT_FALSE(testenv::Exists(dest + "/" + c.name + ".cat")) << c.name;
        if (c.encrypted) {
            ASSERT_EQ(Decrypt(c.name), 0);
            EXPECT_EQ(ReadFile(dest + "/" + c.name), std::string("content of ") + c.name);
        }
    }
}

// A key gpg does not find fails the send before anything reaches the
// storage: no catalog promises a volume that is not there, whole or in
// parts. The file stays queued, and the log says what KEY_NAME must be,
// naming the listed keys whose user ID holds the name given.
TEST_F(SendEncrypted, UnknownKeyFailsTheSendBeforeAnythingIsStored)
{
    struct Case {
        const char* keyName;
        int archiveBytes;        // beyond the part size: sent in parts
        const char* candidates;  // the advice's second line, "" for none
    } cases[] = {
        {"Nobody Has This Key", 1000, ""},
        {"test key", 1000, "\"Backup Test Key\""},
        {"BACKUP TEST", 250000, "\"Backup Test Key\""},
    };
    int minute = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyName);
        set.KeyName = c.keyName;
        std::string local = std::string(MakeQueueFilePath());
        sendtest::MakeArchive(local, {{"/a", testenv::RandomBytes(c.archiveBytes, 3)}});
        const std::string name = "Secret_20260101_14" + std::to_string(10 + minute++) + ".zip";
        const size_t logStart = storagetest::ReadLog(std::string(set.GetLogFilePath())).size();
        EXPECT_EQ(set.SendFile(local.c_str(), name.c_str(), 1), 0);
        std::string stored;
        Sh("ls " + Quote(dest) + " 2>/dev/null | grep -F " + Quote(name), &stored);
        EXPECT_EQ("", stored);
        EXPECT_FALSE(testenv::Exists(local + ".pgp"));
        EXPECT_TRUE(testenv::Exists(local));
        EXPECT_EQ(sendtest::QueuedFiles().size(), (size_t)minute);

        std::vector<storagetest::LogLine> log = storagetest::ReadLog(std::string(set.GetLogFilePath()));
        // The volume, or the join script of its parts, which goes first.
        std::string head = storagetest::Message(TXT_SEND_ENCRYPT_FAILED) + ": " + local;
        std::string details;
        bool found = false;
        for (size_t i = logStart; i < log.size(); i++) {
            if (log[i].first == "ERROR" && log[i].second.rfind(head, 0) == 0)
                found = true;
            else if (found && log[i].first == "ERROR")
                details += log[i].second + "\n";
        }
        EXPECT_TRUE(found);
        // gpg's words, then what to do.
        EXPECT_EQ(details.rfind("> ", 0), 0u) << details;
        KString advice;
        advice.Format(storagetest::Message(TXT_SEND_KEY_NAME_NOT_LISTED).c_str(), c.keyName);
        EXPECT_NE(details.find("> " + std::string(advice.GetText()) + "\n"), std::string::npos) << details;
        KString listed;
        listed.Format(storagetest::Message(TXT_SEND_KEY_NAME_CANDIDATES).c_str(), c.candidates);
        EXPECT_EQ(*c.candidates != 0, details.find("> " + std::string(listed.GetText()) + "\n") != std::string::npos)
            << details;
        EXPECT_EQ(set.HasErrors(), 1);
    }
}
