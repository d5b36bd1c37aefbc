// The text console's restore dialog: point in time, target, the tree file
// of backed-up files, and the folders chosen from it.
#include <cstring>
#include <vector>

#include "ConsoleFixture.h"
#include "backupset/DirInfo.h"
#include "backupset/RunNameTime.h"
#include "engine/BackedFilesTree.h"
#include "engine/CatalogReader.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/MemoryBlock.h"

namespace {

// Runs the restore dialog against a small tree built by hand, /home/user/notes.txt beside /tmp,
// with the user's answers scripted through SetInput. The two helpers, the folder lookup and the
// tree file, are tested alone first; the dialog tests then go through them together. The dialog
// hands its results back through the folders block, the target and the restore time, and Chosen
// turns the block into tree items for comparison.
class TextConsoleRestoreTest : public consoletest::ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        // The tree is built over m_list, so TearDown deletes it while that member still exists.
        m_tree = new CBackedFilesTree(m_list);
        CBackedFileTreeItem* root = m_tree->GetRoot();
        m_home = m_tree->AddChild("home", nullptr, root);
        m_user = m_tree->AddChild("user", nullptr, m_home);
        m_file = m_tree->AddChild("notes.txt", nullptr, m_user);
        m_tmp = m_tree->AddChild("tmp", nullptr, root);
        m_set.Desc = "Docs";
        // Also decides where the dialog saves its tree file: this name with ".restore" added, so
        // it stays in the scratch folder.
        m_set.ArxFileName = ScratchPath("docs.zip").c_str();
    }
    void TearDown() override
    {
        delete m_tree;
        ConsoleFixture::TearDown();
    }

    // The tree items the dialog chose.
    static std::vector<CBackedFileTreeItem*> Chosen(const CDynamicMemoryBlock& folders)
    {
        // The block holds bare item pointers side by side, so its size divided by the pointer size
        // is their number: 16 bytes are two items where a pointer takes 8.
        std::vector<CBackedFileTreeItem*> items(folders.GetSize() / sizeof(CBackedFileTreeItem*));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!items.empty())
            memcpy(items.data(), folders.GetData(), items.size() * sizeof(CBackedFileTreeItem*));
        return items;
    }

    CBackedFilesList m_list;
    CBackedFilesTree* m_tree = nullptr;
    // These four point to items made by m_tree; the fixture deletes the tree alone.
    CBackedFileTreeItem* m_home = nullptr;
    CBackedFileTreeItem* m_user = nullptr;
    CBackedFileTreeItem* m_file = nullptr;
    CBackedFileTreeItem* m_tmp = nullptr;
    CDirInfo m_set;
};

TEST_F(TextConsoleRestoreTest, FindTreeFolderWalksNamesExactly)
{
    struct Case {
        const char* path;
        CBackedFileTreeItem* expected;
    };
    const Case cases[] = {
        {"/home//user/", m_user},  // doubled and trailing slashes are skipped
        {"home", m_home},
        {"/home/user/notes.txt", m_file},
        {"/", m_tree->GetRoot()},
        {"", m_tree->GetRoot()},
        {"/Home", nullptr},        // names compare with case
        {"/home/nobody", nullptr},
        {"/hom", nullptr},
        {"/home/user/notes.txt/more", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Compares the pointers, so the very item of the tree must come back and not an equal one.
        EXPECT_EQ(c.expected, FindTreeFolder(m_tree, c.path));
    }
}

TEST_F(TextConsoleRestoreTest, TreeFileListsItemsDepthFirst)
{
    std::string path = ScratchPath("tree.txt");
    // Each level below the root adds one "+--", so notes.txt on the third level has three. The
    // whole of home comes before its neighbour tmp.
    ASSERT_EQ(1, WriteRestoreTreeFile(m_tree, path.c_str()));
    EXPECT_EQ("# This file contains a tree of all backed up files, which can be restored.\n\n\n"
              "/\n"
              "+--/home\n"
              "+--+--/user\n"
              "+--+--+--/notes.txt\n"
              "+--/tmp\n",
              testenv::ReadFile(path));

    // A folder that cannot take the file: no file, and a failure.
    EXPECT_EQ(0, WriteRestoreTreeFile(m_tree, ScratchPath("missing/tree.txt").c_str()));
    EXPECT_FALSE(testenv::Exists(ScratchPath("missing/tree.txt")));
}

TEST_F(TextConsoleRestoreTest, OneCatalogTimeAsksNoTimeAndChoosesFolders)
{
    // The target folder comes first, then folders one by one until an empty line. The unknown
    // "/nothing" is reported and the questions go on, so "/tmp" is still taken.
    SetInput("/restore/here\n/home//user/\n/nothing\n/tmp\n\n");
    // Far in the past, so a dialog that returned the catalog's time would fail the comparison with
    // the clock below.
    int64_t times[1] = {1000000};
    KString keys[2];
    CDynamicMemoryBlock folders;
    KString target;
    int64_t restoreTime = 0;
    // Taken before the dialog starts, which makes it a lower bound for the time the dialog gives.
    int64_t before = GetClockNameTime(GetTime64());
    TakeOutput();
    EXPECT_EQ(0, g_Console->RunRestoreDialog(&m_set, m_tree, times, 1, keys, folders, target, restoreTime));
    std::string shown = TakeOutput();

    EXPECT_EQ(std::string::npos, shown.find("Restore files as they were:"));
    EXPECT_GE(restoreTime, before);  // the clock's time, not the catalog's
    EXPECT_STREQ("/restore/here", target.GetText());
    // Chosen folders keep the order in which they were typed.
    EXPECT_EQ((std::vector<CBackedFileTreeItem*>{m_user, m_tmp}), Chosen(folders));
    EXPECT_NE(std::string::npos, shown.find("\nERROR: Cannot find '/nothing' folder\n"));

    std::string treePath = ScratchPath("docs.zip.restore");
    EXPECT_NE(std::string::npos,
              shown.find("Tree of backed up files was saved at the \"" + treePath + "\" file.\n\n"));
    EXPECT_NE(std::string::npos, testenv::ReadFile(treePath).find("+--+--+--/notes.txt\n"));
    EXPECT_NE(std::string::npos, shown.find("\n\nRESTORE PROCESS OUTPUT:\n"));
}

TEST_F(TextConsoleRestoreTest, SeveralCatalogTimesOfferAMenu)
{
    int64_t times[3] = {1700000000, 1700086400, 1700172800};
    // "2" picks times[1], the first empty line takes the default target, and the second ends the
    // folder questions with none chosen.
    SetInput("2\n\n\n");
    KString keys[2];
    CDynamicMemoryBlock folders;
    KString target;
    int64_t restoreTime = 0;
    TakeOutput();
    EXPECT_EQ(0, g_Console->RunRestoreDialog(&m_set, m_tree, times, 3, keys, folders, target, restoreTime));
    std::string shown = TakeOutput();
    EXPECT_EQ(times[1], restoreTime);
    EXPECT_STREQ("/", target.GetText());  // the root of backed-up paths by default
    EXPECT_EQ(0u, folders.GetSize());
    // A point shows its name's fields, whatever the zone.
    EXPECT_NE(std::string::npos, shown.find("Restore files as they were:\n  1. Tue Nov 14 22:13:20 2023"));
}

TEST_F(TextConsoleRestoreTest, EndOfInputRestoresNothingAndNeverWaits)
{
    // Two times, so that the menu is really offered and then cancelled by the end of input.
    int64_t times[2] = {1700000000, 1700086400};
    SetInput("");
    KString keys[2];
    CDynamicMemoryBlock folders;
    KString target;
    int64_t restoreTime = 0;
    int64_t before = GetClockNameTime(GetTime64());
    // The result is 0 here as well, just as after a full set of answers; that nothing was chosen
    // shows only in the empty folders block.
    EXPECT_EQ(0, g_Console->RunRestoreDialog(&m_set, m_tree, times, 2, keys, folders, target, restoreTime));
    EXPECT_GE(restoreTime, before);  // the cancelled menu gives the current time
    EXPECT_STREQ("/", target.GetText());
    EXPECT_EQ(0u, folders.GetSize());
}

}  // namespace
