// CTextConsole: the console of the console program, on standard input and
// output (any pair of streams, for the tests).
//
// It must work as well from cron, with standard input closed or a file, as
// at a terminal:
//  - Every question has an answer at the end of input: the default, cancel
//    or "no", whichever keeps data safe. Once input has ended it stays ended,
//    so no question waits or asks again.
//  - Answers are read as whole lines of any length.
//  - Progress does not flood a log: on a terminal the counter line (or the
//    percentage of a long step) is updated in place; otherwise a counter
//    line is printed at most every TEXT_CONSOLE_PIPE_COUNTER_SECONDS,
//    percentages are left out, and a status text that repeats the previous
//    one is not printed again.
//
// Threads: operations run on the calling thread; output goes through stdio,
// whose streams lock themselves. Engine events reach it one at a time.
#pragma once

#include <cstdio>

#include "console/Console.h"

struct CBackedFileTreeItem;

// Seconds between two counter lines when the output is not a terminal.
enum : int { TEXT_CONSOLE_PIPE_COUNTER_SECONDS = 30 };

class CTextConsole : public CConsole {
public:
    // Standard input and output.
    CTextConsole();
    // Other streams (not closed by the console). isTerminal -1: from isatty
    // of the output, else as given.
    CTextConsole(FILE* input, FILE* output, int isTerminal);
    ~CTextConsole() override;

    KString InputString(const char* prompt, const char* defaultText) override;
    unsigned InputNumber(const char* prompt, unsigned defaultNumber) override;
    int ChooseFromList(const char* title, KStringArray* items, int columns) override;
    int ShowMessageAndWait(const char* format, ...) override;
    int AskYesNo(const char* format, ...) override;
    int ShowMessage(const char* format, ...) override;
    int ShowError(const char* format, ...) override;
    KStringArray* CollectErrors(KStringArray* into) override;
    void BeginWait() override {}
    void EndWait() override {}
    int AskRetrySend(KStringArray* errors) override;
    int AskNextMedium(KStringArray* missing, KStringArray* labels, const char* folderText, KString* folder) override;
    void ShowFileList(CFilesToBackupArray* files) override;
    int InputLogon(CBackupServiceProviderInfo* record) override;
    int RunRestoreDialog(CDirInfo* set, CBackedFilesTree* tree, const int64_t* times, int count, KString* keyAndPass,
                         CDynamicMemoryBlock& folders, KString& target, int64_t& restoreTime,
                         KStringArray* unfound = nullptr) override;
    void BeginLogView() override {}
    void AddLogBlock(const char* title, const char* result, CLogTypeList* groups) override;
    void EndLogView() override {}
    int OpenProgress(const char* title, int processKind, std::atomic<int>* cancelFlag) override;
    void ShowProgressText(int kind, const char* text) override;
    // On a terminal an in-place percentage; -1 ends it. Nothing otherwise.
    void SetProgressPercent(int percent) override;
    void ShowProgressCounters(const CProgressCounters* counters, const char* elapsed, const char* remaining) override;
    void CloseProgress() override;
    int GetProgressInterval() override { return 3; }
    void ProcessEvents() override {}
    int CallOnConsoleThread(CBackupStatusInfo* job, int kind, intptr_t value) override;

    int IsInputEnded() const override { return m_inputEnded; }

protected:
    // InputString without a default whose answer is not echoed when the
    // input is a terminal (passwords and passphrases).
    KString InputSecret(const char* prompt);
    // Writes text as it stands; a counter line updated in place is ended first.
    void WriteRaw(const char* text);
    // WriteRaw of text and a line feed; returns the length of text.
    int WriteLine(const char* text);
    // Rewrites the terminal's progress line with text (no line feed).
    void WriteInPlace(const char* text);

private:
    FILE* m_in;
    FILE* m_out;
    int m_isTerminal;
    int m_inputIsTerminal;
    int m_inputEnded;
    int m_counterLineOpen;     // a counter line is on the terminal without its line feed
    int m_counterLineLength;
    int m_lastPercent;         // percentage on the progress line, -1 for none
    int64_t m_lastCounterMs;   // monotonic time of the last counter line (pipe output)
    KString m_lastProgressText;
    KStringArray* m_errorCollector;   // set on the main thread while no run is under way
};

// The folder of the tree named by path: the path is split at '/', empty
// pieces are skipped, and each piece must equal (case-sensitive) the name of
// a child of the item reached so far, starting at the root. Null when there
// is no such folder.
CBackedFileTreeItem* FindTreeFolder(CBackedFilesTree* tree, const char* path);

// Writes the tree of backed-up files as text: a comment line, two empty
// lines, then one line per item, depth first ("+--" per level, "/" and the
// name). The file is replaced only when it was written whole. 1 or 0.
int WriteRestoreTreeFile(CBackedFilesTree* tree, const char* path);
