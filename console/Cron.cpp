#include "console/Cron.h"

#include <fcntl.h>
#include <unistd.h>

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

// Arguments of one crontab run: the program, "-u user" when set, then the
// operation's own arguments.
std::vector<std::string> CrontabArguments(const char* operation)
{
    std::vector<std::string> args;
    args.push_back(g_crontabProgram.IsEmpty() ? kDefaultCrontab : g_crontabProgram.GetText());
    if (!g_crontabUser.IsEmpty()) {
        args.push_back("-u");
        args.push_back(g_crontabUser.GetText());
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
    lines.RemoveAll();
    CProcessResult result;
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

int FindCrontabEntry(KStringArray& lines, KString& command, const char* setFile, int* readOk)
{
    if (readOk)
        *readOk = 0;
    lines.RemoveAll();
    command = MakeCrontabCommand(GetProgramPath(), setFile);
    if (command.IsEmpty())
        return -1;
    if (!ReadCrontab(lines))
        return -1;
    if (readOk)
        *readOk = 1;
    int found = -1;
    int commandLength = command.GetLength();
    for (int i = 0; i < lines.GetSize(); ++i) {
        const KString& line = lines[i];
        if (line.IsEmpty() || line[0] == '#')
            continue;
        int length = line.GetLength();
        if (length >= commandLength && strcmp(line.GetText() + (length - commandLength), command) == 0)
            found = i;  // the last match wins
    }
    return found;
}

int UpdateCrontabEntry(const char* setFile, const char* minute, const char* hour, const char* dayOfMonth,
                       const char* month, const char* dayOfWeek)
{
    const char* fields[5] = {minute, hour, dayOfMonth, month, dayOfWeek};
    bool allEmpty = true;
    for (const char* field : fields) {
        if (!field || !*field)
            continue;
        allEmpty = false;
        for (const char* p = field; *p; ++p)
            if ((unsigned char)*p <= ' ' || *p == 0x7f)
                return 0;  // a blank would shift the fields, a line break split the line
    }

    KStringArray lines;
    KString command;
    int readOk = 0;
    int index = FindCrontabEntry(lines, command, setFile, &readOk);
    // Writing after a failed read would replace the user's whole crontab.
    if (!readOk)
        return 0;

    if (allEmpty) {
        if (index >= 0)
            lines.RemoveAt(index);
    } else {
        KString line;
        for (int i = 0; i < 5; ++i) {
            if (i > 0)
                line += ' ';
            line += (fields[i] && *fields[i]) ? fields[i] : "*";
        }
        line += ' ';
        line += command;
        if (index >= 0)
            lines.SetAt(index, line);
        else
            lines.Add(line);
    }
    return WriteCrontab(lines);
}
