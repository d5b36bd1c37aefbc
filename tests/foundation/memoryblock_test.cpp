/*
 * Tests a growable byte buffer: appending, reserving, copying, saving to and loading from files,
 * and expanding templates. Results are compared through Contents, which takes the buffer's own
 * size, so zero bytes count as data. File tests each make their own temporary folder. Refused file
 * appends are followed by a look at the block, which must still hold what it held before the call.
 */
#include "foundation/MemoryBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "support/TestEnv.h"

namespace {

// Passes the length explicitly: building the string from the pointer alone would stop at the first
// zero byte and read past the end of a block without one.
std::string Contents(const CDynamicMemoryBlock& block)
{
    return std::string((const char*)block.GetData(), (size_t)block.GetSize());
}

TEST(DynamicMemoryBlock, GrowsInSteps)
{
    CDynamicMemoryBlock block(0, 0);  // step 1024
    ASSERT_EQ(1, block.Append("x", 1));
    EXPECT_EQ(1024u, block.GetCapacity());
    std::string more(1024, 'y');
    ASSERT_EQ(1, block.Append(more.data(), more.size()));
    EXPECT_EQ(2048u, block.GetCapacity());  // 1025 bytes needed
    EXPECT_EQ(1025u, block.GetSize());
    EXPECT_EQ("x" + more, Contents(block));

    CDynamicMemoryBlock stepped(0, 4096);
    // A request that is an exact multiple of the step still goes one step higher: 4096 asked with
    // step 4096 gives 8192.
    ASSERT_EQ(1, stepped.Reserve(4096));
    EXPECT_EQ(8192u, stepped.GetCapacity());  // always more than asked for

    ASSERT_EQ(1, stepped.AppendString("ab"));
    ASSERT_EQ(1, stepped.AppendKString(KString("cd")));
    // This zero is counted in the size, while the two string appends add no terminator of their
    // own: 2 + 2 + 1 = 5 bytes.
    ASSERT_EQ(1, stepped.AppendZero());
    EXPECT_EQ(std::string("abcd\0", 5), Contents(stepped));

    CDynamicMemoryBlock copy(0, 0);
    copy = stepped;
    EXPECT_EQ(Contents(stepped), Contents(copy));
    // The copy must own a separate buffer, or changing one block would show in the other.
    EXPECT_NE(stepped.GetData(), copy.GetData());
    copy = copy;  // self-assignment keeps the contents
    EXPECT_EQ(Contents(stepped), Contents(copy));
}

// Sizes beyond 4 GiB: the used size and the capacity are 64-bit. Only the
// pages around the end are touched.
TEST(DynamicMemoryBlock, SizesBeyondFourGiB)
{
    // 4294967396, which cut to 32 bits would be 100; a narrowed size would then put the tail at
    // offset 100.
    const uint64_t big = (1ull << 32) + 100;
    CDynamicMemoryBlock block(0, 1 << 20);
    ASSERT_EQ(1, block.Reserve(big + 10));
    EXPECT_GT(block.GetCapacity(), big + 10);
    // Reserve has to come first, since SetSize only receives a number. The append then starts at
    // offset big and uses 4 of the 10 spare bytes.
    block.SetSize(big);
    ASSERT_EQ(1, block.Append("tail", 4));
    EXPECT_EQ(big + 4, block.GetSize());
    EXPECT_EQ(0, memcmp(block.GetData() + big, "tail", 4));
}

TEST(DynamicMemoryBlock, SaveAndAppendFile)
{
    testenv::TempDir dir("mb");
    CDynamicMemoryBlock empty(0, 0);
    // Saving an empty block returns 0 although the file is created, so 0 alone does not mean that
    // no file is there.
    EXPECT_EQ(0, empty.SaveToFile((dir / "empty").c_str()));
    EXPECT_TRUE(testenv::Exists(dir / "empty"));
    EXPECT_EQ("", testenv::ReadFile(dir / "empty"));

    std::string data = testenv::RandomBytes(100000, 3);
    CDynamicMemoryBlock block(0, 10240);
    ASSERT_EQ(1, block.Append(data.data(), data.size()));
    ASSERT_EQ(1, block.SaveToFile((dir / "data").c_str()));
    EXPECT_EQ(data, testenv::ReadFile(dir / "data"));

    CDynamicMemoryBlock loaded(0, 0);
    loaded.AppendString("head:");
    ASSERT_EQ(1, loaded.AppendFile((dir / "data").c_str()));
    EXPECT_EQ("head:" + data, Contents(loaded));
    EXPECT_GT(loaded.GetCapacity(), loaded.GetSize());  // room for a terminator

    // Through a symbolic link the file's own bytes are read, not the link's size.
    ASSERT_EQ(0, symlink((dir / "data").c_str(), (dir / "link").c_str()));
    CDynamicMemoryBlock viaLink(0, 0);
    ASSERT_EQ(1, viaLink.AppendFile((dir / "link").c_str()));
    EXPECT_EQ(data, Contents(viaLink));

    // A folder or a missing file changes nothing.
    for (const std::string& path : {dir.path(), dir / "missing"}) {
        uint64_t size = loaded.GetSize();
        EXPECT_EQ(0, loaded.AppendFile(path.c_str())) << path;
        EXPECT_EQ(size, loaded.GetSize());
    }
}

// A file larger than the machine's memory is refused up front instead of
// being allocated (or killed for) later.
TEST(DynamicMemoryBlock, FileTooLargeForMemoryFailsCleanly)
{
    struct sysinfo info;
    ASSERT_EQ(0, sysinfo(&info));
    // sysinfo counts memory in units of mem_unit bytes, so 1000 units of 4096 are 4096000 bytes.
    uint64_t memory = ((uint64_t)info.totalram + info.totalswap) * info.mem_unit;
    testenv::TempDir dir("mb");
    std::string path = dir / "sparse";
    testenv::WriteFile(path, "");
    // Truncating upwards sets the length without writing data, so the file can be 1 GiB larger
    // than memory plus swap and take almost no disk space.
    if (truncate(path.c_str(), (off_t)(memory + (1ull << 30))) != 0)
        GTEST_SKIP() << "file system cannot hold a sparse file of that size";

    CDynamicMemoryBlock block(0, 0);
    block.AppendString("keep");
    EXPECT_EQ(0, block.AppendFile(path.c_str()));
    EXPECT_EQ("keep", Contents(block));
}

// One template and its result; expected leaves out the closing zero byte, which the loop adds.
struct TemplateCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(DynamicMemoryBlock, TemplateExpansion)
{
    testenv::TempDir dir("tpl");
    testenv::WriteFile(dir / "body.txt", "<body bytes>");
    // The two arrays run in parallel: the value at an index replaces the name at the same index,
    // so both must be filled in the same order.
    KStringArray names, values;
    names.Add("$(USER)");
    values.Add("Ann");
    names.Add("$(BODY)");
    // A value that starts with FILE_BODY_ stands for the contents of the file whose path follows,
    // not for its own text.
    values.Add(("FILE_BODY_" + (dir / "body.txt")).c_str());
    names.Add("$(GONE)");
    // A missing body file expands to nothing and does not fail the whole template.
    values.Add(("FILE_BODY_" + (dir / "missing.txt")).c_str());

    // A token whose "$(" lies in the last 19 bytes of a 10240-byte piece is
    // carried over to the next read; one that starts earlier stays as text.
    std::string pad1(10240 - 10, '.');
    // With 10210 dots in front, the 43-byte token (2 + 40 + 1) ends at offset 10253, beyond the
    // first 10240 bytes.
    std::string pad2(10240 - 30, '.');
    std::string longName(40, 'N');
    const TemplateCase cases[] = {
        {"value", "Dear $(USER),\n", "Dear Ann,\n"},
        {"two tokens", "$(USER) and $(USER)", "Ann and Ann"},
        {"file body", "[$(BODY)]", "[<body bytes>]"},
        {"missing file body", "[$(GONE)]", "[]"},
        {"unknown token", "x $(OTHER) y", "x $(OTHER) y"},
        {"case matters", "$(user)", "$(user)"},
        {"unclosed", "cost $(USER without end", "cost $(USER without end"},
        {"empty", "", ""},
        {"split token near the end", pad1 + "$(USER)!", pad1 + "Ann!"},
        {"split token too early", pad2 + "$(" + longName + ")", pad2 + "$(" + longName + ")"},
    };
    for (const TemplateCase& c : cases) {
        testenv::WriteFile(dir / "t.txt", c.text);
        CDynamicMemoryBlock block(0, 4096);
        ASSERT_EQ(1, block.AppendTemplateFile((dir / "t.txt").c_str(), &names, &values)) << c.name;
        // A successful expansion ends in one zero byte that counts in the size, so even the empty
        // template gives a block of size 1.
        EXPECT_EQ(c.expected + std::string(1, '\0'), Contents(block)) << c.name;
    }

    CDynamicMemoryBlock block(0, 0);
    // A missing template, unlike a missing body file, is a failure, and not even the closing zero
    // is added.
    EXPECT_EQ(0, block.AppendTemplateFile((dir / "none.txt").c_str(), &names, &values));
    EXPECT_EQ(0u, block.GetSize());
}

}  // namespace
