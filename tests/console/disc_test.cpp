// Disc sets through the built backup-console on an emulated CD/DVD recorder:
// a set whose removable folder is "CD:<unit name>/" backs up in full and
// incrementally onto one disc, "-fd" lists the archives, "-r" brings back
// each point in time, "-ed" blanks the disc; a full disc asks for the next
// one; every medium type takes a backup and gives it back. What lies on the
// disc is checked from the emulated disc's file with tools of others:
// xorriso and pycdlib read the first session, unzip tests the archives,
// python's zlib the catalogs, and cmp compares them with the local copies.
#include <ctime>
#include <iostream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "PtyDriver.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

const char kUnitName[] = "EMULATEDRECORDER 0.1.0  1.0 ";

// Copies every archive off a disc file by walking its sectors: a header
// sector has the start magic at 0 and the end magic at 2044, the size at 4,
// the data sectors at 12, the run length at 16 and the name at 1020; the
// data follows the header area in runs, each run followed by link sectors.
// Arguments: disc file, header sectors, link sectors, output folder. Prints
// "<header sector>\t<name>\t<size>" per archive; the copies are named
// "<header sector>_<name>".
const char kDiscReader[] = R"PY(
import os, struct, sys
disc, header_sectors, link_sectors, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
S = 2048
with open(disc, "rb") as f:
    end_of_file = os.fstat(f.fileno()).st_size
    sector = 0
    while (sector + 1) * S <= end_of_file:
        f.seek(sector * S)
        h = f.read(S)
        magic, size, data, run = struct.unpack_from("<IQII", h, 0)
        if magic != 0x73AE10CF or struct.unpack_from("<I", h, 2044)[0] != 0x9A3C7F25:
            sector += 1
            continue
        name = h[1020:2044].split(b"\0")[0].decode()
        runs = (data + run - 1) // run
        position, left = sector + header_sectors, size
        with open(os.path.join(out, "%d_%s" % (sector, name)), "wb") as copy:
            for _ in range(runs):
                count = min(run, (left + S - 1) // S)
                f.seek(position * S)
                copy.write(f.read(min(left, count * S)))
                left -= min(left, count * S)
                position += count + link_sectors
        print("%d\t%s\t%d" % (sector, name, size))
        sector += header_sectors + data + runs * link_sectors
)PY";

struct OffDiscArchive {
    unsigned sector;
    std::string name;
    std::string copy;  // path of the copy
};

class DiscSetTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_bus = ScratchPath("bus");
        m_source = ScratchPath("source");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_bus) + " " + Quote(m_source + "/docs")));
        testenv::WriteFile(m_source + "/docs/notes.txt", "first\n");
        testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(30000, 3));
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '1 hour ago' {} +"));
        m_env = "BACKUP_SCSI_EMULATION=" + Quote(m_bus);
        testenv::WriteFile(ScratchPath("disc_reader.py"), kDiscReader);
        testenv::WriteFile(ScratchPath("swap_driver.py"), consoletest::kPtyDriver);
        UseSet("disc set");
    }

    // A set of that name backing the source up onto the recorder.
    void UseSet(const std::string& name)
    {
        m_setName = name;
        m_setFile = ScratchPath(name + ".bs");
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source +
                                                 "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=CD:" + kUnitName + "/\n");
    }

    void InsertRecorder(const std::string& medium, long long capacity)
    {
        testenv::WriteFile(m_bus + "/units", "0 1 0 recorder " + medium + " " + std::to_string(capacity) + "\n");
    }

    std::string DiscFile() const { return m_bus + "/0.1.0.disc-data"; }

    CProgramRun Run(const std::string& args, const char* input, int minutesAhead)
    {
        return RunProgram(args, input, m_env + " " + consoletest::ClockAhead(minutesAhead * 60 + 1), 120);
    }

    // The program in a terminal with the clock minutesAhead, driven by the
    // triples of the terminal driver's "--actions" steps (commands run in the
    // scratch folder).
    CProgramRun Drive(const std::string& args, const std::vector<std::string>& steps, int minutesAhead)
    {
        std::string command = "cd " + Quote(Scratch()) + " && " + m_env + " " +
                              consoletest::ClockAhead(minutesAhead * 60 + 1) + " timeout -k 5 200 /usr/bin/python3 " +
                              Quote(ScratchPath("swap_driver.py")) + " " + Quote(consoletest::ProgramPath()) + " " +
                              args + " -- --actions";
        for (const std::string& step : steps)
            command += " " + Quote(step);
        CProgramRun run;
        run.code = testenv::Run(command + " 2>&1", &run.output);
        return run;
    }

    // A copy of the source as it is now.
    std::string Snapshot(int n)
    {
        std::string copy = ScratchPath("snapshot" + std::to_string(n));
        testenv::Run("cp -a " + Quote(m_source) + " " + Quote(copy));
        return copy;
    }

    std::string Diff(const std::string& a, const std::string& b)
    {
        std::string out;
        testenv::Run("diff -r --no-dereference " + Quote(a) + " " + Quote(b) + " 2>&1", &out);
        return out;
    }

    // Restores the point-th point in time (1-based; 0 when the set has only
    // one and no choice is offered) into a new folder and compares it with
    // snapshot.
    void RestoreAndCompare(int point, const std::string& snapshot, int minutesAhead)
    {
        std::string target = ScratchPath("restored" + std::to_string(m_restores++));
        std::string answers = "N\n" + (point ? std::to_string(point) + "\n" : std::string()) + target + "\n" +
                              m_source + "\n\n";
        CProgramRun run = Run("-r " + Quote(m_setFile), answers.c_str(), minutesAhead);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("Restore - ")) << run.output;
        EXPECT_EQ("", Diff(snapshot, target + m_source)) << run.output;
    }

    // Every archive of the disc file copied off it into a new folder.
    std::vector<OffDiscArchive> CopyOffDisc(int headerSectors, int linkSectors, std::string disc = "")
    {
        if (disc.empty())
            disc = DiscFile();
        std::string folder = ScratchPath("offdisc" + std::to_string(m_copies++));
        std::string out;
        testenv::Run("mkdir -p " + Quote(folder));
        EXPECT_EQ(0, testenv::Run("/usr/bin/python3 " + Quote(ScratchPath("disc_reader.py")) + " " +
                                      Quote(disc) + " " + std::to_string(headerSectors) + " " +
                                      std::to_string(linkSectors) + " " + Quote(folder) + " 2>&1",
                                  &out))
            << out;
        std::vector<OffDiscArchive> archives;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            size_t a = line.find('\t'), b = line.rfind('\t');
            if (a == std::string::npos || a == b)
                continue;
            OffDiscArchive archive;
            archive.sector = (unsigned)std::stoul(line.substr(0, a));
            archive.name = line.substr(a + 1, b - a - 1);
            archive.copy = folder + "/" + line.substr(0, a) + "_" + archive.name;
            archives.push_back(archive);
        }
        return archives;
    }

    // The archives copied off the disc: zip archives pass unzip -t, catalogs
    // inflate and equal the set's local catalogs. Returns the names.
    std::vector<std::string> CheckArchivesOffDisc(int headerSectors, int linkSectors, const std::string& disc = "")
    {
        std::vector<std::string> names;
        for (const OffDiscArchive& archive : CopyOffDisc(headerSectors, linkSectors, disc)) {
            SCOPED_TRACE(archive.name);
            names.push_back(archive.name);
            std::string out;
            if (std::regex_match(archive.name, std::regex(".*\\.zip\\.z[0-9]{3}"))) {
                EXPECT_EQ(0, testenv::Run("unzip -t " + Quote(archive.copy) + " 2>&1", &out)) << out;
                EXPECT_NE(std::string::npos, out.find("No errors detected")) << out;
            } else if (std::regex_match(archive.name, std::regex(".*\\.cat"))) {
                std::string local = DataDir() + "/Catalogs/" + m_setName + "/" + archive.name;
                EXPECT_EQ(0, testenv::Run("cmp " + Quote(archive.copy) + " " + Quote(local) + " 2>&1", &out)) << out;
                // A catalog is one unfinished zlib stream of its text.
                EXPECT_EQ(0, testenv::Run("/usr/bin/python3 -c 'import sys,zlib; sys.stdout.write(zlib.decompressobj()"
                                          ".decompress(open(sys.argv[1],\"rb\").read())[:10].decode())' " +
                                              Quote(archive.copy) + " 2>&1",
                                          &out))
                    << out;
                EXPECT_EQ("VERSION 2\n", out);
            }
        }
        return names;
    }

    std::string m_bus, m_source, m_env, m_setName, m_setFile;
    int m_restores = 0, m_copies = 0;
};


TEST_F(DiscSetTest, SeveralRunsOntoOneDiscListRestoreAndErase)
{
    InsertRecorder("cd-rw", 33554432);
    std::string set = Quote(m_setFile);
    std::vector<std::string> snapshots;
    CProgramRun run = Run("-bf " + set, nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Full backup - ")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    snapshots.push_back(Snapshot(0));

    for (int i = 1; i <= 2; i++) {
        testenv::WriteFile(m_source + "/docs/notes.txt", "changed " + std::to_string(i) + "\n");
        ASSERT_EQ(0, testenv::Run("touch -d @" + std::to_string(time(nullptr) + 60 * i) + " " +
                                  Quote(m_source + "/docs/notes.txt")));
        testenv::WriteFile(m_source + "/docs/new" + std::to_string(i) + ".txt", "new\n");
        run = Run("-bi " + set, nullptr, 3 * i);
        ASSERT_EQ(0, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("Incremental backup - ")) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
        snapshots.push_back(Snapshot(i));
    }

    // The first session: an ISO 9660 volume named "Backup Disk DDMMYYYY
    // hhmm" holding the readme.
    std::string out;
    ASSERT_EQ(0, testenv::Run("xorriso -indev " + Quote(DiscFile()) + " -pvd_info -ls / 2>&1", &out)) << out;
    std::smatch label;
    ASSERT_TRUE(std::regex_search(out, label, std::regex("Volume Id\\s*: (Backup Disk [0-9]{8} [0-9]{4})\n")))
        << out;
    EXPECT_NE(std::string::npos, out.find("README.TXT")) << out;
    testenv::WriteFile(ScratchPath("first_session.py"),
                       "import io, pycdlib, sys\n"
                       "iso = pycdlib.PyCdlib(); iso.open(sys.argv[1])\n"
                       "readme = io.BytesIO(); iso.get_file_from_iso_fp(readme, iso_path='/README.TXT;1')\n"
                       "print(iso.pvd.volume_identifier.decode().rstrip())\n"
                       "print(readme.getvalue().decode(), end='')\n");
    ASSERT_EQ(0, testenv::Run("/usr/bin/python3 " + Quote(ScratchPath("first_session.py")) + " " +
                                  Quote(DiscFile()) + " 2>&1",
                              &out))
        << out;
    EXPECT_EQ(label[1].str() + "\nThis disc holds backup archives. Use the backup program to restore files from it.\n",
              out);

    // Three runs, each a catalog, an archive and the set store, all on the
    // disc in the order written and all listed by "-fd".
    std::vector<std::string> names = CheckArchivesOffDisc(1, 7);
    ASSERT_EQ(9u, names.size());
    CProgramRun list = Run("-fd", "1\n", 10);
    EXPECT_EQ(9, list.code) << list.output;  // the number of archives
    size_t position = 0;
    for (const std::string& name : names) {
        position = list.output.find(name, position);
        ASSERT_NE(std::string::npos, position) << name << "\n" << list.output;
    }

    for (size_t point = 0; point < snapshots.size(); point++) {
        SCOPED_TRACE("point " + std::to_string(point + 1));
        RestoreAndCompare((int)point + 1, snapshots[point], 10);
    }

    CProgramRun erase = Run("-ed", "1\n", 12);
    EXPECT_EQ(1, erase.code) << erase.output;
    EXPECT_NE(std::string::npos, erase.output.find("The disk was erased!")) << erase.output;
    EXPECT_TRUE(CopyOffDisc(1, 7).empty());
    list = Run("-fd", "1\n", 12);
    EXPECT_EQ(std::string::npos, list.output.find(".zip.z000")) << list.output;
    // The blank disc takes a backup again.
    run = Run("-bf " + set, nullptr, 14);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ(3u, CopyOffDisc(1, 7).size());
}

// Header and link sectors of a medium's archives.
struct MediumCase {
    const char* name;  // of the test
    const char* medium;
    int headerSectors;
    int linkSectors;
};

const MediumCase kMedia[] = {
    {"CdR", "cd-r", 1, 7},        {"CdRw", "cd-rw", 1, 7},        {"DvdMinusR", "dvd-r", 16, 0},
    {"DvdPlusR", "dvd+r", 16, 0}, {"DvdMinusRw", "dvd-rw", 16, 0}, {"DvdPlusRw", "dvd+rw", 16, 0},
};

// Test names show the medium, not the record's bytes.
void PrintTo(const MediumCase& medium, std::ostream* out)
{
    *out << medium.medium;
}

class DiscMediumTest : public DiscSetTest, public ::testing::WithParamInterface<MediumCase> {};

TEST_P(DiscMediumTest, FullBackupAndRestore)
{
    const MediumCase& medium = GetParam();
    InsertRecorder(medium.medium, 33554432);
    CProgramRun run = Run("-bf " + Quote(m_setFile), nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    std::vector<std::string> names = CheckArchivesOffDisc(medium.headerSectors, medium.linkSectors);
    EXPECT_EQ(3u, names.size());
    RestoreAndCompare(0, m_source, 2);
}

INSTANTIATE_TEST_SUITE_P(EveryMedium, DiscMediumTest, ::testing::ValuesIn(kMedia),
                         [](const ::testing::TestParamInfo<MediumCase>& info) { return std::string(info.param.name); });

// A DVD+RW that holds one backup has no room for the next: the run asks
// whether to try again, the disc is swapped for a blank one, and the run
// ends with its archive on the new disc. The restore of that point needs
// the full backup from the first disc: it asks for it and goes on when the
// first disc is back.
TEST_F(DiscSetTest, FullDiscAsksForTheNextOneAndTheRunGoesOn)
{
    // 4608 sectors, archives from 2000. The first archive is more than a
    // run of 2000 sectors, so it is written in two.
    InsertRecorder("dvd+rw", 9437184);
    testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(4100000, 4));
    CProgramRun run = Run("-bf " + Quote(m_setFile), nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;

    testenv::WriteFile(m_source + "/more.bin", testenv::RandomBytes(3000000, 5));
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(ScratchPath("shelf1")) + " " + Quote(ScratchPath("shelf2"))));
    const std::string firstOut = "mv bus/0.1.0.disc bus/0.1.0.disc-data shelf1/";
    run = Drive("-bi " + Quote(m_setFile), {"Try again?", firstOut, "Y"}, 3);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("No space left on device")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Incremental backup - ")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    // The run's catalog went onto the first disc before the archive found
    // it full; the archive and the set store are on the second.
    std::vector<std::string> first = CheckArchivesOffDisc(16, 0, ScratchPath("shelf1/0.1.0.disc-data"));
    std::vector<std::string> second = CheckArchivesOffDisc(16, 0);
    ASSERT_EQ(4u, first.size());
    ASSERT_EQ(2u, second.size());
    EXPECT_EQ(first[3], second[0] + ".cat");
    EXPECT_EQ("vxinfo.dat", second[1]);
    // The set remembers which disc holds each archive: two discs, two labels.
    std::string labels = testenv::ReadFile(DataDir() + "/Catalogs/" + m_setName + "/labels.dsk");
    std::regex line("(.*\\.zip\\.z000)&(Backup Disk [0-9]{8} [0-9]{4})&");
    std::vector<std::string> discLabels;
    for (std::sregex_iterator i(labels.begin(), labels.end(), line), end; i != end; ++i)
        discLabels.push_back((*i)[2]);
    ASSERT_EQ(2u, discLabels.size()) << labels;
    EXPECT_NE(discLabels[0], discLabels[1]) << labels;
    std::string snapshot = Snapshot(1);

    std::string target = ScratchPath("restored");
    run = Drive("-r " + Quote(m_setFile),
                {"[Y/N]", "", "N", "Enter number to select", "", "2", "Enter path to restore", "", target,
                 "or ENTER to continue", "", m_source, "or ENTER to continue", "", "", "Try again?",
                 "mv bus/0.1.0.disc bus/0.1.0.disc-data shelf2/ && mv shelf1/0.1.0.disc* bus/", "Y"},
                10);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Need a new backup medium")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Restore - ")) << run.output;
    EXPECT_EQ("", Diff(snapshot, target + m_source)) << run.output;
}

}  // namespace

// Edited discs: an archive header broken in the middle of the chain ends
// the listing there, so the points in time before it still restore and the
// one that needs it fails with a request for the medium, not a crash; a
// disc whose first session names another volume is refused without being
// written to.
TEST_F(DiscSetTest, DamagedDiscsFailCleanly)
{
    InsertRecorder("cd-r", 33554432);
    CProgramRun run = Run("-bf " + Quote(m_setFile), nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output;
    std::string snapshot = Snapshot(0);
    testenv::WriteFile(m_source + "/docs/new.txt", "new\n");
    run = Run("-bi " + Quote(m_setFile), nullptr, 3);
    ASSERT_EQ(0, run.code) << run.output;
    std::vector<OffDiscArchive> archives = CopyOffDisc(1, 7);
    ASSERT_EQ(6u, archives.size());

    auto patch = [&](unsigned long long offset, const std::string& bytes) {
        ASSERT_EQ(0, testenv::Run("printf '%s' " + Quote(bytes) + " | dd of=" + Quote(DiscFile()) +
                                  " bs=1 seek=" + std::to_string(offset) + " conv=notrunc status=none"));
    };
    // The second run's archive loses its end mark.
    patch((unsigned long long)archives[4].sector * 2048 + 2044, "XXXX");
    CProgramRun list = Run("-fd", "1\n", 5);
    EXPECT_EQ(4, list.code) << list.output;
    EXPECT_EQ(std::string::npos, list.output.find(archives[4].name + "\n")) << list.output;

    RestoreAndCompare(1, snapshot, 6);
    std::string target = ScratchPath("broken");
    std::string answers = "N\n2\n" + target + "\n" + m_source + "\n\n";
    run = Run("-r " + Quote(m_setFile), answers.c_str(), 6);
    EXPECT_NE(std::string::npos, run.output.find("Need a new backup medium")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(archives[4].name + "\n")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("Ended successfully")) << run.output;
    EXPECT_FALSE(testenv::Exists(target + m_source + "/docs/new.txt")) << run.output;

    // Another volume name in the first session's primary descriptor.
    patch(16 * 2048 + 40, "Other Disk");
    std::string before = testenv::ReadFile(DiscFile());
    run = Run("-bf " + Quote(m_setFile), nullptr, 8);
    EXPECT_NE(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("The disc is not ready or cannot be written.")) << run.output;
    EXPECT_EQ(before, testenv::ReadFile(DiscFile()));
}

// "-fd" on a disc file cut short or unreadable at a header: the program says
// that the disc could not be read and why, and does not exit 0 (the count of
// an empty disc). A good disc lists again afterwards.
TEST_F(DiscSetTest, UnreadableDiscIsReportedByTheListing)
{
    InsertRecorder("cd-r", 33554432);
    CProgramRun run = Run("-bf " + Quote(m_setFile), nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output;
    std::vector<OffDiscArchive> archives = CopyOffDisc(1, 7);
    ASSERT_EQ(3u, archives.size());
    std::string good = ScratchPath("good disc");
    ASSERT_EQ(0, testenv::Run("cp " + Quote(DiscFile()) + " " + Quote(good)));

    struct Case {
        const char* what;
        std::string command;
    } cases[] = {
        {"cut short before the first archive",
         "truncate -s " + std::to_string((unsigned long long)archives[0].sector * 2048) + " " + Quote(DiscFile())},
        {"cut short inside the second archive",
         "truncate -s " + std::to_string((unsigned long long)archives[1].sector * 2048 + 100) + " " +
             Quote(DiscFile())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, testenv::Run("cp " + Quote(good) + " " + Quote(DiscFile()) + " && " + c.command));
        CProgramRun list = Run("-fd", "1\n", 1);
        std::cout << c.what << ": exit code " << list.code << "\n" << list.output;
        EXPECT_NE(0, list.code) << list.output;
        EXPECT_TRUE(consoletest::Contains(list.output, "The disc in EMULATEDRECORDER 0.1.0  1.0 could not be read: Sector "))
            << list.output;
    }

    ASSERT_EQ(0, testenv::Run("cp " + Quote(good) + " " + Quote(DiscFile())));
    CProgramRun list = Run("-fd", "1\n", 1);
    EXPECT_EQ(3, list.code) << list.output;
    EXPECT_FALSE(consoletest::Contains(list.output, "could not be read")) << list.output;
}

// "-fd" on a blank disc says so instead of an empty list alone (the count,
// 0, stays the exit status); "-fd" and "-ed" with a recorder but no choice
// made (input closed) say that none was chosen.
TEST_F(DiscSetTest, BlankDiscAndNoChoiceAreSaid)
{
    InsertRecorder("cd-rw", 33554432);
    struct Case {
        const char* args;
        const char* input;
        int code;
        const char* shown;
    } cases[] = {
        {"-fd", "1\n", 0, "ERROR: Cannot access the disc in EMULATEDRECORDER 0.1.0  1.0: it is blank."},
        {"-fd", nullptr, 255, "ERROR: No CD/DVD recorder was chosen."},
        {"-ed", nullptr, 0, "ERROR: No CD/DVD recorder was chosen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        CProgramRun run = Run(c.args, c.input, 0);
        std::cout << "$ backup-console " << c.args << ": exit status " << run.code << "\n"
                  << run.output.substr(run.output.find("Choose CD Recorder:")) << "\n";
        EXPECT_EQ(c.code, run.code) << run.output;
        EXPECT_TRUE(consoletest::Contains(run.output, c.shown)) << run.output;
    }
}
