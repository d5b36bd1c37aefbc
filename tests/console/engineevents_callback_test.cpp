// The status callback of the console program: the counters it keeps itself,
// the display rate, and the answer it gives to each engine event, also when
// standard input has ended (a cron run).
#include <vector>

#include "ConsoleFixture.h"
#include "backupset/DirInfo.h"
#include "backupset/OEMInfo.h"
#include "backupset/StatusCallback.h"
#include "console/EngineEvents.h"
#include "engine/RestoreInfo.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

// Drives the console's answers to engine events inside one process, with a fake clock and scripted
// standard input. Each test registers a job under a private key, sends events for that key and
// checks three things: the returned answer, the printed text and the counters or percentages that
// the recording console received. Events go either straight to the callback or through a begun run
// of the set, which is the way to check what the set makes of an answer. The fixture must start a
// job before events can find it, and it ends the job and restores the global clock afterwards.
// Time stands still unless a test moves the fake clock.
int64_t s_now = 1000;
int64_t FakeClock()
{
    return s_now;
}

// A text console that also records what the progress display receives.
class CRecordingConsole : public CTextConsole {
public:
    // Terminal mode and streams go unchanged to the base class, so questions and status texts
    // still reach the captured output.
    CRecordingConsole(FILE* in, FILE* out, int terminal) : CTextConsole(in, out, terminal) {}
    void ShowProgressCounters(const CProgressCounters* c, const char* elapsed, const char* remaining) override
    {
        // Stores a copy, because the job goes on changing its counters; a kept pointer would show
        // the final values for the earlier calls too.
        counterCalls.push_back(*c);
        elapsedTexts.push_back(elapsed);
        remainingTexts.push_back(remaining);
        CTextConsole::ShowProgressCounters(c, elapsed, remaining);
    }
    // Does not call the base class, so percentages leave no trace in the captured output. Tests
    // can therefore compare that output exactly while percentages are being reported.
    void SetProgressPercent(int percent) override { percents.push_back(percent); }

    std::vector<CProgressCounters> counterCalls;
    std::vector<std::string> elapsedTexts;
    std::vector<std::string> remainingTexts;
    std::vector<int> percents;
};

// Gives each test one set, at most one registered job and a clock under its control. The job
// refers to the set, so the set is a member that outlives it.
class EngineEventsTest : public consoletest::ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        // The clock is a global function pointer shared with other tests, so the previous one is
        // kept and put back in TearDown.
        m_savedClock = g_StatusClock;
        s_now = 1000;
        g_StatusClock = FakeClock;
        m_set.Desc = "Docs";
        m_set.ArxFileName = ScratchPath("docs.zip").c_str();
    }
    void TearDown() override
    {
        // The job goes first, while the set it points to and the console are still there.
        EndJob();
        // A test may leave a run open, either on purpose or because an ASSERT returned early; it
        // is ended here.
        if (m_set.HoldsRun())
            m_set.EndRun();
        g_StatusClock = m_savedClock;
        ConsoleFixture::TearDown();
    }

    // A console reading input, and a registered job for the set.
    CRecordingConsole* StartJob(const std::string& input)
    {
        // Tests call this once per case. The former job is removed before its console is replaced,
        // so two jobs never share the same key.
        EndJob();
        // The string becomes the whole of standard input; an empty one stands for input that has
        // already ended, as in a cron run.
        CRecordingConsole* console = SetConsole<CRecordingConsole>(input);
        m_job = new CBackupStatusInfo(&m_set, UserData(), HandleEngineEvent);
        g_BackupStatusList.Add(m_job);
        return console;
    }
    void EndJob()
    {
        // Safe to reach twice, from StartJob and again from TearDown: the pointer is cleared
        // below, and a null pointer skips the removal.
        if (m_job)
            g_BackupStatusList.Remove(m_job, 1);
        m_job = nullptr;
    }
    // The key by which the callback finds the job. Only the address matters, and the tag's value
    // is not used.
    const void* UserData() const { return &m_userDataTag; }
    // The value is a plain number for some kinds and an address cast to an integer for others;
    // what it points to has to live until the call returns.
    int Event(int kind, intptr_t value) { return BackupProgressCallback(UserData(), kind, value); }
    // Valid only between StartJob and EndJob, since it reads through the job pointer.
    CProgressCounters& Counters() { return m_job->statusDisplay->counters; }

    CDirInfo m_set;
    CBackupStatusInfo* m_job = nullptr;
    int m_userDataTag = 0;
    StatusClockProc m_savedClock = nullptr;
};

TEST_F(EngineEventsTest, CountersFollowTheEngine)
{
    StartJob("");
    // A file start passes the size by address, so two events add 2 files and 2 x 1000 = 2000 bytes
    // to the totals.
    uint64_t size = 1000;
    Event(STATUS_FILE_START, (intptr_t)&size);
    Event(STATUS_FILE_START, (intptr_t)&size);
    Event(STATUS_FILE_DONE, 0);
    Event(STATUS_BYTES_WRITTEN, 600);
    EXPECT_EQ(2u, Counters().filesTotal);
    EXPECT_EQ(2000u, Counters().bytesTotal);
    EXPECT_EQ(1u, Counters().filesDone);
    EXPECT_EQ(600u, Counters().bytesDone);

    // 11: what the phase did becomes what the next phase counts against.
    Event(11, 0);
    EXPECT_EQ(1u, Counters().filesTotal);
    EXPECT_EQ(600u, Counters().bytesTotal);
    EXPECT_EQ(0u, Counters().filesDone);
    EXPECT_EQ(0u, Counters().bytesDone);

    // 10: the done counters start again, the totals stay.
    Event(STATUS_FILE_DONE, 0);
    Event(STATUS_BYTES_WRITTEN, 100);
    Event(STATUS_ARCHIVE_TEST, 0);
    EXPECT_EQ(1u, Counters().filesTotal);
    EXPECT_EQ(600u, Counters().bytesTotal);
    EXPECT_EQ(0u, Counters().filesDone);
    EXPECT_EQ(0u, Counters().bytesDone);

    Event(STATUS_RESET_COUNTERS, 0);
    EXPECT_EQ(0u, Counters().filesTotal);
    EXPECT_EQ(0u, Counters().bytesTotal);

    // Counter events are answered without a word on the console.
    EXPECT_EQ("", TakeOutput());
}

TEST_F(EngineEventsTest, PollAnswersZeroOnceCancelled)
{
    StartJob("");
    EXPECT_EQ(1, Event(STATUS_POLL, 0));
    m_job->statusDisplay->cancelled = 1;
    EXPECT_EQ(0, Event(STATUS_POLL, 0));

    // Through the set, the answer marks the run as aborted.
    ASSERT_EQ(1, m_set.BeginRun(UserData(), BackupProgressCallback, nullptr));
    // ReportProgress takes the callback and key given to BeginRun, so the cancelled job's 0 comes
    // back through the set, which then records the abort.
    EXPECT_EQ(0, CDirInfo::ReportProgress(&m_set, STATUS_POLL, 0));
    EXPECT_EQ(1, m_set.IsAborted());
}

TEST_F(EngineEventsTest, EventsOfAnUnknownJobAreAnsweredOneWithoutAQuestion)
{
    StartJob("n\n");
    // The address of a local variable is a key that no job was registered under.
    int other = 0;
    // For a known job, a failed decryption is answered 0, an FTP question 2 and this yes/no
    // question 0 from the waiting "n". Getting 1 for each shows that the lookup comes before any
    // handling of the kind.
    for (int kind : {STATUS_POLL, STATUS_ASK_YES_NO, STATUS_DECRYPT_FAILED, STATUS_FTP_QUESTION})
        EXPECT_EQ(1, BackupProgressCallback(&other, kind, 0)) << kind;
    EXPECT_EQ("", TakeOutput());
}

TEST_F(EngineEventsTest, CounterLineAtMostOncePerInterval)
{
    CRecordingConsole* console = StartJob("");
    uint64_t size = 4096;
    // One event per second for ten seconds.
    for (int second = 0; second <= 10; ++second) {
        s_now = 1000 + second;
        Event(STATUS_FILE_START, (intptr_t)&size);
    }
    ASSERT_EQ(3u, console->counterCalls.size());  // at 3, 6 and 9 seconds
    // The events at seconds 0, 1, 2 and 3 make 4 files by the first display.
    EXPECT_EQ(4u, console->counterCalls[0].filesTotal);
    EXPECT_EQ("00:00:03", console->elapsedTexts[0]);
    EXPECT_EQ("00:00:09", console->elapsedTexts[2]);
    EXPECT_EQ("", console->remainingTexts[0]);  // nothing transferred yet

    // The estimate: 10 s for a quarter of the bytes leaves 30 s.
    Event(STATUS_RESET_COUNTERS, 0);
    s_now = 2000;
    Event(STATUS_FILE_START, (intptr_t)&size);
    Event(STATUS_BYTES_WRITTEN, 1);  // the transfer starts now
    s_now = 2010;
    // 1 + 1023 = 1024 of 4096 bytes are done after 10 s. The remaining 3072 bytes are three times
    // as much and so take 30 s.
    Event(STATUS_BYTES_WRITTEN, 1023);
    // Looks at the last recorded line, because the jump of the clock to 2000 may have produced an
    // earlier one.
    EXPECT_EQ(FormatDuration(30), KString(console->remainingTexts.back().c_str()));
}

TEST_F(EngineEventsTest, QuestionsByTextId)
{
    struct Case {
        const char* input;
        int kind;
        int answer;
    };
    const Case cases[] = {
        {"y\n", STATUS_ASK_YES_NO, 1},
        {"n\n", STATUS_ASK_YES_NO, 0},
        {"", STATUS_ASK_YES_NO, 0},   // no input: no
        {"\n", STATUS_MESSAGE, 1},
        {"", STATUS_MESSAGE, 1},      // nobody to acknowledge: no wait
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        StartJob(c.input);
        // Drops what was printed so far, so the search below sees only this event's output.
        TakeOutput();
        // The value is the id of the text to show. The text must appear even when input has ended
        // and the answer is given without waiting.
        EXPECT_EQ(c.answer, Event(c.kind, 2921));
        EXPECT_NE(std::string::npos, TakeOutput().find(g_LangManager->GetMessage(2921).GetText()));
    }
}

TEST_F(EngineEventsTest, FixedAnswersAndStatusTexts)
{
    CRecordingConsole* console = StartJob("");
    TakeOutput();
    EXPECT_EQ(0, Event(STATUS_DECRYPT_FAILED, (intptr_t) "a.zip : bad key"));
    EXPECT_EQ(1, Event(STATUS_FTP_FULL_QUESTION, (intptr_t) "text"));
    EXPECT_EQ(2, Event(STATUS_FTP_QUESTION, (intptr_t) "text"));
    EXPECT_EQ(1, Event(35, 0));
    EXPECT_EQ(1, Event(777, 0));
    // Without branding there is nobody to send the logs to.
    EXPECT_EQ(1, Event(STATUS_ASK_MAIL_REPORT, 0));
    EXPECT_EQ(1, Event(STATUS_ASK_ZIP_LOG, 0));
    EXPECT_EQ("", TakeOutput());

    // Status texts: by id (-1 only clears), literal, and the catalog file.
    EXPECT_EQ(1, Event(STATUS_TEXT_ID, -1));
    EXPECT_EQ(1, Event(STATUS_TEXT_ID, 703));
    EXPECT_EQ(1, Event(STATUS_TEXT_ID_QUIET, 2902));
    // The percent signs must come out unchanged: a status text is data, and using it as a format
    // would read arguments that were never passed.
    EXPECT_EQ(1, Event(STATUS_TEXT, (intptr_t) "100% of %s done"));
    EXPECT_EQ(1, Event(STATUS_CATALOG_FETCH, (intptr_t) "docs_20240101_1000.zip.cat"));
    EXPECT_EQ(std::string(g_LangManager->GetMessage(703).GetText()) + "\n" +
                  g_LangManager->GetMessage(2902).GetText() + "\n100% of %s done\n" +
                  g_LangManager->GetMessage(2472, "docs_20240101_1000.zip.cat").GetText() + "\n",
              TakeOutput());

    // Transfer progress: a percentage, nothing for an unknown total.
    CStorageFileProgress progress = {0, 0, "a.zip", nullptr};
    // With a total of 0 there is no percentage to compute, yet the transfer must still be answered
    // 1 to go on.
    EXPECT_EQ(1, Event(STATUS_TRANSFER_PROGRESS, (intptr_t)&progress));
    EXPECT_TRUE(console->percents.empty());
    progress.total = 200;
    progress.done = 50;
    EXPECT_EQ(1, Event(STATUS_TRANSFER_PROGRESS, (intptr_t)&progress));
    // 50 of 200 bytes is 25 percent.
    EXPECT_EQ(std::vector<int>{25}, console->percents);

    // A long step: its name as a status text, then its percentages.
    console->percents.clear();
    TakeOutput();
    // One event kind carries two sorts of value: 708 is printed as a text, while 0, 50 and -1 go
    // to the percentage display as they are.
    EXPECT_EQ(1, Event(STATUS_STEP_PROGRESS, 708));
    EXPECT_EQ(1, Event(STATUS_STEP_PROGRESS, 0));
    EXPECT_EQ(1, Event(STATUS_STEP_PROGRESS, 50));
    EXPECT_EQ(1, Event(STATUS_STEP_PROGRESS, -1));
    EXPECT_EQ(std::string(g_LangManager->GetMessage(708).GetText()) + "\n", TakeOutput());
    EXPECT_EQ((std::vector<int>{0, 50, -1}), console->percents);
}

TEST_F(EngineEventsTest, RetryQuestionsWithErrorLists)
{
    KStringArray errors;
    errors.Add("No space left on device");
    StartJob("y\nn\n");
    TakeOutput();
    // The two answers are read in order from one input: "y" retries the write, "n" gives up the
    // fetch.
    EXPECT_EQ(1, Event(STATUS_WRITE_FAILED, (intptr_t)&errors));
    EXPECT_EQ(0, Event(STATUS_FETCH_FAILED, (intptr_t)&errors));
    std::string shown = TakeOutput();
    EXPECT_NE(std::string::npos, shown.find("> No space left on device\n"));
    EXPECT_NE(std::string::npos, shown.find(std::string(g_LangManager->GetMessage(2584).GetText()) +
                                            "\n\n> No space left on device\n"));
    StartJob("");
    // With no input both answers are 0, so an unattended run does not retry without end.
    EXPECT_EQ(0, Event(STATUS_WRITE_FAILED, (intptr_t)&errors));
    EXPECT_EQ(0, Event(STATUS_FETCH_FAILED, (intptr_t)&errors));
}

TEST_F(EngineEventsTest, ExistingTargetMenu)
{
    struct Case {
        const char* input;
        int answer;
        const char* path;  // the target afterwards
    };
    const Case cases[] = {
        {"1\n", RESTORE_ANSWER_WRITE, "/data/a.txt"},
        {"2\n", RESTORE_ANSWER_OVERWRITE_ALL, "/data/a.txt"},
        {"3\n", RESTORE_ANSWER_SKIP, "/data/a.txt"},
        {"4\n", RESTORE_ANSWER_SKIP_ALL, "/data/a.txt"},
        {"5\n", RESTORE_ANSWER_RENAME_ALL, "/data/a.txt"},
        {"6\nb.txt\n", RESTORE_ANSWER_WRITE, "/data/b.txt"},  // a bare name stays in the folder
        {"6\n/other/c.txt\n", RESTORE_ANSWER_WRITE, "/other/c.txt"},
        {"6\n", RESTORE_ANSWER_SKIP, "/data/a.txt"},          // input ends before a name
        {"", RESTORE_ANSWER_SKIP, "/data/a.txt"},             // nobody to ask: nothing overwritten
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        StartJob(c.input);
        TakeOutput();
        CRestoreFileRecord record;
        record.path = "/data/a.txt";
        // The record is both input and output: choice 6 stores the typed name in its path and
        // answers WRITE, so the caller writes to the new target.
        EXPECT_EQ(c.answer, Event(STATUS_TARGET_EXISTS, (intptr_t)&record));
        EXPECT_STREQ(c.path, record.path.GetText());
        std::string shown = TakeOutput();
        // The question names the original target, also in the cases where the path has been
        // changed by the time it is checked.
        EXPECT_NE(std::string::npos, shown.find(g_LangManager->GetMessage(937, "/data/a.txt").GetText()));
        EXPECT_NE(std::string::npos, shown.find("  6. "));
    }

    // The set's ownership file is rewritten without a question.
    StartJob("3\n");
    TakeOutput();
    CRestoreFileRecord record;
    record.path = "/restore/vxinfo.sec";
    EXPECT_EQ(RESTORE_ANSWER_WRITE, Event(STATUS_TARGET_EXISTS, (intptr_t)&record));
    EXPECT_EQ("", TakeOutput());
}

TEST_F(EngineEventsTest, FileThatCannotBeRestored)
{
    struct Case {
        const char* input;
        int answer;
        const char* path;
    };
    const Case cases[] = {
        {"\n", 1, "/data/a.txt"},                 // the same name: it would only fail again
        {"/data/a.txt\n", 1, "/data/a.txt"},      // typed unchanged: the same
        {"a2.txt\n", 0, "/data/a2.txt"},
        {"/elsewhere/a.txt\n", 0, "/elsewhere/a.txt"},
        {"", 1, "/data/a.txt"},                   // no input: give up, never retry for ever
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        StartJob(c.input);
        TakeOutput();
        CRestoreFileRecord record;
        record.path = "/data/a.txt";
        record.message = "Permission denied";
        // 0 means try again with the path now in the record, 1 means give up. An unchanged name
        // therefore has to give 1, or the same failure would repeat.
        EXPECT_EQ(c.answer, Event(STATUS_RESTORE_FAILED, (intptr_t)&record));
        EXPECT_STREQ(c.path, record.path.GetText());
        EXPECT_NE(std::string::npos,
                  TakeOutput().find("Cannot restore /data/a.txt: Permission denied.\n\nYou may rename the file "
                                    "below and try again. [/data/a.txt] "));
    }
}

TEST_F(EngineEventsTest, QueuedArchivesOfAnEarlierRun)
{
    struct Case {
        int patchMode;
        const char* input;
        int answer;
        int asked;
    };
    const Case cases[] = {
        {0, "1\n", STATUS_ANSWER_QUEUE_SEND, 1},
        {0, "3\n", STATUS_ANSWER_QUEUE_KEEP, 1},
        {0, "4\n", STATUS_ANSWER_QUEUE_DROP, 1},
        {0, "", 1, 1},  // cron: send them, then back up; nothing dropped
        {1, "4\n", 1, 0},  // patch mode always sends first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        StartJob(c.input);
        m_set.IncBackupMode = c.patchMode;
        // The event has to go through the set here, because the answer depends on the backup mode
        // stored in it.
        ASSERT_EQ(1, m_set.BeginRun(UserData(), BackupProgressCallback, nullptr));
        TakeOutput();
        int stopOnFailure = 0;
        EXPECT_EQ(c.answer, CDirInfo::ReportProgress(&m_set, STATUS_QUEUED_ARCHIVES, (intptr_t)&stopOnFailure));
        // Counts the question's text, which separates a default given after asking from one given
        // without asking. In patch mode the waiting "4" is ignored and the count is 0.
        EXPECT_EQ(c.asked, Count(TakeOutput(), std::string(g_LangManager->GetMessage(TXT_QUEUED_ARCHIVES_FOUND))));
        // Each case begins a run of its own, so this one ends before the next StartJob removes the
        // job it reports to.
        m_set.EndRun();
    }
}

TEST_F(EngineEventsTest, NextMediumOfARestore)
{
    KStringArray missing;
    missing.Add("docs_20240101_1000.zip");
    struct Case {
        const char* fetchFolder;
        const char* input;
        int answer;
        const char* folderAfter;
        int folderErrors;
    };
    const Case cases[] = {
        {"/media/disk", "y\n", STATUS_ANSWER_MEDIUM_READY, "/media/disk/", 0},
        {"/media/disk/", "n\n", STATUS_ANSWER_GIVE_UP, "/media/disk/", 0},
        {"", "y\ny\nn\n", STATUS_ANSWER_GIVE_UP, "", 2},  // no folder to read from
        {"/media/disk", "", STATUS_ANSWER_GIVE_UP, "/media/disk", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        StartJob(c.input);
        CRestoreInfo info;
        info.AttachSet(&m_set);
        info.fetchFolder = c.fetchFolder;
        ASSERT_EQ(1, m_set.BeginRun(UserData(), BackupProgressCallback, &info));
        TakeOutput();
        EXPECT_EQ(c.answer, CDirInfo::ReportProgress(&m_set, STATUS_NEXT_MEDIUM, (intptr_t)&missing));
        // A confirmed or declined folder gains its closing slash, while ended input leaves it as
        // it was.
        EXPECT_STREQ(c.folderAfter, info.fetchFolder.GetText());
        std::string shown = TakeOutput();
        EXPECT_NE(std::string::npos, shown.find("> docs_20240101_1000.zip\n"));
        // With an empty folder each "y" is refused with this message and the question returns, so
        // "y", "y", "n" gives 2 messages and then gives up.
        EXPECT_EQ(c.folderErrors, Count(shown, "You have to enter the folder to restore from."));
        // The run was given the address of the local restore info, so it ends before that object
        // goes out of scope.
        m_set.EndRun();
    }
}

}  // namespace
