// The set store shared by several processes: concurrent saves lose no set,
// and a process killed in the middle of a save leaves a whole store.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "backupset/DirInfo.h"
#include "backupset/SetDatabase.h"
#include "foundation/FileUtils.h"
#include "support/TestEnv.h"

namespace {

class SetStoreProcessTest : public testenv::SandboxTest {
protected:
    // Saves the sets <prefix>0 .. <prefix>(count-1) in a child process;
    // returns its pid. The child exits 0 when every save answered 1. With a
    // start descriptor, the child begins once it has read a byte from it, so
    // that several children save at the same time from their first set on.
    pid_t SaveInChild(const std::string& prefix, int count, int start = -1)
    {
        // The children share this process's private temporary folder, which
        // this process removes at its end.
        GetTempFolder();
        pid_t pid = fork();
        if (pid == 0) {
            char go;
            if (start != -1 && read(start, &go, 1) != 1)
                _exit(2);
            int failures = 0;
            for (int i = 0; count < 0 || i < count; ++i) {
                CDirInfo set;
                std::string name = prefix + std::to_string(i);
                set.Desc = name.c_str();
                set.ArxFileName = ("/b/" + name + ".zip").c_str();
                set.IncFiles.Add(("/home/" + name).c_str());
                if (set.SaveToStore() != 1)
                    ++failures;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        return pid;
    }

    std::set<std::string> StoredNames(int* unreadable = nullptr)
    {
        CUniversalBackupSetDatabase store(1);
        std::set<std::string> names;
        while (CDirInfo* set = store.GetNextSet()) {
            EXPECT_EQ(1, set->IncFiles.GetSize()) << set->Desc.GetText();
            names.insert(set->Desc.GetText());
        }
        if (unreadable)
            *unreadable = store.IsUnreadable();
        return names;
    }
};

TEST_F(SetStoreProcessTest, TwoProcessesSavingDifferentSetsLoseNone)
{
    // Every save rewrites the whole store, so the time grows with the square
    // of the count; both savers start together, so that their saves overlap
    // all along.
    const int kCount = 60;
    int start[2];
    ASSERT_EQ(0, pipe2(start, O_CLOEXEC));
    pid_t a = SaveInChild("a", kCount, start[0]);
    pid_t b = SaveInChild("b", kCount, start[0]);
    ASSERT_EQ(2, write(start[1], "go", 2));
    close(start[0]);
    close(start[1]);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int status = 0;
    ASSERT_EQ(a, waitpid(a, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(b, waitpid(b, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<std::string> names = StoredNames();
    EXPECT_EQ(2u * kCount, names.size());
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(1u, names.count("a" + std::to_string(i))) << i;
        EXPECT_EQ(1u, names.count("b" + std::to_string(i))) << i;
    }
}

TEST_F(SetStoreProcessTest, KilledSaverLeavesOldOrNewStoreNeverABrokenOne)
{
    size_t last = 0;
    for (int round = 0; round < 12; ++round) {
        pid_t pid = SaveInChild("r" + std::to_string(round) + "_", -1);
        ASSERT_GT(pid, 0);
        if (round == 0) {
            // On a loaded machine the first save may take long: the store
            // must hold something before the kills begin.
            for (int i = 0; i < 2000 && StoredNames().empty(); ++i)
                usleep(10000);
        }
        usleep(20000 + 17000 * (round % 5));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);

        int unreadable = 0;
        std::set<std::string> names = StoredNames(&unreadable);
        EXPECT_EQ(0, unreadable) << "round " << round;
        // The killed saver only ever added sets: none may have gone.
        EXPECT_GE(names.size(), last) << "round " << round;
        last = names.size();
    }
    // Whatever was killed, the store still takes a new set.
    CDirInfo set;
    set.Desc = "after";
    set.ArxFileName = "/b/after.zip";
    EXPECT_EQ(1, set.SaveToStore()) << set.GetLastSaveError().GetText();
    EXPECT_GE(last, 1u);
}

}  // namespace
