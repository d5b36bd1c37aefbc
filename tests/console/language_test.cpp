// The built english.lng, read back the way backup-console reads it, holds a
// text for every id and block entry that the program looks up.
#include <string>

#include "backupset/PackedTextFile.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "support/TestEnv.h"

namespace {

// Messages of the block "MessageStrings" that the program shows or logs.
const int kMessageIds[] = {
    48,   49,   50,   51,   118,  132,  351,  352,  357,  363,  364,  374,  375,  390,  392,  393,  395,
    415,  416,  603,  604,  605,  700,  701,  702,  703,  704,  708,  709,  937,  1100, 1101, 1102, 1111,
    1280, 1286, 1289, 1345, 1350, 1358, 1359, 1360, 1455, 1469, 1852, 1853, 1902, 2001, 2003, 2073, 2079,
    2080, 2130, 2134, 2135, 2447, 2451, 2461, 2472, 2493, 2494, 2538, 2540, 2550, 2554, 2575, 2584, 2600,
    2743, 2755, 2775, 2798, 2800, 2882, 2901, 2902, 2906, 2907, 2908, 2909, 2921, 2962, 2970, 2972, 2980,
    3084, 3095, 3122, 3123, 3137, 3149, 3150, 3151, 3153, 3217, 3265, 3287, 3288, 3325, 3329, 3330, 3332,
    3350, 3356, 3372, 3373, 3374, 27223, 28016,
    TXT_CONSOLE_NO_SET_SELECTED, TXT_CONSOLE_BAD_SET_NAME, TXT_CONSOLE_SETS_RUNNING,
};

// Both members point to string literals, so nothing is owned or freed. The id is text because some
// entries are keyed by words, such as "SENT FILE", and others by digits, such as "1314".
struct BlockEntry {
    const char* block;
    const char* id;
};

// Entries of the other blocks that the program selects by name.
const BlockEntry kBlockEntries[] = {
    {"AboutDlg", "1198"},
    {"AskOverWriteDlg", "1314"},      {"AskOverWriteDlg", "1315"},      {"AskOverWriteDlg", "1316"},
    {"AskOverWriteDlg", "1317"},      {"AskOverWriteDlg", "447"},       {"AskOverWriteDlg", "449"},
    {"SendFailedBackupDlg", "421"},   {"SendFailedBackupDlg", "438"},   {"SendFailedBackupDlg", "441"},
    {"SendFailedBackupDlg", "439"},
    {"LogBlockNames", "UNKNOWN"},     {"LogBlockNames", "ERROR"},       {"LogBlockNames", "WARNING"},
    {"LogBlockNames", "BACKUP_STAT"}, {"LogBlockNames", "SENT FILE"},   {"LogBlockNames", "DELETED FILE"},
};

TEST(LanguageFileTest, BuiltLanguageFileHoldsEveryText)
{
    // The hook is a global shared by the whole test process, so its old value is kept and put back
    // once the load is done.
    LangPathHookFunction oldHook = g_LangPathHook;
    g_LangPathHook = LanguageFileHook;
    CLangManager lang;
    int loaded = lang.LoadFile((testenv::BinDir() + "/english.lng").c_str());
    // Put back before the assertion below: a failing ASSERT_NE returns from the test at once and
    // would leave the hook changed for later tests.
    g_LangPathHook = oldHook;
    ASSERT_NE(0, loaded);

    // EXPECT rather than ASSERT, so one run reports every missing id. An empty text counts as
    // missing.
    for (int id : kMessageIds)
        EXPECT_FALSE(lang.GetMessage(id).IsEmpty()) << "message " << id;
    // Only the entry's presence is checked here; one with an empty text would pass.
    for (const BlockEntry& entry : kBlockEntries)
        EXPECT_NE(nullptr, lang.FindEntryInBlock(entry.block, entry.id)) << entry.block << " " << entry.id;
    // Zero counts as found, only a negative result fails. "DEFAULT" appears in neither list above,
    // so this is its only check.
    for (const char* block : {"DEFAULT", "MessageStrings", "AboutDlg", "LogBlockNames", "AskOverWriteDlg",
                              "SendFailedBackupDlg"})
        EXPECT_GE(lang.SelectBlock(block), 0) << block;
    // Compares characters, not pointers; a file built with another version text fails here.
    EXPECT_STREQ("1.00.01", lang.GetVersionText());
}

}  // namespace
