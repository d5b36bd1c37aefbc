/*
 * Wraps GTK tree views and radio buttons in classes that keep the current choice in m_selected: a
 * node for the tree, an index for the list and the radio group. Text goes in through SetTextPair,
 * which splits it into a display column and a raw column, and the getters prefer the raw one, so a
 * caller gets its own bytes back. GTK's signals update m_selected through static handlers that
 * receive the wrapper as a bare pointer, so a wrapper has to outlive its widget's signals. Methods
 * that remove rows correct m_selected themselves. The tree's Detach and Attach calls must be
 * paired.
 */
#include "gui/Controls.h"

#include <vector>

#include "gui/GTKToolkit.h"

namespace {

// Tree store columns: the text shown, the caller's bytes when they differ
// from it (null otherwise, which saves a copy per row for plain names), the
// row pointer and the row flag.
enum { TREE_DISPLAY, TREE_RAW, TREE_DATA, TREE_FLAG, TREE_COLUMNS };

// Without a box the window is returned unpacked, and the caller has to place it through
// GetScrolledWindow.
GtkWidget* NewScrolledWindow(GtkWidget* box, int width, int height)
{
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_size_request(scrolled, width, height);
    if (box)
        gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);
    gtk_widget_show(scrolled);
    return scrolled;
}

// Sets the shown text and, when they differ, the raw bytes of a cell pair.
template <class SetFn>
void SetTextPair(const char* text, SetFn set)
{
    // Null counts as an empty text from here on, so the comparison below never sees a null
    // pointer.
    const char* raw = text ? text : "";
    // The converted text lives only until this function returns, so set has to store a copy, as
    // the GTK stores do. Passing null for equal texts also clears raw bytes left from an earlier
    // text of the same cell.
    KString shown = ToDisplayText(raw);
    set(shown.GetText(), shown == raw ? nullptr : raw);
}

}  // namespace

// ---- GTKTreeCtrl ----

GTKTreeCtrl::GTKTreeCtrl(GtkWidget* box, int width, int height) : m_detached(0)
{
    m_scrolled = NewScrolledWindow(box, width, height);
    m_store = gtk_tree_store_new(TREE_COLUMNS, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_POINTER, G_TYPE_INT);
    m_tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(m_store));
    g_object_unref(m_store);  // the view holds it
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(m_tree), FALSE);
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(m_tree), -1, "", renderer, "text", TREE_DISPLAY,
                                                nullptr);
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(m_tree));
    g_signal_connect(selection, "changed", G_CALLBACK(OnSelectionChanged), this);
    gtk_container_add(GTK_CONTAINER(m_scrolled), m_tree);
    gtk_widget_show(m_tree);
}

// The iterator is copied. Iterators of a GtkTreeStore stay good while their row exists, so a node
// can be kept across insertions and removals of other rows.
GTKTreeNode GTKTreeCtrl::Node(const GtkTreeIter& iter) const
{
    GTKTreeNode node;
    node.iter = iter;
    node.valid = true;
    return node;
}

// Needs a real node. The caller frees the path, which tells the position at this moment only: a
// row inserted before the node makes it stale, while the node itself stays good.
GtkTreePath* GTKTreeCtrl::PathOf(const GTKTreeNode& node) const
{
    GtkTreeIter iter = node.iter;
    return gtk_tree_model_get_path(GTK_TREE_MODEL(m_store), &iter);
}

// Inserting "c", "b", "a" under one parent shows a, b, c, because each goes in front; the same
// calls without a parent keep the order c, b, a.
GTKTreeNode GTKTreeCtrl::InsertNode(const char* text, const GTKTreeNode& parent)
{
    GtkTreeIter iter;
    GtkTreeIter parentIter = parent.iter;
    if (parent)
        gtk_tree_store_prepend(m_store, &iter, &parentIter);
    else
        gtk_tree_store_append(m_store, &iter, nullptr);
    SetTextPair(text, [&](const char* shown, const char* raw) {
        gtk_tree_store_set(m_store, &iter, TREE_DISPLAY, shown, TREE_RAW, raw, TREE_DATA, nullptr, TREE_FLAG, 0, -1);
    });
    return Node(iter);
}

GTKTreeNode GTKTreeCtrl::InsertNodeAfter(const char* text, const GTKTreeNode& sibling)
{
    if (!sibling)
        return GTKTreeNode();
    GtkTreeIter iter;
    GtkTreeIter siblingIter = sibling.iter;
    // The parent may be null here: GTK then takes it from the sibling, so this works at any depth.
    gtk_tree_store_insert_after(m_store, &iter, nullptr, &siblingIter);
    SetTextPair(text, [&](const char* shown, const char* raw) {
        gtk_tree_store_set(m_store, &iter, TREE_DISPLAY, shown, TREE_RAW, raw, TREE_DATA, nullptr, TREE_FLAG, 0, -1);
    });
    return Node(iter);
}

// The remembered node has to be checked before the row goes, since no path can be taken from a
// removed row's iterator.
void GTKTreeCtrl::RemoveNode(const GTKTreeNode& node)
{
    if (!node)
        return;
    if (m_selected) {
        GtkTreePath* removed = PathOf(node);
        GtkTreePath* selected = PathOf(m_selected);
        // Removing a row takes its whole subtree along. Removing 0:2 forgets a remembered 0:2 or
        // 0:2:5; a remembered 0:3 is kept, and its iterator still fits although its path becomes
        // 0:2.
        if (gtk_tree_path_compare(removed, selected) == 0 || gtk_tree_path_is_ancestor(removed, selected))
            m_selected = GTKTreeNode();
        gtk_tree_path_free(removed);
        gtk_tree_path_free(selected);
    }
    GtkTreeIter iter = node.iter;
    gtk_tree_store_remove(m_store, &iter);
}

void GTKTreeCtrl::Clear()
{
    m_selected = GTKTreeNode();
    gtk_tree_store_clear(m_store);
}

void GTKTreeCtrl::SetRowData(const GTKTreeNode& node, void* data)
{
    GtkTreeIter iter = node.iter;
    if (node)
        gtk_tree_store_set(m_store, &iter, TREE_DATA, data, -1);
}

// Null means no node or no pointer set; the two cases look the same to the caller.
void* GTKTreeCtrl::GetRowData(const GTKTreeNode& node) const
{
    gpointer data = nullptr;
    GtkTreeIter iter = node.iter;
    if (node)
        gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, TREE_DATA, &data, -1);
    return data;
}

void GTKTreeCtrl::SetRowFlag(const GTKTreeNode& node, int flag)
{
    GtkTreeIter iter = node.iter;
    if (node)
        gtk_tree_store_set(m_store, &iter, TREE_FLAG, flag, -1);
}

// A row starts with flag 0, which is also the answer for no node, so a caller's marker has to be
// nonzero.
int GTKTreeCtrl::GetRowFlag(const GTKTreeNode& node) const
{
    gint flag = 0;
    GtkTreeIter iter = node.iter;
    if (node)
        gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, TREE_FLAG, &flag, -1);
    return flag;
}

// Only the two text columns change; the row's pointer and flag stay as they were.
void GTKTreeCtrl::SetNodeText(const GTKTreeNode& node, const char* text)
{
    GtkTreeIter iter = node.iter;
    if (!node)
        return;
    SetTextPair(text, [&](const char* shown, const char* raw) {
        gtk_tree_store_set(m_store, &iter, TREE_DISPLAY, shown, TREE_RAW, raw, -1);
    });
}

KString GTKTreeCtrl::GetNodeText(const GTKTreeNode& node) const
{
    if (!node)
        return KString();
    gchar* shown = nullptr;
    gchar* raw = nullptr;
    GtkTreeIter iter = node.iter;
    gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, TREE_DISPLAY, &shown, TREE_RAW, &raw, -1);
    // Raw bytes are stored only where they differ from the shown text, so without them the shown
    // text is the original. Both strings are copies made by GTK and have to be freed here.
    KString text(raw ? raw : shown);
    g_free(shown);
    g_free(raw);
    return text;
}

GTKTreeNode GTKTreeCtrl::GetParent(const GTKTreeNode& node) const
{
    GtkTreeIter parent;
    GtkTreeIter child = node.iter;
    if (node && gtk_tree_model_iter_parent(GTK_TREE_MODEL(m_store), &parent, &child))
        return Node(parent);
    return GTKTreeNode();
}

GTKTreeNode GTKTreeCtrl::GetNextSibling(const GTKTreeNode& node) const
{
    GtkTreeIter iter = node.iter;
    // GTK moves the iterator in place and invalidates it after the last sibling, which is why a
    // copy is used and the caller's node stays intact.
    if (node && gtk_tree_model_iter_next(GTK_TREE_MODEL(m_store), &iter))
        return Node(iter);
    return GTKTreeNode();
}

GTKTreeNode GTKTreeCtrl::GetFirstChild(const GTKTreeNode& node) const
{
    GtkTreeIter child;
    GtkTreeIter parent = node.iter;
    if (node && gtk_tree_model_iter_children(GTK_TREE_MODEL(m_store), &child, &parent))
        return Node(child);
    return GTKTreeNode();
}

GTKTreeNode GTKTreeCtrl::GetFirstTopNode() const
{
    GtkTreeIter iter;
    if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(m_store), &iter))
        return Node(iter);
    return GTKTreeNode();
}

// For no node this counts the top-level rows, since GTK takes a null iterator as the invisible
// root.
int GTKTreeCtrl::GetChildCount(const GTKTreeNode& node) const
{
    GtkTreeIter iter = node.iter;
    return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(m_store), node ? &iter : nullptr);
}

GTKTreeNode GTKTreeCtrl::GetSelectedNode() const
{
    return m_selected;
}

void GTKTreeCtrl::Expand(const GTKTreeNode& node)
{
    // A detached view has no model and so no rows to open. The request is dropped, and Attach does
    // not make up for it.
    if (!node || m_detached)
        return;
    GtkTreePath* path = PathOf(node);
    // FALSE opens this one level only; rows below it stay closed.
    gtk_tree_view_expand_row(GTK_TREE_VIEW(m_tree), path, FALSE);
    gtk_tree_path_free(path);
}

bool GTKTreeCtrl::IsExpanded(const GTKTreeNode& node) const
{
    if (!node || m_detached)
        return false;
    GtkTreePath* path = PathOf(node);
    bool expanded = gtk_tree_view_row_expanded(GTK_TREE_VIEW(m_tree), path);
    gtk_tree_path_free(path);
    return expanded;
}

int GTKTreeCtrl::SelectNode(const GTKTreeNode& node)
{
    if (!node)
        return 1;
    // Remembered before the detached check, so that a node selected during bulk insertion is shown
    // once Attach calls this method again.
    m_selected = node;
    if (m_detached)
        return 1;
    GTKTreeNode parent = GetParent(node);
    // GTK cannot select a row hidden under a closed parent, so the ancestors are opened first. The
    // node's own children are not opened.
    if (parent) {
        GtkTreePath* parentPath = PathOf(parent);
        gtk_tree_view_expand_to_path(GTK_TREE_VIEW(m_tree), parentPath);
        gtk_tree_path_free(parentPath);
    }
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(m_tree));
    GtkTreeIter iter = node.iter;
    gtk_tree_selection_select_iter(selection, &iter);
    GtkTreePath* path = PathOf(node);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(m_tree), path, nullptr, TRUE, 0.0, 0.0);
    gtk_tree_path_free(path);
    // Opening and selecting emit signals whose handlers may change the remembered node; setting it
    // again makes the requested node win.
    m_selected = node;
    return 1;
}

// Tries the first child, then the next sibling, then the next sibling of the nearest ancestor that
// has one. With A holding B and D, and B holding C, the order is A, B, C, D: from C the loop finds
// no sibling, climbs to B and returns D.
GTKTreeNode GTKTreeCtrl::NextInOrder(const GTKTreeNode& node, bool skipChildren) const
{
    if (!skipChildren) {
        GTKTreeNode child = GetFirstChild(node);
        if (child)
            return child;
    }
    for (GTKTreeNode at = node; at; at = GetParent(at)) {
        GTKTreeNode sibling = GetNextSibling(at);
        if (sibling)
            return sibling;
    }
    return GTKTreeNode();
}

// The walk runs over the store, so closed branches are searched too, and it compares the caller's
// bytes rather than the shown text. The hit is not selected here: without SelectNode on it, the
// next call finds the same node again.
GTKTreeNode GTKTreeCtrl::FindNext(const char* text) const
{
    if (!m_selected || !text || !*text)
        return GTKTreeNode();
    for (GTKTreeNode at = NextInOrder(m_selected, false); at; at = NextInOrder(at, false)) {
        if (GetNodeText(at).Find(text) >= 0)
            return at;
    }
    return GTKTreeNode();
}

void GTKTreeCtrl::Detach()
{
    // Calls nest: only the first takes the model out, and only the matching last Attach puts it
    // back.
    if (m_detached++)
        return;
    // The view holds the sole reference after construction, so without this one the store would be
    // destroyed when the view lets go of it.
    g_object_ref(m_store);
    gtk_tree_view_set_model(GTK_TREE_VIEW(m_tree), nullptr);
}

void GTKTreeCtrl::Attach()
{
    // A surplus Attach is ignored, which keeps the counter from going below zero.
    if (m_detached == 0 || --m_detached)
        return;
    // The view takes its own reference before ours is dropped; the other order would free the
    // store.
    gtk_tree_view_set_model(GTK_TREE_VIEW(m_tree), GTK_TREE_MODEL(m_store));
    g_object_unref(m_store);
    // A view given a model starts with all rows closed and nothing selected. This brings back the
    // selection and its open ancestors, but not other branches that were open.
    if (m_selected)
        SelectNode(m_selected);
}

// Relies on the single selection mode that tree views start with; gtk_tree_selection_get_selected
// does not work with multiple selection.
void GTKTreeCtrl::OnSelectionChanged(GtkTreeSelection* selection, gpointer self)
{
    GTKTreeCtrl* tree = static_cast<GTKTreeCtrl*>(self);
    GtkTreeIter iter;
    // Keep the last selected node while nothing is selected.
    if (gtk_tree_selection_get_selected(selection, nullptr, &iter))
        tree->m_selected = tree->Node(iter);
}

// ---- GTKListCtrl ----
// Store columns: the shown texts (0 .. n-1), the raw bytes where they
// differ (n .. 2n-1), the row pointer (2n).

GTKListCtrl::GTKListCtrl(GtkWidget* box, int width, int height, int columns)
    : m_columns(columns < 1 ? 1 : columns), m_selected(-1), m_changing(0)
{
    m_scrolled = NewScrolledWindow(box, width, height);
    // Three columns give seven store columns: 0 to 2 shown, 3 to 5 raw, 6 the row pointer.
    std::vector<GType> types(2 * m_columns + 1, G_TYPE_STRING);
    types.back() = G_TYPE_POINTER;
    m_store = gtk_list_store_newv((gint)types.size(), types.data());
    m_list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(m_store));
    g_object_unref(m_store);
    for (int c = 0; c < m_columns; ++c) {
        GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
        GtkTreeViewColumn* column = gtk_tree_view_column_new_with_attributes("", renderer, "text", c, nullptr);
        // With fixed sizing GTK does not measure the rows to find a column's width, so widths come
        // from SetColumn or from expanding.
        gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_resizable(column, TRUE);
        gtk_tree_view_append_column(GTK_TREE_VIEW(m_list), column);
    }
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(m_scrolled), GTK_SHADOW_OUT);
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(m_list));
    g_signal_connect(selection, "changed", G_CALLBACK(OnSelectionChanged), this);
    gtk_container_add(GTK_CONTAINER(m_scrolled), m_list);
    gtk_widget_show(m_list);
}

// A width of 0 or less leaves the width alone and sets just the title. An index without a column
// does nothing.
void GTKListCtrl::SetColumn(int index, const char* title, int width)
{
    GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(m_list), index);
    if (!column)
        return;
    gtk_tree_view_column_set_title(column, ToDisplayText(title));
    if (width > 0)
        gtk_tree_view_column_set_fixed_width(column, width);
}

void GTKListCtrl::SetColumnExpanding(int index)
{
    GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(m_list), index);
    if (!column)
        return;
    gtk_tree_view_column_set_expand(column, TRUE);
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
    for (GList* cell = cells; cell; cell = cell->next)
        g_object_set(cell->data, "ellipsize", PANGO_ELLIPSIZE_MIDDLE, nullptr);
    // Frees the list only; the renderers in it belong to the column.
    g_list_free(cells);
}

// The range check behind the row methods: a row outside the list gives false, and they then do
// nothing or return an empty value. Negative rows are stopped first because GTK treats them as a
// caller's error, and -1 is what GetSelectedRow returns for no selection.
bool GTKListCtrl::IterOf(int row, GtkTreeIter* iter) const
{
    return row >= 0 && gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), iter, nullptr, row);
}

int GTKListCtrl::AddRow(const char* text)
{
    GtkTreeIter iter;
    gtk_list_store_append(m_store, &iter);
    SetTextPair(text, [&](const char* shown, const char* raw) {
        gtk_list_store_set(m_store, &iter, 0, shown, m_columns, raw, -1);
    });
    // The new row is the last one, so its index is the count less one.
    return GetRowCount() - 1;
}

void GTKListCtrl::Clear()
{
    // Removing rows can make GTK report selection changes halfway through; the counter makes the
    // handler ignore them, and the index is reset afterwards.
    ++m_changing;
    gtk_list_store_clear(m_store);
    --m_changing;
    m_selected = -1;
}

void GTKListCtrl::RemoveRow(int row)
{
    GtkTreeIter iter;
    if (!IterOf(row, &iter))
        return;
    // If the handler stored an already shifted index during the removal, the correction below
    // would shift it a second time.
    ++m_changing;
    gtk_list_store_remove(m_store, &iter);
    --m_changing;
    // With row 5 remembered, removing row 2 gives 4, removing row 5 gives -1, and removing row 7
    // leaves 5.
    if (m_selected == row)
        m_selected = -1;
    else if (m_selected > row)
        --m_selected;
}

void GTKListCtrl::SelectRow(int row)
{
    GtkTreeIter iter;
    if (!IterOf(row, &iter))
        return;
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(m_list));
    gtk_tree_selection_select_iter(selection, &iter);
    m_selected = row;
    GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(m_store), &iter);
    // Moves the keyboard cursor along with the selection, so that arrow keys continue from this
    // row.
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(m_list), path, nullptr, FALSE);
    // The alignment 1.0 puts the row at the bottom edge, which keeps the rows before it in view;
    // the tree's SelectNode uses the top edge instead.
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(m_list), path, nullptr, TRUE, 1.0, 0.0);
    gtk_tree_path_free(path);
}

void GTKListCtrl::SetText(int row, int column, const char* text)
{
    GtkTreeIter iter;
    // The column has to be checked here: in a list of three, column 3 would address the raw bytes
    // of column 0, and column 6 the row pointer.
    if (column < 0 || column >= m_columns || !IterOf(row, &iter))
        return;
    SetTextPair(text, [&](const char* shown, const char* raw) {
        gtk_list_store_set(m_store, &iter, column, shown, m_columns + column, raw, -1);
    });
}

KString GTKListCtrl::GetText(int row, int column) const
{
    GtkTreeIter iter;
    if (column < 0 || column >= m_columns || !IterOf(row, &iter))
        return KString();
    gchar* shown = nullptr;
    gchar* raw = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, column, &shown, m_columns + column, &raw, -1);
    // As in the tree, the caller's bytes win over the shown text.
    KString text(raw ? raw : shown);
    g_free(shown);
    g_free(raw);
    return text;
}

void GTKListCtrl::SetRowData(int row, void* data)
{
    GtkTreeIter iter;
    if (IterOf(row, &iter))
        gtk_list_store_set(m_store, &iter, 2 * m_columns, data, -1);
}

void* GTKListCtrl::GetRowData(int row) const
{
    GtkTreeIter iter;
    gpointer data = nullptr;
    // The pointer column comes after both text halves, at 2 * m_columns.
    if (IterOf(row, &iter))
        gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, 2 * m_columns, &data, -1);
    return data;
}

int GTKListCtrl::GetRowCount() const
{
    return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(m_store), nullptr);
}

void GTKListCtrl::OnSelectionChanged(GtkTreeSelection* selection, gpointer self)
{
    GTKListCtrl* list = static_cast<GTKListCtrl*>(self);
    GtkTreeIter iter;
    if (list->m_changing || !gtk_tree_selection_get_selected(selection, nullptr, &iter))
        return;
    GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(list->m_store), &iter);
    // Paths in a flat list have one level, so the first index is the row number. The array belongs
    // to the path and has to be read before the path is freed.
    list->m_selected = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
}

// ---- CGTKRadioButtonGroup ----

CGTKRadioButtonGroup::CGTKRadioButtonGroup(ClickedProc callback)
    : m_group(nullptr), m_buttons(g_ptr_array_new()), m_count(0), m_selected(-1), m_callback(callback)
{
}

CGTKRadioButtonGroup::~CGTKRadioButtonGroup()
{
    // TRUE frees the array of pointers, not the buttons, which belong to their GTK containers.
    g_ptr_array_free(m_buttons, TRUE);
}

GtkWidget* CGTKRadioButtonGroup::AddButton(const char* label)
{
    GtkWidget* button = gtk_radio_button_new_with_label(m_group, ToDisplayText(label));
    // The button carries its own index, so one handler can serve the whole group.
    g_object_set_data(G_OBJECT(button), "index", GINT_TO_POINTER(m_count));
    g_signal_connect(button, "clicked", G_CALLBACK(OnRadioButtonClicked), this);
    // GTK puts a new button at the head of the group's list, so the head has to be fetched again
    // before the next button joins.
    m_group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(button));
    g_ptr_array_add(m_buttons, button);
    // GTK makes the first button of a group active by itself, without a click reaching our
    // handler, so the index is set to match.
    if (m_count == 0)
        m_selected = 0;
    ++m_count;
    return button;
}

GtkWidget* CGTKRadioButtonGroup::AddButtonToBox(GtkWidget* box, const char* label)
{
    GtkWidget* button = AddButton(label);
    gtk_box_pack_start(GTK_BOX(box), button, TRUE, TRUE, 0);
    return button;
}

GtkWidget* CGTKRadioButtonGroup::GetButton(int index) const
{
    if (index < 0 || index >= m_count)
        return nullptr;
    return GTK_WIDGET(g_ptr_array_index(m_buttons, index));
}

void CGTKRadioButtonGroup::Select(int index)
{
    GtkWidget* button = GetButton(index);
    if (!button)
        return;
    // When this changes the active button, GTK emits "clicked", so the callback also runs for a
    // choice made by code. Selecting the button that is already active emits nothing.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), TRUE);
    m_selected = index;
}

void CGTKRadioButtonGroup::OnRadioButtonClicked(GtkWidget* button, gpointer self)
{
    CGTKRadioButtonGroup* group = static_cast<CGTKRadioButtonGroup*>(self);
    // "clicked" also comes for the button that a new choice turns off.
    if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)))
        return;
    int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "index"));
    // Stored before the callback runs, so that GetSelected already gives the new index inside it.
    // A user's click on the active button comes through here too and calls the callback again with
    // the same index.
    group->m_selected = index;
    if (group->m_callback)
        group->m_callback(button, index);
}
