// The command line of the built backup-console: every switch of the usage
// table with its exit code and what it prints, run as a process with the
// test's own HOME.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

// Replaces every "{NAME}" of text.
std::string Fill(std::string text, const std::string& name, const std::string& value)
{
    for (size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    return text;
}

enum SetKind { NO_SET, GOOD_SET, BAD_SET };

// The last words of the banner every run prints first.
const char kBannerEnd[] = "see the documentation for details.\n";

struct SwitchCase {
    const char* name;
    SetKind set;
    std::string args;
    int code;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
};

class ConsoleSwitchTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_storage = ScratchPath("storage");
        m_setFile = ScratchPath("daily.bs");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source + "/docs") + " " + Quote(m_storage)));
        testenv::WriteFile(m_source + "/docs/a.txt", "alpha\n");
        testenv::WriteFile(m_source + "/b.txt", "beta\n");
        // Backups tell changed files by their modification time in seconds:
        // the originals are older, so that a change right after a backup
        // is seen.
        ASSERT_EQ(0, testenv::Run("touch -d '1 hour ago' " + Quote(m_source + "/docs/a.txt") + " " +
                                  Quote(m_source + "/b.txt")));
    }

    void WriteGoodSet()
    {
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                 "REMOVABLE_FOLDER=" + m_storage + "\n");
    }

    // A set file without STORAGE_TYPE: refused as a bad format.
    void WriteBadSet() { consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\n"); }

    std::string Expand(const std::string& text)
    {
        return Fill(Fill(text, "{SET}", m_setFile), "{SCRATCH}", Scratch());
    }

    // Runs each case as a process with an empty emulated bus (never the
    // machine's /dev), checks its exit status and what it prints, and
    // prints what a user sees after the banner.
    void RunCases(const SwitchCase* cases, size_t count)
    {
        for (const SwitchCase* c = cases; c != cases + count; ++c) {
            SCOPED_TRACE(c->name);
            unlink(m_setFile.c_str());
            if (c->set == GOOD_SET)
                WriteGoodSet();
            else if (c->set == BAD_SET)
                WriteBadSet();
            auto started = std::chrono::steady_clock::now();
            CProgramRun run =
                RunProgram(Expand(c->args), nullptr, "BACKUP_SCSI_EMULATION=" + Quote(ScratchPath("bus")), 60);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            EXPECT_EQ(c->code, run.code) << run.output;
            size_t shownFrom = run.output.find(kBannerEnd);
            std::cout << "$ backup-console " << Expand(c->args) << "    (" << c->name << ")\n"
                      << (shownFrom == std::string::npos ? run.output
                                                         : run.output.substr(shownFrom + std::strlen(kBannerEnd)))
                      << "exit status " << run.code << " after " << seconds << " s\n\n";
            EXPECT_LT(seconds, 20.0) << "refused at once";
            for (const std::string& text : c->shown)
                EXPECT_NE(std::string::npos, run.output.find(Expand(text))) << Expand(text) << "\n" << run.output;
            for (const std::string& text : c->notShown)
                EXPECT_EQ(std::string::npos, run.output.find(Expand(text))) << Expand(text) << "\n" << run.output;
        }
    }

    std::string m_source, m_storage, m_setFile;
};

TEST_F(ConsoleSwitchTest, SwitchesGiveTheirExitCodesAndMessages)
{
    const std::string usage = "Usage:";
    const std::string banner = "Pellarin: Version 1.00.01";
    const std::string badFormat = "Can't open file \"{SET}\" with Backup Set definition or it has a bad format";
    // A set whose only include path is not there (a disk not mounted).
    testenv::WriteFile(ScratchPath("missing-source.bs"),
                       "INCLUDE_FILES1=" + ScratchPath("not-mounted") + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                           m_storage + "\n");
    const SwitchCase cases[] = {
        {"no arguments", NO_SET, "", 0,
         {banner, usage, "backup-console -bf <bsfile> : start a full backup",
          "backup-console -lk : list of encryption keys", "backup-console -ff <bsfile> : print a list of all source files"},
         {"-u : enter logon information"}},
        {"unknown lone switch", NO_SET, "-zz", 0, {banner, usage}, {}},
        {"four arguments that are not -et", GOOD_SET, "-bf {SET} extra", 0, {usage}, {"Full backup"}},
        {"-s on a good set", GOOD_SET, "-s {SET}", 0, {banner, "Format of {SET} is OK"}, {usage}},
        {"switches ignore case", GOOD_SET, "-S {SET}", 0, {"Format of {SET} is OK"}, {}},
        {"-s on a bad set", BAD_SET, "-s {SET}", 3, {"ERROR: " + badFormat}, {"is OK"}},
        {"-s on a missing file", NO_SET, "-s {SET}", 3, {badFormat}, {"is OK"}},
        {"unknown switch with a good set", GOOD_SET, "-zz {SET}", 0, {usage}, {}},
        {"-et with only a device loads it as a set", NO_SET, "-et {SCRATCH}/tape0", 3,
         {"Can't open file \"{SCRATCH}/tape0\""}, {}},
        {"-l without a log", GOOD_SET, "-l {SET}", 1, {"Can't open log file"}, {}},
        {"-el without a log", GOOD_SET, "-el {SET}", 10, {"ERROR: There is no log file /", "/daily.log to remove."}, {}},
        {"-e on a good set", GOOD_SET, "-e {SET}", 0,
         {"To edit the Backup Set, open {SET} in the any text editor"}, {"has an error"}},
        {"-e on a bad set goes on", BAD_SET, "-e {SET}", 0,
         {"Backup Set has an error. You have to fix it", "To edit the Backup Set, open {SET}"}, {}},
        {"-b with input closed runs nothing", GOOD_SET, "-b {SET}", 0, {"Choose a type of backup to run"},
         {"Full backup -", "Incremental backup -"}},
        {"-lk without keys", NO_SET, "-lk", 0, {banner, "There are no encryption keys."}, {}},
        {"-u without backup service providers", NO_SET, "-u", 1, {banner}, {}},
        {"-scanbus on a bus without units", NO_SET, "-scanbus", 0,
         {banner, "No CD/DVD recorder and no tape device was found."}, {"Tape Device", "not available"}},
        {"-ed without recorders", NO_SET, "-ed", 0, {"ERROR: No CD/DVD recorder was found."}, {"not available", "erased"}},
        {"-fd without recorders", NO_SET, "-fd", 255, {"ERROR: No CD/DVD recorder was found."},
         {"not available", "Cannot access"}},
        {"-fi on a missing include path", NO_SET, "-fi {SCRATCH}/missing-source.bs", 0,
         {"ERROR: The included path {SCRATCH}/not-mounted does not exist (is its disk mounted?): no file of it "
          "is listed.",
          "No files were found to back up."},
         {}},
        {"-et on a unit that does not exist", NO_SET, "-et {SCRATCH}/tape0 label", 0,
         {"Can't open tape device {SCRATCH}/tape0\n> "}, {"not available", "was written OK"}},
        {"-tapeserver", NO_SET, "-tapeserver", 1, {"Cannot find a port to listen at the config file"}, {}},
    };
    RunCases(cases, sizeof cases / sizeof cases[0]);
}

// A set file that is no set file (a device, a folder, a fifo, a file far
// larger than any set file) is refused before it is read, with the reason;
// so is one whose file name gives no usable set name.
TEST_F(ConsoleSwitchTest, SetFilesThatCannotBeOneAreRefusedAtOnce)
{
    const std::string badFormat0 = "Can't open file \"{SCRATCH}/..bs\" with Backup Set definition or it has a bad format";
    // Set files that are no set files, or whose name gives no usable set
    // name (a good set's keys otherwise).
    const std::string goodKeys = "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + m_storage + "\n";
    testenv::WriteFile(ScratchPath("..bs"), goodKeys);
    testenv::WriteFile(ScratchPath("...bs"), goodKeys);
    testenv::WriteFile(ScratchPath("huge.bs"), goodKeys);
    ASSERT_EQ(0, truncate(ScratchPath("huge.bs").c_str(), 300ll << 20));
    ASSERT_EQ(0, testenv::Run("mkdir " + Quote(ScratchPath("folder.bs")) + " && mkfifo " + Quote(ScratchPath("fifo.bs"))));
    const SwitchCase cases[] = {
        {"set file named ..bs", NO_SET, "-s {SCRATCH}/..bs", 3,
         {"ERROR: The backup set file {SCRATCH}/..bs cannot be used: its name gives the set name \".\"", badFormat0},
         {"is OK"}},
        {"set file named ...bs", NO_SET, "-bf {SCRATCH}/...bs", 3,
         {"ERROR: The backup set file {SCRATCH}/...bs cannot be used: its name gives the set name \"..\""},
         {"Full backup"}},
        {"the zero device as the set file", NO_SET, "-bf /dev/zero", 3,
         {"ERROR: The backup set file /dev/zero was not read: it is not a regular file."}, {"Full backup"}},
        {"a folder as the set file", NO_SET, "-s {SCRATCH}/folder.bs", 3,
         {"ERROR: The backup set file {SCRATCH}/folder.bs was not read: it is not a regular file."}, {"is OK"}},
        {"a fifo as the set file", NO_SET, "-bf {SCRATCH}/fifo.bs", 3,
         {"ERROR: The backup set file {SCRATCH}/fifo.bs was not read: it is not a regular file."}, {}},
        {"a 300 MB set file", NO_SET, "-s {SCRATCH}/huge.bs", 3,
         {"ERROR: The backup set file {SCRATCH}/huge.bs was not read: it holds 314572800 bytes, more than the "
          "1048576 a settings file may hold."},
         {"is OK"}},
        {"a 300 MB set file, tolerantly read", NO_SET, "-e {SCRATCH}/huge.bs", 3,
         {"was not read: it holds 314572800 bytes"}, {"To edit the Backup Set"}},
        {"a missing set file", NO_SET, "-bf {SCRATCH}/absent.bs", 3,
         {"ERROR: The backup set file {SCRATCH}/absent.bs was not read: No such file or directory."}, {}},
    };
    RunCases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(ConsoleSwitchTest, MissingLanguageFileEndsWithCode2AndNoBanner)
{
    std::string folder = ScratchPath("bin");
    ASSERT_EQ(0, testenv::Run("mkdir " + Quote(folder) + " && cp " + Quote(consoletest::ProgramPath()) + " " +
                              Quote(folder)));
    CProgramRun run = RunProgram("", nullptr, "", 60, "", folder + "/backup-console");
    EXPECT_EQ(2, run.code);
    EXPECT_NE(std::string::npos,
              run.output.find("Can't attach language file " + folder + "/english.lng (No such file or directory)! Exiting..."))
        << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("Version")) << run.output;
}

TEST_F(ConsoleSwitchTest, MissingUiConfIsCreatedAndItsValuesReachTheSettings)
{
    WriteGoodSet();
    CProgramRun run = RunProgram("-s " + Quote(m_setFile));
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_EQ("FTP_PROXY_ADDRESS = \nFTP_PROXY_PORT = 21\nFTP_PROXY_USERNAME = \nFTP_PROXY_PASSWORD = \n"
              "FTP_PROXY_TYPE = 0\nFTP_PASSIVE_MODE = 0\nLOG_EMAIL = \nSEND_LOG_ONLY_IF_ERROR = 0\n"
              "FullBackupProtocol = 1\nUNIX_MAIL_PATH = mail\nSEC_ENCRYPT = \nSEC_DECRYPT = \n",
              testenv::ReadFile(DataDir() + "/ui.conf"));
    std::string settings = testenv::ReadFile(DataDir() + "/lng.dat");
    EXPECT_NE(std::string::npos, settings.find("UNIX_MAIL_PATH=mail")) << settings;
    EXPECT_NE(std::string::npos, settings.find("FullBackupProtocol=1")) << settings;

    // A changed ui.conf is read as it stands, "$(ORACLE_HOME)" taken from the
    // environment.
    testenv::WriteFile(DataDir() + "/ui.conf", "UNIX_MAIL_PATH = $(oracle_home)/bin/mail\nFullBackupProtocol=0\n");
    run = RunProgram("-s " + Quote(m_setFile), nullptr, "ORACLE_HOME=/opt/o");
    ASSERT_EQ(0, run.code) << run.output;
    settings = testenv::ReadFile(DataDir() + "/lng.dat");
    EXPECT_NE(std::string::npos, settings.find("UNIX_MAIL_PATH=/opt/o/bin/mail")) << settings;
    EXPECT_NE(std::string::npos, settings.find("FullBackupProtocol=0")) << settings;
    EXPECT_EQ("UNIX_MAIL_PATH = $(oracle_home)/bin/mail\nFullBackupProtocol=0\n",
              testenv::ReadFile(DataDir() + "/ui.conf"));
}

TEST_F(ConsoleSwitchTest, UnreadableUiConfIsNeverReplaced)
{
    WriteGoodSet();
    // A folder where ui.conf should be: it cannot be read, and must not be
    // overwritten with the defaults.
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(DataDir() + "/ui.conf/keep")));
    CProgramRun run = RunProgram("-s " + Quote(m_setFile));
    EXPECT_EQ(3, run.code);
    EXPECT_NE(std::string::npos, run.output.find("ERROR: Can't read configuration file")) << run.output;
    EXPECT_TRUE(testenv::Exists(DataDir() + "/ui.conf/keep"));
}

// A backup, then the commands that work on what it left: file lists, the
// log, removing the log, deleting the set.
TEST_F(ConsoleSwitchTest, LogListAndDeleteCommandsAfterABackup)
{
    WriteGoodSet();
    CProgramRun run = RunProgram("-ff " + Quote(m_setFile));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(m_source + "/docs/a.txt\n")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(m_source + "/b.txt\n")) << run.output;

    run = RunProgram("-BF " + Quote(m_setFile));
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Full backup - ")) << run.output;

    // After the full backup only the changed file is due.
    testenv::WriteFile(m_source + "/b.txt", "beta, changed and longer\n");
    run = RunProgram("-fi " + Quote(m_setFile));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(m_source + "/b.txt\n")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find(m_source + "/docs/a.txt\n")) << run.output;

    run = RunProgram("-l " + Quote(m_setFile));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Full backup - ")) << run.output;

    run = RunProgram("-el " + Quote(m_setFile));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ(1, RunProgram("-l " + Quote(m_setFile)).code);
    EXPECT_EQ(10, RunProgram("-el " + Quote(m_setFile)).code);

    // A set store that cannot be rewritten: the set file stays.
    ASSERT_EQ(0, testenv::Run("mv " + Quote(DataDir() + "/vxinfo.dat") + " " + Quote(Scratch() + "/store") +
                              " && mkdir -p " + Quote(DataDir() + "/vxinfo.dat/x")));
    run = RunProgram("-d " + Quote(m_setFile));
    EXPECT_EQ(11, run.code) << run.output;
    EXPECT_TRUE(testenv::Exists(m_setFile));
    ASSERT_EQ(0, testenv::Run("rm -r " + Quote(DataDir() + "/vxinfo.dat") + " && mv " +
                              Quote(Scratch() + "/store") + " " + Quote(DataDir() + "/vxinfo.dat")));

    run = RunProgram("-d " + Quote(m_setFile));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_FALSE(testenv::Exists(m_setFile));
    EXPECT_FALSE(testenv::Exists(DataDir() + "/Catalogs/daily"));
}

// While one run holds the set (here an incremental backup that waits for a
// new archive name), the other commands of that set are refused.
TEST_F(ConsoleSwitchTest, BusySetIsRefused)
{
    WriteGoodSet();
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile));
    ASSERT_EQ(0, run.code) << run.output;

    std::string log = ScratchPath("background.log");
    std::string done = ScratchPath("background.code");
    // The background run's clock keeps real time (by it the archive is new,
    // so the run waits) until the test moves it on, whatever happens below.
    std::string clock = ScratchPath("background.clock");
    testenv::WriteFile(clock, "+0\n");
    struct MoveClockOn {
        std::string file;
        ~MoveClockOn() { testenv::WriteFile(file, "+600\n"); }
    } release{clock};
    ASSERT_EQ(0, testenv::Run("(timeout 300 " + consoletest::ClockFromFile(clock) + " " +
                              Quote(consoletest::ProgramPath()) + " -bi " + Quote(m_setFile) + " >" + Quote(log) +
                              " 2>&1 </dev/null; echo $? >" + Quote(done) + ") >/dev/null 2>&1 &"));
    // The background run holds the set while it waits.
    for (int i = 0; i < 300 && testenv::ReadFile(log).find("Waiting until") == std::string::npos; ++i)
        usleep(100000);
    ASSERT_NE(std::string::npos, testenv::ReadFile(log).find("Waiting until")) << testenv::ReadFile(log);

    const std::string busy = "ERROR: This backup set is busy";
    struct {
        const char* args;
        int code;
    } cases[] = {{"-bf", 1}, {"-bs", 1}, {"-r", 1}, {"-ff", 0}, {"-el", 10}, {"-d", 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        run = RunProgram(std::string(c.args) + " " + Quote(m_setFile), nullptr, "", 60);
        EXPECT_EQ(c.code, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(busy)) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find(m_source + "/b.txt")) << run.output;
    }
    // Still waiting: every refusal above was met while the set was held.
    EXPECT_FALSE(testenv::Exists(done)) << testenv::ReadFile(log);
    // Nothing of the running set was deleted under it.
    EXPECT_TRUE(testenv::Exists(m_setFile));
    EXPECT_TRUE(testenv::Exists(DataDir() + "/Catalogs/daily"));

    testenv::WriteFile(clock, "+600\n");
    for (int i = 0; i < 1200 && !testenv::Exists(done); ++i)
        usleep(100000);
    EXPECT_EQ("0\n", testenv::ReadFile(done)) << testenv::ReadFile(log);
    // The log kept the earlier run as well as the one that was under way.
    run = RunProgram("-l " + Quote(m_setFile));
    EXPECT_NE(std::string::npos, run.output.find("Full backup - ")) << run.output;
}

struct ScheduleCase {
    const char* date;   // faketime start
    const char* types;  // SCHEDULE_BACKUP_TYPES
    const char* title;  // the run's title in the log
};

// "-bs" takes the backup type from the set's weekday flags (Monday first).
TEST_F(ConsoleSwitchTest, ScheduledBackupPicksTheTypeByWeekday)
{
    const ScheduleCase cases[] = {
        {"2026-12-16 12:00:00", "0010000", "Full backup - 16.12.2026"},         // Wednesday
        {"2026-12-17 12:00:00", "0010000", "Incremental backup - 17.12.2026"},  // Thursday
        {"2026-12-20 12:00:00", "1000001", "Full backup - 20.12.2026"},         // Sunday is the seventh
        {"2026-12-20 12:00:00", "1111110", "Incremental backup - 20.12.2026"},
        {"2026-12-14 12:00:00", "111111", "Incremental backup - 14.12.2026"},   // not seven: none full
    };
    int n = 0;
    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(std::string(c.date) + " " + c.types);
        // Each case a data folder of its own: a second run of one set would
        // wait for a new archive name.
        std::string home = ScratchPath("home" + std::to_string(++n));
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home) + " " + Quote(m_storage + std::to_string(n))));
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                 "REMOVABLE_FOLDER=" + m_storage + std::to_string(n) +
                                                 "\nSCHEDULE_BACKUP_TYPES=" + c.types + "\n");
        std::string env = "HOME=" + Quote(home) + " " + consoletest::FakeTimePrefix(std::string("@") + c.date);
        CProgramRun run = RunProgram("-bs " + Quote(m_setFile), nullptr, env);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(c.title)) << run.output;
    }
}

}  // namespace
