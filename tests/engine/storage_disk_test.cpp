// The disk folder storage: files stored, listed, fetched and deleted; its
// queries; catalog updates from it; disc destinations.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "backupset/DirInfo.h"
#include "backupset/SmallDatabases.h"
#include "engine/RunLeftovers.h"
#include "engine/CatalogFile.h"
#include "engine/QueuedRunName.h"
#include "engine/SendQueue.h"
#include "engine/storage/StorageDisk.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "StorageTestSupport.h"

using storagetest::CEventRecorder;
using storagetest::LogLine;

namespace {

// Runs work on a thread of its own that the modes of files and folders bind
// as they bind any user: under root, that thread alone gives up the
// capabilities that pass over them (the raw call changes the calling
// thread only).
void RunBoundByFileModes(const std::function<void()>& work)
{
    std::thread worker([&] {
        if (geteuid() == 0) {
            __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[2] = {};
            ASSERT_EQ(0, syscall(SYS_capget, &header, caps));
            caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            ASSERT_EQ(0, syscall(SYS_capset, &header, caps));
        }
        work();
    });
    worker.join();
}

}  // namespace

class DiskStorage : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        set.Desc = "Mein Satz ü";
        set.ArxFileName = set.GetLocalArchivePath();
        set.m_StorageInfo.storageType = STORAGE_DISK;
        // The part after the last '/' is not used: files go to dest/.
        set.m_StorageInfo.cdFileName = ScratchPath("dest/set1").c_str();
        events.Attach(set);
        // The folder is there, as a plugged-in disk is: a run never makes it.
        MakePath(Dest().c_str());
    }
    std::string Dest() const { return ScratchPath("dest/"); }

    CDirInfo set;
    CEventRecorder events;
};

TEST_F(DiskStorage, FilesRoundTripThroughTheFolder)
{
    struct File {
        std::string name;
        std::string data;
    } files[] = {
        {"Mein Satz ü_20050101_1200.zip", ""},
        {"Mein Satz ü_20050101_1200.zip.cat", "1"},
        {"Mein Satz ü_20050102_0800.zip.z001", testenv::RandomBytes(5 * 1024 * 1024 + 17, 7)},
        {"Mein Satz ü_20050103_0915.zip.z000.cat", testenv::RandomBytes(70000, 8)},
    };
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr) << (errors.GetSize() ? errors[0].GetText() : "");
    EXPECT_EQ(storage->GetLockName(), KString());
    EXPECT_EQ(storage->GetPartSize(), 10000000u);
    EXPECT_FALSE(testenv::Exists(Dest() + "dskwrite.tmp"));
    for (const File& f : files) {
        std::string local = ScratchPath("local");
        testenv::WriteFile(local, f.data);
        EXPECT_EQ(storage->StoreFile(local.c_str(), ("queue/" + f.name).c_str(), nullptr), 1) << f.name;
        EXPECT_EQ(testenv::ReadFile(Dest() + f.name), f.data) << f.name;
    }
    // Files of other sets (one whose name begins with this one's too), names
    // this set never writes, and folders are not listed.
    testenv::WriteFile(Dest() + "Other_20050101_1200.zip", "x");
    testenv::WriteFile(Dest() + "Mein Satz ü-kein-Punkt", "x");
    testenv::WriteFile(Dest() + "Mein Satz ü2_20050101_1200.zip", "x");
    testenv::WriteFile(Dest() + "Mein Satz ü_2005 mit Leerzeichen ä.zip", "x");
    ASSERT_EQ(MakePath((Dest() + "Mein Satz ü_folder.d").c_str()), 1);

    // Listing, fetching and deleting.
    ASSERT_EQ(storage->FindFirst(1), 1);
    CDiskFileInfo entry;
    std::map<std::string, uint64_t> listed;
    int deleted = 0;
    while (storage->FindNext(entry, nullptr, nullptr)) {
        listed[entry.m_Name.GetText()] = (uint64_t)entry.m_Stat.st_size;
        std::string fetched = ScratchPath("fetched");
        EXPECT_EQ(storage->GetFoundFile(fetched.c_str(), errors), 1);
        EXPECT_EQ(testenv::ReadFile(fetched), testenv::ReadFile(Dest() + entry.m_Name.GetText()));
        if (std::string(entry.m_Name.GetText()).find(".z001") != std::string::npos) {
            EXPECT_EQ(storage->DeleteFoundFile(), 1);
            ++deleted;
        }
    }
    EXPECT_EQ(deleted, 1);
    ASSERT_EQ(listed.size(), 4u);
    for (const File& f : files)
        EXPECT_EQ(listed[f.name], f.data.size()) << f.name;
    EXPECT_FALSE(testenv::Exists(Dest() + files[2].name));

    // The last listing is walked again without refresh; the deleted file is
    // passed over.
    ASSERT_EQ(storage->FindFirst(0), 1);
    int count = 0;
    while (storage->FindNext(entry, nullptr, nullptr))
        ++count;
    EXPECT_EQ(count, 3);

    // Nothing before the first FindNext can be fetched or deleted.
    ASSERT_EQ(storage->FindFirst(1), 1);
    EXPECT_EQ(storage->GetFoundFile(ScratchPath("none").c_str(), errors), 0);
    EXPECT_EQ(storage->DeleteFoundFile(), 0);
    set.m_StorageInfo.CloseStorage();
}

TEST_F(DiskStorage, FreeSpaceIsThatOfTheFolder)
{
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr);
    // Other processes (parallel tests writing large files) move the free
    // space between our reading and df's, so the two readings are taken side
    // by side a few times and one close pair is enough.
    uint64_t free = 0, df = 0, diff = UINT64_MAX;
    for (int attempt = 0; attempt < 5 && diff >= 64u * 1024 * 1024; ++attempt) {
        ASSERT_EQ(storage->GetFreeSpace(&free), 1);
        std::string out;
        ASSERT_EQ(testenv::Run("df -B1 --output=avail " + testenv::Quote(Dest()) + " | tail -1", &out), 0);
        df = std::stoull(out);
        diff = free > df ? free - df : df - free;
    }
    EXPECT_LT(diff, 64u * 1024 * 1024) << free << " " << df;
    set.m_StorageInfo.CloseStorage();
}

TEST_F(DiskStorage, OpeningFailsWithATextForTheUser)
{
    auto Missing = [](const std::string& folder) {
        return std::string(KString().Format(storagetest::Message(TXT_STORAGE_FOLDER_MISSING).c_str(), folder.c_str()));
    };
    struct Case {
        std::string destination;
        std::string error;
        std::string reason;  // the system's text for the second line, if any
    } cases[] = {
        {"set1", storagetest::Message(TXT_FOLDER_NOT_CONFIGURED), ""},
        // A file where the folder should be.
        {ScratchPath("afile/set1"), Missing(ScratchPath("afile/")),
         GetErrorText(ENOTDIR).GetText()},
        // A disk that is not plugged in: the folder is not made.
        {ScratchPath("unplugged/disk/set1"),
         Missing(ScratchPath("unplugged/disk/")),
         GetErrorText(ENOENT).GetText()},
    };
    testenv::WriteFile(ScratchPath("afile"), "x");
    // The user is asked for the medium and gives up.
    int asked = 0;
    events.answer = [&](int kind, intptr_t) { return kind == STATUS_WRITE_FAILED ? (++asked, 0) : 1; };
    for (const Case& c : cases) {
        CBackupStorageDisk storage(set.m_StorageInfo);
        storage.cdFileName = c.destination.c_str();
        KStringArray errors;
        EXPECT_EQ(storage.Open(errors), 0);
        EXPECT_EQ(storage.IsOpen(), 0);
        ASSERT_EQ(errors.GetSize(), c.reason.empty() ? 1 : 2);
        EXPECT_EQ(std::string(errors[0].GetText()), c.error);
        if (!c.reason.empty()) {
            EXPECT_EQ(std::string(errors[1].GetText()), c.reason);
        }
    }
    EXPECT_EQ(2, asked);
    EXPECT_FALSE(testenv::Exists(ScratchPath("unplugged")));

    // The user plugs the disk in and answers to try again: the storage opens.
    asked = 0;
    events.answer = [&](int kind, intptr_t) {
        if (kind == STATUS_WRITE_FAILED && ++asked == 1)
            MakePath(ScratchPath("plugged/disk").c_str());
        return 1;
    };
    CBackupStorageDisk storage(set.m_StorageInfo);
    storage.cdFileName = ScratchPath("plugged/disk/set1").c_str();
    KStringArray errors;
    EXPECT_EQ(storage.Open(errors), 1);
    EXPECT_EQ(1, asked);
    storage.Close();
}

TEST_F(DiskStorage, AWriteTestLeavesAnExistingFileAndRemovesItsOwn)
{
    ASSERT_EQ(MakePath(Dest().c_str()), 1);
    CBackupStorageDisk storage(set.m_StorageInfo);
    KStringArray errors;
    EXPECT_EQ(storage.CheckWritable(errors), 0);
    EXPECT_FALSE(testenv::Exists(Dest() + "dskwrite.tmp"));
    testenv::WriteFile(Dest() + "dskwrite.tmp", "mine");
    EXPECT_EQ(storage.CheckWritable(errors), 0);
    EXPECT_EQ(testenv::ReadFile(Dest() + "dskwrite.tmp"), "mine");
}

TEST_F(DiskStorage, AFailedStoreKeepsThePreviousCopy)
{
    // Files such as "vxinfo.dat" are stored under the same name every run. A
    // copy that fails half-way (here: the source is a folder, whose read
    // fails after the target was opened) leaves the stored copy as it was,
    // and no temporary file behind.
    ASSERT_EQ(MakePath(Dest().c_str()), 1);
    testenv::WriteFile(Dest() + "vxinfo.dat", "previous");
    CBackupStorageDisk storage(set.m_StorageInfo);
    KStringArray errors;
    std::string folder = ScratchPath("not a file");
    ASSERT_EQ(MakePath(folder.c_str()), 1);
    EXPECT_EQ(storage.PutFile(folder.c_str(), "vxinfo.dat", nullptr, errors), 0);
    EXPECT_GT(errors.GetSize(), 0);
    EXPECT_EQ(testenv::ReadFile(Dest() + "vxinfo.dat"), "previous");

    std::string local = ScratchPath("local");
    testenv::WriteFile(local, "next");
    errors.RemoveAll();
    EXPECT_EQ(storage.PutFile(local.c_str(), "queue/vxinfo.dat", nullptr, errors), 1);
    EXPECT_EQ(testenv::ReadFile(Dest() + "vxinfo.dat"), "next");
    std::string out;
    testenv::Run("ls -A " + testenv::Quote(Dest()), &out);
    EXPECT_EQ(out, "vxinfo.dat\n");
}

// A volume name the folder holds already is refused, and the refusal says
// whose it is only as far as the catalog beside it, read whole, shows: the
// words "another user's or computer's" stand for another set identity alone.
TEST_F(DiskStorage, ATakenNameIsRefusedNamingWhatItsCatalogShows)
{
    const std::string volume = "Mein Satz ü_20271031_0230.zip.z000";
    const std::string mine = set.GetSetIdentity(1).GetText();
    const std::string theirs = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(32u, mine.size());
    struct Case {
        const char* label;
        std::string identity;  // of the catalog beside the volume; "-" none there
        bool damaged;
        int text;
    } cases[] = {
        {"another set identity", theirs, false, TXT_STORAGE_NAME_TAKEN_OTHER_SET},
        {"this set's run", mine, false, TXT_STORAGE_NAME_TAKEN_OWN_RUN},
        {"no identity recorded", "", false, TXT_STORAGE_NAME_TAKEN},
        {"no catalog", "-", false, TXT_STORAGE_NAME_TAKEN},
        {"another identity, damaged", theirs, true, TXT_STORAGE_NAME_TAKEN},
    };
    const std::string local = ScratchPath("new volume");
    testenv::WriteFile(local, "the bytes of this run");
    CBackupStorageDisk storage(set.m_StorageInfo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testenv::Run("rm -f " + testenv::Quote(Dest()) + "*");
        testenv::WriteFile(Dest() + volume, "the bytes of an earlier run");
        if (c.identity != "-") {
            const std::string catalog = Dest() + volume + ".cat", text = ScratchPath("catalog text");
            FILE* file = CreateCatalogFile(text.c_str(), c.identity.c_str(), volume.c_str());
            ASSERT_NE(nullptr, file);
            std::fputs("1&5&0&33188&/first\n", file);
            ASSERT_EQ(1, FinishCatalogFile(file, text.c_str(), catalog.c_str()));
            if (c.damaged) {
                std::string bytes = testenv::ReadFile(catalog);
                bytes[bytes.size() / 2] ^= 0x20;
                testenv::WriteFile(catalog, bytes);
            }
        }
        KStringArray errors;
        EXPECT_EQ(0, storage.PutFile(local.c_str(), volume.c_str(), nullptr, errors));
        ASSERT_EQ(1, errors.GetSize());
        KString expected;
        expected.Format(storagetest::Message(c.text).c_str(), volume.c_str(), Dest().c_str());
        EXPECT_EQ(std::string(expected.GetText()), std::string(errors[0].GetText()));
        EXPECT_EQ("the bytes of an earlier run", testenv::ReadFile(Dest() + volume));
    }
}

// A copy into the folder is made under a name of the set and locked until
// it is in place: the set's next run removes such a copy when no process
// holds it (a run that was killed), never one being written, nor the
// copies of another set or of a set of the same name elsewhere.
TEST_F(DiskStorage, CopiesInProgressAreTheSetsAndOnlyDeadOnesAreRemoved)
{
    const std::string tag = std::string(set.GetSetIdentity(1).GetText()).substr(0, 8);
    ASSERT_EQ(8u, tag.size());
    const std::string prefix = "Mein Satz ü." + tag + ".";
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr);

    // Looked at while the copy goes on (from the storage's progress).
    std::string seen;
    int locked = -1;
    bool keptMeanwhile = false;
    events.answer = [&](int, intptr_t) {
        if (!seen.empty())
            return 1;
        std::string found;
        testenv::Run("cd " + testenv::Quote(Dest()) + " && ls -1 -- *.dvtmp 2>/dev/null", &found);
        if (!found.empty()) {
            seen = found.substr(0, found.find('\n'));
            int fd = open((Dest() + seen).c_str(), O_RDONLY | O_CLOEXEC);
            locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (fd >= 0)
                close(fd);
            RemoveRunLeftovers(set);
            keptMeanwhile = testenv::Exists(Dest() + seen);
        }
        return 1;
    };
    std::string local = ScratchPath("local");
    testenv::WriteFile(local, testenv::RandomBytes(6 << 20, 3));
    const std::string name = "Mein Satz ü_20050102_0800.zip.z001";
    ASSERT_EQ(storage->StoreFile(local.c_str(), name.c_str(), nullptr), 1);
    events.answer = nullptr;
    ASSERT_EQ(prefix.size() + 12, seen.size()) << seen;
    EXPECT_EQ(prefix, seen.substr(0, prefix.size()));
    EXPECT_EQ(".dvtmp", seen.substr(seen.size() - 6));
    EXPECT_EQ(1, locked);
    EXPECT_TRUE(keptMeanwhile);
    EXPECT_EQ(testenv::ReadFile(local), testenv::ReadFile(Dest() + name));

    // Copies that no process holds any more.
    struct Leftover {
        std::string name;
        bool removed;
    } leftovers[] = {
        {prefix + "Xy12Ab.dvtmp", true},
        {prefix + "000000.dvtmp", true},
        {"Mein Satz ü." + std::string(8, 'f') + ".Xy12Ab.dvtmp", false},  // the same name, another identity
        {"Mein Satz ü2." + tag + ".Xy12Ab.dvtmp", false},               // a set whose name begins alike
        {"Satz ü." + tag + ".Xy12Ab.dvtmp", false},
        {prefix + "Xy12Abc.dvtmp", false},
        {prefix + "Xy12Ab.tmp", false},
        {"dv_store_Xy12Ab", false},  // an older version's copy of no file of this set
    };
    for (const Leftover& l : leftovers)
        testenv::WriteFile(Dest() + l.name, testenv::RandomBytes(8192, 5));
    // (The count also holds the temporary folders of dead processes found
    // meanwhile, which need not be this test's.)
    EXPECT_GE(RemoveRunLeftovers(set), 2);
    for (const Leftover& l : leftovers)
        EXPECT_EQ(!l.removed, testenv::Exists(Dest() + l.name)) << l.name;
    EXPECT_TRUE(testenv::Exists(Dest() + name));
    set.m_StorageInfo.CloseStorage();
}

TEST_F(DiskStorage, EndingASessionChecksTheFilesWrittenInIt)
{
    set.OpenLog("run");
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr);
    std::string local = ScratchPath("local");
    testenv::WriteFile(local, "archive");
    ASSERT_EQ(storage->StoreFile(local.c_str(), "Mein Satz ü_20050101_1200.zip", nullptr), 1);
    ASSERT_EQ(storage->StoreFile(local.c_str(), "Mein Satz ü_20050101_1300.zip", nullptr), 1);
    ASSERT_EQ(storage->StoreFile(local.c_str(), "vxinfo.dat", nullptr), 1);
    RemoveFile((Dest() + "Mein Satz ü_20050101_1300.zip").c_str());
    EXPECT_EQ(storage->EndSession(), 0);
    set.CloseLog();
    std::vector<LogLine> lines = storagetest::ReadLog(set.GetLogFilePath().GetText());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], LogLine("ERROR", storagetest::Message(TXT_STORAGE_FILES_MISSING)));
    EXPECT_EQ(lines[2], LogLine("ERROR", "> Mein Satz ü_20050101_1300.zip"));
    set.m_StorageInfo.CloseStorage();
}

TEST_F(DiskStorage, CatalogUpdateFetchesTheStoragesCatalogs)
{
    ASSERT_EQ(MakePath(Dest().c_str()), 1);
    const char* catalogs[] = {"Mein Satz ü_20050101_1200.zip.z000.cat", "Mein Satz ü_20050102_1200.zip.z000.cat"};
    // Catalogs that read whole: a fetched copy that does not never replaces
    // the one here.
    for (int i = 0; i < 2; ++i) {
        KStringArray lines;
        lines.Add(i == 0 ? "1&5&0&33188&/first" : "2&6&0&33188&/second");
        ASSERT_EQ(1, SaveCatalogFile(lines, (Dest() + catalogs[i]).c_str()));
    }
    const std::string first = testenv::ReadFile(Dest() + catalogs[0]);
    const std::string second = testenv::ReadFile(Dest() + catalogs[1]);
    std::string changed = second;
    changed.back() ^= 1;
    testenv::WriteFile(Dest() + "Mein Satz ü_20050101_1200.zip", "archive");
    testenv::WriteFile(Dest() + "Mein Satz ü_20050102_1200.zip.z000", "volume");
    // A catalog whose archive the storage does not hold is not fetched.
    testenv::WriteFile(Dest() + "Mein Satz ü_20050103_1200.zip.z000.cat", "orphan");
    std::string local = DataDir() + "/Catalogs/Mein Satz ü/";
    testenv::Run("mkdir -p " + testenv::Quote(local));
    testenv::WriteFile(local + catalogs[1], changed);  // same size: left alone when only changed ones are fetched
    // No job holds the set: the update registers its own run.
    set.m_pStatusCallback = nullptr;
    set.m_pUserData = nullptr;

    EXPECT_EQ(set.UpdateCatalogsFromStorage(1, &events, CEventRecorder::Callback), 0);
    EXPECT_EQ(testenv::ReadFile(local + catalogs[0]), first);
    EXPECT_EQ(testenv::ReadFile(local + catalogs[1]), changed);
    EXPECT_FALSE(testenv::Exists(local + "Mein Satz ü_20050101_1200.zip"));
    EXPECT_EQ(events.Count(STATUS_TEXT_ID, TXT_BACKUP_STATUS_LOADING_CATALOGS), 1);
    EXPECT_EQ(events.CountKind(STATUS_CATALOG_FETCH), 1);
    // The run was registered for the update and ended with it; the storage is closed.
    EXPECT_EQ(set.HoldsRun(), 0);
    EXPECT_EQ(set.m_StorageInfo.GetStorage(), nullptr);

    EXPECT_EQ(set.UpdateCatalogsFromStorage(0, &events, CEventRecorder::Callback), 0);
    EXPECT_EQ(testenv::ReadFile(local + catalogs[1]), second);
    EXPECT_FALSE(testenv::Exists(local + "Mein Satz ü_20050103_1200.zip.z000.cat"));

    // A storage that cannot be opened.
    set.m_StorageInfo.cdFileName = "no-folder";
    EXPECT_EQ(set.UpdateCatalogsFromStorage(0, &events, CEventRecorder::Callback), TXT_STORAGE_OPEN_FAILED);
}

TEST_F(DiskStorage, CatalogUpdateOfABusySetIsRefused)
{
    set.m_pStatusCallback = nullptr;
    set.m_pUserData = nullptr;
    // Another job runs the set on a thread of its own.
    CDirInfo other;
    other.Desc = set.Desc;
    CEventRecorder otherEvents;
    std::mutex lock;
    std::condition_variable changed;
    int stage = 0;
    std::thread job([&] {
        int begun = other.BeginRun(&otherEvents, CEventRecorder::Callback, nullptr);
        std::unique_lock<std::mutex> guard(lock);
        stage = begun == 1 ? 1 : -1;
        changed.notify_all();
        changed.wait(guard, [&] { return stage == 2; });
        other.EndRun();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return stage != 0; });
    }
    ASSERT_EQ(stage, 1);
    EXPECT_EQ(set.UpdateCatalogsFromStorage(0, &events, CEventRecorder::Callback), TXT_SET_BUSY);
    {
        std::lock_guard<std::mutex> guard(lock);
        stage = 2;
    }
    changed.notify_all();
    job.join();
}

// ---- disc destinations ----

namespace {

// A recorder with one unit and an empty disc that takes archives.
class CTestRecorder : public CDiscRecorderLink {
public:
    int ScanUnits() override { return 1; }
    int SelectUnitByName(const char* name) override
    {
        if (strcmp(name, "ACME CD/RW 1.0") != 0)
            return 0;
        m_selected = 1;
        return 1;
    }
    KString GetCurrentUnitName() override { return m_selected ? KString("ACME CD/RW 1.0") : KString(); }
    int IsRecorder() override { return 1; }
    int LoadAndLock() override { return 1; }
    void SetDiscTexts(const char*, const char*, const char* tag, const char*) override { m_tag = tag; }
    int PrepareDisc() override { return 1; }
    int IsDiscUsable() override { return 1; }
    KString GetDiscLabel() override { return KString("Backup Disk 1"); }
    int AppendFile(const char* localPath, const char* name, KStringArray*, CopyProgressProc progress,
                   CBackupStorage* storage) override
    {
        m_files.push_back({name, (uint64_t)GetFileSize64(localPath)});
        progress(storage, localPath, name, 1, 1);
        return 1;
    }
    int ReadFileList(int) override
    {
        m_next = 0;
        return 1;
    }
    int GetNextFile(CDiskFileInfo& out) override
    {
        if (m_next >= m_files.size())
            return 0;
        out.Clear();
        out.m_Name = m_files[m_next].first.c_str();
        out.m_Stat.st_size = (off_t)m_files[m_next].second;
        ++m_next;
        return 1;
    }
    int ReadCurrentFile(const char*, KStringArray*) override { return 0; }
    int Close() override { return 1; }

    static std::vector<std::pair<std::string, uint64_t>> m_files;
    std::string m_tag;

private:
    int m_selected = 0;
    size_t m_next = 0;
};
std::vector<std::pair<std::string, uint64_t>> CTestRecorder::m_files;

CDiscRecorderLink* CreateTestRecorder()
{
    return new CTestRecorder;
}

}  // namespace

TEST_F(DiskStorage, DiscDestinationsNeedTheRecorderToHaveJoined)
{
    set.m_StorageInfo.cdFileName = "CD:ACME CD/RW 1.0/";
    RegisterDiscRecorderFactory(nullptr);
    KStringArray errors;
    EXPECT_EQ(set.m_StorageInfo.OpenStorage(errors), nullptr);
    ASSERT_EQ(errors.GetSize(), 1);
    std::string text = errors[0].GetText();
    EXPECT_NE(text.find("storage type 1"), std::string::npos) << text;
    EXPECT_NE(text.find("CD:ACME CD/RW 1.0/"), std::string::npos) << text;
    // Nothing was made in a folder named after the destination.
    EXPECT_FALSE(testenv::Exists("CD:ACME CD"));

    RegisterDiscRecorderFactory(CreateTestRecorder);
    set.OpenLog("disc");
    errors.RemoveAll();
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr) << (errors.GetSize() ? errors[0].GetText() : "");
    EXPECT_STREQ(storage->GetLockName(), "DiskLock_ACME_CD_RW_1.0");
    EXPECT_STREQ(storage->GetHeldLock()->GetName(), "CorbrinDiskLock_ACME_CD_RW_1.0");
    uint64_t free = 0;
    EXPECT_EQ(storage->GetFreeSpace(&free), 1);
    EXPECT_EQ(free, UINT64_MAX);
    std::string local = ScratchPath("local");
    testenv::WriteFile(local, "archive");
    EXPECT_EQ(storage->StoreFile(local.c_str(), "Mein Satz ü_1.zip", nullptr), 1);
    EXPECT_EQ(testenv::ReadFile(set.GetLabelsFilePath().GetText()), "Mein Satz ü_1.zip&Backup Disk 1&&&\n");
    EXPECT_EQ(storage->DeleteFoundFile(), 0);
    EXPECT_EQ(errno, EACCES);
    set.m_StorageInfo.CloseStorage();
    set.CloseLog();
    // The written file was found on the disc when the session ended.
    for (const LogLine& line : storagetest::ReadLog(set.GetLogFilePath().GetText()))
        EXPECT_NE(line.first, "ERROR") << line.second;
    RegisterDiscRecorderFactory(nullptr);
}

// A volume queued under a name that another run claimed in the folder meanwhile
// moves to a free name only where that name can be claimed: in a folder
// this user may not write, the claim fails at once, the volume stays queued
// under its own name with its kept catalog, and the log says why.
TEST_F(DiskStorage, AQueuedRunWhoseNewNameCannotBeClaimedStaysQueued)
{
    const std::string run = "Mein Satz ü_20270310_1000.zip";
    const std::string volume = run + ".z000";
    const std::string local = MakeQueueFilePath().GetText();
    testenv::WriteFile(local, "the queued volume");
    const std::string kept = GetQueuedCatalogPath(local.c_str()).GetText();
    testenv::WriteFile(kept, "its kept catalog");
    {
        CSendQueueDatabase queue;
        ASSERT_EQ(1, queue.AddFile(set.ArxFileName, SEND_QUEUE_RECORD_KIND, local.c_str(), 1, volume.c_str(),
                                   volume.c_str()));
    }
    set.GetSetIdentity(1);
    testenv::WriteFile(Dest() + "." + run + ".claim", "setIdentity=0123456789abcdef0123456789abcdef\n");
    set.OpenLog("queued");
    KStringArray errors;
    ASSERT_NE(nullptr, set.m_StorageInfo.OpenStorage(errors));
    ASSERT_EQ(0, chmod(Dest().c_str(), 0555));
    int renamed = -1;
    RunBoundByFileModes([&] {
        std::set<std::string> tried;
        renamed = RenameQueuedRunIfTaken(set, local.c_str(), volume.c_str(), tried);
    });
    ASSERT_EQ(0, chmod(Dest().c_str(), 0755));
    set.m_StorageInfo.CloseStorage();
    set.CloseLog();
    EXPECT_EQ(0, renamed);
    CSendQueueDatabase queue;
    KStringArray* record = queue.GetFirst();
    ASSERT_NE(nullptr, record);
    EXPECT_STREQ(volume.c_str(), record->GetAt(QUEUE_FIELD_TEXT1));
    EXPECT_EQ("its kept catalog", testenv::ReadFile(kept));
    const std::vector<LogLine> lines = storagetest::ReadLog(set.GetLogFilePath().GetText());
    KString expected;
    expected.Format(storagetest::Message(TXT_BACKUP_QUEUED_RUN_NOT_RENAMED).c_str(), run.c_str(),
                    "Mein Satz ü_20270310_1001.zip", GetErrorText(EACCES).GetText());
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), LogLine("ERROR", expected.GetText())))
        << testenv::ReadFile(set.GetLogFilePath().GetText());
}

// A folder this user may write but not list cannot show whether a run of
// the name stored files there before: the claim of a new run's name fails
// there, and leaves no claim behind.
TEST_F(DiskStorage, ANameIsNotClaimedInAFolderThatCannotBeListed)
{
    const std::string run = "Mein Satz ü_20270310_1000.zip";
    set.GetSetIdentity(1);
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(nullptr, storage);
    ASSERT_EQ(0, chmod(Dest().c_str(), 0333));
    int claimed = 0, error = 0;
    RunBoundByFileModes([&] {
        claimed = storage->ClaimRunName(run.c_str(), 1);
        error = errno;
    });
    ASSERT_EQ(0, chmod(Dest().c_str(), 0755));
    EXPECT_EQ(-1, claimed);
    EXPECT_EQ(EACCES, error);
    EXPECT_FALSE(testenv::Exists(Dest() + "." + run + ".claim"));
    set.m_StorageInfo.CloseStorage();
}

// A store that fails is tried again after the storage was closed and
// opened anew (StoreFile): the run's claim of its name lasts through that,
// so another run that looks for a free name meanwhile cannot claim it, and
// ends only when the storage is closed.
TEST_F(DiskStorage, AClaimLastsThroughTheRetriesOfAStore)
{
    const std::string run = "Mein Satz ü_20270310_1000.zip";
    const std::string volume = run + ".z000";
    const std::string claim = Dest() + "." + run + ".claim";
    set.GetSetIdentity(1);
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(nullptr, storage);
    ASSERT_EQ(1, storage->ClaimRunName(run.c_str(), 1));
    // The first try meets a folder under the volume's name; the user is
    // asked for the medium and the folder goes.
    ASSERT_EQ(1, MakePath((Dest() + volume).c_str()));
    int asked = 0;
    bool claimedMeanwhile = true, otherGotIt = true;
    events.answer = [&](int kind, intptr_t) {
        if (kind == STATUS_WRITE_FAILED && asked++ == 0) {
            claimedMeanwhile = testenv::Exists(claim);
            // Another computer's run claims the name as this storage does:
            // only where no claim is.
            int fd = open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            otherGotIt = fd >= 0;
            if (fd >= 0)
                close(fd);
            rmdir((Dest() + volume).c_str());
        }
        return 1;
    };
    const std::string local = ScratchPath("volume");
    testenv::WriteFile(local, "the volume");
    EXPECT_EQ(1, storage->StoreFile(local.c_str(), volume.c_str(), nullptr));
    events.answer = nullptr;
    EXPECT_EQ(1, asked);
    EXPECT_TRUE(claimedMeanwhile);
    EXPECT_FALSE(otherGotIt);
    EXPECT_EQ("the volume", testenv::ReadFile(Dest() + volume));
    EXPECT_TRUE(testenv::Exists(claim));
    set.m_StorageInfo.CloseStorage();
    EXPECT_FALSE(testenv::Exists(claim));
}

// A claim in a folder this user may not search cannot be looked at: it may
// be another run's, so the name counts as taken, not as free.
TEST_F(DiskStorage, ANameWhoseClaimCannotBeLookedAtIsTaken)
{
    const std::string volume = "Mein Satz ü_20270310_1000.zip.z000";
    set.GetSetIdentity(1);
    const std::string local = ScratchPath("volume");
    testenv::WriteFile(local, "the volume");
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(nullptr, storage);
    EXPECT_EQ(0, storage->IsStoredNameTaken(local.c_str(), volume.c_str()));
    ASSERT_EQ(0, chmod(Dest().c_str(), 0600));
    int taken = 0;
    RunBoundByFileModes([&] { taken = storage->IsStoredNameTaken(local.c_str(), volume.c_str()); });
    ASSERT_EQ(0, chmod(Dest().c_str(), 0755));
    EXPECT_EQ(1, taken);
    set.m_StorageInfo.CloseStorage();
}

// A claim that cannot be removed when the storage is closed (the folder was
// made read-only meanwhile) stays, and the run's log names it in a warning:
// no run takes its name until it goes.
TEST_F(DiskStorage, AClaimThatCannotBeRemovedIsNamedInTheLog)
{
    const std::string run = "Mein Satz ü_20270310_1000.zip";
    const std::string claim = Dest() + "." + run + ".claim";
    set.GetSetIdentity(1);
    set.OpenLog("claims");
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(nullptr, storage);
    ASSERT_EQ(1, storage->ClaimRunName(run.c_str(), 1));
    ASSERT_EQ(0, chmod(Dest().c_str(), 0555));
    RunBoundByFileModes([&] { set.m_StorageInfo.CloseStorage(); });
    ASSERT_EQ(0, chmod(Dest().c_str(), 0755));
    set.CloseLog();
    EXPECT_TRUE(testenv::Exists(claim));
    KString expected;
    expected.Format(storagetest::Message(TXT_STORAGE_CLAIM_NOT_REMOVED).c_str(), claim.c_str(),
                    GetErrorText(EACCES).GetText());
    const std::vector<LogLine> lines = storagetest::ReadLog(set.GetLogFilePath().GetText());
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), LogLine("WARNING", expected.GetText())))
        << testenv::ReadFile(set.GetLogFilePath().GetText());
}
