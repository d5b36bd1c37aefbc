// The questions of the text console: answers, defaults, repeated questions,
// and the safe answer of every question once standard input has ended.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ConsoleFixture.h"
#include "backupset/OEMInfo.h"

namespace {

using consoletest::ConsoleFixture;

// Checks g_Console's questions by feeding it scripted standard input and comparing both the
// returned answer and the printed text. A test gives the coming answers with SetInput, throws away
// earlier text with TakeOutput, asks, and calls TakeOutput again to see just that question's
// output. One SetInput may serve several questions in a row, so the order of its lines has to
// match the order of the calls. The logon tests at the end also need providers in g_OEMInfo, which
// their own fixture sets up and removes.
class TextConsoleInputTest : public ConsoleFixture {};

// Prompts and the end flag are checked together, since the answer alone cannot tell a repeated
// question from a single one. "\n\n" without a default shows three prompts: two for the empty
// lines and a third that meets the end of input.
TEST_F(TextConsoleInputTest, InputStringAnswersDefaultsAndEndOfInput)
{
    struct Case {
        const char* input;
        const char* defaultText;  // null: no default
        const char* answer;
        int prompts;              // times the prompt was shown
        // 1 once a question found nothing left to read. "partial" leaves it 0, because that
        // question still got an answer.
        int ended;
    };
    const Case cases[] = {
        {"abc\n", nullptr, "abc", 1, 0},
        {"\n\nabc\n", nullptr, "abc", 3, 0},       // empty lines ask again without a default
        {"\n", "dflt", "dflt", 1, 0},
        {"\n", "", "", 1, 0},                      // an empty default is a default too
        {"typed\n", "dflt", "typed", 1, 0},
        {"abc\r\n", nullptr, "abc", 1, 0},         // one CR before the LF goes too
        {"abc\r\r\n", nullptr, "abc\r", 1, 0},     // ... but only one
        {"partial", nullptr, "partial", 1, 0},     // a last line without LF counts
        {"", nullptr, "", 1, 1},                   // end of input: no endless asking
        {"\n\n", nullptr, "", 3, 1},
        {"", "dflt", "dflt", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        SetInput(c.input);
        // Drops whatever was printed before, so that the prompt count below covers this question
        // alone.
        TakeOutput();
        KString answer = g_Console->InputString("Name:", c.defaultText);
        EXPECT_STREQ(c.answer, answer.GetText());
        EXPECT_EQ(c.ended, g_Console->IsInputEnded());
        std::string shown = TakeOutput();
        // Only a default with text appears in brackets; the empty default is shown like none. The
        // literal "[dflt]" works because it is the only default with text in the table, so a case
        // with another one needs this line changed.
        EXPECT_EQ(c.prompts, Count(shown, c.defaultText && *c.defaultText ? "Name: [dflt] " : "Name: "));
    }
}

TEST_F(TextConsoleInputTest, InputLinesOfAnyLengthAreReadWhole)
{
    std::string longLine(100000, 'x');
    // Marks a position in the line: pieces joined in the wrong order would go unnoticed among
    // equal characters.
    longLine[50000] = 'y';
    SetInput(longLine + "\nnext\n");
    EXPECT_EQ(longLine, std::string(g_Console->InputString("Q:", nullptr).GetText()));
    // The long line must be consumed up to its LF and no further, or this answer would be a
    // leftover of it or be lost.
    EXPECT_STREQ("next", g_Console->InputString("Q:", nullptr).GetText());
}

TEST_F(TextConsoleInputTest, EndedInputStaysEndedForLaterQuestions)
{
    SetInput("first\n");
    EXPECT_STREQ("first", g_Console->InputString("Q:", nullptr).GetText());
    EXPECT_STREQ("", g_Console->InputString("Q:", nullptr).GetText());
    EXPECT_EQ(1, g_Console->IsInputEnded());
    // A default still answers after the end of input; without one the answer is empty, as two
    // lines above.
    EXPECT_STREQ("d", g_Console->InputString("Q:", "d").GetText());
    EXPECT_EQ(CONSOLE_ANSWER_NO, g_Console->AskYesNo("Go?"));
    KStringArray items;
    items.Add("a");
    // An empty line would choose the first item, but the end of input does not count as one: the
    // menu is cancelled.
    EXPECT_EQ(-1, g_Console->ChooseFromList("Menu", &items, 1));
}

TEST_F(TextConsoleInputTest, ClosedStandardDescriptorsAreNeverTakenByFiles)
{
    // A run started with standard input and output closed: the console must
    // not read answers from, or print into, the next file the program opens.
    std::string path = ScratchPath("data.txt");
    // The descriptors are closed in a child, so the test process keeps its own standard input and
    // output.
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        close(0);
        close(1);
        // Has to come before open(), which returns the lowest free descriptor: with 0 and 1 closed
        // and not taken up by the console, data.txt would become descriptor 0.
        CConsole* console = CreateTextConsole();
        int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
        console->ShowMessage("message");
        KString answer = console->InputString("Question:", nullptr);
        // fd > 2 shows that the low numbers were occupied, and an end offset of 0 that neither the
        // message nor the prompt went into the file.
        int ok = fd > 2 && console->IsInputEnded() == 1 && answer.IsEmpty() && lseek(fd, 0, SEEK_END) == 0;
        delete console;
        // Leaves without running the parent's remaining tests or exit handlers in the child. The
        // exit code carries the result, as a failed expectation recorded here would not reach the
        // parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // The exit code has a meaning only if the child exited by itself; a child killed by a signal
    // stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // Read after the child is gone, so text written as late as the console's deletion would show
    // too.
    EXPECT_EQ("", testenv::ReadFile(path));
}

TEST_F(TextConsoleInputTest, AskYesNoTakesOneCharacter)
{
    struct Case {
        const char* input;
        int answer;
        // Times the question was shown: "yes\n" gives 2, one for the refused line and one that
        // meets the end of input.
        int questions;
    };
    const Case cases[] = {
        {"y\n", CONSOLE_ANSWER_YES, 1},
        {"Y\n", CONSOLE_ANSWER_YES, 1},
        {"n\n", CONSOLE_ANSWER_NO, 1},
        {"x\n", CONSOLE_ANSWER_NO, 1},         // any other single character is no
        {"yes\ny\n", CONSOLE_ANSWER_YES, 2},   // three characters ask again
        {"\n\nn\n", CONSOLE_ANSWER_NO, 3},
        {"", CONSOLE_ANSWER_NO, 1},            // no input: no
        {"yes\n", CONSOLE_ANSWER_NO, 2},       // ... also after a wrong answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        SetInput(c.input);
        TakeOutput();
        // The argument also checks that the question is a format text, with "[Y/N]: " added after
        // it.
        EXPECT_EQ(c.answer, g_Console->AskYesNo("Delete %s?", "it"));
        EXPECT_EQ(c.questions, Count(TakeOutput(), "Delete it? [Y/N]: "));
    }
}

// Typed numbers count from 1 and results from 0, so "2" gives 1. "7" is refused like any number
// out of range, and the repeated question then meets the end of input, hence -1.
TEST_F(TextConsoleInputTest, ChooseFromListReturnsIndexOrCancels)
{
    KStringArray items;
    items.Add("one");
    items.Add("two");
    items.Add("three");
    struct Case {
        const char* input;
        int chosen;
    };
    const Case cases[] = {
        {"2\n", 1},
        {"\n", 0},                 // the default is the first item
        {"0\n9\nabc\n-1\n3\n", 2}, // out of range asks again
        {"", -1},                  // no input cancels
        {"7\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        SetInput(c.input);
        EXPECT_EQ(c.chosen, g_Console->ChooseFromList("Pick", &items, 1));
    }

    // An empty menu could never be answered: cancelled without a question.
    SetInput("1\n");
    // An answer is waiting in the input, so the -1 below comes from the empty list and not from
    // the end of input.
    KStringArray none;
    TakeOutput();
    EXPECT_EQ(-1, g_Console->ChooseFromList("Pick", &none, 1));
    EXPECT_EQ("", TakeOutput());
}

TEST_F(TextConsoleInputTest, MenuIsLaidOutInColumns)
{
    KStringArray items;
    for (const char* name : {"a", "b", "c", "d", "e", "f"})
        items.Add(name);
    SetInput("4\n");
    TakeOutput();
    EXPECT_EQ(3, g_Console->ChooseFromList("Title", &items, 3));
    // A cell is 26 characters wide: "  1. a" takes 6 and 20 spaces follow. The last cell of a line
    // ends with the LF instead of padding, and items run along the line, so 4 stands below 1.
    std::string cellA = "  1. a" + std::string(26 - 6, ' ');
    std::string cellB = "  2. b" + std::string(26 - 6, ' ');
    std::string cellD = "  4. d" + std::string(26 - 6, ' ');
    std::string cellE = "  5. e" + std::string(26 - 6, ' ');
    // Six items in three columns: three lines, the third empty.
    EXPECT_EQ("Title\n" + cellA + cellB + "  3. c\n" + cellD + cellE + "  6. f\n\n\nEnter number to select [1] \n",
              TakeOutput());
}

TEST_F(TextConsoleInputTest, MessagesAndErrors)
{
    SetInput("\n");
    TakeOutput();
    // The result counts the formatted text without its LF: "done 50%" is 8 characters. ShowError
    // likewise leaves its "ERROR: " heading out of the 5 for "bad x".
    EXPECT_EQ(8, g_Console->ShowMessage("%s %d%%", "done", 50));
    EXPECT_EQ("done 50%\n", TakeOutput());
    EXPECT_EQ(5, g_Console->ShowError("bad %s", "x"));
    EXPECT_EQ("\nERROR: bad x\n", TakeOutput());
    // A format text whose arguments hold '%' stays as it is.
    g_Console->ShowMessage("%s", "100%s");
    EXPECT_EQ("100%s\n", TakeOutput());

    // The wait's own words follow the message once; a message that ends a
    // sentence gets no second full stop.
    struct Case {
        const char* message;
        const char* shown;
    } cases[] = {
        {"Insert disk", "Insert disk. Press ENTER to continue \n"},
        {"The disk was erased!", "The disk was erased! Press ENTER to continue \n"},
        {"Mount the tape.", "Mount the tape. Press ENTER to continue \n"},
        {"Is it there? ", "Is it there? Press ENTER to continue \n"},
    };
    for (const Case& c : cases) {
        SetInput("\n");
        TakeOutput();
        // "Insert disk" has no closing mark and gets a full stop; a message already ending in a
        // space gets no second one.
        g_Console->ShowMessageAndWait("%s", c.message);
        EXPECT_EQ(c.shown, TakeOutput()) << c.message;
    }
}

TEST_F(TextConsoleInputTest, RetryAndNextMediumQuestions)
{
    KStringArray errors;
    errors.Add("first error");
    errors.Add("second error");
    // Answers both calls below: "y" gives 1 and "n" gives 0.
    SetInput("y\nn\n");
    TakeOutput();
    EXPECT_EQ(1, g_Console->AskRetrySend(&errors));
    EXPECT_EQ("\nCannot send a backup archive:\n> first error\n> second error\nTry again? [Y/N]: \n", TakeOutput());
    EXPECT_EQ(0, g_Console->AskRetrySend(&errors));

    KStringArray missing;
    missing.Add("set_20240101_1000.zip");
    KString folder("/media/");
    SetInput("y\nn\n");
    TakeOutput();
    EXPECT_EQ(CONSOLE_MEDIUM_RETRY, g_Console->AskNextMedium(&missing, nullptr, "/media/", &folder));
    EXPECT_NE(std::string::npos, TakeOutput().find("Need a new backup medium:\n> set_20240101_1000.zip\n"));
    EXPECT_EQ(CONSOLE_MEDIUM_STOP, g_Console->AskNextMedium(&missing, nullptr, "/media/", &folder));
    // Both lines are used up by now, so this call meets the end of input, which stops as "n" does.
    EXPECT_EQ(CONSOLE_MEDIUM_STOP, g_Console->AskNextMedium(&missing, nullptr, "/media/", &folder));
}

class TextConsoleLogonTest : public ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        g_OEMInfo = new COEMInfo;
    }
    void TearDown() override
    {
        // The providers' list goes before the base fixture is torn down, and the null pointer
        // keeps later code from reaching a deleted object.
        delete g_OEMInfo;
        g_OEMInfo = nullptr;
        ConsoleFixture::TearDown();
    }
    void AddProvider(const char* name, const char* address)
    {
        CBackupServiceProviderInfo* p = new CBackupServiceProviderInfo;
        p->name = name;
        p->serverAddress = address;
        // firstNumber and number3 differ from 0 so that a logon copying them would be noticed: the
        // record is expected to hold 0 there.
        p->firstNumber = 2;
        p->port = 21;
        p->number3 = 7;
        g_OEMInfo->GetProviders().Add(p);
    }
};

TEST_F(TextConsoleLogonTest, NoProvidersAsksNothing)
{
    SetInput("user\npass\n");
    CBackupServiceProviderInfo record;
    TakeOutput();
    EXPECT_EQ(0, g_Console->InputLogon(&record));
    // With no providers a null record is accepted as well.
    EXPECT_EQ(0, g_Console->InputLogon(nullptr));
    EXPECT_EQ("", TakeOutput());
}

TEST_F(TextConsoleLogonTest, ProviderIsCopiedAndCredentialsRead)
{
    AddProvider("Vault", "vault.example");
    struct Case {
        const char* input;
        int result;
    };
    const Case cases[] = {
        {"alice\nsecret\n", 1},
        {"alice\n\n", 0},  // no password
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        SetInput(c.input);
        CBackupServiceProviderInfo record;
        // A value unlike the provider's, so that the 21 expected below can only have come from the
        // copy.
        record.port = 99;
        EXPECT_EQ(c.result, g_Console->InputLogon(&record));
        // Checked for failed logons too: with a single provider its data is in the record even
        // when the credentials are missing.
        EXPECT_STREQ("Vault", record.name.GetText());
        EXPECT_STREQ("vault.example", record.serverAddress.GetText());
        EXPECT_EQ(21, record.port);
        EXPECT_EQ(0, record.firstNumber);
        EXPECT_EQ(0, record.number3);
        if (c.result == 1) {
            EXPECT_STREQ("alice", record.text1.GetText());
            EXPECT_STREQ("secret", record.text2.GetText());
        }
    }
}

TEST_F(TextConsoleLogonTest, SeveralProvidersAreOfferedInAMenu)
{
    AddProvider("First", "one.example");
    AddProvider("Second", "two.example");
    // The first line answers the menu, the next two the user name and the password.
    SetInput("2\nbob\npw\n");
    CBackupServiceProviderInfo record;
    TakeOutput();
    EXPECT_EQ(1, g_Console->InputLogon(&record));
    EXPECT_STREQ("Second", record.name.GetText());
    EXPECT_STREQ("bob", record.text1.GetText());
    EXPECT_NE(std::string::npos, TakeOutput().find("Select Backup Server:\n  1. First"));

    SetInput("");
    CBackupServiceProviderInfo cancelled;
    EXPECT_EQ(0, g_Console->InputLogon(&cancelled));
    // A cancelled menu leaves the name empty, unlike a single provider whose credentials were not
    // given.
    EXPECT_TRUE(cancelled.name.IsEmpty());
}

}  // namespace
