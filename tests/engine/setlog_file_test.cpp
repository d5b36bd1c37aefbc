// The set log: blocks, tagged lines, detail lines, rotation and statistics.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/StatusCallback.h"
#include "engine/SetLog.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "StorageTestSupport.h"

using storagetest::LogLine;
using storagetest::ReadLog;

class SetLog : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        set.Desc = "Docs";
        set.ArxFileName = ScratchPath("logs/Docs.zip").c_str();
    }
    std::string LogPath() const { return ScratchPath("logs/Docs.log"); }

    CDirInfo set;
};

TEST_F(SetLog, ABlockOfTaggedLinesParsesBackIntoTagsAndTexts)
{
    EXPECT_STREQ(set.GetLogFilePath(), LogPath().c_str());
    set.WriteLog(LOG_TAG_ERROR, "written while closed");
    EXPECT_EQ(set.HasErrors(), 0);

    set.OpenLog("Full backup");  // the log's folder is made
    EXPECT_EQ(set.GetLogStartOffset(), 0);
    set.WriteLog(LOG_TAG_WARNING, "a file changed while it was read");
    EXPECT_EQ(set.HasWarnings(), 1);
    EXPECT_EQ(set.HasErrors(), 0);
    set.WriteLog(LOG_TAG_SENT_FILE, "Docs_20050101_1200.zip ( /mnt/backup/ )");
    set.WriteLogById(LOG_TAG_ERROR, TXT_STORAGE_OPEN_FAILED);
    EXPECT_EQ(set.HasErrors(), 1);
    // Only the shared tags set the flags.
    set.WriteLog("ERRORS", "not the error tag");
    set.WriteLog(LOG_TAG_RESULT, "2907");
    set.CloseLog();
    set.WriteLog(LOG_TAG_WARNING, "written while closed");

    std::vector<LogLine> lines = ReadLog(LogPath());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].first, "BEGIN");
    EXPECT_TRUE(std::regex_match(lines[0].second,
                                 std::regex("Full backup - [0-3][0-9]\\.[01][0-9]\\.20[0-9]{2} "
                                            "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
        << lines[0].second;
    EXPECT_EQ(lines[1], LogLine("WARNING", "a file changed while it was read"));
    EXPECT_EQ(lines[2], LogLine("SENT FILE", "Docs_20050101_1200.zip ( /mnt/backup/ )"));
    EXPECT_EQ(lines[3], LogLine("ERROR", storagetest::Message(TXT_STORAGE_OPEN_FAILED)));
    EXPECT_EQ(lines[4], LogLine("ERRORS", "not the error tag"));
    EXPECT_EQ(lines[5], LogLine("RESULT", "2907"));

    // The next run appends its block; its start offset is the old end.
    int64_t size = (int64_t)testenv::ReadFile(LogPath()).size();
    set.OpenLogById(TXT_STORAGE_OPEN_FAILED);
    EXPECT_EQ(set.GetLogStartOffset(), size);
    set.CloseLog();
    lines = ReadLog(LogPath());
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[6].first, "BEGIN");
    EXPECT_EQ(lines[6].second.rfind(storagetest::Message(TXT_STORAGE_OPEN_FAILED) + " - ", 0), 0u);
}

TEST_F(SetLog, LineBreaksInATextCannotForgeLinesOfAnotherType)
{
    // An archive entry named "evil\nRESULT\t2906" must not add a RESULT line.
    set.OpenLog("Restore");
    set.WriteLog("RESTORED FILE", "/t/evil\nRESULT\t2906");
    set.WriteLog(LOG_TAG_ERROR, "gpg said:\r\nline one\rline two\n");
    set.CloseLog();
    std::vector<LogLine> lines = ReadLog(LogPath());
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], LogLine("RESTORED FILE", "/t/evil"));
    EXPECT_EQ(lines[2], LogLine("RESTORED FILE", "RESULT\t2906"));
    EXPECT_EQ(lines[3], LogLine("ERROR", "gpg said:"));
    EXPECT_EQ(lines[4], LogLine("ERROR", "line one"));
    EXPECT_EQ(lines[5], LogLine("ERROR", "line two"));
    EXPECT_EQ(lines[6], LogLine("ERROR", ""));
}

// A server's reply that would clear the screen of whoever reads the log, or
// write over the lines before it, is kept with its control characters
// escaped: the log file holds no byte that a terminal obeys, and its lines
// stay the lines they were.
TEST_F(SetLog, ControlCharactersOfATextAreWrittenEscaped)
{
    set.OpenLog("Full backup");
    set.WriteLog(LOG_TAG_ERROR, "> 530-\x1b[2J\x1b[H\x1b[32m\r\n[Ended successfully.]\r\n530 \x1b[8mhidden\a");
    set.WriteLog("BACKUP FILE", "/src/tab\there\x7f \xc2\x9b" "1m caf\xc3\xa9");
    set.CloseLog();
    std::string text = testenv::ReadFile(LogPath());
    for (char c : text)
        EXPECT_TRUE((unsigned char)c >= 0x20 || c == '\t' || c == '\n') << (int)(unsigned char)c;
    std::vector<LogLine> lines = ReadLog(LogPath());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], LogLine("ERROR", "> 530-\\x1b[2J\\x1b[H\\x1b[32m"));
    EXPECT_EQ(lines[2], LogLine("ERROR", "[Ended successfully.]"));
    EXPECT_EQ(lines[3], LogLine("ERROR", "530 \\x1b[8mhidden\\x07"));
    EXPECT_EQ(lines[4], LogLine("BACKUP FILE", "/src/tab\there\\x7f \\xc2\\x9b1m caf\xc3\xa9"));
}

TEST_F(SetLog, LogPathReplacesOrAddsTheExtension)
{
    struct Case {
        const char* archive;
        const char* log;
    } cases[] = {
        {"/b/Docs.zip", "/b/Docs.log"},
        {"/b/Docs", "/b/Docs.log"},
        {"/b/my.set.zip", "/b/my.set.log"},
    };
    for (const Case& c : cases) {
        set.ArxFileName = c.archive;
        EXPECT_STREQ(set.GetLogFilePath(), c.log);
    }
}

TEST_F(SetLog, DetailLinesOnePerNonEmptyLineThenABlank)
{
    set.OpenLog("t");
    KStringArray texts;
    texts.Add("gpg: decryption failed\ngpg: no secret key\n");
    texts.Add("");
    texts.Add("one more\r\n\nlast");
    set.WriteLogListById(LOG_TAG_ERROR, TXT_STORAGE_FILES_MISSING, &texts);
    set.WriteLogLines(LOG_TAG_COMMAND_REPORT, "> ", nullptr);
    set.CloseLog();

    std::vector<LogLine> lines = ReadLog(LogPath());
    std::vector<LogLine> expected = {
        {"ERROR", storagetest::Message(TXT_STORAGE_FILES_MISSING)},
        {"ERROR", "> gpg: decryption failed"},
        {"ERROR", "> gpg: no secret key"},
        {"ERROR", "> one more"},
        {"ERROR", "> last"},
        {"ERROR", " "},
        {"EXT_COMMAND_REPORT", " "},
    };
    ASSERT_EQ(lines.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i + 1], expected[i]) << i;
}

TEST_F(SetLog, TheLogIsMovedAsideBeyondMaxLogSize)
{
    struct Case {
        const char* maxLogSize;  // kilobytes; null: no setting
        size_t size;
        bool rotated;
    } cases[] = {
        {"100", 102401, true},
        {"100", 102400, false},
        {"0", 5000000, false},
        {"-3", 5000000, false},
        {nullptr, 5000000, false},
    };
    for (const Case& c : cases) {
        testenv::Run("rm -f " + testenv::Quote(DataDir() + "/lng.dat") + " " + testenv::Quote(LogPath()) + "*");
        if (c.maxLogSize) {
            ASSERT_EQ(CVXConfDatabase::SetValue("MaxLogSize", c.maxLogSize), 1);
        }
        testenv::Run("mkdir -p " + testenv::Quote(ScratchPath("logs")));
        std::string old(c.size, 'x');
        testenv::WriteFile(LogPath(), old);
        testenv::WriteFile(LogPath() + ".old", "older");

        set.OpenLog("next run");
        set.CloseLog();
        std::string now = testenv::ReadFile(LogPath());
        if (c.rotated) {
            EXPECT_EQ(testenv::ReadFile(LogPath() + ".old"), old);
            EXPECT_EQ(now.rfind("BEGIN\tnext run - ", 0), 0u);
        } else {
            EXPECT_EQ(testenv::ReadFile(LogPath() + ".old"), "older") << c.size;
            EXPECT_EQ(now.substr(0, c.size), old);
            EXPECT_EQ(now.find("BEGIN\tnext run - ", c.size), c.size);
        }
    }
}

TEST_F(SetLog, StatisticsLines)
{
    struct Case {
        int storageType;
        int64_t total;
        int64_t sent;
        int64_t deflatedIn;   // file data compressed, before
        int64_t deflatedOut;  // and after
        int64_t elapsed;
        std::vector<std::string> expected;
    } cases[] = {
        {STORAGE_DISK, 10485760, 2621440, 10000000, 2500000, 125,
         {"Time of the run: 0:02:05", "Files: 42", "Size of the files: 10,485,760 bytes",
          "Size sent to the storage: 2,621,440 bytes", "Space saved by compression - 75.00 %",
          "Speed - 4.800 MB/min"}},
        // Random data: the figure is that of the data compressed, whether
        // every volume reached the storage or only some did.
        {STORAGE_FTP, 30000000, 30300000, 30000000, 29769000, 60,
         {"Time of the run: 0:01:00", "Files: 42", "Size of the files: 30,000,000 bytes",
          "Size sent to the storage: 30,300,000 bytes", "Space saved by compression - 0.77 %",
          "Speed - 28.610 MB/min"}},
        {STORAGE_FTP, 30000000, 17940000, 30000000, 29769000, 60,
         {"Time of the run: 0:01:00", "Files: 42", "Size of the files: 30,000,000 bytes",
          "Size sent to the storage: 17,940,000 bytes", "Space saved by compression - 0.77 %",
          "Speed - 28.610 MB/min"}},
        // A tiny file, stored as it is or grown by compression: nothing was
        // compressed, no figure (the archive around it is larger than it).
        {STORAGE_DISK, 4, 2170, 0, 0, 60,
         {"Time of the run: 0:01:00", "Files: 42", "Size of the files: 4 bytes",
          "Size sent to the storage: 2,170 bytes", "Speed - 0.000 MB/min"}},
        {STORAGE_DISK, 4, 2172, 4, 6, 60,
         {"Time of the run: 0:01:00", "Files: 42", "Size of the files: 4 bytes",
          "Size sent to the storage: 2,172 bytes", "Speed - 0.000 MB/min"}},
        // A mirror has no compressed size.
        {STORAGE_MIRROR, 10485760, 2621440, 10485760, 2621440, 3725,
         {"Time of the run: 1:02:05", "Files: 42", "Size of the files: 10,485,760 bytes", "Speed - 0.161 MB/min"}},
        // Nothing sent, nothing stored.
        {STORAGE_DISK, 0, 0, 0, 0, 10, {"Time of the run: 0:00:10", "Files: 42", "Size of the files: 0 bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected[2] + ", sent " + std::to_string(c.sent));
        testenv::Run("rm -f " + testenv::Quote(LogPath()));
        set.m_StorageInfo.storageType = c.storageType;
        set.OpenLog("t");
        set.m_TotalBytes = c.total;
        set.m_SentBytes = c.sent;
        set.m_DeflatedInBytes = c.deflatedIn;
        set.m_DeflatedOutBytes = c.deflatedOut;
        set.m_RunLog.startTime = GetTime64() - c.elapsed;
        set.WriteBackupStat(42);
        set.CloseLog();
        std::vector<LogLine> lines = ReadLog(LogPath());
        ASSERT_EQ(lines.size(), c.expected.size() + 1);
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(lines[i + 1], LogLine("BACKUP_STAT", c.expected[i]));
    }
}

// A cancelled run stored only part of what it counted: its statistics say
// it was cancelled instead of comparing the bytes sent with those read.
TEST_F(SetLog, StatisticsOfACancelledRunGiveNoCompressionFigure)
{
    set.m_StorageInfo.storageType = STORAGE_DISK;
    set.OpenLog("t");
    set.m_TotalBytes = 300401090;
    set.m_SentBytes = 2570000000;
    set.m_RunLog.startTime = GetTime64() - 60;
    set.m_RunLog.abortedFlag = 1;
    set.WriteBackupStat(7);
    set.CloseLog();
    std::vector<LogLine> lines = ReadLog(LogPath());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], LogLine("BACKUP_STAT", "Size of the files: 300,401,090 bytes"));
    EXPECT_EQ(lines[4], LogLine("BACKUP_STAT", storagetest::Message(TXT_LOG_RUN_CANCELLED_STAT)));
    EXPECT_EQ(lines[5].first, "BACKUP_STAT");
    EXPECT_NE(lines[5].second.find("MB/min"), std::string::npos) << lines[5].second;
}

// A log whose lines or close the file system refused is not taken for a
// whole record: its close tells the front end, naming the log and the
// system's reason, once. The run's result stays as its lines made it.
TEST_F(SetLog, ALogThatCouldNotBeWrittenOutIsReportedWhenItCloses)
{
    // The faults a descriptor can show: a close that reports an error (the
    // number is closed beforehand; close_failure_test makes the close of a
    // real log fail with EIO), and lines the file does not take (the number
    // made read-only).
    auto failClose = [](int fd) { ::close(fd); };
    auto failLines = [this](int fd) {
        int readOnly = ::open(LogPath().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(readOnly, 0);
        ASSERT_EQ(::dup2(readOnly, fd), fd);
        ::close(readOnly);
    };
    struct Case {
        const char* what;
        std::function<void(int)> beforeLines;
        std::function<void(int)> beforeClose;
        bool reported;
    } cases[] = {
        {"clean", nullptr, nullptr, false},
        {"close fails", nullptr, failClose, true},
        {"lines not written", failLines, nullptr, true},
    };
    const std::string expected = storagetest::Message(TXT_LOG_NOT_WRITTEN);
    ASSERT_FALSE(expected.empty());
    storagetest::CEventRecorder events;
    events.Attach(set);
    for (const Case& c : cases) {
        events.Clear();
        set.OpenLog("Full backup");
        ASSERT_TRUE(set.m_RunLog.fd.IsOpen()) << c.what;
        if (c.beforeLines)
            c.beforeLines(set.m_RunLog.fd.Get());
        set.WriteLog(LOG_TAG_WARNING, "a file changed while it was read");
        set.WriteLog(LOG_TAG_RESULT, "2908");
        if (c.beforeClose)
            c.beforeClose(set.m_RunLog.fd.Get());
        set.CloseLog();
        // Nothing is left to close, and nothing is reported twice.
        EXPECT_FALSE(set.m_RunLog.fd.IsOpen()) << c.what;
        set.CloseLog();

        std::vector<storagetest::CEventRecorder::Event> errors;
        for (const auto& e : events.Events())
            if (e.kind == STATUS_ERROR_TEXT)
                errors.push_back(e);
        EXPECT_EQ(set.HasErrors(), 0) << c.what;
        if (!c.reported) {
            EXPECT_TRUE(errors.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << c.what;
        KString text;
        text.Format(expected.c_str(), LogPath().c_str(), GetErrorText(EBADF).GetText());
        EXPECT_EQ(errors[0].text, text.GetText()) << c.what;
    }
}
