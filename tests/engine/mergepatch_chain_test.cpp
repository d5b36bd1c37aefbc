// Merging deltas: the composition of two block lists against a direct
// application, chains of real deltas of 2 to 20 versions, chain ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/MergePatch.h"
#include "engine/Patch.h"
#include "patch_test_support.h"
#include "support/TestEnv.h"

using testenv::Exists;
using testenv::ReadFile;
using testenv::WriteFile;

namespace {

// RandomDelta draws a kind as rng() % 3 and compares it with these, so it needs the three kinds to
// have the values 0, 1 and 2.
const uint32_t I = PATCH_BLOCK_INSERT, R = PATCH_BLOCK_REMOVE, P = PATCH_BLOCK_REPLACE;

// A value copy of a list block, so that expected lists can be written as literals, compared with
// == and printed on failure.
struct Block {
    uint32_t kind;
    uint32_t position;
    // A remove has a length but no bytes of its own, so "xxxx" stands for four removed bytes and
    // the letters themselves are never passed to the list.
    std::string data;   // a remove: its length in 'x's
    bool operator==(const Block& o) const { return kind == o.kind && position == o.position && data == o.data; }
};

// gtest finds this by argument lookup, both for failed EXPECT_EQ output and for PrintToString in
// the random test.
std::ostream& operator<<(std::ostream& os, const Block& b)
{
    return os << "{" << b.kind << "," << b.position << ",\"" << b.data << "\"}";
}

// Returns void because ASSERT_EQ needs that. A failed Add leaves only this function, and the
// calling test goes on with a partly filled list.
void Fill(CPatchBlockList* list, const std::vector<Block>& blocks)
{
    for (const Block& b : blocks)
        ASSERT_EQ(1, list->Add(b.kind, b.position, b.kind == R ? nullptr : (const unsigned char*)b.data.data(),
                               (uint32_t)b.data.size(), 0));
}

std::vector<Block> Blocks(CPatchBlockList* list)
{
    std::vector<Block> out;
    // GetNext takes no argument, so the list itself holds the place in the walk. Don't start a
    // second walk over the same list inside this loop.
    for (CPatchBlock* b = list->GetFirst(); b; b = list->GetNext())
        out.push_back({b->kind, b->position,
                       b->kind == R ? std::string(b->length, 'x') : std::string((const char*)b->data, b->length)});
    return out;
}

// What a delta means: the blocks in position order against the old bytes.
std::string Oracle(const std::string& old, CPatchBlockList* list)
{
    // This reorders the caller's list. A test that checks the order a merge produced has to read
    // the blocks before calling Oracle.
    list->SortByPosition();
    std::string out;
    size_t at = 0;
    // Positions count old bytes, and `at` is the first old byte not yet used. For {I, 10, "XYcde"}
    // on 200 bytes, bytes 0 to 9 are copied, five are appended, `at` stays 10 and the tail from 10
    // follows, giving 205 bytes.
    for (CPatchBlock* b = list->GetFirst(); b; b = list->GetNext()) {
        if (b->position < at)
            ADD_FAILURE() << "block behind the position reached";
        if (b->position > at)
            out += old.substr(at, b->position - at);
        // ADD_FAILURE doesn't stop the walk, so after an overlapping block this keeps `at` from
        // moving back and copying old bytes twice.
        at = std::max<size_t>(at, b->position);
        // An insert uses up no old bytes. An insert and a remove at one position therefore work
        // only in that order: the remove moves `at` past the insert's position.
        if (b->kind != I)
            at += b->length;
        if (b->kind != R)
            out.append((const char*)b->data, b->length);
    }
    // substr throws when its start lies past the end, which a block reaching beyond the old text
    // would cause.
    if (at < old.size())
        out += old.substr(at);
    return out;
}

// A random delta that applies in one pass to a text of size bytes.
void RandomDelta(CPatchBlockList* list, size_t size, std::mt19937& rng)
{
    size_t at = 0;
    int count = (int)(rng() % 8);
    for (int k = 0; k < count; ++k) {
        // At least a third of the steps are zero, so blocks often touch or share a position, where
        // composing is hardest.
        at += rng() % 3 == 0 ? 0 : rng() % 30;
        // A position equal to size is still allowed, which lets an insert append to the text or
        // fill an empty one.
        if (at > size)
            break;
        uint32_t kind = rng() % 3;
        size_t length = 1 + rng() % 12;
        // Removes and replaces must stay within the text. At its very end the length becomes 0 and
        // the block is skipped below.
        if (kind != I)
            length = std::min(length, size - at);
        if (length == 0)
            continue;
        std::string data = testenv::RandomBytes(length, rng());
        ASSERT_EQ(1, list->Add(kind, (uint32_t)at, kind == R ? nullptr : (const unsigned char*)data.data(),
                               (uint32_t)length, 0));
        // After an insert `at` stays put, so the next block may start at the same position.
        if (kind != I)
            at += length;
    }
}

// Positions in `second` count bytes of the first delta's output, those in `merged` count old
// bytes. In the shift case, inserting 5 bytes at 0 turns position 20 into 15. Position 55 is old
// byte 60, just behind the removed 50 to 59, so the two removes join into one of 12 bytes.
TEST(MergeTwoTest, ExamplesCompose)
{
    struct Case {
        const char* name;
        // Where new and old lengths match, the expected block is a replace; where they differ, it
        // is an insert followed by a remove. "abZZcd" for four old bytes thus becomes an insert of
        // 6 and a remove of 4 at position 4.
        std::vector<Block> first, second, merged;
    } cases[] = {
        {"an insert partly replaced again", {{I, 10, "abcde"}}, {{P, 10, "XY"}}, {{I, 10, "XYcde"}}},
        {"a replace partly removed again", {{P, 10, "abcd"}}, {{R, 10, "xx"}}, {{I, 10, "cd"}, {R, 10, "xxxx"}}},
        {"two appends", {{I, 100, "abc"}}, {{I, 103, "de"}}, {{I, 100, "abcde"}}},
        {"edits of unchanged bytes move back by the first delta's shift",
         {{I, 0, "12345"}, {R, 50, "xxxxxxxxxx"}},
         {{P, 20, "q"}, {R, 55, "xx"}},
         {{I, 0, "12345"}, {P, 15, "q"}, {R, 50, "xxxxxxxxxxxx"}}},
        {"a remove across an insert and old bytes", {{I, 10, "abc"}}, {{R, 8, "xxxxxxx"}},
         {{R, 8, "xxxx"}}},
        {"a replace of a replace", {{P, 4, "abcdef"}}, {{P, 6, "XY"}}, {{P, 4, "abXYef"}}},
        {"an insert inside a replace", {{P, 4, "abcd"}}, {{I, 6, "ZZ"}}, {{I, 4, "abZZcd"}, {R, 4, "xxxx"}}},
        {"nothing left of an insert", {{I, 10, "abc"}}, {{R, 10, "xxx"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPatchBlockList a, b, out;
        Fill(&a, c.first);
        Fill(&b, c.second);
        CMergePatchFilesAPI api;
        ASSERT_EQ(1, api.MergeTwo(&a, &b, &out));
        // Compared before Oracle sorts `out`, so the order MergeTwo left is checked too.
        EXPECT_EQ(c.merged, Blocks(&out));
        // 200 bytes reach past every position used in the table, so each case also has an
        // unchanged tail to carry over.
        std::string old = testenv::RandomBytes(200, 1);
        EXPECT_EQ(Oracle(Oracle(old, &a), &b), Oracle(old, &out));
    }
}

// Composition against applying both deltas in turn, over random deltas with
// edits at every kind of boundary; also through a file and CPatch::ApplyBlocks.
class MergeChainTest : public testenv::SandboxTest {};

TEST_F(MergeChainTest, RandomPairsComposeLikeTwoApplications)
{
    for (int c = 0; c < 2000; ++c) {
        SCOPED_TRACE(c);
        // The case number is the seed, so the number in a failure's trace is enough to repeat that
        // case.
        std::mt19937 rng(c);
        std::string old = testenv::RandomBytes(rng() % 120, c);
        CPatchBlockList a, b, out;
        RandomDelta(&a, old.size(), rng);
        // Needed before the second delta is drawn, because that delta's positions are bounded by
        // the size of this text and not of `old`.
        std::string middle = Oracle(old, &a);
        RandomDelta(&b, middle.size(), rng);
        std::string expected = Oracle(middle, &b);
        CMergePatchFilesAPI api;
        ASSERT_EQ(1, api.MergeTwo(&a, &b, &out));
        // Built before Oracle sorts `out`, so a failure shows the blocks in the order MergeTwo
        // gave them.
        std::string shown = ::testing::PrintToString(Blocks(&a)) + " then " + ::testing::PrintToString(Blocks(&b)) +
                            " gave " + ::testing::PrintToString(Blocks(&out));
        ASSERT_EQ(1, out.IsWellFormed()) << shown;
        ASSERT_EQ(expected, Oracle(old, &out)) << shown;
        // Only 40 of the 2000 cases take the slower way through files.
        if (c % 50 == 0) {
            WriteFile(ScratchPath("old"), old);
            CPatchFileHeader header;
            header.newCrc = patchtest::Crc(expected);
            ASSERT_EQ(1, WritePatchFile(header, &out, ScratchPath("m").c_str()));
            ASSERT_EQ(PATCH_RESULT_APPLIED, patchtest::ApplyFile(ScratchPath("old"), ScratchPath("m"), ScratchPath("o")));
            ASSERT_EQ(expected, ReadFile(ScratchPath("o")));
        }
    }
}

// Chains of 2 to 20 real deltas: the merged delta equals the deltas applied
// one by one, carries the first old and the last new CRC, and the chain is
// found again from shuffled files.
TEST_F(MergeChainTest, ChainsOfRealDeltas)
{
    for (int c = 0; c < 24; ++c) {
        std::mt19937 rng(500 + c);
        // The number of deltas, so `v` ends with one text more. Cases 0 to 18 give 2 to 20, and
        // cases 19 to 23 give 2 to 6 again.
        int versions = 2 + c % 19;
        SCOPED_TRACE("chain " + std::to_string(c) + " of " + std::to_string(versions));
        size_t size = 1000 + rng() % 150000;
        std::vector<std::string> v;
        v.push_back(c % 2 ? patchtest::TextSample(size, rng) : patchtest::BinarySample(size, rng));
        KStringArray deltas;
        for (int k = 1; k <= versions; ++k) {
            std::string next;
            // An edit can leave the text as it was. Repeating it makes each delta a real change,
            // with a version to lead from and a different one to lead to.
            do
                next = patchtest::Edit(v.back(), rng, 1 + (int)(rng() % 6));
            while (next == v.back());
            v.push_back(next);
            std::string from = ScratchPath("v" + std::to_string(k - 1));
            std::string to = ScratchPath("v" + std::to_string(k) + (c % 3 == 0 ? ".txt" : ""));
            WriteFile(from, v[k - 1]);
            WriteFile(to, v[k]);
            std::string delta = ScratchPath("d" + std::to_string(k) + ".dvpatch");
            CPatchPreviousVersionNormalFile previous(from.c_str());
            CPatch patch;
            ASSERT_EQ(PATCH_RESULT_WRITTEN, patch.Create(&previous, to.c_str(), delta.c_str()));
            deltas.Add(delta.c_str());
        }
        // One by one.
        std::string current = ScratchPath("v0");
        // Each step reads the file the step before wrote, starting from v0, which gives the result
        // the merged delta has to match.
        for (int k = 0; k < deltas.GetSize(); ++k) {
            std::string out = ScratchPath("step" + std::to_string(k));
            ASSERT_EQ(PATCH_RESULT_APPLIED, patchtest::ApplyFile(current, (const char*)deltas[k], out));
            current = out;
        }
        ASSERT_TRUE(v.back() == ReadFile(current));

        CMergePatchFilesAPI api;
        CPatchFileHeader header;
        CPatchBlockList merged;
        ASSERT_EQ(PATCH_RESULT_MERGED, api.Merge(deltas, &header, &merged));
        EXPECT_EQ(patchtest::Crc(v.front()), header.oldCrc);
        EXPECT_EQ(patchtest::Crc(v.back()), header.newCrc);
        CPatchPreviousVersionNormalFile base(ScratchPath("v0").c_str());
        CPatch patch;
        // Applies the merged blocks straight from memory; the lines below repeat the check through
        // a written delta file.
        ASSERT_EQ(PATCH_RESULT_APPLIED, patch.ApplyBlocks(&base, ScratchPath("merged").c_str(), header, &merged));
        ASSERT_TRUE(v.back() == ReadFile(ScratchPath("merged")));

        ASSERT_EQ(PATCH_RESULT_MERGED, api.MergeToFile(deltas, ScratchPath("m.dvpatch").c_str()));
        ASSERT_EQ(PATCH_RESULT_APPLIED, patchtest::ApplyFile(ScratchPath("v0"), ScratchPath("m.dvpatch"), ScratchPath("o")));
        ASSERT_TRUE(v.back() == ReadFile(ScratchPath("o")));

        // Ordering: shuffled, with a stranger and a missing file among them.
        KStringArray shuffled(deltas);
        // Overwrites four bytes of the first delta in place, keeping its length. The copy must end
        // up in `rest`, not in the chain.
        WriteFile(ScratchPath("stranger.dvpatch"), ReadFile((const char*)deltas[0]).replace(6, 4, "ABCD"));
        shuffled.Add(ScratchPath("stranger.dvpatch").c_str());
        shuffled.Add(ScratchPath("missing.dvpatch").c_str());
        // Swaps each entry with a random one at or below it, drawing from the chain's seeded
        // generator so the order is repeatable.
        for (int k = shuffled.GetSize() - 1; k > 0; --k) {
            int j = (int)(rng() % (k + 1));
            KString t = shuffled[k];
            shuffled[k] = shuffled[j];
            shuffled[j] = t;
        }
        KStringArray ordered, rest;
        // The CRC of the first version is the starting point, since the order of the shuffled
        // paths says nothing.
        api.OrderChain(patchtest::Crc(v.front()), shuffled, &ordered, &rest);
        EXPECT_TRUE(ordered == deltas);
        EXPECT_EQ(2, rest.GetSize());
    }
}

TEST_F(MergeChainTest, BrokenChainsAndSingleDeltas)
{
    std::string v0 = testenv::RandomBytes(5000, 1), v1 = v0 + "one", v2 = "two" + v1;
    // Same length as v1 and different only in the last three bytes, so size can't tell the two
    // versions apart.
    std::string v1b = v0 + "ONE";
    // Reuses the files "from" and "to" on each call; only the delta keeps its own name.
    auto make = [&](const std::string& from, const std::string& to, const std::string& name) {
        WriteFile(ScratchPath("from"), from);
        WriteFile(ScratchPath("to"), to);
        CPatchPreviousVersionNormalFile previous(ScratchPath("from").c_str());
        CPatch patch;
        ASSERT_EQ(PATCH_RESULT_WRITTEN, patch.Create(&previous, ScratchPath("to").c_str(), ScratchPath(name).c_str()));
    };
    make(v0, v1, "d1");
    make(v1, v2, "d2");
    make(v1b, v2, "d2b");   // follows another version than d1 made
    // Keeps just the first 20 bytes of a good delta.
    WriteFile(ScratchPath("damaged"), ReadFile(ScratchPath("d2")).substr(0, 20));

    struct Case {
        const char* name;
        std::vector<std::string> files;
        int result;
    } cases[] = {
        {"linked", {"d1", "d2"}, PATCH_RESULT_MERGED},
        {"second delta of another version", {"d1", "d2b"}, PATCH_RESULT_MERGE_FAILED},
        {"wrong order", {"d2", "d1"}, PATCH_RESULT_MERGE_FAILED},
        {"missing file", {"d1", "nothing"}, PATCH_RESULT_MERGE_FAILED},
        {"damaged file", {"d1", "damaged"}, PATCH_RESULT_MERGE_FAILED},
        {"one delta: nothing to merge", {"d1"}, PATCH_RESULT_NO_DIFFERENCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KStringArray paths;
        for (const std::string& f : c.files)
            paths.Add(ScratchPath(f).c_str());
        CMergePatchFilesAPI api;
        std::string out = ScratchPath("merged.dvpatch");
        // The "linked" case leaves an output file behind; without this the cases after it would
        // find that file and fail the check below.
        testenv::Run("rm -f " + testenv::Quote(out));
        EXPECT_EQ(c.result, api.MergeToFile(paths, out.c_str()));
        // An output file may exist only after a merge, so neither a failed chain nor a single
        // delta may leave one.
        EXPECT_EQ(c.result == PATCH_RESULT_MERGED, Exists(out));
    }
}

}  // namespace
