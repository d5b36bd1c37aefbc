// The main window in the test process, driven by the robot: the list of
// sets and its remembered selection, the refusals while a job runs, and a
// real backup started with the window's button whose archives pass unzip.
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunningSets.h"
#include "console/CommandLine.h"
#include "console/ProgramGlobals.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "gui/Controls.h"
#include "gui/MainWindow.h"
#include "support/GuiRobot.h"
#include "support/GuiTestEnv.h"

namespace {

using guitest::CGuiRobot;

class MainWindowTest : public guitest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        testenv::Run("mkdir -p " + testenv::Quote(DataDir()));
    }
    // The template set with some keys set (a REMOVABLE set whose folder is
    // in the scratch folder unless given).
    void AddSet(const std::string& name, std::map<std::string, std::string> keys = {})
    {
        if (!keys.count("REMOVABLE_FOLDER"))
            keys["REMOVABLE_FOLDER"] = ScratchPath("out");
        std::string text = testenv::ReadFile(testenv::SourceDir() + "/console/sample.bs");
        for (const auto& kv : keys) {
            size_t at = text.find("\n" + kv.first + "=");
            ASSERT_NE(std::string::npos, at) << kv.first;
            size_t end = text.find('\n', at + 1);
            text.replace(at + 1, end - at - 1, kv.first + "=" + kv.second);
        }
        testenv::WriteFile(DataDir() + "/" + name + ".bs", text);
    }
    std::vector<std::string> Rows()
    {
        std::vector<std::string> rows;
        for (int i = 0; i < g_BackupSetList->GetRowCount(); ++i)
            rows.push_back(std::string(g_BackupSetList->GetText(i, 0)));
        return rows;
    }
    std::string Selected()
    {
        int row = g_BackupSetList->GetSelectedRow();
        return row < 0 ? "<none>" : std::string(g_BackupSetList->GetText(row, 0));
    }
    std::string MainTitle() { return gtk_window_get_title(GTK_WINDOW(g_MainWindow)); }
    // Runs the main loop until CloseMainWindow ends it (queued from an idle).
    void RunUntilClosed()
    {
        g_idle_add(
            [](gpointer) -> gboolean {
                CloseMainWindow();
                return FALSE;
            },
            nullptr);
        gtk_main();
    }
    static CGuiRobot::Action ExpectText(const std::string& text, const char* press = "OK")
    {
        return [text, press](GtkWidget* w) {
            EXPECT_NE(std::string::npos, guitest::AllLabelTexts(w).find(text)) << guitest::AllLabelTexts(w);
            return guitest::PressButton(w, press);
        };
    }
};

TEST_F(MainWindowTest, ListsTheSetsAndSelectsTheRememberedOne)
{
    for (const char* name : {"Gamma", "Alpha", "beta", "Beta"})
        AddSet(name);
    AddSet("sample");  // the template is not a set
    struct Case {
        const char* remembered;  // null: no setting
        const char* selected;
    };
    for (const Case& c : {Case{nullptr, "Alpha"}, Case{"Gamma", "Gamma"}, Case{"beta", "beta"}, Case{"Gone", "Alpha"}}) {
        if (c.remembered)
            CVXConfDatabase::SetValue("LAST_SELECTED_BS", c.remembered);
        CreateMainWindow();
        EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta", "Gamma", "beta"}), Rows());
        EXPECT_EQ(c.selected, Selected()) << (c.remembered ? c.remembered : "none");
        DestroyMainWindow();
    }
}

TEST_F(MainWindowTest, ClosingSavesTheSelectionAndRefreshKeepsIt)
{
    for (const char* name : {"Alpha", "Beta", "Gamma"})
        AddSet(name);
    CreateMainWindow();
    g_BackupSetList->SelectRow(2);
    AddSet("Aardvark");  // sorts before the selected set
    RefreshBackupSetList();
    EXPECT_EQ((std::vector<std::string>{"Aardvark", "Alpha", "Beta", "Gamma"}), Rows());
    EXPECT_EQ("Gamma", Selected());
    guitest::Screenshot(guitest::ShotPath(Scratch(), "main_window"));
    RunUntilClosed();
    EXPECT_EQ("Gamma", std::string(CVXConfDatabase::GetValue("LAST_SELECTED_BS")));
}

TEST_F(MainWindowTest, WithoutSetsTheListIsEmptyAndDeleteAsksForASelection)
{
    CreateMainWindow();
    EXPECT_EQ(0, g_BackupSetList->GetRowCount());
    EXPECT_EQ(-1, g_BackupSetList->GetSelectedRow());
    const std::string noSet = std::string(g_LangManager->GetMessage(TXT_CONSOLE_NO_SET_SELECTED));
    CGuiRobot robot;
    robot.Expect("Error", ExpectText(noSet)).Expect("Error", ExpectText(noSet));
    OnDeleteBackupSet(nullptr, nullptr);
    RunSwitchOnSelectedSet("-b");
    EXPECT_TRUE(robot.Done()) << robot.Failure();
}

TEST_F(MainWindowTest, DeleteAsksFirstAndRemovesTheSetOnlyOnYes)
{
    AddSet("Alpha");
    AddSet("Beta");
    CreateMainWindow();
    g_BackupSetList->SelectRow(1);
    {
        CGuiRobot robot;
        robot.Press("Warning", "Cancel");
        OnDeleteBackupSet(nullptr, nullptr);
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    EXPECT_TRUE(testenv::Exists(DataDir() + "/Beta.bs"));
    CGuiRobot robot;
    robot.Expect("Warning", ExpectText("\"Beta\""));
    OnDeleteBackupSet(nullptr, nullptr);
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_FALSE(testenv::Exists(DataDir() + "/Beta.bs"));
    EXPECT_EQ((std::vector<std::string>{"Alpha"}), Rows());
}

// While a job runs (its progress window does not block the main window),
// nothing that changes sets, the list or a medium may start, and the
// window stays open.
TEST_F(MainWindowTest, ActionsAreRefusedWhileAJobRuns)
{
    AddSet("Alpha");
    CreateMainWindow();
    CDirInfo running;
    running.Desc = "Running";
    int userData = 0;
    ASSERT_TRUE(RegisterRunningSet(&running, 1, &userData, nullptr, nullptr));
    const std::string busy = "Action can't be performed until process is working!";
    const std::string listBusy = std::string(g_LangManager->GetMessage(TXT_CONSOLE_SETS_RUNNING));
    const std::string exitBusy = std::string(g_LangManager->GetMessage(TXT_GUI_EXIT_WHILE_RUNNING));
    struct Case {
        const char* name;
        std::string text;
        void (*act)();
    };
    const Case cases[] = {
        {"edit", busy, [] { RunSwitchOnSelectedSet("-e"); }},
        {"backup", busy, [] { RunSwitchOnSelectedSet("-b"); }},
        {"new", busy, [] { OnNewBackupSet(nullptr, nullptr); }},
        {"refresh", listBusy, [] { RefreshBackupSetList(); }},
        {"close", exitBusy, [] { EXPECT_EQ(0, CloseMainWindow()); }},
    };
    for (const Case& c : cases) {
        CGuiRobot robot;
        robot.Expect("Error", ExpectText(c.text));
        c.act();
        EXPECT_TRUE(robot.Done()) << c.name << ": " << robot.Failure();
    }
    // The device items of the File menu, by their labels.
    for (const char* item : {"Erase tape...", "Quick erase CD/DVD-RW..."}) {
        GtkWidget* found = nullptr;
        for (GtkWidget* menuItem : guitest::FindWidgets(g_MainWindow, GTK_TYPE_MENU_ITEM)) {
            GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(menuItem));
            for (GtkWidget* entry : guitest::FindWidgets(menu, GTK_TYPE_MENU_ITEM)) {
                GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry));
                if (label && std::string(gtk_label_get_text(GTK_LABEL(label))) == item)
                    found = entry;
            }
        }
        ASSERT_NE(nullptr, found) << item;
        CGuiRobot robot;
        robot.Expect("Error", ExpectText(busy));
        gtk_menu_item_activate(GTK_MENU_ITEM(found));
        EXPECT_TRUE(robot.Done()) << item << ": " << robot.Failure();
    }
    EXPECT_EQ((std::vector<std::string>{"Alpha"}), Rows());
    RegisterRunningSet(&running, 0, &userData, nullptr, nullptr);
}

TEST_F(MainWindowTest, BackupButtonRunsARealBackupWithProgressAndLog)
{
    const std::string source = ScratchPath("source");
    const std::string target = ScratchPath("target");
    testenv::Run("mkdir -p " + testenv::Quote(source + "/sub") + " " + testenv::Quote(target));
    for (int i = 0; i < 200; ++i)
        testenv::WriteFile(source + (i % 3 ? "/" : "/sub/") + "file" + std::to_string(i) + ".txt",
                           testenv::RandomBytes(2000 + i, i));
    AddSet("Beta");
    AddSet("Docs", {{"INCLUDE_FILES1", source}, {"REMOVABLE_FOLDER", target}});
    CVXConfDatabase::SetValue("LAST_SELECTED_BS", "Docs");
    CreateMainWindow();
    ASSERT_EQ("Docs", Selected());

    const std::string shots = Scratch();
    CGuiRobot robot;
    robot.Press(MainTitle(), "Backup...")
        .Expect("Choose a type of backup to run",
                [shots](GtkWidget* w) {
                    guitest::Screenshot(guitest::ShotPath(shots, "question_dialog"));
                    return guitest::SetToggle(w, "Backup of all source files", true) && guitest::PressButton(w, "OK");
                })
        .Expect("Process : Docs",
                [shots](GtkWidget*) {
                    guitest::Screenshot(guitest::ShotPath(shots, "progress_dialog_start"));
                    return true;
                })
        .Expect("Log", [](GtkWidget* w) {
            std::vector<std::string> rows = guitest::TreeViewRows(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW)[0]);
            EXPECT_FALSE(rows.empty());
            if (!rows.empty()) {
                EXPECT_NE(std::string::npos, rows[0].find("Full backup")) << rows[0];
            }
            return guitest::PressButton(w, "Close");
        });
    // A second robot takes a shot once the counters show, when the run
    // lasts long enough for that (not checked).
    CGuiRobot counters;
    counters.Expect("Process : Docs", [shots](GtkWidget* w) {
        if (guitest::AllLabelTexts(w).find_first_of("123456789") == std::string::npos)
            return false;
        guitest::Screenshot(guitest::ShotPath(shots, "progress_dialog"));
        return true;
    });
    guitest::RunUntil([&robot] { return robot.Done() || !robot.Failure().empty(); });
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    RunUntilClosed();
    EXPECT_EQ(0, GetRunningSetCount());

    std::string archives;
    testenv::Run("ls " + testenv::Quote(target) + " | grep -v -e '\\.cat$' -e '^vxinfo\\.dat$'", &archives);
    ASSERT_FALSE(archives.empty());
    std::string out;
    EXPECT_EQ(0, testenv::Run("cd " + testenv::Quote(target) + " && for f in $(ls | grep -v -e '\\.cat$' -e '^vxinfo\\.dat$'); do unzip -t \"$f\" "
                              "|| exit 1; done 2>&1", &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("sub/file0.txt")) << out;
    EXPECT_EQ("Docs", std::string(CVXConfDatabase::GetValue("LAST_SELECTED_BS")));
}

// Two backups at different times, then a restore through the restore
// dialog of two of three folders as of the first backup into a new folder.
TEST_F(MainWindowTest, RestoreDialogGivesTheChosenFoldersOfTheChosenTimeBack)
{
    const std::string source = ScratchPath("source");
    const std::string target = ScratchPath("target");
    const std::string restored = ScratchPath("restored");
    testenv::Run("mkdir -p " + testenv::Quote(target) + " " + testenv::Quote(restored));
    for (const char* folder : {"a", "b", "c"}) {
        testenv::Run("mkdir -p " + testenv::Quote(source + "/" + folder + "/deep"));
        testenv::WriteFile(source + "/" + folder + "/one.txt", std::string("first ") + folder);
        testenv::WriteFile(source + "/" + folder + "/deep/two.bin", testenv::RandomBytes(5000, folder[0]));
    }
    testenv::Run("cp -a " + testenv::Quote(source) + " " + testenv::Quote(ScratchPath("first")));
    AddSet("Docs", {{"INCLUDE_FILES1", source}, {"REMOVABLE_FOLDER", target}});
    CreateMainWindow();
    ASSERT_EQ("Docs", Selected());

    auto backup = [&](int64_t clockOffset, const char* switchText) {
        SetClockOffset(clockOffset);
        CGuiRobot robot;
        robot.Press("Log", "Close");
        RunSwitchOnSelectedSet(switchText);
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    };
    backup(0, "-bf");
    testenv::WriteFile(source + "/a/one.txt", "second a, longer than the first");
    testenv::WriteFile(source + "/b/deep/two.bin", testenv::RandomBytes(7000, 99));
    testenv::WriteFile(source + "/b/new.txt", "only in the second backup");
    backup(3600, "-bi");
    // Of another length than before: a rewrite within the second of the
    // first write would otherwise look unchanged to the incremental run.
    testenv::WriteFile(source + "/c/one.txt", "third c, longer than the first");
    backup(7200, "-bi");

    SetClockOffset(10800);
    const std::string shots = Scratch();
    std::vector<std::string> offered;
    CGuiRobot robot;
    // The catalogs are at hand: no download from the storage.
    robot.Expect("Information", [](GtkWidget* w) {
        return guitest::AllLabelTexts(w).find("catalog") != std::string::npos && guitest::PressButton(w, "Cancel");
    });
    robot.Expect("Restore options",
                 [&](GtkWidget* w) {
                     guitest::Screenshot(guitest::ShotPath(shots, "restore_dialog"));
                     return guitest::SelectRowByText(w, 0, "a") && guitest::PressButton(w, "Add to list") &&
                            guitest::SelectRowByText(w, 0, "b") && guitest::PressButton(w, "Add to list") &&
                            guitest::SetEntryText(w, 0, restored) && guitest::PressButton(w, "OK");
                 })
        .Expect("Restore files as they were on:",
                [&offered](GtkWidget* w) {
                    std::vector<GtkWidget*> radios = guitest::FindWidgets(w, GTK_TYPE_RADIO_BUTTON);
                    for (GtkWidget* radio : radios)
                        offered.push_back(gtk_button_get_label(GTK_BUTTON(radio)));
                    // The earliest time: the first backup.
                    std::string earliest;
                    time_t earliestTime = 0;
                    for (const std::string& label : offered) {
                        struct tm parts = {};
                        parts.tm_isdst = -1;
                        if (!strptime(label.c_str(), "%a %b %d %H:%M:%S %Y", &parts))
                            continue;
                        time_t t = mktime(&parts);
                        if (earliest.empty() || t < earliestTime) {
                            earliest = label;
                            earliestTime = t;
                        }
                    }
                    return !earliest.empty() && guitest::SetToggle(w, earliest, true) && guitest::PressButton(w, "OK");
                })
        .Press("Log", "Close");
    RunSwitchOnSelectedSet("-r");
    SetClockOffset(0);
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ(3u, offered.size());

    // The restore keeps each file's full path below the target folder.
    const std::string back = restored + source;
    std::string out;
    EXPECT_EQ(0, testenv::Run("diff -r " + testenv::Quote(ScratchPath("first") + "/a") + " " +
                              testenv::Quote(back + "/a") + " 2>&1 && diff -r " +
                              testenv::Quote(ScratchPath("first") + "/b") + " " + testenv::Quote(back + "/b") + " 2>&1",
                              &out))
        << out;
    EXPECT_FALSE(testenv::Exists(back + "/c")) << "c was not chosen";
}

}  // namespace
