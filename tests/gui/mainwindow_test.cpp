// The main window in the test process, driven by the robot: the list of
// sets and its remembered selection, the refusals while a job runs, and a
// real backup started with the window's button whose archives pass unzip.
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunningSets.h"
#include "backupset/SmallDatabases.h"
#include "console/CommandLine.h"
#include "console/EngineEvents.h"
#include "console/ProgramGlobals.h"
#include "console/ProgrammManager.h"
#include "engine/BackupTestUtil.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "gui/Controls.h"
#include "gui/MainWindow.h"
#include "gui/SettingsDialog.h"
#include "support/GuiRobot.h"
#include "engine/SendQueue.h"
#include "support/GuiTestEnv.h"
#include "support/ServerProcess.h"
#include "transfer/TransferStartup.h"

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
    // The set "Docs" of one file in the scratch folder's "source", backed up
    // into "target"; the storage folder.
    std::string AddDocsSetOfOneFile()
    {
        const std::string source = ScratchPath("source");
        const std::string target = ScratchPath("target");
        testenv::Run("mkdir -p " + testenv::Quote(source) + " " + testenv::Quote(target));
        testenv::WriteFile(source + "/a.txt", "alpha");
        AddSet("Docs", {{"INCLUDE_FILES1", source}, {"REMOVABLE_FOLDER", target}});
        return target;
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
    // The menu item whose label (mnemonic marks dropped) is text.
    static GtkWidget* MenuItem(const std::string& text)
    {
        for (GtkWidget* menuItem : guitest::FindWidgets(g_MainWindow, GTK_TYPE_MENU_ITEM)) {
            GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(menuItem));
            for (GtkWidget* entry : guitest::FindWidgets(menu, GTK_TYPE_MENU_ITEM)) {
                GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry));
                if (label && std::string(gtk_label_get_text(GTK_LABEL(label))) == text)
                    return entry;
            }
        }
        return nullptr;
    }
    static std::string DefaultButtonLabel(GtkWidget* dialog)
    {
        for (GtkWidget* button : guitest::FindWidgets(dialog, GTK_TYPE_BUTTON))
            if (gtk_widget_has_default(button))
                return gtk_button_get_label(GTK_BUTTON(button));
        return "<none>";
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

// A new set cancelled in its editor leaves nothing behind: no file, no row,
// no catalog folder. A set whose file does not load (the template without a
// storage, a storage type nobody knows) is deleted as any other, without
// an error box.
TEST_F(MainWindowTest, ANewSetCancelledLeavesNothingAndASetThatDoesNotLoadIsDeleted)
{
    // The set editor opens on the new set, as in the program.
    struct CEditorHook {
        CEditorHook() { InstallEditorHook(); }
        ~CEditorHook() { g_EditBackupSetHook = nullptr; }
    } editor;
    CreateMainWindow();
    {
        CGuiRobot robot;
        robot.Expect("Question?",
                     [](GtkWidget* w) { return guitest::SetEntryText(w, 0, "Fresh") && guitest::PressButton(w, "OK"); })
            .Press("Fresh", "Cancel");
        OnNewBackupSet(nullptr, nullptr);
        EXPECT_TRUE(robot.Done()) << robot.Failure();
        EXPECT_EQ((std::vector<std::string>{"Question?", "Fresh"}), robot.Seen());
    }
    EXPECT_FALSE(testenv::Exists(DataDir() + "/Fresh.bs"));
    EXPECT_FALSE(testenv::Exists(DataDir() + "/Catalogs/Fresh"));
    EXPECT_EQ(std::string::npos, testenv::ListFolder(DataDir()).find("Fresh")) << testenv::ListFolder(DataDir());
    EXPECT_EQ(std::vector<std::string>{}, Rows());
    DestroyMainWindow();

    AddSet("Bare", {{"REMOVABLE_FOLDER", ""}});
    AddSet("Odd", {{"STORAGE_TYPE", "BOGUS"}});
    AddSet("Fine");
    CreateMainWindow();
    for (const char* name : {"Bare", "Odd"}) {
        ASSERT_TRUE(testenv::Exists(DataDir() + "/" + name + ".bs"));
        for (int i = 0; i < g_BackupSetList->GetRowCount(); ++i)
            if (std::string(g_BackupSetList->GetText(i, 0)) == name)
                g_BackupSetList->SelectRow(i);
        ASSERT_EQ(name, Selected());
        CGuiRobot robot;
        robot.Expect("Warning", ExpectText(std::string("\"") + name + "\""));
        OnDeleteBackupSet(nullptr, nullptr);
        EXPECT_TRUE(robot.Done()) << name << ": " << robot.Failure();
        EXPECT_EQ((std::vector<std::string>{"Warning"}), robot.Seen()) << name;
        EXPECT_FALSE(testenv::Exists(DataDir() + "/" + name + ".bs")) << name;
    }
    EXPECT_EQ((std::vector<std::string>{"Fine"}), Rows());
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

namespace {

// Backup set > Remove log file asks first: a warning naming the set and
// what is lost, Cancel the default; Cancel keeps the log, OK removes it.
TEST_F(MainWindowTest, RemoveLogFileAsksFirstAndRemovesOnlyOnOk)
{
    const std::string target = AddDocsSetOfOneFile();
    CreateMainWindow();
    {
        CGuiRobot robot;
        robot.Press("Log", "Close");
        RunSwitchOnSelectedSet("-bf");
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    std::string log;
    testenv::Run("find " + testenv::Quote(Scratch()) + " " + testenv::Quote(DataDir()) + " " +
                     testenv::Quote(getenv("HOME")) + " -name 'Docs*.log' 2>/dev/null | head -1 | tr -d '\\n'",
                 &log);
    ASSERT_FALSE(log.empty()) << "the backup wrote its log";
    // The menu shows the label without its mnemonic mark.
    std::string label = std::string(g_LangManager->GetMessage(TXT_GUI_REMOVE_LOG_MENU));
    label.erase(std::remove(label.begin(), label.end(), '&'), label.end());
    GtkWidget* item = MenuItem(label);
    ASSERT_NE(nullptr, item);
    const std::string shots = Scratch();
    struct Case {
        const char* press;
        bool kept;
    };
    for (const Case& c : {Case{"Cancel", true}, Case{"OK", false}}) {
        std::string text, defaultButton, icon;
        CGuiRobot robot;
        robot.Expect("Warning", [&](GtkWidget* w) {
            text = guitest::AllLabelTexts(w);
            defaultButton = DefaultButtonLabel(w);
            std::vector<GtkWidget*> images = guitest::FindWidgets(w, GTK_TYPE_IMAGE);
            gchar* stock = nullptr;
            if (!images.empty())
                gtk_image_get_stock(GTK_IMAGE(images[0]), &stock, nullptr);
            icon = stock ? stock : "<none>";
            if (c.kept)
                guitest::Screenshot(guitest::ShotPath(shots, "remove_log_question"));
            return guitest::PressButton(w, c.press);
        });
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
        EXPECT_TRUE(robot.Done()) << c.press << ": " << robot.Failure();
        EXPECT_NE(std::string::npos, text.find("\"Docs\"")) << text;
        EXPECT_NE(std::string::npos, text.find("cannot be brought back")) << text;
        EXPECT_EQ("Cancel", defaultButton);
        EXPECT_EQ(GTK_STOCK_DIALOG_WARNING, icon);
        EXPECT_EQ(c.kept, testenv::Exists(log)) << c.press;
    }
}

// A run called off at the question about archives of an unfinished run
// (Cancel, or Escape) is logged as stopped by the user, never as a clean
// run with no files changed; the question calls the archives unfinished.
TEST_F(MainWindowTest, CancelAtTheUnfinishedArchivesQuestionIsLoggedAsStopped)
{
    const std::string target = AddDocsSetOfOneFile();
    // What a stopped run leaves: an archive queued for the storage.
    const std::string queued = std::string(MakeQueueFilePath());
    testenv::WriteFile(queued, "an archive of a stopped run");
    {
        CSendQueueDatabase queue;
        ASSERT_EQ(1, queue.AddFile((DataDir() + "/Docs.bs").c_str(), 3, queued.c_str(), 1,
                                   "Docs_20200101_0000.zip.z000", "Docs_20200101_0000.zip.z000"));
    }
    CreateMainWindow();
    const std::string title = std::string(g_LangManager->GetMessage(TXT_QUEUED_ARCHIVES_FOUND));
    EXPECT_EQ(std::string::npos, title.find("failed")) << title;
    EXPECT_NE(std::string::npos, title.find("unfinished")) << title;
    const std::string shots = Scratch();
    for (const char* way : {"Cancel", "Escape"}) {
        SCOPED_TRACE(way);
        std::vector<std::string> rows;
        CGuiRobot robot;
        robot.Expect(title,
                     [way, shots](GtkWidget* w) {
                         if (std::string(way) == "Cancel") {
                             guitest::Screenshot(guitest::ShotPath(shots, "unfinished_archives_question"));
                             return guitest::PressButton(w, "Cancel");
                         }
                         gtk_bindings_activate(GTK_OBJECT(w), GDK_KEY_Escape, (GdkModifierType)0);
                         return true;
                     })
            .Expect("Log", [&rows, shots, way](GtkWidget* w) {
                rows = guitest::TreeViewRows(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW)[0]);
                if (std::string(way) == "Cancel")
                    guitest::Screenshot(guitest::ShotPath(shots, "unfinished_archives_cancelled_log"));
                return guitest::PressButton(w, "Close");
            });
        RunSwitchOnSelectedSet("-bf");
        EXPECT_TRUE(robot.Done()) << robot.Failure();
        ASSERT_FALSE(rows.empty());
        for (const std::string& row : rows)
            printf("log: %s\n", row.c_str());
        // The newest run is the first block.
        EXPECT_NE(std::string::npos, rows[0].find("Full backup")) << rows[0];
        EXPECT_NE(std::string::npos, rows[0].find(std::string(g_LangManager->GetMessage(TXT_BACKUP_RESULT_STOPPED))))
            << rows[0];
        EXPECT_EQ(std::string::npos, rows[0].find(std::string(g_LangManager->GetMessage(TXT_BACKUP_RESULT_SUCCESS))))
            << rows[0];
        for (const std::string& row : rows)
            EXPECT_EQ(std::string::npos, row.find(std::string(g_LangManager->GetMessage(TXT_LOG_NOTHING_TO_REPORT))))
                << row;
        EXPECT_TRUE(testenv::Exists(queued)) << "the archive stays queued";
    }
    std::string stored;
    testenv::Run("ls " + testenv::Quote(target) + " | grep -v -e '\\.cat$' -e '^vxinfo' ", &stored);
    EXPECT_EQ("", stored) << "nothing was backed up";
}

// A run stopped from its progress window (Cancel, then OK to "Stop the
// running job?") while it uploads to an FTP server that takes 20 KB a
// second: the Log window and "-l" of the console program show that it ran
// and was stopped by the user.
TEST_F(MainWindowTest, RunStoppedFromTheProgressWindowIsLoggedAsStopped)
{
    const std::string source = ScratchPath("source");
    const std::string server = ScratchPath("server");
    testenv::Run("mkdir -p " + testenv::Quote(source) + " " + testenv::Quote(server));
    testenv::WriteFile(source + "/a.bin", testenv::RandomBytes(600000, 5));
    testenv::ServerProcess ftp;
    int port = 0;
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        port = testenv::FreePort();
        started = ftp.Start({"/usr/bin/python3", testenv::SourceDir() + "/tests/transfer/fixtures/pyftpd.py",
                             std::to_string(port), server, "tester", "secret", "--upload-rate", "20480"},
                            port);
    }
    ASSERT_TRUE(started) << ftp.Log();
    AddSet("Docs", {{"STORAGE_TYPE", "FTP"},
                    {"FTP_ADDRESS", "127.0.0.1"},
                    {"FTP_PORT", std::to_string(port)},
                    {"FTP_USERNAME", "tester"},
                    {"FTP_PASSWORD", "secret"},
                    {"INCLUDE_FILES1", "1 " + source + "&*&"}});
    // The FTP storage joins the engine at the program's start; this test
    // runs the window in process, so it registers it as the program does.
    RegisterTransferServices();
    CreateMainWindow();

    const std::string stopped = std::string(g_LangManager->GetMessage(TXT_BACKUP_RESULT_STOPPED));
    const std::string shots = Scratch();
    std::vector<std::string> rows;
    CGuiRobot robot;
    robot
        .Expect("Process : Docs",
                [shots](GtkWidget* w) {
                    guitest::Screenshot(guitest::ShotPath(shots, "stop_during_upload"));
                    return guitest::PressButton(w, "Cancel");
                })
        .Press("Information", "OK")
        .Expect("Log", [&rows, shots](GtkWidget* w) {
            rows = guitest::TreeViewRows(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW)[0]);
            guitest::Screenshot(guitest::ShotPath(shots, "stopped_run_log"));
            return guitest::PressButton(w, "Close");
        });
    RunSwitchOnSelectedSet("-bf");
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    ASSERT_FALSE(rows.empty());
    EXPECT_NE(std::string::npos, rows[0].find("Full backup")) << rows[0];
    EXPECT_NE(std::string::npos, rows[0].find(stopped)) << rows[0];
    RunUntilClosed();

    std::string out;
    EXPECT_EQ(0, testenv::Run("LSAN_OPTIONS=" + testenv::Quote(guitest::ChildLsanOptions()) + " timeout -k 5 60 " +
                                  testenv::Quote(testenv::BinDir() + "/backup-console") + " -l " +
                                  testenv::Quote(DataDir() + "/Docs.bs") + " </dev/null 2>&1",
                              &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("Full backup")) << out;
    EXPECT_NE(std::string::npos, out.find("[" + stopped + "]")) << out;
}

int64_t g_ProgressNow = 1000;
// Every look at the clock is a second later: the progress window takes
// every count the run reports, not only one a second.
int64_t SecondPerLook()
{
    return ++g_ProgressNow;
}

// The progress window of a restore counts the restore's own work against
// the whole of the chosen files: files and bytes done of the total, the bar
// and the time still to go. One file of the tree already exists in the
// target, so the restore stops at its question half way: the window is
// looked at there.
TEST_F(MainWindowTest, RestoreProgressShowsItsCountsAndBarMidRun)
{
    const std::string source = ScratchPath("source");
    const std::string target = ScratchPath("target");
    const std::string restored = ScratchPath("restored");
    testenv::Run("mkdir -p " + testenv::Quote(source + "/data") + " " + testenv::Quote(target) + " " +
                 testenv::Quote(restored));
    const int files = 40;
    uint64_t bytes = 0;
    for (int i = 0; i < files; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/data/f%03d.bin", i);
        std::string data = testenv::RandomBytes(200000 + 1000 * i, i);
        bytes += data.size();
        testenv::WriteFile(source + name, data);
    }
    AddSet("Docs", {{"INCLUDE_FILES1", source}, {"REMOVABLE_FOLDER", target}});
    CreateMainWindow();
    {
        CGuiRobot robot;
        robot.Press("Log", "Close");
        RunSwitchOnSelectedSet("-bf");
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    const std::string existing = restored + source + "/data/f030.bin";
    testenv::Run("mkdir -p " + testenv::Quote(restored + source + "/data"));
    testenv::WriteFile(existing, "in the way");

    // The walk asks on the thread that counts: with one, the counts at the
    // question are those of the files before it.
    setenv("BACKUP_THREADS", "1", 1);
    StatusClockProc oldClock = g_StatusClock;
    g_StatusClock = SecondPerLook;
    KString question = g_LangManager->GetMessage(937, existing.c_str());
    std::string shown, barText;
    double fraction = -1;
    CGuiRobot robot;
    robot.Expect("Information", [](GtkWidget* w) { return guitest::PressButton(w, "Cancel"); })
        .Expect("Restore options",
                [&](GtkWidget* w) {
                    return guitest::SelectRowByText(w, 0, "data") && guitest::PressButton(w, "Add to list") &&
                           guitest::SetEntryText(w, 0, restored) && guitest::PressButton(w, "OK");
                })
        .Expect(std::string(question), [&](GtkWidget* w) {
            GtkWidget* progress = guitest::FindWindow("Process : Docs");
            if (!progress)
                return false;
            // Wait for the window's half-second refresh.
            shown = guitest::AllLabelTexts(progress);
            if (shown.find("Remaining") == std::string::npos)
                return false;
            std::vector<GtkWidget*> bars = guitest::FindWidgets(progress, GTK_TYPE_PROGRESS_BAR);
            if (bars.empty())
                return false;
            fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bars[0]));
            const char* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(bars[0]));
            barText = text ? text : "";
            // Out of the way of the question, for the picture.
            gtk_window_move(GTK_WINDOW(w), 420, 380);
            PumpFor(300);
            guitest::Screenshot(guitest::ShotPath(Scratch(), "restore_progress_mid_run"));
            return guitest::PressButton(w, "OK");  // the first choice writes the file
        })
        .Press("Log", "Close");
    RunSwitchOnSelectedSet("-r");
    g_StatusClock = oldClock;
    unsetenv("BACKUP_THREADS");
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    printf("progress window at the question:\n%s\nbar: %s (%.3f)\n", shown.c_str(), barText.c_str(), fraction);

    // The totals are those of the chosen files; the counts lie inside.
    KString totalBytes;
    totalBytes.FormatThousands((unsigned long long)bytes);
    EXPECT_NE(std::string::npos, shown.find(std::string(totalBytes.GetText()))) << shown;
    std::vector<unsigned long long> numbers;
    for (const std::string& line : backuptest::SplitLines(shown)) {
        std::string digits;
        bool number = !line.empty();
        for (char ch : line) {
            if (ch >= '0' && ch <= '9')
                digits += ch;
            else if (ch != ',')
                number = false;
        }
        if (number && !digits.empty())
            numbers.push_back(std::stoull(digits));
    }
    ASSERT_EQ(4u, numbers.size()) << shown;
    bool filesMidWay = false, bytesMidWay = false;
    for (unsigned long long n : numbers) {
        filesMidWay |= n >= 20 && n < (unsigned long long)files;
        bytesMidWay |= n > bytes / 2 && n < bytes;
    }
    EXPECT_TRUE(filesMidWay) << shown;
    EXPECT_TRUE(bytesMidWay) << shown;
    EXPECT_GT(fraction, 0.5);
    EXPECT_LT(fraction, 1.0);
    EXPECT_NE(std::string::npos, barText.find('%')) << barText;
    std::string out;
    EXPECT_EQ(0, testenv::Run("diff -r " + testenv::Quote(source) + " " + testenv::Quote(restored + source) + " 2>&1",
                              &out))
        << out;
}

}  // namespace
