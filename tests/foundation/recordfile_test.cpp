#include "foundation/RecordFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/TestEnv.h"

namespace {

using Records = std::vector<std::vector<std::string>>;

std::vector<std::string> ToVector(const KStringArray& fields)
{
    std::vector<std::string> out;
    for (int i = 0; i < fields.GetSize(); ++i)
        out.push_back((const char*)fields.GetAt(i));
    return out;
}

Records ReadAll(const std::string& path, int mode, std::vector<std::string>* sections = nullptr)
{
    Records records;
    CDBParser parser(path.c_str());
    EXPECT_EQ(1, parser.Open(mode));
    KStringArray fields;
    while (parser.ReadRecord(fields) == 1) {
        records.push_back(ToVector(fields));
        if (sections)
            sections->push_back((const char*)parser.GetSectionName());
    }
    EXPECT_EQ(0, parser.HadReadError());
    return records;
}

Records TableRecords(CStructuredDatabase& table)
{
    Records records;
    for (KStringArray* record = table.GetFirst(); record; record = table.GetNext())
        records.push_back(ToVector(*record));
    return records;
}

KStringArray* MakeRecord(std::initializer_list<const char*> fields)
{
    KStringArray* record = new KStringArray;
    for (const char* field : fields)
        record->Add(field);
    return record;
}

// Names of the files in a folder other than the given one (left-over
// temporary files of a save would show here).
std::string OtherFiles(const std::string& dir, const std::string& except)
{
    std::string out;
    testenv::Run("ls -A " + testenv::Quote(dir) + " | grep -vx " + testenv::Quote(except), &out);
    return out;
}

class RecordFileTest : public testenv::SandboxTest {};

TEST_F(RecordFileTest, SectionLayout)
{
    std::string path = ScratchPath("sections.dat");
    testenv::WriteFile(path,
                       "ignored before the first header\n"
                       "[Set A]\nx=1\n\ny=2\r\n"
                       "[Empty]\n"          // no values: passed over
                       "[Set B]\nz\n"
                       "[Trailing]\n");
    std::vector<std::string> sections;
    Records records = ReadAll(path, 1, &sections);
    EXPECT_EQ((Records{{"x=1", "y=2"}, {"z"}}), records);
    EXPECT_EQ((std::vector<std::string>{"Set A", "Set B"}), sections);

    // No header at all: nothing to read.
    testenv::WriteFile(path, "a\nb\n");
    EXPECT_TRUE(ReadAll(path, 1).empty());

    CDBParser missing(ScratchPath("missing").c_str());
    EXPECT_EQ(0, missing.Open(2));
    KStringArray fields;
    EXPECT_EQ(0, missing.ReadRecord(fields));  // nothing open
}

TEST_F(RecordFileTest, RecordLayoutSplitsOnAmpersand)
{
    std::string path = ScratchPath("records.dat");
    testenv::WriteFile(path, "a&&b\na&b\r\n\nsingle\n trailing &\n");
    EXPECT_EQ((Records{{"a", "", "b"}, {"a", "b"}, {}, {"single"}, {" trailing ", ""}}), ReadAll(path, 2));
}

TEST_F(RecordFileTest, LinesOfAnyLength)
{
    std::string path = ScratchPath("long.dat");
    std::string longField(100000, 'q');
    testenv::WriteFile(path, "a&" + longField + "\nshort&x\n");
    EXPECT_EQ((Records{{"a", longField}, {"short", "x"}}), ReadAll(path, 2));

    CStructuredDatabase table(path.c_str(), 2, 2, 1);
    ASSERT_EQ(2, table.GetRecordCount());
    ASSERT_EQ(1, table.Save());
    EXPECT_EQ("a&" + longField + "\nshort&x\n", testenv::ReadFile(path));
}

// Short records are padded; records with more fields than the table holds
// are kept as raw lines and written back unchanged at their places.
TEST_F(RecordFileTest, TableRoundTripKeepsUnparsableLines)
{
    std::string path = ScratchPath("labels.dsk");
    testenv::WriteFile(path,
                       "extra&fields&in&this&line&too&many\n"
                       "name&label\n"
                       "\n"
                       "a&b&c&d&e&f\n"
                       "full&l&x&y&z\n"
                       "last&one&too&many&fields&here\n");
    CStructuredDatabase table(path.c_str(), 2, 5, 1);
    EXPECT_EQ((Records{{"name", "label", "", "", ""}, {"", "", "", "", ""}, {"full", "l", "x", "y", "z"}}),
              TableRecords(table));
    ASSERT_EQ(1, table.Save());
    EXPECT_EQ("extra&fields&in&this&line&too&many\n"
              "name&label&&&\n"
              "&&&&\n"
              "a&b&c&d&e&f\n"
              "full&l&x&y&z\n"
              "last&one&too&many&fields&here\n",
              testenv::ReadFile(path));

    // Removing the record a kept line stood in front of keeps the line in
    // front of the record that follows (here none: the line goes to the end,
    // behind records added later).
    KStringArray full;
    for (const char* f : {"full", "l", "x", "y", "z"})
        full.Add(f);
    EXPECT_EQ(1, table.RemoveRecord(full));
    ASSERT_EQ(1, table.Add(MakeRecord({"new", "n", "", "", ""})));
    ASSERT_EQ(1, table.Save());
    EXPECT_EQ("extra&fields&in&this&line&too&many\n"
              "name&label&&&\n"
              "&&&&\n"
              "new&n&&&\n"
              "a&b&c&d&e&f\n"
              "last&one&too&many&fields&here\n",
              testenv::ReadFile(path));
    EXPECT_EQ("", OtherFiles(Scratch(), "labels.dsk"));
}

TEST_F(RecordFileTest, TableOperations)
{
    std::string path = ScratchPath("queue.dat");
    testenv::WriteFile(path, "k1&v&a\nk2&v&b\nk3&w&c\n");
    CStructuredDatabase table(path.c_str(), 2, 3, 0);
    EXPECT_EQ(0, table.GetRecordCount());  // not loaded by the constructor
    ASSERT_EQ(1, table.Load());
    EXPECT_EQ(3, table.GetRecordCount());
    EXPECT_EQ(3u, table.GetFieldCount());
    ASSERT_NE(nullptr, table.GetRecord(2));
    EXPECT_EQ("k3", std::string(table.GetRecord(2)->GetAt(0)));
    EXPECT_EQ(nullptr, table.GetRecord(3));

    KStringArray* wrongSize = MakeRecord({"only", "two"});
    EXPECT_EQ(0, table.Add(wrongSize));
    EXPECT_EQ(3, table.GetRecordCount());
    delete wrongSize;  // still the caller's

    EXPECT_EQ(1, table.RemoveByField(1, "v"));  // only the first match goes
    EXPECT_EQ((Records{{"k2", "v", "b"}, {"k3", "w", "c"}}), TableRecords(table));
    EXPECT_EQ(0, table.RemoveByField(1, "V"));

    // Records are live: a changed field is saved.
    table.GetFirst()->SetAt(2, "changed");
    ASSERT_EQ(1, table.Save());
    EXPECT_EQ("k2&v&changed\nk3&w&c\n", testenv::ReadFile(path));

    // A table loaded from a missing file keeps what it had.
    CStructuredDatabase other(ScratchPath("missing.dat").c_str(), 2, 3, 0);
    other.Add(MakeRecord({"a", "b", "c"}));
    EXPECT_EQ(0, other.Load());
    EXPECT_EQ(1, other.GetRecordCount());
}

// What the format cannot hold is refused with a reason, and the old file
// stays as it was.
TEST_F(RecordFileTest, SaveRefusesUnstorableFields)
{
    std::string path = ScratchPath("hints.dat");
    testenv::WriteFile(path, "key&hint\n");
    const char* bad[] = {"a&b", "line\nbreak", "carriage\r"};
    for (const char* value : bad) {
        CStructuredDatabase table(path.c_str(), 2, 2, 1);
        table.GetFirst()->SetAt(1, value);
        EXPECT_EQ(0, table.Save()) << value;
        EXPECT_NE(std::string::npos, std::string(table.GetLastError()).find("field 2")) << table.GetLastError();
        EXPECT_EQ("key&hint\n", testenv::ReadFile(path));
        EXPECT_EQ("", OtherFiles(Scratch(), "hints.dat"));
    }
}

// A write that fails half-way (file size limit) leaves the old file whole and
// no temporary file behind.
TEST_F(RecordFileTest, FailedWriteLeavesOldFile)
{
    std::string path = ScratchPath("queue.dat");
    testenv::WriteFile(path, "old&file\n");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        CStructuredDatabase table(path.c_str(), 2, 2, 1);
        std::string big(100000, 'x');
        for (int i = 0; i < 10; ++i)
            table.Add(MakeRecord({"big", big.c_str()}));
        _exit(table.Save() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the save must report the failure";
    EXPECT_EQ("old&file\n", testenv::ReadFile(path));
    EXPECT_EQ("", OtherFiles(Scratch(), "queue.dat"));
}

}  // namespace
