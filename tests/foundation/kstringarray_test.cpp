// KStringArray: growing, inserting and removing with shared element texts,
// searches, duplicates, sorting, and whole text files.
#include "foundation/KStringArray.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds arrays from literals with Make, changes them, and flattens them with Items into vectors
// of std::string that gtest can compare and print. Within a test the statements build on one
// another, so expected lists and indices depend on their order. The file tests work on scratch
// paths, and one forks a child to provoke a failing write.
std::vector<std::string> Items(const KStringArray& a)
{
    std::vector<std::string> v;
    for (int i = 0; i < a.GetSize(); ++i)
        v.push_back(a[i].GetText());
    return v;
}

KStringArray Make(std::initializer_list<const char*> items)
{
    KStringArray a;
    for (const char* s : items)
        a.Add(s);
    return a;
}

using V = std::vector<std::string>;

TEST(KStringArrayTest, GrowInsertRemoveKeepTextsAndSharing)
{
    KStringArray a;
    for (int i = 0; i < 100; ++i)
        a.SetAtExtend(a.GetSize(), KString().Format("%d", i));
    ASSERT_EQ(a.GetSize(), 100);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(std::string(a[i].GetText()), std::to_string(i));

    a.SetAtExtend(103, "far");  // grows over a gap of empty elements
    EXPECT_EQ(a.GetSize(), 104);
    EXPECT_STREQ(a[101], "");
    EXPECT_STREQ(a[103], "far");

    KStringArray b = Make({"a", "b", "c"});
    b.InsertAt(1, "x", 2);
    EXPECT_EQ(Items(b), (V{"a", "x", "x", "b", "c"}));
    // Index 7 lies past the five elements, so 5 and 6 are filled with empty texts before the new
    // one, giving size 8.
    b.InsertEmptyAt(7, 1);
    EXPECT_EQ(Items(b), (V{"a", "x", "x", "b", "c", "", "", ""}));
    // The tail goes first: removing the two "x" first would shift the empty texts down to index 3.
    b.RemoveAt(5, 3);
    b.RemoveAt(1, 2);
    EXPECT_EQ(Items(b), (V{"a", "b", "c"}));

    KStringArray other = Make({"1", "2"});
    EXPECT_EQ(b.InsertArrayAt(1, &other), 2);
    EXPECT_EQ(b.InsertArrayAt(0, nullptr), 0);
    EXPECT_EQ(Items(b), (V{"a", "1", "2", "b", "c"}));
    // The result is the index of the first appended element, here the old size 5, whereas
    // InsertArrayAt above gave the number inserted.
    EXPECT_EQ(b.Append(other), 5);
    EXPECT_EQ(b.Append(b), 7);  // appending an array to itself
    EXPECT_EQ(Items(b), (V{"a", "1", "2", "b", "c", "1", "2", "a", "1", "2", "b", "c", "1", "2"}));
    // The insertion shifts the elements, after which index 3 holds "2", so the text must be
    // secured before anything moves.
    b.InsertAt(0, b[3]);  // an element of the array itself as the text
    EXPECT_STREQ(b[0], "b");

    // Copies share their element texts; changing one copy leaves the other.
    KStringArray c(other);
    // Both sides are char pointers, so this compares addresses and proves sharing, not just equal
    // text.
    EXPECT_EQ(c[0].GetText(), other[0].GetText());
    c[0] += "!";
    EXPECT_STREQ(other[0], "1");
    EXPECT_TRUE(c != other);
    // Equality goes by content: c[0] got its own text again, yet the arrays match.
    c[0] = "1";
    EXPECT_TRUE(c == other);
    EXPECT_EQ(c.GetTotalLength(), 2);

    c.SetSize(0);
    EXPECT_EQ(c.GetSize(), 0);
    c.Add("again");
    c.Compact();
    EXPECT_EQ(Items(c), (V{"again"}));
}

TEST(KStringArrayTest, SearchesAndDuplicates)
{
    KStringArray empty;
    EXPECT_EQ(empty.Find("a"), -1);

    KStringArray a = Make({"abc", "abcd", "ABC", "x", "abc"});
    EXPECT_EQ(a.Find("abc"), 0);
    // The second argument is the index to start from; the result still counts from the start of
    // the array.
    EXPECT_EQ(a.Find("abc", 1), 4);
    EXPECT_EQ(a.Find("ab"), -1);
    EXPECT_EQ(a.Lookup("x"), 3);
    EXPECT_EQ(a.FindNoCase("ABC", 1), 2);
    // "abcd" merely begins with the wanted text, so the search must pass over it.
    EXPECT_EQ(Make({"abcd", "abc"}).FindNoCase("ABC"), 1);
    EXPECT_EQ(a.FindSubstring("bcd"), 1);
    EXPECT_EQ(a.FindSubstring("zz"), -1);

    struct Case {
        std::initializer_list<const char*> in;
        int caseSensitive;
        V want;
        int removed;
    };
    // The first of equal texts survives and the order is kept. Ignoring case, "A" and the last "a"
    // both repeat element 0, hence 2 removed; with case, just the last "a" goes.
    const Case cases[] = {
        {{"a", "A", "b", "a"}, 0, {"a", "b"}, 2},
        {{"a", "A", "b", "a"}, 1, {"a", "A", "b"}, 1},
        {{"x", "x", "x", "x"}, 1, {"x"}, 3},
        {{"b", "a", "c"}, 1, {"b", "a", "c"}, 0},
        {{}, 1, {}, 0},
    };
    for (const Case& c : cases) {
        KStringArray arr = Make(c.in);
        EXPECT_EQ(arr.RemoveDuplicates(c.caseSensitive), c.removed);
        EXPECT_EQ(Items(arr), c.want);
    }

    // A long list full of duplicates (a quadratic removal takes minutes here).
    KStringArray big;
    // 1000 is even, so i and i % 1000 have the same parity and each number keeps one spelling.
    // That leaves 1000 distinct texts, and 100000 - 1000 = 99000 are removed.
    for (int i = 0; i < 100000; ++i)
        big.Add(KString().Format(i % 2 ? "/Path/%d" : "/path/%d", i % 1000));
    EXPECT_EQ(big.RemoveDuplicates(0), 99000);
    ASSERT_EQ(big.GetSize(), 1000);
    EXPECT_STREQ(big[0], "/path/0");
    EXPECT_STREQ(big[999], "/Path/999");
}

TEST(KStringArrayTest, Sorting)
{
    KStringArray a = Make({"b", "B", "a", "C", "c", "A"});
    a.SortCaseSensitive();
    EXPECT_EQ(Items(a), (V{"A", "B", "C", "a", "b", "c"}));
    a.Sort(0);
    // "a" and "A" compare equal here and may come out in either order, so neighbours are checked
    // instead of one fixed list.
    for (int i = 0; i + 1 < a.GetSize(); ++i)
        EXPECT_LE(StringCompareNoCase(a[i], a[i + 1]), 0);
    // The callback receives pointers to the KString elements. Negating strcmp gives descending
    // byte order, which puts lower case before upper case.
    a.SortWith([](const void* x, const void* y) {
        return -strcmp(*static_cast<const KString*>(x), *static_cast<const KString*>(y));
    });
    EXPECT_EQ(Items(a), (V{"c", "b", "a", "C", "B", "A"}));
}

class KStringArrayFileTest : public testenv::SandboxTest {};

TEST_F(KStringArrayFileTest, ReadsLinesOfAnyLength)
{
    const std::string path = ScratchPath("lines.txt");
    const std::string longLine(10000, 'L');
    testenv::WriteFile(path, "first\r\n\nthird\r\n" + longLine + "\nno newline");

    KStringArray a;
    a.Add("before");
    // With 0 as the last argument the lines are added after "before"; the 1 further down replaces
    // the contents.
    ASSERT_EQ(a.ReadFromFile(path.c_str(), 256, 0), 1);
    // A line longer than the buffer arrives whole, not split into pieces.
    EXPECT_EQ(Items(a), (V{"before", "first", "", "third", longLine, "no newline"}));

    ASSERT_EQ(a.ReadFromFile(path.c_str(), 4096, 1), 1);
    EXPECT_EQ(a.GetSize(), 5);

    // clearFirst empties the array even when the file cannot be read.
    EXPECT_EQ(a.ReadFromFile(ScratchPath("missing").c_str(), 4096, 1), 0);
    EXPECT_EQ(a.GetSize(), 0);
    a.Add("kept");
    EXPECT_EQ(a.ReadFromFile("", 4096, 0), 0);
    EXPECT_EQ(a.GetSize(), 1);
}

TEST_F(KStringArrayFileTest, WritesAndAppends)
{
    const std::string path = ScratchPath("out.txt");
    KStringArray a = Make({"one", "", "three"});
    ASSERT_EQ(a.WriteToFile(path.c_str(), 0), 1);
    EXPECT_EQ(testenv::ReadFile(path), "one\n\nthree\n");
    ASSERT_EQ(Make({"four"}).WriteToFile(path.c_str(), 1), 1);
    EXPECT_EQ(testenv::ReadFile(path), "one\n\nthree\nfour\n");

    KStringArray back;
    ASSERT_EQ(back.ReadFromFile(path.c_str(), 4096, 1), 1);
    EXPECT_EQ(Items(back), (V{"one", "", "three", "four"}));

    // An empty array still counts as a successful write and truncates the existing file.
    ASSERT_EQ(KStringArray().WriteToFile(path.c_str(), 0), 1);
    EXPECT_EQ(testenv::ReadFile(path), "");
    EXPECT_EQ(a.WriteToFile(ScratchPath("no/such/dir/f").c_str(), 0), 0);
}

TEST_F(KStringArrayFileTest, FailedWriteIsReported)
{
    // A child process with a file-size limit: the write fails with EFBIG
    // (SIGXFSZ ignored) and WriteToFile must say so.
    const std::string path = ScratchPath("limited.txt");
    // The size limit and the ignored signal are process-wide, so a child takes them and the test
    // process stays unaffected.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ would kill the child before WriteToFile could return its result.
        signal(SIGXFSZ, SIG_IGN);
        // The 100 lines need 100 * 101 = 10100 bytes, well over the limit of 1000.
        struct rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        KStringArray big;
        for (int i = 0; i < 100; ++i)
            big.Add(std::string(100, 'x').c_str());
        // _exit ends the child without returning into gtest or running exit handlers inherited
        // from the parent; code 0 means the failure was reported.
        _exit(big.WriteToFile(path.c_str(), 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a short write was reported as success";
}

TEST_F(KStringArrayFileTest, DeleteListedFiles)
{
    testenv::WriteFile(ScratchPath("a"), "a");
    testenv::WriteFile(ScratchPath("b"), "b");
    KStringArray list;
    list.Add(ScratchPath("a").c_str());
    list.Add(ScratchPath("missing").c_str());
    list.Add(ScratchPath("b").c_str());

    list.DeleteListedFiles(0, 1);
    EXPECT_TRUE(testenv::Exists(ScratchPath("a")));
    EXPECT_EQ(list.GetSize(), 3);

    // Entries whose files were deleted leave the list, while the one that could not be deleted
    // stays.
    list.DeleteListedFiles(1, 1);
    EXPECT_FALSE(testenv::Exists(ScratchPath("a")));
    EXPECT_FALSE(testenv::Exists(ScratchPath("b")));
    EXPECT_EQ(Items(list), (V{ScratchPath("missing")}));
}

}  // namespace
