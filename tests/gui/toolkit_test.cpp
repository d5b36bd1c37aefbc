// The window kit and the list, tree and radio controls under a real X
// server: dialog results and nested runs, message boxes, menus, combos, the
// call queue, and the selection and order rules of the controls.
#include <string>
#include <vector>

#include "foundation/Threads.h"
#include "gui/Controls.h"
#include "gui/GTKToolkit.h"
#include "support/GuiRobot.h"
#include "support/GuiTestEnv.h"

namespace {

using guitest::CGuiRobot;

// Adds nothing to GuiTest but a suite name of its own; the display, the language texts and the
// console come from the base fixture.
class ToolkitTest : public guitest::GuiTest {};

TEST_F(ToolkitTest, DialogResultIsThePressedButtonOrMinusOneWhenClosed)
{
    struct Case {
        const char* press;  // null: close the window
        int result;
    };
    // The expected result is the position of the button in the CreateDialog call, counted from 0,
    // while closing the window gives -1.
    const Case cases[] = {{"OK", 0}, {"Cancel", 1}, {nullptr, -1}};
    GtkWidget* dialog = CreateDialog(nullptr, "Pick", "OK", "Cancel", nullptr);
    for (const Case& c : cases) {
        // The robot has to exist before the dialog runs, because RunDialogAndHide returns only
        // when the dialog has been answered. A new one per case starts with no steps done, and its
        // timer is gone before the next case.
        CGuiRobot robot;
        if (c.press)
            robot.Press("Pick", c.press);
        else
            robot.Close("Pick");
        // The same dialog runs again each time: its handlers are not doubled.
        EXPECT_EQ(c.result, RunDialogAndHide(dialog)) << (c.press ? c.press : "close");
        EXPECT_TRUE(robot.Done()) << robot.Failure();
    }
    gtk_widget_destroy(dialog);
}

// A press ends only the loop of its own dialog, also when that dialog has
// run before and when it runs inside another dialog's loop.
TEST_F(ToolkitTest, NestedRunsEndOnlyTheInnermostLoop)
{
    GtkWidget* outer = CreateDialog(nullptr, "Outer", "Close", nullptr);
    GtkWidget* inner = CreateDialog(outer, "Inner", "OK", "Cancel", nullptr);
    std::vector<int> innerResults;
    struct Ctx {
        GtkWidget* inner;
        std::vector<int>* results;
    } ctx{inner, &innerResults};
    // The idle callback fires once the outer dialog's loop is running, which puts both inner runs
    // inside that loop. Returning FALSE removes it after one call. It can use ctx on the stack
    // because the outer run does not return before the callback does.
    g_idle_add(
        [](gpointer data) -> gboolean {
            Ctx* c = static_cast<Ctx*>(data);
            c->results->push_back(RunDialogAndHide(c->inner));
            c->results->push_back(RunDialogAndHide(c->inner));
            return FALSE;
        },
        &ctx);
    CGuiRobot robot;
    // The order follows the nesting: Cancel ends the first inner run with 1, OK ends the second
    // with 0, and only then does the callback return to the outer loop, where Close gives 0. If an
    // inner press also ended the outer loop, the last step would find no window and Done would
    // stay false.
    robot.Press("Inner", "Cancel").Press("Inner", "OK").Press("Outer", "Close");
    EXPECT_EQ(0, RunDialogAndHide(outer));
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ((std::vector<int>{1, 0}), innerResults);
    gtk_widget_destroy(inner);
    gtk_widget_destroy(outer);
}

// The kind is matched with case, so "Warning" falls back to the information box just as an empty
// kind does. The message contains %s and %n to prove that it is never used as a format string.
TEST_F(ToolkitTest, MessageBoxKindChoosesTitleAndIconAndShowsTextAsItStands)
{
    struct Case {
        const char* kind;
        const char* title;
        const char* stock;
    };
    const Case cases[] = {
        {"warning", "Warning", GTK_STOCK_DIALOG_WARNING}, {"error", "Error", GTK_STOCK_DIALOG_ERROR},
        {"question", "Question", GTK_STOCK_DIALOG_QUESTION}, {"info", "Information", GTK_STOCK_DIALOG_INFO},
        {"Warning", "Information", GTK_STOCK_DIALOG_INFO},   {"", "Information", GTK_STOCK_DIALOG_INFO},
    };
    for (const Case& c : cases) {
        GtkWidget* box = CreateMessageBox(nullptr, "100% done %s %n", c.kind, "OK", nullptr);
        EXPECT_STREQ(c.title, gtk_window_get_title(GTK_WINDOW(box))) << c.kind;
        std::vector<GtkWidget*> images = guitest::FindWidgets(box, GTK_TYPE_IMAGE);
        // This is an ASSERT because images[0] below must exist; it also checks that the box shows
        // a single icon.
        ASSERT_EQ(1u, images.size());
        // The stock name stays owned by the image, so it is not freed and must be read before the
        // box is destroyed.
        gchar* stock = nullptr;
        gtk_image_get_stock(GTK_IMAGE(images[0]), &stock, nullptr);
        EXPECT_STREQ(c.stock, stock) << c.kind;
        EXPECT_NE(std::string::npos, guitest::AllLabelTexts(box).find("100% done %s %n"));
        // One label was passed, so index 0 has a button and index 1 gives null.
        EXPECT_NE(nullptr, GetDialogButton(box, 0));
        EXPECT_EQ(nullptr, GetDialogButton(box, 1));
        gtk_widget_destroy(box);
    }
}

// An empty handler, there only to give the menu items a callback that is not null.
void Ignore(GtkWidget*, gpointer) {}

TEST_F(ToolkitTest, MenuItemsLoseUnderscoresWhileTheDropDownKeepsItsMnemonic)
{
    GtkWidget* window = CreateTopWindow("Menus");
    const MenuItemInfo items[] = {
        {MenuItemInfo::ITEM, "_Open", G_CALLBACK(Ignore), nullptr, nullptr},
        {MenuItemInfo::SEPARATOR, nullptr, nullptr, nullptr, nullptr},
        {MenuItemInfo::ITEM, "Save _as", G_CALLBACK(Ignore), nullptr, nullptr},
        {MenuItemInfo::END, nullptr, nullptr, nullptr, nullptr},
    };
    // The first entry is a plain ITEM placed directly in the bar. The single top-level entry
    // expected below shows that the bar takes drop-downs and leaves such an item out.
    const MenuItemInfo bar[] = {
        {MenuItemInfo::ITEM, "skipped", nullptr, nullptr, nullptr},
        {MenuItemInfo::DROP_DOWN, "_File", nullptr, items, nullptr},
        {MenuItemInfo::END, nullptr, nullptr, nullptr, nullptr},
    };
    CreateMenuBar(window, bar);
    std::vector<GtkWidget*> bars = guitest::FindWidgets(window, GTK_TYPE_MENU_BAR);
    ASSERT_EQ(1u, bars.size());
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bars[0]));
    ASSERT_EQ(1u, g_list_length(tops));
    GtkWidget* top = GTK_WIDGET(tops->data);
    // This frees only the list; the menu item in top belongs to the menu bar and stays valid until
    // the window is destroyed.
    g_list_free(tops);
    EXPECT_STREQ("_File", gtk_label_get_label(GTK_LABEL(gtk_bin_get_child(GTK_BIN(top)))));
    GList* entries = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top))));
    std::vector<std::string> labels;
    for (GList* e = entries; e; e = e->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(e->data));
        // A separator has no child widget, so it is recorded as "-", which lets one comparison
        // cover both the labels and the position of the separator.
        labels.push_back(child ? gtk_label_get_label(GTK_LABEL(child)) : "-");
    }
    g_list_free(entries);
    EXPECT_EQ((std::vector<std::string>{"Open", "-", "Save as"}), labels);
    gtk_widget_destroy(window);
}

TEST_F(ToolkitTest, ComboOffersItsItemsInOrderOrOneEmptyItem)
{
    KStringArray items;
    items.Add("b");
    items.Add("a");
    KStringArray none;
    struct Case {
        const KStringArray* items;
        std::vector<std::string> rows;
    };
    // "b" before "a" shows that the items are not sorted. An empty array and a null pointer must
    // both give one empty row instead of a combo without rows.
    const Case cases[] = {{&items, {"b", "a"}}, {&none, {""}}, {nullptr, {""}}};
    for (const Case& c : cases) {
        GtkWidget* combo = CreateCombo(nullptr, c.items, "typed", nullptr);
        std::vector<std::string> rows;
        GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
        GtkTreeIter iter;
        for (bool ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
            gchar* text = nullptr;
            gtk_tree_model_get(model, &iter, 0, &text, -1);
            rows.push_back(text ? text : "");
            g_free(text);
        }
        EXPECT_EQ(c.rows, rows);
        // "typed" is not among the items in any case, so the entry text has to be independent of
        // the list.
        EXPECT_STREQ("typed", gtk_entry_get_text(GTK_ENTRY(GetComboEntry(combo))));
        gtk_widget_destroy(combo);
    }
}

TEST_F(ToolkitTest, CallQueueHandsOutTheOldestCallFirst)
{
    CCallQueue* queue = CreateCallQueue();
    // The queue hands back the same addresses that were pushed, so these objects on the stack must
    // outlive their time in it.
    CCrossThreadCallInfo first(nullptr, 1, 0), second(nullptr, 2, 0), third(nullptr, 3, 0);
    EXPECT_EQ(nullptr, PopQueuedCall(queue));
    EXPECT_EQ(1, PushQueuedCall(queue, &first));
    PushQueuedCall(queue, &second);
    PushQueuedCall(queue, &third);
    EXPECT_EQ(&first, PopQueuedCall(queue));
    EXPECT_EQ(&second, PopQueuedCall(queue));
    EXPECT_EQ(&third, PopQueuedCall(queue));
    // Popping an empty queue gives null and does not wait, both before the first push and after
    // the last pop.
    EXPECT_EQ(nullptr, PopQueuedCall(queue));
    delete queue;
}

TEST_F(ToolkitTest, ListRemembersItsSelectedRowAsRowsComeAndGo)
{
    GtkWidget* box = gtk_vbox_new(FALSE, 0);
    // The box has no parent to own it, so the test takes over its floating reference and releases
    // it with the unref at the end.
    g_object_ref_sink(box);
    GTKListCtrl list(box, 200, 100, 2);
    EXPECT_EQ(-1, list.GetSelectedRow());
    for (const char* name : {"r0", "r1", "r2", "r3", "r4"})
        list.AddRow(name);
    list.SetText(2, 1, "second column");
    EXPECT_EQ("second column", std::string(list.GetText(2, 1)));
    // A cell that was never set reads as an empty string, here column 1 of row 1.
    EXPECT_EQ("", std::string(list.GetText(1, 1)));

    list.SelectRow(3);
    EXPECT_EQ(3, list.GetSelectedRow());
    list.RemoveRow(4);  // after it: no change
    EXPECT_EQ(3, list.GetSelectedRow());
    list.RemoveRow(1);  // before it: the remembered row follows its row
    // With r4 and r1 gone the rows are r0, r2 and r3, so the selected r3 has moved from index 3 to
    // 2. Without that shift the remembered index would point past the end.
    EXPECT_EQ(2, list.GetSelectedRow());
    EXPECT_EQ("r3", std::string(list.GetText(list.GetSelectedRow(), 0)));
    list.RemoveRow(2);  // itself
    EXPECT_EQ(-1, list.GetSelectedRow());

    list.SelectRow(0);
    list.Clear();
    // A row was selected again just before Clear, so this shows that Clear itself resets the
    // selection; it was already -1 after the removal above.
    EXPECT_EQ(-1, list.GetSelectedRow());
    EXPECT_EQ(0, list.GetRowCount());
    g_object_unref(box);
}

TEST_F(ToolkitTest, ListFollowsTheUsersClick)
{
    GtkWidget* box = gtk_vbox_new(FALSE, 0);
    g_object_ref_sink(box);
    GTKListCtrl list(box, 200, 100, 1);
    list.AddRow("a");
    list.AddRow("b");
    // The -1 ends the index list, so the path names the second top-level row.
    GtkTreePath* path = gtk_tree_path_new_from_indices(1, -1);
    // The cursor is moved through GTK and not through SelectRow, so the control can learn of the
    // new row only from its tree view.
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(list.GetList()), path, nullptr, FALSE);
    gtk_tree_path_free(path);
    EXPECT_EQ(1, list.GetSelectedRow());
    g_object_unref(box);
}

// Gives each test an empty tree in a box of its own, and a helper that reads one level of it in
// display order.
class TreeTest : public ToolkitTest {
protected:
    void SetUp() override
    {
        // The base has to run first, because it starts GTK and no widget can be made before that.
        ToolkitTest::SetUp();
        m_box = gtk_vbox_new(FALSE, 0);
        g_object_ref_sink(m_box);
        m_tree = new GTKTreeCtrl(m_box, 200, 200);
    }
    void TearDown() override
    {
        // The order is the reverse of SetUp: the control goes before its box, and both go before
        // the base tears down the environment.
        delete m_tree;
        g_object_unref(m_box);
        ToolkitTest::TearDown();
    }
    // A default-constructed node tests as false and stands for the top level, so the same helper
    // lists top nodes and children.
    std::vector<std::string> Children(const GTKTreeNode& parent)
    {
        std::vector<std::string> names;
        for (GTKTreeNode n = parent ? m_tree->GetFirstChild(parent) : m_tree->GetFirstTopNode(); n;
             n = m_tree->GetNextSibling(n))
            names.push_back(std::string(m_tree->GetNodeText(n)));
        return names;
    }
    GtkWidget* m_box = nullptr;
    GTKTreeCtrl* m_tree = nullptr;
};

TEST_F(TreeTest, NewChildrenComeFirstAndTopNodesInOrder)
{
    GTKTreeNode top1 = m_tree->InsertNode("top1", GTKTreeNode());
    m_tree->InsertNode("top2", GTKTreeNode());
    m_tree->InsertNode("b", top1);
    m_tree->InsertNode("a", top1);
    EXPECT_EQ((std::vector<std::string>{"top1", "top2"}), Children(GTKTreeNode()));
    // "b" was inserted before "a" and comes out after it: a child goes to the front of its
    // parent's list, while a top node goes to the end.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Children(top1));
    // A null name is accepted and reads back as an empty string.
    GTKTreeNode empty = m_tree->InsertNode(nullptr, top1);
    EXPECT_EQ("", std::string(m_tree->GetNodeText(empty)));
    EXPECT_TRUE(m_tree->GetParent(empty) == top1);
    EXPECT_FALSE(m_tree->GetParent(top1));
}

TEST_F(TreeTest, FindNextSearchesOnwardWithoutWrapping)
{
    // root
    //   docs          <- remembered
    //     notes
    //   music
    //     docs-old
    // other
    //   docs2
    GTKTreeNode root = m_tree->InsertNode("root", GTKTreeNode());
    // Children go in at the front, so music is inserted before docs to get the order drawn above.
    // Read depth first, the tree is root, docs, notes, music, docs-old, other, docs2.
    GTKTreeNode other = m_tree->InsertNode("other", GTKTreeNode());
    m_tree->InsertNode("docs2", other);
    GTKTreeNode music = m_tree->InsertNode("music", root);
    m_tree->InsertNode("docs-old", music);
    GTKTreeNode docs = m_tree->InsertNode("docs", root);
    m_tree->InsertNode("notes", docs);

    EXPECT_FALSE(m_tree->FindNext("docs")) << "nothing remembered yet";
    m_tree->SelectNode(docs);
    EXPECT_TRUE(m_tree->GetSelectedNode() == docs);

    struct Case {
        const char* text;
        const char* found;  // null: none
    };
    // Each search must start from docs, so the table also relies on FindNext leaving the
    // remembered node alone. The match is on part of a name: "2" finds docs2, and "docs" finds
    // docs-old. An empty text finds nothing.
    const Case cases[] = {
        {"notes", "notes"},    // a descendant
        {"docs", "docs-old"},  // the node itself is not compared
        {"other", "other"},    // an ancestor's sibling
        {"2", "docs2"},        {"root", nullptr},  // no wrap to the start
        {"", nullptr},         {"Docs", nullptr},  // case-sensitive
    };
    for (const Case& c : cases) {
        GTKTreeNode found = m_tree->FindNext(c.text);
        if (c.found)
            EXPECT_EQ(c.found, std::string(m_tree->GetNodeText(found))) << c.text;
        else
            EXPECT_FALSE(found) << c.text;
    }
    // Continuing from a found node goes on from there.
    m_tree->SelectNode(m_tree->FindNext("docs"));
    // The remembered node is now docs-old, so the same text leads on to docs2.
    EXPECT_EQ("docs2", std::string(m_tree->GetNodeText(m_tree->FindNext("docs"))));
    // This moves on to docs2, the last node in the tree, after which nothing is left to find.
    m_tree->SelectNode(m_tree->FindNext("docs"));
    EXPECT_FALSE(m_tree->FindNext("docs"));
}

TEST_F(TreeTest, NamesThatAreNotUtf8ShowRepairedButKeepTheirBytes)
{
    // Byte e9 would need continuation bytes after it, and ff never occurs in UTF-8, so the name is
    // invalid in two places.
    const std::string raw = "caf\xe9-\xff";
    GTKTreeNode node = m_tree->InsertNode(raw.c_str(), GTKTreeNode());
    EXPECT_EQ(raw, std::string(m_tree->GetNodeText(node)));
    // TreeViewRows reads the text held in the view's model, while GetNodeText must return the
    // original bytes. The only row is at depth 0, so no indentation gets into the comparison.
    std::vector<std::string> shown = guitest::TreeViewRows(m_tree->GetTree());
    ASSERT_EQ(1u, shown.size());
    EXPECT_TRUE(g_utf8_validate(shown[0].c_str(), -1, nullptr));
    EXPECT_NE(raw, shown[0]);

    GTKTreeNode plain = m_tree->InsertNode("plain", GTKTreeNode());
    // Any address serves as row data here, as it is only compared and not followed. The flag of
    // the other node must still read 0, which shows that flags are kept per row.
    m_tree->SetRowData(plain, &node);
    m_tree->SetRowFlag(plain, 7);
    EXPECT_EQ(&node, m_tree->GetRowData(plain));
    EXPECT_EQ(7, m_tree->GetRowFlag(plain));
    EXPECT_EQ(0, m_tree->GetRowFlag(node));
}

TEST_F(TreeTest, RemovingTheRememberedNodeForgetsIt)
{
    GTKTreeNode a = m_tree->InsertNode("a", GTKTreeNode());
    GTKTreeNode child = m_tree->InsertNode("child", a);
    GTKTreeNode b = m_tree->InsertNode("b", GTKTreeNode());
    m_tree->SelectNode(child);
    // Removing an unrelated node must leave the remembered one alone.
    m_tree->RemoveNode(b);
    EXPECT_TRUE(m_tree->GetSelectedNode() == child);
    // The remembered node is the child, not the node removed here. It disappears together with its
    // parent, so the control has to forget it in that case too.
    m_tree->RemoveNode(a);
    EXPECT_FALSE(m_tree->GetSelectedNode());
}

TEST_F(ToolkitTest, RadioGroupTracksTheActiveButton)
{
    // The callback captures nothing, so it can reach the vector only because that is static. A
    // static outlives the test body, hence the clear before use.
    static std::vector<int> clicks;
    clicks.clear();
    CGTKRadioButtonGroup group([](GtkWidget*, int index) { clicks.push_back(index); });
    EXPECT_EQ(-1, group.GetSelected());
    GtkWidget* box = gtk_vbox_new(FALSE, 0);
    g_object_ref_sink(box);
    group.AddButtonToBox(box, "one");
    EXPECT_EQ(0, group.GetSelected()) << "the first button counts as chosen";
    group.AddButtonToBox(box, "two");
    group.AddButtonToBox(box, "three");
    group.Select(2);
    EXPECT_EQ(2, group.GetSelected());
    gtk_button_clicked(GTK_BUTTON(group.GetButton(1)));
    EXPECT_EQ(1, group.GetSelected());
    group.Select(9);  // outside the group: nothing happens
    EXPECT_EQ(1, group.GetSelected());
    // Both Select(2) and the real click are reported, once each and in order. Adding buttons,
    // losing the active state and the rejected Select(9) must not add an entry.
    EXPECT_EQ((std::vector<int>{2, 1}), clicks);
    g_object_unref(box);
}

}  // namespace
