// A root backup reads only the tree it was given, and all of it; a restore
// gives back what is not a file as what it is.
//  - A folder of an ordinary user swapped for a link to a root-only folder
//    by the set's command before each file: no byte of the root-only files
//    is stored, and the log names what was left out.
//  - A tree of 250-byte folder names down to 4,600 bytes of path, owned in
//    part by a throwaway user: backed up, restored on a fresh HOME that
//    downloads the catalogs, and compared (names, contents, owners, modes).
//  - Pipe and device entries of an archive: a pipe comes back as a pipe, a
//    device (whose number no archive records) is named in a warning.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

// Every entry below a folder, reached through opened folders (paths beyond
// PATH_MAX): "relative path type owner mode size content-crc", one a line.
const char kListTree[] = R"PY(
import os, sys, zlib
def walk(fd, rel, out):
    for name in sorted(os.listdir(fd)):
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
        kind = 'd' if (st.st_mode & 0o170000) == 0o040000 else 'f'
        line = '%s/%s %s %d %o' % (rel, name, kind, st.st_uid, st.st_mode & 0o7777)
        if kind == 'd':
            sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            out.append(line)
            walk(sub, rel + '/' + name, out)
            os.close(sub)
        else:
            f = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
            data = os.read(f, 1 << 20)
            os.close(f)
            out.append(line + ' %d %08x' % (len(data), zlib.crc32(data)))
out = []
walk(os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY), '', out)
print('\n'.join(out))
print('longest', max(len(sys.argv[1]) + len(l.split(' ')[0]) for l in out))
)PY";

class TreeReadTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "a backup of files of several owners needs root";
        m_account.reset(new testenv::ThrowawayUser("bktree"));
        ASSERT_TRUE(m_account->Made()) << m_account->Error();
        m_user = m_account->Name();
        m_storage = ScratchPath("storage");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_storage)));
    }

    void TearDown() override
    {
        m_account.reset();
        SandboxTest::TearDown();
    }

    std::string WriteSet(const std::string& source, const std::string& extra = "")
    {
        std::string setFile = ScratchPath("tree.bs");
        testenv::WriteFile(setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                        m_storage + "\n" + extra);
        return setFile;
    }

    // The bytes of every entry of the run's archive, one after the other.
    std::string ArchiveBytes()
    {
        std::string out;
        testenv::Run("python3 -c " +
                         Quote("import glob,sys,zipfile\n"
                               "for p in glob.glob(sys.argv[1]+'/*.z0*'):\n"
                               "    if p.endswith('.cat'): continue\n"
                               "    z=zipfile.ZipFile(p)\n"
                               "    for n in z.namelist():\n"
                               "        sys.stdout.write(n+'\\n'+z.read(n).decode('latin-1')+'\\n')\n") +
                         " " + Quote(m_storage),
                     &out);
        return out;
    }

    std::unique_ptr<testenv::ThrowawayUser> m_account;
    std::string m_user;
    std::string m_storage;
};

TEST_F(TreeReadTest, AFolderSwappedForALinkIsNeverFollowed)
{
    const std::string source = ScratchPath("source"), rootOnly = ScratchPath("root only");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source + "/userdir") + " " + Quote(rootOnly)));
    testenv::WriteFile(source + "/userdir/f1", "the user's own\n");
    testenv::WriteFile(source + "/a.txt", "a\n");
    testenv::WriteFile(rootOnly + "/f1", "ROOT ONLY SECRET\n");
    ASSERT_EQ(0, testenv::Run("chown -R " + m_user + " " + Quote(source) + " && chmod 600 " + Quote(rootOnly + "/f1") +
                              " && chmod 700 " + Quote(rootOnly)));
    // At the entry of the source folder itself: before anything below it.
    const std::string swap = "case $(CurFile) in */source/) cd " + Quote(source) +
                             " && mv userdir userdir.old && ln -s " + Quote(rootOnly) + " userdir;; esac";
    CProgramRun run = RunProgram("-bf " + Quote(WriteSet(source, "BEFORE_FILE_COMMAND1=" + swap + "\n")), nullptr,
                                 "", 120);
    std::cout << "backup: exit code " << run.code << "\n"
              << run.output.substr(std::min(run.output.size(), run.output.rfind("Full backup")));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, source + "/userdir/ was replaced by a link")) << run.output;
    const std::string stored = ArchiveBytes();
    EXPECT_TRUE(Contains(stored, source + "/a.txt\na\n")) << stored;
    EXPECT_FALSE(Contains(stored, "ROOT ONLY SECRET")) << stored;
    EXPECT_FALSE(Contains(stored, source + "/userdir/f1")) << stored;
}

TEST_F(TreeReadTest, PathsBeyondPathMaxAndTheirOwnersComeBack)
{
    const std::string source = ScratchPath("long");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source)));
    // 250-byte folder names down to 4,600 bytes of path; a file at every
    // level, every other one (and every third folder) the user's.
    const char* makeTree = R"PY(
import os, pwd, sys
base, user = sys.argv[1], pwd.getpwnam(sys.argv[2]).pw_uid
fd, path, depth = os.open(base, os.O_RDONLY), base, 0
while len(path) < 4600 - 260:
    name = 'd%02d' % depth + 'x' * 247
    os.mkdir(name, 0o750, dir_fd=fd)
    sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd, path, depth = sub, path + '/' + name, depth + 1
    f = os.open('f%02d.txt' % depth, os.O_WRONLY | os.O_CREAT, 0o640, dir_fd=fd)
    os.write(f, b'level %d at %d bytes\n' % (depth, len(path)))
    os.close(f)
    if depth % 2:
        os.chown('f%02d.txt' % depth, user, user, dir_fd=fd)
    if depth % 3 == 0:
        os.chown(fd, user, user)
last = 'z' * (4600 - len(path) - 1)
f = os.open(last, os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
os.write(f, b'deepest\n')
os.close(f)
os.chown(last, user, user, dir_fd=fd)
)PY";
    std::string out;
    ASSERT_EQ(0, testenv::Run("python3 -c " + Quote(makeTree) + " " + Quote(source) + " " + m_user + " 2>&1", &out))
        << out;
    const std::string setFile = WriteSet(source);
    CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, "", 120);
    std::cout << "backup: exit code " << run.code << "\n";
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
    EXPECT_FALSE(Contains(run.output, "could not be recorded")) << run.output;

    const std::string freshHome = ScratchPath("fresh home"), target = ScratchPath("target");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(freshHome)));
    run = RunProgram("-r " + Quote(setFile), ("Y\n\nN\n" + target + "\n" + source + "\n\n").c_str(),
                     "HOME=" + Quote(freshHome), 120);
    std::cout << "restore on a fresh HOME: exit code " << run.code << "\n";
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;

    std::string before, after;
    ASSERT_EQ(0, testenv::Run("python3 -c " + Quote(kListTree) + " " + Quote(source), &before));
    ASSERT_EQ(0, testenv::Run("python3 -c " + Quote(kListTree) + " " + Quote(target + source), &after));
    ASSERT_TRUE(Contains(before, "longest 4600\n")) << before.substr(before.rfind("longest"));
    const std::string restoredList = after.substr(0, after.rfind("longest"));
    EXPECT_EQ(before.substr(0, before.rfind("longest")), restoredList);
    const struct passwd* user = getpwnam(m_user.c_str());
    ASSERT_NE(nullptr, user);
    EXPECT_TRUE(Contains(restoredList, " f " + std::to_string(user->pw_uid) + " 600 8 ")) << restoredList;
}

// Not tests of root: a pipe can be made by anyone, and a tree too deep for
// an archive belongs to anyone.
class SpecialEntriesTest : public testenv::SandboxTest {
};

// A folder whose path is longer than an archive entry's name may be is left
// out with everything below it, named once; what is beside it is stored, and
// the run ends with warnings.
TEST_F(SpecialEntriesTest, APathLongerThanAnEntryHoldsIsNamedAndTheRestStored)
{
    const std::string source = ScratchPath("deep"), storage = ScratchPath("storage");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source) + " " + Quote(storage)));
    testenv::WriteFile(source + "/beside.txt", "beside\n");
    const char* makeTree = R"PY(
import os, sys
fd, length = os.open(sys.argv[1], os.O_RDONLY), len(sys.argv[1])
while length < 16600:
    os.mkdir('x' * 250, dir_fd=fd)
    sub = os.open('x' * 250, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd, length = sub, length + 251
f = os.open('f', os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
os.close(f)
)PY";
    std::string out;
    ASSERT_EQ(0, testenv::Run("python3 -c " + Quote(makeTree) + " " + Quote(source) + " 2>&1", &out)) << out;
    const std::string setFile = ScratchPath("deep.bs");
    testenv::WriteFile(setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + storage +
                                    "\n");
    CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, "", 120);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
    size_t named = 0;
    for (size_t at = run.output.find("longer than the 16383 bytes"); at != std::string::npos;
         at = run.output.find("longer than the 16383 bytes", at + 1))
        ++named;
    EXPECT_EQ(1u, named) << run.output;
    // The folders are stored down to the last whose path fits; the file
    // beside them too.
    const char* longest = R"PY(
import glob, sys, zipfile
names = [n for p in glob.glob(sys.argv[1] + '/*.z0*') if not p.endswith('.cat')
         for n in zipfile.ZipFile(p).namelist()]
print(max(len(n) for n in names), any(n.endswith('/beside.txt') for n in names))
)PY";
    std::string listing;
    ASSERT_EQ(0, testenv::Run("python3 -c " + Quote(longest) + " " + Quote(storage) + " 2>&1", &listing)) << listing;
    const int stored = std::atoi(listing.c_str());
    EXPECT_LE(stored, 16383) << listing;
    EXPECT_GT(stored, 16383 - 251) << listing;
    EXPECT_TRUE(Contains(listing, " True")) << listing;
}

TEST_F(SpecialEntriesTest, APipeComesBackAsAPipeAndADeviceIsNamed)
{
    const std::string source = ScratchPath("source"), storage = ScratchPath("storage"), target = ScratchPath("target");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source) + " " + Quote(storage) + " " + Quote(target)));
    testenv::WriteFile(source + "/pipe", "");
    testenv::WriteFile(source + "/tty0", "");
    testenv::WriteFile(source + "/plain.txt", "plain\n");
    const std::string setFile = ScratchPath("special.bs");
    testenv::WriteFile(setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + storage +
                                    "\n");
    CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, "", 120);
    ASSERT_EQ(0, run.code) << run.output;
    // The archive's entries "pipe" and "tty0" become a pipe and a character
    // device: the file type bits of their attributes, in the central
    // directory the restore reads.
    const char* retype = R"PY(
import glob, struct, sys
for path in glob.glob(sys.argv[1] + '/*.z0*'):
    if path.endswith('.cat'):
        continue
    b = bytearray(open(path, 'rb').read())
    i = b.find(b'PK\x01\x02')
    while i >= 0:
        n = struct.unpack_from('<H', b, i + 28)[0]
        name = bytes(b[i + 46:i + 46 + n])
        for end, kind in ((b'/pipe', 0o010000), (b'/tty0', 0o020000)):
            if name.endswith(end):
                ext = struct.unpack_from('<I', b, i + 38)[0]
                struct.pack_into('<I', b, i + 38, (ext & ~0o170000) | kind)
        i = b.find(b'PK\x01\x02', i + 4)
    open(path, 'wb').write(b)
)PY";
    std::string out;
    ASSERT_EQ(0, testenv::Run("python3 -c " + Quote(retype) + " " + Quote(storage) + " 2>&1", &out)) << out;
    run = RunProgram("-r " + Quote(setFile), ("N\n" + target + "\n" + source + "\n\n").c_str(), "", 120);
    std::cout << "restore: exit code " << run.code << "\n"
              << run.output.substr(std::min(run.output.size(), run.output.rfind("Restore")));
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, target + source + "/tty0 is a device in the backup")) << run.output;
    std::string kinds;
    testenv::Run("cd " + Quote(target + source) + " && stat -c '%n %F' * 2>&1", &kinds);
    EXPECT_EQ("pipe fifo\nplain.txt regular file\n", kinds);
    EXPECT_EQ("plain\n", testenv::ReadFile(target + source + "/plain.txt"));
}


// An included folder is reached as a shell reaches its path: below a folder
// that is a link (/home -> /data/home), or a link two levels up, it is
// backed up whole under the names the set gives, an excluded folder is left
// out in either spelling of its path, a link below the included folder is
// stored as a link, and the next incremental run records no deletions; an
// excluded file's other name (a hard link) is an entry of its own; the
// newest point restores on a fresh HOME under the names the set gives.
TEST_F(SpecialEntriesTest, AnIncludedFolderBelowALinkIsReadAsAShellReadsItsPath)
{
    const std::string base = ScratchPath("tree");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(base + "/data/home/ann/sub") + " " +
                              Quote(base + "/data/home/ann/cache") + " " + Quote(base + "/data/x/y/z") + " " +
                              Quote(base + "/outside") + " && cd " + Quote(base) +
                              " && ln -s data/home home && ln -s data/x deep && ln -s ../../../outside data/home/ann/out" +
                              " && echo a > data/home/ann/a.txt && echo b > data/home/ann/sub/b.txt" +
                              " && echo c > data/home/ann/cache/c.txt && echo z > data/x/y/z/z.txt" +
                              " && echo secret > outside/secret.txt" +
                              " && echo key > data/home/ann/key.txt" +
                              " && ln data/home/ann/key.txt data/home/ann/sub/twin.txt" +
                              " && touch -d '30 minutes ago' data/home/ann/a.txt data/home/ann/sub/b.txt data/x/y/z/z.txt"));
    const struct {
        const char* name;
        std::string include, exclude;
        const char* changed;   // the file changed before the incremental run
        std::vector<std::string> stored, notStored;
    } cases[] = {
        {"the folder above is a link", base + "/home/ann", base + "/home/ann/cache", "/a.txt",
         {"/home/ann/", "/home/ann/a.txt", "/home/ann/sub/b.txt", "/home/ann/out"},
         {"/home/ann/cache/", "/home/ann/cache/c.txt", "/home/ann/out/"}},
        {"the exclusion spelled through the link's target", base + "/home/ann", base + "/data/home/ann/cache",
         "/sub/b.txt", {"/home/ann/a.txt", "/home/ann/sub/b.txt"}, {"/home/ann/cache/", "/home/ann/cache/c.txt"}},
        {"a link two levels up", base + "/deep/y/z", "", "/z.txt", {"/deep/y/z/", "/deep/y/z/z.txt"}, {}},
        {"an excluded file with a second name", base + "/home/ann", base + "/home/ann/key.txt", "/a.txt",
         {"/home/ann/a.txt", "/home/ann/sub/twin.txt", "/home/ann/cache/c.txt"}, {"/home/ann/key.txt"}},
    };
    const char* listNames = "import glob,sys,zipfile\n"
                            "for p in sorted(glob.glob(sys.argv[1]+'/*.z0*')):\n"
                            "    if not p.endswith('.cat'): print('\\n'.join(zipfile.ZipFile(p).namelist()))\n";
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++run;
        const std::string storage = ScratchPath("storage" + std::to_string(run));
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(storage)));
        const std::string setFile = ScratchPath("linked" + std::to_string(run) + ".bs");
        testenv::WriteFile(setFile, "INCLUDE_FILES1=" + c.include + "\n" +
                                        (c.exclude.empty() ? "" : "EXCLUDE_FILES1=" + c.exclude + "\n") +
                                        "STORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + storage + "\n");
        CProgramRun backup = RunProgram("-bf " + Quote(setFile), nullptr, consoletest::ClockAhead(1), 120);
        EXPECT_EQ(0, backup.code) << backup.output;
        EXPECT_TRUE(Contains(backup.output, "[Ended successfully.]")) << backup.output;
        std::string names;
        testenv::Run("python3 -c " + Quote(listNames) + " " + Quote(storage), &names);
        for (const std::string& name : c.stored)
            EXPECT_TRUE(Contains(names, base + name + "\n")) << name << "\n" << names;
        for (const std::string& name : c.notStored)
            EXPECT_FALSE(Contains(names, base + name + "\n")) << name << "\n" << names;
        EXPECT_FALSE(Contains(names, base + "/data/")) << names;
        EXPECT_FALSE(Contains(names, "secret")) << names;

        // Nothing is taken for deleted; the changed file is stored.
        testenv::WriteFile(c.include + c.changed, "changed\n");
        backup = RunProgram("-bi " + Quote(setFile), nullptr, consoletest::ClockAhead(181), 120);
        EXPECT_EQ(0, backup.code) << backup.output;
        EXPECT_TRUE(Contains(backup.output, "[Ended successfully.]")) << backup.output;
        names.clear();
        testenv::Run("python3 -c " + Quote(listNames) + " " + Quote(storage), &names);
        const size_t second = names.rfind("vxinfo.dsc\n");
        ASSERT_NE(std::string::npos, second) << names;
        EXPECT_EQ("vxinfo.dsc\n" + c.include + c.changed + "\nvxinfo.sec\n", names.substr(second)) << names;

        const std::string home = ScratchPath("home" + std::to_string(run)),
                          target = ScratchPath("target" + std::to_string(run));
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home)));
        CProgramRun restore =
            RunProgram("-r " + Quote(setFile), ("Y\n\nN\n2\n" + target + "\n" + c.include + "\n\n").c_str(),
                       "HOME=" + Quote(home) + " " + consoletest::ClockAhead(361), 120);
        EXPECT_EQ(0, restore.code) << restore.output;
        EXPECT_TRUE(Contains(restore.output, "[Ended successfully.]")) << restore.output;
        std::string restored;
        testenv::Run("cd " + Quote(target) + " && find . | sort", &restored);
        for (std::string name : c.stored) {
            if (name.back() == '/')
                name.pop_back();
            EXPECT_TRUE(Contains(restored, "." + base + name + "\n")) << name << "\n" << restored;
        }
        EXPECT_FALSE(Contains(restored, "." + base + "/data")) << restored;
        for (const std::string& name : c.notStored)
            EXPECT_FALSE(Contains(restored, "." + base + name + "\n")) << name << "\n" << restored;
        EXPECT_EQ("changed\n", testenv::ReadFile(target + c.include + c.changed));
    }
}

// Runs a shell command in the folder depth levels of 250-byte names below
// base, made where missing: names and files beyond PATH_MAX are reached by
// relative paths.
const char kAtDepth[] = R"PY(
import os, subprocess, sys
os.chdir(sys.argv[1])
for depth in range(int(sys.argv[2])):
    name = 'd%02d' % depth + 'x' * 247
    if not os.path.isdir(name):
        os.mkdir(name, 0o750)
    os.chdir(name)
sys.exit(subprocess.call(['sh', '-c', sys.argv[3]]))
)PY";

void AtDepth(const std::string& base, int depth, const std::string& command)
{
    std::string out;
    ASSERT_EQ(0, testenv::Run("python3 -c " + Quote(kAtDepth) + " " + Quote(base) + " " + std::to_string(depth) + " " +
                                  Quote(command) + " 2>&1",
                              &out))
        << command << "\n" << out;
}

// The tree below folder as kListTree gives it, without its "longest" line.
std::string ListTree(const std::string& folder)
{
    std::string list;
    testenv::Run("python3 -c " + Quote(kListTree) + " " + Quote(folder) + " 2>&1", &list);
    return list.substr(0, list.rfind("longest"));
}

// In patch mode, a file 4,500 bytes of path deep that changed goes as a
// delta; restored on a fresh HOME that downloads the catalogs, into a target
// folder and in place (the tree removed first), it comes back changed, with
// the file and its hard link beside it, and the run ends successfully.
TEST_F(SpecialEntriesTest, ADeltaOfAFileBeyondPathMaxIsAppliedIntoATargetAndInPlace)
{
    const std::string source = ScratchPath("source"), storage = ScratchPath("storage");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source) + " " + Quote(storage)));
    testenv::WriteFile(source + "/near.txt", "near\n");
    AtDepth(source, 18,
            "seq -f 'line %g of a file beyond PATH_MAX' 4000 > big.txt && printf 'beside\\n' > beside.txt && "
            "ln beside.txt twin.txt && touch -d '30 minutes ago' big.txt beside.txt");
    const std::string setFile = ScratchPath("delta.bs");
    testenv::WriteFile(setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + storage +
                                    "\nIS_PATCH_MODE=1\n");
    CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, consoletest::ClockAhead(1), 120);
    ASSERT_EQ(0, run.code) << run.output;
    AtDepth(source, 18, "sed -i 's/line 2000 /LINE 2000 /' big.txt && touch -d '20 minutes ago' big.txt");
    run = RunProgram("-bi " + Quote(setFile), nullptr, consoletest::ClockAhead(181), 120);
    ASSERT_EQ(0, run.code) << run.output;
    ASSERT_TRUE(Contains(run.output, "/big.txt was stored as a delta")) << run.output;
    const std::string tree = ListTree(source);
    ASSERT_TRUE(Contains(tree, "/big.txt f ")) << tree;

    const struct {
        const char* name;
        bool inPlace;
    } cases[] = {{"into a target folder", false}, {"in place", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = ScratchPath(std::string("home ") + c.name);
        const std::string target = c.inPlace ? "" : ScratchPath("target");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(home)));
        if (c.inPlace) {
            ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(source)));
        }
        run = RunProgram("-r " + Quote(setFile), ("Y\n\nN\n2\n" + target + "\n" + source + "\n\n").c_str(),
                         "HOME=" + Quote(home) + " " + consoletest::ClockAhead(361), 120);
        std::cout << "restore " << c.name << ": exit code " << run.code << "\n";
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "[Ended successfully.]")) << run.output;
        EXPECT_EQ(tree, ListTree(target + source));
    }
}

// A mirror storage reads a link's text by its name in its opened folder: a
// link is copied with its text, and a link whose folder was swapped for a
// link to another folder (by the set's command before the link) is left out
// with a warning, never read through the swap.
TEST_F(SpecialEntriesTest, AMirrorReadsALinkInItsOpenedFolder)
{
    const std::string source = ScratchPath("source"), mirror = ScratchPath("mirror"), other = ScratchPath("other");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source + "/dir") + " " + Quote(mirror) + " " + Quote(other) +
                              " && ln -s 'the right text' " + Quote(source + "/dir/link") +
                              " && ln -s 'the top text' " + Quote(source + "/top-link") +
                              " && ln -s 'SWAPPED TEXT' " + Quote(other + "/link")));
    const std::string swap = "case $(CurFile) in */dir/link) cd " + Quote(source) + " && mv dir dir.old && ln -s " +
                             Quote(other) + " dir;; esac";
    const std::string setFile = ScratchPath("mirror.bs");
    testenv::WriteFile(setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=FILE_COPY\nCOPY_FOLDER=" + mirror +
                                    "\nBEFORE_FILE_COMMAND1=" + swap + "\n");
    CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, "", 120);
    std::cout << "mirror backup: exit code " << run.code << "\n";
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "[Ended with warnings.]")) << run.output;
    EXPECT_TRUE(Contains(run.output, source + "/dir/link was replaced by a link")) << run.output;
    std::string texts;
    testenv::Run("readlink " + Quote(mirror + source + "/top-link") + " " + Quote(mirror + source + "/dir/link") +
                     " 2>/dev/null",
                 &texts);
    EXPECT_EQ("the top text\n", texts);
}

}  // namespace
