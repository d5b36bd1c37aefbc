// ClassLinkList2 (cursor, insertion, removal, sort, item files) and
// ClassMassAllocList (blocks, stable addresses).
#include "foundation/Containers.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Counts live items so the tests see which items the list deleted.
struct Item {
    static int live;
    int value;
    int tag;
    explicit Item(int v = 0, int t = 0) : value(v), tag(t) { ++live; }
    virtual ~Item() { --live; }
    int Compare(const Item* other) const { return value < other->value ? -1 : value > other->value; }

    // One line "value tag"; 0 at the end of the file, -1 for a bad line.
    int Read(FILE* f)
    {
        int n = fscanf(f, "%d %d\n", &value, &tag);
        if (n == EOF)
            return 0;
        return n == 2 ? 1 : -1;
    }
    int Write(FILE* f) { return fprintf(f, "%d %d\n", value, tag) > 0 ? 1 : -1; }
};
int Item::live = 0;

// An item whose compare operation takes a reference.
struct RefItem {
    int value;
    explicit RefItem(int v) : value(v) {}
    int Compare(const RefItem& other) const { return value - other.value; }
};

using List = ClassLinkList2<Item>;

std::vector<int> Values(List& list)
{
    std::vector<int> v;
    for (Item* it = list.GetFirst(); it; it = list.GetNext())
        v.push_back(it->value);
    return v;
}

class ContainersTest : public ::testing::Test {
protected:
    void SetUp() override { Item::live = 0; }
    void TearDown() override { EXPECT_EQ(Item::live, 0) << "items leaked or deleted twice"; }
};

TEST_F(ContainersTest, CursorWalksAndStopsPastTheEnd)
{
    List list;
    EXPECT_EQ(list.GetFirst(), nullptr);
    EXPECT_EQ(list.GetNext(), nullptr);
    EXPECT_EQ(list.GetLast(), nullptr);

    Item* a = list.Add(new Item(1));
    Item* b = list.Add(new Item(2));
    Item* c = list.Add(new Item(3));
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.GetFirst(), a);
    EXPECT_EQ(list.GetNext(), b);
    EXPECT_EQ(list.GetNext(), c);
    EXPECT_EQ(list.GetNext(), nullptr);
    EXPECT_EQ(list.GetNext(), nullptr);  // stays past the end
    EXPECT_EQ(list.GetCurrent(), nullptr);

    EXPECT_EQ(list.GetLast(), c);
    EXPECT_EQ(list.GetPrev(), b);
    EXPECT_EQ(list.GetPrev(), a);
    EXPECT_EQ(list.GetPrev(), nullptr);
    EXPECT_EQ(list.GetPrev(), nullptr);
}

TEST_F(ContainersTest, InsertAfterLeavesTheCursorAlone)
{
    List list;
    Item* a = list.Add(new Item(1));
    Item* b = list.Add(new Item(2));
    EXPECT_EQ(list.GetFirst(), a);

    Item* x = list.InsertAfter(new Item(10), a);
    EXPECT_EQ(list.GetCurrent(), a);
    list.InsertAfter(new Item(20), b);  // after the tail: the new tail
    Item stranger(99);
    list.InsertAfter(new Item(30), &stranger);  // not in the list: at the end
    list.InsertAfter(new Item(40), nullptr);
    EXPECT_EQ(list.GetCurrent(), a);
    EXPECT_EQ(list.GetNext(), x);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 10, 2, 20, 30, 40}));
    EXPECT_EQ(list.GetLast()->value, 40);
    EXPECT_EQ(list.GetCount(), 6);
}

TEST_F(ContainersTest, RemovalMovesTheCursorOnAndFirstMatchWins)
{
    List list;
    Item* shared = new Item(7);
    list.Add(new Item(1));
    list.Add(shared);
    list.Add(new Item(2));
    list.Add(shared);  // the same item twice: searches take the first
    list.Add(new Item(3));

    list.GetFirst();
    list.GetNext();
    list.GetNext();  // cursor on 2
    EXPECT_EQ(list.Remove(shared, 0), 1);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 7, 3}));
    EXPECT_EQ(list.Remove(shared, 1), 1);
    EXPECT_EQ(list.Remove(shared, 1), 0);
    EXPECT_EQ(list.GetCount(), 3);

    // Removing the cursor's node moves the cursor to the following node,
    // so this loop empties the list from the cursor on.
    list.GetFirst();
    EXPECT_EQ(list.GetNext()->value, 2);
    while (list.GetCurrent())
        list.RemoveCurrent(1);
    EXPECT_EQ(Values(list), (std::vector<int>{1}));
    EXPECT_EQ(list.RemoveCurrent(1), 0);

    // Removing the last node leaves the cursor past the end.
    Item* last = list.Add(new Item(5));
    list.GetLast();
    EXPECT_EQ(list.GetCurrent(), last);
    list.RemoveCurrent(1);
    EXPECT_EQ(list.GetCurrent(), nullptr);
    EXPECT_EQ(list.GetLast()->value, 1);

    // Not deleting hands the item back to the caller.
    Item* kept = list.GetFirst();
    list.RemoveCurrent(0);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetFirst(), nullptr);
    delete kept;
}

TEST_F(ContainersTest, SortOrdersItemsAndKeepsNodes)
{
    // Short lists, lists around ten items, and inputs that are already
    // ordered, reversed, all equal or sawtoothed.
    const int sizes[] = {0, 1, 2, 9, 10, 11, 100, 1001};
    const char* shapes[] = {"ascending", "descending", "equal", "saw", "random"};
    unsigned seed = 12345;
    for (int n : sizes) {
        for (const char* shape : shapes) {
            List list;
            std::vector<int> want;
            for (int i = 0; i < n; ++i) {
                int v;
                std::string s = shape;
                if (s == "ascending")
                    v = i;
                else if (s == "descending")
                    v = n - i;
                else if (s == "equal")
                    v = 4;
                else if (s == "saw")
                    v = i % 7;
                else
                    v = static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % 50;
                list.Add(new Item(v, i));
                want.push_back(v);
            }
            std::sort(want.begin(), want.end());
            list.GetFirst();
            for (int k = 0; k < n / 2; ++k)
                list.GetNext();
            auto* cursorNode = list.GetCurrentNode();
            list.Sort();
            EXPECT_EQ(list.GetCurrentNode(), cursorNode) << shape << " " << n;
            EXPECT_EQ(Values(list), want) << shape << " " << n;
            EXPECT_EQ(list.GetCount(), n);
        }
    }

    ClassLinkList2<RefItem> refs;
    for (int v : {3, 1, 2})
        refs.Add(new RefItem(v));
    refs.Sort();
    EXPECT_EQ(refs.GetFirst()->value, 1);
    EXPECT_EQ(refs.GetLast()->value, 3);
}

TEST_F(ContainersTest, SortOfLargeOrderedListsIsFast)
{
    // Quadratic behaviour (or deep recursion) on ordered input shows here.
    for (bool descending : {false, true}) {
        List list;
        const int n = 300000;
        for (int i = 0; i < n; ++i)
            list.Add(new Item(descending ? n - i : i));
        auto start = std::chrono::steady_clock::now();
        list.Sort();
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 10);
        int prev = -1;
        for (Item* it = list.GetFirst(); it; it = list.GetNext()) {
            ASSERT_LE(prev, it->value);
            prev = it->value;
        }
    }
}

class ContainersFileTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        Item::live = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(Item::live, 0);
        SandboxTest::TearDown();
    }
};

TEST_F(ContainersFileTest, ItemsWriteAndReadThemselves)
{
    const std::string path = ScratchPath("items.txt");
    {
        List list;
        EXPECT_EQ(list.WriteItems(path.c_str(), "w"), 1);  // empty list
        EXPECT_EQ(testenv::ReadFile(path), "");
        for (int i = 0; i < 5; ++i)
            list.Add(new Item(i * 10, i));
        EXPECT_EQ(list.WriteItems(path.c_str(), "w"), 1);
    }
    EXPECT_EQ(testenv::ReadFile(path), "0 0\n10 1\n20 2\n30 3\n40 4\n");

    List back;
    EXPECT_EQ(back.ReadItems(path.c_str(), "r"), 1);
    EXPECT_EQ(Values(back), (std::vector<int>{0, 10, 20, 30, 40}));

    // A bad line stops reading; the items before it stay and the result is 0.
    testenv::WriteFile(path, "1 1\n2 2\nbad line\n3 3\n");
    List partial;
    EXPECT_EQ(partial.ReadItems(path.c_str(), "r"), 0);
    EXPECT_EQ(Values(partial), (std::vector<int>{1, 2}));

    EXPECT_EQ(partial.ReadItems(ScratchPath("missing").c_str(), "r"), 0);
    EXPECT_EQ(partial.WriteItems(ScratchPath("no/dir/x").c_str(), "w"), 0);
}

// Counts constructions and destructions of mass-allocated items.
struct Record {
    static int constructed;
    static int destroyed;
    int value = 0;
    Record() { ++constructed; }
    ~Record() { ++destroyed; }
};
int Record::constructed = 0;
int Record::destroyed = 0;

TEST(MassAllocListTest, ItemsComeInBlocksAndNeverMove)
{
    Record::constructed = Record::destroyed = 0;
    {
        ClassMassAllocList<Record, 32> list;
        EXPECT_EQ(list.GetAt(0), nullptr);
        std::vector<Record*> addresses;
        for (int i = 0; i < 32; ++i) {
            Record* r = list.NewItem();
            r->value = i;
            addresses.push_back(r);
        }
        EXPECT_EQ(Record::constructed, 32);  // one block
        Record* first33 = list.NewItem();     // the 33rd opens the second block
        first33->value = 32;
        addresses.push_back(first33);
        EXPECT_EQ(Record::constructed, 64);
        EXPECT_EQ(list.GetAt(32), first33);
        EXPECT_EQ(list.GetAt(33), nullptr);  // GetAt(itemCount)

        for (int i = 33; i < 1000; ++i)
            addresses.push_back(list.NewItem());
        EXPECT_EQ(list.GetCount(), 1000u);
        for (unsigned i = 0; i < 1000; ++i)
            ASSERT_EQ(list.GetAt(i), addresses[i]);  // never moved
        EXPECT_EQ(list.GetAt(5)->value, 5);

        list.RemoveAll();
        EXPECT_EQ(Record::destroyed, Record::constructed);
        EXPECT_EQ(list.GetCount(), 0u);
        EXPECT_EQ(list.GetAt(0), nullptr);
        list.NewItem()->value = 1;
    }
    EXPECT_EQ(Record::destroyed, Record::constructed);
}

}  // namespace
