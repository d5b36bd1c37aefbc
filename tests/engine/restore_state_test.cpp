// The restore's bookkeeping: which versions of a file a point in time needs,
// which fetched file is the archive, when split pieces are complete and how
// they are joined, and the tree the user chooses files from.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/BackedFilesTree.h"
#include "engine/CatalogReader.h"
#include "engine/FileParts.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/UnzFile.h"
#include "foundation/FileUtils.h"
#include "RestoreTestUtil.h"
#include "ZipTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace restoretest;
using testenv::Quote;
using testenv::WriteFile;

void AddVersion(CBackedFilesList& list, const char* name, uint32_t kind)
{
    CZipEntryInfo e;
    strcpy(e.nameBuffer, name);
    e.name = e.nameBuffer;
    e.internalAttributes = kind;
    e.uncompressedSize = 10;
    e.time = 1000;
    ASSERT_EQ(1, list.AddEntry(e));
}

// archive name -> its entry names, as queued.
std::string Queued(CRestoreInfo& info)
{
    std::string out;
    for (CBackupArchiveInfo* a = info.archives.GetFirst(); a; a = info.archives.GetNext()) {
        out += std::string(a->name.GetText()) + ":";
        for (int i = 0; i < a->entryNames.GetSize(); ++i)
            out += std::string(a->entryNames[i]) + ",";
        out += " ";
    }
    return out;
}

TEST(RestoreStateTest, VersionsNeededAtAPointInTime)
{
    // /a/f: full, delta, delta, deleted; /a/F (another file) full in the
    // second archive only.
    CBackedFilesList list;
    list.Reset(nullptr);
    ASSERT_EQ(1, list.AddArchiveRecord("S1.zip", 100));
    AddVersion(list, "/a/f", BACKED_KIND_FILE);
    ASSERT_EQ(1, list.AddArchiveRecord("S2.zip", 200));
    AddVersion(list, "/a/f.dvpatch", BACKED_KIND_FILE);
    AddVersion(list, "/a/F", BACKED_KIND_FILE);
    ASSERT_EQ(1, list.AddArchiveRecord("S3.zip", 300));
    AddVersion(list, "/a/f.dvpatch", BACKED_KIND_FILE);
    ASSERT_EQ(1, list.AddArchiveRecord("S4.zip", 400));
    AddVersion(list, "/a/f", BACKED_KIND_DELETED);

    struct Case {
        int64_t time;
        int deletedMode;
        bool chosen;
        const char* queued;
    } cases[] = {
        {99, 1, false, ""},
        {100, 1, true, "S1.zip:/a/f, "},
        {299, 1, true, "S1.zip:/a/f, S2.zip:/a/f.dvpatch, "},
        {300, 1, true, "S1.zip:/a/f, S2.zip:/a/f.dvpatch, S3.zip:/a/f.dvpatch, "},
        {400, 1, true, ""},   // deleted before the time: nothing to restore
        {400, 0, true, "S1.zip:/a/f, S2.zip:/a/f.dvpatch, S3.zip:/a/f.dvpatch, S4.zip:/a/f, "},
    };
    for (const Case& c : cases) {
        CRestoreInfo info;
        info.restoreTime = c.time;
        info.deletedFilesMode = c.deletedMode;
        CBackedFileVersionInfo* chosen = info.AddFileVersions(list.FindFile("/a/f"));
        EXPECT_EQ(c.chosen, chosen != nullptr) << c.time;
        EXPECT_EQ(c.queued, Queued(info)) << c.time << " mode " << c.deletedMode;
    }
    // A file whose name differs only in case is a file of its own.
    CRestoreInfo info;
    info.restoreTime = 1000;
    info.AddFileVersions(list.FindFile("/a/F"));
    EXPECT_EQ("S2.zip:/a/F, ", Queued(info));
}

// Two sets of one name (two computers storing into one place) and a run of
// an older build that recorded no identity: a point takes the versions of
// its own set's runs and of runs without an identity, never another set's.
TEST(RestoreStateTest, APointTakesOnlyTheVersionsOfItsOwnSetIdentity)
{
    const char* a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    const char* b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    CBackedFilesList list;
    list.Reset(nullptr);
    ASSERT_EQ(1, list.AddArchiveRecord("S1.zip", 100, a));
    AddVersion(list, "/f", BACKED_KIND_FILE);
    AddVersion(list, "/old", BACKED_KIND_FILE);
    ASSERT_EQ(1, list.AddArchiveRecord("S2.zip", 200, b));
    AddVersion(list, "/f", BACKED_KIND_FILE);
    AddVersion(list, "/b", BACKED_KIND_FILE);
    ASSERT_EQ(1, list.AddArchiveRecord("S3.zip", 300, a));
    AddVersion(list, "/f.dvpatch", BACKED_KIND_FILE);
    AddVersion(list, "/old", BACKED_KIND_DELETED);
    ASSERT_EQ(1, list.AddArchiveRecord("S4.zip", 400));
    AddVersion(list, "/n", BACKED_KIND_FILE);

    struct Case {
        int64_t time;
        const char* identity;   // of the point, as GetPointInTimeIdentity gives it
        const char* queued;     // /f, /old, /b, /n in that order
    } cases[] = {
        {100, a, "S1.zip:/f,/old, "},
        {200, b, "S2.zip:/f,/b, "},
        // A's delta goes onto A's file, not onto B's newer one; A's deletion
        // holds; B's file is no part of A's point.
        {300, a, "S1.zip:/f, S3.zip:/f.dvpatch, "},
        // A run without an identity is every set's, as before identities.
        {400, "", "S2.zip:/f,/b, S3.zip:/f.dvpatch, S4.zip:/n, "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(c.identity), std::string(GetPointInTimeIdentity(list, c.time).GetText())) << c.time;
        CRestoreInfo info;
        info.restoreTime = c.time;
        info.deletedFilesMode = 1;
        info.pointIdentity = c.identity;
        for (const char* path : {"/f", "/old", "/b", "/n"})
            info.AddFileVersions(list.FindFile(path));
        EXPECT_EQ(c.queued, Queued(info)) << c.time;
    }
}

// A full run deletes what its own set last had and it left out: a deletion
// another set of the name recorded neither keeps the path for it nor does
// the run delete the other set's files.
TEST(RestoreStateTest, AFullRunDeletesWhatItsOwnSetLastHad)
{
    const char* a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    const char* b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    CBackedFilesList list;
    list.Reset(nullptr);
    ASSERT_EQ(1, list.AddArchiveRecord("S1.zip", 100, a));
    AddVersion(list, "/x", BACKED_KIND_FILE);
    AddVersion(list, "/y", BACKED_KIND_FILE);
    ASSERT_EQ(1, list.AddArchiveRecord("S2.zip", 200, b));
    AddVersion(list, "/y", BACKED_KIND_DELETED);
    AddVersion(list, "/z", BACKED_KIND_FILE);
    ASSERT_EQ(1, list.AddArchiveRecord("S3.zip", 300, a));
    AddVersion(list, "/x", BACKED_KIND_FILE);
    EXPECT_EQ(1, list.AddDeletionsOfFullRun(2));
    CBackedFileVersionInfo* last = list.FindFile("/y")->LastVersion();
    EXPECT_EQ((uint32_t)BACKED_KIND_DELETED, last->kind);
    EXPECT_EQ(1u, last->implied);
    EXPECT_STREQ("S3.zip", GetArchiveRecordName(last->Archive()));
    EXPECT_STREQ("S2.zip", GetArchiveRecordName(list.FindFile("/z")->LastVersion()->Archive()));
    CRestoreInfo info;
    info.restoreTime = 300;
    info.deletedFilesMode = 1;
    info.pointIdentity = a;
    for (const char* path : {"/x", "/y", "/z"})
        info.AddFileVersions(list.FindFile(path));
    EXPECT_EQ("S3.zip:/x, ", Queued(info));
}

TEST(RestoreStateTest, WhichFetchedFileIsTheArchive)
{
    struct Case {
        std::vector<const char*> names;
        int index, script, encrypted;
    } cases[] = {
        {{"x.zip.z003.pgp"}, 0, 0, 1},
        {{"/f/Set_20240101_1200.zip"}, 0, 0, 0},
        {{"x.txt"}, -1, 0, 0},
        {{"a.0", "a.bat"}, 1, 1, 0},
        {{"a.0.pgp", "a.1.pgp", "a.BAT.pgp"}, 2, 1, 1},
        {{"a.0", "a.1"}, -1, 0, 0},
    };
    for (const Case& c : cases) {
        KStringArray names;
        for (const char* n : c.names)
            names.Add(n);
        int script = -1, encrypted = -1;
        EXPECT_EQ(c.index, FindArchiveToOpen(names, &script, &encrypted)) << c.names[0];
        EXPECT_EQ(c.script, script) << c.names[0];
        EXPECT_EQ(c.encrypted, encrypted) << c.names[0];
    }
}

TEST(RestoreStateTest, TargetPathOfAnEntry)
{
    struct Case {
        const char* target;
        const char* entry;
        const char* path;   // "" when the name is refused
    } cases[] = {
        {"/r/", "/etc/a", "/r/etc/a"},
        {"/r/", "//etc/a", "/r/etc/a"},
        {"/r/", "b/c", "/r/b/c"},
        {"*/", "/etc/a", "/etc/a"},
        {"*/", "b", "/b"},
        {"/r/", "../x", ""},
        {"/r/", "/a/../../x", ""},
        {"*/", "/etc/..", ""},
        {"/r/", "a/..b/c..", "/r/a/..b/c.."},
        {"/r/", "", ""},
    };
    for (const Case& c : cases) {
        CRestoreInfo info;
        info.rootPath = "/";
        info.target = c.target;
        EXPECT_STREQ(c.path, info.MakeTargetPath(c.entry)) << c.target << " " << c.entry;
    }
}

class RestorePiecesTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        InstallEnglishTexts();
        folder = ScratchPath("fetch");
        ASSERT_EQ(1, MakePath(folder.c_str()));
        set.Desc = "Pieces";
        set.ArxFileName = ScratchPath("Pieces.zip").c_str();
        set.m_pStatusCallback = AnswerCallback;
        set.m_pUserData = &answers;
        set.OpenLog("pieces");
        info.AttachSet(&set);
        info.fetchFolder = (folder + "/").c_str();
        // A real archive, cut into five parts with its join script.
        archive = ScratchPath("x.zip.z001");
        std::vector<ziptest::Entry> entries(1);
        entries[0].name = "/p/data.bin";
        entries[0].data = testenv::RandomBytes(50000, 4);
        entries[0].level = 0;
        ASSERT_EQ("", ziptest::WriteArchive(archive, entries));
        int64_t size = GetFileSize64(archive.c_str());
        for (int i = 0; i < 5; ++i) {
            std::string piece = folder + "/x.zip.z001." + std::to_string(i);
            ASSERT_GT(CopyFileRange(archive.c_str(), i * (size / 5 + 1), size / 5 + 1, piece.c_str()), 0);
            parts.Add(("x.zip.z001." + std::to_string(i)).c_str());
        }
        ASSERT_EQ(1, WriteJoinScript((folder + "/x.zip.z001").c_str(), "x.zip.z001", parts));
        script = folder + "/x.zip.z001.bat";
    }
    void TearDown() override
    {
        set.CloseLog();
        set.m_pStatusCallback = nullptr;
        set.m_pUserData = nullptr;
        SandboxTest::TearDown();
    }

    KStringArray Candidates(int leaveOut)
    {
        KStringArray list;
        for (int i = 0; i < 5; ++i)
            if (i != leaveOut)
                list.Add((folder + "/x.zip.z001." + std::to_string(i)).c_str());
        list.Add(script.c_str());
        list.Add(script.c_str());   // a repeated candidate counts once
        return list;
    }

    CAnswers answers;
    CDirInfo set;
    CRestoreInfo info;
    std::string folder, archive, script;
    KStringArray parts;
};

TEST_F(RestorePiecesTest, SplitArchiveIsCompleteOnlyWithEveryPiece)
{
    KStringArray all = Candidates(-1), missing;
    EXPECT_EQ(1, info.CheckFetchedPieces("x.zip.z001", &all, &missing));
    EXPECT_EQ(6, all.GetSize());
    KStringArray some = Candidates(3);
    EXPECT_EQ(0, info.CheckFetchedPieces("x.zip.z001", &some, &missing));
    ASSERT_EQ(1, missing.GetSize());
    EXPECT_STREQ("x.zip.z001.3", missing[0]);
}

TEST_F(RestorePiecesTest, APartCountFromADamagedScriptIsBounded)
{
    // The count on the script's second line comes from the storage. A huge
    // one neither passes for a complete set of pieces nor makes the list of
    // missing pieces grow without end.
    for (const char* count : {"2147483647", "99999999999999"}) {
        testenv::WriteFile(script, std::string("#!/bin/sh\n# ") + count + "\ncat x > y\n");
        KStringArray candidates = Candidates(-1), missing;
        EXPECT_EQ(0, info.CheckFetchedPieces("x.zip.z001", &candidates, &missing)) << count;
        ASSERT_GT(missing.GetSize(), 0) << count;
        EXPECT_LE(missing.GetSize(), 1000) << count;
        EXPECT_STREQ("x.zip.z001.5", missing[0]) << count;
    }
}

TEST_F(RestorePiecesTest, JoinedArchiveEqualsTheOriginal)
{
    KString joined;
    int temporary = 0;
    ASSERT_EQ(1, JoinArchivePieces(&set, script.c_str(), joined, &temporary, &info));
    EXPECT_EQ(1, temporary);
    EXPECT_EQ(1, CompareFiles(joined, archive.c_str()));
    RemoveFile(joined);

    // A missing piece the user cannot bring is a failure, not half an archive.
    ASSERT_EQ(0, unlink((folder + "/x.zip.z001.4").c_str()));
    answers.nextMedium = STATUS_ANSWER_GIVE_UP;
    EXPECT_EQ(0, JoinArchivePieces(&set, script.c_str(), joined, &temporary, &info));
    EXPECT_FALSE(FileExists(joined));
    EXPECT_EQ(1, answers.Count(STATUS_NEXT_MEDIUM));
}

std::vector<std::string> Children(CBackedFileTreeItem* item)
{
    std::vector<std::string> out;
    for (CBackedFileTreeItem* c = item->firstChild; c; c = c->nextSibling)
        out.push_back(std::string(c->name) + (c->isFolder ? "/" : "") + (c->file ? "" : "*"));
    return out;
}

CBackedFileTreeItem* Child(CBackedFileTreeItem* item, const char* name)
{
    for (CBackedFileTreeItem* c = item ? item->firstChild : nullptr; c; c = c->nextSibling)
        if (strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

TEST(RestoreTreeTest, FoldersFirstCaseKeptSetInfoLeftOut)
{
    CBackedFilesList list;
    list.Reset(nullptr);
    ASSERT_EQ(1, list.AddArchiveRecord("S1.zip", 100));
    for (const char* path : {"/a/b/c.txt", "/A/b/d.txt", "/a/b/", "/a/b/a.txt", "/a/z/", "vxinfo.dsc", "vxinfo.sec",
                             "/top.txt", "rel.txt", "/a/Zeta.txt", "/a/alpha.txt"})
        AddVersion(list, path, BACKED_KIND_FILE);

    CBackedFilesTree tree(list);
    CBackedFileTreeItem* root = tree.GetRoot();
    // Items without a file of their own are marked with '*'.
    EXPECT_EQ(std::vector<std::string>({"A/*", "a/*", "rel.txt", "top.txt"}), Children(root));
    CBackedFileTreeItem* a = Child(root, "a");
    EXPECT_EQ(std::vector<std::string>({"b/", "z/", "alpha.txt", "Zeta.txt"}), Children(a));
    EXPECT_EQ(std::vector<std::string>({"a.txt", "c.txt"}), Children(Child(a, "b")));
    EXPECT_EQ(std::vector<std::string>({"d.txt"}), Children(Child(Child(root, "A"), "b")));
    EXPECT_STREQ("/a/b/", Child(a, "b")->file->path);
    EXPECT_STREQ("/a/b/c.txt/", GetTreeItemPath(Child(Child(a, "b"), "c.txt")));
    EXPECT_STREQ("/A/", GetTreeItemPath(Child(root, "A")));
}

}  // namespace
