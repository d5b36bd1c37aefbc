// The GTK console under a real X server, answered by the robot: every
// question kind returns the pressed button's answer, message boxes show
// their text as it stands over the innermost dialog, the progress dialog
// shows what it is given and sets the cancel flag only on "yes", and the
// log view lists groups and lines in their stored order.
#include <atomic>
#include <string>
#include <vector>

#include "console/Console.h"
#include "console/ProgramGlobals.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "gui/Controls.h"
#include "gui/GTKToolkit.h"
#include "gui/console/GTKConsole.h"
#include "gui/console/StatusDlg.h"
#include "support/GuiRobot.h"
#include "support/GuiTestEnv.h"

namespace {

using guitest::CGuiRobot;

// Checks the console's dialogs by queueing robot steps first and then making the console call,
// which for a question returns only once the robot has answered. What a dialog shows is read
// inside the robot's action, while its widgets exist, and copied to locals for the checks that
// follow. The progress dialog works differently: opening it returns at once, so those tests pump
// events themselves to let refreshes and clicks happen.
class GtkConsoleTest : public guitest::GuiTest {
protected:
    // The cast is not checked at run time: it relies on the test environment having installed a
    // CGTKConsole as g_Console.
    CGTKConsole* Console() { return static_cast<CGTKConsole*>(g_Console); }
    // Makes an action that fills the first entry and presses a button. Both strings are copied, as
    // the action runs after this call has returned.
    static CGuiRobot::Action Type(const std::string& text, const std::string& press)
    {
        return [text, press](GtkWidget* w) { return guitest::SetEntryText(w, 0, text) && guitest::PressButton(w, press); };
    }
};

TEST_F(GtkConsoleTest, InputStringAsksAgainForAnEmptyAnswerUnlessTheDefaultIsEmpty)
{
    {
        CGuiRobot robot;
        robot.Expect("Question?", Type("", "OK"))
            .Expect("Error",
                    [](GtkWidget* w) {
                        return guitest::AllLabelTexts(w).find("You should enter some text") != std::string::npos &&
                               guitest::PressButton(w, "OK");
                    })
            .Expect("Question?", Type("Docs", "OK"));
        // One call runs all three dialogs: with a null default the empty answer brings up the
        // error box, and then the question comes again.
        EXPECT_EQ("Docs", std::string(Console()->InputString("Name", nullptr)));
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    struct Case {
        const char* defaultText;
        // null: leave the default text in the entry
        const char* typed;
        const char* press;  // null: close
        const char* result;
    };
    // An empty default makes an empty answer valid, so OK returns it without an error box. Cancel
    // and closing return an empty string, not the default "old" nor the typed "new". OK on an
    // untouched entry returns the default.
    const Case cases[] = {
        {"", "", "OK", ""},  {"old", "", "Cancel", ""}, {"old", "new", nullptr, ""},
        {"old", nullptr, "OK", "old"},
    };
    for (const Case& c : cases) {
        CGuiRobot robot;
        robot.Expect("Question?", [&c](GtkWidget* w) {
            if (c.typed)
                guitest::SetEntryText(w, 0, c.typed);
            if (!c.press) {
                guitest::SendDeleteEvent(w);
                return true;
            }
            return guitest::PressButton(w, c.press);
        });
        EXPECT_EQ(c.result, std::string(Console()->InputString("Name", c.defaultText))) << c.defaultText;
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
}

// Seven items in three columns fill three rows, the last with one item. The result is an index
// from 0, so "item 5" gives 4, and leaving without OK gives -1 even when another item was picked.
TEST_F(GtkConsoleTest, ChooseFromListLaysItemsOutInColumnsAndReturnsTheChoice)
{
    KStringArray items;
    for (int i = 1; i <= 7; ++i)
        items.Add(("item " + std::to_string(i)).c_str());
    struct Case {
        const char* pick;   // radio label, or null to keep the first
        const char* press;  // null: close
        int result;
    };
    const Case cases[] = {{nullptr, "OK", 0}, {"item 5", "OK", 4}, {"item 7", "Cancel", -1}, {"item 2", nullptr, -1}};
    for (const Case& c : cases) {
        CGuiRobot robot;
        robot.Expect("Pick one", [&c](GtkWidget* w) {
            std::vector<GtkWidget*> tables = guitest::FindWidgets(w, GTK_TYPE_TABLE);
            // Both stay 0 unless exactly one table is found, so a different layout fails the two
            // checks below instead of reading the wrong table.
            guint rows = 0, columns = 0;
            if (tables.size() == 1)
                g_object_get(tables[0], "n-rows", &rows, "n-columns", &columns, nullptr);
            EXPECT_EQ(3u, rows);
            EXPECT_EQ(3u, columns);
            EXPECT_EQ(7u, guitest::FindWidgets(w, GTK_TYPE_RADIO_BUTTON).size());
            if (c.pick)
                guitest::SetToggle(w, c.pick, true);
            if (!c.press) {
                guitest::SendDeleteEvent(w);
                return true;
            }
            return guitest::PressButton(w, c.press);
        });
        EXPECT_EQ(c.result, Console()->ChooseFromList("Pick one", &items, 3));
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    KStringArray none;
    // No robot step is queued here: an empty or null list has to return -1 without waiting for a
    // button.
    EXPECT_EQ(-1, Console()->ChooseFromList("Pick one", &none, 3));
    EXPECT_EQ(-1, Console()->ChooseFromList("Pick one", nullptr, 3));
}

TEST_F(GtkConsoleTest, MessagesShowTheirTextAsItStandsAndYesNoMapsTheButtons)
{
    std::string shown;
    {
        CGuiRobot robot;
        robot.Expect("Information", [&shown](GtkWidget* w) {
            shown = guitest::AllLabelTexts(w);
            return guitest::PressButton(w, "OK");
        });
        // The percent signs are in the argument, not in the format. If the finished text were
        // formatted a second time, its "%s" would ask for an argument that is not there.
        Console()->ShowMessage("%s", "50% of %s done");
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    EXPECT_NE(std::string::npos, shown.find("50% of %s done"));

    struct Case {
        const char* press;
        int answer;
    };
    // Closing the box answers no, just as Cancel does.
    for (const Case& c : {Case{"OK", CONSOLE_ANSWER_YES}, Case{"Cancel", CONSOLE_ANSWER_NO}, Case{nullptr, CONSOLE_ANSWER_NO}}) {
        CGuiRobot robot;
        if (c.press)
            robot.Press("Information", c.press);
        else
            robot.Close("Information");
        EXPECT_EQ(c.answer, Console()->AskYesNo("Go on with %d files?", 3));
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    CGuiRobot robot;
    robot.Press("Error", "OK");
    EXPECT_EQ(11, Console()->ShowError("%s failed", "copy"));
    EXPECT_TRUE(robot.Done()) << robot.Failure();
}

// A message raised while a dialog runs belongs to that dialog, not to the
// main window behind it.
TEST_F(GtkConsoleTest, MessageBoxIsTransientForTheInnermostRunningDialog)
{
    GtkWidget* outer = CreateDialog(nullptr, "Outer", "Close", nullptr);
    GtkWidget* parent = nullptr;
    // Queued before the outer dialog runs, so it fires inside that dialog's loop and the message
    // comes up while the dialog is the innermost one. Returning FALSE removes the idle, so there
    // is one message only.
    g_idle_add(
        [](gpointer) -> gboolean {
            g_Console->ShowMessage("inside");
            return FALSE;
        },
        nullptr);
    CGuiRobot robot;
    robot.Expect("Information", [&parent](GtkWidget* w) {
        // Read while the message box is still there; only the pointer is kept for the comparison
        // after both dialogs have ended.
        parent = GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(w)));
        return guitest::PressButton(w, "OK");
    });
    robot.Press("Outer", "Close");
    RunDialogAndHide(outer);
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    // RunDialogAndHide leaves the widget alive, which is why it can still be compared here and has
    // to be destroyed by the test.
    EXPECT_EQ(outer, parent);
    gtk_widget_destroy(outer);
}

TEST_F(GtkConsoleTest, AskNextMediumAndRetrySendMapTheirButtons)
{
    KStringArray missing, labels, none;
    missing.Add("2026-12-01.zip");
    labels.Add("Disc 3");
    struct Case {
        KStringArray* missing;
        const char* typed;  // null: leave the entry
        const char* press;  // null: close
        int result;
        const char* folder;
        // Number of list views in the dialog: none when nothing is missing, although the labels
        // are passed in each case, and two otherwise.
        int lists;
    };
    // The folder is written only on a retry, and then even when it is empty. "Log..." drops the
    // typed "/elsewhere/", and Cancel and closing leave the caller's string as it was.
    const Case cases[] = {
        {&none, "/elsewhere/", "Log...", CONSOLE_MEDIUM_SHOW_LOG, "unchanged", 0},
        {&none, "", "OK", CONSOLE_MEDIUM_RETRY, "", 0},
        {&missing, "/mnt/disc/", "OK", CONSOLE_MEDIUM_RETRY, "/mnt/disc/", 2},
        {&missing, nullptr, "Cancel", CONSOLE_MEDIUM_STOP, "unchanged", 2},
        {&missing, nullptr, nullptr, CONSOLE_MEDIUM_STOP, "unchanged", 2},
    };
    for (const Case& c : cases) {
        CGuiRobot robot;
        robot.Expect("Need the next media", [&c](GtkWidget* w) {
            EXPECT_EQ((size_t)c.lists, guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW).size());
            // The entry starts with the folder passed to the call, before anything is typed.
            EXPECT_EQ("/tmp/", guitest::GetEntryText(w, 0));
            if (c.typed)
                guitest::SetEntryText(w, 0, c.typed);
            if (!c.press) {
                guitest::SendDeleteEvent(w);
                return true;
            }
            return guitest::PressButton(w, c.press);
        });
        KString folder("unchanged");
        EXPECT_EQ(c.result, Console()->AskNextMedium(c.missing, &labels, "/tmp/", &folder));
        EXPECT_EQ(c.folder, std::string(folder));
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }

    KStringArray errors;
    errors.Add("disk full");
    // pressOk chooses the button and is also the expected result: 1 for OK, 0 for Cancel.
    for (int pressOk = 1; pressOk >= 0; --pressOk) {
        CGuiRobot robot;
        std::vector<std::string> rows;
        robot.Expect("Errors while sending backup archives", [&](GtkWidget* w) {
            rows = guitest::TreeViewRows(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW)[0]);
            return guitest::PressButton(w, pressOk ? "OK" : "Cancel");
        });
        EXPECT_EQ(pressOk, Console()->AskRetrySend(&errors));
        EXPECT_EQ((std::vector<std::string>{"disk full"}), rows);
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
}

TEST_F(GtkConsoleTest, LogViewListsGroupsAndLinesInStoredOrder)
{
    CConsole::CLogTypeList groups;
    auto addGroup = [&groups](const char* type, std::vector<const char*> lines) {
        CConsole::CLogTypeInfo* group = new CConsole::CLogTypeInfo;
        group->type = type;
        for (const char* line : lines)
            group->lines.Add(line);
        groups.Add(group);
    };
    addGroup("ERROR", {"e1", "e2"});
    // This type has no name of its own in the language table, so its lines must appear under the
    // name of the UNKNOWN entry rather than be dropped.
    addGroup("NO SUCH TYPE", {"x1"});
    CConsole::CLogTypeList empty;
    const KString success = g_LangManager->GetMessage(TXT_BACKUP_RESULT_SUCCESS);
    const std::string error = std::string(g_LangManager->FindEntryInBlock("LogBlockNames", "ERROR")->text);
    const std::string unknown = std::string(g_LangManager->FindEntryInBlock("LogBlockNames", "UNKNOWN")->text);
    const std::string nothing = std::string(g_LangManager->GetMessage(TXT_LOG_NOTHING_TO_REPORT));

    std::vector<std::string> rows;
    CGuiRobot robot;
    robot.Expect("Log", [&rows](GtkWidget* w) {
        rows = guitest::TreeViewRows(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW)[0]);
        return guitest::PressButton(w, "Close");
    });
    // Blocks are gathered between BeginLogView and EndLogView and shown in a single "Log" dialog,
    // so one robot step covers both runs.
    Console()->BeginLogView();
    Console()->AddLogBlock("Run 1 [Ended with errors]", "Ended with errors", &groups);
    Console()->AddLogBlock("Run 2", success, &empty);
    Console()->EndLogView();
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    // Two spaces stand for each level of the tree: the run, its groups, their lines. The run
    // without groups gets one row saying there is nothing to report.
    EXPECT_EQ((std::vector<std::string>{"Run 1 [Ended with errors]", "  " + error, "    e1", "    e2", "  " + unknown,
                                        "    x1", "Run 2", "  " + nothing}),
              rows);

    // A view without blocks shows nothing and runs no dialog.
    Console()->BeginLogView();
    Console()->EndLogView();
}

// Adds helpers that look into the open progress dialog. They are for use between OpenProgress and
// CloseProgress, because after closing GetProgressDialog returns null and Window would go through
// it.
class ProgressTest : public GtkConsoleTest {
protected:
    GtkWidget* Window() { return Console()->GetProgressDialog()->GetDialog(); }
    std::string Labels() { return guitest::AllLabelTexts(Window()); }
    std::string BarText()
    {
        std::vector<GtkWidget*> bars = guitest::FindWidgets(Window(), GTK_TYPE_PROGRESS_BAR);
        if (bars.empty())
            return "<none>";
        // The sending bar follows the bar of the counters.
        const char* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(bars.back()));
        // GTK gives null for a bar that has no text set; here that reads as an empty string.
        return text ? text : "";
    }
    double BarFraction()
    {
        return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(guitest::FindWidgets(Window(), GTK_TYPE_PROGRESS_BAR).back()));
    }
    // Passed by address to OpenProgress and set from the dialog, so it has to outlive the dialog.
    // The cases of a test share it.
    std::atomic<int> m_cancel{0};
};

TEST_F(ProgressTest, SendingFrameOnlyForStoragesThatSendArchives)
{
    struct Case {
        int storageType;
        bool sending;
    };
    for (const Case& c : {Case{0, false}, Case{7, false}, Case{8, false}, Case{3, true}, Case{1, true}}) {
        // The layout follows the storage type given at opening, so each case opens a dialog of its
        // own and closes it before the next.
        ASSERT_EQ(1, Console()->OpenProgress("Process : Docs", c.storageType, &m_cancel));
        EXPECT_STREQ("Process : Docs", gtk_window_get_title(GTK_WINDOW(Window())));
        EXPECT_EQ(c.sending, Labels().find("Sending statistics") != std::string::npos) << c.storageType;
        // The counters' bar, and the sending bar when there is sending.
        EXPECT_EQ(c.sending ? 2u : 1u, guitest::FindWidgets(Window(), GTK_TYPE_PROGRESS_BAR).size());
        Console()->CloseProgress();
        EXPECT_EQ(nullptr, Console()->GetProgressDialog());
    }
}

TEST_F(ProgressTest, PercentAndTextsGoToTheirPlaces)
{
    // Storage type 3 brings the sending bar, which is the last bar and thus the one BarText and
    // BarFraction read.
    Console()->OpenProgress("Process : Docs", 3, &m_cancel);
    struct Case {
        int percent;
        const char* text;
        double fraction;
    };
    // The order matters: 100 and -1 come after a shown percentage and must clear both text and
    // fraction. 99 then shows that the bar comes back and that the highest value below 100 is
    // still displayed.
    for (const Case& c : {Case{50, "50 %", 0.5}, Case{100, "", 0.0}, Case{-1, "", 0.0}, Case{99, "99 %", 0.99}}) {
        Console()->SetProgressPercent(c.percent);
        EXPECT_EQ(c.text, BarText()) << c.percent;
        EXPECT_DOUBLE_EQ(c.fraction, BarFraction()) << c.percent;
    }
    Console()->ShowProgressText(PROGRESS_TEXT_SENDING, "Sending docs.zip");
    Console()->ShowProgressText(0, "Selecting files 100%");
    // Both texts are looked for after both calls, so the second must not have replaced the first:
    // the kind chooses the label.
    EXPECT_NE(std::string::npos, Labels().find("Sending docs.zip"));
    EXPECT_NE(std::string::npos, Labels().find("Selecting files 100%"));
    Console()->CloseProgress();
}

TEST_F(ProgressTest, CountersShowWithThousandsSeparatorsWithinHalfASecond)
{
    Console()->OpenProgress("Process : Docs", 0, &m_cancel);
    CProgressCounters counters;
    counters.filesDone = 12;
    counters.filesTotal = 3456;
    counters.bytesDone = 1234567;
    // Larger than 32 bits can hold (4294967295), so a count cut short on its way to the label
    // would show a different number.
    counters.bytesTotal = 9876543210ull;
    Console()->ShowProgressCounters(&counters, "0:00:05", "");
    // The call only hands the counters over; the labels change at the next refresh. 650 ms is a
    // little more than the half second that may take.
    PumpFor(650);
    std::string labels = Labels();
    for (const char* text : {"1,234,567", "9,876,543,210", "3,456", "12", "Passed - 0:00:05"})
        EXPECT_NE(std::string::npos, labels.find(text)) << text;
    // An empty remaining time leaves out the whole "Remaining" part, not just its value.
    EXPECT_EQ(std::string::npos, labels.find("Remaining"));
    Console()->ShowProgressCounters(&counters, "0:00:06", "0:01:00");
    PumpFor(650);
    EXPECT_NE(std::string::npos, Labels().find("Passed - 0:00:06. Remaining - 0:01:00"));
    Console()->CloseProgress();
}

TEST_F(ProgressTest, CancelAsksAndSetsTheFlagOnlyOnYes)
{
    struct Case {
        bool closeWindow;  // the window's close instead of the button
        const char* answer;
        int flag;
    };
    for (const Case& c : {Case{false, "Cancel", 0}, Case{true, "Cancel", 0}, Case{false, "OK", 1}, Case{true, "OK", 1}}) {
        // The flag is shared by the cases. Without the reset the last one would find the 1 left by
        // the case before it and pass even if closing the window did nothing.
        m_cancel = 0;
        Console()->OpenProgress("Process : Docs", 0, &m_cancel);
        CGuiRobot robot;
        if (c.closeWindow)
            robot.Close("Process : Docs");
        else
            robot.Press("Process : Docs", "Cancel");
        robot.Press("Information", c.answer);
        // No dialog loop runs here, as OpenProgress has already returned, so the test must pump
        // for the robot to act. 400 rounds of 10 ms give it about four seconds, and the loop ends
        // as soon as the steps are done.
        for (int i = 0; i < 400 && !robot.Done(); ++i)
            PumpFor(10);
        EXPECT_TRUE(robot.Done()) << robot.Failure();
        EXPECT_EQ(c.flag, m_cancel.load());
        EXPECT_NE(nullptr, Console()->GetProgressDialog()) << "the dialog stays until the job closes it";
        Console()->CloseProgress();
    }
}

// Closing and reopening within the refresh period: the first dialog's
// refresh goes with it (AddressSanitizer would catch a refresh of freed
// labels), the second refreshes on its own.
TEST_F(ProgressTest, ReopeningWithinTheRefreshPeriodLeavesNoStaleRefresh)
{
    CProgressCounters counters;
    counters.bytesDone = 4242;
    for (int i = 0; i < 5; ++i) {
        Console()->OpenProgress("Process : Docs", 0, &m_cancel);
        // Long enough for the dialog to be up and running, yet shorter than the refresh period, so
        // closing falls in the middle of it.
        PumpFor(100);
        Console()->CloseProgress();
    }
    Console()->OpenProgress("Process : Docs", 0, &m_cancel);
    Console()->ShowProgressCounters(&counters, "0:00:01", "");
    PumpFor(650);
    // 4242 was handed only to the last dialog, so seeing it means that dialog's own refresh ran
    // after the five that were closed early.
    EXPECT_NE(std::string::npos, Labels().find("4,242"));
    Console()->CloseProgress();
}

}  // namespace
