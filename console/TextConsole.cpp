#include "console/TextConsole.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "backupset/Config.h"
#include "backupset/DirInfo.h"
#include "backupset/OEMInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/RunNameTime.h"
#include "console/EngineEvents.h"
#include "console/ProgramGlobals.h"
#include "engine/BackedFilesTree.h"
#include "engine/CatalogReader.h"
#include "engine/FileSelection.h"
#include "engine/FilesToBackup.h"
#include "foundation/Clock.h"
#include "foundation/ControlChars.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/MemoryBlock.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/TextIds.h"

namespace {

KString LanguageMessage(int id)
{
    if (!g_LangManager || id < 0)
        return KString();
    return g_LangManager->GetMessage(id);
}

KString LanguageEntry(const char* block, const char* id)
{
    if (!g_LangManager)
        return KString();
    CLangIdentInfo* entry = g_LangManager->FindEntryInBlock(block, id);
    return entry ? entry->text : KString();
}

KString FormatList(const char* format, va_list args)
{
    KString text;
    text.FormatV(format ? format : "", args);
    return text;
}

// "1,234" of a byte count in kilobytes.
KString KilobyteText(uint64_t bytes)
{
    KString text;
    text.FormatThousands((unsigned long long)(bytes / 1024));
    return text;
}

}  // namespace

CConsole* CreateTextConsole()
{
    return new CTextConsole;
}

namespace {

// A standard descriptor that was closed (a run started with "<&-" or
// ">&-") is opened on /dev/null before the program opens any file: else the
// first file opened would get its number, and the console would read its
// answers from, or print its messages into, that file. Returns 1 when
// standard input was closed.
int ReserveStandardDescriptors()
{
    int inputClosed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == 0)
            inputClosed = 1;
        // Not close-on-exec: it stands in for a standard descriptor, which
        // programs started from here inherit.
        CFd opened(open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
        if (opened.Get() == fd)
            opened.Release();
        else if (opened.IsOpen())
            dup2(opened.Get(), fd);
    }
    return inputClosed;
}

}  // namespace

CTextConsole::CTextConsole() : CTextConsole(stdin, stdout, -1)
{
    if (ReserveStandardDescriptors())
        m_inputEnded = 1;
}

CTextConsole::CTextConsole(FILE* input, FILE* output, int isTerminal)
    : m_in(input),
      m_out(output),
      m_isTerminal(isTerminal),
      m_inputIsTerminal(input && isatty(fileno(input)) ? 1 : 0),
      m_inputEnded(0),
      m_counterLineOpen(0),
      m_counterLineLength(0),
      m_lastPercent(-1),
      m_lastCounterMs(0),
      m_errorCollector(nullptr)
{
    if (m_isTerminal < 0)
        m_isTerminal = (m_out && isatty(fileno(m_out))) ? 1 : 0;
}

CTextConsole::~CTextConsole()
{
    if (m_counterLineOpen)
        WriteRaw("");
}

// ---- output ----------------------------------------------------------------

void CTextConsole::WriteRaw(const char* text)
{
    if (!m_out)
        return;
    if (m_counterLineOpen) {
        fputc('\n', m_out);
        m_counterLineOpen = 0;
        m_counterLineLength = 0;
    }
    // Control characters of names and peers' replies are shown escaped: no
    // text clears the screen or writes over the lines before it.
    fputs(EscapeControlCharacters(text), m_out);
    // Flushed at once: the output of a cron run is read from a file or a
    // mail, and must be complete up to the last line even if the run dies.
    fflush(m_out);
}

int CTextConsole::WriteLine(const char* text)
{
    KString line(text);
    line += '\n';
    WriteRaw(line);
    return (int)strlen(text);
}

int CTextConsole::ShowMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    KString text = FormatList(format, args);
    va_end(args);
    return WriteLine(text);
}

int CTextConsole::ShowError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    KString text = FormatList(format, args);
    va_end(args);
    if (m_errorCollector) {
        m_errorCollector->Add(text);
        return text.GetLength();
    }
    KString line;
    line.Format("\nERROR: %s\n", text);
    WriteRaw(line);
    return text.GetLength();
}

KStringArray* CTextConsole::CollectErrors(KStringArray* into)
{
    KStringArray* before = m_errorCollector;
    m_errorCollector = into;
    return before;
}

// ---- input -----------------------------------------------------------------

KString CTextConsole::InputString(const char* prompt, const char* defaultText)
{
    KString shown;
    if (defaultText && *defaultText)
        shown.Format("%s [%s] ", prompt ? prompt : "", defaultText);
    else
        shown.Format("%s ", prompt ? prompt : "");

    for (;;) {
        WriteRaw(shown);
        if (!m_inputEnded && m_in) {
            char* buffer = nullptr;
            size_t capacity = 0;
            ssize_t n = getline(&buffer, &capacity, m_in);
            if (n >= 0) {
                // One line feed, then one carriage return, come off.
                if (n > 0 && buffer[n - 1] == '\n')
                    buffer[--n] = 0;
                if (n > 0 && buffer[n - 1] == '\r')
                    buffer[--n] = 0;
                KString line;
                line.AssignBytes((int)strnlen(buffer, (size_t)n), buffer);
                free(buffer);
                // Input from a file or a pipe is not echoed: the line end at
                // least keeps the transcript one question per line.
                if (!m_inputIsTerminal)
                    WriteRaw("\n");
                if (!line.IsEmpty())
                    return line;
                if (defaultText)
                    return KString(defaultText);
                continue;
            }
            free(buffer);
            m_inputEnded = 1;
        }
        // End of input: the question gets its default (or nothing), and the
        // prompt its line end, so that later output starts on a line of its own.
        WriteRaw("\n");
        return KString(defaultText);
    }
}

KString CTextConsole::InputSecret(const char* prompt)
{
    // On a terminal the typed characters are not echoed, so that a password
    // never stands on the screen or in a recorded session.
    struct termios saved;
    int fd = m_in ? fileno(m_in) : -1;
    int hidden = 0;
    if (!m_inputEnded && m_inputIsTerminal && fd >= 0 && tcgetattr(fd, &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        hidden = tcsetattr(fd, TCSANOW, &quiet) == 0;
    }
    KString answer = InputString(prompt, "");
    if (hidden) {
        tcsetattr(fd, TCSANOW, &saved);
        // The line feed the user typed was not echoed either.
        if (!m_inputEnded)
            WriteRaw("\n");
    }
    return answer;
}

unsigned CTextConsole::InputNumber(const char* prompt, unsigned defaultNumber)
{
    KString defaultText;
    defaultText.Format("%u", defaultNumber);
    KString answer = InputString(prompt, defaultText);
    return KStrToUInt(answer);
}

int CTextConsole::ChooseFromList(const char* title, KStringArray* items, int columns)
{
    // An empty menu could never be answered.
    if (!items || items->GetSize() == 0)
        return -1;
    if (columns < 1)
        columns = 1;
    const int count = items->GetSize();

    ShowMessage("%s", title ? title : "");
    const int cellWidth = 80 / columns;
    const int rows = count / columns + 1;
    for (int r = 0; r < rows; ++r) {
        KString line;
        for (int c = 0; c < columns; ++c) {
            int index = c + columns * r;
            if (index >= count)
                break;
            KString cell;
            cell.Format("%3u. %s", (unsigned)(index + 1), (*items)[index]);
            if (cell.GetLength() < cellWidth)
                cell += KString(' ', cellWidth - cell.GetLength());
            line += cell;
        }
        // The padding of the last cell would only trail the line.
        line.TrimRight();
        ShowMessage("%s", line.GetText());
    }

    for (;;) {
        unsigned n = InputNumber("\nEnter number to select", 1);
        // Without input the menu is cancelled: every caller takes -1 as the
        // choice that changes nothing.
        if (m_inputEnded)
            return -1;
        if (n >= 1 && n <= (unsigned)count)
            return (int)n - 1;
    }
}

int CTextConsole::ShowMessageAndWait(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    KString text = FormatList(format, args);
    va_end(args);
    // The console's own words close the message: a message that ends a
    // sentence already gets no second full stop.
    KString prompt = text;
    prompt.RemoveTrailingChar(' ');
    if (!prompt.IsEmpty() && !strchr(".!?:", prompt[prompt.GetLength() - 1]))
        prompt += ".";
    prompt += " Press ENTER to continue";
    InputString(prompt, "");
    return 1;
}

int CTextConsole::AskYesNo(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    KString question = FormatList(format, args);
    va_end(args);
    question += " [Y/N]:";
    for (;;) {
        KString answer = InputString(question, "");
        // Without input the answer is "no": it never starts anything.
        if (m_inputEnded && answer.IsEmpty())
            return CONSOLE_ANSWER_NO;
        answer.MakeUpper();
        if (answer.GetLength() == 1)
            return answer == "Y" ? CONSOLE_ANSWER_YES : CONSOLE_ANSWER_NO;
    }
}

// ---- questions of the engine ---------------------------------------------------

int CTextConsole::AskRetrySend(KStringArray* errors)
{
    ShowMessage("\nCannot send a backup archive:");
    if (errors) {
        for (int i = 0; i < errors->GetSize(); ++i) {
            KString line;
            line.Format("> %s\n", (*errors)[i]);
            WriteRaw(line);
        }
    }
    return AskYesNo("Try again?") == CONSOLE_ANSWER_YES ? 1 : 0;
}

int CTextConsole::AskNextMedium(KStringArray* missing, KStringArray* labels, const char* folderText, KString* folder)
{
    ShowMessage("\nCannot find the following backup archives. Need a new backup medium:");
    if (missing) {
        for (int i = 0; i < missing->GetSize(); ++i) {
            KString line;
            line.Format("> %s\n", (*missing)[i]);
            WriteRaw(line);
        }
    }
    return AskYesNo("Try again?") == CONSOLE_ANSWER_YES ? CONSOLE_MEDIUM_RETRY : CONSOLE_MEDIUM_STOP;
}

void CTextConsole::ShowFileList(CFilesToBackupArray* files)
{
    if (!files)
        return;
    for (unsigned i = 0; i < files->GetCount(); ++i) {
        CFileToBackupInfo* item = files->GetAt(i);
        if (item && item->path)
            WriteLine(item->path);
    }
}

int CTextConsole::InputLogon(CBackupServiceProviderInfo* record)
{
    if (!record || !g_OEMInfo)
        return 0;
    ClassLinkList2<CBackupServiceProviderInfo>& providers = g_OEMInfo->GetProviders();
    if (providers.GetCount() == 0)
        return 0;

    CBackupServiceProviderInfo* chosen = providers.GetFirst();
    if (providers.GetCount() > 1) {
        KStringArray names;
        for (CBackupServiceProviderInfo* p = providers.GetFirst(); p; p = providers.GetNext())
            names.Add(p->name);
        int index = ChooseFromList("Select Backup Server:", &names, 1);
        if (index < 0)
            return 0;
        chosen = providers.GetFirst();
        for (int i = 0; i < index && chosen; ++i)
            chosen = providers.GetNext();
        if (!chosen)
            return 0;
    }
    *record = *chosen;
    record->firstNumber = 0;
    record->number3 = 0;
    record->text1 = InputString("Enter logon username:", "");
    record->text2 = InputSecret("Enter logon password:");
    return (!record->text1.IsEmpty() && !record->text2.IsEmpty()) ? 1 : 0;
}

int CTextConsole::RunRestoreDialog(CDirInfo* set, CBackedFilesTree* tree, const int64_t* times, int count,
                                   KString* keyAndPass, CDynamicMemoryBlock& folders, KString& target,
                                   int64_t& restoreTime, KStringArray* unfound)
{
    // 1. The point in time.
    int chosenTime = -1;
    if (count > 1 && times) {
        KStringArray texts;
        int columns = 3;
        KStringArray identities;
        GetPointInTimeIdentityMarks(tree ? &tree->GetList() : nullptr, times, count, identities);
        for (int i = 0; i < count; ++i) {
            // The point as its run's name spells it, in any time zone.
            texts.Add(FormatNameTimeText(times[i]));
            // A run that never finished stored only part of what it should.
            if (set && IsPointInTimeUnfinished(*set, tree ? &tree->GetList() : nullptr, times[i])) {
                texts[i] += kUnfinishedRunMark;
                columns = 1;
            }
            // Runs of several sets of this name: each point says whose it is.
            if (!identities[i].IsEmpty()) {
                texts[i] += identities[i];
                columns = 1;
            }
        }
        chosenTime = ChooseFromList("Restore files as they were:", &texts, columns);
    }
    restoreTime = (chosenTime >= 0 && chosenTime < count) ? times[chosenTime] : GetNewestRestoreTime(times, count);

    // 2. Where to.
    target = InputString("\nEnter path to restore:", GetBackedFilesRootPath(set));

    // 3. The key of encrypted archives.
    KStringArray keys;
    GetEncryptionKeyList(keys);
    int keyIndex = -1;
    if (keys.GetSize() == 1)
        keyIndex = 0;
    else if (keys.GetSize() > 1)
        keyIndex = ChooseFromList("\nSelect a key to decrypt backup archives:", &keys, 1);
    if (keyIndex >= 0 && keyIndex < keys.GetSize() && keyAndPass) {
        keyAndPass[0] = keys[keyIndex];
        KString prompt;
        prompt.Format("Enter password for %s:", keys[keyIndex]);
        keyAndPass[1] = InputSecret(prompt);
    }

    // 4. The tree of backed-up files, for the user to look up folder names.
    if (tree && set && !set->ArxFileName.IsEmpty()) {
        KString treePath = set->ArxFileName + ".restore";
        if (WriteRestoreTreeFile(tree, treePath))
            ShowMessage("Tree of backed up files was saved at the \"%s\" file.\n\n", treePath.GetText());
    }

    // 5. The folders to restore.
    for (;;) {
        KString folder = InputString("Enter folder to restore or ENTER to continue:", "");
        if (folder.IsEmpty())
            break;
        CBackedFileTreeItem* item = tree ? FindTreeFolder(tree, folder) : nullptr;
        if (item) {
            folders.Append(&item, sizeof(item));
        } else {
            ShowError("Cannot find '%s' folder", folder.GetText());
            if (unfound)
                unfound->Add(folder);
        }
    }

    // Without a folder nothing is restored (the caller says so).
    if (folders.GetSize() > 0 || (unfound && unfound->GetSize() > 0))
        ShowMessage("\n\nRESTORE PROCESS OUTPUT:\n");
    return 0;
}

// ---- log view ------------------------------------------------------------------

void CTextConsole::AddLogBlock(const char* title, const char* result, CLogTypeList* groups)
{
    ShowMessage("\n\n%s", title ? title : "");
    int groupCount = groups ? groups->GetCount() : 0;
    if (groupCount == 0 && StringCompareNoCase(result, LanguageMessage(TXT_BACKUP_RESULT_SUCCESS)) == 0)
        ShowMessage("  %s", LanguageMessage(TXT_LOG_NOTHING_TO_REPORT).GetText());
    if (!groups)
        return;

    for (CLogTypeInfo* group = groups->GetFirst(); group; group = groups->GetNext()) {
        // Every backed-up and restored file has a line; the log lists them
        // only for those who open the file itself.
        if (StringCompareNoCase(group->type, "BACKUP FILE") == 0 ||
            StringCompareNoCase(group->type, "RESTORED FILE") == 0)
            continue;
        KString heading = LanguageEntry(LANG_BLOCK_LOG_NAMES, group->type);
        if (heading.IsEmpty())
            heading = LanguageEntry(LANG_BLOCK_LOG_NAMES, "UNKNOWN");
        if (heading.IsEmpty())
            heading = group->type;
        ShowMessage("  %s", heading.GetText());
        for (int i = 0; i < group->lines.GetSize(); ++i)
            ShowMessage("    %s", group->lines[i].GetText());
    }
}

// ---- progress ------------------------------------------------------------------

int CTextConsole::OpenProgress(const char* title, int processKind, std::atomic<int>* cancelFlag)
{
    m_lastProgressText.Empty();
    m_lastCounterMs = 0;
    return 1;
}

void CTextConsole::ShowProgressText(int kind, const char* text)
{
    // An empty text only clears a status line; a repeated one (the same step
    // for file after file) would only fill the log.
    if (!text || !*text || m_lastProgressText == text)
        return;
    m_lastProgressText = text;
    WriteLine(text);
}

void CTextConsole::ShowProgressCounters(const CProgressCounters* counters, const char* elapsed,
                                        const char* remaining)
{
    if (!counters || !m_out)
        return;
    KString tail;
    if (remaining && *remaining)
        tail.Format("Remainded time - %s", remaining);
    KString text;
    if (counters->bytesDone != 0 && counters->bytesTotal == 0)
        text.Format(" Done: %I64u files (%s KB)", counters->filesDone, KilobyteText(counters->bytesDone));
    else if (counters->bytesDone != 0)
        text.Format(" Done: %I64u/%I64u files (%s/%s KB). %s", counters->filesDone, counters->filesTotal,
                    KilobyteText(counters->bytesDone), KilobyteText(counters->bytesTotal), tail);
    else
        text.Format(" Done: %I64u files (%s KB)", counters->filesTotal, KilobyteText(counters->bytesTotal));

    if (m_isTerminal) {
        WriteInPlace(text);
        return;
    }
    int64_t now = GetMonotonicMs();
    if (m_lastCounterMs != 0 && now - m_lastCounterMs < (int64_t)TEXT_CONSOLE_PIPE_COUNTER_SECONDS * 1000)
        return;
    m_lastCounterMs = now;
    WriteLine(text);
}

void CTextConsole::WriteInPlace(const char* text)
{
    // One line, rewritten in place; blanks wipe what a longer line left.
    KString line(text);
    int length = line.GetLength();
    if (length < m_counterLineLength)
        line += KString(' ', m_counterLineLength - length);
    fputc('\r', m_out);
    fputs(line, m_out);
    fflush(m_out);
    m_counterLineOpen = 1;
    m_counterLineLength = length;
    m_lastPercent = -1;
}

void CTextConsole::SetProgressPercent(int percent)
{
    // A percentage is worth showing only where it can be updated in place;
    // in a file the step's own status line says enough.
    if (!m_isTerminal || !m_out)
        return;
    if (percent < 0) {
        if (m_counterLineOpen)
            WriteRaw("");
        return;
    }
    if (percent > 100)
        percent = 100;
    if (m_counterLineOpen && percent == m_lastPercent)
        return;
    KString text;
    text.Format(" %d%%", percent);
    WriteInPlace(text);
    m_lastPercent = percent;
}

void CTextConsole::CloseProgress()
{
    if (m_counterLineOpen)
        WriteRaw("");
    m_lastProgressText.Empty();
}

int CTextConsole::CallOnConsoleThread(CBackupStatusInfo* job, int kind, intptr_t value)
{
    // Standard input and output serve any thread: the call runs right here.
    if (!job || !job->handler)
        return 1;
    return job->handler(job, kind, value);
}

// ---- the tree of backed-up files ----------------------------------------------------

namespace {
const int kTreeIndentMax = 32;
}  // namespace

CBackedFileTreeItem* FindTreeFolder(CBackedFilesTree* tree, const char* path)
{
    if (!tree || !path)
        return nullptr;
    CBackedFileTreeItem* item = tree->GetRoot();
    const char* p = path;
    while (*p) {
        while (*p == '/')
            ++p;
        if (!*p)
            break;
        const char* end = strchr(p, '/');
        size_t length = end ? (size_t)(end - p) : strlen(p);
        CBackedFileTreeItem* child = item->firstChild;
        while (child && !(child->name && strlen(child->name) == length && memcmp(child->name, p, length) == 0))
            child = child->nextSibling;
        if (!child)
            return nullptr;
        item = child;
        p += length;
    }
    return item;
}

int WriteRestoreTreeFile(CBackedFilesTree* tree, const char* path)
{
    if (!tree || !path)
        return 0;
    CSafeFileWriter file;
    if (!file.Open(path))
        return 0;
    if (!file.WriteText("# This file contains a tree of all backed up files, which can be restored.") ||
        !file.WriteText("\n\n\n"))
        return 0;

    // Depth first without recursion: a deep tree must not exhaust the stack.
    CBackedFileTreeItem* root = tree->GetRoot();
    CBackedFileTreeItem* item = root;
    int depth = 0;
    KString line;
    while (item) {
        line.Empty();
        // The indentation stops growing at kTreeIndentMax levels, where the
        // depth is written as a number: a line's length never grows with the
        // depth, so the file grows with the number of items only.
        for (int i = 0; i < depth && i < kTreeIndentMax; ++i)
            line += "+--";
        if (depth > kTreeIndentMax) {
            KString level;
            level.Format("[%d]", depth);
            line += level;
        }
        line += '/';
        if (item->name)
            line += item->name;
        line += '\n';
        if (!file.WriteText(line))
            return 0;
        if (item->firstChild) {
            item = item->firstChild;
            ++depth;
            continue;
        }
        while (item != root && !item->nextSibling) {
            item = item->parent;
            --depth;
        }
        if (item == root)
            break;
        item = item->nextSibling;
    }
    return file.Commit();
}
