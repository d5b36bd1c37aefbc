// Deltas after long shifts: insertions, deletions and moved pieces far
// longer than the comparison's resynchronisation range give deltas about the
// size of the new bytes; deltas of small edits are no larger than the earlier
// search made them; a delta file written by that earlier search still
// applies; files that change while the delta is made.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/Patch.h"
#include "engine/UnzFile.h"
#include "patch_test_support.h"
#include "support/TestEnv.h"

using testenv::Exists;
using testenv::Quote;
using testenv::ReadFile;
using testenv::WriteFile;

namespace {

// Text of words drawn from a small vocabulary: the same on every machine.
std::string Words(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        for (unsigned n = 2 + rng() % 8; n > 0; --n)
            w.push_back((char)('a' + rng() % 26));
        vocabulary.push_back(w);
    }
    std::string out;
    while (out.size() < size)
        out += vocabulary[rng() % vocabulary.size()] + (rng() % 12 == 0 ? "\n" : " ");
    out.resize(size);
    return out;
}

class PatchShiftTest : public testenv::SandboxTest {
protected:
    // Creates the delta old -> new, checks that it rebuilds new, and returns
    // its size (-1 when not written).
    int64_t RoundTrip(const std::string& oldData, const std::string& newData, const std::string& name = "new")
    {
        WriteFile(ScratchPath("old"), oldData);
        WriteFile(ScratchPath(name), newData);
        CPatchPreviousVersionNormalFile previous(ScratchPath("old").c_str());
        CPatch patch;
        int result = patch.Create(&previous, ScratchPath(name).c_str(), Delta().c_str());
        EXPECT_EQ(PATCH_RESULT_WRITTEN, result);
        if (result != PATCH_RESULT_WRITTEN)
            return -1;
        EXPECT_EQ(PATCH_RESULT_APPLIED, patchtest::ApplyFile(ScratchPath("old"), Delta(), ScratchPath("out")));
        EXPECT_TRUE(newData == ReadFile(ScratchPath("out")));
        return (int64_t)ReadFile(Delta()).size();
    }
    std::string Delta() const { return ScratchPath("d.dvpatch"); }
};

// Small edits at seeded places, each within the resynchronisation range:
// replacements, insertions and deletions of 1 to 200 bytes.
std::string SmallEdits(const std::string& data, uint32_t seed, int edits)
{
    std::mt19937 rng(seed);
    std::string out = data;
    for (int e = 0; e < edits; ++e) {
        size_t at = rng() % out.size();
        size_t n = 1 + rng() % 200;
        std::string fresh = testenv::RandomBytes(n, rng());
        switch (rng() % 3) {
        case 0: out.replace(at, n, fresh); break;
        case 1: out.insert(at, fresh); break;
        default: out.erase(at, n); break;
        }
    }
    return out;
}

// Where the earlier search found its way back, the deltas are no larger
// than it made them (its sizes for these seeded pairs).
TEST_F(PatchShiftTest, SmallEditsStayAsSmall)
{
    struct Case {
        const char* name;
        std::string oldData;
        const char* file;
        int64_t earlierSize;
    } cases[] = {
        {"random bytes", testenv::RandomBytes(600000, 31), "new", 32798},
        {"words", Words(600000, 32), "new", 32813},
        {"words as text", Words(600000, 33), "new.txt", 80167},
        {"image", testenv::RandomBytes(300000, 34) + Words(300000, 35), "new.psd", 25238},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t size = RoundTrip(c.oldData, SmallEdits(c.oldData, 40, 300), c.file);
        EXPECT_GT(size, 0);
        EXPECT_LE(size, c.earlierSize);
    }
}

// Long insertions, deletions and moves, alone and together, in random bytes,
// words and a real program: the delta holds about the new bytes only (a
// moved piece is new bytes to a delta that applies in one forward pass: the
// smaller of the two pieces that changed places is carried).
TEST_F(PatchShiftTest, LongShiftsGiveSmallDeltas)
{
    std::mt19937 rng(51);
    const std::string random = testenv::RandomBytes(1500000, 52);
    const std::string words = Words(1500000, 53);
    const std::string program = patchtest::BinarySample(1500000, rng);
    const std::string fresh = testenv::RandomBytes(300000, 54);
    auto cut = [](const std::string& s, size_t from, size_t n) { return s.substr(0, from) + s.substr(from + n); };
    auto put = [](const std::string& s, size_t at, const std::string& piece) {
        return s.substr(0, at) + piece + s.substr(at);
    };
    // Many shifts of 300 bytes to 5 KB at seeded places.
    auto scattered = [&](const std::string& s, uint32_t seed) {
        std::mt19937 r(seed);
        std::string out = s;
        size_t added = 0;
        for (int e = 0; e < 40; ++e) {
            size_t at = r() % (out.size() - 6000), n = 300 + r() % 4700;
            if (r() % 2) {
                out.insert(at, fresh.substr(r() % 100000, n));
                added += n;
            } else {
                out.erase(at, n);
            }
        }
        return std::make_pair(out, added);
    };
    const auto randomShifted = scattered(random, 55);
    const auto wordsShifted = scattered(words, 56);
    struct Case {
        const char* name;
        std::string oldData, newData;
        size_t newBytes;   // bytes of the new version found nowhere in the old one
        int edits;
        const char* file;
    } cases[] = {
        {"100 KB inserted into random bytes", random, put(random, 400000, fresh.substr(0, 100000)), 100000, 1, "new"},
        {"300 KB deleted from words", words, cut(words, 700000, 300000), 0, 1, "new.txt"},
        {"front inserted before a program", program, fresh.substr(0, 3000) + program, 3000, 1, "new"},
        {"20 KB moved 580 KB ahead", random, put(cut(random, 100000, 20000), 680000, random.substr(100000, 20000)),
         20000, 2, "new"},
        {"5 KB of words moved 600 KB ahead", words, put(cut(words, 200000, 5000), 805000, words.substr(200000, 5000)),
         5000, 2, "new"},
        {"deleted and inserted in one place", program, put(cut(program, 500000, 7000), 500000, fresh.substr(0, 9000)),
         9000, 2, "new.psd"},
        {"scattered shifts in random bytes", random, randomShifted.first, randomShifted.second, 40, "new"},
        {"scattered shifts in words", words, wordsShifted.first, wordsShifted.second, 40, "new.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t size = RoundTrip(c.oldData, c.newData, c.file);
        // The header, then per edit a run header, a position and a few bytes
        // at its edges.
        EXPECT_GT(size, 0);
        EXPECT_LE(size, (int64_t)(14 + c.newBytes + 30 * c.edits));
    }
}

// The old version read from an archive entry, forward only: a deletion much
// longer than the reader's window is skipped while streaming.
TEST_F(PatchShiftTest, ShiftsAgainstAnArchiveEntry)
{
    std::string oldData = testenv::RandomBytes(1200000, 61) + Words(2000000, 62);
    std::string inserted = testenv::RandomBytes(50000, 63);
    std::string newData = oldData.substr(0, 300000) + inserted + oldData.substr(1900000);
    WriteFile(ScratchPath("v1"), oldData);
    std::string out;
    ASSERT_EQ(0, testenv::Run("cd " + Quote(Scratch()) + " && python3 -c " +
                                  Quote("import zipfile\n"
                                        "with zipfile.ZipFile('prev.zip', 'w') as z:\n"
                                        "    z.write('v1', 'home/v1', zipfile.ZIP_DEFLATED)\n") +
                                  " 2>&1",
                              &out))
        << out;
    WriteFile(ScratchPath("new"), newData);
    CUnzFile archive;
    ASSERT_EQ(1, archive.Open(ScratchPath("prev.zip").c_str()));
    ASSERT_EQ(0, archive.LocateFile("home/v1"));
    CZipEntryInfo info;
    ASSERT_EQ(0, archive.GetCurrentFileInfo(&info));
    CPatchPreviousVersionCompressedFile previous(&archive, &info);
    CPatch patch;
    ASSERT_EQ(PATCH_RESULT_WRITTEN, patch.Create(&previous, ScratchPath("new").c_str(), Delta().c_str()));
    EXPECT_LE(ReadFile(Delta()).size(), inserted.size() + 500);
    ASSERT_EQ(PATCH_RESULT_APPLIED, patchtest::ApplyFile(ScratchPath("v1"), Delta(), ScratchPath("out")));
    EXPECT_TRUE(newData == ReadFile(ScratchPath("out")));
}

// A delta the earlier search wrote (an insertion of 400 bytes and a deletion
// of 500, beyond its range, so mostly replaces) still applies.
TEST_F(PatchShiftTest, DeltaWrittenByTheEarlierSearchApplies)
{
    std::string oldData = testenv::RandomBytes(3000, 25);
    std::string newData = oldData.substr(0, 700) + testenv::RandomBytes(400, 26) + oldData.substr(700, 1100) +
                          oldData.substr(2300, 600) + "tail edit" + oldData.substr(2905);
    WriteFile(ScratchPath("old"), oldData);
    std::string fixture = testenv::SourceDir() + "/tests/engine/patch_shift_earlier.dvpatch";
    ASSERT_TRUE(Exists(fixture));
    EXPECT_EQ(PATCH_RESULT_APPLIED, patchtest::ApplyFile(ScratchPath("old"), fixture, ScratchPath("out")));
    EXPECT_TRUE(newData == ReadFile(ScratchPath("out")));
    // The search of today writes a far smaller delta for the same pair.
    int64_t size = RoundTrip(oldData, newData);
    EXPECT_LT(size, 400 + 9 + 200);
    EXPECT_LT(size * 3, (int64_t)ReadFile(fixture).size());
}

// An old version held in memory; from its second rewind on (after the
// index has read it whole) it can shrink to half and cut the new file to a
// size, as files changed while the delta is made.
class CChangingVersion : public CPatchPreviousVersionFile {
public:
    CChangingVersion(std::string data, bool shrink, std::string newPath, size_t newSize)
        : m_data(std::move(data)), m_shrink(shrink), m_newPath(std::move(newPath)), m_newSize(newSize)
    {
    }
    int Read(int64_t relativeOffset, void* buffer, uint32_t size) override
    {
        size_t end = m_shrink && m_rewinds >= 2 ? m_data.size() / 2 : m_data.size();
        m_position = (size_t)((int64_t)m_position + relativeOffset);
        size_t n = m_position < end ? std::min<size_t>(size, end - m_position) : 0;
        memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
        return (int)n;
    }
    int Rewind() override
    {
        if (++m_rewinds == 2 && !m_newPath.empty()) {
            EXPECT_EQ(0, truncate(m_newPath.c_str(), (off_t)m_newSize));
        }
        m_position = 0;
        return 1;
    }
    int64_t GetPosition() override { return (int64_t)m_position; }
    int64_t GetSize() override { return (int64_t)m_data.size(); }
    int CompareTail(int64_t* equalTail, int, int64_t) override
    {
        *equalTail = 0;
        return 1;
    }

private:
    std::string m_data;
    bool m_shrink;
    std::string m_newPath;
    size_t m_newSize;
    size_t m_position = 0;
    int m_rewinds = 0;
};

// Files that change while the delta is made: the anchors found before may lie
// beyond what is left. The result is a delta that rebuilds what was read, or
// none; never a hang or a wrong delta.
TEST_F(PatchShiftTest, FilesChangingUnderTheSearch)
{
    std::string oldData = testenv::RandomBytes(400000, 71);
    std::string newData = oldData.substr(0, 100000) + testenv::RandomBytes(30000, 72) + oldData.substr(250000);
    struct Case {
        const char* name;
        bool shrinkOld;
        size_t newSize;
    } cases[] = {
        {"old version shrinks to half", true, newData.size()},
        {"new file cut inside the inserted bytes", false, 110000},
        {"new file cut behind them", false, 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(ScratchPath("new"), newData);
        WriteFile(ScratchPath("seen"), oldData.substr(0, c.shrinkOld ? oldData.size() / 2 : oldData.size()));
        CChangingVersion previous(oldData, c.shrinkOld, c.newSize < newData.size() ? ScratchPath("new") : "",
                                  c.newSize);
        CPatch patch;
        int result = patch.Create(&previous, ScratchPath("new").c_str(), Delta().c_str());
        ASSERT_TRUE(result == PATCH_RESULT_WRITTEN || result == PATCH_RESULT_FAILED) << result;
        if (result == PATCH_RESULT_WRITTEN) {
            EXPECT_EQ(PATCH_RESULT_APPLIED, patchtest::ApplyFile(ScratchPath("seen"), Delta(), ScratchPath("out")));
            EXPECT_TRUE(newData.substr(0, c.newSize) == ReadFile(ScratchPath("out")));
        } else {
            EXPECT_FALSE(Exists(Delta()));
        }
    }
}

}  // namespace
