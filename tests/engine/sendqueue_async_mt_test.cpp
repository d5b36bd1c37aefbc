// Sending on the sender threads: files handed over one after another while
// the caller goes on all reach the storage, each is logged once on a whole
// line, the sent total adds up, and the queue is empty once the run has
// waited for both slots. Also built with ThreadSanitizer.
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/SendQueue.h"
#include "foundation/Threads.h"
#include "SendQueueTestSupport.h"

using sendtest::Knobs;
using testenv::ReadFile;

class SendAsync : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        sendtest::RegisterPartStorage();
        dest = ScratchPath("dest");
        sendtest::MakePartSet(set, "Async", dest);
        events.Attach(set);
        set.OpenLog("async");
        KStringArray errors;
        ASSERT_NE(set.m_StorageInfo.OpenStorage(errors), nullptr);
        set.m_AsyncSend = 1;
    }
    void TearDown() override
    {
        set.WaitForSenders(1);
        set.m_StorageInfo.CloseStorage();
        set.CloseLog();
        SandboxTest::TearDown();
    }

    CDirInfo set;
    storagetest::CEventRecorder events;
    std::string dest;
};

TEST_F(SendAsync, EveryFileArrivesAndIsCountedOnce)
{
    const int count = 6;
    std::vector<std::string> originals;
    int64_t total = 0;
    for (int i = 0; i < count; i++) {
        std::string local = std::string(MakeQueueFilePath());
        // Some files go in parts, some whole.
        size_t size = i % 2 ? 180000 : 20000;
        sendtest::MakeArchive(local, {{"/data/f" + std::to_string(i), testenv::RandomBytes(size, 100 + i)}});
        originals.push_back(ReadFile(local));
        total += (int64_t)originals.back().size();
        std::string name = "Async_20260101_1200.zip.z00" + std::to_string(i);
        ASSERT_EQ(set.SendFile(local.c_str(), name.c_str(), 1), 1);
    }
    set.WaitForSenders(1);
    EXPECT_EQ(set.m_SenderThread[SENDER_SLOT_QUEUE].load(), 0);
    EXPECT_EQ(set.m_SenderThread[SENDER_SLOT_TRANSFER].load(), 0);

    for (int i = 0; i < count; i++) {
        std::string name = dest + "/Async_20260101_1200.zip.z00" + std::to_string(i);
        EXPECT_TRUE(testenv::Exists(name + ".cat")) << i;
        if (i % 2) {
            EXPECT_TRUE(testenv::Exists(name + ".bat")) << i;
        } else {
            EXPECT_EQ(ReadFile(name), originals[(size_t)i]) << i;
        }
    }
    EXPECT_TRUE(sendtest::QueuedFiles().empty());
    EXPECT_EQ(set.m_SentBytes.load(), total);
    std::vector<std::string> sent = sendtest::LogTexts(std::string(set.GetLogFilePath()), "SENT FILE");
    EXPECT_EQ((int)sent.size(), count);
    EXPECT_EQ(set.HasErrors(), 0);
}

TEST_F(SendAsync, ADamagedVolumeIsNotSentAndTheOthersArriveInTheirOrder)
{
    // Volumes are tested side by side; the first has many entries (its test
    // takes longest), the third is damaged. The damaged one fails its test, stays
    // queued and never reaches the storage; the others reach it in the order
    // they were handed over, each once.
    Knobs().partSize = 0;
    const int count = 7;
    const int damaged = 2;
    std::vector<std::string> names, locals;
    for (int i = 0; i < count; i++) {
        locals.push_back(std::string(MakeQueueFilePath()));
        // The first: many entries, so that its test takes a while.
        std::vector<std::pair<std::string, std::string>> entries;
        for (int e = 0; e < (i == 0 ? 400 : 1); e++)
            entries.emplace_back("/data/f" + std::to_string(i) + "/" + std::to_string(e),
                                 testenv::RandomBytes(30000, 300 + 1000 * i + e));
        sendtest::MakeArchive(locals.back(), entries);
        if (i == damaged) {
            // A byte of the entry's data: its CRC-32 no longer matches.
            std::string bytes = ReadFile(locals.back());
            bytes[bytes.size() / 2] = (char)(bytes[bytes.size() / 2] ^ 0x5a);
            testenv::WriteFile(locals.back(), bytes);
        }
        names.push_back("Async_20260101_1300.zip.z00" + std::to_string(i));
    }
    for (int i = 0; i < count; i++)
        ASSERT_EQ(set.SendFile(locals[(size_t)i].c_str(), names[(size_t)i].c_str(), 1), 1);
    set.WaitForSenders(1);
    for (int slot : {SENDER_SLOT_QUEUE, SENDER_SLOT_TRANSFER, SENDER_SLOT_QUEUE_BEFORE})
        EXPECT_EQ(set.m_SenderThread[slot].load(), 0) << slot;

    std::vector<std::string> sent = sendtest::LogTexts(std::string(set.GetLogFilePath()), "SENT FILE");
    ASSERT_EQ((int)sent.size(), count - 1);
    size_t line = 0;
    for (int i = 0; i < count; i++) {
        if (i == damaged) {
            EXPECT_FALSE(testenv::Exists(dest + "/" + names[(size_t)i]));
            EXPECT_FALSE(testenv::Exists(dest + "/" + names[(size_t)i] + ".cat"));
            continue;
        }
        EXPECT_TRUE(testenv::Exists(dest + "/" + names[(size_t)i])) << i;
        EXPECT_NE(sent[line].find(names[(size_t)i]), std::string::npos) << sent[line];
        line++;
    }
    std::vector<std::pair<std::string, int>> queued = sendtest::QueuedFiles();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(set.HasErrors(), 1);
    EXPECT_FALSE(sendtest::LogTexts(std::string(set.GetLogFilePath()), "ERROR").empty());
}

TEST_F(SendAsync, WaitingForAnEmptySlotReturnsAtOnce)
{
    set.WaitForSenders(1);
    set.WaitForSender(SENDER_SLOT_QUEUE);
    EXPECT_EQ(events.CountKind(STATUS_POLL), 0);
}
