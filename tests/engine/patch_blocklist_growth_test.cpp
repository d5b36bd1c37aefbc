// A block of a delta's block list that keeps growing (a long insertion or
// replace added piece by piece, as the delta search adds them) is moved a few
// times in all: its copies take memory in proportion to its size, not to the
// square of it, and it keeps every byte in order.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/Patch.h"
#include "foundation/PeakMemory.h"
#include "support/TestEnv.h"

namespace {

TEST(PatchBlockListGrowthTest, LongMergedBlocksKeepTheirBytesInLinearMemory)
{
    // 48 MB in pieces of 64 KB; the insertion and the replace each become
    // one block. Moving the block every 256 KB of growth copied about 4.5 GB.
    const uint32_t piece = 64 << 10;
    const int pieces = 768;
    std::string data = testenv::RandomBytes(piece, 5);
    for (uint32_t kind : {(uint32_t)PATCH_BLOCK_INSERT, (uint32_t)PATCH_BLOCK_REPLACE}) {
        long before = PeakMemoryKb();
        CPatchBlockList list;
        ASSERT_EQ(1, list.Add(PATCH_BLOCK_INSERT, 10, (const unsigned char*)"head", 4, 1));
        for (int i = 0; i < pieces; i++) {
            data[0] = (char)i;
            uint32_t position = kind == PATCH_BLOCK_INSERT ? 1000 : 1000 + (uint32_t)i * piece;
            ASSERT_EQ(1, list.Add(kind, position, (const unsigned char*)data.data(), piece, 1)) << i;
        }
        ASSERT_EQ(2u, list.GetCount());
        CPatchBlock* block = list.GetAt(1);
        ASSERT_EQ((uint64_t)piece * pieces, block->length);
        for (int i = 0; i < pieces; i++) {
            data[0] = (char)i;
            ASSERT_EQ(0, memcmp(block->data + (size_t)i * piece, data.data(), piece)) << i;
        }
        EXPECT_EQ(0, memcmp(list.GetAt(0)->data, "head", 4));
        long grownMb = (PeakMemoryKb() - before) / 1024;
        EXPECT_LT(grownMb, 400) << "kind " << kind;
    }
}

}  // namespace
