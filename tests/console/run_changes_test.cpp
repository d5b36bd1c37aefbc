// What a backup run makes of files that change: while it reads them (the
// copy is kept whole and consistent, and the run names the file and ends
// with warnings), and between runs in their permissions or owner alone (the
// next incremental run stores them again, and the newest point gives them
// back); and what a restore says of a storage folder it may not list.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class RunChangesTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_storage = ScratchPath("storage");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_storage)));
        m_setFile = ScratchPath("changes.bs");
    }

    void WriteSet(const std::string& extra = "")
    {
        testenv::WriteFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                          m_storage + "\n" + extra);
    }

    // Restores the newest of points (the runs the storage holds) on a fresh
    // HOME, which downloads the catalogs, into target; wrapper (a command)
    // runs the program.
    CProgramRun RestoreNewest(int points, const std::string& target, int clockOffset, const std::string& wrapper = "")
    {
        const std::string home = target + ".home";
        testenv::Run("mkdir -p " + Quote(home));
        const std::string point = points > 1 ? std::to_string(points) + "\n" : "";
        return RunProgram("-r " + Quote(m_setFile),
                          ("Y\n\nN\n" + point + target + "\n" + m_source + "\n\n").c_str(),
                          "HOME=" + Quote(home) + " " + consoletest::ClockAhead(clockOffset) + " " + wrapper, 180);
    }

    // "<octal mode> <user id> <group id>" of path.
    static std::string ModeAndOwner(const std::string& path)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return "missing";
        char text[64];
        snprintf(text, sizeof text, "%o %u %u", (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid,
                 (unsigned)st.st_gid);
        return text;
    }

    std::string m_source, m_storage, m_setFile;
};

// A writer changes a large file all the time the run reads it: read by the
// run's own thread, by a worker, cut into pieces of several volumes, or
// made a delta of; growing or shrinking. The run names that file (and no
// other) and ends with warnings, status 0; every stored entry tests whole,
// and the restored file is a prefix of the original followed by the bytes
// the writer appended: no byte the file never held.
TEST_F(RunChangesTest, AFileThatChangesWhileItIsReadIsNamedAndStoredConsistently)
{
    const struct {
        const char* name;
        int megabytes;
        const char* env;
        const char* setExtra;
        bool incremental;     // changed during an incremental run (the delta)
        const char* writer;   // shell loop body run until the run ends
    } cases[] = {
        {"growing, read by the run", 16, "BACKUP_THREADS=1", "", false, "printf x >> big.bin"},
        {"growing, read by a worker", 16, "BACKUP_THREADS=4", "", false, "printf x >> big.bin"},
        {"growing, cut into pieces", 48, "BACKUP_THREADS=1", "", false, "printf x >> big.bin"},
        {"growing, made a delta of", 6, "BACKUP_THREADS=1", "IS_PATCH_MODE=1\n", true, "printf x >> big.bin"},
        {"shrinking", 16, "BACKUP_THREADS=1", "", false, "truncate -s -1 big.bin"},
    };
    // The original: numbered lines, no zero byte.
    const char* makeBig = "import sys\n"
                          "n = int(sys.argv[2]) << 20\n"
                          "data = b''.join(b'line %09d of the big file\\n' % i for i in range(n // 32 + 1))[:n]\n"
                          "open(sys.argv[1], 'wb').write(data)\n";
    // The restored file against the original: "prefix <appended>", or what
    // differs.
    const char* compare = "import sys\n"
                          "a, b = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()\n"
                          "n = min(len(a), len(b))\n"
                          "if a[:n] != b[:n]: print('differs at', next(i for i in range(n) if a[i] != b[i]))\n"
                          "elif b[n:].strip(b'x'): print('appended bytes are not the writer\\'s')\n"
                          "else: print('prefix', len(b) - n)\n";
    // Every entry of every volume reads back with its CRC.
    const char* testArchives = "import glob, sys, zipfile\n"
                               "n = 0\n"
                               "for p in sorted(glob.glob(sys.argv[1] + '/*.z0*')):\n"
                               "    if p.endswith('.cat'): continue\n"
                               "    n += 1\n"
                               "    bad = zipfile.ZipFile(p).testzip()\n"
                               "    if bad: print('bad entry', p, bad)\n"
                               "print('volumes', n)\n";
    int offset = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(m_source) + " " + Quote(m_storage) + " && mkdir -p " +
                                  Quote(m_source) + " " + Quote(m_storage)));
        const std::string big = m_source + "/big.bin", original = ScratchPath("original.bin");
        ASSERT_EQ(0, testenv::Run("python3 -c " + Quote(makeBig) + " " + Quote(original) + " " +
                                  std::to_string(c.megabytes) + " && cp " + Quote(original) + " " + Quote(big) +
                                  " && echo quiet > " + Quote(m_source + "/quiet.txt") + " && touch -d '1 hour ago' " +
                                  Quote(big) + " " + Quote(m_source + "/quiet.txt")));
        WriteSet(c.setExtra);
        if (c.incremental) {
            CProgramRun first = RunProgram("-bf " + Quote(m_setFile), nullptr,
                                           std::string(c.env) + " " + consoletest::ClockAhead(offset), 180);
            ASSERT_EQ(0, first.code) << first.output;
            // One changed line: a delta is worth making.
            ASSERT_EQ(0, testenv::Run("cd " + Quote(m_source) + " && printf 'LINE' | dd of=big.bin bs=1 seek=64 " +
                                      "conv=notrunc status=none && cp big.bin " + Quote(original) +
                                      " && touch -d '30 minutes ago' big.bin"));
            offset += 180;
        }
        const std::string stop = ScratchPath("stop");
        testenv::Run("rm -f " + Quote(stop));
        const std::string writer = "cd " + Quote(m_source) + " && while [ ! -e " + Quote(stop) + " ]; do " +
                                   c.writer + "; done";
        ASSERT_EQ(0, testenv::Run("(sh -c " + Quote(writer) + " >/dev/null 2>&1 &)"));
        CProgramRun run = RunProgram(std::string(c.incremental ? "-bi " : "-bf ") + Quote(m_setFile), nullptr,
                                     std::string(c.env) + " " + consoletest::ClockAhead(offset), 180);
        testenv::WriteFile(stop, "");
        sleep(1);
        offset += 180;
        std::cout << c.name << ": exit code " << run.code << "\n";
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
        EXPECT_TRUE(Contains(run.output, big + " changed while it was read")) << run.output;
        EXPECT_FALSE(Contains(run.output, "quiet.txt changed")) << run.output;
        std::string tested;
        testenv::Run("python3 -c " + Quote(testArchives) + " " + Quote(m_storage) + " 2>&1", &tested);
        EXPECT_EQ(0u, tested.rfind("volumes ", 0)) << tested;
        EXPECT_FALSE(Contains(tested, "volumes 0")) << tested;

        const std::string target = ScratchPath("target" + std::to_string(offset));
        CProgramRun restore = RestoreNewest(c.incremental ? 2 : 1, target, offset);
        offset += 180;
        EXPECT_EQ(0, restore.code) << restore.output;
        EXPECT_TRUE(Contains(restore.output, "[Ended successfully.]")) << restore.output;
        std::string verdict;
        testenv::Run("python3 -c " + Quote(compare) + " " + Quote(original) + " " + Quote(target + big) + " 2>&1",
                     &verdict);
        EXPECT_EQ(0u, verdict.rfind("prefix ", 0)) << verdict;
        EXPECT_EQ("quiet\n", testenv::ReadFile(target + m_source + "/quiet.txt"));
    }
}

// Patch mode: a writer rewrites a counter in the middle of a file all the
// time a run reads it (for its delta, for the volumes and for the local
// archive). The storage and the local archive (the base of the next run's
// delta) must then hold the same bytes of it, so that the deltas of the runs
// after it, once the file is quiet again, rebuild it: every point restores,
// on a fresh HOME, the file as its run found it (the disturbed run's with
// some value of the counter). An incremental run disturbed while it makes
// the delta (on the run's own thread or on a worker), and a full run
// disturbed while it cuts a large file into pieces.
TEST_F(RunChangesTest, AFileRewrittenDuringAPatchRunLeavesEveryLaterPointRestorable)
{
    const struct {
        const char* name;
        const char* threads;
        int lines;       // of 32 bytes
        int disturbed;   // the run (1: the full one) the writer runs during
    } cases[] = {
        {"a delta made by the run", "BACKUP_THREADS=1", 200000, 2},
        {"a delta made by a worker", "BACKUP_THREADS=4", 200000, 2},
        {"a file cut into pieces", "BACKUP_THREADS=1", 1500000, 1},
    };
    const char* makeBig = "import sys\n"
                          "n = int(sys.argv[2])\n"
                          "data = b''.join(b'line %09d of the big file\\n' % i for i in range(n))\n"
                          "open(sys.argv[1], 'wb').write(data)\n";
    // The file as found but for the counter's 8 digits at 3,000,000.
    const char* isFound = "import sys\n"
                          "a, b = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()\n"
                          "ok = len(a) == len(b) and a[:3000000] == b[:3000000] and a[3000008:] == b[3000008:]\n"
                          "print('same' if ok and b[3000000:3000008].isdigit() else 'differs')\n";
    int offset = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(m_source) + " " + Quote(m_storage) + " && mkdir -p " +
                                  Quote(m_source) + " " + Quote(m_storage)));
        const std::string big = m_source + "/big.bin";
        ASSERT_EQ(0, testenv::Run("python3 -c " + Quote(makeBig) + " " + Quote(big) + " " + std::to_string(c.lines) +
                                  " && echo quiet > " + Quote(m_source + "/quiet.txt") + " && touch -d '2 hours ago' " +
                                  Quote(big)));
        WriteSet("IS_PATCH_MODE=1\n");
        // What each point should give back of big.bin.
        std::vector<std::string> expected;
        const char* ages[] = {"", "100 minutes ago", "90 minutes ago", "60 minutes ago", "30 minutes ago"};
        for (int point = 1; point <= 4; point++) {
            SCOPED_TRACE("run " + std::to_string(point));
            // One changed line before each incremental run: a delta is worth it.
            if (point > 1) {
                ASSERT_EQ(0, testenv::Run("cd " + Quote(m_source) + " && printf 'LINE' | dd of=big.bin bs=1 seek=" +
                                          std::to_string(64 * point * point * point) +
                                          " conv=notrunc status=none && touch -d '" + ages[point] + "' big.bin"));
            }
            const std::string copy = ScratchPath("big" + std::to_string(point));
            testenv::Run("cp " + Quote(big) + " " + Quote(copy));
            expected.push_back(copy);
            const std::string stop = ScratchPath("stop");
            if (point == c.disturbed) {
                testenv::Run("rm -f " + Quote(stop));
                const std::string writer = "cd " + Quote(m_source) + " && i=0; while [ ! -e " + Quote(stop) +
                                           " ]; do i=$((i+1)); printf %08d $i | dd of=big.bin bs=1 seek=3000000 " +
                                           "conv=notrunc status=none; done";
                ASSERT_EQ(0, testenv::Run("(sh -c " + Quote(writer) + " >/dev/null 2>&1 &)"));
                sleep(1);
            }
            CProgramRun run = RunProgram(std::string(point == 1 ? "-bf " : "-bi ") + Quote(m_setFile), nullptr,
                                         std::string(c.threads) + " " + consoletest::ClockAhead(offset), 180);
            offset += 180;
            EXPECT_EQ(0, run.code) << run.output;
            if (point == c.disturbed) {
                testenv::WriteFile(stop, "");
                sleep(1);
                EXPECT_TRUE(Contains(run.output, big + " changed while it was read")) << run.output;
            } else {
                EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
            }
            // Quiet again: deltas against what the local archive holds.
            if (point >= 3) {
                EXPECT_TRUE(Contains(run.output, big + " was stored as a delta")) << run.output;
            }
        }

        for (int point = 1; point <= 4; point++) {
            SCOPED_TRACE("point " + std::to_string(point));
            const std::string target = ScratchPath("target" + std::to_string(offset));
            const std::string home = target + ".home";
            testenv::Run("mkdir -p " + Quote(home));
            CProgramRun restore = RunProgram(
                "-r " + Quote(m_setFile),
                ("Y\n\nN\n" + std::to_string(point) + "\n" + target + "\n" + m_source + "\n\n").c_str(),
                "HOME=" + Quote(home) + " " + consoletest::ClockAhead(offset), 180);
            offset += 180;
            EXPECT_EQ(0, restore.code) << restore.output;
            EXPECT_TRUE(Contains(restore.output, "[Ended successfully.]")) << restore.output;
            std::string verdict;
            if (point == c.disturbed)
                testenv::Run("python3 -c " + Quote(isFound) + " " + Quote(expected[point - 1]) + " " +
                                 Quote(target + big),
                             &verdict);
            else
                verdict = testenv::Run("cmp -s " + Quote(expected[point - 1]) + " " + Quote(target + big)) == 0
                              ? "same\n"
                              : "differs\n";
            EXPECT_EQ("same\n", verdict);
            testenv::Run("rm -rf " + Quote(target) + " " + Quote(home));
        }
    }
}

// After a full run, the permissions of a file and of a folder change alone
// (same time, same size): the next incremental run stores both again, the
// one after it nothing, and the newest point, restored on a fresh HOME,
// gives the new permissions back; in patch mode as well.
TEST_F(RunChangesTest, PermissionsChangedAloneAreStoredByTheNextIncrementalRun)
{
    const struct {
        const char* name;
        const char* setExtra;
    } cases[] = {{"whole files", ""}, {"patch mode", "IS_PATCH_MODE=1\n"}};
    int offset = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(m_source) + " " + Quote(m_storage) + " && mkdir -p " +
                                  Quote(m_source + "/dir") + " " + Quote(m_storage) + " && cd " + Quote(m_source) +
                                  " && seq 1 2000 > private.txt && echo same > dir/same.txt && chmod 644 private.txt" +
                                  " && chmod 755 dir && touch -d '1 hour ago' private.txt dir/same.txt dir"));
        WriteSet(c.setExtra);
        CProgramRun run = RunProgram("-bf " + Quote(m_setFile), nullptr, consoletest::ClockAhead(offset), 120);
        ASSERT_EQ(0, run.code) << run.output;
        ASSERT_EQ(0, testenv::Run("cd " + Quote(m_source) + " && chmod 600 private.txt && chmod 700 dir"));
        offset += 180;
        run = RunProgram("-bi " + Quote(m_setFile), nullptr, consoletest::ClockAhead(offset), 120);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
        // Nothing changed since: the run after it stores nothing again.
        offset += 180;
        const std::string volumes = testenv::ListFolder(m_storage);
        run = RunProgram("-bi " + Quote(m_setFile), nullptr, consoletest::ClockAhead(offset), 120);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_EQ(volumes, testenv::ListFolder(m_storage)) << run.output;

        offset += 180;
        const std::string target = ScratchPath("target" + std::to_string(offset));
        CProgramRun restore = RestoreNewest(2, target, offset);
        EXPECT_EQ(0, restore.code) << restore.output;
        EXPECT_TRUE(Contains(restore.output, "[Ended successfully.]")) << restore.output;
        const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
        EXPECT_EQ("600 " + uid + " " + gid, ModeAndOwner(target + m_source + "/private.txt"));
        EXPECT_EQ("700 " + uid + " " + gid, ModeAndOwner(target + m_source + "/dir"));
        EXPECT_EQ("same\n", testenv::ReadFile(target + m_source + "/dir/same.txt"));
        offset += 180;
    }
}

// As root: a file given to another user, nothing else changed, is stored by
// the next incremental run, and the newest point gives it that owner.
TEST_F(RunChangesTest, AnOwnerChangedAloneIsStoredByTheNextIncrementalRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    testenv::ThrowawayUser account("bkown", "/usr/sbin/nologin");
    ASSERT_TRUE(account.Made()) << account.Error();
    const std::string user = account.Name();
    ASSERT_EQ(0, testenv::Run("cd " + Quote(m_source) + " && echo mine > given.txt && echo kept > kept.txt" +
                              " && touch -d '1 hour ago' given.txt kept.txt"));
    WriteSet();
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile), nullptr, consoletest::ClockAhead(1), 120);
    ASSERT_EQ(0, run.code) << run.output;
    ASSERT_EQ(0, testenv::Run("chown " + user + ":" + user + " " + Quote(m_source + "/given.txt")));
    run = RunProgram("-bi " + Quote(m_setFile), nullptr, consoletest::ClockAhead(181), 120);
    EXPECT_EQ(0, run.code) << run.output;
    const std::string target = ScratchPath("target");
    CProgramRun restore = RestoreNewest(2, target, 361);
    EXPECT_EQ(0, restore.code) << restore.output;
    const struct passwd* pw = getpwnam(user.c_str());
    ASSERT_NE(nullptr, pw);
    EXPECT_EQ("644 " + std::to_string(pw->pw_uid) + " " + std::to_string(pw->pw_gid),
              ModeAndOwner(target + m_source + "/given.txt"));
    EXPECT_EQ("644 0 0", ModeAndOwner(target + m_source + "/kept.txt"));
}

// A restore whose user may not list the storage folder names the folder and
// the system's reason, and ends with status 5.
TEST_F(RunChangesTest, AStorageFolderThatCannotBeListedIsNamedWithTheReason)
{
    testenv::WriteFile(m_source + "/a.txt", "a\n");
    WriteSet();
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile), nullptr, consoletest::ClockAhead(1), 120);
    ASSERT_EQ(0, run.code) << run.output;
    ASSERT_EQ(0, chmod(m_storage.c_str(), 0311));
    // Root reads any folder: the restore runs without that capability.
    CProgramRun restore = RestoreNewest(
        1, ScratchPath("target"), 181, geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search" : "");
    chmod(m_storage.c_str(), 0755);
    std::cout << restore.output.substr(restore.output.find("Downloading") == std::string::npos
                                           ? 0
                                           : restore.output.find("Downloading"));
    EXPECT_EQ(5, restore.code) << restore.output;
    EXPECT_TRUE(Contains(restore.output, "The storage folder " + m_storage + "/ cannot be listed: Permission denied"))
        << restore.output;
}

}  // namespace
