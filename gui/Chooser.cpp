#include "gui/Chooser.h"

#include <sys/stat.h>

#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"
#include "foundation/KStringArray.h"
#include "gui/Controls.h"
#include "gui/GTKToolkit.h"

namespace {

const char kStateKey[] = "ChooserState";

void AddPlaceholder(GTKTreeCtrl* tree, const GTKTreeNode& node)
{
    tree->SetRowFlag(tree->InsertNode("", node), CHOOSER_PLACEHOLDER);
}

// The names (not paths) of a folder's entries of one kind, sorted by bytes.
KStringArray ListNames(const KString& folder, int kind)
{
    KStringArray names;
    FindFiles(folder, nullptr, &names, kind);
    names.SortCaseSensitive();
    return names;
}

// Placeholders of folders that turned out to have no subfolders: taken out
// once GTK has finished the expansion that found them (GTK may still hold
// an iter to such a row while it opens every row below another one).
gboolean RemoveEmptyPlaceholders(gpointer data)
{
    ChooserState* state = static_cast<ChooserState*>(data);
    state->pruneSource = 0;
    GSList* rows = state->emptyRows;
    state->emptyRows = nullptr;
    GtkTreeModel* model = GTK_TREE_MODEL(state->tree->GetStore());
    for (GSList* at = rows; at; at = at->next) {
        GtkTreeRowReference* row = static_cast<GtkTreeRowReference*>(at->data);
        GtkTreePath* path = gtk_tree_row_reference_get_path(row);
        GTKTreeNode node;
        if (path && gtk_tree_model_get_iter(model, &node.iter, path)) {
            node.valid = true;
            if (state->tree->GetRowFlag(node) == CHOOSER_PLACEHOLDER)
                state->tree->RemoveNode(node);
        }
        gtk_tree_path_free(path);
        gtk_tree_row_reference_free(row);
    }
    g_slist_free(rows);
    return FALSE;
}

void ForgetEmptyPlaceholders(ChooserState& state)
{
    if (state.pruneSource)
        g_source_remove(state.pruneSource);
    state.pruneSource = 0;
    g_slist_free_full(state.emptyRows, reinterpret_cast<GDestroyNotify>(gtk_tree_row_reference_free));
    state.emptyRows = nullptr;
}

// Reads the subfolders of node once, when it still has its placeholder; 0
// when the folder has none (or cannot be read) and must not open.
//
// GTK asks before it opens a row ("test-expand-row"), and when it opens a
// row with everything below it (Shift+Right, '*') it has already taken an
// iter to the row's first child before it asks, and walks on from that
// child afterwards. So the placeholder is never removed here: it becomes
// the first subfolder, and the others follow it. A folder without
// subfolders keeps it until the expansion is over.
int ReadFolderLevel(ChooserState* state, const GTKTreeNode& node)
{
    GTKTreeCtrl* tree = state->tree;
    GTKTreeNode first = tree->GetFirstChild(node);
    if (!first || tree->GetRowFlag(first) != CHOOSER_PLACEHOLDER)
        return 1;
    KString path = BuildTreePath(tree, node);
    KStringArray names;
    if (!path.IsEmpty())
        names = ListNames(path, FIND_FOLDERS);
    if (names.GetSize() == 0) {
        GtkTreePath* row = gtk_tree_model_get_path(GTK_TREE_MODEL(tree->GetStore()), &first.iter);
        state->emptyRows =
            g_slist_prepend(state->emptyRows, gtk_tree_row_reference_new(GTK_TREE_MODEL(tree->GetStore()), row));
        gtk_tree_path_free(row);
        if (!state->pruneSource)
            state->pruneSource = g_idle_add(RemoveEmptyPlaceholders, state);
        return 0;
    }
    tree->SetNodeText(first, names[0]);
    tree->SetRowFlag(first, 0);
    AddPlaceholder(tree, first);
    // Each right after the first, last to first: ascending order, and
    // every insertion is at the second place of the level.
    for (int i = names.GetSize() - 1; i >= 1; --i)
        AddPlaceholder(tree, tree->InsertNodeAfter(names[i], first));
    return 1;
}

gboolean OnFolderTreeTestExpand(GtkTreeView*, GtkTreeIter* iter, GtkTreePath*, gpointer data)
{
    ChooserState* state = static_cast<ChooserState*>(data);
    GTKTreeNode node;
    node.iter = *iter;
    node.valid = true;
    // TRUE keeps the row closed.
    return ReadFolderLevel(state, node) ? FALSE : TRUE;
}

void OnFolderTreeSelectRow(GtkTreeSelection*, gpointer data)
{
    ChooserState* state = static_cast<ChooserState*>(data);
    if (!state->list)
        return;
    state->list->Clear();
    KString path = BuildTreePath(state->tree, state->tree->GetSelectedNode());
    if (path.IsEmpty())
        return;
    KStringArray names = ListNames(path, FIND_FILES);
    // The list shows the files in descending order.
    for (int i = names.GetSize() - 1; i >= 0; --i)
        state->list->AddRow(names[i]);
}

KString CheckChoice(ChooserState* state)
{
    KString path = BuildTreePath(state->tree, state->tree->GetSelectedNode());
    if (path.IsEmpty())
        return "You have to choose a directory";
    if (path.GetLength() > 1)
        path.RemoveTrailingChar('/');
    struct stat info;
    KString error;
    if (lstat(path, &info) != 0 || !S_ISDIR(info.st_mode))
        return error.Format("You have to enter valid name of the directory: %s", path.GetText());
    path.AddTrailingSlash();
    if (state->list) {
        int row = state->list->GetSelectedRow();
        if (row < 0)
            return "You have to select a file";
        path += state->list->GetText(row, 0);
        if (lstat(path, &info) != 0)
            return error.Format("You have to enter valid name of the file: %s", path.GetText());
    }
    if (state->filterEntry) {
        KString typed(gtk_entry_get_text(GTK_ENTRY(state->filterEntry)));
        state->filter = typed.IsEmpty() ? KString("*") : typed;
    }
    if (state->checkButton)
        state->flag = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(state->checkButton)) ? 1 : 0;
    state->result = path;
    return KString();
}

void OnChooserOk(GtkWidget*, gpointer data)
{
    ChooserState* state = static_cast<ChooserState*>(data);
    KString error = CheckChoice(state);
    if (error.IsEmpty()) {
        EndDialogRun(state->dialog, CHOOSER_OK);
        return;
    }
    GtkWidget* box = CreateMessageBox(state->dialog, error, "info", "OK", nullptr);
    RunDialogAndHide(box);
    gtk_widget_destroy(box);
}

void BuildFilterPart(GtkWidget* content, ChooserState& state)
{
    GtkWidget* box = gtk_vbox_new(FALSE, 6);
    gtk_box_pack_start(GTK_BOX(content), box, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_hseparator_new(), FALSE, FALSE, 0);
    GtkWidget* label =
        CreateLabel("\n\nUse files only with following extensions (separated by ';'):", GTK_JUSTIFY_LEFT);
    gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    state.filterEntry = CreateEntry(nullptr, nullptr, state.filter);
    gtk_box_pack_start(GTK_BOX(box), state.filterEntry, FALSE, FALSE, 0);
    state.checkButton = CreateCheckButton(nullptr, "Look at subdirectories", nullptr, state.flag);
    gtk_box_pack_start(GTK_BOX(box), state.checkButton, FALSE, FALSE, 0);
}

void OnBrowse(GtkWidget* entry, int forFolder)
{
    ChooserState state;
    CreateChooserDialog(g_TopWindow, forFolder ? "Browse for a folder" : "Browse for a file",
                        forFolder ? CHOOSER_FOLDER : CHOOSER_FILE, state);
    if (RunDialog(state.dialog) == CHOOSER_OK)
        gtk_entry_set_text(GTK_ENTRY(entry), ToDisplayText(state.result));
    ReleaseChooser(state);
}

void OnBrowseForFile(GtkWidget*, gpointer entry)
{
    OnBrowse(GTK_WIDGET(entry), 0);
}

void OnBrowseForFolder(GtkWidget*, gpointer entry)
{
    OnBrowse(GTK_WIDGET(entry), 1);
}

}  // namespace

KString BuildTreePath(GTKTreeCtrl* tree, const GTKTreeNode& node)
{
    if (!node)
        return KString();
    KString path;
    for (GTKTreeNode at = node; at; at = tree->GetParent(at)) {
        KString name = tree->GetNodeText(at);
        if (name.IsEmpty())
            return KString();
        path = name + "/" + path;
    }
    return path.Mid(1);
}

GtkWidget* CreateChooserDialog(GtkWidget* parent, const char* title, ChooserMode mode, ChooserState& state)
{
    state.parent = parent;
    state.dialog = CreateDialog(parent, title, "Cancel", nullptr);
    state.tree = nullptr;
    state.list = nullptr;
    state.filterEntry = nullptr;
    state.checkButton = nullptr;
    state.emptyRows = nullptr;
    state.pruneSource = 0;
    g_object_set_data(G_OBJECT(state.dialog), kStateKey, &state);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(state.dialog));
    GtkWidget* row = gtk_hbox_new(FALSE, 2);
    gtk_box_pack_start(GTK_BOX(content), row, TRUE, TRUE, 0);
    state.tree = new GTKTreeCtrl(row, mode == CHOOSER_FILE ? 200 : 400, 250);
    if (mode == CHOOSER_FILE) {
        state.list = new GTKListCtrl(row, 200, 250, 1);
        state.list->SetColumn(0, "Name", 200);
    }
    if (mode == CHOOSER_FOLDER_FILTER)
        BuildFilterPart(content, state);

    GtkWidget* ok = gtk_button_new_with_label("OK");
    GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(state.dialog));
    gtk_box_pack_start(GTK_BOX(area), ok, TRUE, TRUE, 0);
    gtk_box_reorder_child(GTK_BOX(area), ok, 0);
    g_signal_connect(ok, "clicked", G_CALLBACK(OnChooserOk), &state);
    // Return presses OK: in the filter field (the dialog's default), and on
    // a row of the list that holds the answer (the files, else the folders).
    SetDialogDefaultWidget(state.dialog, ok);
    GtkWidget* answers = state.list ? state.list->GetList() : state.tree->GetTree();
    g_signal_connect_swapped(answers, "row-activated", G_CALLBACK(gtk_button_clicked), ok);

    GtkWidget* view = state.tree->GetTree();
    g_signal_connect(view, "test-expand-row", G_CALLBACK(OnFolderTreeTestExpand), &state);
    g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)), "changed", G_CALLBACK(OnFolderTreeSelectRow),
                     &state);
    GTKTreeNode top = state.tree->InsertNode("/", GTKTreeNode());
    AddPlaceholder(state.tree, top);
    state.tree->Expand(top);
    gtk_widget_show_all(state.dialog);
    return state.dialog;
}

void ReleaseChooser(ChooserState& state)
{
    ForgetEmptyPlaceholders(state);
    if (state.dialog) {
        HideDialog(state.dialog);
        gtk_widget_destroy(state.dialog);
    }
    state.dialog = nullptr;
    delete state.tree;
    delete state.list;
    state.tree = nullptr;
    state.list = nullptr;
    state.filterEntry = nullptr;
    state.checkButton = nullptr;
}

GtkWidget* CreateBrowseButton(const char* label, GtkWidget* entry, int forFolder)
{
    GtkWidget* button = gtk_button_new_with_label(ToDisplayText(label));
    g_signal_connect(button, "clicked", forFolder ? G_CALLBACK(OnBrowseForFolder) : G_CALLBACK(OnBrowseForFile),
                     entry);
    return button;
}
