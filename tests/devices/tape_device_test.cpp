// The tape device against the emulated drive: blocks and filemarks, spacing
// both ways, end of data, early warning and end of tape, erase, residues,
// transfer splitting, medium parameters, a tape that outlives its process,
// and a clean failure for every injected fault.
#include "ScsiEmulation.h"

#include "devices/scsi/ScsiSense.h"
#include "devices/tape/ASPITapeDevice.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr int kBlock = CASPITapeDevice::kBlockSize;

// Blocks whose bytes tell which block they are: block n holds n + 1.
std::vector<unsigned char> Blocks(unsigned count, unsigned first)
{
    std::vector<unsigned char> data((size_t)count * kBlock);
    for (unsigned i = 0; i < count; i++)
        memset(data.data() + (size_t)i * kBlock, (int)((first + i + 1) & 0xFF), kBlock);
    return data;
}

class TapeDeviceTest : public ScsiEmulationTest {
protected:
    // A tape device with the unit at 0.0.0 current.
    void Open(CASPITapeDevice& tape)
    {
        ASSERT_EQ(tape.ScanUnits(), 8);
        ASSERT_NE(tape.SelectUnitByAddress(0, 0, 0), nullptr);
    }
    int64_t ReadBlocks(CASPITapeDevice& tape, unsigned blocks, int* filemark, int* endOfData,
                       std::vector<unsigned char>* out = nullptr)
    {
        std::vector<unsigned char> buffer((size_t)blocks * kBlock);
        int64_t n = tape.Read(buffer.data(), blocks, filemark, endOfData);
        if (out && n > 0)
            out->assign(buffer.begin(), buffer.begin() + n);
        return n;
    }
};

TEST_F(TapeDeviceTest, BlocksAndFilemarksReadBackWithResidues)
{
    WriteUnits("0 0 0 tape\n");
    CASPITapeDevice tape;
    Open(tape);
    ASSERT_EQ(tape.WaitUntilReady(600000), 1);
    std::vector<unsigned char> first = Blocks(40, 0), second = Blocks(10, 40);
    ASSERT_EQ(tape.Write(first.data(), 40), 1);
    ASSERT_EQ(tape.WriteFilemarks(1), 1);
    ASSERT_EQ(tape.Write(second.data(), 10), 1);
    ASSERT_EQ(tape.Rewind(), 1);

    int filemark = 0, endOfData = 0;
    std::vector<unsigned char> got;
    EXPECT_EQ(ReadBlocks(tape, 100, &filemark, &endOfData, &got), 40 * kBlock);
    EXPECT_EQ(filemark, 1);
    EXPECT_EQ(endOfData, 0);
    EXPECT_EQ(got, first);
    EXPECT_EQ(ReadBlocks(tape, 100, &filemark, &endOfData, &got), 10 * kBlock);
    EXPECT_EQ(filemark, 0);
    EXPECT_EQ(endOfData, 1);
    EXPECT_EQ(got, second);
    EXPECT_EQ(ReadBlocks(tape, 5, &filemark, &endOfData), 0);
    EXPECT_EQ(endOfData, 1);

    // Back over the filemark, then forward over it again.
    EXPECT_EQ(tape.SpaceFilemarks(-1), 1);
    EXPECT_EQ(tape.Space(0, -2), 1);
    EXPECT_EQ(ReadBlocks(tape, 2, &filemark, &endOfData, &got), 2 * kBlock);
    EXPECT_EQ(got, Blocks(2, 38));
    EXPECT_EQ(tape.SpaceFilemarks(1), 1);
    EXPECT_EQ(ReadBlocks(tape, 1, &filemark, &endOfData, &got), kBlock);
    EXPECT_EQ(got, Blocks(1, 40));
    // Spacing blocks stops at a filemark; spacing filemarks past the last one
    // fails at the end of data.
    EXPECT_EQ(tape.Rewind(), 1);
    EXPECT_EQ(tape.Space(0, 45), 0);
    EXPECT_EQ(ReadBlocks(tape, 1, &filemark, &endOfData, &got), kBlock);
    EXPECT_EQ(got, Blocks(1, 40));
    EXPECT_EQ(tape.SpaceFilemarks(1), 0);
    EXPECT_EQ(tape.SpaceToEndOfData(), 1);
    EXPECT_EQ(tape.Rewind(), 1);
    EXPECT_EQ(tape.SpaceFilemarks(-1), 0);  // at the beginning
}

TEST_F(TapeDeviceTest, WritingEndsTheDataAndEraseClearsIt)
{
    WriteUnits("0 0 0 tape\n");
    CASPITapeDevice tape;
    Open(tape);
    std::vector<unsigned char> data = Blocks(20, 0);
    ASSERT_EQ(tape.Write(data.data(), 20), 1);
    ASSERT_EQ(tape.WriteFilemarks(2), 1);
    // Overwrite from block 5: the rest of the old data is gone.
    ASSERT_EQ(tape.Rewind(), 1);
    ASSERT_EQ(tape.Space(0, 5), 1);
    std::vector<unsigned char> patch = Blocks(3, 100);
    ASSERT_EQ(tape.Write(patch.data(), 3), 1);
    ASSERT_EQ(tape.Rewind(), 1);
    int filemark = 0, endOfData = 0;
    std::vector<unsigned char> got;
    EXPECT_EQ(ReadBlocks(tape, 50, &filemark, &endOfData, &got), 8 * kBlock);
    EXPECT_EQ(endOfData, 1);
    std::vector<unsigned char> expected = Blocks(5, 0);
    expected.insert(expected.end(), patch.begin(), patch.end());
    EXPECT_EQ(got, expected);

    ASSERT_EQ(tape.Rewind(), 1);
    ASSERT_EQ(tape.Erase(1), 1);
    EXPECT_EQ(ReadBlocks(tape, 4, &filemark, &endOfData), 0);
    EXPECT_EQ(endOfData, 1);
    EXPECT_EQ(tape.Rewind(), 1);
    EXPECT_EQ(tape.SpaceToEndOfData(), 1);
}

TEST_F(TapeDeviceTest, EarlyWarningThenEndOfTape)
{
    // 128 positions; early warning from position 120.
    WriteUnits("0 0 0 tape 65536\n");
    CASPITapeDevice tape;
    Open(tape);
    std::vector<unsigned char> data = Blocks(100, 0);
    ASSERT_EQ(tape.Write(data.data(), 100), 1);
    data = Blocks(30, 100);
    // Inside the warning zone the blocks are written, the write reports it.
    EXPECT_EQ(tape.Write(data.data(), 21), 0);
    CScsiSense sense;
    DecodeSense(tape.GetRequest().sense, 16, &sense);
    EXPECT_EQ(sense.key, kSenseNoSense);
    EXPECT_EQ(sense.flags, kSenseEndOfMedium);
    EXPECT_EQ(sense.info, 0u);
    EXPECT_EQ(tape.WriteFilemarks(1), 1);
    // At the physical end: 6 of 10 fit, 4 are left over.
    EXPECT_EQ(tape.Write(data.data(), 10), 0);
    DecodeSense(tape.GetRequest().sense, 16, &sense);
    EXPECT_EQ(sense.key, kSenseVolumeOverflow);
    EXPECT_TRUE(sense.infoValid);
    EXPECT_EQ(sense.info, 4u);
    EXPECT_EQ(tape.WriteFilemarks(1), 0);

    ASSERT_EQ(tape.Rewind(), 1);
    int filemark = 0, endOfData = 0;
    EXPECT_EQ(ReadBlocks(tape, 200, &filemark, &endOfData), 121 * kBlock);
    EXPECT_EQ(filemark, 1);
    EXPECT_EQ(ReadBlocks(tape, 200, &filemark, &endOfData), 6 * kBlock);
    EXPECT_EQ(endOfData, 1);
}

TEST_F(TapeDeviceTest, LargeTransfersAreSplitOnceRefused)
{
    WriteUnits("0 0 0 tape maxtransfer=65536\n");
    CASPITapeDevice tape;
    Open(tape);
    std::vector<unsigned char> data = Blocks(300, 0);
    EXPECT_EQ(tape.GetSplitTransfers(), 0);
    ASSERT_EQ(tape.Write(data.data(), 300), 1);
    EXPECT_EQ(tape.GetSplitTransfers(), 1);
    ASSERT_EQ(tape.Write(data.data(), 200), 1);
    ASSERT_EQ(tape.WriteFilemarks(1), 1);
    ASSERT_EQ(tape.Rewind(), 1);
    int filemark = 0, endOfData = 0;
    std::vector<unsigned char> got;
    EXPECT_EQ(ReadBlocks(tape, 300, &filemark, &endOfData, &got), 300 * kBlock);
    EXPECT_EQ(got, data);
    // A split read stops at the filemark inside its third piece.
    EXPECT_EQ(ReadBlocks(tape, 400, &filemark, &endOfData), 200 * kBlock);
    EXPECT_EQ(filemark, 1);
}

TEST_F(TapeDeviceTest, TapeOutlivesItsDeviceObject)
{
    WriteUnits("0 0 0 tape\n");
    std::vector<unsigned char> data = Blocks(7, 0);
    {
        CASPITapeDevice tape;
        Open(tape);
        ASSERT_EQ(tape.Write(data.data(), 7), 1);
        ASSERT_EQ(tape.WriteFilemarks(1), 1);
    }
    CASPITapeDevice tape;
    Open(tape);
    int filemark = 0, endOfData = 0;
    EXPECT_EQ(ReadBlocks(tape, 4, &filemark, &endOfData), 0);  // left behind the filemark
    EXPECT_EQ(endOfData, 1);
    ASSERT_EQ(tape.Rewind(), 1);
    std::vector<unsigned char> got;
    EXPECT_EQ(ReadBlocks(tape, 10, &filemark, &endOfData, &got), 7 * kBlock);
    EXPECT_EQ(got, data);
}

TEST_F(TapeDeviceTest, MediaParametersAndLoading)
{
    WriteUnits("0 0 0 tape\n");
    CASPITapeDevice tape;
    Open(tape);
    TapeMediaParameters parameters;
    ASSERT_EQ(tape.GetMediaParameters(&parameters), 1);
    EXPECT_EQ(parameters.blockLength, 512u);
    EXPECT_EQ(parameters.blockDescriptorLength, 8);
    EXPECT_EQ(parameters.writeProtected, 0);
    EXPECT_EQ(tape.SetMediaParameters(&parameters), 1);
    parameters.blockLength = 1024;
    EXPECT_EQ(tape.SetMediaParameters(&parameters), 0);
    int minLength = 0, maxLength = 0;
    EXPECT_EQ(tape.ReadBlockLimits(&minLength, &maxLength), 1);
    EXPECT_EQ(minLength, 512);
    EXPECT_EQ(maxLength, 65536);

    EXPECT_EQ(tape.Unload(0), 1);
    EXPECT_EQ(tape.TestUnitReady(), 0);
    EXPECT_EQ(tape.Load(), 1);
    EXPECT_EQ(tape.TestUnitReady(), 1);
    EXPECT_EQ(tape.Retension(), 1);
    EXPECT_EQ(tape.TestUnitReady(), 1);

    errno = 0;
    EXPECT_EQ(tape.Format(7, 0), 0);
    EXPECT_EQ(errno, 14);
    EXPECT_EQ(tape.Format(0, 0), 1);
    ArmFaults("0.0.0", "writeprotect\n");
    EXPECT_EQ(tape.Format(0, 0), 0);
    EXPECT_EQ(errno, 17);
    ASSERT_EQ(tape.GetMediaParameters(&parameters), 1);
    EXPECT_EQ(parameters.writeProtected, 1);
}

// Every injected fault ends the operation with a clean failure and the
// tape keeps what it had.
TEST_F(TapeDeviceTest, InjectedFaultsFailCleanly)
{
    struct Case {
        const char* faults;
        int errorCode;
    } cases[] = {
        {"nomedium", 17},      {"writeprotect", 14},  {"mediumerror=3", 14}, {"transport=1", 14},
        {"unitattention", 14}, {"notready=1000", 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        testenv::Run("rm -f " + testenv::Quote(Folder()) + "/0.0.0.*");
        WriteUnits("0 0 0 tape\n");
        CASPITapeDevice tape;
        Open(tape);
        std::vector<unsigned char> data = Blocks(8, 0);
        ASSERT_EQ(tape.Write(data.data(), 8), 1);
        ASSERT_EQ(tape.Rewind(), 1);

        ArmFaults("0.0.0", std::string(c.faults) + "\n");
        int filemark = 0, endOfData = 0;
        if (std::string(c.faults) == "writeprotect") {
            EXPECT_EQ(tape.Write(data.data(), 2), 0);
        } else {
            EXPECT_EQ(ReadBlocks(tape, 8, &filemark, &endOfData), -1);
            EXPECT_EQ(filemark + endOfData, 0);
        }
        EXPECT_EQ(tape.GetErrorCode(), c.errorCode);
        KStringArray lines;
        LogFailedSRB(&tape.GetRequest(), &lines);
        EXPECT_GE(lines.GetSize(), 3);

        ArmFaults("0.0.0", "");
        ASSERT_EQ(tape.Rewind(), 1);
        std::vector<unsigned char> got;
        EXPECT_EQ(ReadBlocks(tape, 20, &filemark, &endOfData, &got), 8 * kBlock);
        EXPECT_EQ(got, data);
    }
}

// The unit lines as users write them: options after the capacity (or
// without one) take effect, and a word the bus does not know refuses the
// line, naming it, instead of being taken for a value.
TEST_F(TapeDeviceTest, UnitsLinesTakeOptionsAfterTheCapacityAndRefuseUnknownWords)
{
    struct Case {
        const char* line;
        bool present;         // the unit is on the bus
        bool writeProtected;  // a write is refused with DATA PROTECT
        bool noMedium;        // the drive reports no medium
        const char* error;    // part of the refusal, "" when accepted
    } cases[] = {
        {"0 0 0 tape 1073741824", true, false, false, ""},
        {"0 0 0 tape 1073741824 writeprotect", true, true, false, ""},
        {"0 0 0 tape writeprotect", true, true, false, ""},
        {"0 0 0 tape 1048576 nomedium", true, false, true, ""},
        {"0 0 0 tape 1048576 alias=sga writeprotect cartridges=2", true, true, false, ""},
        {"0 0 0 tape 1048576 writeprotekt", false, false, false, "unknown word \"writeprotekt\""},
        {"0 0 0 tape 1G", false, false, false, "unknown word \"1G\""},
        {"0 0 0 tape 1048576 2097152", false, false, false, "unknown word \"2097152\""},
        {"0 0 0 tape cartridges=2 1048576", false, false, false, "unknown word \"1048576\""},
        {"0 0 0 tapes 1048576", false, false, false, "unknown unit type \"tapes\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testenv::Run("rm -f " + testenv::Quote(Folder()) + "/0.0.0.*");
        WriteUnits(std::string("# comment\n") + c.line + "\n");
        CEmulatedScsiBus bus(Folder().c_str());
        const std::vector<std::string>& errors = bus.GetUnitErrors();
        if (*c.error) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("units, line 2 \"" + std::string(c.line) + "\""), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty()) << errors[0];
        }
        CASPITapeDevice tape;
        ASSERT_EQ(tape.ScanUnits(), 8);
        CASPIManager::CUnit* unit = tape.SelectUnitByAddress(0, 0, 0);
        EXPECT_EQ(unit != nullptr, c.present);
        if (!unit)
            continue;
        EXPECT_EQ(tape.TestUnitReady(), c.noMedium ? 0 : 1);
        if (c.noMedium)
            continue;
        std::vector<unsigned char> data = Blocks(2, 0);
        EXPECT_EQ(tape.Write(data.data(), 2), c.writeProtected ? 0 : 1);
        CScsiSense sense;
        tape.GetLastCommandSense(&sense);
        EXPECT_EQ(sense.key, c.writeProtected ? kSenseDataProtect : kSenseNoSense);
        TapeMediaParameters parameters;
        ASSERT_EQ(tape.GetMediaParameters(&parameters), 1);
        EXPECT_EQ(parameters.writeProtected, c.writeProtected ? 1 : 0);
    }
}

TEST_F(TapeDeviceTest, RecorderLineTakesNoMediumAfterItsMedium)
{
    WriteUnits("0 0 0 recorder cd-rw nomedium\n");
    CEmulatedScsiBus bus(Folder().c_str());
    EXPECT_TRUE(bus.GetUnitErrors().empty());
    CASPIManager manager;
    ASSERT_EQ(manager.ScanUnits(), 8);
    ASSERT_NE(manager.SelectUnitByAddress(0, 0, 0), nullptr);
    EXPECT_EQ(manager.TestUnitReady(), 0);
    CScsiSense sense;
    DecodeSense(manager.GetRequest().sense, 16, &sense);
    EXPECT_EQ(sense.key, kSenseNotReady);
    EXPECT_EQ(sense.asc, 0x3A);  // medium not present
}

// An autoloader of three cartridges: a write that reaches the end of a
// cartridge makes the next load take the next one, while a load after a
// cartridge was put back (the slot file set by hand) keeps that cartridge,
// full or not, and reads what it holds.
TEST_F(TapeDeviceTest, AutoloaderChangesAfterAFullWriteAndGivesBackTheCartridgePutIn)
{
    // 128 positions each, early warning from position 120.
    WriteUnits("0 0 0 tape 65536 cartridges=3\n");
    std::string slot = Folder() + "/0.0.0.slot";
    CASPITapeDevice tape;
    Open(tape);
    auto fill = [&](unsigned first) {
        std::vector<unsigned char> data = Blocks(125, first);
        EXPECT_EQ(tape.Write(data.data(), 125), 0);  // into the early warning zone
        CScsiSense sense;
        tape.GetLastCommandSense(&sense);
        EXPECT_EQ(sense.flags, kSenseEndOfMedium);
    };
    auto firstBlock = [&]() {
        std::vector<unsigned char> got;
        int filemark = 0, endOfData = 0;
        EXPECT_EQ(tape.Rewind(), 1);
        ReadBlocks(tape, 1, &filemark, &endOfData, &got);
        return got.empty() ? -1 : (int)got[0];
    };

    fill(0);
    ASSERT_EQ(tape.Load(), 1);
    EXPECT_EQ(testenv::ReadFile(slot), "1\n");
    fill(200);
    ASSERT_EQ(tape.Load(), 1);
    EXPECT_EQ(testenv::ReadFile(slot), "2\n");
    EXPECT_EQ(firstBlock(), -1);  // a blank third cartridge

    // The operator puts the first cartridge back: full, it is kept and read
    // at every load, and so is the second one after it.
    for (int cartridge : {0, 1}) {
        SCOPED_TRACE("cartridge " + std::to_string(cartridge));
        testenv::WriteFile(slot, std::to_string(cartridge) + "\n");
        for (int load = 0; load < 3; load++) {
            ASSERT_EQ(tape.Load(), 1);
            EXPECT_EQ(firstBlock(), cartridge == 0 ? 1 : (201 & 0xFF));
        }
        EXPECT_EQ(testenv::ReadFile(slot), std::to_string(cartridge) + "\n");
    }
    // The last cartridge filled: no further one to take, it stays.
    testenv::WriteFile(slot, "2\n");
    ASSERT_EQ(tape.Load(), 1);
    fill(400);
    ASSERT_EQ(tape.Load(), 1);
    EXPECT_EQ(testenv::ReadFile(slot), "2\n");
    EXPECT_EQ(firstBlock(), (401 & 0xFF));
}

}  // namespace
