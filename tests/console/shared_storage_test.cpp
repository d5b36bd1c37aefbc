// Backups whose changes hide from whole-second times, include entries with
// masks, and storage folders shared by sets whose names begin alike and by
// two users with a set of the same name: the built backup-console as a
// process, each point in time restored into an empty folder and compared
// with the tree of that time.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <vector>
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class SharedStorageTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_storage = ScratchPath("storage");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_storage)));
    }

    // A REMOVABLE set file of the given name with these include entries.
    std::string WriteSet(const std::string& name, const std::string& includes)
    {
        std::string path = ScratchPath(name + ".bs");
        consoletest::WriteSetFile(path, includes + "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + m_storage + "\n");
        return path;
    }

    // Restores point (1 = oldest; 0 when the set has one point, which is
    // not asked for) of the set's folder into a new empty folder; refetch
    // holds the answers about downloading the catalogs from the storage
    // again ("N", or "Y", Enter for the first disk, "N" for no next one).
    // The folder restored into.
    std::string Restore(const std::string& setFile, int point, const std::string& folder, const std::string& env,
                        const char* refetch = "N", CProgramRun* result = nullptr)
    {
        std::string target = ScratchPath("restored" + std::to_string(++m_restores));
        std::string answers = std::string(refetch) + "\n" + (point > 0 ? std::to_string(point) + "\n" : "") +
                              target + "\n" + folder + "\n\n";
        CProgramRun run = RunProgram("-r " + Quote(setFile), answers.c_str(), env);
        EXPECT_EQ(0, run.code) << run.output;
        if (result)
            *result = run;
        return target;
    }

    static std::string Diff(const std::string& a, const std::string& b)
    {
        std::string out;
        testenv::Run("diff -r --no-dereference " + Quote(a) + " " + Quote(b) + " 2>&1", &out);
        return out;
    }

    static std::string Tree(const std::string& folder)
    {
        std::string out;
        testenv::Run("cd " + Quote(folder) + " && find . | sort", &out);
        return out;
    }

    // Copies the tree as it is now (times kept), to compare restores with.
    void Snapshot(const std::string& tree, const std::string& copy)
    {
        ASSERT_EQ(0, testenv::Run("cp -a " + Quote(tree) + " " + Quote(copy)));
    }

    // Every run name in the storage folder with the set identities its
    // volumes and catalogs record ("<run> <identity> <identity>...\n"):
    // a catalog's zlib stream begins with "VERSION 2" and "SETID
    // <identity>" lines, a volume (a zip file, or its parts ".0", ".1"...
    // beside a ".bat") holds "setIdentity=<identity>" in "vxinfo.dsc".
    std::string IdentitiesByRun()
    {
        const std::string script =
            "import collections, glob, io, os, re, sys, zipfile, zlib\n"
            "os.chdir(sys.argv[1])\n"
            "ids = collections.defaultdict(set)\n"
            "for f in glob.glob('*.zip.z*'):\n"
            "    run, volume = f[:f.index('.zip') + 4], None\n"
            "    if f.endswith('.cat'):\n"
            "        line = zlib.decompressobj().decompress(open(f, 'rb').read()).split(b'\\n')[1].decode()\n"
            "        ids[run].add(line.split(' ', 1)[1])\n"
            "    elif f.endswith('.bat'):\n"
            "        parts = sorted(glob.glob(glob.escape(f[:-4]) + '.[0-9]*'), key=lambda p: int(p.rsplit('.', 1)[1]))\n"
            "        volume = io.BytesIO(b''.join(open(p, 'rb').read() for p in parts))\n"
            "    elif re.search(r'\\.z\\d+$', f):\n"
            "        volume = f\n"
            "    if volume is not None:\n"
            "        for line in zipfile.ZipFile(volume).read('vxinfo.dsc').decode().splitlines():\n"
            "            if line.startswith('setIdentity='):\n"
            "                ids[run].add(line.split('=', 1)[1])\n"
            "for run in sorted(ids):\n"
            "    print(run, *sorted(ids[run]))\n";
        testenv::WriteFile(ScratchPath("identities.py"), script);
        std::string out;
        testenv::Run("python3 " + Quote(ScratchPath("identities.py")) + " " + Quote(m_storage) + " 2>&1", &out);
        return out;
    }

    std::string m_storage;
    int m_restores = 0;
};

// Files that change without a later modification time: one rewritten with
// another size and its old time put back, one whose time lies in the run
// that stored it (it may have been read while being written) and which is
// rewritten at the same size and time. The incremental run stores both, the
// one after it neither; each point restores as the tree was.
TEST_F(SharedStorageTest, ChangesWithinTheSecondAreStoredByTheNextRun)
{
    std::string data = ScratchPath("data");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(data)));
    testenv::WriteFile(data + "/resized.txt", "first version\n");
    testenv::WriteFile(data + "/in-run.txt", "AAAA\n");
    testenv::WriteFile(data + "/still.txt", "never changes\n");
    ASSERT_EQ(0, testenv::Run("cd " + Quote(data) + " && touch -d '1 hour ago' resized.txt still.txt . && "
                              "touch -d '@'$(( $(date +%s) + 20 )) in-run.txt"));
    std::string set = WriteSet("times", "INCLUDE_FILES1=" + data + "\n");

    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    Snapshot(data, ScratchPath("at-full"));

    // Rewritten with their old times.
    ASSERT_EQ(0, testenv::Run("cd " + Quote(data) + " && "
                              "t=$(stat -c %Y resized.txt) && printf 'second, longer version\\n' > resized.txt && "
                              "touch -d @$t resized.txt && u=$(stat -c %Y in-run.txt) && printf 'BBBB\\n' > in-run.txt "
                              "&& touch -d @$u in-run.txt && touch -d '1 hour ago' ."));
    Snapshot(data, ScratchPath("at-second"));
    const std::string second = consoletest::ClockAhead(180);
    run = RunProgram("-bi " + Quote(set), nullptr, second);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Files: 2\n")) << run.output;

    // Nothing changed since: the file of the first run's minute is older
    // than the run that stored it again.
    const std::string third = consoletest::ClockAhead(360);
    run = RunProgram("-bi " + Quote(set), nullptr, third);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "No errors, no warnings, no files changed.")) << run.output;

    std::string full = Restore(set, 1, data, third);
    EXPECT_EQ("", Diff(ScratchPath("at-full"), full + data));
    std::string newest = Restore(set, 2, data, third);
    EXPECT_EQ("", Diff(ScratchPath("at-second"), newest + data));
}

// "path&masks" selects by its masks, as "path&masks&" does; an entry
// without masks takes everything.
TEST_F(SharedStorageTest, IncludeEntriesSelectByTheirMasks)
{
    std::string tree = ScratchPath("tree");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(tree + "/two/sub") + " " + Quote(tree + "/three") + " " +
                              Quote(tree + "/all")));
    for (const char* folder : {"two", "two/sub", "three", "all"}) {
        testenv::WriteFile(tree + "/" + folder + "/keep.txt", "text\n");
        testenv::WriteFile(tree + "/" + folder + "/drop.log", "log\n");
    }
    std::string set = WriteSet("masks", "INCLUDE_FILES1=" + tree + "/two&*.txt\nINCLUDE_FILES2=" + tree +
                                            "/three&*.txt&\nINCLUDE_FILES3=" + tree + "/all\n");
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    std::string restored = Restore(set, 0, tree, "");
    EXPECT_EQ(".\n./all\n./all/drop.log\n./all/keep.txt\n./three\n./three/keep.txt\n./two\n./two/keep.txt\n"
              "./two/sub\n./two/sub/keep.txt\n",
              Tree(restored + tree));
}

// Sets "c1" and "c10" store into one folder. The restore of "c1", with its
// catalogs fetched from the storage again, brings back c1's files only.
TEST_F(SharedStorageTest, ASetWhoseNameBeginsAnothersKeepsToItsOwnFiles)
{
    std::string one = ScratchPath("one"), ten = ScratchPath("ten");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(one) + " " + Quote(ten)));
    testenv::WriteFile(one + "/of-c1.txt", "c1\n");
    testenv::WriteFile(ten + "/of-c10.txt", "c10\n");
    std::string c1 = WriteSet("c1", "INCLUDE_FILES1=" + one + "\n");
    std::string c10 = WriteSet("c10", "INCLUDE_FILES1=" + ten + "\n");
    CProgramRun run = RunProgram("-bf " + Quote(c10));
    ASSERT_EQ(0, run.code) << run.output;
    run = RunProgram("-bf " + Quote(c1));
    ASSERT_EQ(0, run.code) << run.output;

    // "/" as the folder to restore: everything the set's points hold.
    std::string restored = Restore(c1, 0, "/", "", "Y\n\nN");
    EXPECT_EQ("", Diff(one, restored + one));
    EXPECT_FALSE(testenv::Exists(restored + ten)) << Tree(restored);
}

// Two users (each with a HOME of their own) back up a set of the same name
// into one storage folder within one minute. The second run names its
// archive after the next minute and says so; the first user's archive stays
// as it was, and each user restores their own files.
TEST_F(SharedStorageTest, ASecondUserOfTheSameSetNameDoesNotReplaceTheFirstUsersArchive)
{
    std::string first = ScratchPath("first"), second = ScratchPath("second");
    std::string otherHome = ScratchPath("other home");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(first) + " " + Quote(second) + " " + Quote(otherHome) + " " +
                              Quote(ScratchPath("sets of the other"))));
    testenv::WriteFile(first + "/mine.txt", "the first user's file\n");
    testenv::WriteFile(second + "/theirs.txt", "the second user's file\n");
    std::string set = WriteSet("shared", "INCLUDE_FILES1=" + first + "\n");
    std::string otherSet = ScratchPath("sets of the other/shared.bs");
    consoletest::WriteSetFile(otherSet, "INCLUDE_FILES1=" + second + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                            m_storage + "\n");

    // Both runs in the same minute of the program's clock.
    const std::string sameMinute = consoletest::FakeTimePrefix("@2026-03-04 10:20:05");
    CProgramRun run = RunProgram("-bf " + Quote(set), nullptr, sameMinute);
    ASSERT_EQ(0, run.code) << run.output;
    std::string stored;
    testenv::Run("cd " + Quote(m_storage) + " && ls shared_*1020* && cksum shared_*1020*", &stored);
    ASSERT_TRUE(Contains(stored, "shared_20260304_1020.zip.z000")) << stored;

    const std::string otherEnv = "HOME=" + Quote(otherHome) + " " + sameMinute;
    run = RunProgram("-bf " + Quote(otherSet), nullptr, otherEnv);
    // It may warn that the storage keeps the first user's set store copy.
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_FALSE(Contains(run.output, "Ended with errors.")) << run.output;
    EXPECT_TRUE(Contains(run.output, "shared_20260304_1021.zip, 1 minute(s) later")) << run.output;
    std::string after;
    testenv::Run("cd " + Quote(m_storage) + " && ls shared_*1020* && cksum shared_*1020*", &after);
    EXPECT_EQ(stored, after);

    // With the catalogs fetched again the other user's run is left out by
    // its set identity.
    std::string restored = Restore(set, 0, first, "", "Y\n\nN");
    EXPECT_EQ("", Diff(first, restored + first));
    restored = Restore(otherSet, 0, second, "HOME=" + Quote(otherHome));
    EXPECT_EQ("", Diff(second, restored + second));
}

}  // namespace

// Names an upload or a copy cut short leaves beside a whole archive begin
// with its name; none of them is a piece of it. Each point restores whole,
// here and on a machine that downloads the catalogs from the storage.
TEST_F(SharedStorageTest, NamesLeftBesideAWholeArchiveAreNoPiecesOfIt)
{
    std::string data = ScratchPath("data");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(data + "/sub")));
    testenv::WriteFile(data + "/first.txt", "first\n");
    testenv::WriteFile(data + "/sub/big.bin", testenv::RandomBytes(200000, 5));
    ASSERT_EQ(0, testenv::Run("find " + Quote(data) + " -exec touch -h -d '1 hour ago' {} +"));
    std::string set = WriteSet("left", "INCLUDE_FILES1=" + data + "\n");
    CProgramRun run = RunProgram("-bf " + Quote(set));
    ASSERT_EQ(0, run.code) << run.output;
    Snapshot(data, ScratchPath("at-full"));
    testenv::WriteFile(data + "/second.txt", "second\n");
    const std::string later = consoletest::ClockAhead(180);
    run = RunProgram("-bi " + Quote(set), nullptr, later);
    ASSERT_EQ(0, run.code) << run.output;
    Snapshot(data, ScratchPath("at-second"));

    std::string volumes;
    ASSERT_EQ(0, testenv::Run("cd " + Quote(m_storage) + " && ls left_*.zip.z000", &volumes));
    size_t start = 0;
    for (size_t end; (end = volumes.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string volume = m_storage + "/" + volumes.substr(start, end - start);
        for (const char* tail : {".dvpart", ".0.dvpart", ".pgp.dvpart", ".bat.dvpart", ".Xy12Ab.dvtmp", ".old"})
            testenv::WriteFile(volume + tail, "a cut copy, no piece");
    }

    const std::string snapshots[] = {ScratchPath("at-full"), ScratchPath("at-second")};
    for (const char* refetch : {"N", "Y\n\nN"}) {
        std::string env = later;
        if (refetch[0] == 'Y') {
            const std::string home = ScratchPath("new machine");
            ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home)));
            env = "HOME=" + Quote(home) + " " + later;
        }
        for (int point = 1; point <= 2; ++point) {
            CProgramRun restore;
            std::string restored = Restore(set, point, data, env, refetch, &restore);
            std::cout << "point " << point << (refetch[0] == 'Y' ? " downloaded" : " cached    ") << " | exit "
                      << restore.code << " | " << consoletest::RunOutcome(restore.output) << "\n";
            EXPECT_TRUE(Contains(restore.output, "[Ended successfully.]")) << restore.output;
            EXPECT_EQ("", Diff(snapshots[point - 1], restored + data)) << restore.output;
        }
    }
}

// Two computers (two HOMEs) back up a set of the same name into one storage
// folder, in minutes of their own. Each restores its own tree, from its
// cached catalogs and after downloading them, without an error about the
// other's runs, whose catalogs it rightly keeps none of.
TEST_F(SharedStorageTest, TheOtherComputersRunsRaiseNoErrorInARestore)
{
    std::string mine = ScratchPath("mine"), theirs = ScratchPath("theirs");
    std::string otherHome = ScratchPath("other home");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(mine) + " " + Quote(theirs) + " " + Quote(otherHome) + " " +
                              Quote(ScratchPath("sets of the other"))));
    testenv::WriteFile(mine + "/mine.txt", "this computer's file\n");
    testenv::WriteFile(theirs + "/theirs.txt", "the other computer's file\n");
    std::string set = WriteSet("shared", "INCLUDE_FILES1=" + mine + "\n");
    std::string otherSet = ScratchPath("sets of the other/shared.bs");
    consoletest::WriteSetFile(otherSet, "INCLUDE_FILES1=" + theirs + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                            m_storage + "\n");
    const std::string other = "HOME=" + Quote(otherHome) + " ";
    CProgramRun run = RunProgram("-bf " + Quote(set), nullptr, consoletest::FakeTimePrefix("@2026-03-04 10:20:05"));
    ASSERT_EQ(0, run.code) << run.output;
    run = RunProgram("-bf " + Quote(otherSet), nullptr, other + consoletest::FakeTimePrefix("@2026-03-04 10:25:05"));
    ASSERT_EQ(0, run.code) << run.output;

    struct {
        std::string label, setFile, env, refetch, tree;
    } cases[] = {
        {"this computer, cached", set, "", "N", mine},
        {"this computer, downloaded", set, "", "Y\n\nN", mine},
        {"the other computer, cached", otherSet, other, "N", theirs},
    };
    for (const auto& c : cases) {
        CProgramRun restore;
        std::string restored = Restore(c.setFile, 0, c.tree, c.env, c.refetch.c_str(), &restore);
        std::cout << c.label << " | exit " << restore.code << " | " << consoletest::RunOutcome(restore.output) << "\n";
        EXPECT_TRUE(Contains(restore.output, "[Ended successfully.]")) << c.label << "\n" << restore.output;
        EXPECT_FALSE(Contains(restore.output, "has no catalog here")) << c.label << "\n" << restore.output;
        EXPECT_EQ("", Diff(c.tree, restored + c.tree)) << c.label;
    }
}

// A name that another run has claimed in the storage folder (a run of the
// same set on another computer that started in the same moment) is left to
// it: the run takes the next minute and stores nothing under the claimed
// one. A claim half written counts as another run's; one that records this
// set's own identity is what a killed run of the set left, and goes. No
// claim of a run that ended stays behind.
TEST_F(SharedStorageTest, ANameAnotherRunClaimedIsLeftToIt)
{
    std::string data = ScratchPath("data");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(data)));
    testenv::WriteFile(data + "/first.txt", "first\n");
    std::string set = WriteSet("shared", "INCLUDE_FILES1=" + data + "\n");
    CProgramRun run = RunProgram("-bf " + Quote(set), nullptr, consoletest::FakeTimePrefix("@2026-03-04 10:10:05"));
    ASSERT_EQ(0, run.code) << run.output;
    const std::string identities = IdentitiesByRun();
    const size_t space = identities.find(' ');
    ASSERT_NE(std::string::npos, space) << identities;
    const std::string mine = identities.substr(space + 1, identities.find('\n') - space - 1);

    struct Case {
        const char* what;
        const char* minute;     // the run's clock and the name claimed
        std::string claim;      // what the claim holds
        const char* named;      // the run's archive name
        bool claimStays;
    } cases[] = {
        {"another computer's claim", "1020", "setIdentity=0123456789abcdef0123456789abcdef\n", "1021", true},
        {"a claim being written", "1030", "", "1031", true},
        {"a claim this set's killed run left", "1040", "setIdentity=" + mine + "\n", "1040", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string claimed = "shared_20260304_" + std::string(c.minute) + ".zip";
        const std::string claimPath = m_storage + "/." + claimed + ".claim";
        testenv::WriteFile(claimPath, c.claim);
        testenv::WriteFile(data + "/" + c.minute + ".txt", "changed\n");
        run = RunProgram("-bi " + Quote(set), nullptr,
                         consoletest::FakeTimePrefix("@2026-03-04 " + std::string(c.minute, 2) + ":" +
                                                     std::string(c.minute + 2) + ":05"));
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "archive is named shared_20260304_" + std::string(c.named) + ".zip") ||
                    std::string(c.named) == c.minute)
            << run.output;
        std::string stored;
        testenv::Run("cd " + Quote(m_storage) + " && ls -a | grep '_20260304_' | grep -v '^\\.' ; true", &stored);
        EXPECT_TRUE(Contains(stored, "shared_20260304_" + std::string(c.named) + ".zip.z000.cat")) << stored;
        if (c.claimStays) {
            EXPECT_FALSE(Contains(stored, claimed)) << stored;
            EXPECT_EQ(c.claim, testenv::ReadFile(claimPath));
        } else {
            EXPECT_FALSE(testenv::Exists(claimPath));
        }
        std::string claims;
        testenv::Run("cd " + Quote(m_storage) + " && ls -a | grep 'claim$'; true", &claims);
        EXPECT_FALSE(Contains(claims, "_" + std::string(c.named) + ".zip")) << claims;
    }
}

// Two computers (two HOMEs, so two set identities) start a set of the same
// name into one storage folder at once, in the same minute. Only one of
// them gets the minute's name, the other takes the next: both end cleanly,
// every name holds the volumes of one identity only, the next run of each
// is clean and leaves nothing queued, and every point of each computer
// restores on a new machine as its tree was.
TEST_F(SharedStorageTest, TwoComputersStartingAtOnceNeverShareAName)
{
    struct Computer {
        std::string home, source, set, output;
        std::vector<std::string> points;  // copies of the tree at each run
    } computers[2];
    for (int i = 0; i < 2; ++i) {
        Computer& c = computers[i];
        const std::string tag = i == 0 ? "one" : "two";
        c.home = ScratchPath("home " + tag);
        c.source = ScratchPath("source " + tag);
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(c.home) + " " + Quote(c.source) + " " +
                                  Quote(ScratchPath("sets " + tag))));
        // Two volumes each (the folder's volumes hold 10,000,000 bytes).
        for (int f = 0; f < 2; ++f)
            testenv::WriteFile(c.source + "/big" + std::to_string(f) + ".bin",
                               testenv::RandomBytes(6000000, (uint32_t)(10 * i + f)));
        c.set = ScratchPath("sets " + tag + "/shared.bs");
        consoletest::WriteSetFile(c.set, "INCLUDE_FILES1=" + c.source + "\nSTORAGE_TYPE=REMOVABLE\n"
                                         "REMOVABLE_FOLDER=" + m_storage + "\n");
        c.output = ScratchPath("race " + tag + ".txt");
    }
    // Both started together on the same clock minute.
    const std::string clock = consoletest::FakeTimePrefix("@2026-03-04 10:20:05");
    std::string command;
    for (const Computer& c : computers)
        command += "(HOME=" + Quote(c.home) + " " + clock + " " + Quote(consoletest::ProgramPath()) + " -bf " +
                   Quote(c.set) + " </dev/null >" + Quote(c.output) + " 2>&1; echo $? >>" + Quote(c.output) +
                   ") & ";
    testenv::Run(command + "wait");
    for (Computer& c : computers) {
        const std::string output = testenv::ReadFile(c.output);
        // It may warn that the storage keeps the other computer's set
        // store copy.
        EXPECT_FALSE(Contains(output, "[Ended with errors.]")) << output;
        EXPECT_EQ("0\n", output.substr(output.size() >= 2 ? output.size() - 2 : 0)) << output;
        c.points.push_back(ScratchPath("tree " + c.home.substr(c.home.size() - 3) + " 1"));
        Snapshot(c.source, c.points.back());
    }
    std::string names = IdentitiesByRun();
    EXPECT_TRUE(Contains(names, "shared_20260304_1020.zip ") && Contains(names, "shared_20260304_1021.zip "))
        << names;

    for (int i = 0; i < 2; ++i) {
        Computer& c = computers[i];
        testenv::WriteFile(c.source + "/next.txt", "the next run\n");
        CProgramRun next = RunProgram("-bi " + Quote(c.set), nullptr,
                                      "HOME=" + Quote(c.home) + " " +
                                          consoletest::FakeTimePrefix("@2026-03-04 10:3" + std::to_string(i) + ":05"));
        EXPECT_EQ(0, next.code) << next.output;
        EXPECT_FALSE(Contains(next.output, "[Ended with errors.]")) << next.output;
        std::string queued;
        testenv::Run("ls " + Quote(c.home + "/Pellarin/queue") + " 2>/dev/null", &queued);
        EXPECT_EQ("", queued);
        c.points.push_back(ScratchPath("tree " + c.home.substr(c.home.size() - 3) + " 2"));
        Snapshot(c.source, c.points.back());
    }
    // Each name with its one identity, in the order a new machine offers
    // the points of both computers.
    names = IdentitiesByRun();
    std::vector<std::pair<std::string, std::string>> runs;
    std::istringstream lines(names);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(1, (int)std::count(line.begin(), line.end(), ' ')) << "a name with two identities: " << line;
        runs.emplace_back(line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1));
    }
    std::string claims;
    testenv::Run("ls -a " + Quote(m_storage) + " | grep claim; true", &claims);
    EXPECT_EQ("", claims);

    for (int i = 0; i < 2; ++i) {
        Computer& c = computers[i];
        // The computer's identity is that of its next run's name.
        const std::string next = "shared_20260304_103" + std::to_string(i) + ".zip";
        std::string mine;
        for (const auto& run : runs)
            mine = run.first == next ? run.second : mine;
        std::vector<int> offered;
        for (size_t r = 0; r < runs.size(); ++r) {
            if (runs[r].second == mine)
                offered.push_back((int)r + 1);
        }
        ASSERT_EQ(2u, offered.size()) << names;
        for (int point = 1; point <= 2; ++point) {
            const std::string machine = ScratchPath("new machine " + std::to_string(++m_restores));
            ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(machine)));
            CProgramRun restore;
            std::string restored = Restore(c.set, offered[(size_t)point - 1], c.source, "HOME=" + Quote(machine),
                                           "Y\n\nN", &restore);
            EXPECT_TRUE(Contains(restore.output, "[Ended successfully.]")) << restore.output;
            EXPECT_EQ("", Diff(c.points[(size_t)point - 1], restored + c.source)) << restore.output;
        }
    }
}
