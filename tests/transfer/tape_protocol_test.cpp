// The network tape server's request-line parser: what each request is
// answered before anything is read, which payloads are allowed, and the
// limits that keep a hostile peer from sizing a buffer or desynchronising
// the stream.
#include <string>

#include "support/TestEnv.h"
#include "transfer/net/TapeProtocol.h"

namespace {

// One request line with the parser's expected answer. payload is the number of bytes that follow
// the line, which a refused request still reports as long as the connection stays open.
struct Case {
    const char* name;
    std::string line;
    bool loggedIn;
    TapeCommand command;
    int32_t status;
    bool close;
    uint32_t payload;
};

TEST(TapeProtocol, RequestLines)
{
    // The user name alone fills kTapeMaxLineLength, so the fields around it push the line over the
    // limit.
    const std::string longLine = "0|LOGIN|" + std::string(kTapeMaxLineLength, 'x') + "|pw";
    // A payload length that cannot be read or exceeds the cap closes the connection, as the start
    // of the next request can no longer be found. Other refusals keep it open and report the
    // length, so those bytes can be passed over. 1000 is no multiple of 512; 131584 is 257 * 512,
    // whole blocks that fail only for being too many; 4294967296 is 2^32, which would become 0 if
    // cut to 32 bits.
    const Case cases[] = {
        {"login", "0|LOGIN|unit|pw", false, TapeCommand::kLogin, kTapeResultOk, false, 0},
        {"second login goes to the tape", "0|LOGIN|unit|pw", true, TapeCommand::kLogin, kTapeResultOk, false, 0},
        {"password with a bar", "0|LOGIN|unit|p|w", false, TapeCommand::kUnknown, kTapeResultNotOpen, false, 0},
        {"load before login", "0|LOAD", false, TapeCommand::kLoad, kTapeResultNotOpen, false, 0},
        {"garbage before login", "0|\x01\x02garbage", false, TapeCommand::kUnknown, kTapeResultNotOpen, false, 0},
        {"load", "0|LOAD", true, TapeCommand::kLoad, kTapeResultOk, false, 0},
        {"commands are case-sensitive", "0|load", true, TapeCommand::kUnknown, kTapeResultUnknown, false, 0},
        {"format is not served", "0|FORMAT", true, TapeCommand::kFormat, kTapeResultUnknown, false, 0},
        {"erase is not served", "0|ERASE", true, TapeCommand::kErase, kTapeResultUnknown, false, 0},
        {"one field", "LIST-ish", true, TapeCommand::kUnknown, kTapeResultMalformed, false, 0},
        {"one field before login", "512", false, TapeCommand::kUnknown, kTapeResultMalformed, false, 0},
        {"length not a number", "x|LOAD", true, TapeCommand::kUnknown, kTapeResultMalformed, true, 0},
        {"signed length", "-1|WRITE", true, TapeCommand::kUnknown, kTapeResultMalformed, true, 0},
        {"4 GiB payload", "4294967296|WRITE", true, TapeCommand::kUnknown, kTapeResultMalformed, true, 0},
        {"payload above the cap", "131584|WRITE", true, TapeCommand::kUnknown, kTapeResultMalformed, true, 0},
        {"write of whole blocks", "102400|WRITE", true, TapeCommand::kWrite, kTapeResultOk, false, 102400},
        {"write of half a block", "1000|WRITE", true, TapeCommand::kWrite, kTapeResultMalformed, false, 1000},
        {"empty write", "0|WRITE", true, TapeCommand::kWrite, kTapeResultMalformed, false, 0},
        {"payload on a load", "20|LOAD", true, TapeCommand::kLoad, kTapeResultMalformed, false, 20},
        {"payload on a login", "10|LOGIN|unit|pw", false, TapeCommand::kLogin, kTapeResultMalformed, false, 10},
        {"write before login", "512|WRITE", false, TapeCommand::kWrite, kTapeResultNotOpen, false, 512},
        {"drive settings", "20|SET_DRIVE_INFO", true, TapeCommand::kSetDriveInfo, kTapeResultOk, false, 20},
        {"short drive settings", "19|SET_DRIVE_INFO", true, TapeCommand::kSetDriveInfo, kTapeResultMalformed,
         false, 19},
        {"read", "0|READ|102400", true, TapeCommand::kRead, kTapeResultOk, false, 0},
        {"read without count", "0|READ", true, TapeCommand::kRead, kTapeResultMalformed, false, 0},
        {"read of half a block", "0|READ|1000", true, TapeCommand::kRead, kTapeResultMalformed, false, 0},
        {"negative read", "0|READ|-512", true, TapeCommand::kRead, kTapeResultMalformed, false, 0},
        {"huge read", "0|READ|4294967296", true, TapeCommand::kRead, kTapeResultMalformed, false, 0},
        {"read above the cap", "0|READ|131584", true, TapeCommand::kRead, kTapeResultMalformed, false, 0},
        {"filemarks", "0|MOVE_FILEMARKS|-2", true, TapeCommand::kMoveFilemarks, kTapeResultOk, false, 0},
        {"filemarks without count", "0|MOVE_FILEMARKS", true, TapeCommand::kMoveFilemarks, kTapeResultUnknown,
         false, 0},
        {"too many fields", "0|LOAD|||||||||||||||||||", true, TapeCommand::kUnknown, kTapeResultMalformed, false, 0},
        {"too many fields with a payload", "20|SET_DRIVE_INFO|||||||||||||||||||", true, TapeCommand::kUnknown,
         kTapeResultMalformed, false, 20},
        {"line too long", longLine, false, TapeCommand::kUnknown, kTapeResultMalformed, true, 0},
        {"NUL in the line", std::string("0|LO\0AD", 7), true, TapeCommand::kUnknown, kTapeResultMalformed, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The line goes in without its CRLF and with an explicit length, so the NUL in the last
        // case reaches the parser instead of ending the text early.
        TapeRequest request = ParseTapeRequestLine(c.line.data(), c.line.size(), c.loggedIn);
        EXPECT_EQ(request.status, c.status);
        EXPECT_EQ(request.closeConnection, c.close);
        // The rows that close the connection all have a payload of 0, so for them only status and
        // closeConnection are compared; the command has no meaning there.
        if (!c.close || c.payload) {
            EXPECT_EQ(request.command, c.command);
        }
        if (!request.closeConnection) {
            EXPECT_EQ(request.payloadLength, c.payload);
        }
    }
    // The count is signed, as filemarks can be passed backwards, whereas READ refuses a negative
    // one. The lengths 19 and 11 are those of the literals without their NUL.
    TapeRequest filemarks = ParseTapeRequestLine("0|MOVE_FILEMARKS|-2", 19, true);
    EXPECT_EQ(filemarks.count, -2);
    TapeRequest read = ParseTapeRequestLine("0|READ|1024", 11, true);
    EXPECT_EQ(read.count, 1024);
}

TEST(TapeProtocol, RequestLinesTheClientBuilds)
{
    EXPECT_EQ(BuildTapeRequestLine(1536, "WRITE"), "1536|WRITE\r\n");
    std::string line = BuildTapeRequestLine(0, "LOGIN|unit name|secret");
    // The parser expects the line as a line reader returns it, so the 2 bytes of CRLF added by the
    // builder are left off.
    TapeRequest request = ParseTapeRequestLine(line.data(), line.size() - 2, false);
    EXPECT_EQ(request.command, TapeCommand::kLogin);
    // fields[0] is the payload length and fields[1] the command, so the arguments start at index
    // 2.
    EXPECT_EQ(request.fields[2], "unit name");
    EXPECT_EQ(request.fields[3], "secret");
}

TEST(TapeProtocol, SharedUnitsFile)
{
    std::vector<std::string> names, passwords;
    unsigned port = 0;
    // A line is split at its first equals sign, so "pa=ss" survives as a password and "other="
    // gives an empty one. The line without an equals sign is dropped, and names and passwords stay
    // parallel, with one entry in each for every unit.
    ParseSharedTapeUnits("ShareTapePort=5370\r\n# no equals sign here\nEMULATED unit=pa=ss\r\nother=\n", &names,
                         &passwords, &port);
    EXPECT_EQ(port, 5370u);
    EXPECT_EQ(names, (std::vector<std::string>{"EMULATED unit", "other"}));
    EXPECT_EQ(passwords, (std::vector<std::string>{"pa=ss", ""}));
    // An empty, negative, zero or too large port (above 65535) leaves the caller's value alone, so
    // a default set beforehand survives a bad file.
    for (const char* bad : {"ShareTapePort=\n", "ShareTapePort=70000\n", "ShareTapePort=-5\n", "ShareTapePort=0\n"}) {
        // Set again for each text, so that a wrong value from one cannot carry over into the next
        // check.
        port = 1234;
        // Null name and password lists are allowed when only the port is wanted.
        ParseSharedTapeUnits(bad, nullptr, nullptr, &port);
        EXPECT_EQ(port, 1234u) << bad;
    }
}

}  // namespace
