// Restoring from archives built by hand: hostile names and links from
// python's zipfile, a damaged entry, files split into continuation pieces,
// delta chains, links, folder modes and existing targets.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/CatalogReader.h"
#include "engine/Patch.h"
#include "engine/RestoreInfo.h"
#include "engine/UnzFile.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "RestoreTestUtil.h"
#include "ZipTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace restoretest;
using testenv::Quote;
using testenv::ReadFile;
using testenv::WriteFile;

class RestoreArchiveTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        InstallEnglishTexts();
        target = ScratchPath("target");
    }

    // Restores every file of the archive at archive through a set that keeps
    // its archive locally, the way the front end restores a whole tree.
    int RestoreWholeArchive(CDirInfo& set, const std::string& archive, CAnswers& answers)
    {
        set.Desc = "Local";
        set.m_StorageInfo.storageType = STORAGE_NONE;
        set.ArxFileName = archive.c_str();
        return RestoreEverything(set, target, &answers);
    }

    std::string target;
};

// Sizes in the local header and the central record of entry name replaced
// by size (the data stays as it is).
const char* const kPatchSizeProgram = R"(
import struct, sys
path, name, size = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
data = bytearray(open(path, 'rb').read())
end = data.rfind(b'PK\x05\x06')
count, dirsize, diroff = struct.unpack('<HII', data[end + 10:end + 20])
at = diroff
for i in range(count):
    nlen, xlen, clen = struct.unpack('<HHH', data[at + 28:at + 34])
    local = struct.unpack('<I', data[at + 42:at + 46])[0]
    if bytes(data[at + 46:at + 46 + nlen]) == name:
        struct.pack_into('<I', data, at + 24, size)
        struct.pack_into('<I', data, local + 22, size)
    at += 46 + nlen + xlen + clen
open(path, 'wb').write(data)
)";

TEST_F(RestoreArchiveTest, HostileArchiveWritesNothingOutsideTheTarget)
{
    const std::string outside = ScratchPath("outside");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(outside) + " " + Quote(target)));
    WriteFile(outside + "/secret.txt", "secret");
    WriteFile(outside + "/victim.txt", "original");
    // A link already in the target that a file entry must replace, not follow.
    ASSERT_EQ(0, symlink((outside + "/victim.txt").c_str(), (target + "/victim.txt").c_str()));

    const std::string archive = ScratchPath("hostile.zip");
    std::string out;
    ASSERT_EQ(0, RunPython(R"(
import sys, zipfile
path, outside = sys.argv[1], sys.argv[2]
def entry(name, kind=0, mode=0o100644):
    zi = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
    zi.internal_attr = kind
    zi.external_attr = mode
    zi.compress_type = zipfile.ZIP_DEFLATED
    return zi
with zipfile.ZipFile(path, 'w') as z:
    z.writestr(entry('good.txt'), 'good')
    z.writestr(entry('../evil1'), 'evil')
    z.writestr(entry('/abs/evil2'), 'absolute names land inside the target')
    z.writestr(entry('a/../../evil3'), 'evil')
    z.writestr(entry('lnk', 1, 0o120777), outside)
    z.writestr(entry('lnk/through.txt'), 'through the link')
    z.writestr(entry('hl', 2), outside + '/secret.txt')
    z.writestr(entry('hl2', 2), 'lnk/secret.txt')
    z.writestr(entry('victim.txt'), 'replaced')
    z.writestr(entry('lying.txt'), 'x' * 1000)
    z.writestr(entry('biglink', 1, 0o120777), 'somewhere')
    z.writestr(entry('after.txt'), 'after')
    z.writestr(entry('L' * 20000), 'a name too long for any path')
)",
                         {archive, outside}, &out))
        << out;
    ASSERT_EQ(0, RunPython(kPatchSizeProgram, {archive, "lying.txt", "100000000"}, &out)) << out;
    ASSERT_EQ(0, RunPython(kPatchSizeProgram, {archive, "biglink", "1073741824"}, &out)) << out;

    CDirInfo set;
    CAnswers answers;
    EXPECT_EQ(RESTORE_RESULT_ERRORS, RestoreWholeArchive(set, archive, answers));

    // The good entries are back, absolute names inside the target.
    EXPECT_EQ("good", ReadFile(target + "/good.txt"));
    EXPECT_EQ("after", ReadFile(target + "/after.txt"));
    EXPECT_EQ("absolute names land inside the target", ReadFile(target + "/abs/evil2"));
    struct stat st;
    ASSERT_EQ(0, lstat((target + "/victim.txt").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("replaced", ReadFile(target + "/victim.txt"));

    // Nothing outside the target changed.
    EXPECT_EQ("secret", ReadFile(outside + "/secret.txt"));
    EXPECT_EQ("original", ReadFile(outside + "/victim.txt"));
    ASSERT_EQ(0, stat((outside + "/secret.txt").c_str(), &st));
    EXPECT_EQ(1u, st.st_nlink);
    std::string listing;
    testenv::Run("ls -A " + Quote(outside), &listing);
    EXPECT_EQ("secret.txt\nvictim.txt\n", listing);
    EXPECT_FALSE(testenv::Exists(ScratchPath("evil1")));
    EXPECT_FALSE(testenv::Exists(ScratchPath("evil3")));
    EXPECT_FALSE(testenv::Exists(Scratch() + "/../evil1"));
    EXPECT_FALSE(testenv::Exists(target + "/lying.txt"));
    ASSERT_NE(0, lstat((target + "/biglink").c_str(), &st));
    // The hard link would join the restored copy of its target, which this
    // archive does not hold: it is not made, and never to the outside file;
    // a name that is missing from the restore is an error.
    EXPECT_NE(0, lstat((target + "/hl").c_str(), &st));
    EXPECT_TRUE(LogHas(set, "ERROR", "/hl"));
    EXPECT_NE(0, lstat((target + "/hl2").c_str(), &st));

    // Each refusal is in the log, and the run's result says it failed.
    EXPECT_TRUE(LogHas(set, "ERROR", "../evil1"));
    EXPECT_TRUE(LogHas(set, "ERROR", "a/../../evil3"));
    EXPECT_TRUE(LogHas(set, "ERROR", "through.txt"));
    EXPECT_TRUE(LogHas(set, "ERROR", "lying.txt"));
    EXPECT_TRUE(LogHas(set, "ERROR", "biglink"));
    EXPECT_TRUE(LogHas(set, "ERROR", "hl2"));
    EXPECT_TRUE(LogHas(set, "ERROR", "hostile.zip"));   // the unreadable record
    EXPECT_EQ(std::vector<std::string>{"2907"}, LogLines(set, "RESULT"));
}

TEST_F(RestoreArchiveTest, DamagedEntryFailsAloneAndTheRunReportsErrors)
{
    const std::string archive = ScratchPath("damaged.zip");
    std::string a = testenv::RandomBytes(100000, 1), c = "third file";
    std::string b;
    for (int i = 0; i < 5000; ++i)
        b += "line " + std::to_string(i) + " of a compressible file\n";
    ASSERT_EQ("", ziptest::WriteArchive(archive, {{"/d/a.bin", a}, {"/d/b.txt", b}, {"/d/c.txt", c}}));
    // One flipped byte in the middle of b's compressed data.
    ASSERT_EQ("", ziptest::DamageEntry(archive, "/d/b.txt"));

    CDirInfo set;
    CAnswers answers;
    EXPECT_EQ(RESTORE_RESULT_ERRORS, RestoreWholeArchive(set, archive, answers));
    EXPECT_EQ(a, ReadFile(target + "/d/a.bin"));
    EXPECT_EQ(c, ReadFile(target + "/d/c.txt"));
    // Neither the damaged file nor a temporary file of it is left.
    std::string listing;
    testenv::Run("ls -A " + Quote(target + "/d"), &listing);
    EXPECT_EQ("a.bin\nc.txt\n", listing);
    EXPECT_TRUE(LogHas(set, "ERROR", "/d/b.txt"));
    EXPECT_EQ(1, answers.Count(STATUS_RESTORE_FAILED));
    EXPECT_EQ(std::vector<std::string>{"2907"}, LogLines(set, "RESULT"));
}

TEST_F(RestoreArchiveTest, ArchiveTestFindsDamageAndWritesNothing)
{
    const std::string archive = ScratchPath("tested.zip");
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i) + "\n";
    ASSERT_EQ("", ziptest::WriteArchive(archive, {{"/t/a.txt", text}, {"/t/b", "b"}}));
    CDirInfo set;
    set.ArxFileName = ScratchPath("tested.zip").c_str();
    set.OpenLog("test");
    EXPECT_EQ(0, set.TestArchiveAndLog(archive.c_str()));
    EXPECT_FALSE(set.HasErrors());

    // Damage in the middle of the first entry's data.
    int fd = open(archive.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char byte;
    ASSERT_EQ(1, pread(fd, &byte, 1, 200));
    byte ^= 0xFF;
    ASSERT_EQ(1, pwrite(fd, &byte, 1, 200));
    close(fd);
    EXPECT_EQ(TXT_RESTORE_DAMAGED, set.TestArchiveAndLog(archive.c_str()));
    EXPECT_TRUE(set.HasErrors());
    set.CloseLog();
    EXPECT_TRUE(LogHas(set, "ERROR", "tested.zip"));
    EXPECT_FALSE(testenv::Exists(Scratch() + "/t"));
}

// A restore state on a set that logs, for walking archives one by one.
class RestoreWalkTest : public RestoreArchiveTest {
protected:
    void SetUp() override
    {
        RestoreArchiveTest::SetUp();
        set.Desc = "Walk";
        set.m_StorageInfo.storageType = STORAGE_NONE;
        set.ArxFileName = ScratchPath("walk.zip").c_str();
        set.OpenLog("walk");
        info.AttachSet(&set);
        info.targetFolder = target.c_str();
    }
    void TearDown() override
    {
        set.CloseLog();
        RestoreArchiveTest::TearDown();
    }

    int Walk(const std::string& archive, const std::vector<std::string>& names)
    {
        KStringArray list;
        for (const std::string& n : names)
            list.Add(n.c_str());
        return RestoreFromArchive(&set, archive.c_str(), &list, target.c_str(), &info);
    }

    std::string Archive(const std::string& name, const std::vector<ziptest::Entry>& entries)
    {
        std::string path = ScratchPath(name);
        EXPECT_EQ("", ziptest::WriteArchive(path, entries));
        return path;
    }

    CDirInfo set;
    CRestoreInfo info;
};

std::string ContinuationPiece(uint64_t offset, const std::string& data)
{
    unsigned char head[CONTINUATION_HEAD_SIZE];
    MakeContinuationHead(head, offset);
    return std::string(reinterpret_cast<char*>(head), sizeof head) + data;
}

TEST_F(RestoreWalkTest, ContinuationPiecesRebuildTheFileInAnyOrder)
{
    const std::string content = testenv::RandomBytes(700000, 9);
    const int64_t t = 1600000000;
    auto entry = [&](const std::string& name, const std::string& data) {
        ziptest::Entry e;
        e.name = name;
        e.data = data;
        e.time = t;
        e.externalAttributes = 0100640;
        return e;
    };
    const std::vector<std::string> volumes = {
        Archive("v0.zip", {entry("/d/big", content.substr(0, 300000))}),
        Archive("v1.zip", {entry("/d/big.dvpatch", ContinuationPiece(300000, content.substr(300000, 300000)))}),
        Archive("v2.zip", {entry("/d/big.dvpatch", ContinuationPiece(600000, content.substr(600000)))}),
    };
    // An archive of which nothing is wanted restores nothing.
    ASSERT_EQ(0, Walk(volumes[0], {}));
    EXPECT_FALSE(testenv::Exists(target));

    struct Case {
        std::vector<int> order;
    } cases[] = {{{0, 1, 2}}, {{0, 2, 1}}, {{2, 0, 1}}, {{1, 2, 0}}};
    for (const Case& c : cases) {
        testenv::Run("rm -rf " + Quote(target));
        info.ResetWorkLists();
        for (int v : c.order)
            ASSERT_EQ(0, Walk(volumes[v], {v == 0 ? "/d/big" : "/d/big.dvpatch"}));
        info.ApplyContinuationPieces();
        // Pieces met before their file wait on disk until the file has
        // grown to where they begin.
        std::string order = std::to_string(c.order[0]) + std::to_string(c.order[1]) + std::to_string(c.order[2]);
        EXPECT_TRUE(ReadFile(target + "/d/big") == content) << order;
        std::string listing;
        testenv::Run("ls " + Quote(target + "/d"), &listing);
        EXPECT_EQ("big\n", listing) << order;
        struct stat st;
        ASSERT_EQ(0, stat((target + "/d/big").c_str(), &st));
        EXPECT_EQ(t, (int64_t)st.st_mtime) << order;
        EXPECT_EQ(0640u, st.st_mode & 07777) << order;
        CRestoreInfo::CFileLinkInfo* restored = info.restoredFiles.FindByName((target + "/d/big").c_str());
        ASSERT_NE(nullptr, restored);
        EXPECT_EQ((uint32_t)crc32(0, (const Bytef*)content.data(), (uInt)content.size()), (uint32_t)restored->number)
            << order;
    }
    EXPECT_TRUE(LogLines(set, "ERROR").empty());
}

// Versions of a file and the deltas between them.
struct CVersions {
    std::vector<std::string> texts;
    std::vector<std::string> deltas;   // deltas[i] turns texts[i] into texts[i + 1]
};

CVersions MakeVersions(const std::string& folder, uint32_t seed)
{
    CVersions v;
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "record " + std::to_string(i * seed % 9973) + " of the first version\n";
    v.texts.push_back(text);
    for (int k = 1; k <= 3; ++k) {
        text.insert(text.size() / (k + 1), "inserted in version " + std::to_string(k) + "\n");
        text.replace(1000 * k, 20, std::string(20, (char)('a' + k)));
        text += "appended by version " + std::to_string(k) + "\n";
        v.texts.push_back(text);
    }
    for (int k = 0; k < 3; ++k) {
        std::string older = folder + "/v" + std::to_string(seed) + "_" + std::to_string(k);
        std::string newer = folder + "/v" + std::to_string(seed) + "_" + std::to_string(k + 1);
        std::string delta = folder + "/d" + std::to_string(seed) + "_" + std::to_string(k + 1);
        WriteFile(older, v.texts[k]);
        WriteFile(newer, v.texts[k + 1]);
        CPatchPreviousVersionNormalFile previous(older.c_str());
        CPatch patch;
        EXPECT_EQ(PATCH_RESULT_WRITTEN, patch.Create(&previous, newer.c_str(), delta.c_str()));
        v.deltas.push_back(ReadFile(delta));
    }
    return v;
}

TEST_F(RestoreWalkTest, DeltaChainsAreAppliedAndCheckedStepByStep)
{
    const std::string work = ScratchPath("versions");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(work)));
    // Two files whose names differ only in case, each with its own chain.
    CVersions lower = MakeVersions(work, 3), upper = MakeVersions(work, 7);
    auto entry = [](const std::string& name, const std::string& data, int64_t time) {
        ziptest::Entry e;
        e.name = name;
        e.data = data;
        e.time = time;
        return e;
    };
    // The last delta's header promises a result it does not give.
    std::string lyingDelta = lower.deltas[2];
    lyingDelta[10] ^= 0x01;

    struct Case {
        const char* what;
        std::vector<int> archives;      // which of the four archives are restored
        bool lie;
        int lowerVersion;               // the version /d/f ends at
        int upperVersion;               // the version /d/F ends at
        int errors;                     // failed deltas
    } cases[] = {
        {"whole chain", {0, 1, 2, 3}, false, 3, 3, 0},
        {"second delta missing", {0, 1, 3}, false, 1, 1, 2},
        {"last delta lies", {0, 1, 2, 3}, true, 2, 3, 1},
    };
    for (const Case& c : cases) {
        testenv::Run("rm -rf " + Quote(target));
        info.ResetWorkLists();
        std::vector<std::string> archives;
        for (int k = 0; k <= 3; ++k) {
            const int64_t time = 1600000000 + 100 * k;
            std::vector<ziptest::Entry> entries;
            if (k == 0) {
                entries.push_back(entry("/d/f", lower.texts[0], time));
                entries.push_back(entry("/d/F", upper.texts[0], time));
            } else {
                entries.push_back(entry("/d/f.dvpatch", c.lie && k == 3 ? lyingDelta : lower.deltas[k - 1], time));
                entries.push_back(entry("/d/F.dvpatch", upper.deltas[k - 1], time));
            }
            archives.push_back(Archive("chain" + std::to_string(k) + ".zip", entries));
        }
        size_t errorsBefore = LogLines(set, "ERROR").size();
        for (int k : c.archives)
            ASSERT_EQ(0, Walk(archives[k], {k == 0 ? "/d/f" : "/d/f.dvpatch", k == 0 ? "/d/F" : "/d/F.dvpatch"}))
                << c.what;
        info.ApplyRestoredPatches();
        EXPECT_TRUE(ReadFile(target + "/d/f") == lower.texts[c.lowerVersion]) << c.what;
        EXPECT_TRUE(ReadFile(target + "/d/F") == upper.texts[c.upperVersion]) << c.what;
        std::string listing;
        testenv::Run("ls " + Quote(target + "/d"), &listing);
        EXPECT_EQ("F\nf\n", listing) << c.what;
        size_t errors = 0;
        for (size_t i = errorsBefore; i < LogLines(set, "ERROR").size(); ++i)
            errors += LogLines(set, "ERROR")[i].find("/d/") != std::string::npos;
        EXPECT_EQ((size_t)c.errors, errors) << c.what;
        if (c.errors == 0) {
            struct stat st;
            ASSERT_EQ(0, stat((target + "/d/f").c_str(), &st));
            EXPECT_EQ(1600000300, (int64_t)st.st_mtime) << c.what;
        }
    }
    // The temporaries the deltas were applied into were noted by their
    // folder's own path, for a later process to remove should this one be
    // killed before it renames them.
    const std::string noted = ReadFile(std::string(GetTempFolder().GetText()) + "outside.lst");
    EXPECT_NE(std::string::npos, noted.find(target + "/d/.f.")) << noted;
    EXPECT_NE(std::string::npos, noted.find(target + "/d/.F.")) << noted;
    EXPECT_EQ(std::string::npos, noted.find("/proc/")) << noted;
}

// A restored file whose folder was swapped for a link before its deltas are
// applied is named, and neither it nor its deltas are touched through the
// link: nothing where the link leads changes.
TEST_F(RestoreWalkTest, DeltasOfAFileWhoseFolderWasSwappedAreLeftAlone)
{
    const std::string work = ScratchPath("versions"), outside = ScratchPath("outside");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(work) + " " + Quote(outside)));
    CVersions v = MakeVersions(work, 5);
    const int64_t time = 1600000000;
    ziptest::Entry file = ziptest::MakeEntry("/d/f", v.texts[0], 0, 0100644, time);
    ziptest::Entry delta = ziptest::MakeEntry("/d/f.dvpatch", v.deltas[0], 0, 0100644, time + 100);
    ASSERT_EQ(0, Walk(Archive("base.zip", {file}), {"/d/f"}));
    ASSERT_EQ(0, Walk(Archive("delta.zip", {delta}), {"/d/f.dvpatch"}));
    // The restored folder goes aside, and a link to a folder that holds a
    // file and a delta of those names takes its place.
    WriteFile(outside + "/f", v.texts[0]);
    WriteFile(outside + "/f.dvpatch0000", v.deltas[0]);
    ASSERT_EQ(0, testenv::Run("mv " + Quote(target + "/d") + " " + Quote(target + "/aside") + " && ln -s " +
                              Quote(outside) + " " + Quote(target + "/d")));
    const auto before = Snapshot(outside);

    info.ApplyRestoredPatches();
    EXPECT_EQ("", CompareSnapshots(before, Snapshot(outside)));
    EXPECT_TRUE(LogHas(set, "WARNING", target + "/d/f")) << testenv::ReadFile(std::string(set.GetLogFilePath()));
    EXPECT_TRUE(ReadFile(target + "/aside/f") == v.texts[0]);
}

TEST_F(RestoreArchiveTest, LinksFoldersAndModes)
{
    const std::string archive = ScratchPath("links.zip");
    auto entry = ziptest::MakeEntry;
    ASSERT_EQ("", ziptest::WriteArchive(archive, {
                                                     entry("/t/ro/", "", 0, 040555, 1500000000),
                                                     entry("/t/ro/x", "xx", 0, 0100444, 1500000100),
                                                     entry("/t/h", "/t/ro/x", ENTRY_KIND_HARDLINK, 0100444, 1500000100),
                                                     entry("/t/h2", "/t/later", ENTRY_KIND_HARDLINK, 0100600, 1500000200),
                                                     entry("/t/later", "later", 0, 0100600, 1500000200),
                                                     entry("/t/s", "ro/x", ENTRY_KIND_SYMLINK, 0120777, 1500000300),
                                                     entry("/t/abs", "/etc/passwd", ENTRY_KIND_SYMLINK, 0120777, 1500000300),
                                                 }));
    CDirInfo set;
    CAnswers answers;
    ASSERT_EQ(0, RestoreWholeArchive(set, archive, answers));
    EXPECT_TRUE(LogLines(set, "ERROR").empty());
    EXPECT_TRUE(LogLines(set, "WARNING").empty());

    struct stat x, h, h2, later, ro, s;
    ASSERT_EQ(0, lstat((target + "/t/ro/x").c_str(), &x));
    ASSERT_EQ(0, lstat((target + "/t/h").c_str(), &h));
    ASSERT_EQ(0, lstat((target + "/t/h2").c_str(), &h2));
    ASSERT_EQ(0, lstat((target + "/t/later").c_str(), &later));
    ASSERT_EQ(0, lstat((target + "/t/ro").c_str(), &ro));
    ASSERT_EQ(0, lstat((target + "/t/s").c_str(), &s));
    // Hard links join the restored copies, also when met before their file.
    EXPECT_EQ(x.st_ino, h.st_ino);
    EXPECT_EQ(later.st_ino, h2.st_ino);
    EXPECT_EQ(0444u, x.st_mode & 07777);
    EXPECT_EQ(1500000100, (int64_t)x.st_mtime);
    // The read-only folder took its contents, then its mode and time.
    EXPECT_EQ(0555u, ro.st_mode & 07777);
    EXPECT_EQ(1500000000, (int64_t)ro.st_mtime);
    EXPECT_TRUE(S_ISLNK(s.st_mode));
    EXPECT_EQ(1500000300, (int64_t)s.st_mtime);
    char text[64] = {};
    ASSERT_EQ(4, readlink((target + "/t/s").c_str(), text, sizeof text));
    EXPECT_STREQ("ro/x", text);
    ASSERT_EQ(11, readlink((target + "/t/abs").c_str(), text, sizeof text));
    EXPECT_EQ("xx", ReadFile(target + "/t/s"));
    EXPECT_FALSE(testenv::Exists("/t/ro/x"));
}

// A restore in place never passes a link it made itself: an archive that
// holds a link and entries below the link's name (a folder that a later run
// found replaced by a link, or a crafted archive) leaves those entries out,
// whoever owns the link and its folder.
TEST_F(RestoreArchiveTest, InPlaceEntriesBelowALinkOfTheRestoreStayOut)
{
    const std::string tree = ScratchPath("tree"), outside = ScratchPath("outside");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(tree) + " " + Quote(outside) + " && chmod 0755 " + Quote(tree) +
                              " " + Quote(outside)));
    WriteFile(outside + "/secret", "secret");
    const std::string archive = ScratchPath("below.zip");
    auto entry = ziptest::MakeEntry;
    ASSERT_EQ("", ziptest::WriteArchive(archive, {
                                                     entry(tree + "/a/", "", 0, 040755, 1500000000),
                                                     entry(tree + "/a/l", outside, ENTRY_KIND_SYMLINK, 0120777, 1500000000),
                                                     entry(tree + "/a/l/x", "through the link", 0, 0100644, 1500000000),
                                                     entry(tree + "/a/l/sub/y", "deeper", 0, 0100644, 1500000000),
                                                     entry(tree + "/a/hl", tree + "/a/l/secret", ENTRY_KIND_HARDLINK, 0100644, 1500000000),
                                                     entry(tree + "/a/after", "after", 0, 0100644, 1500000000),
                                                 }));
    const auto before = Snapshot(outside);
    CDirInfo set;
    set.Desc = "Local";
    set.m_StorageInfo.storageType = STORAGE_NONE;
    set.ArxFileName = archive.c_str();
    CBackedFilesList list;
    LoadCatalogFiles(&set, list);
    CRestoreInfo info;
    info.AttachSet(&set);
    info.targetFolder = "*";
    QueueEverything(info, list);
    CAnswers answers;
    EXPECT_EQ(RESTORE_RESULT_ERRORS, set.RunRestore(&info, &answers, AnswerCallback));

    EXPECT_EQ("", CompareSnapshots(before, Snapshot(outside)));
    struct stat st;
    ASSERT_EQ(0, lstat((tree + "/a/l").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(0, lstat((tree + "/a/hl").c_str(), &st));
    EXPECT_EQ("after", ReadFile(tree + "/a/after"));
    // Each entry left out is named.
    EXPECT_TRUE(LogHas(set, "ERROR", "/a/l/x"));
    EXPECT_TRUE(LogHas(set, "ERROR", "/a/l/sub/y"));
    EXPECT_TRUE(LogHas(set, "ERROR", "/a/hl"));
}

TEST_F(RestoreArchiveTest, ExistingTargetsFollowTheAnswer)
{
    const std::string archive = ScratchPath("exists.zip");
    ziptest::Entry e;
    e.name = "/e/file.txt";
    e.data = "from the archive";
    e.time = 1600000000;
    ASSERT_EQ("", ziptest::WriteArchive(archive, {e}));
    struct Case {
        int answer;
        const char* content;   // of the target afterwards
        int files;             // files in the folder afterwards
    } cases[] = {
        {RESTORE_ANSWER_WRITE, "from the archive", 1},
        {RESTORE_ANSWER_OVERWRITE_ALL, "from the archive", 1},
        {RESTORE_ANSWER_SKIP, "already here", 1},
        {RESTORE_ANSWER_OVERWRITE_OLDER, "already here", 1},   // the file on disk is newer
        {RESTORE_ANSWER_RENAME_ALL, "already here", 2},
    };
    for (const Case& c : cases) {
        testenv::Run("rm -rf " + Quote(target) + "; mkdir -p " + Quote(target + "/e"));
        WriteFile(target + "/e/file.txt", "already here");
        CDirInfo set;
        CAnswers answers;
        answers.targetExists = c.answer;
        EXPECT_EQ(0, RestoreWholeArchive(set, archive, answers)) << c.answer;
        EXPECT_EQ(1, answers.Count(STATUS_TARGET_EXISTS)) << c.answer;
        EXPECT_EQ(c.content, ReadFile(target + "/e/file.txt")) << c.answer;
        std::string listing;
        testenv::Run("ls " + Quote(target + "/e") + " | wc -l", &listing);
        EXPECT_EQ(std::to_string(c.files) + "\n", listing) << c.answer;
    }
}

}  // namespace

// "Stop" to the failure question ends the archive's walk, also when the
// entry that failed is a ".dvpatch" entry (here the continuation piece of
// "/m/f"): nothing after it is written.
TEST_F(RestoreArchiveTest, StopAnswerEndsTheWalkAfterAnyEntry)
{
    const std::string archive = ScratchPath("stop.zip");
    // The delta is larger than this process may write (as on a full disk).
    const std::string delta = testenv::RandomBytes(40000, 5);
    const std::vector<ziptest::Entry> entries = {ziptest::MakeEntry("/m/f", "base"),
                                                 ziptest::MakeEntry("/m/f.dvpatch", delta, 0, 0100644, 1500000100),
                                                 ziptest::MakeEntry("/n/after.txt", "after", 0, 0100644, 1500000100)};
    ASSERT_EQ("", ziptest::WriteArchive(archive, entries));
    CDirInfo set;
    CAnswers answers;
    answers.restoreFailed = 2;
    struct rlimit saved, limited;
    getrlimit(RLIMIT_FSIZE, &saved);
    limited = saved;
    limited.rlim_cur = 20000;
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    RestoreWholeArchive(set, archive, answers);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(1, answers.Count(STATUS_RESTORE_FAILED));
    EXPECT_FALSE(testenv::Exists(target + "/n/after.txt"));
    // ... and the run names it as a file it did not restore.
    EXPECT_TRUE(LogHas(set, "ERROR", "/n/after.txt"));
}
