// The packed language file: our packer's output read back by the hook and
// by python, the plain form allowed only by "dbglng", and every text id the
// code names present in the built english.lng.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "backupset/PackedTextFile.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "support/TestEnv.h"

namespace {

// Checks packed language files end to end. Text goes through the lngpack program, then comes back
// two ways: through CLangManager with LanguageFileHook installed, and through a python decoder
// that uses none of the project's own reading code. The fixture changes two process-wide settings,
// the program path and g_LangPathHook, and restores both, so later tests see the values they had
// before. The last test reads TextIds.h as text and looks up what it finds in the built file.
class PackedLanguageTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        testenv::SandboxTest::SetUp();
        m_oldProgram = GetProgramPath().GetText();
        m_oldHook = g_LangPathHook;
        g_LangPathHook = LanguageFileHook;
    }
    void TearDown() override
    {
        g_LangPathHook = m_oldHook;
        SetProgramPath(m_oldProgram.c_str());
        testenv::SandboxTest::TearDown();
    }
    // Makes the scratch folder the program's folder.
    void UseScratchAsProgramFolder()
    {
        testenv::WriteFile(ScratchPath("program"), "");
        ASSERT_EQ(1, SetProgramPath(ScratchPath("program").c_str()));
    }
    // Runs our packer program on src.
    void Pack(const std::string& src, const std::string& dst)
    {
        std::string out;
        // Standard error is merged into out so that a failing packer's own message appears in the
        // test report. A failed ASSERT leaves only this helper, and the calling test runs on.
        ASSERT_EQ(0, testenv::Run(testenv::Quote(testenv::BinDir() + "/lngpack") + " " + testenv::Quote(src) +
                                      " " + testenv::Quote(dst) + " 2>&1",
                                  &out))
            << out;
    }
    // The packed file as python reads it: zlib, then Base64 line by line.
    std::string PythonUnpack(const std::string& path)
    {
        std::string out;
        // Splitting after the final newline leaves an empty last piece, which [:-1] drops; an
        // empty packed line decodes to an empty text line. With validate=True a character outside
        // the Base64 alphabet is an error instead of being skipped.
        int rc = testenv::Run(
            "python3 -c 'import sys,zlib,base64\n"
            "data=zlib.decompressobj().decompress(open(sys.argv[1],\"rb\").read())\n"
            "for line in data.split(b\"\\n\")[:-1]: sys.stdout.buffer.write(base64.b64decode(line, validate=True)+b\"\\n\")' " +
                testenv::Quote(path),
            &out);
        // ASSERT macros need a void function, so this one uses EXPECT and still returns the
        // output.
        EXPECT_EQ(0, rc) << out;
        return out;
    }

    std::string m_oldProgram;
    LangPathHookFunction m_oldHook = nullptr;
};

// The text must end in a newline, because PythonUnpack writes one after every line it decodes.
const char kSample[] =
    "# sample\n"
    "LANGUAGE=English\n"
    "BLOCK MessageStrings\n"
    "5=%s files\n"
    "12=Hello\\nWorld\n"
    "\n"
    "13=UTF-8 text: \xc3\xa9t\xc3\xa9\n";

TEST_F(PackedLanguageTest, PackedFileIsReadBackByTheHookAndByPython)
{
    std::string src = ScratchPath("sample.txt");
    std::string packed = ScratchPath("sample.lng");
    testenv::WriteFile(src, kSample);
    Pack(src, packed);

    // The comment and the blank line must come back too, so the packer may not drop lines that
    // carry no message.
    EXPECT_EQ(std::string(kSample), PythonUnpack(packed));
    EXPECT_NE(std::string(kSample), testenv::ReadFile(packed));

    CLangManager lang;
    ASSERT_NE(0, lang.LoadFile(packed.c_str()));
    EXPECT_STREQ("English", lang.GetLanguageName());
    EXPECT_STREQ("3 files", lang.GetMessage(5, "3"));
    // The file holds a backslash and an n; the reader turns the pair into a real line break.
    EXPECT_STREQ("Hello\nWorld", lang.GetMessage(12));
    EXPECT_STREQ("UTF-8 text: \xc3\xa9t\xc3\xa9", lang.GetMessage(13));
}

TEST_F(PackedLanguageTest, PlainFileOnlyWithDbglng)
{
    UseScratchAsProgramFolder();
    std::string plain = ScratchPath("plain.lng");
    testenv::WriteFile(plain, kSample);

    CLangManager refused;
    EXPECT_EQ(0, refused.LoadFile(plain.c_str()));

    // The file is empty: its presence beside the program is enough.
    testenv::WriteFile(ScratchPath("dbglng"), "");
    CLangManager allowed;
    ASSERT_NE(0, allowed.LoadFile(plain.c_str()));
    EXPECT_STREQ("3 files", allowed.GetMessage(5, "3"));
    EXPECT_TRUE(testenv::Exists(plain)) << "the plain file is read in place, not removed";

    // A missing file fails either way.
    CLangManager missing;
    EXPECT_EQ(0, missing.LoadFile(ScratchPath("none.lng").c_str()));
}

TEST_F(PackedLanguageTest, BuiltLanguageFileIsThePackedSource)
{
    std::string built = testenv::BinDir() + "/english.lng";
    ASSERT_TRUE(testenv::Exists(built));
    EXPECT_EQ(testenv::ReadFile(testenv::SourceDir() + "/lang/english.txt"), PythonUnpack(built));
}

TEST_F(PackedLanguageTest, EveryTextIdTheCodeNamesIsInTheBuiltLanguageFile)
{
    CLangManager lang;
    ASSERT_NE(0, lang.LoadFile((testenv::BinDir() + "/english.lng").c_str()));

    std::ifstream header(testenv::SourceDir() + "/foundation/TextIds.h");
    ASSERT_TRUE(header.good());
    const std::regex blockComment(R"(^\s*//\s*block:\s*(\S+)\s*$)");
    const std::regex enumStart(R"(^\s*enum\b)");
    const std::regex textId(R"(^\s*(TXT_\w+)\s*=\s*(-?\d+)\b)");
    // The backslash before the last quote is needed: without it, the bracket and quote together
    // would end the raw string early.
    const std::regex blockName(R"(^\s*constexpr\s+char\s+(LANG_BLOCK_\w+)\[\]\s*=\s*"([^"]*)\")");
    // A "block:" comment is held in pendingBlock until the next enum takes it and clears it. An
    // enum without such a comment therefore falls back to MessageStrings instead of inheriting the
    // previous block.
    std::string line, pendingBlock, block = "MessageStrings";
    int ids = 0, blocks = 0;
    std::smatch m;
    while (std::getline(header, line)) {
        if (std::regex_search(line, m, blockComment)) {
            pendingBlock = m[1];
        } else if (std::regex_search(line, m, enumStart)) {
            block = pendingBlock.empty() ? "MessageStrings" : pendingBlock;
            pendingBlock.clear();
        } else if (std::regex_search(line, m, textId)) {
            ++ids;
            std::string id = m[2];
            CLangIdentInfo* entry = lang.FindEntryInBlock(block.c_str(), id.c_str());
            EXPECT_TRUE(entry && !entry->text.IsEmpty()) << m[1] << " = " << id << " in block " << block;
        } else if (std::regex_search(line, m, blockName)) {
            ++blocks;
            EXPECT_GE(lang.SelectBlock(std::string(m[2]).c_str()), 0) << m[1] << " = " << m[2];
        } else if (line.find("TXT_") != std::string::npos && line.find('=') != std::string::npos) {
            // Reached when textId did not match, for example by "TXT_A = 0x10", where the digit 0
            // is followed by a letter. Failing here keeps such an id from going unchecked.
            ADD_FAILURE() << "a text id this test cannot read: " << line;
        }
    }
    // Guards against a header whose layout no longer matches the patterns, where the loop would
    // check nothing and pass.
    EXPECT_GT(ids, 10);
    EXPECT_GT(blocks, 0);
}

}  // namespace
