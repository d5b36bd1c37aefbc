// The list of files selected for a backup run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/FilesToBackup.h"
#include "engine/UnzFile.h"
#include "support/TestEnv.h"
#include "ZipTestUtil.h"

namespace {

// Checks the array that holds the files picked for a backup run, and the items it hands out. Tests
// fill a CFoundFileInfo, by Set from a real path or by hand, and pass it to Add, which returns a
// pointer to the stored item. That pointer is then compared with what GetAt finds by position and
// Find by path. Further tests cover an item's link to its entry in an earlier zip and the compact
// status it keeps instead of a full struct stat.
class FilesToBackupTest : public testenv::SandboxTest {};

TEST_F(FilesToBackupTest, ItemsKeepTheirAddressesAcrossBlocks)
{
    std::string file = ScratchPath("f");
    testenv::WriteFile(file, "12345");
    CFoundFileInfo found;
    ASSERT_EQ(1, found.Set(file.c_str()));

    CFilesToBackupArray files;
    std::vector<CFileToBackupInfo*> items;
    // One found object is reused and only its path changes, so the path comparison further down
    // also proves that each item keeps its own text. Marks go to odd i, and 0 to 1024 holds 512
    // odd numbers, hence the marked count expected below.
    for (int i = 0; i < 1025; i++) {
        found.path = ("/data/file" + std::to_string(i)).c_str();
        items.push_back(files.Add(found, i % 2));
        ASSERT_NE(nullptr, items.back());
    }
    // The 1025th item opened a second block; the first 1024 did not move.
    EXPECT_EQ(1025u, files.GetCount());
    for (int i = 0; i < 1025; i++) {
        ASSERT_EQ(items[i], files.GetAt(i));
        EXPECT_STREQ(("/data/file" + std::to_string(i)).c_str(), items[i]->path);
        EXPECT_EQ(items[i], files.Find(items[i]->path));
    }
    // The index equal to the count is already out of range and gives null.
    EXPECT_EQ(nullptr, files.GetAt(1025));
    EXPECT_EQ(512, files.GetMarkedCount());

    files.RemoveAll();
    EXPECT_EQ(0u, files.GetCount());
    // The path lookup has to be emptied together with the items, or Find would still return one
    // that was removed.
    EXPECT_EQ(nullptr, files.Find("/data/file0"));
    EXPECT_EQ(0, files.GetMarkedCount());
}

TEST_F(FilesToBackupTest, ItemsCopyTheEntryAndCarryTheMark)
{
    std::string file = ScratchPath("data.txt"), link = ScratchPath("link");
    testenv::WriteFile(file, std::string(1234, 'x'));
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));

    CFilesToBackupArray files;
    CFoundFileInfo found;
    ASSERT_EQ(1, found.Set(file.c_str()));
    CFileToBackupInfo* marked = files.Add(found, 1);
    ASSERT_EQ(1, found.Set(link.c_str()));
    CFileToBackupInfo* unmarked = files.Add(found, 0);
    ASSERT_NE(nullptr, marked);
    ASSERT_NE(nullptr, unmarked);

    EXPECT_EQ(1234, marked->status.st_size);
    EXPECT_EQ(CFileToBackupInfo::FLAG_MARKED, marked->GetFlags());
    EXPECT_TRUE(marked->IsMarked());
    EXPECT_FALSE(marked->IsSymbolicLink());
    // -1 stands for "none" here, since 0 is a valid entry index.
    EXPECT_EQ(-1, marked->attributes);
    EXPECT_EQ(-1, marked->previousEntryIndex);
    EXPECT_EQ(0u, unmarked->GetFlags());
    EXPECT_FALSE(unmarked->IsMarked());
    EXPECT_TRUE(unmarked->IsSymbolicLink());
    EXPECT_EQ(1, files.GetMarkedCount());

    // Found with and without the leading '/'.
    EXPECT_EQ(marked, files.Find(file.c_str()));
    EXPECT_EQ(marked, files.Find(file.c_str() + 1));
    // Only one leading '/' may differ, so a path with an extra one in front is not found.
    EXPECT_EQ(nullptr, files.Find(("/" + file).c_str()));
    EXPECT_EQ(nullptr, files.Find(nullptr));

    // A relative path is indexed once, as it is.
    found.path = "relative/name";
    CFileToBackupInfo* relative = files.Add(found, 0);
    EXPECT_EQ(relative, files.Find("relative/name"));
    // The tolerance works one way: a query may lack the '/' of a stored path, but may not add one
    // the stored path lacks.
    EXPECT_EQ(nullptr, files.Find("/relative/name"));

    CFileToBackupInfo copy;
    // Set to 7 first, so that the -1 expected in the copy shows that CopyFrom carries over flags
    // and status but not the entry index.
    marked->previousEntryIndex = 7;
    copy.CopyFrom("/other", *marked);
    EXPECT_STREQ("/other", copy.path);
    EXPECT_EQ(CFileToBackupInfo::FLAG_MARKED, copy.GetFlags());
    EXPECT_EQ(1234, copy.status.st_size);
    EXPECT_EQ(-1, copy.previousEntryIndex);
}

TEST_F(FilesToBackupTest, PreviousArchiveEntry)
{
    std::vector<ziptest::Entry> entries(3);
    entries[0].name = "a";
    entries[1].name = "b";
    entries[2].name = "c";
    std::string path = ScratchPath("prev.zip");
    ASSERT_EQ("", ziptest::WriteArchive(path, entries));
    CUnzFile zip;
    ASSERT_EQ(1, zip.Open(path.c_str()));

    CFileToBackupInfo item;
    EXPECT_EQ(0, item.IsInPreviousArchive(zip));
    ASSERT_EQ(UNZ_OK, zip.LocateFile("b"));
    // The index is taken from the archive's current entry, so LocateFile must come first; "b" is
    // the second of three, index 1.
    item.SetPreviousEntryIndex(zip);
    EXPECT_EQ(1, item.previousEntryIndex);
    // Moves the archive away from "b", so the name read below shows that IsInPreviousArchive
    // itself makes the recorded entry current.
    ASSERT_EQ(UNZ_OK, zip.GoToFirstFile());
    EXPECT_EQ(1, item.IsInPreviousArchive(zip));
    CZipEntryInfo info;
    ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
    EXPECT_STREQ("b", info.name);
    // Three entries have indexes 0 to 2, so 3 is the first one past the end.
    item.previousEntryIndex = 3;
    EXPECT_EQ(0, item.IsInPreviousArchive(zip));
}

// The status an item keeps holds what a run reads of the lstat data, and
// gives it back as a struct stat; the flags ride in st_rdev.
TEST_F(FilesToBackupTest, StatusKeepsWhatARunReads)
{
    struct stat st;
    // Fills every field with non-zero bytes, so the zeros expected for st_blocks and st_atime
    // can't come from the input.
    std::memset(&st, 0xAB, sizeof st);
    // The values from here on break if a field is narrowed: cut to 32 bits, the inode would become
    // 7 and the size 3. The time lies a day before 1970, and the user id is above the signed
    // 32-bit maximum.
    st.st_dev = ((dev_t)0x1234 << 32) | 0x5678;
    st.st_ino = ((ino_t)1 << 40) + 7;
    st.st_size = ((off_t)5 << 32) + 3;
    st.st_mtim.tv_sec = -86400;
    st.st_mtim.tv_nsec = 999999999;
    st.st_mode = 0100640;
    st.st_uid = 4000000000u;
    st.st_gid = 65534;
    st.st_rdev = 0;
    // 70000 doesn't fit in 16 bits. Where nlink_t has 64 bits, UINT32_MAX + 5 would wrap to 4 in a
    // 32-bit field; the count must stop at UINT32_MAX instead.
    for (nlink_t links : {(nlink_t)1, (nlink_t)70000, (nlink_t)UINT32_MAX + 5}) {
        st.st_nlink = links;
        CFoundFileInfo found;
        found.path = "/data/file";
        found.stat = st;
        CFilesToBackupArray files;
        CFileToBackupInfo* item = files.Add(found, 1);
        ASSERT_NE(nullptr, item);
        struct stat back = item->status;
        EXPECT_EQ(st.st_dev, back.st_dev);
        EXPECT_EQ(st.st_ino, back.st_ino);
        EXPECT_EQ(st.st_size, back.st_size);
        EXPECT_EQ(-86400, back.st_mtime);
        // st_mtime is commonly a macro for st_mtim.tv_sec, so the stored status must offer that
        // name directly as well as through the conversion.
        EXPECT_EQ(-86400, item->status.st_mtime);
        EXPECT_EQ(999999999, back.st_mtim.tv_nsec);
        EXPECT_EQ(st.st_mode, back.st_mode);
        EXPECT_EQ(st.st_uid, back.st_uid);
        EXPECT_EQ(st.st_gid, back.st_gid);
        EXPECT_EQ(links > UINT32_MAX ? (nlink_t)UINT32_MAX : links, back.st_nlink);
        // The input st_rdev was 0, so the value read back is the mark alone.
        EXPECT_EQ((dev_t)CFileToBackupInfo::FLAG_MARKED, back.st_rdev);
        EXPECT_EQ(0, back.st_blocks);
        EXPECT_EQ(0, back.st_atime);
        EXPECT_TRUE(item->IsMarked());
    }
}

// Lookups stay exact in a large array: every path found with and without
// its leading '/', near misses not found, the first of two items of one
// path returned, "//" paths and relative ones found only as they should.
TEST_F(FilesToBackupTest, LookupsInALargeArray)
{
    CFilesToBackupArray files;
    CFoundFileInfo found;
    const int count = 20000;
    for (int i = 0; i < count; i++) {
        found.path = ("/tree/d" + std::to_string(i % 97) + "/f" + std::to_string(i)).c_str();
        ASSERT_NE(nullptr, files.Add(found, 1));
    }
    // Repeats the path of item 0. Add still returns an item of its own, but Find must go on giving
    // the first.
    found.path = "/tree/d0/f0";
    CFileToBackupInfo* second = files.Add(found, 0);
    found.path = "rel/x";
    CFileToBackupInfo* relative = files.Add(found, 0);
    found.path = "/rel/x";
    CFileToBackupInfo* absolute = files.Add(found, 0);
    // Dropping one '/' leaves "/net/share", which therefore finds this item, while "net/share"
    // would need two dropped and doesn't.
    found.path = "//net/share";
    CFileToBackupInfo* doubled = files.Add(found, 0);

    for (int i = 0; i < count; i++) {
        std::string p = "/tree/d" + std::to_string(i % 97) + "/f" + std::to_string(i);
        CFileToBackupInfo* item = files.GetAt((unsigned)i);
        ASSERT_EQ(item, files.Find(p.c_str())) << p;
        ASSERT_EQ(item, files.Find(p.c_str() + 1)) << p;
        ASSERT_EQ(nullptr, files.Find((p + "x").c_str())) << p;
    }
    EXPECT_NE(second, files.Find("/tree/d0/f0"));
    EXPECT_EQ(files.GetAt(0), files.Find("/tree/d0/f0"));
    struct {
        const char* path;
        CFileToBackupInfo* expected;
    } cases[] = {
        {"rel/x", relative},       {"/rel/x", absolute},       {"//rel/x", nullptr},
        {"//net/share", doubled},  {"/net/share", doubled},    {"net/share", nullptr},
        {"/tree/d1/", nullptr},    {"", nullptr},              {"/", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, files.Find(c.path)) << c.path;

    files.RemoveAll();
    EXPECT_EQ(nullptr, files.Find("/tree/d1/f1"));
    found.path = "/again";
    CFileToBackupInfo* again = files.Add(found, 1);
    EXPECT_EQ(again, files.Find("/again"));
}

}  // namespace
