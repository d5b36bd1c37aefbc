// The archive reader: archives of other zip writers, damaged archives, and
// moving about in the central directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/UnzFile.h"
#include "engine/ZipFile.h"
#include "support/TestEnv.h"
#include "ZipTestUtil.h"

using testenv::Quote;
using testenv::ReadFile;
using testenv::WriteFile;
using ziptest::Entry;

namespace {

class ZipReaderTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        testenv::SandboxTest::SetUp();
        tree = ScratchPath("tree");
        std::string text;
        for (int i = 0; i < 5000; i++)
            text += "text line " + std::to_string(i) + "\n";
        files["a.txt"] = text;
        files["b.bin"] = testenv::RandomBytes(300000, 11);
        files["sub/c.txt"] = "small file in a folder\n";
        files["sub/deeper/empty"] = "";
        files["name with & and spaces.txt"] = text.substr(0, 777);
        Sh("mkdir -p " + Quote(tree + "/sub/deeper"));
        for (auto& f : files)
            WriteFile(tree + "/" + f.first, f.second);
    }

    void Sh(const std::string& command)
    {
        std::string out;
        ASSERT_EQ(0, testenv::Run(command + " 2>&1", &out)) << command << "\n" << out;
    }

    // Every file of the tree must read back with its bytes; folder entries
    // read back empty.
    void ExpectTree(const std::string& archive)
    {
        auto all = ziptest::ReadAll(archive);
        ASSERT_FALSE(all.empty()) << archive << " does not open";
        for (auto& f : files) {
            ASSERT_EQ(1u, all.count(f.first)) << f.first;
            EXPECT_EQ(f.second, all[f.first]) << f.first;
        }
        for (auto& e : all) {
            if (!e.first.empty() && e.first.back() == '/')
                EXPECT_EQ("", e.second) << e.first;
            else
                EXPECT_EQ(1u, files.count(e.first)) << e.first;
        }
    }

    std::string PythonZip(const std::string& archive, const std::string& options)
    {
        std::string script =
            "import os,sys,zipfile\n"
            "root,out=sys.argv[1],sys.argv[2]\n"
            "z=zipfile.ZipFile(out,'w'," + options + ")\n"
            "for d,_,fs in os.walk(root):\n"
            "  for f in sorted(fs):\n"
            "    p=os.path.join(d,f)\n"
            "    z.write(p,os.path.relpath(p,root))\n"
            "z.comment=b'c'*int(os.environ.get('ZCOMMENTLEN','0'))\n"
            "z.close()\n";
        return "python3 -c " + Quote(script) + " " + Quote(tree) + " " + Quote(archive);
    }

    std::string tree;
    std::map<std::string, std::string> files;
};

TEST_F(ZipReaderTest, ReadsArchivesOfOtherWriters)
{
    struct Case {
        const char* name;
        std::string command;
    };
    std::string stub = ScratchPath("stub");
    WriteFile(stub, testenv::RandomBytes(5000, 5) + "#!/bin/sh\nexit 0\n");
    std::vector<Case> cases = {
        {"zip-X-0.zip", "cd " + Quote(tree) + " && zip -q -r -X -0 " + Quote(ScratchPath("zip-X-0.zip")) + " ."},
        {"zip-X-6.zip", "cd " + Quote(tree) + " && zip -q -r -X -6 " + Quote(ScratchPath("zip-X-6.zip")) + " ."},
        // Plain zip adds extra fields, of other lengths locally than centrally.
        {"zip.zip", "cd " + Quote(tree) + " && zip -q -r " + Quote(ScratchPath("zip.zip")) + " ."},
        {"py-deflated.zip", PythonZip(ScratchPath("py-deflated.zip"), "zipfile.ZIP_DEFLATED")},
        {"py-stored.zip", PythonZip(ScratchPath("py-stored.zip"), "zipfile.ZIP_STORED")},
        // Bytes in front of an archive whose offsets do not count them.
        {"prefixed.zip", "cat " + Quote(stub) + " " + Quote(ScratchPath("zip-X-6.zip")) + " > " +
                             Quote(ScratchPath("prefixed.zip"))},
        {"comment.zip", "ZCOMMENTLEN=60000 " +
                            PythonZip(ScratchPath("comment.zip"), "zipfile.ZIP_DEFLATED")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sh(c.command);
        ExpectTree(ScratchPath(c.name));
    }
    CUnzFile zip;
    ASSERT_EQ(1, zip.Open(ScratchPath("prefixed.zip").c_str()));
    EXPECT_EQ((int64_t)testenv::ReadFile(stub).size(), zip.GetLeadingOffset());
    ASSERT_EQ(1, zip.Open(ScratchPath("comment.zip").c_str()));
    EXPECT_EQ(60000, zip.GetComment().GetLength());

    // The local extra field of plain zip is there to be read.
    ASSERT_EQ(1, zip.Open(ScratchPath("zip.zip").c_str()));
    ASSERT_EQ(UNZ_OK, zip.LocateFile("a.txt"));
    ASSERT_EQ(UNZ_OK, zip.OpenCurrentFile());
    int size = zip.GetLocalExtraField(nullptr, 0);
    ASSERT_GT(size, 4);
    std::string extra(size, '\0');
    EXPECT_EQ(size, zip.GetLocalExtraField(&extra[0], (unsigned)size));
    EXPECT_EQ("UT", extra.substr(0, 2));
    EXPECT_EQ(UNZ_OK, zip.CloseCurrentFile());
}

TEST_F(ZipReaderTest, EndRecordMustLieInTheLastSearchWindow)
{
    // 65535 - 22 bytes of comment: the record starts 65535 bytes before the
    // end and is found; one byte more and it is out of reach.
    struct Case {
        int commentLength;
        int opens;
    };
    for (Case c : {Case{65513, 1}, Case{65514, 0}}) {
        SCOPED_TRACE(c.commentLength);
        std::string path = ScratchPath("c.zip");
        Sh("ZCOMMENTLEN=" + std::to_string(c.commentLength) + " " +
           PythonZip(path, "zipfile.ZIP_STORED"));
        CUnzFile zip;
        EXPECT_EQ(c.opens, zip.Open(path.c_str()));
    }
}

// Patches bytes of a file in place.
void Patch(const std::string& path, size_t offset, const std::string& bytes)
{
    std::string data = ReadFile(path);
    ASSERT_LE(offset + bytes.size(), data.size());
    data.replace(offset, bytes.size(), bytes);
    WriteFile(path, data);
}

TEST_F(ZipReaderTest, DataErrorsFailTheExtraction)
{
    // One stored entry "s" of 11 bytes at offset 0, then a deflated entry.
    auto make = [&](const std::string& path) {
        Entry s, d;
        s.name = "s";
        s.data = "hello world";
        s.level = 0;
        d.name = "d";
        d.data = std::string(50000, 'd') + testenv::RandomBytes(1000, 2);
        d.level = 6;
        ASSERT_EQ("", ziptest::WriteArchive(path, {s, d}));
    };
    std::string target = ScratchPath("out/file");
    struct Case {
        const char* what;
        const char* entry;
        size_t offset;         // into the archive
        std::string bytes;
        int readResult;        // of reading the entry through to its close
    };
    // Local header of "s": 30 bytes + 1 name byte, data at 31; sizes at 18
    // and 22. Central record of "s" follows the second entry.
    const Case cases[] = {
        {"flipped stored byte", "s", 33, "X", UNZ_CRCERROR},
        {"flipped deflated byte", "d", 31 + 11 + 31 + 20, "\xff\xff", 0},
        // Compressed size 5 of 11 in both headers: the data runs out.
        {"stored data runs out", "s", 18, std::string("\x05\0\0\0", 4), UNZ_DAMAGED},
        // Local name length 2 where the central record says 1.
        {"local name length differs", "s", 26, std::string("\x02\0", 2), UNZ_DAMAGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = ScratchPath("damaged.zip");
        make(path);
        Patch(path, c.offset, c.bytes);
        if (std::string(c.what) == "stored data runs out") {
            // The central record must agree, or the local check refuses it.
            std::string data = ReadFile(path);
            size_t central = data.find(std::string("PK\x01\x02", 4));
            ASSERT_NE(std::string::npos, central);
            Patch(path, central + 20, std::string("\x05\0\0\0", 4));
        }
        CUnzFile zip;
        ASSERT_EQ(1, zip.Open(path.c_str()));
        ASSERT_EQ(UNZ_OK, zip.LocateFile(c.entry));
        int result = 0;
        ziptest::ReadCurrent(zip, &result);
        if (c.readResult == 0)
            EXPECT_LT(result, 0);
        else
            EXPECT_EQ(c.readResult, result);
        // Extraction fails and leaves no partial file behind.
        EXPECT_EQ(0, zip.ExtractCurrentFile(target.c_str(), nullptr, 0));
        EXPECT_FALSE(testenv::Exists(target));
        EXPECT_FALSE(zip.IsEntryOpen());
    }
    // The undamaged archive extracts, folders made on the way.
    std::string path = ScratchPath("good.zip");
    make(path);
    CUnzFile zip;
    ASSERT_EQ(1, zip.Open(path.c_str()));
    char small[7];
    ASSERT_EQ(1, zip.ExtractCurrentFile(target.c_str(), small, sizeof(small)));
    EXPECT_EQ("hello world", ReadFile(target));
}

TEST_F(ZipReaderTest, DamagedDirectoriesDoNotOpen)
{
    auto make = [&](const std::string& path) {
        Entry a, b;
        a.name = "a";
        a.data = "first";
        b.name = "b";
        b.data = "second";
        ASSERT_EQ("", ziptest::WriteArchive(path, {a, b}));
    };
    struct Case {
        const char* what;
        size_t fromEnd;        // offset of the patch, counted back from the end
        std::string bytes;
    };
    // End record (22 bytes at the end): counts at 8 and 10, directory size at
    // 12, offset at 16.
    const Case cases[] = {
        {"count beyond what the directory holds", 22 - 8, std::string("\xff\xff\xff\xff", 4)},
        {"counts differ", 22 - 10, std::string("\x03\0", 2)},
        {"directory larger than the file", 22 - 12, std::string("\0\0\0\x10", 4)},
        {"directory size 0", 22 - 12, std::string("\0\0\0\0", 4)},
        {"directory beyond its end record", 22 - 16, std::string("\xff\xff\0\0", 4)},
        {"bad central signature", 22 + 2 * 47, "XX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = ScratchPath("dir.zip");
        make(path);
        size_t size = ReadFile(path).size();
        Patch(path, size - c.fromEnd, c.bytes);
        CUnzFile zip;
        EXPECT_EQ(0, zip.Open(path.c_str()));
        EXPECT_FALSE(zip.IsOpen());
    }
    // The last central record (47 bytes) claims wide time and sizes, a fixed
    // part of 58 bytes: reading it would run past the end of the directory.
    std::string cutPath = ScratchPath("cut.zip");
    make(cutPath);
    Patch(cutPath, ReadFile(cutPath).size() - 22 - 47 + 6, std::string("\x20\0", 2));
    CUnzFile cut;
    ASSERT_EQ(1, cut.Open(cutPath.c_str()));
    EXPECT_EQ(UNZ_DAMAGED, cut.GoToNextFile());

    CUnzFile zip;
    EXPECT_EQ(0, zip.Open(ScratchPath("missing.zip").c_str()));
    WriteFile(ScratchPath("tiny"), "PK");
    EXPECT_EQ(0, zip.Open(ScratchPath("tiny").c_str()));
}

TEST_F(ZipReaderTest, EntriesWithUnreadableNamesAreRefusedOneByOne)
{
    // A name longer than the name buffer, and one with a zero byte (which
    // would read as "hid"), between two good entries.
    std::string path = ScratchPath("refused.zip");
    std::string script =
        "import sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1],'w')\n"
        "z.writestr('short','x')\n"
        "z.writestr('n'*20000,'y')\n"
        "z.writestr('hid\\x01den','z')\n"
        "z.writestr('after','after data')\n"
        "z.close()\n"
        "b=open(sys.argv[1],'rb').read().replace(b'hid\\x01den',b'hid\\x00den')\n"
        "open(sys.argv[1],'wb').write(b)\n";
    Sh("python3 -c " + Quote(script) + " " + Quote(path));
    CUnzFile zip;
    ASSERT_EQ(1, zip.Open(path.c_str()));
    EXPECT_EQ(4, zip.GetEntryCount());
    CZipEntryInfo info;
    struct Step {
        int code;
        std::string nameStart;
    } steps[] = {{UNZ_OK, "short"},
                 {UNZ_REFUSED, std::string(ZIP_MAX_NAME_LENGTH, 'n')},
                 {UNZ_REFUSED, "hid"},
                 {UNZ_OK, "after"}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].code, i == 0 ? zip.GoToFirstFile() : zip.GoToNextFile());
        EXPECT_EQ(steps[i].code, zip.GetCurrentFileInfo(&info));
        EXPECT_EQ(steps[i].nameStart, std::string(info.name));
        // A refused entry cannot be opened; the walk goes on past it.
        EXPECT_EQ(steps[i].code == UNZ_OK ? UNZ_OK : UNZ_REFUSED, zip.OpenCurrentFile());
        zip.CloseCurrentFile();
    }
    EXPECT_EQ(UNZ_NOMORE, zip.GoToNextFile());
    // Looking up a name never stops at (or matches) a refused entry.
    EXPECT_EQ(UNZ_NOMORE, zip.LocateFile("hid"));
    ASSERT_EQ(UNZ_OK, zip.LocateFile("after"));
    ASSERT_EQ(UNZ_OK, zip.OpenCurrentFile());
    char data[32] = {};
    EXPECT_EQ(10, zip.ReadCurrentFile(data, sizeof data));
    EXPECT_EQ(UNZ_OK, zip.CloseCurrentFile());
    EXPECT_EQ(UNZ_REFUSED, zip.GoToFile(1));
    EXPECT_EQ(UNZ_OK, zip.GoToFile(3));
    int count = 0;
    uint64_t compressed = 0, uncompressed = 0;
    EXPECT_EQ(UNZ_OK, zip.GetArchiveInfo(&count, nullptr, &compressed, &uncompressed));
    EXPECT_EQ(1u + 1u + 1u + 10u, uncompressed);

    // An archive whose first entry is refused still opens.
    std::string first = ScratchPath("first.zip");
    Sh("python3 -c " + Quote("import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                             "z.writestr('m'*20000,'y')\nz.writestr('b','x')\nz.close()\n") +
       " " + Quote(first));
    ASSERT_EQ(1, zip.Open(first.c_str()));
    EXPECT_EQ(UNZ_REFUSED, zip.GetCurrentFileInfo(&info));
    EXPECT_EQ(UNZ_OK, zip.GoToNextFile());
    ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
    EXPECT_STREQ("b", info.name);
}

TEST_F(ZipReaderTest, Navigation)
{
    std::vector<Entry> entries;
    for (const char* name : {"one", "Two", "three"}) {
        Entry e;
        e.name = name;
        e.data = std::string(name) + " data";
        e.level = e.name == "Two" ? 0 : 9;
        entries.push_back(e);
    }
    std::string path = ScratchPath("nav.zip");
    ASSERT_EQ("", ziptest::WriteArchive(path, entries, "the comment"));
    CUnzFile zip;
    CZipEntryInfo info;
    EXPECT_EQ(UNZ_DAMAGED, zip.GetCurrentFileInfo(&info));
    EXPECT_EQ(UNZ_BADCALL, zip.OpenCurrentFile());
    ASSERT_EQ(1, zip.Open(path.c_str()));
    EXPECT_EQ(3, zip.GetEntryCount());
    EXPECT_EQ("the comment", std::string(zip.GetComment()));
    EXPECT_EQ(UNZ_NOMORE, zip.GoToPreviousFile());
    EXPECT_EQ(UNZ_OK, zip.GoToFile(2));
    EXPECT_EQ(UNZ_NOMORE, zip.GoToNextFile());
    ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
    EXPECT_STREQ("three", info.name);
    EXPECT_EQ(UNZ_BADCALL, zip.GoToFile(3));
    EXPECT_EQ(UNZ_BADCALL, zip.GoToFile(-1));

    // LocateFile: exact or without case; a miss leaves the entry where it was.
    EXPECT_EQ(UNZ_NOMORE, zip.LocateFile("two"));
    EXPECT_EQ(2, zip.GetCurrentFileIndex());
    EXPECT_EQ(UNZ_OK, zip.LocateFile("two", 0));
    EXPECT_EQ(1, zip.GetCurrentFileIndex());
    EXPECT_EQ(UNZ_OK, zip.LocateFile("one"));
    EXPECT_EQ(0, zip.GetCurrentFileIndex());

    // Reading state and its queries.
    EXPECT_EQ(-1, zip.TellCurrentFile());
    EXPECT_EQ(1, zip.IsEndOfCurrentFile());
    char buffer[4];
    EXPECT_EQ(UNZ_BADCALL, zip.ReadCurrentFile(buffer, 4));
    EXPECT_EQ(UNZ_BADCALL, zip.CloseCurrentFile());
    ASSERT_EQ(UNZ_OK, zip.OpenCurrentFile());
    EXPECT_EQ(0, zip.ReadCurrentFile(buffer, 0));
    EXPECT_EQ(4, zip.ReadCurrentFile(buffer, 4));
    EXPECT_EQ(4, zip.TellCurrentFile());
    EXPECT_EQ(0, zip.IsEndOfCurrentFile());
    // Opening another entry closes this one.
    ASSERT_EQ(UNZ_OK, zip.GoToNextFile());
    ASSERT_EQ(UNZ_OK, zip.OpenCurrentFile());
    std::string two(100, '\0');
    EXPECT_EQ(8, zip.ReadCurrentFile(&two[0], 100));
    EXPECT_EQ("Two data", two.substr(0, 8));
    EXPECT_EQ(0, zip.ReadCurrentFile(&two[0], 100));
    EXPECT_EQ(1, zip.IsEndOfCurrentFile());
    EXPECT_EQ(UNZ_OK, zip.CloseCurrentFile());

    int count = 0;
    uint64_t compressed = 0, uncompressed = 0;
    KString comment;
    EXPECT_EQ(UNZ_OK, zip.GetArchiveInfo(&count, &comment, &compressed, &uncompressed));
    EXPECT_EQ(3, count);
    EXPECT_EQ(8u + 8u + 10u, uncompressed);
    EXPECT_GT(compressed, 0u);
    EXPECT_EQ(1, zip.GetCurrentFileIndex());
    EXPECT_EQ(1, zip.Close());
    EXPECT_FALSE(zip.IsOpen());
}

TEST_F(ZipReaderTest, EntriesReadAlikeInOrderBackwardsAndByJumps)
{
    // Entries around the reader's 256 KB window (stored and deflated, small
    // ones between large ones), read in directory order, backwards, by jumps
    // back and forth, and while another entry's header is checked: every
    // order gives every entry's bytes.
    const size_t kWindow = 256 * 1024;
    struct Shape {
        size_t size;
        int level;
    } shapes[] = {{0, 6},           {1, 0},           {100, 6},         {kWindow - 40, 0}, {30, 6},
                  {kWindow, 0},     {kWindow + 1, 6}, {7, 0},           {3 * kWindow + 5, 0},
                  {2 * kWindow, 6}, {500, 0},         {kWindow - 1, 6}, {12, 6}};
    std::vector<Entry> entries;
    for (size_t i = 0; i < sizeof(shapes) / sizeof(shapes[0]); ++i) {
        Entry e;
        e.name = "e" + std::to_string(i);
        // Half random, half text: deflated entries get both kinds of blocks.
        std::string text;
        while (text.size() < shapes[i].size / 2)
            text += "line " + std::to_string(text.size()) + " of a text\n";
        e.data = testenv::RandomBytes(shapes[i].size - std::min(text.size(), shapes[i].size / 2), 40 + (uint32_t)i) +
                 text.substr(0, shapes[i].size / 2);
        e.level = shapes[i].level;
        entries.push_back(e);
    }
    std::string path = ScratchPath("window.zip");
    ASSERT_EQ("", ziptest::WriteArchive(path, entries));
    const int count = (int)entries.size();

    std::vector<std::vector<int>> orders(3);
    for (int i = 0; i < count; ++i) {
        orders[0].push_back(i);
        orders[1].push_back(count - 1 - i);
        orders[2].push_back(i % 2 ? count - i : i);   // 0, 12, 2, 10, 4, ...
    }
    for (size_t o = 0; o < orders.size(); ++o) {
        CUnzFile zip;
        ASSERT_EQ(1, zip.Open(path.c_str()));
        for (int index : orders[o]) {
            ASSERT_EQ(UNZ_OK, zip.GoToFile(index)) << o << " " << index;
            int result = 0;
            std::string data = ziptest::ReadCurrent(zip, &result);
            EXPECT_EQ(UNZ_OK, result) << o << " " << index;
            EXPECT_TRUE(data == entries[(size_t)index].data) << "order " << o << " entry " << index;
        }
    }
    // An entry read in pieces while others are looked at: a header check of
    // another entry leaves the open one's bytes alone.
    {
        CUnzFile zip;
        ASSERT_EQ(1, zip.Open(path.c_str()));
        ASSERT_EQ(UNZ_OK, zip.GoToFile(8));
        ASSERT_EQ(UNZ_OK, zip.OpenCurrentFile());
        std::string data(entries[8].data.size(), '\0');
        int first = zip.ReadCurrentFile(&data[0], 1000);
        ASSERT_EQ(1000, first);
        ASSERT_EQ(UNZ_OK, zip.GoToFile(3));
        int64_t dataPos = 0, extraPos = 0;
        uint32_t extraSize = 0;
        EXPECT_EQ(UNZ_OK, zip.CheckLocalHeader(&dataPos, &extraPos, &extraSize));
        size_t at = 1000;
        for (int n; (n = zip.ReadCurrentFile(&data[at], (unsigned)(data.size() - at))) > 0;)
            at += (size_t)n;
        EXPECT_EQ(UNZ_OK, zip.CloseCurrentFile());
        EXPECT_TRUE(data == entries[8].data);
    }
}

TEST_F(ZipReaderTest, SetArchiveBeginsWithTheDefinition)
{
    struct Case {
        std::vector<std::string> names;
        int isSetArchive;
    };
    const Case cases[] = {
        {{"vxinfo.dsc", "home/a"}, 1},
        {{"home/a", "vxinfo.dsc"}, 0},
        {{"VXINFO.DSC"}, 0},
    };
    std::string path = ScratchPath("set.zip");
    for (const Case& c : cases) {
        std::vector<Entry> entries;
        for (const std::string& name : c.names) {
            Entry e;
            e.name = name;
            entries.push_back(e);
        }
        ASSERT_EQ("", ziptest::WriteArchive(path, entries));
        EXPECT_EQ(c.isSetArchive, IsSetArchive(path.c_str())) << c.names[0];
    }
    EXPECT_EQ(0, IsSetArchive(ScratchPath("missing.zip").c_str()));
}

}  // namespace
