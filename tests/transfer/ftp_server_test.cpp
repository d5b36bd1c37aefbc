// The FTP client against a real server (pyftpdlib on 127.0.0.1, plain and
// with explicit TLS): transfers of several sizes in passive and active mode
// compared with cmp, resumed transfers, folders, rename, delete, listings,
// and a cancelled transfer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "FtpTestUtil.h"
#include "NetTestUtil.h"
#include "support/TestEnv.h"
#include "transfer/net/FTPClient.h"

namespace {

// Runs the client against a live server and judges each result from both sides: the client's
// return value, where 1 is success and 0 failure, and the files on disk under m_root, the folder
// the server serves. SetUp makes that folder, StartServer then fills m_port, and only after that
// can Logon connect. Transfers, folder commands and listings follow on the logged-on client. When
// a check fails, the client's reply log or the server's log is often printed with it.
class FtpServerTest : public testenv::SandboxTest {
protected:
    // A fatal failure here keeps the test body from running, so no server is started on a missing
    // folder.
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_root = ScratchPath("root");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(m_root)));
    }
    bool StartServer(bool tls)
    {
        std::vector<std::string> extra;
        if (tls) {
            if (!nettest::MakeCertificate(Scratch()))
                return false;
            extra = {"--tls", ScratchPath("cert.pem"), ScratchPath("key.pem")};
        }
        return ftptest::StartPyFtpd(m_server, &m_port, m_root, extra);
    }
    // host may carry a TLS marker.
    int Logon(CFTPclient& client, const std::string& host, int passive)
    {
        CFTPProxySettings direct;
        return client.Logon(host.c_str(), m_port, "tester", "secret", "", direct, passive);
    }
    // cmp exits with 0 only for equal files, so a missing file counts as different too.
    bool SameFiles(const std::string& a, const std::string& b)
    {
        return testenv::Run("cmp -s " + testenv::Quote(a) + " " + testenv::Quote(b)) == 0;
    }
    // Joins the replies with line ends so that one find can search them all. As a failure message
    // it is built only once the check has failed, and so includes the replies to the failing call.
    std::string Log(CFTPclient& client)
    {
        std::string text;
        for (int i = 0; i < client.GetReplyLog().GetSize(); ++i)
            text += std::string(client.GetReplyLog()[i].GetText()) + "\n";
        return text;
    }

    testenv::ServerProcess m_server;
    std::string m_root;
    int m_port = 0;
};

// Returning 0 from the progress callback asks Transfer to stop, so the very first call ends the
// transfer whatever its arguments say.
int CancelAfterFirstPiece(void*, const char*, const char*, uint64_t, uint64_t)
{
    return 0;
}

}  // namespace

TEST_F(FtpServerTest, UploadsAndDownloadsInBothModes)
{
    ASSERT_TRUE(StartServer(false)) << m_server.Log();
    // An empty file, a single byte, 64 KiB and 10 MiB (10485760 bytes). Active mode leaves out the
    // last.
    const size_t sizes[] = {0, 1, 65536, 10u << 20};
    for (size_t size : sizes)
        testenv::WriteFile(ScratchPath("up" + std::to_string(size)), testenv::RandomBytes(size, uint32_t(size)));
    for (int passive : {1, 0}) {
        CFTPclient client;
        ASSERT_EQ(1, Logon(client, "127.0.0.1", passive)) << Log(client);
        EXPECT_STREQ("/", client.GetHomeFolder().GetText());
        for (size_t size : sizes) {
            if (!passive && size > 65536)
                continue;
            SCOPED_TRACE(std::string(passive ? "passive " : "active ") + std::to_string(size));
            std::string local = ScratchPath("up" + std::to_string(size));
            // The mode letter keeps the runs apart: f1p.bin and f1a.bin. With one shared name, an
            // active upload that stored nothing could pass on the file left by the passive run.
            std::string remote = "f" + std::to_string(size) + (passive ? "p" : "a") + ".bin";
            CFTPTransferInfo up(CFTPTransferInfo::MODE_STOR);
            ASSERT_EQ(1, client.Transfer(remote.c_str(), local.c_str(), &up)) << Log(client);
            // The server's copy is checked on disk before the download, so an upload and a
            // download that both alter the data alike cannot hide each other.
            EXPECT_TRUE(SameFiles(local, m_root + "/" + remote));
            // A longer local file is cut to what the server sends.
            std::string back = ScratchPath("down" + remote);
            // For size 0 the local file starts with 100 bytes and must end empty; any x left over
            // makes the comparison below fail.
            testenv::WriteFile(back, std::string(size + 100, 'x'));
            CFTPTransferInfo down(CFTPTransferInfo::MODE_RETR);
            ASSERT_EQ(1, client.Transfer(remote.c_str(), back.c_str(), &down)) << Log(client);
            EXPECT_TRUE(SameFiles(local, back));
        }
    }
}

TEST_F(FtpServerTest, ResumesInBothDirections)
{
    ASSERT_TRUE(StartServer(false)) << m_server.Log();
    std::string data = testenv::RandomBytes(300000, 4);
    std::string local = ScratchPath("whole.bin");
    testenv::WriteFile(local, data);
    CFTPclient client;
    ASSERT_EQ(1, Logon(client, "127.0.0.1", 1));

    // Upload: the server holds the first part; REST + STOR sends the rest.
    testenv::WriteFile(m_root + "/part.bin", data.substr(0, 123457));
    CFTPTransferInfo up(CFTPTransferInfo::MODE_STOR);
    // The client has to skip the same 123457 bytes of the local file and send the other 176543.
    // Appending the whole file instead would give 423457 bytes and fail the comparison.
    up.offset = 123457;
    ASSERT_EQ(1, client.Transfer("part.bin", local.c_str(), &up)) << Log(client);
    EXPECT_TRUE(SameFiles(local, m_root + "/part.bin"));

    // Download: the local file holds the first part.
    std::string partial = ScratchPath("partial.bin");
    testenv::WriteFile(partial, data.substr(0, 77777));
    CFTPTransferInfo down(CFTPTransferInfo::MODE_RETR);
    // The client works out the offset from the local file's length, here 77777, and fetches the
    // remaining 222223 bytes. The source is part.bin as the upload above completed it.
    down.offset = CFTPTransferInfo::OFFSET_FROM_LOCAL_END;
    ASSERT_EQ(1, client.Transfer("part.bin", partial.c_str(), &down)) << Log(client);
    EXPECT_TRUE(SameFiles(local, partial));
}

TEST_F(FtpServerTest, FoldersRenameDeleteAndListing)
{
    ASSERT_TRUE(StartServer(false)) << m_server.Log();
    CFTPclient client;
    ASSERT_EQ(1, Logon(client, "127.0.0.1", 1));
    // The server's root is still empty, so this call has to create all three levels, one with a
    // space in its name.
    EXPECT_EQ(1, client.ChangeDir("/set one/2026/inner", 1)) << Log(client);
    struct stat st;
    EXPECT_EQ(0, ::stat((m_root + "/set one/2026/inner").c_str(), &st));
    EXPECT_STREQ("/set one/2026/inner/", client.GetCurrentDir().GetText());

    std::string folder = m_root + "/set one/2026/inner/";
    // The two spaces matter: a listing parser that splits on runs of blanks would report a
    // different name.
    testenv::WriteFile(folder + "a  b.zip", "12345");
    testenv::WriteFile(folder + "old.cat", std::string(1000, 'c'));
    ASSERT_EQ(0, testenv::Run("mkdir " + testenv::Quote(folder + "sub dir") + " && touch -d '2020-03-05 10:00 UTC' " +
                              testenv::Quote(folder + "old.cat")));
    // A rename keeps size and modification time, which is why renamed.cat is expected below with
    // 1000 bytes and the date of March 2020.
    EXPECT_EQ(1, client.Rename("old.cat", "renamed.cat")) << Log(client);
    EXPECT_EQ(0, client.Rename("missing", "x"));

    CFTPclient::CFileList list;
    int form = 0;
    // Drops the replies to the commands above, among them the refused rename, so the searches
    // below see only what the listing caused.
    client.ClearReplyLog();
    ASSERT_EQ(1, client.ListDirectory(&list, &form, CFTPclient::LIST_FILES | CFTPclient::LIST_FOLDERS |
                                                        CFTPclient::LIST_WITH_PATH));
    // The server offers no compressed listing: the failed try leaves no trace.
    EXPECT_EQ(std::string::npos, Log(client).find("ZLIB")) << Log(client);
    EXPECT_EQ(std::string::npos, Log(client).find("500 ")) << Log(client);
    EXPECT_EQ(CFTPclient::FORM_UNIX, form);
    std::map<std::string, const CFTPclient::CFileInfo*> byName;
    // The map holds pointers to the list's own entries, so the list must stay alive and unchanged
    // while they are read.
    for (CFTPclient::CFileInfo* e = list.GetFirst(); e; e = list.GetNext())
        byName[e->name.GetText()] = e;
    ASSERT_EQ(3u, byName.size());
    const std::string base = "/set one/2026/inner/";
    // Checked before the lookup because operator[] would insert a null pointer for an absent name,
    // and the next line would dereference it.
    ASSERT_TRUE(byName.count(base + "a  b.zip"));
    EXPECT_EQ(5u, byName[base + "a  b.zip"]->size);
    ASSERT_TRUE(byName.count(base + "sub dir"));
    EXPECT_EQ(1, byName[base + "sub dir"]->folder);
    ASSERT_TRUE(byName.count(base + "renamed.cat"));
    const CFTPclient::CFileInfo* old = byName[base + "renamed.cat"];
    EXPECT_EQ(1000u, old->size);
    EXPECT_EQ(2020, old->time.year);
    EXPECT_EQ(3, old->time.month);
    EXPECT_EQ(5, old->time.day);

    // Relative names resolve against the folder entered by ChangeDir, while the checks on disk use
    // the full path.
    EXPECT_EQ(1, client.DeleteFile("a  b.zip")) << Log(client);
    EXPECT_EQ(1, client.RemoveDir("sub dir")) << Log(client);
    EXPECT_FALSE(testenv::Exists(folder + "a  b.zip"));
    EXPECT_FALSE(testenv::Exists(folder + "sub dir"));
    EXPECT_EQ(0, client.DeleteFile("a  b.zip"));
}

TEST_F(FtpServerTest, CancelledTransferIsAFailureAndTheConnectionGoesOn)
{
    ASSERT_TRUE(StartServer(false)) << m_server.Log();
    testenv::WriteFile(m_root + "/big.bin", testenv::RandomBytes(2u << 20, 8));
    CFTPclient client;
    ASSERT_EQ(1, Logon(client, "127.0.0.1", 1));
    CFTPTransferInfo down(CFTPTransferInfo::MODE_RETR);
    down.progress = CancelAfterFirstPiece;
    EXPECT_EQ(0, client.Transfer("big.bin", ScratchPath("big.bin").c_str(), &down));
    // FTP replies arrive in order on one control connection. If the cancelled transfer left its
    // closing reply unread, this command would take that reply for its own.
    EXPECT_EQ(1, client.SendCommand("NOOP")) << Log(client);
    CFTPTransferInfo missing(CFTPTransferInfo::MODE_RETR);
    EXPECT_EQ(0, client.Transfer("no-such-file", ScratchPath("none").c_str(), &missing));
    EXPECT_EQ(1, client.SendCommand("NOOP")) << Log(client);
}

TEST_F(FtpServerTest, ExplicitTlsControlAndData)
{
    ASSERT_TRUE(StartServer(true)) << m_server.Log();
    std::string local = ScratchPath("tls.bin");
    testenv::WriteFile(local, testenv::RandomBytes(1u << 20, 12));
    struct Case {
        const char* marker;
        int passive;
        int tlsMode;
    } cases[] = {
        {"(both)", 1, CFTPclient::TLS_CONTROL_AND_DATA},
        {"(both)", 0, CFTPclient::TLS_CONTROL_AND_DATA},
        {"(ctrl)", 1, CFTPclient::TLS_CONTROL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.marker) + (c.passive ? " passive" : " active"));
        CFTPclient client;
        ASSERT_EQ(1, Logon(client, std::string("127.0.0.1") + c.marker, c.passive)) << Log(client);
        EXPECT_EQ(c.tlsMode, client.GetTLSMode());
        // Control is encrypted in both modes; they differ only in the data connection.
        EXPECT_EQ(1, client.GetControlSocket().IsSSL());
        // The mode number separates the two passive cases, which would otherwise share a name.
        std::string remote = std::string("tls") + (c.passive ? "p" : "a") + std::to_string(c.tlsMode) + ".bin";
        CFTPTransferInfo up(CFTPTransferInfo::MODE_STOR);
        ASSERT_EQ(1, client.Transfer(remote.c_str(), local.c_str(), &up)) << Log(client);
        EXPECT_TRUE(SameFiles(local, m_root + "/" + remote));
        std::string back = ScratchPath("back" + remote);
        CFTPTransferInfo down(CFTPTransferInfo::MODE_RETR);
        ASSERT_EQ(1, client.Transfer(remote.c_str(), back.c_str(), &down)) << Log(client);
        EXPECT_TRUE(SameFiles(local, back));
        CFTPclient::CFileList list;
        EXPECT_EQ(1, client.ListDirectory(&list, nullptr, CFTPclient::LIST_FILES)) << Log(client);
        // Uploads of earlier cases stay on the server, so the count grows from case to case and
        // only a lower bound holds for all.
        EXPECT_GE(list.GetCount(), 1);
    }
}
