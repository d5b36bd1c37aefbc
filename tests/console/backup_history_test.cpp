// Histories of a set, driven through the built backup-console as a user
// would: full and incremental backups with changes between them (hard links
// whose first name goes, paths that change type, a run whose only change is
// a deletion, runs killed half way), then every point in time restored into
// an empty folder and compared with the tree as it was then: contents
// (diff -r --no-dereference), types, link texts and hard-link groups; and
// restores of single folders.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;
using testenv::WaitFor;

namespace {

// What a tree holds, one line a path in name order: "d" folders, "l" links
// with their text, "f" files with the first name (in that order) of the
// names below root that share their inode, when there are several. Contents
// are compared by diff.
const char kDescribeTree[] = R"PY(
import os, sys
root = sys.argv[1]
items, inodes = [], {}
for folder, dirs, files in os.walk(root):
    dirs.sort()
    for name in sorted(dirs + files):
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, root)
        st = os.lstat(path)
        items.append((rel, path, st))
        if os.path.isfile(path) and not os.path.islink(path):
            inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
for rel, path, st in sorted(items):
    if os.path.islink(path):
        print("l", rel, "->", os.readlink(path))
    elif os.path.isdir(path):
        print("d", rel)
    else:
        group = inodes[(st.st_dev, st.st_ino)]
        print("f", rel, min(group) if len(group) > 1 else "")
)PY";

// A restore to make: the point in time (1 = oldest; 0 when only one is
// offered, which is then not asked), the folder below the source to restore
// ("" = all of it), the exit code, and the paths below that folder that the
// restore must leave out (the first one is a file it must name as not
// restored); with download, the catalogs are downloaded from the storage
// first.
struct CRestoreCheck {
    int point;
    std::string folder;
    int code;
    std::vector<std::string> missing;
    // Restored after a download of the set's catalogs from the storage.
    bool download = false;
    // Restored on another computer: an empty data folder that downloads the
    // set's catalogs from the storage first.
    bool elsewhere = false;
};

class BackupHistoryTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_store = ScratchPath("store");
        m_setFile = ScratchPath("hist.bs");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_store)));
        // The gate: a file command that holds a run at its first file named
        // "old-*" while the test's gate file exists, for the test to kill it
        // there.
        m_gate = ScratchPath("gate");
        testenv::WriteFile(ScratchPath("gate.sh"), "case \"$1\" in */old-*) if [ -e " + Quote(m_gate) +
                                                      " ]; then touch " + Quote(ScratchPath("held")) +
                                                      "; sleep 600; fi;; esac\n");
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                 "REMOVABLE_FOLDER=" + m_store + "\nBEFORE_FILE_COMMAND1=sh " +
                                                 ScratchPath("gate.sh") + " $(CurFile)\n");
    }

    void Sh(const std::string& command)
    {
        std::string out;
        ASSERT_EQ(0, testenv::Run("cd " + Quote(m_source) + " && " + command + " 2>&1", &out)) << command << out;
    }

    // Gives every path of the source the time "seconds ago" (not following
    // links), so that the next change is a later time.
    void Age(const std::string& what, int seconds)
    {
        Sh("find " + what + " -exec touch -h -d @" + std::to_string(time(nullptr) - seconds) + " {} +");
    }

    // The program's clock for the next run: each run two minutes later, so
    // that each names its archives after a minute of its own.
    std::string NextClock()
    {
        int offset = 120 * m_runs++;
        return offset == 0 ? std::string() : consoletest::ClockAhead(offset);
    }

    // A backup run that ends by itself; the source as it was then is kept.
    void Backup(const char* kind, int code = 0)
    {
        CProgramRun run = RunProgram(std::string(kind) + " " + Quote(m_setFile), nullptr, NextClock());
        ASSERT_EQ(code, run.code) << run.output;
        Snapshot();
    }

    void Snapshot()
    {
        std::string copy = ScratchPath("then" + std::to_string(m_snapshots.size()));
        ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_source) + " " + Quote(copy)));
        m_snapshots.push_back(copy);
    }

    // The set log (read directly: a killed run is watched through it).
    std::string SetLogText()
    {
        std::string path = DataDir() + "/Catalogs/hist/hist.log";
        return testenv::Exists(path) ? testenv::ReadFile(path) : std::string();
    }

    // A backup run killed (with everything it started) once ready says so;
    // the source as it was then is kept as the point in time of that run.
    void KilledBackup(const char* kind, const std::function<bool()>& ready)
    {
        std::string out = ScratchPath("killed.out");
        std::string command = "setsid sh -c " +
                              Quote("exec " + NextClock() + " " + Quote(consoletest::ProgramPath()) + " " + kind +
                                    " " + Quote(m_setFile) + " >" + Quote(out) + " 2>&1 </dev/null") +
                              " >/dev/null 2>&1 & echo $!";
        m_logStart = SetLogText().size();
        std::string pidText;
        ASSERT_EQ(0, testenv::Run(command, &pidText));
        pid_t pid = (pid_t)std::stol(pidText);
        bool reached = WaitFor(ready, 240);
        kill(-pid, SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return kill(-pid, 0) != 0; }, 30));
        ASSERT_TRUE(reached) << testenv::ReadFile(out) << SetLogText();
        Snapshot();
    }

    // True once the set log says the volume (".z000", ...) was sent.
    std::function<bool()> VolumeSent(const std::string& volume)
    {
        return [this, volume] {
            std::string log = SetLogText();
            for (size_t at = log.find("SENT FILE", m_logStart); at != std::string::npos; at = log.find("SENT FILE", at + 1)) {
                size_t end = log.find('\n', at);
                if (log.substr(at, end - at).find(volume + " ") != std::string::npos)
                    return true;
            }
            return false;
        };
    }

    std::string Describe(const std::string& root)
    {
        std::string out;
        EXPECT_EQ(0, testenv::Run("python3 -c " + Quote(kDescribeTree) + " " + Quote(root), &out)) << out;
        return out;
    }

    // Restores as check says into an empty folder and compares it with the
    // source of the point in time snapshot.
    void Restore(int snapshot, const CRestoreCheck& check, const std::string& extraOutput = "")
    {
        std::string target = ScratchPath("restored" + std::to_string(m_restores++));
        std::string folder = m_source + (check.folder.empty() ? "" : "/" + check.folder);
        // A download asks for the storage folder's disk and, once it is
        // read, whether another disk holds more.
        std::string answers = check.download || check.elsewhere ? "Y\n\nN\n" : "N\n";
        if (check.point > 0)
            answers += std::to_string(check.point) + "\n";
        answers += target + "\n" + folder + "\n\n";
        std::string env = consoletest::ClockAhead(7200);
        if (check.elsewhere) {
            std::string home = ScratchPath("elsewhere" + std::to_string(m_restores));
            testenv::Run("mkdir -p " + Quote(home));
            env = "HOME=" + Quote(home) + " " + env;
        }
        // The restore runs after every backup by the program's clock.
        CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), env);
        std::string what = "point " + std::to_string(check.point) + " folder '" + check.folder + "'" +
                           (check.download ? " downloaded\n" : check.elsewhere ? " elsewhere\n" : "\n") +
                           run.output;
        EXPECT_EQ(check.code, run.code) << what;
        if (!extraOutput.empty()) {
            EXPECT_NE(std::string::npos, run.output.find(extraOutput)) << what;
        }

        std::string expected = m_snapshots[snapshot] + (check.folder.empty() ? "" : "/" + check.folder);
        std::string restored = target + folder;
        // The expected tree without what the restore must leave out.
        std::string trimmed = ScratchPath("expected" + std::to_string(m_restores));
        ASSERT_EQ(0, testenv::Run("cp -a " + Quote(expected) + " " + Quote(trimmed)));
        for (const std::string& path : check.missing)
            ASSERT_EQ(0, testenv::Run("rm -r " + Quote(trimmed + "/" + path)));
        if (!check.missing.empty()) {
            EXPECT_NE(std::string::npos, run.output.find(check.missing[0])) << what;
        }
        // A restore that wrote nothing made no folder either.
        testenv::Run("mkdir -p " + Quote(restored));
        std::string diff;
        testenv::Run("diff -r --no-dereference " + Quote(trimmed) + " " + Quote(restored) + " 2>&1", &diff);
        EXPECT_EQ("", diff) << what;
        EXPECT_EQ(Describe(trimmed), Describe(restored)) << what;
    }

    // The name of a hard-linked group that carries the data in the newest
    // catalogs (entry kind 0; the other names are link entries).
    std::string DataName(const std::vector<std::string>& names)
    {
        std::string out;
        testenv::Run("for c in " + Quote(DataDir()) +
                         "/Catalogs/hist/*.cat; do python3 -c 'import sys,zlib; "
                         "sys.stdout.buffer.write(zlib.decompressobj().decompress(open(sys.argv[1],\"rb\").read()))' "
                         "\"$c\"; done",
                     &out);
        std::string found;
        // Each line: time&size&kind&mode&path.
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos)
                end = out.size();
            std::string line = out.substr(at, end - at);
            at = end + 1;
            std::vector<std::string> fields;
            size_t start = 0;
            for (int i = 0; i < 4; i++) {
                size_t amp = line.find('&', start);
                if (amp == std::string::npos)
                    break;
                fields.push_back(line.substr(start, amp - start));
                start = amp + 1;
            }
            if (fields.size() < 4 || fields[2] != "0")
                continue;
            for (const std::string& name : names)
                if (line.substr(start) == m_source + "/" + name)
                    found = name;
        }
        return found;
    }

    std::string m_source, m_store, m_setFile, m_gate;
    std::vector<std::string> m_snapshots;
    int m_runs = 0;
    int m_restores = 0;
    size_t m_logStart = 0;   // where the killed run's lines begin in the set log
};

// Three names of one file in three folders. The name that carries the data
// goes, then a new name joins the group: every point in time and every
// folder on its own brings each name back with its data, linked as it was.
TEST_F(BackupHistoryTest, HardLinkedNamesKeepTheirData)
{
    const std::vector<std::string> names = {"a/x", "b/y", "c/z"};
    Sh("mkdir a b c d && printf 'shared data\\n' > a/x && ln a/x b/y && ln a/x c/z && "
       "printf 'plain\\n' > d/plain");
    Age(".", 7200);
    ASSERT_NO_FATAL_FAILURE(Backup("-bf"));
    std::string holder = DataName(names);
    ASSERT_FALSE(holder.empty());
    std::string other = holder == "a/x" ? "b/y" : "a/x";

    // The only change of this run is the deletion of the data's name.
    Sh("rm " + holder);
    ASSERT_NO_FATAL_FAILURE(Backup("-bi"));
    // A new name for the unchanged file.
    Sh("mkdir e && ln " + other + " e/w");
    ASSERT_NO_FATAL_FAILURE(Backup("-bi"));

    Restore(0, {1, "", 0, {}});
    Restore(1, {2, "", 0, {}});
    Restore(2, {3, "", 0, {}});
    const std::string otherFolder = other.substr(0, 1);
    Restore(0, {1, otherFolder, 0, {}});
    Restore(1, {2, otherFolder, 0, {}});
    Restore(2, {3, "e", 0, {}});
}

// Paths that change type between runs: a file that becomes a folder, a
// folder that becomes a file, a folder that becomes a link and then a folder
// again, a file that becomes a link and then a file again (with the same
// time). Each point in time gives each path back as it was.
TEST_F(BackupHistoryTest, PathsThatChangeType)
{
    Sh("mkdir f2d d2f d2f/sub d2l d2l/sub elsewhere && printf 'a file\\n' > f2d-file && "
       "printf 'in a folder\\n' > d2f/sub/inner && printf 'x\\n' > d2l/sub/inner && printf 'y\\n' > d2l/top && "
       "printf 'was a file\\n' > f2l && printf 'elsewhere\\n' > elsewhere/top && mkdir elsewhere/sub && "
       "printf 'other inner\\n' > elsewhere/sub/inner");
    Age(".", 7200);
    ASSERT_NO_FATAL_FAILURE(Backup("-bf"));

    Sh("rm f2d-file && mkdir f2d-file && printf 'now inside\\n' > f2d-file/inside && "
       "rm -r d2f && printf 'now a file\\n' > d2f && "
       "rm -r d2l && ln -s elsewhere d2l && "
       "rm f2l && ln -s elsewhere/top f2l");
    Age(".", 3600);
    ASSERT_NO_FATAL_FAILURE(Backup("-bi"));

    Sh("rm d2l && mkdir -p d2l/sub && printf 'back again\\n' > d2l/sub/inner && "
       "rm f2l && printf 'a file again\\n' > f2l");
    Age("d2l f2l", 3600);
    ASSERT_NO_FATAL_FAILURE(Backup("-bi"));

    for (int point = 1; point <= 3; point++)
        Restore(point - 1, {point, "", 0, {}});
    Restore(1, {2, "f2d-file", 0, {}});
    Restore(2, {3, "d2l", 0, {}});
}

// A run whose only change is that a file was deleted records it: the newest
// point in time does not bring the file back.
TEST_F(BackupHistoryTest, RunThatOnlyDeletes)
{
    Sh("mkdir keep && printf 'kept\\n' > keep/one && printf 'gone soon\\n' > keep/two");
    Age(".", 7200);
    ASSERT_NO_FATAL_FAILURE(Backup("-bf"));
    Sh("rm keep/two");
    ASSERT_NO_FATAL_FAILURE(Backup("-bi"));
    EXPECT_NE(std::string::npos, SetLogText().find("DELETED FILE\t" + m_source + "/keep/two")) << SetLogText();
    Restore(0, {1, "", 0, {}});
    Restore(1, {2, "", 0, {}});
}

// A history of full and incremental runs with deletions, paths that change
// type and files that change size, in normal and in patch mode. The newest
// point is restored from the cached catalogs after each run; at the end the
// catalogs are downloaded from the storage, which brings back those of the
// runs before the last full run, and every point restores as it was, none
// with the files a later full run no longer had. A run after the download
// finds nothing deleted that was not already recorded.
class DownloadedCatalogsTest : public BackupHistoryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DownloadedCatalogsTest, EveryPointAsItWas)
{
    if (GetParam()) {
        std::string set = testenv::ReadFile(m_setFile);
        consoletest::WriteSetFile(m_setFile, set + "IS_PATCH_MODE=1\n");
    }
    std::string lines;
    for (int i = 0; i < 300; ++i)
        lines += "line " + std::to_string(1000 + i) + " of the growing file\n";
    testenv::WriteFile(m_source + "/grow.txt", lines);
    Sh("mkdir sub && printf 'sub x\n' > sub/x.txt && printf 'sub y\n' > sub/y.txt && printf 'a\n' > a.txt && "
       "printf 'b\n' > b.txt && printf 'soon gone\n' > gone.txt && printf 'to folder\n' > f2d && "
       "printf 'to link\n' > f2l");
    // Each step's changes get a later time than the step before.
    int age = 20 * 3600;
    auto step = [&](const char* kind, const std::string& change) {
        if (!change.empty())
            Sh(change);
        Age(".", age);
        age -= 3600;
        ASSERT_NO_FATAL_FAILURE(Backup(kind));
    };
    // Runs since the last full one: the points the cached catalogs offer.
    int cached = 0;
    auto restoreNewest = [&](bool full) {
        cached = full ? 1 : cached + 1;
        Restore((int)m_snapshots.size() - 1, {cached > 1 ? cached : 0, "", 0, {}});
    };
    ASSERT_NO_FATAL_FAILURE(step("-bf", ""));
    restoreNewest(true);
    ASSERT_NO_FATAL_FAILURE(step("-bi", "rm gone.txt && rm f2d && mkdir f2d && printf 'inside\n' > f2d/inner && "
                                        "printf 'one more line\n' >> grow.txt && printf 'new\n' > new.txt"));
    restoreNewest(false);
    ASSERT_NO_FATAL_FAILURE(step("-bf", "rm b.txt && rm -r sub && rm f2l && ln -s a.txt f2l && "
                                        "head -n 100 grow.txt > grow.tmp && mv grow.tmp grow.txt"));
    restoreNewest(true);
    ASSERT_NO_FATAL_FAILURE(step("-bi", "mkdir many && for i in $(seq 1 50); do echo \"extra $i\" > many/e$i; done && "
                                        "printf 'a changed, longer\n' > a.txt && printf 'b is back\n' > b.txt && "
                                        "printf 'sub is a file now\n' > sub"));
    restoreNewest(false);
    ASSERT_NO_FATAL_FAILURE(step("-bi", "rm many/e1 many/e2 many/e3 && rm -r f2d && printf 'a file again\n' > f2d && "
                                        "sed -i 's/line 1050 /LINE 1050 /' grow.txt"));
    restoreNewest(false);
    ASSERT_NO_FATAL_FAILURE(step("-bf", "rm new.txt && rm f2l && printf 'a file again\n' > f2l && rm -r many"));
    restoreNewest(true);
    ASSERT_NO_FATAL_FAILURE(step("-bi", "printf 'c\n' > c.txt && rm a.txt"));
    restoreNewest(false);

    // The download, then every point from the catalogs it brought.
    const int points = (int)m_snapshots.size();
    Restore(points - 1, {points, "", 0, {}, true});
    for (int point = 1; point < points; ++point)
        Restore(point - 1, {point, "", 0, {}});

    const size_t logStart = SetLogText().size();
    ASSERT_NO_FATAL_FAILURE(Backup("-bi"));
    const std::string log = SetLogText().substr(logStart);
    EXPECT_EQ(std::string::npos, log.find("DELETED FILE")) << log;
}

INSTANTIATE_TEST_SUITE_P(Modes, DownloadedCatalogsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Patch" : "Normal"; });

// Killed runs. One file is bigger than two volumes (the disk storage's
// volumes hold 10000000 bytes): it goes in continuation pieces.
struct CKillCase {
    const char* name;
    bool killFirstFull;    // the first full run is the one killed
};

void PrintTo(const CKillCase& c, std::ostream* os)
{
    *os << c.name;
}

class KilledRunTest : public BackupHistoryTest, public ::testing::WithParamInterface<CKillCase> {};

// The run is killed once the first piece of the big file is on the storage.
// That run's point in time is offered as unfinished and fails the big file;
// the next incremental run stores it again, whole.
TEST_P(KilledRunTest, FileCutShortIsStoredAgain)
{
    // Old small files (stored after the recent big file) and a recent big one.
    Sh("mkdir small && for i in 1 2 3; do printf \"small $i\\n\" > small/old-$i; done");
    Age(".", 30 * 86400);
    std::vector<CRestoreCheck> checks;
    if (!GetParam().killFirstFull) {
        ASSERT_NO_FATAL_FAILURE(Backup("-bf"));
        checks.push_back({1, "", 0, {}});
    }
    testenv::WriteFile(m_source + "/big.bin", testenv::RandomBytes(35000000, 5));
    // Only the big file is recent: it goes first, its first piece into the
    // run's first volume.
    Age("big.bin", 600);
    Sh("touch -d @" + std::to_string(time(nullptr) - 30 * 86400) + " .");
    // The kill comes while later pieces are still being written (its four
    // pieces go one a volume): the big file is never whole on the storage
    // in this run.
    ASSERT_NO_FATAL_FAILURE(KilledBackup(GetParam().killFirstFull ? "-bf" : "-bi", VolumeSent(".z000")));
    std::string listing;
    testenv::Run("ls " + Quote(m_store), &listing);
    ASSERT_EQ(std::string::npos, listing.find(".z003")) << "the run was not killed in time:\n" << listing;

    ASSERT_NO_FATAL_FAILURE(Backup("-bi"));
    int points = GetParam().killFirstFull ? 2 : 3;
    int killed = points - 1;
    // The killed run's point: everything it reached but the big file; the
    // first full run killed before the small files reached none of them.
    std::vector<std::string> cut = {"big.bin"};
    if (GetParam().killFirstFull)
        cut.push_back("small");
    Restore(killed - 1, {killed, "", 1, cut}, "(the run did not finish)");
    Restore(points - 1, {points, "", 0, {}});
    if (!GetParam().killFirstFull)
        Restore(0, {1, "", 0, {}});
}

INSTANTIATE_TEST_SUITE_P(Runs, KilledRunTest,
                         ::testing::Values(CKillCase{"LaterIncremental", false}, CKillCase{"FirstFull", true}),
                         [](const ::testing::TestParamInfo<CKillCase>& info) { return info.param.name; });

// A full run killed while the second piece of a file of three pieces is
// being written, seen from another computer that downloads the set's
// catalogs (no journal of unfinished runs there): the storage shows that the
// run never wrote its last volume, so its point in time is offered as
// unfinished, and that the file's first piece goes on in a volume that is not
// there, so the file is named as not restored and never written in part.
TEST_F(BackupHistoryTest, KilledRunSeenFromDownloadedCatalogs)
{
    Sh("mkdir small && printf 'small one\\n' > small/old-1 && printf 'small two\\n' > small/old-2");
    Age(".", 30 * 86400);
    ASSERT_NO_FATAL_FAILURE(Backup("-bf"));
    testenv::WriteFile(m_source + "/big.bin", testenv::RandomBytes(20971520, 9));
    Age("big.bin", 600);
    Sh("touch -d @" + std::to_string(time(nullptr) - 30 * 86400) + " .");
    ASSERT_NO_FATAL_FAILURE(KilledBackup("-bf", VolumeSent(".z000")));
    std::string listing;
    testenv::Run("ls " + Quote(m_store), &listing);
    ASSERT_EQ(std::string::npos, listing.find(".z002")) << "the run was not killed in time:\n" << listing;

    // The small files come as the first run stored them.
    Restore(1, {2, "", 1, {"big.bin"}, true}, "(the run did not finish)");
    Restore(0, {1, "", 0, {}, true});
}

// A full run killed after its first volume keeps the catalogs of the last
// good runs: their points in time restore as before, and the killed run's
// point is offered as unfinished.
TEST_F(BackupHistoryTest, KilledFullRunKeepsTheLastGoodRuns)
{
    // Recent files fill the first volume of a run; the old ones follow in a
    // second, which the gate holds.
    Sh("mkdir recent older && for i in 1 2 3 4; do head -c 30000 /dev/urandom > recent/r$i; done && "
       "for i in 1 2 3 4 5 6; do printf \"old $i\\n\" > older/old-$i; done");
    Age("older", 30 * 86400);
    Age("recent", 3600);
    ASSERT_NO_FATAL_FAILURE(Backup("-bf"));
    Sh("printf 'changed\\n' > older/old-2 && rm older/old-6");
    Age("older/old-2", 20 * 86400);
    ASSERT_NO_FATAL_FAILURE(Backup("-bi"));

    testenv::WriteFile(m_gate, "");
    ASSERT_NO_FATAL_FAILURE(KilledBackup("-bf", [this] {
        return testenv::Exists(ScratchPath("held")) && VolumeSent(".z000")();
    }));
    unlink(m_gate.c_str());

    std::string catalogs;
    testenv::Run("ls " + Quote(DataDir() + "/Catalogs/hist"), &catalogs);
    Restore(0, {1, "", 0, {}});
    Restore(1, {2, "", 0, {}});
    // The killed run stored the recent files only; the old ones come as the
    // incremental run left them.
    CProgramRun list = RunProgram("-r " + Quote(m_setFile), "N\n", consoletest::ClockAhead(7200));
    EXPECT_NE(std::string::npos, list.output.find("3. ")) << list.output;
    Restore(2, {3, "", 0, {}}, "did not finish");
    // Downloaded, the killed full run's catalogs replace nothing either.
    Restore(2, {3, "", 0, {}, true}, "did not finish");

    // The next full run completes: only its own point in time is left.
    ASSERT_NO_FATAL_FAILURE(Backup("-bf"));
    Restore(3, {0, "", 0, {}});
}

}  // namespace
