// The log viewer on set log files: blocks per run, lines grouped and sorted
// by type, results, offsets, and logs that are missing or odd.
#include "ConsoleFixture.h"
#include "backupset/DirInfo.h"
#include "console/LogViewer.h"

namespace {

class LogViewerTest : public consoletest::ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        m_set.Desc = "Docs";
        m_set.ArxFileName = ScratchPath("docs.zip").c_str();
        m_logPath = m_set.GetLogFilePath().GetText();
    }
    std::string Message(int id) { return g_LangManager->GetMessage(id).GetText(); }
    std::string Heading(const char* type)
    {
        return g_LangManager->FindEntryInBlock("LogBlockNames", type)->text.GetText();
    }
    std::string Show(int64_t offset, int expected = 0)
    {
        TakeOutput();
        EXPECT_EQ(expected, PrintLogFile(&m_set, offset));
        return TakeOutput();
    }

    CDirInfo m_set;
    std::string m_logPath;
};

const char kTwoRuns[] =
    "ERROR\tbefore any run\n"                     // belongs to no block: never shown
    "BEGIN\tFull backup - 01.02.2024 10:00:00\n"
    "WARNING\tsmall problem\n"
    "ERROR\tdisk full\n"
    "ERROR\t> detail of the error\n"
    "BACKUP FILE\t/data/a.txt ( 0.001 sec. )\n"  // listed only in the file itself
    "# a comment\n"
    "x\n"                                          // too short to be a line
    "ERROR\n"                                      // no tab: type UNKNOWN
    "RESULT\t2907\n"
    "BEGIN\tIncremental backup - 02.02.2024 10:00:00\r\n"
    "SENT FILE\tdocs_20240202_1000.zip ( /media )\n"
    "RESULT\t99999\n";                             // no text for this result

TEST_F(LogViewerTest, BlocksGroupedAndSortedByType)
{
    testenv::WriteFile(m_logPath, kTwoRuns);
    std::string expected = "\n\nFull backup - 01.02.2024 10:00:00 [" + Message(2907) + "]\n" +
                           "  " + Heading("ERROR") + "\n" +
                           "    disk full\n"
                           "    > detail of the error\n" +
                           "  " + Heading("UNKNOWN") + "\n" +
                           "    ERROR\n" +
                           "  " + Heading("WARNING") + "\n" +
                           "    small problem\n" +
                           "\n\nIncremental backup - 02.02.2024 10:00:00\n" +
                           "  " + Heading("SENT FILE") + "\n" +
                           "    docs_20240202_1000.zip ( /media )\n";
    EXPECT_EQ(expected, Show(0));

    // From the offset of the second run only that run is listed.
    std::string log = kTwoRuns;
    int64_t second = (int64_t)log.find("BEGIN\tIncremental");
    EXPECT_EQ(expected.substr(expected.find("\n\nIncremental")), Show(second));
}

TEST_F(LogViewerTest, CleanRunWithoutLinesSaysSo)
{
    testenv::WriteFile(m_logPath, "BEGIN\tFull backup - 01.02.2024 10:00:00\n"
                                  "BACKUP FILE\t/data/a.txt ( 0.001 sec. )\n"
                                  "RESULT\t2906\n"
                                  "BEGIN\tFull backup - 03.02.2024 10:00:00\n"
                                  "RESULT\t2906\n");
    std::string shown = Show(0);
    EXPECT_EQ("\n\nFull backup - 01.02.2024 10:00:00 [" + Message(2906) + "]\n" +
                  "\n\nFull backup - 03.02.2024 10:00:00 [" + Message(2906) + "]\n" + "  " + Message(2909) + "\n",
              shown);
}

TEST_F(LogViewerTest, LongLinesStayWhole)
{
    std::string longText(30000, 'z');
    testenv::WriteFile(m_logPath, "BEGIN\tRun - 01.02.2024 10:00:00\nERROR\t" + longText + "\nRESULT\t2907\n");
    std::string shown = Show(0);
    EXPECT_NE(std::string::npos, shown.find("    " + longText + "\n"));
    EXPECT_EQ(std::string::npos, shown.find(Heading("UNKNOWN")));
}

TEST_F(LogViewerTest, MissingLogOrOffsetsOutsideIt)
{
    std::string shown = Show(0, 1);
    EXPECT_EQ("\nERROR: Can't open log file \"" + m_logPath + "\"\n", shown);

    testenv::WriteFile(m_logPath, kTwoRuns);
    // A run whose log could not be opened (-1), or an offset past the end
    // (the log was moved aside), lists nothing.
    EXPECT_EQ("", Show(-1));
    EXPECT_EQ("", Show(1 << 20));
}

}  // namespace
