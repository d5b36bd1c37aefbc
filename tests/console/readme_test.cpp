// The README's user section names every switch that backup-console
// dispatches on: the switches are read from the dispatch code itself, so a
// new switch without its line in the README fails here.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <set>
#include <string>

#include "support/TestEnv.h"

namespace {

// The switch texts compared against the argument in one source file.
std::set<std::string> DispatchedSwitches(const std::string& file, const std::regex& pattern)
{
    std::string text = testenv::ReadFile(testenv::SourceDir() + "/" + file);
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1]);
    return found;
}

TEST(ReadmeTest, EverySwitchOfTheConsoleProgramIsDescribed)
{
    std::set<std::string> switches =
        DispatchedSwitches("console/CommandLine.cpp", std::regex(R"re(SwitchIs\([^,]+, "(-[a-zA-Z]+)"\))re"));
    std::set<std::string> extra = DispatchedSwitches(
        "console/ProgrammManager.cpp", std::regex(R"re(StringCompareNoCase\(switchText, "(-[a-zA-Z]+)"\))re"));
    switches.insert(extra.begin(), extra.end());
    // A miss of the patterns would pass every README.
    for (const char* known : {"-bf", "-s", "-et", "-scanbus", "-tapeserver", "-fi"})
        ASSERT_EQ(1u, switches.count(known)) << known << " not found in the dispatch code";

    std::string readme = testenv::ReadFile(testenv::SourceDir() + "/README.md");
    size_t start = readme.find("### The switches of `backup-console`");
    ASSERT_NE(std::string::npos, start) << "README has no switch table";
    size_t end = readme.find("\n### ", start + 1);
    std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (const std::string& name : switches) {
        // A row of the table: "| `-bf <set>` |" or "| `-scanbus` |".
        std::regex row("\\n\\| `" + name + "( [^`]*)?` \\|[^\\n]+\\|[^\\n]+\\|");
        EXPECT_TRUE(std::regex_search(section, row)) << name << " has no row in the README's switch table";
    }
    std::cout << switches.size() << " switches, each with its row\n";
}

}  // namespace
