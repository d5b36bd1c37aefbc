// The list, tree and radio-group controls of the graphical program's windows.
//
// GTKTreeCtrl is a one-column tree and GTKListCtrl a multi-column list, both
// GtkTreeViews in a scrolled window. Each remembers the user's last selection
// itself (callers ask the wrapper, not GTK), and keeps the order rules its
// callers build on:
//  - InsertNode puts a new child before the existing children of its parent
//    (callers insert last to first), and a new top-level node after the
//    earlier ones;
//  - AddRow appends;
//  - FindNext searches depth first from the remembered node on, without
//    wrapping around.
// Every node and row holds one pointer and one int of the caller's, never
// freed here; texts are shown as valid UTF-8 while the caller's bytes are
// kept apart for building paths (GetNodeText returns them unchanged).
//
// CGTKRadioButtonGroup is a group of radio buttons with the index of the
// active one and an optional callback.
//
// Threads: GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include "foundation/KString.h"

// A node of a GTKTreeCtrl: valid until the node is removed. A default one
// is "no node".
struct GTKTreeNode {
    GtkTreeIter iter;
    bool valid = false;
    explicit operator bool() const { return valid; }
    bool operator==(const GTKTreeNode& other) const
    {
        return valid == other.valid && (!valid || iter.user_data == other.iter.user_data);
    }
};

class GTKTreeCtrl {
public:
    // A tree in a scrolled window packed at the start of box (width or
    // height -1: natural size).
    GTKTreeCtrl(GtkWidget* box, int width, int height);
    virtual ~GTKTreeCtrl() {}
    GTKTreeCtrl(const GTKTreeCtrl&) = delete;
    GTKTreeCtrl& operator=(const GTKTreeCtrl&) = delete;

    GTKTreeNode InsertNode(const char* text, const GTKTreeNode& parent);
    // A new node right after sibling, under sibling's parent; none when
    // sibling is none.
    GTKTreeNode InsertNodeAfter(const char* text, const GTKTreeNode& sibling);
    void RemoveNode(const GTKTreeNode& node);
    void Clear();
    void SetRowData(const GTKTreeNode& node, void* data);
    void* GetRowData(const GTKTreeNode& node) const;
    void SetRowFlag(const GTKTreeNode& node, int flag);
    int GetRowFlag(const GTKTreeNode& node) const;
    void SetNodeText(const GTKTreeNode& node, const char* text);
    // The caller's bytes as given; "" for a node without text.
    KString GetNodeText(const GTKTreeNode& node) const;
    GTKTreeNode GetParent(const GTKTreeNode& node) const;
    GTKTreeNode GetNextSibling(const GTKTreeNode& node) const;
    GTKTreeNode GetFirstChild(const GTKTreeNode& node) const;
    GTKTreeNode GetFirstTopNode() const;
    int GetChildCount(const GTKTreeNode& node) const;

    // The node the user (or SelectNode) selected last; none before that.
    GTKTreeNode GetSelectedNode() const;
    // Opens every ancestor, selects the node (it becomes the remembered one)
    // and scrolls it to the top of the view. 1.
    int SelectNode(const GTKTreeNode& node);
    void Expand(const GTKTreeNode& node);
    bool IsExpanded(const GTKTreeNode& node) const;
    // The first node after the remembered one, depth first, whose text
    // contains text (case-sensitive); none at the end of the tree, for an
    // empty text or without a remembered node.
    GTKTreeNode FindNext(const char* text) const;

    // Bulk insertion: Detach hands the model out of the view (nothing is
    // drawn or measured per row), Attach puts it back. Nodes stay valid.
    void Detach();
    void Attach();
    void Freeze() {}
    void Thaw() {}

    GtkWidget* GetTree() const { return m_tree; }
    GtkWidget* GetScrolledWindow() const { return m_scrolled; }
    GtkTreeStore* GetStore() const { return m_store; }

private:
    GTKTreeNode Node(const GtkTreeIter& iter) const;
    GtkTreePath* PathOf(const GTKTreeNode& node) const;
    // Next node in depth-first order after node, not going below node's
    // subtree when skipChildren.
    GTKTreeNode NextInOrder(const GTKTreeNode& node, bool skipChildren) const;
    static void OnSelectionChanged(GtkTreeSelection* selection, gpointer self);

    GtkWidget* m_scrolled;
    GtkWidget* m_tree;
    GtkTreeStore* m_store;
    GTKTreeNode m_selected;
    int m_detached;
};

class GTKListCtrl {
public:
    GTKListCtrl(GtkWidget* box, int width, int height, int columns);
    virtual ~GTKListCtrl() {}
    GTKListCtrl(const GTKListCtrl&) = delete;
    GTKListCtrl& operator=(const GTKListCtrl&) = delete;

    void SetColumn(int index, const char* title, int width);
    // The column takes the width the list gains with its window, and a text
    // too long for it loses its middle ("/home/.../report.txt"), so that
    // both ends of a path stay readable.
    void SetColumnExpanding(int index);
    // Appends a row (other cells empty); its index.
    int AddRow(const char* text);
    void Clear();
    // Removes the row; the remembered row follows its own row (it becomes
    // -1 when that row is removed, one less when an earlier row is).
    void RemoveRow(int row);
    // Selects the row, remembers it and scrolls it into view.
    void SelectRow(int row);
    void SetText(int row, int column, const char* text);
    KString GetText(int row, int column) const;
    void SetRowData(int row, void* data);
    void* GetRowData(int row) const;
    int GetSelectedRow() const { return m_selected; }
    int GetRowCount() const;

    GtkWidget* GetList() const { return m_list; }
    GtkWidget* GetScrolledWindow() const { return m_scrolled; }

private:
    bool IterOf(int row, GtkTreeIter* iter) const;
    static void OnSelectionChanged(GtkTreeSelection* selection, gpointer self);

    GtkWidget* m_scrolled;
    GtkWidget* m_list;
    GtkListStore* m_store;
    int m_columns;
    int m_selected;
    int m_changing;  // > 0 while rows are removed: selection changes are ours
};

class CGTKRadioButtonGroup {
public:
    typedef void (*ClickedProc)(GtkWidget* button, int index);

    explicit CGTKRadioButtonGroup(ClickedProc callback = nullptr);
    virtual ~CGTKRadioButtonGroup();
    CGTKRadioButtonGroup(const CGTKRadioButtonGroup&) = delete;
    CGTKRadioButtonGroup& operator=(const CGTKRadioButtonGroup&) = delete;

    // A new button of the group; the first one makes the selected index 0.
    GtkWidget* AddButton(const char* label);
    GtkWidget* AddButtonToBox(GtkWidget* box, const char* label);
    // Activates the button at index (ignored outside the group).
    void Select(int index);
    int GetSelected() const { return m_selected; }
    int GetCount() const { return m_count; }
    GtkWidget* GetButton(int index) const;

private:
    static void OnRadioButtonClicked(GtkWidget* button, gpointer self);

    GSList* m_group;
    GPtrArray* m_buttons;
    int m_count;
    int m_selected;
    ClickedProc m_callback;
};
