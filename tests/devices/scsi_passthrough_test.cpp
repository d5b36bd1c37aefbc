// The pass-through and the unit manager on the emulated bus: the scan and
// its device table, request types and addresses, retries, transfer limits,
// the mapping of every sense format and transport error, and the texts of
// failed-request logs checked against sg_decode_sense (sg3-utils).
#include "ScsiEmulation.h"

#include "devices/scsi/ASPIManager.h"
#include "devices/scsi/ScsiSense.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

using Unit = CASPIManager::CUnit;

// GetNext takes no argument, so the position of the walk is kept in the manager's own unit list. A
// second walk of the same list inside this loop would move that position. The strings come out in
// table order, e.g. "2,3,4" for adapter 2, target 3, lun 4.
std::vector<std::string> UnitAddresses(CASPIManager& manager)
{
    std::vector<std::string> out;
    for (Unit* unit = manager.GetUnits().GetFirst(); unit; unit = manager.GetUnits().GetNext())
        out.push_back(std::to_string(unit->adapter) + "," + std::to_string(unit->target) + "," +
                      std::to_string(unit->lun));
    return out;
}

// An execute request for the address with a 6-byte CDB.
SRB Execute(int adapter, int target, int lun, uint8_t opcode)
{
    // Fields not set below keep what SRB's own initialisation gives them. A request that moves
    // data must still get flags, data and dataLength from its caller.
    SRB request;
    request.command = SC_EXEC_SCSI_CMD;
    request.adapter = (uint8_t)adapter;
    request.target = (uint8_t)target;
    request.lun = (uint8_t)lun;
    // Fourteen bytes end just after offsets 12 and 13, where fixed-format sense holds the ASC and
    // ASCQ.
    request.senseLength = 14;
    request.cdbLength = 6;
    request.cdb[0] = opcode;
    return request;
}

// The cast is unchecked, so this works only for an api whose SCSI system is the emulated bus.
int OpenHandles(CASPIAPI& api)
{
    return static_cast<CEmulatedScsiBus*>(api.GetScsiSystem())->GetOpenHandleCount();
}

// The lambda takes unsigned char because toupper is undefined for negative values, which a plain
// char can hold.
std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)toupper(c); });
    return text;
}

// Unit lines, armed faults and the tape's state live outside the manager. Each test writes its
// units before it creates a manager, and can arm new faults between two requests of the same one.
class PassThroughTest : public ScsiEmulationTest {
protected:
    // The position the emulated tape at 0.0.0 was left at (0 before its
    // first command).
    int64_t TapePosition()
    {
        std::string state = testenv::ReadFile(Folder() + "/0.0.0.tape");
        // The search text is 9 characters long, so the number starts at offset 9 behind the match.
        // stoll stops at the first character that is no digit, so whatever follows in the file
        // does not matter.
        size_t at = state.find("position ");
        return at == std::string::npos ? 0 : std::stoll(state.substr(at + 9));
    }
};

TEST_F(PassThroughTest, EmptyBusScansToAnEmptyTable)
{
    CASPIManager manager;
    // In ASPI the high byte is the status (01, completed) and the low byte the number of adapters.
    // The 8 agrees with what ScanUnits returns below, units or not.
    EXPECT_EQ(manager.GetSupportInfo(), 0x0108);
    SRB request = Execute(0, 0, 0, 0x00);
    EXPECT_EQ(manager.SendSRB(&request), SS_NO_DEVICE);
    EXPECT_EQ(manager.ScanUnits(), 8);
    EXPECT_EQ(manager.GetUnits().GetCount(), 0);
    EXPECT_EQ(manager.SelectUnitByName("EMULATED"), nullptr);
    // With no unit selected both calls answer 0. For WaitUntilReady this differs from running out
    // of time, which returns 1.
    EXPECT_EQ(manager.TestUnitReady(), 0);
    EXPECT_EQ(manager.WaitUntilReady(1000), 0);
}

TEST_F(PassThroughTest, ScanPlacesAliasesAndSkipsAddressesOutOfRange)
{
    // Seven lines give four entries. Adapter 8, target 7 and lun 7 are out of range and the last
    // line describes no unit, which leaves three units plus the second entry for the alias.
    WriteUnits("0 0 0 tape alias=sga\n"
               "0 1 0 tape\n"
               "8 0 0 tape\n"
               "0 7 0 tape\n"
               "0 0 7 tape\n"
               "2 3 4 tape noscsiid\n"
               "junk line\n");
    CASPIManager manager;
    ASSERT_EQ(manager.ScanUnits(), 8);
    // The alias is the same unit under a second node: entered again at the
    // first free entry from adapter 7 down.
    EXPECT_EQ(UnitAddresses(manager), (std::vector<std::string>{"0,0,0", "0,1,0", "2,3,4", "7,0,0"}));
    Unit* first = manager.GetUnits().GetFirst();
    EXPECT_EQ(first->name.GetLength(), 28);
    EXPECT_EQ(first->deviceType, kScsiTypeTape);
    EXPECT_STREQ(first->busName.GetText(), "Bus 0");
    Unit* alias = manager.SelectUnitByAddress(7, 0, 0);
    ASSERT_NE(alias, nullptr);
    EXPECT_STREQ(alias->name.GetText(), first->name.GetText());
    // Names are unique per unit, so the first in scan order wins.
    EXPECT_EQ(manager.SelectUnitByName(first->name.GetText()), first);
    EXPECT_EQ(manager.GetCurrentUnit(), first);
    // A name that is not found also drops the current selection, so a unit must be selected again
    // before the next command.
    EXPECT_EQ(manager.SelectUnitByName("EMULATED"), nullptr);
    EXPECT_EQ(manager.GetCurrentUnit(), nullptr);
}

TEST_F(PassThroughTest, RequestTypesAndAddresses)
{
    WriteUnits("0 0 0 tape\n");
    CASPIManager manager;
    // No scan is run before the requests: each SRB carries its own address, so SendSRB needs
    // neither the table nor a selected unit.
    manager.GetSupportInfo();
    // Adapter 8 is refused differently by type: SS_INVALID_HA for the adapter inquiry,
    // SS_NO_DEVICE for a command. Adapter 3 holds no unit and still answers its inquiry.
    struct Case {
        uint8_t command;
        int adapter, target, lun;
        int status;
    } cases[] = {
        {SC_GETSET_TIMEOUTS, 0, 0, 0, SS_INVALID_CMD},
        {3, 0, 0, 0, SS_INVALID_CMD},
        {SC_HA_INQUIRY, 8, 0, 0, SS_INVALID_HA},
        {SC_HA_INQUIRY, 3, 0, 0, SS_COMP},
        {SC_EXEC_SCSI_CMD, 0, 0, 0, SS_COMP},
        {SC_EXEC_SCSI_CMD, 0, 7, 0, SS_NO_DEVICE},
        {SC_EXEC_SCSI_CMD, 0, 0, 7, SS_NO_DEVICE},
        {SC_EXEC_SCSI_CMD, 8, 0, 0, SS_NO_DEVICE},
        {SC_EXEC_SCSI_CMD, 0, 1, 0, SS_NO_DEVICE},
        {SC_GET_DEV_TYPE, 0, 0, 0, SS_COMP},
    };
    for (const Case& c : cases) {
        // Execute serves as a template here; the next line replaces its command type, while the
        // address is used by every type.
        SRB request = Execute(c.adapter, c.target, c.lun, 0x00);
        request.command = c.command;
        EXPECT_EQ(manager.SendSRB(&request), c.status) << "type " << (int)c.command << " at " << c.adapter << ","
                                                       << c.target << "," << c.lun;
        if (c.command == SC_HA_INQUIRY && c.status == SS_COMP)
            EXPECT_STREQ(request.adapterId, "Bus 3");
        if (c.command == SC_GET_DEV_TYPE)
            EXPECT_EQ(request.deviceType, 1);
    }
    // The table above refuses the timeout request as an SRB. The manager's own timeout calls are
    // refused too, even with a unit selected.
    ASSERT_NE(manager.ScanUnits(), -1);
    manager.SelectUnitByAddress(0, 0, 0);
    EXPECT_EQ(manager.SetTimeout(60000), 0);
    EXPECT_EQ(manager.GetTimeout(), -1);
}

TEST_F(PassThroughTest, NotReadyIsRetriedFiftyTimesThenFails)
{
    WriteUnits("0 0 0 tape\n");
    CASPIManager manager;
    manager.ScanUnits();
    ASSERT_NE(manager.SelectUnitByAddress(0, 0, 0), nullptr);

    // Each send uses up one armed answer. Five are absorbed by retries inside a single
    // TestUnitReady, the sixth send succeeds, and nothing stays armed.
    ArmFaults("0.0.0", "notready=5\n");
    EXPECT_EQ(manager.TestUnitReady(), 1);
    EXPECT_EQ(Faults("0.0.0"), "");

    // 51 sends in all, then the request fails: 9 of 60 armed answers stay.
    ArmFaults("0.0.0", "notready=60\n");
    int64_t before = GetMonotonicMs();
    EXPECT_EQ(manager.TestUnitReady(), 0);
    EXPECT_EQ(manager.GetRequest().status, SS_ERR);
    EXPECT_EQ(Faults("0.0.0"), "notready=9\n");
    EXPECT_GE(GetMonotonicMs() - before, 50 * 20);  // the retries paused on the clock
}

TEST_F(PassThroughTest, TransfersAboveTheDriverLimitAskForSplitting)
{
    WriteUnits("0 0 0 tape maxtransfer=8192\n");
    CASPIManager manager;
    manager.GetSupportInfo();
    std::vector<unsigned char> buffer(40 * 1024);
    // The two refusals differ: 40 KB gives SS_BUFFER_TOO_BIG, while 16 KB, twice the driver's
    // limit, gives a plain SS_ERR. A transfer of exactly 8192 bytes still passes.
    struct Case {
        uint32_t length;
        int status;
    } cases[] = {{40 * 1024, SS_BUFFER_TOO_BIG}, {16 * 1024, SS_ERR}, {8192, SS_COMP}};
    for (const Case& c : cases) {
        SRB request = Execute(0, 0, 0, 0x0A);  // WRITE(6), fixed blocks
        request.flags = SRB_DIR_OUT;
        // Bit 0 of byte 1 selects fixed blocks, so byte 4 counts blocks of 512 bytes: 80, 16 and 8
        // for the three lengths. All fit in one byte, so the higher count bytes 2 and 3 are not
        // needed.
        request.cdb[1] = 1;
        request.cdb[4] = (uint8_t)(c.length / 512);
        request.data = buffer.data();
        request.dataLength = c.length;
        EXPECT_EQ(manager.SendSRB(&request), c.status) << c.length;
    }
}

// Every CHECK CONDITION is a failure whatever its sense format; a
// recovered error is a success that is not run twice; a unit attention
// on a command that may have moved the tape is not run again.
TEST_F(PassThroughTest, SenseFormatsAndTransportErrorsMapToTheStatus)
{
    // The position tells how often a write ran: 1 after a recovered error means once, where a
    // repeat would give 2, and 0 after a unit attention means not at all. The 1000 armed not-ready
    // answers outlast the 50 retries, so that row must end in failure.
    struct Case {
        const char* unitOptions;
        const char* faults;
        uint8_t opcode;
        int status;
        int64_t positionAfter;  // -1: not checked
    } cases[] = {
        {"", "", 0xFF, SS_ERR, -1},
        {"senseformat=71", "", 0xFF, SS_ERR, -1},
        {"senseformat=72", "", 0xFF, SS_ERR, -1},
        {"senseformat=73", "", 0xFF, SS_ERR, -1},
        {"senseinvalid", "", 0xFF, SS_ERR, -1},
        {"senseformat=72", "notready=1000", 0x00, SS_ERR, -1},
        {"", "transport=1", 0x00, SS_ERR, -1},
        {"", "recovered=1", 0x0A, SS_COMP, 1},
        {"senseformat=72", "recovered=1", 0x0A, SS_COMP, 1},
        {"", "unitattention", 0x0A, SS_ERR, 0},
        {"", "unitattention", 0x00, SS_COMP, -1},
        {"senseformat=72", "unitattention", 0x0A, SS_ERR, 0},
    };
    unsigned char block[512] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unitOptions) + " / " + c.faults + " / opcode " + std::to_string(c.opcode));
        // The tape's state file outlives the manager. Without the removal, the second recovered
        // write would start at position 1 and end at 2. The wildcard stands outside the quotes so
        // that the shell expands it.
        testenv::Run("rm -f " + testenv::Quote(Folder()) + "/0.0.0.*");
        WriteUnits(std::string("0 0 0 tape ") + c.unitOptions + "\n");
        CASPIManager manager;
        manager.GetSupportInfo();
        // Faults are armed after the manager is set up, so the request under test is the first
        // command to meet them.
        ArmFaults("0.0.0", c.faults);
        SRB request = Execute(0, 0, 0, c.opcode);
        if (c.opcode == 0x0A) {
            request.flags = SRB_DIR_OUT;
            request.cdb[1] = 1;
            request.cdb[4] = 1;
            request.data = block;
            request.dataLength = sizeof block;
        }
        EXPECT_EQ(manager.SendSRB(&request), c.status);
        // SS_ERR alone does not tell a transport error from a CHECK CONDITION; the host status
        // does.
        if (std::string(c.faults) == "transport=1")
            EXPECT_EQ(request.hostStatus, 0x07);
        if (c.positionAfter >= 0)
            EXPECT_EQ(TapePosition(), c.positionAfter);
    }
}

TEST_F(PassThroughTest, RescanClosesTheCachedDescriptor)
{
    WriteUnits("0 0 0 tape\n0 1 0 tape\n");
    CASPIManager manager;
    manager.ScanUnits();
    // The scan's inquiries leave the last unit's node open, and only that.
    EXPECT_EQ(OpenHandles(manager), 1);
    // Going from one unit to the other must close the first node before or while opening the
    // second, so the count stays at 1.
    manager.SelectUnitByAddress(0, 0, 0);
    EXPECT_EQ(manager.TestUnitReady(), 1);
    manager.SelectUnitByAddress(0, 1, 0);
    EXPECT_EQ(manager.TestUnitReady(), 1);
    EXPECT_EQ(OpenHandles(manager), 1);
    // A scan that forgot the cached descriptor would raise the count with each round.
    for (int i = 0; i < 3; i++)
        manager.ScanUnits();
    EXPECT_EQ(OpenHandles(manager), 1);
    // GetSupportInfo drops the cached descriptor as well, which leaves no node open.
    manager.GetSupportInfo();
    EXPECT_EQ(OpenHandles(manager), 0);
}

TEST_F(PassThroughTest, WaitUntilReadyEndsOnNoMediumAndSaysWhenTimeRanOut)
{
    WriteUnits("0 0 0 tape\n");
    CASPIManager manager;
    manager.ScanUnits();
    manager.SelectUnitByAddress(0, 0, 0);

    ArmFaults("0.0.0", "nomedium\n");
    // The limit is ten minutes, so the test only ends quickly because a missing medium breaks off
    // the wait.
    EXPECT_EQ(manager.WaitUntilReady(600000), 0);
    EXPECT_EQ(manager.GetErrorCode(), 17);
    EXPECT_EQ(errno, 17);

    ArmFaults("0.0.0", "notready=100000\n");
    int64_t before = GetMonotonicMs();
    // Running out of time also returns 1. Only the message and error code 14 tell it from a unit
    // that became ready, so a caller must look at them too.
    EXPECT_EQ(manager.WaitUntilReady(1000), 1);
    EXPECT_GE(GetMonotonicMs() - before, 1000);
    ASSERT_EQ(manager.GetMessages().GetSize(), 1);
    EXPECT_NE(strstr(manager.GetMessages()[0].GetText(), "1000 ms"), nullptr);
    EXPECT_EQ(manager.GetErrorCode(), 14);

    ArmFaults("0.0.0", "");
    // The message of the timed-out wait is removed so that the count below belongs to the next
    // wait alone. A return of 1 with no message means the unit is ready.
    manager.GetMessages().RemoveAll();
    EXPECT_EQ(manager.WaitUntilReady(1000), 1);
    EXPECT_EQ(manager.GetMessages().GetSize(), 0);
}

TEST_F(PassThroughTest, FailedRequestLogNamesTheCondition)
{
    WriteUnits("0 0 0 tape\n");
    CASPIManager manager;
    manager.ScanUnits();
    manager.SelectUnitByAddress(0, 0, 0);
    ArmFaults("0.0.0", "nomedium\n");
    EXPECT_EQ(manager.TestUnitReady(), 0);
    KStringArray lines;
    LogFailedSRB(&manager.GetRequest(), &lines);
    ASSERT_EQ(lines.GetSize(), 4);
    // Status 04 is SS_ERR and target status 02 is CHECK CONDITION.
    EXPECT_STREQ(lines[0].GetText(), "Status - 04, HaStat - 00, TargStat - 02, CDBLen - 06");
    // Sixteen bytes are printed although the CDB has only 6.
    EXPECT_STREQ(lines[1].GetText(), "CDBBytes - 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // The text of the last line is found from this data: key 02 at offset 2, ASC 3a at offset 12
    // and ASCQ 00 at offset 13.
    EXPECT_STREQ(lines[2].GetText(), "SenseArea - 70 00 02 00 00 00 00 0a 00 00 00 00 3a 00 00 00");
    EXPECT_STREQ(lines[3].GetText(), "Sense error: MEDIUM NOT PRESENT");

    // A key byte with the filemark or end-of-medium bit names no condition.
    SRB request;
    request.sense[0] = 0x70;
    request.sense[2] = 0x80;
    request.sense[12] = 0x00;
    request.sense[13] = 0x01;
    lines.RemoveAll();
    LogFailedSRB(&request, &lines);
    // The three raw lines are still logged; only the "Sense error" line is left out.
    EXPECT_EQ(lines.GetSize(), 3);
}

// Each row of the sense table, as fixed-format sense data, is decoded by
// sg_decode_sense to the same condition text.
TEST_F(PassThroughTest, SenseTextsAgreeWithSgDecodeSense)
{
    ASSERT_EQ(testenv::Run("command -v sg_decode_sense >/dev/null"), 0) << "sg3-utils is needed";
    // Every fifth row (each process start costs time) and the conditions
    // the tape code meets.
    std::vector<int> rows;
    for (int i = 0; i < GetSenseTextCount(); i++) {
        unsigned char key, asc, ascq;
        GetSenseTextRow(i, &key, &asc, &ascq);
        if (i % 5 == 0 || asc == 0x00 || asc == 0x3A || asc == 0x11 || asc == 0x29 || asc == 0x04)
            rows.push_back(i);
    }
    // All commands go into one script, and grep passes one line for each. Output line n therefore
    // belongs to rows[n].
    std::string script;
    for (int i : rows) {
        unsigned char key, asc, ascq;
        GetSenseTextRow(i, &key, &asc, &ascq);
        char line[160];
        // The command passes 18 bytes of sense: 8 up to the additional length 0a, then the 10 it
        // announces, with ASC and ASCQ at offsets 12 and 13.
        snprintf(line, sizeof line,
                 "sg_decode_sense 70 00 %02x 00 00 00 00 0a 00 00 00 00 %02x %02x 00 00 00 00 | grep 'Additional sense'\n",
                 key, asc, ascq);
        script += line;
    }
    std::string out;
    testenv::Run(script, &out);
    std::vector<std::string> decoded;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        // Skipping the colon and the blank behind it leaves the bare condition, in capitals as in
        // the table: "Additional sense: Medium not present" becomes "MEDIUM NOT PRESENT".
        decoded.push_back(Upper(line.substr(line.find(':') + 2)));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    // This must stop the test on a mismatch: a missing line would shift every later comparison and
    // let decoded[n] run past the end.
    ASSERT_EQ(decoded.size(), rows.size());
    for (size_t n = 0; n < rows.size(); n++) {
        unsigned char key, asc, ascq;
        const char* text = GetSenseTextRow(rows[n], &key, &asc, &ascq);
        EXPECT_EQ(decoded[n], text) << "row " << rows[n];
        // Looking the codes up again must lead back to the same text, so a checked row fails if an
        // earlier match for its codes has another text.
        EXPECT_STREQ(FindSenseText(key, asc, ascq), text);
    }
}

TEST(SenseDecoder, BothFormatsAndShortData)
{
    unsigned char fixed[18];
    BuildFixedSense(fixed, kSenseNoSense, kSenseFilemark, 0x00, 0x01, true, 60);
    unsigned char descriptor[32];
    int length = BuildDescriptorSense(descriptor, kSenseNoSense, kSenseFilemark, 0x00, 0x01, true, 60);
    // The same values are built in both formats, so one set of expectations shows that callers
    // need not know which format the drive sent.
    for (auto [bytes, n] : {std::pair<unsigned char*, int>{fixed, 18}, {descriptor, length}}) {
        CScsiSense sense;
        ASSERT_TRUE(DecodeSense(bytes, n, &sense));
        EXPECT_EQ(sense.key, kSenseNoSense);
        EXPECT_EQ(sense.flags, kSenseFilemark);
        EXPECT_EQ(sense.ascq, 1);
        EXPECT_TRUE(sense.infoValid);
        EXPECT_EQ(sense.info, 60u);
    }
    // Descriptor lengths that point past the data are not followed.
    descriptor[7] = 200;
    // Byte 7 is the additional length and byte 9 the length of the first descriptor, which starts
    // at offset 8. They now claim ends at 208 and 260, far past the 32-byte array. The header
    // still decodes; only the information field is given up.
    descriptor[9] = 250;
    CScsiSense sense;
    ASSERT_TRUE(DecodeSense(descriptor, length, &sense));
    EXPECT_FALSE(sense.infoValid);
    // Fields past a short answer read as absent; unknown codes are not sense.
    ASSERT_TRUE(DecodeSense(fixed, 3, &sense));
    // Three bytes reach just to the key at offset 2. The valid bit in byte 0 is still set, but the
    // information at offsets 3 to 6 lies outside, so the bit alone must not count.
    EXPECT_FALSE(sense.infoValid);
    EXPECT_EQ(sense.asc, 0);
    unsigned char junk[4] = {0x7F, 0, 0, 0};
    EXPECT_FALSE(DecodeSense(junk, 4, &sense));
    // The bytes themselves are valid sense data; the length of 0 alone causes the refusal.
    EXPECT_FALSE(DecodeSense(fixed, 0, &sense));
}

}  // namespace
