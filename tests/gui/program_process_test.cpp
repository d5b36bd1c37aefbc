// The built backup-gui as a process: without a usable display it prints the
// usage like backup-console; with arguments it runs the same commands with
// the same exit codes; on the test's X server its main window lists the
// sets, remembers the selected one across runs and runs a backup, and its
// set editor's folder chooser opens rows every way GTK offers; driven from
// outside with xdotool (by keyboard, as no window manager runs, and a mouse
// click found on a picture of the window).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/GuiTestEnv.h"

namespace {

struct CRun {
    int code = -1;
    std::string output;
};

class ProgramTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        guitest::UseSystemTools();
        SandboxTest::SetUp();
        testenv::Run("mkdir -p " + testenv::Quote(DataDir()));
    }
    void AddSet(const std::string& name, const std::string& source = "", const std::string& target = "")
    {
        std::string text = testenv::ReadFile(testenv::SourceDir() + "/console/sample.bs");
        auto set = [&text](const std::string& key, const std::string& value) {
            size_t at = text.find("\n" + key + "=");
            size_t end = text.find('\n', at + 1);
            text.replace(at + 1, end - at - 1, key + "=" + value);
        };
        set("REMOVABLE_FOLDER", target.empty() ? ScratchPath("out") : target);
        if (!source.empty())
            set("INCLUDE_FILES1", source);
        testenv::WriteFile(DataDir() + "/" + name + ".bs", text);
    }
    // Runs a program of the build with env in front; output and exit code.
    CRun RunProgram(const std::string& program, const std::string& args, const std::string& env,
                    int seconds = 120)
    {
        CRun run;
        std::string command = "cd " + testenv::Quote(Scratch()) + " && env " + env + " LSAN_OPTIONS=" +
                              testenv::Quote(guitest::ChildLsanOptions()) + " timeout -k 5 " +
                              std::to_string(seconds) + " " + testenv::Quote(testenv::BinDir() + "/" + program) +
                              " " + args + " </dev/null 2>&1";
        run.code = testenv::Run(command, &run.output);
        return run;
    }
    // The output with the program's file name made neutral.
    static std::string Neutral(std::string text)
    {
        for (const char* name : {"backup-console", "backup-gui"})
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, strlen(name), "PROGRAM");
        return text;
    }
    std::string XDisplayEnv() { return "DISPLAY=" + guitest::Display(); }
    int XDo(const std::string& args, std::string* out = nullptr)
    {
        return testenv::Run(XDisplayEnv() + " xdotool " + args + " 2>&1", out);
    }
    // The window id of the shown window whose name matches pattern.
    std::string WaitForWindow(const std::string& pattern)
    {
        std::string out;
        XDo("search --sync --onlyvisible --name " + testenv::Quote(pattern), &out);
        size_t end = out.find('\n');
        return out.substr(0, end);
    }
    // 1 once no shown window matches pattern any more (within 15 s).
    int WaitForNoWindow(const std::string& pattern)
    {
        return testenv::Run("for i in $(seq 1 150); do " + XDisplayEnv() + " xdotool search --onlyvisible --name " +
                            testenv::Quote(pattern) + " >/dev/null 2>&1 || exit 0; sleep 0.1; done; exit 1") == 0;
    }
    void Keys(const std::string& window, const std::string& keys)
    {
        XDo("windowfocus --sync " + window);
        XDo("key --delay 40 " + keys);
    }
    // Starts backup-gui in the background (ended by timeout after seconds),
    // its output in log; the id of the process that waits for it.
    std::string StartGui(int seconds, const std::string& log)
    {
        std::string pid;
        testenv::Run("cd " + testenv::Quote(Scratch()) + " && (" + XDisplayEnv() + " LSAN_OPTIONS=" +
                         testenv::Quote(guitest::ChildLsanOptions()) + " timeout -k 5 " +
                         std::to_string(seconds) + " " + testenv::Quote(testenv::BinDir() + "/backup-gui") +
                         " >" + testenv::Quote(log) + " 2>&1 & echo $!)",
                     &pid);
        return pid.substr(0, pid.find('\n'));
    }
    // False as soon as process pid has ended within ms milliseconds.
    static bool StaysAlive(const std::string& pid, int ms)
    {
        return testenv::Run("for i in $(seq 1 " + std::to_string(ms / 50) + "); do kill -0 " + pid +
                            " 2>/dev/null || exit 1; sleep 0.05; done; kill -0 " + pid + " 2>/dev/null") == 0;
    }
    // Types name into the focused tree of window: its search moves the
    // selection to the first shown row whose name starts so.
    void SelectRowByName(const std::string& window, const std::string& name)
    {
        XDo("windowfocus --sync " + window);
        XDo("type --delay 40 " + testenv::Quote(name));
        // Escape closes the search field only.
        XDo("key Escape");
    }
    // The pixel colours of a picture's column x (or row y when x < 0), as
    // ImageMagick's "txt:" lists them.
    static std::vector<std::string> PixelLine(const std::string& picture, int x, int y, int length)
    {
        std::string geometry = x >= 0 ? "1x" + std::to_string(length) + "+" + std::to_string(x) + "+0"
                                      : std::to_string(length) + "x1+0+" + std::to_string(y);
        std::string out;
        testenv::Run("convert " + testenv::Quote(picture) + " -crop " + geometry + " +repage txt:- 2>/dev/null", &out);
        std::vector<std::string> colours;
        for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1)) {
            size_t hash = out.find('#', at);
            size_t end = out.find_first_of(" \n", hash);
            if (hash != std::string::npos && end != std::string::npos && out.find('\n', at + 1) > hash)
                colours.push_back(out.substr(hash, end - hash));
        }
        return colours;
    }
    // Screen coordinates of the expander of the selected row of the tree at
    // the top left of window, found on a picture of it: the longest band of
    // another colour than the tree's own near its left edge, and in the
    // band's middle line the first pixel of another colour than the band's,
    // the triangle. False when there is none within 5 s.
    bool SelectedRowExpander(const std::string& window, int& screenX, int& screenY)
    {
        const std::string picture = ScratchPath("tree.png");
        for (int attempt = 0; attempt < 25; ++attempt) {
            if (attempt)
                usleep(200000);
            std::string geometry;
            XDo("getwindowgeometry --shell " + window, &geometry);
            auto field = [&geometry](const char* key) {
                size_t at = geometry.find(std::string(key) + "=");
                return at == std::string::npos ? -1 : atoi(geometry.c_str() + at + strlen(key) + 1);
            };
            int left = field("X"), top = field("Y"), width = field("WIDTH"), height = field("HEIGHT");
            if (width <= 0 || height <= 0 ||
                testenv::Run(XDisplayEnv() + " import -window " + window + " " + testenv::Quote(picture) +
                             " 2>/dev/null") != 0)
                continue;
            // The tree: from the first pixel below the dialog's border down
            // to the next pixel of the dialog's colour.
            const int edge = 5;
            std::vector<std::string> column = PixelLine(picture, edge, 0, height);
            size_t treeTop = 0;
            while (treeTop < column.size() && column[treeTop] == column[0])
                ++treeTop;
            size_t treeEnd = treeTop;
            while (treeEnd < column.size() && column[treeEnd] != column[0])
                ++treeEnd;
            std::map<std::string, int> counts;
            for (size_t y = treeTop; y < treeEnd; ++y)
                ++counts[column[y]];
            std::string base;
            for (const auto& c : counts)
                if (base.empty() || c.second > counts[base])
                    base = c.first;
            int bandTop = -1, bandLength = 0;
            for (size_t y = treeTop; y < treeEnd;) {
                size_t end = y;
                while (end < treeEnd && column[end] == column[y])
                    ++end;
                if (column[y] != base && int(end - y) > bandLength && end - y >= 10) {
                    bandTop = int(y);
                    bandLength = int(end - y);
                }
                y = end;
            }
            if (bandTop < 0)
                continue;
            const int middle = bandTop + bandLength / 2;
            std::vector<std::string> line = PixelLine(picture, -1, middle, width);
            for (int x = edge; x < int(line.size()); ++x) {
                if (line[x] != line[edge]) {
                    screenX = left + x + 2;
                    screenY = top + middle;
                    return true;
                }
            }
        }
        return false;
    }
};

TEST_F(ProgramTest, WithoutAUsableDisplayItPrintsTheUsageLikeTheConsoleProgram)
{
    CRun console = RunProgram("backup-console", "", "-u DISPLAY");
    ASSERT_EQ(0, console.code) << console.output;
    ASSERT_NE(std::string::npos, console.output.find("-bf")) << console.output;
    struct Case {
        const char* env;
        bool says;  // tells that the display could not be opened
    };
    for (const Case& c : {Case{"-u DISPLAY", false}, Case{"DISPLAY=", true}, Case{"DISPLAY=:65000", true}}) {
        CRun gui = RunProgram("backup-gui", "", c.env, 60);
        EXPECT_EQ(0, gui.code) << c.env << gui.output;
        EXPECT_NE(std::string::npos, Neutral(gui.output).find(Neutral(console.output).substr(
                                         Neutral(console.output).find("PROGRAM -"))))
            << c.env << "\n" << gui.output;
        EXPECT_EQ(c.says, gui.output.find("Cannot open the display") != std::string::npos) << gui.output;
    }
}

TEST_F(ProgramTest, WithArgumentsItRunsTheConsoleCommands)
{
    const std::string source = ScratchPath("source");
    testenv::Run("mkdir -p " + testenv::Quote(source));
    testenv::WriteFile(source + "/a.txt", "alpha");
    testenv::WriteFile(source + "/b.txt", "beta");
    AddSet("Docs", source);
    const std::string set = testenv::Quote(DataDir() + "/Docs.bs");
    const std::string missing = testenv::Quote(DataDir() + "/Missing.bs");
    for (const std::string& args : {"-s " + set, "-s " + missing, "-ff " + set, "-zz " + set}) {
        CRun console = RunProgram("backup-console", args, "-u DISPLAY");
        CRun gui = RunProgram("backup-gui", args, XDisplayEnv());
        EXPECT_EQ(console.code, gui.code) << args << "\n" << gui.output;
        EXPECT_EQ(Neutral(console.output), Neutral(gui.output)) << args;
        if (args.rfind("-ff", 0) == 0) {
            EXPECT_NE(std::string::npos, gui.output.find(source + "/a.txt")) << gui.output;
        }
    }
}

TEST_F(ProgramTest, MainWindowRemembersTheSelectedSetAcrossRuns)
{
    ASSERT_FALSE(guitest::Display().empty());
    for (const char* name : {"Alpha", "Beta", "Gamma"})
        AddSet(name);
    const std::string settings = DataDir() + "/lng.dat";
    struct Case {
        const char* keys;  // typed in the list before leaving with Exit
        const char* saved;
    };
    // Exit is the seventh button after the list in the focus chain.
    const std::string exitKeys = "Tab Tab Tab Tab Tab Tab Tab Return";
    for (const Case& c : {Case{"Down", "Beta"}, Case{"", "Beta"}, Case{"Up", "Alpha"}}) {
        std::string command = "cd " + testenv::Quote(Scratch()) + " && " + XDisplayEnv() +
                              " LSAN_OPTIONS=" + testenv::Quote(guitest::ChildLsanOptions()) + " timeout -k 5 60 " +
                              testenv::Quote(testenv::BinDir() + "/backup-gui") + " >/dev/null 2>&1 & echo $!";
        std::string pid;
        ASSERT_EQ(0, testenv::Run(command, &pid));
        std::string window = WaitForWindow("^Pellarin");
        ASSERT_FALSE(window.empty());
        if (std::string(c.saved) == "Beta" && *c.keys == '\0')
            guitest::Screenshot(guitest::ShotPath(Scratch(), "process_main_window"));
        if (*c.keys)
            Keys(window, c.keys);
        Keys(window, exitKeys);
        // The window goes once Exit was pressed.
        EXPECT_TRUE(WaitForNoWindow("^Pellarin"));
        EXPECT_NE(std::string::npos, testenv::ReadFile(settings).find(std::string("LAST_SELECTED_BS=") + c.saved))
            << c.keys << ": " << testenv::ReadFile(settings);
    }
}

TEST_F(ProgramTest, BackupFromTheMainWindowWritesArchivesThatPassUnzip)
{
    ASSERT_FALSE(guitest::Display().empty());
    const std::string source = ScratchPath("source");
    const std::string target = ScratchPath("target");
    testenv::Run("mkdir -p " + testenv::Quote(source + "/sub") + " " + testenv::Quote(target));
    for (int i = 0; i < 20; ++i)
        testenv::WriteFile(source + "/sub/f" + std::to_string(i) + ".txt", testenv::RandomBytes(3000, i));
    AddSet("Docs", source, target);
    std::string command = "cd " + testenv::Quote(Scratch()) + " && " + XDisplayEnv() +
                          " LSAN_OPTIONS=" + testenv::Quote(guitest::ChildLsanOptions()) + " timeout -k 5 90 " +
                          testenv::Quote(testenv::BinDir() + "/backup-gui") + " >/dev/null 2>&1 & echo $!";
    std::string pid;
    ASSERT_EQ(0, testenv::Run(command, &pid));
    std::string window = WaitForWindow("^Pellarin");
    ASSERT_FALSE(window.empty());
    // "Backup..." is the fourth button after the list.
    Keys(window, "Tab Tab Tab Tab Return");
    std::string question = WaitForWindow("^Choose a type of backup");
    ASSERT_FALSE(question.empty());
    guitest::Screenshot(guitest::ShotPath(Scratch(), "process_question"));
    // The second choice is the full backup; then on to OK.
    Keys(question, "Down Tab Return");
    std::string log = WaitForWindow("^Log$");
    ASSERT_FALSE(log.empty());
    guitest::Screenshot(guitest::ShotPath(Scratch(), "process_log"));
    // The log's tree has the focus; its Close button is next.
    Keys(log, "Tab Return");
    EXPECT_TRUE(WaitForNoWindow("^Log$"));
    // Focus is back on "Backup...": Exit is three buttons on.
    Keys(window, "Tab Tab Tab Return");
    EXPECT_TRUE(WaitForNoWindow("^Pellarin"));

    std::string out;
    EXPECT_EQ(0, testenv::Run("cd " + testenv::Quote(target) + " && ls | grep -v -e '\\.cat$' -e '^vxinfo\\.dat$' | grep . && "
                              "for f in $(ls | grep -v -e '\\.cat$' -e '^vxinfo\\.dat$'); do unzip -t \"$f\" || exit 1; done 2>&1", &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("sub/f19.txt")) << out;
    EXPECT_NE(std::string::npos, out.find("No errors detected")) << out;
}

// Under a German locale the statistics of the log still print numbers one
// way: ',' only between thousands, '.' before decimals (scripts read them).
TEST_F(ProgramTest, LogNumbersAreTheSameUnderAGermanLocale)
{
    const std::string locales = ScratchPath("locales");
    testenv::Run("mkdir -p " + testenv::Quote(locales));
    ASSERT_EQ(0, testenv::Run("localedef -i de_DE -f UTF-8 " + testenv::Quote(locales + "/de_DE.UTF-8") + " 2>&1"));
    const std::string source = ScratchPath("source");
    testenv::Run("mkdir -p " + testenv::Quote(source) + " " + testenv::Quote(ScratchPath("out")));
    for (int i = 0; i < 4; ++i)
        testenv::WriteFile(source + "/f" + std::to_string(i) + ".txt", std::string(1500 + i, 'a' + i));
    AddSet("Docs", source);
    const std::string set = testenv::Quote(DataDir() + "/Docs.bs");
    const std::string german = "-u DISPLAY LOCPATH=" + locales + " LC_ALL=de_DE.UTF-8";
    CRun backup = RunProgram("backup-console", "-bf " + set, german);
    ASSERT_EQ(0, backup.code) << backup.output;
    CRun log = RunProgram("backup-console", "-l " + set, german);
    printf("log under de_DE.UTF-8:\n%s\n", log.output.c_str());
    size_t saving = log.output.find(" %");
    ASSERT_NE(std::string::npos, saving) << log.output;
    std::string figure = log.output.substr(log.output.rfind(' ', saving - 1) + 1, saving - log.output.rfind(' ', saving - 1) - 1);
    EXPECT_NE(std::string::npos, figure.find('.')) << figure << "\n" << log.output;
    EXPECT_EQ(std::string::npos, figure.find(',')) << figure << "\n" << log.output;
    EXPECT_NE(std::string::npos, log.output.find("6,006")) << "thousands keep their ',':\n" << log.output;
}

// Without a display the message goes to standard error, the usage to
// standard output as the console program prints it.
TEST_F(ProgramTest, TheDisplayMessageGoesToStandardError)
{
    const std::string out = ScratchPath("gui.out"), err = ScratchPath("gui.err");
    int code = testenv::Run("cd " + testenv::Quote(Scratch()) + " && env DISPLAY=:65000 LSAN_OPTIONS=" +
                            testenv::Quote(guitest::ChildLsanOptions()) + " timeout -k 5 60 " +
                            testenv::Quote(testenv::BinDir() + "/backup-gui") + " </dev/null >" + testenv::Quote(out) +
                            " 2>" + testenv::Quote(err));
    EXPECT_EQ(0, code);
    std::string stdoutText = testenv::ReadFile(out), stderrText = testenv::ReadFile(err);
    EXPECT_NE(std::string::npos, stderrText.find("Cannot open the display \":65000\"")) << stderrText;
    EXPECT_EQ(std::string::npos, stdoutText.find("Cannot open the display")) << stdoutText;
    EXPECT_NE(std::string::npos, stdoutText.find("-bf")) << "the usage stays on standard output:\n" << stdoutText;
}

// A full backup that takes some seconds, with Help > About opened while it
// runs: the archive in the storage folder grows while the box is open, and
// the run ends with every file stored, as it does without the box.
TEST_F(ProgramTest, BackupGoesOnWhileAboutIsOpen)
{
    ASSERT_FALSE(guitest::Display().empty());
    const std::string source = ScratchPath("big");
    const std::string target = ScratchPath("store");
    testenv::Run("mkdir -p " + testenv::Quote(source) + " " + testenv::Quote(target));
    const int files = 48;
    for (int i = 0; i < files; ++i)
        testenv::WriteFile(source + "/part" + std::to_string(i) + ".bin", testenv::RandomBytes(2 << 20, i));
    testenv::WriteFile(DataDir() + "/Big.bs", "STORAGE_TYPE=ZIP_FILE\nZIP_ARCHIVE=" + target +
                                                   "/big.zip\nINCLUDE_FILES1=1 " + source + "&*&\n");
    std::string command = "cd " + testenv::Quote(Scratch()) + " && " + XDisplayEnv() +
                          " BACKUP_THREADS=1 LSAN_OPTIONS=" + testenv::Quote(guitest::ChildLsanOptions()) +
                          " timeout -k 5 120 " + testenv::Quote(testenv::BinDir() + "/backup-gui") +
                          " >/dev/null 2>&1 & echo $!";
    std::string pid;
    ASSERT_EQ(0, testenv::Run(command, &pid));
    std::string window = WaitForWindow("^Pellarin");
    ASSERT_FALSE(window.empty());
    Keys(window, "Tab Tab Tab Tab Return");
    std::string question = WaitForWindow("^Choose a type of backup");
    ASSERT_FALSE(question.empty());
    Keys(question, "Down Tab Return");
    ASSERT_FALSE(WaitForWindow("^Process : Big").empty());
    // Help > About from the keyboard, while the run goes on.
    Keys(window, "alt+h Return");
    std::string about = WaitForWindow("^Information$");
    ASSERT_FALSE(about.empty());
    auto stored = [&target]() {
        std::string out;
        testenv::Run("du -sb " + testenv::Quote(target) + " | cut -f1", &out);
        return std::atoll(out.c_str());
    };
    // No window manager places it: moved off the progress window, so that
    // the pictures show both.
    XDo("windowmove --sync " + about + " 330 440");
    long long first = stored();
    guitest::Screenshot(guitest::ShotPath(Scratch(), "case1_about_during_backup_a"));
    long long last = first;
    for (int i = 0; i < 50 && last <= first + (1 << 20); ++i) {
        usleep(100000);
        last = stored();
    }
    guitest::Screenshot(guitest::ShotPath(Scratch(), "case1_about_during_backup_b"));
    std::string stillOpen;
    XDo("search --onlyvisible --name '^Information$'", &stillOpen);
    EXPECT_FALSE(stillOpen.empty()) << "About is still open";
    EXPECT_GT(last, first + (1 << 20)) << "the storage folder grew while About was open: " << first << " -> " << last;
    printf("storage folder while About was open: %lld -> %lld bytes\n", first, last);
    Keys(about, "Return");
    EXPECT_TRUE(WaitForNoWindow("^Information$"));
    std::string log = WaitForWindow("^Log$");
    ASSERT_FALSE(log.empty());
    guitest::Screenshot(guitest::ShotPath(Scratch(), "case1_backup_log"));
    Keys(log, "Tab Return");
    EXPECT_TRUE(WaitForNoWindow("^Log$"));
    Keys(window, "Tab Tab Tab Return");
    EXPECT_TRUE(WaitForNoWindow("^Pellarin"));

    std::string out;
    EXPECT_EQ(0, testenv::Run("unzip -t " + testenv::Quote(target + "/big.zip") + " 2>&1", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("No errors detected")) << out;
    for (int i = 0; i < files; ++i)
        EXPECT_NE(std::string::npos, out.find("part" + std::to_string(i) + ".bin")) << i;
}

// Every way of opening a row of the Add Folder... chooser's folder tree, in
// the program itself: a click on the expander, '+', Shift+Right and '*' (and
// the keypad's), each on an unread folder in a new chooser. The program
// stays, each way shows the levels below (a folder only shown then is chosen
// from the tree), and the editor keeps every choice until OK saves it.
TEST_F(ProgramTest, ChooserOpensAFolderRowEveryWayAndTheEditorKeepsItsChanges)
{
    ASSERT_FALSE(guitest::Display().empty());
    const std::string target = ScratchPath("out");
    const std::string tree = Home() + "/chooser-rows";
    testenv::Run("mkdir -p " + testenv::Quote(target) + " " + testenv::Quote(tree + "/nest/deep/down/bottom") + " " +
                 testenv::Quote(tree + "/nest/empty") + " " + testenv::Quote(tree + "/nest/wide/w1") + " " +
                 testenv::Quote(tree + "/nest/wide/w2"));
    AddSet("Docs", "", target);
    const std::string log = ScratchPath("gui.log");
    const std::string pid = StartGui(120, log);
    ASSERT_FALSE(pid.empty());
    const std::string window = WaitForWindow("^Pellarin");
    ASSERT_FALSE(window.empty());
    // "Edit..." is the second button after the list.
    Keys(window, "Tab Tab Return");
    const std::string editor = WaitForWindow("^Docs$");
    ASSERT_FALSE(editor.empty());

    struct Case {
        const char* way;    // xdotool keys, or "expander" for a click on it
        const char* shot;
        const char* chose;  // a folder below nest shown once the way opened it
    };
    // One level opens, or every level below: then w2 is shown too.
    const Case cases[] = {
        {"expander", "expander", "wide"},
        {"plus", "plus", "wide"},
        {"KP_Add", "kp_add", "wide"},
        {"shift+Right", "shift_right", "wide/w2"},
        {"asterisk", "asterisk", "wide/w2"},
        {"KP_Multiply", "kp_multiply", "wide/w2"},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        // Add Folder... of the included list is the fourth stop of the focus
        // chain (after the tabs and both lists); focus is back on it after
        // each chooser.
        Keys(editor, first ? "Tab Tab Tab Tab Return" : "Return");
        first = false;
        const std::string chooser = WaitForWindow("^Folder Selection$");
        ASSERT_FALSE(chooser.empty());
        // From "/" down to nest, each folder opened with '+' (a level at a time).
        std::string rest = tree.substr(1) + "/nest";
        for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
            SelectRowByName(chooser, rest.substr(0, slash));
            Keys(chooser, "plus");
            rest = rest.substr(slash + 1);
        }
        SelectRowByName(chooser, rest);
        if (std::string(c.way) == "expander") {
            int x = 0, y = 0;
            ASSERT_TRUE(SelectedRowExpander(chooser, x, y)) << "no selected row in the chooser";
            XDo("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
        } else {
            Keys(chooser, c.way);
        }
        ASSERT_TRUE(StaysAlive(pid, 1000)) << "backup-gui ended at " << c.way << ":\n" << testenv::ReadFile(log);
        std::string shown;
        XDo("search --onlyvisible --name '^Folder Selection$'", &shown);
        ASSERT_FALSE(shown.empty()) << "the chooser is still open";
        guitest::Screenshot(guitest::ShotPath(Scratch(), std::string("process_chooser_") + c.shot));
        // The folder shown only below the opened row; Return on it presses OK.
        std::string chose = c.chose;
        for (size_t slash = chose.find('/'); slash != std::string::npos; slash = chose.find('/'))
            chose = chose.substr(slash + 1);
        SelectRowByName(chooser, chose);
        Keys(chooser, "Return");
        EXPECT_TRUE(WaitForNoWindow("^Folder Selection$"));
        ASSERT_TRUE(StaysAlive(pid, 0)) << testenv::ReadFile(log);
        ASSERT_FALSE(WaitForWindow("^Docs$").empty()) << "the editor is still open";
    }
    guitest::Screenshot(guitest::ShotPath(Scratch(), "process_chooser_editor_after"));
    // OK is six stops on from Add Folder...: every choice is saved.
    Keys(editor, "Tab Tab Tab Tab Tab Tab Return");
    EXPECT_TRUE(WaitForNoWindow("^Docs$"));
    const std::string saved = testenv::ReadFile(DataDir() + "/Docs.bs");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_NE(std::string::npos, saved.find("\nINCLUDE_FILES" + std::to_string(i + 1) + "=1 " + tree + "/nest/" +
                                                cases[i].chose + "/&*&\n"))
            << cases[i].way << "\n" << saved;
    // Focus is back on "Edit...": Exit is five buttons on.
    Keys(window, "Tab Tab Tab Tab Tab Return");
    EXPECT_TRUE(WaitForNoWindow("^Pellarin"));
    EXPECT_FALSE(StaysAlive(pid, 20000)) << "the program ends";
    EXPECT_EQ(std::string::npos, testenv::ReadFile(log).find("ERROR")) << testenv::ReadFile(log);
}

// A ui.conf with indented comments, which once read as keys that no save
// could write: OK in the settings dialog of the built program saves the
// dialog's keys, writes the comments back as they were and shows no error.
TEST_F(ProgramTest, SettingsDialogSavesAUiConfWithIndentedComments)
{
    ASSERT_FALSE(guitest::Display().empty());
    const std::string conf = DataDir() + "/ui.conf";
    const std::string comments = "   # OLD=1\nLOG_EMAIL=old@example.org\n\t# tabbed=2\n";
    testenv::WriteFile(conf, comments);
    const std::string log = ScratchPath("gui.log");
    const std::string pid = StartGui(60, log);
    ASSERT_FALSE(pid.empty());
    const std::string window = WaitForWindow("^Pellarin");
    ASSERT_FALSE(window.empty());
    // File > Settings..., the menu's second item.
    Keys(window, "alt+f Down Return");
    const std::string settings = WaitForWindow("^Settings$");
    ASSERT_FALSE(settings.empty());
    guitest::Screenshot(guitest::ShotPath(Scratch(), "process_settings"));
    // OK is the dialog's default.
    Keys(settings, "Return");
    EXPECT_TRUE(WaitForNoWindow("^Settings$"));
    ASSERT_TRUE(StaysAlive(pid, 500)) << testenv::ReadFile(log);
    // No message window came up: the main window is the only one shown.
    std::string shown;
    XDo("search --onlyvisible --name '.'", &shown);
    EXPECT_EQ(window + "\n", shown) << "a window besides the main one (an error?)";
    const std::string saved = testenv::ReadFile(conf);
    std::printf("ui.conf after OK:\n%s", saved.c_str());
    EXPECT_EQ(0u, saved.find(comments)) << saved;
    EXPECT_NE(std::string::npos, saved.find("\nFTP_PROXY_TYPE=0\n")) << "the dialog's keys were written\n" << saved;
    // Focus is back on the list: Exit is the seventh button after it.
    Keys(window, "Tab Tab Tab Tab Tab Tab Tab Return");
    EXPECT_FALSE(StaysAlive(pid, 20000)) << "the program ends";
}

// A set file written by hand, scheduled from the editor's Schedule page and
// then deleted from the main window, as a user does it, on the crontab of a
// throwaway user: the save keeps the file's three lines and gives the set its
// crontab line; Delete takes the set's lines out (the editor's and one in the
// README's form) and leaves the user's own lines as they were.
TEST_F(ProgramTest, AHandWrittenSetScheduledAndDeletedLeavesItsFileAndTheCrontabAsTheUserHadThem)
{
    ASSERT_FALSE(guitest::Display().empty());
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's crontab needs root";
    const std::string user = "bkgui" + std::to_string(getpid());
    testenv::Run("userdel " + user + " >/dev/null 2>&1");
    int made = -1;
    for (int i = 0; i < 50 && made != 0; ++i)  // tests side by side may hold /etc/passwd's lock
        if ((made = testenv::Run("useradd -M -N -s /usr/sbin/nologin " + user + " 2>&1")) != 0)
            usleep(100000);
    ASSERT_EQ(0, made);
    struct UserGone {
        std::string name;
        ~UserGone()
        {
            testenv::Run("crontab -u " + name + " -r >/dev/null 2>&1");
            for (int i = 0; i < 50 && testenv::Run("userdel " + name + " >/dev/null 2>&1") != 0; ++i)
                usleep(100000);
        }
    } gone{user};
    setenv("BACKUP_CRONTAB_USER", user.c_str(), 1);  // the fixture puts the old value back
    auto crontab = [&user] {
        std::string out;
        testenv::Run("crontab -u " + user + " -l 2>/dev/null", &out);
        return out;
    };
    auto install = [&user, this](const std::string& text) {
        testenv::WriteFile(ScratchPath("crontab.in"), text);
        return testenv::Run("crontab -u " + user + " " + testenv::Quote(ScratchPath("crontab.in")));
    };
    const std::string own = "# my own jobs\nMAILTO=\"\"\n5 4 * * *   /usr/bin/true   # nightly\n";
    ASSERT_EQ(0, install(own));
    const std::string set = DataDir() + "/daily.bs";
    const std::string text = "INCLUDE_FILES1=" + Scratch() + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                             ScratchPath("out") + "\n";
    testenv::WriteFile(set, text);

    const std::string log = ScratchPath("gui.log");
    const std::string pid = StartGui(120, log);
    ASSERT_FALSE(pid.empty());
    const std::string window = WaitForWindow("^Pellarin");
    ASSERT_FALSE(window.empty());
    // "Edit..." is the second button after the list; in the editor the
    // tabs have the focus, the Schedule page is the fourth.
    Keys(window, "Tab Tab Return");
    const std::string editor = WaitForWindow("^daily$");
    ASSERT_FALSE(editor.empty());
    Keys(editor, "Right Right Right Tab");
    XDo("type --delay 40 30");
    Keys(editor, "Tab");
    XDo("type --delay 40 22");
    // OK follows the five fields.
    Keys(editor, "Tab Tab Tab Tab Return");
    ASSERT_TRUE(WaitForNoWindow("^daily$")) << testenv::ReadFile(log);
    EXPECT_EQ(text, testenv::ReadFile(set)) << "the save grew the file";
    const std::string line = "30 22 * * * " + testenv::BinDir() + "/backup-gui -bs \"" + set + "\"\n";
    EXPECT_EQ(own + line, crontab());

    // A second line of the set, in the form the README shows.
    ASSERT_EQ(0, install(line + own + "30 22 * * * /opt/pellarin/bin/backup-console -bs \"" + set + "\"\n"));
    // Focus is back on "Edit...": Delete is next; the question's OK is
    // before its default, Cancel.
    Keys(window, "Tab Return");
    const std::string question = WaitForWindow("^Warning$");
    ASSERT_FALSE(question.empty());
    Keys(question, "shift+Tab Return");
    EXPECT_TRUE(WaitForNoWindow("^Warning$"));
    ASSERT_TRUE(StaysAlive(pid, 500)) << testenv::ReadFile(log);
    EXPECT_FALSE(testenv::Exists(set));
    EXPECT_EQ(own, crontab());
    // Focus is on "Delete": Exit is four buttons on.
    Keys(window, "Tab Tab Tab Tab Return");
    EXPECT_TRUE(WaitForNoWindow("^Pellarin"));
    EXPECT_EQ(std::string::npos, testenv::ReadFile(log).find("ERROR")) << testenv::ReadFile(log);
}

}  // namespace
