#include "foundation/StringArena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(BigBlockMemoryStorage, FillsBlocksThenOpensNewOnes)
{
    CBigBlockMemoryStorage arena(100);
    EXPECT_EQ(nullptr, arena.AddString("x", -1, 1));  // no block yet, no growing

    // Blocks of 100 requested bytes hold 1024; 11-byte copies fill 1023 of
    // them, so the 94th text opens a second block.
    char* previous = nullptr;
    char* first = nullptr;
    for (int i = 0; i < 94; ++i) {
        char text[16];
        snprintf(text, sizeof text, "text%06d", i);
        char* copy = arena.AddString(text, -1, 0);
        ASSERT_NE(nullptr, copy);
        EXPECT_STREQ(text, copy);
        if (i == 0)
            first = copy;
        else if (i < 93)
            EXPECT_EQ(previous + 11, copy) << i;
        else
            EXPECT_NE(previous + 11, copy) << "the 94th text must not fit";
        previous = copy;
    }
    EXPECT_STREQ("text000000", first);  // earlier copies stay where they are

    // A block is full for noGrow once the next copy would not fit.
    std::string big(5000, 'B');
    EXPECT_EQ(nullptr, arena.AddString(big.c_str(), -1, 1));

    // A text longer than the default size gets a block of its own (5120
    // bytes), and small texts follow it there.
    char* bigCopy = arena.AddString(big.c_str(), -1, 0);
    ASSERT_NE(nullptr, bigCopy);
    EXPECT_EQ(big, bigCopy);
    char* after = arena.AddString("small", -1, 0);
    EXPECT_EQ(bigCopy + 5001, after);

    // Fixed-length records: len bytes copied, then a 0 byte.
    const char record[4] = {1, 0, 2, 3};
    char* stored = arena.AddString(record, 4, 0);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(0, memcmp(record, stored, 4));
    EXPECT_EQ(0, stored[4]);

    arena.FreeAll();
    EXPECT_EQ(nullptr, arena.AddString("x", -1, 1));
}

TEST(BigBlockStringArray, IndexOfCopies)
{
    CBigBlockStringArray array(60000);
    EXPECT_EQ(nullptr, array.GetAt(0));
    for (int i = 0; i < 3000; ++i) {
        std::string text = "/some/path/" + std::to_string(i);
        ASSERT_EQ(i + 1, array.Add(text.c_str(), -1));
    }
    EXPECT_EQ(3000, array.GetCount());
    EXPECT_STREQ("/some/path/0", array.GetAt(0));
    EXPECT_STREQ("/some/path/2999", array.GetAt(2999));
    EXPECT_EQ(nullptr, array.GetAt(3000));

    array.RemoveAll();
    EXPECT_EQ(0, array.GetCount());
    EXPECT_EQ(1, array.Add("again", -1));
    EXPECT_STREQ("again", array.GetAt(0));
}

}  // namespace
