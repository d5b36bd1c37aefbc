// Creating and applying deltas on real files: seeded random edits of text,
// programs and random data under every file type; the edges of the search;
// failures of applying; old versions read from inside an archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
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

// Holds the shape of one edit. The data bytes are left out, so two deltas count as equal here when
// their edits agree in kind, place and length; the contents are proved by applying the delta
// instead.
struct Block {
    uint32_t kind, position, length;
    bool operator==(const Block& o) const { return kind == o.kind && position == o.position && length == o.length; }
};

// gtest picks this operator up to print a failed comparison as {kind,position,length} rather than
// as raw object bytes.
std::ostream& operator<<(std::ostream& os, const Block& b)
{
    return os << "{" << b.kind << "," << b.position << "," << b.length << "}";
}

// The helpers share fixed names in the scratch folder: each Create overwrites "old" and works on
// the same delta path. ReadDelta and the apply calls therefore see the result of the latest
// Create, and a delta left by one step is still there when the next begins.
class PatchCreateTest : public testenv::SandboxTest {
protected:
    // Creates the delta old -> new (new written under name) and returns the
    // result; the delta goes to ScratchPath("d.dvpatch").
    int Create(const std::string& oldData, const std::string& newData, const std::string& name = "new")
    {
        WriteFile(ScratchPath("old"), oldData);
        WriteFile(ScratchPath(name), newData);
        CPatchPreviousVersionNormalFile previous(ScratchPath("old").c_str());
        CPatch patch;
        return patch.Create(&previous, ScratchPath(name).c_str(), Delta().c_str());
    }
    std::string Delta() const { return ScratchPath("d.dvpatch"); }

    // Copies each block by value, so the result outlives the local list. The checks are EXPECT and
    // not ASSERT because gtest's ASSERT macros need a function that returns void.
    std::vector<Block> ReadDelta(CPatchFileHeader* header = nullptr)
    {
        CPatchAPIFile file;
        EXPECT_EQ(1, file.Open(Delta().c_str(), 1));
        CPatchFileHeader h;
        CPatchBlockList list;
        EXPECT_EQ(1, file.ReadBlocks(&h, &list));
        if (header)
            *header = h;
        std::vector<Block> out;
        for (CPatchBlock* b = list.GetFirst(); b; b = list.GetNext())
            out.push_back({b->kind, b->position, b->length});
        return out;
    }
};

// apply(create(old, new), old) == new, over many seeded cases; the header
// CRCs are zlib's, as python computes them.
TEST_F(PatchCreateTest, RandomEditsRoundTrip)
{
    const char* extensions[] = {"",     ".txt", ".htm", ".cpp", ".h",   ".html", ".pl", ".psd",
                                ".doc", ".xls", ".dbf", ".ora", ".dbx", ".bin",  ".TXT"};
    const int kCases = 150;
    std::string crcCheck;   // "path expected" lines for python
    for (int c = 0; c < kCases; ++c) {
        // Each case seeds its own generator, so a failing case number gives the same data again
        // whatever ran before it.
        std::mt19937 rng(1000 + c);
        // About one case in five is smaller than 64 bytes, down to an empty file. Of the rest, one
        // in eight has 600000 to 2099999 bytes and the others stay below 250000.
        size_t size = rng() % 5 == 0 ? rng() % 64 : (rng() % 8 == 0 ? 600000 + rng() % 1500000 : rng() % 250000);
        std::string oldData;
        switch (c % 3) {
        case 0: oldData = patchtest::TextSample(size, rng); break;
        case 1: oldData = patchtest::BinarySample(size, rng); break;
        default: oldData = testenv::RandomBytes(size, 5000 + c); break;
        }
        std::string newData = patchtest::Edit(oldData, rng, (int)(rng() % 25));
        // c % 3 picks the kind of data and c / 3 the extension, so every extension meets all three
        // kinds. Case 46, for example, is binary data (46 % 3 = 1) with no extension (46 / 3 = 15,
        // and 15 % 15 = 0).
        std::string ext = extensions[(c / 3) % (sizeof extensions / sizeof *extensions)];
        SCOPED_TRACE("case " + std::to_string(c) + " size " + std::to_string(size) + " type " + ext);

        int result = Create(oldData, newData, "new" + ext);
        // The edits can leave the data as it was, above all when it is tiny or the edit count is
        // 0. The delta path may still hold the file of the case before, so the second check also
        // proves that Create removes it.
        if (oldData == newData) {
            EXPECT_EQ(PATCH_RESULT_NO_DIFFERENCES, result);
            EXPECT_FALSE(Exists(Delta()));
            continue;
        }
        // A fatal check, since everything below reads the delta this call should have written.
        ASSERT_EQ(PATCH_RESULT_WRITTEN, result);
        CPatchFileHeader header;
        ReadDelta(&header);
        EXPECT_EQ(patchtest::Crc(oldData), header.oldCrc);
        EXPECT_EQ(patchtest::Crc(newData), header.newCrc);
        EXPECT_EQ(1, header.version);

        ASSERT_EQ(PATCH_RESULT_APPLIED, patchtest::ApplyFile(ScratchPath("old"), Delta(), ScratchPath("out")));
        ASSERT_EQ(newData, ReadFile(ScratchPath("out")));
        // Every tenth case goes to files of its own, because the next Create overwrites "old" and
        // may overwrite the new file too. Python reads them all after the loop.
        if (c % 10 == 0) {
            std::string keep = ScratchPath("keep" + std::to_string(c));
            WriteFile(keep + ".old", oldData);
            WriteFile(keep + ".new", newData);
            crcCheck += keep + ".old " + std::to_string(header.oldCrc) + "\n";
            crcCheck += keep + ".new " + std::to_string(header.newCrc) + "\n";
        }
    }
    WriteFile(ScratchPath("crcs.txt"), crcCheck);
    // An outside judge for the CRCs: up to here they were compared only with the test's own
    // helper. Error output is merged into out, so a Python traceback shows up in the failure
    // message.
    std::string out;
    int rc = testenv::Run("python3 -c " +
                              Quote("import sys, zlib\n"
                                    "for line in open(sys.argv[1]):\n"
                                    "    path, crc = line.split()\n"
                                    "    got = zlib.crc32(open(path, 'rb').read())\n"
                                    "    print('ok' if got == int(crc) else 'BAD ' + path)\n") +
                              " " + Quote(ScratchPath("crcs.txt")) + " 2>&1",
                          &out);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(std::string::npos, out.find("BAD")) << out;
    // An empty list would print neither word and pass the check for BAD; asking for at least one
    // "ok" rules that out.
    EXPECT_NE(std::string::npos, out.find("ok")) << out;
}

TEST_F(PatchCreateTest, ShapesOfSimpleEdits)
{
    const uint32_t I = PATCH_BLOCK_INSERT, R = PATCH_BLOCK_REMOVE, P = PATCH_BLOCK_REPLACE;
    std::mt19937 rng(77);
    std::string text = patchtest::TextSample(300000, rng);
    std::string data = testenv::RandomBytes(50000, 78);
    std::string changedByte = data;
    // XOR with a value other than 0 changes the byte whatever the random data holds there, so the
    // row below can count on exactly one replace.
    changedByte[20000] ^= 0x55;
    // Each row pins the exact blocks and not just a working round trip, so a search that gives
    // correct but longer deltas fails here. The numbers follow from the edit: "appended tail" has
    // 13 bytes and lands at 50000, the old size.
    struct Case {
        const char* name;
        std::string oldData, newData, file;
        std::vector<Block> blocks;
    } cases[] = {
        {"appended bytes: one insert at the old size", data, data + "appended tail", "new", {{I, 50000, 13}}},
        {"10 bytes inserted into text: one insert", text, text.substr(0, 150000) + "0123456789" + text.substr(150000),
         "new.txt", {{I, 150000, 10}}},
        {"one byte of a database: one replace", data, changedByte, "new.dbf", {{P, 20000, 1}}},
        {"empty old version: one insert of everything", "", data, "new", {{I, 0, 50000}}},
        {"empty new version: one remove of everything", data, "", "new", {{R, 0, 50000}}},
        {"bytes cut from the front: one remove", data, data.substr(700), "new", {{R, 0, 700}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // c.file names the new file only, to give it an extension; the old file is "old" in every
        // row.
        ASSERT_EQ(PATCH_RESULT_WRITTEN, Create(c.oldData, c.newData, c.file));
        EXPECT_EQ(c.blocks, ReadDelta());
    }
    for (const char* name : {"same", "same.dbf", "same.txt"}) {
        SCOPED_TRACE(name);
        // A leftover file stands at the delta path, so the check below shows that Create deletes
        // it when the versions are equal, and does not merely skip writing.
        WriteFile(Delta(), "stale");
        EXPECT_EQ(PATCH_RESULT_NO_DIFFERENCES, Create(data, data, name));
        EXPECT_FALSE(Exists(Delta()));
    }
}

TEST_F(PatchCreateTest, ApplyFailuresLeaveNoOutput)
{
    // The delta holds two edits: 8 bytes inserted at 1000, and one bit flipped at 30000 of the new
    // version, which is byte 29992 of the old one.
    std::string oldData = testenv::RandomBytes(40000, 1);
    std::string newData = oldData.substr(0, 1000) + "inserted" + oldData.substr(1000);
    newData[30000] ^= 1;
    ASSERT_EQ(PATCH_RESULT_WRITTEN, Create(oldData, newData));

    // The old versions differ from the right one in three ways. The shortened one ends at 20000,
    // before the second edit. In the last row only the final byte differs; no edit touches it, so
    // it is carried into the result and makes that differ from the new version.
    struct Case {
        const char* name;
        std::string old;
        int result;
    } cases[] = {
        {"another old version", testenv::RandomBytes(40000, 2), PATCH_RESULT_CRC_MISMATCH},
        {"old version cut short", oldData.substr(0, 20000), PATCH_RESULT_CRC_MISMATCH},
        {"one old byte changed", oldData.substr(0, 39999) + "!", PATCH_RESULT_CRC_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(ScratchPath("other"), c.old);
        // The output exists before the call, so the check below proves that a failed apply removes
        // the file and leaves neither the earlier contents nor a partial result.
        WriteFile(ScratchPath("out"), "old output");
        EXPECT_EQ(c.result, patchtest::ApplyFile(ScratchPath("other"), Delta(), ScratchPath("out")));
        EXPECT_FALSE(Exists(ScratchPath("out")));
    }
    // A delta that is missing and an output whose folder does not exist give the same result code.
    EXPECT_EQ(PATCH_RESULT_CANNOT_OPEN, patchtest::ApplyFile(ScratchPath("old"), ScratchPath("missing"), ScratchPath("out")));
    EXPECT_EQ(PATCH_RESULT_CANNOT_OPEN,
              patchtest::ApplyFile(ScratchPath("old"), Delta(), ScratchPath("no/such/folder/out")));
    // Verification only: no output at all.
    CPatchPreviousVersionNormalFile previous(ScratchPath("old").c_str());
    CPatch patch;
    EXPECT_EQ(PATCH_RESULT_APPLIED, patch.Apply(&previous, Delta().c_str(), nullptr));
    // A missing old version cannot be read.
    CPatchPreviousVersionNormalFile missing(ScratchPath("missing").c_str());
    // Apply reports an unreadable old version as PATCH_RESULT_DAMAGED, whereas Create answers
    // PATCH_RESULT_CANNOT_OPEN for the same condition, as the next test shows.
    EXPECT_EQ(PATCH_RESULT_DAMAGED, patch.Apply(&missing, Delta().c_str(), ScratchPath("out").c_str()));
    EXPECT_FALSE(Exists(ScratchPath("out")));
}

TEST_F(PatchCreateTest, FilesTheFormatCannotHoldGetNoDelta)
{
    // A sparse file of 4 GiB + 1 byte: positions of the format are 32-bit.
    WriteFile(ScratchPath("old"), "small old version");
    int fd = open(ScratchPath("huge").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing any data. 0x100000001 is 4294967297, while the highest
    // 32-bit value is 4294967295. The length argument needs a 64-bit off_t.
    ASSERT_EQ(0, ftruncate(fd, 0x100000001LL));
    close(fd);
    // A refusal must clear an earlier delta as well, or the stale one could be taken for the delta
    // of this file.
    WriteFile(Delta(), "stale");
    {
        CPatchPreviousVersionNormalFile previous(ScratchPath("old").c_str());
        CPatch patch;
        EXPECT_EQ(PATCH_RESULT_FAILED, patch.Create(&previous, ScratchPath("huge").c_str(), Delta().c_str()));
        EXPECT_FALSE(Exists(Delta()));
    }
    {
        // The same limit with the roles swapped: the large file is now the old version and the
        // small one the new.
        CPatchPreviousVersionNormalFile previous(ScratchPath("huge").c_str());
        CPatch patch;
        EXPECT_EQ(PATCH_RESULT_FAILED, patch.Create(&previous, ScratchPath("old").c_str(), Delta().c_str()));
        EXPECT_FALSE(Exists(Delta()));
    }
    CPatchPreviousVersionNormalFile missing(ScratchPath("missing").c_str());
    CPatch patch;
    // A file that cannot be opened, on either side, is told apart from one that is too large:
    // PATCH_RESULT_CANNOT_OPEN here, PATCH_RESULT_FAILED above.
    EXPECT_EQ(PATCH_RESULT_CANNOT_OPEN, patch.Create(&missing, ScratchPath("old").c_str(), Delta().c_str()));
    CPatchPreviousVersionNormalFile previous(ScratchPath("old").c_str());
    EXPECT_EQ(PATCH_RESULT_CANNOT_OPEN, patch.Create(&previous, ScratchPath("missing").c_str(), Delta().c_str()));
}

// The archive run reads the old version from the previous archive's entry.
TEST_F(PatchCreateTest, OldVersionFromAnArchiveEntry)
{
    std::mt19937 rng(31);
    // Larger than the reader's window, so that it slides several times.
    std::string oldData = patchtest::BinarySample(1200000, rng) + patchtest::TextSample(1500000, rng);
    WriteFile(ScratchPath("v1"), oldData);
    std::string zip = ScratchPath("prev.zip");
    std::string out;
    // The same file goes in twice, deflated and stored, so both ways of reading an entry are
    // covered. The deflated entry is written first, which the damage step further down relies on.
    ASSERT_EQ(0, testenv::Run("cd " + Quote(Scratch()) + " && python3 -c " +
                                  Quote("import zipfile\n"
                                        "with zipfile.ZipFile('prev.zip', 'w') as z:\n"
                                        "    z.write('v1', 'home/v1', zipfile.ZIP_DEFLATED)\n"
                                        "    z.write('v1', 'home/stored', zipfile.ZIP_STORED)\n") +
                                  " 2>&1",
                              &out))
        << out;

    // Both Edit calls draw from one generator. Braced initialisers are evaluated from left to
    // right, so the rows come out the same in each run.
    struct Case {
        const char* entry;
        std::string newData;
    } cases[] = {
        {"home/v1", patchtest::Edit(oldData, rng, 30)},
        {"home/v1", oldData + "appended"},
        {"home/stored", patchtest::Edit(oldData, rng, 5)},
        {"home/v1", oldData.substr(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        WriteFile(ScratchPath("new"), c.newData);
        CUnzFile archive;
        ASSERT_EQ(1, archive.Open(zip.c_str()));
        // Success is 1 from Open but 0 from LocateFile and GetCurrentFileInfo. The order matters
        // too: the info describes the entry that is current, so the entry must be located first,
        // and the reader is built from both.
        ASSERT_EQ(0, archive.LocateFile(c.entry));
        CZipEntryInfo info;
        ASSERT_EQ(0, archive.GetCurrentFileInfo(&info));
        CPatchPreviousVersionCompressedFile previous(&archive, &info);
        EXPECT_EQ((int64_t)oldData.size(), previous.GetSize());
        CPatch patch;
        ASSERT_EQ(PATCH_RESULT_WRITTEN, patch.Create(&previous, ScratchPath("new").c_str(), Delta().c_str()));
        // The delta was computed from the archive entry but is applied to the plain file, which
        // works only if the archive reader delivered the very bytes of v1.
        ASSERT_EQ(PATCH_RESULT_APPLIED, patchtest::ApplyFile(ScratchPath("v1"), Delta(), ScratchPath("out")));
        // A plain comparison keeps gtest from printing two strings of about 2.7 MB when they
        // differ.
        EXPECT_TRUE(c.newData == ReadFile(ScratchPath("out")));
    }

    // A stored entry whose data was damaged: its CRC fails at the end, and no
    // delta is made from it.
    std::string bytes = ReadFile(zip);
    // Searching from the end finds the copy in the stored entry, which follows the deflated one
    // and holds the file's bytes as they are.
    size_t at = bytes.rfind(oldData.substr(500000, 64));
    ASSERT_NE(std::string::npos, at);
    // Flips one bit and keeps the length, so the archive still opens and lists its entries; only
    // the entry's data no longer fits its recorded CRC.
    bytes[at + 10] ^= 0x20;
    WriteFile(zip, bytes);
    WriteFile(ScratchPath("new"), oldData + "x");
    CUnzFile archive;
    ASSERT_EQ(1, archive.Open(zip.c_str()));
    ASSERT_EQ(0, archive.LocateFile("home/stored"));
    CZipEntryInfo info;
    ASSERT_EQ(0, archive.GetCurrentFileInfo(&info));
    CPatchPreviousVersionCompressedFile previous(&archive, &info);
    CPatch patch;
    EXPECT_EQ(PATCH_RESULT_FAILED, patch.Create(&previous, ScratchPath("new").c_str(), Delta().c_str()));
    // The last row of the table left a delta at this path, so this also shows that the failed
    // Create took it away.
    EXPECT_FALSE(Exists(Delta()));
}

// Reads with relative offsets: stepping back within the last read, reading
// on, rewinding.
TEST_F(PatchCreateTest, ArchiveReaderWindow)
{
    std::string data = testenv::RandomBytes(2500000, 4);
    WriteFile(ScratchPath("f"), data);
    ASSERT_EQ(0, testenv::Run("cd " + Quote(Scratch()) + " && python3 -c " +
                              Quote("import zipfile\n"
                                    "with zipfile.ZipFile('a.zip', 'w') as z:\n"
                                    "    z.write('f', 'f', zipfile.ZIP_DEFLATED)\n")));
    CUnzFile archive;
    ASSERT_EQ(1, archive.Open(ScratchPath("a.zip").c_str()));
    CZipEntryInfo info;
    // The archive has a single entry, which is current right after Open, so nothing needs to be
    // located.
    ASSERT_EQ(0, archive.GetCurrentFileInfo(&info));
    CPatchPreviousVersionCompressedFile reader(&archive, &info);
    // The plain reader is the model: both readers get the same calls and must agree on the count
    // returned, the bytes and the position after each step.
    CPatchPreviousVersionNormalFile plain(ScratchPath("f").c_str());
    std::vector<char> a(100000), b(100000);
    std::mt19937 rng(8);
    int64_t lastRead = 0;
    for (int step = 0; step < 200; ++step) {
        int64_t offset = 0;
        // Every seventh step goes back, at most to one byte behind the start of the last read:
        // after a read from 1000 to 1500 the offset lies between 0 and -499. If the last read gave
        // nothing, as at the end of the data, the guard skips this and avoids a modulo by 0.
        if (step % 7 == 3 && reader.GetPosition() > lastRead)
            offset = -(int64_t)(rng() % (reader.GetPosition() - lastRead));
        uint32_t size = 1 + rng() % 100000;
        // Taken before the reads, because they move the position; it is the place where this read
        // starts.
        lastRead = reader.GetPosition() + offset;
        int x = reader.Read(offset, a.data(), size);
        int y = plain.Read(offset, b.data(), size);
        ASSERT_EQ(y, x) << step;
        ASSERT_EQ(0, memcmp(a.data(), b.data(), (size_t)x)) << step;
        ASSERT_EQ(plain.GetPosition(), reader.GetPosition());
        // Reads average about 50000 bytes, so the 2.5 MB are normally used up well before this
        // step. The rewind thus starts from the end of the data, and the steps after it read
        // everything anew.
        if (step == 120) {
            ASSERT_EQ(1, reader.Rewind());
            ASSERT_EQ(1, plain.Rewind());
            lastRead = 0;
        }
    }
    // Past the window's end is refused.
    EXPECT_EQ(-1, reader.Read(3000000, a.data(), 10));
}

}  // namespace
