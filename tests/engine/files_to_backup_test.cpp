// The list of files selected for a backup run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "engine/FilesToBackup.h"
#include "engine/UnzFile.h"
#include "support/TestEnv.h"
#include "ZipTestUtil.h"

namespace {

class FilesToBackupTest : public testenv::SandboxTest {};

TEST_F(FilesToBackupTest, ItemsKeepTheirAddressesAcrossBlocks)
{
    std::string file = ScratchPath("f");
    testenv::WriteFile(file, "12345");
    CFoundFileInfo found;
    ASSERT_EQ(1, found.Set(file.c_str()));

    CFilesToBackupArray files;
    std::vector<CFileToBackupInfo*> items;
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
    EXPECT_EQ(nullptr, files.GetAt(1025));
    EXPECT_EQ(512, files.GetMarkedCount());

    files.RemoveAll();
    EXPECT_EQ(0u, files.GetCount());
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
    EXPECT_EQ(-1, marked->attributes);
    EXPECT_EQ(-1, marked->previousEntryIndex);
    EXPECT_EQ(0u, unmarked->GetFlags());
    EXPECT_FALSE(unmarked->IsMarked());
    EXPECT_TRUE(unmarked->IsSymbolicLink());
    EXPECT_EQ(1, files.GetMarkedCount());

    // Found with and without the leading '/'.
    EXPECT_EQ(marked, files.Find(file.c_str()));
    EXPECT_EQ(marked, files.Find(file.c_str() + 1));
    EXPECT_EQ(nullptr, files.Find(("/" + file).c_str()));
    EXPECT_EQ(nullptr, files.Find(nullptr));

    // A relative path is indexed once, as it is.
    found.path = "relative/name";
    CFileToBackupInfo* relative = files.Add(found, 0);
    EXPECT_EQ(relative, files.Find("relative/name"));
    EXPECT_EQ(nullptr, files.Find("/relative/name"));

    CFileToBackupInfo copy;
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
    item.SetPreviousEntryIndex(zip);
    EXPECT_EQ(1, item.previousEntryIndex);
    ASSERT_EQ(UNZ_OK, zip.GoToFirstFile());
    EXPECT_EQ(1, item.IsInPreviousArchive(zip));
    CZipEntryInfo info;
    ASSERT_EQ(UNZ_OK, zip.GetCurrentFileInfo(&info));
    EXPECT_STREQ("b", info.name);
    item.previousEntryIndex = 3;
    EXPECT_EQ(0, item.IsInPreviousArchive(zip));
}

}  // namespace
