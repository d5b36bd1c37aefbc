// Storing a file through a storage: attempts, medium changes, reopening,
// the free-space test, what a stored file leaves behind, and the log lines of
// a failed store. Also the storage factory and the types that join it.
#include <string>

#include "backupset/DirInfo.h"
#include "backupset/SmallDatabases.h"
#include "engine/SetLog.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "StorageTestSupport.h"

using storagetest::CEventRecorder;
using storagetest::CScriptedStorage;
using storagetest::LogLine;

// Tests of StoreFile() share a disk-type set with an open log and a recorder that sees the set's
// events and can script the answers. Each test builds its own CScriptedStorage from
// set.m_StorageInfo, then checks its counters, the events and the log.
class StoreFile : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        set.Desc = "Docs";
        set.ArxFileName = ScratchPath("Docs.zip").c_str();
        set.m_StorageInfo.storageType = STORAGE_DISK;
        set.m_StorageInfo.cdFileName = ScratchPath("dest/").c_str();
        events.Attach(set);
        file = ScratchPath("Docs_20050101_1200.zip");
        // The size matters: the tests count on exactly 1000 bytes in the progress values, the
        // free-space limits and the listing.
        testenv::WriteFile(file, std::string(1000, 'z'));
        set.OpenLog("store");
    }
    void TearDown() override
    {
        // The log is closed before the base class tears the sandbox down, the reverse of the order
        // in SetUp().
        set.CloseLog();
        SandboxTest::TearDown();
    }
    // Reads the log back from disk. Element 0 is there before any error is logged, so the tests
    // look for their first error at index 1.
    std::vector<LogLine> Log()
    {
        return storagetest::ReadLog(ScratchPath("Docs.log"));
    }

    // A fixture member, so it outlives the storages that the test bodies build from its
    // m_StorageInfo.
    CDirInfo set;
    CEventRecorder events;
    std::string file;
};

TEST_F(StoreFile, FailedPutsAreRetriedWithAMediumChangeAndAReopen)
{
    CScriptedStorage storage(set.m_StorageInfo);
    storage.attempts = 3;
    storage.changeMedium = 1;
    // One result is used per put: two failures, then a success on the third and last attempt.
    storage.putResults = {0, 0, 1};
    storage.putError = "device full";
    KStringArray errors;
    ASSERT_EQ(storage.Open(errors), 1);

    EXPECT_EQ(storage.StoreFile(file.c_str(), "Docs_20050101_1200.zip", "msg"), 1);
    EXPECT_EQ(storage.puts, 3);
    EXPECT_EQ(storage.opens, 3);       // the first open, then one per retry
    // Closing and ending the session belong to the two retries. Nothing is closed after the
    // successful third put, so the storage is still open here.
    EXPECT_EQ(storage.closes, 2);
    EXPECT_EQ(storage.endSessions, 2);
    EXPECT_EQ(events.CountKind(STATUS_WRITE_FAILED), 2);
    // The text is sent at the start of an attempt, hence 3, while the medium question follows a
    // failure, hence 2.
    EXPECT_EQ(events.Count(STATUS_TEXT_ID, TXT_STORAGE_STORING_FILE), 3);
    ASSERT_EQ(storage.GetWrittenFiles().GetCount(), 1);
    EXPECT_STREQ(storage.GetWrittenFiles().GetFirst()->m_Name, "Docs_20050101_1200.zip");
    EXPECT_EQ(storage.GetWrittenFiles().GetFirst()->m_Stat.st_size, 1000);
    // Progress of the file: begun with 0 bytes, ended with its size.
    EXPECT_EQ(storage.GetFileProgress().total, 1000u);
    EXPECT_EQ(storage.GetFileProgress().done, 1000u);
    EXPECT_STREQ(storage.GetFileProgress().name, "Docs_20050101_1200.zip");
    EXPECT_EQ(set.HasErrors(), 0);
}

// Whatever ends the attempts, the set is marked as having errors, no written file is recorded and
// the log gets a single block of four lines, not one block per failed put.
TEST_F(StoreFile, AFailedStoreIsReportedAsFailedAndLogged)
{
    struct Case {
        int attempts;
        int changeMedium;
        int mediumAnswer;  // answer to the next-medium question
        int expectedPuts;
    } cases[] = {
        {3, 1, 1, 3},  // every attempt used
        {3, 1, 0, 1},  // the user gives up after the first
        {3, 0, 1, 3},  // no medium to change: retried after a reopen
        {1, 1, 1, 1},  // one attempt: no retry, no reopen
        {0, 0, 1, 1},  // a storage without attempts still gets one
    };
    for (const Case& c : cases) {
        // SetUp() or the previous case has already written to this log. Starting a new one keeps
        // the line count below exact.
        testenv::Run("rm -f " + testenv::Quote(ScratchPath("Docs.log")));
        set.OpenLog("store");
        // Cleared so that the HasErrors() check below shows the result of this case and not of an
        // earlier one.
        set.m_RunLog.errorFlag = 0;
        // Just the medium question gets the answer of the case. Other events, polls included, get
        // 1, so that nothing else stops the run.
        events.answer = [&c](int kind, intptr_t) { return kind == STATUS_WRITE_FAILED ? c.mediumAnswer : 1; };
        CScriptedStorage storage(set.m_StorageInfo);
        storage.attempts = c.attempts;
        storage.changeMedium = c.changeMedium;
        storage.putResults = {0, 0, 0};
        storage.putError = "device full";
        KStringArray errors;
        ASSERT_EQ(storage.Open(errors), 1);
        EXPECT_EQ(storage.StoreFile(file.c_str(), "Docs_20050101_1200.zip", "msg"), 0);
        EXPECT_EQ(storage.puts, c.expectedPuts) << c.attempts << c.changeMedium << c.mediumAnswer;
        // Reopening needs both a second attempt and a user who goes on. With {3, 0, 1, 3} that
        // gives 3 opens for 3 puts; with {3, 1, 0, 1} the first open stays the only one.
        EXPECT_EQ(storage.opens, c.attempts > 1 && c.mediumAnswer ? c.expectedPuts : 1);
        EXPECT_EQ(storage.GetWrittenFiles().GetCount(), 0);
        EXPECT_EQ(set.HasErrors(), 1);
        set.CloseLog();

        std::vector<LogLine> lines = Log();
        ASSERT_EQ(lines.size(), 5u);
        KString first;
        first.Format(storagetest::Message(TXT_STORAGE_STORE_FAILED).c_str(), file.c_str(), "Docs_20050101_1200.zip");
        EXPECT_EQ(lines[1], LogLine("ERROR", first.GetText()));
        EXPECT_EQ(lines[2], LogLine("ERROR", storagetest::Message(TXT_STORAGE_STORE_FAILED_HINT)));
        EXPECT_EQ(lines[3], LogLine("ERROR", "> device full"));
        EXPECT_EQ(lines[4], LogLine("ERROR", " "));
    }
}

// The free space is compared with the file's size before anything is put: 999 bytes free for 1000
// refuses the file, 1000 lets it through. An unknown free space or an unreadable size doesn't
// block the store.
TEST_F(StoreFile, FreeSpaceTest)
{
    struct Case {
        int64_t freeSpace;  // -1: not known
        const char* path;   // null: the 1000-byte file
        int stored;
    } cases[] = {
        {999, nullptr, 0},
        {1000, nullptr, 1},  // exactly the size passes
        {-1, nullptr, 1},
        {0, "/nonexistent/file", 1},  // a size that cannot be read skips the test
    };
    for (const Case& c : cases) {
        CScriptedStorage storage(set.m_StorageInfo);
        storage.freeSpace = c.freeSpace;
        KStringArray errors;
        ASSERT_EQ(storage.Open(errors), 1);
        EXPECT_EQ(storage.StoreFile(c.path ? c.path : file.c_str(), "Docs_20050101_1200.zip", nullptr), c.stored)
            << c.freeSpace;
        // A refused file never reaches the put, so the number of puts equals the expected result.
        EXPECT_EQ(storage.puts, c.stored);
    }
    std::vector<LogLine> lines = Log();
    ASSERT_GE(lines.size(), 4u);
    // The refusal in the first case is logged like a failed put: message and hint at 1 and 2, then
    // the reason, here the system's text for a full disk.
    EXPECT_EQ(lines[3], LogLine("ERROR", "> " + std::string(GetErrorText(ENOSPC).GetText())));
}

// StoreFile() opens a closed storage itself. After a failed open it asks for another medium, and
// it tries again as long as the answer is yes.
TEST_F(StoreFile, AClosedStorageIsOpenedFirstWhileTheUserOffersMedia)
{
    int offers = 0;
    // Says yes to the first two questions and no to the third (1 < 3, 2 < 3, 3 < 3). That makes
    // three opens, and the fourth entry of openResults is not reached.
    events.answer = [&offers](int kind, intptr_t) { return kind == STATUS_WRITE_FAILED ? (++offers < 3) : 1; };
    CScriptedStorage storage(set.m_StorageInfo);
    storage.changeMedium = 1;
    storage.openResults = {0, 0, 0, 0};
    EXPECT_EQ(storage.StoreFile(file.c_str(), "Docs_20050101_1200.zip", nullptr), 0);
    EXPECT_EQ(storage.opens, 3);
    EXPECT_EQ(storage.puts, 0);

    CScriptedStorage later(set.m_StorageInfo);
    later.changeMedium = 1;
    later.openResults = {0, 1};
    // The answer function shares this counter. Left at 3, it would refuse the first question and
    // the second open would never happen.
    offers = 0;
    EXPECT_EQ(later.StoreFile(file.c_str(), "Docs_20050101_1200.zip", nullptr), 1);
    EXPECT_EQ(later.opens, 2);
    EXPECT_EQ(later.puts, 1);
}

TEST_F(StoreFile, CatalogsAreCopiedLocallyAndLabelsRecorded)
{
    CScriptedStorage storage(set.m_StorageInfo);
    storage.label = "Disc 7";
    KStringArray errors;
    ASSERT_EQ(storage.Open(errors), 1);
    std::string catalog = ScratchPath("temp.cat");
    testenv::WriteFile(catalog, "catalog bytes");
    // The folder part is dropped in the records: "sub/Docs_20050101_1200.zip" appears as
    // "Docs_20050101_1200.zip" both in labels.dsk and among the written files.
    EXPECT_EQ(storage.StoreFile(file.c_str(), "sub/Docs_20050101_1200.zip", nullptr), 1);
    EXPECT_EQ(storage.StoreFile(catalog.c_str(), "Docs_20050101_1200.zip.cat", nullptr), 1);
    EXPECT_EQ(storage.StoreFile(file.c_str(), "vxinfo.dat", nullptr), 1);
    EXPECT_EQ(storage.StoreFile(file.c_str(), "repair.rep", nullptr), 1);

    // The catalog has its local copy and no label record.
    EXPECT_EQ(testenv::ReadFile(DataDir() + "/Catalogs/Docs/Docs_20050101_1200.zip.cat"), "catalog bytes");
    EXPECT_EQ(testenv::ReadFile(DataDir() + "/Catalogs/Docs/labels.dsk"),
              "Docs_20050101_1200.zip&Disc 7&&&\nvxinfo.dat&Disc 7&&&\nrepair.rep&Disc 7&&&\n");
    // The set store and repair information are not checked among the written files.
    KStringArray names;
    for (CDiskFileInfo* f = storage.GetWrittenFiles().GetFirst(); f; f = storage.GetWrittenFiles().GetNext())
        names.Add(f->m_Name);
    ASSERT_EQ(names.GetSize(), 2);
    EXPECT_STREQ(names[0], "Docs_20050101_1200.zip");
    EXPECT_STREQ(names[1], "Docs_20050101_1200.zip.cat");
}

TEST_F(StoreFile, WrittenFilesMissingFromTheListingAreLogged)
{
    CScriptedStorage storage(set.m_StorageInfo);
    KStringArray errors;
    ASSERT_EQ(storage.Open(errors), 1);
    ASSERT_EQ(storage.StoreFile(file.c_str(), "a.zip", nullptr), 1);
    ASSERT_EQ(storage.StoreFile(file.c_str(), "b.zip", nullptr), 1);
    ASSERT_EQ(storage.StoreFile(file.c_str(), "c.zip", nullptr), 1);
    // b.zip is there with another size, c.zip is missing.
    storage.listing = {{"a.zip", 1000}, {"b.zip", 999}, {"other.zip", 1000}};
    // A file counts as present when both name and size match, so b.zip with 999 bytes is as bad as
    // the missing c.zip. Extra files such as other.zip are ignored. The check also empties the
    // list of written files.
    EXPECT_EQ(storage.CheckWrittenFiles(TXT_STORAGE_FILES_MISSING), 2);
    EXPECT_EQ(storage.GetWrittenFiles().GetCount(), 0);
    std::vector<LogLine> lines = Log();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], LogLine("ERROR", storagetest::Message(TXT_STORAGE_FILES_MISSING)));
    EXPECT_EQ(lines[2], LogLine("ERROR", "> b.zip"));
    EXPECT_EQ(lines[3], LogLine("ERROR", "> c.zip"));
    EXPECT_EQ(events.Count(STATUS_TEXT_ID, TXT_STORAGE_CHECKING_WRITTEN), 1);
}

// The put is still reached, but a poll answered with 0 turns the result into "not stored", and the
// put isn't repeated.
TEST_F(StoreFile, ACancelledRunReportsTheFileAsNotStored)
{
    events.answer = [](int kind, intptr_t) { return kind == STATUS_POLL ? 0 : 1; };
    CScriptedStorage storage(set.m_StorageInfo);
    KStringArray errors;
    ASSERT_EQ(storage.Open(errors), 1);
    EXPECT_EQ(storage.StoreFile(file.c_str(), "a.zip", nullptr), 0);
    EXPECT_EQ(storage.puts, 1);
}

namespace {

int g_networkStarts = 0;
// Counts its calls, and returns 1 to report that the network is up, which lets the store go on.
int StartNetworkForTest()
{
    ++g_networkStarts;
    return 1;
}

}  // namespace

TEST_F(StoreFile, AStorageThatNeedsTheNetworkStartsItOrFails)
{
    // The starter is registered for the whole process, not per storage, so the test clears it at
    // the start and again at the end.
    RegisterStorageNetworkStarter(nullptr);
    CScriptedStorage storage(set.m_StorageInfo);
    storage.needsNetwork = 1;
    KStringArray errors;
    ASSERT_EQ(storage.Open(errors), 1);
    EXPECT_EQ(storage.StoreFile(file.c_str(), "a.zip", nullptr), 0);
    EXPECT_EQ(storage.puts, 0);
    std::vector<LogLine> lines = Log();
    // Without a starter the store stops before the put, with the network message alone and not the
    // usual block for a failed store.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], LogLine("ERROR", storagetest::Message(TXT_STORAGE_NETWORK_FAILED)));

    RegisterStorageNetworkStarter(StartNetworkForTest);
    EXPECT_EQ(storage.StoreFile(file.c_str(), "a.zip", nullptr), 1);
    EXPECT_EQ(g_networkStarts, 1);
    RegisterStorageNetworkStarter(nullptr);
}

// ---- the factory ----

namespace {

// Creator function for the registry. The storage it returns passes to the description that opens
// it, which deletes it later.
CBackupStorage* CreateScriptedStorage(const CBackupStorageInfo& description)
{
    return new CScriptedStorage(description);
}

}  // namespace

class StorageFactory : public testenv::SandboxTest {};

TEST_F(StorageFactory, TypesThatHaveNotJoinedFailWithTheirName)
{
    CDirInfo set;
    set.Desc = "Docs";
    // Settings for all five types are filled in at once, so the loop need only change storageType.
    CBackupStorageInfo& info = set.m_StorageInfo;
    info.cdFileName = "/x/";
    info.TapeDeviceName = "HP DAT 72";
    info.ftp.Host = "h";
    info.ftp.User = "u";
    info.ftp.Password = "p";
    info.eMailTo = "a@b";
    info.SMTPServer = "smtp";
    info.eMailSBTo = "root";
    struct Case {
        int type;
        const char* name;
    } cases[] = {{2, "tape"}, {3, "FTP server"}, {5, "SMTP"}, {6, "system mail"}, {8, "FTP"}};
    for (const Case& c : cases) {
        info.storageType = c.type;
        // Checked first so that the failure below comes from the type not having joined, not from
        // missing settings.
        ASSERT_EQ(info.IsConfigured(), 1);
        EXPECT_EQ(IsBackupStorageTypeAvailable(c.type), 0);
        KStringArray errors;
        EXPECT_EQ(info.OpenStorage(errors), nullptr);
        EXPECT_EQ(info.GetStorage(), nullptr);
        ASSERT_EQ(errors.GetSize(), 1);
        std::string text = errors[0].GetText();
        EXPECT_NE(text.find("storage type " + std::to_string(c.type)), std::string::npos) << text;
        EXPECT_NE(text.find(c.name), std::string::npos) << text;
    }
    // These types don't count as configured whatever the settings hold, so they fail earlier, with
    // a general message that names no type.
    for (int type : {0, 4, 9}) {
        info.storageType = type;
        KStringArray errors;
        EXPECT_EQ(info.OpenStorage(errors), nullptr);
        ASSERT_EQ(errors.GetSize(), 1);
        EXPECT_STREQ(errors[0], "Storage isn't configured to be opened.");
    }
}

TEST_F(StorageFactory, ARegisteredTypeIsCreatedOpenedAndOwned)
{
    // The disk type and type 4 can't be registered from outside: the call returns 0 for them.
    EXPECT_EQ(RegisterBackupStorageType(STORAGE_DISK, CreateScriptedStorage), 0);
    EXPECT_EQ(RegisterBackupStorageType(4, CreateScriptedStorage), 0);
    ASSERT_EQ(RegisterBackupStorageType(STORAGE_FTP, CreateScriptedStorage), 1);
    CDirInfo set;
    set.Desc = "Docs";
    CBackupStorageInfo& info = set.m_StorageInfo;
    info.storageType = STORAGE_FTP;
    info.ftp.Host = "h";
    info.ftp.User = "u";
    info.ftp.Password = "p";
    info.isHardwareCompression = 1;
    KStringArray errors;
    CBackupStorage* storage = info.OpenStorage(errors);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(info.GetStorage(), storage);
    EXPECT_EQ(storage->GetOwnerSet(), &set);
    EXPECT_EQ(storage->storageType, STORAGE_FTP);
    EXPECT_STREQ(storage->ftp.Host, "h");
    // The cast holds because the creator registered above makes nothing but CScriptedStorage. The
    // value shows that the compression flag of the description reaches the new storage.
    EXPECT_EQ(static_cast<CScriptedStorage*>(storage)->hardwareCompression, 1);
    EXPECT_EQ(storage->IsOpen(), 1);
    // Opening again closes and deletes the first storage.
    CBackupStorage* second = info.OpenStorage(errors);
    // From here on the first pointer is dangling and must not be used.
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(info.GetStorage(), second);
    info.CloseStorage();
    EXPECT_EQ(info.GetStorage(), nullptr);
    // Registering a null creator takes the type out again. The registration would otherwise
    // outlast this test.
    RegisterBackupStorageType(STORAGE_FTP, nullptr);
    EXPECT_EQ(IsBackupStorageTypeAvailable(STORAGE_FTP), 0);
}

TEST(FtpRootFolder, KindsAndTheCustomRoot)
{
    // This test has no sandbox, so it points HOME at a temporary folder before it sets a
    // configuration value.
    testenv::TempDir home("home");
    // Copied into a string because the pointer from getenv() may not survive the setenv() below.
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_STREQ(GetFtpRootFolder("/home/u/", 1), "/home/u/vx");
    EXPECT_STREQ(GetFtpRootFolder("/home/u/", 2), "/home/u/vx");
    EXPECT_STREQ(GetFtpRootFolder("/home/u", 3), "/home/u/oraback");
    // Kinds 1 and 2 share the folder "vx", kind 3 has "oraback", and kind 0 gives the root itself.
    // A missing slash after the root is added.
    EXPECT_STREQ(GetFtpRootFolder("/home/u", 0), "/home/u/");
    ASSERT_EQ(CVXConfDatabase::SetValue("CustomRootFTPFolder", "backups/here"), 1);
    // The custom folder goes between the root and the folder of the kind: "/home/u/" +
    // "backups/here" + "/vx".
    EXPECT_STREQ(GetFtpRootFolder("/home/u/", 2), "/home/u/backups/here/vx");
    setenv("HOME", oldHome.c_str(), 1);
}
