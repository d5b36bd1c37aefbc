// The FTP client's proxy (firewall) logon types through a real FTP proxy:
// proftpd with its proxy module, unpacked from its Debian packages into the
// test's folder, in front of pyftpdlib. Each type is one of the proxy's
// forward methods; the client logs on, uploads, lists and downloads through
// it, and a wrong password at either end fails the logon. The FTP storage
// takes the proxy from the program's settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include "DebServers.h"
#include "FtpTestUtil.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "engine/StorageTestSupport.h"
#include "engine/storage/StorageInfo.h"
#include "support/TestEnv.h"
#include "transfer/net/FTPClient.h"
#include "transfer/storages/StorageFtp.h"

namespace {

class FtpProxyTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // The proxy runs as "nobody", which must reach its folder.
        ASSERT_EQ(0, testenv::Run("chmod 755 " + testenv::Quote(Scratch())));
        m_root = ScratchPath("backend");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(m_root)));
        ASSERT_TRUE(ftptest::StartPyFtpd(m_backend, &m_backendPort, m_root)) << m_backend.Log();
    }

    static std::string Log(CFTPclient& client)
    {
        std::string text;
        for (int i = 0; i < client.GetReplyLog().GetSize(); ++i)
            text += std::string(client.GetReplyLog()[i].GetText()) + "\n";
        return text;
    }

    static std::string Errors(const KStringArray& errors)
    {
        std::string text;
        for (int i = 0; i < errors.GetSize(); ++i)
            text += std::string(errors[i].GetText()) + "\n";
        return text;
    }

    testenv::ServerProcess m_backend;
    std::string m_root;
    int m_backendPort = 0;
};

TEST_F(FtpProxyTest, LogonTypesTwoFiveAndSixThroughProftpd)
{
    struct Case {
        const char* type;
        const char* method;
    } cases[] = {
        {"2", "proxyuser,user@host"},  // USER proxy, PASS proxy, USER user@target, PASS
        {"5", "user@host"},            // USER user@target, PASS
        {"6", "proxyuser@host,user"},  // USER proxy@target, PASS proxy, USER user, PASS
    };
    std::string local = ScratchPath("data.bin");
    testenv::WriteFile(local, testenv::RandomBytes(300000, 31));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("type ") + c.type + ", " + c.method);
        std::string folder = ScratchPath(std::string("proxy") + c.type);
        ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(folder)));
        testenv::ServerProcess proxyServer;
        int proxyPort = 0;
        std::string error;
        ASSERT_TRUE(debserver::StartProftpdProxy(proxyServer, &proxyPort, folder, c.method, "gate", "gatepw", &error))
            << error;
        CFTPProxySettings proxy;
        proxy.host = "127.0.0.1";
        proxy.port = proxyPort;
        proxy.user = "gate";
        proxy.password = "gatepw";
        proxy.type = c.type;

        for (int passive : {1, 0}) {
            SCOPED_TRACE(passive ? "passive" : "active");
            CFTPclient client;
            ASSERT_EQ(1, client.Logon("127.0.0.1", m_backendPort, "tester", "secret", "", proxy, passive))
                << Log(client) << testenv::ReadFile(folder + "/proxy.log");
            // The proxy really stood between: the backend greeted through it.
            EXPECT_NE(std::string::npos, Log(client).find("220 ProFTPD")) << Log(client);
            std::string remote = std::string("t") + c.type + (passive ? "p" : "a") + ".bin";
            CFTPTransferInfo up(CFTPTransferInfo::MODE_STOR);
            ASSERT_EQ(1, client.Transfer(remote.c_str(), local.c_str(), &up)) << Log(client);
            EXPECT_EQ(0, testenv::Run("cmp -s " + testenv::Quote(local) + " " + testenv::Quote(m_root + "/" + remote)));
            CFTPclient::CFileList list;
            ASSERT_EQ(1, client.ListDirectory(&list, nullptr, CFTPclient::LIST_FILES)) << Log(client);
            bool found = false;
            for (CFTPclient::CFileInfo* e = list.GetFirst(); e; e = list.GetNext())
                found = found || (e->name == remote.c_str() && e->size == 300000u);
            EXPECT_TRUE(found) << Log(client);
            std::string back = ScratchPath("back-" + remote);
            CFTPTransferInfo down(CFTPTransferInfo::MODE_RETR);
            ASSERT_EQ(1, client.Transfer(remote.c_str(), back.c_str(), &down)) << Log(client);
            EXPECT_EQ(0, testenv::Run("cmp -s " + testenv::Quote(local) + " " + testenv::Quote(back)));
            client.Disconnect();
        }

        // A wrong password at the far end, and at the proxy where the type
        // logs on to it, fails the logon.
        CFTPclient wrongTarget;
        EXPECT_EQ(0, wrongTarget.Logon("127.0.0.1", m_backendPort, "tester", "guess", "", proxy, 1))
            << Log(wrongTarget);
        if (std::string(c.type) != "5") {
            CFTPProxySettings wrongProxy = proxy;
            wrongProxy.password = "guess";
            CFTPclient wrongGate;
            EXPECT_EQ(0, wrongGate.Logon("127.0.0.1", m_backendPort, "tester", "secret", "", wrongProxy, 1))
                << Log(wrongGate);
        }
        proxyServer.Stop();
    }
}

// The FTP storage logs on through the proxy of the program's settings
// (address, port, user, password and type each reach the logon): its root
// folder is made on the server behind the proxy, and a wrong proxy password
// in the settings fails the opening and leaves the server untouched.
TEST_F(FtpProxyTest, StorageLogsOnThroughTheProxyOfTheSettings)
{
    std::string folder = ScratchPath("proxy");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(folder)));
    testenv::ServerProcess proxyServer;
    int proxyPort = 0;
    std::string error;
    ASSERT_TRUE(debserver::StartProftpdProxy(proxyServer, &proxyPort, folder, "proxyuser,user@host", "gate", "gatepw",
                                             &error))
        << error;
    storagetest::InstallTexts();
    RegisterFtpStorages();
    CBackupStorageFtp::SetRetryWaitMs(100);
    CDefaultConfiguration saved = g_DefaultConfiguration;
    g_DefaultConfiguration.m_FtpProxyAddress = "127.0.0.1";
    g_DefaultConfiguration.m_FtpProxyPort = proxyPort;
    g_DefaultConfiguration.m_FtpProxyUserName = "gate";
    g_DefaultConfiguration.m_FtpProxyType = "2";
    g_DefaultConfiguration.m_FtpPassiveMode = 1;

    for (const char* password : {"guess", "gatepw"}) {
        SCOPED_TRACE(std::string("proxy password ") + password);
        g_DefaultConfiguration.m_FtpProxyPassword = password;
        CDirInfo set;
        set.Desc = "Proxied";
        set.m_StorageInfo.storageType = STORAGE_FTP;
        set.m_StorageInfo.ftp.Host = "127.0.0.1";
        set.m_StorageInfo.ftp.Port = m_backendPort;
        set.m_StorageInfo.ftp.User = "tester";
        set.m_StorageInfo.ftp.Password = "secret";
        set.m_StorageInfo.SetOwnerSet(&set);
        KStringArray errors;
        auto* storage = static_cast<CBackupStorageFtp*>(set.m_StorageInfo.OpenStorage(errors));
        bool right = std::string(password) == "gatepw";
        EXPECT_EQ(right, storage != nullptr);
        // The proxy really stood between: the backend greeted through it.
        if (storage) {
            EXPECT_NE(std::string::npos, Log(storage->GetClient()).find("220 ProFTPD")) << Log(storage->GetClient());
        }
        EXPECT_EQ(right ? 0 : 1, testenv::Run("test -n \"$(ls -A " + testenv::Quote(m_root) + ")\""))
            << Errors(errors) << testenv::ReadFile(folder + "/proxy.log");
    }
    g_DefaultConfiguration = saved;
    CBackupStorageFtp::SetRetryWaitMs(30000);
    proxyServer.Stop();
}

}  // namespace
