// The README's user section names every switch that backup-console
// dispatches on: the switches are read from the dispatch code itself, so a
// new switch without its line in the README fails here.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "console/Cron.h"
#include "support/TestEnv.h"

namespace {

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

// The switch texts compared against the argument in one source file.
std::set<std::string> DispatchedSwitches(const std::string& file, const std::regex& pattern)
{
    std::string text = testenv::ReadFile(testenv::SourceDir() + "/" + file);
    std::set<std::string> found;
    // The iterator keeps pointers into text and to pattern, so both must live until the loop ends;
    // the callers' temporary regex does, as it lasts for the whole call. Group 1 is the switch
    // with its dash but without its quotes, and the set merges a switch that is compared in
    // several places.
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1]);
    return found;
}

TEST(ReadmeTest, EverySwitchOfTheConsoleProgramIsDescribed)
{
    // For SwitchIs(argument, "-bf") the pattern yields "-bf". The first argument may hold no
    // comma, exactly one blank has to follow the comma, and the switch must be a dash and letters;
    // a comparison written in another way is not picked up.
    std::set<std::string> switches =
        DispatchedSwitches("console/CommandLine.cpp", std::regex(R"re(SwitchIs\([^,]+, "(-[a-zA-Z]+)"\))re"));
    // This pattern spells out the variable name switchText, so renaming that variable in the
    // dispatch code makes the pattern find nothing there.
    std::set<std::string> extra = DispatchedSwitches(
        "console/ProgrammManager.cpp", std::regex(R"re(StringCompareNoCase\(switchText, "(-[a-zA-Z]+)"\))re"));
    // The two files may dispatch on the same switch; the set keeps it once, and one README row
    // answers for both.
    switches.insert(extra.begin(), extra.end());
    // A miss of the patterns would pass every README.
    for (const char* known : {"-bf", "-s", "-et", "-scanbus", "-tapeserver", "-fi"})
        ASSERT_EQ(1u, switches.count(known)) << known << " not found in the dispatch code";

    std::string readme = testenv::ReadFile(testenv::SourceDir() + "/README.md");
    // The heading is matched literally, backquotes included, so rewording it in the README needs
    // the same change here.
    size_t start = readme.find("### The switches of `backup-console`");
    ASSERT_NE(std::string::npos, start) << "README has no switch table";
    // The section ends at the next heading of the third level; a "## " heading does not end it,
    // because the search wants three hash signs. With no later heading, end is npos and the
    // section runs to the end of the README.
    size_t end = readme.find("\n### ", start + 1);
    std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The names hold a dash and letters, so they go into the regex without escaping. For "-s" the
    // row must start a line, and the name must be followed by a blank or by the closing backquote,
    // so the row of "-scanbus" does not count for it. Two more cells, neither of them empty, have
    // to follow on the same line.
    for (const std::string& name : switches) {
        // A row of the table: "| `-bf <set>` |" or "| `-scanbus` |".
        std::regex row("\\n\\| `" + name + "( [^`]*)?` \\|[^\\n]+\\|[^\\n]+\\|");
        EXPECT_TRUE(std::regex_search(section, row)) << name << " has no row in the README's switch table";
    }
    std::cout << switches.size() << " switches, each with its row\n";
}

// The usage the console program prints names every switch of a set file it
// dispatches on, and every switch of its own but "-u" (branded builds only).
class UsageTest : public testenv::SandboxTest {};

TEST_F(UsageTest, TheUsageNamesEverySwitch)
{
    std::set<std::string> switches =
        DispatchedSwitches("console/CommandLine.cpp", std::regex(R"re(SwitchIs\([^,]+, "(-[a-zA-Z]+)"\))re"));
    std::set<std::string> extra = DispatchedSwitches(
        "console/ProgrammManager.cpp", std::regex(R"re(StringCompareNoCase\(switchText, "(-[a-zA-Z]+)"\))re"));
    switches.insert(extra.begin(), extra.end());
    switches.erase("-u");
    // Shows that the patterns still find switches: with an empty set the loop below would check
    // nothing and the test would pass.
    ASSERT_EQ(1u, switches.count("-d"));
    // An empty argument string starts the program without a switch, which prints the usage and
    // ends with status 0.
    CProgramRun run = RunProgram("");
    EXPECT_EQ(0, run.code) << run.output;
    // The blank after the name keeps "-s" from being found in "backup-console -scanbus". It also
    // asks that the usage has a blank after a switch that takes no argument.
    for (const std::string& name : switches)
        EXPECT_NE(std::string::npos, run.output.find("backup-console " + name + " ")) << name << "\n" << run.output;
}

// The README with every run of blanks and line breaks made one blank, so
// that a claim is found however its lines were wrapped.
std::string FlatReadme()
{
    std::string text = testenv::ReadFile(testenv::SourceDir() + "/README.md");
    std::string flat;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        // A blank is dropped at the very start and after another blank, so "a\n  b" becomes "a b".
        // The test for an empty string comes first because back() on an empty string is undefined.
        if (blank && (flat.empty() || flat.back() == ' '))
            continue;
        // A newline or tab is written as a plain blank, so the claim texts must be spelled with
        // single blanks between their words to be found.
        flat += blank ? ' ' : c;
    }
    return flat;
}

// The paths of a run's file list (lines beginning with '/').
std::set<std::string> ListedPaths(const std::string& output)
{
    std::set<std::string> paths;
    size_t start = 0;
    while (start < output.size()) {
        // Searches for the end of the line that begins at start. The last line may lack its
        // newline; its end is then the size of the output, and the step past it ends the loop.
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        // The index is valid because start is below the size here, also on an empty line, where it
        // meets the newline itself. The path is kept without its newline, and a folder keeps the
        // slash at its end.
        if (output[start] == '/')
            paths.insert(output.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

// One row of the table in the test below: the text ties the row to the README and the check ties
// it to the programs, so changing either side alone makes the test fail.
struct Claim {
    const char* text;             // as the README says it
    // The checks capture the test's local variables by reference, so they may be called only while
    // that test's body is running.
    std::function<void()> check;  // what the built program does
};

// Claims of the README that a user tries, each with the run of the built
// programs (and of tools nobody here wrote) that shows it holds.
class ReadmeClaimTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_storage = ScratchPath("storage");
        // Creating docs with -p creates the source folder above it as well.
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source + "/docs") + " " + Quote(m_storage)));
        testenv::WriteFile(m_source + "/docs/a.txt", "alpha\n");
        testenv::WriteFile(m_source + "/b.txt", "beta\n");
        // Sets the time of the files and folders, the source folder included, an hour back. A file
        // that a claim writes again later then differs from its earlier state by its time too,
        // however quickly the test runs.
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -d '1 hour ago' {} +"));
    }

    void TearDown() override
    {
        // gpg starts an agent that stays alive after gpg has ended, and gpgconf finds it through
        // the GnuPG home of its environment; so this comes before the base class takes the sandbox
        // down. The status is not checked, since a test may have started no agent.
        testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
        SandboxTest::TearDown();
    }

    // A set file of the lines given, on the test's storage folder unless
    // they name another storage.
    std::string WriteSet(const std::string& name, const std::string& lines)
    {
        std::string path = ScratchPath(name);
        // The storage lines are put straight behind the caller's, so lines must end with a
        // newline. A caller that gives STORAGE_TYPE itself gets nothing added and has to name the
        // folder or archive too.
        std::string storage = lines.find("STORAGE_TYPE=") == std::string::npos
                                  ? "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + m_storage + "\n"
                                  : "";
        // A set written again under the same name replaces the earlier file; a name not used again
        // stays available to later claims through ScratchPath.
        testenv::WriteFile(path, lines + storage);
        return path;
    }

    // The files "-ff" lists for one include entry of the folder of the
    // mask examples.
    std::set<std::string> ListedWith(const std::string& entryTail)
    {
        // entryTail is what follows the folder in the entry: "&*&*.tmp" gives
        // "INCLUDE_FILES1=<m_masks>&*&*.tmp". m_masks must be set before the call, since SetUp
        // leaves it empty. Each call overwrites masks.bs.
        std::string set = WriteSet("masks.bs", "INCLUDE_FILES1=" + m_masks + entryTail + "\n");
        CProgramRun run = RunProgram("-ff " + Quote(set));
        EXPECT_EQ(0, run.code) << run.output;
        return ListedPaths(run.output);
    }

    std::string m_source, m_storage, m_masks;
};

// The claims run in the order of the table and share one sandbox, so they are not independent:
// some rewrite b.txt in the common source folder, and one goes on with the set and the stored runs
// of the claim before it. Check what a row leaves behind before moving, adding or removing one.
TEST_F(ReadmeClaimTest, WhatTheReadmeSaysTheProgramsDo)
{
    std::string readme = FlatReadme();
    // Plays the part of the README's /home/ann; only the part of the entry after the folder is
    // taken from the README's examples.
    m_masks = ScratchPath("ann");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_masks + "/cache")));
    // Names that end in "otes.txt" in both cases of letters, one that only contains it, and names
    // that begin with "cache". The folder cache must exist before its file index is written.
    for (const char* name : {"notes.txt", "NOTES.TXT", "mynotes.txt", "quotes.txt", "notes.txt.bak", "cache.db",
                             "cache/index"})
        testenv::WriteFile(m_masks + "/" + name, "x\n");
    // The program lists folders with a slash at the end, so in("") stands for the include folder
    // itself and in("cache/") for the folder in it.
    auto in = [&](const std::string& name) { return m_masks + "/" + name; };

    const Claim claims[] = {
        {"`INCLUDE_FILES1=/home/ann&*&notes.txt` leaves out `notes.txt`, `NOTES.TXT`, `mynotes.txt` and "
         "`quotes.txt` (each ends in \"otes.txt\") and backs up `notes.txt.bak`",
         [&] {
             // notes.txt.bak stays because it ends in ".bak". The four names ending in "otes.txt",
             // whatever their case, must be absent. The sets are compared whole, so a path too
             // many fails just as a missing one does.
             std::set<std::string> expected = {in(""), in("notes.txt.bak"), in("cache.db"), in("cache/"),
                                               in("cache/index")};
             EXPECT_EQ(expected, ListedWith("&*&notes.txt"));
         }},
        {"`INCLUDE_FILES1=/home/ann&*&cache*` leaves out only a file whose name ends in \"ache*\" itself: "
         "`cache.db`, the folder `cache/` and its files are backed up",
         [&] {
             // The star is a real character of this file name, which makes it the one file here
             // that ends in "ache*".
             testenv::WriteFile(in("cache*"), "x\n");
             std::set<std::string> listed = ListedWith("&*&cache*");
             // The folder is shared by the mask claims, and the first of them compares its whole
             // listing, so the extra file is not left behind.
             unlink(in("cache*").c_str());
             EXPECT_EQ(0u, listed.count(in("cache*")));
             for (const char* kept : {"cache.db", "cache/", "cache/index", "notes.txt"})
                 EXPECT_EQ(1u, listed.count(in(kept))) << kept;
         }},
        {"`*.tmp` leaves out every file whose name ends in \".tmp\"",
         [&] {
             // The file lies a level below the include folder, which shows that the mask also
             // works on the files of subfolders.
             testenv::WriteFile(in("cache/old.tmp"), "x\n");
             std::set<std::string> listed = ListedWith("&*&*.tmp");
             unlink(in("cache/old.tmp").c_str());
             EXPECT_EQ(0u, listed.count(in("cache/old.tmp")));
             EXPECT_EQ(1u, listed.count(in("cache/index")));
         }},
        {"30 22 * * * /opt/pellarin/bin/backup-console -bs \"/home/ann/Pellarin/daily.bs\"",
         [&] {
             // Only the command part of the README's crontab line is compared; the schedule in
             // front of it is checked as README text alone. The function is called directly, so no
             // crontab is touched.
             EXPECT_STREQ("/opt/pellarin/bin/backup-console -bs \"/home/ann/Pellarin/daily.bs\"",
                          MakeCrontabCommand("/opt/pellarin/bin/backup-console", "/home/ann/Pellarin/daily.bs").GetText());
         }},
        {"A key written on more than one line counts with its first line; the later lines are not read, and `-s` "
         "names each of them as an error (\"REMOVABLE_FOLDER was not read: the file names it more than once, and "
         "only the first counts\")",
         [&] {
             std::string second = ScratchPath("second");
             ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(second)));
             // The first REMOVABLE_FOLDER is the common storage and the second an empty folder, so
             // the place where the archive lands tells which line counted.
             std::string set = WriteSet("twice.bs", "INCLUDE_FILES1=" + m_source +
                                                        "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + m_storage +
                                                        "\nREMOVABLE_FOLDER=" + second + "\n");
             CProgramRun run = RunProgram("-s " + Quote(set));
             EXPECT_EQ(1, run.code) << run.output;
             EXPECT_NE(std::string::npos, run.output.find("ERROR: REMOVABLE_FOLDER was not read: the file names "
                                                          "it more than once, and only the first counts"))
                 << run.output;
             // A run says the same and ends with it; it backs up to the first folder all the same.
             run = RunProgram("-bf " + Quote(set));
             EXPECT_EQ(1, run.code) << run.output;
             EXPECT_NE(std::string::npos, run.output.find("[Ended with errors.]")) << run.output;
             EXPECT_NE(std::string::npos, run.output.find("REMOVABLE_FOLDER was not read")) << run.output;
             // Archives take their name from the set file, so twice.bs gives names beginning with
             // "twice_", and the check does not mistake another set's archive for this one.
             EXPECT_NE(std::string::npos, testenv::ListFolder(m_storage).find("twice_")) << run.output;
             EXPECT_EQ("", testenv::ListFolder(second));
         }},
        {"A `ZIP_FILE` set keeps everything beside its archive: the log (`<archive name>.log`) and the tree file a "
         "restore writes (`<archive>.restore`) lie in the archive's folder, and every command that reads the set, "
         "`-s` included, creates the missing folders of the `ZIP_ARCHIVE` path",
         [&] {
             // None of the folders usb, backups and 2026 exists yet, so finding the last of them
             // shows that the whole path was created.
             std::string archive = ScratchPath("usb/backups/2026/home.zip");
             std::string set = WriteSet("zipped.bs", "INCLUDE_FILES1=" + m_source +
                                                         "\nSTORAGE_TYPE=ZIP_FILE\nZIP_ARCHIVE=" + archive + "\n");
             EXPECT_EQ(0, RunProgram("-s " + Quote(set)).code);
             EXPECT_TRUE(testenv::Exists(ScratchPath("usb/backups/2026")));
             // Checking the set creates the folders but no archive; that appears with the backup
             // run below.
             EXPECT_FALSE(testenv::Exists(archive));
             CProgramRun run = RunProgram("-bf " + Quote(set));
             EXPECT_EQ(0, run.code) << run.output;
             EXPECT_TRUE(testenv::Exists(archive));
             // The log replaces the archive's extension, home.zip to home.log, while the tree file
             // adds to the full name, home.zip.restore.
             EXPECT_TRUE(testenv::Exists(ScratchPath("usb/backups/2026/home.log")));
             // One ENTER takes the offered target and the other ends the choice of folders with
             // none named. The status is not checked; what counts is the tree file, and that no
             // download is offered.
             run = RunProgram("-r " + Quote(set), "\n\n");
             EXPECT_EQ(std::string::npos, run.output.find("download the catalog files")) << run.output;
             EXPECT_NE(std::string::npos,
                       run.output.find("Tree of backed up files was saved at the \"" + archive + ".restore\""))
                 << run.output;
         }},
        {"`backup-console -r <set>` asks, in this order:",
         [&] {
             // Two points in time; the second changes b.txt.
             std::string set = WriteSet("daily.bs", "INCLUDE_FILES1=" + m_source + "\n");
             ASSERT_EQ(0, RunProgram("-bf " + Quote(set)).code);
             testenv::WriteFile(m_source + "/b.txt", "beta, later\n");
             // The clock is set three minutes ahead because archive names carry the minute of
             // their run; two runs within one minute would want the same name.
             ASSERT_EQ(0, RunProgram("-bi " + Quote(set), nullptr, consoletest::ClockAhead(180)).code);
             // ENTER for the point in time, a target, one folder.
             std::string target = ScratchPath("back");
             // The answers in order: no download, ENTER for the offered point in time, the target
             // folder, one folder to restore, and ENTER to end the list of folders.
             std::string answers = "N\n\n" + target + "\n" + m_source + "\n\n";
             CProgramRun run = RunProgram("-r " + Quote(set), answers.c_str(), consoletest::ClockAhead(360));
             EXPECT_EQ(0, run.code) << run.output;
             size_t at = 0;
             for (const char* question : {"Do you want to download the catalog files?", "Restore files as they were:",
                                          "Enter number to select [1]", "Enter path to restore: [/]",
                                          "Tree of backed up files was saved at the",
                                          "Enter folder to restore or ENTER to continue:"}) {
                 size_t found = run.output.find(question, at);
                 EXPECT_NE(std::string::npos, found) << question << "\n" << run.output;
                 // The next question is searched from where this one was found, which is what
                 // checks the order. A missing question leaves the position as it was, so the ones
                 // after it are still checked.
                 at = found == std::string::npos ? at : found;
             }
             // Under the target plus the full original path, as at the
             // oldest point: the default.
             EXPECT_EQ("beta\n", testenv::ReadFile(target + m_source + "/b.txt"));
             EXPECT_EQ("alpha\n", testenv::ReadFile(target + m_source + "/docs/a.txt"));
         }},
        {"A full backup replaces the catalogs kept here of the runs before it, so the points in time before the "
         "last full backup are offered only after a download.",
         [&] {
             // Uses the set that the claim before this one wrote and ran twice, with the clock at
             // 0 and at 180 seconds. This full run is the third point in time.
             std::string set = ScratchPath("daily.bs");
             ASSERT_EQ(0, RunProgram("-bf " + Quote(set), nullptr, consoletest::ClockAhead(540)).code);
             CProgramRun kept = RunProgram("-r " + Quote(set), "N\n", consoletest::ClockAhead(720));
             // Without a download only the newest full run is known here, and with a single point
             // there is nothing to choose.
             EXPECT_EQ(std::string::npos, kept.output.find("Restore files as they were:")) << kept.output;
             CProgramRun fetched = RunProgram("-r " + Quote(set), "Y\n\nN\n", consoletest::ClockAhead(720));
             EXPECT_NE(std::string::npos, fetched.output.find("Restore files as they were:")) << fetched.output;
             // The storage still holds the two earlier runs, so after the download the list goes
             // up to a third entry.
             EXPECT_NE(std::string::npos, fetched.output.find("3. ")) << fetched.output;
         }},
        {"A `ZIP_FILE` set keeps one state, not a history: its one archive holds the newest copy of each file (an "
         "incremental run adds new and changed files to it, a full run writes it anew, without the files deleted "
         "since), so `-r` offers no point in time to choose.",
         [&] {
             std::string archive = ScratchPath("one/home.zip");
             std::string set = WriteSet("onestate.bs", "INCLUDE_FILES1=" + m_source +
                                                           "\nSTORAGE_TYPE=ZIP_FILE\nZIP_ARCHIVE=" + archive + "\n");
             ASSERT_EQ(0, RunProgram("-bf " + Quote(set)).code);
             testenv::WriteFile(m_source + "/b.txt", "beta, changed\n");
             testenv::WriteFile(m_source + "/new.txt", "new\n");
             ASSERT_EQ(0, RunProgram("-bi " + Quote(set), nullptr, consoletest::ClockAhead(180)).code);
             std::string out;
             // Entries are stored under their full original path, so unzip is asked for the path
             // with its leading slash.
             EXPECT_EQ(0, testenv::Run("unzip -p " + Quote(archive) + " " + Quote(m_source + "/b.txt"), &out));
             EXPECT_EQ("beta, changed\n", out);
             // Only the status matters here: unzip ends with a status other than 0 when no entry
             // matches the name.
             EXPECT_EQ(0, testenv::Run("unzip -p " + Quote(archive) + " " + Quote(m_source + "/new.txt"), &out));
             unlink((m_source + "/new.txt").c_str());
             ASSERT_EQ(0, RunProgram("-bf " + Quote(set), nullptr, consoletest::ClockAhead(360)).code);
             EXPECT_NE(0, testenv::Run("unzip -p " + Quote(archive) + " " + Quote(m_source + "/new.txt") + " 2>&1"));
             // There is no answer for a download or for a point in time. If the program asked for
             // either, the target path would be read as that answer and the restore would fail
             // below.
             std::string answers = ScratchPath("onestate-back") + "\n" + m_source + "\n\n";
             CProgramRun run = RunProgram("-r " + Quote(set), answers.c_str(), consoletest::ClockAhead(540));
             EXPECT_EQ(0, run.code) << run.output;
             EXPECT_EQ(std::string::npos, run.output.find("Restore files as they were:")) << run.output;
             EXPECT_EQ("beta, changed\n", testenv::ReadFile(ScratchPath("onestate-back") + m_source + "/b.txt"));
         }},
        {"A file with several names (hard links) is stored once, under the first of its names the run meets; each "
         "other name is an entry that holds the path of that first name (`-r` makes the link again), so unzip "
         "writes it as a small file holding that path.",
         [&] {
             std::string source = ScratchPath("linked");
             // A store of its own, so that what lies in it comes from the one run of this claim
             // and the archive can be picked from the listing.
             std::string store = ScratchPath("linked-store");
             ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source) + " " + Quote(store)));
             testenv::WriteFile(source + "/one.txt", "the data of both names\n");
             ASSERT_EQ(0, testenv::Run("ln " + Quote(source + "/one.txt") + " " + Quote(source + "/two.txt")));
             std::string set = WriteSet("linked.bs", "INCLUDE_FILES1=" + source +
                                                         "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + store + "\n");
             ASSERT_EQ(0, RunProgram("-bf " + Quote(set)).code);
             // Takes the first line of the listing as the archive's name; in a store shared with
             // other runs this could be another run's archive.
             std::string archive = store + "/" + testenv::ListFolder(store).substr(0, testenv::ListFolder(store).find('\n'));
             std::string one, two;
             testenv::Run("unzip -p " + Quote(archive) + " " + Quote(source + "/one.txt"), &one);
             testenv::Run("unzip -p " + Quote(archive) + " " + Quote(source + "/two.txt"), &two);
             // Either name may be met first.
             bool oneFirst = one == "the data of both names\n";
             // If one.txt was met first, the entry two.txt holds the path of one.txt, and the
             // other way round. The comparison is exact, so the path is stored without a newline
             // after it.
             EXPECT_EQ(oneFirst ? source + "/one.txt" : source + "/two.txt", oneFirst ? two : one) << one << two;
             EXPECT_EQ("the data of both names\n", oneFirst ? one : two);
         }},
        {"Names outside ASCII come out mangled (`grün.txt` as `gr++n.txt`): the archives do not mark their names as "
         "UTF-8 (the format's flag for it is not set), so unzip takes them for an old DOS character set. `-r` gives "
         "them back as they were.",
         [&] {
             std::string source = ScratchPath("names");
             std::string store = ScratchPath("names-store");
             ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source) + " " + Quote(store)));
             // The bytes c3 bc are the UTF-8 form of the u with two dots. A hex escape takes in
             // every hex digit that follows it, and here the letter n ends it; before a letter
             // from a to f the literal would have to be split.
             testenv::WriteFile(source + "/gr\xc3\xbcn.txt", "green\n");
             std::string set = WriteSet("names.bs", "INCLUDE_FILES1=" + source +
                                                        "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + store + "\n");
             ASSERT_EQ(0, RunProgram("-bf " + Quote(set)).code);
             std::string archive = store + "/" + testenv::ListFolder(store).substr(0, testenv::ListFolder(store).find('\n'));
             // python's zipfile reads the flag (bit 11) and, without it, the
             // name as code page 437, as unzip does.
             std::string out;
             EXPECT_EQ(0, testenv::Run("python3 -c 'import sys, zipfile\n"
                                       "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                       "    print(i.flag_bits & 0x800, i.filename)' " + Quote(archive) + " 2>&1",
                                       &out))
                 << out;
             // The 0 is flag bit 11 being clear; a set bit would print 2048. In code page 437 the
             // byte c3 is one box-drawing character and bc another, and the six escaped bytes are
             // those two characters in UTF-8.
             EXPECT_NE(std::string::npos, out.find("0 " + source + "/gr\xe2\x94\x9c\xe2\x95\x9dn.txt")) << out;
             // This set has a single run, so there is no question about the point in time and the
             // target follows right after the N.
             std::string answers = "N\n" + ScratchPath("names-back") + "\n" + source + "\n\n";
             CProgramRun run = RunProgram("-r " + Quote(set), answers.c_str());
             EXPECT_EQ(0, run.code) << run.output;
             EXPECT_EQ("green\n", testenv::ReadFile(ScratchPath("names-back") + source + "/gr\xc3\xbcn.txt"));
         }},
        {"A mail program that cannot be started, or that ends with a status other than 0, is an error of the run: "
         "the backup is stored all the same, and the run's log names the program, the run ends \"with errors\" and "
         "`backup-console` with status 1.",
         [&] {
             std::string store = ScratchPath("mailed");
             ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(store)));
             std::string set = WriteSet("mailed.bs", "INCLUDE_FILES1=" + m_source +
                                                         "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + store + "\n");
             int offset = 0;
             // The two ways to fail: a program that does not exist, and one that starts and ends
             // with status 1.
             for (const char* mail : {"/nonexistent/mail", "false"}) {
                 testenv::WriteFile(DataDir() + "/ui.conf",
                                    std::string("LOG_EMAIL = ann@example.org\nUNIX_MAIL_PATH = ") + mail + "\n");
                 // The offset grows before it is used, so the runs have their clocks at 180 and
                 // 360 seconds and name their archives after different minutes.
                 CProgramRun run = RunProgram("-bf " + Quote(set), nullptr, consoletest::ClockAhead(offset += 180));
                 EXPECT_EQ(1, run.code) << run.output;
                 EXPECT_NE(std::string::npos, run.output.find("[Ended with errors.]")) << run.output;
                 EXPECT_NE(std::string::npos, run.output.find(std::string("\"") + mail + "\"")) << run.output;
                 EXPECT_NE(std::string::npos, run.output.find(".zip.z000 was sent to the storage")) << run.output;
             }
             // The settings lie in the data folder that later runs use as well. If the file
             // stayed, those runs would also fail to mail and end with status 1, and the claims
             // below that expect 0 would fail.
             unlink((DataDir() + "/ui.conf").c_str());
         }},
        {"That is all a failing command stops: after a failing `BEFORE_BACKUP_COMMAND` the files are backed up all "
         "the same and the `AFTER_BACKUP_COMMAND`s run, and the run ends \"with errors\", status 1.",
         [&] {
             std::string store = ScratchPath("commands");
             ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(store)));
             std::string set = WriteSet("commands.bs",
                                        "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                            store + "\nBEFORE_BACKUP_COMMAND1=false\nBEFORE_BACKUP_COMMAND2=touch " +
                                            Quote(ScratchPath("before2")) + "\nAFTER_BACKUP_COMMAND1=touch " +
                                            Quote(ScratchPath("after1")) + "\n");
             CProgramRun run = RunProgram("-bf " + Quote(set));
             EXPECT_EQ(1, run.code) << run.output;
             EXPECT_NE(std::string::npos, run.output.find("[Ended with errors.]")) << run.output;
             // The failing first command keeps the second BEFORE_BACKUP_COMMAND from running,
             // while the files and the AFTER_BACKUP_COMMAND are still handled; the touched files
             // show which commands ran.
             EXPECT_FALSE(testenv::Exists(ScratchPath("before2")));
             EXPECT_TRUE(testenv::Exists(ScratchPath("after1")));
             // The newline in the pattern stands for the end of the name, so the volume's catalog,
             // which ends in ".z000.cat", is not taken for the volume.
             EXPECT_NE(std::string::npos, testenv::ListFolder(store).find(".zip.z000\n")) << run.output;
         }},
        {"backup-console -lk # prints: Ann Example <ann@example.org>",
         [&] {
             std::string out;
             // The key is made in the test's own HOME. Batch mode with loopback takes the
             // passphrase from the command line, so no window or prompt waits for a user.
             ASSERT_EQ(0, testenv::Run("mkdir -m 700 -p \"$HOME/.gnupg\" && gpg --batch --pinentry-mode loopback "
                                       "--passphrase 'correct horse' --quick-generate-key "
                                       "'Ann Example <ann@example.org>' default default never 2>&1",
                                       &out))
                 << out;
             CProgramRun run = RunProgram("-lk");
             // The expected status of "-lk" is 1, although it prints the key.
             EXPECT_EQ(1, run.code) << run.output;
             EXPECT_NE(std::string::npos, run.output.find("\nAnn Example <ann@example.org>\n")) << run.output;
             std::string set = WriteSet("secret.bs", "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                         "REMOVABLE_FOLDER=" + ScratchPath("vault") +
                                                         "\nKEY_NAME=Ann Example <ann@example.org>\n");
             ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(ScratchPath("vault"))));
             // The run is given no passphrase: encrypting needs only the public half of the key.
             // The ".pgp" ending checked below shows that the stored volume went through the
             // encryption.
             run = RunProgram("-bf " + Quote(set));
             EXPECT_EQ(0, run.code) << run.output;
             EXPECT_NE(std::string::npos, testenv::ListFolder(ScratchPath("vault")).find(".zip.z000.pgp\n"));
         }},
        {"`zipinfo` marks folders and links with a `V` (`Vr--a-s`), and unzip skips them when it extracts "
         "(\"skipping: ... volume label\") and ends with status 1. Plain files come out with their contents.",
         [&] {
             // The link goes into the common source folder and is not removed, so a claim placed
             // after this one would back it up too.
             ASSERT_EQ(0, testenv::Run("ln -s docs/a.txt " + Quote(m_source + "/link")));
             std::string store = ScratchPath("plain");
             ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(store)));
             std::string set = WriteSet("plain.bs", "INCLUDE_FILES1=" + m_source +
                                                        "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + store + "\n");
             ASSERT_EQ(0, RunProgram("-bf " + Quote(set)).code);
             std::string archive = store + "/" + testenv::ListFolder(store).substr(0, testenv::ListFolder(store).find('\n'));
             ASSERT_NE(std::string::npos, archive.find(".zip.z000")) << archive;
             std::string out;
             EXPECT_EQ(0, testenv::Run("unzip -t " + Quote(archive) + " 2>&1", &out)) << out;
             EXPECT_NE(std::string::npos, out.find("No errors detected in compressed data")) << out;
             EXPECT_EQ(0, testenv::Run("zipinfo " + Quote(archive) + " 2>&1", &out)) << out;
             EXPECT_NE(std::string::npos, out.find("Vr--a-s") ) << out;
             std::string folder = ScratchPath("unzipped");
             ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(folder)));
             // Status 1 is unzip's way of saying that it finished with warnings, which the skipped
             // folders and the link cause here. The archive is unpacked from inside the empty
             // folder because unzip writes below the current one.
             EXPECT_EQ(1, testenv::Run("cd " + Quote(folder) + " && unzip -q " + Quote(archive) + " 2>&1", &out));
             EXPECT_NE(std::string::npos, out.find("stripped absolute path spec")) << out;
             EXPECT_NE(std::string::npos, out.find("volume label")) << out;
             // unzip drops the leading slash of the stored path, so the file lies under the folder
             // plus its full original path.
             EXPECT_EQ("alpha\n", testenv::ReadFile(folder + m_source + "/docs/a.txt"));
             EXPECT_FALSE(testenv::Exists(folder + m_source + "/link"));
         }},
    };
    for (const Claim& claim : claims) {
        // Adds the claim's text to each failure reported inside its check, which otherwise would
        // show only a line of a lambda.
        SCOPED_TRACE(claim.text);
        EXPECT_NE(std::string::npos, readme.find(claim.text)) << "the README does not say: " << claim.text;
        // The check runs even when the README lacks the text, so both results are seen at once. An
        // ASSERT that fails inside a check leaves only that lambda, and the loop goes on with the
        // next claim.
        claim.check();
        std::cout << "held: " << claim.text << "\n";
    }
}

}  // namespace
