// A program started while the engine has files open must not inherit them:
// sender threads keep archives and catalogs open while gpg, crontab and the
// user's own commands start.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "engine/UnzFile.h"
#include "engine/ZipFile.h"
#include "foundation/DurableFile.h"
#include "foundation/FileUtils.h"
#include "foundation/KStringArray.h"
#include "foundation/Process.h"
#include "foundation/RecordFile.h"
#include "foundation/SafeFileWriter.h"
#include "support/TestEnv.h"
#include "ZipTestUtil.h"

namespace {

class CloseOnExecTest : public testenv::SandboxTest {};

// Descriptors of this test program that a child inherits: open and without
// close-on-exec. Taken before the test opens anything, these are the ones
// the test's own parent handed down, not the program's.
std::set<int> InheritableDescriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    while (dir) {
        struct dirent* e = readdir(dir);
        if (!e)
            break;
        int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != dirfd(dir) && fcntl(fd, F_GETFD) >= 0 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            fds.insert(fd);
    }
    if (dir)
        closedir(dir);
    return fds;
}

// The descriptors the shell of a user command holds beyond 0, 1, 2 and those
// in before, each with what it points to in this program.
std::string InheritedDescriptors(const std::set<int>& before)
{
    CProcessRequest request;
    request.arguments = {"/bin/sh", "-c", "ls /proc/$$/fd"};
    CProcessResult result;
    EXPECT_EQ(1, RunProcess(request, result));
    EXPECT_TRUE(result.Succeeded()) << result.err;
    std::string text;
    size_t at = 0;
    while (at < result.out.size()) {
        size_t end = result.out.find('\n', at);
        if (end == std::string::npos)
            end = result.out.size();
        std::string line = result.out.substr(at, end - at);
        at = end + 1;
        int fd = atoi(line.c_str());
        if (line.empty() || fd <= 2 || before.count(fd))
            continue;
        char target[256] = {};
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
        text += std::to_string(fd) + " -> " + (n > 0 ? target : "?") + "\n";
    }
    return text;
}

TEST_F(CloseOnExecTest, AUserCommandInheritsNoneOfTheOpenFiles)
{
    const std::set<int> before = InheritableDescriptors();

    // An archive written and one read, with an entry open in each.
    std::string done = ScratchPath("done.zip");
    ziptest::Entry entry;
    entry.name = "a";
    entry.data = "data";
    ASSERT_EQ("", ziptest::WriteArchive(done, {entry}));
    CUnzFile reading;
    ASSERT_EQ(1, reading.Open(done.c_str()));
    CZipFile writing;
    ASSERT_EQ(1, writing.Open(ScratchPath("busy.zip").c_str(), 0));
    ASSERT_EQ(0, writing.OpenNewEntry("b", CZipNewEntryInfo(), 6, 0));

    // Saves in progress.
    CSafeFileWriter settings;
    ASSERT_EQ(1, settings.Open(ScratchPath("settings.dat").c_str()));
    CDurableFile encrypted;
    ASSERT_EQ(1, encrypted.Create(ScratchPath("archive.enc").c_str()));
    testenv::WriteFile(ScratchPath("records"), "a&b\n");
    CDBParser records(ScratchPath("records").c_str());
    ASSERT_EQ(1, records.Open(2));

    // An external program running on another thread, its pipes open.
    // It says when it runs and ends when told to, so that the check below
    // falls while its pipes are open.
    const std::string running = ScratchPath("child-running");
    const std::string release = ScratchPath("child-release");
    std::thread other([&] {
        CProcessRequest request;
        request.arguments = {"/bin/sh", "-c",
                             "cat >/dev/null; : > \"$1\"; i=0; while [ ! -e \"$2\" ] && [ $i -lt 6000 ]; do "
                             "sleep 0.01; i=$((i+1)); done",
                             "sh", running, release};
        request.input = "input";
        CProcessResult result;
        RunProcess(request, result);
    });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!testenv::Exists(running) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(testenv::Exists(running));
    std::string inherited = InheritedDescriptors(before);
    testenv::WriteFile(release, "");
    other.join();
    EXPECT_EQ("", inherited);
}

}  // namespace
