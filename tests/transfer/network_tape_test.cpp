// The network tape server in this process on an emulated drive, driven by
// the network tape client and by hostile raw clients: bad framing, huge
// lines and payloads, truncated payloads and a crowd of connections must
// neither stop the server nor harm what is on the tape.
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "../devices/ScsiEmulation.h"
#include "backupset/DirInfo.h"
#include "devices/scsi/ASPIAPI.h"
#include "engine/storage/StorageInfo.h"
#include "support/ServerProcess.h"
#include "transfer/net/NetworkServer.h"
#include "transfer/storages/NetworkTape.h"
#include "transfer/storages/TapeStorages.h"

namespace {

const char kUnit[] = "EMULATEDTAPE 0.0.0      1.00";

class NetworkTapeTest : public ScsiEmulationTest {
protected:
    void SetUp() override
    {
        ScsiEmulationTest::SetUp();
        SetSimulatedSleep(false);
        RegisterTapeStorages();
        WriteUnits("0 0 0 tape\n");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(DataDir())));
        std::string units = DataDir() + "/shared_tape_units.dat";
        testenv::WriteFile(units, std::string(kUnit) + "=pw\n");
        ASSERT_EQ(0, testenv::Run("chmod 600 " + testenv::Quote(units)));
        m_port = testenv::FreePort();
        ASSERT_EQ(StartNetworkTapeServer(m_server, (unsigned)m_port), 1) << m_server.GetErrorText().GetText();
        m_set.Desc = "office";
        m_set.m_StorageInfo.SetOwnerSet(&m_set);
        m_set.m_StorageInfo.storageType = STORAGE_TAPE;
        m_set.m_StorageInfo.TapeDeviceName = kUnit;
        m_set.m_StorageInfo.TapeDeviceHost = "127.0.0.1";
        m_set.m_StorageInfo.TapeDevicePort = m_port;
        m_set.m_StorageInfo.TapeDevicePswd = "pw";
    }
    void TearDown() override
    {
        m_set.m_StorageInfo.CloseStorage();
        m_server.Stop();
        ScsiEmulationTest::TearDown();
    }

    // Sends raw bytes on a fresh connection, ends this side's direction and
    // returns what the server answered, with "<closed>" once the server
    // closed the connection (it has then released its unit as well).
    std::string Exchange(const std::string& bytes)
    {
        CNetworkSocket socket;
        if (!socket.Connect("127.0.0.1", m_port))
            return "no connection";
        socket.Send(bytes.data(), (int)bytes.size());
        ::shutdown(socket.GetDescriptor(), SHUT_WR);
        std::string out;
        char buffer[256];
        int readable = 0, error = 0;
        while (socket.WaitForEvents(10000, &readable, nullptr, &error) && (readable || error)) {
            int n = socket.Receive(buffer, sizeof buffer);
            if (n <= 0)
                return out + "<closed>";
            out.append(buffer, (size_t)n);
        }
        return out;
    }

    static std::string Status(int32_t value) { return std::string((const char*)&value, 4); }

    CNetworkServerInfo m_server;
    CDirInfo m_set;
    int m_port = 0;
};

TEST_F(NetworkTapeTest, StoresThroughTheServerAndSurvivesHostileClients)
{
    KStringArray errors;
    CBackupStorage* storage = m_set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr) << (errors.GetSize() ? errors[0].GetText() : "");
    const std::string data = testenv::RandomBytes(70000, 7);
    std::string local = ScratchPath("a");
    testenv::WriteFile(local, data);
    ASSERT_EQ(storage->PutFile(local.c_str(), "a.zip.z000", nullptr, errors), 1);
    m_set.m_StorageInfo.CloseStorage();

    const std::string login = "0|LOGIN|" + std::string(kUnit) + "|pw\r\n";
    // Each exchange ends by closing this side: a request cut short by that
    // is answered 5 and the server closes the connection.
    struct Case {
        const char* what;
        std::string request;
        std::string answer;
    } cases[] = {
        {"command before login", "0|LOAD\r\n0|GET_STATUS\r\n", Status(13) + Status(13)},
        {"garbage before login, then a request", "hello there\r\n0|LOAD\r\n", Status(5) + Status(13)},
        {"1 MB request line", std::string(1 << 20, 'A') + "\r\n", ""},
        {"4 GiB payload", "4294967296|WRITE\r\n", Status(5)},
        {"payload on a command without one", "10|LOGIN|x|y\r\n0123456789" + login, Status(5) + Status(0)},
        {"wrong password", "0|LOGIN|" + std::string(kUnit) + "|no\r\n", Status(1)},
        {"empty password", "0|LOGIN|" + std::string(kUnit) + "|\r\n", Status(1)},
        {"unknown unit", "0|LOGIN|other|pw\r\n", Status(1)},
        {"second login, bad counts",
         login + login + "0|READ|100\r\n0|MOVE_FILEMARKS\r\n0|ERASE\r\nnonsense\r\n0|FORMAT\r\n",
         Status(0) + Status(13) + Status(5) + Status(14) + Status(14) + Status(5) + Status(14)},
        {"WRITE of half a block", login + "100|WRITE\r\n" + std::string(100, 'x') + "0|FORMAT\r\n",
         Status(0) + Status(5) + Status(14)},
        {"truncated payload", login + "512|WRITE\r\n" + std::string(100, 'x'), Status(0) + Status(5)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Exchange(c.request), c.answer + "<closed>") << c.what;

    std::vector<std::thread> crowd;
    for (int i = 0; i < 100; i++)
        crowd.emplace_back([this] { Exchange("0|LOAD\r\n"); });
    for (std::thread& t : crowd)
        t.join();

    // The tape still holds the file, and the server still serves.
    storage = m_set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr) << (errors.GetSize() ? errors[0].GetText() : "");
    ASSERT_EQ(storage->FindFirst(1), 1);
    CDiskFileInfo info;
    ASSERT_EQ(storage->FindNext(info, nullptr, nullptr), 1);
    EXPECT_STREQ(info.m_Name.GetText(), "a.zip.z000");
    std::string back = ScratchPath("back");
    ASSERT_EQ(storage->GetFoundFile(back.c_str(), errors), 1);
    EXPECT_EQ(testenv::ReadFile(back), data);
    EXPECT_EQ(storage->FindNext(info, nullptr, nullptr), 0);
}

}  // namespace

namespace {

// The client waits for each request as long as the same operation may take
// on a local drive: a long erase runs for hours, so an erase before backup
// on a shared drive is not given up after minutes. The figures are those
// the README states; each is at least the local limit of the request's main
// drive command.
TEST(NetworkTapeLimits, EachRequestWaitsAsLongAsTheSameOperationOnALocalDrive)
{
    unsetenv("BACKUP_TAPE_TIMEOUT_MS");
    struct Case {
        const char* request;
        int minutes;
        uint8_t mainCommand;  // SCSI operation code
    } cases[] = {
        {"ERASE", 270, 0x19},         {"FORMAT", 270, 0x04},       {"LOGIN|unit|pw", 140, 0x1B},
        {"LOAD", 60, 0x1B},           {"UNLOAD", 60, 0x1B},        {"TENSION", 60, 0x1B},
        {"MOVE_TO_BEGIN", 30, 0x01},  {"MOVE_TO_END", 30, 0x11},   {"MOVE_FILEMARKS|-2", 30, 0x11},
        {"WRITE_FILEMARK", 30, 0x10}, {"WRITE", 5, 0x0A},          {"READ|131072", 5, 0x08},
        {"GET_MEDIA_INFO", 5, 0x1A},  {"SET_DRIVE_INFO", 5, 0x15}, {"GET_STATUS", 5, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int limit = GetTapeRequestTimeoutMs(c.request);
        EXPECT_EQ(limit, c.minutes * 60 * 1000);
        EXPECT_GE((uint32_t)limit, GetCommandTimeoutMs(c.mainCommand));
    }
    EXPECT_EQ(GetTapeRequestTimeoutMs("CONNECT"), 2 * 60 * 1000);
    // A test's override replaces every one of them.
    setenv("BACKUP_TAPE_TIMEOUT_MS", "1500", 1);
    EXPECT_EQ(GetTapeRequestTimeoutMs("ERASE"), 1500);
    EXPECT_EQ(GetTapeRequestTimeoutMs("READ|512"), 1500);
    unsetenv("BACKUP_TAPE_TIMEOUT_MS");
}

}  // namespace
