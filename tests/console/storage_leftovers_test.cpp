// What a run killed while it copies a volume into a disk-folder storage
// leaves there and in the set's catalog folder, and what the set's next run
// removes of it: the built backup-console as a process, killed by strace at
// the rename that would put its first volume in place (the copy is then
// whole under its temporary name, which is the moment that leaves the most
// behind), then run again. The storage folder is shared: the look-alikes of
// other sets and a copy that a live process holds stay.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "ConsoleProcess.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

class StorageLeftoversTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_storage = ScratchPath("storage");
        m_source = ScratchPath("source");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_storage) + " " + Quote(m_source)));
    }

    // The names in folder that match the shell pattern glob, one a line.
    static std::string Matching(const std::string& folder, const std::string& glob)
    {
        std::string out;
        testenv::Run("cd " + Quote(folder) + " && ls -1 -- " + glob + " 2>/dev/null", &out);
        return out;
    }

    std::string m_storage, m_source;
};

TEST_F(StorageLeftoversTest, TheNextRunRemovesItsKilledRunsCopiesAndNothingElse)
{
    // The volume is copied to the storage while the local archive is still
    // being written (the run finishes it once every volume is sent).
    testenv::WriteFile(m_source + "/big.bin", testenv::RandomBytes(1 << 20, 7));
    testenv::WriteFile(m_source + "/small.txt", "small\n");
    const std::string setFile = ScratchPath("kept.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\nREMOVABLE_FOLDER=" +
                                           m_storage + "\n");
    const std::string catalogs = DataDir() + "/Catalogs/kept";
    const std::string queue = DataDir() + "/queue";

    // The disk storage renames a copy into place with renameat2 (nothing
    // else of a backup run does): the run dies as that call begins.
    const std::string log = ScratchPath("killed.log");
    int status = testenv::Run("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" timeout -k 5 300 strace -f -qq -o /dev/null"
                              " -e trace=renameat2 -e inject=renameat2:signal=SIGKILL " +
                              Quote(consoletest::ProgramPath()) + " -bf " + Quote(setFile) + " </dev/null >" +
                              Quote(log) + " 2>&1");
    ASSERT_NE(0, status) << testenv::ReadFile(log);
    const std::string copies = Matching(m_storage, "kept.*.dvtmp");
    std::cout << "after the kill, storage:\n" << testenv::ListFolder(m_storage) << "catalog folder:\n"
              << testenv::ListFolder(catalogs);
    ASSERT_EQ(1, std::count(copies.begin(), copies.end(), '\n')) << testenv::ListFolder(m_storage);
    ASSERT_EQ("", Matching(m_storage, "*.z000")) << "the volume was put in place before the kill";
    ASSERT_NE("", Matching(catalogs, "kept.zip.??????.tmp")) << testenv::ListFolder(catalogs);
    const std::string queued = Matching(queue, "dv_*");
    ASSERT_NE("", queued);
    const std::string volume = queue + "/" + queued.substr(0, queued.find('\n'));

    // The set's copy name, with other characters where the run puts its own.
    const std::string killedCopy = copies.substr(0, copies.find('\n'));
    const std::string alive = killedCopy.substr(0, killedCopy.size() - 12) + "alive0.dvtmp";
    // What an older version's copy of the set's volume looks like, whole
    // 64 KiB of it; one too short to tell whose it is; and other sets' files.
    ASSERT_EQ(0, testenv::Run("head -c 65536 " + Quote(volume) + " >" + Quote(m_storage + "/dv_store_0ld0wn") +
                              " && head -c 300 " + Quote(volume) + " >" + Quote(m_storage + "/dv_store_sh0rt1")));
    testenv::WriteFile(m_storage + "/dv_store_f0reign", testenv::RandomBytes(65536, 8));
    testenv::WriteFile(m_storage + "/other." + killedCopy.substr(5, 9) + "Ab12Cd.dvtmp", "another set's copy");
    testenv::WriteFile(m_storage + "/kept_x.zip.Ab12Cd.tmp", "a name of another shape");
    // A process that still writes a copy of the set holds its lock.
    testenv::WriteFile(m_storage + "/" + alive, "being written");
    const std::string holderPid = ScratchPath("holder.pid");
    ASSERT_EQ(0, testenv::Run("(timeout 120 flock " + Quote(m_storage + "/" + alive) +
                              " sleep 120 </dev/null >/dev/null 2>&1 & echo $! >" + Quote(holderPid) + ")"));
    ASSERT_EQ(0, testenv::Run("for i in $(seq 100); do flock -n " + Quote(m_storage + "/" + alive) +
                              " true || exit 0; sleep 0.05; done; exit 1"))
        << "the holder never took the lock";

    CProgramRun run = RunProgram("-bf " + Quote(setFile), nullptr, consoletest::ClockAhead());
    std::string holder = testenv::ReadFile(holderPid);
    testenv::Run("kill " + holder.substr(0, holder.find('\n')) + " 2>/dev/null");
    std::cout << "next run: exit code " << run.code << "\nstorage:\n" << testenv::ListFolder(m_storage)
              << "catalog folder:\n" << testenv::ListFolder(catalogs);
    EXPECT_EQ(0, run.code) << run.output;

    // The killed run's copy, its half-written local archive and the older
    // version's copy of the set's volume are gone.
    EXPECT_FALSE(testenv::Exists(m_storage + "/" + killedCopy));
    EXPECT_EQ("", Matching(catalogs, "*.tmp"));
    EXPECT_FALSE(testenv::Exists(m_storage + "/dv_store_0ld0wn"));
    // Everything else stays: the live copy, the copies that cannot be shown
    // to be this set's, other sets' names.
    EXPECT_EQ(alive + "\n", Matching(m_storage, "kept.*.dvtmp"));
    EXPECT_EQ("dv_store_f0reign\ndv_store_sh0rt1\n", Matching(m_storage, "dv_store_*"));
    EXPECT_NE("", Matching(m_storage, "other.*.dvtmp"));
    EXPECT_TRUE(testenv::Exists(m_storage + "/kept_x.zip.Ab12Cd.tmp"));
    // The volumes of the run are in place and nothing stays queued.
    EXPECT_NE("", Matching(m_storage, "kept_*.zip.z000"));
    EXPECT_EQ("", testenv::ListFolder(queue));
}

}  // namespace
