// Sending files to a set's storage: catalogs, parts with the join script,
// the queue records, which names go without catalog or encryption, and the
// resend of queued files before a backup.
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "backupset/SmallDatabases.h"
#include "engine/CatalogFile.h"
#include "engine/FileParts.h"
#include "engine/SendQueue.h"
#include "foundation/Clock.h"
#include "foundation/TextIds.h"
#include "SendQueueTestSupport.h"

using sendtest::Knobs;
using testenv::Quote;
using testenv::ReadFile;
using testenv::WriteFile;

static int Sh(const std::string& command)
{
    return testenv::Run(command);
}

class SendQueue : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        sendtest::RegisterPartStorage();
        dest = ScratchPath("dest");
        sendtest::MakePartSet(set, "Docs", dest);
        events.Attach(set);
        events.answer = [this](int kind, intptr_t value) { return Answer(kind, value); };
        set.OpenLog("send");
        KStringArray errors;
        ASSERT_NE(set.m_StorageInfo.OpenStorage(errors), nullptr) << (errors.GetSize() ? errors[0].GetText() : "");
    }
    void TearDown() override
    {
        set.WaitForSenders(1);
        set.m_StorageInfo.CloseStorage();
        set.CloseLog();
        SandboxTest::TearDown();
    }

    virtual int Answer(int kind, intptr_t value)
    {
        if (kind == STATUS_QUEUED_ARCHIVES) {
            if (setStopFlag)
                *reinterpret_cast<int*>(value) = 1;
            return queueAnswer;
        }
        return kind == STATUS_WRITE_FAILED ? 0 : 1;
    }

    std::string Log() const { return std::string(set.GetLogFilePath()); }
    // A file in the queue folder, as the archive run makes them.
    std::string QueueFile()
    {
        return std::string(MakeQueueFilePath());
    }

    CDirInfo set;
    storagetest::CEventRecorder events;
    std::string dest;
    int queueAnswer = 1;
    int setStopFlag = 0;
};

TEST_F(SendQueue, ArchiveGoesWithItsCatalogAndLeavesTheQueue)
{
    std::string local = QueueFile();
    sendtest::MakeArchive(local, {{"/home/a/x.txt", "hello"}, {"/home/a/b&c.bin", std::string(5000, 'b')}});
    std::string original = ReadFile(local);
    int64_t size = (int64_t)original.size();

    ASSERT_EQ(set.SendFile(local.c_str(), "Docs_20260101_1200.zip", 1), 1);

    EXPECT_EQ(ReadFile(dest + "/Docs_20260101_1200.zip"), original);
    std::string catalog = sendtest::CatalogText(dest + "/Docs_20260101_1200.zip.cat");
    EXPECT_EQ(catalog.rfind("VERSION 2\n", 0), 0u) << catalog;
    EXPECT_NE(catalog.find("&5&0&0&/home/a/x.txt\n"), std::string::npos) << catalog;
    EXPECT_NE(catalog.find("&5000&0&0&/home/a/b&c.bin\n"), std::string::npos) << catalog;
    // The storage keeps the catalog in the set's catalog folder too.
    EXPECT_TRUE(testenv::Exists(std::string(set.GetCatalogFilePath("Docs_20260101_1200.zip.cat"))));

    EXPECT_FALSE(testenv::Exists(local));  // sent with delete-after
    EXPECT_TRUE(sendtest::QueuedFiles().empty());
    EXPECT_EQ(set.m_SentBytes.load(), size);
    KString sizeText;
    sizeText.FormatThousands((unsigned long long)size);
    std::vector<std::string> sent = sendtest::LogTexts(Log(), "SENT FILE");
    ASSERT_EQ(sent.size(), 1u);
    KString expected;
    expected.Format((storagetest::Message(TXT_SEND_SENT_FILE) + " ( %s )").c_str(), "Docs_20260101_1200.zip",
                    sizeText);
    EXPECT_EQ(sent[0], expected.GetText());
    EXPECT_EQ(set.HasErrors(), 0);
}

TEST_F(SendQueue, SplitSendsRejoinWithShToTheSameBytes)
{
    // Part size 100000: up to 1.4 times that goes whole; beyond it the file
    // goes in parts of exactly the part size with a join script.
    struct Case {
        int64_t size;
        int parts;  // 0: sent whole
    } cases[] = {{140000, 0}, {140001, 2}, {300000, 3}, {1250000, 13}};
    int round = 0;
    for (const Case& c : cases) {
        std::string name = "Docs_20260101_12" + std::to_string(10 + round) + ".zip";
        std::string local = ScratchPath("archive" + std::to_string(round));
        sendtest::MakeArchive(local, {{"/data/r.bin", testenv::RandomBytes((size_t)c.size - 50000, round)}}, c.size);
        std::string original = ReadFile(local);
        round++;

        ASSERT_EQ(set.SendFile(local.c_str(), name.c_str(), 0), 1) << c.size;
        EXPECT_TRUE(testenv::Exists(dest + "/" + name + ".cat"));
        if (c.parts == 0) {
            EXPECT_EQ(ReadFile(dest + "/" + name), original);
            EXPECT_FALSE(testenv::Exists(dest + "/" + name + ".bat"));
            continue;
        }
        EXPECT_FALSE(testenv::Exists(dest + "/" + name));
        EXPECT_EQ(ReadPartCount((dest + "/" + name + ".bat").c_str()), c.parts);
        for (int i = 0; i < c.parts; i++) {
            int64_t expectedSize = i < c.parts - 1 ? 100000 : c.size - 100000 * (c.parts - 1);
            EXPECT_EQ(GetFileSize64((dest + "/" + name + "." + std::to_string(i)).c_str()), expectedSize)
                << name << " part " << i;
        }
        EXPECT_FALSE(testenv::Exists(dest + "/" + name + "." + std::to_string(c.parts)));

        ASSERT_EQ(Sh("cd " + Quote(dest) + " && sh " + Quote(name + ".bat")), 0);
        EXPECT_EQ(Sh("cmp " + Quote(local) + " " + Quote(dest + "/" + name)), 0) << c.size;
        EXPECT_EQ(Sh("unzip -tqq " + Quote(dest + "/" + name) + " >/dev/null 2>&1"), 0);
    }
    EXPECT_TRUE(sendtest::QueuedFiles().empty());
    EXPECT_EQ(set.HasErrors(), 0);
}

TEST_F(SendQueue, StorageThatCannotSplitTakesTheFileWhole)
{
    Knobs().canSplit = 0;
    std::string local = ScratchPath("whole");
    sendtest::MakeArchive(local, {{"/data/w.bin", testenv::RandomBytes(500000, 5)}});
    ASSERT_EQ(set.SendFile(local.c_str(), "Docs_20260101_1300.zip", 0), 1);
    EXPECT_EQ(ReadFile(dest + "/Docs_20260101_1300.zip"), ReadFile(local));
    EXPECT_FALSE(testenv::Exists(dest + "/Docs_20260101_1300.zip.bat"));
}

TEST_F(SendQueue, OwnFileNamesDecideCatalogAndEncryption)
{
    struct Case {
        const char* name;
        int catalog;
        int unencrypted;
    } cases[] = {
        {"Docs_20260101_1200.zip", 1, 0},
        {"Docs_20260101_1200.zip.z003", 1, 0},
        // A set name holding ".txt" names archives like any other.
        {"my.txt_20260101_1200.zip", 1, 0},
        {"report.TXT_20260101_1200.zip.z000", 1, 0},
        {"vxinfo.dat", 0, 0},
        {"VXINFO.DAT", 0, 0},
        {"repair.rep", 0, 1},
        {"/some/folder/repair.rep", 0, 1},
        {"log_20260101_1200.txt", 0, 1},
        {"log_20260101_1200.txt.zip", 0, 1},
        {"LOG_20260101_1200.TXT", 0, 1},
        {"log.txt", 0, 1},
        {"log_2026010_1200.txt", 1, 0},
        {"log_20260101_1200.txt.bak", 1, 0},
        {"vxinfo.dat.old", 1, 0},
        {"Docs_20260101_1200.zip.cat", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CDirInfo::NeedsCatalog(c.name), c.catalog) << c.name;
        EXPECT_EQ(IsSentUnencrypted(c.name), c.unencrypted) << c.name;
    }
    EXPECT_EQ(std::string(MakeReportLogName(GetTime64(), 1)).size(), std::string("log_20260101_1200.txt.zip").size());
    EXPECT_EQ(IsReportLogFileName(MakeReportLogName(GetTime64(), 0)), 1);
    EXPECT_EQ(IsReportLogFileName(MakeReportLogName(GetTime64(), 1)), 1);

    // The archive of a set named "my.txt" gets its catalog.
    CDirInfo other;
    sendtest::MakePartSet(other, "my.txt", dest);
    std::string local = ScratchPath("mytxt");
    sendtest::MakeArchive(local, {{"/a", "a"}});
    KStringArray errors;
    ASSERT_NE(other.m_StorageInfo.OpenStorage(errors), nullptr);
    ASSERT_EQ(other.SendFile(local.c_str(), "my.txt_20260101_1200.zip", 0), 1);
    EXPECT_TRUE(testenv::Exists(dest + "/my.txt_20260101_1200.zip.cat"));
    other.m_StorageInfo.CloseStorage();

    // The set store goes without a catalog.
    std::string store = ScratchPath("vxinfo.dat");
    WriteFile(store, "store");
    ASSERT_EQ(set.SendFile(store.c_str(), "vxinfo.dat", 0), 1);
    EXPECT_EQ(ReadFile(dest + "/vxinfo.dat"), "store");
    EXPECT_FALSE(testenv::Exists(dest + "/vxinfo.dat.cat"));
    EXPECT_TRUE(testenv::Exists(store));
}

TEST_F(SendQueue, WithoutConfiguredStorageNothingIsQueued)
{
    CDirInfo plain;
    plain.Desc = "Plain";
    plain.m_StorageInfo.storageType = STORAGE_NONE;
    plain.ArxFileName = ScratchPath("Plain.zip").c_str();
    std::string keep = ScratchPath("keep");
    std::string drop = ScratchPath("drop");
    WriteFile(keep, "k");
    WriteFile(drop, "d");
    EXPECT_EQ(plain.SendFile(keep.c_str(), "keep", 0), 1);
    EXPECT_EQ(plain.SendFile(drop.c_str(), "drop", 1), 1);
    EXPECT_TRUE(testenv::Exists(keep));
    EXPECT_FALSE(testenv::Exists(drop));
    EXPECT_TRUE(sendtest::QueuedFiles().empty());
}

TEST_F(SendQueue, FailedSendStaysQueuedWithItsFile)
{
    Knobs().failPuts = 1;
    std::string local = QueueFile();
    sendtest::MakeArchive(local, {{"/a", "a"}});
    EXPECT_EQ(set.SendFile(local.c_str(), "Docs_20260101_1400.zip", 1), 0);
    EXPECT_TRUE(testenv::Exists(local));
    auto queued = sendtest::QueuedFiles();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].first, local);
    EXPECT_EQ(queued[0].second, 1);
    EXPECT_EQ(set.HasErrors(), 1);
    EXPECT_TRUE(sendtest::LogTexts(Log(), "SENT FILE").empty());
    EXPECT_EQ(set.m_SentBytes.load(), 0);
}

// A volume is queued with the catalog made for it then, run state and all.
// A send that fails keeps both; the resend stores exactly those bytes, which
// this process could no longer make (its note of the run state is gone),
// and the kept catalog goes with the record. A record queued without a kept
// catalog (by an older version) gets one made when it is sent.
TEST_F(SendQueue, AQueuedVolumeKeepsTheCatalogMadeWhenItWasQueued)
{
    Knobs().failPuts = 1;
    std::string local = QueueFile();
    sendtest::MakeArchive(local, {{"/a", "a"}, {"/b", "bb"}});
    NoteVolumeCatalogMarks(local.c_str(), CATALOG_VOLUME_LAST);
    EXPECT_EQ(set.SendFile(local.c_str(), "Docs_20260101_1500.zip.z000", 1), 0);
    const std::string kept = local + ".cat";
    ASSERT_EQ(std::string(GetQueuedCatalogPath(local.c_str())), kept);
    ASSERT_TRUE(testenv::Exists(kept));
    const std::string keptBytes = ReadFile(kept);
    EXPECT_NE(sendtest::CatalogText(kept).find("\nVOLUME LAST\n"), std::string::npos) << sendtest::CatalogText(kept);

    std::string older = QueueFile();
    sendtest::MakeArchive(older, {{"/c", "ccc"}});
    {
        CSendQueueDatabase queue;
        ASSERT_EQ(queue.AddFile(set.ArxFileName, SEND_QUEUE_RECORD_KIND, older.c_str(), 1,
                                "Docs_20260101_1400.zip.z000", "Docs_20260101_1400.zip.z000"),
                  1);
    }

    Knobs().failPuts = 0;
    int type = 1;
    EXPECT_EQ(set.ResendQueue(&type), 1);
    EXPECT_EQ(ReadFile(dest + "/Docs_20260101_1500.zip.z000.cat"), keptBytes);
    std::string made = sendtest::CatalogText(dest + "/Docs_20260101_1400.zip.z000.cat");
    EXPECT_NE(made.find("&3&0&0&/c\n"), std::string::npos) << made;
    EXPECT_EQ(made.find("VOLUME"), std::string::npos) << made;
    EXPECT_FALSE(testenv::Exists(kept));
    EXPECT_FALSE(testenv::Exists(local));
    EXPECT_TRUE(sendtest::QueuedFiles().empty());
    // Only names of the queue's own shape have a catalog beside them.
    EXPECT_EQ(std::string(GetQueuedCatalogPath(ScratchPath("archive.zip").c_str())), "");
}

TEST_F(SendQueue, EveryFailedSendIsAnError)
{
    // A failure that no storage reports itself (here: no open storage) is
    // still an error of the run, naming the file.
    set.m_StorageInfo.CloseStorage();
    std::string local = ScratchPath("vxinfo.dat");
    WriteFile(local, "store");
    EXPECT_EQ(set.SendFile(local.c_str(), "vxinfo.dat", 0), 0);
    EXPECT_EQ(set.HasErrors(), 1);
    std::vector<storagetest::LogLine> log = storagetest::ReadLog(Log());
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[log.size() - 3], storagetest::LogLine("ERROR", storagetest::Message(TXT_SENDING_FAILED)));
    EXPECT_EQ(log[log.size() - 2], storagetest::LogLine("ERROR", "> vxinfo.dat"));
    EXPECT_EQ(log[log.size() - 1], storagetest::LogLine("ERROR", " "));
    EXPECT_EQ(sendtest::QueuedFiles().size(), 1u);
}

// A file that is not there when it is to be sent (the set store of a set
// that was never saved before its first run) has nothing to send. It must
// leave no queue record behind: once the file appears later, such a record
// would be offered before the next backup as a failed send.
TEST_F(SendQueue, FileNotThereLeavesNoRecordBehind)
{
    for (int async : {0, 1}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        set.m_AsyncSend = async;
        std::string store = ScratchPath(async ? "async/vxinfo.dat" : "sync/vxinfo.dat");
        EXPECT_EQ(set.SendFile(store.c_str(), "vxinfo.dat", 0), 1);
        set.WaitForSenders(1);
        EXPECT_TRUE(sendtest::QueuedFiles().empty());
        ASSERT_EQ(0, Sh("mkdir -p " + Quote(ScratchPath(async ? "async" : "sync"))));
        WriteFile(store, "written at the end of the run");
        EXPECT_TRUE(sendtest::QueuedFiles().empty());
        events.Clear();
        int type = 1;
        EXPECT_EQ(set.ResendQueue(&type), 1);
        EXPECT_EQ(events.CountKind(STATUS_QUEUED_ARCHIVES), 0);
        EXPECT_EQ(set.HasErrors(), 0);
        EXPECT_EQ(Knobs().puts.load(), 0);
    }
}

// The resend before a backup, for each answer of the front end.
class Resend : public SendQueue {
protected:
    void SetUp() override
    {
        SendQueue::SetUp();
        mine = QueueFile();
        sendtest::MakeArchive(mine, {{"/m", "mine"}});
        theirs = QueueFile();
        sendtest::MakeArchive(theirs, {{"/t", "theirs"}});
        CSendQueueDatabase queue;
        ASSERT_EQ(queue.AddFile("/x/Other.zip", 3, theirs.c_str(), 1, "Other_20260101_1200.zip",
                                "Other_20260101_1200.zip"),
                  1);
        ASSERT_EQ(queue.AddFile(set.ArxFileName, 3, mine.c_str(), 1, "Docs_20260101_1200.zip", "Docs_20260101_1200.zip"),
                  1);
    }
    std::string mine;
    std::string theirs;
};

TEST_F(Resend, AnswersOfTheFrontEnd)
{
    struct Case {
        int answer;
        int failPuts;
        int stopFlag;
        int result;
        int sent;        // the file reached the storage
        int stillQueued; // this set's record is still queued
        int fileKept;    // the queued file still exists
        int typeAfter;   // backup type after the resend (starts at 1)
        int error;       // the run has an error
    } cases[] = {
        {-1, 0, 0, 0, 0, 1, 1, 1, 0},
        {0, 0, 0, 0, 1, 0, 0, 1, 0},  // send, then no backup
        {1, 0, 0, 1, 1, 0, 0, 1, 0},
        {2, 0, 0, 1, 0, 1, 1, 1, 0},
        {3, 0, 0, 1, 0, 0, 0, 0, 0},  // dropped: a full backup follows
        {1, 1, 0, 1, 0, 1, 1, 1, 1},  // a failed resend makes the run fail
        {1, 1, 1, 0, 0, 1, 1, 1, 1},  // ... and stops it when asked to
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "answer " << c.answer << " fail " << c.failPuts << " stop " << c.stopFlag);
        // Fresh queue, storage and log for each case; the set's run state
        // starts anew as each run's does (a cancelled case marks it stopped).
        set.m_RunLog.errorFlag = 0;
        set.m_RunLog.abortedFlag = 0;
        RemoveTree(dest.c_str(), nullptr);
        MakePath(dest.c_str());
        if (!testenv::Exists(mine)) {
            sendtest::MakeArchive(mine, {{"/m", "mine"}});
            CSendQueueDatabase queue;
            queue.AddFile(set.ArxFileName, 3, mine.c_str(), 1, "Docs_20260101_1200.zip", "Docs_20260101_1200.zip");
        }
        queueAnswer = c.answer;
        setStopFlag = c.stopFlag;
        Knobs().failPuts = c.failPuts;
        events.Clear();

        int type = 1;
        EXPECT_EQ(set.ResendQueue(&type), c.result);
        EXPECT_EQ(events.CountKind(STATUS_QUEUED_ARCHIVES), 1);
        EXPECT_EQ(testenv::Exists(dest + "/Docs_20260101_1200.zip"), c.sent == 1);
        bool queued = false;
        bool theirsQueued = false;
        for (auto& q : sendtest::QueuedFiles()) {
            queued = queued || q.first == mine;
            theirsQueued = theirsQueued || q.first == theirs;
        }
        EXPECT_EQ(queued, c.stillQueued == 1);
        EXPECT_TRUE(theirsQueued);  // another set's files are never touched
        EXPECT_TRUE(testenv::Exists(theirs));
        EXPECT_EQ(testenv::Exists(mine), c.fileKept == 1);
        EXPECT_EQ(type, c.typeAfter);
        EXPECT_EQ(set.HasErrors(), c.error);
        // Called off at the question, the run ends as stopped by the user.
        EXPECT_EQ(set.IsAborted() != 0, c.answer == -1);
        std::vector<std::string> errors = sendtest::LogTexts(Log(), "ERROR");
        bool queuedError = false;
        for (auto& e : errors)
            queuedError = queuedError || e == storagetest::Message(TXT_SENDING_FAILED);
        EXPECT_EQ(queuedError, c.error == 1);
        set.CloseLog();
        RemoveFile(Log().c_str());
        set.OpenLog("send");
        EXPECT_EQ(events.Count(STATUS_MESSAGE, TXT_SENDING_FAILED), c.stopFlag);
        EXPECT_EQ(set.m_AsyncSend, 0);
    }
    EXPECT_FALSE(testenv::Exists(dest + "/Other_20260101_1200.zip"));
}

TEST_F(Resend, NothingOfThisSetAsksNothing)
{
    CSendQueueDatabase queue;
    queue.RemoveFile(mine.c_str(), 1);
    int type = 1;
    set.m_AsyncSend = 1;
    EXPECT_EQ(set.ResendQueue(&type), 1);
    EXPECT_EQ(events.CountKind(STATUS_QUEUED_ARCHIVES), 0);
    EXPECT_EQ(set.m_AsyncSend, 1);  // restored
    EXPECT_EQ(type, 1);
}
