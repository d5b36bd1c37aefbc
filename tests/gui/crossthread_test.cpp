// Questions of a running job asked from worker threads: each goes through
// the status callback and the console's call queue, appears as its dialog
// on the GTK thread, and brings the pressed button's answer back to the
// worker. A stress run of many calls from several workers, with the
// progress dialog closed and reopened meanwhile, ends with every answer
// right and no stall (and, under AddressSanitizer, no leak).
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "backupset/StatusCallback.h"
#include "console/EngineEvents.h"
#include "console/ProgramGlobals.h"
#include "engine/RestoreInfo.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "foundation/Threads.h"
#include "gui/console/GTKConsole.h"
#include "support/GuiRobot.h"
#include "support/GuiTestEnv.h"

namespace {

using guitest::CGuiRobot;

// Asks a running job's questions from worker threads while the test's own thread pumps GTK events
// and a robot answers the dialogs. StartJob registers one status object in the global list with
// the handler to use. The first test goes in through BackupProgressCallback with the same user
// data address, the second calls the console's CallOnConsoleThread with the job directly. Both
// must keep pumping until the workers are done, because a worker waiting for an answer gets it
// only from this thread. TearDown takes the job off the list again.
class CrossThreadTest : public guitest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        m_set.Desc = "Docs";
        m_set.ArxFileName = ScratchPath("docs.zip").c_str();
        // SetUp runs on the thread that later pumps the events, so this is the id the dialog
        // actions are compared with.
        m_gtkThread = pthread_self();
    }
    void TearDown() override
    {
        // The list is global and the job was built with the addresses of m_set and m_userData,
        // which die with the fixture, so the job must leave the list first. m_job is null when a
        // test never got to StartJob.
        if (m_job)
            g_BackupStatusList.Remove(m_job, 1);
        GuiTest::TearDown();
    }
    void StartJob(EngineEventHandlerProc handler)
    {
        // Only the address of m_userData matters: the test hands the same address to
        // BackupProgressCallback, and its value is not read here.
        m_job = new CBackupStatusInfo(&m_set, &m_userData, handler);
        g_BackupStatusList.Add(m_job);
    }

    // Runs fn on a worker thread while the GTK thread serves events.
    void OnWorker(std::function<void()> fn)
    {
        // Handed to the thread by address. done is atomic because the worker sets it while this
        // thread polls it.
        struct Ctx {
            std::function<void()> fn;
            std::atomic<int> done{0};
        } ctx;
        ctx.fn = std::move(fn);
        int id = CThreadManager::StartThread(
            [](void* arg) -> int {
                Ctx* c = static_cast<Ctx*>(arg);
                c->fn();
                c->done = 1;
                return 0;
            },
            &ctx, 0);
        ASSERT_NE(0, id);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Pumping instead of a blocking join: the worker's question needs this thread to show its
        // dialog, so blocking here would leave both waiting.
        while (!ctx.done && std::chrono::steady_clock::now() < deadline)
            PumpFor(5);
        ASSERT_TRUE(ctx.done) << "the worker did not come back";
        // done is set just before the thread function returns, so the thread can still be running
        // at this point.
        while (CThreadManager::IsThreadRunning(id))
            PumpFor(1);
    }

    CDirInfo m_set;
    int m_userData = 0;
    CBackupStatusInfo* m_job = nullptr;
    pthread_t m_gtkThread;
};

TEST_F(CrossThreadTest, EveryQuestionKindFromAWorkerIsAnsweredOnTheGtkThread)
{
    StartJob(HandleEngineEvent);
    KStringArray errors;
    errors.Add("no space left on the medium");
    KStringArray missing;
    missing.Add("Docs_20261201_1200.zip");
    CRestoreFileRecord record;
    record.path = ScratchPath("restored/report.txt").c_str();
    // Built while record.path still ends in report.txt. The rename case changes the path, so it
    // has to be the last case that uses this title.
    const std::string targetTitle = std::string(g_LangManager->GetMessage(TXT_RESTORE_TARGET_EXISTS, record.path));
    const std::string skipAll = std::string(g_LangManager->FindEntryInBlock("AskOverWriteDlg", "1317")->text);
    const std::string rename = std::string(g_LangManager->FindEntryInBlock("AskOverWriteDlg", "449")->text);
    const std::string keep = std::string(g_LangManager->FindEntryInBlock("SendFailedBackupDlg", "441")->text);
    // The label is copied into the action, which runs long after this call. press is kept as a
    // bare pointer and so must be a string literal. If the toggle cannot be set, the button is not
    // pressed.
    auto pick = [](const std::string& label, const char* press) {
        return [label, press](GtkWidget* w) { return guitest::SetToggle(w, label, true) && guitest::PressButton(w, press); };
    };

    // kind and value go to the callback as they are; steps holds dialog titles and actions in the
    // order the dialogs must appear. value is a text id for the yes/no and message kinds, the
    // address of a local of this test for the lists and the record, and 0 for queued archives.
    struct Case {
        const char* name;
        int kind;
        intptr_t value;
        std::vector<std::pair<std::string, CGuiRobot::Action>> steps;
        int answer;
    };
    std::vector<Case> cases;
    cases.push_back({"yes", STATUS_ASK_YES_NO, TXT_CONSOLE_NO_SET_SELECTED,
                     {{"Information", [](GtkWidget* w) { return guitest::PressButton(w, "OK"); }}}, 1});
    cases.push_back({"no", STATUS_ASK_YES_NO, TXT_CONSOLE_NO_SET_SELECTED,
                     {{"Information", [](GtkWidget* w) { return guitest::PressButton(w, "Cancel"); }}}, 0});
    cases.push_back({"message", STATUS_MESSAGE, TXT_CONSOLE_NO_SET_SELECTED,
                     {{"Information", [](GtkWidget* w) { return guitest::PressButton(w, "OK"); }}}, 1});
    cases.push_back({"retry send", STATUS_WRITE_FAILED, (intptr_t)&errors,
                     {{"Errors while sending backup archives",
                       [](GtkWidget* w) { return guitest::PressButton(w, "OK"); }}},
                     1});
    // Closing the window counts as giving up: 0, where OK gave 1 in the case before.
    cases.push_back({"give up send", STATUS_WRITE_FAILED, (intptr_t)&errors,
                     {{"Errors while sending backup archives",
                       [](GtkWidget* w) { guitest::SendDeleteEvent(w); return true; }}},
                     0});
    // OK is pressed only if the error line stands in the labels behind "> ", so the answer 1 also
    // shows that the text got there.
    cases.push_back({"fetch retry", STATUS_FETCH_FAILED, (intptr_t)&errors,
                     {{"Information", [](GtkWidget* w) {
                           return guitest::AllLabelTexts(w).find("> no space left") != std::string::npos &&
                                  guitest::PressButton(w, "OK");
                       }}},
                     1});
    cases.push_back({"queued archives", STATUS_QUEUED_ARCHIVES, 0,
                     {{std::string(g_LangManager->GetMessage(TXT_QUEUED_ARCHIVES_FOUND)), pick(keep, "OK")}}, STATUS_ANSWER_QUEUE_KEEP});
    cases.push_back({"target exists", STATUS_TARGET_EXISTS, (intptr_t)&record,
                     {{targetTitle, pick(skipAll, "OK")}}, RESTORE_ANSWER_SKIP_ALL});
    // Two dialogs for one question: choosing rename leads to a prompt for the new name. The worker
    // gets a plain "write" answer, and the new name comes back through record.path.
    cases.push_back({"rename target", STATUS_TARGET_EXISTS, (intptr_t)&record,
                     {{targetTitle, pick(rename, "OK")},
                      {"Question?", [](GtkWidget* w) {
                           return guitest::SetEntryText(w, 0, "report-old.txt") && guitest::PressButton(w, "OK");
                       }}},
                     RESTORE_ANSWER_WRITE});
    cases.push_back({"next medium", STATUS_NEXT_MEDIUM, (intptr_t)&missing,
                     {{"Need the next media", [](GtkWidget* w) { return guitest::PressButton(w, "Cancel"); }}},
                     STATUS_ANSWER_GIVE_UP});

    for (Case& c : cases) {
        CGuiRobot robot;
        std::vector<pthread_t> actedOn;
        for (auto& step : c.steps) {
            CGuiRobot::Action action = step.second;
            // Wraps the action to note the thread it runs on. robot and actedOn live for one case,
            // so the reference stays valid while the robot can act.
            robot.Expect(step.first, [action, &actedOn](GtkWidget* w) {
                actedOn.push_back(pthread_self());
                return action(w);
            });
        }
        // Stays -99 if the worker never gets an answer; the asserts in OnWorker leave only
        // OnWorker, so the comparison below still runs.
        int answer = -99;
        OnWorker([&] { answer = BackupProgressCallback(&m_userData, c.kind, c.value); });
        EXPECT_TRUE(robot.Done()) << c.name << ": " << robot.Failure();
        EXPECT_EQ(c.answer, answer) << c.name;
        for (pthread_t t : actedOn)
            EXPECT_TRUE(pthread_equal(t, m_gtkThread)) << c.name;
    }
    // The typed name replaced the file name and kept the folder.
    EXPECT_EQ(ScratchPath("restored/report-old.txt"), std::string(record.path));
}

// Globals, because the handler is a plain function without a context of its own. The counter is
// atomic since a misrouted call would count from a worker thread.
std::atomic<int> g_offThreadCalls{0};
pthread_t g_gtkThread;

// The result tells which call it answers: worker 2's call 149 has kind 102 and gives 102149.
// Values stay below 1000, so two kinds cannot give the same number.
int EchoHandler(CBackupStatusInfo*, int kind, intptr_t value)
{
    if (!pthread_equal(pthread_self(), g_gtkThread))
        ++g_offThreadCalls;
    return kind * 1000 + (int)value;
}

TEST_F(CrossThreadTest, ManyCallsFromSeveralWorkersAllComeBackWhileTheProgressDialogComesAndGoes)
{
    const int kWorkers = 4;
    const int kCalls = 150;
    // Set before the first worker starts, as the handler reads it without a lock.
    g_gtkThread = pthread_self();
    g_offThreadCalls = 0;
    StartJob(EchoHandler);
    CGTKConsole* console = static_cast<CGTKConsole*>(g_Console);

    struct Worker {
        CBackupStatusInfo* job;
        int number;
        int wrong = 0;
        std::atomic<int> done{0};
    };
    // Sized once and never grown: the threads hold pointers to the elements.
    std::vector<Worker> workers(kWorkers);
    std::vector<int> ids;
    auto start = std::chrono::steady_clock::now();
    for (int w = 0; w < kWorkers; ++w) {
        workers[w].job = m_job;
        workers[w].number = w;
        ids.push_back(CThreadManager::StartThread(
            [](void* arg) -> int {
                Worker* me = static_cast<Worker*>(arg);
                CProgressCounters counters;
                // kCalls is a compile-time constant and needs no capture; with a capture the
                // lambda would no longer convert to a plain function pointer.
                for (int i = 0; i < kCalls; ++i) {
                    int kind = 100 + me->number;
                    if (g_Console->CallOnConsoleThread(me->job, kind, i) != kind * 1000 + i)
                        ++me->wrong;
                    counters.bytesDone = (uint64_t)i;
                    g_Console->ShowProgressCounters(&counters, "0:00:01", "");
                    g_Console->ProcessEvents();  // off the GTK thread: does nothing
                }
                me->done = 1;
                return 0;
            },
            &workers[w], 0));
    }
    std::atomic<int> cancel{0};
    auto allDone = [&] {
        for (Worker& w : workers)
            if (!w.done)
                return false;
        return true;
    };
    auto deadline = start + std::chrono::seconds(60);
    for (int round = 0; !allDone() && std::chrono::steady_clock::now() < deadline; ++round) {
        // Even rounds open with storage type 0, odd ones with 3, which adds the sending frame, so
        // the workers' updates meet both layouts as well as no dialog at all.
        console->OpenProgress("Process : Docs", round % 2 ? 3 : 0, &cancel);
        PumpFor(30);
        console->CloseProgress();
        PumpFor(5);
    }
    ASSERT_TRUE(allDone()) << "workers stalled";
    for (int id : ids)
        while (CThreadManager::IsThreadRunning(id))
            PumpFor(1);
    for (Worker& w : workers)
        EXPECT_EQ(0, w.wrong) << "worker " << w.number;
    EXPECT_EQ(0, g_offThreadCalls.load());
    // The GTK thread itself calls the handler directly, without the queue.
    EXPECT_EQ(7 * 1000 + 3, g_Console->CallOnConsoleThread(m_job, 7, 3));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 4 workers with 150 calls each make 600 calls, so the limit allows 50 ms a call on average.
    EXPECT_LT(seconds, 30.0);
}

}  // namespace
