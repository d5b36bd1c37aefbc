// The built backup-gui as a process: without a usable display it prints the
// usage like backup-console; with arguments it runs the same commands with
// the same exit codes; on the test's X server its main window lists the
// sets, remembers the selected one across runs and runs a backup, driven
// from outside with xdotool (keyboard only, as no window manager runs).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace
