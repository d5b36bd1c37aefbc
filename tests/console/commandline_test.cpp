// The command line of the built backup-console: every switch of the usage
// table with its exit code and what it prints, run as a process with the
// test's own HOME.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "backupset/DirInfo.h"
#include "backupset/SetDatabase.h"
#include "support/ServerProcess.h"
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
    // The set file's keys when the case needs a set of its own ({SOURCE} and
    // {STORAGE} filled in), the emulated bus's units, the program's standard
    // input, what goes before the program on its command line (a lock
    // holder), and steps before and after the run.
    std::string setKeys = "";
    std::string units = "";
    const char* input = nullptr;
    std::string prefix = "";
    std::function<void()> prepare = nullptr;
    std::function<void()> check = nullptr;
};

// The last lines of a run's output that hold more than blanks.
std::string LastLines(const std::string& output, size_t count)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            lines.push_back(line);
    std::string last;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        last += (last.empty() ? "" : " | ") + lines[i];
    return last;
}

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
        return Fill(Fill(Fill(Fill(Fill(text, "{SET}", m_setFile), "{SCRATCH}", Scratch()), "{SOURCE}", m_source),
                         "{STORAGE}", m_storage),
                    "{DATA}", DataDir());
    }

    // Runs each case as a process with an empty emulated bus (never the
    // machine's /dev), checks its exit status and what it prints, and
    // prints what a user sees after the banner.
    void RunCases(const SwitchCase* cases, size_t count)
    {
        std::string table;
        for (const SwitchCase* c = cases; c != cases + count; ++c) {
            SCOPED_TRACE(c->name);
            unlink(m_setFile.c_str());
            if (c->set == GOOD_SET)
                WriteGoodSet();
            else if (c->set == BAD_SET)
                WriteBadSet();
            else if (!c->setKeys.empty())
                consoletest::WriteSetFile(m_setFile, Expand(c->setKeys));
            std::string bus = ScratchPath("bus");
            testenv::Run("rm -rf " + Quote(bus));
            if (!c->units.empty()) {
                ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(bus)));
                testenv::WriteFile(bus + "/units", c->units);
            }
            if (c->prepare)
                c->prepare();
            auto started = std::chrono::steady_clock::now();
            CProgramRun run = RunProgram(Expand(c->args), c->input,
                                         "BACKUP_SCSI_EMULATION=" + Quote(bus) + " " + Expand(c->prefix), 60);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            table += std::string("| ") + c->name + " | `" + Expand(c->args) + "` | " + LastLines(run.output, 2) +
                     " | " + std::to_string(run.code) + " |\n";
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
            if (c->check)
                c->check();
        }
        std::cout << "| case | command | last lines | exit status |\n|---|---|---|---|\n" << table << "\n";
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
          "backup-console -b  <bsfile> : choose the type of backup to start", "backup-console -e  <bsfile> : show how to edit <bsfile>",
          "backup-console -d  <bsfile> : delete the backup set", "backup-console -lk : list of encryption keys",
          "backup-console -ff <bsfile> : print a list of all source files"},
         {"-u : enter logon information"}},
        {"unknown lone switch", NO_SET, "-zz", 0, {banner, usage}, {}},
        {"four arguments that are not -et", GOOD_SET, "-bf {SET} extra", 0, {usage}, {"Full backup"}},
        {"-s on a good set", GOOD_SET, "-s {SET}", 0, {banner, "Format of {SET} is OK"}, {usage}},
        {"switches ignore case", GOOD_SET, "-S {SET}", 0, {"Format of {SET} is OK"}, {}},
        {"-s on a bad set", BAD_SET, "-s {SET}", 1,
         {"ERROR: STORAGE_TYPE=: this value is not valid", "ERROR: Format of {SET} has values that are not valid"},
         {"is OK", badFormat}},
        {"-s on a missing file", NO_SET, "-s {SET}", 3, {badFormat}, {"is OK"}},
        {"-bf on a storage it does not know", NO_SET, "-bf {SET}", 3,
         {"ERROR: STORAGE_TYPE=NOSUCH: this value is not valid; it must be one of", badFormat},
         {"Full backup -"}, "INCLUDE_FILES1={SOURCE}\nSTORAGE_TYPE=NOSUCH\n"},
        {"unknown switch with a good set", GOOD_SET, "-zz {SET}", 0, {usage}, {}},
        {"-et with only a device loads it as a set", NO_SET, "-et {SCRATCH}/tape0", 3,
         {"Can't open file \"{SCRATCH}/tape0\""}, {}},
        {"-l without a log", GOOD_SET, "-l {SET}", 1, {"Can't open log file"}, {}},
        {"-el without a log", GOOD_SET, "-el {SET}", 10, {"ERROR: There is no log file /", "/daily.log to remove."}, {}},
        {"-e on a good set", GOOD_SET, "-e {SET}", 0,
         {"To edit the Backup Set, open {SET} in any text editor"}, {"has an error"}},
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
        {"-fi on a missing include path", NO_SET, "-fi {SCRATCH}/missing-source.bs", 1,
         {"ERROR: The included path {SCRATCH}/not-mounted does not exist (is its disk mounted?): no file of it "
          "is listed.",
          "ERROR: None of the included paths exists: no file is listed."},
         {"No files were found to back up."}},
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

// Makes path impossible to remove: immutable (root, or a user with the
// capability), else a folder without write permission (any other user).
void MakeUnremovable(const std::string& path, const std::string& folder)
{
    if (testenv::Run("chattr +i " + Quote(path) + " 2>/dev/null") != 0) {
        ASSERT_EQ(0, testenv::Run("chmod 555 " + Quote(folder)));
    }
}

void MakeRemovable(const std::string& path, const std::string& folder)
{
    testenv::Run("chattr -i " + Quote(path) + " 2>/dev/null; chmod 755 " + Quote(folder));
}

// Failures end with a status that says so and with their one cause as the
// last words: a busy set, a set file that stays, a set with nothing to back
// up, a tape server that is not there, a drive without a tape, a disc that
// is not erased, a units file the tape server refuses, "-e" on a file that
// is not there.
TEST_F(ConsoleSwitchTest, FailuresEndWithTheirStatusAndCause)
{
    const std::string lock = "flock -o " + Quote(DataDir() + "/locks/CorbrinBackupSetLock_daily.lock");
    const std::string busy = "ERROR: This backup set is busy";
    // A set of its own whose file cannot be removed, once backed up.
    const std::string held = ScratchPath("held");
    const std::string heldSet = held + "/kept.bs";
    const std::string readOnly = ScratchPath("ro");
    const std::string readOnlySet = readOnly + "/weekly.bs";
    const std::string goodKeys = Expand("INCLUDE_FILES1={SOURCE}\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER={STORAGE}\n");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(held) + " " + Quote(readOnly) + " " + Quote(DataDir() + "/locks")));
    const std::string notRemoved = " was not removed: ";
    const std::string nothingDeleted = ". Nothing of the set was deleted.";
    const std::string nothingIncluded = "ERROR: The backup set {SET} names nothing to back up: INCLUDE_FILES1 is "
                                        "missing or empty.";
    const int port = testenv::FreePort();
    const std::string tape = "EMULATEDTAPE 0.1.0      1.00";
    const std::string units = DataDir() + "/shared_tape_units.dat";

    const SwitchCase cases[] = {
        {"-fi on a busy set", GOOD_SET, "-fi {SET}", 1, {busy}, {"No files were found", "{SOURCE}/b.txt"},
         "", "", nullptr, lock},
        {"-ff on a busy set", GOOD_SET, "-ff {SET}", 1, {busy}, {"No files were found", "{SOURCE}/b.txt"},
         "", "", nullptr, lock},
        {"-d when the set file is immutable", NO_SET, "-d " + Quote(heldSet), 11,
         {"ERROR: The backup set file " + heldSet + notRemoved, nothingDeleted}, {},
         "", "", nullptr, "",
         [&] {
             testenv::WriteFile(heldSet, goodKeys);
             ASSERT_EQ(0, RunProgram("-bf " + Quote(heldSet)).code);
             ASSERT_TRUE(testenv::Exists(DataDir() + "/Catalogs/kept"));
             MakeUnremovable(heldSet, held);
         },
         [&] {
             // Nothing of the set went: its file, its catalogs, its entry.
             EXPECT_TRUE(testenv::Exists(heldSet));
             EXPECT_TRUE(testenv::Exists(DataDir() + "/Catalogs/kept"));
             EXPECT_EQ("kept.bs\n", testenv::ListFolder(held));
             MakeRemovable(heldSet, held);
             CProgramRun again = RunProgram("-d " + Quote(heldSet));
             EXPECT_EQ(0, again.code) << again.output;
             EXPECT_FALSE(testenv::Exists(heldSet));
             EXPECT_FALSE(testenv::Exists(DataDir() + "/Catalogs/kept"));
             EXPECT_EQ("", testenv::ListFolder(held));
         }},
        {"-d when the set file's folder is read-only", NO_SET, "-d " + Quote(readOnlySet), 11,
         {"ERROR: The backup set file " + readOnlySet + notRemoved, nothingDeleted}, {},
         "", "", nullptr, "",
         [&] {
             testenv::WriteFile(readOnlySet, goodKeys);
             MakeUnremovable(readOnly, readOnly);
         },
         [&] {
             EXPECT_TRUE(testenv::Exists(readOnlySet));
             MakeRemovable(readOnly, readOnly);
         }},
        {"-s on a set with an empty INCLUDE_FILES1", NO_SET, "-s {SET}", 1, {nothingIncluded}, {"is OK"},
         "INCLUDE_FILES1=\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER={STORAGE}\n"},
        {"-s on a set without an include key", NO_SET, "-s {SET}", 1, {nothingIncluded}, {"is OK"},
         "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER={STORAGE}\n"},
        {"-bf of a set with nothing to back up", NO_SET, "-bf {SET}", 1, {nothingIncluded},
         {"Ended with warnings", "Full backup"}, "INCLUDE_FILES1=\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER={STORAGE}\n"},
        {"-bs of a set with nothing to back up", NO_SET, "-bs {SET}", 1, {nothingIncluded}, {"backup -"},
         "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER={STORAGE}\nSCHEDULE_BACKUP_TYPES=1111111\n"},
        {"-bf to a tape server that does not listen", NO_SET, "-bf {SET}", 1,
         {"The storage could not be opened or prepared:\n    > The tape server at 127.0.0.1:" +
          std::to_string(port) + " could not be reached: Connection refused."},
         {"No such file or directory"},
         "INCLUDE_FILES1={SOURCE}\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" + tape +
             "\nTAPE_DEVICE_REMOTE_HOST=127.0.0.1\nTAPE_DEVICE_REMOTE_PORT=" + std::to_string(port) + "\n"},
        {"-bf to a tape server whose host name does not resolve", NO_SET, "-bf {SET}", 1,
         {"The storage could not be opened or prepared:\n    > The tape server at no-such-host.invalid:" +
          std::to_string(port) + " could not be reached: the host name no-such-host.invalid could not be resolved: "},
         {"No route to host"},
         "INCLUDE_FILES1={SOURCE}\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" + tape +
             "\nTAPE_DEVICE_REMOTE_HOST=no-such-host.invalid\nTAPE_DEVICE_REMOTE_PORT=" + std::to_string(port) + "\n"},
        {"-et on a drive without a tape", NO_SET, "-et " + Quote(tape) + " Monday", 0,
         {"Can't open tape device " + tape + "\n> The tape drive reported: MEDIUM NOT PRESENT.\n"},
         {"No such file or directory", "was written OK"}, "", "0 1 0 tape 16777216 nomedium\n"},
        {"-ed on a CD-R", NO_SET, "-ed", 0,
         {"ERROR: Cannot erase the disc in EMULATEDRECORDER 0.1.0  1.0: CANNOT WRITE MEDIUM - INCOMPATIBLE FORMAT."},
         {"erased!", "Cannot erase the disc!"}, "", "0 1 0 recorder cd-r\n", "1\n"},
        {"-ed without a disc", NO_SET, "-ed", 0,
         {"ERROR: Cannot erase the disc in EMULATEDRECORDER 0.1.0  1.0: MEDIUM NOT PRESENT."},
         {"erased!", "Cannot erase the disc!"}, "", "0 1 0 recorder cd-rw nomedium\n", "1\n"},
        {"-tapeserver with a units file readable by others", NO_SET, "-tapeserver", 1,
         {"ERROR: " + units + " holds passwords and is readable by others: it is not used (chmod 600 it)."},
         {"Cannot find a port"}, "", "", nullptr, "",
         [&] {
             testenv::WriteFile(units, "ShareTapePort=" + std::to_string(port) + "\n" + tape + "=s3cret\n");
             ASSERT_EQ(0, testenv::Run("chmod 644 " + Quote(units)));
         },
         [&] { unlink(units.c_str()); }},
        {"-e on a missing file", NO_SET, "-e {SCRATCH}/absent.bs", 3,
         {"ERROR: The backup set file {SCRATCH}/absent.bs was not read: No such file or directory."},
         {"To edit the Backup Set", "has an error"}},
        {"-e on a file that is no set file", NO_SET, "-e {SET}", 0,
         {"ERROR: Backup Set has an error. You have to fix it to be able to run backup or restore",
          "To edit the Backup Set, open {SET} in any text editor"},
         {}, "a letter, not a set\n"},
    };
    RunCases(cases, sizeof cases / sizeof cases[0]);
}

// What a command found nothing for, or what is wrong with a set, is said and
// ends with the status of a failure where a backup run of the same set
// fails: "-fi" and "-ff" with none of the included paths there (as "-bf"),
// "-r" with no folder chosen; "-e" says that the set has an error wherever
// "-s" finds one, and stays 0.
TEST_F(ConsoleSwitchTest, NothingFoundOrChosenAndSetErrorsAreSaid)
{
    const std::string notThere = "ERROR: The included path {SCRATCH}/not-mounted does not exist";
    const std::string noneThere = "ERROR: None of the included paths exists: no file is listed.";
    const std::string noneFound = "No files were found to back up.";
    const std::string twoMissing = "INCLUDE_FILES1={SCRATCH}/not-mounted\nINCLUDE_FILES2={SCRATCH}/gone\n"
                                   "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER={STORAGE}\n";
    const std::string storage = "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER={STORAGE}\n";
    const std::string hasError = "ERROR: Backup Set has an error. You have to fix it";
    const std::string toEdit = "To edit the Backup Set, open {SET} in any text editor";
    const std::string noFolder = "ERROR: No folder was chosen to restore: nothing was restored.";
    auto backedUp = [&] { ASSERT_EQ(0, RunProgram("-bf " + Quote(m_setFile)).code); };
    // No download, into a folder of the test, the source folder.
    const std::string answers = "N\n" + ScratchPath("back") + "\n" + m_source + "\n\n";
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(ScratchPath("empty"))));

    const SwitchCase cases[] = {
        {"-fi with none of two include paths there", NO_SET, "-fi {SET}", 1,
         {notThere, "ERROR: The included path {SCRATCH}/gone does not exist", noneThere}, {noneFound}, twoMissing},
        {"-ff with none of two include paths there", NO_SET, "-ff {SET}", 1, {notThere, noneThere}, {noneFound},
         twoMissing},
        {"-bf with none of two include paths there", NO_SET, "-bf {SET}", 1,
         {"None of the included paths exists: nothing was backed up."}, {}, twoMissing},
        {"-fi with one of two include paths there", NO_SET, "-fi {SET}", 0, {notThere, "{SOURCE}/b.txt"},
         {noneThere, noneFound}, "INCLUDE_FILES1={SCRATCH}/not-mounted\nINCLUDE_FILES2={SOURCE}\n" + storage},
        {"-fi of an empty folder that is there", NO_SET, "-fi {SET}", 0, {"\n{SCRATCH}/empty/\n"},
         {noneThere, "ERROR"}, "INCLUDE_FILES1={SCRATCH}/empty\n" + storage},
        {"-ff of a set without an include key", NO_SET, "-ff {SET}", 1,
         {"ERROR: The backup set {SET} names nothing to back up"}, {noneFound}, storage},
        {"-e with a flag that is not 0 or 1", NO_SET, "-e {SET}", 0,
         {"WARNING: IS_PATCH_MODE=yes: this value is not valid; it must be 0 or 1. It is read as 0.", toEdit},
         {hasError, "ERROR"}, "INCLUDE_FILES1={SOURCE}\n" + storage + "IS_PATCH_MODE=yes\n"},
        {"-e with a port that is no port", NO_SET, "-e {SET}", 0,
         {hasError, "ERROR: FTP_PORT=0: this value is not valid; it must be a port number from 1 to 65535.", toEdit},
         {}, "INCLUDE_FILES1={SOURCE}\n" + storage + "FTP_PORT=0\n"},
        {"-e with a numbered key after a gap", NO_SET, "-e {SET}", 0,
         {hasError, "ERROR: INCLUDE_FILES3 was not read", toEdit}, {},
         "INCLUDE_FILES1={SOURCE}\nINCLUDE_FILES3={SOURCE}\n" + storage},
        {"-e with a storage type nobody knows", NO_SET, "-e {SET}", 0,
         {hasError, "ERROR: STORAGE_TYPE=BOGUS: this value is not valid", toEdit}, {},
         "INCLUDE_FILES1={SOURCE}\nSTORAGE_TYPE=BOGUS\n"},
        {"-r with no folder chosen", GOOD_SET, "-r {SET}", 1, {noFolder},
         {"none of the chosen files or folders exists", "RESTORE PROCESS OUTPUT", "Can't get information"}, "", "",
         "N\n\n\n", "", backedUp},
        // With the backup of the case before.
        {"-r with a folder chosen", GOOD_SET, "-r {SET}", 0, {"[Ended successfully.]"}, {noFolder}, "", "",
         answers.c_str(), "", nullptr,
         [&] { EXPECT_EQ("beta\n", testenv::ReadFile(ScratchPath("back") + m_source + "/b.txt")); }},
    };
    RunCases(cases, sizeof cases / sizeof cases[0]);
}

// The names of the sets in the set store.
std::vector<std::string> StoredSetNames(const std::string& store)
{
    CUniversalBackupSetDatabase reader(store.c_str(), 1);
    std::vector<std::string> names;
    while (CDirInfo* set = reader.GetNextSet())
        names.push_back(set->Desc.GetText());
    return names;
}

// "-d" needs only the set's name: a set whose file does not load (the
// template the graphical program's "new set" copies, a storage type nobody
// knows, a path that is no full one) is deleted as any other set, with its
// set store entry and its catalogs, and none of the loader's findings is
// shown. A file that gives no set name, is no set file or is not there is
// refused with status 3; a busy set with 11.
TEST_F(ConsoleSwitchTest, DeleteNeedsOnlyTheSetsName)
{
    const std::string store = DataDir() + "/vxinfo.dat";
    const std::string catalogs = DataDir() + "/Catalogs/daily";
    const std::string goodKeys = Expand("INCLUDE_FILES1={SOURCE}\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER={STORAGE}\n");
    // Backed up (a store entry and catalogs), then the file is spoilt. Each
    // backup runs minutes after the one before, so that it names its archive
    // after a minute of its own.
    int runs = 0;
    auto backedUpThen = [&](const std::string& keys) {
        return [&, keys] {
            testenv::WriteFile(m_setFile, goodKeys);
            ASSERT_EQ(0, RunProgram("-bf " + Quote(m_setFile), nullptr, consoletest::ClockAhead(180 * ++runs)).code);
            ASSERT_EQ(std::vector<std::string>{"daily"}, StoredSetNames(store));
            ASSERT_TRUE(testenv::Exists(catalogs));
            testenv::WriteFile(m_setFile, Expand(keys));
        };
    };
    auto allGone = [&] {
        EXPECT_FALSE(testenv::Exists(m_setFile));
        EXPECT_FALSE(testenv::Exists(catalogs));
        EXPECT_EQ(std::vector<std::string>{}, StoredSetNames(store));
        EXPECT_EQ(std::string::npos, testenv::ListFolder(Scratch()).find(".deleting-"));
    };
    auto kept = [&] { EXPECT_TRUE(testenv::Exists(m_setFile)); };
    const std::string bad = "ERROR: Can't open file \"{SET}\" with Backup Set definition";
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(ScratchPath("folder.bs")) + " " + Quote(DataDir() + "/locks")));
    testenv::WriteFile(ScratchPath("..bs"), goodKeys);

    const SwitchCase cases[] = {
        {"the template of a new set", NO_SET, "-d {SET}", 0, {}, {"ERROR"}, "", "", nullptr, "",
         [&] { ASSERT_EQ(0, testenv::Run("cp " + Quote(testenv::BinDir() + "/sample.bs") + " " + Quote(m_setFile))); },
         allGone},
        {"a backed-up set whose storage type nobody knows", NO_SET, "-d {SET}", 0, {}, {"ERROR"}, "", "", nullptr, "",
         backedUpThen("INCLUDE_FILES1={SOURCE}\nSTORAGE_TYPE=BOGUS\n"), allGone},
        {"a backed-up set with a relative include path", NO_SET, "-d {SET}", 0, {}, {"ERROR"}, "", "", nullptr, "",
         backedUpThen("INCLUDE_FILES1=docs\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER={STORAGE}\n"), allGone},
        {"a backed-up set that loads", NO_SET, "-d {SET}", 0, {}, {"ERROR"}, "", "", nullptr, "",
         backedUpThen(goodKeys), allGone},
        {"a busy set that does not load", NO_SET, "-d {SET}", 11, {"ERROR: This backup set is busy"},
         {"has an error"}, "INCLUDE_FILES1={SOURCE}\n", "", nullptr,
         "flock -o " + Quote(DataDir() + "/locks/CorbrinBackupSetLock_daily.lock"), nullptr, kept},
        {"a file whose name gives no set name", NO_SET, "-d {SCRATCH}/..bs", 3,
         {"ERROR: The backup set file {SCRATCH}/..bs cannot be used"}, {"has an error"}, "", "", nullptr, "",
         nullptr, [&] { EXPECT_TRUE(testenv::Exists(ScratchPath("..bs"))); }},
        {"a folder as the set file", NO_SET, "-d {SCRATCH}/folder.bs", 3,
         {"ERROR: The backup set file {SCRATCH}/folder.bs was not read: it is not a regular file."}, {},
         "", "", nullptr, "", nullptr, [&] { EXPECT_TRUE(testenv::Exists(ScratchPath("folder.bs"))); }},
        {"a file that is not there", NO_SET, "-d {SET}", 3,
         {"ERROR: The backup set file {SET} was not read: No such file or directory.", bad}, {}},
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

// While one run holds the set (here an incremental backup whose start
// command waits for the test), the other commands of that set are refused.
TEST_F(ConsoleSwitchTest, BusySetIsRefused)
{
    WriteGoodSet();
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile));
    ASSERT_EQ(0, run.code) << run.output;

    std::string log = ScratchPath("background.log");
    // The background run's exit status, put in place whole once it is known.
    std::string done = ScratchPath("background.code");
    // The background run holds the set until the test releases it, whatever
    // happens below.
    std::string held = ScratchPath("background.held");
    std::string release = ScratchPath("background.release");
    struct Release {
        std::string file;
        ~Release() { testenv::WriteFile(file, "go\n"); }
    } releaseAtEnd{release};
    std::string heldSet = ScratchPath("held.bs");
    consoletest::WriteSetFile(heldSet, testenv::ReadFile(m_setFile) + "STARTUP_COMMAND1=touch " + Quote(held) +
                                           "; while [ ! -e " + Quote(release) + " ]; do sleep 0.1; done\n");
    ASSERT_EQ(0, testenv::Run("cp " + Quote(heldSet) + " " + Quote(m_setFile)));
    ASSERT_EQ(0, testenv::Run("(timeout 300 " + Quote(consoletest::ProgramPath()) + " -bi " + Quote(m_setFile) +
                              " >" + Quote(log) + " 2>&1 </dev/null; echo $? >" + Quote(done + ".part") + "; mv " +
                              Quote(done + ".part") + " " + Quote(done) + ") >/dev/null 2>&1 &"));
    ASSERT_TRUE(testenv::WaitFor([&] { return testenv::Exists(held); }, 30)) << testenv::ReadFile(log);
    WriteGoodSet();

    const std::string busy = "ERROR: This backup set is busy";
    struct {
        const char* args;
        int code;
    } cases[] = {{"-bf", 1}, {"-bs", 1}, {"-r", 1}, {"-ff", 1}, {"-fi", 1}, {"-el", 10}, {"-d", 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        run = RunProgram(std::string(c.args) + " " + Quote(m_setFile), nullptr, "", 60);
        EXPECT_EQ(c.code, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(busy)) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find(m_source + "/b.txt")) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("No files were found")) << run.output;
    }
    // Still waiting: every refusal above was met while the set was held.
    EXPECT_FALSE(testenv::Exists(done)) << testenv::ReadFile(log);
    // Nothing of the running set was deleted under it.
    EXPECT_TRUE(testenv::Exists(m_setFile));
    EXPECT_TRUE(testenv::Exists(DataDir() + "/Catalogs/daily"));

    testenv::WriteFile(release, "go\n");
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
