// Runs that could not back up everything they were asked to must say so:
// the built backup-console as a process on trees made here, its log lines,
// run results and exit codes. Also the checks of a set file by "-s", user
// commands that fail, the branding log copy on the storage, and what runs
// killed half-way leave behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class RunWarningsTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_storage = ScratchPath("storage");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_storage)));
        testenv::WriteFile(m_source + "/plain.txt", "a plain file\n");
    }

    std::string StorageLines() const { return "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + m_storage + "\n"; }

    // The names in the newest archive volume on the storage (unzip -Z1).
    std::string NewestVolumeNames()
    {
        std::string out;
        testenv::Run("cd " + Quote(m_storage) + " && unzip -Z1 \"$(ls *.z[0-9]* | grep -v cat$ | sort | tail -n 1)\"",
                     &out);
        return out;
    }

    std::string m_source, m_storage;
};

struct WarningCase {
    const char* name;
    std::function<void(const std::string& source)> prepare;  // may be null
    std::string setText;                                       // "$S" the source, "$T" the storage, "$X" scratch
    const char* command;                                       // "-bf" or "-s"
    int code;
    std::vector<std::string> shown;                            // "$S", "$X" replaced
    std::vector<std::string> notShown;
};

std::string Expand(std::string text, const std::string& source, const std::string& storage,
                   const std::string& scratch)
{
    for (auto [key, value] : {std::pair<std::string, std::string>{"$S", source}, {"$T", storage}, {"$X", scratch}}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// What used to pass as a clean run (or a set file said to be fine), each a
// backup or a check of a set file.
TEST_F(RunWarningsTest, WhatARunCannotDoIsSaid)
{
    const std::string storage = "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=$T\n";
    const WarningCase cases[] = {
        {"an include path that does not exist (a disk not mounted)", nullptr,
         "INCLUDE_FILES1=$S\nINCLUDE_FILES2=$X/not mounted/disk\n" + storage, "-bf", 0,
         {"Ended with warnings.", "The included path $X/not mounted/disk does not exist"}, {}},
        {"no include path exists (the disk of both is not mounted)", nullptr,
         "INCLUDE_FILES1=$X/not mounted/a\nINCLUDE_FILES2=$X/not mounted/b\n" + storage, "-bf", 1,
         {"Ended with errors.", "The included path $X/not mounted/a does not exist",
          "The included path $X/not mounted/b does not exist", "None of the included paths exists: nothing was "
                                                                 "backed up."},
         {"Ended with warnings."}},
        {"an include path that is a link to a folder, run",
         [](const std::string& source) {
             ASSERT_EQ(0, testenv::Run("cd " + Quote(source) + " && mkdir real && mv plain.txt real && ln -s real link"));
         },
         "INCLUDE_FILES1=$S/link\nRESOLVE_LINKS=1\n" + storage, "-bf", 0,
         {"Ended with warnings.", "The included path $S/link is a symbolic link to a folder: only the link is backed "
                                  "up"},
         {"real/plain.txt"}},
        {"an include path that is a link to a folder, listed",
         [](const std::string& source) {
             ASSERT_EQ(0, testenv::Run("cd " + Quote(source) + " && mkdir real && mv plain.txt real && ln -s real link"));
         },
         "INCLUDE_FILES1=$S/link\nRESOLVE_LINKS=1\n" + storage, "-ff", 0, {"$S/link"}, {"$S/real"}},
        {"no include entry at all", nullptr, storage, "-bf", 1,
         {"names nothing to back up: INCLUDE_FILES1 is missing or empty."}, {"Full backup", "Ended with warnings."}},
        {"a byte-order mark before the first key", nullptr, "\xEF\xBB\xBFINCLUDE_FILES1=$S\n" + storage, "-bf", 0,
         {"Ended successfully.", "Files: 2\n"}, {"with warnings", "names no files"}},
        {"a pipe, a socket and a name with a line break",
         [](const std::string& source) {
             ASSERT_EQ(0, testenv::Run("cd " + Quote(source) + " && mkfifo pipe && python3 -c \"import socket; "
                                       "socket.socket(socket.AF_UNIX).bind('sock')\" && printf x > 'line\nbreak'"));
         },
         "INCLUDE_FILES1=$S\n" + storage, "-bf", 0,
         {"Ended with warnings.", "$S/pipe is a pipe, socket or device", "$S/sock is a pipe, socket or device",
          "$S/line?break"},
         {}},
        {"a storage folder that is missing (an unplugged disk)", nullptr,
         "INCLUDE_FILES1=$S\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=$X/unplugged/disk\n", "-bf", 1,
         {"Ended with errors.", "The storage folder $X/unplugged/disk/ does not exist", "Try again?"}, {}},
        {"commands that fail before and after the backup", nullptr,
         "INCLUDE_FILES1=$S\n" + storage +
             "BEFORE_BACKUP_COMMAND1=echo dump failed >&2; exit 7\nAFTER_BACKUP_COMMAND1=no-such-program-here\n",
         "-bf", 1,
         {"Ended with errors.", "The command echo dump failed >&2; exit 7 ended with exit status 7.", "> dump failed",
          "The command no-such-program-here ended with exit status 127.", "no-such-program-here: not found"},
         {}},
        {"a relative include path, checked", nullptr, "INCLUDE_FILES1=source\n" + storage, "-s", 3,
         {"The value of INCLUDE_FILES1 is not a full path beginning with '/': \"source\""}, {"is OK"}},
        {"a relative include path, run", nullptr, "INCLUDE_FILES1=$S\nINCLUDE_FILES2=0 source&*.txt\n" + storage,
         "-bf", 3, {"The value of INCLUDE_FILES2 is not a full path"}, {"Full backup"}},
        {"a relative storage folder", nullptr, "INCLUDE_FILES1=$S\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=storage\n",
         "-s", 3, {"The value of REMOVABLE_FOLDER is not a full path"}, {}},
        {"a NUL byte in a path", nullptr, std::string("INCLUDE_FILES1=$S/x\0/y\n", 23) + storage, "-s", 3,
         {"The value of INCLUDE_FILES1 holds control characters: \"$S/x?/y\""}, {"is OK"}},
        {"numbered keys after a gap", nullptr,
         "INCLUDE_FILES1=$S\nINCLUDE_FILES3=$S\nAFTER_BACKUP_COMMAND2=true\nINCLUDE_FILES1=$X\n" + storage, "-s", 1,
         {"INCLUDE_FILES3 was not read", "(INCLUDE_FILES2)", "AFTER_BACKUP_COMMAND2 was not read",
          "INCLUDE_FILES1 was not read: the file names it more than once"},
         {"is OK"}},
        {"a misspelt key, checked", nullptr, "INCLUDE_FILES1=$S\nINCLUDE_FILE2=$X\n" + storage, "-s", 0,
         {"WARNING: The key INCLUDE_FILE2 is not a key of a backup set file and is not read (is it misspelt?).",
          "is OK"},
         {"ERROR"}},
        {"values the loader cannot take, checked", nullptr,
         "INCLUDE_FILES1=$S\nSTORAGE_TYPE=NOPE\nIS_PATCH_MODE=yes\nFTP_PORT=99999\nSCHEDULE_BACKUP_TYPES=1000\n",
         "-s", 1,
         {"STORAGE_TYPE=NOPE: this value is not valid; it must be one of ZIP_FILE, REMOVABLE, FTP, TAPE, FILE_COPY "
          "and FTP_COPY.",
          "IS_PATCH_MODE=yes: this value is not valid; it must be 0 or 1.",
          "FTP_PORT=99999: this value is not valid; it must be a port number from 1 to 65535.",
          "SCHEDULE_BACKUP_TYPES=1000: this value is not valid; it must be seven characters",
          "has values that are not valid"},
         {"is OK"}},
        // Values the reader still takes as a number are warnings that say
        // what is read; values no run can use, and keys never read, are
        // errors. A backup run agrees with the check: it says the same and
        // ends with it (the files are backed up all the same).
        {"a flag and a count outside their form, checked", nullptr,
         "INCLUDE_FILES1=$S\nRESOLVE_LINKS=2\nMAX_VERSION_HISTORY_LENGHT=-1\nIS_PATCH_MODE=abc\n" + storage, "-s", 0,
         {"WARNING: RESOLVE_LINKS=2: this value is not valid; it must be 0 or 1. It is read as 2.",
          "WARNING: MAX_VERSION_HISTORY_LENGHT=-1: this value is not valid; it must be a whole number, 0 or more. "
          "It is read as -1.",
          "WARNING: IS_PATCH_MODE=abc: this value is not valid; it must be 0 or 1. It is read as 0.", "is OK"},
         {"ERROR", "not read"}},
        {"a flag outside its form, run", nullptr,
         "INCLUDE_FILES1=$S\nIS_PATCH_MODE=abc\nSCHEDULE_BACKUP_TYPES=11\n" + storage, "-bf", 0,
         {"Ended with warnings.", "IS_PATCH_MODE=abc: this value is not valid; it must be 0 or 1. It is read as 0.",
          "SCHEDULE_BACKUP_TYPES=11: this value is not valid; it must be seven characters 0 or 1, one for each day "
          "from Monday on. It is read as 0000000.",
          "Files: 2\n"},
         {"Ended successfully.", "ERROR"}},
        {"a port that is no port, checked", nullptr, "INCLUDE_FILES1=$S\nFTP_PORT=99999\n" + storage, "-s", 1,
         {"ERROR: FTP_PORT=99999: this value is not valid; it must be a port number from 1 to 65535.",
          "has values that are not valid"},
         {"is OK", "read as"}},
        {"a port that is no port and a key never read, run", nullptr,
         "INCLUDE_FILES1=$S\nINCLUDE_FILES3=$X\nFTP_PORT=99999\n" + storage, "-bf", 1,
         {"Ended with errors.", "FTP_PORT=99999: this value is not valid; it must be a port number from 1 to 65535.",
          "INCLUDE_FILES3 was not read", "Files: 2\n"},
         {"Ended successfully.", "Ended with warnings."}},
        {"a set file without problems", nullptr, "INCLUDE_FILES1=$S\nINCLUDE_FILES2=$X&*.txt\n" + storage, "-s", 0,
         {"is OK"}, {"not read"}},
    };
    int index = 0;
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = m_source + std::to_string(++index);
        ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_source) + " " + Quote(source)));
        if (c.prepare)
            c.prepare(source);
        std::string setFile = ScratchPath("case" + std::to_string(index) + ".bs");
        consoletest::WriteSetFile(setFile, Expand(c.setText, source, m_storage, Scratch()));
        CProgramRun run = RunProgram(std::string(c.command) + " " + Quote(setFile));
        EXPECT_EQ(c.code, run.code) << run.output;
        for (const std::string& text : c.shown)
            EXPECT_TRUE(Contains(run.output, Expand(text, source, m_storage, Scratch()))) << text << "\n" << run.output;
        for (const std::string& text : c.notShown)
            EXPECT_FALSE(Contains(run.output, text)) << text << "\n" << run.output;
    }
    // The missing storage folder was not made.
    EXPECT_FALSE(testenv::Exists(ScratchPath("unplugged")));
}

// A value no run can use is an error of the check, status 1, also where it
// keeps the storage from being set up; the check still names the other
// errors of the file. A backup run of such a set stops before it starts
// (status 3).
TEST_F(RunWarningsTest, ValuesNoRunCanUseAreErrorsOfTheCheck)
{
    const std::string ftp = "INCLUDE_FILES1=$S\nFTP_ADDRESS=127.0.0.1\nFTP_USERNAME=u\nFTP_PASSWORD=p\n";
    struct Case {
        const char* name;
        std::string setText;
        int runCode;  // of -bf; -1: not run (it would reach for a server)
    } cases[] = {
        {"STORAGE_TYPE=NOSUCH", ftp + "STORAGE_TYPE=NOSUCH\nFTP_PORT=21\n", 3},
        {"FTP_PORT=abc", ftp + "STORAGE_TYPE=FTP\nFTP_PORT=abc\n", 3},
        {"FTP_PORT=0", ftp + "STORAGE_TYPE=FTP\nFTP_PORT=0\n", 3},
        {"FTP_PORT=70000", ftp + "STORAGE_TYPE=FTP\nFTP_PORT=70000\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string setFile = ScratchPath("values.bs");
        // A second error the check must name beside the value.
        consoletest::WriteSetFile(setFile, Expand(c.setText, m_source, m_storage, Scratch()) + "INCLUDE_FILES3=/x\n");
        CProgramRun run = RunProgram("-s " + Quote(setFile));
        EXPECT_EQ(1, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, std::string("ERROR: ") + c.name + ": this value is not valid")) << run.output;
        EXPECT_TRUE(Contains(run.output, "INCLUDE_FILES3 was not read")) << run.output;
        EXPECT_TRUE(Contains(run.output, "has values that are not valid")) << run.output;
        EXPECT_FALSE(Contains(run.output, "Can't open file")) << run.output;
        EXPECT_FALSE(Contains(run.output, "is OK")) << run.output;
        if (c.runCode >= 0) {
            run = RunProgram("-bf " + Quote(setFile));
            EXPECT_EQ(c.runCode, run.code) << run.output;
            EXPECT_FALSE(Contains(run.output, "Full backup")) << run.output;
        }
    }
}

// The template shipped with the program, filled in as its comments say:
// the check finds nothing to say against it, and it backs up.
TEST_F(RunWarningsTest, TheShippedTemplateFilledInPassesTheCheck)
{
    std::string text = testenv::ReadFile(testenv::SourceDir() + "/console/sample.bs");
    for (auto [key, value] : {std::pair<std::string, std::string>{"INCLUDE_FILES1=", m_source},
                              {"REMOVABLE_FOLDER=", m_storage}}) {
        size_t at = text.find("\n" + key + "\n");
        ASSERT_NE(std::string::npos, at) << key;
        text.insert(at + 1 + key.size(), value);
    }
    std::string setFile = ScratchPath("daily.bs");
    consoletest::WriteSetFile(setFile, text);
    CProgramRun run = RunProgram("-s " + Quote(setFile));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Format of " + setFile + " is OK")) << run.output;
    EXPECT_FALSE(Contains(run.output, "ERROR")) << run.output;
    EXPECT_FALSE(Contains(run.output, "WARNING")) << run.output;
    run = RunProgram("-bf " + Quote(setFile));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Ended successfully.")) << run.output;
}

// A storage folder inside the backed-up tree, and the program's own data
// folder in it too: neither is ever selected, so the second run does not
// back up the first one's archives.
TEST_F(RunWarningsTest, TheStorageAndTheDataFolderAreNeverSelected)
{
    std::string tree = Home();
    std::string storage = tree + "/backups";
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(storage) + " && cp " + Quote(m_source + "/plain.txt") + " " +
                              Quote(tree)));
    std::string setFile = ScratchPath("home.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + tree + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                           storage + "\n");
    CProgramRun run = RunProgram("-bf " + Quote(setFile));
    ASSERT_EQ(0, run.code) << run.output;
    run = RunProgram("-bf " + Quote(setFile), nullptr, consoletest::ClockAhead());
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Ended successfully.")) << run.output;
    m_storage = storage;
    std::string names = NewestVolumeNames();
    EXPECT_TRUE(Contains(names, tree.substr(1) + "/plain.txt")) << names;
    EXPECT_FALSE(Contains(names, "/backups")) << names;
    EXPECT_FALSE(Contains(names, "/Pellarin")) << names;
}

// A branding "oem.ini" that sends a copy of the log to the storage: the copy
// is there, and the check of the written files does not call it missing.
TEST_F(RunWarningsTest, TheBrandingLogCopyIsNotReportedMissing)
{
    std::string program = ScratchPath("program");
    ASSERT_EQ(0, testenv::Run("mkdir " + Quote(program) + " && cp " + Quote(consoletest::ProgramPath()) + " " +
                              Quote(testenv::BinDir() + "/english.lng") + " " + Quote(program)));
    testenv::WriteFile(ScratchPath("oem.txt"), "BLOCK OEMInfo\nSEND_LOGS_TO=SEND_PLAIN\n");
    ASSERT_EQ(0, testenv::Run(Quote(testenv::BinDir() + "/lngpack") + " " + Quote(ScratchPath("oem.txt")) + " " +
                              Quote(program + "/oem.ini")));
    std::string setFile = ScratchPath("branded.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\n" + StorageLines());
    CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, "", 300, "", program + "/backup-console");
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Ended successfully.")) << run.output;
    EXPECT_FALSE(Contains(run.output, "missing from it")) << run.output;
    std::string stored = testenv::ListFolder(m_storage);
    EXPECT_TRUE(Contains(stored, "log_")) << stored;
}

// Files and folders this user may not read, seen by an ordinary user (made
// here, with a HOME of its own): each is named in a warning, the rest is
// backed up, and the run ends with warnings.
TEST_F(RunWarningsTest, UnreadableFilesAndFoldersAreNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a user to run as needs root";
    testenv::TempDir root("user");
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    const std::string home = root / "home";
    const std::string program = root / "program";
    const std::string source = root / "source";
    const std::string user = "bk26w" + std::to_string(getpid());
    std::string out;
    testenv::Run("userdel " + user + " >/dev/null 2>&1");
    int made = -1;
    for (int i = 0; i < 50 && made != 0; ++i) {
        made = testenv::Run("useradd -M -N -d " + Quote(home) + " -s /bin/sh " + user + " 2>&1", &out);
        if (made != 0)
            usleep(100000);
    }
    ASSERT_EQ(0, made) << out;
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home + "/storage") + " " + Quote(program) + " " +
                              Quote(source + "/locked") + " && cp " + Quote(consoletest::ProgramPath()) + " " +
                              Quote(testenv::BinDir() + "/english.lng") + " " + Quote(program) + " && chown -R " +
                              user + " " + Quote(home) + " && chmod 755 " + Quote(source)));
    testenv::WriteFile(source + "/open.txt", "anyone may read this\n");
    testenv::WriteFile(source + "/secret.txt", "root only\n");
    testenv::WriteFile(source + "/locked/inside.txt", "behind a locked door\n");
    ASSERT_EQ(0, testenv::Run("chmod 600 " + Quote(source + "/secret.txt") + " && chmod 700 " +
                              Quote(source + "/locked")));
    testenv::WriteFile(home + "/mine.bs", "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                              home + "/storage\n");
    // LeakSanitizer needs ptrace rights that an ordinary user may lack.
    int code = testenv::Run("cd " + Quote(home) + " && runuser -u " + user + " -- env HOME=" + Quote(home) +
                                " ASAN_OPTIONS=detect_leaks=0 " + Quote(program + "/backup-console") + " -bf " +
                                Quote(home + "/mine.bs") + " </dev/null 2>&1",
                            &out);
    std::string names;
    testenv::Run("cd " + Quote(home + "/storage") + " && unzip -Z1 *.z000", &names);
    for (int i = 0; i < 50 && testenv::Run("userdel " + user + " >/dev/null 2>&1") != 0; ++i)
        usleep(100000);

    EXPECT_EQ(0, code) << out;
    EXPECT_TRUE(Contains(out, "Ended with warnings.")) << out;
    EXPECT_TRUE(Contains(out, "The file " + source + "/secret.txt cannot be read (Permission denied)")) << out;
    EXPECT_TRUE(Contains(out, "The folder " + source + "/locked/ cannot be read (Permission denied)")) << out;
    EXPECT_TRUE(Contains(names, source.substr(1) + "/open.txt")) << names;
    EXPECT_FALSE(Contains(names, "secret.txt")) << names;
}

// Runs killed with SIGKILL half-way leave their temporary folder, the
// archive they were writing and an unqueued volume. The next run removes
// them, and leaves alone the temporary folder of a process still alive.
TEST_F(RunWarningsTest, LeftoversOfKilledRunsAreRemovedByTheNextRun)
{
    std::string temp = ScratchPath("tmp");
    std::string zipFolder = ScratchPath("zip");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(temp + "/dv-alive") + " " + Quote(zipFolder)));
    for (int i = 0; i < 6; i++)
        testenv::WriteFile(m_source + "/file" + std::to_string(i), testenv::RandomBytes(50000, (uint32_t)i));
    ASSERT_EQ(0, testenv::Run("touch -d '1 month ago' " + Quote(m_source) + "/*"));
    const std::string slow = "BEFORE_FILE_COMMAND1=sleep 1\n";
    std::string storageSet = ScratchPath("killed.bs");
    std::string zipSet = ScratchPath("zipped.bs");
    const std::string storageText = "INCLUDE_FILES1=" + m_source + "\n" + StorageLines();
    const std::string zipText = "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=ZIP_FILE\nZIP_ARCHIVE=" + zipFolder +
                                "/zipped.zip\n";
    const std::string env = "TMPDIR=" + Quote(temp);
    const std::string queue = DataDir() + "/queue";

    // Starts a run, waits until the file pattern (a shell glob) exists, and
    // kills it.
    auto killWhen = [&](const std::string& setFile, const std::string& glob) {
        std::string pidFile = ScratchPath("pid");
        ASSERT_EQ(0, testenv::Run("(" + env + " " + Quote(consoletest::ProgramPath()) + " -bf " + Quote(setFile) +
                                  " </dev/null >/dev/null 2>&1 & echo $! > " + Quote(pidFile) + ")"));
        std::string pid = testenv::ReadFile(pidFile);
        pid.erase(pid.find_last_not_of("\n") + 1);
        int seen = testenv::Run("for i in $(seq 300); do ls " + glob + " >/dev/null 2>&1 && exit 0; sleep 0.1; done; "
                                "exit 1");
        testenv::Run("kill -9 " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.1; done");
        ASSERT_EQ(0, seen) << glob;
    };
    consoletest::WriteSetFile(zipSet, zipText + slow);
    killWhen(zipSet, Quote(zipFolder) + "/zipped.zip.*.tmp");
    consoletest::WriteSetFile(storageSet, storageText + slow);
    killWhen(storageSet, Quote(queue) + "/dv_*.dat");
    // The second killed run already took the first one's folder away, but
    // not the other set's half-written archive.
    std::string before = testenv::ListFolder(temp);
    ASSERT_EQ(2, std::count(before.begin(), before.end(), '\n')) << "one killed, one alive:\n" << before;
    ASSERT_TRUE(Contains(testenv::ListFolder(queue), "dv_"));
    ASSERT_TRUE(Contains(testenv::ListFolder(zipFolder), ".tmp"));

    // A process alive holds its folder's lock.
    testenv::WriteFile(temp + "/dv-alive/owner.lock", "");
    std::string holderPid = ScratchPath("holder");
    ASSERT_EQ(0, testenv::Run("(timeout 60 flock " + Quote(temp + "/dv-alive/owner.lock") +
                              " sleep 60 </dev/null >/dev/null 2>&1 & echo $! > " + Quote(holderPid) +
                              ") && sleep 0.3"));

    consoletest::WriteSetFile(storageSet, storageText);
    consoletest::WriteSetFile(zipSet, zipText);
    CProgramRun run = RunProgram("-bf " + Quote(storageSet), nullptr, env);
    EXPECT_EQ(0, run.code) << run.output;
    run = RunProgram("-bf " + Quote(zipSet), nullptr, env);
    EXPECT_EQ(0, run.code) << run.output;
    std::string holder = testenv::ReadFile(holderPid);
    testenv::Run("kill " + holder.substr(0, holder.find('\n')));

    EXPECT_EQ("dv-alive\n", testenv::ListFolder(temp));
    std::string queued = testenv::ListFolder(queue);
    EXPECT_FALSE(Contains(queued, "dv_")) << queued;
    EXPECT_EQ("zipped.log\nzipped.zip\n", testenv::ListFolder(zipFolder));
}

}  // namespace

namespace {

// The compression figure of a run is that of the data it compressed: none
// for a file too small to compress or for random bytes, the share saved for
// text, whatever the archive's own entries and headers weigh.
TEST_F(RunWarningsTest, TheCompressionFigureIsThatOfTheDataCompressed)
{
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i % 10) + " of a text\n";
    struct Case {
        const char* name;
        std::string content;
        double low, high;  // the figure shown lies between; low < 0: none shown
    } cases[] = {
        {"tiny", "abcd", -1, -1},
        {"random", testenv::RandomBytes(300000, 7), -1, -1},
        {"text", text, 90, 100},
    };
    int minutes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = ScratchPath(std::string("figure-") + c.name);
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source)));
        testenv::WriteFile(source + "/" + c.name + ".dat", c.content);
        const std::string set = ScratchPath(std::string(c.name) + ".bs");
        consoletest::WriteSetFile(set, "INCLUDE_FILES1=" + source + "\n" + StorageLines());
        CProgramRun run = RunProgram("-bf " + Quote(set), nullptr, consoletest::ClockAhead(++minutes * 120));
        ASSERT_EQ(0, run.code) << run.output;
        const std::string label = "Space saved by compression - ";
        const size_t at = run.output.find(label);
        if (c.low < 0) {
            EXPECT_EQ(std::string::npos, at) << run.output;
            continue;
        }
        ASSERT_NE(std::string::npos, at) << run.output;
        const double figure = atof(run.output.c_str() + at + label.size());
        EXPECT_GE(figure, c.low) << run.output;
        EXPECT_LE(figure, c.high) << run.output;
    }
}

}  // namespace
