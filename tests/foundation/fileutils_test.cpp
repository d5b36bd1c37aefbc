/*
 * Tests the file helpers in a scratch folder: path text, folders, temporaries, copying, moving,
 * tree walks, times and the program's own path. Expected values come from tables, from commands
 * such as realpath, or from the state left on disk. What happens when a process ends or is killed
 * needs a second process, so some tests start this program again with BK_TEMP_FOLDER_CHILD set;
 * main then calls RunTempFolderChild instead of running tests. The move between file systems also
 * restarts the program, with a test filter and inside a private mount namespace. The current
 * folder and TMPDIR are shared by the tests of a run, so tests that change them put them back.
 */
#include "foundation/FileUtils.h"

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/DurableFile.h"
#include "foundation/SafeFileWriter.h"
#include "support/TestEnv.h"

using namespace testenv;

namespace {

// Cuts line breaks at the end only. Spaces stay, since they could belong to a path that a command
// printed.
std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string Cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// Uses lstat, so a link is described itself and not its target. If the call fails, the test is
// marked as failed but goes on with a zeroed structure, whose mode fits no file type.
struct stat StatOf(const std::string& path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

class FileUtilsTest : public SandboxTest {};

}  // namespace

TEST_F(FileUtilsTest, AbsolutePathAgreesWithRealpath)
{
    const char* paths[] = {
        "/a/./b/../c", "/a/b/..", "/", "/..", "/../..", "/a/../../b", "/a//b///c/", "/a/b/../../..",
        "/./.", "//a", "/a/.../b", "/a/..b/c/.", "/a/b/c/../../d/./e/..", "rel/x/../y", ".", "..",
        "a/./b/", "../../q", "x/..", "/a/b/../../c/../d",
    };
    for (const char* p : paths) {
        std::string expected;
        // -m accepts missing parts and -s leaves links unresolved, so realpath works on the text
        // alone, as "/a/b" need not exist. Relative entries such as "../../q" depend on the
        // current folder, which has to be the same for both sides.
        ASSERT_EQ(0, testenv::Run("realpath -m -s -- " + Quote(p), &expected)) << p;
        EXPECT_EQ(Trim(expected), std::string(GetAbsolutePath(p))) << p;
    }
}

TEST_F(FileUtilsTest, PathPartsAndSmallFormats)
{
    // Only the last extension is cut, so "set.tar.gz" gives "set.tar". A dot in a folder's name
    // does not count: "/x.d/noext" keeps "noext". A path that ends in a slash has an empty name,
    // and a bare name has an empty folder.
    struct {
        const char* path;
        const char* name;
        const char* folder;
        const char* base;
    } parts[] = {
        {"/x/y/set.tar.gz", "set.tar.gz", "/x/y/", "set.tar"},
        {"plain", "plain", "", "plain"},
        {"/x.d/noext", "noext", "/x.d/", "noext"},
        {"/trailing/", "", "/trailing/", ""},
    };
    for (const auto& c : parts) {
        EXPECT_STREQ(c.name, GetFileNamePart(c.path)) << c.path;
        EXPECT_STREQ(c.folder, GetFolderOfPath(c.path)) << c.path;
        KString base;
        GetFileBaseName(base, c.path);
        EXPECT_STREQ(c.base, base) << c.path;
    }

    // Hours do not roll over into days: 360000 seconds are 100 hours and need three digits. 3725
    // is 3600 + 2 * 60 + 5, hence "01:02:05".
    struct {
        int64_t seconds;
        const char* text;
    } durations[] = {{0, "00:00:00"}, {3725, "01:02:05"}, {360000, "100:00:00"}, {59, "00:00:59"}};
    for (const auto& d : durations)
        EXPECT_STREQ(d.text, FormatDuration(d.seconds)) << d.seconds;

    // Only a folder gets a type letter; a link, a socket and a block device all show "-". The
    // socket's type 0140000 contains the folder bit 040000, so testing that bit alone would
    // wrongly print "d" for it.
    struct {
        unsigned mode;
        const char* text;
    } modes[] = {{040755, "drwxr-xr-x"}, {0100600, "-rw-------"}, {0120777, "-rwxrwxrwx"},
                 {0140755, "-rwxr-xr-x"}, {060640, "-rw-r-----"}};
    for (const auto& m : modes) {
        // Ten characters and the terminating zero.
        char out[11];
        FormatPermissions(m.mode, out);
        EXPECT_STREQ(m.text, out) << std::oct << m.mode;
    }

    // The prefix is the first argument, and the text must be longer than it: "ABC" is not accepted
    // for "abc", though "ABCd" is.
    EXPECT_TRUE(HasPrefixNoCase("abc", "ABCd"));
    EXPECT_FALSE(HasPrefixNoCase("abc", "ABC"));
    EXPECT_FALSE(HasPrefixNoCase("abd", "ABCd"));
}

TEST_F(FileUtilsTest, SplitArgumentsTable)
{
    // The result is the slot reached at the end of the text, not a count. "x y" placed from index
    // 5 ends inside its second argument, in slot 6. "a b " also has two arguments, but the space
    // at its end moves on to slot 2, and a closing quote at the end does the same. Running out of
    // slots gives -1, with the arguments that fitted still in place.
    struct {
        const char* text;
        int index;
        int maxCount;
        int result;
        std::vector<std::string> args;  // from entry index on
    } cases[] = {
        {"a \"b c\" d", 0, 8, 2, {"a", "b c", "d"}},
        {"a b ", 0, 8, 2, {"a", "b"}},
        {"  lead   gap", 0, 8, 1, {"lead", "gap"}},
        {"\"only quoted\"", 0, 8, 1, {"only quoted"}},
        {"x y", 5, 8, 6, {"x", "y"}},
        {"a b c", 0, 2, -1, {"a", "b"}},
        {"", 0, 4, 0, {}},
    };
    for (const auto& c : cases) {
        // A fresh writable copy for each case. The arguments may point into it, so it has to live
        // until the checks below are done.
        std::string text = c.text;
        // Filling the slots with "junk" shows which ones the call sets: those before the start
        // index must become null, and so must the one after the last argument.
        std::vector<char*> argv(c.maxCount, (char*)"junk");
        int r = SplitArguments(&text[0], c.index, argv.data(), c.maxCount);
        EXPECT_EQ(c.result, r) << c.text;
        for (int i = 0; i < c.index; ++i)
            EXPECT_EQ(nullptr, argv[i]) << c.text;
        for (size_t i = 0; i < c.args.size(); ++i) {
            ASSERT_NE(nullptr, argv[c.index + i]) << c.text;
            EXPECT_EQ(c.args[i], argv[c.index + i]) << c.text;
        }
        // With two slots, "a b c" fills both and there is no room for a closing null; looking for
        // one would read past the end of the vector.
        if (c.index + c.args.size() < (size_t)c.maxCount) {
            EXPECT_EQ(nullptr, argv[c.index + c.args.size()]) << c.text;
        }
    }
}

TEST_F(FileUtilsTest, MakePathKeepsCurrentFolder)
{
    std::string before = Cwd();
    // The doubled slash and the one at the end must not produce empty folder names. The mode is
    // checked on the first and the last level, so folders made on the way are private too.
    std::string abs = ScratchPath("one/two//three/");
    ASSERT_EQ(1, MakePath(abs.c_str()));
    EXPECT_EQ(0700u, StatOf(ScratchPath("one/two/three")).st_mode & 0777);
    EXPECT_EQ(0700u, StatOf(ScratchPath("one")).st_mode & 0777);
    EXPECT_EQ(1, MakePath(abs.c_str())) << "an existing folder is fine";

    // A relative path with several missing levels resolves against the
    // current folder, which stays where it was.
    ASSERT_EQ(0, chdir(Scratch().c_str()));
    // Read back with getcwd rather than taken from Scratch, because getcwd returns the path with
    // links resolved and the two texts could differ.
    std::string inside = Cwd();
    EXPECT_EQ(1, MakePath("rel/a/b"));
    EXPECT_EQ(1, MakePath("./dot/c"));
    EXPECT_EQ(inside, Cwd());
    EXPECT_TRUE(S_ISDIR(StatOf(ScratchPath("rel/a/b")).st_mode));
    EXPECT_TRUE(S_ISDIR(StatOf(ScratchPath("dot/c")).st_mode));
    // Later tests in this process would otherwise start in a scratch folder.
    ASSERT_EQ(0, chdir(before.c_str()));

    // A file in the way is a failure, not a folder.
    WriteFile(ScratchPath("file"), "x");
    // Cleared first, so the ENOTDIR below has to come from this call.
    errno = 0;
    EXPECT_EQ(0, MakePath(ScratchPath("file/sub").c_str()));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_EQ(0, MakePath(ScratchPath("file").c_str()));
    EXPECT_EQ(before, Cwd());

    // OpenFileHandleMakingFolder makes the missing folders of a new file.
    int fd = OpenFileHandleMakingFolder(ScratchPath("new/deep/f.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(0600u, StatOf(ScratchPath("new/deep/f.dat")).st_mode & 0777);
}

TEST_F(FileUtilsTest, TempNamesLiveInAPrivateFolder)
{
    KString folder = GetTempFolder();
    ASSERT_FALSE(folder.IsEmpty());
    // The slash at the end lets callers append a file name directly, as the test of the list of
    // temporaries does.
    EXPECT_EQ('/', folder[folder.GetLength() - 1]);
    struct stat st = StatOf(std::string(folder));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(folder, GetTempFolder()) << "one folder per process";

    KString a = MakeTempFileName(nullptr);
    KString b = MakeTempFileName(nullptr);
    EXPECT_NE(a, b);
    for (const KString& name : {a, b}) {
        EXPECT_STREQ(folder, GetFolderOfPath(name));
        EXPECT_EQ(0, strncmp(GetFileNamePart(name), "dv_", 3)) << name;
        EXPECT_STREQ(".tmp", (const char*)name + name.GetLength() - 4);
        // Only a name is handed out; no file is made for it. The caller has to create it.
        EXPECT_FALSE(Exists(std::string(name)));
    }

    // With a path, the name goes into that path's folder; a folder already
    // holding the name makes it taken.
    std::string beside = ScratchPath("target.dat");
    KString c = MakeTempFileName(beside.c_str());
    EXPECT_EQ(Scratch() + "/", std::string(GetFolderOfPath(c)));
    // A folder, not a file, occupies the name here, so the check for a taken name must not look at
    // regular files alone.
    ASSERT_EQ(0, mkdir(c, 0700));
    EXPECT_EQ(1, MakePath(MakeTempFileName(beside.c_str()))) << "a free name can be made a folder";
    EXPECT_NE(c, MakeTempFileName(beside.c_str()));

    // Scratch folders are new, private, and inside the private folder.
    KString work1 = MakeTempSubFolder();
    KString work2 = MakeTempSubFolder();
    ASSERT_FALSE(work1.IsEmpty());
    EXPECT_NE(work1, work2);
    for (const KString& work : {work1, work2}) {
        // Scratch folders end in a slash as well, so a file name can follow directly.
        EXPECT_EQ('/', work[work.GetLength() - 1]);
        EXPECT_EQ(0, strncmp(work, folder, folder.GetLength())) << work;
        struct stat ws = StatOf(std::string(work));
        EXPECT_TRUE(S_ISDIR(ws.st_mode));
        EXPECT_EQ(0700u, ws.st_mode & 0777);
        EXPECT_EQ(1, RemoveTree(work, nullptr));
    }
}

// A process that made its private folder and exits normally (the child
// "make-and-exit" at the end of this file) leaves no folder behind.
TEST_F(FileUtilsTest, TempFolderIsRemovedAtExit)
{
    // The child gets the scratch folder as TMPDIR, so its private folder lands where this test can
    // recognise it. It reports the path through a file because its output is already used for
    // error messages.
    std::string report = ScratchPath("report");
    std::string cmd = "BK_TEMP_FOLDER_CHILD=make-and-exit BK_TEMP_FOLDER_REPORT=" + Quote(report) +
                      " TMPDIR=" + Quote(Scratch()) + " " + Quote(std::string(GetProgramPath()));
    std::string out;
    ASSERT_EQ(0, testenv::Run(cmd + " 2>&1", &out)) << out;
    std::string folder = ReadFile(report);
    // Position 0 means the path starts with that prefix. This also rules out an empty report, for
    // which the check that the folder is gone would prove nothing.
    ASSERT_EQ(0u, folder.find(Scratch() + "/dv-")) << folder;
    EXPECT_FALSE(Exists(folder));

    // A child forked from a process that has its folder does not remove it.
    KString mine = GetTempFolder();
    pid_t pid = fork();
    // The child leaves through exit, so exit handlers inherited from the parent run in it too.
    // They see a copy of the parent's state, including the folder's path, and must notice that the
    // folder belongs to another process.
    if (pid == 0)
        exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(Exists(std::string(mine)));
}

// A process killed while it had files under construction outside its
// private folder (a restore's ".<name>.XXXXXX" beside the target): the next
// process that clears the leftover folders removes the noted files that are
// still hidden regular files of the user, and nothing else.
TEST_F(FileUtilsTest, NotedOutsideFilesOfAKilledProcessGoWithItsFolder)
{
    ASSERT_EQ(0, mkdir(ScratchPath("target").c_str(), 0700));
    struct Case {
        const char* name;
        bool make;   // a regular file is there
        bool goes;   // the cleaning removes it
    } cases[] = {
        {".file.txt.Ab12Cd", true, true},      // a temporary under construction
        {".other.bin.Zz99zz", true, true},
        {"plain.txt", true, false},            // a name that is not hidden
        {".renamed.Qq11qq", false, false},     // renamed into place meanwhile
    };
    std::string noted;
    for (const Case& c : cases) {
        const std::string path = ScratchPath(std::string("target/") + c.name);
        if (c.make)
            WriteFile(path, "bytes");
        // "|" is the separator at which the child splits the list, so none of these paths may
        // contain it.
        noted += (noted.empty() ? "" : "|") + path;
    }
    // A link noted under a hidden name stays, as does what it points to.
    WriteFile(ScratchPath("target/kept.txt"), "the user's file");
    ASSERT_EQ(0, symlink(ScratchPath("target/kept.txt").c_str(), ScratchPath("target/.link.Ll00ll").c_str()));
    noted += "|" + ScratchPath("target/.link.Ll00ll");
    // Not noted: stays.
    WriteFile(ScratchPath("target/.notnoted.Nn00nn"), "not the process's");
    // A hidden folder another program wrote into goes with its files; one
    // that holds a folder keeps it, and so stays.
    ASSERT_EQ(0, mkdir(ScratchPath("target/.crypt_Cc11cc").c_str(), 0700));
    WriteFile(ScratchPath("target/.crypt_Cc11cc/output"), "ciphertext");
    ASSERT_EQ(0, mkdir(ScratchPath("target/.crypt_Dd22dd").c_str(), 0700));
    ASSERT_EQ(0, mkdir(ScratchPath("target/.crypt_Dd22dd/inner").c_str(), 0700));
    WriteFile(ScratchPath("target/.crypt_Dd22dd/inner/kept"), "not a file of the noted folder");
    noted += "|" + ScratchPath("target/.crypt_Cc11cc") + "|" + ScratchPath("target/.crypt_Dd22dd");

    std::string cmd = "BK_TEMP_FOLDER_CHILD=note-outside-files-and-die BK_OUTSIDE_FILES=" + Quote(noted) +
                      " TMPDIR=" + Quote(Scratch()) + " " + Quote(std::string(GetProgramPath()));
    std::string out;
    // Killed by SIGKILL once every file was noted (a noting that failed
    // ends it with status 2).
    EXPECT_EQ(128 + SIGKILL, testenv::Run(cmd + " 2>&1", &out)) << out;
    // Nothing may have changed yet. This shows that the killed child cleaned up nothing itself, so
    // the removals checked further down are the work of RemoveLeftoverTempFolders.
    for (const Case& c : cases)
        EXPECT_EQ(c.make, Exists(ScratchPath(std::string("target/") + c.name))) << c.name << " before";

    std::string old = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    // The child made its folder below the scratch folder, so the cleaning has to look there too.
    // An old value that is empty is treated as unset when it is put back.
    setenv("TMPDIR", Scratch().c_str(), 1);
    EXPECT_EQ(1, RemoveLeftoverTempFolders());
    if (old.empty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", old.c_str(), 1);
    // A file is left if it was made and is not due to go. plain.txt gives true && !false and
    // stays; .file.txt.Ab12Cd gives true && !true and must be gone.
    for (const Case& c : cases)
        EXPECT_EQ(c.make && !c.goes, Exists(ScratchPath(std::string("target/") + c.name))) << c.name;
    EXPECT_TRUE(Exists(ScratchPath("target/.link.Ll00ll")));
    EXPECT_EQ("the user's file", ReadFile(ScratchPath("target/kept.txt")));
    EXPECT_TRUE(Exists(ScratchPath("target/.notnoted.Nn00nn")));
    EXPECT_FALSE(Exists(ScratchPath("target/.crypt_Cc11cc")));
    EXPECT_EQ("not a file of the noted folder", ReadFile(ScratchPath("target/.crypt_Dd22dd/inner/kept")));
}

// A process killed while it saves a data file, or while another program
// writes an output for it, leaves hidden temporaries beside the targets; the
// next process that clears the leftovers of dead processes removes them,
// and the targets stay as they were. The saves of a live process stay.
// A process that saves again and again (the GUI) names in its list of
// temporaries only the saves still under way: the list holds the path of a
// save until it is committed or given up, and is empty once none is left.
TEST_F(FileUtilsTest, TheListOfTemporariesOfALongLivedProcessHoldsOnlyLiveSaves)
{
    // The list lies in the private folder, whose path ends in a slash, so the file name follows
    // directly.
    const std::string list = std::string(GetTempFolder().GetText()) + "outside.lst";
    ASSERT_EQ(0, mkdir(ScratchPath("saves").c_str(), 0700));
    const std::string target = ScratchPath("saves/conf.dat");
    // Without removal on commit the list would now hold fifty paths; after the loop it has to be
    // empty.
    for (int i = 0; i < 50; i++) {
        CSafeFileWriter save;
        ASSERT_EQ(1, save.Open(target.c_str()));
        ASSERT_EQ(1, save.WriteText("saved"));
        ASSERT_EQ(1, save.Commit());
    }
    EXPECT_EQ("", ReadFile(list));
    // Two saves of the same target may be open at once; each has its own temporary file beside it.
    CSafeFileWriter open, given;
    ASSERT_EQ(1, open.Open(target.c_str()));
    ASSERT_EQ(1, given.Open(target.c_str()));
    const std::string openTemp = open.GetTempPath(), givenTemp = given.GetTempPath();
    // Each path is followed by a zero byte, in the order the saves were opened. The zeros are
    // added as characters, since a literal "\0" would count as an empty string and add nothing.
    EXPECT_EQ(openTemp + '\0' + givenTemp + '\0', ReadFile(list));
    given.Abandon();
    // Giving up one save must not take the other's path out of the list. Here only the surviving
    // path is checked; that the abandoned one is gone shows after the commit, when the list must
    // be empty.
    EXPECT_NE(std::string::npos, ReadFile(list).find(openTemp + '\0'));
    ASSERT_EQ(1, open.WriteText("last"));
    ASSERT_EQ(1, open.Commit());
    EXPECT_EQ("", ReadFile(list));
    EXPECT_EQ("last", ReadFile(target));
}

TEST_F(FileUtilsTest, SavesOfAKilledProcessGoAndThoseOfALiveOneStay)
{
    ASSERT_EQ(0, mkdir(ScratchPath("data").c_str(), 0700));
    const std::string target = ScratchPath("data/queue.dat");
    WriteFile(target, "old contents");
    // This process saves the same file meanwhile, and lives.
    CSafeFileWriter live;
    // Opened before the child starts and kept open past the cleaning, so its temporary lies beside
    // the child's leftovers the whole time.
    ASSERT_EQ(1, live.Open(target.c_str()));
    const std::string liveTemp = live.GetTempPath();

    std::string old = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    // Set in this process rather than on the command line, so that the child and the cleaning
    // below both work with the same TMPDIR.
    setenv("TMPDIR", Scratch().c_str(), 1);
    std::string cmd = "BK_TEMP_FOLDER_CHILD=save-and-die BK_SAVE_TARGET=" + Quote(target) + " " +
                      Quote(std::string(GetProgramPath()));
    // Any failure status would pass here. The two names looked for in the listing prove that the
    // child got as far as making both temporaries before it ended.
    EXPECT_NE(0, testenv::Run(cmd + " >/dev/null 2>&1"));
    std::string left;
    testenv::Run("ls -A " + Quote(ScratchPath("data")), &left);
    EXPECT_NE(std::string::npos, left.find(".queue.dat.")) << left;
    EXPECT_NE(std::string::npos, left.find(".crypt_")) << left;

    EXPECT_EQ(1, RemoveLeftoverTempFolders());
    if (old.empty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", old.c_str(), 1);
    // The C locale sorts by byte value, which puts the leading dot of the live temporary before
    // "queue.dat" and fixes the order of the two expected lines.
    testenv::Run("LC_ALL=C ls -A " + Quote(ScratchPath("data")), &left);
    EXPECT_EQ(liveTemp.substr(liveTemp.rfind('/') + 1) + "\nqueue.dat\n", left);
    EXPECT_EQ("old contents", ReadFile(target));
    // The live save must still work after the cleaning: its temporary was not only left in the
    // folder but can be written and committed.
    ASSERT_EQ(1, live.WriteText("saved by the live process"));
    EXPECT_EQ(1, live.Commit());
    EXPECT_EQ("saved by the live process", ReadFile(target));
}

TEST_F(FileUtilsTest, CopyRefusesTheSameFileUnderAnyName)
{
    ASSERT_EQ(0, mkdir(ScratchPath("d").c_str(), 0700));
    std::string src = ScratchPath("d/data");
    std::string content = RandomBytes(70000, 7);
    WriteFile(src, content);
    ASSERT_EQ(0, link(src.c_str(), ScratchPath("hard").c_str()));
    ASSERT_EQ(0, symlink(src.c_str(), ScratchPath("soft").c_str()));

    // Three names are other spellings of the path, which comparing cleaned-up text would catch.
    // The hard link has a path of its own and shares just the file, so it has to be recognised by
    // the file's identity.
    const std::string names[] = {src, ScratchPath("d/./data"), ScratchPath("d//data"), ScratchPath("d/../d/data"),
                                 ScratchPath("hard"), ScratchPath("soft")};
    for (const std::string& dst : names) {
        errno = 0;
        EXPECT_EQ(0, CopyFile(src.c_str(), dst.c_str(), 0)) << dst;
        EXPECT_EQ(EEXIST, errno) << dst;
        // Opening the target with truncation before noticing that it is the source would empty the
        // file, so the contents are compared after each refusal.
        EXPECT_EQ(content, ReadFile(src)) << "copy onto " << dst << " damaged the file";
        EXPECT_TRUE(Exists(dst));
    }
}

namespace {
// Keeps what the copy reports. stopAfter is the number of calls after which RecordProgress asks to
// stop; its default is too large to be reached.
struct ProgressLog {
    std::vector<uint64_t> done;
    uint64_t total = 0;
    size_t stopAfter = SIZE_MAX;
};

// Returning 0 cancels the copy, 1 lets it go on. The call is recorded before the decision: with
// stopAfter 1 the first call makes the size 1, 1 < 1 is false, and the copy stops after one
// report.
int RecordProgress(void* ctx, const char*, const char*, uint64_t total, uint64_t done)
{
    ProgressLog* log = static_cast<ProgressLog*>(ctx);
    log->total = total;
    log->done.push_back(done);
    return log->done.size() < log->stopAfter ? 1 : 0;
}
}  // namespace

TEST_F(FileUtilsTest, CopyWithProgress)
{
    std::string src = ScratchPath("src.bin");
    std::string dst = ScratchPath("dst.bin");
    std::string content = RandomBytes(100000, 3);
    WriteFile(src, content);

    ProgressLog log;
    // A leftover value, to see that a successful copy resets errno to 0.
    errno = 99;
    ASSERT_EQ(1, CopyFileWithProgress(src.c_str(), dst.c_str(), 0, RecordProgress, &log));
    EXPECT_EQ(0, errno);
    EXPECT_EQ(content, ReadFile(dst));
    EXPECT_EQ(0600u, StatOf(dst).st_mode & 0777);
    EXPECT_EQ(100000u, log.total);
    // The reports are running totals, made after each block: 32768, 65536, 98304 and, with the
    // short last block, 100000.
    ASSERT_EQ(4u, log.done.size());  // 32768-byte blocks
    EXPECT_EQ(32768u, log.done[0]);
    EXPECT_EQ(100000u, log.done.back());

    // An existing, longer target is replaced completely.
    WriteFile(dst, std::string(300000, 'z'));
    ASSERT_EQ(1, CopyFile(src.c_str(), dst.c_str(), 0));
    EXPECT_EQ(content, ReadFile(dst));

    errno = 0;
    // With 1 as the last argument an existing target makes the copy fail and stays untouched; with
    // 0, as above, it is replaced.
    EXPECT_EQ(0, CopyFile(src.c_str(), dst.c_str(), 1));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(content, ReadFile(dst));

    ProgressLog stop;
    stop.stopAfter = 1;
    std::string stopped = ScratchPath("stopped.bin");
    // A copy cancelled by the callback reports EINTR and removes the part already written.
    EXPECT_EQ(0, CopyFileWithProgress(src.c_str(), stopped.c_str(), 0, RecordProgress, &stop));
    EXPECT_EQ(EINTR, errno);
    EXPECT_FALSE(Exists(stopped));

    EXPECT_EQ(0, CopyFile(ScratchPath("missing").c_str(), stopped.c_str(), 0));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(Exists(stopped));

    EXPECT_EQ(1, CompareFiles(src.c_str(), dst.c_str()));
    // Same length as the source and different only in the last byte, so neither a size check nor a
    // comparison that stops early would find it.
    WriteFile(stopped, content.substr(0, 99999) + "!");
    EXPECT_EQ(0, CompareFiles(src.c_str(), stopped.c_str()));
    EXPECT_EQ(0, CompareFiles(src.c_str(), ScratchPath("missing").c_str()));
}

// The copy is made by the kernel where it can; sources it cannot size or
// copy that way are read instead, and nothing is lost either way.
TEST_F(FileUtilsTest, CopyTakesEverySourceWhole)
{
    WriteFile(ScratchPath("empty"), "");
    WriteFile(ScratchPath("large"), RandomBytes(1000003, 11));
    struct Case {
        std::string source;
    } cases[] = {
        {ScratchPath("empty")},
        {ScratchPath("large")},
        {"/proc/self/cmdline"},   // size 0 in its status, bytes when read
    };
    for (const Case& c : cases) {
        // The same target is used for all sources, so each later copy replaces the one before. The
        // short /proc file comes after the large one, and any bytes left over from that would
        // show.
        std::string target = ScratchPath("copy");
        ASSERT_EQ(1, CopyFile(c.source.c_str(), target.c_str(), 0)) << c.source;
        std::string want = ReadFile(c.source);
        if (c.source.rfind("/proc/", 0) == 0) {
            // If both sides were empty they would compare equal, and a copy that took the size 0
            // at its word would pass.
            ASSERT_FALSE(want.empty());
        }
        // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of random bytes.
        EXPECT_TRUE(want == ReadFile(target)) << c.source;
    }
}

TEST_F(FileUtilsTest, MoveRenamesOverTheTarget)
{
    std::string src = ScratchPath("new.dat");
    std::string dst = ScratchPath("store.dat");
    WriteFile(src, "new contents");
    WriteFile(dst, "old contents");
    // A rename keeps the inode while a copy makes a new one, so the number shows afterwards which
    // of the two took place.
    ino_t srcInode = StatOf(src).st_ino;

    ASSERT_EQ(1, MoveFileOrCopy(src.c_str(), dst.c_str()));
    EXPECT_EQ("new contents", ReadFile(dst));
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(srcInode, StatOf(dst).st_ino) << "a move on one file system is a rename";

    // A failed rename (the target folder is missing) leaves both sides alone.
    WriteFile(src, "again");
    EXPECT_EQ(0, MoveFileOrCopy(src.c_str(), ScratchPath("nofolder/x").c_str()));
    EXPECT_EQ("again", ReadFile(src));

    // A folder in the way of the target is not removed.
    ASSERT_EQ(0, mkdir(ScratchPath("busy").c_str(), 0700));
    WriteFile(ScratchPath("busy/inside"), "keep");
    // A folder cannot be replaced by renaming a file onto it. The move must report failure rather
    // than clear the way, and the source has to survive as well.
    EXPECT_EQ(0, MoveFileOrCopy(src.c_str(), ScratchPath("busy").c_str()));
    EXPECT_EQ("keep", ReadFile(ScratchPath("busy/inside")));
    EXPECT_EQ("again", ReadFile(src));

    EXPECT_EQ(0, MoveFileOrCopy(ScratchPath("missing").c_str(), dst.c_str()));
    EXPECT_EQ("new contents", ReadFile(dst));
}

// Runs inside a private mount namespace set up by the next test, with
// BK_MOVE_TARGET on another file system than BK_MOVE_SOURCE.
TEST(MoveChild, AcrossFileSystems)
{
    // In a normal run the two variables are not set and the test skips itself.
    const char* src = getenv("BK_MOVE_SOURCE");
    const char* dir = getenv("BK_MOVE_TARGET");
    if (!src || !dir)
        GTEST_SKIP() << "helper of MoveCopiesAcrossFileSystems";
    std::string dst = std::string(dir) + "/moved";
    WriteFile(dst, "old");
    // Read before the move, since the source is gone after it.
    std::string content = ReadFile(src);
    ASSERT_EQ(1, MoveFileOrCopy(src, dst.c_str()));
    EXPECT_EQ(content, ReadFile(dst));
    EXPECT_FALSE(Exists(src));
    // A rename cannot cross file systems, so the file is copied and then removed. The mode and
    // time set by the parent test are carried over, where a plain CopyFile to a new file gives
    // 0600.
    EXPECT_EQ(0640u, StatOf(dst).st_mode & 0777);
    EXPECT_EQ(1000000000, (int64_t)StatOf(dst).st_mtime);
    std::string listing;
    testenv::Run("ls -A " + Quote(dir), &listing);
    EXPECT_EQ("moved\n", listing) << "no temporary file left beside the target";
}

TEST_F(FileUtilsTest, MoveCopiesAcrossFileSystems)
{
    std::string src = ScratchPath("source.bin");
    WriteFile(src, RandomBytes(200000, 11));
    ASSERT_EQ(0, chmod(src.c_str(), 0640));
    // A time far in the past cannot be mistaken for the time of the copy.
    ASSERT_TRUE(SetFileTimes(src.c_str(), 1000000000, 1000000000));
    std::string target = ScratchPath("otherfs");
    ASSERT_EQ(0, mkdir(target.c_str(), 0700));
    std::string probe;
    // Tries out whether namespaces and mounts are permitted here, which usually needs privileges.
    // The trial mount lives in its own namespace and vanishes with that shell, so the target
    // folder is an ordinary one again afterwards.
    if (testenv::Run("unshare -m sh -c " + Quote("mount -t tmpfs none " + Quote(target)) + " 2>&1", &probe) != 0)
        GTEST_SKIP() << "no private mount namespace here: " << probe;
    // The mount and the child must share one shell: the mounted file system is visible only inside
    // that namespace.
    std::string inner = "mount -t tmpfs none " + Quote(target) + " && BK_MOVE_SOURCE=" + Quote(src) +
                        " BK_MOVE_TARGET=" + Quote(target) + " " + Quote(std::string(GetProgramPath())) +
                        " --gtest_filter=MoveChild.AcrossFileSystems";
    std::string out;
    EXPECT_EQ(0, testenv::Run("unshare -m sh -c " + Quote(inner) + " 2>&1", &out)) << out;
    // The exit status is not enough, because a skipped test or a filter that matches nothing also
    // ends with 0. In both cases the summary would not report one passed test.
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
}

TEST_F(FileUtilsTest, FolderTestsUseTheFileType)
{
    // A socket's mode has the 0x4000 bit set, yet it is no folder.
    std::string sockPath = ScratchPath("sock");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // strcpy does not check the length; a path strictly shorter than sun_path leaves room for its
    // terminating zero.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(0, bind(s, (struct sockaddr*)&addr, sizeof addr));
    // Closing the socket does not remove its entry from the folder, so there is still something to
    // test.
    close(s);
    // Confirms the premise: without that bit in the socket's mode, the checks below would not tell
    // a test of the whole type from a test of one bit.
    ASSERT_NE(0u, StatOf(sockPath).st_mode & 0x4000);

    EXPECT_TRUE(FileExists(sockPath.c_str()));
    // -1 stands for "no size", for a folder as for a null path, so it cannot be confused with an
    // empty file.
    EXPECT_EQ(-1, GetFileSize64(Scratch().c_str()));
    EXPECT_FALSE(FileExists(Scratch().c_str()));
    EXPECT_EQ(-1, GetFileSize64(nullptr));
    WriteFile(ScratchPath("five"), "12345");
    EXPECT_EQ(5, GetFileSize64(ScratchPath("five").c_str()));

    KStringArray found;
    FindFiles(Scratch().c_str(), "*", &found, FIND_FOLDERS | FIND_CLEAR_OUTPUT);
    EXPECT_EQ(0, found.GetSize()) << "the socket is not listed as a folder";
}

TEST_F(FileUtilsTest, FileSizeOfOpenFiles)
{
    std::string path = ScratchPath("grow");
    WriteFile(path, "abc");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Moves off the start, so that a size call which seeks and fails to return would be noticed.
    ASSERT_EQ(1, lseek(fd, 1, SEEK_SET));
    EXPECT_EQ(3, GetFileSizeFd(fd));
    EXPECT_EQ(0, SetFileSizeFd(fd, 200003));
    EXPECT_EQ(1, lseek(fd, 0, SEEK_CUR)) << "position kept";
    EXPECT_EQ(200003, GetFileSizeFd(fd));
    // Shrinking after growing must cut the original bytes too: of "abc" just "ab" is left.
    EXPECT_EQ(0, SetFileSizeFd(fd, 2));
    EXPECT_EQ(2, GetFileSizeFd(fd));
    close(fd);
    EXPECT_EQ("ab", ReadFile(path));
    EXPECT_EQ(-1, GetFileSizeFd(-1));

    WriteFile(path, "abc");
    fd = open(path.c_str(), O_RDWR);
    SetFileSizeFd(fd, 70000);
    close(fd);
    // The three old bytes are kept and the 69997 added ones read as zeros, 70000 in all.
    EXPECT_EQ(std::string("abc") + std::string(69997, '\0'), ReadFile(path));
}

TEST_F(FileUtilsTest, TreesAndWalks)
{
    // tree/ a.txt  b.zip  sub/ c.txt  sub/deep/ d.zip  link -> outside  dangling
    std::string tree = ScratchPath("tree");
    ASSERT_EQ(1, MakePath((tree + "/sub/deep").c_str()));
    ASSERT_EQ(1, MakePath(ScratchPath("outside").c_str()));
    WriteFile(tree + "/a.txt", "aa");
    WriteFile(tree + "/b.zip", "bbbb");
    WriteFile(tree + "/sub/c.txt", "c");
    WriteFile(tree + "/sub/deep/d.zip", "dddddddd");
    WriteFile(ScratchPath("outside/keep"), "outside file");
    ASSERT_EQ(0, symlink(ScratchPath("outside").c_str(), (tree + "/sub/link").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (tree + "/dangling").c_str()));

    // Without subfolders the two files count 2 + 4 bytes. The dangling link adds the length of its
    // own text, which is taken off again to leave 6.
    EXPECT_EQ(2 + 4, GetFolderSize(tree.c_str(), false) - StatOf(tree + "/dangling").st_size);
    // With subfolders, c.txt adds 1 and d.zip 8, and both links count with their own size. The 12
    // bytes of the file behind sub/link must not appear in the sum.
    EXPECT_EQ(2 + 4 + 1 + 8 + StatOf(tree + "/dangling").st_size + StatOf(tree + "/sub/link").st_size,
              GetFolderSize(tree.c_str(), true));

    // Collects the paths of a walk. stopAt is the number of entries after which the callback asks
    // to stop; the default lets the walk finish.
    struct Walk {
        std::vector<std::string> seen;
        size_t stopAt = SIZE_MAX;
    };
    // A lambda without captures can be passed as a plain function pointer, so its state comes
    // through ctx. Returning 0 ends the walk, and ForEachFile then returns 0 itself.
    auto collect = [](CFoundFileInfo* e, void* ctx) -> int {
        Walk* w = static_cast<Walk*>(ctx);
        w->seen.push_back(std::string(e->path));
        return w->seen.size() < w->stopAt ? 1 : 0;
    };
    Walk all;
    EXPECT_EQ(1, ForEachFile(tree.c_str(), "*.zip", true, collect, &all));
    std::sort(all.seen.begin(), all.seen.end());
    EXPECT_EQ((std::vector<std::string>{tree + "/b.zip", tree + "/sub/deep/d.zip"}), all.seen)
        << "masks select entries, every subfolder is walked, links are not followed";
    Walk stopped;
    stopped.stopAt = 1;
    EXPECT_EQ(0, ForEachFile(tree.c_str(), nullptr, true, collect, &stopped));
    EXPECT_EQ(1u, stopped.seen.size());

    // Links are copied as files, so a tree to copy holds none here.
    std::string copy = ScratchPath("copy/of/tree");
    ASSERT_EQ(0, unlink((tree + "/dangling").c_str()));
    ASSERT_EQ(0, unlink((tree + "/sub/link").c_str()));
    ASSERT_EQ(1, CopyTree(tree.c_str(), copy.c_str()));
    EXPECT_EQ(1, CompareFiles((tree + "/sub/deep/d.zip").c_str(), (copy + "/sub/deep/d.zip").c_str()));
    EXPECT_EQ(1, CompareFiles((tree + "/a.txt").c_str(), (copy + "/a.txt").c_str()));
    EXPECT_EQ(GetFolderSize(tree.c_str(), true), GetFolderSize(copy.c_str(), true));
    // Put back so that the removal below meets a link to a folder and has to delete the link, not
    // what lies behind it.
    ASSERT_EQ(0, symlink(ScratchPath("outside").c_str(), (tree + "/sub/link").c_str()));

    int cancel = 1;
    // A cancelled removal returns 1 as well, so the result does not tell whether the tree is gone;
    // a caller has to look at its own flag.
    EXPECT_EQ(1, RemoveTree(tree.c_str(), &cancel));
    EXPECT_TRUE(Exists(tree)) << "a cancelled removal stops at once";
    cancel = 0;
    EXPECT_EQ(1, RemoveTree(tree.c_str(), &cancel));
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ("outside file", ReadFile(ScratchPath("outside/keep"))) << "links inside are not followed";
    EXPECT_EQ(1, RemoveTree(tree.c_str(), nullptr)) << "a missing folder counts as removed";

    // The tree itself given as a link to a folder: only the link goes.
    ASSERT_EQ(0, symlink(ScratchPath("outside").c_str(), ScratchPath("alias").c_str()));
    EXPECT_EQ(1, RemoveTree(ScratchPath("alias").c_str(), nullptr));
    EXPECT_FALSE(Exists(ScratchPath("alias")));
    EXPECT_EQ("outside file", ReadFile(ScratchPath("outside/keep")));
}

TEST_F(FileUtilsTest, SoftLinkTargets)
{
    ASSERT_EQ(1, MakePath(ScratchPath("links").c_str()));
    // A relative target is resolved against the folder that holds the link, not the current
    // folder, and then tidied: "../x/./y" seen from links/ becomes x/y in the scratch folder.
    struct {
        const char* name;
        std::string target;
        std::string expected;
    } cases[] = {
        {"rel", "../x/./y", Scratch() + "/x/y"},
        {"abs", "/some/where", "/some/where"},
        {"plain", "sibling", Scratch() + "/links/sibling"},
    };
    for (const auto& c : cases) {
        std::string link = ScratchPath(std::string("links/") + c.name);
        ASSERT_EQ(0, symlink(c.target.c_str(), link.c_str()));
        EXPECT_STREQ(c.expected.c_str(), CSoftLinkFile(link.c_str()).GetTarget()) << c.name;
    }
    WriteFile(ScratchPath("links/file"), "x");
    // A file that is no link gives an empty target.
    EXPECT_TRUE(CSoftLinkFile(ScratchPath("links/file").c_str()).GetTarget().IsEmpty());
}

TEST_F(FileUtilsTest, SystemTime)
{
    // IsValid(true) looks at the date alone, IsValid(false) at the time of day too. So 31 December
    // with hour 24 passes the first and fails the second.
    struct {
        uint16_t year, month, day, hour, minute, second;
        bool dateValid, fullValid;
    } cases[] = {
        {2023, 2, 29, 0, 0, 0, true, true},     // February 29 in any year
        {2024, 2, 30, 0, 0, 0, false, false},
        {2026, 4, 31, 0, 0, 0, false, false},
        {2026, 13, 1, 0, 0, 0, false, false},
        {2026, 0, 1, 0, 0, 0, false, false},
        {2026, 12, 31, 23, 59, 59, true, true},
        {2026, 12, 31, 24, 0, 0, true, false},
        {2026, 1, 1, 12, 60, 0, true, false},
    };
    for (const auto& c : cases) {
        CSystemTime t;
        t.year = c.year;
        t.month = c.month;
        t.day = c.day;
        t.hour = c.hour;
        t.minute = c.minute;
        t.second = c.second;
        EXPECT_EQ(c.dateValid, t.IsValid(true)) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(c.fullValid, t.IsValid(false)) << c.hour << ":" << c.minute;
    }

    CSystemTime a, b;
    // This is noon UTC, so the year is 2026 in whatever time zone the test runs.
    ASSERT_TRUE(a.FromTimeT(1767268800));  // some time on 1 January 2026
    EXPECT_EQ(2026, a.year);
    EXPECT_EQ(0, a.milliseconds);
    EXPECT_EQ(1767268800, a.ToTimeT());
    b = a;
    b.second = (uint16_t)(b.second + 1);
    // b is later by one second and some milliseconds on the same day. Compare sees that with
    // false, while with true the two count as equal.
    b.milliseconds = 999;
    EXPECT_EQ(-1, a.Compare(b, false));
    EXPECT_EQ(1, b.Compare(a, false));
    EXPECT_EQ(0, a.Compare(b, true));

    // Beyond 2038 the 64-bit times hold.
    int64_t late = 4102444800;  // 2100-01-01 UTC
    ASSERT_NE(nullptr, GmTime64(late));
    // tm_year counts from 1900, so 2100 appears as 200. The value is above 2147483647, the largest
    // a signed 32-bit time can hold.
    EXPECT_EQ(200, GmTime64(late)->tm_year);
    // The usual ctime text has 25 characters with its newline, 24 without.
    EXPECT_EQ(24u, strlen(CTime64NoNewline(late)));
    std::string f = ScratchPath("late");
    WriteFile(f, "x");
    ASSERT_TRUE(SetFileTimes(f.c_str(), late, late));
    EXPECT_EQ(late, (int64_t)StatOf(f).st_mtime);
}

TEST_F(FileUtilsTest, TimeStampedNames)
{
    // The stamp goes before the last extension, or at the end if the name has none. A dot in a
    // folder's name must not attract it, as the dir.d case checks.
    struct {
        std::string path;
        std::string before;  // the stamp goes between before and after
        std::string after;
    } cases[] = {
        {Scratch() + "/set.zip", Scratch() + "/set", ".zip"},
        {Scratch() + "/noext", Scratch() + "/noext", ""},
        {Scratch() + "/dir.d/plain", Scratch() + "/dir.d/plain", ""},
        {Scratch() + "/a.b.c", Scratch() + "/a.b", ".c"},
    };
    for (const auto& c : cases) {
        int64_t start = GetTime64();
        KString path(c.path.c_str());
        AddTimeStampToFileName(path);
        std::string got(path);
        // The stamp is 16 characters long: a dot, eight digits of date, a dot and six digits of
        // time.
        ASSERT_EQ(c.before.size() + 16 + c.after.size(), got.size()) << got;
        EXPECT_EQ(c.before, got.substr(0, c.before.size()));
        EXPECT_EQ(c.after, got.substr(got.size() - c.after.size()));
        std::string stamp = got.substr(c.before.size(), 16);
        bool matches = false;
        // The clock may move on between reading start and making the name, so the stamp is
        // compared with each second from start up to now.
        for (int64_t t = start; t <= GetTime64() && !matches; ++t) {
            struct tm* tm = LocalTime64(t);
            char expected[64];
            snprintf(expected, sizeof expected, ".%04d%02d%02d.%02d%02d%02d", tm->tm_year + 1900, tm->tm_mon + 1,
                     tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
            matches = stamp == expected;
        }
        EXPECT_TRUE(matches) << stamp;
    }

    // A name that is taken waits for the next second.
    KString first(ScratchPath("busy.log").c_str());
    AddTimeStampToFileName(first);
    // The first call only chose a name. It counts as taken once a file of that name exists.
    WriteFile(std::string(first), "x");
    KString second(ScratchPath("busy.log").c_str());
    AddTimeStampToFileName(second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(Exists(std::string(second)));
}

TEST_F(FileUtilsTest, ProgramPath)
{
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so one byte is kept free for it and it is set by hand.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    buf[n] = '\0';
    EXPECT_STREQ(buf, GetProgramPath());
    // The + 1 keeps the slash, which the program folder is expected to end with.
    EXPECT_EQ(std::string(buf).substr(0, strrchr(buf, '/') - buf + 1), std::string(GetProgramFolder()));
    // A path that does not exist is refused and the earlier one stays in force.
    EXPECT_EQ(0, SetProgramPath(ScratchPath("not-there").c_str()));
    EXPECT_STREQ(buf, GetProgramPath());
    KStringArray found;
    EXPECT_EQ(1, FindFilesInProgramFolder(GetFileNamePart(buf), &found, FIND_FILES));
    EXPECT_EQ(1, found.GetSize());
}

namespace {

// The child processes of the private-folder tests above: this program started
// again with BK_TEMP_FOLDER_CHILD naming what to do, instead of its tests.
//   make-and-exit: makes the private folder and a file in it, writes the
//       folder's path into BK_TEMP_FOLDER_REPORT and exits normally;
//   note-outside-files-and-die: notes the files of BK_OUTSIDE_FILES (paths
//       separated by '|') as its own and is killed;
//   save-and-die: begins a save of BK_SAVE_TARGET and an output of another
//       program beside it, and is killed before either is committed.
int RunTempFolderChild(const std::string& mode)
{
    if (mode == "make-and-exit") {
        const char* report = getenv("BK_TEMP_FOLDER_REPORT");
        if (!report)
            return 2;
        KString folder = GetTempFolder();
        WriteFile(report, std::string(folder));
        // A file inside makes the folder non-empty, so the cleaning at exit has to remove its
        // contents first.
        WriteFile(std::string(MakeTempFileName(nullptr)), "left behind");
        return 0;
    }
    if (mode == "note-outside-files-and-die") {
        const char* files = getenv("BK_OUTSIDE_FILES");
        if (!files)
            return 2;
        std::string list(files);
        // Moves from separator to separator. For "a|b" it takes 0 to 1, then 2 to 3, and at 4 it
        // is past the size and ends. The last path needs no separator after it.
        for (size_t at = 0, end; at <= list.size(); at = end + 1) {
            end = list.find('|', at);
            if (end == std::string::npos)
                end = list.size();
            const std::string path = list.substr(at, end - at);
            // Status 2 differs from the 137 that the parent expects after SIGKILL, so a failed
            // note cannot pass for the intended death.
            if (NoteTempFileOutside(path.c_str()) != 1) {
                fprintf(stderr, "could not note %s\n", path.c_str());
                return 2;
            }
        }
        // SIGKILL cannot be caught and runs no exit handlers, so the private folder stays behind
        // together with the notes in it.
        raise(SIGKILL);
    }
    if (mode == "save-and-die") {
        const char* target = getenv("BK_SAVE_TARGET");
        if (!target)
            return 2;
        CSafeFileWriter save;
        // The text sits in the stream's buffer at first. Without the flush it would be lost with
        // the process, and the temporary would be left empty.
        if (save.Open(target) != 1 || save.WriteText("new contents") != 1 || fflush(save.GetFile()) != 0)
            return 2;
        CDurableFile output;
        if (output.CreateForProgram((std::string(target) + ".pgp").c_str()) != 1)
            return 2;
        // Writes the temporary directly, in the place of the other program that would normally
        // fill it.
        WriteFile(output.GetTempPath(), "what the program wrote");
        raise(SIGKILL);
    }
    fprintf(stderr, "no such child: %s\n", mode.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Decided before the test framework starts, so a child does its one task and runs no tests;
    // its status goes back to the parent as the exit code.
    if (const char* mode = getenv("BK_TEMP_FOLDER_CHILD"))
        return RunTempFolderChild(mode);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
