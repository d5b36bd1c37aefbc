/*
 * Checks how CDataFile parses key=value text, looks pairs up, changes them and writes them back.
 * Tests put text into a scratch file, load it, and compare either the values returned or the exact
 * bytes saved. Parsing and saving are tested together because a line that is no pair still has to
 * keep its place between the pairs around it. The failure cases check two things: a refused load
 * leaves the pairs in memory, and a refused save leaves the file on disk. The last test covers the
 * separate writer that creates a commented file from a table of entries.
 */
#include "foundation/DataFile.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TestEnv.h"

namespace {

class DataFileTest : public testenv::SandboxTest {
protected:
    // Uses the same in.conf on each call, so a second call overwrites the text of the first; the
    // returned object keeps its own pairs. The check is an EXPECT because a gtest ASSERT returns
    // without a value and cannot be used in a function that returns one.
    CDataFile LoadText(const std::string& text)
    {
        std::string path = ScratchPath("in.conf");
        testenv::WriteFile(path, text);
        CDataFile file;
        EXPECT_EQ(1, file.Load(path.c_str()));
        return file;
    }
};

TEST_F(DataFileTest, LineSyntax)
{
    // A line splits at its first equals sign, so "a=b=c" gives key "a" with value "b=c", and "=x"
    // gives an empty key. Spaces around the sign go, but tabs in a value stay, and the CR of a
    // CRLF ending is dropped.
    CDataFile file = LoadText("Name = My set\n"
                              "a=b=c\n"
                              "=x\n"
                              "  # x=1\n"
                              "# comment=ignored\n"
                              "\n"
                              "no equals sign\n"
                              "tabbed=\tvalue\t\n"
                              "crlf=yes\r\n");
    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"Name", "My set"}, {"a", "b=c"},   {"", "x"},          {"# x", ""},  {"x", ""},
        {"# comment", ""},  {"tabbed", "\tvalue\t"}, {"crlf", "yes"}, {"missing", ""},
    };
    // An absent key reads as an empty string, so the rows with "" show that a comment line
    // produced no value under either spelling of its key.
    for (const Case& c : cases)
        EXPECT_EQ(std::string(c.value), std::string(file.GetValue(c.key))) << "key '" << c.key << "'";
}

TEST_F(DataFileTest, LookupsAndUpdates)
{
    // Both "k" lines are kept as separate pairs, and lookups take the first. The later steps rely
    // on this order.
    CDataFile file = LoadText("k=1\nk=2\nnum=12abc\nneg= -7\nbig=99999999999\nSET_3=third\n");
    EXPECT_EQ("1", std::string(file.GetValue("k")));
    EXPECT_EQ("", std::string(file.GetValue("K")));  // keys are case-sensitive
    // Conversion stops at the first character that is no digit, so "12abc" gives 12.
    EXPECT_EQ(12, file.GetInt("num"));
    EXPECT_EQ(-7, file.GetInt("neg"));
    EXPECT_EQ(2147483647, file.GetInt("big"));  // saturates
    EXPECT_EQ(0, file.GetInt("absent"));
    EXPECT_EQ("third", std::string(file.GetValueF("SET_%d", 3)));

    // The result tells the two cases apart: 1 when an existing pair was changed, 0 when a new one
    // was added.
    EXPECT_EQ(1, file.SetValue("k", "one"));
    EXPECT_EQ(0, file.SetValue("new", "value"));
    EXPECT_EQ("one", std::string(file.GetValue("k")));
    EXPECT_EQ(1, file.Remove("k"));
    // SetValue and Remove both touched only the first "k", so the untouched second pair with value
    // 2 comes to light.
    EXPECT_EQ("2", std::string(file.GetValue("k")));
    EXPECT_EQ(0, file.Remove("absent"));

    // The number is stored as unsigned 32-bit text: -1 becomes 2^32 - 1, which is 4294967295.
    file.SetInt("minus", -1);
    EXPECT_EQ("4294967295", std::string(file.GetValue("minus")));

    CDataFile copy(file);  // copyable
    EXPECT_EQ("value", std::string(copy.GetValue("new")));

    // A load that fails must not clear what an earlier load brought in.
    CDataFile untouched = LoadText("keep=me\n");
    EXPECT_EQ(0, untouched.Load(ScratchPath("missing.conf").c_str()));
    EXPECT_EQ("me", std::string(untouched.GetValue("keep")));
}

// Saving drops comments but writes the lines it could not parse back at their
// places, and goes through a temporary file and a rename.
TEST_F(DataFileTest, RoundTripKeepsUnparsableLines)
{
    std::string path = ScratchPath("set.bs");
    // A value this long would be cut or split if lines went through a small fixed buffer on
    // loading or saving.
    std::string longValue(50000, 'v');
    testenv::WriteFile(path,
                       "# a comment\n"
                       "first = 1\n"
                       "this line has no equals sign\n"
                       "\n"
                       "second=" + longValue + "\n"
                       "  stray text\n"
                       "third=3\n"
                       "trailing junk\n");
    CDataFile file;
    ASSERT_EQ(1, file.Load(path.c_str()));
    ASSERT_EQ(1, file.Save(path.c_str()));
    // The comment and the empty line are gone, and "first = 1" comes back without its spaces,
    // while the stray text keeps its leading ones.
    EXPECT_EQ("first=1\n"
              "this line has no equals sign\n"
              "second=" + longValue + "\n"
              "  stray text\n"
              "third=3\n"
              "trailing junk\n",
              testenv::ReadFile(path));

    // After removing the pair in front of a kept line, the line stays in
    // front of the pair that follows.
    ASSERT_EQ(1, file.Remove("second"));
    // A new pair goes behind everything, including the kept line that ended the file.
    file.SetValue("fourth", "4");
    ASSERT_EQ(1, file.Save(path.c_str()));
    EXPECT_EQ("first=1\n"
              "this line has no equals sign\n"
              "  stray text\n"
              "third=3\n"
              "trailing junk\n"
              "fourth=4\n",
              testenv::ReadFile(path));

    std::string out;
    // The -A option lists dot files too, so a hidden leftover would also show. This test writes
    // set.bs itself instead of calling LoadText, whose in.conf would appear in the listing.
    testenv::Run("ls -A " + testenv::Quote(Scratch()), &out);
    EXPECT_EQ("set.bs\n", out);  // no temporary file left
}

// A comment the user indented ("   # OLD=1") was once read as the key
// "# OLD", which no save can write: every save of the file failed while it
// held such a line. It is a line of its own now, written back as it was.
TEST_F(DataFileTest, IndentedCommentsAreKeptAndDoNotBlockSaving)
{
    std::string path = ScratchPath("ui.conf");
    // The text has no empty line and no comment starting in the first column, both of which a save
    // drops, so the saved file can be compared with it byte for byte.
    const std::string text = "LOG_EMAIL=a@example.org\n"
                             "   # OLD=1\n"
                             "\t#\tTABBED=2\n"
                             "FTP_PROXY_PORT=21\n"
                             "  #no equals sign either\n";
    testenv::WriteFile(path, text);
    CDataFile file;
    ASSERT_EQ(1, file.Load(path.c_str()));
    // Only LOG_EMAIL and FTP_PROXY_PORT count as pairs; the three indented lines are kept without
    // being reachable by index.
    EXPECT_EQ(2, file.GetCount());
    for (int i = 0; i < file.GetCount(); ++i)
        EXPECT_EQ(std::string::npos, std::string(file.GetKeyAt(i)).find('#')) << file.GetKeyAt(i);
    ASSERT_EQ(1, file.Save(path.c_str())) << file.GetLastError();
    EXPECT_EQ(text, testenv::ReadFile(path));

    file.SetValue("LOG_EMAIL", "b@example.org");
    file.SetValue("SEND_LOG_ONLY_IF_ERROR", "1");
    ASSERT_EQ(1, file.Save(path.c_str())) << file.GetLastError();
    EXPECT_EQ("LOG_EMAIL=b@example.org\n"
              "   # OLD=1\n"
              "\t#\tTABBED=2\n"
              "FTP_PROXY_PORT=21\n"
              "  #no equals sign either\n"
              "SEND_LOG_ONLY_IF_ERROR=1\n",
              testenv::ReadFile(path));
}

// A settings file is a few kilobytes: a device, a folder or a file beyond
// the bound is refused before it is read, with the reason, and the pairs
// loaded before stay.
TEST_F(DataFileTest, LoadRefusesWhatIsNoSettingsFile)
{
    std::string big = ScratchPath("big.bs");
    testenv::WriteFile(big, "A=1\n");
    // Extends the file to one byte over the bound without writing the data, which gives the
    // 1048577 in the expected message.
    ASSERT_EQ(0, truncate(big.c_str(), DATA_FILE_MAX_BYTES + 1));
    std::string atBound = ScratchPath("bound.bs");
    // Four bytes of "A=1\n", the bound less five of '#', and one line feed add up to exactly the
    // bound, the largest size still accepted.
    testenv::WriteFile(atBound, "A=1\n" + std::string(DATA_FILE_MAX_BYTES - 4 - 1, '#') + "\n");
    ASSERT_EQ(0, mkfifo(ScratchPath("fifo").c_str(), 0600));
    struct Case {
        std::string path;
        int loaded;
        const char* reason;
    };
    const Case cases[] = {
        {"/dev/zero", 0, "it is not a regular file"},
        {Scratch(), 0, "it is not a regular file"},
        {ScratchPath("fifo"), 0, "it is not a regular file"},
        {big, 0, "it holds 1048577 bytes, more than the 1048576 a settings file may hold"},
        {ScratchPath("missing"), 0, "No such file or directory"},
        {atBound, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CDataFile file = LoadText("KEEP=me\n");
        // A fifo without a writer is refused at once, not waited on.
        EXPECT_EQ(c.loaded, file.Load(c.path.c_str()));
        // A successful load leaves the error text empty.
        EXPECT_EQ(c.reason, std::string(file.GetLastError()));
        // A successful load replaces the old pairs instead of adding to them, so KEEP is gone
        // after the file at the bound; after a refusal it is still "me".
        EXPECT_EQ(c.loaded ? "" : "me", std::string(file.GetValue("KEEP")));
    }
}

TEST_F(DataFileTest, SaveRefusesWhatTheFormatCannotHold)
{
    std::string path = ScratchPath("ui.conf");
    testenv::WriteFile(path, "ok=1\n");
    struct Case {
        const char* key;
        const char* value;
        const char* reason;
    };
    const Case cases[] = {
        {"k", "two\nlines", "line break"},
        {"k", "cr\r", "line break"},
        {"a=b", "v", "'='"},
        {"#k", "v", "'#'"},
        {"new\nline", "v", "line break"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh object, since a bad pair left from the case before would
        // make the save fail for the wrong reason.
        CDataFile file;
        ASSERT_EQ(1, file.Load(path.c_str()));
        // SetValue takes the pair without complaint; the format is checked when saving, and the
        // file on disk must then still hold its old content.
        file.SetValue(c.key, c.value);
        EXPECT_EQ(0, file.Save(path.c_str())) << c.key;
        EXPECT_NE(std::string::npos, std::string(file.GetLastError()).find(c.reason)) << file.GetLastError();
        EXPECT_EQ("ok=1\n", testenv::ReadFile(path));
    }

    CDataFile file;
    EXPECT_EQ(0, file.Save(ScratchPath("no/such/folder/x.conf").c_str()));
    EXPECT_NE(0, file.GetLastError().GetLength());
}

TEST_F(DataFileTest, TemplateWriterAndReadBack)
{
    static const CDataFileTemplateEntry entries[] = {
        {"STORAGE_TYPE", "Storage type number", "1"},
        {"ZIP_ARCHIVE", "Archive path", "/backup/set.zip"},
        {"EMPTY", "Nothing set", ""},
    };
    std::string path = ScratchPath("new.bs");
    ASSERT_EQ(1, WriteDataFileTemplate(path.c_str(), entries, 3));
    // Each entry is written as two empty lines, its comment and its pair, in table order; an empty
    // value still gets its "EMPTY=" line.
    EXPECT_EQ("\n\n# Storage type number\nSTORAGE_TYPE=1\n"
              "\n\n# Archive path\nZIP_ARCHIVE=/backup/set.zip\n"
              "\n\n# Nothing set\nEMPTY=\n",
              testenv::ReadFile(path));
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);  // settings may hold passwords

    CDataFile file;
    ASSERT_EQ(1, file.Load(path.c_str()));
    EXPECT_EQ("/backup/set.zip", std::string(file.GetValue("ZIP_ARCHIVE")));

    // Writes to the path that already holds the good template, so the last check can show that a
    // refused entry leaves the earlier file in place.
    const CDataFileTemplateEntry bad[] = {{"KEY", "comment", "two\nlines"}};
    KString error;
    EXPECT_EQ(0, WriteDataFileTemplate(path.c_str(), bad, 1, &error));
    EXPECT_NE(std::string::npos, std::string(error).find("line break"));
    EXPECT_NE(std::string::npos, testenv::ReadFile(path).find("ZIP_ARCHIVE=/backup/set.zip"));
}

}  // namespace
