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
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1]);
    return found;
}

TEST(ReadmeTest, EverySwitchOfTheConsoleProgramIsDescribed)
{
    std::set<std::string> switches =
        DispatchedSwitches("console/CommandLine.cpp", std::regex(R"re(SwitchIs\([^,]+, "(-[a-zA-Z]+)"\))re"));
    std::set<std::string> extra = DispatchedSwitches(
        "console/ProgrammManager.cpp", std::regex(R"re(StringCompareNoCase\(switchText, "(-[a-zA-Z]+)"\))re"));
    switches.insert(extra.begin(), extra.end());
    // A miss of the patterns would pass every README.
    for (const char* known : {"-bf", "-s", "-et", "-scanbus", "-tapeserver", "-fi"})
        ASSERT_EQ(1u, switches.count(known)) << known << " not found in the dispatch code";

    std::string readme = testenv::ReadFile(testenv::SourceDir() + "/README.md");
    size_t start = readme.find("### The switches of `backup-console`");
    ASSERT_NE(std::string::npos, start) << "README has no switch table";
    size_t end = readme.find("\n### ", start + 1);
    std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (const std::string& name : switches) {
        // A row of the table: "| `-bf <set>` |" or "| `-scanbus` |".
        std::regex row("\\n\\| `" + name + "( [^`]*)?` \\|[^\\n]+\\|[^\\n]+\\|");
        EXPECT_TRUE(std::regex_search(section, row)) << name << " has no row in the README's switch table";
    }
    std::cout << switches.size() << " switches, each with its row\n";
}

// The README with every run of blanks and line breaks made one blank, so
// that a claim is found however its lines were wrapped.
std::string FlatReadme()
{
    std::string text = testenv::ReadFile(testenv::SourceDir() + "/README.md");
    std::string flat;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        if (blank && (flat.empty() || flat.back() == ' '))
            continue;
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
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        if (output[start] == '/')
            paths.insert(output.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

struct Claim {
    const char* text;             // as the README says it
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
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source + "/docs") + " " + Quote(m_storage)));
        testenv::WriteFile(m_source + "/docs/a.txt", "alpha\n");
        testenv::WriteFile(m_source + "/b.txt", "beta\n");
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -d '1 hour ago' {} +"));
    }

    void TearDown() override
    {
        testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
        SandboxTest::TearDown();
    }

    // A set file of the lines given, on the test's storage folder unless
    // they name another storage.
    std::string WriteSet(const std::string& name, const std::string& lines)
    {
        std::string path = ScratchPath(name);
        std::string storage = lines.find("STORAGE_TYPE=") == std::string::npos
                                  ? "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + m_storage + "\n"
                                  : "";
        testenv::WriteFile(path, lines + storage);
        return path;
    }

    // The files "-ff" lists for one include entry of the folder of the
    // mask examples.
    std::set<std::string> ListedWith(const std::string& entryTail)
    {
        std::string set = WriteSet("masks.bs", "INCLUDE_FILES1=" + m_masks + entryTail + "\n");
        CProgramRun run = RunProgram("-ff " + Quote(set));
        EXPECT_EQ(0, run.code) << run.output;
        return ListedPaths(run.output);
    }

    std::string m_source, m_storage, m_masks;
};

TEST_F(ReadmeClaimTest, WhatTheReadmeSaysTheProgramsDo)
{
    std::string readme = FlatReadme();
    m_masks = ScratchPath("ann");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_masks + "/cache")));
    for (const char* name : {"notes.txt", "NOTES.TXT", "mynotes.txt", "quotes.txt", "notes.txt.bak", "cache.db",
                             "cache/index"})
        testenv::WriteFile(m_masks + "/" + name, "x\n");
    auto in = [&](const std::string& name) { return m_masks + "/" + name; };

    const Claim claims[] = {
        {"`INCLUDE_FILES1=/home/ann&*&notes.txt` leaves out `notes.txt`, `NOTES.TXT`, `mynotes.txt` and "
         "`quotes.txt` (each ends in \"otes.txt\") and backs up `notes.txt.bak`",
         [&] {
             std::set<std::string> expected = {in(""), in("notes.txt.bak"), in("cache.db"), in("cache/"),
                                               in("cache/index")};
             EXPECT_EQ(expected, ListedWith("&*&notes.txt"));
         }},
        {"`INCLUDE_FILES1=/home/ann&*&cache*` leaves out only a file whose name ends in \"ache*\" itself: "
         "`cache.db`, the folder `cache/` and its files are backed up",
         [&] {
             testenv::WriteFile(in("cache*"), "x\n");
             std::set<std::string> listed = ListedWith("&*&cache*");
             unlink(in("cache*").c_str());
             EXPECT_EQ(0u, listed.count(in("cache*")));
             for (const char* kept : {"cache.db", "cache/", "cache/index", "notes.txt"})
                 EXPECT_EQ(1u, listed.count(in(kept))) << kept;
         }},
        {"`*.tmp` leaves out every file whose name ends in \".tmp\"",
         [&] {
             testenv::WriteFile(in("cache/old.tmp"), "x\n");
             std::set<std::string> listed = ListedWith("&*&*.tmp");
             unlink(in("cache/old.tmp").c_str());
             EXPECT_EQ(0u, listed.count(in("cache/old.tmp")));
             EXPECT_EQ(1u, listed.count(in("cache/index")));
         }},
        {"30 22 * * * /opt/pellarin/bin/backup-console -bs \"/home/ann/daily.bs\"",
         [&] {
             EXPECT_STREQ("/opt/pellarin/bin/backup-console -bs \"/home/ann/daily.bs\"",
                          MakeCrontabCommand("/opt/pellarin/bin/backup-console", "/home/ann/daily.bs").GetText());
         }},
        {"A key written on more than one line counts with its first line; the later lines are not read, and `-s` "
         "names each of them as an error (\"REMOVABLE_FOLDER was not read: the file names it more than once, and "
         "only the first counts\")",
         [&] {
             std::string second = ScratchPath("second");
             ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(second)));
             std::string set = WriteSet("twice.bs", "INCLUDE_FILES1=" + m_source +
                                                        "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + m_storage +
                                                        "\nREMOVABLE_FOLDER=" + second + "\n");
             CProgramRun run = RunProgram("-s " + Quote(set));
             EXPECT_EQ(1, run.code) << run.output;
             EXPECT_NE(std::string::npos, run.output.find("ERROR: REMOVABLE_FOLDER was not read: the file names "
                                                          "it more than once, and only the first counts"))
                 << run.output;
             run = RunProgram("-bf " + Quote(set));
             EXPECT_EQ(0, run.code) << run.output;
             EXPECT_NE(std::string::npos, testenv::ListFolder(m_storage).find("twice_")) << run.output;
             EXPECT_EQ("", testenv::ListFolder(second));
         }},
        {"A `ZIP_FILE` set keeps everything beside its archive: the log (`<archive name>.log`) and the tree file a "
         "restore writes (`<archive>.restore`) lie in the archive's folder, and a backup creates the missing "
         "folders of the `ZIP_ARCHIVE` path",
         [&] {
             std::string archive = ScratchPath("usb/backups/2026/home.zip");
             std::string set = WriteSet("zipped.bs", "INCLUDE_FILES1=" + m_source +
                                                         "\nSTORAGE_TYPE=ZIP_FILE\nZIP_ARCHIVE=" + archive + "\n");
             CProgramRun run = RunProgram("-bf " + Quote(set));
             EXPECT_EQ(0, run.code) << run.output;
             EXPECT_TRUE(testenv::Exists(archive));
             EXPECT_TRUE(testenv::Exists(ScratchPath("usb/backups/2026/home.log")));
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
             ASSERT_EQ(0, RunProgram("-bi " + Quote(set), nullptr, consoletest::ClockAhead(180)).code);
             // ENTER for the point in time, a target, one folder.
             std::string target = ScratchPath("back");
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
             std::string set = ScratchPath("daily.bs");
             ASSERT_EQ(0, RunProgram("-bf " + Quote(set), nullptr, consoletest::ClockAhead(540)).code);
             CProgramRun kept = RunProgram("-r " + Quote(set), "N\n", consoletest::ClockAhead(720));
             EXPECT_EQ(std::string::npos, kept.output.find("Restore files as they were:")) << kept.output;
             CProgramRun fetched = RunProgram("-r " + Quote(set), "Y\n\nN\n", consoletest::ClockAhead(720));
             EXPECT_NE(std::string::npos, fetched.output.find("Restore files as they were:")) << fetched.output;
             EXPECT_NE(std::string::npos, fetched.output.find("3. ")) << fetched.output;
         }},
        {"backup-console -lk # prints: Ann Example <ann@example.org>",
         [&] {
             std::string out;
             ASSERT_EQ(0, testenv::Run("mkdir -m 700 -p \"$HOME/.gnupg\" && gpg --batch --pinentry-mode loopback "
                                       "--passphrase 'correct horse' --quick-generate-key "
                                       "'Ann Example <ann@example.org>' default default never 2>&1",
                                       &out))
                 << out;
             CProgramRun run = RunProgram("-lk");
             EXPECT_EQ(1, run.code) << run.output;
             EXPECT_NE(std::string::npos, run.output.find("\nAnn Example <ann@example.org>\n")) << run.output;
             std::string set = WriteSet("secret.bs", "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                         "REMOVABLE_FOLDER=" + ScratchPath("vault") +
                                                         "\nKEY_NAME=Ann Example <ann@example.org>\n");
             ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(ScratchPath("vault"))));
             run = RunProgram("-bf " + Quote(set));
             EXPECT_EQ(0, run.code) << run.output;
             EXPECT_NE(std::string::npos, testenv::ListFolder(ScratchPath("vault")).find(".zip.z000.pgp\n"));
         }},
        {"`zipinfo` marks folders and links with a `V` (`Vr--a-s`), and unzip skips them when it extracts "
         "(\"skipping: ... volume label\") and ends with status 1. Plain files come out with their contents.",
         [&] {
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
             EXPECT_EQ(1, testenv::Run("cd " + Quote(folder) + " && unzip -q " + Quote(archive) + " 2>&1", &out));
             EXPECT_NE(std::string::npos, out.find("stripped absolute path spec")) << out;
             EXPECT_NE(std::string::npos, out.find("volume label")) << out;
             EXPECT_EQ("alpha\n", testenv::ReadFile(folder + m_source + "/docs/a.txt"));
             EXPECT_FALSE(testenv::Exists(folder + m_source + "/link"));
         }},
    };
    for (const Claim& claim : claims) {
        SCOPED_TRACE(claim.text);
        EXPECT_NE(std::string::npos, readme.find(claim.text)) << "the README does not say: " << claim.text;
        claim.check();
        std::cout << "held: " << claim.text << "\n";
    }
}

}  // namespace
