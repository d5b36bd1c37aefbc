// Catalogs that are damaged, missing, belong to another user's set of the
// same name, or come by the ten thousand, and the fetch folder of a killed
// restore: the built backup-console as a process on trees made here, with
// the log lines, results and exit codes a user sees.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class CatalogTroubleTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_storage = ScratchPath("storage");
        m_data = ScratchPath("data");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_storage) + " " + Quote(m_data)));
    }

    // A REMOVABLE set file backing up folder into the storage folder.
    std::string WriteSet(const std::string& path, const std::string& folder)
    {
        consoletest::WriteSetFile(path, "INCLUDE_FILES1=" + folder + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                            m_storage + "\n");
        return path;
    }

    // Files of several lines each in folder.
    void MakeTree(const std::string& folder, int count)
    {
        for (int i = 0; i < count; ++i)
            testenv::WriteFile(folder + "/file" + std::to_string(i) + ".txt",
                               "file " + std::to_string(i) + " of the tree\n" + std::to_string(i * 7919) + "\n");
    }

    static std::string Diff(const std::string& a, const std::string& b)
    {
        std::string out;
        testenv::Run("diff -r --no-dereference " + Quote(a) + " " + Quote(b) + " 2>&1", &out);
        return out;
    }

    // The cached catalogs of the set name in the data folder of home.
    static std::string CachedCatalogs(const std::string& home, const std::string& set)
    {
        std::string out;
        testenv::Run("ls " + Quote(home + "/Pellarin/Catalogs/" + set) + " | grep '\\.cat$'", &out);
        return out;
    }

    // A restore of point (its number in the list) of set into an empty
    // folder target: with download, the catalogs are downloaded first; with
    // refetch, a catalog kept here that does not read is fetched again. env
    // goes in front of the program (a HOME of its own, a clock).
    CProgramRun RestoreAnswering(const std::string& set, int point, const std::string& target, bool download,
                                 bool refetch, const std::string& env)
    {
        testenv::Run("rm -rf " + Quote(target));
        return consoletest::RunProgramAnswering("-r " + Quote(set),
                                                {{"download them again. [Y/N]:", download ? "Y" : "N"},
                                                 {"Press ENTER to continue", ""},
                                                 {"type Y to search it or type N", "N"},
                                                 {"Fetch it again from the storage? [Y/N]:", refetch ? "Y" : "N"},
                                                 {"Enter number to select", std::to_string(point)},
                                                 {"Enter path to restore:", target},
                                                 {"Enter folder to restore or ENTER to continue:", m_data},
                                                 {"Enter folder to restore or ENTER to continue:", ""}},
                                                env, 120);
    }

    // The lines of a restore's output from its result on ("Restore - ...").
    static std::string LastLines(const std::string& output)
    {
        std::istringstream lines(output);
        std::string out;
        bool result = false;
        for (std::string line; std::getline(lines, line);) {
            result = result || Contains(line, "Restore - ");
            if (result && !line.empty())
                out += "  | " + line + "\n";
        }
        return out;
    }

    std::string m_storage;
    std::string m_data;
};

// A cached catalog that zlib cannot read is named, offered for fetching
// again from the storage, and, when that is declined, the restore ends with
// errors naming it and its archive (exit 1), never "Ended successfully".
// Fetched again, the whole tree comes back. A catalog that is missing while
// the download is declined names the archive it could not list.
TEST_F(CatalogTroubleTest, DamagedOrMissingCatalogIsNamedAndNeverASuccess)
{
    MakeTree(m_data, 300);
    std::string set = WriteSet(ScratchPath("cats.bs"), m_data);
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    testenv::WriteFile(m_data + "/added.txt", "added later\n");
    const std::string later = consoletest::ClockAhead(180);
    run = RunProgram("-bi " + Quote(set), nullptr, later);
    ASSERT_EQ(0, run.code) << run.output;
    std::string catalogs = CachedCatalogs(Home(), "cats");
    ASSERT_EQ(2u, std::count(catalogs.begin(), catalogs.end(), '\n')) << catalogs;
    const std::string full = catalogs.substr(0, catalogs.find('\n'));
    const std::string fullArchive = full.substr(0, full.size() - 4);
    const std::string cached = DataDir() + "/Catalogs/cats/" + full;
    ASSERT_EQ("", testenv::DamageWhereZlibNotices(cached));

    // Declined: no download, no fetch again.
    std::string target = ScratchPath("declined");
    run = RunProgram("-r " + Quote(set), ("N\nN\n2\n" + target + "\n" + m_data + "\n\n").c_str(), later);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "The catalog " + full + " cannot be read: it is damaged. Fetch it again"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "The catalog " + cached + " cannot be read: it is damaged. The files of the "
                                     "archive " + fullArchive + " are not in the list"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with errors.]")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Ended successfully")) << run.output;

    // Fetched again from the storage: everything.
    target = ScratchPath("fetched");
    run = RunProgram("-r " + Quote(set), ("N\nY\n2\n" + target + "\n" + m_data + "\n\n").c_str(), later);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Fetching the catalog file " + full)) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
    EXPECT_EQ("", Diff(m_data, target + m_data));

    // The newer catalog gone, the download declined: its archive is named.
    std::string newer = catalogs.substr(catalogs.find('\n') + 1);
    newer.resize(newer.size() - 1);
    ASSERT_EQ(0, std::remove((DataDir() + "/Catalogs/cats/" + newer).c_str()));
    target = ScratchPath("missing");
    run = RunProgram("-r " + Quote(set), ("N\n" + target + "\n" + m_data + "\n\n").c_str(), later);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "The archive " + newer.substr(0, newer.size() - 4) +
                                         " has no catalog here: its files are not in the list"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with errors.]")) << run.output;
}

// The storage's copy of a catalog is damaged (same size, zlib cannot read
// it): the download names it and the damage, keeps the cached catalog that
// reads, and the restore from it ends with a warning, the tree whole.
TEST_F(CatalogTroubleTest, DamagedCatalogOnTheStorageDoesNotReplaceTheCachedOne)
{
    MakeTree(m_data, 200);
    std::string set = WriteSet(ScratchPath("kept.bs"), m_data);
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    std::string name = CachedCatalogs(Home(), "kept");
    ASSERT_EQ(1u, std::count(name.begin(), name.end(), '\n')) << name;
    name.pop_back();
    const std::string cached = DataDir() + "/Catalogs/kept/" + name;
    const std::string before = testenv::ReadFile(cached);
    ASSERT_EQ("", testenv::DamageWhereZlibNotices(m_storage + "/" + name));

    const std::string target = ScratchPath("restored");
    run = RunProgram("-r " + Quote(set), ("Y\n\nN\n" + target + "\n" + m_data + "\n\n").c_str());
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "The catalog " + name + " could not be downloaded from the storage; the copy "
                                     "kept here, if there is one, stays in use.\n> The copy received (" +
                                     std::to_string(before.size()) + " bytes) is damaged: it does not read to its end."))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
    EXPECT_EQ(before, testenv::ReadFile(cached));
    EXPECT_EQ("", Diff(m_data, target + m_data));
}

// Catalogs that are empty, or that another archive's catalog was copied
// over: a full run of two volumes and two incremental runs, then one
// catalog replaced, in the copy kept here or on the storage, by an empty file,
// a zlib header alone, the next run's catalog or the run's other volume's.
// Each is named as damaged (or as the catalog of the archive it names); the
// copy kept here that reads is never replaced by the storage's, and the
// newest point restores whole from it; a restore without a copy that reads
// ends with errors naming the archive, never "Ended successfully". Each
// case on the computer that made the backups and, for the storage's copy,
// with an empty HOME after a catalog download.
TEST_F(CatalogTroubleTest, EmptyCatalogsAndCatalogsOfAnotherArchiveAreDamage)
{
    MakeTree(m_data, 20);
    // Does not compress: the full run takes two volumes, whatever order the
    // folder lists its files in. The disk storage starts a new volume before
    // a file once the open one holds more than 10,000,000 bytes: after ten of
    // these twelve files at the latest, so that two of them at least go to a
    // second volume, which can never fill.
    for (int i = 0; i < 12; ++i)
        testenv::WriteFile(m_data + "/fill" + std::to_string(i) + ".bin", testenv::RandomBytes(1000000, 11 + i));
    // Older than the run, so that no later run stores them again.
    ASSERT_EQ(0, testenv::Run("touch -d '1 hour ago' " + Quote(m_data) + "/*"));
    const std::string set = WriteSet(ScratchPath("emp.bs"), m_data);
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    testenv::WriteFile(m_data + "/file1.txt", "changed by the second run\n");
    testenv::WriteFile(m_data + "/run2.txt", "added by the second run\n");
    run = RunProgram("-bi " + Quote(set), nullptr, consoletest::ClockAhead(180));
    ASSERT_EQ(0, run.code) << run.output;
    testenv::WriteFile(m_data + "/run3.txt", "added by the third run\n");
    ASSERT_EQ(0, std::remove((m_data + "/file2.txt").c_str()));
    run = RunProgram("-bi " + Quote(set), nullptr, consoletest::ClockAhead(360));
    ASSERT_EQ(0, run.code) << run.output;
    const std::string clock = consoletest::ClockAhead(540);

    std::string listing = CachedCatalogs(Home(), "emp");
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    // Run 1's two volumes, run 2, run 3.
    ASSERT_EQ(4u, names.size()) << listing;
    ASSERT_TRUE(Contains(names[0], ".zip.z000.cat") && Contains(names[1], ".zip.z001.cat")) << listing;
    const std::string cachedFolder = DataDir() + "/Catalogs/emp/";
    std::vector<std::string> originals;
    for (const std::string& name : names)
        originals.push_back(testenv::ReadFile(m_storage + "/" + name));

    struct Case {
        const char* what;
        int victim;             // the catalog replaced (index in names)
        std::string content;
        int pointsElsewhere;    // points offered with an empty HOME
        std::string reason;     // what the download says of the storage's copy
        std::string named;      // what the restore says of the copy kept here
    };
    auto archiveOf = [&](int i) { return names[i].substr(0, names[i].size() - 4); };
    const std::vector<Case> cases = {
        {"empty file", 2, "", 2, "The copy received (0 bytes) is damaged: it does not hold even its first line.",
         "cannot be read: it is damaged. The files of the archive " + archiveOf(2)},
        {"zlib header alone", 2, std::string("\x78\xda", 2), 2,
         "The copy received (2 bytes) is damaged: it does not hold even its first line.",
         "cannot be read: it is damaged. The files of the archive " + archiveOf(2)},
        {"run 3's catalog over run 2's", 2, originals[3], 2,
         "The copy received is the catalog of another archive (" + archiveOf(3) + "): it is damaged.",
         "is the catalog of the archive " + archiveOf(3) + ", not of " + archiveOf(2) + ": it is damaged."},
        {"volume 1's catalog over volume 0's", 0, originals[1], 3,
         "The copy received is the catalog of another archive (" + archiveOf(1) + "): it is damaged.",
         "is the catalog of the archive " + archiveOf(1) + ", not of " + archiveOf(0) + ": it is damaged."},
    };
    const std::string target = ScratchPath("restored");
    std::string table;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = names[c.victim];
        const std::string cached = cachedFolder + name, stored = m_storage + "/" + name;
        auto row = [&](const std::string& where, const CProgramRun& r) {
            table += std::string(c.what) + ", " + where + ": exit " + std::to_string(r.code) + "\n" +
                     LastLines(r.output);
        };

        // The copy kept here: named, offered for fetching again; declined,
        // the restore ends with errors; fetched, the point comes back whole.
        testenv::WriteFile(cached, c.content);
        run = RestoreAnswering(set, 3, target, false, false, clock);
        row("copy kept here, fetching it again declined", run);
        EXPECT_EQ(1, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "The catalog " + name + " cannot be read: it is damaged. Fetch it again"))
            << run.output;
        EXPECT_TRUE(Contains(run.output, c.named)) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended with errors.]")) << run.output;
        EXPECT_FALSE(Contains(run.output, "Ended successfully")) << run.output;
        run = RestoreAnswering(set, 3, target, false, true, clock);
        row("copy kept here, fetched again", run);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
        EXPECT_EQ("", Diff(m_data, target + m_data));
        EXPECT_EQ(originals[c.victim], testenv::ReadFile(cached));

        // The storage's copy: never downloaded over the copy kept here,
        // which restores the point whole, with a warning that names why.
        testenv::WriteFile(stored, c.content);
        run = RestoreAnswering(set, 3, target, true, false, clock);
        row("storage's copy, downloaded here", run);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "The catalog " + name + " could not be downloaded from the storage; the "
                                         "copy kept here, if there is one, stays in use.\n> " + c.reason))
            << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
        EXPECT_EQ(originals[c.victim], testenv::ReadFile(cached));
        EXPECT_EQ("", Diff(m_data, target + m_data));

        // The same on a computer with nothing kept: the archive is named as
        // without a catalog, and the newest point is no success.
        const std::string home = ScratchPath("empty home " + std::to_string(&c - &cases[0]));
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home)));
        run = RestoreAnswering(set, c.pointsElsewhere, target, true, false, "HOME=" + Quote(home) + " " + clock);
        row("storage's copy, downloaded with an empty HOME", run);
        EXPECT_EQ(1, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "> " + c.reason)) << run.output;
        EXPECT_TRUE(Contains(run.output, "The archive " + archiveOf(c.victim) + " has no catalog here"))
            << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended with errors.]")) << run.output;
        EXPECT_FALSE(Contains(run.output, "Ended successfully")) << run.output;
        EXPECT_FALSE(testenv::Exists(home + "/Pellarin/Catalogs/emp/" + name));
        testenv::WriteFile(stored, originals[c.victim]);
    }
    std::printf("%s", table.c_str());
}

// Runs of two set identities under one set name in one storage folder: two
// computers each backing up their own tree at the same path, one computer
// whose data folder was lost, so that a new identity began, or a new
// computer that downloaded the catalogs to restore and then backs up (its
// first run compares with its own runs only, of which it has none). Each
// point in time is restored into an empty folder and must equal the tree
// its run saw: with an empty HOME after a catalog download, every point is
// offered, marked with its set identity, and made of its own set's runs
// only; on each computer that made runs, after a download, its own points
// exactly as before.
TEST_F(CatalogTroubleTest, EachPointIsMadeOfTheRunsOfItsOwnSetIdentity)
{
    struct CRun {
        int computer;   // 0 or 1: whose HOME (set identity)
        int tree;       // 0 or 1: whose tree it backs up
        const char* kind;
        std::function<void(const std::string&)> change;   // of that computer's tree before the run
        // The computer first downloads the catalogs and restores the
        // newest point (a new computer that takes over from the old one).
        bool restoreFirst = false;
    };
    struct CView {
        int computer;   // -1: an empty HOME
        bool download;
        std::vector<int> points;   // the runs offered as points, in order
        bool marked;               // each point says whose runs it is
    };
    struct CHistory {
        const char* name;
        std::vector<CRun> runs;
        std::vector<CView> views;
    };
    auto write = [](const std::string& path, const std::string& text) { testenv::WriteFile(path, text); };
    const std::vector<CHistory> histories = {
        {"two computers, one set name, one path",
         {{0, 0, "-bf", [&](const std::string& t) { write(t + "/common.txt", "A's\n"); write(t + "/a1.txt", "a1\n"); }},
          {1, 1, "-bf",
           [&](const std::string& t) { write(t + "/common.txt", "B's, longer\n"); write(t + "/b1.txt", "b1\n"); }},
          {0, 0, "-bi",
           [&](const std::string& t) {
               write(t + "/a2.txt", "a2\n");
               std::remove((t + "/a1.txt").c_str());
           }},
          {1, 1, "-bi", [&](const std::string& t) { write(t + "/common.txt", "B's, changed\n"); }}},
         {{-1, true, {0, 1, 2, 3}, true}, {0, true, {0, 2}, false}, {1, true, {1, 3}, false}}},
        {"the data folder lost before the fourth run",
         {{0, 0, "-bf",
           [&](const std::string& t) { write(t + "/old name.txt", "renamed later\n"); write(t + "/k.txt", "k\n"); }},
          {0, 0, "-bi", [&](const std::string& t) { write(t + "/k.txt", "k, changed\n"); }},
          {0, 0, "-bi", [&](const std::string& t) { write(t + "/l.txt", "l\n"); }},
          {1, 0, "-bi",
           [&](const std::string& t) {
               ASSERT_EQ(0, std::rename((t + "/old name.txt").c_str(), (t + "/new name.txt").c_str()));
           }}},
         {{-1, true, {0, 1, 2, 3}, true}, {1, true, {3}, false}}},
        {"a new computer that restored from the storage backs up on",
         {{0, 0, "-bf",
           [&](const std::string& t) { write(t + "/old name.txt", "renamed later\n"); write(t + "/k.txt", "k\n"); }},
          {0, 0, "-bi", [&](const std::string& t) { write(t + "/k.txt", "k, changed\n"); }},
          {1, 0, "-bi",
           [&](const std::string& t) {
               ASSERT_EQ(0, std::rename((t + "/old name.txt").c_str(), (t + "/new name.txt").c_str()));
           },
           true}},
         // The new computer keeps the old one's catalogs it downloaded.
         {{-1, true, {0, 1, 2}, true}, {1, true, {0, 1, 2}, true}, {0, true, {0, 1}, false}}},
    };
    std::string table;
    for (size_t h = 0; h < histories.size(); ++h) {
        const CHistory& history = histories[h];
        SCOPED_TRACE(history.name);
        const std::string base = ScratchPath("history" + std::to_string(h));
        const std::string setName = "s" + std::to_string(h);
        m_storage = base + "/storage";
        const std::string homes[2] = {Home(), base + "/second home"};
        const std::string trees[2] = {base + "/tree A", base + "/tree B"};
        std::string sets[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_storage) + " " + Quote(homes[i]) + " " +
                                      Quote(trees[i]) + " " + Quote(base + "/sets" + std::to_string(i))));
            sets[i] = WriteSet(base + "/sets" + std::to_string(i) + "/" + setName + ".bs", m_data);
        }
        // Each run sees its computer's tree at the one path.
        std::vector<std::string> seen;
        for (size_t r = 0; r < history.runs.size(); ++r) {
            const CRun& each = history.runs[r];
            if (each.restoreFirst) {
                CProgramRun run = RestoreAnswering(sets[each.computer], (int)r, base + "/taken over", true, false,
                                                   "HOME=" + Quote(homes[each.computer]) + " " +
                                                       consoletest::ClockAhead(1 + 120 * (int)r));
                ASSERT_EQ(0, run.code) << run.output;
            }
            each.change(trees[each.tree]);
            ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(m_data) + " && cp -a " + Quote(trees[each.tree]) + " " +
                                      Quote(m_data)));
            CProgramRun run = RunProgram(std::string(each.kind) + " " + Quote(sets[each.computer]), nullptr,
                                         "HOME=" + Quote(homes[each.computer]) + " " +
                                             consoletest::ClockAhead(1 + 120 * (int)r));
            ASSERT_EQ(0, run.code) << run.output;
            seen.push_back(base + "/seen" + std::to_string(r));
            ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_data) + " " + Quote(seen.back())));
        }
        std::string identities[2];
        for (int i = 0; i < 2; ++i)
            identities[i] = testenv::ReadFile(homes[i] + "/Pellarin/Catalogs/" + setName + "/identity.dat").substr(0, 8);
        ASSERT_NE(identities[0], identities[1]);

        const std::string clock = consoletest::ClockAhead(1 + 120 * (int)history.runs.size());
        for (size_t v = 0; v < history.views.size(); ++v) {
            const CView& view = history.views[v];
            std::string home = view.computer >= 0 ? homes[view.computer] : base + "/empty home" + std::to_string(v);
            ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home)));
            const std::string where = view.computer < 0 ? "an empty HOME" : view.computer == 0 ? "computer A" : "computer B";
            for (size_t p = 0; p < view.points.size(); ++p) {
                const int runIndex = view.points[p];
                SCOPED_TRACE(where + ", point " + std::to_string(p + 1));
                const std::string target = base + "/restored";
                CProgramRun run = RestoreAnswering(sets[view.computer > 0 ? 1 : 0], (int)p + 1, target, view.download,
                                                   false, "HOME=" + Quote(home) + " " + clock);
                const std::string diff = Diff(seen[runIndex], target + m_data);
                table += std::string(history.name) + ", " + where + (view.download ? " after a download" : "") +
                         ", point " + std::to_string(p + 1) + " (run " + std::to_string(runIndex + 1) + " of " +
                         (history.runs[runIndex].computer == 0 ? "A" : "B") + "): exit " + std::to_string(run.code) +
                         (diff.empty() ? ", the tree of its run" : ", NOT the tree of its run") + "\n" +
                         LastLines(run.output);
                EXPECT_EQ(0, run.code) << run.output;
                // A computer that made runs is warned of the other set's
                // runs its download left out.
                EXPECT_TRUE(Contains(run.output, "[Ended successfully.]") ||
                            (view.computer >= 0 && Contains(run.output, "[Ended with warnings.]")))
                    << run.output;
                EXPECT_EQ("", diff) << run.output;
                // Where the catalogs hold runs of both sets, each point says
                // whose runs it is; a computer with its own runs only lists
                // them without a mark.
                const std::string mark = "(runs of the set identity " +
                                         identities[history.runs[runIndex].computer] + ")";
                EXPECT_EQ(view.marked, Contains(run.output, mark)) << run.output;
                if (p == 0 && view.points.size() > 1) {
                    const size_t from = run.output.find("Restore files as they were:");
                    const size_t to = run.output.find("Enter number to select");
                    if (from != std::string::npos && to != std::string::npos && to > from)
                        table += "  " + run.output.substr(from, to - from);
                }
            }
        }
    }
    std::printf("%s", table.c_str());
}

// A restore killed while it holds fetched volumes leaves its private folder
// in TMPDIR; the next restore removes it, and while it runs its own fetch
// folder never holds more than the volumes in use.
TEST_F(CatalogTroubleTest, TheNextRestoreRemovesAKilledRestoresFetchedVolumes)
{
    // Does not compress: four volumes of the disk storage's 10,000,000 bytes.
    testenv::WriteFile(m_data + "/big.bin", testenv::RandomBytes(31000000, 7));
    testenv::WriteFile(m_data + "/small.txt", "small\n");
    std::string set = WriteSet(ScratchPath("vols.bs"), m_data);
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    const std::string temp = ScratchPath("program-tmp");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(temp)));

    // Volume copies (and pieces) below the program's temporary folder.
    auto countVolumes = [&temp]() {
        int n = 0;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(temp, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().filename().string().find(".zip.z0") != std::string::npos)
                ++n;
        }
        return n;
    };
    // A private folder is made once its owner lock stands in it: killed
    // before that, a folder is nobody's to judge and stays.
    auto privateFolderMade = [&temp]() {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
            if (std::filesystem::exists(it->path() / "owner.lock", ec))
                return true;
        }
        return false;
    };
    // Starts a restore into target; with kill, kills it once it has made its
    // private folder. The exit code (-1 killed) and the most volumes seen at once.
    auto restore = [&](const std::string& target, bool kill, int* most) {
        const std::string answers = ScratchPath("answers");
        const std::string log = ScratchPath("restore.log");
        testenv::WriteFile(answers, "N\n" + target + "\n" + m_data + "\n\n");
        const std::string env = "TMPDIR=" + temp;
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(answers.c_str(), O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            putenv(const_cast<char*>(env.c_str()));
            execl(consoletest::ProgramPath().c_str(), "backup-console", "-r", set.c_str(), (char*)nullptr);
            _exit(127);
        }
        *most = 0;
        const struct timespec pause = {0, 2000000};
        for (int round = 0; round < 60000; ++round) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            int n = countVolumes();
            *most = std::max(*most, n);
            // Volumes on a disk folder storage are read where they stand;
            // what a killed restore leaves is its private folder, with any
            // pieces it had fetched or joined there.
            if (kill && (n > 0 || privateFolderMade())) {
                ::kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            nanosleep(&pause, nullptr);
        }
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -2;
    };

    int most = 0;
    ASSERT_EQ(-1, restore(ScratchPath("killed"), true, &most));
    EXPECT_FALSE(std::filesystem::is_empty(temp)) << "the killed restore left its private folder";

    int code = restore(ScratchPath("next"), false, &most);
    std::string log = testenv::ReadFile(ScratchPath("restore.log"));
    EXPECT_EQ(0, code) << log;
    EXPECT_TRUE(Contains(log, "[Ended successfully.]")) << log;
    EXPECT_EQ("", Diff(m_data, ScratchPath("next") + m_data));
    // The one being unpacked and the one fetched meanwhile, at most.
    EXPECT_LE(most, 2);
    EXPECT_EQ(0, countVolumes());
    std::string left;
    testenv::Run("ls -A " + Quote(temp), &left);
    EXPECT_EQ("", left);
}

// A storage folder listing 20,000 catalogs of the set without archives: the
// download fetches none of them and says so; the set's own catalog comes.
// Beyond the bound of catalogs with archives the download stops with an
// error that says why.
TEST_F(CatalogTroubleTest, TheCatalogDownloadTakesOnlyCatalogsOfListedArchivesWithinABound)
{
    MakeTree(m_data, 3);
    std::string set = WriteSet(ScratchPath("many.bs"), m_data);
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    std::string out;
    ASSERT_EQ(0, testenv::Run("cd " + Quote(m_storage) + " && python3 -c " +
                                  Quote("for i in range(20000):\n"
                                        "  open('many_2020%04d_%04d.zip.z000.cat' % (101 + i // 1440, i % 1440), "
                                        "'w').close()\n") +
                                  " 2>&1",
                              &out))
        << out;
    std::string target = ScratchPath("restored");
    run = RunProgram("-r " + Quote(set), ("Y\n\nN\n" + target + "\n" + m_data + "\n\n").c_str(), "", 120);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "20000 catalogs on the storage belong to no archive there and were not "
                                     "downloaded."))
        << run.output;
    std::string cached = CachedCatalogs(Home(), "many");
    EXPECT_EQ(1u, std::count(cached.begin(), cached.end(), '\n')) << cached;
    EXPECT_EQ("", Diff(m_data, target + m_data));

    // Archives beside 10,001 of them.
    ASSERT_EQ(0, testenv::Run("cd " + Quote(m_storage) + " && python3 -c " +
                                  Quote("for i in range(10001):\n"
                                        "  open('many_2020%04d_%04d.zip.z000' % (101 + i // 1440, i % 1440), "
                                        "'w').close()\n") +
                                  " 2>&1",
                              &out))
        << out;
    // The catalog kept here stays: the restore uses it and says the
    // download did not happen.
    target = ScratchPath("restored from the kept catalog");
    run = RunProgram("-r " + Quote(set), ("Y\n\nN\n" + target + "\n" + m_data + "\n\n").c_str(), "", 120);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "The storage lists 10002 catalogs of this backup set, more than the 10000 a "
                                     "catalog download takes. No catalog was downloaded"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "Not every catalog could be downloaded from the storage (see above); the "
                                     "restore used the copies kept here."))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
    EXPECT_EQ(cached, CachedCatalogs(Home(), "many"));
    EXPECT_EQ("", Diff(m_data, target + m_data));
}

// One set name, two users (each with a HOME of their own), one storage
// folder, a killed run in between: each user's restore offers its own points
// in time only, warns naming the other's runs, and brings each point back as
// its tree was; the storage's set store copy stays the first user's.
TEST_F(CatalogTroubleTest, TwoUsersOfOneSetNameKeepToTheirOwnRuns)
{
    const std::string mine = ScratchPath("mine"), theirs = ScratchPath("theirs");
    const std::string otherHome = ScratchPath("other home");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(mine) + " " + Quote(theirs) + " " + Quote(otherHome) + " " +
                              Quote(ScratchPath("their sets"))));
    MakeTree(mine, 5);
    testenv::WriteFile(theirs + "/theirs.txt", "the other user's file\n");
    const std::string set = WriteSet(ScratchPath("shared.bs"), mine);
    const std::string otherSet = WriteSet(ScratchPath("their sets/shared.bs"), theirs);
    const std::string other = "HOME=" + Quote(otherHome) + " ";

    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    ASSERT_EQ(0, testenv::Run("cp -a " + Quote(mine) + " " + Quote(ScratchPath("mine at 1"))));
    run = RunProgram("-bf " + Quote(otherSet), nullptr, other + consoletest::ClockAhead(120));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "The storage already holds the set store copy (vxinfo.dat) of another backup "
                                     "set named shared"))
        << run.output;
    // The other user's next run is killed on its way; the one after it ends.
    testenv::WriteFile(theirs + "/theirs.txt", "the other user's file, changed\n");
    run = RunProgram("-bi " + Quote(otherSet), nullptr, other + consoletest::ClockAhead(240), 1);
    run = RunProgram("-bi " + Quote(otherSet), nullptr, other + consoletest::ClockAhead(360));
    EXPECT_EQ(0, run.code) << run.output;
    testenv::WriteFile(mine + "/file1.txt", "changed by the first user\n");
    testenv::WriteFile(mine + "/new.txt", "new\n");
    run = RunProgram("-bi " + Quote(set), nullptr, consoletest::ClockAhead(480));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Ended successfully")) << run.output;

    // Catalogs downloaded afresh: the first user's two points, in order.
    const std::string clock = consoletest::ClockAhead(600);
    std::string target = ScratchPath("mine restored 1");
    run = RunProgram("-r " + Quote(set), ("Y\n\nN\n1\n" + target + "\n" + mine + "\n\n").c_str(), clock);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "WARNING: The storage holds runs of another backup set named shared (another "
                                     "user or computer;"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "> shared_")) << run.output;
    EXPECT_EQ("", Diff(ScratchPath("mine at 1"), target + mine));
    EXPECT_FALSE(testenv::Exists(target + theirs));
    target = ScratchPath("mine restored 2");
    run = RunProgram("-r " + Quote(set), ("Y\n\nN\n2\n" + target + "\n/\n\n").c_str(), clock);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ("", Diff(mine, target + mine));
    EXPECT_FALSE(testenv::Exists(target + theirs)) << run.output;
    std::string catalogs = CachedCatalogs(Home(), "shared");
    EXPECT_EQ(2u, std::count(catalogs.begin(), catalogs.end(), '\n')) << catalogs;

    // The other user's newest point (whether the killed run got as far as
    // a point or not) is theirs alone.
    std::string theirCatalogs = CachedCatalogs(otherHome, "shared");
    const long points = (long)std::count(theirCatalogs.begin(), theirCatalogs.end(), '\n');
    ASSERT_GE(points, 2) << theirCatalogs;
    target = ScratchPath("theirs restored");
    run = RunProgram("-r " + Quote(otherSet),
                     ("Y\n\nN\n" + std::to_string(points) + "\n" + target + "\n/\n\n").c_str(), other + clock);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ("", Diff(theirs, target + theirs));
    EXPECT_FALSE(testenv::Exists(target + mine));

    // The storage's copy of the set store is still the first user's.
    std::string identity = testenv::ReadFile(DataDir() + "/Catalogs/shared/identity.dat");
    ASSERT_EQ(33u, identity.size());
    std::string stored;
    testenv::Run("python3 -c " + Quote("import sys,zlib\nprint(zlib.decompressobj().decompress(open(sys.argv[1],'rb')"
                                       ".read()).decode())") +
                     " " + Quote(m_storage + "/vxinfo.dat"),
                 &stored);
    EXPECT_TRUE(Contains(stored, "setIdentity=" + identity)) << stored;
}

// Every changed byte of a point's catalog, seen through backup-console as a
// user sees it: a full and an incremental run of a few files, then the
// incremental run's catalog with one byte inverted, first in the copy kept
// here (the download declined, and fetching it again declined), then on the
// storage (the copy kept here deleted, the catalogs downloaded). Each
// restore of that point into an empty folder either gives the tree of that
// time exactly or ends with errors or warnings naming the catalog's archive;
// none gives the older tree, or a part of the tree, as a success.
TEST_F(CatalogTroubleTest, NoChangedByteOfACatalogRestoresAWrongTreeAsASuccess)
{
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_data + "/sub")));
    testenv::WriteFile(m_data + "/a.txt", "alpha\n");
    testenv::WriteFile(m_data + "/sub/b.txt", "beta\n");
    testenv::WriteFile(m_data + "/c.txt", "gamma\n");
    const std::string set = WriteSet(ScratchPath("sweep.bs"), m_data);
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    testenv::WriteFile(m_data + "/a.txt", "alpha, changed\n");
    testenv::WriteFile(m_data + "/sub/b.txt", "beta, changed as well\n");
    testenv::WriteFile(m_data + "/d.txt", "delta, new\n");
    ASSERT_EQ(0, std::remove((m_data + "/c.txt").c_str()));
    const std::string later = consoletest::ClockAhead(180);
    run = RunProgram("-bi " + Quote(set), nullptr, later);
    ASSERT_EQ(0, run.code) << run.output;
    const std::string copy = ScratchPath("as it was");
    ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_data) + " " + Quote(copy)));

    // The incremental run's catalog: the newer of the two.
    std::string catalogs = CachedCatalogs(Home(), "sweep");
    ASSERT_EQ(2u, std::count(catalogs.begin(), catalogs.end(), '\n')) << catalogs;
    std::string name = catalogs.substr(catalogs.find('\n') + 1);
    name.pop_back();
    const std::string archive = name.substr(0, name.size() - 4);
    const std::string cached = DataDir() + "/Catalogs/sweep/" + name;
    const std::string stored = m_storage + "/" + name;
    const std::string catalog = testenv::ReadFile(cached);
    ASSERT_EQ(catalog, testenv::ReadFile(stored));
    ASSERT_GT(catalog.size(), 32u);

    // The point of the incremental run (2) restored into an empty folder,
    // the catalogs downloaded or not; fetching a damaged catalog again is
    // declined. A point whose catalog is gone is not offered, so the
    // questions are answered as they come.
    const std::string target = ScratchPath("restored");
    auto restore = [&](bool download) {
        testenv::Run("rm -rf " + Quote(target));
        return consoletest::RunProgramAnswering("-r " + Quote(set),
                                                {{"download them again. [Y/N]:", download ? "Y" : "N"},
                                                 {"Press ENTER to continue", ""},
                                                 {"type Y to search it or type N", "N"},
                                                 {"Fetch it again from the storage? [Y/N]:", "N"},
                                                 {"Enter number to select", "2"},
                                                 {"Enter path to restore:", target},
                                                 {"Enter folder to restore or ENTER to continue:", m_data},
                                                 {"Enter folder to restore or ENTER to continue:", ""}},
                                                later, 60);
    };
    const std::string question = "The catalog " + name + " cannot be read: it is damaged. Fetch it again";
    // A run without an error or a warning must give the tree of that time.
    auto cleanSuccess = [](const CProgramRun& r) {
        return r.code == 0 && Contains(r.output, "[Ended successfully.]") && !Contains(r.output, "ERROR") &&
               !Contains(r.output, "WARNING") && !Contains(r.output, "Ended with");
    };
    run = restore(false);
    ASSERT_TRUE(cleanSuccess(run)) << run.output;
    ASSERT_EQ("", Diff(copy, target + m_data));

    // The offsets are tried by a few workers at once, each with copies of
    // its own of the home folder, the storage folder and the set file (named
    // as the set, its storage folder its own copy), so that no restore meets
    // the catalogs another one changed. What each restore gave is judged
    // afterwards, offset by offset.
    struct CWorker {
        std::string home, storage, set, target;
    };
    const unsigned workerCount = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<CWorker> workers(workerCount);
    for (unsigned w = 0; w < workerCount; ++w) {
        CWorker& worker = workers[w];
        const std::string folder = ScratchPath("worker " + std::to_string(w));
        worker.home = folder + "/home";
        worker.storage = folder + "/storage";
        worker.target = folder + "/restored";
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(folder) + " && cp -a " + Quote(Home()) + " " +
                                  Quote(worker.home) + " && cp -a " + Quote(m_storage) + " " + Quote(worker.storage)));
        consoletest::WriteSetFile(worker.set = folder + "/sweep.bs",
                                  "INCLUDE_FILES1=" + m_data + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                      worker.storage + "\n");
    }
    struct CTried {
        CProgramRun run;
        std::string diff;
    };
    auto tryOffsets = [&](bool onStorage) {
        std::vector<CTried> tried(catalog.size());
        // Each answer goes to a program that may have ended: a write to it
        // must not end this process (the answering restores its own
        // handler, which is this one while the workers run).
        void (*pipeHandler)(int) = signal(SIGPIPE, SIG_IGN);
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workerCount; ++w) {
            threads.emplace_back([&, w] {
                const CWorker& worker = workers[w];
                const std::string cachedHere = worker.home + "/Pellarin/Catalogs/sweep/" + name;
                const std::string storedHere = worker.storage + "/" + name;
                for (size_t at = w; at < catalog.size(); at += workerCount) {
                    std::string changed = catalog;
                    changed[at] = (char)(changed[at] ^ 0xFF);
                    if (onStorage) {
                        testenv::WriteFile(storedHere, changed);
                        std::remove(cachedHere.c_str());
                    } else {
                        testenv::WriteFile(cachedHere, changed);
                    }
                    testenv::Run("rm -rf " + Quote(worker.target));
                    tried[at].run = consoletest::RunProgramAnswering(
                        "-r " + Quote(worker.set),
                        {{"download them again. [Y/N]:", onStorage ? "Y" : "N"},
                         {"Press ENTER to continue", ""},
                         {"type Y to search it or type N", "N"},
                         {"Fetch it again from the storage? [Y/N]:", "N"},
                         {"Enter number to select", "2"},
                         {"Enter path to restore:", worker.target},
                         {"Enter folder to restore or ENTER to continue:", m_data},
                         {"Enter folder to restore or ENTER to continue:", ""}},
                        "HOME=" + Quote(worker.home) + " " + later, 60);
                    tried[at].diff = Diff(copy, worker.target + m_data);
                }
                testenv::WriteFile(storedHere, catalog);
                testenv::WriteFile(cachedHere, catalog);
            });
        }
        for (std::thread& t : threads)
            t.join();
        signal(SIGPIPE, pipeHandler);
        return tried;
    };

    const auto begun = std::chrono::steady_clock::now();
    for (bool onStorage : {false, true}) {
        const char* what = onStorage ? "storage copy" : "cached copy";
        int whole = 0, named = 0, unnamed = 0, wrong = 0, asked = 0, exitZero = 0;
        std::string example;
        const std::vector<CTried> tried = tryOffsets(onStorage);
        // Every offset of the catalog, one at a time.
        for (size_t at = 0; at < catalog.size(); ++at) {
            std::string changed = catalog;
            changed[at] = (char)(changed[at] ^ 0xFF);
            const CProgramRun& run = tried[at].run;
            const std::string& diff = tried[at].diff;
            const std::string where = std::string(what) + ", byte " + std::to_string(at) + " of " +
                                      std::to_string(catalog.size());
            if (cleanSuccess(run)) {
                if (diff.empty()) {
                    ++whole;
                } else {
                    ++wrong;
                    std::string text;
                    testenv::WriteFile(ScratchPath("changed.cat"), changed);
                    testenv::Run("python3 -c 'import sys,zlib; d=zlib.decompressobj(); "
                                 "sys.stdout.write(repr(d.decompress(open(sys.argv[1],\"rb\").read())))' " +
                                     Quote(ScratchPath("changed.cat")),
                                 &text);
                    ADD_FAILURE() << where << ": restored as a success, but\n" << diff << "\nthe changed catalog reads "
                                  << text << "\n" << run.output;
                }
                continue;
            }
            if (run.code == 124) {
                ADD_FAILURE() << where << ": the restore waited for an answer\n" << run.output;
                break;
            }
            if (!Contains(run.output, archive)) {
                ++unnamed;
                ADD_FAILURE() << where << ": ended with errors or warnings without naming " << archive << "\n"
                              << run.output;
                continue;
            }
            ++named;
            if (Contains(run.output, question))
                ++asked;
            if (run.code == 0)
                ++exitZero;
            // The copy kept here that does not read is offered for fetching
            // again before it is named as not restored.
            if (!onStorage && Contains(run.output, "it is damaged. The files of the archive")) {
                EXPECT_TRUE(Contains(run.output, question)) << where << "\n" << run.output;
            }
            if (example.empty() && !diff.empty())
                example = run.output;
        }
        testenv::WriteFile(stored, catalog);
        testenv::WriteFile(cached, catalog);
        std::printf("%s: %zu offsets of its %zu bytes through backup-console, %d restored whole, %d ended with errors or warnings "
                    "naming the catalog (%d asked whether to fetch it again, %d exited 0 with warnings), "
                    "%d ended with errors without naming it, %d wrong as a success\n",
                    what, catalog.size(), catalog.size(), whole, named, asked, exitZero, unnamed, wrong);
        // What a user sees of one such restore: the lines that name the
        // catalog's archive and the result.
        std::istringstream lines(example);
        bool result = false;
        std::printf("  what one such restore said:\n");
        for (std::string line; std::getline(lines, line);) {
            result = result || Contains(line, "Restore - ");
            if (result || Contains(line, archive))
                std::printf("  | %s\n", line.c_str());
        }
        EXPECT_EQ(0, wrong) << what;
        EXPECT_EQ(0, unnamed) << what;
        // Most changes are noticed.
        EXPECT_GT(named, (int)catalog.size() / 2) << what;
    }
    std::printf("%.1f s for the restores of both copies\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());

    // The catalogs as written restore the point as a success again.
    run = restore(false);
    EXPECT_TRUE(cleanSuccess(run)) << run.output;
    EXPECT_EQ("", Diff(copy, target + m_data));
}

}  // namespace

namespace {

// A throwaway user of the system, removed again with the object.
class CThrowawayUser {
public:
    CThrowawayUser() : m_name("bkro" + std::to_string(getpid()))
    {
        testenv::Run("userdel " + m_name + " >/dev/null 2>&1");
        for (int i = 0; i < 50 && !m_made; ++i) {
            m_made = testenv::Run("useradd -M -N -s /usr/sbin/nologin " + m_name + " >/dev/null 2>&1") == 0;
            if (!m_made)
                usleep(100000);
        }
    }
    ~CThrowawayUser()
    {
        for (int i = 0; m_made && i < 50 && testenv::Run("userdel " + m_name + " >/dev/null 2>&1") != 0; ++i)
            usleep(100000);
    }
    bool IsMade() const { return m_made; }
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    bool m_made = false;
};

// A user who may read the backup folder but not write it (a folder of root,
// mode 0755, its files readable) restores from it on a home folder of their
// own: the catalogs are downloaded, the tree comes back, and the storage
// folder is as it was, without a test file ("dskwrite.tmp") or any other.
TEST_F(CatalogTroubleTest, AUserWhoMayOnlyReadTheStorageRestoresFromIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user is made and used only as root";
    MakeTree(m_data, 3);
    const std::string set = WriteSet(ScratchPath("shelf.bs"), m_data);
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    CThrowawayUser user;
    ASSERT_TRUE(user.IsMade());
    const std::string home = ScratchPath("reader home"), target = ScratchPath("reader home/restored");
    ASSERT_EQ(0, testenv::Run("chown -R root:root " + Quote(m_storage) + " && chmod 755 " + Quote(m_storage) +
                              " && chmod 644 " + Quote(m_storage) + "/* && chmod 755 " + Quote(Scratch()) +
                              " && chmod -R a+rX " + Quote(m_data) + " " + Quote(set) + " && mkdir -p " +
                              Quote(home) + " && chown " + user.Name() + " " + Quote(home)));
    std::string before, after;
    testenv::Run("ls -la --time-style=full-iso " + Quote(m_storage), &before);

    run = consoletest::RunProgramAnswering("-r " + Quote(set),
                                           {{"download them again. [Y/N]:", "Y"},
                                            {"Press ENTER to continue", ""},
                                            {"type Y to search it or type N", "N"},
                                            {"Enter number to select", "1"},
                                            {"Enter path to restore:", target},
                                            {"Enter folder to restore or ENTER to continue:", m_data},
                                            {"Enter folder to restore or ENTER to continue:", ""}},
                                           "runuser -u " + user.Name() + " -- env HOME=" + Quote(home) +
                                               " ASAN_OPTIONS=\"$ASAN_OPTIONS\"",
                                           120);
    // The files come back as the user's own: the warning names the owners
    // that could not be given, nothing else goes wrong.
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_FALSE(Contains(run.output, "Permission denied")) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]") || Contains(run.output, "The owners of some restored"))
        << run.output;
    EXPECT_EQ("", Diff(m_data, target + m_data));
    testenv::Run("ls -la --time-style=full-iso " + Quote(m_storage), &after);
    EXPECT_EQ(before, after);
    EXPECT_FALSE(testenv::Exists(m_storage + "/dskwrite.tmp"));
}

}  // namespace

namespace {

// An upload cut short leaves a volume under its part name
// ("<volume>.dvpart"): the catalog download leaves that volume's catalog out,
// so the run it belongs to shows as one that did not finish (its last
// volume has no catalog here), and the earlier point restores whole.
TEST_F(CatalogTroubleTest, AVolumeLeftUnderItsPartNameIsNoFinishedRun)
{
    MakeTree(m_data, 3);
    const std::string set = WriteSet(ScratchPath("cut.bs"), m_data);
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_data) + " " + Quote(ScratchPath("data at 1"))));
    // Two volumes at least: the disk storage starts a new volume before a
    // file once the open one holds more than 10,000,000 bytes, and never
    // cuts a file below twice that. Each of these files fills a volume on
    // its own, so whichever is stored second opens another, in any order of
    // storing (files the run stores again after them may open a third).
    testenv::WriteFile(m_data + "/big1.bin", testenv::RandomBytes(11000000, 3));
    testenv::WriteFile(m_data + "/big2.bin", testenv::RandomBytes(11000000, 4));
    run = RunProgram("-bi " + Quote(set), nullptr, consoletest::ClockAhead(120));
    ASSERT_EQ(0, run.code) << run.output;
    // The incremental run's volumes sort after the full run's; its last
    // volume is left under its part name.
    std::string volumes;
    ASSERT_EQ(0, testenv::Run("cd " + Quote(m_storage) + " && ls | grep -E '\\.zip\\.z[0-9]+$' | sort", &volumes));
    std::vector<std::string> names;
    std::istringstream lines(volumes);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    ASSERT_FALSE(names.empty());
    const std::string last = names.back(), runName = last.substr(0, last.find(".zip.") + 5);
    ASSERT_GE(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(runName, 0) == 0; }),
              2)
        << volumes;
    ASSERT_EQ(0, testenv::Run("cd " + Quote(m_storage) + " && mv " + Quote(last) + " " + Quote(last + ".dvpart")));

    const std::string home = ScratchPath("new home"), target = ScratchPath("restored");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home)));
    run = RestoreAnswering(set, 1, target, true, false, "HOME=" + Quote(home));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "2. ")) << run.output;
    EXPECT_TRUE(Contains(run.output, "(the run did not finish)")) << run.output;
    EXPECT_EQ("", Diff(ScratchPath("data at 1"), target + m_data));
    const std::string cached = CachedCatalogs(home, "cut");
    EXPECT_FALSE(Contains(cached, last + ".cat")) << cached;
}

}  // namespace

namespace {

// A volume missing from the middle of a run (its later volumes are on the
// storage): left under its part name by an upload cut short, or gone. The
// restore of that point on the computer that made the run and on a new one
// (a HOME that downloads the catalogs) alike names the files the volume held
// as not restored and the volume as not found, and ends with errors; the
// files of the other volumes come back.
TEST_F(CatalogTroubleTest, AVolumeMissingFromTheMiddleOfARunIsNamedOnEveryComputer)
{
    struct Case {
        const char* name;
        const char* command;  // what becomes of the middle volume, in the storage folder
    };
    const Case cases[] = {
        {"under its part name", "mv \"$V\" \"$V.dvpart\""},
        {"deleted", "rm \"$V\""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "mid" + std::to_string(index++);
        m_storage = ScratchPath(tag + " storage");
        m_data = ScratchPath(tag + " data");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_storage) + " " + Quote(m_data)));
        MakeTree(m_data, 2);
        const std::string set = WriteSet(ScratchPath(tag + ".bs"), m_data);
        CProgramRun run = RunProgram("-bf " + Quote(set));
        ASSERT_EQ(0, run.code) << run.output;
        // Three volumes at least: each of these files fills a volume on its
        // own (see the test above).
        const std::vector<std::string> big = {"big1.bin", "big2.bin", "big3.bin"};
        for (size_t i = 0; i < big.size(); ++i)
            testenv::WriteFile(m_data + "/" + big[i], testenv::RandomBytes(11000000, 20 + (int)i));
        run = RunProgram("-bi " + Quote(set), nullptr, consoletest::ClockAhead(120));
        ASSERT_EQ(0, run.code) << run.output;
        std::string volumes;
        ASSERT_EQ(0, testenv::Run("cd " + Quote(m_storage) + " && ls | grep -E '\\.zip\\.z[0-9]+$' | sort", &volumes));
        std::vector<std::string> names;
        std::istringstream lines(volumes);
        for (std::string line; std::getline(lines, line);)
            names.push_back(line);
        ASSERT_FALSE(names.empty());
        const std::string runName = names.back().substr(0, names.back().find(".zip.") + 5);
        const std::string middle = runName + "z001";
        ASSERT_TRUE(Contains(volumes, middle + "\n")) << volumes;
        ASSERT_TRUE(Contains(volumes, runName + "z002\n")) << volumes;
        ASSERT_EQ(0, testenv::Run("cd " + Quote(m_storage) + " && V=" + Quote(middle) + " && " + c.command));

        std::string list;
        ASSERT_EQ(0, testenv::Run("ls " + Quote(m_data), &list));
        std::vector<std::string> files;
        std::istringstream listed(list);
        for (std::string line; std::getline(listed, line);)
            files.push_back(line);
        std::string missingOnTheFirst;
        const std::string newHome = ScratchPath(tag + " new home");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(newHome)));
        const struct {
            const char* computer;
            bool download;
            std::string env;
        } computers[] = {{"the computer that made the run", false, ""},
                         {"a new computer", true, "HOME=" + Quote(newHome)}};
        for (const auto& computer : computers) {
            SCOPED_TRACE(computer.computer);
            const std::string target = ScratchPath(tag + " restored");
            testenv::Run("rm -rf " + Quote(target));
            run = consoletest::RunProgramAnswering("-r " + Quote(set),
                                                   {{"download them again. [Y/N]:", computer.download ? "Y" : "N"},
                                                    {"Press ENTER to continue", ""},
                                                    {"type Y to search it or type N", "N"},
                                                    {"Enter number to select", "2"},
                                                    {"Enter path to restore:", target},
                                                    {"Enter folder to restore or ENTER to continue:", m_data},
                                                    {"Enter folder to restore or ENTER to continue:", ""},
                                                    {"Try again? [Y/N]:", "N"}},
                                                   computer.env, 120);
            const std::string last = LastLines(run.output);
            EXPECT_EQ(1, run.code) << run.output;
            EXPECT_TRUE(Contains(last, "[Ended with errors.]")) << last;
            EXPECT_TRUE(Contains(last, "Backup archives needed by the restore were not found")) << last;
            EXPECT_TRUE(Contains(last, "    " + middle + "\n")) << last;
            EXPECT_FALSE(Contains(run.output, "(the run did not finish)")) << run.output;
            // The files that are not back (a big one, and any the run
            // stored again into the same volume) are the ones named, the
            // same on both computers; the rest of the tree is whole.
            std::string missing;
            for (const std::string& file : files) {
                const bool named = Contains(last, "The file " + m_data + "/" + file + " was not restored");
                EXPECT_NE(named, testenv::Exists(target + m_data + "/" + file)) << file << "\n" << last;
                if (named) {
                    missing += file + "\n";
                    testenv::Run("cp " + Quote(m_data + "/" + file) + " " + Quote(target + m_data + "/" + file));
                }
            }
            EXPECT_TRUE(Contains(missing, "big")) << last;
            if (missingOnTheFirst.empty())
                missingOnTheFirst = missing;
            EXPECT_EQ(missingOnTheFirst, missing);
            EXPECT_EQ("", Diff(m_data, target + m_data)) << last;
        }
        EXPECT_TRUE(Contains(CachedCatalogs(newHome, tag), middle + ".cat")) << CachedCatalogs(newHome, tag);
    }
}

}  // namespace
