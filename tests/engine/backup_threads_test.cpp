// A backup run with worker threads writes, byte for byte, the archives,
// volumes and catalogs of a run on one thread: for a tree with every kind of
// entry (empty, sparse, large, store-only, symbolic and hard links, a file
// cut into continuation pieces), in a full run and in an incremental run in
// patch mode with deltas and deletions; and what it wrote restores to the
// tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/ArchiveWorkers.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/HeldClock.h"
#include "foundation/MemoryBlock.h"
#include "BackupTestUtil.h"
#include "RestoreTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace restoretest;
using backuptest::CRecorder;
using backuptest::LogTexts;
using backuptest::MakeDiskSet;
using backuptest::RunBackupOf;
using testenv::Quote;
using testenv::WriteFile;

std::string Lines(int count, const std::string& word)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += word + " line " + std::to_string(i) + " of a text that compresses well\n";
    return text;
}

void MakeTree(const std::string& src)
{
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src + "/sub/deep") + " " + Quote(src + "/emptydir")));
    for (int i = 0; i < 40; ++i)
        WriteFile(src + "/sub/small" + std::to_string(i) + ".txt", Lines(20 + i * 7, "small" + std::to_string(i)));
    WriteFile(src + "/empty", "");
    WriteFile(src + "/patchme.txt", Lines(30000, "patch"));
    // More than a stream keeps in memory: the worker spills it.
    WriteFile(src + "/large.bin", testenv::RandomBytes(3 << 20, 21));
    WriteFile(src + "/packed.zip", testenv::RandomBytes(200000, 22));
    WriteFile(src + "/gone.txt", "deleted before the incremental run");
    WriteFile(src + "/sub/deep/nested.txt", "nested");
    // 21 MB that do not compress: beyond twice the volume size, so they go
    // to the volumes as continuation pieces.
    WriteFile(src + "/pieces.bin", testenv::RandomBytes(21 << 20, 23));
    int fd = open((src + "/sparse.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 6 << 20));
    ASSERT_EQ(5, pwrite(fd, "hole!", 5, 3 << 20));
    close(fd);
    WriteFile(src + "/hard1", Lines(2000, "hard"));
    ASSERT_EQ(0, link((src + "/hard1").c_str(), (src + "/sub/hard2").c_str()));
    ASSERT_EQ(0, symlink("patchme.txt", (src + "/link").c_str()));
    ASSERT_EQ(0, symlink("no such file", (src + "/dangling").c_str()));
}

void ChangeTree(const std::string& src)
{
    std::string text = testenv::ReadFile(src + "/patchme.txt");
    text.insert(text.size() / 3, "inserted by the incremental run\n");
    WriteFile(src + "/patchme.txt", text + "appended\n");
    ASSERT_EQ(0, unlink((src + "/gone.txt").c_str()));
    WriteFile(src + "/added.txt", Lines(500, "added"));
    WriteFile(src + "/large.bin", testenv::RandomBytes(3 << 20, 24));
    WriteFile(src + "/sub/small3.txt", Lines(90, "changed"));
}

class BackupThreadsTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        InstallEnglishTexts();
        src = ScratchPath("src");
        dest = ScratchPath("dest");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(dest)));
    }
    void TearDown() override
    {
        SetArchiveWorkerCount(0);
        HoldClock(0);
        SandboxTest::TearDown();
    }

    // The state on disk of one set's runs: its data folder and storage.
    void Save(const std::string& name)
    {
        std::string to = ScratchPath(name);
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(to) + " && mkdir -p " + Quote(to) + " && cp -a " +
                                  Quote(DataDir()) + " " + Quote(to + "/data") + " && cp -a " + Quote(dest) + " " +
                                  Quote(to + "/dest")));
    }
    void Load(const std::string& name)
    {
        std::string from = ScratchPath(name);
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(DataDir()) + " " + Quote(dest) + " && cp -a " +
                                  Quote(from + "/data") + " " + Quote(DataDir()) + " && cp -a " +
                                  Quote(from + "/dest") + " " + Quote(dest)));
    }

    void Run(CDirInfo& set, int type, int workers)
    {
        SetArchiveWorkerCount(workers);
        CRecorder recorder;
        ASSERT_EQ(1, RunBackupOf(set, type, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
        EXPECT_EQ("2906", LogTexts(set, "RESULT").back())
            << testenv::ReadFile(std::string(set.GetLogFilePath()));
    }

    // Every file two saved states hold, compared with cmp; logs and the set's
    // run records (which carry how long things took) are left out.
    void ExpectSameOutput(const std::string& a, const std::string& b)
    {
        std::string out;
        std::string script = "cd " + Quote(ScratchPath(a)) +
                             " && find . -type f ! -name '*.log' ! -name '*.txt' ! -name '*.lock' | sort > ../list.a && cd " +
                             Quote(ScratchPath(b)) +
                             " && find . -type f ! -name '*.log' ! -name '*.txt' ! -name '*.lock' | sort > ../list.b && cd .. "
                             "&& diff list.a list.b && n=0 && while read -r f; do cmp " +
                             Quote(ScratchPath(a)) + "/\"$f\" " + Quote(ScratchPath(b)) +
                             "/\"$f\" || exit 1; n=$((n+1)); done < list.a && echo compared $n";
        EXPECT_EQ(0, testenv::Run(script + " 2>&1", &out)) << out;
        std::string listing;
        testenv::Run("cd " + Quote(ScratchPath(a)) + " && find . -type f | sort", &listing);
        EXPECT_NE(std::string::npos, listing.find(".z001")) << listing;
        EXPECT_NE(std::string::npos, listing.find(".cat")) << listing;
    }

    std::string src, dest;
};

TEST_F(BackupThreadsTest, EightWorkersWriteTheArchivesOfOneThread)
{
    MakeTree(src);
    int64_t start = GetTime64();
    // Files older than the first run: the next run takes only what changed.
    ASSERT_EQ(0, backuptest::SetTreeTime(src, start - 3600));
    HoldClock(start);
    CDirInfo one, many;
    MakeDiskSet(one, "Threads", dest, {src});
    one.IncBackupMode = 1;
    many = one;
    // One set: both runs start from the state that holds its identity, which
    // its archives and catalogs record.
    ASSERT_FALSE(one.GetSetIdentity(1).IsEmpty());
    Save("before");

    Run(one, 0, 1);
    Save("one-full");
    Load("before");
    Run(many, 0, 8);
    Save("many-full");
    ExpectSameOutput("one-full", "many-full");

    // Four minutes on: another archive name, and the local archive counts as
    // settled.
    ChangeTree(src);
    HoldClock(start + 240);
    Load("one-full");
    Run(one, 1, 1);
    Save("one-inc");
    Load("many-full");
    Run(many, 1, 8);
    Save("many-inc");
    ExpectSameOutput("one-inc", "many-inc");
    EXPECT_EQ(2u, backuptest::LastRunTexts(many, "PATCH_INFO").size());
    std::string listing;
    testenv::Run("for f in " + Quote(dest) + "/*.zip*; do unzip -Z1 \"$f\" 2>/dev/null; done", &listing);
    EXPECT_NE(std::string::npos, listing.find("patchme.txt.dvpatch")) << listing;
    EXPECT_NE(std::string::npos, listing.find("gone.txt")) << listing;
    HoldClock(0);

    // What the workers wrote gives the tree back.
    CBackedFilesList list;
    ASSERT_EQ(1, LoadCatalogFiles(&many, list));
    CRestoreInfo info;
    info.AttachSet(&many);
    CDynamicMemoryBlock block;
    int count = many.GetCatalogTimes(block);
    ASSERT_EQ(2, count);
    const int64_t* times = (const int64_t*)block.GetData();
    info.restoreTime = std::max(times[0], times[1]);
    std::string target = ScratchPath("restored");
    info.targetFolder = (target + "/").c_str();
    info.fetchFolder = "/tmp/";
    QueueEverything(info, list);
    CAnswers answers;
    EXPECT_EQ(0, many.RunRestore(&info, &answers, AnswerCallback));
    info.ClearArchiveList();
    std::string out;
    EXPECT_EQ(0, testenv::Run("diff -r --no-dereference " + Quote(src) + " " + Quote(target + src) + " 2>&1", &out))
        << out;
    EXPECT_EQ("", CompareSnapshots(Snapshot(src, false), Snapshot(target + src, false)));
}

}  // namespace
