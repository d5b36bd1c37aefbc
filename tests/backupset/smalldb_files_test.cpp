// File types "filetype.dat", key hints "hints.dat" and disk labels
// "labels.dsk".
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "backupset/DirInfo.h"
#include "backupset/SmallDatabases.h"
#include "support/TestEnv.h"

using testenv::SandboxTest;

// Drives three small databases through their public calls and compares the files they leave behind
// as whole strings, so a change in row order, separators or line ends fails a test. Rows are
// fields joined by "&" and ended by a newline, which is why values holding either are refused.
// Each test builds its file under DataDir(), by hand or through a database object, and then reads
// it back raw or through a second object that has only the file to go by.
class FileTypes : public SandboxTest {
protected:
    std::string TypesFile() const { return DataDir() + "/filetype.dat"; }
    // A failed ASSERT in a void helper returns from the helper alone; the calling test goes on.
    void WriteTypes(const std::string& text)
    {
        ASSERT_EQ(testenv::Run("mkdir -p " + testenv::Quote(DataDir())), 0);
        testenv::WriteFile(TypesFile(), text);
    }
};

TEST_F(FileTypes, NormalizingKeepsOneAllFilesRowWithTheFlagOfTheLastMatchAllRow)
{
    struct Case {
        const char* file;
        const char* saved;
    } cases[] = {
        // No "All files" row: it comes first, flag 0, the rest by name.
        {"Text&*.txt|*.doc&0\nImages&*.png&1\n", "All files&*.*&0\nImages&*.png&1\nText&*.txt|*.doc&0\n"},
        // Another name for "*.*" gives way, its flag stays.
        {"Everything&*.*&1\nText&*.txt&0\n", "All files&*.*&1\nText&*.txt&0\n"},
        // An "All files" row with other masks goes, without its flag.
        {"All files&*.txt&1\nZip&*.zip&0\n", "All files&*.*&0\nZip&*.zip&0\n"},
        // The last "*.*" row's flag wins; lines may end in CR LF.
        {"A&*.*&1\r\nB&*.*&0\r\nC&*.c&2\r\n", "All files&*.*&0\nC&*.c&2\n"},
    };
    for (const Case& c : cases) {
        WriteTypes(c.file);
        // There is no Load call: the object picks up the rows by itself, so the file has to be
        // written before this line.
        CFileTypesDatabase types;
        EXPECT_EQ(types.Save(), 1);
        // All four cases share this line, so the input text is printed to tell which one failed.
        EXPECT_EQ(testenv::ReadFile(TypesFile()), c.saved) << c.file;
    }
}

TEST_F(FileTypes, ChangesAndLookups)
{
    CFileTypesDatabase types;  // no file yet: the load fails, nothing read
    EXPECT_EQ(types.GetCount(), 0);
    EXPECT_EQ(types.UpdateType("Text", "*.txt", 0), 1);
    EXPECT_EQ(types.UpdateType("Pictures", "*.png|*.jpg", 0), 1);
    // UpdateType writes the file without a Save. Text was added first, yet Pictures comes before
    // it because rows are sorted by name after "All files".
    EXPECT_EQ(testenv::ReadFile(TypesFile()), "All files&*.*&0\nPictures&*.png|*.jpg&0\nText&*.txt&0\n");

    // The masks "*.*" belong to the "All files" row, so another name for them is refused and
    // leaves no row behind.
    EXPECT_EQ(types.SetType("Everything", "*.*"), 0);
    EXPECT_EQ(types.FindByName("Everything"), nullptr);
    // Setting a name that exists replaces its masks. The new masks and flag 4 are looked for on
    // disk only after the UpdateType call further down.
    EXPECT_EQ(types.SetType("Text", "*.txt|*.md"), 1);
    types.SetFlag("Text", 4);
    ASSERT_NE(types.FindByName("Text"), nullptr);
    EXPECT_STREQ(types.FindByName("Text")->m_Masks, "*.txt|*.md");
    EXPECT_EQ(types.FindByName("Text")->m_Flag, 4);
    EXPECT_STREQ(types.FindByName("Text")->GetDisplayText(), "Text ( *.txt|*.md )");
    // Pointers are compared, so both lookups must return the same row object. The masks have to
    // match as a whole: "*.png" alone finds nothing, although it is part of "*.png|*.jpg".
    EXPECT_EQ(types.FindByMasks("*.png|*.jpg"), types.FindByName("Pictures"));
    EXPECT_EQ(types.FindByMasks("*.png"), nullptr);
    // Names that look like masks or paths are not looked up at all.
    for (const char* name : {"", "*.txt", "Te?t", "a.b", "a/b", "a\\b", "a&b"})
        EXPECT_EQ(types.FindByName(name), nullptr) << name;
    // What the line format cannot carry is refused.
    EXPECT_EQ(types.SetType("A&B", "*.x"), 0);
    EXPECT_EQ(types.AddType("Lines", "*.a\n*.b"), 0);

    // Null masks delete the row, and the deletion is written at once.
    EXPECT_EQ(types.UpdateType("Pictures", nullptr, 1), 1);
    EXPECT_EQ(testenv::ReadFile(TypesFile()), "All files&*.*&0\nText&*.txt|*.md&4\n");
    CFileTypesDatabase again;
    EXPECT_EQ(again.GetCount(), 2);
    EXPECT_STREQ(again.GetAt(0)->m_Name, "All files");
    // With two rows the valid indexes are 0 and 1; one past the end gives null.
    EXPECT_EQ(again.GetAt(2), nullptr);
}

TEST_F(FileTypes, ADamagedFileLoadsTheRowsBeforeTheBadLineAndKeepsTheRest)
{
    WriteTypes("Text&*.txt&0\nbroken line\nImages&*.png&1\n\nZip&*.zip&0\n");
    CFileTypesDatabase types;
    // "broken line" has no "&", so reading stops there and Load returns 0. Text stays loaded,
    // while Images is not counted even though its own line is well formed.
    EXPECT_EQ(types.Load(), 0);
    ASSERT_EQ(types.GetCount(), 1);
    EXPECT_STREQ(types.GetAt(0)->m_Name, "Text");
    // Saving the rows read keeps every line it could not read.
    EXPECT_EQ(types.UpdateType("Code", "*.cpp", 0), 1);
    // Only the rows that were read take part in the sorting, together with the new Code row.
    // Everything from the bad line on follows unchanged and in its old order, including the empty
    // line.
    EXPECT_EQ(testenv::ReadFile(TypesFile()),
              "All files&*.*&0\nCode&*.cpp&0\nText&*.txt&0\nbroken line\nImages&*.png&1\n\nZip&*.zip&0\n");
}

class KeyHints : public SandboxTest {};

TEST_F(KeyHints, HintsAreStoredCompressedAndReadBack)
{
    {
        CKeysHintDatabase hints;
        EXPECT_EQ(hints.GetRecordCount(), 0);
        EXPECT_EQ(hints.SetHint("Alice <alice@example.org>", "the name of the first cat"), 1);
        EXPECT_EQ(hints.SetHint("backup key", "üñíçødé hint"), 1);
        // A key holds one hint: this second value replaces the first instead of adding a line.
        EXPECT_EQ(hints.SetHint("backup key", "replaced"), 1);
        EXPECT_EQ(hints.SetHint("k", "a&b"), 0);
        EXPECT_EQ(hints.SetHint("k\n2", "x"), 0);
        EXPECT_EQ(hints.Save(), 1);
    }
    std::string file = DataDir() + "/hints.dat";
    std::string out;
    // Python's zlib unpacks the file, so the stored format is checked without relying on the
    // database's own reader.
    ASSERT_EQ(testenv::Run("python3 -c 'import sys,zlib; d=zlib.decompressobj(); "
                           "sys.stdout.write((d.decompress(open(sys.argv[1],\"rb\").read())+d.flush()).decode())' " +
                               testenv::Quote(file),
                           &out),
              0);
    EXPECT_EQ(out, "Alice <alice@example.org>&the name of the first cat\nbackup key&replaced\n");

    CKeysHintDatabase hints;
    EXPECT_STREQ(hints.GetHint("backup key"), "replaced");
    EXPECT_STREQ(hints.GetHint("Alice <alice@example.org>"), "the name of the first cat");
    // An unknown key gives an empty string, not null; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(hints.GetHint("nobody"), "");
}

class DiskLabels : public SandboxTest {};

TEST_F(DiskLabels, LabelsOfASetAreCollectedOncePerText)
{
    CDirInfo set;
    // The set's Desc names the folder below Catalogs in which labels.dsk is kept.
    set.Desc = "Docs";
    {
        CDiskLabelsDatabase labels(&set);
        // Only the file name is stored: the folder "/tmp/q/" does not appear in the saved row.
        ASSERT_NE(labels.AddFile("/tmp/q/Docs_20050101_1200.zip", "A"), nullptr);
        ASSERT_NE(labels.AddFile("Docs_20050101_1200.zip.z001", "B"), nullptr);
        ASSERT_NE(labels.AddFile("Docs_20050101_1200.zip.cat", "A"), nullptr);
        ASSERT_NE(labels.AddFile("Docs_20050202_0800.zip", "C"), nullptr);
        EXPECT_EQ(labels.AddFile("Docs_x.zip", "Label & more"), nullptr);
        EXPECT_EQ(labels.AddFile("Docs_y.zip", "two\nlines"), nullptr);
        ASSERT_EQ(labels.Save(), 1);
    }
    // Rows keep the order of adding. Three more fields follow the label and are empty here, hence
    // the "&&&" at the end of each line.
    EXPECT_EQ(testenv::ReadFile(DataDir() + "/Catalogs/Docs/labels.dsk"),
              "Docs_20050101_1200.zip&A&&&\nDocs_20050101_1200.zip.z001&B&&&\n"
              "Docs_20050101_1200.zip.cat&A&&&\nDocs_20050202_0800.zip&C&&&\n");

    CDiskLabelsDatabase labels(&set);
    KStringArray found;
    // The first argument is a name prefix. Three files match it, with labels A, B and A, so the
    // call returns 3 while found holds only the two different texts.
    EXPECT_EQ(labels.CollectLabels("Docs_20050101_1200", found), 3);
    ASSERT_EQ(found.GetSize(), 2);
    EXPECT_STREQ(found[0], "A");
    EXPECT_STREQ(found[1], "B");
    // The prefix is case sensitive: "docs_" matches none of the "Docs_" names.
    EXPECT_EQ(labels.CollectLabels("docs_", found), 0);
}
