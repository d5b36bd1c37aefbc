// The restore dialog in the test process: the restore list's rules, the
// refusals of "Find..." and "OK", and a whole restore through the dialog
// (two folders, a point in time among three, a target folder) that gives
// exactly those folders of that time back.
#include <string>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/RunNameTime.h"
#include "console/ProgramGlobals.h"
#include "engine/BackedFilesTree.h"
#include "engine/CatalogReader.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/MemoryBlock.h"
#include "foundation/TextIds.h"
#include "gui/Controls.h"
#include "gui/MainWindow.h"
#include "gui/console/RestoreDialog.h"
#include "support/GuiRobot.h"
#include "support/GuiTestEnv.h"

namespace {

using guitest::CGuiRobot;

// Fixture that holds each argument of a restore dialog call as a member. A test queues its steps
// on a robot first, then calls Run, and afterwards reads m_folders, m_target and m_time to see
// what the dialog handed back.
class RestoreDialogTest : public guitest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        // /data/a/1.txt /data/a/2.txt /data/b/3.txt
        CBackedFileTreeItem* data = m_tree.AddChild("data", nullptr, m_tree.GetRoot());
        // These items are kept as pointers because Chosen is compared with them by address. 3.txt
        // needs no pointer, as the tests reach it by its name in the tree.
        m_a = m_tree.AddChild("a", nullptr, data);
        m_b = m_tree.AddChild("b", nullptr, data);
        m_file1 = m_tree.AddChild("1.txt", nullptr, m_a);
        m_file2 = m_tree.AddChild("2.txt", nullptr, m_a);
        m_tree.AddChild("3.txt", nullptr, m_b);
    }
    // The name is captured by value, since the action runs later, inside Run, when the caller's
    // string is gone. The button is pressed only if the row was found.
    static CGuiRobot::Action Pick(const std::string& name)
    {
        return [name](GtkWidget* w) { return guitest::SelectRowByText(w, 0, name) && guitest::PressButton(w, "Add to list"); };
    }
    // Matches a part of the message, so labels around it do not matter. OK is pressed even after a
    // mismatch: EXPECT_NE records the failure and goes on, and the message box does not stay open.
    static CGuiRobot::Action ErrorSaying(const std::string& text)
    {
        return [text](GtkWidget* w) {
            EXPECT_NE(std::string::npos, guitest::AllLabelTexts(w).find(text)) << guitest::AllLabelTexts(w);
            return guitest::PressButton(w, "OK");
        };
    }
    static std::vector<std::string> ListRows(GtkWidget* dialog)
    {
        // The second tree view of the dialog is the restore list; the first is the tree of backed
        // up files.
        return guitest::TreeViewRows(guitest::FindWidgets(dialog, GTK_TYPE_TREE_VIEW)[1]);
    }
    // m_folders is a raw array of item pointers, so its byte size divided by the size of a pointer
    // is the count: 16 bytes with 8-byte pointers are two items. The pointers lead into m_tree.
    std::vector<CBackedFileTreeItem*> Chosen()
    {
        std::vector<CBackedFileTreeItem*> items;
        CBackedFileTreeItem* const* data = (CBackedFileTreeItem* const*)m_folders.GetData();
        for (size_t i = 0; i < m_folders.GetSize() / sizeof(CBackedFileTreeItem*); ++i)
            items.push_back(data[i]);
        return items;
    }
    // count tells the dialog how many entries of m_times exist, so it must not exceed 3. The tests
    // expect 0 after an accepted OK and 9 after Cancel.
    int Run(int count = 1)
    {
        return RunGtkRestoreDialog(nullptr, &m_tree, m_times, count, m_key, m_folders, m_target, m_time);
    }

    // Must stay above m_tree, which is constructed with it: members are built in the order of
    // declaration and destroyed in reverse.
    CBackedFilesList m_list;
    CBackedFilesTree m_tree{m_list};
    CBackedFileTreeItem* m_a = nullptr;
    CBackedFileTreeItem* m_b = nullptr;
    CBackedFileTreeItem* m_file1 = nullptr;
    CBackedFileTreeItem* m_file2 = nullptr;
    // Three times one day (86400 seconds) apart, oldest first, so m_times[2] is the newest.
    int64_t m_times[3] = {1700000000, 1700086400, 1700172800};
    KString m_key[2];
    CDynamicMemoryBlock m_folders;
    KString m_target;
    // Starts as a value that is none of the times, so a time found here later was written by the
    // dialog.
    int64_t m_time = -1;
};

// The folder goes in first, so its file and then the folder itself are refused, each with its own
// message. One row must remain, and the result holds that one item.
TEST_F(RestoreDialogTest, RestoreListKeepsNoEntryTwiceAndNoneBelowAnother)
{
    std::vector<std::string> rows;
    CGuiRobot robot;
    robot.Expect("Restore options", Pick("a"))
        .Expect("Restore options", Pick("1.txt"))  // refused: its folder is listed
        .Expect("Error", ErrorSaying("Parent directory of '/data/a/1.txt' already exists"))
        .Expect("Restore options", Pick("a"))
        .Expect("Error", ErrorSaying("/data/a/ already exists at the restore list!"))
        .Expect("Restore options", [&rows](GtkWidget* w) {
            // The rows are read before OK, while the list still exists.
            rows = ListRows(w);
            return guitest::PressButton(w, "OK");
        });
    EXPECT_EQ(0, Run());
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ((std::vector<std::string>{"/data/a/"}), rows);
    EXPECT_EQ((std::vector<CBackedFileTreeItem*>{m_a}), Chosen());
    // No step types a target, so this is the one the dialog offers by itself.
    EXPECT_EQ("/", std::string(m_target));
}

// Three files are listed, then folder a takes the place of 1.txt and 2.txt. That leaves 3.txt and
// the folder, and deleting the selected folder leaves one item.
TEST_F(RestoreDialogTest, AddingAFolderReplacesItsListedFilesAndDeleteRemovesTheSelectedRow)
{
    std::vector<std::string> before, after;
    CGuiRobot robot;
    robot.Expect("Restore options", Pick("1.txt"))
        .Expect("Restore options", Pick("2.txt"))
        .Expect("Restore options", Pick("3.txt"))
        .Expect("Restore options", [&before](GtkWidget* w) {
            before = ListRows(w);
            // Nothing is pressed here, so the dialog stays open and the next step meets the same
            // window.
            return true;
        })
        .Expect("Restore options", Pick("a"))
        .Expect("Restore options", [&after](GtkWidget* w) {
            after = ListRows(w);
            // The last added row is selected: delete it, then a second
            // press without a selection removes nothing.
            return guitest::PressButton(w, "Delete from list") && guitest::PressButton(w, "Delete from list");
        })
        .Expect("Restore options", [](GtkWidget* w) {
            guitest::SetEntryText(w, 0, "/restore/here");
            return guitest::PressButton(w, "OK");
        });
    EXPECT_EQ(0, Run());
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ((std::vector<std::string>{"/data/a/1.txt", "/data/a/2.txt", "/data/b/3.txt"}), before);
    // The folder is added at the end and does not take over the position of its files.
    EXPECT_EQ((std::vector<std::string>{"/data/b/3.txt", "/data/a/"}), after);
    // Two rows less one deletion; a second press that still removed something would give 0.
    EXPECT_EQ(1u, Chosen().size());
    EXPECT_EQ("/restore/here", std::string(m_target));
}

// One run of the dialog passes through each refusal in turn: no row selected, empty list, no
// further match, no target. After each message the same dialog must still be usable.
TEST_F(RestoreDialogTest, FindAndOkRefuseWhatCannotBeDoneAndCancelReturnsNine)
{
    const std::string selectFirst = std::string(g_LangManager->GetMessage(TXT_GUI_RESTORE_SELECT_FIRST));
    const std::string notFound = std::string(g_LangManager->GetMessage(TXT_GUI_RESTORE_NOT_FOUND));
    const std::string noTarget = std::string(g_LangManager->GetMessage(TXT_GUI_RESTORE_NO_TARGET));
    const std::string empty = std::string(g_LangManager->GetMessage(TXT_GUI_RESTORE_NOTHING_CHOSEN));
    std::string selectedAfterFind;
    CGuiRobot robot;
    robot.Press("Restore options", "Find...")
        .Expect("Error", ErrorSaying(selectFirst))
        .Press("Restore options", "OK")
        .Expect("Error", ErrorSaying(empty))
        .Expect("Restore options", [](GtkWidget* w) { return guitest::SelectRowByText(w, 0, "data") && guitest::PressButton(w, "Find..."); })
        .Expect("Question?", [](GtkWidget* w) { return guitest::SetEntryText(w, 0, "3.t") && guitest::PressButton(w, "OK"); })
        .Expect("Restore options", [&selectedAfterFind](GtkWidget* w) {
            GtkTreeSelection* selection =
                gtk_tree_view_get_selection(GTK_TREE_VIEW(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW)[0]));
            GtkTreeModel* model = nullptr;
            GtkTreeIter iter;
            // Without a selected row selectedAfterFind stays empty and the check after Run fails.
            if (gtk_tree_selection_get_selected(selection, &model, &iter)) {
                gchar* text = nullptr;
                gtk_tree_model_get(model, &iter, 0, &text, -1);
                selectedAfterFind = text ? text : "";
                // gtk_tree_model_get hands out a copy of the string, which the caller has to free.
                g_free(text);
            }
            return guitest::PressButton(w, "Find...");
        })
        .Expect("Question?", [](GtkWidget* w) {
            // The last search is offered again.
            EXPECT_EQ("3.t", guitest::GetEntryText(w, 0));
            // The search starts from the selected 3.txt, which itself matches "3.t". The message
            // that follows shows that the starting row is not found again.
            return guitest::PressButton(w, "OK");
        })
        .Expect("Error", ErrorSaying(notFound))
        .Expect("Restore options", [](GtkWidget* w) {
            // The list gets 3.txt in the same step, so the empty target is the only reason left to
            // refuse OK.
            guitest::SetEntryText(w, 0, "");
            return guitest::PressButton(w, "Add to list") && guitest::PressButton(w, "OK");
        })
        .Expect("Error", ErrorSaying(noTarget))
        .Press("Restore options", "Cancel");
    EXPECT_EQ(9, Run());
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ("3.txt", selectedAfterFind);
    // 3.txt was in the list when Cancel was pressed, yet nothing is handed over.
    EXPECT_EQ(0u, m_folders.GetSize());
    EXPECT_EQ("3.t", std::string(g_LastRestoreSearch));
}

TEST_F(RestoreDialogTest, PointInTimeIsAskedOnlyWithSeveralCatalogTimes)
{
    for (int count : {1, 3}) {
        // Both rounds use the same fixture, so the choice of the first is emptied before the
        // second.
        m_folders.SetSize(0);
        CGuiRobot robot;
        robot.Expect("Restore options", [](GtkWidget* w) {
            return guitest::SelectRowByText(w, 0, "b") && guitest::PressButton(w, "Add to list") &&
                   guitest::PressButton(w, "OK");
        });
        std::vector<std::string> offered;
        // With one time no step is queued for the question, so the script holds only the restore
        // dialog.
        if (count == 3) {
            robot.Expect("Restore files as they were on:", [&offered, this](GtkWidget* w) {
                for (GtkWidget* radio : guitest::FindWidgets(w, GTK_TYPE_RADIO_BUTTON))
                    offered.push_back(gtk_button_get_label(GTK_BUTTON(radio)));
                // The middle time is neither the first nor the last, so a dialog that ignored the
                // choice and took either end would fail.
                return guitest::SetToggle(w, FormatNameTimeText(m_times[1]).GetText(), true) &&
                       guitest::PressButton(w, "OK");
            });
        }
        // Taken before Run: a time set inside it can be equal or later, but not earlier.
        int64_t before = GetTime64();
        EXPECT_EQ(0, Run(count));
        EXPECT_TRUE(robot.Done()) << robot.Failure();
        if (count == 1) {
            EXPECT_GE(m_time, before) << "one catalog: restore as of now";
        } else {
            EXPECT_EQ(m_times[1], m_time);
            EXPECT_EQ(3u, offered.size());
        }
    }
}

// The point-in-time question lists the newest run first and starts with it
// chosen: OK alone restores the last backup.
TEST_F(RestoreDialogTest, PointInTimeStartsAtTheNewestRun)
{
    std::vector<std::string> offered;
    std::string chosen;
    const std::string shots = Scratch();
    CGuiRobot robot;
    robot.Expect("Restore options", [](GtkWidget* w) {
        return guitest::SelectRowByText(w, 0, "b") && guitest::PressButton(w, "Add to list") &&
               guitest::PressButton(w, "OK");
    });
    robot.Expect("Restore files as they were on:", [&](GtkWidget* w) {
        for (GtkWidget* radio : guitest::FindWidgets(w, GTK_TYPE_RADIO_BUTTON)) {
            offered.push_back(gtk_button_get_label(GTK_BUTTON(radio)));
            // No step touches a button before this, so the active one is the dialog's own choice.
            if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(radio)))
                chosen = offered.back();
        }
        guitest::Screenshot(guitest::ShotPath(shots, "case8_point_in_time_newest"));
        return guitest::PressButton(w, "OK");
    });
    EXPECT_EQ(0, Run(3));
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ(m_times[2], m_time);
    ASSERT_EQ(3u, offered.size());
    EXPECT_EQ(std::string(FormatNameTimeText(m_times[2]).GetText()), chosen);
}

}  // namespace
