// What a user meets in the dialogs of the graphical program, read back from
// the widgets: progress that never runs past its totals, the editor's
// columns against its window, the questions before a medium or a set is
// destroyed (warning icon, Cancel the default), a new set that opens its
// editor at once and names what is missing on save, Return in the text and
// choice dialogs, the texts that say what they are about, and the layout
// habits (12-pixel borders, labels at the left of their fields). Each case
// leaves a screenshot where BACKUP_GUI_SHOTS says.
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "console/DeviceCommands.h"
#include "console/EngineEvents.h"
#include "console/ProgrammManager.h"
#include "console/ProgramGlobals.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "gui/Controls.h"
#include "gui/MainWindow.h"
#include "gui/SetEditor.h"
#include "gui/SettingsDialog.h"
#include "gui/console/GTKConsole.h"
#include "gui/console/StatusDlg.h"
#include "support/GuiRobot.h"
#include "support/GuiTestEnv.h"
#include "transfer/TransferStartup.h"

namespace {

using guitest::CGuiRobot;
using testenv::Quote;

class UserDialogsTest : public guitest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        testenv::Run("mkdir -p " + Quote(DataDir()));
        InstallEditorHook();
    }
    void TearDown() override
    {
        g_EditBackupSetHook = nullptr;
        GuiTest::TearDown();
    }
    CGTKConsole* Console() { return static_cast<CGTKConsole*>(g_Console); }
    void Shot(const std::string& name) { guitest::Screenshot(guitest::ShotPath(Scratch(), name)); }
    static std::string Text(int id) { return std::string(g_LangManager->GetMessage(id)); }
    // The button of the dialog that Return presses now.
    static std::string DefaultButtonLabel(GtkWidget* dialog)
    {
        for (GtkWidget* button : guitest::FindWidgets(dialog, GTK_TYPE_BUTTON))
            if (gtk_widget_has_default(button))
                return gtk_button_get_label(GTK_BUTTON(button));
        return "<none>";
    }
    static std::string StockIcon(GtkWidget* dialog)
    {
        std::vector<GtkWidget*> images = guitest::FindWidgets(dialog, GTK_TYPE_IMAGE);
        gchar* stock = nullptr;
        if (!images.empty())
            gtk_image_get_stock(GTK_IMAGE(images[0]), &stock, nullptr);
        return stock ? stock : "<none>";
    }
};

int64_t g_FakeNow = 1000;
int64_t FakeClock()
{
    return g_FakeNow;
}

// Patch mode counts more bytes than the files hold (the old version is read
// too): the window shows the totals as the most, and an estimate still.
TEST_F(UserDialogsTest, ProgressNeverRunsPastItsTotalsAndKeepsItsEstimate)
{
    StatusClockProc oldClock = g_StatusClock;
    g_StatusClock = FakeClock;
    CDirInfo set;
    set.Desc = "Docs";
    std::string labels;
    {
        CProcessStatusDialog display(&set);
        display.AddStatusCounters(2, 300401090, 0, 0);
        g_FakeNow += 2;
        display.AddStatusCounters(0, 0, 1, 100000000);
        g_FakeNow += 2;
        display.AddStatusCounters(0, 0, 2, 293208002);  // 393,208,002 of 300,401,090 counted
        PumpFor(650);
        labels = guitest::AllLabelTexts(Console()->GetProgressDialog()->GetDialog());
        Shot("case2_progress_capped");
    }
    g_StatusClock = oldClock;
    EXPECT_EQ(std::string::npos, labels.find("393,208,002")) << labels;
    size_t first = labels.find("300,401,090");
    ASSERT_NE(std::string::npos, first) << labels;
    EXPECT_NE(std::string::npos, labels.find("300,401,090", first + 1)) << "processed shows the total: " << labels;
    EXPECT_NE(std::string::npos, labels.find("Remaining - ")) << labels;
}

// The editor's path columns start wide enough for their headers and take
// what the window gains; a long path loses its middle, not its end.
TEST_F(UserDialogsTest, EditorPathColumnsWidenWithTheWindow)
{
    const std::string set = DataDir() + "/Columns.bs";
    const std::string longPath = "/home/user/projects/2026/customer-reports/quarterly/archive/final/report.txt";
    testenv::WriteFile(set, "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + Scratch() +
                                "/\nINCLUDE_FILES1=1 /home/user&*&\nEXCLUDE_FILES1=1 " + longPath + "&*&\n");
    int before = 0, after = 0;
    std::vector<std::string> headers;
    std::vector<int> widths, needed;
    bool middle = false;
    CGuiRobot robot;
    robot
        .Expect("Columns",
                [&](GtkWidget* w) {
                    GtkWidget* view = guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW).at(1);
                    if (!gtk_widget_get_mapped(view))
                        return false;
                    for (int c = 0; c < 3; ++c) {
                        GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(view), c);
                        headers.push_back(gtk_tree_view_column_get_title(column));
                        widths.push_back(gtk_tree_view_column_get_width(column));
                        PangoLayout* layout = gtk_widget_create_pango_layout(view, headers.back().c_str());
                        int width = 0, height = 0;
                        pango_layout_get_pixel_size(layout, &width, &height);
                        g_object_unref(layout);
                        needed.push_back(width);
                    }
                    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(gtk_tree_view_get_column(GTK_TREE_VIEW(view), 1)));
                    PangoEllipsizeMode mode = PANGO_ELLIPSIZE_NONE;
                    g_object_get(cells->data, "ellipsize", &mode, nullptr);
                    g_list_free(cells);
                    middle = mode == PANGO_ELLIPSIZE_MIDDLE;
                    before = widths[1];
                    Shot("case3_editor_columns");
                    gtk_window_resize(GTK_WINDOW(w), 1000, 560);
                    return true;
                })
        .Expect("Columns",
                [&](GtkWidget* w) {
                    GtkWidget* view = guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW).at(1);
                    after = gtk_tree_view_column_get_width(gtk_tree_view_get_column(GTK_TREE_VIEW(view), 1));
                    if (after <= before)
                        return false;  // the new size is not laid out yet
                    Shot("case3_editor_columns_wide");
                    return guitest::PressButton(w, "Cancel");
                });
    struct CManager : CFileProgrammManager {
        explicit CManager(const std::string& file) { m_SetFile = file.c_str(); }
    } manager(set);
    EditBackupSetInGui(manager);
    ASSERT_TRUE(robot.Done()) << robot.Failure();
    ASSERT_EQ(3u, headers.size());
    EXPECT_EQ("Excluded files and folders", headers[1]);
    for (int c = 0; c < 3; ++c)
        EXPECT_GE(widths[c], needed[c]) << "header cut: " << headers[c];
    EXPECT_GT(after, before + 100) << "the path column takes the width the window gains";
    EXPECT_TRUE(middle) << "a long path loses its middle";
}

// Erasing a tape, blanking a disc and deleting a set ask first, with a
// warning that names what is lost; Return gives Cancel, and Cancel keeps
// everything.
TEST_F(UserDialogsTest, DestructiveActionsAskWithAWarningAndCancelAsTheDefault)
{
    testenv::WriteFile(ScratchPath("scsi-bus") + "/units", "0 2 0 tape 1048576\n0 3 0 recorder cd-rw\n");
    struct Seen {
        std::string title, text, defaultButton, icon;
    };
    auto warning = [this](Seen& seen, const std::string& shot, const char* press) {
        return [&seen, shot, press, this](GtkWidget* w) {
            seen = {gtk_window_get_title(GTK_WINDOW(w)), guitest::AllLabelTexts(w), DefaultButtonLabel(w), StockIcon(w)};
            Shot(shot);
            return guitest::PressButton(w, press);
        };
    };
    Seen tape, disc, removal;
    {
        CGuiRobot robot;
        robot.Press("Select a Tape Device", "OK")
            .Expect("Question?", [](GtkWidget* w) { return guitest::SetEntryText(w, 0, "MONDAY") && guitest::PressButton(w, "OK"); })
            .Expect("Warning", warning(tape, "case4_erase_tape_question", "Cancel"));
        EXPECT_EQ(0, ChooseTapeDeviceAndLabel(1));
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    {
        CGuiRobot robot;
        robot.Press("Choose CD Recorder:", "OK").Expect("Warning", warning(disc, "case4_blank_disc_question", "Cancel"));
        EXPECT_EQ(0, EraseRewritableDisc(1));
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    testenv::WriteFile(DataDir() + "/Payroll.bs", "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + Scratch() + "/\n");
    CreateMainWindow();
    {
        CGuiRobot robot;
        robot.Expect("Warning", warning(removal, "case4_delete_set_question", "Cancel"));
        OnDeleteBackupSet(nullptr, nullptr);
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    EXPECT_TRUE(testenv::Exists(DataDir() + "/Payroll.bs"));
    for (const Seen* seen : {&tape, &disc, &removal}) {
        EXPECT_EQ("Warning", seen->title);
        EXPECT_EQ("Cancel", seen->defaultButton) << seen->text;
        EXPECT_EQ(GTK_STOCK_DIALOG_WARNING, seen->icon);
        EXPECT_TRUE(seen->text.find("lost") != std::string::npos ||
                    seen->text.find("cannot be brought back") != std::string::npos)
            << seen->text;
    }
    EXPECT_NE(std::string::npos, tape.text.find("EMULATEDTAPE 0.2.0")) << tape.text;
    EXPECT_NE(std::string::npos, tape.text.find("\"MONDAY\"")) << tape.text;
    EXPECT_NE(std::string::npos, disc.text.find("0.3.0")) << disc.text;
    EXPECT_NE(std::string::npos, removal.text.find("\"Payroll\"")) << removal.text;

    // Agreed to, the tape is erased and labelled (the program registers
    // its tape storage at start).
    RegisterTransferServices();
    std::string result;
    CGuiRobot agreed;
    agreed.Press("Select a Tape Device", "OK")
        .Expect("Question?", [](GtkWidget* w) { return guitest::SetEntryText(w, 0, "MONDAY") && guitest::PressButton(w, "OK"); })
        .Press("Warning", "OK")
        .Expect("Information", [&result](GtkWidget* w) {
            result = guitest::AllLabelTexts(w);
            return guitest::PressButton(w, "OK");
        });
    EXPECT_EQ(1, ChooseTapeDeviceAndLabel(1)) << result;
    EXPECT_TRUE(agreed.Done()) << agreed.Failure();
    EXPECT_NE(std::string::npos, result.find("label \"MONDAY\" was written")) << result;
}

// A new set opens its editor without error boxes in front; its save names
// what is missing in one message and leaves the editor open.
TEST_F(UserDialogsTest, NewSetOpensTheEditorAndItsSaveNamesWhatIsMissing)
{
    CreateMainWindow();
    std::vector<std::string> titles;
    std::string message;
    bool saved = false;
    CGuiRobot robot;
    robot
        .Expect("Question?", [](GtkWidget* w) { return guitest::SetEntryText(w, 0, "Fresh") && guitest::PressButton(w, "OK"); })
        .Expect("Fresh",
                [this](GtkWidget* w) {
                    Shot("case5_new_set_editor");
                    return guitest::PressButton(w, "OK");
                })
        .Expect("Error",
                [&message, &saved, this](GtkWidget* w) {
                    saved = testenv::Exists(DataDir() + "/Fresh.bs");
                    message = guitest::AllLabelTexts(w);
                    Shot("case5_incomplete_set_on_save");
                    return guitest::PressButton(w, "OK");
                })
        .Press("Fresh", "Cancel");
    OnNewBackupSet(nullptr, nullptr);
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ((std::vector<std::string>{"Question?", "Fresh", "Error", "Fresh"}), robot.Seen());
    EXPECT_NE(std::string::npos, message.find("cannot run until this is set")) << message;
    EXPECT_EQ(std::string::npos, message.find("Backup Set has an error")) << message;
    EXPECT_TRUE(saved);
    // Nothing was entered: the save kept the template as it was, and Cancel
    // leaves nothing of the new set, as for any new set cancelled.
    EXPECT_FALSE(testenv::Exists(DataDir() + "/Fresh.bs"));
}

// Return confirms: in the entry of a text question, and on the choices of
// a list (the tape units, the recorders, the kinds of backup).
TEST_F(UserDialogsTest, ReturnPressesTheDefaultButtonOfTextAndChoiceDialogs)
{
    std::string defaultOfQuestion, defaultOfList;
    CGuiRobot robot;
    robot
        .Expect("Question?",
                [&](GtkWidget* w) {
                    defaultOfQuestion = DefaultButtonLabel(w);
                    guitest::SetEntryText(w, 0, "typed");
                    gtk_widget_activate(guitest::FindWidgets(w, GTK_TYPE_ENTRY).at(0));  // Return in the entry
                    return true;
                })
        .Expect("Pick one",
                [&](GtkWidget* w) {
                    defaultOfList = DefaultButtonLabel(w);
                    guitest::SetToggle(w, "second", true);
                    Shot("case6_return_in_list");
                    gtk_window_activate_default(GTK_WINDOW(w));  // Return on a choice
                    return true;
                });
    EXPECT_EQ("typed", std::string(Console()->InputString("Name of the set:", nullptr)));
    KStringArray items;
    items.Add("first");
    items.Add("second");
    EXPECT_EQ(1, Console()->ChooseFromList("Pick one", &items, 1));
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ("OK", defaultOfQuestion);
    EXPECT_EQ("OK", defaultOfList);
}

// The texts say what they are about: the storage-errors column, the
// settings tab, the Schedule page.
TEST_F(UserDialogsTest, TextsNameWhatTheyAreAbout)
{
    std::string column, tabs, schedule;
    CGuiRobot robot;
    robot.Expect("Errors while sending backup archives", [&](GtkWidget* w) {
        column = gtk_tree_view_column_get_title(
            gtk_tree_view_get_column(GTK_TREE_VIEW(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW).at(0)), 0));
        Shot("case7_storage_errors");
        return guitest::PressButton(w, "Cancel");
    });
    KStringArray errors;
    errors.Add("/mnt/backup: No space left on device");
    Console()->AskRetrySend(&errors);
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ("Storage errors", column);

    CGuiRobot settings;
    settings.Expect("Settings", [&](GtkWidget* w) {
        GtkWidget* notebook = guitest::FindWidgets(w, GTK_TYPE_NOTEBOOK).at(0);
        for (int i = 0; i < gtk_notebook_get_n_pages(GTK_NOTEBOOK(notebook)); ++i)
            tabs += std::string(gtk_notebook_get_tab_label_text(
                        GTK_NOTEBOOK(notebook), gtk_notebook_get_nth_page(GTK_NOTEBOOK(notebook), i))) + "|";
        // Labels sit at the left of their fields.
        for (GtkWidget* table : guitest::FindWidgets(w, GTK_TYPE_TABLE))
            for (GtkWidget* label : guitest::FindWidgets(table, GTK_TYPE_LABEL)) {
                gfloat x = 0, y = 0;
                gtk_misc_get_alignment(GTK_MISC(label), &x, &y);
                EXPECT_EQ(0.0f, x) << gtk_label_get_text(GTK_LABEL(label));
            }
        Shot("case7_settings");
        return guitest::PressButton(w, "Cancel");
    });
    ShowSettingsDialog();
    EXPECT_TRUE(settings.Done()) << settings.Failure();
    EXPECT_EQ("Mail reports and log|" + std::string(g_LangManager->FindEntryInBlock("ConnectionSettings", "1622")->text) + "|",
              tabs);

    const std::string set = DataDir() + "/Plan.bs";
    testenv::WriteFile(set, "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + Scratch() + "/\n");
    CGuiRobot editor;
    editor.Expect("Plan", [&](GtkWidget* w) {
        GtkWidget* notebook = guitest::FindWidgets(w, GTK_TYPE_NOTEBOOK).at(0);
        gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), 3);
        schedule = guitest::AllLabelTexts(gtk_notebook_get_nth_page(GTK_NOTEBOOK(notebook), 3));
        return guitest::PressButton(w, "Cancel");
    });
    struct CManager : CFileProgrammManager {
        explicit CManager(const std::string& file) { m_SetFile = file.c_str(); }
    } manager(set);
    EditBackupSetInGui(manager);
    EXPECT_TRUE(editor.Done()) << editor.Failure();
    for (const char* typo : {"Backp", "firlds", "can found"})
        EXPECT_EQ(std::string::npos, schedule.find(typo)) << schedule;
    EXPECT_NE(std::string::npos, schedule.find("man 5 crontab")) << schedule;
}

// Dialogs keep 12 pixels between their border and their content.
TEST_F(UserDialogsTest, DialogsHaveTheirInnerPadding)
{
    GtkWidget* box = CreateMessageBox(nullptr, "Text", "info", "OK", nullptr);
    EXPECT_EQ(12u, gtk_container_get_border_width(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(box)))));
    gtk_widget_destroy(box);
}

// A message shown while a job serves the window's events does not wait for
// its OK (About, the refusals): the job's steps go on behind it.
TEST_F(UserDialogsTest, MessagesDuringAJobDoNotHoldIt)
{
    CreateMainWindow();
    int steps = 0;
    bool aboutShown = false;
    guint source = g_idle_add(
        [](gpointer) -> gboolean {
            ShowAboutBox(nullptr, nullptr);
            return FALSE;
        },
        nullptr);
    (void)source;
    // A job's loop: each step serves the pending events, as the status
    // callback does.
    gint64 end = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end && steps < 50) {
        g_Console->ProcessEvents();
        if (guitest::FindWindow("Information"))
            aboutShown = true;
        if (aboutShown)
            ++steps;
        g_usleep(10000);
    }
    EXPECT_TRUE(aboutShown);
    EXPECT_EQ(50, steps) << "the job went on while About was open";
    GtkWidget* about = guitest::FindWindow("Information");
    ASSERT_NE(nullptr, about);
    guitest::PressButton(about, "OK");
    Pump();
    EXPECT_EQ(nullptr, guitest::FindWindow("Information"));
}

}  // namespace
