/*
 * Passes awkward strings through ShellQuote and has a shell print them back. Each value is tried
 * as a bare word and inside text that is already in single or double quotes. Some values embed a
 * touch command for one marker file, whose absence at the end shows that none of them ran.
 */
#include "foundation/ShellQuote.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestEnv.h"

namespace {

// Every value must come back from a real shell unchanged, at each kind of
// place, and nothing in it may run.
TEST(ShellQuote, ShellReadsEveryValueBackUnchanged)
{
    testenv::TempDir dir("quote");
    const std::string marker = dir / "ran";
    const std::string values[] = {
        "",
        "plain",
        "two  words\tand a tab",
        "it's",
        "''",
        "say \"hi\"",
        "back\\slash\\",
        "$HOME ${HOME} $(touch " + marker + ") `touch " + marker + "`",
        "a; touch " + marker + " && b | c > d",
        "*?[a] ~ !x #y %z",
        "line\nbreak",
    };
    struct Place {
        int place;
        const char* open;
        const char* close;
    } places[] = {
        {SHELL_QUOTE_WORD, "", ""},
        {SHELL_QUOTE_IN_SINGLE, "'<", ">'"},
        {SHELL_QUOTE_IN_DOUBLE, "\"<", ">\""},
    };
    for (const Place& p : places) {
        for (const std::string& value : values) {
            // The angle brackets sit inside the surrounding quotes and must come back too: plain
            // gives <plain>.
            std::string expected = p.place == SHELL_QUOTE_WORD ? value : "<" + value + ">";
            std::string line = std::string("printf '%s' ") + p.open +
                               ShellQuote(value.c_str(), p.place).GetText() + p.close;
            std::string out;
            ASSERT_EQ(0, testenv::Run(line, &out)) << line;
            EXPECT_EQ(expected, out) << "place " << p.place << ": " << line;
        }
    }
    EXPECT_FALSE(testenv::Exists(marker));
    // Null gives an empty quoted word, which the shell still counts as an argument.
    EXPECT_EQ("''", std::string(ShellQuote(nullptr).GetText()));
}

}  // namespace
