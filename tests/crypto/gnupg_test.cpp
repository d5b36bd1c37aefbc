// The GnuPG provider: against the real gpg in a throwaway key folder, and
// against small stand-in programs for the ways a run can go wrong.
#include "crypto/GnuPG.h"
#include "foundation/FileUtils.h"

#include "support/TestEnv.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace testenv;

namespace {

// The key list, sorted (gpg lists in its own order), as "a|b|".
std::string KeyList(CGnuPG& gpg, bool* listed = nullptr)
{
    char* list = nullptr;
    gpg.GetKeyList(&list);
    if (listed)
        *listed = list != nullptr;
    std::vector<std::string> sorted;
    for (const char* p = list; p && *p; p += strlen(p) + 1)
        sorted.push_back(p);
    gpg.FreeKeyList(&list);
    std::sort(sorted.begin(), sorted.end());
    std::string names;
    for (const std::string& name : sorted)
        names += name + "|";
    return names;
}

std::string Listing(const KStringArray& a)
{
    std::string out;
    for (int i = 0; i < a.GetSize(); ++i)
        out += std::string(a[i].GetText()) + "|";
    return out;
}

// gpg's home is $HOME/.gnupg; the test's gpg command lines and the agent's
// shutdown use the same folder through GNUPGHOME.
class GnuPGTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        const char* old = getenv("GNUPGHOME");
        m_HadGnupgHome = old != nullptr;
        if (old)
            m_OldGnupgHome = old;
        m_GnupgHome = Home() + "/.gnupg";
        mkdir(m_GnupgHome.c_str(), 0700);
        setenv("GNUPGHOME", m_GnupgHome.c_str(), 1);
    }

    void TearDown() override
    {
        testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
        if (m_HadGnupgHome)
            setenv("GNUPGHOME", m_OldGnupgHome.c_str(), 1);
        else
            unsetenv("GNUPGHOME");
        SandboxTest::TearDown();
    }

    // The gpg command line, as a user would type it.
    int Gpg(const std::string& arguments, std::string* output = nullptr)
    {
        return testenv::Run("gpg --batch --pinentry-mode loopback --homedir " + Quote(m_GnupgHome) + " " +
                                arguments + " 2>&1",
                            output);
    }

    // A stand-in for gpg: a shell script with the given body.
    std::string FakeGpg(const std::string& body, const char* name = "fake-gpg")
    {
        std::string path = ScratchPath(name);
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0700);
        return path;
    }

    std::string m_GnupgHome;
    std::string m_OldGnupgHome;
    bool m_HadGnupgHome = false;
};

// A name with what a shell or an argument splitter would take apart.
const char* const kOddName = "Backup \"Key\": it's -r x";

}  // namespace

TEST_F(GnuPGTest, EncryptsAndDecryptsWithTheRealGpg)
{
    CGnuPG gpg;
    bool listed = false;
    EXPECT_EQ("", KeyList(gpg, &listed));
    EXPECT_TRUE(listed) << gpg.GetLastMessage();
    ASSERT_EQ(1, gpg.GenerateKey(kOddName, "secret pass", 1024, 1024)) << gpg.GetLastMessage();
    EXPECT_EQ(std::string(kOddName) + "|", KeyList(gpg));
    EXPECT_EQ(0, gpg.GenerateKey(kOddName, "other", 1024, 1024));
    EXPECT_STREQ("Key already exists\n", gpg.GetLastMessage());

    // Paths with quotes and blanks stay single arguments as well.
    std::string src = ScratchPath("it's a \"source\" file");
    std::string enc = src + ".pgp";
    std::string plain = ScratchPath("plain by gpg");
    const size_t sizes[] = {0, 1, 15, 16, 17, 4095, 4096, 3 * 1024 * 1024 + 1};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 5);
        WriteFile(src, data);
        ASSERT_EQ(1, gpg.EncryptFile(src.c_str(), enc.c_str(), kOddName, nullptr)) << gpg.GetLastMessage();
        std::string output;
        ASSERT_EQ(0, Gpg("--passphrase 'secret pass' --yes --output " + Quote(plain) + " --decrypt " + Quote(enc),
                         &output))
            << output;
        EXPECT_TRUE(ReadFile(plain) == data);

        std::string back = ScratchPath("back");
        ASSERT_EQ(1, gpg.DecryptFile(enc.c_str(), back.c_str(), nullptr, "secret pass")) << gpg.GetLastMessage();
        EXPECT_TRUE(ReadFile(back) == data);
    }

    // The other way round: gpg encrypts, the provider decrypts.
    std::string data = RandomBytes(100000, 42);
    std::string byGpg = ScratchPath("by gpg.pgp"), out = ScratchPath("out");
    WriteFile(src, data);
    std::string output;
    ASSERT_EQ(0, Gpg("--always-trust -r " + Quote(std::string("=") + kOddName) + " --output " + Quote(byGpg) +
                         " --encrypt " + Quote(src),
                     &output))
        << output;
    ASSERT_EQ(1, gpg.DecryptFile(byGpg.c_str(), out.c_str(), nullptr, "secret pass")) << gpg.GetLastMessage();
    EXPECT_TRUE(ReadFile(out) == data);

    // A wrong passphrase fails with gpg's own words and keeps the old target.
    // (The agent remembers a passphrase that worked for a while; stopping it
    // makes gpg ask again.)
    testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
    WriteFile(out, "precious");
    EXPECT_EQ(0, gpg.DecryptFile(byGpg.c_str(), out.c_str(), nullptr, "wrong pass"));
    EXPECT_NE(nullptr, strstr(gpg.GetLastMessage(), "Bad passphrase")) << gpg.GetLastMessage();
    EXPECT_TRUE(ReadFile(out) == "precious");

    // An unknown recipient: gpg's reason, no target.
    std::string nobody = ScratchPath("nobody.pgp");
    EXPECT_EQ(0, gpg.EncryptFile(src.c_str(), nobody.c_str(), "Nobody", nullptr));
    EXPECT_NE(nullptr, strstr(gpg.GetLastMessage(), "No public key")) << gpg.GetLastMessage();
    EXPECT_FALSE(Exists(nobody));

    // Nothing of the runs is left beside the files.
    std::string listing;
    testenv::Run("ls -A " + Quote(Scratch()), &listing);
    EXPECT_EQ("back\nby gpg.pgp\nit's a \"source\" file\nit's a \"source\" file.pgp\nout\nplain by gpg\n", listing);
}

TEST_F(GnuPGTest, ExportsDeletesAndImportsKeys)
{
    CGnuPG gpg;
    ASSERT_EQ(1, gpg.GenerateKey("Open Key", "", 1024, 1024)) << gpg.GetLastMessage();
    ASSERT_EQ(1, gpg.GenerateKey("Locked Key", "locked", 1024, 1024)) << gpg.GetLastMessage();
    EXPECT_EQ("Locked Key|Open Key|", KeyList(gpg));

    std::string src = ScratchPath("src"), enc = ScratchPath("src.pgp"), out = ScratchPath("out");
    WriteFile(src, "for the open key");
    ASSERT_EQ(1, gpg.EncryptFile(src.c_str(), enc.c_str(), "Open Key", nullptr)) << gpg.GetLastMessage();

    std::string both = ScratchPath("open.asc");
    ASSERT_EQ(1, gpg.ExportKey("Open Key", both.c_str(), 1)) << gpg.GetLastMessage();
    std::string text = ReadFile(both);
    size_t secret = text.find("-----BEGIN PGP PRIVATE KEY BLOCK-----");
    size_t pub = text.find("-----BEGIN PGP PUBLIC KEY BLOCK-----");
    EXPECT_NE(std::string::npos, secret);
    EXPECT_NE(std::string::npos, pub);
    EXPECT_LT(secret, pub);
    struct stat st;
    ASSERT_EQ(0, stat(both.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // gpg 2.2 needs the passphrase to hand out a protected secret key.
    std::string locked = ScratchPath("locked.asc");
    EXPECT_EQ(0, gpg.ExportKey("Locked Key", locked.c_str(), 1));
    EXPECT_STRNE("", gpg.GetLastMessage());
    EXPECT_FALSE(Exists(locked));
    ASSERT_EQ(1, gpg.ExportKey("Locked Key", locked.c_str(), 0)) << gpg.GetLastMessage();
    EXPECT_EQ(std::string::npos, ReadFile(locked).find("PRIVATE KEY"));
    EXPECT_NE(std::string::npos, ReadFile(locked).find("-----BEGIN PGP PUBLIC KEY BLOCK-----"));

    EXPECT_EQ(0, gpg.ExportKey("Nobody", locked.c_str(), 0));
    EXPECT_STREQ("Key does not exist\n", gpg.GetLastMessage());

    // Deleting goes by name without regard to case.
    ASSERT_EQ(1, gpg.DeleteKey("OPEN KEY")) << gpg.GetLastMessage();
    EXPECT_EQ("Locked Key|", KeyList(gpg));
    std::string output;
    EXPECT_EQ(0, Gpg("--list-keys", &output)) << output;
    EXPECT_EQ(std::string::npos, output.find("Open Key")) << output;
    EXPECT_EQ(0, gpg.DecryptFile(enc.c_str(), out.c_str(), nullptr, ""));

    ASSERT_EQ(1, gpg.ImportKey(both.c_str())) << gpg.GetLastMessage();
    EXPECT_EQ("Locked Key|Open Key|", KeyList(gpg));
    ASSERT_EQ(1, gpg.DecryptFile(enc.c_str(), out.c_str(), nullptr, "")) << gpg.GetLastMessage();
    EXPECT_EQ("for the open key", ReadFile(out));

    std::string garbage = ScratchPath("garbage.asc");
    WriteFile(garbage, "not a key\n");
    EXPECT_EQ(0, gpg.ImportKey(garbage.c_str()));
    EXPECT_NE(nullptr, strstr(gpg.GetLastMessage(), "no valid OpenPGP data found")) << gpg.GetLastMessage();
    EXPECT_EQ(0, gpg.ImportKey(ScratchPath("missing.asc").c_str()));
}

TEST_F(GnuPGTest, EveryOperationFailsWithoutGpg)
{
    CGnuPG gpg;
    gpg.SetGnuPGPath("/nonexistent/gpg");
    const char* expected = "Cannot find GnuPG at: /nonexistent/gpg\n";
    std::string src = ScratchPath("src"), target = ScratchPath("target");
    WriteFile(src, "x");

    bool listed = true;
    EXPECT_EQ("", KeyList(gpg, &listed));
    EXPECT_FALSE(listed);
    EXPECT_STREQ(expected, gpg.GetLastMessage());
    EXPECT_EQ(0, gpg.EncryptFile(src.c_str(), target.c_str(), "k", nullptr));
    EXPECT_STREQ(expected, gpg.GetLastMessage());
    EXPECT_EQ(0, gpg.DecryptFile(src.c_str(), target.c_str(), nullptr, "p"));
    EXPECT_STREQ(expected, gpg.GetLastMessage());
    EXPECT_EQ(0, gpg.ImportKey(src.c_str()));
    EXPECT_STREQ(expected, gpg.GetLastMessage());
    EXPECT_EQ(0, gpg.GenerateKey("k", "p", 1024, 1024));
    EXPECT_STREQ(expected, gpg.GetLastMessage());
    // A listing that cannot run proves nothing: the key is not "deleted".
    EXPECT_EQ(0, gpg.DeleteKey("k"));
    EXPECT_EQ(0, gpg.ExportKey("k", target.c_str(), 0));
    EXPECT_FALSE(Exists(target));

    char name[16] = "x";
    EXPECT_EQ(0, gpg.GetName(name));
    EXPECT_STREQ("", name);

    // A file that is there but cannot be started.
    std::string notRunnable = ScratchPath("not-runnable");
    WriteFile(notRunnable, "#!/bin/sh\n");
    chmod(notRunnable.c_str(), 0600);
    gpg.SetGnuPGPath(notRunnable.c_str());
    EXPECT_EQ(0, gpg.ImportKey(src.c_str()));
    EXPECT_NE(nullptr, strstr(gpg.GetLastMessage(), "Cannot start GnuPG at: ")) << gpg.GetLastMessage();
}

TEST_F(GnuPGTest, ArgumentsAreAVectorNotACommandLine)
{
    std::string args = ScratchPath("args"), input = ScratchPath("input");
    CGnuPG gpg;
    gpg.SetGnuPGPath(FakeGpg("printf '%s\\n' \"$@\" > " + Quote(args) + "; cat >> " + Quote(input)).c_str());
    std::string src = ScratchPath("a \"b\" 'c' $(d)"), target = ScratchPath("t");
    WriteFile(src, "x");

    // gpg writes nothing, so the operation fails, but the vector is seen.
    EXPECT_EQ(0, gpg.DecryptFile(src.c_str(), target.c_str(), nullptr, "pass \"phrase\""));
    std::string seen = ReadFile(args);
    std::string home = Home() + "/.gnupg";
    // Every run: batch mode, the key folder, the passphrase from our input,
    // and no key lookup on the network.
    std::string prefix = "--batch\n--homedir\n" + home +
                         "\n--pinentry-mode\nloopback\n--no-auto-key-locate\n--no-auto-key-retrieve\n";
    // A decryption runs in a key folder of its own in the private temporary
    // folder (its agent caches no passphrase), gone when it returns.
    std::string ownHome = "--batch\n--homedir\n" + std::string(GetTempFolder().GetText());
    ASSERT_EQ(ownHome, seen.substr(0, ownHome.size()));
    size_t homeEnd = seen.find('\n', ownHome.size());
    ASSERT_NE(std::string::npos, homeEnd);
    const size_t homeStart = ownHome.size() - (size_t)GetTempFolder().GetLength();
    EXPECT_FALSE(Exists(seen.substr(homeStart, homeEnd - homeStart)));
    const std::string pinentry = "\n--pinentry-mode\nloopback\n--no-auto-key-locate\n--no-auto-key-retrieve\n";
    ASSERT_EQ(pinentry, seen.substr(homeEnd, pinentry.size()));
    std::string rest = seen.substr(homeEnd + pinentry.size());
    // The output goes to a temporary file beside the target.
    size_t at = rest.find("--output\n" + Scratch() + "/");
    EXPECT_NE(std::string::npos, at) << rest;
    EXPECT_EQ(0u, rest.find("--yes\n--passphrase-fd\n0\n--output\n"));
    EXPECT_NE(std::string::npos, rest.find("\n--decrypt\n--\n" + src + "\n")) << rest;
    EXPECT_EQ("pass \"phrase\"\n", ReadFile(input));
    EXPECT_FALSE(Exists(target));

    EXPECT_EQ(0, gpg.EncryptFile(src.c_str(), target.c_str(), "Key \"x\" -o /etc/y", nullptr));
    rest = ReadFile(args).substr(prefix.size());
    EXPECT_EQ(0u, rest.find("-r\n=Key \"x\" -o /etc/y\n--always-trust\n")) << rest;

    // A key ring named by the configuration is passed on; the default one is not.
    CopyProviderText(gpg.m_PublicKeyRing, "/shared/keys/pubring");
    gpg.ImportKey(src.c_str());
    rest = ReadFile(args).substr(prefix.size());
    EXPECT_EQ("--no-default-keyring\n--keyring\n/shared/keys/pubring\n--import\n--\n" + src + "\n", rest);

    // Key parameters travel on standard input; a line break in a value
    // would add parameters of its own and is refused.
    CGnuPG fresh;
    fresh.SetGnuPGPath(gpg.GetGnuPGPath());
    EXPECT_EQ(0, fresh.GenerateKey("Name\nPassphrase: x", "p", 1024, 2048));
    EXPECT_NE(nullptr, strstr(fresh.GetLastMessage(), "line break"));
    EXPECT_EQ(0, fresh.DecryptFile(src.c_str(), target.c_str(), nullptr, "a\nb"));
    unlink(input.c_str());
    EXPECT_EQ(0, fresh.GenerateKey("Name", "p", 1024, 2048));
    EXPECT_EQ("Key-Type: DSA\nKey-Length: 1024\nSubkey-Type: ELG-E\nSubkey-Length: 2048\nName-Real: Name\n"
              "Expire-Date: 0\nPassphrase: p\n%commit\n%echo done\n",
              ReadFile(input));
}

TEST_F(GnuPGTest, ExitStatusNoiseAndTimeOut)
{
    std::string src = ScratchPath("src"), target = ScratchPath("target");
    WriteFile(src, "x");
    WriteFile(target, "precious");

    // gpg fails half-way: the partial output never becomes the target, and
    // the message ends with gpg's words and its exit code.
    CGnuPG gpg;
    gpg.SetGnuPGPath(FakeGpg("while [ $# -gt 0 ]; do [ \"$1\" = --output ] && echo partial > \"$2\"; shift; done\n"
                             "echo 'gpg: WARNING: using insecure memory!' >&2\n"
                             "echo 'gpg: something broke' >&2\nexit 2")
                         .c_str());
    EXPECT_EQ(0, gpg.DecryptFile(src.c_str(), target.c_str(), nullptr, "p"));
    EXPECT_STREQ("gpg: something broke\nGnuPG failed with exit code 2\n", gpg.GetLastMessage());
    EXPECT_EQ("precious", ReadFile(target));
    EXPECT_EQ(0, gpg.EncryptFile(src.c_str(), target.c_str(), "k", nullptr));
    EXPECT_FALSE(Exists(target));
    std::string listing;
    testenv::Run("ls -A " + Quote(Scratch()), &listing);
    EXPECT_EQ("fake-gpg\nsrc\n", listing);

    // Known noise disappears; what is left is the operation's own output.
    gpg.SetGnuPGPath(FakeGpg("echo 'gpg: WARNING: using insecure memory!' >&2\n"
                             "echo 'gpg: please see https://www.gnupg.org/documentation/faqs.html for more "
                             "information' >&2\n"
                             "echo 'gpg: /x/trustdb.gpg: trustdb created' >&2",
                             "noisy")
                         .c_str());
    KStringArray args;
    args.Add("--version");
    EXPECT_EQ(1, gpg.Run(args));
    EXPECT_STREQ("", gpg.GetLastMessage());

    // A run that does not end is killed after the time-out (wall clock).
    gpg.SetGnuPGPath(FakeGpg("echo started; exec sleep 30", "slow").c_str());
    gpg.SetTimeout(300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, gpg.Run(args));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ("started\nThe program " + std::string(gpg.GetGnuPGPath()) +
                  " did not end within 1 seconds; it was stopped, with the programs it started.\n",
              std::string(gpg.GetLastMessage()));

    // Killed by a signal.
    gpg.SetGnuPGPath(FakeGpg("kill -9 $$", "killed").c_str());
    EXPECT_EQ(0, gpg.Run(args));
    EXPECT_STREQ("GnuPG was ended by signal 9\n", gpg.GetLastMessage());
}

TEST(GnuPGKeyListing, ColonRecordsPairNamesWithKeyFingerprints)
{
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        int result;
        const char* names;
        const char* fingerprints;
    };
    const Case cases[] = {
        {"one key, subkey fingerprint ignored",
         {"sec:u:1024:17:2BD3:1797066710:::u:::scaESCA:::+:::::0:", "fpr:::::::::AAAA:",
          "grp:::::::::CC61:", "uid:u::::1797066710::5356::Backup Key::::::::::0:",
          "ssb:u:1024:16:E71A:1797066710::::::e:::+::::", "fpr:::::::::BBBB:", "", "gpg: a message"},
         1, "Backup Key|", "AAAA|"},
        {"two user names on one key",
         {"pub:u:1024:17:1:0:::u:::sc::::::0:", "fpr:::::::::AAAA:", "uid:u::::0::1::First::::::::::0:",
          "uid:u::::0::2::Second::::::::::0:", "pub:u:1024:17:2:0:::u:::sc::::::0:", "fpr:::::::::CCCC:",
          "uid:u::::0::3::Third::::::::::0:"},
         1, "First|Second|Third|", "AAAA|AAAA|CCCC|"},
        {"escaped characters in a name",
         {"sec::::::::::::", "fpr:::::::::DDDD:", "uid:u::::0::1::O\"Brien\\x3a x\\x5cy::::::::::0:"}, 1,
         "O\"Brien: x\\y|", "DDDD|"},
        {"a user name without its key's fingerprint",
         {"sec::::::::::::", "uid:u::::0::1::Lost::::::::::0:"}, 0, "", ""},
        {"nothing listed", {}, 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KStringArray lines, names, fingerprints;
        for (const char* line : c.lines)
            lines.Add(line);
        names.Add("stale");
        EXPECT_EQ(c.result, CGnuPG::ParseKeyListing(lines, names, fingerprints));
        if (c.result) {
            EXPECT_EQ(c.names, Listing(names));
            EXPECT_EQ(c.fingerprints, Listing(fingerprints));
        }
    }
}
