// The backup driver around the archive run: a set without storage, what a
// failed or cancelled run leaves behind, storage refusal, busy sets and the
// result of a run whose queued archives could not be sent.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backupset/DirInfo.h"
#include "backupset/SmallDatabases.h"
#include "engine/ArchiveRun.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "BackupTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace backuptest;
using testenv::Quote;
using testenv::WriteFile;

class BackupDriverTest : public testenv::SandboxTest {
protected:
    // A set that writes its archive straight to a file of the scratch folder.
    void MakeLocalSet(CDirInfo& set, const std::string& src)
    {
        set.Desc = "Local";
        set.m_StorageInfo.storageType = STORAGE_NONE;
        set.ArxFileName = ScratchPath("archives/Local.zip").c_str();
        set.IncFiles.Add(src.c_str());
        set.SaveToStore();
    }
    std::string MakeTree()
    {
        std::string src = ScratchPath("src");
        testenv::Run("mkdir -p " + Quote(src));
        WriteFile(src + "/one.txt", "one");
        WriteFile(src + "/two.bin", testenv::RandomBytes(70000, 2));
        // Older than the runs, so that a change made by a test shows.
        AgeFile(src + "/one.txt", 3600);
        AgeFile(src + "/two.bin", 3600);
        return src;
    }
};

TEST_F(BackupDriverTest, WithoutStorageTheArchiveHoldsEverything)
{
    std::string src = MakeTree();
    CDirInfo set;
    MakeLocalSet(set, src);
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    EXPECT_EQ(std::vector<std::string>{"2906"}, LogTexts(set, "RESULT"));

    std::string archive = std::string(set.ArxFileName);
    std::vector<CEntry> entries = ReadEntries(archive);
    ASSERT_EQ(5u, entries.size());
    EXPECT_EQ("vxinfo.dsc", entries.front().name);
    EXPECT_EQ("vxinfo.sec", entries.back().name);
    EXPECT_EQ(testenv::ReadFile(src + "/two.bin"), ReadEntryData(archive, src + "/two.bin"));
    EXPECT_EQ("", PythonZipTest(archive));
    CUnzFile zip;
    ASSERT_TRUE(zip.Open(archive.c_str()));
    EXPECT_STREQ("Local", zip.GetComment());
    // The run began and ended with the clear-status report.
    EXPECT_EQ(2, recorder.Count(STATUS_TEXT_ID, -1));
    EXPECT_EQ(1, recorder.Count(STATUS_BACKUP_START, -1));
}

TEST_F(BackupDriverTest, FailedFullRunKeepsThePreviousArchive)
{
    std::string src = MakeTree();
    CDirInfo set;
    MakeLocalSet(set, src);
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder));
    std::string archive = std::string(set.ArxFileName);
    std::string before = testenv::ReadFile(archive);
    AgeFile(archive, 120);

    // More than 1 GiB without a storage: refused before anything is written.
    ASSERT_EQ(0, testenv::Run("truncate -s 1100M " + Quote(src + "/huge.img")));
    ASSERT_EQ(0, RunBackupOf(set, 0, recorder));
    EXPECT_EQ(std::vector<std::string>{"2907"}, LastRunTexts(set, "RESULT"));
    EXPECT_EQ(1u, LastRunTexts(set, "ERROR").size());
    EXPECT_EQ(before, testenv::ReadFile(archive));
}

TEST_F(BackupDriverTest, UnreadablePreviousArchiveIsKeptAside)
{
    std::string src = MakeTree();
    CDirInfo set;
    MakeLocalSet(set, src);
    std::string archive = std::string(set.ArxFileName);
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(ScratchPath("archives"))));
    WriteFile(archive, "this is not an archive");
    AgeFile(archive, 120);
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 1, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    EXPECT_EQ("this is not an archive", testenv::ReadFile(archive + ".bad"));
    EXPECT_EQ("one", ReadEntryData(archive, src + "/one.txt"));
}

TEST_F(BackupDriverTest, FileThatCannotBeStoredKeepsItsPreviousEntry)
{
    std::string src = MakeTree();
    CDirInfo set;
    MakeLocalSet(set, src);
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder));
    std::string archive = std::string(set.ArxFileName);
    AgeFile(archive, 120);

    // The file changes, and vanishes just before it is read.
    WriteFile(src + "/one.txt", "one, changed");
    set.aBeforeCommandFile.Add("case $(CurFile) in *one.txt) rm -f $(CurFile);; esac");
    ASSERT_EQ(1, RunBackupOf(set, 1, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    EXPECT_EQ(std::vector<std::string>{src + "/one.txt"}, LastRunTexts(set, "SKIP WAIT"));
    EXPECT_EQ("one", ReadEntryData(archive, src + "/one.txt"));
}

TEST_F(BackupDriverTest, CancelledRunEndsWithTheStoppedResult)
{
    std::string src = MakeTree();
    CDirInfo set;
    MakeLocalSet(set, src);
    CRecorder recorder;
    recorder.cancelAfterPolls = 0;
    EXPECT_EQ(1, RunBackupOf(set, 0, recorder));
    EXPECT_EQ(std::vector<std::string>{"357"}, LogTexts(set, "RESULT"));
    EXPECT_FALSE(testenv::Exists(std::string(set.ArxFileName)));
}

// Runs one after another within a minute, and a storage that holds a file
// of a run two minutes on (an upload's leftover, in capitals): each run goes
// ahead at once under the minute after the newest run the set holds, that
// leftover's first, so that no name sorts before a run the storage shows,
// and its log says which name it took instead of its own.
TEST_F(BackupDriverTest, ARunTakesTheFirstMinuteNoRunHoldsWithoutWaiting)
{
    // Five seconds into a minute: the runs below end within it.
    SetClockOffset(0);
    SetClockOffset(65 - GetTime64() % 60);
    struct ClockBack {
        ~ClockBack() { SetClockOffset(0); }
    } clockBack;
    const int64_t minute = GetTime64() - GetTime64() % 60;
    auto nameAt = [](int64_t t) {
        char text[32];
        strftime(text, sizeof text, "%Y%m%d_%H%M", localtime((time_t*)&t));
        return "Named_" + std::string(text) + ".zip";
    };
    std::string src = MakeTree();
    std::string dest = ScratchPath("storage");
    CDirInfo set;
    MakeDiskSet(set, "Named", dest, {src});
    WriteFile(dest + "/" + nameAt(minute + 120).substr(0, 19) + ".ZIP.z000.dvpart", "cut upload");

    struct Case {
        int64_t minute;      // the minute the run's archive is named after
        bool moved;          // the log says the name moved
    } cases[] = {{3, true}, {4, true}, {5, true}};
    int type = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minute);
        WriteFile(src + "/one.txt", std::string((size_t)c.minute + 10, 'x'));
        CRecorder recorder;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(1, RunBackupOf(set, type, recorder));
        type = 1;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(0, recorder.Count(STATUS_TEXT_ID, TXT_STATUS_WAITING_ARCHIVE_FILE));
        EXPECT_EQ(std::vector<std::string>{"2906"}, LastRunTexts(set, "RESULT"));
        const std::string name = nameAt(minute + c.minute * 60);
        EXPECT_TRUE(testenv::Exists(dest + "/" + name + ".z000")) << name;
        std::vector<std::string> lines = LastRunTexts(set, "ARCHIVE NAME");
        // (The line's words are those of the console tests, which load the
        // program's texts.)
        EXPECT_EQ(c.moved ? 1u : 0u, lines.size());
    }
    // The leftover is as it was.
    EXPECT_EQ("cut upload", testenv::ReadFile(dest + "/" + nameAt(minute + 120).substr(0, 19) + ".ZIP.z000.dvpart"));
}

TEST_F(BackupDriverTest, StorageThatCannotBeWrittenFailsTheRun)
{
    std::string src = MakeTree();
    WriteFile(ScratchPath("plainfile"), "x");
    CDirInfo set;
    MakeDiskSet(set, "Refused", ScratchPath("plainfile/dest"), {src});
    CRecorder recorder;
    EXPECT_EQ(0, RunBackupOf(set, 0, recorder));
    EXPECT_EQ(std::vector<std::string>{"2907"}, LogTexts(set, "RESULT"));
    std::vector<std::string> errors = LogTexts(set, "ERROR");
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(0u, errors[1].find("> ")) << errors[1];
}

TEST_F(BackupDriverTest, BusySetIsNotRun)
{
    std::string src = MakeTree();
    CDirInfo set;
    MakeLocalSet(set, src);
    // Another job of the same set runs on another thread.
    CDirInfo other;
    MakeLocalSet(other, src);
    CRecorder first, second;
    std::promise<int> begun;
    std::promise<void> finish;
    std::thread job([&] {
        begun.set_value(other.BeginRun(&first, RecordingCallback, nullptr));
        finish.get_future().wait();
        other.EndRun();
    });
    ASSERT_EQ(1, begun.get_future().get());
    EXPECT_EQ(2, RunBackupOf(set, 0, second));
    EXPECT_EQ(0, second.CountKind(STATUS_BACKUP_START));
    finish.set_value();
    job.join();
}

TEST_F(BackupDriverTest, QueuedArchiveThatCannotBeSentMakesAnErrorResult)
{
    std::string src = MakeTree();
    CDirInfo set;
    MakeDiskSet(set, "Queued", ScratchPath("dest"), {src});
    // An archive of an earlier run that waits in the queue, but is damaged.
    std::string queued = std::string(MakeQueueFilePath());
    WriteFile(queued, "not an archive");
    CSendQueueDatabase queue;
    ASSERT_EQ(1, queue.AddFile(set.ArxFileName, 3, queued.c_str(), 1, "Queued_20200101_0000.zip.z000",
                               "Queued_20200101_0000.zip.z000"));
    CRecorder recorder;
    EXPECT_EQ(0, RunBackupOf(set, 0, recorder));
    EXPECT_EQ(1, recorder.CountKind(STATUS_QUEUED_ARCHIVES));
    EXPECT_EQ(std::vector<std::string>{"2907"}, LogTexts(set, "RESULT"));
}

}  // namespace

namespace {

// Called off at the question about archives an unfinished run left queued:
// the run is logged as stopped by the user, not as a clean run that found
// nothing changed; it writes no archive and the queue keeps its archive.
TEST_F(BackupDriverTest, CancelAtTheQueuedArchivesQuestionIsLoggedAsStopped)
{
    std::string src = MakeTree();
    CDirInfo set;
    const std::string dest = ScratchPath("dest");
    MakeDiskSet(set, "Queued", dest, {src});
    std::string queued = std::string(MakeQueueFilePath());
    WriteFile(queued, "an archive of a stopped run");
    {
        CSendQueueDatabase queue;
        ASSERT_EQ(1, queue.AddFile(set.ArxFileName, 3, queued.c_str(), 1, "Queued_20200101_0000.zip.z000",
                                   "Queued_20200101_0000.zip.z000"));
    }
    CRecorder recorder;
    recorder.queueAnswer = STATUS_ANSWER_QUEUE_CANCEL;
    RunBackupOf(set, 0, recorder);
    EXPECT_EQ(1, recorder.CountKind(STATUS_QUEUED_ARCHIVES));
    EXPECT_TRUE(set.IsAborted());
    EXPECT_EQ(std::vector<std::string>{"357"}, LogTexts(set, "RESULT"));
    std::string listing;
    testenv::Run("ls -A " + testenv::Quote(dest), &listing);
    EXPECT_EQ("", listing) << "nothing was backed up or sent";
    EXPECT_TRUE(testenv::Exists(queued));
    CSendQueueDatabase queue;
    int waiting = 0;
    for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext())
        ++waiting;
    EXPECT_EQ(1, waiting);
}

}  // namespace
