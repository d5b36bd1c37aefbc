// Fixture for the tests of the text console, the engine events and the log
// viewer: g_Console is a text console that reads scripted input and writes
// into memory, g_LangManager holds the program's own texts (lang/english.txt).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/ProgramGlobals.h"
#include "console/TextConsole.h"
#include "foundation/LangManager.h"
#include "support/TestEnv.h"

namespace consoletest {

class ConsoleFixture : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_lang = new CLangManager;
        ASSERT_TRUE(m_lang->LoadFile((testenv::SourceDir() + "/lang/english.txt").c_str()));
        g_LangManager = m_lang;
        m_output = open_memstream(&m_buffer, &m_size);
        ASSERT_NE(nullptr, m_output);
        SetInput("");
    }

    void TearDown() override
    {
        delete g_Console;
        g_Console = nullptr;
        g_LangManager = nullptr;
        delete m_lang;
        if (m_input)
            fclose(m_input);
        fclose(m_output);
        free(m_buffer);
        SandboxTest::TearDown();
    }

    // A new console (g_Console) that reads input; terminal 1 treats the
    // output as a terminal.
    void SetInput(const std::string& input, int terminal = 0) { UseConsole(nullptr, input, terminal); }

    // As SetInput with a console of the test's own (made on input() and
    // output(); g_Console takes it over).
    template <class T>
    T* SetConsole(const std::string& input, int terminal = 0)
    {
        UseConsole(nullptr, input, terminal);
        T* console = new T(m_input, m_output, terminal);
        delete g_Console;
        g_Console = console;
        return console;
    }

    CTextConsole* Console() { return static_cast<CTextConsole*>(g_Console); }

    // What was written since the last call of TakeOutput.
    std::string TakeOutput()
    {
        fflush(m_output);
        std::string all(m_buffer, m_size);
        std::string part = all.substr(m_taken);
        m_taken = all.size();
        return part;
    }

    // Number of times text occurs in s.
    static int Count(const std::string& s, const std::string& text)
    {
        int n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size()))
            ++n;
        return n;
    }

private:
    void UseConsole(CConsole* console, const std::string& input, int terminal)
    {
        delete g_Console;
        g_Console = nullptr;
        if (m_input)
            fclose(m_input);
        m_input = tmpfile();
        ASSERT_NE(nullptr, m_input);
        fwrite(input.data(), 1, input.size(), m_input);
        rewind(m_input);
        g_Console = console ? console : new CTextConsole(m_input, m_output, terminal);
    }

    CLangManager* m_lang = nullptr;
    FILE* m_input = nullptr;
    FILE* m_output = nullptr;
    char* m_buffer = nullptr;
    size_t m_size = 0;
    size_t m_taken = 0;
};

}  // namespace consoletest
