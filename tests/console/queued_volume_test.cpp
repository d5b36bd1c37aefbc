// Archive volumes that a run could not store and a later run sends from the
// send queue, driven through the built backup-console as a user sees it: a
// disk that fills up, a volume name blocked by a folder, runs killed with
// their first volume waiting in the queue or while a catalog or a volume is
// being copied into the storage folder. Each is followed by the next run,
// and every point in time is restored, on this machine and on one without
// the per-user folder (a fresh HOME that downloads the set's catalogs),
// into an empty folder compared with the tree of that time by
// diff -r --no-dereference. The volume keeps the catalog first made for it,
// so the storage's name check lets the later run store it, and both
// machines judge each point alike: a run is finished when the catalog of its
// last volume says so, a file whose pieces are all stored comes back whole,
// and a file with a missing piece is named and not written.
//
// A full run that meets an error of a user's command but stores every file
// still stands for the whole set: its point does not bring back a file
// deleted before it.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::Contains;
using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;
using testenv::WaitFor;

namespace {

const char kUnfinished[] = "(the run did not finish)";

class QueuedVolumeTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_store = ScratchPath("store");
        m_setFile = ScratchPath("qv.bs");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_store)));
        WriteSet("");
    }

    void TearDown() override
    {
        if (m_mounted)
            umount2(m_store.c_str(), MNT_DETACH);
        SandboxTest::TearDown();
    }

    void WriteSet(const std::string& extra)
    {
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                 "REMOVABLE_FOLDER=" + m_store + "\n" + extra);
    }

    void Sh(const std::string& command)
    {
        std::string out;
        ASSERT_EQ(0, testenv::Run("cd " + Quote(m_source) + " && " + command + " 2>&1", &out)) << command << out;
    }

    void Age(const std::string& what, int seconds)
    {
        Sh("find " + what + " -exec touch -h -d @" + std::to_string(time(nullptr) - seconds) + " {} +");
    }

    // The program's clock of the next backup: each run two minutes after the
    // one before, so that each names its archives after a minute of its own.
    int NextOffset() { return 120 * m_runs++; }
    static std::string Clock(int offset) { return offset == 0 ? std::string() : consoletest::ClockAhead(offset); }

    // A backup run that ends by itself with code; the tree is kept as the
    // run's point in time.
    CProgramRun Backup(const char* kind, int code)
    {
        CProgramRun run = RunProgram(std::string(kind) + " " + Quote(m_setFile), nullptr, Clock(NextOffset()));
        EXPECT_EQ(code, run.code) << run.output;
        Snapshot();
        return run;
    }

    void Snapshot()
    {
        std::string copy = ScratchPath("then" + std::to_string(m_snapshots.size() + 1));
        ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_source) + " " + Quote(copy)));
        m_snapshots.push_back(copy);
    }

    // A backup run started with prefix in front of the program (a tracer),
    // in a session of its own, ended with SIGKILL as a whole once ready
    // says so, or once it ends by itself when ready is null. The tree is
    // kept as the run's point in time.
    void KilledBackup(const char* kind, const std::string& prefix, const std::function<bool()>& ready)
    {
        const std::string out = ScratchPath("killed.out");
        const int offset = NextOffset();
        std::string command =
            "setsid sh -c " +
            Quote("exec " + (offset ? consoletest::ClockAhead(offset) + " " : std::string()) + prefix + " " +
                  Quote(consoletest::ProgramPath()) + " " + kind + " " + Quote(m_setFile) + " >" + Quote(out) +
                  " 2>&1 </dev/null") +
            " >/dev/null 2>&1 & echo $!";
        std::string pidText;
        ASSERT_EQ(0, testenv::Run(command, &pidText));
        pid_t pid = (pid_t)std::stol(pidText);
        // The process itself, which leads its session once setsid is done.
        WaitFor([&] { return kill(-pid, 0) == 0 || kill(pid, 0) != 0; }, 30);
        bool reached = WaitFor([&] { return kill(pid, 0) != 0 || (ready && ready()); }, 240);
        bool ended = kill(pid, 0) != 0;
        kill(-pid, SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return kill(-pid, 0) != 0; }, 30));
        ASSERT_TRUE(reached) << testenv::ReadFile(out);
        if (ready) {
            ASSERT_FALSE(ended) << "the run ended before the moment to kill it:\n" << testenv::ReadFile(out);
        }
        m_killedOutput = testenv::ReadFile(out);
        Snapshot();
    }

    // Names in folder matching the shell pattern, one a line.
    static std::string Matching(const std::string& folder, const std::string& glob)
    {
        std::string out;
        testenv::Run("cd " + Quote(folder) + " && ls -1d -- " + glob + " 2>/dev/null", &out);
        return out;
    }
    static int Lines(const std::string& text)
    {
        int n = 0;
        for (char c : text)
            n += c == '\n';
        return n;
    }

    std::string QueueFolder() const { return DataDir() + "/queue"; }

    // The archive names a run may give its volumes with the program's clock
    // offset seconds ahead: the minute it starts in and the next two.
    std::vector<std::string> ArchiveNamesNear(int offset) const
    {
        std::vector<std::string> names;
        for (int minute = 0; minute < 3; ++minute) {
            time_t t = time(nullptr) + offset + 60 * minute;
            struct tm local;
            localtime_r(&t, &local);
            char name[64];
            strftime(name, sizeof name, "qv_%Y%m%d_%H%M.zip", &local);
            names.push_back(name);
        }
        return names;
    }

    // What a restore must give for a point: the tree of a snapshot, less
    // the files named as not restored, plus files an unfinished full run
    // leaves as the run before it stored them (taken from that snapshot).
    struct CExpected {
        int snapshot;                      // index into m_snapshots
        int code;                          // the restore's exit code
        bool unfinished;                   // offered as "(the run did not finish)"
        std::vector<std::string> missing;  // named as not restored, left out
        std::vector<std::string> earlier;  // as the snapshot before it holds them
    };

    // Restores point (1 = oldest) of points into an empty folder, here or on
    // a machine without the per-user folder after a download of the set's
    // catalogs, and checks it against expected. Prints one line of the table
    // the test shows.
    void RestoreAndCompare(const std::string& label, int point, int points, bool fresh, const CExpected& expected)
    {
        const std::string target = ScratchPath("restored" + std::to_string(++m_restores));
        std::string answers = fresh ? "Y\n\nN\n" : "N\n";
        if (points > 1)
            answers += std::to_string(point) + "\n";
        answers += target + "\n" + (m_passphrase.empty() ? "" : m_passphrase + "\n") + m_source + "\n\n";
        std::string env = consoletest::ClockAhead(7200);
        if (fresh) {
            const std::string home = ScratchPath("elsewhere" + std::to_string(m_restores));
            testenv::Run("mkdir -p " + Quote(home));
            // The user brings the key to the other machine.
            if (!m_passphrase.empty())
                testenv::Run("cp -a " + Quote(Home() + "/.gnupg") + " " + Quote(home));
            env = "HOME=" + Quote(home) + " " + env;
        }
        CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), env);
        const std::string what = label + ", point " + std::to_string(point) + (fresh ? " (fresh HOME)" : "") +
                                 "\n" + run.output;

        // The listing line of the point, and the restore's last lines.
        std::string listed;
        const std::string mark = std::to_string(point) + ". ";
        size_t at = run.output.find(mark);
        if (at != std::string::npos) {
            size_t end = run.output.find_first_of("\n", at);
            size_t next = run.output.find(std::to_string(point + 1) + ". ", at);
            listed = run.output.substr(at, std::min(end, next) - at);
        }
        std::string result;
        at = run.output.find("Restore - ");
        if (at != std::string::npos)
            result = run.output.substr(at, run.output.find('\n', at) - at);

        const std::string expectedTree = ScratchPath("expected" + std::to_string(m_restores));
        ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_snapshots[expected.snapshot]) + " " + Quote(expectedTree)));
        for (const std::string& path : expected.missing) {
            testenv::Run("rm -rf " + Quote(expectedTree + "/" + path));
            EXPECT_TRUE(Contains(run.output, m_source + "/" + path + " was not restored")) << what;
        }
        for (const std::string& path : expected.earlier)
            ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_snapshots[expected.snapshot - 1] + "/" + path) + " " +
                                      Quote(expectedTree + "/" + path)));
        const std::string restored = target + m_source;
        testenv::Run("mkdir -p " + Quote(restored));
        std::string diff;
        testenv::Run("diff -r --no-dereference " + Quote(expectedTree) + " " + Quote(restored) + " 2>&1", &diff);

        std::cout << label << " | point " << point << (fresh ? " fresh HOME" : " same HOME ") << " | listed: "
                  << listed << " | exit " << run.code << " | " << result << " | diff: " << (diff.empty() ? "none" : diff)
                  << "\n";
        EXPECT_EQ(expected.code, run.code) << what;
        EXPECT_EQ(expected.unfinished, Contains(listed, kUnfinished)) << what;
        EXPECT_EQ("", diff) << what;
    }

    // Every point on both machines.
    void RestoreEveryPoint(const std::string& label, const std::vector<CExpected>& points)
    {
        for (bool fresh : {false, true}) {
            for (size_t i = 0; i < points.size(); ++i)
                RestoreAndCompare(label, (int)i + 1, (int)points.size(), fresh, points[i]);
        }
    }

    std::string m_source, m_store, m_setFile, m_killedOutput;
    // The passphrase of the set's key, for a set that encrypts.
    std::string m_passphrase;
    std::vector<std::string> m_snapshots;
    int m_runs = 0;
    int m_restores = 0;
    bool m_mounted = false;
};

// A full run into a storage folder on a 12 MB file system, with a 15 MB
// file: the volume does not fit, and stays queued with its catalog. The
// user makes room; the next run stores the volume and its catalog, and the
// point restores whole on both machines.
TEST_F(QueuedVolumeTest, AVolumeThatDidNotFitIsStoredOnceThereIsRoom)
{
    if (mount("tmpfs", m_store.c_str(), "tmpfs", 0, "size=12m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << strerror(errno)
                     << "); the test with a name blocked by a folder covers the same path";
    m_mounted = true;
    testenv::WriteFile(m_source + "/big.bin", testenv::RandomBytes(15000000, 3));
    testenv::WriteFile(m_source + "/small.txt", "small\n");
    Age(".", 3600);

    CProgramRun first = Backup("-bf", 1);
    EXPECT_TRUE(Contains(first.output, "No space left on device")) << first.output;
    const std::string queued = Matching(QueueFolder(), "dv_*");
    std::cout << "after the full disk: exit " << first.code << "\nstorage:\n" << testenv::ListFolder(m_store)
              << "queue:\n" << queued;
    ASSERT_EQ(2, Lines(queued)) << "the volume and its kept catalog";
    EXPECT_NE("", Matching(QueueFolder(), "dv_*.dat.cat"));

    ASSERT_EQ(0, mount("tmpfs", m_store.c_str(), "tmpfs", MS_REMOUNT, "size=40m"));
    CProgramRun next = Backup("-bi", 0);
    std::cout << "the next run: exit " << next.code << "\nstorage:\n" << testenv::ListFolder(m_store) << "queue:\n"
              << Matching(QueueFolder(), "dv_*");
    EXPECT_TRUE(Contains(next.output, "[Ended successfully.]")) << next.output;
    EXPECT_EQ("", Matching(QueueFolder(), "dv_*"));
    // Nothing changed: the next run made no point of its own.
    RestoreEveryPoint("full disk", {{0, 0, false, {}, {}}});
}

// Runs of a set whose second full run is disturbed, each followed by an
// incremental run; before the second full run a file is deleted and big.bin
// is replaced by a file stored in three pieces, one a volume (the disk
// storage's volumes hold 10000000 bytes; a file over twice that is split).
struct CDisturbance {
    const char* name;
    // The storage names (the suffixes after the archive name) whose renames
    // into place strace watches, which of those renames it holds for good
    // (1: the first; 0: the run is not traced), and the name it holds.
    std::vector<const char*> watched;
    int held;
    const char* heldName;
    // The run is killed once the rename is held and, where this is set, the
    // second volume's file is in the queue folder.
    bool secondQueued;
    bool blockSecondVolume;   // a folder takes the name of the run's ".z001"
    bool finished;            // the run's point is whole once the next run is over
};

void PrintTo(const CDisturbance& c, std::ostream* os)
{
    *os << c.name;
}

class DisturbedRunTest : public QueuedVolumeTest, public ::testing::WithParamInterface<CDisturbance> {};

TEST_P(DisturbedRunTest, TheNextRunSendsWhatWasLeftAndEveryPointRestores)
{
    const CDisturbance& c = GetParam();
    Sh("mkdir small && for i in 1 2 3; do printf \"small $i\\n\" > small/old-$i; done && printf 'soon gone\\n' > gone.txt"
       " && head -c 300000 /dev/urandom > big.bin");
    Age(".", 30 * 86400);
    Backup("-bf", 0);

    // Only big.bin is recent: it goes first, its pieces into the run's
    // first three volumes.
    Sh("rm gone.txt");
    testenv::WriteFile(m_source + "/big.bin", testenv::RandomBytes(21000000, 5));
    Age("big.bin", 600);
    Sh("touch -d @" + std::to_string(time(nullptr) - 30 * 86400) + " .");

    std::vector<std::string> blocked;
    if (c.blockSecondVolume) {
        for (const std::string& name : ArchiveNamesNear(120 * m_runs)) {
            blocked.push_back(m_store + "/" + name + ".z001");
            ASSERT_EQ(0, testenv::Run("mkdir " + Quote(blocked.back())));
        }
        CProgramRun run = Backup("-bf", 1);
        EXPECT_TRUE(Contains(run.output, ".z001")) << run.output;
        for (const std::string& folder : blocked)
            rmdir(folder.c_str());
    } else {
        // The program under libfaketime keeps AddressSanitizer's link-order
        // check off; a killed run reports no leaks. strace writes a call's
        // line as it enters it, so its output shows a rename it holds.
        //
        // The run also stops at the first file it opens in small/, the files
        // it stores after big.bin: however slowly the volumes are stored, the
        // run never writes its last volume before it is killed.
        const std::string traced = ScratchPath("strace.out");
        std::string trace = "env ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 strace -f -qq -o " +
                            Quote(traced) + " -e trace=renameat2,openat -e inject=openat:delay_enter=86400s" +
                            " -e inject=renameat2:delay_enter=86400s:when=" + std::to_string(c.held) + " -P " +
                            Quote(m_source + "/small");
        for (const std::string& name : ArchiveNamesNear(120 * m_runs)) {
            for (const char* suffix : c.watched)
                trace += " -P " + Quote(m_store + "/" + name + suffix);
        }
        const std::string heldName = std::string(c.heldName) + "\"";
        const bool secondQueued = c.secondQueued;
        std::function<bool()> ready = [this, traced, heldName, secondQueued] {
            return Contains(testenv::ReadFile(traced), heldName) &&
                   (!secondQueued || Lines(Matching(QueueFolder(), "dv_*.dat")) >= 2);
        };

        ASSERT_NO_FATAL_FAILURE(KilledBackup("-bf", trace, ready));
    }
    std::cout << c.name << ": after the disturbed run\nstorage:\n" << testenv::ListFolder(m_store) << "queue:\n"
              << Matching(QueueFolder(), "dv_*");
    ASSERT_NE("", Matching(QueueFolder(), "dv_*.dat.cat")) << "no volume was left queued with its catalog\n"
                                                          << m_killedOutput;

    // A change of its own makes the next run a point in time.
    testenv::WriteFile(m_source + "/after.txt", "after the disturbed run\n");
    CProgramRun next = Backup("-bi", 0);
    std::cout << c.name << ": the next run: exit " << next.code << "\nstorage:\n" << testenv::ListFolder(m_store)
              << "queue:\n" << Matching(QueueFolder(), "dv_*");
    EXPECT_FALSE(Contains(next.output, "that this run did not write")) << next.output;
    EXPECT_EQ("", Matching(QueueFolder(), "dv_*"));

    CExpected disturbed{1, 0, false, {}, {}};
    if (!c.finished) {
        // The run stopped before it wrote the last piece of big.bin: it is
        // named and not written. The file deleted before the run comes as
        // the first run stored it.
        disturbed = CExpected{1, 1, true, {"big.bin"}, {"gone.txt"}};
    }
    RestoreEveryPoint(c.name, {{0, 0, false, {}, {}}, disturbed, {2, 0, false, {}, {}}});
}

// strace holds the disk storage's rename of a copy into place (nothing else
// of a run calls renameat2; each volume is stored by a thread of its own)
// and the run is killed there: the rename of the first volume's catalog,
// with the second volume's file in the queue folder (the first volume waits
// in the queue with its catalog copied under a temporary name); the same
// rename alone; the rename of the first volume itself; or the rename onto
// the second volume's catalog name. The name of the second volume blocked
// by a folder fails its copy while the run goes on to the end.
INSTANTIATE_TEST_SUITE_P(
    Moments, DisturbedRunTest,
    ::testing::Values(
        CDisturbance{"KilledWithTheFirstVolumeQueued", {".z000.cat"}, 1, ".z000.cat", true, false, false},
        CDisturbance{"KilledWhileTheCatalogIsCopied", {".z000.cat", ".z000"}, 1, ".z000.cat", false, false, false},
        CDisturbance{"KilledWhileTheVolumeIsCopied", {".z000.cat", ".z000"}, 2, ".z000", false, false, false},
        CDisturbance{"KilledWithTheSecondVolumeQueued", {".z001.cat"}, 1, ".z001.cat", false, false, false},
        CDisturbance{"SecondVolumeBlockedByAFolder", {}, 0, "", false, true, true}),
    [](const ::testing::TestParamInfo<CDisturbance>& info) { return info.param.name; });

// Runs of a set that stores changes as deltas against its local archive,
// its third run killed at the end, after its last volume was queued and
// before its new local archive replaced the old one: as the volume's
// catalog or the volume itself is put into the storage folder, or, where
// the set encrypts, while gpg encrypts the volume. The next run sends the
// volume; it and the run after it make their changes so that every point
// restores on both machines, and nothing of the encryption stays behind.
struct CEndOfRunKill {
    const char* name;
    const char* trace;   // strace's options
    bool encrypted;      // the set encrypts; the test kills the run while gpg runs
};

void PrintTo(const CEndOfRunKill& c, std::ostream* os)
{
    *os << c.name;
}

class EndOfPatchRunTest : public QueuedVolumeTest, public ::testing::WithParamInterface<CEndOfRunKill> {
protected:
    // The runs keep their private temporary folders in a folder of the
    // test's own: a process of another test that clears the leftovers of
    // dead processes never takes what the killed run left.
    void SetUp() override
    {
        QueuedVolumeTest::SetUp();
        const char* old = getenv("TMPDIR");
        m_oldTemp = old ? old : "";
        m_hadTemp = old != nullptr;
        ASSERT_EQ(0, mkdir(ScratchPath("tmp").c_str(), 0700));
        setenv("TMPDIR", ScratchPath("tmp").c_str(), 1);
    }

    void TearDown() override
    {
        if (!m_passphrase.empty())
            testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
        if (m_hadTemp)
            setenv("TMPDIR", m_oldTemp.c_str(), 1);
        else
            unsetenv("TMPDIR");
        QueuedVolumeTest::TearDown();
    }

    // One line of the text file changes, and the random file is new.
    void Change(int run)
    {
        std::string text = testenv::ReadFile(m_source + "/notes.txt");
        const std::string line = "line " + std::to_string(1000 * run) + " ";
        size_t at = text.find(line);
        ASSERT_NE(std::string::npos, at);
        text.insert(at + line.size(), "changed before run " + std::to_string(run) + " ");
        testenv::WriteFile(m_source + "/notes.txt", text);
        testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(4000000, 100 + run));
    }

    // The lines of gpg processes that write into this test's queue folder.
    std::string OurEncryptions() const
    {
        std::string out;
        testenv::Run("ps -ww -eo args= | grep -F -e " + Quote("--output " + QueueFolder() + "/") + " | grep -v grep",
                     &out);
        return out;
    }

    std::string m_oldTemp;
    bool m_hadTemp = false;
};

TEST_P(EndOfPatchRunTest, EveryPointAfterItRestores)
{
    const CEndOfRunKill& c = GetParam();
    std::string keyLine;
    if (c.encrypted) {
        m_passphrase = "queued pass phrase";
        std::string out;
        ASSERT_EQ(0, testenv::Run("mkdir -m 700 -p \"$HOME/.gnupg\" && gpg --batch --pinentry-mode loopback "
                                  "--passphrase " + Quote(m_passphrase) + " --quick-gen-key 'Queue Key' default "
                                  "default never 2>&1 && gpgconf --kill gpg-agent",
                                  &out))
            << out;
        keyLine = "KEY_NAME=Queue Key\n";
    }
    WriteSet("IS_PATCH_MODE=1\n" + keyLine);
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i) + " of a text file that changes a line at a time\n";
    testenv::WriteFile(m_source + "/notes.txt", text);
    testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(4000000, 100));
    Backup("-bf", 0);
    Change(1);
    Backup("-bi", 0);

    Change(2);
    const std::string trace = "env ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 strace -f -qq -o " +
                              Quote(ScratchPath("strace.out")) + " " + c.trace;
    if (c.encrypted) {
        // gpg writes the volume's ciphertext into a folder of its own in the
        // queue folder; strace holds it a while once it has started, and the
        // run is killed meanwhile.
        ASSERT_NO_FATAL_FAILURE(KilledBackup("-bi", trace, [&] { return !OurEncryptions().empty(); }));
        // gpg runs on by itself; the run after it comes once it is over.
        EXPECT_TRUE(WaitFor([&] { return OurEncryptions().empty(); }, 120)) << OurEncryptions();
        EXPECT_NE("", Matching(QueueFolder(), ".crypt_*"));
    } else {
        ASSERT_NO_FATAL_FAILURE(KilledBackup("-bi", trace, nullptr));
    }
    // The new local archive is complete beside the old one, not in its place.
    std::cout << c.name << ": after the kill\nqueue:\n" << Matching(QueueFolder(), "dv_* .crypt_*")
              << "catalog folder:\n" << testenv::ListFolder(DataDir() + "/Catalogs/qv");
    EXPECT_NE("", Matching(DataDir() + "/Catalogs/qv", "qv.zip.??????.tmp"));
    EXPECT_NE("", Matching(QueueFolder(), "dv_*.dat.cat"));

    Change(3);
    CProgramRun next = Backup("-bi", 0);
    EXPECT_TRUE(Contains(next.output, "[Ended successfully.]")) << next.output;
    EXPECT_EQ("", Matching(QueueFolder(), "dv_* .crypt_*"));
    Change(4);
    Backup("-bi", 0);
    RestoreEveryPoint(c.name, {{0, 0, false, {}, {}},
                               {1, 0, false, {}, {}},
                               {2, 0, false, {}, {}},
                               {3, 0, false, {}, {}},
                               {4, 0, false, {}, {}}});
}

// strace ends the run with SIGKILL as the disk storage renames the copy of
// the volume's catalog, or of the volume, into place (each volume is stored
// by a thread of its own; nothing else of a run calls renameat2); or it
// holds each gpg it starts for a while right after its start.
INSTANTIATE_TEST_SUITE_P(
    Moments, EndOfPatchRunTest,
    ::testing::Values(
        CEndOfRunKill{"KilledAsTheCatalogIsStored", "-e trace=renameat2 -e inject=renameat2:signal=SIGKILL:when=1",
                      false},
        CEndOfRunKill{"KilledAsTheVolumeIsStored", "-e trace=renameat2 -e inject=renameat2:signal=SIGKILL:when=2",
                      false},
        CEndOfRunKill{"KilledWhileGpgEncryptsTheVolume",
                      "-P /usr/bin/gpg -e trace=execve -e inject=execve:delay_exit=20s", true}),
    [](const ::testing::TestParamInfo<CEndOfRunKill>& info) { return info.param.name; });

// A full run whose file commands fail (and whose start-up command fails)
// stores every file all the same: its point does not bring back a file
// deleted before it.
TEST_F(QueuedVolumeTest, AFullRunWithAFailingCommandThatStoredEveryFileIsWhole)
{
    Sh("printf 'kept\\n' > kept.txt && printf 'soon gone\\n' > gone.txt");
    Age(".", 7200);
    Backup("-bf", 0);

    Sh("rm gone.txt && printf 'kept, changed\\n' > kept.txt");
    WriteSet("BEFORE_FILE_COMMAND1=false\nAFTER_FILE_COMMAND1=false\nSTARTUP_COMMAND1=false\n");
    CProgramRun run = Backup("-bf", 1);
    EXPECT_TRUE(Contains(run.output, "[Ended with errors.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, "kept.txt was sent") || Contains(run.output, ".z000 was sent")) << run.output;
    RestoreEveryPoint("failing commands", {{0, 0, false, {}, {}}, {1, 0, false, {}, {}}});
}

// A full run that cannot read one of its files (the program runs without
// the capability that lets root read any file) does not stand for the whole
// set: its point gives that file as the run before stored it, and a file
// deleted before the run comes back as well, rather than both being taken
// for deleted.
TEST_F(QueuedVolumeTest, AFullRunThatCouldNotReadAFileIsNotWhole)
{
    Sh("printf 'kept\\n' > kept.txt && printf 'soon gone\\n' > gone.txt && printf 'locked v1\\n' > locked.txt");
    Age(".", 7200);
    Backup("-bf", 0);

    Sh("rm gone.txt && printf 'locked v2\\n' > locked.txt && chmod 000 locked.txt");
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile), nullptr,
                                 Clock(NextOffset()) + " setpriv --bounding-set=-dac_override,-dac_read_search");
    Snapshot();
    EXPECT_TRUE(Contains(run.output, "locked.txt")) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
    RestoreEveryPoint("unreadable file", {{0, 0, false, {}, {}}, {1, 0, false, {}, {"gone.txt", "locked.txt"}}});
}

}  // namespace
