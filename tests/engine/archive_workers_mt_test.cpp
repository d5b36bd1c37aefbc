// Worker threads of the archive run, forced to 4 whatever the machine: the
// streams they hand the writer are zlib's raw deflate of the files (also a
// stream that spills to disk), files they cannot read are left to the
// writer, and a small backup run with them writes the bytes of a run on one
// thread, in full and in patch mode with deltas made by the workers; a
// cancelled run ends as it does on one thread.
#include <zlib.h>

#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/ArchiveWorkers.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/HeldClock.h"
#include "BackupTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace backuptest;
using testenv::Quote;
using testenv::WriteFile;

std::string RawDeflate(const std::string& data, int level)
{
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef*)&out[0];
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string ReadAll(CPreparedStream& s)
{
    std::string out;
    std::vector<unsigned char> buffer(100000);
    for (;;) {
        int64_t n = s.ReadNext(buffer.data(), buffer.size());
        EXPECT_GE(n, 0);
        if (n <= 0)
            return out;
        out.append((const char*)buffer.data(), (size_t)n);
    }
}

// Text that deflates to a small part of its size, not a repeated block.
std::string LongText(size_t size)
{
    std::string text;
    for (unsigned i = 0; text.size() < size; i++)
        text += "line " + std::to_string(i * 2654435761u % 100003) + " of the log\n";
    text.resize(size);
    return text;
}

class ArchiveWorkersTest : public testenv::SandboxTest {
protected:
    void TearDown() override
    {
        SetArchiveWorkerCount(0);
        HoldClock(0);
        SandboxTest::TearDown();
    }
};

TEST_F(ArchiveWorkersTest, StreamsAreZlibsAndUnreadableFilesGoBackToTheWriter)
{
    // name, contents (empty name: not made), level; taken by the writer or
    // gone past.
    struct Case {
        std::string name;
        std::string data;
        int level;
        bool take;
    };
    std::vector<Case> cases = {
        {"text", std::string(300000, 'a') + "end", 6, true},
        {"spills", testenv::RandomBytes(1300000, 3), 6, true},
        {"passed", testenv::RandomBytes(400000, 4), 6, false},
        {"missing", "", 6, true},
        {"folder", "", 6, true},
        {"fast", testenv::RandomBytes(200000, 5) + std::string(200000, 'z'), 1, true},
        {"best", std::string(100000, 'q'), 9, true},
        // Kept in memory up to a limit: streams that end just below it, just
        // past it, and one that grows there in many small steps.
        {"belowLimit", testenv::RandomBytes((1 << 20) - 2000, 9), 6, true},
        {"pastLimit", testenv::RandomBytes((1 << 20) - 10, 10), 6, true},
        {"grows", LongText(3u << 20), 6, true},
    };
    std::vector<CArchiveWorkers::CJob> jobs;
    std::vector<const void*> keys;
    std::vector<std::string> paths;
    for (const Case& c : cases)
        paths.push_back(ScratchPath(c.name));
    for (const Case& c : cases) {
        const std::string& path = paths[jobs.size()];
        if (c.name == "folder")
            ASSERT_EQ(0, testenv::Run("mkdir " + Quote(path)));
        else if (c.name != "missing")
            WriteFile(path, c.data);
        CArchiveWorkers::CJob job;
        job.path = path.c_str();
        job.size = c.data.size();
        job.level = c.level;
        jobs.push_back(job);
        keys.push_back(&c);
    }
    CArchiveWorkers workers(jobs, keys, 4);
    // Every job is in the window: let the workers finish them, so that the
    // writer finds each stream made.
    workers.WaitUntilIdle();
    for (const Case& c : cases) {
        if (!c.take)
            continue;
        workers.Reached(&c);
        std::string path = ScratchPath(c.name);
        // Another file or level than the one at the writer's place: not this
        // stream.
        EXPECT_EQ(nullptr, workers.Take((path + "x").c_str(), c.level));
        EXPECT_EQ(nullptr, workers.Take(path.c_str(), c.level == 9 ? 8 : 9));
        std::unique_ptr<CPreparedStream> s = workers.Take(path.c_str(), c.level);
        if (c.name == "missing" || c.name == "folder") {
            EXPECT_EQ(nullptr, s) << c.name;
            continue;
        }
        ASSERT_NE(nullptr, s) << c.name;
        EXPECT_EQ(c.data.size(), s->sourceSize);
        EXPECT_EQ((uint32_t)crc32(0, (const Bytef*)c.data.data(), (uInt)c.data.size()), s->crc) << c.name;
        std::string want = RawDeflate(c.data, c.level);
        EXPECT_EQ(want.size(), s->compressedSize) << c.name;
        EXPECT_TRUE(want == ReadAll(*s)) << c.name;
        // Handed out once.
        EXPECT_EQ(nullptr, workers.Take(path.c_str(), c.level));
    }
}

class ArchiveWorkersRunTest : public ArchiveWorkersTest {
protected:
    void Save(const std::string& name, const std::string& dest)
    {
        std::string to = ScratchPath(name);
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(to) + " && cp -a " + Quote(DataDir()) + " " +
                                  Quote(to + "/data") + " && cp -a " + Quote(dest) + " " + Quote(to + "/dest")));
    }
    void Load(const std::string& name, const std::string& dest)
    {
        std::string from = ScratchPath(name);
        ASSERT_EQ(0, testenv::Run("rm -rf " + Quote(DataDir()) + " " + Quote(dest) + " && cp -a " +
                                  Quote(from + "/data") + " " + Quote(DataDir()) + " && cp -a " +
                                  Quote(from + "/dest") + " " + Quote(dest)));
    }
    // The archives and catalogs of two saved states, compared with cmp.
    std::string Differences(const std::string& a, const std::string& b)
    {
        std::string out;
        testenv::Run("cd " + Quote(ScratchPath(a)) + " && find . -type f \\( -name '*.zip*' -o -name '*.cat' \\) | sort |"
                     " while read -r f; do cmp \"$f\" " + Quote(ScratchPath(b)) + "/\"$f\" 2>&1; done; cd " +
                     Quote(ScratchPath(b)) + " && find . -type f \\( -name '*.zip*' -o -name '*.cat' \\) | wc -l",
                     &out);
        return out;
    }
};

TEST_F(ArchiveWorkersRunTest, FourWorkersWriteTheBytesOfOneThreadInFullAndPatchRunsAndCancelAlike)
{
    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src + "/sub") + " " + Quote(dest)));
    for (int i = 0; i < 24; ++i)
        WriteFile(src + "/sub/f" + std::to_string(i) + ".txt", std::string(1000 + i * 3000, (char)('a' + i)));
    WriteFile(src + "/big.bin", testenv::RandomBytes(1500000, 9));
    WriteFile(src + "/empty", "");
    int64_t start = GetTime64();
    // Files older than the first run: the next run takes only what changed.
    ASSERT_EQ(0, backuptest::SetTreeTime(src, start - 3600));
    HoldClock(start);
    CDirInfo one, many;
    MakeDiskSet(one, "Workers", dest, {src});
    one.IncBackupMode = 1;
    many = one;
    // One set: both runs start from the state that holds its identity, which
    // its archives and catalogs record.
    ASSERT_FALSE(one.GetSetIdentity(1).IsEmpty());
    Save("before", dest);

    SetArchiveWorkerCount(1);
    CRecorder r1;
    ASSERT_EQ(1, RunBackupOf(one, 0, r1));
    Save("one", dest);
    Load("before", dest);
    SetArchiveWorkerCount(4);
    CRecorder r4;
    ASSERT_EQ(1, RunBackupOf(many, 0, r4));
    Save("many", dest);
    // Both the volume and the local archive, and the catalogs, the same.
    std::string diff = Differences("one", "many");

    EXPECT_EQ("4\n", diff.substr(diff.size() > 2 ? diff.size() - 2 : 0)) << diff;
    EXPECT_EQ(std::string::npos, diff.find("differ")) << diff;
    EXPECT_EQ(r1.Count(STATUS_FILE_DONE, 0), r4.Count(STATUS_FILE_DONE, 0));

    // Changed text files go as deltas, made ahead by the workers.
    for (int i : {3, 7, 11, 15}) {
        std::string path = src + "/sub/f" + std::to_string(i) + ".txt";
        std::string text = testenv::ReadFile(path);
        WriteFile(path, text.substr(0, text.size() / 2) + "changed " + std::to_string(i) + text.substr(text.size() / 2));
    }
    HoldClock(start + 240);
    Load("one", dest);
    SetArchiveWorkerCount(1);
    ASSERT_EQ(1, RunBackupOf(one, 1, r1));
    Save("one-inc", dest);
    Load("many", dest);
    SetArchiveWorkerCount(4);
    ASSERT_EQ(1, RunBackupOf(many, 1, r4));
    Save("many-inc", dest);
    diff = Differences("one-inc", "many-inc");
    EXPECT_EQ(std::string::npos, diff.find("differ")) << diff;
    EXPECT_EQ(4u, LastRunTexts(many, "PATCH_INFO").size());

    // Cancelled at the same poll: the same result and the same log lines.
    HoldClock(start);
    std::vector<std::string> results;
    for (int workers : {1, 4}) {
        Load("before", dest);
        SetArchiveWorkerCount(workers);
        CDirInfo set;
        set = one;
        CRecorder recorder;
        recorder.cancelAfterPolls = 12;
        int r = RunBackupOf(set, 0, recorder);
        results.push_back(std::to_string(r) + " " + testenv::ListFolder(dest));
        for (const char* tag : {"RESULT", "ERROR", "WARNING"})
            for (const std::string& line : LogTexts(set, tag))
                results.back() += "\n" + std::string(tag) + " " + line;
    }
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
