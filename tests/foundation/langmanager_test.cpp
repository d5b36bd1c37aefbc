#include "foundation/LangManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "support/TestEnv.h"

namespace {

class LangManagerTest : public testenv::SandboxTest {
protected:
    void TearDown() override
    {
        g_LangPathHook = nullptr;
        testenv::SandboxTest::TearDown();
    }

    std::string Write(const std::string& name, const std::string& text)
    {
        std::string path = ScratchPath(name);
        testenv::WriteFile(path, text);
        return path;
    }
};

TEST_F(LangManagerTest, BlocksTextsAndEscapes)
{
    std::string path = Write("english.lng",
                             "# comment line\n"
                             "LANGUAGE=English\n"
                             "0=before any block\n"
                             "BLOCK Dialog\n"
                             "12=Hello\\nWorld\r\n"
                             " 7 =spaced id\n"
                             "no equals here\n"
                             "\n"
                             "BLOCK MessageStrings\n"
                             "5=%s files\n"
                             "6=100% done\n"
                             "8=first\n"
                             "8=second\n"
                             "BLOCK Other\n"
                             "12=other block\n"
                             "BLOCK Dialog\n"            // reopened
                             "13=reopened\n"
                             "BLOCK MessageStrings\n"    // reopened: same message block
                             "9=%I64u bytes in %d files\n");
    CLangManager lang;
    ASSERT_NE(0, lang.LoadFile(path.c_str()));
    EXPECT_EQ("English", std::string(lang.GetLanguageName()));

    // Texts before the first BLOCK line belong to no block.
    EXPECT_EQ(nullptr, lang.FindEntry(0, "0"));
    ASSERT_NE(nullptr, lang.FindEntry(-1, "0"));

    EXPECT_EQ(1, lang.SelectBlock("Dialog"));  // 0 is DEFAULT
    EXPECT_EQ("Hello\nWorld", std::string(lang.GetString("12")));
    EXPECT_EQ("reopened", std::string(lang.GetString("13")));
    EXPECT_EQ("spaced id", std::string(lang.GetString(" 7 ")));  // ids are not trimmed
    EXPECT_EQ("", std::string(lang.GetString("7")));
    CLangIdentInfo* hello = lang.FindEntryInCurrentBlock("12");
    ASSERT_NE(nullptr, hello);
    EXPECT_EQ(12, hello->numericId);
    EXPECT_EQ(0, hello->hasFormat);

    CLangIdentInfo* other = lang.FindEntryInBlock("Other", "12");
    ASSERT_NE(nullptr, other);
    EXPECT_EQ("other block", std::string(other->text));
    EXPECT_EQ(nullptr, lang.FindEntryInBlock("Nowhere", "12"));
    EXPECT_EQ(-1, lang.SelectBlock("Nowhere"));
    EXPECT_EQ("", std::string(lang.GetString("12")));  // no current block now

    // Messages: formatted with arguments, plain text without them.
    EXPECT_EQ("3 files", std::string(lang.GetMessage(5, "3")));
    EXPECT_EQ("4 files", std::string(lang.GetMessage(5, KString("4"))));  // passed as its text
    EXPECT_EQ("%s files", std::string(lang.GetMessage(5)));
    EXPECT_EQ("100% done", std::string(lang.GetMessage(6)));
    EXPECT_EQ("first", std::string(lang.GetMessage(8)));  // first of duplicates
    EXPECT_EQ("5000000000 bytes in 2 files", std::string(lang.GetMessage(9, (unsigned long long)5000000000ull, 2)));
    EXPECT_EQ("", std::string(lang.GetMessage(404)));
    EXPECT_EQ("", std::string(lang.GetMessage(404, 1)));
}

TEST_F(LangManagerTest, VersionText)
{
    struct Case {
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        {"BLOCK AboutDlg\n1198=version 1.00.01\n", "1.00.01"},
        {"BLOCK AboutDlg\n1198=1.2\n", "1.2"},
        {"BLOCK AboutDlg\n1197=version 9\n", "???"},
        {"BLOCK Elsewhere\n1198=version 9\n", "???"},
    };
    for (const Case& c : cases) {
        CLangManager lang;
        ASSERT_NE(0, lang.LoadFile(Write("v.lng", c.file).c_str()));
        lang.SelectBlock("DEFAULT");
        EXPECT_EQ(std::string(c.expected), std::string(lang.GetVersionText())) << c.file;
        EXPECT_EQ(0, lang.SelectBlock("DEFAULT"));  // selection left alone
    }
}

TEST_F(LangManagerTest, IncludesAndTheirFailures)
{
    Write("more.lng", "BLOCK MessageStrings\n2=from include\n");
    std::string main = Write("main.lng",
                             "BLOCK MessageStrings\n1=before\n"
                             "INCLUDE more.lng\n"
                             "3=after\n");
    CLangManager lang;
    ASSERT_NE(0, lang.LoadFile(main.c_str()));
    EXPECT_EQ("from include", std::string(lang.GetMessage(2)));
    EXPECT_EQ("after", std::string(lang.GetMessage(3)));

    // A missing include fails the load but keeps what was read before it.
    std::string broken = Write("broken.lng", "BLOCK MessageStrings\n1=kept\nINCLUDE absent.lng\n2=never\n");
    CLangManager partial;
    EXPECT_EQ(0, partial.LoadFile(broken.c_str()));
    EXPECT_EQ("kept", std::string(partial.GetMessage(1)));
    EXPECT_EQ("", std::string(partial.GetMessage(2)));

    // A file that includes itself, directly or through another, fails
    // instead of recursing for ever.
    std::string self = Write("self.lng", "BLOCK MessageStrings\n1=self\nINCLUDE self.lng\n");
    Write("a.lng", "INCLUDE b.lng\n");
    Write("b.lng", "INCLUDE ./a.lng\n");
    for (const std::string& path : {self, ScratchPath("a.lng")}) {
        CLangManager cyclic;
        EXPECT_EQ(0, cyclic.LoadFile(path.c_str())) << path;
    }

    // The same file included twice side by side is no cycle.
    std::string twice = Write("twice.lng", "INCLUDE more.lng\nINCLUDE more.lng\n");
    CLangManager again;
    EXPECT_NE(0, again.LoadFile(twice.c_str()));

    // Without a '/' in the including path, the include is named as given
    // (relative to the current folder).
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(Scratch().c_str()));
    CLangManager relative;
    int loaded = relative.LoadFile("main.lng");
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_NE(0, loaded);
    EXPECT_EQ("from include", std::string(relative.GetMessage(2)));
}

TEST_F(LangManagerTest, ResourcesAndMissingFiles)
{
    CLangManager lang;
    EXPECT_EQ(0, lang.LoadFile("RES:english"));
    EXPECT_EQ(0, lang.LoadFile(ScratchPath("missing.lng").c_str()));
    EXPECT_EQ(0, lang.SelectBlock("DEFAULT"));  // registered by the first load
}

// The hook maps a language file to another file to read; a copy it made is
// removed after reading, the original never.
int g_hookCalls = 0;
std::string g_hookCopy;

int CopyingHook(const char* source, char* mapped)
{
    ++g_hookCalls;
    if (strstr(source, "refused"))
        return 0;
    std::string text = testenv::ReadFile(source);
    for (char& c : text)  // stands in for an unpacking step
        if (c == '~')
            c = '\n';
    testenv::WriteFile(g_hookCopy, text);
    snprintf(mapped, LANG_PATH_BUFFER_SIZE, "%s", g_hookCopy.c_str());
    return 1;
}

int SamePathHook(const char* source, char* mapped)
{
    // Another spelling of the same file.
    const char* slash = strrchr(source, '/');
    snprintf(mapped, LANG_PATH_BUFFER_SIZE, "%.*s/./%s", (int)(slash - source), source, slash + 1);
    return 1;
}

TEST_F(LangManagerTest, PathHook)
{
    g_hookCalls = 0;
    g_hookCopy = ScratchPath("unpacked.tmp");
    std::string packed = Write("packed.lng", "BLOCK MessageStrings~1=unpacked~");
    g_LangPathHook = CopyingHook;
    CLangManager lang;
    ASSERT_NE(0, lang.LoadFile(packed.c_str()));
    EXPECT_EQ(1, g_hookCalls);
    EXPECT_EQ("unpacked", std::string(lang.GetMessage(1)));
    EXPECT_FALSE(testenv::Exists(g_hookCopy));
    EXPECT_TRUE(testenv::Exists(packed));

    EXPECT_EQ(0, lang.LoadFile(Write("refused.lng", "x=1\n").c_str()));

    g_LangPathHook = SamePathHook;
    std::string plain = Write("plain.lng", "BLOCK MessageStrings\n1=plain\n");
    CLangManager plainLang;
    ASSERT_NE(0, plainLang.LoadFile(plain.c_str()));
    EXPECT_EQ("plain", std::string(plainLang.GetMessage(1)));
    EXPECT_TRUE(testenv::Exists(plain));
}

// The program's own language source loads and carries the version text.
TEST_F(LangManagerTest, ProgramLanguageFile)
{
    CLangManager lang;
    ASSERT_NE(0, lang.LoadFile((testenv::SourceDir() + "/lang/english.txt").c_str()));
    EXPECT_EQ("1.00.01", std::string(lang.GetVersionText()));
    EXPECT_GE(lang.SelectBlock("MessageStrings"), 0);

    lang.Clear();
    EXPECT_EQ(-1, lang.SelectBlock("MessageStrings"));
    EXPECT_EQ("", std::string(lang.GetMessage(1198)));
}

}  // namespace
