// The backup-set editor behind "-e", driven by the robot: a set made in it
// (files and masks from the chooser, a storage, options, a schedule and a
// command) is read by the built backup-console and scheduled in a
// throwaway user's crontab; a hand-written set keeps the meaning of every
// line through a save without a change and changes only what was edited;
// the storage choice follows the stored type by name, units come from the
// emulated bus, and an unreadable set shows nothing of the previous one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "console/CommandLine.h"
#include "console/Cron.h"
#include "console/ProgramGlobals.h"
#include "console/ProgrammManager.h"
#include "foundation/DataFile.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "gui/Chooser.h"
#include "gui/Controls.h"
#include "gui/MainWindow.h"
#include "gui/SetEditor.h"
#include "gui/SettingsDialog.h"
#include "support/GuiRobot.h"
#include "support/GuiTestEnv.h"

namespace {

using guitest::CGuiRobot;
using testenv::Quote;

// Rows of the storage page's table that hold the entries (column 2) and
// the storage buttons (column 0), in the order of the storage types.
enum { R_ZIP = 1, R_REMOVABLE = 4, R_FTP_ADDRESS = 8, R_FTP_PORT = 9, R_FTP_PASSWORD = 11, R_COPY = 13 };
// Table row of each storage button, by type index. ActiveStorage turns rows into indexes with it:
// row 7 is index 3, which FTP_COPY selects, and row 15 is index 5, the tape.
const int kStorageRows[] = {0, 3, 6, 7, 12, 15};

// Fixture for running the editor on set files in DataDir() with an emulated bus and, on request, a
// throwaway user's crontab. Edit and EditDirect open the editor, the static helpers work on its
// widgets from within robot actions, and Keys, Crontab and RunConsole look at what was left
// behind.
class SetEditorTest : public guitest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        testenv::Run("mkdir -p " + Quote(DataDir()) + " " + Quote(ScratchPath("bus")));
        // An empty list means no devices. A test that needs a tape unit or a recorder writes its
        // own list before it opens the dialog.
        testenv::WriteFile(ScratchPath("bus") + "/units", "");
        setenv("BACKUP_SCSI_EMULATION", ScratchPath("bus").c_str(), 1);
        InstallEditorHook();
    }
    void TearDown() override
    {
        // Done first, so that the crontab functions no longer point at the user who is removed
        // below.
        SetCrontabTarget(nullptr, nullptr);
        // Only a test that called UseSandboxCrontab has a user to remove.
        if (!m_user.empty()) {
            // crontab -u works only for an existing user, so the crontab has to go before the
            // account does.
            testenv::Run("crontab -u " + m_user + " -r >/dev/null 2>&1");
            // userdel fails while another process holds the lock on the account files, so it is
            // tried up to 50 times with pauses of 0.1 seconds, about 5 seconds in all.
            for (int i = 0; i < 50 && testenv::Run("userdel " + m_user + " >/dev/null 2>&1") != 0; ++i)
                usleep(100000);
        }
        // The hook and the environment variable belong to the whole process and would otherwise
        // carry over into the next test.
        g_EditBackupSetHook = nullptr;
        unsetenv("BACKUP_SCSI_EMULATION");
        GuiTest::TearDown();
    }
    // The crontab functions work on a throwaway user's crontab from here on.
    void UseSandboxCrontab(const std::string& text = "")
    {
        ASSERT_EQ(0u, geteuid()) << "another user's crontab needs root";
        // The process id keeps test processes that run at the same time on one machine from
        // sharing a user.
        m_user = "bked" + std::to_string(getpid());
        // Removes a user left by an earlier process with the same id. It normally fails because
        // there is none, so its result is not looked at.
        testenv::Run("userdel " + m_user + " >/dev/null 2>&1");
        int rc = -1;
        // rc starts at -1 so that the first try takes place; the loop ends with the first success
        // or after 50 tries, as for userdel in TearDown.
        for (int i = 0; i < 50 && rc != 0; ++i)
            if ((rc = testenv::Run("useradd -M -N -s /usr/sbin/nologin " + m_user + " 2>&1")) != 0)
                usleep(100000);
        ASSERT_EQ(0, rc);
        SetCrontabTarget(nullptr, m_user.c_str());
        // With an empty text nothing is installed. The user then has no crontab at all, which is
        // not the same as an empty one; SaveWithoutAScheduleMakesNoCrontab depends on that.
        if (!text.empty()) {
            testenv::WriteFile(ScratchPath("crontab.in"), text);
            ASSERT_EQ(0, testenv::Run("crontab -u " + m_user + " " + Quote(ScratchPath("crontab.in")) + " 2>&1"));
        }
    }
    // Error output is dropped, so a user without a crontab and one with an empty crontab both give
    // an empty string.
    std::string Crontab()
    {
        std::string out;
        testenv::Run("crontab -u " + m_user + " -l 2>/dev/null", &out);
        return out;
    }
    std::string SetPath(const std::string& name) { return DataDir() + "/" + name + ".bs"; }
    // "-e" on the set file, as the main window runs it.
    void Edit(const std::string& path)
    {
        CFileProgrammManager manager;
        ExecuteSwitch(manager, "-e", path.c_str());
    }
    // The editor straight on the set file, without the set reader's check
    // (and its message) in front.
    void EditDirect(const std::string& path)
    {
        // The derived struct does no more than preset m_SetFile. A test can therefore open a path
        // that is not a readable set, such as a folder.
        struct CManager : CFileProgrammManager {
            explicit CManager(const std::string& file) { m_SetFile = file.c_str(); }
        } manager(path);
        EditBackupSetInGui(manager);
    }
    // Runs the built console in the scratch folder and collects normal and error output together.
    // Input comes from /dev/null, so a prompt meets the end of input, and timeout ends a run after
    // 60 seconds, with a kill 5 seconds later. args goes to the shell as it is: callers quote
    // their paths.
    int RunConsole(const std::string& args, std::string* out)
    {
        return testenv::Run("cd " + Quote(Scratch()) + " && LSAN_OPTIONS=" + Quote(guitest::ChildLsanOptions()) +
                                " timeout -k 5 60 " + Quote(testenv::BinDir() + "/backup-console") + " " + args +
                                " </dev/null 2>&1",
                            out);
    }
    // emplace does not overwrite, so of two lines with the same key the earlier one is returned:
    // MY_OWN_KEY=mine, not "second of mine". Checks on repeated keys have to read the text of the
    // file.
    static std::map<std::string, std::string> Keys(const std::string& path)
    {
        CDataFile file;
        EXPECT_EQ(1, file.Load(path.c_str())) << path;
        std::map<std::string, std::string> keys;
        for (int i = 0; i < file.GetCount(); ++i)
            keys.emplace(std::string(file.GetKeyAt(i)), std::string(file.GetValueAt(i)));  // the first one counts
        return keys;
    }
    static GtkWidget* Notebook(GtkWidget* w) { return guitest::FindWidgets(w, GTK_TYPE_NOTEBOOK).at(0); }
    // The pages by number: 0 files, 1 storage, 2 options, 3 schedule, 4 commands.
    static void ShowPage(GtkWidget* w, int page)
    {
        gtk_notebook_set_current_page(GTK_NOTEBOOK(Notebook(w)), page);
    }
    // Clicks the index-th button labelled label.
    static bool PressNth(GtkWidget* w, const std::string& label, int index)
    {
        for (GtkWidget* button : guitest::FindWidgets(w, GTK_TYPE_BUTTON)) {
            const char* text = gtk_button_get_label(GTK_BUTTON(button));
            // The index counts from 0 and goes down only on a matching label, because && stops
            // before it otherwise. For "Add Folder..." index 0 is the button of the included files
            // and 1 that of the excluded ones. A button without a text label gives null here.
            if (text && label == text && index-- == 0) {
                gtk_button_clicked(GTK_BUTTON(button));
                return true;
            }
        }
        return false;
    }
    static GtkWidget* Page(GtkWidget* w, int page)
    {
        return gtk_notebook_get_nth_page(GTK_NOTEBOOK(Notebook(w)), page);
    }
    // The child at column and row of the page's table.
    static GtkWidget* Cell(GtkWidget* w, int page, int column, int row)
    {
        // A page can hold several tables; the first one with a child at that position wins.
        for (GtkWidget* table : guitest::FindWidgets(Page(w, page), GTK_TYPE_TABLE)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(table));
            GtkWidget* found = nullptr;
            for (GList* c = children; c; c = c->next) {
                guint left = 0, top = 0;
                gtk_container_child_get(GTK_CONTAINER(table), GTK_WIDGET(c->data), "left-attach", &left, "top-attach",
                                        &top, nullptr);
                // Only the left and top edges are compared, so a widget that spans several columns
                // is found at its leftmost one.
                if ((int)left == column && (int)top == row)
                    found = GTK_WIDGET(c->data);
            }
            // Frees the list alone; the widgets in it still belong to the table.
            g_list_free(children);
            if (found)
                return found;
        }
        return nullptr;
    }
    static bool SetStorageEntry(GtkWidget* w, int row, const std::string& text)
    {
        GtkWidget* entry = Cell(w, 1, 2, row);
        // A row without a text entry makes the call return false instead of casting some other
        // widget.
        if (!entry || !GTK_IS_ENTRY(entry))
            return false;
        gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
        return true;
    }
    static std::string StorageEntryText(GtkWidget* w, int row)
    {
        GtkWidget* entry = Cell(w, 1, 2, row);
        return entry && GTK_IS_ENTRY(entry) ? gtk_entry_get_text(GTK_ENTRY(entry)) : "<none>";
    }
    // Fills the five fields in crontab order: minute, hour, day of month, month, day of week.
    // fields must have at least five strings. An empty one ends up as * in the crontab, so {"30",
    // "2", "", "", "1-5"} is saved as 30 2 * * 1-5.
    static void SetSchedule(GtkWidget* w, const std::vector<std::string>& fields)
    {
        for (int i = 0; i < 5; ++i)
            gtk_entry_set_text(GTK_ENTRY(Cell(w, 3, 1, i)), fields[i].c_str());
    }
    // The index of the active storage button, in the order of the types.
    static int ActiveStorage(GtkWidget* w)
    {
        for (int i = 0; i < 6; ++i) {
            // The tape button is missing when there is neither a unit nor a tape set, so an empty
            // cell is skipped. With no active button the result is -1.
            GtkWidget* button = Cell(w, 1, 0, kStorageRows[i]);
            if (button && GTK_IS_RADIO_BUTTON(button) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)))
                return i;
        }
        return -1;
    }
    // Counts the radio buttons of the whole dialog, not just of the storage page: 5 without the
    // tape button, 6 with it. A radio button added to another page would change these numbers.
    static int StorageButtonCount(GtkWidget* w) { return (int)guitest::FindWidgets(w, GTK_TYPE_RADIO_BUTTON).size(); }
    // Opens the folders on the way to path in an open chooser and selects
    // the last one; in file mode name is then selected in the file list.
    static bool Choose(GtkWidget* chooser, const std::string& path, const std::string& name = "")
    {
        // The chooser keeps its state attached to its window under this name; a window without it
        // is not a chooser.
        ChooserState* state = static_cast<ChooserState*>(g_object_get_data(G_OBJECT(chooser), "ChooserState"));
        if (!state)
            return false;
        GTKTreeNode node = state->tree->GetFirstTopNode();
        // The first top node stands for "/", so the search for names begins behind the leading
        // slash. For /tmp/src the loop takes "tmp" (positions 1 to 3), moves to 5, takes "src",
        // finds no further slash and stops there.
        size_t at = 1;
        while (node && at < path.size()) {
            state->tree->Expand(node);
            size_t end = path.find('/', at);
            std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
            GTKTreeNode child = state->tree->GetFirstChild(node);
            // If no child has the name, child becomes null, the outer loop ends and the function
            // returns false below without pressing OK.
            while (child && std::string(state->tree->GetNodeText(child)) != part)
                child = state->tree->GetNextSibling(child);
            node = child;
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        if (!node)
            return false;
        // The folder is selected before the file list is searched, so that the list belongs to
        // that folder.
        state->tree->SelectNode(node);
        if (!name.empty()) {
            int row = 0;
            while (row < state->list->GetRowCount() && std::string(state->list->GetText(row, 0)) != name)
                ++row;
            // The row count as the result means that the loop ran past the last file without
            // finding the name.
            if (row == state->list->GetRowCount())
                return false;
            state->list->SelectRow(row);
        }
        return guitest::PressButton(chooser, "OK");
    }
    // Actions never run the main loop themselves: the robot's next steps
    // would run from inside them. Screenshot paints what is pending.
    static void Shot(const std::string& folder, const std::string& name)
    {
        guitest::Screenshot(guitest::ShotPath(folder, name));
    }
    static std::string Text(int id) { return std::string(g_LangManager->GetMessage(id)); }

    // Empty until UseSandboxCrontab makes a user; TearDown takes a name in it as the sign that
    // there is one to remove.
    std::string m_user;
};

// Builds a set through all five pages, then checks the result from four sides: the editor's own
// file list, the keys in the file, the crontab, and what the console reads from the set.
TEST_F(SetEditorTest, NewSetMadeInTheEditorIsReadByTheConsoleAndScheduled)
{
    // Two lines of somebody else, which must still stand unchanged ahead of the new line at the
    // end.
    UseSandboxCrontab("# kept\n5 4 * * * /usr/bin/true\n");
    const std::string src = ScratchPath("src");
    testenv::Run("mkdir -p " + Quote(src + "/docs/sub") + " " + Quote(src + "/docs/skip") + " " + Quote(ScratchPath("out")));
    // a.txt, docs/x.txt and docs/sub/y.txt belong in the backup. b.txt is never chosen, z.doc does
    // not match *.txt, and w.txt matches but lies in the excluded folder.
    for (const char* file : {"a.txt", "b.txt", "docs/x.txt", "docs/z.doc", "docs/sub/y.txt", "docs/skip/w.txt"})
        testenv::WriteFile(src + "/" + file, file);
    const std::string set = SetPath("Fresh");
    testenv::WriteFile(set, "");  // a set just made: nothing in it yet
    const std::string shots = Scratch();
    std::vector<std::string> listed;

    CGuiRobot robot;
    // An empty set is not usable yet; the editor opens on it straight away
    // (the save names what is missing).
    robot.Expect("Fresh", [](GtkWidget* w) { return PressNth(w, "Add File...", 0); })
        .Expect("File Selection", [src](GtkWidget* w) { return Choose(w, src, "a.txt"); })
        .Expect("Fresh", [](GtkWidget* w) { return PressNth(w, "Add Folder...", 0); })
        .Expect("Folder Selection",
                [src, shots](GtkWidget* w) {
                    // The first entry of the folder chooser is the mask. It comes back in the
                    // saved line between the two & signs, as in docs/&*.txt&.
                    guitest::SetEntryText(w, 0, "*.txt");
                    guitest::SetToggle(w, "Look at subdirectories", true);
                    Shot(shots, "chooser_folder_filter");
                    return Choose(w, src + "/docs");
                })
        .Expect("Fresh", [](GtkWidget* w) { return PressNth(w, "Add Folder...", 1); })
        .Expect("Folder Selection", [src](GtkWidget* w) { return Choose(w, src + "/docs/skip"); })
        .Expect("Fresh",
                [&](GtkWidget* w) {
                    Shot(shots, "editor_files");
                    ShowPage(w, 1);
                    EXPECT_TRUE(guitest::SetToggle(w, "Directory:", true));
                    SetStorageEntry(w, R_REMOVABLE, ScratchPath("out"));
                    // A pasted line break would add a line to the set file.
                    SetStorageEntry(w, R_FTP_ADDRESS, "host\nSTORAGE_TYPE=FTP");
                    // The text is refused as a whole and not cut at the line break, so the entry
                    // remains as empty as it was.
                    EXPECT_EQ("", StorageEntryText(w, R_FTP_ADDRESS));
                    return true;
                })
        // Each page is pictured a step later, once it has been drawn.
        .Expect("Fresh",
                [&](GtkWidget* w) {
                    Shot(shots, "editor_storage");
                    ShowPage(w, 2);
                    guitest::SetToggle(w, "Is patch mode?", true);
                    guitest::SetToggle(w, "Resolve soft links?", true);
                    // Switched on and off again, the option is expected in the file as
                    // RESOLVE_LINKS=0.
                    guitest::SetToggle(w, "Resolve soft links?", false);
                    // The second entry of the options page is the length of the version history.
                    guitest::SetEntryText(Page(w, 2), 1, "3");
                    return true;
                })
        .Expect("Fresh",
                [&](GtkWidget* w) {
                    Shot(shots, "editor_options");
                    ShowPage(w, 3);
                    SetSchedule(w, {"30", "2", "", "", "1-5"});
                    return true;
                })
        .Expect("Fresh",
                [&](GtkWidget* w) {
                    Shot(shots, "editor_schedule");
                    ShowPage(w, 4);
                    return guitest::PressButton(w, Text(TXT_GUI_ADD_COMMAND));
                })
        .Expect(Text(TXT_GUI_CHOOSE_COMMAND_KIND),
                [](GtkWidget* w) {
                    // The second kind in the list is the command before the backup, saved as
                    // BEFORE_BACKUP_COMMAND1.
                    return guitest::SetToggle(w, Text(TXT_GUI_COMMAND_KIND_FIRST + 1), true) &&
                           guitest::PressButton(w, "OK");
                })
        .Expect("Question?",
                [](GtkWidget* w) {
                    return guitest::SetEntryText(w, 0, "echo before >/dev/null") && guitest::PressButton(w, "OK");
                })
        .Expect("Fresh",
                [&](GtkWidget* w) {
                    Shot(shots, "editor_commands");
                    ShowPage(w, 0);
                    return guitest::PressButton(w, Text(TXT_GUI_SHOW_SET_FILES));
                })
        .Expect(Text(TXT_GUI_FILE_LIST_TITLE),
                [&listed](GtkWidget* w) {
                    // The rows are copied before Close, while the list still exists.
                    listed = guitest::TreeViewRows(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW).at(0));
                    return guitest::PressButton(w, "Close");
                })
        .Press("Fresh", "OK");
    Edit(set);
    ASSERT_TRUE(robot.Done()) << robot.Failure();
    // The list button saved the set and listed it as saved.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ((std::vector<std::string>{src + "/a.txt", src + "/docs/", src + "/docs/sub/", src + "/docs/sub/y.txt",
                                        src + "/docs/x.txt"}),
              listed);

    std::map<std::string, std::string> keys = Keys(set);
    EXPECT_EQ("REMOVABLE", keys["STORAGE_TYPE"]);
    EXPECT_EQ(ScratchPath("out"), keys["REMOVABLE_FOLDER"]);
    EXPECT_EQ("1", keys["IS_PATCH_MODE"]);
    EXPECT_EQ("0", keys["RESOLVE_LINKS"]);
    EXPECT_EQ("3", keys["MAX_VERSION_HISTORY_LENGHT"]);
    // The refused text left no trace. Reading a missing key from the map also gives an empty
    // string, so this holds whether the line is empty or absent.
    EXPECT_EQ("", keys["FTP_ADDRESS"]);
    // An entry is a flag for subfolders, a blank, the path, and two mask lists with an & before
    // each. Here the flag is 1, the first list is * and the second is empty.
    EXPECT_EQ("1 " + src + "/a.txt&*&", keys["INCLUDE_FILES1"]);
    EXPECT_EQ("1 " + src + "/docs/&*.txt&", keys["INCLUDE_FILES2"]);
    EXPECT_EQ("1 " + src + "/docs/skip/&*&", keys["EXCLUDE_FILES1"]);
    EXPECT_EQ("echo before >/dev/null", keys["BEFORE_BACKUP_COMMAND1"]);
    struct stat info;
    ASSERT_EQ(0, stat(set.c_str(), &info));
    // The mask 0777 takes the file type out of st_mode. Only the owner may read a set, as it can
    // hold passwords such as FTP_PASSWORD.
    EXPECT_EQ(0600u, info.st_mode & 0777);

    // Made by the program's own function, so the expected line has the same path and quoting. The
    // new line follows the kept ones, with * for both fields left empty.
    KString command = MakeCrontabCommand(GetProgramPath(), set.c_str());
    EXPECT_EQ("# kept\n5 4 * * * /usr/bin/true\n30 2 * * 1-5 " + std::string(command) + "\n", Crontab());

    std::string out;
    EXPECT_EQ(0, RunConsole("-s " + Quote(set), &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Format of " + set + " is OK")) << out;
    // Emptied so that the output of the format check cannot satisfy the searches below.
    out.clear();
    RunConsole("-ff " + Quote(set), &out);
    for (const char* listed : {"/a.txt", "/docs/x.txt", "/docs/sub/y.txt"})
        EXPECT_NE(std::string::npos, out.find(src + listed)) << listed << "\n" << out;
    for (const char* left : {"/b.txt", "/docs/z.doc", "/docs/skip/w.txt"})
        EXPECT_EQ(std::string::npos, out.find(src + left)) << left << "\n" << out;
}

// The set uses the old and short spellings a person may write. After a save without a change each
// key must have its old value and no key may be new; after one edit only FTP_PORT may differ.
TEST_F(SetEditorTest, HandWrittenSetKeepsEveryLineThroughASaveAndAnEditChangesOnlyThat)
{
    const std::string set = SetPath("Hand");
    // A set of another machine's tape unit over the network, with every key
    // the editor knows, keys it does not, and include entries of every form.
    const std::string text =
        "# my notes\n"
        "STORAGE_TYPE=Tape\n"
        "TAPE_DEVICE=/dev/nst7\n"
        "TAPE_DEVICE_REMOTE_HOST=tapehost\n"
        "TAPE_DEVICE_REMOTE_PORT=4321\n"
        "TAPE_DEVICE_REMOTE_PASSWORD=tape secret\n"
        "ZIP_ARCHIVE=/z/a.zip\nREMOVABLE_FOLDER=/r\nFTP_ADDRESS=ftp.example.org\nFTP_PORT=21\n"
        "FTP_USERNAME=me\nFTP_PASSWORD=pw with blanks\nKEY_NAME=no such key\nIS_PATCH_MODE=1\nRESOLVE_LINKS=0\n"
        "SCHEDULE_BACKUP_TYPES=1010100\nSID=orcl\nSYSDBA_USER=sys\nSYSDBA_PSWD=dba\nBACKUP_TYPE=2\nPIECE_SIZE=100\n"
        "PARALLEL=4\nREDO_BACKUP_TYPE=1\nREDO_SWITCH_DELAY=30\nMAX_VERSION_HISTORY_LENGHT=5\nCOPY_FOLDER=/c\n"
        "INCLUDE_FILES1=/one/field\n"
        "INCLUDE_FILES2=0 /two&*.c\n"
        "INCLUDE_FILES3=1 /three&*.txt;*.doc&*.bak;~*\n"
        "INCLUDE_FILES4=1 /with&amp/path&*&\n"
        "EXCLUDE_FILES1=/tmp/x\n"
        "EXCLUDE_FILES2=0 /var/cache&*.o&\n"
        "AFTER_FILE_COMMAND1=sync\n"
        "STARTUP_COMMAND1=echo start\n"
        "BEFORE_FILE_COMMAND1=one\n"
        "BEFORE_FILE_COMMAND2=two\n"
        "MY_OWN_KEY=mine\n"
        "MY_OWN_KEY=second of mine\n"
        "EXTRA = spaced \n";
    testenv::WriteFile(set, text);
    // Readable by others at first, so that the 0600 checked below must come from the save.
    chmod(set.c_str(), 0644);
    KString command = MakeCrontabCommand(GetProgramPath(), set.c_str());
    // @daily stands for all five time fields at once and cannot be divided among the entries of
    // the schedule page.
    const std::string crontab = "@daily " + std::string(command) + "\n";
    UseSandboxCrontab(crontab);

    std::vector<std::string> includeRows;
    CGuiRobot robot;
    robot.Expect("Hand", [&includeRows](GtkWidget* w) {
        // Column 1 holds the path. The four entries differ in form: no flag and no masks, one mask
        // list, two mask lists, and a path that contains an & of its own, which has to stay part
        // of the path.
        includeRows = guitest::TreeViewRows(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW).at(0), 1);
        ShowPage(w, 1);
        EXPECT_EQ(6, StorageButtonCount(w)) << "a tape set keeps its button without a local unit";
        // The file says "Tape", so the type is matched without regard to case. The save then
        // writes it as TAPE, the one value that may differ below.
        EXPECT_EQ(5, ActiveStorage(w));
        ShowPage(w, 3);
        EXPECT_NE(std::string::npos, guitest::AllLabelTexts(w).find("@daily")) << "the line is shown, not split";
        return guitest::PressButton(w, "OK");
    });
    EditDirect(set);
    ASSERT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ((std::vector<std::string>{"/one/field", "/two", "/three", "/with&amp/path"}), includeRows);

    // The set itself has been overwritten by now. The same text in a second file lets Keys read
    // both versions in the same way.
    testenv::WriteFile(ScratchPath("orig.bs"), text);
    std::map<std::string, std::string> before = Keys(ScratchPath("orig.bs"));
    std::map<std::string, std::string> after = Keys(set);
    // A key lost in the save comes out of after as an empty string and so fails against its old
    // value.
    for (const auto& kv : before)
        EXPECT_EQ(kv.first == "STORAGE_TYPE" ? "TAPE" : kv.second, after[kv.first]) << kv.first;
    for (const auto& kv : after)
        EXPECT_TRUE(before.count(kv.first)) << "new key " << kv.first << "=" << kv.second;
    const std::string saved = testenv::ReadFile(set);
    // Keys returns only the first of the two lines with this key, so their order is checked in the
    // text of the file.
    EXPECT_LT(saved.find("MY_OWN_KEY=mine\n"), saved.find("MY_OWN_KEY=second of mine\n")) << saved;
    EXPECT_EQ(crontab, Crontab()) << "a line of another form stays";
    struct stat info;
    ASSERT_EQ(0, stat(set.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);

    // One edit: only that value changes.
    CGuiRobot edit;
    edit.Expect("Hand", [](GtkWidget* w) {
        EXPECT_TRUE(SetStorageEntry(w, R_FTP_PORT, "2121"));
        return guitest::PressButton(w, "OK");
    });
    EditDirect(set);
    ASSERT_TRUE(edit.Done()) << edit.Failure();
    std::map<std::string, std::string> edited = Keys(set);
    // Compared as whole maps, so a key that was added, lost or changed along with the port would
    // show.
    after["FTP_PORT"] = "2121";
    EXPECT_EQ(after, edited);
    EXPECT_EQ(crontab, Crontab());
}

// A set file written by hand, opened and saved without a change (Return
// presses OK): every line of it is still there, where it was; the editor
// only adds the keys the file lacked.
TEST_F(SetEditorTest, HandWrittenFileSavedUnchangedLosesNoLine)
{
    UseSandboxCrontab();
    const std::string set = SetPath("Notes");
    const std::string text =
        "# My backup of the projects, written by hand.\n"
        "# Keep these notes!\n"
        "\n"
        "STORAGE_TYPE=REMOVABLE\n"
        "REMOVABLE_FOLDER=" + Scratch() + "/\n"
        "IS_PATCH_MODE = 1\n"
        "\n"
        "Included files and folders\n"
        "INCLUDE_FILES1=1 /home/user/projects&*&\n"
        "INCLUDE_FILES2=0 /etc/hosts&*&\n"
        "# number 3 is gone for now; 4 waits until it is back\n"
        "INCLUDE_FILES4=1 /srv/later&*&\n"
        "this line has no equals sign\n"
        "BEFORE_BACKUP_COMMAND1=echo before\n"
        "BEFORE_BACKUP_COMMAND3=echo after a gap\n"
        "TAPE_DEVICE_REMOTE_HOST=tapehost\n";
    testenv::WriteFile(set, text);
    // The set is overwritten by the save, so diff needs a second copy of the text.
    testenv::WriteFile(ScratchPath("notes-as-written.bs"), text);
    std::vector<std::string> shown;
    const std::string shots = Scratch();
    CGuiRobot robot;
    robot.Expect("Notes", [&shown, shots](GtkWidget* w) {
        shown = guitest::TreeViewRows(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW).at(0), 1);
        Shot(shots, "case10_hand_written_set");
        // Presses the default button of the window, which saves and closes it just as a click on
        // OK does.
        gtk_window_activate_default(GTK_WINDOW(w));  // Return
        return true;
    });
    EditDirect(set);
    ASSERT_TRUE(robot.Done()) << robot.Failure();
    // A numbered list is read up to its first gap: with number 3 missing, INCLUDE_FILES4 is not
    // shown, although its line stays in the file.
    EXPECT_EQ((std::vector<std::string>{"/home/user/projects", "/etc/hosts"}), shown);
    std::string diff;
    // diff prints nothing for equal files, so any output names the lines that were changed.
    testenv::Run("diff " + Quote(ScratchPath("notes-as-written.bs")) + " " + Quote(set), &diff);
    EXPECT_EQ("", diff) << "saved unchanged, the file stays byte for byte";

    // A line added to the list takes the next number; the entry left after
    // the gap would now be read in its place, so it stays as a comment.
    CGuiRobot grow;
    grow.Expect("Notes", [](GtkWidget* w) {
        // The editor keeps each list attached to its window under the key it is saved as, so rows
        // can be added here without going through the chooser.
        GTKListCtrl* list = static_cast<GTKListCtrl*>(
            g_object_get_data(G_OBJECT(w), "INCLUDE_FILES"));
        // Column 0 is the word for subfolders, which is saved as the flag 1; column 1 is the path
        // and column 2 the mask.
        int row = list->AddRow(g_LangManager->GetMessage(TXT_GUI_RECURSIVE));
        list->SetText(row, 1, "/opt/new");
        list->SetText(row, 2, "*");
        row = list->AddRow(g_LangManager->GetMessage(TXT_GUI_RECURSIVE));
        list->SetText(row, 1, "/opt/newer");
        list->SetText(row, 2, "*");
        return guitest::PressButton(w, "OK");
    });
    EditDirect(set);
    ASSERT_TRUE(grow.Done()) << grow.Failure();
    const std::string saved = testenv::ReadFile(set);
    // Two entries were shown and two are added, so the new ones get 3 and 4 and go directly behind
    // number 2, ahead of the remark about number 3. The old INCLUDE_FILES4 would clash with the
    // new one.
    EXPECT_NE(std::string::npos, saved.find("INCLUDE_FILES2=0 /etc/hosts&*&\nINCLUDE_FILES3=1 /opt/new&*&\nINCLUDE_FILES4=1 /opt/newer&*&\n# number 3"))
        << saved;
    EXPECT_NE(std::string::npos, saved.find("\n# INCLUDE_FILES4=1 /srv/later&*&\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("# My backup of the projects")) << saved;
}

// The first OK fails at the crontab, and the next step meets the same window again, which shows
// that it stayed open. The second OK, with an empty schedule and one option set, goes through.
TEST_F(SetEditorTest, SavedFileKeepsItsLinesAddsOnlyShownKeysGivenAValueAndAFailedCrontabKeepsTheDialogOpen)
{
    UseSandboxCrontab();
    const std::string set = SetPath("Layout");
    testenv::WriteFile(set, "STORAGE_TYPE=removable\nREMOVABLE_FOLDER=" + Scratch() +
                                "\nINCLUDE_FILES1=1 /home&*&\nBEFORE_BACKUP_COMMAND1=echo hi\n");
    std::string error;
    CGuiRobot robot;
    robot
        .Expect("Layout",
                [](GtkWidget* w) {
                    SetSchedule(w, {"1 2", "", "", "", ""});  // a blank would break the crontab line
                    return guitest::PressButton(w, "OK");
                })
        .Expect("Error",
                [&error](GtkWidget* w) {
                    error = guitest::AllLabelTexts(w);
                    return guitest::PressButton(w, "OK");
                })
        .Expect("Layout",
                [](GtkWidget* w) {
                    SetSchedule(w, {"", "", "", "", ""});
                    // A key the file lacks, given a value on the Options page.
                    return guitest::SetToggle(w, "Is patch mode?", true) && guitest::PressButton(w, "OK");
                });
    EditDirect(set);
    ASSERT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_NE(std::string::npos, error.find("Can't save information at the crontab file")) << error;
    // Neither the refused schedule nor the cleared one has left a line.
    EXPECT_EQ("", Crontab());

    // The lines of the file stay where they were (the type in the spelling
    // of its button); of the keys it lacked only the one given a value
    // follows, with its comment: no empty key, none the editor does not show.
    EXPECT_EQ("STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + Scratch() +
                  "\nINCLUDE_FILES1=1 /home&*&\nBEFORE_BACKUP_COMMAND1=echo hi\n\n\n# Is patch mode?\nIS_PATCH_MODE=1\n",
              testenv::ReadFile(set));
}

// A set scheduled by hand as the README shows (backup-console, the set
// file's full path in quotes), alone or beside a line of this program: the
// Schedule page shows the fields of the set's last line, and OK gives that
// line the changed fields and drops the set's other line. Every line of
// other sets and programs stays byte for byte.
TEST_F(SetEditorTest, SchedulePageChangesTheSetsLineOfEitherProgramAndLeavesOne)
{
    UseSandboxCrontab();
    const std::string set = SetPath("Nightly");
    testenv::WriteFile(set, "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + Scratch() + "/\nINCLUDE_FILES1=1 " +
                                Scratch() + "&*&\n");
    const std::string console = "/opt/pellarin/bin/backup-console -bs \"" + set + "\"";
    // The line this program writes itself; console above is the form a person writes by hand.
    const std::string gui = std::string(MakeCrontabCommand(GetProgramPath(), set.c_str()));
    // Lines that come close but must be left alone: the console with another set, another program
    // with this set's path, and a line of this set that is commented out. The double blank and the
    // tab would show any rewriting.
    const std::string others = "# my jobs\n\nMAILTO=\"\"\n"
                               "15 3 * * *  /opt/pellarin/bin/backup-console -bs \"" + SetPath("Other") + "\"\n"
                               "0 4 * * * /usr/bin/other-tool -bs \"" + set + "\"\t# not ours\n"
                               "#30 22 * * * " + console + "\n";
    // before is the crontab at the start, shown the five fields the page must offer, after the
    // crontab once OK is pressed. In the second case the set has two lines: the last one, 0 1 * *
    // 6, is shown and changed and keeps its own program, while the earlier 30 22 line goes.
    struct Case {
        const char* name;
        std::string before;
        std::vector<std::string> shown;
        std::string after;
    } cases[] = {
        {"the README's line", others + "30 22 * * * " + console + "\n", {"30", "22", "*", "*", "*"},
         others + "45 23 * * 1-5 " + console + "\n"},
        {"a line of each program", "30 22 * * * " + console + "\n" + others + "0 1 * * 6 " + gui + "\n",
         {"0", "1", "*", "*", "6"}, others + "45 23 * * 1-5 " + gui + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round installs its own crontab, as the save of the round before has changed it.
        testenv::WriteFile(ScratchPath("crontab.in"), c.before);
        ASSERT_EQ(0, testenv::Run("crontab -u " + m_user + " " + Quote(ScratchPath("crontab.in")) + " 2>&1"));
        std::vector<std::string> shown;
        const std::string shots = Scratch();
        CGuiRobot robot;
        robot.Expect("Nightly", [&shown, shots](GtkWidget* w) {
            ShowPage(w, 3);
            // Read before SetSchedule replaces them. A * from the crontab is shown as *, while an
            // entry left empty is also saved as *.
            for (int i = 0; i < 5; ++i)
                shown.push_back(gtk_entry_get_text(GTK_ENTRY(Cell(w, 3, 1, i))));
            Shot(shots, "schedule_of_a_console_line");
            SetSchedule(w, {"45", "23", "", "", "1-5"});
            return guitest::PressButton(w, "OK");
        });
        EditDirect(set);
        ASSERT_TRUE(robot.Done()) << robot.Failure();
        EXPECT_EQ(c.shown, shown);
        EXPECT_EQ(c.after, Crontab());
    }
}

// A user without a crontab who saves a set without a schedule (as it was,
// or after typing a time and clearing it again) still has no crontab.
TEST_F(SetEditorTest, SaveWithoutAScheduleMakesNoCrontab)
{
    UseSandboxCrontab();
    const std::string set = SetPath("Plain");
    testenv::WriteFile(set, "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + Scratch() + "/\nINCLUDE_FILES1=1 " +
                                Scratch() + "&*&\n");
    // The second round ends with the same empty fields as the first, but the entries have been
    // changed on the way.
    for (bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed and cleared" : "as it was");
        CGuiRobot robot;
        robot.Expect("Plain", [typed](GtkWidget* w) {
            ShowPage(w, 3);
            if (typed) {
                SetSchedule(w, {"5", "4", "", "", ""});
                SetSchedule(w, {"", "", "", "", ""});
            }
            return guitest::PressButton(w, "OK");
        });
        EditDirect(set);
        ASSERT_TRUE(robot.Done()) << robot.Failure();
        std::string out;
        // Asks crontab directly, because Crontab() gives an empty string for an empty crontab too.
        // crontab -l ends with 1 and names the user when there is none.
        EXPECT_EQ(1, testenv::Run("crontab -u " + m_user + " -l 2>&1", &out));
        EXPECT_NE(std::string::npos, out.find("no crontab for " + m_user)) << out;
    }
}

// The first part opens sets with different stored types on an empty bus; the second puts a tape
// unit and a recorder on the bus and checks that the page offers both.
TEST_F(SetEditorTest, StorageFollowsTheStoredTypeByNameAndUnitsComeFromTheBus)
{
    struct Case {
        const char* type;
        int active;
        int buttons;
    };
    // Upper and lower case select the same button, and FTP_COPY has its own, index 3. An empty or
    // unknown type falls back to index 1, the directory. No case has a unit or a tape set, so
    // there are 5 buttons.
    for (const Case& c : {Case{"FTP_COPY", 3, 5}, Case{"ftp_copy", 3, 5}, Case{"", 1, 5}, Case{"NO_SUCH", 1, 5},
                          Case{"zip_file", 0, 5}}) {
        const std::string set = SetPath("Kind");
        testenv::WriteFile(set, std::string("STORAGE_TYPE=") + c.type + "\nREMOVABLE_FOLDER=" + Scratch() +
                                    "\nZIP_ARCHIVE=" + ScratchPath("a.zip") + "\nFTP_ADDRESS=h\n");
        int active = -1, buttons = -1;
        CGuiRobot robot;
        robot.Expect("Kind", [&](GtkWidget* w) {
            active = ActiveStorage(w);
            buttons = StorageButtonCount(w);
            return guitest::PressButton(w, "Cancel");
        });
        EditDirect(set);
        EXPECT_EQ(c.active, active) << c.type;
        EXPECT_EQ(c.buttons, buttons) << c.type;
    }

    // A tape unit and a recorder on the bus: the tape button with the unit
    // in its list, and the recorder choice beside the folder.
    testenv::WriteFile(ScratchPath("bus") + "/units", "0 1 0 recorder cd-rw 33554432\n0 2 0 tape\n");
    const std::string set = SetPath("Units");
    const std::string text = "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + Scratch() + "\n";
    testenv::WriteFile(set, text);
    std::string comboItems;
    bool recorderButton = false;
    CGuiRobot robot;
    robot.Expect("Units", [&](GtkWidget* w) {
        // Without a recorder the same button is labelled "Directory:", the name used in the test
        // of the new set.
        recorderButton = guitest::FindButton(w, "Directory or CD-RW Recorder:") != nullptr;
        // Gathers the items of all the combo boxes, so the check does not depend on which of them
        // lists the tape units.
        for (GtkWidget* combo : guitest::FindWidgets(w, GTK_TYPE_COMBO_BOX)) {
            GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
            GtkTreeIter iter;
            for (bool ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
                gchar* item = nullptr;
                gtk_tree_model_get(model, &iter, 0, &item, -1);
                comboItems += std::string("[") + (item ? item : "") + "]";
                // The model gives out a copy of each string, to be freed here.
                g_free(item);
            }
        }
        // The set itself is not a tape set, so the sixth button comes from the unit on the bus.
        EXPECT_EQ(6, StorageButtonCount(w));
        // This click also opens the recorder list, which the next step answers.
        return guitest::PressButton(w, "Directory or CD-RW Recorder:");
    });
    // The recorder list; its only recorder is chosen.
    robot.Press("Select a CD-RW Recorder at the list below to backup to. To backup to a directory,\nyou have to press "
                "the Cancel button and enter the directory name at the edit box.",
                "OK");
    std::string folder;
    robot.Expect("Units", [&folder](GtkWidget* w) {
        folder = StorageEntryText(w, R_REMOVABLE);
        return guitest::PressButton(w, "Cancel");
    });
    EditDirect(set);
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_TRUE(recorderButton);
    EXPECT_NE(std::string::npos, comboItems.find("[EMULATEDTAPE 0.2.0")) << comboItems;
    // Position 0 means that the text starts with the recorder's name; the chosen recorder is
    // stored in the folder entry with CD: in front.
    EXPECT_EQ(0u, folder.find("CD:EMULATEDRECORDER 0.1.0")) << folder;
    EXPECT_EQ('/', folder.back()) << folder;
    EXPECT_EQ(text, testenv::ReadFile(set)) << "Cancel writes nothing";
}

// Opens a set with known values and cancels it, then opens one that cannot be read. Text of the
// first set in the second window would mean that the editor carries data from one run into the
// next.
TEST_F(SetEditorTest, UnreadableSetShowsNothingOfThePreviousOneAndCancelWritesNothing)
{
    UseSandboxCrontab();
    const std::string first = SetPath("First");
    const std::string text = "STORAGE_TYPE=FTP\nFTP_ADDRESS=ftp.example.org\nFTP_PASSWORD=very secret\n"
                             "INCLUDE_FILES1=1 /home&*&\nREMOVABLE_FOLDER=" + Scratch() + "\n";
    testenv::WriteFile(first, text);
    CGuiRobot robot;
    robot.Expect("First", [](GtkWidget* w) {
        EXPECT_TRUE(SetStorageEntry(w, R_FTP_PASSWORD, "changed"));
        // The schedule is changed as well, so Cancel has to leave both the file and the crontab
        // alone.
        SetSchedule(w, {"5", "", "", "", ""});
        return guitest::PressButton(w, "Cancel");
    });
    EditDirect(first);
    ASSERT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ(text, testenv::ReadFile(first)) << "Cancel writes nothing";
    EXPECT_EQ("", Crontab());

    // A folder in place of the set file cannot be read.
    const std::string broken = SetPath("Broken");
    testenv::Run("mkdir -p " + Quote(broken));
    std::string entries;
    int includeRows = -1;
    CGuiRobot second;
    second.Expect("Broken", [&](GtkWidget* w) {
        // Walks through the entries of the whole window, so pages that are not in front are
        // covered too.
        for (GtkWidget* entry : guitest::FindWidgets(w, GTK_TYPE_ENTRY))
            entries += std::string("[") + gtk_entry_get_text(GTK_ENTRY(entry)) + "]";
        GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(guitest::FindWidgets(w, GTK_TYPE_TREE_VIEW).at(0)));
        // With a null parent GTK counts the top level rows, which are the included entries.
        includeRows = gtk_tree_model_iter_n_children(model, nullptr);
        return guitest::PressButton(w, "Cancel");
    });
    EditDirect(broken);
    ASSERT_TRUE(second.Done()) << second.Failure();
    EXPECT_EQ(0, includeRows);
    EXPECT_EQ(std::string::npos, entries.find("secret")) << entries;
    EXPECT_EQ(std::string::npos, entries.find("example.org")) << entries;
}

// Runs the same "-e" switch with the graphical mode off and expects a message with the set's path
// in place of the editor.
TEST_F(SetEditorTest, OutsideTheGraphicalFrontEndEditShowsTheHint)
{
    const std::string set = SetPath("Plain");
    // A set without errors: one with errors is named as such first.
    testenv::WriteFile(set, "INCLUDE_FILES1=" + Scratch() + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + Scratch() +
                                "\n");
    g_GuiMode = 0;
    std::string shown;
    CGuiRobot robot;
    robot.Expect("Information", [&shown](GtkWidget* w) {
        shown = guitest::AllLabelTexts(w);
        return guitest::PressButton(w, "OK");
    });
    Edit(set);
    // Put back right after the call and ahead of the checks, because the tests that follow in this
    // process need the graphical mode.
    g_GuiMode = 1;
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_NE(std::string::npos, shown.find("open " + set + " in any text editor")) << shown;
}

// The handler is called twice, first with one tape unit on the bus and then with none, when a
// single error message is expected instead of the selection.
TEST_F(SetEditorTest, EraseTapeOffersTheUnitsOfTheBus)
{
    testenv::WriteFile(ScratchPath("bus") + "/units", "0 2 0 tape\n");
    std::string shown;
    CGuiRobot robot;
    robot.Expect("Select a Tape Device", [&shown](GtkWidget* w) {
        shown = guitest::AllLabelTexts(w);
        // The units are offered as radio buttons, so their labels are added to the text that is
        // searched.
        for (GtkWidget* button : guitest::FindWidgets(w, GTK_TYPE_RADIO_BUTTON))
            shown += std::string("\n") + gtk_button_get_label(GTK_BUTTON(button));
        return guitest::PressButton(w, "Cancel");
    });
    OnEraseTape(nullptr, nullptr);
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_NE(std::string::npos, shown.find("EMULATEDTAPE 0.2.0")) << shown;

    // The list is emptied between the calls, so the second one has to look at the bus again and
    // not reuse the unit it found before.
    testenv::WriteFile(ScratchPath("bus") + "/units", "");
    CGuiRobot none;
    none.Press("Error", "OK");
    OnEraseTape(nullptr, nullptr);
    EXPECT_TRUE(none.Done()) << none.Failure();
}

}  // namespace
