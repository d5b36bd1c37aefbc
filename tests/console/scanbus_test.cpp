// "-scanbus" of the built backup-console on an emulated bus: the tape units
// in scan order, an alias listed again at its second table place, and the
// count as the exit code.
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class ScanBusTest : public testenv::SandboxTest {};

TEST_F(ScanBusTest, ListsTapeUnitsWithTheirAddressesAndNames)
{
    std::string bus = ScratchPath("bus");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(bus)));
    testenv::WriteFile(bus + "/units", "0 2 0 tape 1048576 alias=sgb\n1 0 0 tape\n");
    CProgramRun run = RunProgram("-scanbus", nullptr, "BACKUP_SCSI_EMULATION=" + Quote(bus), 60);
    EXPECT_EQ(3, run.code) << run.output;
    const std::string first = "Tape Device: 0,2,0 - EMULATEDTAPE 0.2.0      1.00";
    const std::string second = "Tape Device: 1,0,0 - EMULATEDTAPE 1.0.0      1.00";
    const std::string alias = "Tape Device: 7,0,0 - EMULATEDTAPE 0.2.0      1.00";
    size_t a = run.output.find(first), b = run.output.find(second), c = run.output.find(alias);
    ASSERT_NE(std::string::npos, a) << run.output;
    ASSERT_NE(std::string::npos, b) << run.output;
    ASSERT_NE(std::string::npos, c) << run.output;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(ScanBusTest, RecordersAreListedErasedAndRead)
{
    std::string bus = ScratchPath("bus");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(bus)));
    testenv::WriteFile(bus + "/units", "0 1 0 recorder cd-rw 33554432\n0 2 0 tape\n");
    std::string env = "BACKUP_SCSI_EMULATION=" + Quote(bus);
    CProgramRun scan = RunProgram("-scanbus", nullptr, env, 60);
    EXPECT_EQ(2, scan.code) << scan.output;
    size_t recorder = scan.output.find("CD Recorder: 0,1,0 - EMULATEDRECORDER 0.1.0  1.0 ");
    size_t tape = scan.output.find("Tape Device: 0,2,0 - EMULATEDTAPE 0.2.0      1.00");
    ASSERT_NE(std::string::npos, recorder) << scan.output;
    ASSERT_NE(std::string::npos, tape) << scan.output;
    EXPECT_LT(recorder, tape);

    // Something on the disc, then "-ed" with the only recorder chosen.
    testenv::WriteFile(bus + "/0.1.0.disc", "formatted 0\ntracks 1\n1 0 10 0\n");
    CProgramRun erase = RunProgram("-ed", "1\n", env, 60);
    EXPECT_EQ(1, erase.code) << erase.output;
    EXPECT_NE(std::string::npos, erase.output.find("The disk was erased!")) << erase.output;
    EXPECT_NE(std::string::npos, testenv::ReadFile(bus + "/0.1.0.disc").find("tracks 1\n1 0 0 0\n"));

    // A blank disc holds no archives, and the listing says it is blank.
    CProgramRun list = RunProgram("-fd", "1\n", env, 60);
    EXPECT_EQ(0, list.code) << list.output;
    EXPECT_NE(std::string::npos, list.output.find("Cannot access the disc in EMULATEDRECORDER 0.1.0  1.0: it is blank."))
        << list.output;
}

}  // namespace
