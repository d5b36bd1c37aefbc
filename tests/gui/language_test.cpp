// The built english.lng holds every text the graphical program looks up:
// its messages with the arguments they are formatted with, and the labels
// of the "Backup set" menu.
#include <initializer_list>
#include <string>

#include "backupset/PackedTextFile.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "support/TestEnv.h"

namespace {

// Loads the built file into a CLangManager of its own and queries it three ways: plain messages by
// id, formatted messages against their exact English result, and menu entries by key. A failed
// load ends the test, since all later checks read from that object.
TEST(GuiLanguageTest, BuiltLanguageFileHoldsTheGraphicalProgramsTexts)
{
    // The hook is a global, so the old one goes back right after the load and before the ASSERT,
    // which leaves the function on failure and would skip a later restore.
    LangPathHookFunction oldHook = g_LangPathHook;
    g_LangPathHook = LanguageFileHook;
    CLangManager lang;
    int loaded = lang.LoadFile((testenv::BinDir() + "/english.lng").c_str());
    g_LangPathHook = oldHook;
    ASSERT_NE(0, loaded);

    for (int id : std::initializer_list<int>{TXT_GUI_FILE_LIST_TITLE, TXT_GUI_RESTORE, TXT_GUI_DELETE_SET_QUESTION, TXT_GUI_EXIT, TXT_GUI_DELETE,
                   TXT_GUI_CANCEL_JOB_QUESTION, TXT_GUI_SET_COLUMN, TXT_GUI_FILE_COLUMN, TXT_GUI_SIZE_COLUMN,
                   TXT_GUI_REFRESH, TXT_GUI_LOG, TXT_GUI_BACKUP, TXT_GUI_SHOW_LOG_MENU, TXT_GUI_REMOVE_LOG_MENU,
                   TXT_CONSOLE_NO_SET_SELECTED, TXT_CONSOLE_SETS_RUNNING, TXT_LOG_NOTHING_TO_REPORT,
                   TXT_GUI_NOT_RECURSIVE, TXT_GUI_RECURSIVE, TXT_GUI_SHOW_SET_FILES, TXT_GUI_ADD_COMMAND,
                   TXT_GUI_COMMAND_KIND_FIRST, TXT_GUI_COMMAND_KIND_FIRST + 1, TXT_GUI_COMMAND_KIND_FIRST + 2,
                   TXT_GUI_COMMAND_KIND_FIRST + 3, TXT_GUI_COMMAND_KIND_FIRST + 4, TXT_GUI_COMMAND_KIND_COLUMN,
                   TXT_GUI_COMMAND_LINE_COLUMN, TXT_GUI_CHOOSE_COMMAND_KIND, TXT_GUI_STORAGE_PAGE,
                   TXT_GUI_COMMANDS_PAGE}) {
        KString text = lang.GetMessage(id);
        EXPECT_FALSE(text.IsEmpty()) << "message " << id;
        // These ids are fetched without arguments, so a percent sign left in the text would reach
        // the user as it stands.
        EXPECT_EQ(-1, text.Find('%')) << "message " << id << " is shown as plain text";
    }
    EXPECT_EQ("12 files", std::string(lang.GetMessage(TXT_GUI_FILE_COUNT, 12u)));
    // The size goes in as text with its thousands already grouped, unlike the file count above,
    // which is passed as an unsigned number.
    EXPECT_EQ("1,024 bytes in total", std::string(lang.GetMessage(TXT_GUI_TOTAL_SIZE, "1,024")));
    for (const char* key : {"1", "1_0", "1_2", "1_3", "1_5", "1_6", "1_7", "1_12"})
        EXPECT_NE(nullptr, lang.FindEntryInBlock(LANG_BLOCK_MAIN_MENU, key)) << key;
}

}  // namespace
