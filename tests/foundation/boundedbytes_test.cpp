#include "foundation/BoundedBytes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const unsigned char kField[9] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xAA};

// A field of width n read from a buffer of `available` bytes: it is read
// exactly when it fits, never past the limit, and the pointer moves by n.
TEST(BoundedBytes, ReadersStopAtTheLimit)
{
    struct Case {
        int width;
        size_t available;
        bool fits;
        uint64_t littleEndian;
        uint64_t bigEndian;
    };
    const Case cases[] = {
        {0, 0, true, 0, 0},
        {1, 0, false, 0, 0},
        {1, 1, true, 0x08, 0x08},
        {2, 1, false, 0, 0},
        {2, 2, true, 0x0708, 0x0807},
        {4, 3, false, 0, 0},
        {4, 4, true, 0x05060708, 0x08070605},
        {4, 9, true, 0x05060708, 0x08070605},
        {8, 7, false, 0, 0},
        {8, 8, true, 0x0102030405060708ull, 0x0807060504030201ull},
        {9, 9, false, 0, 0},    // wider than any integer
        {-1, 9, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << ", available " << c.available);
        const unsigned char* limit = kField + c.available;
        uint64_t v = 99;
        const unsigned char* next = GetLittleEndianPtr(kField, limit, c.width, &v);
        EXPECT_EQ(c.fits ? kField + c.width : nullptr, next);
        EXPECT_EQ(c.littleEndian, v);
        v = 99;
        next = GetBigEndianPtr(kField, limit, c.width, &v);
        EXPECT_EQ(c.fits ? kField + c.width : nullptr, next);
        EXPECT_EQ(c.bigEndian, v);
        if (c.width >= 0) {
            // Raw bytes have no width limit of their own, only the buffer's.
            const bool bytesFit = (size_t)c.width <= c.available;
            unsigned char copy[9] = {};
            EXPECT_EQ(bytesFit ? kField + c.width : nullptr, GetBytesPtr(kField, limit, copy, (size_t)c.width));
            EXPECT_EQ(bytesFit ? kField + c.width : nullptr, SkipBytesPtr(kField, limit, (size_t)c.width));
            if (bytesFit) {
                EXPECT_EQ(0, std::memcmp(copy, kField, (size_t)c.width));
            }
        }
    }
}

// Hostile positions: no start, no limit, a start already past the limit.
TEST(BoundedBytes, ReadersRefusePositionsOutsideTheBuffer)
{
    const char* text = "abcdefgh";
    uint32_t v = 7;
    EXPECT_EQ(nullptr, GetLittleEndianPtr<char>(nullptr, text + 8, &v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(nullptr, GetLittleEndianPtr<char>(text, nullptr, &v));
    EXPECT_EQ(nullptr, GetLittleEndianPtr(text + 5, text + 4, &v));
    EXPECT_EQ(nullptr, SkipBytesPtr(text + 5, text + 4, 0));
    EXPECT_EQ(text + 4, SkipBytesPtr(text + 4, text + 4, 0));
}

// The width comes from the type, and a signed type takes its sign from the
// top bit (a narrow time field before 1970).
TEST(BoundedBytes, TypedReadersTakeTheirWidthAndSign)
{
    const unsigned char bytes[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0x12, 0x01};
    const unsigned char* limit = bytes + sizeof bytes;
    int32_t time = 0;
    uint16_t length = 0;
    uint16_t missing = 5;
    const unsigned char* p = GetLittleEndianPtr(bytes, limit, &time);
    p = GetLittleEndianPtr(p, limit, &length);
    EXPECT_EQ(-1, time);
    EXPECT_EQ(0x1234, length);
    EXPECT_EQ(limit - 1, p);
    // One byte left: a 2-byte field does not fit, and the chain stays null.
    p = GetLittleEndianPtr(p, limit, &missing);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0, missing);
    EXPECT_EQ(nullptr, GetLittleEndianPtr(p, limit, &length));
    uint16_t big = 0;
    EXPECT_EQ(bytes + 6, GetBigEndianPtr(bytes + 4, limit, &big));
    EXPECT_EQ(0x3412, big);
}

// Writers write exactly the field when it fits and nothing when it does
// not; a canary byte behind the limit is never touched.
TEST(BoundedBytes, WritersStopAtTheLimit)
{
    struct Case {
        int width;
        size_t room;
        bool fits;
    };
    const Case cases[] = {{0, 0, true}, {2, 1, false}, {2, 2, true}, {4, 3, false},
                          {4, 4, true}, {8, 7, false}, {8, 8, true}, {9, 9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << ", room " << c.room);
        for (int bigEndian = 0; bigEndian < 2; bigEndian++) {
            unsigned char buffer[10];
            std::memset(buffer, 0xEE, sizeof buffer);
            unsigned char* limit = buffer + c.room;
            unsigned char* next = bigEndian ? PutBigEndianPtr(buffer, limit, c.width, 0x0102030405060708ull)
                                            : PutLittleEndianPtr(buffer, limit, c.width, 0x0102030405060708ull);
            EXPECT_EQ(c.fits ? buffer + c.width : nullptr, next);
            size_t written = c.fits ? (size_t)c.width : 0;
            for (size_t i = written; i < sizeof buffer; i++)
                EXPECT_EQ(0xEE, buffer[i]) << "byte " << i;
            if (c.fits && c.width > 0) {
                uint64_t back = 0;
                if (bigEndian)
                    GetBigEndianPtr<unsigned char>(buffer, limit, c.width, &back);
                else
                    GetLittleEndianPtr<unsigned char>(buffer, limit, c.width, &back);
                uint64_t mask = c.width == 8 ? ~0ull : ((1ull << (8 * c.width)) - 1);
                EXPECT_EQ(0x0102030405060708ull & mask, back);
            }
        }
        unsigned char buffer[10];
        std::memset(buffer, 0xEE, sizeof buffer);
        const bool bytesFit = c.width >= 0 && (size_t)c.width <= c.room;
        unsigned char* next = PutBytesPtr(buffer, buffer + c.room, kField, (size_t)c.width);
        EXPECT_EQ(bytesFit ? buffer + c.width : nullptr, next);
        EXPECT_EQ(0xEE, buffer[bytesFit ? c.width : 0]);
    }
}

// A record written field by field reads back field by field; a chain of
// writes that runs out of room ends null without writing past the limit.
TEST(BoundedBytes, ChainedRecordRoundTrips)
{
    char record[12];
    char* limit = record + sizeof record;
    char* w = PutLittleEndianPtr(record, limit, 4, 0x04034b50);
    w = PutLittleEndianPtr(w, limit, 2, 20);
    w = PutBytesPtr(w, limit, "name!", 5);
    ASSERT_EQ(record + 11, w);
    EXPECT_EQ(nullptr, PutLittleEndianPtr(w, limit, 2, 7));
    EXPECT_EQ(nullptr, PutLittleEndianPtr<char>(nullptr, limit, 2, 7));

    uint32_t signature = 0;
    uint16_t version = 0;
    char name[6] = {};
    const char* r = GetLittleEndianPtr<char>(record, limit, &signature);
    r = GetLittleEndianPtr(r, (const char*)limit, &version);
    r = GetBytesPtr(r, (const char*)limit, name, 5);
    ASSERT_EQ(record + 11, r);
    EXPECT_EQ(0x04034b50u, signature);
    EXPECT_EQ(20, version);
    EXPECT_STREQ("name!", name);
    EXPECT_EQ(0, std::memcmp(record, "\x50\x4b\x03\x04\x14\x00", 6));
}

}  // namespace
