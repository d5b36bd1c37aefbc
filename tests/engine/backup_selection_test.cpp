// File selection: include entries, masks, exclusions, the kinds of files
// that are taken.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "backupset/DirInfo.h"
#include "backupset/SmallDatabases.h"
#include "engine/ArchiveRun.h"
#include "engine/CatalogReader.h"
#include "engine/FileSelection.h"
#include "engine/FilesToBackup.h"
#include "support/TestEnv.h"
#include "BackupTestUtil.h"
#include "StorageTestSupport.h"

namespace {

using testenv::WriteFile;

std::set<std::string> Selected(CFilesToBackupArray& files)
{
    std::set<std::string> out;
    for (unsigned i = 0; i < files.GetCount(); i++)
        out.insert(files.GetAt(i)->path);
    return out;
}

TEST(BackupSelectionParse, IncludeEntries)
{
    struct Case {
        const char* text;
        const char* path;
        const char* masks;
        const char* exclusions;
        int fields;
        int recursive;
    } cases[] = {
        {"0 /home/a&*.txt&", "/home/a", "*.txt", "", 3, 0},
        {"1 /home/a", "/home/a", "", "", 1, 1},
        {"/home/a", "/home/a", "", "", 1, 1},
        {"2 /x", "/x", "", "", 1, 0},
        {"/x/a&b&*.c&*.o", "/x/a&b", "*.c", "*.o", 3, 1},
        {"/x/a&b&c&*.c&*.o", "/x/a&b&c", "*.c", "*.o", 3, 1},
        {"/x&*.c", "/x", "*.c", "", 2, 1},
        {"0/x", "0/x", "", "", 1, 1},
    };
    for (const Case& c : cases) {
        CIncludeEntry e;
        ParseIncludeEntry(c.text, e);
        EXPECT_STREQ(c.path, e.path) << c.text;
        EXPECT_STREQ(c.masks, e.masks) << c.text;
        EXPECT_STREQ(c.exclusions, e.exclusionMasks) << c.text;
        EXPECT_EQ(c.fields, e.fieldCount) << c.text;
        EXPECT_EQ(c.recursive, e.recursive) << c.text;
    }
}

class BackupSelectionTest : public testenv::SandboxTest {};

TEST_F(BackupSelectionTest, MasksExpandFileTypesAndCollapseToAll)
{
    CFileTypesDatabase types;
    ASSERT_EQ(1, types.UpdateType("Documents", "*.doc|*.rtf", 0));

    struct Case {
        const char* text;
        std::vector<std::string> masks;
    } cases[] = {
        {"*.doc|*.*", {"*.*"}},
        {"*.c;*.h|*.c", {"*.c", "*.h"}},
        {"Documents|*.txt", {"*.doc", "*.rtf", "*.txt"}},
        {"||*.a||", {"*.a"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        KStringArray out;
        CollectFileTypeMasks(c.text, out);
        std::vector<std::string> got;
        for (int i = 0; i < out.GetSize(); i++)
            got.push_back((const char*)out[i]);
        EXPECT_EQ(c.masks, got) << c.text;
    }
}

TEST_F(BackupSelectionTest, EntriesMasksExclusionsAndFileKinds)
{
    std::string src = ScratchPath("src");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(src + "/sub/deep") + " " + testenv::Quote(src + "/skip")));
    WriteFile(src + "/a.txt", "a");
    WriteFile(src + "/b.doc", "b");
    WriteFile(src + "/Y.BAK", "y");
    WriteFile(src + "/sub/c.txt", "c");
    WriteFile(src + "/sub/deep/d.txt", "d");
    WriteFile(src + "/skip/e.txt", "e");
    ASSERT_EQ(0, symlink("a.txt", (src + "/link").c_str()));
    ASSERT_EQ(0, mkfifo((src + "/fifo").c_str(), 0600));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socketPath = src + "/sock";
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(0, bind(sock, (sockaddr*)&address, sizeof(address)));

    // Non-recursive entry with its own masks: only the text files right in src.
    {
        CDirInfo set;
        set.IncFiles.Add(("0 " + src + "&*.txt&").c_str());
        CFilesToBackupArray files;
        ASSERT_EQ(1, SelectFilesToBackup(&set, files, 0));
        EXPECT_EQ((std::set<std::string>{src + "/", src + "/a.txt"}), Selected(files));
    }
    // Recursive with the set's masks: exclusion masks without case, an
    // excluded folder, no sockets or pipes, links taken as links.
    {
        CDirInfo set;
        set.IncFiles.Add(src.c_str());
        set.ExcFiles.Add((src + "/skip").c_str());
        set.IncExts = "*.*";
        set.ExcExts = "*.bak";
        CFilesToBackupArray files;
        ASSERT_EQ(1, SelectFilesToBackup(&set, files, 0));
        std::set<std::string> want = {src + "/",          src + "/a.txt",           src + "/b.doc",
                                      src + "/link",      src + "/sub/",            src + "/sub/c.txt",
                                      src + "/sub/deep/", src + "/sub/deep/d.txt"};
        EXPECT_EQ(want, Selected(files));
        // Four one-byte files and the link's five-byte text.
        EXPECT_EQ(9, set.GetTotalBytes());
        CFileToBackupInfo* link = files.Find((src + "/link").c_str());
        ASSERT_NE(nullptr, link);
        EXPECT_TRUE(link->IsSymbolicLink());
        // Found with and without the leading '/'.
        EXPECT_EQ(link, files.Find((src + "/link").c_str() + 1));
    }
    // Nested entries find the same files twice; each is kept once.
    {
        CDirInfo set;
        set.IncFiles.Add(src.c_str());
        set.IncFiles.Add((src + "/sub").c_str());
        set.IncFiles.Add((src + "/a.txt").c_str());
        CFilesToBackupArray files;
        ASSERT_EQ(1, SelectFilesToBackup(&set, files, 0));
        EXPECT_EQ(files.GetCount(), Selected(files).size());
        EXPECT_EQ(1u, Selected(files).count(src + "/sub/c.txt"));
    }
    close(sock);
}

TEST_F(BackupSelectionTest, ProgramFoldersAreNeverSelected)
{
    CDirInfo set;
    set.Desc = "Docs";
    set.m_StorageInfo.storageType = STORAGE_DISK;
    set.m_StorageInfo.cdFileName = (Scratch() + "/dest/").c_str();
    // Files in the set's catalog folder and in the send-queue folder.
    std::string catalogs = std::string(set.GetCatalogFolder());
    std::string queue = std::string(GetQueueFolder());
    WriteFile(catalogs + "/x.cat", "c");
    WriteFile(queue + "/dv_1.dat", "q");
    WriteFile(DataDir() + "/mine.txt", "m");
    // The storage folder inside the backed-up tree, and a file beside it.
    WriteFile(Home() + "/dest/Docs_20200101_0000.zip.z000", "z");
    WriteFile(Home() + "/outside.txt", "o");
    set.m_StorageInfo.cdFileName = (Home() + "/dest/").c_str();

    set.IncFiles.Add(Home().c_str());
    CFilesToBackupArray files;
    ASSERT_EQ(1, SelectFilesToBackup(&set, files, 0));
    std::set<std::string> got = Selected(files);
    EXPECT_EQ(1u, got.count(Home() + "/outside.txt"));
    for (const std::string& path : got) {
        EXPECT_NE(0u, path.compare(0, DataDir().size(), DataDir())) << path;
        EXPECT_NE(0u, path.compare(0, catalogs.size(), catalogs)) << path;
        EXPECT_NE(0u, path.compare(0, queue.size(), queue)) << path;
        EXPECT_NE(0u, path.compare(0, Home().size() + 5, Home() + "/dest")) << path;
    }
}

TEST_F(BackupSelectionTest, PatchModeKeepsEveryVersion)
{
    // A set whose storage keeps every session has a version-history
    // length, except in patch mode, where an old session may hold the base
    // of a delta.
    CDirInfo set;
    set.Desc = "History";
    set.m_StorageInfo.storageType = STORAGE_FTP;
    set.m_StorageInfo.ftp.Host = "localhost";
    set.m_StorageInfo.ftp.User = "user";
    set.m_StorageInfo.ftp.Password = "secret";
    set.MaxVersionHistoryLength = 3;
    set.IncFiles.Add(ScratchPath("nothing").c_str());
    CFilesToBackupArray files;
    ASSERT_EQ(1, SelectFilesToBackup(&set, files, 0));
    EXPECT_EQ(3, set.m_VersionHistoryLength);
    set.IncBackupMode = 1;
    ASSERT_EQ(1, SelectFilesToBackup(&set, files, 0));
    EXPECT_EQ(0, set.m_VersionHistoryLength);
}

TEST_F(BackupSelectionTest, NamesWithLineBreaksAreLeftOutWithAWarning)
{
    // A catalog holds one name per line. A file or folder whose name holds a
    // line break is left out of the run with a warning, and the archive of
    // the other files still gets its catalog.
    storagetest::InstallTexts();
    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(src + "/odd\nfolder") + " " + testenv::Quote(dest)));
    WriteFile(src + "/good.txt", "good");
    WriteFile(src + "/bad\nname.txt", "bad");
    WriteFile(src + "/carriage\rreturn.txt", "cr");
    WriteFile(src + "/odd\nfolder/inside.txt", "inside");

    CDirInfo set;
    backuptest::MakeDiskSet(set, "Breaks", dest, {src});
    backuptest::CRecorder recorder;
    ASSERT_EQ(1, backuptest::RunBackupOf(set, 0, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    EXPECT_EQ(std::vector<std::string>{"2908"}, backuptest::LogTexts(set, "RESULT"));
    EXPECT_TRUE(backuptest::LogTexts(set, "ERROR").empty());
    std::string warnings;
    for (const std::string& w : backuptest::LogTexts(set, "WARNING"))
        warnings += w + "\n";
    for (const char* shown : {"/bad?name.txt", "/carriage?return.txt", "/odd?folder/"})
        EXPECT_NE(std::string::npos, warnings.find(src + shown)) << warnings;
    // The folder is left out whole: no warning of its own for what is in it.
    EXPECT_EQ(std::string::npos, warnings.find("inside.txt")) << warnings;

    CBackedFilesList list;
    ASSERT_EQ(1, LoadCatalogFiles(&set, list));
    EXPECT_NE(nullptr, list.FindFile((src + "/good.txt").c_str()));
    for (const char* left : {"/bad\nname.txt", "/carriage\rreturn.txt", "/odd\nfolder/inside.txt"})
        EXPECT_EQ(nullptr, list.FindFile((src + left).c_str())) << left;
}

TEST_F(BackupSelectionTest, FileListHoldsEverySelectedPathAndAFailedWriteIsAWarning)
{
    // $(FilesList) names every selected file and folder once, also when the
    // list is far larger than one piece the selection writes at a time.
    storagetest::InstallTexts();
    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    const std::string copy = ScratchPath("list-copy");
    std::set<std::string> want = {src + "/"};
    for (int folder = 0; folder < 4; folder++) {
        std::string sub = src + "/folder-with-a-long-name-" + std::to_string(folder);
        ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(sub)));
        want.insert(sub + "/");
        for (int i = 0; i < 500; i++) {
            std::string file = sub + "/file-with-a-name-long-enough-to-fill-pieces-" + std::to_string(i) + ".txt";
            WriteFile(file, "x");
            want.insert(file);
        }
    }
    {
        CDirInfo set;
        backuptest::MakeDiskSet(set, "Listed", dest, {src});
        set.aAfterCommand.Add(("cp $(FilesList) " + testenv::Quote(copy)).c_str());
        backuptest::CRecorder recorder;
        ASSERT_EQ(1, backuptest::RunBackupOf(set, 0, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
        std::vector<std::string> lines = backuptest::SplitLines(testenv::ReadFile(copy));
        ASSERT_GT(testenv::ReadFile(copy).size(), 2u * 64 * 1024);
        EXPECT_EQ(want.size(), lines.size());
        EXPECT_EQ(want, std::set<std::string>(lines.begin(), lines.end()));
    }
    // A list that cannot be written is named once as a warning of the run,
    // and the selection itself goes on.
    {
        CDirInfo set;
        set.Desc = "Unlisted";
        set.ArxFileName = set.GetLocalArchivePath();
        set.IncFiles.Add(src.c_str());
        set.OpenLog("unlisted");
        std::string listPath = ScratchPath("readonly-list");
        WriteFile(listPath, "");
        set.m_FileListFd.Reset(open(listPath.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(set.m_FileListFd.IsOpen());
        CFilesToBackupArray files;
        ASSERT_EQ(1, SelectFilesToBackup(&set, files, 0));
        set.m_FileListFd.Reset();
        set.CloseLog();
        EXPECT_EQ(want, Selected(files));
        std::vector<std::string> warnings = backuptest::LogTexts(set, "WARNING");
        ASSERT_EQ(2u, warnings.size()) << testenv::ReadFile(std::string(set.GetLogFilePath()));
        EXPECT_NE(std::string::npos, warnings[0].find("$(FilesList)")) << warnings[0];
        EXPECT_EQ("> " + std::string(GetErrorText(EBADF)), warnings[1]);
    }
}

}  // namespace
