// A backup run whose volumes are sent by the sender threads while the
// archive run goes on: the log, the flags and the totals are shared between
// the threads (also built with ThreadSanitizer).
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "BackupTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace backuptest;
using testenv::Quote;
using testenv::WriteFile;

class BackupRunThreadsTest : public testenv::SandboxTest {};

TEST_F(BackupRunThreadsTest, VolumesAreSentWhileTheRunGoesOn)
{
    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src) + " " + Quote(dest)));
    // Several volumes of the disk folder's 10 MB.
    for (int i = 0; i < 5; i++)
        WriteFile(src + "/part" + std::to_string(i) + ".bin", testenv::RandomBytes(6000000, 40 + i));
    for (int i = 0; i < 50; i++)
        WriteFile(src + "/small" + std::to_string(i) + ".txt", std::string(1000 + i, 'a' + i % 26));

    CDirInfo set;
    MakeDiskSet(set, "Threads", dest, {src});
    CRecorder recorder;
    ASSERT_EQ(1, RunBackupOf(set, 0, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    std::vector<std::string> volumes = ListVolumes(dest);
    ASSERT_GE(volumes.size(), 3u);
    // One "SENT FILE" line per volume, and one for the set store.
    EXPECT_EQ(volumes.size() + 1, LogTexts(set, "SENT FILE").size());
    EXPECT_EQ(std::vector<std::string>{"2906"}, LogTexts(set, "RESULT"));
    for (const std::string& v : volumes)
        EXPECT_EQ("", PythonZipTest(v)) << v;
}

}  // namespace
