#include "console/Cron.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/Process.h"
#include "foundation/ShellQuote.h"

namespace {

const char kDefaultCrontab[] = "/usr/bin/crontab";

KString g_crontabProgram;
KString g_crontabUser;

bool HasControlCharacter(const char* text)
{
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// Characters that a shell takes as they are in a word; any other character
// makes the program path need quotes.
bool IsPlainShellWord(const char* text)
{
    for (const char* p = text; *p; ++p) {
        char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
        if (!plain)
            return false;
    }
    return *text != 0;
}

// "text" for the shell cron starts: inside double quotes only '\', '"', '$'
// and '`' are special and get a backslash. Then every '%' gets a backslash,
// which cron removes again before it hands the line to the shell (a bare '%'
// would end the command there).
KString QuoteForCron(const char* text)
{
    KString quoted = ShellQuote(text, SHELL_QUOTE_IN_DOUBLE);
    KString out("\"");
    for (const char* p = quoted.GetText(); *p; ++p) {
        if (*p == '%')
            out += '\\';
        out += *p;
    }
    out += '"';
    return out;
}

// Arguments of one crontab run: the program, "-u user" when a user is set
// (by SetCrontabTarget, else by BACKUP_CRONTAB_USER), then the operation's
// own arguments.
std::vector<std::string> CrontabArguments(const char* operation)
{
    std::vector<std::string> args;
    args.push_back(g_crontabProgram.IsEmpty() ? kDefaultCrontab : g_crontabProgram.GetText());
    const char* user = g_crontabUser.IsEmpty() ? getenv("BACKUP_CRONTAB_USER") : g_crontabUser.GetText();
    if (user && *user) {
        args.push_back("-u");
        args.push_back(user);
    }
    args.push_back(operation);
    return args;
}

// Runs the crontab program with stdin from inputFd (-1: nothing).
// true when it could be started and ended by itself; result says how.
bool RunCrontab(const std::vector<std::string>& args, int inputFd, CProcessResult& result)
{
    CProcessRequest request;
    request.arguments = args;
    request.inputFd = inputFd;
    // crontab only reads or writes one small file.
    request.timeoutMs = 2u * 60u * 1000u;
    return RunProcess(request, result) == 1;
}

// ReadCrontab, with how the crontab program ended.
int ReadCrontabWith(KStringArray& lines, CProcessResult& result);

// What cron does to a command before the shell sees it: "\%" stands for
// '%', and a bare '%' ends the command (the rest is its standard input).
std::string CronCommandForShell(const char* command)
{
    std::string text;
    for (const char* p = command; *p; ++p) {
        if (*p == '\\' && p[1] == '%') {
            text += '%';
            ++p;
        } else if (*p == '%') {
            break;
        } else {
            text += *p;
            if (*p == '\\' && p[1])
                text += *++p;
        }
    }
    return text;
}

// One word of a shell command line as the shell reads it. literal is false
// when the shell would expand it ($, `, a pattern, a leading ~), so that
// its value is not known here; operator marks ; & | ( ) < > and their runs.
struct CShellWord {
    std::string text;
    bool literal = true;
    bool isOperator = false;
};

bool IsShellOperator(char c)
{
    return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// The words of a simple shell line; false when a quote is not closed.
bool SplitShellWords(const std::string& line, std::vector<CShellWord>& words)
{
    words.clear();
    size_t i = 0, n = line.size();
    while (i < n) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            ++i;
            continue;
        }
        CShellWord word;
        if (IsShellOperator(c)) {
            word.isOperator = true;
            while (i < n && IsShellOperator(line[i]))
                word.text += line[i++];
            words.push_back(word);
            continue;
        }
        if (c == '~')
            word.literal = false;
        while (i < n) {
            c = line[i];
            if (c == ' ' || c == '\t' || c == '\n' || IsShellOperator(c))
                break;
            ++i;
            if (c == '\\') {
                if (i < n)
                    word.text += line[i++];
            } else if (c == '\'') {
                size_t close = line.find('\'', i);
                if (close == std::string::npos)
                    return false;
                word.text += line.substr(i, close - i);
                i = close + 1;
            } else if (c == '"') {
                for (;;) {
                    if (i >= n)
                        return false;
                    c = line[i++];
                    if (c == '"')
                        break;
                    if (c == '\\' && i < n && strchr("$`\"\\\n", line[i]))
                        c = line[i++];
                    else if (c == '$' || c == '`')
                        word.literal = false;
                    word.text += c;
                }
            } else {
                if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[')
                    word.literal = false;
                word.text += c;
            }
        }
        words.push_back(word);
    }
    return true;
}

const char* SkipBlanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

const char* SkipField(const char* p)
{
    while (*p && *p != ' ' && *p != '\t')
        ++p;
    return p;
}

// Splits a crontab line into its schedule (five time fields, or one "@"
// word) and its command, as cron reads it. false for comments, empty
// lines, variable settings and lines without a command.
bool SplitCrontabLine(const char* line, KString& schedule, KString& command)
{
    const char* start = SkipBlanks(line);
    if (!*start || *start == '#')
        return false;
    // "NAME=value" or "NAME = value": a setting, not a job.
    const char* p = start;
    while (*p && *p != '=' && *p != ' ' && *p != '\t')
        ++p;
    if (*SkipBlanks(p) == '=')
        return false;
    int fields = *start == '@' ? 1 : 5;
    p = start;
    for (int i = 0; i < fields; ++i) {
        p = SkipField(SkipBlanks(p));
        if (!*p)
            return false;
    }
    schedule.AssignBytes((int)(p - start), start);
    command = SkipBlanks(p);
    return !command.IsEmpty();
}

// The programs whose "-bs" runs a set's line may start: the console and
// the graphical program, and this program under whatever name it runs
// (the lines it wrote itself).
bool IsBackupProgram(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    KString self = GetProgramPath();
    return !name.empty() && (name == "backup-console" || name == "backup-gui" || name == GetFileNamePart(self));
}

// The set file path as a crontab line names it (cron starts in the home
// folder, so a line holds the full path); empty when no line can name it.
KString CrontabSetPath(const char* setFile)
{
    if (!setFile || !*setFile || HasControlCharacter(setFile))
        return KString();
    return setFile[0] == '/' ? KString(setFile) : GetAbsolutePath(setFile);
}

// Indexes of the lines of the set whose absolute path is setPath.
std::vector<int> FindSetLines(const KStringArray& lines, const KString& setPath)
{
    std::vector<int> found;
    for (int i = 0; i < lines.GetSize(); ++i)
        if (IsCrontabLineOfSet(lines[i], setPath, nullptr, nullptr))
            found.push_back(i);
    return found;
}

// Reads the crontab, lets change rework the set's lines (given their
// indexes) and writes the crontab back when anything changed. 1 when the
// crontab holds what change made of it, 0 when it could not be read (then
// nothing is written: that would replace the user's whole crontab) or
// written.
template <class Change>
int RewriteSetLines(const char* setFile, Change change)
{
    KString setPath = CrontabSetPath(setFile);
    KStringArray lines;
    if (setPath.IsEmpty() || !ReadCrontab(lines))
        return 0;
    KStringArray before = lines;
    change(lines, FindSetLines(lines, setPath));
    bool same = before.GetSize() == lines.GetSize();
    for (int i = 0; same && i < lines.GetSize(); ++i)
        same = before[i] == lines[i];
    // A user without a crontab gets none from a set without a schedule,
    // and an unchanged crontab is not written again.
    return same ? 1 : WriteCrontab(lines);
}

}  // namespace

void SetCrontabTarget(const char* program, const char* user)
{
    g_crontabProgram = program ? program : "";
    g_crontabUser = user ? user : "";
}

KString MakeCrontabCommand(const char* programPath, const char* setFile)
{
    if (!programPath || !*programPath || !setFile || !*setFile)
        return KString();
    if (HasControlCharacter(programPath) || HasControlCharacter(setFile))
        return KString();
    // cron starts the command in the user's home folder: a relative set file
    // path would name another file there.
    KString path = setFile[0] == '/' ? KString(setFile) : GetAbsolutePath(setFile);
    KString program = IsPlainShellWord(programPath) ? KString(programPath) : QuoteForCron(programPath);
    return program + " -bs " + QuoteForCron(path);
}

int ReadCrontab(KStringArray& lines)
{
    CProcessResult result;
    return ReadCrontabWith(lines, result);
}

namespace {

int ReadCrontabWith(KStringArray& lines, CProcessResult& result)
{
    lines.RemoveAll();
    if (!RunCrontab(CrontabArguments("-l"), -1, result) || !result.exited)
        return 0;
    if (result.exitCode != 0) {
        // A user who never had a crontab: crontab says so and exits with 1.
        if (result.err.find("no crontab for") != std::string::npos)
            return 1;
        return 0;
    }
    const std::string& out = result.out;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        size_t next = end == std::string::npos ? out.size() : end + 1;
        if (end == std::string::npos)
            end = out.size();
        KString line;
        line.AssignBytes((int)(end - start), out.data() + start);
        if (line.GetLength() > 0 && line[line.GetLength() - 1] == '\r')
            line.Truncate(line.GetLength() - 1);
        lines.Add(line);
        start = next;
    }
    return 1;
}

}  // namespace

int WriteCrontab(const KStringArray& lines)
{
    // The new crontab goes through a private file rather than a pipe, so
    // that a crontab program that stops reading early cannot leave us
    // writing into a closed pipe.
    CTempPath tempPath(MakeTempFileName(nullptr));
    if (tempPath.IsEmpty())
        return 0;
    CFd fd(open(tempPath.Get(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsOpen())
        return 0;
    for (int i = 0; i < lines.GetSize(); ++i) {
        KString line = lines[i] + "\n";
        if (!WriteFully(fd.Get(), line.GetText(), (uint64_t)line.GetLength()))
            return 0;
    }
    if (lseek(fd.Get(), 0, SEEK_SET) != 0)
        return 0;
    CProcessResult result;
    return RunCrontab(CrontabArguments("-"), fd.Get(), result) && result.Succeeded() ? 1 : 0;
}

int IsCrontabLineOfSet(const char* line, const char* setFile, KString* schedule, KString* command)
{
    KString setPath = CrontabSetPath(setFile);
    KString times, text;
    if (!line || setPath.IsEmpty() || !SplitCrontabLine(line, times, text))
        return 0;
    std::vector<CShellWord> words;
    if (!SplitShellWords(CronCommandForShell(text), words) || words.size() < 3)
        return 0;
    const CShellWord& program = words[words.size() - 3];
    const CShellWord& option = words[words.size() - 2];
    const CShellWord& set = words[words.size() - 1];
    for (const CShellWord* word : {&program, &option, &set})
        if (word->isOperator || !word->literal)
            return 0;
    if (!IsBackupProgram(program.text) || option.text != "-bs" || set.text != setPath.GetText())
        return 0;
    if (schedule)
        *schedule = times;
    if (command)
        *command = text;
    return 1;
}

int FindCrontabEntry(KStringArray& lines, KString& command, const char* setFile, int* readOk, int* count)
{
    if (readOk)
        *readOk = 0;
    if (count)
        *count = 0;
    lines.RemoveAll();
    command = MakeCrontabCommand(GetProgramPath(), setFile);
    if (command.IsEmpty())
        return -1;
    if (!ReadCrontab(lines))
        return -1;
    if (readOk)
        *readOk = 1;
    std::vector<int> found = FindSetLines(lines, CrontabSetPath(setFile));
    if (count)
        *count = (int)found.size();
    if (found.empty())
        return -1;
    IsCrontabLineOfSet(lines[found.back()], setFile, nullptr, &command);
    return found.back();
}

int UpdateCrontabEntry(const char* setFile, const char* minute, const char* hour, const char* dayOfMonth,
                       const char* month, const char* dayOfWeek)
{
    const char* fields[5] = {minute, hour, dayOfMonth, month, dayOfWeek};
    bool allEmpty = true;
    KString schedule;
    for (int i = 0; i < 5; ++i) {
        const char* field = fields[i] && *fields[i] ? fields[i] : "*";
        if (field == fields[i])
            allEmpty = false;
        for (const char* p = field; *p; ++p)
            if ((unsigned char)*p <= ' ' || *p == 0x7f)
                return 0;  // a blank would shift the fields, a line break split the line
        if (i > 0)
            schedule += ' ';
        schedule += field;
    }
    KString newCommand = MakeCrontabCommand(GetProgramPath(), setFile);
    if (newCommand.IsEmpty())
        return 0;
    return RewriteSetLines(setFile, [&](KStringArray& lines, const std::vector<int>& found) {
        // The last of the set's lines stays (with its own command, whichever
        // program it names) and takes the new schedule; the others go.
        for (size_t i = found.size(); i-- > 0;) {
            if (i + 1 == found.size() && !allEmpty) {
                KString command;
                IsCrontabLineOfSet(lines[found[i]], setFile, nullptr, &command);
                lines.SetAt(found[i], schedule + " " + command);
            } else {
                lines.RemoveAt(found[i]);
            }
        }
        if (found.empty() && !allEmpty)
            lines.Add(schedule + " " + newCommand);
    });
}

int RemoveCrontabEntries(const char* setFile, KStringArray* removed)
{
    if (removed)
        removed->RemoveAll();
    KString setPath = CrontabSetPath(setFile);
    if (setPath.IsEmpty())
        return 1;  // a path no crontab line can name
    KStringArray lines;
    CProcessResult result;
    if (!ReadCrontabWith(lines, result)) {
        // Nothing can have been scheduled without the crontab program, for
        // a user the system does not know, or for one cron refuses.
        bool noProgram = !result.started && result.startError == ENOENT;
        bool noUser = result.exited && (result.err.find("' unknown") != std::string::npos ||
                                        result.err.find("not allowed to use this program") != std::string::npos);
        return noProgram || noUser ? 1 : 0;
    }
    std::vector<int> found = FindSetLines(lines, setPath);
    if (found.empty())
        return 1;
    KStringArray taken;
    for (size_t i = found.size(); i-- > 0;) {
        taken.InsertAt(0, lines[found[i]]);
        lines.RemoveAt(found[i]);
    }
    if (!WriteCrontab(lines))
        return 0;
    if (removed)
        *removed = taken;
    return 1;
}

int AddCrontabLines(const KStringArray& add)
{
    KStringArray lines;
    if (!ReadCrontab(lines))
        return 0;
    const int count = lines.GetSize();
    for (int i = 0; i < add.GetSize(); ++i) {
        bool held = false;
        for (int j = 0; j < count && !held; ++j)
            held = lines[j] == add[i];
        if (!held)
            lines.Add(add[i]);
    }
    return lines.GetSize() == count ? 1 : WriteCrontab(lines);
}

int KeepOneCrontabEntry(const char* setFile)
{
    return RewriteSetLines(setFile, [](KStringArray& lines, const std::vector<int>& found) {
        for (size_t i = found.size(); i > 1; --i)
            lines.RemoveAt(found[i - 2]);
    });
}
