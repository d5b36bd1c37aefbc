// The delta file format and the block list: golden bytes, the fold rules,
// records that look like run markers, and damaged files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/Patch.h"
#include "patch_test_support.h"
#include "support/TestEnv.h"

using testenv::ReadFile;
using testenv::WriteFile;

namespace {

// Carries the contents too, so that one comparison covers kind, place, length and bytes. A remove
// has no bytes in the list; spelling its length as 'x's lets it share the same comparison.
struct Block {
    uint32_t kind;
    uint32_t position;
    std::string data;   // for a remove: its length in 'x's
    bool operator==(const Block& o) const { return kind == o.kind && position == o.position && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const Block& b)
{
    return os << "{" << b.kind << "," << b.position << ",\"" << b.data << "\"}";
}

// Takes ints because values above 127, such as 0xD3, would be a narrowing error in a list of
// signed chars. The cast keeps the low 8 bits.
std::string Bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int v : list)
        s.push_back((char)v);
    return s;
}

// A remove passes a null data pointer and only its length counts. The ASSERT in here ends this
// helper, not the calling test, though the test is still marked as failed.
void AddTo(CPatchBlockList* list, const Block& b, int merge)
{
    const unsigned char* data = b.kind == PATCH_BLOCK_REMOVE ? nullptr : (const unsigned char*)b.data.data();
    ASSERT_EQ(1, list->Add(b.kind, b.position, data, (uint32_t)b.data.size(), merge));
}

// Walks with the list's own cursor, so a call moves it: code that relies on GetNext must not call
// this in between.
std::vector<Block> Blocks(CPatchBlockList* list)
{
    std::vector<Block> out;
    for (CPatchBlock* b = list->GetFirst(); b; b = list->GetNext()) {
        Block x{b->kind, b->position, ""};
        // Only the length of a remove is read; its data pointer is left alone.
        if (b->kind == PATCH_BLOCK_REMOVE)
            x.data.assign(b->length, 'x');
        else
            x.data.assign((const char*)b->data, b->length);
        out.push_back(x);
    }
    return out;
}

class PatchFormatTest : public testenv::SandboxTest {};

// The delta of one insert of 3 bytes at position 300.
TEST_F(PatchFormatTest, GoldenInsertFromListAndFromFiles)
{
    CPatchBlockList list;
    AddTo(&list, {PATCH_BLOCK_INSERT, 300, "xyz"}, 0);
    CPatchFileHeader header;
    // The four bytes of each CRC all differ, so a wrong byte order would show: 0x11223344 must
    // appear in the file as 44 33 22 11.
    header.oldCrc = 0x11223344;
    header.newCrc = 0xAABBCCDD;
    std::string path = ScratchPath("golden.dvpatch");
    ASSERT_EQ(1, WritePatchFile(header, &list, path.c_str()));
    // The first 14 bytes are the header: block count 1 in four bytes, version 1 in two, then the
    // old and the new CRC. After the 5 marker bytes comes the run header: 8 stands for an insert
    // (kind 0) with positions 2 bytes wide, then the length 3 in four bytes. The position 300 is
    // 0x012C, written low byte first, and the data follows it.
    std::string expected = Bytes({1, 0, 0, 0, 1, 0, 0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA,
                                  0xD3, 0x45, 0xB1, 0x14, 0x94, 8, 3, 0, 0, 0, 0x2C, 0x01}) +
                           "xyz";
    EXPECT_EQ(expected, ReadFile(path));

    // The same delta computed from two files, with their real CRCs.
    std::string oldData = testenv::RandomBytes(600, 11);
    std::string newData = oldData.substr(0, 300) + "xyz" + oldData.substr(300);
    WriteFile(ScratchPath("old"), oldData);
    WriteFile(ScratchPath("new"), newData);
    CPatchPreviousVersionNormalFile previous(ScratchPath("old").c_str());
    CPatch patch;
    ASSERT_EQ(PATCH_RESULT_WRITTEN, patch.Create(&previous, ScratchPath("new").c_str(), path.c_str()));
    uint32_t oc = patchtest::Crc(oldData), nc = patchtest::Crc(newData);
    // Spells both CRCs low byte first, by shifts, so the expected bytes do not depend on the byte
    // order of the machine.
    std::string crcs = Bytes({(int)(oc & 0xFF), (int)(oc >> 8 & 0xFF), (int)(oc >> 16 & 0xFF), (int)(oc >> 24),
                              (int)(nc & 0xFF), (int)(nc >> 8 & 0xFF), (int)(nc >> 16 & 0xFF), (int)(nc >> 24)});
    // Bytes 6 to 13 hold the two CRCs; the rest must equal the file written from the hand-made
    // list, which ties the search and the writer to the same format.
    EXPECT_EQ(expected.substr(0, 6) + crcs + expected.substr(14), ReadFile(path));
}

// Runs are ordered by length, then kind, then position; each run header
// carries kind * 80 + (width - 1) * 8; a remove writes no data.
TEST_F(PatchFormatTest, GoldenRunsAndReadBackOrder)
{
    // The edits are added out of order on purpose, so the order found in the file can only come
    // from the writer.
    CPatchBlockList list;
    AddTo(&list, {PATCH_BLOCK_REMOVE, 70000, "xxxxx"}, 0);
    AddTo(&list, {PATCH_BLOCK_INSERT, 300, "xyz"}, 0);
    AddTo(&list, {PATCH_BLOCK_REPLACE, 20, "cd"}, 0);
    AddTo(&list, {PATCH_BLOCK_REPLACE, 10, "ab"}, 0);
    AddTo(&list, {PATCH_BLOCK_REMOVE, 400, "xxxxx"}, 0);
    CPatchFileHeader header;
    std::string path = ScratchPath("runs.dvpatch");
    ASSERT_EQ(1, WritePatchFile(header, &list, path.c_str()));
    const std::string marker = Bytes({0xD3, 0x45, 0xB1, 0x14, 0x94});
    // Worked through: 160 is kind 2 with width 1, and the replaces at 10 and 20 share that one run
    // header. 8 is an insert of width 2. The removes have the same length, but 400 (0x0190) fits
    // in 2 bytes and 70000 (0x011170) needs 3, so they get separate runs, 80 + 8 = 88 and 80 + 16
    // = 96.
    std::string expected = Bytes({5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
                           marker + Bytes({160, 2, 0, 0, 0, 10}) + "ab" + Bytes({20}) + "cd" +
                           marker + Bytes({8, 3, 0, 0, 0, 0x2C, 0x01}) + "xyz" +
                           marker + Bytes({88, 5, 0, 0, 0, 0x90, 0x01}) +
                           marker + Bytes({96, 5, 0, 0, 0, 0x70, 0x11, 0x01});
    EXPECT_EQ(expected, ReadFile(path));

    CPatchAPIFile file;
    ASSERT_EQ(1, file.Open(path.c_str(), 1));
    CPatchFileHeader read;
    CPatchBlockList back;
    ASSERT_EQ(1, file.ReadBlocks(&read, &back));
    EXPECT_EQ(5u, read.blockCount);
    // In this delta the order of the file and the order by position are the same, so the list
    // comes back as 10, 20, 300, 400, 70000.
    std::vector<Block> want = {{PATCH_BLOCK_REPLACE, 10, "ab"}, {PATCH_BLOCK_REPLACE, 20, "cd"},
                               {PATCH_BLOCK_INSERT, 300, "xyz"}, {PATCH_BLOCK_REMOVE, 400, "xxxxx"},
                               {PATCH_BLOCK_REMOVE, 70000, "xxxxx"}};
    EXPECT_EQ(want, Blocks(&back));
}

// Positions whose bytes (with what follows) spell the run marker are written
// with one more position byte, so the reader never takes them for a new run.
TEST_F(PatchFormatTest, RecordsThatLookLikeTheMarkerReadBackAsWritten)
{
    // These bytes begin with the marker's last four, so a record whose position ends in 0xD3 right
    // before them spells the whole marker.
    const std::string tail = Bytes({0x45, 0xB1, 0x14, 0x94, 0x01, 0x02});
    // The inserts and the replace move the border between position and data through the marker.
    // Position 0x45D3 is written D3 45 and its data goes on with B1 14 94; 0x14B145D3 supplies
    // four marker bytes itself and leaves one to the data. That last one needs a fifth position
    // byte, which the reader accepts only as 0.
    std::vector<Block> blocks = {
        {PATCH_BLOCK_INSERT, 0xD3, tail},
        {PATCH_BLOCK_INSERT, 0x45D3, tail.substr(1)},
        {PATCH_BLOCK_REPLACE, 0xB145D3, tail.substr(2, 4)},
        {PATCH_BLOCK_INSERT, 0x14B145D3, tail.substr(3)},
        {PATCH_BLOCK_REMOVE, 0x45D3 + 10, "xx"},
        {PATCH_BLOCK_REMOVE, 0x14B145D3 + 5, "xxxx"},
        {PATCH_BLOCK_INSERT, 0xD4, tail},   // shares a run with the first
    };
    CPatchBlockList list;
    for (const Block& b : blocks)
        AddTo(&list, b, 0);
    std::string path = ScratchPath("marker.dvpatch");
    ASSERT_EQ(1, WritePatchFile(CPatchFileHeader(), &list, path.c_str()));
    std::string bytes = ReadFile(path);
    // The first record: its own run of width 2, position D3 00.
    EXPECT_NE(std::string::npos, bytes.find(Bytes({0xD3, 0x45, 0xB1, 0x14, 0x94, 8, 6, 0, 0, 0, 0xD3, 0}) + tail));

    CPatchAPIFile file;
    ASSERT_EQ(1, file.Open(path.c_str(), 1));
    CPatchFileHeader header;
    CPatchBlockList back;
    ASSERT_EQ(1, file.ReadBlocks(&header, &back));
    // The list still has the order in which it was filled, while reading gives the blocks by
    // position, so it must be sorted before the two are compared.
    list.SortByPosition();
    EXPECT_EQ(Blocks(&list), Blocks(&back));
}

// Several inserts at one position keep their order through the file, also
// when the writer's run order would put the longer one first.
TEST_F(PatchFormatTest, InsertsAtOnePositionKeepTheirOrder)
{
    std::string oldData = "0123456789ABCDEF";
    WriteFile(ScratchPath("old"), oldData);
    // Both inserts belong in front of old byte 5, and the remove takes "567", so the old text goes
    // on at "89ABCDEF".
    std::string expected = "01234" "long insert" "b" "89ABCDEF";
    // The remove stands between the two inserts to show that it does not disturb their order. By
    // length alone, "b" with 1 byte would be written ahead of "long insert" with 11.
    CPatchBlockList list;
    AddTo(&list, {PATCH_BLOCK_INSERT, 5, "long insert"}, 0);
    AddTo(&list, {PATCH_BLOCK_REMOVE, 5, "xxx"}, 0);
    AddTo(&list, {PATCH_BLOCK_INSERT, 5, "b"}, 0);
    CPatchFileHeader header;
    // Applying compares its result with this CRC, so it must be that of the expected text. oldCrc
    // stays 0 here, and both applies still succeed.
    header.newCrc = patchtest::Crc(expected);

    CPatchPreviousVersionNormalFile previous(ScratchPath("old").c_str());
    CPatch patch;
    ASSERT_EQ(PATCH_RESULT_APPLIED, patch.ApplyBlocks(&previous, ScratchPath("mem").c_str(), header, &list));
    EXPECT_EQ(expected, ReadFile(ScratchPath("mem")));

    // The same list once more, now through a file: the first apply proves the order in memory,
    // this one that writing and reading keep it.
    ASSERT_EQ(1, WritePatchFile(header, &list, ScratchPath("d").c_str()));
    EXPECT_EQ(PATCH_RESULT_APPLIED, patchtest::ApplyFile(ScratchPath("old"), ScratchPath("d"), ScratchPath("out")));
    EXPECT_EQ(expected, ReadFile(ScratchPath("out")));
}

// Every row is added to two lists, one with folding and one without, so it shows both what the
// merge flag joins and that nothing is joined unless asked for.
TEST(PatchBlockListTest, FoldRules)
{
    struct Case {
        const char* name;
        std::vector<Block> added;
        std::vector<Block> expected;
    };
    const uint32_t I = PATCH_BLOCK_INSERT, R = PATCH_BLOCK_REMOVE, P = PATCH_BLOCK_REPLACE;
    // In numbers: removes of 10 to 15 and 12 to 18 give one of 8 bytes at 10. A replace of 4 bytes
    // at 13 over one of 5 at 10 keeps "abc" and takes all of the later data, 7 bytes. A remove
    // given at 10 right after a 3-byte replace at 10 is moved to 13, since it is meant for the
    // bytes behind the replaced ones.
    std::vector<Case> cases = {
        {"inserts at one position follow each other", {{I, 10, "ab"}, {I, 10, "cd"}}, {{I, 10, "abcd"}}},
        {"adjacent removes join", {{R, 10, "xxxxx"}, {R, 15, "xxxxx"}}, {{R, 10, "xxxxxxxxxx"}}},
        {"overlapping removes cover the union once", {{R, 10, "xxxxx"}, {R, 12, "xxxxxx"}}, {{R, 10, "xxxxxxxx"}}},
        {"a remove reaching back over the last one", {{R, 10, "xxxxx"}, {R, 8, "xxxxxxxxxx"}}, {{R, 8, "xxxxxxxxxx"}}},
        {"adjacent replaces join", {{P, 10, "abc"}, {P, 13, "de"}}, {{P, 10, "abcde"}}},
        {"overlapping replaces: the later data wins", {{P, 10, "abcde"}, {P, 13, "XYZW"}}, {{P, 10, "abcXYZW"}}},
        {"a replace covering the last one", {{P, 10, "abc"}, {P, 8, "12345678"}}, {{P, 8, "12345678"}}},
        {"replaces at one position follow each other", {{P, 10, "abc"}, {P, 10, "de"}}, {{P, 10, "abcde"}}},
        {"a remove at a replace's position follows it", {{P, 10, "abc"}, {R, 10, "xxxx"}},
         {{P, 10, "abc"}, {R, 13, "xxxx"}}},
        {"apart: no fold", {{P, 10, "ab"}, {P, 20, "cd"}}, {{P, 10, "ab"}, {P, 20, "cd"}}},
        {"overlap that ends inside the last block: no fold", {{R, 10, "xxxxx"}, {R, 11, "xx"}},
         {{R, 10, "xxxxx"}, {R, 11, "xx"}}},
        {"insert then remove: no fold", {{I, 10, "a"}, {R, 10, "xxx"}}, {{I, 10, "a"}, {R, 10, "xxx"}}},
        {"inserts at neighbouring positions: no fold", {{I, 10, "a"}, {I, 11, "b"}}, {{I, 10, "a"}, {I, 11, "b"}}},
        {"empty edit adds nothing", {{I, 10, "a"}, {I, 10, ""}, {R, 30, ""}}, {{I, 10, "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPatchBlockList merged, plain;
        for (const Block& b : c.added) {
            AddTo(&merged, b, 1);
            AddTo(&plain, b, 0);
        }
        EXPECT_EQ(c.expected, Blocks(&merged));
        std::vector<Block> unmerged;
        // Even without folding an empty edit is dropped, so the expected list leaves it out too.
        for (const Block& b : c.added)
            if (!b.data.empty())
                unmerged.push_back(b);
        EXPECT_EQ(unmerged, Blocks(&plain));
        // The size must follow the folded data and not the sum of what was added: the overlapping
        // replaces bring 5 + 4 bytes but leave 7. Removes carry no data and do not count.
        uint64_t data = 0;
        for (CPatchBlock* b = merged.GetFirst(); b; b = merged.GetNext())
            if (b->kind != PATCH_BLOCK_REMOVE)
                data += b->length;
        EXPECT_EQ(data, merged.GetDataSize());
    }
}

// A block that grows by many folds keeps one contiguous copy of its data,
// across the arena's block boundaries, and later blocks do not disturb it.
TEST(PatchBlockListTest, FoldedDataStaysContiguous)
{
    CPatchBlockList list;
    std::string expected;
    std::mt19937 rng(5);
    for (int i = 0; i < 700; ++i) {
        // Pieces of 1 to 3000 bytes, about 1 MB in all, make the first block grow through many
        // uneven steps. Each piece has its own seed, so swapped or lost pieces show up in the
        // comparison.
        std::string piece = testenv::RandomBytes(1 + rng() % 3000, i);
        expected += piece;
        ASSERT_EQ(1, list.Add(PATCH_BLOCK_INSERT, 77, (const unsigned char*)piece.data(), (uint32_t)piece.size(), 1));
        // The replace comes after the insert of step 350, so the first block holds pieces 0 to 350
        // and the third holds 351 to 699, although both are inserts at position 77.
        if (i == 350) {
            ASSERT_EQ(1, list.Add(PATCH_BLOCK_REPLACE, 50, (const unsigned char*)"zz", 2, 0));
        }
    }
    // Folding goes into the last block only: the inserts behind the replace
    // start a block of their own.
    std::vector<Block> blocks = Blocks(&list);
    ASSERT_EQ(3u, blocks.size());
    EXPECT_EQ(std::string("zz"), blocks[1].data);
    EXPECT_EQ(expected, blocks[0].data + blocks[2].data);

    CPatchBlockList single;
    std::string all;
    for (int i = 0; i < 400; ++i) {
        std::string piece = testenv::RandomBytes(2000, 1000 + i);
        all += piece;
        // Each replace starts where the one before ended (0, 2000, 4000 and so on), so all 400
        // fold by adjacency into a single block of 800000 bytes.
        ASSERT_EQ(1, single.Add(PATCH_BLOCK_REPLACE, (uint32_t)(all.size() - piece.size()),
                                (const unsigned char*)piece.data(), 2000, 1));
    }
    ASSERT_EQ(1u, single.GetCount());
    CPatchBlock* b = single.GetFirst();
    EXPECT_EQ(all, std::string((const char*)b->data, b->length));
}

TEST(PatchBlockListTest, SortIsStableAndFindOverlappingBisects)
{
    CPatchBlockList list;
    const uint32_t I = PATCH_BLOCK_INSERT, R = PATCH_BLOCK_REMOVE, P = PATCH_BLOCK_REPLACE;
    // The inserts "2" and "1" at position 10 must stay in this order, which a sort that is not
    // stable could swap. The remove at 10 was added between them but has to come after both,
    // because inserts go before a remove at the same position.
    for (const Block& b : std::vector<Block>{{P, 50, "qq"}, {I, 10, "2"}, {R, 10, "xxxxx"}, {I, 10, "1"},
                                             {I, 0, "0"}, {R, 100, "xxxxxxxxxx"}, {I, 300, "i"}})
        AddTo(&list, b, 0);
    list.SortByPosition();
    std::vector<Block> want = {{I, 0, "0"}, {I, 10, "2"}, {I, 10, "1"}, {R, 10, "xxxxx"},
                               {P, 50, "qq"}, {R, 100, "xxxxxxxxxx"}, {I, 300, "i"}};
    EXPECT_EQ(want, Blocks(&list));
    EXPECT_EQ(1, list.IsWellFormed());

    // Both ends of the range count, and so does the end of a block. The remove at 10 with 5 bytes
    // is found by 15 to 15 but not from 16 on; the one at 100 with 10 bytes is found from 110 but
    // not from 111. An insert takes up no old bytes, so the one at 300 is found by 111 to 300 and
    // missed by 301 to 400.
    struct Case {
        uint64_t start, end;
        int position;   // -1: none
    } cases[] = {
        {0, 0, 0}, {1, 9, -1}, {15, 15, 10}, {16, 50, 50}, {52, 60, 50}, {105, 200, 100},
        {110, 299, 100}, {111, 200, -1}, {111, 300, 300}, {301, 400, -1},
    };
    for (const Case& c : cases) {
        CPatchBlock* b = list.FindOverlapping(c.start, c.end);
        SCOPED_TRACE(c.start);
        if (c.position < 0) {
            EXPECT_EQ(nullptr, b);
        } else {
            ASSERT_NE(nullptr, b);
            EXPECT_EQ((uint32_t)c.position, b->position);
        }
    }
    // The cursor continues behind the block found.
    ASSERT_NE(nullptr, list.FindOverlapping(12, 60));
    // This holds only if the search returned the remove, the last block at position 10; after one
    // of the inserts there, the next block would still be at 10.
    EXPECT_EQ(50u, list.GetNext()->position);

    // The insert at 12 falls inside the bytes 10 to 15 that the remove takes out, so it has no
    // place in the old version to go to, even though the positions ascend.
    CPatchBlockList bad;
    AddTo(&bad, {R, 10, "xxxxx"}, 0);
    AddTo(&bad, {I, 12, "a"}, 0);
    EXPECT_EQ(0, bad.IsWellFormed());
}

// Every field read from a file is checked; a damaged delta is refused
// before it sizes anything, and never applied.
TEST_F(PatchFormatTest, DamagedFilesAreRefused)
{
    const std::string marker = Bytes({0xD3, 0x45, 0xB1, 0x14, 0x94});
    // A valid start for most rows: one block, version 1, both CRCs 0. Each row then breaks one
    // thing behind it.
    const std::string header = Bytes({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The numbers behind some rows: 0x00989681 is 10000001, one above the limit. 240 is 3 * 80, a
    // kind that does not exist, and 40 is 5 * 8, which means width 6. E8 03 announces 1000 bytes
    // where 10 follow. A length of 4294967295 at position 5 would end beyond 32 bits. In the last
    // row the remove reaches position 10, and the insert at 5 lies behind that.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"short header", header.substr(0, 10)},
        {"block count above the limit", Bytes({0x81, 0x96, 0x98, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"kind 3", header + marker + Bytes({240, 1, 0, 0, 0, 5}) + "a"},
        {"width bits not a multiple of 8", header + marker + Bytes({4, 1, 0, 0, 0, 5}) + "a"},
        {"width 6", header + marker + Bytes({40, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0}) + "a"},
        {"a fifth position byte that is not 0", header + marker + Bytes({32, 1, 0, 0, 0, 5, 0, 0, 0, 1}) + "a"},
        {"data longer than the file", header + marker + Bytes({0, 0xE8, 3, 0, 0, 5}) + "0123456789"},
        {"length near 4 GiB", header + marker + Bytes({160, 0xFF, 0xFF, 0xFF, 0xFF, 5}) + "abc"},
        {"truncated data", header + marker + Bytes({0, 4, 0, 0, 0, 5}) + "abc"},
        {"truncated position", header + marker + Bytes({8, 1, 0, 0, 0, 5})},
        {"truncated run header", header + marker + Bytes({0, 1})},
        {"a few stray bytes", header + Bytes({1, 2, 3})},
        {"a block behind the position reached",
         header + marker + Bytes({80, 10, 0, 0, 0, 0}) + marker + Bytes({0, 1, 0, 0, 0, 5}) + "a"},
    };
    // A readable old version is needed here: a missing one also gives PATCH_RESULT_DAMAGED, and
    // the rows would then pass without looking at the delta.
    WriteFile(ScratchPath("old"), std::string(100, 'o'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = ScratchPath("bad.dvpatch");
        WriteFile(path, c.bytes);
        EXPECT_EQ(PATCH_RESULT_DAMAGED, patchtest::ApplyFile(ScratchPath("old"), path, ScratchPath("out")));
        EXPECT_FALSE(testenv::Exists(ScratchPath("out")));
    }
    // The limit itself is accepted, and the count is not otherwise checked.
    WriteFile(ScratchPath("ok.dvpatch"), Bytes({0x80, 0x96, 0x98, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    CPatchAPIFile file;
    ASSERT_EQ(1, file.Open(ScratchPath("ok.dvpatch").c_str(), 1));
    CPatchFileHeader h;
    CPatchBlockList list;
    EXPECT_EQ(1, file.ReadBlocks(&h, &list));
    EXPECT_EQ(10000000u, h.blockCount);
    EXPECT_EQ(0u, list.GetCount());
}

// Case does not matter, and only the last extension of the file name itself counts: "x.txt.gz" is
// no text file, a dot in a folder name is ignored, and a bare dot at the end gives type 0.
TEST(PatchTypesTest, FileTypeByExtension)
{
    struct Case {
        const char* name;
        int type;
    } cases[] = {
        {"a.txt", 1}, {"A.TXT", 1}, {"x.htm", 1}, {"x.cpp", 1}, {"x.h", 1}, {"x.HTML", 1}, {"x.pl", 1},
        {"x.psd", 2}, {"x.doc", 3}, {"x.Xls", 4}, {"x.dbf", 5}, {"x.ora", 5}, {"x.dbx", 5},
        {"noext", 0}, {"x.bin", 0}, {"x.txt.gz", 0}, {"/dir.txt/file", 0}, {"/dir/file.h", 1}, {"x.", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.type, GetPatchFileType(c.name)) << c.name;
}

// The result is the position just behind the last byte that differs, counted from 1, which leaves
// 0 free to mean that the buffers are equal.
TEST(PatchTypesTest, FindLastDifference)
{
    std::string a = testenv::RandomBytes(100, 3);
    // The lengths include 0, where only the check of equal buffers runs, and 5 and 9, which leave
    // one byte over after steps of 4 or 8 bytes.
    for (uint32_t n : {0u, 1u, 4u, 5u, 9u, 64u, 100u}) {
        for (uint32_t at = 0; at < n; ++at) {
            std::string b = a;
            b[at] ^= 0x40;
            // For these values at / 2 is below at, so the added change lies earlier. With at = 9,
            // bytes 4 and 9 differ and the result must be 10, not 5.
            if (at > 2)
                b[at / 2] ^= 1;   // an earlier difference does not matter
            EXPECT_EQ(at + 1, FindLastDifference((const unsigned char*)a.data(), (const unsigned char*)b.data(), n))
                << n << " " << at;
        }
        EXPECT_EQ(0u, FindLastDifference((const unsigned char*)a.data(), (const unsigned char*)a.data(), n));
    }
}

}  // namespace
