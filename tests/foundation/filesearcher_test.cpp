/*
 * Checks how CFileSearcher and the FindFiles helpers list one folder, mostly by comparing their
 * names with what the find command prints for the same mask. The fixture builds a folder with
 * awkward names, subfolders and links before each test. Find asks the command and Search drives
 * the searcher; both sort their names, since a folder promises no order of entries. Some tests
 * call the searcher directly, to see its end state and what it does when entries vanish during a
 * listing.
 */
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestEnv.h"

using namespace testenv;

namespace {

std::vector<std::string> SortedLines(const std::string& text)
{
    // getline drops the line break, so the newline that ends the command's output adds no empty
    // name, and empty text gives an empty vector.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Every entry the searcher yields, sorted.
std::vector<std::string> Search(const std::string& folder, const std::vector<std::string>& masks, int flags)
{
    // No masks gives an empty list here, not a null one. The two differ: MasksAgreeWithFind
    // expects an empty list to match nothing and a null list to match every name.
    KStringArray list;
    for (const std::string& m : masks)
        list.SetAtExtend(list.GetSize(), m.c_str());
    CFileSearcher searcher;
    CFoundFileInfo entry;
    std::vector<std::string> names;
    for (int found = searcher.FindFirst(folder.c_str(), &list, flags, &entry); found; found = searcher.FindNext(&entry))
        names.push_back(std::string(entry.path));
    std::sort(names.begin(), names.end());
    return names;
}

// Rebuilds the same small folder for each test. The names cover case, a missing extension, a
// leading dot, several dots and the mask characters themselves, and there are links to a missing
// target and to a folder.
class FileSearcherTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        dir = ScratchPath("fixture");
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        for (const char* f : {"a.zip", "A.ZIP", "b.txt", "noext", ".hidden", "c.tar.gz", "[br]acket", "x?y", "d.zip.bak"})
            WriteFile(dir + "/" + f, f);
        ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
        ASSERT_EQ(0, mkdir((dir + "/sub.d").c_str(), 0700));
        ASSERT_EQ(0, symlink("missing-target", (dir + "/dangle.lnk").c_str()));
        ASSERT_EQ(0, symlink("sub", (dir + "/linkdir").c_str()));
    }

    std::vector<std::string> Find(const std::string& mask, const std::string& extra = "")
    {
        // -mindepth 1 leaves out the folder itself and -maxdepth 1 keeps find from descending, to
        // match a listing of one level. The mask is quoted against the shell; extra is not, so
        // that it can hold several arguments such as "! -type d".
        std::string out;
        EXPECT_EQ(0, testenv::Run("find " + Quote(dir) + " -mindepth 1 -maxdepth 1 -name " + Quote(mask) + " " + extra +
                             " -printf '%f\\n'",
                         &out));
        return SortedLines(out);
    }

    std::string dir;
};

}  // namespace

TEST_F(FileSearcherTest, MasksAgreeWithFind)
{
    // Backslashes make a mask character literal: "\[br\]*" matches "[br]acket", and "x\?y" matches
    // "x?y". "*.*.*" needs two dots, so it picks c.tar.gz and d.zip.bak.
    const char* masks[] = {"*.zip", "*.ZIP", "*", "?.txt", ".*", "[ab]*", "*[!tz]", "sub*", "nomatch*",
                           "\\[br\\]*", "x\\?y", "*.zip*", "*.*.*", "[[]*"};
    for (const char* m : masks) {
        std::vector<std::string> expected = Find(m);
        EXPECT_EQ(expected, Search(dir, {m}, FIND_FILES | FIND_FOLDERS)) << m;
        std::vector<std::string> full;
        for (const std::string& name : expected)
            full.push_back(dir + "/" + name);
        // The folder is passed with a slash at its end, and the expected paths still hold a single
        // slash before the name. Putting the same prefix before sorted names keeps them sorted.
        EXPECT_EQ(full, Search(dir + "/", {m}, FIND_FILES | FIND_FOLDERS | FIND_FULL_PATHS)) << m;
    }
    // "*.*" stands for every name, those without a dot included.
    EXPECT_EQ(Find("*"), Search(dir, {"*.*"}, FIND_FILES | FIND_FOLDERS));
    EXPECT_EQ(Find("*"), Search(dir, {"*.zip", "*.*"}, FIND_FILES | FIND_FOLDERS));
    EXPECT_EQ(std::vector<std::string>{}, Search(dir, {}, FIND_FILES | FIND_FOLDERS)) << "no mask, no match";
    KStringArray all;
    EXPECT_EQ(1, FindFilesMasks(dir.c_str(), nullptr, &all, FIND_FILES | FIND_FOLDERS));
    EXPECT_EQ((int)Find("*").size(), all.GetSize());
}

TEST_F(FileSearcherTest, SeveralMasksListEachEntryOnce)
{
    // a.zip fits three of the four masks used below and must still come once, so the expected list
    // is just A.ZIP and a.zip.
    std::vector<std::string> expected = Find("*.zip");
    for (const std::string& n : Find("*.ZIP"))
        expected.push_back(n);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, Search(dir, {"*.zip", "*.ZIP", "*.zip", "a.*"}, FIND_FILES | FIND_FOLDERS));
    EXPECT_EQ((std::vector<std::string>{"a.zip"}), Search(dir, {"*.zip"}, FIND_FILES)) << "case-sensitive";
}

TEST_F(FileSearcherTest, KindsOfEntries)
{
    EXPECT_EQ(Find("*", "-type d"), Search(dir, {"*"}, FIND_FOLDERS));
    EXPECT_EQ(Find("*", "! -type d"), Search(dir, {"*"}, FIND_FILES));
    EXPECT_EQ((std::vector<std::string>{".", ".."}), Search(dir, {"*"}, FIND_DOT_ENTRIES));
    std::vector<std::string> withDots = Find("*");
    withDots.push_back(".");
    withDots.push_back("..");
    std::sort(withDots.begin(), withDots.end());
    EXPECT_EQ(withDots, Search(dir, {"*"}, FIND_FILES | FIND_FOLDERS | FIND_DOT_ENTRIES));

    // Links are reported as links with their own lstat data.
    CFileSearcher searcher;
    CFoundFileInfo entry;
    ASSERT_EQ(1, searcher.FindFirst(dir.c_str(), "dangle.lnk", FIND_FILES | FIND_FULL_PATHS, &entry));
    EXPECT_STREQ((dir + "/dangle.lnk").c_str(), entry.path);
    EXPECT_TRUE(S_ISLNK(entry.stat.st_mode));
    // lstat gives the length of the link's own text as its size, 14 bytes here, although the
    // target does not exist.
    EXPECT_EQ((off_t)strlen("missing-target"), entry.stat.st_size);
    EXPECT_EQ(-1, entry.attributes);
    EXPECT_EQ(0, searcher.FindNext(&entry));
    EXPECT_EQ(1, searcher.IsEndReached());
    EXPECT_EQ(0, searcher.FindNext(&entry)) << "stays at the end";
}

TEST_F(FileSearcherTest, MissingAndEmptyFolders)
{
    CFileSearcher searcher;
    CFoundFileInfo entry;
    EXPECT_EQ(0, searcher.FindFirst((dir + "/nothing").c_str(), (const char*)nullptr, FIND_FILES | FIND_FOLDERS, &entry));
    // The end flag tells the two empty results apart: 0 when the folder could not be opened, 1
    // when it was read and held nothing to report.
    EXPECT_EQ(0, searcher.IsEndReached());
    EXPECT_EQ(0, searcher.FindNext(&entry));

    std::string empty = ScratchPath("empty");
    ASSERT_EQ(0, mkdir(empty.c_str(), 0700));
    EXPECT_EQ(0, searcher.FindFirst(empty.c_str(), "*.*", FIND_FILES | FIND_FOLDERS, &entry));
    EXPECT_EQ(1, searcher.IsEndReached());

    KStringArray out;
    // An old entry makes the effect of FIND_CLEAR_OUTPUT visible: it must be gone even though the
    // search adds nothing.
    out.SetAtExtend(0, "old");
    EXPECT_EQ(1, FindFiles(empty.c_str(), nullptr, &out, FIND_FILES | FIND_CLEAR_OUTPUT)) << "read, nothing found";
    EXPECT_EQ(0, out.GetSize());
    EXPECT_EQ(0, FindFiles((dir + "/nothing").c_str(), nullptr, &out, FIND_FILES));
    EXPECT_EQ(1, FindFiles(dir.c_str(), "*.zip", &out, FIND_FILES | FIND_FULL_PATHS));
    ASSERT_EQ(1, out.GetSize());
    EXPECT_STREQ((dir + "/a.zip").c_str(), out[0]);
}

TEST_F(FileSearcherTest, EntriesRemovedDuringTheSearchAreSkipped)
{
    std::string many = ScratchPath("many");
    ASSERT_EQ(0, mkdir(many.c_str(), 0700));
    for (int i = 0; i < 200; ++i)
        WriteFile(many + "/f" + std::to_string(i), "x");

    CFileSearcher searcher;
    CFoundFileInfo entry;
    ASSERT_EQ(1, searcher.FindFirst(many.c_str(), "*", FIND_FILES | FIND_FULL_PATHS, &entry));
    // The one file left on disk has been returned already, so a correct search has nothing more to
    // give, even if it had read further names before they were removed.
    std::string kept(entry.path);
    for (int i = 0; i < 200; ++i) {
        std::string p = many + "/f" + std::to_string(i);
        if (p != kept)
            unlink(p.c_str());
    }
    int later = 0;
    while (searcher.FindNext(&entry)) {
        ++later;
        EXPECT_TRUE(Exists(std::string(entry.path))) << entry.path;
    }
    EXPECT_EQ(0, later);
    EXPECT_EQ(1, searcher.IsEndReached());
}
