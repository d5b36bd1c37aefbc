// Archive names that another run holds or that would sort before a run
// made earlier: the hour repeated at the end of summer time, two computers
// with a set of one name on one storage in one minute, a local archive
// whose file time lags the clock, a row of minutes whose names are taken,
// and clocks that jump (set back, a year ahead, other time zones). The
// built backup-console as a process, on a disk folder and on an FTP server
// (pyftpdlib), each HOME made here; every point in time restored on the
// computer that made it and on a new one that downloads the catalogs, and
// compared with a copy of its tree. Each step prints one row (exit status,
// outcome, decisive line, files restored).
#include <time.h>

#include <iostream>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

using consoletest::Contains;
using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

enum EStorage { DISK, FTP };

// One computer: its HOME (empty: the test's own) and its set file.
struct CComputer {
    std::string home;
    std::string setFile;
};

class ArchiveNameFixture : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_storage = ScratchPath("storage");
        m_data = ScratchPath("data");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_storage) + " " + Quote(m_data)));
    }

    void UseStorage(EStorage storage)
    {
        m_kind = storage;
        if (storage == FTP) {
            for (int attempt = 0; attempt < 3 && m_port == 0; ++attempt) {
                int port = testenv::FreePort();
                if (m_ftpd.Start({"/usr/bin/python3", testenv::SourceDir() + "/tests/transfer/fixtures/pyftpd.py",
                                  std::to_string(port), m_storage, "tester", "secret"},
                                 port))
                    m_port = port;
            }
            ASSERT_NE(0, m_port) << "pyftpdlib did not start";
        }
    }

    // A computer with a set "s" of data on the storage; HOME made here
    // unless it is the test's own.
    CComputer MakeComputer(const std::string& name, const std::string& data)
    {
        CComputer computer;
        if (!name.empty()) {
            computer.home = ScratchPath("home " + name);
            testenv::Run("mkdir -p " + Quote(computer.home) + " " + Quote(ScratchPath("sets " + name)));
        }
        computer.setFile = name.empty() ? ScratchPath("s.bs") : ScratchPath("sets " + name + "/s.bs");
        std::string storage = "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + m_storage + "\n";
        if (m_kind == FTP)
            storage = "STORAGE_TYPE=FTP\nFTP_ADDRESS=127.0.0.1\nFTP_PORT=" + std::to_string(m_port) +
                      "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n";
        consoletest::WriteSetFile(computer.setFile, "INCLUDE_FILES1=" + data + "\n" + storage);
        return computer;
    }

    static std::string Env(const CComputer& computer, const std::string& clock,
                           const std::string& zone = "Europe/Berlin")
    {
        return (computer.home.empty() ? std::string() : "HOME=" + Quote(computer.home) + " ") + "TZ=" + zone + " " +
               consoletest::FakeTimePrefix(clock);
    }

    // The first line of output that tells how the run named its archive or
    // why it could not store it.
    static std::string Decisive(const std::string& output)
    {
        for (const char* mark : {"The archive name ", "clock reads", "already holds a file named", "that did not finish;",
                                 "could not be listed", "No archive name", "Waiting until"}) {
            size_t at = output.find(mark);
            if (at == std::string::npos)
                continue;
            size_t start = output.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            std::string line = output.substr(start, output.find('\n', at) - start);
            line.erase(0, line.find_first_not_of(" >"));
            return line.substr(0, 160);
        }
        return "-";
    }

    static void Row(const std::string& step, const CProgramRun& run, const std::string& extra = "")
    {
        std::cout << "ROW | " << step << " | exit " << run.code << " | " << consoletest::RunOutcome(run.output) << " | "
                  << Decisive(run.output) << (extra.empty() ? "" : " | " + extra) << "\n";
    }

    CProgramRun Backup(const std::string& step, const CComputer& computer, const char* type,
                       const std::string& clock, const std::string& zone = "Europe/Berlin")
    {
        CProgramRun run =
            RunProgram(std::string(type) + " " + Quote(computer.setFile), nullptr, Env(computer, clock, zone), 120);
        Row(step, run);
        return run;
    }

    // A copy of the tree as it is now, times kept.
    std::string Snapshot(const std::string& tree)
    {
        std::string copy = ScratchPath("then" + std::to_string(++m_copies));
        EXPECT_EQ(0, testenv::Run("cp -a " + Quote(tree) + " " + Quote(copy)));
        return copy;
    }

    // Restores point (1 = oldest; 0: the only one, not asked for) of tree
    // on computer (fetch: the catalogs downloaded from the storage first)
    // into an empty folder and compares it with expected.
    void RestoreAndCompare(const std::string& step, const CComputer& computer, bool fetch, int point,
                           const std::string& tree, const std::string& expected, const std::string& clock)
    {
        std::string target = ScratchPath("restored" + std::to_string(++m_restores));
        std::string answers = fetch ? (m_kind == DISK ? "Y\n\nN\n" : "Y\n") : "N\n";
        answers += (point > 0 ? std::to_string(point) + "\n" : "") + target + "\n" + tree + "\n\n";
        CProgramRun run = RunProgram("-r " + Quote(computer.setFile), answers.c_str(), Env(computer, clock), 120);
        std::string diff, count;
        testenv::Run("diff -r --no-dereference " + Quote(expected) + " " + Quote(target + tree) + " 2>&1", &diff);
        testenv::Run("find " + Quote(target) + " -type f | wc -l", &count);
        if (!count.empty() && count.back() == '\n')
            count.pop_back();
        Row(step, run, "files restored " + count + " | " + (diff.empty() ? "same tree" : "differs"));
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
        EXPECT_EQ("", diff) << run.output;
    }

    // The names of the runs the storage holds (the set's folder and, on FTP,
    // its dated folders), sorted.
    std::string StoredVolumes()
    {
        std::string out;
        testenv::Run("cd " + Quote(m_storage) + " && find . -type f -name 's_*.zip.z000' -printf '%f\\n' | sort", &out);
        return out;
    }

    static std::string Step(EStorage storage, const std::string& what)
    {
        return std::string(storage == DISK ? "disk" : "ftp") + " " + what;
    }

    EStorage m_kind = DISK;
    std::string m_storage, m_data;
    testenv::ServerProcess m_ftpd;
    int m_port = 0;
    int m_copies = 0, m_restores = 0;
};

// libfaketime's clock at t (seconds since 1970) when the program starts.
std::string ClockAt(time_t t)
{
    long long offset = (long long)(t - time(nullptr));
    return (offset < 0 ? "" : "+") + std::to_string(offset);
}

struct CStorageCase {
    EStorage storage;
    const char* secondType;  // the type of the 02:30 CEST run
};

class RepeatedHourTest : public ArchiveNameFixture, public testing::WithParamInterface<CStorageCase> {
};

// Hourly runs across the end of summer time on 31 Oct 2027 in Berlin: 01:30
// CEST (full), 02:30 CEST, 02:30 CET, 03:30 CET, each after a change. The
// second 02:30 takes the next minute's name and says so; every point
// restores as its tree was, here and on a new computer.
TEST_P(RepeatedHourTest, TheSecondRunOfARepeatedMinuteTakesTheNextName)
{
    const CStorageCase c = GetParam();
    UseStorage(c.storage);
    CComputer here = MakeComputer("", m_data);
    // 23:30 (30 Oct), 00:30, 01:30 and 02:30 UTC.
    const time_t at[] = {1824939000, 1824942600, 1824946200, 1824949800};
    const char* types[] = {"-bf", c.secondType, "-bi", "-bi"};
    const char* names[] = {"s_20271031_0130.zip.z000", "s_20271031_0230.zip.z000", "s_20271031_0231.zip.z000",
                           "s_20271031_0330.zip.z000"};
    std::vector<std::string> trees;
    for (int i = 0; i < 4; ++i) {
        testenv::WriteFile(m_data + "/notes.txt", "notes of run " + std::to_string(i) + std::string(i * 7, '.') + "\n");
        testenv::WriteFile(m_data + "/hour" + std::to_string(i) + ".txt",
                           "added before run " + std::to_string(i) + "\n");
        trees.push_back(Snapshot(m_data));
        CProgramRun run = Backup(Step(c.storage, std::string(types[i]) + " run " + std::to_string(i + 1)), here,
                                 types[i], ClockAt(at[i]));
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
        EXPECT_TRUE(Contains(StoredVolumes(), names[i])) << StoredVolumes() << run.output;
        EXPECT_EQ(i == 2, Contains(run.output, "The archive name s_20271031_0230.zip belongs to another run"))
            << run.output;
        if (i == 2) {
            EXPECT_TRUE(Contains(run.output, "s_20271031_0231.zip, 1 minute(s) later")) << run.output;
        }
    }
    CComputer fresh = MakeComputer("new", m_data);
    // A complete full run forgets the catalogs of the runs before it here:
    // the point before a second full run is offered on a new computer only.
    const int forgotten = c.secondType[2] == 'f' ? 1 : 0;
    for (int point = 1; point <= 4; ++point) {
        if (point > forgotten) {
            RestoreAndCompare(Step(c.storage, "restore point " + std::to_string(point) + " here"), here, false,
                              point - forgotten, m_data, trees[point - 1], ClockAt(at[3] + 1800));
        }
        RestoreAndCompare(Step(c.storage, "restore point " + std::to_string(point) + " new computer"), fresh,
                          true, point, m_data, trees[point - 1], ClockAt(at[3] + 1800));
    }
}

INSTANTIATE_TEST_SUITE_P(Storages, RepeatedHourTest,
                         testing::Values(CStorageCase{DISK, "-bi"}, CStorageCase{FTP, "-bi"},
                                         CStorageCase{DISK, "-bf"}),
                         [](const testing::TestParamInfo<CStorageCase>& info) {
                             return std::string(info.param.storage == DISK ? "Disk" : "Ftp") +
                                    (info.param.secondType[2] == 'f' ? "FullAtTheFirstTwoThirty" : "");
                         });

class StorageKindTest : public ArchiveNameFixture, public testing::WithParamInterface<EStorage> {
};

// Computers A and B each have a set "s" on the same storage; A runs a full
// backup, then B, in the same minute. B's archive takes the next minute's
// name; A's files stay as they were; A, B and a new computer that downloads
// the catalogs each restore their own tree.
TEST_P(StorageKindTest, TwoComputersInOneMinuteKeepTheirOwnRuns)
{
    UseStorage(GetParam());
    std::string dataA = ScratchPath("data A"), dataB = ScratchPath("data B");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(dataA) + " " + Quote(dataB)));
    testenv::WriteFile(dataA + "/mine.txt", "computer A's file\n");
    testenv::WriteFile(dataB + "/theirs.txt", "computer B's file, longer\n");
    CComputer a = MakeComputer("A", dataA), b = MakeComputer("B", dataB);
    const std::string minute = "@2026-03-04 10:20:05";

    CProgramRun run = Backup(Step(GetParam(), "A -bf"), a, "-bf", minute);
    ASSERT_EQ(0, run.code) << run.output;
    std::string ofA;
    testenv::Run("cd " + Quote(m_storage) + " && find . -type f -name 's_20260304_1020*' -exec md5sum {} + | "
                 "sed 's|  .*/| |' | sort", &ofA);
    ASSERT_TRUE(Contains(ofA, "s_20260304_1020.zip.z000")) << ofA;

    // B's run may warn that the storage keeps A's copy of the set store.
    run = Backup(Step(GetParam(), "B -bf same minute"), b, "-bf", minute);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_FALSE(Contains(run.output, "[Ended with errors.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, "s_20260304_1021.zip, 1 minute(s) later")) << run.output;
    std::string after;
    testenv::Run("cd " + Quote(m_storage) + " && find . -type f -name 's_20260304_1020*' -exec md5sum {} + | "
                 "sed 's|  .*/| |' | sort", &after);
    EXPECT_EQ(ofA, after);
    EXPECT_TRUE(Contains(StoredVolumes(), "s_20260304_1021.zip.z000")) << StoredVolumes();

    const std::string later = "@2026-03-04 11:00:00";
    // A downloads the catalogs, and leaves B's runs out by their set
    // identity (its cached catalogs alone would count B's archive as one it
    // lacks the catalog of).
    RestoreAndCompare(Step(GetParam(), "A restores"), a, true, 0, dataA, dataA, later);
    RestoreAndCompare(Step(GetParam(), "B restores"), b, false, 0, dataB, dataB, later);
    // A new computer with B's set: both runs are offered, B's is the later.
    CComputer c = MakeComputer("C", dataB);
    RestoreAndCompare(Step(GetParam(), "new computer restores B's point"), c, true, 2, dataB, dataB, later);
}

INSTANTIATE_TEST_SUITE_P(Storages, StorageKindTest, testing::Values(DISK, FTP),
                         [](const testing::TestParamInfo<EStorage>& info) {
                             return std::string(info.param == DISK ? "Disk" : "Ftp");
                         });

class ArchiveNameDiskTest : public ArchiveNameFixture {
};

// A full run, a change, an incremental run at once, the set's local archive
// stamped two hours back in between (a home folder on a file server, a
// clock put back): the incremental takes the next minute, and both points
// restore whole.
TEST_F(ArchiveNameDiskTest, ALocalArchiveWhoseTimeLagsDoesNotGiveItsNameAway)
{
    UseStorage(DISK);
    for (int i = 0; i < 4; ++i)
        testenv::WriteFile(m_data + "/file" + std::to_string(i) + ".txt", testenv::RandomBytes(20000 + i, i));
    CComputer here = MakeComputer("", m_data);
    const std::string minute = "@2026-03-04 10:20:05";
    std::string full = Snapshot(m_data);
    CProgramRun run = Backup("disk -bf", here, "-bf", minute);
    ASSERT_EQ(0, run.code) << run.output;
    testenv::WriteFile(m_data + "/file0.txt", "changed\n");
    std::string incremental = Snapshot(m_data);
    // Two hours before the program's clock (file times are not faked).
    ASSERT_EQ(0, testenv::Run("find " + Quote(DataDir()) + " " + Quote(m_storage) +
                              " -name '*.zip' -exec env TZ=Europe/Berlin touch -d '2026-03-04 08:20:05' {} +"));
    std::string sizeBefore;
    testenv::Run("stat -c %s " + Quote(m_storage + "/s_20260304_1020.zip.z000"), &sizeBefore);
    run = Backup("disk -bi at once, local archive 2 h old", here, "-bi", minute);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, "s_20260304_1021.zip, 1 minute(s) later")) << run.output;
    std::string sizeAfter;
    testenv::Run("stat -c %s " + Quote(m_storage + "/s_20260304_1020.zip.z000"), &sizeAfter);
    EXPECT_EQ(sizeBefore, sizeAfter);

    CComputer fresh = MakeComputer("new", m_data);
    const std::string later = "@2026-03-04 11:00:00";
    RestoreAndCompare("disk restore point 1 here", here, false, 1, m_data, full, later);
    RestoreAndCompare("disk restore point 2 here", here, false, 2, m_data, incremental, later);
    RestoreAndCompare("disk restore point 1 new computer", fresh, true, 1, m_data, full, later);
    RestoreAndCompare("disk restore point 2 new computer", fresh, true, 2, m_data, incremental, later);
}

// Files of runs of six minutes in a row (whole volumes, an upload's part,
// an encrypted piece, a name in capitals, a run that did not finish on this
// computer): the run takes the seventh minute, and every point restores.
TEST_F(ArchiveNameDiskTest, ARunTakesTheFirstFreeMinutePastARowOfTakenOnes)
{
    UseStorage(DISK);
    testenv::WriteFile(m_data + "/only.txt", "the only file\n");
    CComputer here = MakeComputer("", m_data);
    std::string full = Snapshot(m_data);
    CProgramRun run = Backup("disk -bf", here, "-bf", "@2026-03-04 10:00:05");
    ASSERT_EQ(0, run.code) << run.output;

    const char* held[] = {"s_20260304_1020.zip.z000", "s_20260304_1021.zip", "s_20260304_1022.zip.z000.dvpart",
                          "s_20260304_1023.zip.z001.0.pgp", "s_20260304_1024.ZIP.Z000"};
    for (const char* name : held)
        testenv::WriteFile(m_storage + "/" + name, "a file of another run\n");
    // The sixth minute: a run that this computer began and never finished.
    testenv::WriteFile(DataDir() + "/Catalogs/s/unfinished.dat", "RUN\ts_20260304_1025.zip\n");
    testenv::WriteFile(m_data + "/later.txt", "added later\n");
    std::string incremental = Snapshot(m_data);

    run = Backup("disk -bi past six taken minutes", here, "-bi", "@2026-03-04 10:20:05");
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, "s_20260304_1026.zip, 6 minute(s) later")) << run.output;
    for (const char* name : held)
        EXPECT_EQ("a file of another run\n", testenv::ReadFile(m_storage + "/" + name)) << name;
    EXPECT_TRUE(testenv::Exists(m_storage + "/s_20260304_1026.zip.z000")) << testenv::ListFolder(m_storage);

    // The files laid out above have no catalogs: a restore from the cached
    // catalogs alone counts them as archives it lacks the catalogs of, so
    // this computer downloads the catalogs too.
    CComputer fresh = MakeComputer("new", m_data);
    const std::string later = "@2026-03-04 11:00:00";
    RestoreAndCompare("disk restore point 1 here", here, true, 1, m_data, full, later);
    RestoreAndCompare("disk restore point 2 here", here, true, 2, m_data, incremental, later);
    RestoreAndCompare("disk restore point 1 new computer", fresh, true, 1, m_data, full, later);
    RestoreAndCompare("disk restore point 2 new computer", fresh, true, 2, m_data, incremental, later);
}

// One run of a clock that jumps: when, in which zone, the kind of run and
// the name it must take (its own minute, or the minute after the newest run
// the set holds).
struct CClockStep {
    time_t at;
    const char* zone;
    const char* type;
    const char* name;
    bool afterNewer;  // its own minute sorts before a run the set holds
};

struct CClockCase {
    const char* name;
    std::vector<CClockStep> steps;
};

class ClockJumpTest : public ArchiveNameFixture, public testing::WithParamInterface<CClockCase> {
};

// Runs 15 minutes apart by the real clock while the program's clock jumps:
// each run's name sorts after every run before it, its log says so where
// its clock lay behind, and every point restores the tree of its run, on a
// new computer from the storage alone; here, the newest point restores the
// newest run's tree, with no false alarm after a full run.
TEST_P(ClockJumpTest, PointsFollowTheOrderOfTheRuns)
{
    const CClockCase& c = GetParam();
    UseStorage(DISK);
    CComputer here = MakeComputer("", m_data);
    std::vector<std::string> trees;
    size_t lastFull = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const CClockStep& step = c.steps[i];
        testenv::WriteFile(m_data + "/common.txt", "changed before run " + std::to_string(i) + std::string(i, '.') + "\n");
        testenv::WriteFile(m_data + "/new" + std::to_string(i) + ".txt", "added before run " + std::to_string(i) + "\n");
        trees.push_back(Snapshot(m_data));
        CProgramRun run = Backup(std::string(c.name) + " " + step.type + " run " + std::to_string(i + 1), here,
                                 step.type, ClockAt(step.at), step.zone);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
        EXPECT_TRUE(Contains(StoredVolumes(), std::string(step.name) + ".z000")) << StoredVolumes() << run.output;
        EXPECT_EQ(step.afterNewer, Contains(run.output, "This computer's clock reads")) << run.output;
        if (step.afterNewer) {
            EXPECT_TRUE(Contains(run.output, "this run's archive is named " + std::string(step.name) + ", after it"))
                << run.output;
        }
        if (step.type[2] == 'f')
            lastFull = i;
    }
    const std::string later = ClockAt(c.steps.back().at + 1800);
    CComputer fresh = MakeComputer("new", m_data);
    for (size_t point = 1; point <= c.steps.size(); ++point) {
        RestoreAndCompare(std::string(c.name) + " restore point " + std::to_string(point) + " new computer", fresh,
                          true, (int)point, m_data, trees[point - 1], later);
    }
    // Here the catalogs kept are those from the last full run on; with one
    // point there is no question and the newest is taken.
    const size_t kept = c.steps.size() - lastFull;
    RestoreAndCompare(std::string(c.name) + " restore newest point here", here, false, kept > 1 ? (int)kept : 0,
                      m_data, trees.back(), later);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ClockJumpTest,
    testing::Values(
        // A second full run, then the clock an hour back for one run.
        CClockCase{"BackAnHourAfterAFullRun",
                   {{1804669200, "Europe/Berlin", "-bf", "s_20270310_1000.zip", false},
                    {1804670100, "Europe/Berlin", "-bf", "s_20270310_1015.zip", false},
                    {1804667400, "Europe/Berlin", "-bi", "s_20270310_1016.zip", true},
                    {1804671900, "Europe/Berlin", "-bi", "s_20270310_1045.zip", false}}},
        // A clock a year ahead for one run, corrected, then a full run.
        CClockCase{"AYearAheadThenAFullRun",
                   {{1804669200, "Europe/Berlin", "-bf", "s_20270310_1000.zip", false},
                    {1836292500, "Europe/Berlin", "-bi", "s_20280310_1015.zip", false},
                    {1804671000, "Europe/Berlin", "-bi", "s_20280310_1016.zip", true},
                    {1804671900, "Europe/Berlin", "-bf", "s_20280310_1017.zip", true}}},
        // One laptop in four time zones; restored in Berlin.
        CClockCase{"TimeZones",
                   {{1804680000, "UTC", "-bf", "s_20270310_1200.zip", false},
                    {1804680900, "America/New_York", "-bi", "s_20270310_1201.zip", true},
                    {1804681800, "Asia/Tokyo", "-bi", "s_20270310_2130.zip", false},
                    {1804682700, "UTC", "-bi", "s_20270310_2131.zip", true}}},
        // A server in UTC runs through the hour Berlin's clock skips that
        // night (02:00-02:59); restored in Berlin, each name is a point of
        // its own, in its place.
        CClockCase{"AServerInUtcThroughTheHourBerlinSkips",
                   {{1806199200, "UTC", "-bf", "s_20270328_0200.zip", false},
                    {1806201000, "UTC", "-bi", "s_20270328_0230.zip", false},
                    {1806202800, "UTC", "-bi", "s_20270328_0300.zip", false},
                    {1806203400, "UTC", "-bi", "s_20270328_0310.zip", false}}},
        // A clock that lost its battery: the first minute of 1970 is a
        // point like any other, and so is a minute of 1969 in New York.
        CClockCase{"AClockThatLostItsBattery",
                   {{30, "UTC", "-bf", "s_19700101_0000.zip", false},
                    {50, "UTC", "-bi", "s_19700101_0001.zip", false},
                    {150, "UTC", "-bi", "s_19700101_0002.zip", false},
                    {170, "America/New_York", "-bi", "s_19700101_0003.zip", true}}}),
    [](const testing::TestParamInfo<CClockCase>& info) { return std::string(info.param.name); });

}  // namespace
