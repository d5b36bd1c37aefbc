// The archive writer: exact bytes of the dialect, and archives that outside
// zip tools accept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "engine/UnzFile.h"
#include "engine/ZipFile.h"
#include "foundation/KStringArray.h"
#include "foundation/StringSearcher.h"
#include "support/TestEnv.h"
#include "ZipTestUtil.h"

using testenv::Quote;
using testenv::ReadFile;
using ziptest::Entry;
using ziptest::Hex;

namespace {

// Writes archives with CZipFile and judges them from outside: against hex byte strings, through
// the reader CUnzFile, and through unzip and Python. Simple cases hand a list of Entry values to
// ziptest::WriteArchive, which returns an empty string on success; cases about call order,
// discarded entries or failures drive CZipFile directly. There the order is Open, then for each
// entry OpenNewEntry, WriteEntryData and CloseEntry or DiscardEntry, then Close, and the reading
// back comes after Close. The fixture adds nothing of its own to SandboxTest, from which it takes
// ScratchPath for its file names.
class ZipWriterTest : public testenv::SandboxTest {};

// One stored entry "a" holding "hi", internal attributes 1, mode 0100644.
std::string OneEntryArchive(const std::string& path, int64_t time, int wide)
{
    // Level 0 stores the two bytes as they are, so the expected strings do not depend on what a
    // deflate library produces. The external attributes are left at Entry's default, which is
    // where the 0100644 in the golden bytes comes from.
    Entry e;
    e.name = "a";
    e.data = "hi";
    e.level = 0;
    e.time = time;
    e.wide = wide;
    e.internalAttributes = 1;
    // An error text is reported but does not stop the helper, so a failed write also shows up as a
    // mismatch in the hex string it returns.
    std::string err = ziptest::WriteArchive(path, {e});
    EXPECT_EQ("", err);
    return Hex(ReadFile(path));
}

// The four cases cross a time below and above 2^31 with narrow and wide sizes. Each of the two
// choices lengthens both kinds of header: 4 bytes for the time, 8 for the two sizes. Starting from
// 30 and 46 bytes that gives 38/54, 34/50 and 42/58.
TEST_F(ZipWriterTest, GoldenBytesOfEachVersion)
{
    // The time field is 8 bytes from 2^31 on, the size fields 8 bytes when
    // wide sizes are asked for; the version-needed value tells the reader.
    struct Case {
        // Both times sit clear of the boundary: 0x5f5e1000 is below 2^31 and keeps 4 bytes,
        // 0x80000001 is just above it and takes 8.
        int64_t time;
        int wide;
        int version;
        // The header sizes exclude the name, so the one-byte name "a" has to be added when
        // checking the offsets in the end record.
        int localSize;
        int centralSize;
        const char* bytes;
    };
    // The end record ties the sizes together. In the first case the directory starts at 30 + 1 + 2
    // = 33 (21000000) and is 46 + 1 = 47 bytes long (2f000000); in the last it starts at 42 + 3 =
    // 45 (2d) and is 58 + 1 = 59 long (3b). A change to any header field's width must therefore
    // show up here twice, in the header and in these two numbers.
    const Case cases[] = {
        {0x5f5e1000, 0, 20, 30, 46,
         "504b030414000000000000105e5fac2a93d8020000000200000001000000616869"
         "504b0102000014000000000000105e5fac2a93d8020000000200000001000000000000000100a48100000000000061"
         "504b050600000000010001002f000000210000000000"},
        {0x5f5e1000, 1, 30, 38, 54,
         "504b03041e000000000000105e5fac2a93d80200000000000000020000000000000001000000616869"
         "504b010200001e000000000000105e5fac2a93d80200000000000000020000000000000001000000000000000100a4810000"
         "0000000061"
         "504b0506000000000100010037000000290000000000"},
        {0x80000001, 0, 31, 34, 50,
         "504b03041f00000000000100008000000000ac2a93d8020000000200000001000000616869"
         "504b010200001f00000000000100008000000000ac2a93d8020000000200000001000000000000000100a4810000000000"
         "0061"
         "504b0506000000000100010033000000250000000000"},
        {0x80000001, 1, 32, 42, 58,
         "504b03042000000000000100008000000000ac2a93d80200000000000000020000000000000001000000616869"
         "504b010200002000000000000100008000000000ac2a93d80200000000000000020000000000000001000000000000000100"
         "a48100000000000061"
         "504b050600000000010001003b0000002d0000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        int version = 0;
        // The first argument picks the header: 0 gives the local size, 1 the central one. The
        // version comes back through the last argument and depends on the time and the wide flag.
        EXPECT_EQ(c.localSize, GetZipHeaderSize(0, c.wide, c.time, &version));
        EXPECT_EQ(c.version, version);
        EXPECT_EQ(c.centralSize, GetZipHeaderSize(1, c.wide, c.time, &version));
        // The version number is different in each case, so it also serves to give each case its
        // own file.
        std::string path = ScratchPath("v" + std::to_string(c.version) + ".zip");
        EXPECT_EQ(c.bytes, OneEntryArchive(path, c.time, c.wide));
        // And our reader gives back every field.
        CUnzFile zip;
        ASSERT_EQ(1, zip.Open(path.c_str()));
        CZipEntryInfo info;
        ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
        EXPECT_EQ((uint32_t)c.version, info.versionNeeded);
        EXPECT_EQ(c.time, info.time);
        EXPECT_EQ(1u, info.internalAttributes);
        EXPECT_EQ(0100644u, info.externalAttributes);
        // Starting from -1 rather than UNZ_OK means that a ReadCurrent which never set the result
        // would fail the check below.
        int result = -1;
        EXPECT_EQ("hi", ziptest::ReadCurrent(zip, &result));
        EXPECT_EQ(UNZ_OK, result);
    }
}

TEST_F(ZipWriterTest, NegativeTimeKeepsNarrowFieldAndReadsBackWithItsSign)
{
    std::string path = ScratchPath("old.zip");
    // A negative time is below 2^31, so it stays in the 4-byte field and the version stays 20. In
    // 32 bits -86400 is 0xfffeae80, stored low byte first as 80 ae fe ff.
    std::string bytes = OneEntryArchive(path, -86400, 0);
    // Version 20, time field ff ff 00 00 ... i.e. the low 32 bits of -86400.
    EXPECT_EQ("504b0304140000000000" "80aefeff", bytes.substr(0, 28));
    CUnzFile zip;
    ASSERT_EQ(1, zip.Open(path.c_str()));
    CZipEntryInfo info;
    ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
    // The reader has to widen the 4 bytes as a signed number. Taken as unsigned they would give
    // 4294880896, a date far in the future.
    EXPECT_EQ(-86400, info.time);
}

TEST_F(ZipWriterTest, LevelGivesMethodAndFlag)
{
    // Indexed by level. These are the two deflate option bits of the zip flag word: 6 for level 1,
    // 4 for level 2, 2 for levels 8 and 9, and 0 for the levels between. Level 0 is stored and has
    // no option to record.
    const int flags[10] = {0, 6, 4, 0, 0, 0, 0, 0, 2, 2};
    std::vector<Entry> entries;
    // The lines differ only in their number, so each deflating level can be expected to get below
    // half the size, which is what the loop further down requires.
    std::string text;
    for (int i = 0; i < 300; i++)
        text += "line " + std::to_string(i) + " of some compressible text\n";
    for (int level = 0; level <= 9; level++) {
        Entry e;
        e.name = "level" + std::to_string(level);
        e.data = text;
        e.level = level;
        entries.push_back(e);
    }
    std::string path = ScratchPath("levels.zip");
    ASSERT_EQ("", ziptest::WriteArchive(path, entries));
    CUnzFile zip;
    ASSERT_EQ(1, zip.Open(path.c_str()));
    for (int level = 0; level <= 9; level++) {
        // Entries are numbered from 0 in the order they were written, so the level doubles as the
        // index.
        ASSERT_EQ(UNZ_OK, zip.GoToFile(level));
        CZipEntryInfo info;
        ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
        // Method 0 is stored and 8 is deflated; no level from 1 to 9 falls back to storing this
        // text.
        EXPECT_EQ(level == 0 ? 0u : 8u, info.method) << level;
        EXPECT_EQ((uint32_t)flags[level], info.flag) << level;
        EXPECT_EQ(text.size(), info.uncompressedSize);
        if (level > 0) {
            EXPECT_LT(info.compressedSize, info.uncompressedSize / 2);
        }
        // Reading the data back matters as much as the flag: the option bits are only a hint to
        // readers, and a wrong one would not stop the entry from inflating.
        int result = -1;
        EXPECT_EQ(text, ziptest::ReadCurrent(zip, &result));
        EXPECT_EQ(UNZ_OK, result);
    }
}

// The entries are picked to differ in how they reach the file: long compressible text, random data
// that deflate cannot shrink, stored data, empty entries of both methods, and a name with
// characters a shell would treat specially.
TEST_F(ZipWriterTest, OutsideToolsAcceptOurArchivesAndExtractTheSameBytes)
{
    std::vector<Entry> entries;
    auto add = [&](const std::string& name, const std::string& data, int level) {
        Entry e;
        e.name = name;
        e.data = data;
        e.level = level;
        entries.push_back(e);
    };
    std::string text;
    for (int i = 0; i < 20000; i++)
        text += "row " + std::to_string(i * 7) + ";";
    add("home/user/notes.txt", text, 6);
    // The second argument is the seed: the same size and seed give the same bytes again, which
    // other tests use to recompute the data they expect.
    add("home/user/random.bin", testenv::RandomBytes(700000, 7), 9);
    add("home/user/stored.bin", testenv::RandomBytes(300001, 8), 0);
    add("home/user/empty-deflated", "", 6);
    add("home/user/empty-stored", "", 0);
    add("home/user/fast.txt", text.substr(0, 5000), 1);
    add("with space & amp.txt", "x", 2);
    std::string path = ScratchPath("tools.zip");
    ASSERT_EQ("", ziptest::WriteArchive(path, entries, "archive comment"));

    // The exit status and the text are both checked. The redirect brings error output into the
    // same string, so a failing run prints the tool's own explanation.
    std::string out;
    EXPECT_EQ(0, testenv::Run("unzip -t " + Quote(path) + " 2>&1", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("No errors detected")) << out;
    EXPECT_EQ(0, testenv::Run("zipinfo " + Quote(path) + " 2>&1", &out)) << out;
    // Seven matches the number of add calls above and has to change with them.
    EXPECT_NE(std::string::npos, out.find("7 files")) << out;
    EXPECT_EQ(0, testenv::Run("python3 -m zipfile -t " + Quote(path) + " 2>&1", &out)) << out;

    // Python extracts every entry; compare byte for byte.
    std::string target = ScratchPath("py");
    ASSERT_EQ(0, testenv::Run("python3 -m zipfile -e " + Quote(path) + " " + Quote(target) + " 2>&1", &out)) << out;
    for (const Entry& e : entries)
        EXPECT_EQ(e.data, ReadFile(target + "/" + e.name)) << e.name;
    // And python sees the comment and the sizes we wrote.
    ASSERT_EQ(0, testenv::Run("python3 -c " +
                         Quote("import sys,zipfile\n"
                               "z=zipfile.ZipFile(sys.argv[1])\n"
                               "print(z.comment.decode())\n"
                               "print(sum(i.file_size for i in z.infolist()))\n") +
                         " " + Quote(path),
                     &out));
    size_t total = 0;
    for (const Entry& e : entries)
        total += e.data.size();
    EXPECT_EQ("archive comment\n" + std::to_string(total) + "\n", out);
}

// Headers, data and central records are gathered and written in large
// pieces: entries far smaller and far larger than one gathered piece, stored
// and deflated, must each land whole where the directory says, with the
// sizes patched into headers that were gathered or already written.
// An entry dropped while open leaves no trace: small (still gathered) or
// large (partly written to the file already), stored or deflated, the
// archive holds the entries before and after it, where its directory says,
// and reads back whole.
TEST_F(ZipWriterTest, ADiscardedEntryLeavesNoTrace)
{
    // Both methods are tried at 1000 bytes and at 3 << 20 = 3145728 bytes, so a discard has to
    // undo bytes still in memory as well as bytes the file already holds.
    const struct {
        const char* name;
        size_t size;
        int level;
    } cases[] = {{"small, stored", 1000, 0}, {"small, deflated", 1000, 6}, {"large, stored", 3 << 20, 0},
                 {"large, deflated", 3 << 20, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path serves all four cases, so each Open after the first also replaces a
        // finished archive.
        const std::string path = ScratchPath("discarded.zip");
        CZipFile zip;
        ASSERT_EQ(1, zip.Open(path.c_str(), 1));
        CZipNewEntryInfo info;
        // Different seeds make the three contents unlike each other, so bytes of the dropped entry
        // surfacing in a neighbour would break the comparison.
        const std::string before = testenv::RandomBytes(5000, 1), after = testenv::RandomBytes(700, 2);
        ASSERT_EQ(ZIP_OK, zip.OpenNewEntry("before", info, 6, 0));
        ASSERT_EQ(ZIP_OK, zip.WriteEntryData(before.data(), (unsigned)before.size()));
        ASSERT_EQ(ZIP_OK, zip.CloseEntry(nullptr));
        // Taken after CloseEntry and before the next OpenNewEntry, so it is the offset where the
        // dropped entry's header would begin. The discard has to bring the count back to this
        // exact value, since the next entry's offset is taken from there.
        const uint64_t at = zip.GetWrittenSize();
        const std::string dropped = testenv::RandomBytes(c.size, 3);
        ASSERT_EQ(ZIP_OK, zip.OpenNewEntry("dropped", info, c.level, 0));
        ASSERT_EQ(ZIP_OK, zip.WriteEntryData(dropped.data(), (unsigned)dropped.size()));
        // DiscardEntry takes the place of CloseEntry. It leaves no entry open, which is why
        // OpenNewEntry for "after" can succeed right away.
        ASSERT_EQ(ZIP_OK, zip.DiscardEntry());
        EXPECT_EQ(at, zip.GetWrittenSize());
        EXPECT_EQ(1, zip.GetEntryCount());
        // The following entry is stored and far shorter than the large dropped ones, so leftovers
        // of those would reach beyond it if the file were not cut back or overwritten properly.
        ASSERT_EQ(ZIP_OK, zip.OpenNewEntry("after", info, 0, 0));
        ASSERT_EQ(ZIP_OK, zip.WriteEntryData(after.data(), (unsigned)after.size()));
        ASSERT_EQ(ZIP_OK, zip.CloseEntry(nullptr));
        ASSERT_EQ(ZIP_OK, zip.Close(nullptr));

        std::string out;
        EXPECT_EQ(0, testenv::Run("unzip -tq " + Quote(path) + " 2>&1", &out)) << out;
        // unzip can still read an archive with stray bytes between its entries and merely warns
        // about them, so the exit status alone would not reveal remains of the dropped entry.
        EXPECT_EQ(std::string::npos, out.find("extra bytes")) << out;
        std::map<std::string, std::string> all = ziptest::ReadAll(path);
        ASSERT_EQ(2u, all.size());
        EXPECT_EQ(before, all["before"]);
        EXPECT_EQ(after, all["after"]);
    }
}

TEST_F(ZipWriterTest, GatheredWritesPutEveryEntryWhereTheDirectorySays)
{
    std::vector<Entry> entries;
    for (int i = 0; i < 3000; i++) {
        Entry e;
        e.name = "small/" + std::to_string(i);
        // Sizes run through 300, 400 and so on up to 900 bytes, and the seed is the index. Entries
        // therefore end at irregular positions in a gathered piece, and swapped contents are
        // noticed.
        e.data = testenv::RandomBytes(300 + (size_t)(i % 7) * 100, (uint32_t)i);
        e.level = i % 3 == 0 ? 0 : 6;
        entries.push_back(e);
        // This holds for i = 500, 1500 and 2500, which places three big entries among the small
        // ones, so gathered bytes are pending before each and gathering resumes after it.
        if (i % 1000 == 500) {
            // Larger than a gathered piece: written past the buffer.
            Entry big;
            big.name = "big/" + std::to_string(i);
            // The size is 1048576 + 4321 * i: 3209076 bytes for i = 500 and 11851076 for i = 2500.
            // The first is stored and the other two are deflated.
            big.data = testenv::RandomBytes((size_t)(1 << 20) + 4321 * (size_t)i, (uint32_t)i + 7);
            big.level = i == 500 ? 0 : 6;
            entries.push_back(big);
        }
    }
    // Both ways of keeping the central records until Close are run, since they have to give the
    // same offsets.
    for (int centralInMemory = 0; centralInMemory <= 1; centralInMemory++) {
        SCOPED_TRACE(centralInMemory);
        std::string path = ScratchPath("gathered" + std::to_string(centralInMemory) + ".zip");
        CZipFile zip;
        ASSERT_EQ(1, zip.Open(path.c_str(), centralInMemory));
        // Where each entry begins, as the writer counts it while it gathers.
        std::string offsets;
        for (const Entry& e : entries) {
            // The count is read before OpenNewEntry, while the archive stands between two entries.
            // It has to include bytes that are gathered but not yet in the file, or the offsets
            // would fall behind the ones in the directory.
            offsets += std::to_string(zip.GetWrittenSize()) + "\n";
            CZipNewEntryInfo info;
            info.time = e.time;
            ASSERT_EQ(ZIP_OK, zip.OpenNewEntry(e.name.c_str(), info, e.level, 0)) << e.name;
            ASSERT_EQ(ZIP_OK, zip.WriteEntryData(e.data.data(), (unsigned)e.data.size())) << e.name;
            ASSERT_EQ(ZIP_OK, zip.CloseEntry(nullptr)) << e.name;
        }
        ASSERT_EQ(ZIP_OK, zip.Close("c"));

        std::string out;
        EXPECT_EQ(0, testenv::Run("unzip -tq " + Quote(path) + " 2>&1", &out)) << out;
        // Python reads the offsets from the directory and every entry's data.
        ASSERT_EQ(0, testenv::Run("python3 -c " +
                                      Quote("import sys,zipfile\n"
                                            "z=zipfile.ZipFile(sys.argv[1])\n"
                                            "for i in z.infolist(): print(i.header_offset)\n") +
                                      " " + Quote(path),
                                  &out));
        // Python lists the entries in directory order, one offset per line, so a single string
        // comparison covers offsets and order for the whole archive.
        EXPECT_EQ(offsets, out);
        std::map<std::string, std::string> all = ziptest::ReadAll(path);
        // ReadAll gives a map keyed by name, so equal counts also show that no two entries came
        // back under one name.
        ASSERT_EQ(entries.size(), all.size());
        // Comparing inside ASSERT_TRUE keeps a mismatch from printing megabytes of binary data;
        // the name is enough to find the entry.
        for (const Entry& e : entries)
            ASSERT_TRUE(all[e.name] == e.data) << e.name;
    }
}

// A write that fails while bytes are gathered fails the archive: a later
// call says so (at the latest Close), the failure names the archive and the
// system's reason, and no call after it reports success.
TEST_F(ZipWriterTest, AFailedGatheredWriteFailsTheArchiveAndNamesIt)
{
    std::string path = ScratchPath("limited.zip");
    struct Case {
        // With 8000 entries of 200 bytes the data alone comes to 1600000 bytes, well past the
        // limit of 300000 set below, so the loop must meet the failure before it runs out of
        // entries. In the second case the first entry alone is too large.
        size_t entrySize;   // stored random bytes per entry
        int entries;
    } cases[] = {
        {200, 8000},      // many small entries: only gathered writes fail
        {1500000, 2},     // entries larger than the buffer: direct writes fail
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entrySize);
        struct rlimit saved, limited;
        getrlimit(RLIMIT_FSIZE, &saved);
        limited = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise
        // the soft one again afterwards without special rights.
        limited.rlim_cur = 300000;
        // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With
        // the signal ignored the write fails with EFBIG instead, and the writer gets an error it
        // can report.
        signal(SIGXFSZ, SIG_IGN);
        CZipFile zip;
        ASSERT_EQ(1, zip.Open(path.c_str(), 0));
        // The limit is set after Open so that an early return from the ASSERT cannot leave it in
        // force for later tests.
        setrlimit(RLIMIT_FSIZE, &limited);
        int firstFailure = ZIP_OK;
        std::string data = testenv::RandomBytes(c.entrySize, 3);
        // The loop stops at the first failing call. The gathered writes can fail long after the
        // entry whose bytes they carry, so it does not matter which call or which entry reports
        // it.
        for (int i = 0; i < c.entries && firstFailure == ZIP_OK; i++) {
            CZipNewEntryInfo info;
            std::string name = "f" + std::to_string(i);
            firstFailure = zip.OpenNewEntry(name.c_str(), info, 0, 0);
            if (firstFailure == ZIP_OK)
                firstFailure = zip.WriteEntryData(data.data(), (unsigned)data.size());
            // CloseEntry is called even after a failure, but its result counts only if nothing
            // failed before it, so firstFailure keeps the earliest error.
            int closed = zip.CloseEntry(nullptr);
            if (firstFailure == ZIP_OK)
                firstFailure = closed;
        }
        int closeResult = zip.Close(nullptr);
        // The limit applies to the whole process, so it is lifted before the checks and before the
        // next case.
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_NE(ZIP_OK, closeResult);
        // The error has to surface inside the loop and Close has to repeat it; a Close that
        // returned ZIP_OK after a lost write would pass off a damaged file as finished.
        EXPECT_NE(ZIP_OK, firstFailure);
        std::string failure = zip.GetFailure().GetText();
        EXPECT_NE(std::string::npos, failure.find(path)) << failure;
        // This is the system's message for EFBIG, so the reason must have been kept from the
        // failed write until after Close.
        EXPECT_NE(std::string::npos, failure.find("File too large")) << failure;
        // What was written is no archive a reader would take for whole.
        CUnzFile reader;
        EXPECT_EQ(0, reader.Open(path.c_str()));
    }
}

TEST_F(ZipWriterTest, EmptyArchiveIsTheEndRecordAlone)
{
    std::string path = ScratchPath("empty.zip");
    ASSERT_EQ("", ziptest::WriteArchive(path, {}));
    // An end record without a comment is 22 bytes: the signature, four 4-byte groups for disk
    // numbers, entry counts, directory size and directory offset, and a 2-byte comment length.
    // With no entries everything after the signature is zero.
    EXPECT_EQ("504b0506" "00000000" "00000000" "00000000" "00000000" "0000", Hex(ReadFile(path)));
    // No directory: the reader does not open it.
    CUnzFile zip;
    EXPECT_EQ(0, zip.Open(path.c_str()));
}

TEST_F(ZipWriterTest, SpillFileAndMemoryDirectoryWriteTheSameBytes)
{
    std::vector<Entry> entries;
    for (int i = 0; i < 50; i++) {
        Entry e;
        e.name = "dir/file" + std::to_string(i);
        // Entry 0 is empty and the largest has 49000 bytes, while the level runs through 0 to 9,
        // so the two archives agree over stored, deflated and empty entries alike.
        e.data = testenv::RandomBytes((size_t)i * 1000, (uint32_t)i);
        e.level = i % 10;
        entries.push_back(e);
    }
    std::string spilled = ScratchPath("spill.zip"), memory = ScratchPath("memory.zip");
    // The last argument chooses where central records wait until Close: 0 for the spill file, 1
    // for memory. Both calls get the same entries, so times and attributes cannot make the outputs
    // differ.
    ASSERT_EQ("", ziptest::WriteArchive(spilled, entries, "c", 0));
    ASSERT_EQ("", ziptest::WriteArchive(memory, entries, "c", 1));
    EXPECT_EQ(ReadFile(memory), ReadFile(spilled));
}

// The calls form one sequence on one archive, and each refusal must leave the state as it was, or
// the valid calls after it would fail. Reordering the lines changes what they check.
TEST_F(ZipWriterTest, WrongCallsAreRefused)
{
    std::string path = ScratchPath("calls.zip");
    CZipFile zip;
    CZipNewEntryInfo info;
    char byte = 'x';
    EXPECT_EQ(ZIP_BADCALL, zip.OpenNewEntry("a", info, 6, 0));   // not open
    EXPECT_EQ(ZIP_BADCALL, zip.Close(nullptr));
    ASSERT_EQ(1, zip.Open(path.c_str(), 0));
    // From here the archive is open but has no entry, so a missing name, data without an entry and
    // a close without an entry are refused.
    EXPECT_EQ(ZIP_BADCALL, zip.OpenNewEntry(nullptr, info, 6, 0));
    EXPECT_EQ(ZIP_BADCALL, zip.WriteEntryData(&byte, 1));
    EXPECT_EQ(ZIP_BADCALL, zip.CloseEntry(nullptr));
    // A name the reader could not take back is refused, not written.
    std::string longName(ZIP_MAX_NAME_LENGTH + 1, 'n');
    EXPECT_EQ(ZIP_BADCALL, zip.OpenNewEntry(longName.c_str(), info, 6, 0));
    // A name of exactly ZIP_MAX_NAME_LENGTH is still accepted, which fixes the limit as inclusive.
    // It also shows that the refused longer name left no entry open.
    ASSERT_EQ(ZIP_OK, zip.OpenNewEntry(longName.substr(0, ZIP_MAX_NAME_LENGTH).c_str(), info, 6, 0));
    // One entry can be open at a time; the refused "b" must not disturb the open one, which still
    // takes its byte on the next line.
    EXPECT_EQ(ZIP_BADCALL, zip.OpenNewEntry("b", info, 6, 0));
    EXPECT_EQ(ZIP_OK, zip.WriteEntryData(&byte, 1));
    // Close with an entry open leaves the archive open.
    EXPECT_EQ(ZIP_BADCALL, zip.Close(nullptr));
    EXPECT_TRUE(zip.IsOpen());
    EXPECT_EQ(ZIP_OK, zip.CloseEntry(nullptr));
    // The refused calls must not have been counted: of all the attempts one entry was completed.
    EXPECT_EQ(1, zip.GetEntryCount());
    EXPECT_EQ(ZIP_OK, zip.Close(nullptr));
    EXPECT_FALSE(zip.IsOpen());
    auto all = ziptest::ReadAll(path);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ("x", all[longName.substr(0, ZIP_MAX_NAME_LENGTH)]);
}

TEST_F(ZipWriterTest, ALinkAtTheArchivePathIsNotWrittenThrough)
{
    // Archives are built under a temporary name beside the old one; a link
    // planted under that name leaves the file it points to alone.
    std::string victim = ScratchPath("victim");
    testenv::WriteFile(victim, "keep me");
    std::string path = ScratchPath("planted.zip");
    // The link has to exist before Open, because what is tested is how Open treats a path that is
    // already taken by a link.
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    CZipFile zip;
    // Both directory modes are tried, since each must refuse the link before anything is truncated
    // or written. Reading the target afterwards shows that it kept its content.
    EXPECT_EQ(0, zip.Open(path.c_str(), 0));
    EXPECT_EQ(0, zip.Open(path.c_str(), 1));
    EXPECT_EQ("keep me", testenv::ReadFile(victim));
}

TEST_F(ZipWriterTest, TooLongCommentIsCutSoTheReaderStillFindsTheEndRecord)
{
    // The comment length field of an end record has 2 bytes and holds at most 65535, so 70000
    // characters cannot be described there. Writing them all would leave a length that disagrees
    // with the file's end, where readers look for the record.
    std::string comment(70000, 'c');
    std::string path = ScratchPath("comment.zip");
    Entry e;
    e.name = "a";
    e.data = "data";
    // Cutting the comment is not an error: WriteArchive still reports success, and the caller
    // learns of the cut only by reading the comment back.
    ASSERT_EQ("", ziptest::WriteArchive(path, {e}, comment.c_str()));
    CUnzFile zip;
    ASSERT_EQ(1, zip.Open(path.c_str()));
    EXPECT_EQ(comment.substr(0, ZIP_MAX_COMMENT_LENGTH), std::string(zip.GetComment()));
    EXPECT_EQ((int)ZIP_MAX_COMMENT_LENGTH, zip.GetComment().GetLength());
    std::string out;
    EXPECT_EQ(0, testenv::Run("unzip -tq " + Quote(path) + " 2>&1", &out)) << out;
}

// The standard end record holds up to 65535 entries; from 65536 on the
// extended record with a 4-byte count takes over.
TEST_F(ZipWriterTest, EndRecordKindFollowsTheEntryCount)
{
    // Both records are 22 bytes, because one 4-byte count takes the room of the two 2-byte counts.
    // That is why the last 22 bytes can be compared in either case.
    struct Case {
        int count;
        const char* endRecord;
    };
    // Every entry: stored, empty, time 0, a 5-byte name: 35 bytes of local
    // header, 51 bytes of central record.
    const Case cases[] = {
        {65535, "504b0506" "0000" "0000" "ffff" "ffff" "cdff3200" "ddff2200" "0000"},
        {65536, "504b0706" "0000" "0000" "00000100" "00003300" "00002300" "0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::string path = ScratchPath("many.zip");
        {
            CZipFile zip;
            ASSERT_EQ(1, zip.Open(path.c_str(), 0));
            CZipNewEntryInfo info;
            // The time is fixed at 0 so that the 4-byte form is used; a time from 2^31 on would
            // lengthen both headers and shift the numbers above.
            info.time = 0;
            char name[16];
            for (int i = 0; i < c.count; i++) {
                // The index stays below 100000, so the name always has five digits, which the
                // sizes above rely on. The names are also distinct.
                snprintf(name, sizeof(name), "%05d", i % 100000);
                ASSERT_EQ(ZIP_OK, zip.OpenNewEntry(name, info, 0, 0));
                // No WriteEntryData call comes between open and close: an entry without data is
                // valid.
                ASSERT_EQ(ZIP_OK, zip.CloseEntry(nullptr));
            }
            ASSERT_EQ(ZIP_OK, zip.Close(nullptr));
        }
        std::string bytes = ReadFile(path);
        ASSERT_GE(bytes.size(), 22u);
        EXPECT_EQ(c.endRecord, Hex(bytes.substr(bytes.size() - 22)));
        CUnzFile zip;
        ASSERT_EQ(1, zip.Open(path.c_str()));
        // The reader has to recognise both signatures and take the count from the field that
        // belongs to each.
        EXPECT_EQ(c.count, zip.GetEntryCount());
    }
}

TEST_F(ZipWriterTest, SeventyThousandEntriesRoundTrip)
{
    std::string path = ScratchPath("70000.zip");
    // More than 65535, so this archive ends with the extended record and its 4-byte count.
    const int count = 70000;
    {
        CZipFile zip;
        ASSERT_EQ(1, zip.Open(path.c_str(), 0));
        for (int i = 0; i < count; i++) {
            CZipNewEntryInfo info;
            // Time and external attributes both carry the index, so the walk below can tell from
            // the record alone whether it stands on the right entry.
            info.time = 1000000000 + i;
            info.externalAttributes = (uint32_t)i;
            std::string name = "folder" + std::to_string(i % 97) + "/file" + std::to_string(i);
            std::string data = std::to_string(i * 31);
            ASSERT_EQ(ZIP_OK, zip.OpenNewEntry(name.c_str(), info, i % 2 ? 6 : 0, 0));
            ASSERT_EQ(ZIP_OK, zip.WriteEntryData(data.data(), (unsigned)data.size()));
            ASSERT_EQ(ZIP_OK, zip.CloseEntry(nullptr));
        }
        ASSERT_EQ(ZIP_OK, zip.Close("big"));
    }
    CUnzFile zip;
    ASSERT_EQ(1, zip.Open(path.c_str()));
    ASSERT_EQ(count, zip.GetEntryCount());
    // Straight to the last entry of a freshly opened archive.
    ASSERT_EQ(UNZ_OK, zip.GoToFile(count - 1));
    CZipEntryInfo info;
    ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
    EXPECT_STREQ(("folder" + std::to_string((count - 1) % 97) + "/file" + std::to_string(count - 1)).c_str(),
                 info.name);
    // Stepping past the end reports UNZ_NOMORE and leaves the position on the last entry, as the
    // index on the next line shows.
    EXPECT_EQ(UNZ_NOMORE, zip.GoToNextFile());
    EXPECT_EQ(count - 1, zip.GetCurrentFileIndex());
    // Walk everything and check a sample of the data.
    ASSERT_EQ(UNZ_OK, zip.GoToFirstFile());
    int seen = 0;
    int r;
    // The first entry is already current after GoToFirstFile, so the body runs before the first
    // step. The loop ends on any result but UNZ_OK, and the check after it tells the normal end
    // from an error.
    do {
        ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
        EXPECT_EQ((uint32_t)seen, info.externalAttributes);
        EXPECT_EQ(1000000000 + seen, info.time);
        // Multiples of 5000 give 14 entries and the last one makes 15. With even and odd indexes
        // stored and deflated, the final odd one makes sure a deflated entry is read too.
        if (seen % 5000 == 0 || seen == count - 1) {
            int result = -1;
            EXPECT_EQ(std::to_string(seen * 31), ziptest::ReadCurrent(zip, &result));
            EXPECT_EQ(UNZ_OK, result);
        }
        seen++;
        r = zip.GoToNextFile();
    } while (r == UNZ_OK);
    EXPECT_EQ(UNZ_NOMORE, r);
    EXPECT_EQ(count, seen);
    // Stepping back and jumping to known entries needs no walk.
    ASSERT_EQ(UNZ_OK, zip.GoToFile(12345));
    ASSERT_EQ(UNZ_OK, zip.GoToPreviousFile());
    ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
    EXPECT_STREQ(("folder" + std::to_string(12344 % 97) + "/file12344").c_str(), info.name);
    // The count itself is one past the last valid index and is refused.
    EXPECT_EQ(UNZ_BADCALL, zip.GoToFile(count));
}

TEST_F(ZipWriterTest, CopyEntriesSkipsNamesAndStubsOldEntries)
{
    // Read once and reused, so the times compared at the end match to the second even if the test
    // runs slowly.
    const int64_t now = time(nullptr);
    std::vector<Entry> entries;
    auto add = [&](const std::string& name, const std::string& data, int level, int64_t when) {
        Entry e;
        e.name = name;
        e.data = data;
        e.level = level;
        e.time = when;
        e.externalAttributes = 0100600;
        e.internalAttributes = 2;
        entries.push_back(e);
    };
    // The six entries cover each outcome of the copy: skipped as set information, copied deflated,
    // copied stored, skipped because already written, reduced to a stub for its age, and copied
    // while empty.
    add("vxinfo.dsc", "definition", 6, now);
    add("keep/deflated.txt", std::string(100000, 'k'), 6, now - 3600);
    add("keep/stored.bin", testenv::RandomBytes(200000, 3), 0, now - 7200);
    add("changed.txt", "old text", 6, now);
    add("old.txt", "too old to keep", 6, now - 10 * 86400);
    add("keep/empty", "", 6, now);
    std::string oldPath = ScratchPath("old.zip");
    ASSERT_EQ("", ziptest::WriteArchive(oldPath, entries));

    // Two separate lists of names to leave out: those already in the new archive and those holding
    // information about the set. vxinfo.sec does not occur in the source, so a listed name without
    // an entry does no harm.
    CQuickStringSearcher written(1), setInfo(1);
    written.AddCopy("changed.txt", nullptr);
    setInfo.AddCopy("vxinfo.dsc", nullptr);
    setInfo.AddCopy("vxinfo.sec", nullptr);

    std::string newPath = ScratchPath("new.zip");
    {
        CUnzFile source;
        ASSERT_EQ(1, source.Open(oldPath.c_str()));
        CZipFile zip;
        ASSERT_EQ(1, zip.Open(newPath.c_str(), 0));
        CZipNewEntryInfo info;
        info.time = now;
        // The new version goes in before the copy, and its name is in the written list. Without
        // that the old entry would be copied as well and the archive would hold the name twice.
        ASSERT_EQ(ZIP_OK, zip.OpenNewEntry("changed.txt", info, 6, 0));
        ASSERT_EQ(ZIP_OK, zip.WriteEntryData("new text", 8));
        ASSERT_EQ(ZIP_OK, zip.CloseEntry(nullptr));
        // The last argument is an age in seconds, here 7 days. old.txt is 10 days old and becomes
        // a stub, while the other candidates are at most two hours old, so a slow run cannot
        // change the outcome.
        ASSERT_EQ(1, zip.CopyEntriesFrom(source, &written, &setInfo, 7 * 86400));
        ASSERT_EQ(ZIP_OK, zip.Close(nullptr));
    }
    std::string out;
    EXPECT_EQ(0, testenv::Run("unzip -tq " + Quote(newPath) + " 2>&1", &out)) << out;

    auto all = ziptest::ReadAll(newPath);
    // Six source entries less the two skipped, plus the new changed.txt, make five. The stub
    // counts, because the old entry keeps its place in the directory.
    EXPECT_EQ(5u, all.size());
    EXPECT_EQ(0u, all.count("vxinfo.dsc"));
    EXPECT_EQ("new text", all["changed.txt"]);
    EXPECT_EQ(std::string(100000, 'k'), all["keep/deflated.txt"]);
    EXPECT_EQ(testenv::RandomBytes(200000, 3), all["keep/stored.bin"]);
    EXPECT_EQ("", all["keep/empty"]);
    // Looking a name up in the map gives an empty string for a missing entry too; that old.txt is
    // really there is shown by LocateFile further down.
    EXPECT_EQ("", all["old.txt"]);

    // Copies keep name, time and attributes; the stub has no data at all.
    CUnzFile copy;
    ASSERT_EQ(1, copy.Open(newPath.c_str()));
    CZipEntryInfo info;
    ASSERT_EQ(UNZ_OK, copy.LocateFile("keep/deflated.txt"));
    ASSERT_EQ(UNZ_OK, copy.GetCurrentFileInfo(&info));
    EXPECT_EQ(now - 3600, info.time);
    EXPECT_EQ(0100600u, info.externalAttributes);
    EXPECT_EQ(2u, info.internalAttributes);
    // The copy is still deflated, so its method survived the transfer along with its time and
    // attributes.
    EXPECT_EQ(8u, info.method);
    ASSERT_EQ(UNZ_OK, copy.LocateFile("old.txt"));
    ASSERT_EQ(UNZ_OK, copy.GetCurrentFileInfo(&info));
    EXPECT_EQ(now - 10 * 86400, info.time);
    EXPECT_EQ(0u, info.compressedSize);
    EXPECT_EQ(0u, info.uncompressedSize);
    // old.txt was deflated in the source. With its data gone it has to be marked stored, since a
    // deflate stream is never zero bytes long.
    EXPECT_EQ(0u, info.method);
    EXPECT_EQ(2u, info.internalAttributes);
    // A deflated empty entry is copied with no data bytes, as a stored entry
    // (unzip refuses a deflated entry without compressed data).
    ASSERT_EQ(UNZ_OK, copy.LocateFile("keep/empty"));
    ASSERT_EQ(UNZ_OK, copy.GetCurrentFileInfo(&info));
    EXPECT_EQ(0u, info.compressedSize);
    EXPECT_EQ(0u, info.method);
}

TEST_F(ZipWriterTest, CreateZipFromFilesStoresFilesUnderTheirPaths)
{
    std::string a = ScratchPath("a.txt"), b = ScratchPath("sub/b.bin");
    testenv::WriteFile(a, "alpha");
    // The folder has to exist before the file in it is written.
    testenv::Run("mkdir -p " + Quote(ScratchPath("sub")));
    testenv::WriteFile(b, testenv::RandomBytes(400000, 9));
    KStringArray files;
    files.SetAtExtend(0, a.c_str());
    files.SetAtExtend(1, b.c_str());
    std::string path = ScratchPath("log.zip");
    ASSERT_EQ(1, CreateZipFromFiles(path.c_str(), files, "mail log"));
    auto all = ziptest::ReadAll(path);
    ASSERT_EQ(2u, all.size());
    // Entry names are the full paths without the leading slash, which substr(1) removes; the
    // folders above the file stay part of the name.
    EXPECT_EQ("alpha", all[a.substr(1)]);
    EXPECT_EQ(testenv::RandomBytes(400000, 9), all[b.substr(1)]);
    std::string out;
    EXPECT_EQ(0, testenv::Run("unzip -tq " + Quote(path) + " 2>&1", &out)) << out;

    // A missing file fails the whole archive and leaves nothing behind.
    files.SetAtExtend(2, ScratchPath("missing").c_str());
    EXPECT_EQ(0, CreateZipFromFiles(path.c_str(), files, nullptr));
    EXPECT_FALSE(testenv::Exists(path));
}

// The extra field that gives a delta entry the size of the file it rebuilds:
// its bytes, and finding it among other fields, whole fields only.
TEST_F(ZipWriterTest, FileSizeExtraFieldBytesAndSearch)
{
    unsigned char field[ZIP_EXTRA_FILE_SIZE_LENGTH];
    // On success the return value points just past the field, so a caller can append the next one
    // there. If the room is even one byte short the result is null, as the second call shows.
    ASSERT_EQ(field + sizeof(field), PutZipFileSizeExtra(field, field + sizeof(field), 5000000000ull));
    const std::string bytes((const char*)field, sizeof(field));
    // The layout is a 2-byte id, a 2-byte length of 8 and an 8-byte value, all low byte first.
    // 5000000000 is 0x12a05f200, stored as 00 f2 05 2a 01 00 00 00; it needs more than 32 bits, so
    // a value cut to 4 bytes would be noticed.
    EXPECT_EQ("5056080000f2052a01000000", Hex(bytes));
    EXPECT_EQ(nullptr, PutZipFileSizeExtra(field, field + sizeof(field) - 1, 1));

    // The length is passed because the bytes include a zero, at which a plain C string would end.
    const std::string other("\x55\x54\x05\x00\x01\x02\x03\x04\x05", 9);   // a time field of another tool
    struct Case {
        std::string extra;
        int found;
    };
    // The search walks from field to field by their lengths. With other + bytes it skips 4 + 5 = 9
    // bytes and finds our id. In the last case the first field claims 255 bytes where 12 remain,
    // so the walk ends there although our field follows in plain sight.
    const Case cases[] = {
        {bytes, 1},
        {other + bytes, 1},
        {bytes + other, 1},
        {other, 0},
        {"", 0},
        {bytes.substr(0, 11), 0},                                   // cut short
        {std::string("\x50\x56\x04\x00\x01\x02\x03\x04", 8), 0},   // our id, wrong length
        {std::string("\x55\x54\xff\x00", 4) + bytes, 0},          // a field that runs past the end
    };
    for (const Case& c : cases) {
        // A value unlike the expected one, so a search that reported success without storing the
        // size would fail.
        uint64_t size = 7;
        const unsigned char* p = (const unsigned char*)c.extra.data();
        EXPECT_EQ(c.found, FindZipFileSizeExtra(p, p + c.extra.size(), &size)) << Hex(c.extra);
        if (c.found) {
            EXPECT_EQ(5000000000ull, size);
        }
    }

    // Readers that do not know the field pass over it: python's zipfile reads
    // the entry, and our reader gives the size with the record.
    Entry e = ziptest::MakeEntry("home/a.txt.dvpatch", std::string(300, 'd'));
    const std::string path = ScratchPath("delta.zip");
    // The extra fields are given in entry order. There is one for two entries, so the second is
    // written without, and the reader must not carry the first entry's size over to it.
    ASSERT_EQ("", ziptest::WriteArchive(path, {e, ziptest::MakeEntry("home/b.txt", "b")}, nullptr, 0,
                                        {other + bytes}));
    std::string out;
    EXPECT_EQ(0, testenv::Run("python3 -c " +
                                  Quote("import sys,zipfile\n"
                                        "z=zipfile.ZipFile(sys.argv[1])\n"
                                        "assert z.testzip() is None\n"
                                        "print(len(z.read('home/a.txt.dvpatch')))\n") +
                                  " " + Quote(path) + " 2>&1",
                              &out))
        << out;
    EXPECT_EQ("300\n", out);
    CUnzFile zip;
    ASSERT_EQ(1, zip.Open(path.c_str()));
    CZipEntryInfo info;
    ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
    EXPECT_EQ(1u, info.hasFileSize);
    EXPECT_EQ(5000000000ull, info.fileSize);
    ASSERT_EQ(UNZ_OK, zip.GoToNextFile());
    ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
    EXPECT_EQ(0u, info.hasFileSize);
    EXPECT_EQ("b", ziptest::ReadAll(path)["home/b.txt"]);
}

TEST_F(ZipWriterTest, LittleEndianHelpers)
{
    unsigned char buffer[8];
    PutLittleEndian(buffer, 0x0102030405060708ull, 8);
    EXPECT_EQ("0807060504030201", Hex(std::string((char*)buffer, 8)));
    // With a width of 2 the two low bytes are written and the higher ones are dropped without an
    // error, so the caller has to choose a width that fits the value.
    PutLittleEndian(buffer, 0xAABBCCDDull, 2);
    EXPECT_EQ("ddcc", Hex(std::string((char*)buffer, 2)));

    std::string path = ScratchPath("le.bin");
    // Three bytes are enough for one full read of 2 and leave a single byte for the read of 4 that
    // comes up short.
    testenv::WriteFile(path, std::string("\x01\x02\x03", 3));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_NE(-1, fd);
    uint64_t value = 99;
    EXPECT_EQ(0, ReadLittleEndian(fd, &value, 2));
    EXPECT_EQ(0x0201u, value);
    // The short read uses up the remaining byte, so the descriptor stands at the end of the file
    // for the next call.
    EXPECT_EQ(-1, ReadLittleEndian(fd, &value, 4));   // short read
    // At the end of the file the result is 0 and the value is set to 0, the same as for a stored
    // zero. A caller that has to tell the two apart needs another way to know where the file ends.
    EXPECT_EQ(0, ReadLittleEndian(fd, &value, 4));    // end of file
    EXPECT_EQ(0u, value);
    close(fd);
}

}  // namespace
