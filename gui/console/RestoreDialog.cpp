/*
 * Runs one modal dialog in which a user picks files from a backup, a target folder, a key and a
 * point in time. The catalog tree is copied into a tree control whose rows point back to the
 * catalog items, and the two list buttons carry those same pointers into the restore list. A loop
 * runs the dialog again after a search or a refused OK, and leaves it on an accepted OK or a
 * cancel. Outputs are written just once, when OK has passed its checks. The catalog tree must
 * outlive the dialog, since rows hold its pointers and not copies.
 */
#include "gui/console/RestoreDialog.h"

#include <vector>

#include "backupset/Config.h"
#include "backupset/RunJournal.h"
#include "backupset/RunNameTime.h"
#include "console/Console.h"
#include "console/ProgramGlobals.h"
#include "engine/BackedFilesTree.h"
#include "engine/CatalogReader.h"
#include "engine/FileSelection.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/MemoryBlock.h"
#include "foundation/TextIds.h"
#include "gui/Chooser.h"
#include "gui/Controls.h"
#include "gui/GTKToolkit.h"
#include "gui/MainWindow.h"

KString g_LastRestoreSearch;

namespace {

// The values are the positions of the button labels passed to CreateDialog in BuildDialog, so both
// must change together.
enum { RESTORE_FIND = 0, RESTORE_OK = 1, RESTORE_CANCEL = 2 };
const int kRestoreCancelled = 9;

KString Message(int id)
{
    return g_LangManager ? g_LangManager->GetMessage(id) : KString();
}

void ShowErrorText(const KString& text)
{
    g_Console->ShowError("%s", text.GetText());
}

// The widgets of one run of the dialog.
struct RestoreWidgets {
    GtkWidget* dialog = nullptr;
    GTKTreeCtrl* tree = nullptr;
    GTKListCtrl* list = nullptr;
    GtkWidget* target = nullptr;
    GtkWidget* keyCombo = nullptr;
    GtkWidget* password = nullptr;
    CDirInfo* set = nullptr;     // whose points in time are offered
    CBackedFilesTree* backedTree = nullptr;   // the files offered, from the set's catalogs
};

CBackedFileTreeItem* ItemOf(GTKTreeCtrl* tree, const GTKTreeNode& node)
{
    // Row data is an untyped pointer; the cast is right because AddRestoreTreeChildren stores
    // nothing but CBackedFileTreeItem pointers in this tree.
    return static_cast<CBackedFileTreeItem*>(tree->GetRowData(node));
}

// Every child of item below node, in sibling order (new children go first,
// so they are inserted last to first), to every depth.
void AddRestoreTreeChildren(GTKTreeCtrl* tree, CBackedFileTreeItem* item, const GTKTreeNode& node)
{
    // The siblings are collected first because the list is linked forward through nextSibling,
    // while nested levels have to be walked backwards.
    std::vector<CBackedFileTreeItem*> children;
    for (CBackedFileTreeItem* child = item->firstChild; child; child = child->nextSibling)
        children.push_back(child);
    auto add = [tree](CBackedFileTreeItem* child, const GTKTreeNode& parent) {
        GTKTreeNode added = tree->InsertNode(child->name ? child->name : "", parent);
        // The row gets its item before the recursion goes on to the item's own children, which use
        // the new row as their parent.
        tree->SetRowData(added, child);
        AddRestoreTreeChildren(tree, child, added);
    };
    // An empty node stands for the top level, which is filled in forward order. Below it the order
    // is reversed: for children a, b, c the calls insert c, then b, then a, and the rows read a,
    // b, c.
    if (!node) {
        for (CBackedFileTreeItem* child : children)
            add(child, node);
    } else {
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            add(*it, node);
    }
}

bool IsAncestor(const CBackedFileTreeItem* ancestor, const CBackedFileTreeItem* item)
{
    // The walk starts at the parent, so an item does not count as its own ancestor;
    // AddToRestoreList tests for equality separately. A null item gives false.
    for (const CBackedFileTreeItem* at = item ? item->parent : nullptr; at; at = at->parent)
        if (at == ancestor)
            return true;
    return false;
}

// The path as a user reads it: a folder ends in '/', a file does not.
KString DisplayPath(const CBackedFileTreeItem* item)
{
    KString path = GetTreeItemPath(item);
    // The length test keeps a bare "/" from becoming an empty text. For a file, "/etc/hosts/"
    // turns into "/etc/hosts".
    if (!item->isFolder && path.GetLength() > 1 && path[path.GetLength() - 1] == '/')
        path = path.Left(path.GetLength() - 1);
    return path;
}

// Adds the selected tree entry while keeping the rule that no listed entry lies below another. An
// entry already covered by the list is refused; an entry that covers listed ones replaces them.
// With /a/b and /a/c listed, adding /a removes both rows and leaves just /a.
void AddToRestoreList(GtkWidget* button, gpointer)
{
    GTKTreeCtrl* tree = static_cast<GTKTreeCtrl*>(g_object_get_data(G_OBJECT(button), "tree"));
    GTKListCtrl* list = static_cast<GTKListCtrl*>(g_object_get_data(G_OBJECT(button), "list"));
    GTKTreeNode node = tree->GetSelectedNode();
    CBackedFileTreeItem* item = node ? ItemOf(tree, node) : nullptr;
    if (!item)
        return;
    KString path = DisplayPath(item);
    // The row number advances only when nothing was removed, because the next row moves into the
    // place of a removed one. A refusal cannot follow a removal: if the new item had both a listed
    // ancestor and a listed descendant, those two would already break the rule.
    for (int row = 0; row < list->GetRowCount();) {
        CBackedFileTreeItem* listed = static_cast<CBackedFileTreeItem*>(list->GetRowData(row));
        KString text;
        if (listed == item) {
            ShowErrorText(text.Format("%s already exists at the restore list!", path.GetText()));
            return;
        }
        if (IsAncestor(listed, item)) {
            ShowErrorText(text.Format("Parent directory of '%s' already exists at the restore list. You do not need "
                                      "to add the child directory!",
                                      path.GetText()));
            return;
        }
        if (IsAncestor(item, listed))
            list->RemoveRow(row);
        else
            ++row;
    }
    int row = list->AddRow(path);
    // AcceptChoice reads the item from the row data, not from the shown path, so a row without it
    // would put a null pointer into the result.
    list->SetRowData(row, item);
    list->SelectRow(row);
}

void RemoveFromRestoreList(GtkWidget* button, gpointer)
{
    GTKListCtrl* list = static_cast<GTKListCtrl*>(g_object_get_data(G_OBJECT(button), "list"));
    int row = list->GetSelectedRow();
    // A negative row means that nothing is selected, and the click then does nothing.
    if (row >= 0)
        list->RemoveRow(row);
}

GtkWidget* CreateRestoreListButton(const char* label, GCallback handler, GTKTreeCtrl* tree, GTKListCtrl* list)
{
    GtkWidget* button = gtk_button_new_with_label(label);
    g_signal_connect(button, "clicked", handler, nullptr);
    // The handlers get no user data and find both controls through these keys. The button does not
    // own them; RunGtkRestoreDialog deletes them.
    g_object_set_data(G_OBJECT(button), "tree", tree);
    g_object_set_data(G_OBJECT(button), "list", list);
    return button;
}

GtkWidget* LabelledRow(GtkWidget* content, const char* label, GtkWidget* field)
{
    GtkWidget* row = gtk_hbox_new(FALSE, 2);
    gtk_box_pack_start(GTK_BOX(row), CreateLabel(label, GTK_JUSTIFY_LEFT), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), field, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
    return row;
}

void BuildDialog(RestoreWidgets& w, CDirInfo* set, CBackedFilesTree* tree, const KStringArray& keys)
{
    // Find, OK and Cancel become buttons 0, 1 and 2, so the default button set next is OK.
    w.dialog = CreateDialog(g_MainWindow, "Restore options", "Find...", "OK", "Cancel", nullptr);
    SetDialogDefaultButton(w.dialog, 1);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(w.dialog));
    gtk_box_pack_start(GTK_BOX(content), CreateLabel("Select files to restore", GTK_JUSTIFY_LEFT), FALSE, FALSE, 0);
    GtkWidget* row = gtk_hbox_new(FALSE, 2);
    gtk_box_pack_start(GTK_BOX(content), row, TRUE, TRUE, 0);
    w.tree = new GTKTreeCtrl(row, 300, 250);
    w.list = new GTKListCtrl(row, 300, 250, 1);
    w.list->SetColumn(0, "Selected files to restore", 300);
    w.list->SetColumnExpanding(0);
    // A large catalog is built on the detached model and shown once.
    w.tree->Detach();
    if (tree)
        AddRestoreTreeChildren(w.tree, tree->GetRoot(), GTKTreeNode());
    w.tree->Attach();

    GtkWidget* buttons = gtk_hbox_new(FALSE, 10);
    gtk_box_pack_start(GTK_BOX(buttons),
                       CreateRestoreListButton("Add to list", G_CALLBACK(AddToRestoreList), w.tree, w.list), TRUE,
                       TRUE, 0);
    gtk_box_pack_start(GTK_BOX(buttons),
                       CreateRestoreListButton("Delete from list", G_CALLBACK(RemoveFromRestoreList), w.tree, w.list),
                       TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), buttons, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), gtk_hseparator_new(), FALSE, FALSE, 0);

    w.target = CreateEntry(nullptr, nullptr, GetBackedFilesRootPath(set));
    GtkWidget* targetRow = LabelledRow(content, "Restore selected files to:", w.target);
    gtk_box_pack_start(GTK_BOX(targetRow), CreateBrowseButton("...", w.target, 1), FALSE, FALSE, 0);

    // Without any configured key the combo and password fields stay null, which AcceptChoice takes
    // as the sign to leave keyAndPass alone.
    if (keys.GetSize() > 0) {
        gtk_box_pack_start(GTK_BOX(content), gtk_hseparator_new(), FALSE, FALSE, 0);
        w.keyCombo = CreateCombo(nullptr, &keys, keys[0], nullptr);
        LabelledRow(content, "Key Name:", w.keyCombo);
        w.password = CreateEntry(nullptr, nullptr, "");
        LabelledRow(content, "Key Password:", w.password);
    }
}

void FindInTree(RestoreWidgets& w)
{
    // A search needs a selected row, so the user is asked to pick one before any text is
    // requested.
    if (!w.tree->GetSelectedNode()) {
        ShowErrorText(Message(TXT_GUI_RESTORE_SELECT_FIRST));
        return;
    }
    // The previous text is offered as the default and then replaced by the answer, even an empty
    // one. After an empty answer the next search therefore starts with a blank field.
    g_LastRestoreSearch = g_Console->InputString("Enter text to search", g_LastRestoreSearch);
    if (g_LastRestoreSearch.IsEmpty())
        return;
    GTKTreeNode found = w.tree->FindNext(g_LastRestoreSearch);
    if (found)
        w.tree->SelectNode(found);
    else
        ShowErrorText(Message(TXT_GUI_RESTORE_NOT_FOUND));
}

// The checks and outputs of OK; false keeps the dialog running.
bool AcceptChoice(RestoreWidgets& w, const int64_t* times, int count, KString* keyAndPass,
                  CDynamicMemoryBlock& folders, KString& target, int64_t& restoreTime)
{
    // Both refusals come before the first output is written. A refused OK thus leaves the caller's
    // values untouched, and a later accepted OK does not append the selection twice.
    KString folder(gtk_entry_get_text(GTK_ENTRY(w.target)));
    if (folder.IsEmpty()) {
        ShowErrorText(Message(TXT_GUI_RESTORE_NO_TARGET));
        return false;
    }
    if (w.list->GetRowCount() == 0) {
        ShowErrorText(Message(TXT_GUI_RESTORE_NOTHING_CHOSEN));
        return false;
    }
    target = folder;
    for (int row = 0; row < w.list->GetRowCount(); ++row) {
        CBackedFileTreeItem* item = static_cast<CBackedFileTreeItem*>(w.list->GetRowData(row));
        // Appends the bytes of the pointer itself, so the block becomes a plain array of item
        // pointers. Three rows on a 64-bit system add 24 bytes. The items still belong to the
        // catalog tree.
        folders.Append(&item, sizeof(item));
    }
    if (w.keyCombo && keyAndPass) {
        // The caller must pass an array of at least two strings: the key name goes first, the
        // password second.
        keyAndPass[0] = gtk_entry_get_text(GTK_ENTRY(GetComboEntry(w.keyCombo)));
        keyAndPass[1] = gtk_entry_get_text(GTK_ENTRY(w.password));
    }
    int chosen = -1;
    if (count > 1) {
        // Newest first: the choice that starts selected is the last run,
        // the point in time most restores want.
        KStringArray texts;
        int columns = 3;
        KStringArray identities;
        // The marks are indexed like times, so the loop below reads both with the same i although
        // it runs backwards.
        GetPointInTimeIdentityMarks(w.backedTree ? &w.backedTree->GetList() : nullptr, times, count, identities);
        for (int i = count - 1; i >= 0; --i) {
            // The point as its run's name spells it, in any time zone.
            KString text = FormatNameTimeText(times[i]);
            const CBackedFilesList* backed = w.backedTree ? &w.backedTree->GetList() : nullptr;
            if (w.set && IsPointInTimeUnfinished(*w.set, backed, times[i])) {
                text += kUnfinishedRunMark;
                // A mark makes the text longer, so a single marked point switches the whole list
                // from three columns to one.
                columns = 1;
            }
            // Runs of several sets of this name: each point says whose it is.
            if (!identities[i].IsEmpty()) {
                text += identities[i];
                columns = 1;
            }
            texts.Add(text);
        }
        int shown = g_Console->ChooseFromList("Restore files as they were on:", &texts, columns);
        // Turns the position in the reversed list back into an index of times. With count 5, the
        // first line (0) gives times[4] and the last (4) gives times[0]. A number outside the list
        // becomes -1.
        chosen = shown >= 0 && shown < count ? count - 1 - shown : -1;
    }
    // With a single point no list is shown and chosen is still -1, so GetNewestRestoreTime
    // supplies the time; the same happens when the list returns no valid line.
    restoreTime = (chosen >= 0 && chosen < count) ? times[chosen] : GetNewestRestoreTime(times, count);
    return true;
}

}  // namespace

int RunGtkRestoreDialog(CDirInfo* set, CBackedFilesTree* tree, const int64_t* times, int count, KString* keyAndPass,
                        CDynamicMemoryBlock& folders, KString& target, int64_t& restoreTime)
{
    KStringArray keys;
    GetEncryptionKeyList(keys);
    RestoreWidgets w;
    w.set = set;
    w.backedTree = tree;
    // The wait display covers the building of the tree, which can take long for a large catalog,
    // and has to end before the dialog starts to take input.
    g_Console->BeginWait();
    BuildDialog(w, set, tree, keys);
    g_Console->EndWait();

    // Preset to the cancel answer, so a pressed value other than Find or OK leaves the loop with
    // 9.
    int result = kRestoreCancelled;
    for (;;) {
        int pressed = RunDialog(w.dialog);
        if (pressed == RESTORE_FIND) {
            FindInTree(w);
            // The widgets live on between runs, so the restore list, the target and the key
            // entries are kept after a search or a refused OK.
            continue;
        }
        if (pressed == RESTORE_OK) {
            if (!AcceptChoice(w, times, count, keyAndPass, folders, target, restoreTime))
                continue;
            result = 0;
        }
        break;
    }
    // The window is hidden before its controls are deleted, because the list buttons still hold
    // raw pointers to them.
    HideDialog(w.dialog);
    delete w.tree;
    delete w.list;
    gtk_widget_destroy(w.dialog);
    return result;
}
