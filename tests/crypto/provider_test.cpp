// Choosing a provider by name, and what every provider offers through the
// common interface.
#include "crypto/SecurityProvider.h"

#include "support/SyscallTrace.h"
#include "support/TestEnv.h"

#include <cstring>
#include <string>

using namespace testenv;

// The GnuPG provider looks at $HOME: every test runs in its own sandbox.
class SecurityProviderFactory : public SandboxTest {};

TEST_F(SecurityProviderFactory, NamesChooseTheProvider)
{
    struct Case {
        const char* name;
        const char* kind;
    };
    const Case cases[] = {
        {nullptr, "gnupg"}, {"", "gnupg"},        {"GNUPG", "gnupg"}, {"twofish", "gnupg"},
        {"aes", "aes"},     {"AES", "aes"},       {"Blowfish", "blowfish"}, {"BLOWFISH", "blowfish"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        CSecurityProvider* provider = NewSecurityProvider(c.name);
        ASSERT_NE(nullptr, provider);
        char name[16];
        provider->GetName(name);
        std::string kind = std::string(name) == "Rijndael" ? "aes" : std::string(name) == "" ? "gnupg" : name;
        EXPECT_EQ(c.kind, kind);
        delete provider;
    }
}

TEST_F(SecurityProviderFactory, CipherProvidersListTheirOwnName)
{
    for (const char* which : {"AES", "BLOWFISH"}) {
        SCOPED_TRACE(which);
        CSecurityProvider* provider = NewSecurityProvider(which);
        char name[16];
        EXPECT_EQ(1, provider->GetName(name));
        char* list = nullptr;
        provider->GetKeyList(&list);
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(std::string(name) + '\0' + '\0', std::string(list, strlen(name) + 2));
        provider->FreeKeyList(&list);
        EXPECT_EQ(nullptr, list);
        provider->FreeKeyList(&list);
        EXPECT_EQ(nullptr, list);
        EXPECT_EQ(0, provider->GenerateKey("k", "p", 1024, 1024));
        EXPECT_EQ(0, provider->DeleteKey("k"));
        EXPECT_EQ(0, provider->ExportKey("k", "/nonexistent/x", 1));
        EXPECT_EQ(0, provider->ImportKey("/nonexistent/x"));
        delete provider;
    }
}

// The traced work: each cipher provider encrypts a file and decrypts it again.
TEST(CipherProviderOutput, TracedRoundTrips)
{
    const char* folder = TracedChildFolder();
    if (!folder)
        GTEST_SKIP() << "runs only as the traced child of EncryptedOutputsAreDurable";
    std::string dir = folder;
    WriteFile(dir + "/plain", "archive bytes");
    for (const char* which : {"AES", "BLOWFISH"}) {
        CSecurityProvider* provider = NewSecurityProvider(which);
        std::string encrypted = dir + "/" + which + ".enc", decrypted = dir + "/" + which + ".dec";
        EXPECT_EQ(1, provider->EncryptFile((dir + "/plain").c_str(), encrypted.c_str(), nullptr, "pw"));
        EXPECT_EQ(1, provider->DecryptFile(encrypted.c_str(), decrypted.c_str(), nullptr, "pw"));
        delete provider;
    }
}

// An encrypted archive (and a decrypted one) is as durable as a set file:
// synced before it appears under its name, and the folder synced after.
TEST(CipherProviderOutput, EncryptedOutputsAreDurable)
{
    if (TracedChildFolder())
        GTEST_SKIP();
    TempDir dir("crypt");
    std::vector<std::string> calls = TraceTestCase("CipherProviderOutput.TracedRoundTrips", dir.path());
    for (const char* target : {"AES.enc", "AES.dec", "BLOWFISH.enc", "BLOWFISH.dec"}) {
        SCOPED_TRACE(target);
        ExpectDurableSave(calls, dir.path(), target);
    }
}
