// A root restore changes nothing outside its target while an ordinary user
// swaps folders of the restored tree for links during its last passes
// (owners, modes, times). The restore runs under strace, which holds its
// first owner call (fchownat) for three seconds; the user makes the swap in
// that moment, so every later change the restore makes meets it. The root
// folder the links lead to keeps every owner, mode and time, and the run
// names what it could not reach instead of ending as a success.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

// The backed-up tree: base/a.txt, then depth folders of 250-byte names,
// then the folder "sw" that the user swaps, with files and two folders.
const char kMakeTree[] = R"PY(
import os, pwd, sys, time
base, depth = sys.argv[1], int(sys.argv[2])
def write(fd, name, data):
    f = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
    os.write(f, data)
    os.close(f)
def down(fd, name):
    os.mkdir(name, 0o755, dir_fd=fd)
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
os.makedirs(base)
fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
write(fd, 'a.txt', b'a\n')
for i in range(depth):
    fd = down(fd, 'd%02d' % i + 'x' * 247)
sw = down(fd, 'sw')
write(sw, 'f1', b'f1\n')
write(sw, 'f2', b'f2\n')
for name in ('inner', 'inner2'):
    write(down(sw, name), 'g', b'g\n')
# Everything the user's, two hours old (through opened folders: paths may
# be longer than PATH_MAX).
user = pwd.getpwnam(sys.argv[3])
old = time.time() - 7200
for top, dirs, files, topfd in os.fwalk(base):
    os.chown(topfd, user.pw_uid, user.pw_gid)
    os.utime(topfd, (old, old))
    for name in files:
        os.chown(name, user.pw_uid, user.pw_gid, dir_fd=topfd, follow_symlinks=False)
        os.utime(name, (old, old), dir_fd=topfd, follow_symlinks=False)
)PY";

// The files are lost, the user's folders stand; the folder "sw" gets the
// group root, no longer the one recorded, so that its own owner is given
// again.
const char kLoseFiles[] = R"PY(
import os, sys
for top, dirs, files, topfd in os.fwalk(sys.argv[1]):
    for name in files:
        os.unlink(name, dir_fd=topfd)
    if 'sw' in dirs:
        os.chown('sw', -1, 0, dir_fd=topfd, follow_symlinks=False)
)PY";

// As the user: goes down from argv[1] through the folders of argv[2] (a
// relative path of any length) and puts a link to argv[4] in the place of
// argv[3].
const char kSwap[] = R"PY(
import os, sys
os.chdir(sys.argv[1])
for name in sys.argv[2].split('/'):
    if name:
        os.chdir(name)
os.rename(sys.argv[3], sys.argv[3] + '.old')
os.symlink(sys.argv[4], sys.argv[3])
)PY";

class RestoreSwapTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "a restore that gives files to another user needs root";
        if (testenv::Run("command -v strace >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "strace holds the restore at its first owner call; scripts/install-deps installs it";
        m_account.reset(new testenv::ThrowawayUser("bkswap"));
        ASSERT_TRUE(m_account->Made()) << m_account->Error();
        m_user = m_account->Name();
    }

    void TearDown() override
    {
        m_account.reset();
        SandboxTest::TearDown();
    }

    // Runs "-r setFile" with answers under strace, which holds the first
    // fchownat of the run for three seconds; once the run is in it, runs
    // kSwap as the user with swapArgs. *swapped tells whether it did.
    CProgramRun RestoreSwappingAtFirstOwner(const std::string& setFile, const std::string& answers,
                                            const std::string& swapArgs, bool* swapped)
    {
        const std::string log = ScratchPath("strace.log");
        testenv::Run("rm -f " + Quote(log));
        CProgramRun run;
        std::thread restore([&] {
            run = RunProgram("-r " + Quote(setFile), answers.c_str(),
                             "strace -f -qq -o " + Quote(log) +
                                 " -e trace=fchownat -e inject=fchownat:delay_enter=3s:when=1",
                             300);
        });
        *swapped = testenv::WaitFor([&] { return Contains(testenv::ReadFile(log), "fchownat("); }, 240);
        std::string out;
        if (*swapped)
            *swapped = testenv::Run("runuser -u " + m_user + " -- python3 -c " + Quote(kSwap) + " " + swapArgs +
                                        " 2>&1",
                                    &out) == 0;
        restore.join();
        if (!out.empty())
            std::cout << "swap: " << out;
        return run;
    }

    std::unique_ptr<testenv::ThrowawayUser> m_account;
    std::string m_user;
};

TEST_F(RestoreSwapTest, AFolderSwappedDuringTheOwnerPassCarriesNoChangeOutside)
{
    const struct {
        const char* name;
        bool inPlace;
        int depth;   // folders of 250-byte names above the swapped one
    } cases[] = {
        {"into a target folder the user owns, its first folder swapped", false, 0},
        {"in place, a restored folder swapped", true, 0},
        {"in place, a restored folder beyond PATH_MAX swapped", true, 17},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = ScratchPath("case" + std::to_string(++round));
        const std::string base = work + "/data", outside = work + "/outside", storage = work + "/storage";
        const std::string setFile = work + "/swap.bs";
        std::string out;
        // The user reaches the scratch folder (not the outside folder).
        ASSERT_EQ(0, testenv::Run("chmod 755 " + Quote(Scratch()) + " && mkdir -p " + Quote(storage) +
                                  " && python3 -c " + Quote(kMakeTree) + " " +
                                      Quote(base) + " " + std::to_string(c.depth) + " " + m_user + " 2>&1",
                                  &out))
            << out;
        // The root folder outside that the swapped folder's place leads to,
        // with the names the restore gives owners, modes and times.
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(outside + "/inner") + " " + Quote(outside + "/inner2") +
                                  " && cd " + Quote(outside) +
                                  " && for f in f1 f2 inner/g inner2/g; do echo root > $f; done"
                                  " && chmod 600 f1 f2 inner/g inner2/g && chmod 700 . inner inner2"
                                  " && find . -exec touch -h -d '2001-02-03 04:05:06' {} +"));
        testenv::WriteFile(setFile, "INCLUDE_FILES1=" + base + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" + storage +
                                        "\n");
        CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, "", 120);
        ASSERT_EQ(0, run.code) << run.output;

        std::string chain;
        for (int i = 0; i < c.depth; ++i)
            chain += (i ? "/d" : "d") + std::string(i < 10 ? "0" : "") + std::to_string(i) + std::string(247, 'x');
        std::string answers, swapArgs;
        if (c.inPlace) {
            ASSERT_EQ(0, testenv::Run("python3 -c " + Quote(kLoseFiles) + " " + Quote(base)));
            answers = "N\n\n" + base + "\n\n";
            swapArgs = Quote(base) + " " + Quote(chain) + " sw " + Quote(outside);
        } else {
            // The target is the user's; the link put in place of its first
            // folder leads through a tree of the user's to the root folder.
            const std::string target = work + "/target", userTree = work + "/user tree";
            const size_t second = base.find('/', 1);
            const std::string first = base.substr(1, second - 1);
            ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(target) + " " + Quote(userTree + base.substr(second)) +
                                      " && chown -R " + m_user + " " + Quote(target) + " " + Quote(userTree) +
                                      " && ln -s " + Quote(outside) + " " +
                                      Quote(userTree + base.substr(second) + "/sw")));
            answers = "N\n" + target + "\n" + base + "\n\n";
            swapArgs = Quote(target) + " '' " + Quote(first) + " " + Quote(userTree);
        }
        std::string before, after;
        ASSERT_TRUE(testenv::ListTreeState(outside, &before));

        bool swapped = false;
        run = RestoreSwappingAtFirstOwner(setFile, answers, swapArgs, &swapped);
        std::cout << c.name << ": exit code " << run.code << "\n"
                  << run.output.substr(std::min(run.output.size(), run.output.rfind("Restor")));
        ASSERT_TRUE(swapped) << run.output;
        ASSERT_TRUE(testenv::ListTreeState(outside, &after));
        EXPECT_EQ(before, after);
        EXPECT_TRUE(Contains(run.output, "was replaced by a link or another kind of entry during the restore"))
            << run.output;
        EXPECT_FALSE(Contains(run.output, "[Ended successfully.]")) << run.output;
        if (c.inPlace) {
            // What the swap did not touch got its owner.
            struct stat st;
            const struct passwd* user = getpwnam(m_user.c_str());
            ASSERT_NE(nullptr, user);
            ASSERT_EQ(0, lstat((base + "/a.txt").c_str(), &st));
            EXPECT_EQ(user->pw_uid, st.st_uid);
        }
    }
}

}  // namespace
