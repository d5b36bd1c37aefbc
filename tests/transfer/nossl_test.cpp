// The network without libssl: this program hides the library from the
// binding before any socket exists, as on a machine without it.
#include <gtest/gtest.h>

#include "NetTestUtil.h"
#include "transfer/net/NetworkSocket.h"
#include "transfer/net/SSLLibrary.h"

namespace {

const char* const kMissingLibrary[] = {"libssl-not-installed.so.0", nullptr};
const int kHidden = (SetSSLLibraryNames(kMissingLibrary), 0);

}  // namespace

TEST(NoSSL, PlainNetworkWorksAndTlsReportsUnavailable)
{
    (void)kHidden;
    EXPECT_EQ(1, InitNetwork());
    EXPECT_EQ(0, IsSSLAvailable());

    nettest::Listener listener;
    {
        CNetworkSocket tls;
        EXPECT_EQ(0, tls.Connect("127.0.0.1(ssl)", listener.port));
        EXPECT_FALSE(tls.IsOpen());
        ::close(listener.AcceptOne());
    }
    CNetworkSocket plain;
    ASSERT_EQ(1, plain.Connect("127.0.0.1", listener.port));
    nettest::ScriptedPeer peer(listener.AcceptOne(), {"220 ready\r\n"}, true);
    KString line;
    EXPECT_EQ(CNetworkSocket::READ_LINE_OK, plain.ReadLine(line));
    EXPECT_STREQ("220 ready", line.GetText());
    EXPECT_EQ(0, plain.StartSSL());
    EXPECT_EQ(0, plain.StartServerSSL("key.pem", "cert.pem"));
    EXPECT_EQ(6, plain.SendLine("QUIT"));
    plain.Close();
    EXPECT_EQ("QUIT\r\n", peer.Received());
}
