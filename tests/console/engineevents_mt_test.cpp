// The status callback under worker threads: counters from several threads
// add up exactly, events are handled one at a time with whole output lines,
// a cancel reaches every worker, and a job is never deleted under an event.
#include <atomic>
#include <set>
#include <sstream>

#include "ConsoleFixture.h"
#include "backupset/DirInfo.h"
#include "backupset/StatusCallback.h"
#include "console/EngineEvents.h"
#include "foundation/FileUtils.h"
#include "foundation/Threads.h"

namespace {

const int kWorkers = 4;
const int kRounds = 1500;
const int kTexts = 60;

// A console whose yes/no question takes a while, so that other threads run
// into an event in progress.
class CSlowConsole : public CTextConsole {
public:
    CSlowConsole(FILE* in, FILE* out, int terminal) : CTextConsole(in, out, terminal) {}
    int AskYesNo(const char* format, ...) override
    {
        entered = 1;
        SleepMs(300);
        finished = 1;
        return CONSOLE_ANSWER_YES;
    }
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
};

class EngineEventsThreadTest : public consoletest::ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        m_set.Desc = "Docs";
        m_set.ArxFileName = ScratchPath("docs.zip").c_str();
    }
    void TearDown() override
    {
        if (m_job)
            g_BackupStatusList.Remove(m_job, 1);
        ConsoleFixture::TearDown();
    }
    void StartJob()
    {
        m_job = new CBackupStatusInfo(&m_set, &m_userData, HandleEngineEvent);
        g_BackupStatusList.Add(m_job);
    }

    struct CWorker {
        EngineEventsThreadTest* test;
        int number;
        int texts;  // kind 15 texts sent
        std::atomic<int> polls{0};
    };

    // Counters and status texts, as a sender thread reports them.
    static int CountingWorker(void* arg)
    {
        CWorker* w = static_cast<CWorker*>(arg);
        const void* userData = &w->test->m_userData;
        uint64_t size = 10;
        for (int i = 0; i < kRounds; ++i) {
            BackupProgressCallback(userData, STATUS_FILE_START, (intptr_t)&size);
            BackupProgressCallback(userData, STATUS_BYTES_WRITTEN, 10);
            BackupProgressCallback(userData, STATUS_FILE_DONE, 0);
            if (i < w->texts) {
                std::string text = "worker " + std::to_string(w->number) + " text " + std::to_string(i);
                BackupProgressCallback(userData, STATUS_TEXT, (intptr_t)text.c_str());
            }
        }
        return 0;
    }

    // Polls until the job is cancelled.
    static int PollingWorker(void* arg)
    {
        CWorker* w = static_cast<CWorker*>(arg);
        while (BackupProgressCallback(&w->test->m_userData, STATUS_POLL, 0) != 0)
            w->polls++;
        return 0;
    }

    static int AskingWorker(void* arg)
    {
        CWorker* w = static_cast<CWorker*>(arg);
        w->polls = BackupProgressCallback(&w->test->m_userData, STATUS_ASK_YES_NO, 2921);
        return 0;
    }

    CDirInfo m_set;
    CBackupStatusInfo* m_job = nullptr;
    int m_userData = 0;
};

TEST_F(EngineEventsThreadTest, CountersAndTextsFromManyThreads)
{
    StartJob();
    TakeOutput();
    CWorker workers[kWorkers];
    int ids[kWorkers];
    for (int i = 0; i < kWorkers; ++i) {
        workers[i].test = this;
        workers[i].number = i;
        workers[i].texts = kTexts;
        ids[i] = CThreadManager::StartThread(CountingWorker, &workers[i], 0);
        ASSERT_NE(0, ids[i]);
    }
    // The console's own thread reports too, as the run's thread does.
    CWorker self;
    self.test = this;
    self.number = kWorkers;
    self.texts = 0;
    CountingWorker(&self);
    for (int id : ids)
        CThreadManager::WaitForThread(id);

    const uint64_t events = (uint64_t)(kWorkers + 1) * kRounds;
    EXPECT_EQ(events, m_job->statusDisplay->counters.filesTotal);
    EXPECT_EQ(events, m_job->statusDisplay->counters.filesDone);
    EXPECT_EQ(events * 10, m_job->statusDisplay->counters.bytesTotal);
    EXPECT_EQ(events * 10, m_job->statusDisplay->counters.bytesDone);

    // Every text arrived once, each on a whole line of its own.
    std::istringstream lines(TakeOutput());
    std::set<std::string> texts;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("worker ", 0) == 0)
            EXPECT_TRUE(texts.insert(line).second) << line;
        else
            EXPECT_EQ(0u, line.rfind(" Done:", 0)) << line;
    }
    EXPECT_EQ((size_t)(kWorkers * kTexts), texts.size());
}

TEST_F(EngineEventsThreadTest, CancelReachesEveryWorker)
{
    StartJob();
    CWorker workers[kWorkers];
    int ids[kWorkers];
    for (int i = 0; i < kWorkers; ++i) {
        workers[i].test = this;
        ids[i] = CThreadManager::StartThread(PollingWorker, &workers[i], 0);
        ASSERT_NE(0, ids[i]);
    }
    SleepMs(20);
    m_job->statusDisplay->cancelled = 1;
    for (int id : ids)
        CThreadManager::WaitForThread(id);
    EXPECT_EQ(0, BackupProgressCallback(&m_userData, STATUS_POLL, 0));
}

TEST_F(EngineEventsThreadTest, JobIsRemovedOnlyAfterTheEventInProgress)
{
    CSlowConsole* console = SetConsole<CSlowConsole>("");
    StartJob();
    CWorker worker;
    worker.test = this;
    int id = CThreadManager::StartThread(AskingWorker, &worker, 0);
    ASSERT_NE(0, id);
    int64_t start = GetMonotonicMs();
    while (!console->entered && GetMonotonicMs() - start < 10000)
        SleepMs(1);
    ASSERT_EQ(1, console->entered.load());

    EXPECT_EQ(1, g_BackupStatusList.Remove(m_job, 1));
    m_job = nullptr;
    // The question was answered before its job went away.
    EXPECT_EQ(1, console->finished.load());
    CThreadManager::WaitForThread(id);
    EXPECT_EQ(1, worker.polls.load());

    // Later events of the removed job find nothing and change nothing.
    EXPECT_EQ(1, BackupProgressCallback(&m_userData, STATUS_POLL, 0));
    EXPECT_EQ(nullptr, FindBackupStatus(&m_userData));
}

}  // namespace
