// The settings dialog: defaults on a fresh data folder, Cancel changes
// nothing, OK writes the shown keys (the proxy type by its number) and keeps
// every other key, a second OK without a change writes the same bytes, and
// the file is private to its owner.
#include <sys/stat.h>

#include <iostream>
#include <string>

#include "backupset/RunningSets.h"
#include "console/ProgramGlobals.h"
#include "console/SettingsFiles.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "gui/SettingsDialog.h"
#include "support/GuiRobot.h"
#include "support/GuiTestEnv.h"

namespace {

using guitest::CGuiRobot;

class SettingsTest : public guitest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        testenv::Run("mkdir -p " + testenv::Quote(DataDir()));
    }
    std::string Conf() { return std::string(GetConfigFileName()); }
    static std::string Name(int type) { return std::string(g_LangManager->GetMessage(TXT_GUI_PROXY_TYPE_FIRST + type)); }
    // The combo's entry is the one whose text is a proxy type name.
    static GtkWidget* ProxyEntry(GtkWidget* w)
    {
        for (GtkWidget* entry : guitest::FindWidgets(w, GTK_TYPE_ENTRY))
            for (int i = 0; i < 8; ++i)
                if (Name(i) == gtk_entry_get_text(GTK_ENTRY(entry)))
                    return entry;
        return nullptr;
    }
};

TEST_F(SettingsTest, FreshFolderShowsDefaultsAndCancelChangesNothing)
{
    std::string entries;
    CGuiRobot robot;
    robot.Expect("Settings", [&entries](GtkWidget* w) {
        for (GtkWidget* entry : guitest::FindWidgets(w, GTK_TYPE_ENTRY))
            entries += std::string("[") + gtk_entry_get_text(GTK_ENTRY(entry)) + "]";
        guitest::Screenshot(guitest::ShotPath(testenv::TempDir("x").path(), "settings"));
        return guitest::SetEntryText(w, 0, "someone@example.org") && guitest::PressButton(w, "Cancel");
    });
    ShowSettingsDialog();
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_NE(std::string::npos, entries.find("[mail]")) << entries;
    EXPECT_NE(std::string::npos, entries.find("[21]")) << entries;
    EXPECT_NE(std::string::npos, entries.find("[" + Name(0) + "]")) << entries;
    const std::string before = testenv::ReadFile(Conf());
    ASSERT_FALSE(before.empty()) << "the default file was written";

    CGuiRobot again;
    again.Expect("Settings", [](GtkWidget* w) { return guitest::SetEntryText(w, 0, "x@y") && guitest::PressButton(w, "Cancel"); });
    ShowSettingsDialog();
    EXPECT_TRUE(again.Done()) << again.Failure();
    EXPECT_EQ(before, testenv::ReadFile(Conf()));
}

TEST_F(SettingsTest, OkWritesTheShownKeysAndKeepsTheOthers)
{
    testenv::WriteFile(Conf(), "LOG_EMAIL=old@example.org\nFTP_PROXY_TYPE=42\nSEC_ENCRYPT=gpg --encrypt\n"
                               "MY_OWN_KEY=kept value\nUNIX_MAIL_PATH=mail\nFTP_PROXY_PASSWORD=secret\n");
    chmod(Conf().c_str(), 0644);
    struct Case {
        const char* typed;  // into the proxy type field
        const char* stored;
    };
    for (const Case& c : {Case{nullptr, "0"}, Case{"third", "2"}, Case{"second-upper", "1"}, Case{"no such type", "0"}}) {
        std::string shownType;
        CGuiRobot robot;
        robot.Expect("Settings", [&](GtkWidget* w) {
            GtkWidget* proxy = ProxyEntry(w);
            shownType = proxy ? gtk_entry_get_text(GTK_ENTRY(proxy)) : "<none>";
            if (proxy && c.typed) {
                std::string text = c.typed;
                if (text == "third")
                    text = Name(2);
                else if (text == "second-upper")
                    for (char ch : Name(1))
                        text = (text == "second-upper" ? std::string() : text) + (char)toupper((unsigned char)ch);
                gtk_entry_set_text(GTK_ENTRY(proxy), text.c_str());
            }
            // The mail address field, found by the address it shows.
            for (GtkWidget* entry : guitest::FindWidgets(w, GTK_TYPE_ENTRY))
                if (std::string(gtk_entry_get_text(GTK_ENTRY(entry))).find("@example.org") != std::string::npos)
                    gtk_entry_set_text(GTK_ENTRY(entry), "new@example.org");
            return guitest::PressButton(w, "OK");
        });
        ShowSettingsDialog();
        EXPECT_TRUE(robot.Done()) << robot.Failure();
        std::string conf = testenv::ReadFile(Conf());
        EXPECT_NE(std::string::npos, conf.find(std::string("FTP_PROXY_TYPE=") + c.stored + "\n")) << c.stored << conf;
        for (const char* kept : {"LOG_EMAIL=new@example.org\n", "SEC_ENCRYPT=gpg --encrypt\n", "MY_OWN_KEY=kept value\n",
                                 "FTP_PROXY_PASSWORD=secret\n"})
            EXPECT_NE(std::string::npos, conf.find(kept)) << kept << conf;
        struct stat info;
        ASSERT_EQ(0, stat(Conf().c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 0777);
        if (!c.typed) {
            EXPECT_EQ(Name(0), shownType) << "a stored type out of range shows as the first";
        }
    }
    // A second OK without a change writes the same bytes.
    const std::string before = testenv::ReadFile(Conf());
    CGuiRobot robot;
    robot.Press("Settings", "OK");
    ShowSettingsDialog();
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    EXPECT_EQ(before, testenv::ReadFile(Conf()));
}

// A comment indented by blanks was once read as the key "# OLD", which no
// save can write: OK then failed for as long as the file held the line. Now
// the save goes through and writes the line back as it was.
TEST_F(SettingsTest, IndentedCommentsDoNotStopTheSave)
{
    testenv::WriteFile(Conf(), "   # OLD=1\nLOG_EMAIL=old@example.org\n\t# tabbed=2\n");
    CGuiRobot robot;
    robot.Press("Settings", "OK");
    ShowSettingsDialog();
    EXPECT_TRUE(robot.Done()) << robot.Failure();
    std::string conf = testenv::ReadFile(Conf());
    std::cout << "ui.conf after OK:\n" << conf;
    EXPECT_EQ(0u, conf.find("   # OLD=1\nLOG_EMAIL=old@example.org\n\t# tabbed=2\n")) << conf;
    EXPECT_NE(std::string::npos, conf.find("\nFTP_PROXY_PORT=")) << "the dialog's keys were written";
}

}  // namespace
