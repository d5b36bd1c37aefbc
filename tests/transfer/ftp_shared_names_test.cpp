// An FTP storage where two runs of two computers, each with a set of the
// same name, hold one archive name: one in the set folder, the other in a
// dated folder of a full run (as an earlier version left them when the
// second computer's full run moved the first one's files aside and stored
// its own under the same name). The built backup-console restores each
// computer's own tree, never the other's files under its names.
// And two computers that choose one free minute at the same moment: the
// one that stores second keeps its volume queued, and its next run stores
// it under the next free name.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "FtpTestUtil.h"
#include "console/ConsoleProcess.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace {

using consoletest::Contains;
using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

class FtpSharedNamesTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        m_server = ScratchPath("server");
        m_otherHome = ScratchPath("other home");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source) + " " + Quote(m_server) + " " + Quote(m_otherHome) +
                                  " " + Quote(ScratchPath("other"))));
        ASSERT_TRUE(ftptest::StartPyFtpd(m_ftpd, &m_port, m_server));
        const std::string lines = "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=FTP\nFTP_ADDRESS=127.0.0.1" +
                                  "\nFTP_PORT=" + std::to_string(m_port) +
                                  "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n";
        m_setFile = ScratchPath("Nightly.bs");
        m_otherSetFile = ScratchPath("other/Nightly.bs");
        consoletest::WriteSetFile(m_setFile, lines);
        consoletest::WriteSetFile(m_otherSetFile, lines);
    }

    // The source folder as a computer has it: the same paths, its own words.
    void WriteTree(const std::string& words, const std::string& copy)
    {
        testenv::WriteFile(m_source + "/doc.txt", words + "\n");
        testenv::WriteFile(m_source + "/notes.txt", "notes of " + words + "\n");
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '2 hours ago' {} + && cp -a " +
                                  Quote(m_source) + " " + Quote(copy)));
    }

    std::string m_source, m_server, m_otherHome, m_setFile, m_otherSetFile;
    testenv::ServerProcess m_ftpd;
    int m_port = 0;
};

TEST_F(FtpSharedNamesTest, EachComputerRestoresItsOwnArchiveOfANameHeldInTwoFolders)
{
    const std::string minute = consoletest::FakeTimePrefix("@2026-03-04 10:20:05");
    const std::string other = "HOME=" + Quote(m_otherHome) + " ";
    const std::string sets = m_server + "/vx";
    // The other computer's run first, held aside while this one runs in the
    // same minute; then this one's moved into the dated folder of that
    // minute and the other's put back in the set folder.
    WriteTree("the other computer", ScratchPath("their tree"));
    CProgramRun run = RunProgram("-bf " + Quote(m_otherSetFile), nullptr, other + minute);
    ASSERT_EQ(0, run.code) << run.output;
    ASSERT_EQ(0, testenv::Run("mv " + Quote(sets + "/Nightly") + " " + Quote(ScratchPath("held"))));
    WriteTree("this computer", ScratchPath("my tree"));
    run = RunProgram("-bf " + Quote(m_setFile), nullptr, minute);
    ASSERT_EQ(0, run.code) << run.output;
    ASSERT_EQ(0, testenv::Run("mv " + Quote(sets + "/Nightly") + " " + Quote(sets + "/Nightly 04.03.2026 10.20") +
                              " && mv " + Quote(ScratchPath("held")) + " " + Quote(sets + "/Nightly")));
    std::string layout;
    testenv::Run("cd " + Quote(sets) + " && find . -name '*.z000*' | sort", &layout);
    std::cout << "server:\n" << layout;
    ASSERT_TRUE(Contains(layout, "./Nightly 04.03.2026 10.20/Nightly_20260304_1020.zip.z000\n")) << layout;
    ASSERT_TRUE(Contains(layout, "./Nightly/Nightly_20260304_1020.zip.z000\n")) << layout;

    struct {
        std::string label, setFile, env, tree;
    } cases[] = {
        {"this computer", m_setFile, "", ScratchPath("my tree")},
        {"the other computer", m_otherSetFile, other, ScratchPath("their tree")},
    };
    int restores = 0;
    for (const auto& c : cases) {
        const std::string target = ScratchPath("restored" + std::to_string(++restores));
        const std::string answers = "N\n" + target + "\n" + m_source + "\n\n";
        CProgramRun restore = RunProgram("-r " + Quote(c.setFile), answers.c_str(), c.env);
        std::string diff;
        testenv::Run("diff -r " + Quote(c.tree) + " " + Quote(target + m_source) + " 2>&1", &diff);
        std::cout << c.label << " | exit " << restore.code << " | " << consoletest::RunOutcome(restore.output)
                  << " | diff: " << (diff.empty() ? "none" : diff) << "\n";
        EXPECT_EQ(0, restore.code) << c.label << "\n" << restore.output;
        EXPECT_EQ("", diff) << c.label << "\n" << restore.output;
    }

    // A machine with only the server and no identity of its own takes both
    // catalogs as its own: whatever point it shows restores the tree of
    // that one run, or the restore says it cannot tell, never a mix.
    const std::string fresh = ScratchPath("fresh home");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(fresh)));
    const std::string target = ScratchPath("restored fresh");
    CProgramRun restore = consoletest::RunProgramAnswering(
        "-r " + Quote(m_setFile),
        {{"[Y/N]", "Y"}, {"Enter number to select", "1"}, {"Enter path to restore", target},
         {"Enter folder to restore", m_source}, {"Enter folder to restore", ""}},
        "HOME=" + Quote(fresh));
    std::string mineDiff, theirsDiff;
    testenv::Run("diff -r " + Quote(ScratchPath("my tree")) + " " + Quote(target + m_source) + " 2>&1", &mineDiff);
    testenv::Run("diff -r " + Quote(ScratchPath("their tree")) + " " + Quote(target + m_source) + " 2>&1",
                 &theirsDiff);
    std::cout << "fresh HOME | exit " << restore.code << " | " << consoletest::RunOutcome(restore.output)
              << " | equal to: "
              << (mineDiff.empty() ? "this computer's tree" : theirsDiff.empty() ? "the other's" : "neither") << "\n";
    if (restore.code == 0)
        EXPECT_TRUE(mineDiff.empty() || theirsDiff.empty()) << restore.output << mineDiff << theirsDiff;
    else
        EXPECT_TRUE(Contains(restore.output, "in more than one folder")) << restore.output;
}

// Two computers run a set of one name into one server at the same moment:
// the server holds each one's listing until the other has listed too (both
// see the minute free), and answers the second only once the first has
// stored its run. The second computer (started a moment later, with a run
// of two volumes against the first one's one) finds its first volume's
// name another run's: the run ends with an error, and both its volumes
// stay queued (its second volume's name is free, but a run keeps one
// name). Its next run stores both under the next free minute, with
// catalogs that name it, ends without an error, and both of that
// computer's points in time restore equal to their trees.
TEST_F(FtpSharedNamesTest, AQueuedVolumeWhoseNameTheOtherComputerTookIsStoredUnderAFreeName)
{
    const std::string server = ScratchPath("race server");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(server)));
    testenv::ServerProcess ftpd;
    int port = 0;
    ASSERT_TRUE(ftptest::StartPyFtpd(ftpd, &port, server, {"--hold-listings", "1"})) << ftpd.Log();
    struct Computer {
        std::string home, source, set, tree;
    } computers[2];
    for (int i = 0; i < 2; ++i) {
        Computer& c = computers[i];
        const std::string name = i == 0 ? "first" : "second";
        c.home = ScratchPath(name + " home");
        c.source = ScratchPath(name + " source");
        c.set = ScratchPath(name + " sets/Nightly.bs");
        c.tree = ScratchPath(name + " tree");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(c.home) + " " + Quote(c.source) + " " +
                                  Quote(ScratchPath(name + " sets"))));
        testenv::WriteFile(c.source + "/doc.txt", "the " + name + " computer\n");
        // Beyond the FTP part size and the margin a volume may exceed it
        // by: the second computer's run has two volumes.
        testenv::WriteFile(c.source + "/data.bin", testenv::RandomBytes(i == 0 ? 60000 : 4500000, 30 + i));
        ASSERT_EQ(0, testenv::Run("find " + Quote(c.source) + " -exec touch -h -d '2 hours ago' {} + && cp -a " +
                                  Quote(c.source) + " " + Quote(c.tree)));
        consoletest::WriteSetFile(c.set, "INCLUDE_FILES1=" + c.source +
                                             "\nSTORAGE_TYPE=FTP\nFTP_ADDRESS=127.0.0.1\nFTP_PORT=" +
                                             std::to_string(port) + "\nFTP_USERNAME=tester\nFTP_PASSWORD=secret\n");
    }
    std::string both;
    for (int i = 0; i < 2; ++i) {
        const std::string out = ScratchPath("race" + std::to_string(i));
        both += std::string("(") + (i == 1 ? "sleep 1; " : "") + "HOME=" + Quote(computers[i].home) + " " +
                consoletest::FakeTimePrefix("@2026-03-04 10:20:05") +
                " timeout -k 5 300 " + Quote(consoletest::ProgramPath()) + " -bf " + Quote(computers[i].set) + " >" +
                Quote(out + ".out") + " 2>&1 </dev/null; echo $? >" + Quote(out + ".rc") + ") & ";
    }
    ASSERT_EQ(0, testenv::Run(both + "wait"));
    int loser = -1;
    for (int i = 0; i < 2; ++i) {
        const std::string output = testenv::ReadFile(ScratchPath("race" + std::to_string(i) + ".out"));
        const std::string code = testenv::ReadFile(ScratchPath("race" + std::to_string(i) + ".rc"));
        std::cout << "computer " << i + 1 << " | exit " << code.substr(0, code.find('\n')) << " | "
                  << consoletest::RunOutcome(output) << "\n";
        if (code == "1\n" && Contains(output, "another user's or computer's backup set of the same name"))
            loser = i;
        else
            EXPECT_EQ("0\n", code) << output;
    }
    ASSERT_EQ(1, loser) << ftpd.Log();
    const Computer& c = computers[loser];
    const std::string env = "HOME=" + Quote(c.home) + " ";

    testenv::WriteFile(c.source + "/later.txt", "after the race\n");
    CProgramRun next =
        RunProgram("-bi " + Quote(c.set), nullptr, env + consoletest::FakeTimePrefix("@2026-03-04 10:30:05"));
    std::string layout;
    testenv::Run("cd " + Quote(server + "/vx/Nightly") + " && ls", &layout);
    std::cout << "the next run | exit " << next.code << " | " << consoletest::RunOutcome(next.output) << "\nserver:\n"
              << layout;
    EXPECT_EQ(0, next.code) << next.output;
    EXPECT_TRUE(Contains(next.output, "are stored as Nightly_20260304_1021.zip")) << next.output;
    for (const char* piece : {"1021.zip.z000.bat\n", "1021.zip.z000.cat\n", "1021.zip.z001\n", "1021.zip.z001.cat\n"})
        EXPECT_TRUE(Contains(layout, std::string("Nightly_20260304_") + piece)) << piece << layout;
    EXPECT_FALSE(Contains(layout, "Nightly_20260304_1020.zip.z001")) << layout;
    std::string queued;
    testenv::Run("ls " + Quote(c.home) + "/*/queue 2>/dev/null", &queued);
    EXPECT_EQ("", queued);

    const std::string trees[] = {c.tree, c.source};
    for (int point = 1; point <= 2; ++point) {
        const std::string target = ScratchPath("restored point " + std::to_string(point));
        const std::string answers = "N\n" + std::to_string(point) + "\n" + target + "\n" + c.source + "\n\n";
        CProgramRun restore = RunProgram("-r " + Quote(c.set), answers.c_str(), env);
        std::string diff;
        testenv::Run("diff -r " + Quote(trees[point - 1]) + " " + Quote(target + c.source) + " 2>&1", &diff);
        std::cout << "point " << point << " | exit " << restore.code << " | " << consoletest::RunOutcome(restore.output)
                  << " | diff: " << (diff.empty() ? "none" : diff) << "\n";
        EXPECT_EQ(0, restore.code) << restore.output;
        EXPECT_EQ("", diff) << restore.output;
    }
}

}  // namespace
