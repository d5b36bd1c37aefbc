// backup-console as a process, killed (SIGKILL) at several moments of a
// restore of a file that spans several volumes: no file under its final name
// is ever partial, an existing file keeps its old content until the new one
// is complete, and what a killed run leaves behind is a hidden private
// temporary that never carries the file's time. A later restore completes
// and removes those temporaries.
// A restore that lacks a volume in the middle of the file names it and
// leaves the existing file as it was.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

// The disk storages cut volumes at 10,000,000 bytes: a file of this size
// that does not compress spans four volumes.
const uint64_t kBigSize = 31000000;
const std::string kOldContent = "the old content of the file\n";

class InterruptedRestoreTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("src");
        m_storage = ScratchPath("storage");
        m_setFile = ScratchPath("big.bs");
        m_programTemp = ScratchPath("program-tmp");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_storage) + " " +
                                  Quote(m_programTemp) + " && head -c " + std::to_string(kBigSize) +
                                  " /dev/urandom > " + Quote(m_source + "/big.bin")));
        testenv::WriteFile(m_source + "/small.txt", "a small file\n");
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                 "REMOVABLE_FOLDER=" + m_storage + "\n");
        CProgramRun run = RunProgram("-bf " + Quote(m_setFile));
        ASSERT_EQ(0, run.code) << run.output;
        std::string volumes;
        testenv::Run("ls " + Quote(m_storage) + " | grep -c '\\.zip\\.z[0-9]*$'", &volumes);
        ASSERT_GE(std::stoi(volumes), 4) << volumes;
        m_content = testenv::ReadFile(m_source + "/big.bin");
        struct stat st;
        ASSERT_EQ(0, stat((m_source + "/big.bin").c_str(), &st));
        m_time = st.st_mtime;
    }

    // What one restore run showed.
    struct CWatch {
        bool killed = false;       // the kill came before the run ended
        int exitCode = -1;         // when it ended by itself
        std::string badSizes;      // sizes the final name showed that are neither old nor new
    };

    // Starts a restore of the source folder into target (overwrite all when
    // asked) and watches the folder of big.bin: the final name may only ever
    // show the old or the whole new file. With killAt above 0 the program
    // is killed once its temporary holds that many bytes.
    CWatch RestoreAndWatch(const std::string& target, uint64_t killAt)
    {
        const std::string answers = ScratchPath("answers");
        testenv::WriteFile(answers, "N\n" + target + "\n" + m_source + "\n\n2\n");
        const std::string log = ScratchPath("restore.log");
        const std::string folder = target + m_source;
        const std::string finalPath = folder + "/big.bin";
        const std::string tmpdir = "TMPDIR=" + m_programTemp;
        CWatch watch;
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(answers.c_str(), O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            putenv(const_cast<char*>(tmpdir.c_str()));
            execl(consoletest::ProgramPath().c_str(), "backup-console", "-r", m_setFile.c_str(), (char*)nullptr);
            _exit(127);
        }
        EXPECT_GT(pid, 0);
        if (pid <= 0)
            return watch;
        const struct timespec pause = {0, 300000};
        for (int round = 0; round < 2000000; ++round) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                watch.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            struct stat st;
            if (stat(finalPath.c_str(), &st) == 0 && (uint64_t)st.st_size != kBigSize &&
                (uint64_t)st.st_size != kOldContent.size())
                watch.badSizes += std::to_string(st.st_size) + " ";
            if (killAt > 0 && LargestTemporary(folder) >= killAt) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                watch.killed = true;
                break;
            }
            nanosleep(&pause, nullptr);
        }
        if (!watch.killed && watch.exitCode != 0)
            ADD_FAILURE() << testenv::ReadFile(log);
        return watch;
    }

    // The size of the largest restore temporary (".big.bin.XXXXXX") in folder.
    static uint64_t LargestTemporary(const std::string& folder)
    {
        uint64_t largest = 0;
        for (const std::string& name : Temporaries(folder)) {
            struct stat st;
            if (stat((folder + "/" + name).c_str(), &st) == 0 && (uint64_t)st.st_size > largest)
                largest = (uint64_t)st.st_size;
        }
        return largest;
    }

    static std::vector<std::string> Temporaries(const std::string& folder)
    {
        std::vector<std::string> names;
        DIR* dir = opendir(folder.c_str());
        if (!dir)
            return names;
        while (struct dirent* d = readdir(dir)) {
            if (std::string(d->d_name).rfind(".big.bin.", 0) == 0)
                names.push_back(d->d_name);
        }
        closedir(dir);
        return names;
    }

    // Kills restores into target at several moments of the big file's
    // assembly; after each the final name holds the old content (or
    // nothing) or the whole new file, never a part.
    void KillAtSeveralMoments(const std::string& target, bool existing)
    {
        const std::string finalPath = target + m_source + "/big.bin";
        // In the first piece, in the second, in the third.
        const uint64_t moments[] = {2000000, 12000000, 22000000};
        int killedBeforeTheEnd = 0;
        for (uint64_t at : moments) {
            SCOPED_TRACE("killed at " + std::to_string(at) + " bytes");
            CWatch watch = RestoreAndWatch(target, at);
            EXPECT_EQ("", watch.badSizes);
            if (watch.killed)
                ++killedBeforeTheEnd;
            if (testenv::Exists(finalPath)) {
                std::string now = testenv::ReadFile(finalPath);
                if (now != m_content) {
                    EXPECT_TRUE(existing);
                    EXPECT_EQ(kOldContent, now);
                }
            } else {
                EXPECT_FALSE(existing);
            }
            // What the killed run left: hidden, private, without the file's time.
            for (const std::string& name : Temporaries(target + m_source)) {
                struct stat st;
                ASSERT_EQ(0, stat((target + m_source + "/" + name).c_str(), &st));
                EXPECT_EQ(0600u, st.st_mode & 07777) << name;
                EXPECT_NE(m_time, st.st_mtime) << name;
            }
        }
        // The moments inside the file are reached before it is complete (a
        // watcher held up by a busy machine may miss one).
        EXPECT_GE(killedBeforeTheEnd, 2);

        // A restore that is left to finish puts the whole file in place.
        CWatch watch = RestoreAndWatch(target, 0);
        EXPECT_EQ(0, watch.exitCode);
        EXPECT_EQ("", watch.badSizes);
        EXPECT_TRUE(testenv::ReadFile(finalPath) == m_content);
        struct stat st;
        ASSERT_EQ(0, stat(finalPath.c_str(), &st));
        EXPECT_EQ(m_time, st.st_mtime);
        EXPECT_EQ("a small file\n", testenv::ReadFile(target + m_source + "/small.txt"));
        // It recognised the temporaries the killed runs left as theirs and
        // removed them.
        EXPECT_TRUE(Temporaries(target + m_source).empty());
    }

    std::string m_source, m_storage, m_setFile, m_programTemp, m_content;
    time_t m_time = 0;
};

TEST_F(InterruptedRestoreTest, KilledOrIncompleteRestoresNeverLeaveAPartialFileUnderItsName)
{
    {
        SCOPED_TRACE("into an empty folder");
        KillAtSeveralMoments(ScratchPath("empty"), false);
    }
    {
        SCOPED_TRACE("over an existing file");
        const std::string target = ScratchPath("existing");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(target + m_source)));
        testenv::WriteFile(target + m_source + "/big.bin", kOldContent);
        KillAtSeveralMoments(target, true);
    }
    {
        SCOPED_TRACE("a volume in the middle of the file is missing");
        const std::string target = ScratchPath("missing");
        const std::string finalPath = target + m_source + "/big.bin";
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(target + m_source)));
        testenv::WriteFile(finalPath, kOldContent);
        // The first volume that continues the file goes away.
        const char* script = R"PY(
import glob, os, sys, zipfile
for volume in sorted(glob.glob(os.path.join(sys.argv[1], "*.zip.z[0-9]*"))):
    if volume.endswith(".cat"):
        continue
    if any(n.endswith("big.bin.dvpatch") for n in zipfile.ZipFile(volume).namelist()):
        os.remove(volume)
        break
else:
    sys.exit("no continuation piece found")
)PY";
        testenv::WriteFile(ScratchPath("drop.py"), script);
        std::string out;
        ASSERT_EQ(0, testenv::Run("python3 " + Quote(ScratchPath("drop.py")) + " " + Quote(m_storage) + " 2>&1",
                                  &out))
            << out;
        std::string answers = "N\n" + target + "\n" + m_source + "\n\n2\n";
        CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), "TMPDIR=" + Quote(m_programTemp));
        EXPECT_EQ(1, run.code) << run.output;
        EXPECT_TRUE(run.output.find("The file " + finalPath + " was not restored: pieces of it") != std::string::npos)
            << run.output;
        EXPECT_EQ(kOldContent, testenv::ReadFile(finalPath));
        EXPECT_TRUE(Temporaries(target + m_source).empty());
        EXPECT_EQ("a small file\n", testenv::ReadFile(target + m_source + "/small.txt"));
    }
}

}  // namespace
