// Tape sets through the built backup-console on an emulated tape drive:
// "-et" erases and labels, a set with STORAGE_TYPE = TAPE backs up in full
// and incrementally several times, and "-r" brings back each point in time
// exactly as the tree was then.
#include <ctime>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

const char kUnitName[] = "EMULATEDTAPE 0.1.0      1.00";

class TapeSetTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_bus = ScratchPath("bus");
        m_source = ScratchPath("source");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_bus) + " " + Quote(m_source + "/docs")));
        testenv::WriteFile(m_bus + "/units", "0 1 0 tape 16777216\n");
        testenv::WriteFile(m_source + "/docs/notes.txt", "first\n");
        testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(300000, 3));
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '1 hour ago' {} +"));
        m_env = "BACKUP_SCSI_EMULATION=" + Quote(m_bus);
    }

    CProgramRun Run(const std::string& args, const char* input, int minutesAhead)
    {
        return RunProgram(args, input, m_env + " " + consoletest::ClockAhead(minutesAhead * 60 + 1), 120);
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

    std::string m_bus, m_source, m_env;
};

TEST_F(TapeSetTest, EraseLabelBackUpAndRestoreEveryPointInTime)
{
    CProgramRun run = Run("-et " + Quote(kUnitName) + " Weekly", nullptr, 0);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Tape was erased and label \"Weekly\" was written OK")) << run.output;

    std::string setFile = ScratchPath("tape set.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" +
                                           kUnitName + "\n");
    std::string set = Quote(setFile);
    std::vector<std::string> snapshots;
    run = Run("-bf " + set, nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    snapshots.push_back(Snapshot(0));

    for (int i = 1; i <= 2; i++) {
        testenv::WriteFile(m_source + "/docs/notes.txt", "changed " + std::to_string(i) + "\n");
        // Rewrites within one second keep the whole-second time that change
        // detection compares: give each version a time of its own.
        ASSERT_EQ(0, testenv::Run("touch -d @" + std::to_string(time(nullptr) + 60 * i) + " " +
                                  Quote(m_source + "/docs/notes.txt")));
        testenv::WriteFile(m_source + "/docs/new" + std::to_string(i) + ".txt", "new\n");
        run = Run("-bi " + set, nullptr, 3 * i);
        ASSERT_EQ(0, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("Incremental backup - ")) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
        snapshots.push_back(Snapshot(i));
    }

    for (size_t point = 0; point < snapshots.size(); point++) {
        SCOPED_TRACE("point " + std::to_string(point + 1));
        std::string target = ScratchPath("restored" + std::to_string(point));
        std::string answers = "N\n" + std::to_string(point + 1) + "\n" + target + "\n" + m_source + "\n\n";
        run = Run("-r " + set, answers.c_str(), 10);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_EQ("", Diff(snapshots[point], target + m_source)) << run.output;
    }
}

// An autoloader of two small cartridges: the incremental run's archive does
// not fit on the first one, the run asks whether to try again and goes on
// onto the second cartridge.
TEST_F(TapeSetTest, FullTapeAsksForTheNextMediumAndGoesOn)
{
    // 512 positions of which the last 32 are the early-warning zone.
    testenv::WriteFile(m_bus + "/units", "0 1 0 tape 262144 cartridges=2\n");
    testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(150000, 4));
    std::string setFile = ScratchPath("tape set.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" +
                                           kUnitName + "\n");
    std::string set = Quote(setFile);
    CProgramRun run = Run("-bf " + set, nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    EXPECT_FALSE(testenv::Exists(m_bus + "/0.1.0.slot"));

    testenv::WriteFile(m_source + "/more.bin", testenv::RandomBytes(150000, 5));
    run = Run("-bi " + set, "Y\nY\nY\n", 3);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Cannot send a backup archive")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Incremental backup - ")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    EXPECT_EQ("1\n", testenv::ReadFile(m_bus + "/0.1.0.slot"));
    // The archive is whole on the second cartridge.
    EXPECT_GT(testenv::ReadFile(m_bus + "/0.1.0.tape1-data").size(), 150000u);
}

}  // namespace

// "-tapeserver" in one process serves the emulated drive to a set backed up
// and restored by another process through the tape host settings; a wrong
// password is refused and the tape stays readable afterwards.
TEST_F(TapeSetTest, NetworkTapeServerServesAnotherProcess)
{
    CProgramRun run = Run("-et " + Quote(kUnitName) + " Remote", nullptr, 0);
    ASSERT_EQ(1, run.code) << run.output;
    int port = testenv::FreePort();
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(DataDir())));
    std::string units = DataDir() + "/shared_tape_units.dat";
    testenv::WriteFile(units, "ShareTapePort=" + std::to_string(port) + "\r\n" + kUnitName + "=s3cret\r\n");
    ASSERT_EQ(0, testenv::Run("chmod 600 " + Quote(units)));
    testenv::ServerProcess server;
    ASSERT_TRUE(server.Start({"env", "BACKUP_SCSI_EMULATION=" + m_bus, consoletest::ProgramPath(), "-tapeserver"},
                             port))
        << server.Log();

    auto writeSet = [&](const std::string& name, const std::string& password) {
        std::string setFile = ScratchPath(name);
        consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" +
                                               kUnitName + "\nTAPE_DEVICE_REMOTE_HOST=127.0.0.1\n" +
                                               "TAPE_DEVICE_REMOTE_PORT=" + std::to_string(port) +
                                               "\nTAPE_DEVICE_REMOTE_PASSWORD=" + password + "\n");
        return Quote(setFile);
    };
    std::string set = writeSet("remote.bs", "s3cret");
    run = Run("-bf " + set, nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output << server.Log();
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    std::string snapshot = Snapshot(0);

    run = Run("-bf " + writeSet("wrong.bs", "guess"), nullptr, 2);
    EXPECT_NE(std::string::npos, run.output.find("Operation not permitted")) << run.output;

    std::string target = ScratchPath("restored");
    std::string answers = "N\n" + target + "\n" + m_source + "\n\n";
    run = Run("-r " + set, answers.c_str(), 10);
    EXPECT_EQ(0, run.code) << run.output << server.Log();
    EXPECT_EQ("", Diff(snapshot, target + m_source)) << run.output;
    EXPECT_TRUE(server.IsRunning()) << server.Log();
}
