// The file and folder chooser on a real folder tree: folders appear in
// byte order and are read once, a folder named "+" is a folder like any
// other, links are listed as files, and OK checks the choice before it ends.
#include <string>
#include <vector>

#include "gui/Chooser.h"
#include "gui/Controls.h"
#include "gui/GTKToolkit.h"
#include "support/GuiRobot.h"
#include "support/GuiTestEnv.h"

namespace {

using guitest::CGuiRobot;

class ChooserTest : public guitest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        m_root = ScratchPath("tree");
        testenv::Run("mkdir -p " + testenv::Quote(m_root + "/B") + " " + testenv::Quote(m_root + "/a/deep") + " " +
                     testenv::Quote(m_root + "/+/inner"));
        testenv::WriteFile(m_root + "/a/x.txt", "x");
        testenv::WriteFile(m_root + "/a/Y.txt", "y");
        testenv::Run("ln -s " + testenv::Quote(m_root + "/B") + " " + testenv::Quote(m_root + "/a/link"));
    }
    // Opens every folder on the way to m_root/rel and selects it.
    GTKTreeNode Open(ChooserState& state, const std::string& rel)
    {
        std::string full = rel.empty() ? m_root : m_root + "/" + rel;
        GTKTreeNode node = state.tree->GetFirstTopNode();
        size_t at = 1;
        while (node && at <= full.size()) {
            state.tree->Expand(node);
            size_t end = full.find('/', at);
            std::string name = full.substr(at, end == std::string::npos ? std::string::npos : end - at);
            GTKTreeNode child = state.tree->GetFirstChild(node);
            while (child && std::string(state.tree->GetNodeText(child)) != name)
                child = state.tree->GetNextSibling(child);
            node = child;
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        if (node) {
            state.tree->SelectNode(node);
            state.tree->Expand(node);
        }
        return node;
    }
    std::vector<std::string> Children(ChooserState& state, const GTKTreeNode& node)
    {
        std::vector<std::string> names;
        for (GTKTreeNode c = state.tree->GetFirstChild(node); c; c = state.tree->GetNextSibling(c))
            names.push_back(state.tree->GetRowFlag(c) == CHOOSER_PLACEHOLDER ? "<unread>"
                                                                             : std::string(state.tree->GetNodeText(c)));
        return names;
    }
    std::string m_root;
};

TEST_F(ChooserTest, FolderTreeIsReadLazilyInByteOrderAndPlusIsARealFolder)
{
    ChooserState state;
    CreateChooserDialog(nullptr, "Browse for a folder", CHOOSER_FOLDER, state);
    GTKTreeNode tree = Open(state, "");
    ASSERT_TRUE(tree);
    EXPECT_EQ((std::vector<std::string>{"+", "B", "a"}), Children(state, tree));
    GTKTreeNode plus = state.tree->GetFirstChild(tree);
    EXPECT_EQ((std::vector<std::string>{"<unread>"}), Children(state, plus));
    state.tree->Expand(plus);
    state.tree->Expand(plus);  // read once
    EXPECT_EQ((std::vector<std::string>{"inner"}), Children(state, plus));
    // A link to a folder is not a folder of the tree.
    EXPECT_EQ((std::vector<std::string>{"deep"}), Children(state, Open(state, "a")));
    Open(state, "+/inner");
    CGuiRobot robot;
    robot.Press("Browse for a folder", "OK");
    EXPECT_EQ(CHOOSER_OK, RunDialog(state.dialog));
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ(m_root + "/+/inner/", std::string(state.result));
    ReleaseChooser(state);
}

TEST_F(ChooserTest, OkChecksTheChoiceBeforeItEnds)
{
    ChooserState state;
    CreateChooserDialog(nullptr, "File Selection", CHOOSER_FILE, state);
    std::vector<std::string> files;
    CGuiRobot robot;
    robot.Press("File Selection", "OK")
        .Expect("Information", [](GtkWidget* w) {
            EXPECT_NE(std::string::npos, guitest::AllLabelTexts(w).find("You have to choose a directory"));
            return guitest::PressButton(w, "OK");
        })
        .Expect("File Selection", [&](GtkWidget* w) {
            Open(state, "a");
            files = guitest::TreeViewRows(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW)[1]);
            return guitest::PressButton(w, "OK");
        })
        .Expect("Information", [](GtkWidget* w) {
            EXPECT_NE(std::string::npos, guitest::AllLabelTexts(w).find("You have to select a file"));
            return guitest::PressButton(w, "OK");
        })
        .Expect("File Selection", [&](GtkWidget* w) {
            state.list->SelectRow(1);  // "link": descending byte order
            return guitest::PressButton(w, "OK");
        });
    EXPECT_EQ(CHOOSER_OK, RunDialog(state.dialog));
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ((std::vector<std::string>{"x.txt", "link", "Y.txt"}), files);
    EXPECT_EQ(m_root + "/a/link", std::string(state.result));
    ReleaseChooser(state);
}

TEST_F(ChooserTest, FilterModeGivesStarForAnEmptyFilterAndTheSwitch)
{
    ChooserState state;
    state.filter = "*.doc";
    state.flag = 1;
    CreateChooserDialog(nullptr, "Folder Selection", CHOOSER_FOLDER_FILTER, state);
    Open(state, "B");
    CGuiRobot robot;
    robot.Expect("Folder Selection", [](GtkWidget* w) {
        EXPECT_EQ("*.doc", guitest::GetEntryText(w, 0));
        return guitest::SetEntryText(w, 0, "") && guitest::SetToggle(w, "Look at subdirectories", false) &&
               guitest::PressButton(w, "OK");
    });
    EXPECT_EQ(CHOOSER_OK, RunDialog(state.dialog));
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ("*", std::string(state.filter));
    EXPECT_EQ(0, state.flag);
    EXPECT_EQ(m_root + "/B/", std::string(state.result));
    ReleaseChooser(state);
}

}  // namespace

namespace {

// Return confirms the chooser: in the filter field (OK is the default) and
// on a row of the folders (the row's activation presses OK).
TEST_F(ChooserTest, ReturnPressesOk)
{
    for (bool inFilter : {true, false}) {
        ChooserState state;
        state.filter = "*";
        CreateChooserDialog(nullptr, "Folder Selection", CHOOSER_FOLDER_FILTER, state);
        Open(state, "a");
        CGuiRobot robot;
        robot.Expect("Folder Selection", [&state, inFilter](GtkWidget* w) {
            if (inFilter) {
                gtk_widget_activate(guitest::FindWidgets(w, GTK_TYPE_ENTRY).at(0));
                return true;
            }
            GtkTreeView* view = GTK_TREE_VIEW(state.tree->GetTree());
            GtkTreePath* path = nullptr;
            gtk_tree_view_get_cursor(view, &path, nullptr);
            if (!path)
                return false;
            gtk_tree_view_row_activated(view, path, gtk_tree_view_get_column(view, 0));
            gtk_tree_path_free(path);
            return true;
        });
        EXPECT_EQ(CHOOSER_OK, RunDialog(state.dialog)) << (inFilter ? "filter" : "row");
        EXPECT_TRUE(robot.Done()) << robot.Failure();
        EXPECT_EQ(m_root + "/a/", std::string(state.result));
        ReleaseChooser(state);
    }
}

}  // namespace
