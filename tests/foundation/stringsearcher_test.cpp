#include "foundation/StringSearcher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace {

TEST(QuickStringSearcher, HashValuesAndBuckets)
{
    struct Case {
        int caseSensitive;
        const char* text;
        uint32_t hash;
    };
    const Case cases[] = {
        {1, "abc", 0x359A672Fu},
        {1, "ABC", 0xA33D25A5u},
        {0, "abc", 0xA33D25A5u},  // folded to ABC
        {0, "aBc", 0xA33D25A5u},
        {1, "", 0xFFFFFFFFu},
        {0, "", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        CQuickStringSearcher searcher(c.caseSensitive);
        EXPECT_EQ(c.hash, searcher.Hash(c.text)) << c.text << " caseSensitive=" << c.caseSensitive;
    }
    EXPECT_EQ(0x72Fu, 0x359A672Fu & CQuickStringSearcher::BUCKET_MASK);
}

// The hash is zlib's CRC-32 started from a zero register: python's
// zlib.crc32(data, 0xFFFFFFFF) computes the same. A long mixed-case text checks
// the folding path over more than one piece.
TEST(QuickStringSearcher, HashAgreesWithPythonOnLongText)
{
    std::string text;
    for (int i = 0; i < 700; ++i)
        text += (char)((i % 2 ? 'a' : 'A') + i % 26);
    std::string out;
    ASSERT_EQ(0, testenv::Run("python3 -c 'import sys,zlib; t=sys.argv[1].encode();"
                              " print(zlib.crc32(t,0xFFFFFFFF), zlib.crc32(t.upper(),0xFFFFFFFF))' " +
                                  testenv::Quote(text),
                              &out));
    unsigned long sensitive = 0, folded = 0;
    ASSERT_EQ(2, sscanf(out.c_str(), "%lu %lu", &sensitive, &folded));
    EXPECT_EQ((uint32_t)sensitive, CQuickStringSearcher(1).Hash(text.c_str()));
    EXPECT_EQ((uint32_t)folded, CQuickStringSearcher(0).Hash(text.c_str()));
}

TEST(QuickStringSearcher, FindFollowsCaseMode)
{
    int value = 7;
    CQuickStringSearcher noCase(0);
    noCase.Add("abc", &value);
    for (const char* probe : {"abc", "ABC", "aBc"})
        EXPECT_EQ(&value, noCase.Find(probe)) << probe;
    EXPECT_EQ(nullptr, noCase.Find("abcd"));

    CQuickStringSearcher exact(1);
    exact.Add("abc", &value);
    EXPECT_EQ(&value, exact.Find("abc"));
    EXPECT_EQ(nullptr, exact.Find("ABC"));
}

TEST(QuickStringSearcher, EntriesAndCopies)
{
    int first = 1, second = 2;
    CQuickStringSearcher searcher(1);
    EXPECT_EQ(nullptr, searcher.Find("x"));  // empty searcher
    EXPECT_EQ(nullptr, searcher.Find(""));

    searcher.Add("dup", &first);
    searcher.Add("dup", &second);
    EXPECT_EQ(&first, searcher.Find("dup"));  // the first one added wins
    EXPECT_EQ(2, searcher.GetCount());

    searcher.Add("nullvalue", nullptr);
    EXPECT_EQ(nullptr, searcher.Find("nullvalue"));

    // AddCopy keeps its own text: the caller's buffer may change afterwards.
    char buffer[16] = "copied";
    void* stored = searcher.AddCopy(buffer, nullptr);
    buffer[0] = 'X';
    ASSERT_NE(nullptr, stored);
    EXPECT_STREQ("copied", (const char*)stored);
    EXPECT_EQ(stored, searcher.Find("copied"));
    EXPECT_EQ(1, searcher.GetStrings().GetSize());

    searcher.RemoveAll();
    EXPECT_EQ(0, searcher.GetCount());
    EXPECT_EQ(nullptr, searcher.Find("dup"));
    EXPECT_EQ(0, searcher.GetStrings().GetSize());
}

// Many paths in few buckets: every one is found with its own value, including
// texts that share a bucket.
TEST(QuickStringSearcher, ManyEntries)
{
    const int count = 50000;
    std::vector<std::string> paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i)
        paths.push_back("/home/user/Documents/folder" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".txt");
    CQuickStringSearcher searcher(0);
    for (int i = 0; i < count; ++i)
        searcher.Add(paths[i].c_str(), (void*)(intptr_t)(i + 1));
    EXPECT_EQ(count, searcher.GetCount());
    for (int i = 0; i < count; ++i) {
        std::string upper = paths[i];
        for (char& c : upper)
            c = (char)toupper((unsigned char)c);
        ASSERT_EQ((void*)(intptr_t)(i + 1), searcher.Find(upper.c_str())) << paths[i];
    }
    EXPECT_EQ(nullptr, searcher.Find("/home/user/Documents/folder1/file-1.txt"));
}

// The table doubles as it fills: a text added twice keeps the value given
// first across every doubling (and FindAll gives both, in order), texts added after a RemoveAll are found, and
// the ones removed are not.
TEST(QuickStringSearcher, GrowthKeepsFirstValueOfEqualTexts)
{
    const int count = 3 * CQuickStringSearcher::BUCKET_COUNT;  // several doublings
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("name" + std::to_string(i));
    CQuickStringSearcher searcher(1);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < count; ++i)
            searcher.Add(names[i].c_str(), (void*)(intptr_t)(round * count + i + 1));
    }
    EXPECT_EQ(2 * count, searcher.GetCount());
    for (int i = 0; i < count; ++i)
        ASSERT_EQ((void*)(intptr_t)(i + 1), searcher.Find(names[i].c_str())) << names[i];
    // Every value of a text, in the order given, whatever the doublings.
    std::vector<void*> values;
    for (int i = 0; i < count; ++i) {
        values.clear();
        ASSERT_EQ(2, searcher.FindAll(names[i].c_str(), &values)) << names[i];
        ASSERT_EQ((void*)(intptr_t)(i + 1), values[0]) << names[i];
        ASSERT_EQ((void*)(intptr_t)(count + i + 1), values[1]) << names[i];
    }
    EXPECT_EQ(0, searcher.FindAll("name", &values));
    EXPECT_EQ(2u, values.size());

    searcher.RemoveAll();
    EXPECT_EQ(nullptr, searcher.Find(names[0].c_str()));
    searcher.AddCopy("other", nullptr);
    EXPECT_STREQ("other", (const char*)searcher.Find("other"));
    EXPECT_EQ(nullptr, searcher.Find(names[1].c_str()));
}

}  // namespace
