// File parts: the part count, the join script (which must rebuild the file
// byte for byte when run by sh, whatever the names hold), the part count read
// back, range copies and the folder splitter.
#include <string>
#include <vector>

#include "engine/FileParts.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "support/TestEnv.h"

using testenv::Quote;
using testenv::ReadFile;
static int Sh(const std::string& command) { return testenv::Run(command); }
using testenv::WriteFile;

class FileParts : public testenv::SandboxTest {};

TEST_F(FileParts, PartCountIsTheCeilingOfSizeByPartSize)
{
    struct Case {
        uint64_t size;
        uint64_t part;
        int64_t count;
    } cases[] = {
        {0, 100, 1},   {1, 100, 1},   {99, 100, 1},  {100, 100, 1},
        {101, 100, 2}, {200, 100, 2}, {201, 100, 3}, {20000000, 10000000, 2},
        {6000000000ull, 1000000000ull, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetPartCount(c.size, c.part), c.count) << c.size << " / " << c.part;
}

// Cuts source into parts of partSize with CopyFileRange, writes the join
// script beside them and returns the script's path.
static std::string MakeParts(const std::string& folder, const std::string& source, const std::string& storageName,
                             int64_t partSize, std::vector<std::string>* partNames)
{
    int64_t size = GetFileSize64(source.c_str());
    int64_t count = GetPartCount((uint64_t)size, (uint64_t)partSize);
    KStringArray parts;
    for (int64_t i = 0; i < count; i++) {
        KString name = MakePartName(storageName.c_str(), i);
        parts.Add(name);
        std::string target = folder + "/" + GetFileNamePart(name);
        EXPECT_GT(CopyFileRange(source.c_str(), i * partSize, partSize, target.c_str()), 0);
        if (partNames)
            partNames->push_back(GetFileNamePart(name));
    }
    std::string local = folder + "/" + std::string(GetFileNamePart(storageName.c_str()));
    EXPECT_EQ(WriteJoinScript(local.c_str(), storageName.c_str(), parts), 1);
    EXPECT_EQ(parts.GetSize(), count + 1);
    return std::string(parts.GetAt(parts.GetSize() - 1));
}

TEST_F(FileParts, JoinScriptRebuildsTheFileForAnyNumberOfParts)
{
    // 1 part, exactly 10 (one full "cat" line), 11 and 25 (later lines must
    // append to what the first one wrote).
    for (int parts : {1, 10, 11, 25}) {
        std::string folder = ScratchPath("p" + std::to_string(parts));
        ASSERT_EQ(MakePath(folder.c_str()), 1);
        std::string source = ScratchPath("source" + std::to_string(parts));
        const int64_t partSize = 1000;
        WriteFile(source, testenv::RandomBytes(partSize * (parts - 1) + 337, parts));

        std::string script = MakeParts(folder, source, "/remote/dir/Set_20260101_1200.zip", partSize, nullptr);
        EXPECT_EQ(script, folder + "/Set_20260101_1200.zip.bat");
        EXPECT_EQ(ReadPartCount(script.c_str()), parts);
        struct stat st;
        ASSERT_EQ(stat(script.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        ASSERT_EQ(Sh("cd " + Quote(folder) + " && sh " + Quote(script)), 0);
        EXPECT_EQ(Sh("cmp " + Quote(source) + " " + Quote(folder + "/Set_20260101_1200.zip")), 0)
            << parts << " parts";
    }
}

TEST_F(FileParts, JoinScriptLayoutForTwelveParts)
{
    KStringArray parts;
    for (int i = 0; i < 12; i++)
        parts.Add(MakePartName("a.zip", i));
    std::string local = ScratchPath("a.zip");
    ASSERT_EQ(WriteJoinScript(local.c_str(), "a.zip", parts), 1);
    std::string expected =
        "#!/bin/sh\n"
        "# 12\n"
        "cat \"a.zip.0\" \"a.zip.1\" \"a.zip.2\" \"a.zip.3\" \"a.zip.4\" \"a.zip.5\" \"a.zip.6\" \"a.zip.7\" "
        "\"a.zip.8\" \"a.zip.9\" > \"a.zip\"\n"
        "cat \"a.zip.10\" \"a.zip.11\" >> \"a.zip\"\n";
    EXPECT_EQ(ReadFile(local + ".bat"), expected);
}

TEST_F(FileParts, NamesWithShellCharactersRunNothingAndStillJoin)
{
    std::string folder = ScratchPath("odd");
    ASSERT_EQ(MakePath(folder.c_str()), 1);
    std::string source = ScratchPath("odd-source");
    WriteFile(source, testenv::RandomBytes(2500, 7));
    // A set name may hold '$', '`' and quotes; none of them may run a command.
    std::string name = "we\"ird $(touch pwned1) `touch pwned2` \\x'y_20260101_1200.zip";
    std::string script = MakeParts(folder, source, name, 1000, nullptr);

    ASSERT_EQ(Sh("cd " + Quote(folder) + " && sh " + Quote(script)), 0);
    EXPECT_EQ(Sh("cmp " + Quote(source) + " " + Quote(folder + "/" + name)), 0);
    EXPECT_FALSE(testenv::Exists(folder + "/pwned1"));
    EXPECT_FALSE(testenv::Exists(folder + "/pwned2"));
}

TEST_F(FileParts, ReadPartCountOfScriptLines)
{
    struct Case {
        const char* text;
        int count;
    } cases[] = {
        {"#!/bin/sh\n# 3\r\ncat \"x.0\" > \"x\"\n", 3},
        {"#!/bin/sh\n# 12\n", 12},
        {"#!/bin/sh\n# 7", 7},
        {"#!/bin/sh\n#  4\n", 4},
        {"#!/bin/sh\n#3\n", -1},        // no blank
        {"#!/bin/sh\n", -1},            // no second line
        {"#!/bin/sh\n# none\n", -1},    // no number
        {"", -1},
    };
    for (const Case& c : cases) {
        std::string path = ScratchPath("script.bat");
        WriteFile(path, c.text);
        EXPECT_EQ(ReadPartCount(path.c_str()), c.count) << c.text;
    }
    EXPECT_EQ(ReadPartCount(ScratchPath("missing.bat").c_str()), -1);
}

// The names the storages write for a volume are its pieces; what a cut
// upload, a copy in progress or a user leaves beside it is not.
TEST_F(FileParts, PieceNamesAreTheVolumeItsScriptAndItsPartsEncryptedOrNot)
{
    const char* volume = "s_20270101_0200.zip.z000";
    struct Case {
        const char* tail;
        int piece;
    } cases[] = {
        {"", 1}, {".pgp", 1}, {".bat", 1}, {".bat.pgp", 1}, {".0", 1}, {".17", 1}, {".3.pgp", 1}, {".PGP", 1},
        // Left by a cut upload, a disk copy in progress, a user.
        {".dvpart", 0}, {".0.dvpart", 0}, {".pgp.dvpart", 0}, {".bat.dvpart", 0}, {".Xy12Ab.dvtmp", 0},
        {".cat", 0}, {".", 0}, {".1a", 0}, {".pgp.pgp", 0}, {"1", 0}, {".z001", 0}, {".-1", 0},
    };
    for (const Case& c : cases) {
        std::string name = std::string(volume) + c.tail;
        EXPECT_EQ(IsArchivePieceName(name.c_str(), volume), c.piece) << name;
    }
    EXPECT_EQ(IsArchivePieceName("s_20270101_0200.zip.z00", volume), 0);
    EXPECT_EQ(IsArchivePieceName(volume, ""), 0);
    EXPECT_EQ(IsArchivePieceName(nullptr, volume), 0);
}

TEST_F(FileParts, CopyFileRangeCopiesUpToTheEndOfTheSource)
{
    std::string source = ScratchPath("src");
    std::string data = testenv::RandomBytes(100000, 3);
    WriteFile(source, data);
    std::string target = ScratchPath("dst");

    struct Case {
        int64_t offset;
        int64_t length;
        int64_t copied;
    } cases[] = {
        {0, 100000, 100000}, {0, 40000, 40000}, {70000, 50000, 30000}, {99999, 10, 1}, {100000, 10, 0},
        {150000, 10, 0},     {5, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(CopyFileRange(source.c_str(), c.offset, c.length, target.c_str()), c.copied) << c.offset;
        EXPECT_EQ(ReadFile(target), c.copied ? data.substr((size_t)c.offset, (size_t)c.copied) : std::string());
    }

    // A missing source fails and leaves no target behind.
    WriteFile(target, "old");
    EXPECT_EQ(CopyFileRange(ScratchPath("nothing").c_str(), 0, 10, target.c_str()), -1);
    EXPECT_TRUE(testenv::Exists(target));  // the target is not even opened
    EXPECT_EQ(CopyFileRange(source.c_str(), 0, 10, ScratchPath("no/such/folder/t").c_str()), -1);
}

static void RecordPercent(void* context, int percent)
{
    static_cast<std::vector<int>*>(context)->push_back(percent);
}

TEST_F(FileParts, SplitIntoFolderRejoinsAndRefusesBadSizes)
{
    std::string source = ScratchPath("big.bin");
    std::string data = testenv::RandomBytes(250000, 11);
    WriteFile(source, data);
    std::string folder = ScratchPath("out");
    ASSERT_EQ(MakePath(folder.c_str()), 1);
    // An old part beyond the new count must not survive.
    WriteFile(folder + "/big.bin.9", "stale");

    std::vector<int> progress;
    ASSERT_EQ(SplitFileIntoParts(source.c_str(), folder.c_str(), 100000, 0, RecordPercent, &progress), 0);
    EXPECT_EQ(ReadFile(folder + "/big.bin.0") + ReadFile(folder + "/big.bin.1") + ReadFile(folder + "/big.bin.2"),
              data);
    EXPECT_FALSE(testenv::Exists(folder + "/big.bin.3"));
    EXPECT_FALSE(testenv::Exists(folder + "/big.bin.9"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);

    // A number of parts sets the part size (ceiling).
    ASSERT_EQ(SplitFileIntoParts(source.c_str(), folder.c_str(), 0, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetFileSize64((folder + "/big.bin.0").c_str()), 62500);
    EXPECT_EQ(GetFileSize64((folder + "/big.bin.3").c_str()), 62500);

    struct Case {
        std::string path;
        uint64_t partSize;
        int count;
        int error;
    } cases[] = {
        {source, 100000001, 0, TXT_PARTS_BAD_PART_SIZE},
        {source, 0, 0, TXT_PARTS_BAD_PART_SIZE},
        {source, 0, 26, TXT_PARTS_BAD_PART_SIZE},  // below 10000 bytes a part
        {ScratchPath("missing"), 1000, 0, TXT_PARTS_SIZE_UNKNOWN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitFileIntoParts(c.path.c_str(), folder.c_str(), c.partSize, c.count, nullptr, nullptr), c.error)
            << c.partSize << " " << c.count;
    EXPECT_EQ(SplitFileIntoParts(source.c_str(), ScratchPath("no/folder").c_str(), 100000, 0, nullptr, nullptr),
              TXT_PARTS_PART_NOT_WRITTEN);
}
