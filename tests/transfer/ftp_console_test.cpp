// FTP sets driven from their ".bs" files through the built backup-console,
// against pyftpdlib on 127.0.0.1: an "FTP" set backs up in full, then
// incrementally, and each point in time restores into an empty folder equal
// to the tree of that time; the server's folder holds the set folder, the
// dated folder of a later full backup and what version-history pruning left.
// An "FTP_COPY" set mirrors the tree into the server's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FtpTestUtil.h"
#include "console/ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace {

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

class FtpConsoleTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source tree");
        m_server = ScratchPath("server");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source + "/docs/deep") + " " + Quote(m_source + "/empty") +
                                  " " + Quote(m_server)));
        testenv::WriteFile(m_source + "/docs/notes.txt", "first line\n");
        testenv::WriteFile(m_source + "/docs/deep/to be removed.txt", "soon gone\n");
        testenv::WriteFile(m_source + "/docs/empty.txt", "");
        testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(300000, 11));
        // An hour old, so that changes below get later modification times.
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '1 hour ago' {} +"));
        ASSERT_TRUE(ftptest::StartPyFtpd(m_ftpd, &m_port, m_server));
    }

    std::string SetFile(const std::string& type, const std::string& extra = "")
    {
        std::string path = ScratchPath("Daily.bs");
        consoletest::WriteSetFile(path, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=" + type +
                                            "\nFTP_ADDRESS=127.0.0.1\nFTP_PORT=" + std::to_string(m_port) +
                                            "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n" + extra);
        return Quote(path);
    }

    // diff of two trees; empty when equal.
    static std::string Diff(const std::string& a, const std::string& b)
    {
        std::string out;
        testenv::Run("diff -r --no-dereference " + Quote(a) + " " + Quote(b) + " 2>&1", &out);
        return out;
    }

    // The names in a server folder, one a line, sorted.
    std::string ServerList(const std::string& folder)
    {
        std::string out;
        testenv::Run("cd " + Quote(m_server + "/" + folder) + " && ls -1 | sort", &out);
        return out;
    }

    // Restores point (1 = oldest; 0 = the one point of a set with one
    // backup, which is not asked) into a new folder, fetching the catalogs
    // from the server first when asked to; the run.
    CProgramRun Restore(const std::string& set, int point, const std::string& target, const std::string& clock,
                        bool fetchCatalogs = false)
    {
        std::string answers = std::string(fetchCatalogs ? "Y\n" : "N\n") + (point ? std::to_string(point) + "\n" : "") + target + "\n" + m_source + "\n\n";
        return RunProgram("-r " + set, answers.c_str(), clock);
    }

    std::string m_source, m_server;
    testenv::ServerProcess m_ftpd;
    int m_port = 0;
};

TEST_F(FtpConsoleTest, BacksUpToTheServerAndRestoresEachPointInTime)
{
    std::string set = SetFile("FTP");
    CProgramRun run = RunProgram("-bf " + set);
    ASSERT_EQ(0, run.code) << run.output;
    std::string fullTree = ScratchPath("tree at full");
    ASSERT_EQ(0, testenv::Run("cp -a " + Quote(m_source) + " " + Quote(fullTree)));

    // The set folder holds the archive and its catalog; the set store copy
    // lies in the root folder beside it.
    std::string setFolder = ServerList("vx/Daily");
    EXPECT_NE(std::string::npos, setFolder.find(".zip.z000\n")) << setFolder;
    EXPECT_NE(std::string::npos, setFolder.find(".zip.z000.cat\n")) << setFolder;
    EXPECT_EQ(std::string::npos, setFolder.find("vxinfo.dat")) << setFolder;
    EXPECT_TRUE(testenv::Exists(m_server + "/vx/vxinfo.dat")) << ServerList("vx");

    testenv::WriteFile(m_source + "/docs/notes.txt", "first line\nsecond line\n");
    testenv::WriteFile(m_source + "/docs/new file.txt", "added after the full backup\n");
    ASSERT_EQ(0, testenv::Run("rm " + Quote(m_source + "/docs/deep/to be removed.txt")));
    const std::string later = consoletest::ClockAhead();
    run = RunProgram("-bi " + set, nullptr, later);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Incremental backup - ")) << run.output;

    // Each archive on the server is the one written locally (the catalogs
    // list them by name); both points in time come back whole.
    // The catalogs come from the server first: the local ones are gone.
    ASSERT_EQ(0, testenv::Run("rm " + Quote(DataDir()) + "/Catalogs/Daily/*.cat"));
    std::string restored = ScratchPath("at incremental");
    run = Restore(set, 2, restored, later, true);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ("", Diff(m_source, restored + m_source)) << run.output;
    restored = ScratchPath("at full");
    run = Restore(set, 1, restored, later);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ("", Diff(fullTree, restored + m_source)) << run.output;

    // A second full backup first moves the set folder's files into a dated
    // folder beside it.
    std::string before = ServerList("vx/Daily");
    const std::string third = consoletest::ClockAhead(360);
    run = RunProgram("-bf " + set, nullptr, third);
    ASSERT_EQ(0, run.code) << run.output;
    std::string dated;
    testenv::Run("cd " + Quote(m_server + "/vx") + " && ls -1d 'Daily '[0-9][0-9].[0-9][0-9].[0-9][0-9][0-9][0-9]' '"
                 "[0-9][0-9].[0-9][0-9]",
                 &dated);
    ASSERT_FALSE(dated.empty()) << ServerList("vx");
    dated.pop_back();
    EXPECT_EQ(before, ServerList("vx/" + dated));
    std::string now = ServerList("vx/Daily");
    EXPECT_EQ(2, std::count(now.begin(), now.end(), '\n')) << now;
    EXPECT_EQ(std::string::npos, now.find(before.substr(0, before.find('\n')))) << now;
}

// A server folder listing 20,000 catalogs of the set without archives: the
// catalog download fetches only the catalog of the archive there, says how
// many it left, and the restore ends cleanly within the time limit.
TEST_F(FtpConsoleTest, CatalogDownloadSkipsCatalogsWithoutArchives)
{
    std::string set = SetFile("FTP");
    CProgramRun run = RunProgram("-bf " + set);
    ASSERT_EQ(0, run.code) << run.output;
    std::string out;
    ASSERT_EQ(0, testenv::Run("cd " + Quote(m_server + "/vx/Daily") + " && python3 -c " +
                                  Quote("for i in range(20000):\n"
                                        "  open('Daily_2020%04d_%04d.zip.z000.cat' % (101 + i // 1440, i % 1440), "
                                        "'w').close()\n") +
                                  " 2>&1",
                              &out))
        << out;
    ASSERT_EQ(0, testenv::Run("rm " + Quote(DataDir()) + "/Catalogs/Daily/*.cat"));
    std::string restored = ScratchPath("restored");
    run = RunProgram("-r " + set, ("Y\n" + restored + "\n" + m_source + "\n\n").c_str(), "", 120);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos,
              run.output.find("20000 catalogs on the storage belong to no archive there and were not downloaded."))
        << run.output;
    EXPECT_EQ("", Diff(m_source, restored + m_source)) << run.output;
    std::string cached;
    testenv::Run("ls " + Quote(DataDir() + "/Catalogs/Daily") + " | grep -c '\\.cat$'", &cached);
    EXPECT_EQ("1\n", cached);
}

// A volume left under its part name in the middle of a run on the server
// (the volumes after it are there whole): the catalogs downloaded anew
// include its catalog, and the restore names the volume as not found and
// ends with errors, never as a success without the files it held.
TEST_F(FtpConsoleTest, AVolumeMissingFromTheMiddleOfARunIsNamedAfterTheCatalogDownload)
{
    // Three volumes at least: each file fills one on its own.
    for (int i = 1; i <= 3; ++i)
        testenv::WriteFile(m_source + "/big" + std::to_string(i) + ".bin", testenv::RandomBytes(3500000, 40 + i));
    std::string set = SetFile("FTP");
    CProgramRun run = RunProgram("-bf " + set);
    ASSERT_EQ(0, run.code) << run.output;
    std::string volumes;
    testenv::Run("cd " + Quote(m_server + "/vx/Daily") + " && ls | grep -E '\\.zip\\.z[0-9]+$' | sort", &volumes);
    const std::string runName = volumes.substr(0, volumes.find(".zip.") + 5), middle = runName + "z001";
    ASSERT_TRUE(consoletest::Contains(volumes, middle + "\n")) << volumes;
    ASSERT_TRUE(consoletest::Contains(volumes, runName + "z002\n")) << volumes;
    ASSERT_EQ(0, testenv::Run("cd " + Quote(m_server + "/vx/Daily") + " && mv " + Quote(middle) + " " +
                              Quote(middle + ".dvpart")));
    ASSERT_EQ(0, testenv::Run("rm " + Quote(DataDir()) + "/Catalogs/Daily/*.cat"));

    run = Restore(set, 0, ScratchPath("restored"), "", true);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "[Ended with errors.]")) << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "was not restored")) << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "    " + middle + "\n")) << run.output;
    EXPECT_TRUE(testenv::Exists(DataDir() + "/Catalogs/Daily/" + middle + ".cat"));
}

// A server that sends half of each catalog and then says the transfer is
// complete (226). The download names the catalog, the bytes received and
// the server's reply; the cached catalog stays as it was and the restore
// uses it, ending with a warning that the catalogs were not all downloaded.
// Without a cached copy the restore cannot list anything, and the reason is
// on screen above the message that says so. Once the server sends whole
// files again, the download is clean.
TEST_F(FtpConsoleTest, CatalogCutShortInTheDownloadKeepsTheCachedOne)
{
    const std::string cut = ScratchPath("cut catalogs");
    testenv::ServerProcess cutting;
    ASSERT_TRUE(ftptest::StartPyFtpd(cutting, &m_port, m_server, {"--cut-catalogs-while", cut}));
    std::string set = SetFile("FTP");
    CProgramRun run = RunProgram("-bf " + set);
    ASSERT_EQ(0, run.code) << run.output;
    std::string name;
    testenv::Run("ls " + Quote(DataDir() + "/Catalogs/Daily") + " | grep '\\.cat$'", &name);
    ASSERT_FALSE(name.empty());
    name.pop_back();
    const std::string cached = DataDir() + "/Catalogs/Daily/" + name;
    const std::string before = testenv::ReadFile(cached);
    const std::string stored = testenv::ReadFile(m_server + "/vx/Daily/" + name);
    ASSERT_EQ(before, stored);

    testenv::WriteFile(cut, "");
    std::string restored = ScratchPath("from the kept catalog");
    run = Restore(set, 0, restored, "", true);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "The catalog " + name + " could not be downloaded from the storage; "
                                                  "the copy kept here, if there is one, stays in use."))
        << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "> /vx/Daily/" + name + ": " + std::to_string(stored.size() / 2) +
                                                      " of the " + std::to_string(stored.size()) +
                                                      " bytes were received."))
        << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "> 226 ")) << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "Not every catalog could be downloaded from the storage (see above); "
                                                  "the restore used the copies kept here."))
        << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "[Ended with warnings.]")) << run.output;
    EXPECT_EQ(before, testenv::ReadFile(cached));
    EXPECT_EQ("", Diff(m_source, restored + m_source)) << run.output;

    // Nothing kept here: nothing to restore, and the reason is named.
    ASSERT_EQ(0, std::remove(cached.c_str()));
    run = Restore(set, 0, ScratchPath("nothing kept"), "", true);
    EXPECT_EQ(5, run.code) << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "The catalog " + name + " could not be downloaded")) << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, " bytes were received.")) << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "Can't create a list of backed up files!")) << run.output;
    EXPECT_FALSE(testenv::Exists(cached));

    // Whole again.
    ASSERT_EQ(0, std::remove(cut.c_str()));
    restored = ScratchPath("downloaded whole");
    run = Restore(set, 0, restored, "", true);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_FALSE(consoletest::Contains(run.output, "could not be downloaded")) << run.output;
    EXPECT_TRUE(consoletest::Contains(run.output, "[Ended successfully.]")) << run.output;
    EXPECT_EQ(stored, testenv::ReadFile(cached));
    EXPECT_EQ("", Diff(m_source, restored + m_source)) << run.output;
}

TEST_F(FtpConsoleTest, VersionHistoryPruningDeletesOnTheServer)
{
    std::string set = SetFile("FTP", "MAX_VERSION_HISTORY_LENGHT=1\n");
    CProgramRun run = RunProgram("-bf " + set);
    ASSERT_EQ(0, run.code) << run.output;
    std::string afterFull = ServerList("vx/Daily");
    // Incremental runs that change one file each time. The first of them
    // holds only that file; once it is stored again beyond the one version
    // kept, that session leaves the server. The full backup holds
    // everything else and stays.
    std::string firstIncremental;
    for (int i = 1; i <= 3; ++i) {
        testenv::WriteFile(m_source + "/docs/notes.txt", "version " + std::to_string(i) + "\n");
        // Each version a time of its own (the runs take less than a second,
        // and the versions have one size), older than the run that stores it.
        ASSERT_EQ(0, testenv::Run("touch -d '" + std::to_string(50 - 10 * i) + " minutes ago' " +
                                  Quote(m_source + "/docs/notes.txt")));
        run = RunProgram("-bi " + set, nullptr, consoletest::ClockAhead(180 * i));
        ASSERT_EQ(0, run.code) << run.output;
        if (i == 1) {
            std::string now = ServerList("vx/Daily");
            for (size_t p = 0, e; (e = now.find('\n', p)) != std::string::npos; p = e + 1) {
                std::string line = now.substr(p, e - p + 1);
                if (afterFull.find(line) == std::string::npos)
                    firstIncremental += line;
            }
        }
    }
    std::string left = ServerList("vx/Daily");
    ASSERT_EQ(2, std::count(firstIncremental.begin(), firstIncremental.end(), '\n')) << firstIncremental;
    for (size_t p = 0, e; (e = firstIncremental.find('\n', p)) != std::string::npos; p = e + 1)
        EXPECT_EQ(std::string::npos, left.find(firstIncremental.substr(p, e - p + 1))) << left;
    EXPECT_NE(std::string::npos, left.find(afterFull)) << left;
    EXPECT_EQ(6, std::count(left.begin(), left.end(), '\n')) << left;
    std::string log = testenv::ReadFile(DataDir() + "/Catalogs/Daily/Daily.log");
    EXPECT_NE(std::string::npos, log.find("VH_DELETE_ARCHIVE_OK")) << log;
    EXPECT_EQ(std::string::npos, log.find("VH_DELETE_ARCHIVE_ERROR")) << log;
}

TEST_F(FtpConsoleTest, ResumesAnUploadTheServerDrops)
{
    m_ftpd.Stop();
    ASSERT_TRUE(ftptest::StartPyFtpd(m_ftpd, &m_port, m_server, {"--drop-upload-after", "100000"})) << m_ftpd.Log();
    std::string set = SetFile("FTP");
    CProgramRun run = RunProgram("-bf " + set);
    ASSERT_EQ(0, run.code) << run.output;
    // The bytes went to a name of their own until the server held them all.
    EXPECT_NE(std::string::npos, m_ftpd.Log().find("zip.z000.dvpart completed=0")) << m_ftpd.Log();
    std::string parts;
    testenv::Run("ls " + Quote(m_server + "/vx/Daily") + " | grep dvpart", &parts);
    EXPECT_EQ("", parts);
    std::string archive;
    testenv::Run("ls " + Quote(m_server + "/vx/Daily") + " | grep 'zip[.]z000$'", &archive);
    ASSERT_FALSE(archive.empty());
    archive.pop_back();
    EXPECT_EQ(0, testenv::Run("unzip -tq " + Quote(m_server + "/vx/Daily/" + archive) + " >/dev/null 2>&1"));
    std::string restored = ScratchPath("restored");
    run = Restore(set, 0, restored, "");
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ("", Diff(m_source, restored + m_source)) << run.output;
}

TEST_F(FtpConsoleTest, MirrorSetCopiesTheTreeToTheServer)
{
    std::string set = SetFile("FTP_COPY");
    CProgramRun run = RunProgram("-bf " + set);
    ASSERT_EQ(0, run.code) << run.output;
    std::string mirror = m_server + "/vx/Daily" + m_source;
    EXPECT_EQ("", Diff(m_source, mirror));

    testenv::WriteFile(m_source + "/docs/notes.txt", "changed\n");
    testenv::WriteFile(m_source + "/docs/new file.txt", "new\n");
    run = RunProgram("-bi " + set, nullptr, consoletest::ClockAhead());
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_EQ("changed\n", testenv::ReadFile(mirror + "/docs/notes.txt"));
    EXPECT_EQ("new\n", testenv::ReadFile(mirror + "/docs/new file.txt"));

    // The catalogs of the two runs list what each mirrored, under local
    // paths.
    std::string text;
    ASSERT_EQ(0, testenv::Run("cd " + Quote(DataDir() + "/Catalogs/Daily") +
                                  " && for f in $(ls *.cat | sort); do python3 -c 'import sys,zlib; "
                                  "d=zlib.decompressobj(); sys.stdout.write((d.decompress(open(sys.argv[1],\"rb\")"
                                  ".read())+d.flush()).decode())' $f; done",
                              &text));
    for (const char* path : {"/docs/notes.txt", "/docs/deep/to be removed.txt", "/random.bin", "/empty/",
                             "/docs/new file.txt"})
        EXPECT_NE(std::string::npos, text.find("&" + m_source + path + "\n")) << path << "\n" << text;
    EXPECT_EQ(2, [&] {
        int n = 0;
        for (size_t p = 0; (p = text.find("&" + m_source + "/docs/notes.txt\n", p)) != std::string::npos; ++p)
            ++n;
        return n;
    }()) << text;
}

// A symbolic link in an "FTP_COPY" set: never uploaded as a copy of its
// target. A server that makes links (SITE SYMLINK) holds it as a link and
// the run ends cleanly; one that makes none gets nothing under the link's
// name, and the run says so in a warning that names the link. Either way the
// catalog lists it as the link it is, once.
TEST_F(FtpConsoleTest, MirrorSetMirrorsALinkAsALink)
{
    // Without blanks: the command that makes a link separates its two
    // paths by one.
    const std::string tree = ScratchPath("linked");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(tree) + " && cd " + Quote(tree) +
                              " && printf 'the target\n' > notes.txt && ln -s notes.txt link.txt"));
    struct LinkCase {
        const char* name;
        std::vector<std::string> serverOptions;
        const char* result;
        bool linkOnServer;
        bool warned;
    };
    const LinkCase cases[] = {
        {"a server that makes links", {"--site-symlink"}, "Ended successfully.", true, false},
        {"a server that makes none", {}, "Ended with warnings.", false, true},
    };
    int index = 0;
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_ftpd.Stop();
        const std::string server = ScratchPath("server" + std::to_string(++index));
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(server)));
        ASSERT_TRUE(ftptest::StartPyFtpd(m_ftpd, &m_port, server, c.serverOptions)) << m_ftpd.Log();
        const std::string set = ScratchPath("Links" + std::to_string(index) + ".bs");
        consoletest::WriteSetFile(set, "INCLUDE_FILES1=" + tree + "\nSTORAGE_TYPE=FTP_COPY\nFTP_ADDRESS=127.0.0.1\n"
                                       "FTP_PORT=" + std::to_string(m_port) +
                                       "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n");
        CProgramRun run = RunProgram("-bf " + Quote(set));
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(c.result)) << run.output;
        const std::string warning = "The FTP server did not make the symbolic link " + tree + "/link.txt";
        EXPECT_EQ(c.warned, run.output.find(warning) != std::string::npos) << run.output;

        const std::string mirror = server + "/vx/Links" + std::to_string(index) + tree;
        EXPECT_EQ("the target\n", testenv::ReadFile(mirror + "/notes.txt"));
        std::string linkText;
        testenv::Run("readlink " + Quote(mirror + "/link.txt"), &linkText);
        EXPECT_EQ(c.linkOnServer ? "notes.txt\n" : "", linkText);
        if (!c.linkOnServer) {
            EXPECT_FALSE(testenv::Exists(mirror + "/link.txt"));
        }
        // Not one upload of the link's name.
        EXPECT_EQ(std::string::npos, m_ftpd.Log().find("link.txt completed=")) << m_ftpd.Log();

        std::string text;
        ASSERT_EQ(0, testenv::Run("cd " + Quote(DataDir() + "/Catalogs/Links" + std::to_string(index)) +
                                      " && for f in *.cat; do python3 -c 'import sys,zlib; "
                                      "d=zlib.decompressobj(); sys.stdout.write((d.decompress(open(sys.argv[1],\"rb\")"
                                      ".read())+d.flush()).decode())' $f; done",
                                  &text));
        // Time, the link text's length, 0, the mode of a link (0120777).
        EXPECT_NE(std::string::npos, text.find("&9&0&41471&" + tree + "/link.txt\n")) << text;
    }
}

// A mirror catalog that cannot be saved: the server (or the mirror folder)
// takes every file, then the list of what was mirrored cannot be written (a
// file size limit that the run's other files, the unpacked language file
// among them, stay under and the catalog of 1200 names does not). The FTP mirror ends with errors as the local mirror
// does, naming the catalog that stays queued.
TEST_F(FtpConsoleTest, MirrorCatalogThatCannotBeSavedIsAnError)
{
    const std::string tree = ScratchPath("many");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(tree) + " && cd " + Quote(tree) +
                              " && for i in $(seq -w 1 1200); do echo $i > f$i; done"));
    // A line per file in the log would outgrow the limit as well.
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(DataDir())));
    testenv::WriteFile(DataDir() + "/ui.conf", "FTP_PROXY_ADDRESS = \nFTP_PROXY_PORT = 21\nFTP_PROXY_USERNAME = \n"
                                               "FTP_PROXY_PASSWORD = \nFTP_PROXY_TYPE = 0\nFTP_PASSIVE_MODE = 0\n"
                                               "LOG_EMAIL = \nSEND_LOG_ONLY_IF_ERROR = 0\nFullBackupProtocol = 0\n"
                                               "UNIX_MAIL_PATH = mail\nSEC_ENCRYPT = \nSEC_DECRYPT = \n");
    const std::string mirror = ScratchPath("mirror");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(mirror)));
    struct CatalogCase {
        const char* name;
        std::string storage;
        std::string mirrored;  // where the files land
    };
    const CatalogCase cases[] = {
        {"Local", "STORAGE_TYPE=FILE_COPY\nCOPY_FOLDER=" + mirror + "/\n", mirror + tree},
        {"Remote",
         "STORAGE_TYPE=FTP_COPY\nFTP_ADDRESS=127.0.0.1\nFTP_PORT=" + std::to_string(m_port) +
             "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n",
         m_server + "/vx/Remote" + tree},
    };
    for (const CatalogCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = ScratchPath(std::string(c.name) + ".bs");
        consoletest::WriteSetFile(set, "INCLUDE_FILES1=" + tree + "\n" + c.storage);
        // 108 blocks of 512 bytes.
        CProgramRun run = RunProgram("-bf " + Quote(set), nullptr, "ulimit -f 108;");
        EXPECT_EQ(1, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("Ended with errors.")) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("could not be stored on the storage as " + std::string(c.name) +
                                                     "_"))
            << run.output;
        EXPECT_NE(std::string::npos, run.output.find("> The list of mirrored files could not be written."))
            << run.output;
        std::string count;
        testenv::Run("ls " + Quote(c.mirrored) + " | wc -l", &count);
        EXPECT_EQ("1200\n", count);
    }
}

}  // namespace
