// The file and folder chooser: a tree of the file system's folders, read
// one level at a time when a folder is opened, with either a list of the
// selected folder's files (file mode), nothing more (folder mode), or an
// extension filter and a "look at subdirectories" switch (filter mode).
// The dialog checks the choice itself before it ends with CHOOSER_OK.
//
// A folder whose subfolders have not been read yet has one placeholder
// child, marked by the row flag CHOOSER_PLACEHOLDER (never by its text, so
// a real folder of any name cannot be taken for it). A level is read when
// GTK is about to open its row, however it is opened (the expander, '+',
// Shift+Right, '*'); a folder without subfolders does not open and loses
// its placeholder right after.
//
// Threads: GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include "foundation/KString.h"

#include "gui/Controls.h"

class GTKListCtrl;
class GTKTreeCtrl;

enum ChooserMode { CHOOSER_FILE = 0, CHOOSER_FOLDER = 1, CHOOSER_FOLDER_FILTER = 2 };

// RunDialog's result when OK passed the checks (Cancel is 0, a closed
// window -1).
enum : int { CHOOSER_OK = 100 };
// Row flag of the placeholder child.
enum : int { CHOOSER_PLACEHOLDER = 1 };

// Owned by the caller; result, filter and flag are meaningful after
// CHOOSER_OK only.
struct ChooserState {
    KString result;  // the chosen path (folders end with '/')
    KString filter;  // filter mode: initial and entered filter ("*" when left empty)
    int flag = 0;    // filter mode: look at subdirectories
    GtkWidget* parent = nullptr;
    GtkWidget* dialog = nullptr;
    GTKTreeCtrl* tree = nullptr;
    GTKListCtrl* list = nullptr;  // file mode only
    GtkWidget* filterEntry = nullptr;
    GtkWidget* checkButton = nullptr;
    // Placeholders of folders found empty, removed by an idle source.
    GSList* emptyRows = nullptr;  // of GtkTreeRowReference*
    guint pruneSource = 0;
};

// Builds and shows the chooser with "/" opened; run it with RunDialog.
GtkWidget* CreateChooserDialog(GtkWidget* parent, const char* title, ChooserMode mode, ChooserState& state);
// Destroys the dialog and the controls of the state.
void ReleaseChooser(ChooserState& state);
// "/" for the top node, "/usr/" for usr below it; empty when a node on the
// way has no text.
KString BuildTreePath(GTKTreeCtrl* tree, const GTKTreeNode& node);

// A button that opens the chooser for one file (forFolder 0) or one folder
// and writes the chosen path into entry.
GtkWidget* CreateBrowseButton(const char* label, GtkWidget* entry, int forFolder);
