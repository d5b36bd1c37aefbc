// The FTP storage and the FTP mirror storage against real servers on
// 127.0.0.1 (pyftpdlib plain and with TLS, vsftpd with TLS session reuse):
// the remote layout, listings that take only the set's folders, fetching and
// deleting by full remote path, the dated folder before a full backup, an
// upload the server drops halfway, the retries of opening, redirection to a
// disk folder, and the depth of the mirror's catalog walk. Server-side results
// are checked with cmp and diff on the server's folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FtpTestUtil.h"
#include "NetTestUtil.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "engine/FilesToBackup.h"
#include "engine/MirrorTestSupport.h"
#include "engine/StorageTestSupport.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "support/TestEnv.h"
#include "transfer/storages/StorageFtp.h"
#include "transfer/storages/StorageFtpCopy.h"

namespace {

using storagetest::CEventRecorder;
using testenv::Quote;

class FtpStorageTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        RegisterFtpStorages();
        CBackupStorageFtp::SetRetryWaitMs(100);
        CBackupStorageFtp::SetClientTimeOutMs(20000);
        m_server = ScratchPath("server");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_server)));
    }
    void TearDown() override
    {
        CBackupStorageFtp::SetRetryWaitMs(30000);
        CBackupStorageFtp::SetClientTimeOutMs(0);
        SandboxTest::TearDown();
    }

    bool StartServer(const std::vector<std::string>& extra = {})
    {
        return ftptest::StartPyFtpd(m_ftpd, &m_port, m_server, extra);
    }

    // A set of the type on the test server.
    void MakeSet(CDirInfo& set, const char* name, int type = STORAGE_FTP, const std::string& host = "127.0.0.1")
    {
        set.Desc = name;
        set.m_StorageInfo.storageType = type;
        set.m_StorageInfo.ftp.Host = host.c_str();
        set.m_StorageInfo.ftp.Port = m_port;
        set.m_StorageInfo.ftp.User = "tester";
        set.m_StorageInfo.ftp.Password = "secret";
        set.m_StorageInfo.SetOwnerSet(&set);
        m_recorder.Attach(set);
    }

    CBackupStorageFtp* Open(CDirInfo& set, KStringArray& errors)
    {
        return static_cast<CBackupStorageFtp*>(set.m_StorageInfo.OpenStorage(errors));
    }

    std::string Local(const std::string& name, const std::string& data)
    {
        std::string path = ScratchPath(name);
        testenv::WriteFile(path, data);
        return path;
    }

    // Names FindNext gives after a fresh listing.
    static std::set<std::string> Listed(CBackupStorage* storage)
    {
        std::set<std::string> names;
        EXPECT_EQ(1, storage->FindFirst(1));
        CDiskFileInfo found;
        while (storage->FindNext(found, nullptr, nullptr))
            names.insert(found.m_Name.GetText());
        return names;
    }

    static std::string Errors(const KStringArray& errors)
    {
        std::string text;
        for (int i = 0; i < errors.GetSize(); ++i)
            text += std::string(errors[i].GetText()) + "\n";
        return text;
    }

    std::string m_server;
    testenv::ServerProcess m_ftpd;
    int m_port = 0;
    CEventRecorder m_recorder;
};

TEST_F(FtpStorageTest, LayoutListingFetchAndDeleteByFullPath)
{
    // Beside the set's own folders, folders that only look like them.
    ASSERT_EQ(0, testenv::Run("cd " + Quote(m_server) + " && mkdir -p vx/Daily 'vx/Daily 05.03.2004 14.07' "
                              "'vx/Daily old' vx/Dailyx 'vx/Daily 05.03.2004 14.0x' && "
                              "echo old > 'vx/Daily 05.03.2004 14.07/old.zip.z000' && echo x > 'vx/Daily old/x' && "
                              "echo y > vx/Dailyx/y && echo z > 'vx/Daily 05.03.2004 14.0x/z' && "
                              "echo root > vx/root.txt"));
    ASSERT_TRUE(StartServer()) << m_ftpd.Log();
    CDirInfo set;
    MakeSet(set, "Daily");
    KStringArray errors;
    CBackupStorageFtp* storage = Open(set, errors);
    ASSERT_NE(nullptr, storage) << Errors(errors);

    std::string archive = Local("archive", testenv::RandomBytes(200000, 3));
    std::string store = Local("store", "set store");
    ASSERT_EQ(1, storage->PutFile(archive.c_str(), "Daily_20240305_1407.zip.z000", nullptr, errors)) << Errors(errors);
    ASSERT_EQ(1, storage->PutFile(store.c_str(), "vxinfo.dat", nullptr, errors)) << Errors(errors);
    EXPECT_EQ(0, testenv::Run("cmp " + Quote(archive) + " " + Quote(m_server + "/vx/Daily/Daily_20240305_1407.zip.z000")));
    EXPECT_EQ("set store", testenv::ReadFile(m_server + "/vx/vxinfo.dat"));

    EXPECT_EQ((std::set<std::string>{"Daily_20240305_1407.zip.z000", "old.zip.z000", "root.txt", "vxinfo.dat"}),
              Listed(storage));
    storage->SetFullNames(1);
    EXPECT_EQ(1u, Listed(storage).count("/vx/Daily 05.03.2004 14.07/old.zip.z000"));
    storage->SetFullNames(0);

    // Every entry is fetched and deleted where it lies, also the root
    // folder's after the set folders were listed last.
    ASSERT_EQ(1, storage->FindFirst(1));
    CDiskFileInfo found;
    std::string fetched = ScratchPath("fetched");
    while (storage->FindNext(found, nullptr, nullptr)) {
        std::string name = found.m_Name.GetText();
        SCOPED_TRACE(name);
        errors.RemoveAll();
        ASSERT_EQ(1, storage->GetFoundFile(fetched.c_str(), errors)) << Errors(errors);
        std::string remote = name == "old.zip.z000" ? "/vx/Daily 05.03.2004 14.07/" + name
                             : name.find(".zip") != std::string::npos ? "/vx/Daily/" + name
                                                                      : "/vx/" + name;
        EXPECT_EQ(0, testenv::Run("cmp " + Quote(fetched) + " " + Quote(m_server + remote)));
        if (name == "root.txt" || name == "old.zip.z000") {
            EXPECT_EQ(1, storage->DeleteFoundFile());
            EXPECT_FALSE(testenv::Exists(m_server + remote));
        }
    }
    EXPECT_TRUE(testenv::Exists(m_server + "/vx/Daily old/x"));
    EXPECT_EQ((std::set<std::string>{"Daily_20240305_1407.zip.z000", "vxinfo.dat"}), Listed(storage));
    set.m_StorageInfo.CloseStorage();
}

TEST_F(FtpStorageTest, HostListAndFolderNamesFromSetNames)
{
    ASSERT_TRUE(StartServer()) << m_ftpd.Log();
    const std::string longName(60, 'n');
    struct {
        std::string setName;
        std::string folder;
    } cases[] = {
        {longName, longName.substr(0, 50)},
        {"a/../b", "a_.._b"},
        {"..", "__"},
        {"Caf\xc3\xa9" + std::string(46, 'x') + "\xc3\xa9tail", "Caf\xc3\xa9" + std::string(46, 'x')},
    };
    std::string archive = Local("archive", "data");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setName);
        CDirInfo set;
        // The first host refuses connections; the second logs on.
        MakeSet(set, c.setName.c_str(), STORAGE_FTP, "127.0.0.2;127.0.0.1");
        KStringArray errors;
        CBackupStorageFtp* storage = Open(set, errors);
        ASSERT_NE(nullptr, storage) << Errors(errors);
        ASSERT_EQ(1, storage->PutFile(archive.c_str(), "x.zip.z000", nullptr, errors)) << Errors(errors);
        EXPECT_TRUE(testenv::Exists(m_server + "/vx/" + c.folder + "/x.zip.z000")) << testenv::ListFolder(m_server + "/vx");
        set.m_StorageInfo.CloseStorage();
    }
}

// The move before a full backup is one rename of the set's folder, as the
// server's own command log shows, and it is asked only once the user agrees.
TEST_F(FtpStorageTest, FullBackupMovesTheSetFolderIntoADatedFolder)
{
    const std::string commands = ScratchPath("commands.log");
    ASSERT_TRUE(StartServer({"--log-commands", commands})) << m_ftpd.Log();
    // The renames the server was asked for since offset of its log.
    auto renames = [&](size_t offset) {
        std::string asked = testenv::ReadFile(commands), found;
        std::istringstream lines(asked.substr(std::min(offset, asked.size())));
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, 5, "RNFR ") == 0 || line.compare(0, 5, "RNTO ") == 0)
                found += line + "\n";
        }
        return found;
    };
    CDirInfo set;
    MakeSet(set, "Daily");
    KStringArray errors;
    CBackupStorageFtp* storage = Open(set, errors);
    ASSERT_NE(nullptr, storage) << Errors(errors);

    // Nothing there yet: no question, no dated folder.
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_server + "/vx/Daily")));
    EXPECT_EQ(1, storage->BeforeFullBackup(errors));
    EXPECT_EQ(0, m_recorder.CountKind(STATUS_FTP_FULL_QUESTION));
    EXPECT_EQ("Daily\n", testenv::ListFolder(m_server + "/vx"));

    testenv::WriteFile(m_server + "/vx/Daily/a.zip.z000", "a");
    testenv::WriteFile(m_server + "/vx/Daily/a.zip.z000.cat", "c");
    // The user says no: the files stay.
    m_recorder.answer = [](int kind, intptr_t) { return kind == STATUS_FTP_FULL_QUESTION ? 0 : 1; };
    size_t offset = testenv::ReadFile(commands).size();
    EXPECT_EQ(1, storage->BeforeFullBackup(errors));
    EXPECT_EQ("a.zip.z000\na.zip.z000.cat\n", testenv::ListFolder(m_server + "/vx/Daily"));
    EXPECT_EQ("", renames(offset));

    m_recorder.answer = nullptr;
    offset = testenv::ReadFile(commands).size();
    // The dated folder is named after the minute of the move, which may turn
    // while the move is made.
    KString datedBefore = storage->MakeDatedFolderName(GetTime64());
    EXPECT_EQ(1, storage->BeforeFullBackup(errors));
    KString dated = storage->MakeDatedFolderName(GetTime64());
    if (!testenv::Exists(m_server + "/vx/" + dated.GetText()))
        dated = datedBefore;
    std::string folder = m_server + "/vx/" + dated.GetText();
    EXPECT_EQ("RNFR /vx/Daily\nRNTO /vx/" + std::string(dated.GetText()) + "\n", renames(offset));
    EXPECT_EQ("", testenv::ListFolder(m_server + "/vx/Daily"));
    EXPECT_EQ("a.zip.z000\na.zip.z000.cat\n", testenv::ListFolder(folder)) << testenv::ListFolder(m_server + "/vx");
    // The dated folder's files stay in the listing (a restore can use them).
    EXPECT_EQ((std::set<std::string>{"a.zip.z000", "a.zip.z000.cat"}), Listed(storage));
    set.m_StorageInfo.CloseStorage();
}

TEST_F(FtpStorageTest, DroppedUploadIsResumedAndTheServerCopyIsWhole)
{
    ASSERT_TRUE(StartServer({"--drop-upload-after", "150000"})) << m_ftpd.Log();
    CDirInfo set;
    MakeSet(set, "Daily");
    KStringArray errors;
    CBackupStorageFtp* storage = Open(set, errors);
    ASSERT_NE(nullptr, storage) << Errors(errors);
    std::string archive = Local("archive", testenv::RandomBytes(700000, 9));
    ASSERT_EQ(1, storage->PutFile(archive.c_str(), "Daily_1.zip.z000", nullptr, errors)) << Errors(errors);
    EXPECT_EQ(0, testenv::Run("cmp " + Quote(archive) + " " + Quote(m_server + "/vx/Daily/Daily_1.zip.z000")));
    // The first send broke off; the second went on from what the server
    // held instead of sending everything again. Both went to the part's
    // name, which became the file's name once the server held every byte.
    EXPECT_FALSE(testenv::Exists(m_server + "/vx/Daily/Daily_1.zip.z000.dvpart"));
    std::string log = m_ftpd.Log();
    size_t broken = log.find("Daily_1.zip.z000.dvpart completed=0 bytes=");
    ASSERT_NE(std::string::npos, broken) << log;
    const std::string done = "Daily_1.zip.z000.dvpart completed=1 bytes=";
    size_t resumed = log.find(done, broken);
    ASSERT_NE(std::string::npos, resumed) << log;
    long first = std::stol(log.substr(broken + done.size()));
    long second = std::stol(log.substr(resumed + done.size()));
    EXPECT_GE(first, 150000);
    EXPECT_EQ(700000, first + second);
    set.m_StorageInfo.CloseStorage();
}

// An archive or catalog name on the server is taken over only when it holds
// the start of this very file (an earlier attempt's copy): another user or
// computer with a set of the same name keeps its files. The set store copy
// in the root folder is always replaced.
TEST_F(FtpStorageTest, NamesHeldByAnotherFileAreNotReplaced)
{
    ASSERT_TRUE(StartServer()) << m_ftpd.Log();
    const std::string ours = testenv::RandomBytes(300000, 31);
    const std::string theirs = testenv::RandomBytes(300000, 32);
    struct Case {
        const char* name;
        std::string onServer;   // what the server holds under name first
        int stored;             // PutFile's result
    } cases[] = {
        {"Daily_20240305_1407.zip.z000", theirs, 0},
        {"Daily_20240305_1407.zip.z000.cat", theirs.substr(0, 1000), 0},
        {"Daily_20240305_1408.zip.z000", ours.substr(0, 120000), 1},   // a send cut short
        {"Daily_20240305_1409.zip.z000", ours, 1},                      // a resend
        {"Daily_20240305_1410.zip.z000", "", 1},
    };
    const std::string folder = m_server + "/vx/Daily/";
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(folder)));
    for (const Case& c : cases)
        testenv::WriteFile(folder + c.name, c.onServer);
    testenv::WriteFile(m_server + "/vx/vxinfo.dat", theirs);
    CDirInfo set;
    MakeSet(set, "Daily");
    KStringArray errors;
    CBackupStorageFtp* storage = Open(set, errors);
    ASSERT_NE(nullptr, storage) << Errors(errors);
    std::string archive = Local("archive", ours);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errors.RemoveAll();
        EXPECT_EQ(c.stored, storage->PutFile(archive.c_str(), c.name, nullptr, errors)) << Errors(errors);
        EXPECT_TRUE(testenv::ReadFile(folder + c.name) == (c.stored ? ours : c.onServer));
        if (!c.stored) {
            EXPECT_NE(std::string::npos, Errors(errors).find(std::string("holds a file named ") + c.name))
                << Errors(errors);
        }
    }
    errors.RemoveAll();
    EXPECT_EQ(1, storage->PutFile(archive.c_str(), "vxinfo.dat", nullptr, errors)) << Errors(errors);
    EXPECT_TRUE(testenv::ReadFile(m_server + "/vx/vxinfo.dat") == ours);
    // A new name is told by the server's answer to SIZE: the folder is
    // entered once, to send, and not before for a listing (the server logs
    // the folder changes, not the listings).
    // The server writes its log on its own time: first the lines of the
    // sends before.
    std::string before;
    for (int i = 0; i < 250 && before.find("vxinfo.dat completed=1") == std::string::npos; ++i) {
        usleep(20000);
        before = m_ftpd.Log();
    }
    EXPECT_EQ(1, storage->PutFile(archive.c_str(), "Daily_20240305_1411.zip.z000", nullptr, errors)) << Errors(errors);
    std::string added;
    for (int i = 0; i < 250 && added.find("1411.zip.z000 completed=1") == std::string::npos; ++i) {
        usleep(20000);
        added = m_ftpd.Log().substr(before.size());
    }
    size_t entered = 0;
    for (size_t at = added.find(" CWD "); at != std::string::npos; at = added.find(" CWD ", at + 1))
        ++entered;
    EXPECT_EQ(1u, entered) << added;
    set.m_StorageInfo.CloseStorage();
}

// Servers that do not rename as the part names need: one whose account may
// not rename at all, one that renames onto no existing name. Each upload
// ends under its name, the set store copy replaces the one there, no part
// or moved-aside file stays, and the server never holds the set store copy's
// name empty of a whole copy (its log shows the old copy moved aside before
// the new one takes the name, never deleted first). Only the server that
// renames nothing makes the storage send straight to the names, once.
TEST_F(FtpStorageTest, ServersThatRefuseRenamesStillGetEveryFileAndKeepTheOldCopyUntilReplaced)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int refusesRenames;
    } cases[] = {
        {"an account without the right to rename", {"--perm", "elradmwMT"}, 1},
        {"a server that renames onto no existing name", {"--no-rename-over"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_ftpd.Stop();
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(m_server) + "/* && mkdir -p " + Quote(m_server + "/vx")));
        testenv::WriteFile(m_server + "/vx/vxinfo.dat", "the copy of the run before");
        ASSERT_TRUE(StartServer(c.options)) << m_ftpd.Log();
        CDirInfo set;
        MakeSet(set, "Daily");
        KStringArray errors;
        CBackupStorageFtp* storage = Open(set, errors);
        ASSERT_NE(nullptr, storage) << Errors(errors);
        std::string archive = Local("archive", testenv::RandomBytes(200000, 41));
        std::string store = Local("store", "the new set store copy");
        EXPECT_EQ(1, storage->PutFile(archive.c_str(), "Daily_20240305_1407.zip.z000", nullptr, errors))
            << Errors(errors);
        EXPECT_EQ(1, storage->PutFile(store.c_str(), "vxinfo.dat", nullptr, errors)) << Errors(errors);
        EXPECT_EQ(c.refusesRenames, storage->RefusesRenames());
        EXPECT_EQ(0, testenv::Run("cmp " + Quote(archive) + " " +
                                  Quote(m_server + "/vx/Daily/Daily_20240305_1407.zip.z000")));
        EXPECT_EQ("the new set store copy", testenv::ReadFile(m_server + "/vx/vxinfo.dat"));
        std::string leftovers;
        testenv::Run("cd " + Quote(m_server) + " && find . -name '*.dvpart' -o -name '*.dvold'", &leftovers);
        EXPECT_EQ("", leftovers);
        set.m_StorageInfo.CloseStorage();
        const std::string log = m_ftpd.Log();
        EXPECT_EQ(std::string::npos, log.find("DELE " + m_server + "/vx/vxinfo.dat 250")) << log;
        if (!c.refusesRenames) {
            size_t aside = log.find("RNTO " + m_server + "/vx/vxinfo.dat.dvold");
            size_t into = log.find("RNTO " + m_server + "/vx/vxinfo.dat 250");
            EXPECT_NE(std::string::npos, aside) << log;
            EXPECT_NE(std::string::npos, into) << log;
            EXPECT_LT(aside, into) << log;
        }
    }
}

// What a replacement stopped between "old moved aside" and "new renamed in"
// leaves on a server that renames onto no existing name: the old copy under
// "<name>.dvold" and the name free. The next store of that name removes the
// copy aside where it is provably the old copy of that name (the set store
// copy, meant to be replaced; a catalog of the very bytes stored again) and
// leaves any other.
TEST_F(FtpStorageTest, TheNextStoreOfANameRemovesTheCopyAStoppedReplacementLeftAside)
{
    ASSERT_TRUE(StartServer({"--no-rename-over"})) << m_ftpd.Log();
    const std::string catalog = "Daily_20240305_1407.zip.z000.cat";
    const std::string other = "Daily_20240305_1408.zip.z000.cat";
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_server + "/vx/Daily")));
    testenv::WriteFile(m_server + "/vx/vxinfo.dat.dvold", "the copy of the run before");
    testenv::WriteFile(m_server + "/vx/Daily/" + catalog + ".dvold", "the catalog of the queued volume");
    testenv::WriteFile(m_server + "/vx/Daily/" + other + ".dvold", "a catalog of other bytes");
    CDirInfo set;
    MakeSet(set, "Daily");
    KStringArray errors;
    CBackupStorageFtp* storage = Open(set, errors);
    ASSERT_NE(nullptr, storage) << Errors(errors);
    struct Case {
        std::string name, local, folder;
        bool asideGoes;
    } cases[] = {
        {"vxinfo.dat", "the new set store copy", "/vx", true},
        {catalog, "the catalog of the queued volume", "/vx/Daily", true},
        {other, "the catalog of the queued volume", "/vx/Daily", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string local = Local("local " + c.name, c.local);
        EXPECT_EQ(1, storage->PutFile(local.c_str(), c.name.c_str(), nullptr, errors)) << Errors(errors);
        EXPECT_EQ(c.local, testenv::ReadFile(m_server + c.folder + "/" + c.name));
        EXPECT_EQ(!c.asideGoes, testenv::Exists(m_server + c.folder + "/" + c.name + ".dvold"));
    }
    set.m_StorageInfo.CloseStorage();
}

TEST_F(FtpStorageTest, UploadTheServerDoesNotKeepWholeFails)
{
    ASSERT_TRUE(StartServer({"--keep-upload-bytes", "1000"})) << m_ftpd.Log();
    CDirInfo set;
    MakeSet(set, "Daily");
    KStringArray errors;
    CBackupStorageFtp* storage = Open(set, errors);
    ASSERT_NE(nullptr, storage) << Errors(errors);
    std::string archive = Local("archive", testenv::RandomBytes(5000, 4));
    EXPECT_EQ(0, storage->PutFile(archive.c_str(), "Daily_1.zip.z000", nullptr, errors));
    EXPECT_NE(std::string::npos, Errors(errors).find("holds 1000 of the 5000 bytes")) << Errors(errors);
    set.m_StorageInfo.CloseStorage();
}

TEST_F(FtpStorageTest, OpeningRetriesWhileTheSetRunsAndStopsWhenAsked)
{
    // A server that takes each connection and closes it at once: a passing
    // trouble, tried five times while the set runs (its callback is
    // attached), unless the user stops. A port where nothing listens
    // refuses: each refusal counts toward the storage's limit as a time-out
    // does, so the second one ends the attempts.
    nettest::Listener closing;
    std::thread closer([&] {
        for (int fd; (fd = closing.AcceptOne()) >= 0;)
            ::close(fd);
    });
    const int refusing = testenv::FreePort();
    struct {
        const char* name;
        int port;
        int pollAnswer;
        int attempts;
        int textId;
        std::string failure;
    } cases[] = {
        {"closes at once", closing.port, 1, 5, TXT_FTP_LOGON_FAILED,
         "What failed: the server's greeting: the server closed the connection"},
        {"closes at once, stopped", closing.port, 0, 1, TXT_BACKUP_RESULT_STOPPED, ""},
        {"refuses", refusing, 1, 1, TXT_FTP_LOGON_FAILED,
         "What failed: connecting to 127.0.0.1 port " + std::to_string(refusing) + ": Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_port = c.port;
        CDirInfo set;
        MakeSet(set, "Daily");
        m_recorder.Clear();
        int poll = c.pollAnswer;
        m_recorder.answer = [poll](int kind, intptr_t) { return kind == STATUS_POLL ? poll : 1; };
        KStringArray errors;
        EXPECT_EQ(nullptr, set.m_StorageInfo.OpenStorage(errors));
        EXPECT_EQ(c.attempts, m_recorder.Count(STATUS_TEXT_ID, TXT_FTP_ATTEMPT_FAILED));
        ASSERT_GT(errors.GetSize(), 0);
        EXPECT_EQ(storagetest::Message(c.textId), errors[0].GetText()) << Errors(errors);
        if (!c.failure.empty()) {
            EXPECT_NE(std::string::npos, Errors(errors).find(c.failure)) << Errors(errors);
        }
    }
    ::shutdown(closing.fd, SHUT_RDWR);
    closer.join();
}

TEST_F(FtpStorageTest, RedirectedUploadsLandInTheDiskFolder)
{
    ASSERT_TRUE(StartServer()) << m_ftpd.Log();
    std::string folder = ScratchPath("redirect");
    ASSERT_EQ(1, CVXConfDatabase::SetValue("RedirectFTPTransfersToDiskFolder", folder.c_str()));
    CDirInfo set;
    MakeSet(set, "Daily");
    m_recorder.answer = [](int kind, intptr_t) { return kind == STATUS_FTP_QUESTION ? 2 : 1; };
    KStringArray errors;
    CBackupStorageFtp* storage = Open(set, errors);
    ASSERT_NE(nullptr, storage) << Errors(errors);
    std::string archive = Local("archive", "archive data");
    ASSERT_EQ(1, storage->PutFile(archive.c_str(), "a.zip.z000", nullptr, errors));
    ASSERT_EQ(1, storage->PutFile(archive.c_str(), "vxinfo.dat", nullptr, errors));
    EXPECT_EQ(1, m_recorder.CountKind(STATUS_FTP_QUESTION));
    EXPECT_EQ("archive data", testenv::ReadFile(folder + "/Daily/a.zip.z000"));
    EXPECT_EQ("archive data", testenv::ReadFile(folder + "/vxinfo.dat"));
    EXPECT_FALSE(testenv::Exists(m_server + "/vx/Daily"));
    EXPECT_FALSE(testenv::Exists(m_server + "/vx/vxinfo.dat"));
    set.m_StorageInfo.CloseStorage();
    CVXConfDatabase::SetValue("RedirectFTPTransfersToDiskFolder", "");
}

TEST_F(FtpStorageTest, TlsServersKeepTheSetFolder)
{
    ASSERT_TRUE(nettest::MakeCertificate(Scratch()));
    ASSERT_TRUE(StartServer({"--tls", ScratchPath("cert.pem"), ScratchPath("key.pem")})) << m_ftpd.Log();
    CDirInfo set;
    MakeSet(set, "Daily", STORAGE_FTP, "127.0.0.1(both)");
    KStringArray errors;
    CBackupStorageFtp* storage = Open(set, errors);
    ASSERT_NE(nullptr, storage) << Errors(errors);
    std::string archive = Local("archive", testenv::RandomBytes(300000, 5));
    ASSERT_EQ(1, storage->PutFile(archive.c_str(), "a.zip.z000", nullptr, errors)) << Errors(errors);
    EXPECT_EQ(0, testenv::Run("cmp " + Quote(archive) + " " + Quote(m_server + "/vx/Daily/a.zip.z000")));
    ASSERT_EQ(1, storage->FindFirst(1));
    CDiskFileInfo found;
    ASSERT_EQ(1, storage->FindNext(found, nullptr, nullptr));
    std::string fetched = ScratchPath("fetched");
    ASSERT_EQ(1, storage->GetFoundFile(fetched.c_str(), errors)) << Errors(errors);
    EXPECT_EQ(0, testenv::Run("cmp " + Quote(archive) + " " + Quote(fetched)));
    set.m_StorageInfo.CloseStorage();
}

TEST_F(FtpStorageTest, VsftpdWithTlsSessionReuse)
{
    if (::access("/usr/sbin/vsftpd", X_OK) != 0 || ::getuid() != 0)
        GTEST_SKIP() << "vsftpd runs here only as root";
    ASSERT_TRUE(nettest::MakeCertificate(Scratch()));
    // The anonymous root is not writable by the ftp user: the sets go
    // below "pub" (the custom root folder setting).
    std::string root = ScratchPath("root");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(root + "/pub") + " " + Quote(ScratchPath("empty")) +
                              " && chown ftp " + Quote(root + "/pub") + " && chmod 755 " + Quote(Scratch()) + " " +
                              Quote(root)));
    testenv::ServerProcess vsftpd;
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        m_port = testenv::FreePort();
        std::string conf = ScratchPath("vsftpd.conf");
        testenv::WriteFile(conf, "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
                                     std::to_string(m_port) +
                                     "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root=" + root +
                                     "\nno_anon_password=YES\nwrite_enable=YES\nanon_upload_enable=YES\n"
                                     "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
                                     "secure_chroot_dir=" + ScratchPath("empty") +
                                     "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nssl_enable=YES\n"
                                     "allow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
                                     "rsa_cert_file=" + ScratchPath("cert.pem") + "\nrsa_private_key_file=" +
                                     ScratchPath("key.pem") +
                                     "\nrequire_ssl_reuse=YES\nstrict_ssl_read_eof=YES\nxferlog_enable=NO\n");
        started = vsftpd.Start({"/usr/sbin/vsftpd", conf}, m_port);
    }
    ASSERT_TRUE(started) << vsftpd.Log();
    ASSERT_EQ(1, CVXConfDatabase::SetValue("CustomRootFTPFolder", "pub"));
    CDirInfo set;
    MakeSet(set, "Daily", STORAGE_FTP, "127.0.0.1(both)");
    set.m_StorageInfo.ftp.User = "anonymous";
    KStringArray errors;
    CBackupStorageFtp* storage = Open(set, errors);
    ASSERT_NE(nullptr, storage) << Errors(errors);
    std::string archive = Local("archive", testenv::RandomBytes(500000, 6));
    ASSERT_EQ(1, storage->PutFile(archive.c_str(), "a.zip.z000", nullptr, errors)) << Errors(errors);
    EXPECT_EQ(0, testenv::Run("cmp " + Quote(archive) + " " + Quote(root + "/pub/vx/Daily/a.zip.z000")));
    EXPECT_EQ((std::set<std::string>{"a.zip.z000"}), Listed(storage));
    set.m_StorageInfo.CloseStorage();
    CVXConfDatabase::SetValue("CustomRootFTPFolder", "");
}

// ---- the mirror storage (what it shares with the local mirror:
// mirror_storage_test.cpp) ----

TEST_F(FtpStorageTest, MirrorCatalogWalksTheServerTreeNoDeeperThanItsLimit)
{
    ASSERT_TRUE(StartServer()) << m_ftpd.Log();
    // Deeper than any walk goes, on the server only.
    std::string deep = m_server + "/vx/Mirror/d";
    for (int i = 1; i < 70; ++i)
        deep += "/d";
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(deep)));
    CDirInfo set;
    MakeSet(set, "Mirror", STORAGE_FTP_MIRROR);
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(nullptr, storage) << Errors(errors);

    CBackupStorageFtpCopy::SetSettleSeconds(0);
    EXPECT_EQ(0, storage->UpdateCatalogs(0));
    CBackupStorageFtpCopy::SetSettleSeconds(62);
    KStringArray catalogs;
    set.ListCatalogFiles(catalogs);
    ASSERT_EQ(1, catalogs.GetSize());
    std::set<std::string> paths;
    for (const std::string& line : mirrortest::ListLines(catalogs[0].GetText()))
        paths.insert(mirrortest::LinePath(line));
    std::string deepest = "/d/";
    while (paths.count(deepest + "d/"))
        deepest += "d/";
    EXPECT_EQ(CBackupStorageFtpCopy::MAX_TREE_DEPTH * 2 + 1, (int)deepest.size());
    set.m_StorageInfo.CloseStorage();
}

}  // namespace
