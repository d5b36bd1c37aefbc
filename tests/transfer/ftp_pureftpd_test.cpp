// An "FTP" set against a second real server, pure-ftpd (unpacked from its
// Debian package into the test's folder: it conflicts with vsftpd), through
// the built backup-console: a full and an incremental backup, the catalogs
// fetched back from the server, and each point in time restored into an
// empty folder equal to the tree of that time.
#include <gtest/gtest.h>

#include <string>

#include "DebServers.h"
#include "console/ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace {

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

// Returns what diff prints, so an empty string means equal trees. Errors are captured too: a
// missing folder yields text and cannot pass for equality.
std::string Diff(const std::string& a, const std::string& b)
{
    std::string out;
    testenv::Run("diff -r --no-dereference " + Quote(a) + " " + Quote(b) + " 2>&1", &out);
    return out;
}

class PureFtpdTest : public testenv::SandboxTest {};

TEST_F(PureFtpdTest, FullIncrementalAndRestoreOfEachPoint)
{
    // Mode 755 lets accounts other than the owner pass through the scratch folder, which holds the
    // server's root.
    ASSERT_EQ(0, testenv::Run("chmod 755 " + Quote(Scratch())));
    std::string source = ScratchPath("source tree"), server = ScratchPath("server");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(source + "/docs/deep") + " " + Quote(server) + " " +
                              Quote(ScratchPath("pure"))));
    testenv::WriteFile(source + "/docs/notes.txt", "first line\n");
    testenv::WriteFile(source + "/docs/deep/to be removed.txt", "soon gone\n");
    testenv::WriteFile(source + "/docs/empty.txt", "");
    testenv::WriteFile(source + "/random.bin", testenv::RandomBytes(400000, 12));
    // Dates everything an hour back, links themselves included (-h), so that files written after
    // the full backup carry clearly newer times.
    ASSERT_EQ(0, testenv::Run("find " + Quote(source) + " -exec touch -h -d '1 hour ago' {} +"));

    testenv::ServerProcess ftpd;
    int port = 0;
    std::string error;
    ASSERT_TRUE(debserver::StartPureFtpd(ftpd, &port, ScratchPath("pure"), server, "tester", "secret", &error))
        << error;

    std::string setFile = ScratchPath("Daily.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + source + "\nSTORAGE_TYPE=FTP\nFTP_ADDRESS=127.0.0.1\n"
                                       "FTP_PORT=" + std::to_string(port) +
                                       "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n");
    std::string set = Quote(setFile);
    CProgramRun run = RunProgram("-bf " + set);
    ASSERT_EQ(0, run.code) << run.output << ftpd.Log();
    EXPECT_EQ(std::string::npos, run.output.find("error")) << run.output;
    // The copy must be taken before the edits below: it is what point 1 is compared with.
    std::string fullTree = ScratchPath("tree at full");
    ASSERT_EQ(0, testenv::Run("cp -a " + Quote(source) + " " + Quote(fullTree)));
    std::string listing;
    testenv::Run("ls -1 " + Quote(server + "/vx/Daily"), &listing);
    // The newline in the pattern ends the name, so a ".zip.z000.cat" line alone does not count as
    // the volume.
    EXPECT_NE(std::string::npos, listing.find(".zip.z000\n")) << listing;
    EXPECT_NE(std::string::npos, listing.find(".zip.z000.cat\n")) << listing;

    testenv::WriteFile(source + "/docs/notes.txt", "first line\nsecond line\n");
    testenv::WriteFile(source + "/docs/new file.txt", "added after the full backup\n");
    // The removal tests point 2 as well: diff -r reports a file found on one side only, so a
    // restore that brings it back fails.
    ASSERT_EQ(0, testenv::Run("rm " + Quote(source + "/docs/deep/to be removed.txt")));
    const std::string later = consoletest::ClockAhead();
    run = RunProgram("-bi " + set, nullptr, later);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Incremental backup - ")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("error")) << run.output;

    // The catalogs come back from the server: the local ones are gone.
    ASSERT_EQ(0, testenv::Run("rm " + Quote(DataDir()) + "/Catalogs/Daily/*.cat"));
    // The order matters: point 2 goes first and downloads the catalogs, then point 1 answers N and
    // uses those now local. The source is unchanged since the incremental run, so it serves as the
    // tree of point 2.
    struct Point {
        int number;
        std::string tree;
        bool fetch;
    } points[] = {{2, source, true}, {1, fullTree, false}};
    for (const Point& point : points) {
        SCOPED_TRACE("point " + std::to_string(point.number));
        std::string target = ScratchPath("restored" + std::to_string(point.number));
        // One line per prompt, for point 2: Y, 2, the target, the folder to restore, then an empty
        // line that ends the folder list.
        std::string answers = std::string(point.fetch ? "Y\n" : "N\n") + std::to_string(point.number) + "\n" +
                              target + "\n" + source + "\n\n";
        run = RunProgram("-r " + set, answers.c_str(), later);
        EXPECT_EQ(0, run.code) << run.output;
        // A restore recreates the full source path below the target, hence target + source.
        EXPECT_EQ("", Diff(point.tree, target + source)) << run.output;
    }
    EXPECT_TRUE(ftpd.IsRunning()) << ftpd.Log();
}

}  // namespace
