// The FTP client against vsftpd on 127.0.0.1 with TLS as strict as it gets:
// the data connections must resume the control connection's TLS session
// (require_ssl_reuse), uploads must end with close_notify
// (strict_ssl_read_eof), and the implicit form where the server waits for
// the client's handshake.
#include <gtest/gtest.h>

#include <unistd.h>

#include "FtpTestUtil.h"
#include "NetTestUtil.h"
#include "support/TestEnv.h"
#include "transfer/net/FTPClient.h"

namespace {

// Fixture that gives each test a scratch directory with a certificate and an anonymous FTP root,
// plus a vsftpd that the test starts itself through Start, since the configuration depends on the
// TLS form.
class VsftpdTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // Checked before anything is prepared: the chown below needs root, and a skip here leaves
        // the rest of SetUp undone.
        if (::access("/usr/sbin/vsftpd", X_OK) != 0 || ::getuid() != 0)
            GTEST_SKIP() << "vsftpd runs here only as root";
        ASSERT_TRUE(nettest::MakeCertificate(Scratch()));
        // The anonymous root is not writable by the ftp user (vsftpd
        // refuses that); uploads go to "pub", which it owns.
        m_root = ScratchPath("root");
        // The 755 modes let the unprivileged ftp user traverse the scratch directory down to the
        // root. "empty" becomes the secure_chroot_dir named in the configuration.
        ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(m_root + "/pub") + " " +
                                  testenv::Quote(ScratchPath("empty")) + " && chown ftp " +
                                  testenv::Quote(m_root + "/pub") + " && chmod 755 " + testenv::Quote(Scratch()) +
                                  " " + testenv::Quote(m_root)));
    }
    // Writes the configuration and launches vsftpd, leaving the port in m_port for the client.
    // Needs the directories and certificate from SetUp; returns false once three attempts have
    // failed.
    bool Start(bool implicit)
    {
        // A port that was free when picked can be taken before vsftpd binds it, so each attempt
        // picks a new one and rewrites the file.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = testenv::FreePort();
            std::string conf = ScratchPath("vsftpd.conf");
            // background=NO keeps vsftpd in the foreground, so the launched process stays the
            // listener. The two TLS forms differ only in the implicit_ssl line at the end.
            testenv::WriteFile(conf, "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
                                         std::to_string(m_port) +
                                         "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\n"
                                         "anon_root=" + m_root + "\nno_anon_password=YES\nwrite_enable=YES\n"
                                         "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                                         "anon_other_write_enable=YES\nanon_umask=022\n"
                                         "secure_chroot_dir=" + ScratchPath("empty") +
                                         "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                                         "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
                                         "force_anon_data_ssl=YES\nrsa_cert_file=" + ScratchPath("cert.pem") +
                                         "\nrsa_private_key_file=" + ScratchPath("key.pem") +
                                         "\nrequire_ssl_reuse=YES\nstrict_ssl_read_eof=YES\n"
                                         "xferlog_enable=NO\n" + (implicit ? "implicit_ssl=YES\n" : ""));
            if (m_server.Start({"/usr/sbin/vsftpd", conf}, m_port))
                return true;
        }
        return false;
    }
    // Joins the client's replies, one per line, for failure messages; the assertions evaluate it
    // only when they fail.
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

}  // namespace

TEST_F(VsftpdTest, TlsWithSessionReuseExplicitAndImplicit)
{
    std::string local = ScratchPath("data.bin");
    testenv::WriteFile(local, testenv::RandomBytes(3u << 20, 21));
    for (bool implicit : {false, true}) {
        SCOPED_TRACE(implicit ? "implicit" : "explicit");
        ASSERT_TRUE(Start(implicit)) << m_server.Log();
        // 1 selects passive data connections and 0 active ones, so together with the outer loop
        // four combinations run, each with a fresh client.
        for (int passive : {1, 0}) {
            SCOPED_TRACE(passive ? "passive" : "active");
            CFTPclient client;
            // The implicit server says nothing until the handshake: the
            // client finds that out within its (shortened) wait.
            client.SetControlTimeOutMs(implicit ? 1500 : 20000);
            CFTPProxySettings direct;
            ASSERT_EQ(1, client.Logon("127.0.0.1(both)", m_port, "anonymous", "guest", "", direct, passive))
                << Log(client);
            // The short wait is meant for the logon only; transfers get the full 20 seconds in
            // both forms.
            client.SetControlTimeOutMs(20000);
            ASSERT_EQ(1, client.ChangeDir("pub", 0)) << Log(client);
            // Gives fep, fea, fip and fia with ".bin". The root outlives the server restart, so
            // distinct names keep a file from an earlier round from satisfying the checks.
            std::string remote = std::string("f") + (implicit ? "i" : "e") + (passive ? "p" : "a") + ".bin";
            CFTPTransferInfo up(CFTPTransferInfo::MODE_STOR);
            ASSERT_EQ(1, client.Transfer(remote.c_str(), local.c_str(), &up)) << Log(client);
            // Compares against the file on the server's disk, so an upload error can't be hidden
            // by a matching error in the download.
            EXPECT_EQ(0, testenv::Run("cmp -s " + testenv::Quote(local) + " " + testenv::Quote(m_root + "/pub/" + remote)));
            std::string back = ScratchPath("back-" + remote);
            CFTPTransferInfo down(CFTPTransferInfo::MODE_RETR);
            ASSERT_EQ(1, client.Transfer(remote.c_str(), back.c_str(), &down)) << Log(client);
            EXPECT_EQ(0, testenv::Run("cmp -s " + testenv::Quote(local) + " " + testenv::Quote(back)));
            CFTPclient::CFileList list;
            ASSERT_EQ(1, client.ListDirectory(&list, nullptr, CFTPclient::LIST_FILES)) << Log(client);
            bool found = false;
            // Name and size must match in the same entry; 3u << 20 is 3145728 bytes, the length of
            // the uploaded file.
            for (CFTPclient::CFileInfo* e = list.GetFirst(); e; e = list.GetNext())
                found = found || (e->name == remote.c_str() && e->size == (3u << 20));
            EXPECT_TRUE(found);
        }
        m_server.Stop();
    }
}
