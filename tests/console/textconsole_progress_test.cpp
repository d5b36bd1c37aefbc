// Progress on the text console: the counter line's wording, and no flood of
// lines whether the output is a terminal or a file.
#include "ConsoleFixture.h"

namespace {

class TextConsoleProgressTest : public consoletest::ConsoleFixture {};

CProgressCounters Counters(uint64_t filesDone, uint64_t filesTotal, uint64_t bytesDone, uint64_t bytesTotal)
{
    CProgressCounters c;
    c.filesDone = filesDone;
    c.filesTotal = filesTotal;
    c.bytesDone = bytesDone;
    c.bytesTotal = bytesTotal;
    return c;
}

TEST_F(TextConsoleProgressTest, CounterLineWording)
{
    struct Case {
        CProgressCounters counters;
        const char* remaining;
        const char* line;
    };
    const Case cases[] = {
        // Bytes done against a known total, with and without an estimate.
        {Counters(3, 10, 5u * 1024 * 1024, 12345678901ull), "00:01:05",
         " Done: 3/10 files (5,120/12,056,327 KB). Remainded time - 00:01:05\n"},
        {Counters(3, 10, 2048, 4096), "", " Done: 3/10 files (2/4 KB). \n"},
        // Bytes done without a total: the done counters.
        {Counters(7, 0, 10240, 0), "00:00:01", " Done: 7 files (10 KB)\n"},
        // Nothing done yet: the totals found so far.
        {Counters(0, 42, 0, 1048576), "", " Done: 42 files (1,024 KB)\n"},
    };
    for (const Case& c : cases) {
        SetInput("");
        TakeOutput();
        g_Console->ShowProgressCounters(&c.counters, "00:00:09", c.remaining);
        EXPECT_EQ(c.line, TakeOutput());
    }
}

TEST_F(TextConsoleProgressTest, FileOutputIsNotFlooded)
{
    SetInput("", 0);
    std::atomic<int> cancel(0);
    g_Console->OpenProgress("Process : Docs", 1, &cancel);
    TakeOutput();
    CProgressCounters c = Counters(1, 2, 1024, 2048);
    for (int i = 0; i < 50; ++i)
        g_Console->ShowProgressCounters(&c, "00:00:01", "");
    // One counter line; the next may come TEXT_CONSOLE_PIPE_COUNTER_SECONDS later.
    EXPECT_EQ(1, Count(TakeOutput(), " Done:"));

    // A status text repeated step after step is shown once; empty texts
    // (clearing the status line) are not shown.
    for (const char* text : {"Making a delta...", "Making a delta...", "", "Writing the archive...",
                             "Making a delta...", "Making a delta..."})
        g_Console->ShowProgressText(0, text);
    EXPECT_EQ("Making a delta...\nWriting the archive...\nMaking a delta...\n", TakeOutput());
    // Percentages are left out of a file.
    g_Console->SetProgressPercent(40);
    g_Console->SetProgressPercent(-1);
    EXPECT_EQ("", TakeOutput());
    g_Console->CloseProgress();
}

TEST_F(TextConsoleProgressTest, TerminalUpdatesOneLineInPlace)
{
    SetInput("", 1);
    std::atomic<int> cancel(0);
    g_Console->OpenProgress("Process : Docs", 1, &cancel);
    TakeOutput();
    CProgressCounters c = Counters(1, 20, 1024 * 1000, 1024 * 2000);
    g_Console->ShowProgressCounters(&c, "00:00:01", "00:10:00");
    c = Counters(2, 20, 1024 * 1500, 1024 * 2000);
    g_Console->ShowProgressCounters(&c, "00:00:04", "");
    std::string first = " Done: 1/20 files (1,000/2,000 KB). Remainded time - 00:10:00";
    std::string second = " Done: 2/20 files (1,500/2,000 KB). ";
    // The shorter line wipes the rest of the longer one.
    EXPECT_EQ("\r" + first + "\r" + second + std::string(first.size() - second.size(), ' '), TakeOutput());

    // Any other output starts on a line of its own.
    g_Console->ShowMessage("next");
    EXPECT_EQ("\nnext\n", TakeOutput());
    g_Console->ShowProgressCounters(&c, "00:00:07", "");
    g_Console->CloseProgress();
    EXPECT_EQ("\r" + second + "\n", TakeOutput());

    // A step's percentage on the same line, written only when it changes.
    for (int percent : {10, 10, 10, 20, 120})
        g_Console->SetProgressPercent(percent);
    g_Console->SetProgressPercent(-1);
    EXPECT_EQ("\r 10%\r 20%\r 100%\n", TakeOutput());
}

}  // namespace
