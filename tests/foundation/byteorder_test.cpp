/*
 * Pins the byte layout of the fixed-width and variable-width integer helpers in both byte orders.
 * Writers are compared with literal arrays and readers start from those same arrays, so a matching
 * mistake in a writer and its reader can't cancel out.
 */
#include "foundation/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Golden bytes: the stored formats depend on exactly these.
TEST(ByteOrder, FixedWidthFieldsHaveTheirBytes)
{
    const unsigned char le[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    const unsigned char be[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    unsigned char b[8];

    PutLittleEndian64(b, 0x0102030405060708ull);
    EXPECT_EQ(0, memcmp(b, le, 8));
    PutBigEndian64(b, 0x0102030405060708ull);
    EXPECT_EQ(0, memcmp(b, be, 8));
    PutLittleEndian32(b, 0x05060708u);
    EXPECT_EQ(0, memcmp(b, le, 4));
    PutBigEndian32(b, 0x01020304u);
    EXPECT_EQ(0, memcmp(b, be, 4));
    PutLittleEndian16(b, 0x0708);
    EXPECT_EQ(0, memcmp(b, le, 2));
    PutBigEndian16(b, 0x0102);
    EXPECT_EQ(0, memcmp(b, be, 2));

    EXPECT_EQ(0x0102030405060708ull, GetLittleEndian64(le));
    EXPECT_EQ(0x0102030405060708ull, GetBigEndian64(be));
    EXPECT_EQ(0x05060708u, GetLittleEndian32(le));
    EXPECT_EQ(0x01020304u, GetBigEndian32(be));
    EXPECT_EQ(0x0708u, GetLittleEndian16(le));
    EXPECT_EQ(0x0102u, GetBigEndian16(be));

    // High bits never sign-extend; odd widths keep the low bytes only.
    const unsigned char ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // With sign extension the 64-bit result would have its upper half set too.
    EXPECT_EQ(0xFFFFFFFFull, GetLittleEndian(ff, 4));
    EXPECT_EQ(0xFFFFFFu, GetBigEndian32(ff) >> 8);
    // The 0xEE filler shows where writing stops: three bytes take DD, CC, BB, the top AA is
    // dropped, and b[3] keeps its filler.
    memset(b, 0xEE, sizeof b);
    PutLittleEndian(b, 0xAABBCCDDull, 3);
    EXPECT_EQ(0xBBCCDDu, GetLittleEndian(b, 3));
    EXPECT_EQ(0xEE, b[3]);
    EXPECT_EQ(0u, GetLittleEndian(b, 0));
}

}  // namespace
