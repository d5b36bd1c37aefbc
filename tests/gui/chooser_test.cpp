// The file and folder chooser on a real folder tree: folders appear in
// byte order and are read once, a folder named "+" is a folder like any
// other, links are listed as files, OK checks the choice before it ends,
// and every way GTK opens a row (expander, '+', Shift+Right, '*') reads the
// levels it shows.
#include <functional>
#include <string>
#include <vector>

#include "gui/Chooser.h"
#include "gui/Controls.h"
#include "gui/GTKToolkit.h"
#include "support/GuiRobot.h"
#include "support/GuiTestEnv.h"

// From GDK's X11 backend (its header brings Xlib's macros, which clash with
// GoogleTest's names): the X window of a drawable.
extern "C" unsigned long gdk_x11_drawable_get_xid(GdkDrawable* drawable);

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
    // Opens every folder on the way to m_root/rel and selects it (and opens
    // it too, unless openLast is false).
    GTKTreeNode Open(ChooserState& state, const std::string& rel, bool openLast = true)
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
            if (openLast)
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
    // A real click or key, through the X server as a user's would come, on the
    // chooser's folder tree with the cursor on the row of node.
    void SendToRow(ChooserState& state, const GTKTreeNode& node, const std::string& xdotoolArgs)
    {
        GtkTreeView* view = GTK_TREE_VIEW(state.tree->GetTree());
        GtkTreeModel* model = GTK_TREE_MODEL(state.tree->GetStore());
        GtkTreeIter iter = node.iter;
        GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
        gtk_tree_view_set_cursor(view, path, nullptr, FALSE);
        gtk_widget_grab_focus(GTK_WIDGET(view));
        PumpFor(100);
        std::string args = xdotoolArgs;
        if (args == "expander") {
            // The expander sits in the indentation just left of the row's cell.
            GdkRectangle cell;
            gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, 0), &cell);
            gint size = 0;
            gtk_widget_style_get(GTK_WIDGET(view), "expander-size", &size, nullptr);
            gint originX = 0, originY = 0;
            gdk_window_get_origin(gtk_tree_view_get_bin_window(view), &originX, &originY);
            int x = originX + cell.x - (size + 4) / 2;
            int y = originY + cell.y + cell.height / 2;
            args = "mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.1 click 1";
        } else {
            args = "key --delay 40 " + args;
        }
        gtk_tree_path_free(path);
        std::string window = std::to_string(gdk_x11_drawable_get_xid(gtk_widget_get_window(state.dialog)));
        std::string out;
        EXPECT_EQ(0, testenv::Run("DISPLAY=" + guitest::Display() + " xdotool windowfocus --sync " + window + " " +
                                      args + " 2>&1",
                                  &out))
            << out;
        // The events, then the idle that prunes the placeholders of empty folders.
        PumpFor(400);
    }
    GTKTreeNode Child(ChooserState& state, const GTKTreeNode& node, const std::string& name)
    {
        GTKTreeNode child = state.tree->GetFirstChild(node);
        while (child && std::string(state.tree->GetNodeText(child)) != name)
            child = state.tree->GetNextSibling(child);
        return child;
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

namespace {

TEST_F(ChooserTest, EveryWayOfOpeningARowReadsTheLevelsItShows)
{
    testenv::Run("mkdir -p " + testenv::Quote(m_root + "/nest/deep/down/bottom") + " " +
                 testenv::Quote(m_root + "/nest/empty") + " " + testenv::Quote(m_root + "/nest/wide/w1") + " " +
                 testenv::Quote(m_root + "/nest/wide/w2") + " " + testenv::Quote(m_root + "/nest/wide/w3"));
    struct Case {
        const char* way;   // xdotool keys, or "expander" for a click on it
        bool everything;   // opens every row below too
    };
    for (const Case& c : {Case{"expander", false}, Case{"plus", false}, Case{"KP_Add", false},
                          Case{"shift+Right", true}, Case{"asterisk", true}, Case{"KP_Multiply", true}}) {
        SCOPED_TRACE(c.way);
        ChooserState state;
        CreateChooserDialog(nullptr, "Folder Selection", CHOOSER_FOLDER, state);
        GTKTreeNode nest = Open(state, "nest", false);
        ASSERT_TRUE(nest);
        EXPECT_FALSE(state.tree->IsExpanded(nest));
        SendToRow(state, nest, c.way);
        EXPECT_TRUE(state.tree->IsExpanded(nest));
        EXPECT_EQ((std::vector<std::string>{"deep", "empty", "wide"}), Children(state, nest));
        GTKTreeNode deep = Child(state, nest, "deep");
        GTKTreeNode wide = Child(state, nest, "wide");
        GTKTreeNode empty = Child(state, nest, "empty");
        if (!c.everything) {
            EXPECT_EQ((std::vector<std::string>{"<unread>"}), Children(state, deep));
            EXPECT_EQ((std::vector<std::string>{"<unread>"}), Children(state, empty));
            EXPECT_FALSE(state.tree->IsExpanded(deep));
            // The level below opens as the first did, in place.
            SendToRow(state, deep, c.way);
            EXPECT_EQ((std::vector<std::string>{"down"}), Children(state, deep));
            // A folder without subfolders stays closed and loses its expander.
            SendToRow(state, empty, c.way);
            EXPECT_FALSE(state.tree->IsExpanded(empty));
            EXPECT_TRUE(Children(state, empty).empty());
        } else {
            GTKTreeNode down = Child(state, deep, "down");
            EXPECT_TRUE(state.tree->IsExpanded(deep));
            EXPECT_TRUE(state.tree->IsExpanded(down));
            EXPECT_TRUE(state.tree->IsExpanded(wide));
            EXPECT_EQ((std::vector<std::string>{"bottom"}), Children(state, down));
            EXPECT_EQ((std::vector<std::string>{"w1", "w2", "w3"}), Children(state, wide));
            EXPECT_TRUE(Children(state, Child(state, down, "bottom")).empty());
            EXPECT_TRUE(Children(state, empty).empty());
            EXPECT_TRUE(Children(state, Child(state, wide, "w3")).empty());
            // Every row GTK opened is one it shows: the view walks them all.
            GtkTreeView* view = GTK_TREE_VIEW(state.tree->GetTree());
            GtkTreeIter iter = Child(state, down, "bottom").iter;
            GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(state.tree->GetStore()), &iter);
            GdkRectangle cell;
            gtk_tree_view_get_cell_area(view, path, nullptr, &cell);
            EXPECT_GT(cell.height, 0) << "the deepest row has its place in the view";
            gtk_tree_path_free(path);
            if (std::string(c.way) == "shift+Right")
                guitest::Screenshot(guitest::ShotPath(Scratch(), "chooser_opened_all_below"));
        }
        // The chosen folder is the one read, with its full path.
        state.tree->SelectNode(Child(state, nest, "wide"));
        CGuiRobot robot;
        robot.Press("Folder Selection", "OK");
        EXPECT_EQ(CHOOSER_OK, RunDialog(state.dialog));
        EXPECT_TRUE(robot.Done()) << robot.Failure();
        EXPECT_EQ(m_root + "/nest/wide/", std::string(state.result));
        ReleaseChooser(state);
    }
}

}  // namespace
