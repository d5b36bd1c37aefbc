// The SCSI tape storage on an emulated drive: the tape layout it writes
// (filemarks, headers, padding), what a listing passes over on a hostile or
// foreign tape, fetching files back, files that change while they are put,
// lock names and the worker that erases and labels.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../devices/ScsiEmulation.h"
#include "support/SyscallTrace.h"
#include "backupset/DirInfo.h"
#include "engine/storage/StorageInfo.h"
#include "transfer/storages/BackupStorageASPITape.h"
#include "transfer/storages/TapeStorages.h"

namespace {

const char kUnit[] = "EMULATEDTAPE 0.0.0      1.00";

class TapeStorageTest : public ScsiEmulationTest {
protected:
    void SetUp() override
    {
        ScsiEmulationTest::SetUp();
        SetSimulatedSleep(false);  // the tape worker is waited for by polling
        RegisterTapeStorages();
        WriteUnits("0 0 0 tape\n");
        m_set.Desc = "office";
        m_set.m_StorageInfo.SetOwnerSet(&m_set);
        m_set.m_StorageInfo.storageType = STORAGE_TAPE;
        m_set.m_StorageInfo.TapeDeviceName = kUnit;
    }
    void TearDown() override
    {
        m_set.m_StorageInfo.CloseStorage();
        ScsiEmulationTest::TearDown();
    }

    CBaseBackupStorageTape* Open()
    {
        KStringArray errors;
        CBackupStorage* storage = m_set.m_StorageInfo.OpenStorage(errors);
        EXPECT_NE(storage, nullptr) << (errors.GetSize() ? errors[0].GetText() : "");
        return dynamic_cast<CBaseBackupStorageTape*>(storage);
    }

    std::string Local(const std::string& name, const std::string& data)
    {
        std::string path = ScratchPath(name);
        testenv::WriteFile(path, data);
        return path;
    }

    // The emulated tape's filemark positions and block count.
    std::string TapeState() { return testenv::ReadFile(Folder() + "/0.0.0.tape"); }

    struct Listed {
        std::string name;
        uint64_t size;
    };
    std::vector<Listed> List(CBaseBackupStorageTape* tape)
    {
        std::vector<Listed> out;
        EXPECT_EQ(tape->FindFirst(1), 1);
        CDiskFileInfo info;
        while (tape->FindNext(info, nullptr, nullptr))
            out.push_back({info.m_Name.GetText(), (uint64_t)info.m_Stat.st_size});
        return out;
    }

    // Puts one file on the tape and fetches it back into back: the fetch's
    // result, -1 when the put or the listing failed.
    int PutAndFetch(const std::string& back, KStringArray& errors)
    {
        CBaseBackupStorageTape* tape = Open();
        if (!tape || tape->PutFile(Local("s", testenv::RandomBytes(5000, 3)).c_str(), "b.zip.z000", nullptr,
                                   errors) != 1)
            return -1;
        CDiskFileInfo info;
        if (tape->FindFirst(1) != 1 || tape->FindNext(info, nullptr, nullptr) != 1)
            return -1;
        return tape->GetFoundFile(back.c_str(), errors);
    }

    CDirInfo m_set;
};

TEST_F(TapeStorageTest, LayoutOfStoredFilesAndFetchingThemBack)
{
    CBaseBackupStorageTape* tape = Open();
    ASSERT_NE(tape, nullptr);
    EXPECT_EQ(tape->IsSequential(), 1);
    uint64_t free = 1;
    EXPECT_EQ(tape->GetFreeSpace(&free), 0);
    EXPECT_EQ(tape->GetHardwareCompression(), 0);
    const std::string empty, small = testenv::RandomBytes(1000, 1), exact = testenv::RandomBytes(102400, 2);
    KStringArray errors;
    ASSERT_EQ(tape->PutFile(Local("e", empty).c_str(), "/x/a.zip.z000", nullptr, errors), 1);
    ASSERT_EQ(tape->PutFile(Local("s", small).c_str(), "b.zip.z000", nullptr, errors), 1);
    ASSERT_EQ(tape->PutFile(Local("x", exact).c_str(), "c.zip.z000.cat", nullptr, errors), 1);
    // A filemark before the first header only; the 1000 bytes take two
    // blocks, the 102400 bytes 200, each behind a 3-block header.
    EXPECT_NE(TapeState().find("blocks 211\nfilemarks 4 0 4 10 214"), std::string::npos) << TapeState();

    std::vector<Listed> listed = List(tape);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "a.zip.z000");
    EXPECT_EQ(listed[0].size, 0u);
    EXPECT_EQ(listed[1].size, 1000u);
    EXPECT_EQ(listed[2].name, "c.zip.z000.cat");

    EXPECT_EQ(tape->FindFirst(1), 1);
    CDiskFileInfo info;
    const std::string* contents[] = {&empty, &small, &exact};
    for (const std::string* expected : contents) {
        ASSERT_EQ(tape->FindNext(info, nullptr, nullptr), 1);
        std::string back = ScratchPath("back");
        ASSERT_EQ(tape->GetFoundFile(back.c_str(), errors), 1);
        EXPECT_EQ(testenv::ReadFile(back), *expected) << info.m_Name.GetText();
    }
    EXPECT_EQ(tape->FindNext(info, nullptr, nullptr), 0);
}

// A fetched file whose close fails (how a file system reports written data
// as lost) is a failed fetch, with the system's reason. The child case runs
// under strace, every close() of its fetched file failing with EIO.
TEST_F(TapeStorageTest, FetchWithFailingClose)
{
    const char* folder = testenv::TracedChildFolder();
    if (!folder)
        GTEST_SKIP() << "runs only as the child of AFetchWhoseCloseFailsIsAFailure";
    KStringArray errors;
    EXPECT_EQ(PutAndFetch(std::string(folder) + "/back", errors), 0);
    ASSERT_GT(errors.GetSize(), 0);
    EXPECT_STREQ(errors[errors.GetSize() - 1], GetErrorText(EIO));
}

TEST_F(TapeStorageTest, AFetchWhoseCloseFailsIsAFailure)
{
    if (testenv::TracedChildFolder())
        GTEST_SKIP();
    KStringArray errors;
    ASSERT_EQ(PutAndFetch(ScratchPath("back"), errors), 1);
    EXPECT_EQ(testenv::ReadFile(ScratchPath("back")), testenv::RandomBytes(5000, 3));
    m_set.m_StorageInfo.CloseStorage();
    std::string folder = ScratchPath("child");
    testenv::Run("mkdir -p " + testenv::Quote(folder));
    EXPECT_EQ(0, testenv::RunTestCaseWithFailingClose("TapeStorageTest.FetchWithFailingClose", folder,
                                                      {folder + "/back"}));
}

TEST_F(TapeStorageTest, RefusedPutsWriteNothing)
{
    CBaseBackupStorageTape* tape = Open();
    ASSERT_NE(tape, nullptr);
    std::string file = Local("f", "data");
    struct Case {
        std::string setName;
        std::string local;
        const char* error;
    } cases[] = {
        {std::string(480, 'n'), file, "Invalid Backup Set description."},
        {"", file, "Invalid Backup Set description."},
        {"office", ScratchPath("missing"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        m_set.Desc = c.setName.c_str();
        KStringArray errors;
        EXPECT_EQ(tape->PutFile(c.local.c_str(), "n.zip", nullptr, errors), 0);
        ASSERT_EQ(errors.GetSize(), 1);
        EXPECT_STREQ(errors[0].GetText(), c.error);
    }
    EXPECT_NE(TapeState().find("blocks 0\nfilemarks 0"), std::string::npos) << TapeState();
    m_set.Desc = std::string(479, 'n').c_str();
    KStringArray errors;
    EXPECT_EQ(tape->PutFile(file.c_str(), "n.zip", nullptr, errors), 1);
}

// A file whose size changes between fstat and the end of the copy fails
// the put; the tape file is still closed with a filemark.
TEST_F(TapeStorageTest, FileThatGrowsWhilePutFails)
{
    CBaseBackupStorageTape* tape = Open();
    ASSERT_NE(tape, nullptr);
    KStringArray errors;
    // /proc files report a size of 0 and then have text to read.
    EXPECT_EQ(tape->PutFile("/proc/self/status", "status.zip", nullptr, errors), 0);
    ASSERT_GE(errors.GetSize(), 1);
    EXPECT_NE(strstr(errors[0].GetText(), "grew"), nullptr);
    EXPECT_NE(TapeState().find("filemarks 2 0 4"), std::string::npos) << TapeState();
    // The next put starts without an extra filemark.
    errors.RemoveAll();
    EXPECT_EQ(tape->PutFile(Local("ok", "fine").c_str(), "ok.zip", nullptr, errors), 1);
    EXPECT_NE(TapeState().find("filemarks 3 0 4 9"), std::string::npos) << TapeState();
}

// Files of other sets, files without a header, names that are no file
// names and a header cut short are passed over or refused.
TEST_F(TapeStorageTest, ListingPassesOverForeignAndHostileFiles)
{
    CBaseBackupStorageTape* tape = Open();
    ASSERT_NE(tape, nullptr);
    KStringArray errors;
    std::string file = Local("f", "our data");
    ASSERT_EQ(tape->PutFile(file.c_str(), "ours.zip", nullptr, errors), 1);
    m_set.Desc = "someone else";
    ASSERT_EQ(tape->PutFile(file.c_str(), "theirs.zip", nullptr, errors), 1);
    m_set.Desc = "office";
    // Hand-made tape files: no header; a header naming "../evil"; a header
    // whose data ends long before its size.
    unsigned char block[kTapeHeaderSize];
    memset(block, 'Q', sizeof block);
    ASSERT_EQ(tape->MoveToEnd(), 0);
    ASSERT_EQ(tape->WriteData(block, 512), 1);
    ASSERT_EQ(tape->WriteFilemark(), 0);
    TapeFileHeader header;
    header.setName = "office";
    header.fileName = "x";
    header.size = 4;
    ASSERT_TRUE(BuildTapeFileHeader(block, header));
    strcpy((char*)block + kTapeHeaderNameOffset, "../evil");
    ASSERT_EQ(tape->WriteData(block, kTapeHeaderSize), 1);
    ASSERT_EQ(tape->WriteFilemark(), 0);
    header.fileName = "short.zip";
    header.size = 5000;
    ASSERT_TRUE(BuildTapeFileHeader(block, header));
    ASSERT_EQ(tape->WriteData(block, kTapeHeaderSize), 1);
    unsigned char data[1024];
    memset(data, 'd', sizeof data);
    ASSERT_EQ(tape->WriteData(data, 1024), 1);
    ASSERT_EQ(tape->WriteFilemark(), 0);

    std::vector<Listed> listed = List(tape);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "ours.zip");
    EXPECT_EQ(listed[1].name, "short.zip");
    EXPECT_EQ(listed[1].size, 5000u);
    EXPECT_EQ(tape->FindFirst(1), 1);
    CDiskFileInfo info;
    ASSERT_EQ(tape->FindNext(info, nullptr, nullptr), 1);
    ASSERT_EQ(tape->FindNext(info, nullptr, nullptr), 1);
    std::string back = ScratchPath("short");
    errors.RemoveAll();
    EXPECT_EQ(tape->GetFoundFile(back.c_str(), errors), 0);
    ASSERT_EQ(errors.GetSize(), 1);
    EXPECT_STREQ(errors[0].GetText(), "No such file or directory");
    EXPECT_EQ(testenv::ReadFile(back).size(), 1024u);

    m_set.Desc = "";  // no set name: every set's files
    listed = List(tape);
    EXPECT_EQ(listed.size(), 3u);
}

TEST_F(TapeStorageTest, LockNamesAndTheEraseAndLabelWorker)
{
    CBackupStorageASPITape plain(m_set.m_StorageInfo);
    EXPECT_STREQ(plain.GetLockName().GetText(), (std::string("TapeLock__") + kUnit).c_str());
    CBackupStorageInfo unlocked = m_set.m_StorageInfo;
    unlocked.TapeDevicePort = (int)4012070418u;
    CBackupStorageASPITape server(unlocked);
    EXPECT_TRUE(server.GetLockName().IsEmpty());

    m_set.m_StorageInfo.TapeDeviceEraseBeforeBackup = 1;
    CBaseBackupStorageTape* tape = Open();
    ASSERT_NE(tape, nullptr);
    KStringArray errors;
    ASSERT_EQ(tape->PutFile(Local("old", "old").c_str(), "old.zip", nullptr, errors), 1);
    ASSERT_EQ(tape->BeginSession(errors), 1);
    ASSERT_EQ(tape->PutFile(Local("new", "new").c_str(), "new.zip", nullptr, errors), 1);
    KString label;
    EXPECT_EQ(tape->GetMediaLabel(label), 1);
    EXPECT_STREQ(label.GetText(), "office");
    std::vector<Listed> listed = List(tape);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "new.zip");
}

TEST_F(TapeStorageTest, UnitsThatAreNoTapesDoNotOpen)
{
    KStringArray errors;
    m_set.m_StorageInfo.TapeDeviceName = "EMULATEDTAPE 0.0.0";  // not the whole name
    EXPECT_EQ(m_set.m_StorageInfo.OpenStorage(errors), nullptr);
    ASSERT_GE(errors.GetSize(), 1);
    EXPECT_STREQ(errors[errors.GetSize() - 1].GetText(), "No such file or directory");
    SetSimulatedSleep(true);  // no worker here: the retries need not take real time
    ArmFaults("0.0.0", "nomedium\n");
    m_set.m_StorageInfo.TapeDeviceName = kUnit;
    errors.RemoveAll();
    EXPECT_EQ(m_set.m_StorageInfo.OpenStorage(errors), nullptr);
    EXPECT_GE(errors.GetSize(), 1);
}

}  // namespace
