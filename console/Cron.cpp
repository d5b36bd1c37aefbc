#include "console/Cron.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/ShellQuote.h"

extern char** environ;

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

// Starts the crontab program with stdin from inputFd (-1: /dev/null) and
// stdout and stderr into pipes, reads both to their ends and waits for it.
// Returns the wait status, or -1 when it could not be started.
int RunCrontab(const std::vector<std::string>& args, int inputFd, std::string& out, std::string& err)
{
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        errno = rc;
        return -1;
    }
    // stderr carries at most a line or two, far below a pipe's capacity, so
    // reading stdout to its end first cannot block the child.
    char buf[8192];
    for (int fd : {outPipe[0], errPipe[0]}) {
        std::string& target = fd == outPipe[0] ? out : err;
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                target.append(buf, (size_t)n);
            else if (n == 0 || errno != EINTR)
                break;
        }
        close(fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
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
    std::string out, err;
    int status = RunCrontab(CrontabArguments("-l"), -1, out, err);
    if (status == -1 || !WIFEXITED(status))
        return 0;
    if (WEXITSTATUS(status) != 0) {
        // A user who never had a crontab: crontab says so and exits with 1.
        if (err.find("no crontab for") != std::string::npos)
            return 1;
        return 0;
    }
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
    KString tempPath = MakeTempFileName(nullptr);
    if (tempPath.IsEmpty())
        return 0;
    int fd = open(tempPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    int ok = 1;
    for (int i = 0; i < lines.GetSize() && ok; ++i) {
        KString line = lines[i] + "\n";
        const char* p = line.GetText();
        size_t left = (size_t)line.GetLength();
        while (left > 0) {
            ssize_t n = write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = 0;
                break;
            }
            p += n;
            left -= (size_t)n;
        }
    }
    if (ok && lseek(fd, 0, SEEK_SET) != 0)
        ok = 0;
    if (ok) {
        std::string out, err;
        int status = RunCrontab(CrontabArguments("-"), fd, out, err);
        ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    close(fd);
    unlink(tempPath);
    return ok;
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
