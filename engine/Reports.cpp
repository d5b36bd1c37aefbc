// Reports after a run: the user's commands, the mail report, the repair
// information, and two helpers of the set's schedule and import.
#include "engine/Reports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "backupset/RunLogState.h"
#include "backupset/SetDatabase.h"
#include "backupset/SmallDatabases.h"
#include "backupset/StatusCallback.h"
#include "backupset/StorageDescription.h"
#include "engine/DataFilesCopy.h"
#include "engine/SendQueue.h"
#include "engine/SetLog.h"
#include "engine/UnzFile.h"
#include "engine/ZipFile.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/KStringArray.h"
#include "foundation/Process.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/ShellQuote.h"
#include "foundation/TextIds.h"

namespace {

// Text ids that come from the branding settings through the text callback.
const int TEXT_ID_CUSTOM_MAIL_SUBJECT = -12;
const int TEXT_ID_VERSION = -4;

const char* const DEFAULT_MAIL_SUBJECT = "$(TITLE) : $(SET) on $(HOST) [ $(STATUS) ]";
const char* const MAIL_BODY_SEE_ATTACHMENT = "See attached archive";
const char* const ADD_TO_LOG_PREFIX = "$(AddToLog) ";
const char* const REPAIR_TO_STORAGE = "storage";
const char* const COMMAND_VARIABLE_PREFIX = "BACKUP_";

// Longest command-output line that goes into the log.
const int COMMAND_OUTPUT_LINE_MAX = 1999;
// How long one user command may run.
const unsigned USER_COMMAND_TIMEOUT_MS = 60u * 60u * 1000u;
// Pieces in which the log part is copied.
const size_t LOG_COPY_PIECE = 4096;

// Writes the lines of path (each cut to COMMAND_OUTPUT_LINE_MAX characters)
// as "> " detail lines under tag, then the blank line that ends the group.
void LogFileLines(CDirInfo& set, const char* tag, const char* path)
{
    FILE* file = path && *path ? std::fopen(path, "re") : nullptr;
    if (file) {
        char buffer[COMMAND_OUTPUT_LINE_MAX + 2];
        bool lineStart = true;
        while (std::fgets(buffer, sizeof buffer, file)) {
            size_t length = std::strlen(buffer);
            bool complete = length > 0 && buffer[length - 1] == '\n';
            if (lineStart) {
                KString line(buffer);
                StrTrimLineEnd(line.OpenText(line.GetLength()));
                line.CloseText();
                line.Truncate(COMMAND_OUTPUT_LINE_MAX);
                if (!line.IsEmpty())
                    set.WriteLog(tag, KString(LOG_DETAIL_PREFIX) + line);
            }
            // The rest of an overlong line is passed over.
            lineStart = complete;
        }
        std::fclose(file);
    }
    set.WriteLog(tag, " ");
}

// Output of a failed command kept for the log, each of standard output and
// standard error.
const size_t COMMAND_OUTPUT_LOG_BYTES = 16384;

// Writes the lines of text as "> " detail lines under tag (each cut to
// COMMAND_OUTPUT_LINE_MAX characters); cut: the text was longer than what
// was kept, which a last line says.
void LogTextLines(CDirInfo& set, const char* tag, const std::string& text, bool cut)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        KString line;
        line.AssignBytes((int)std::min(end - start, (size_t)COMMAND_OUTPUT_LINE_MAX), text.data() + start);
        StrTrimLineEnd(line.OpenText(line.GetLength()));
        line.CloseText();
        if (!line.IsEmpty())
            set.WriteLog(tag, KString(LOG_DETAIL_PREFIX) + line);
        start = end + 1;
    }
    if (cut)
        set.WriteLog(tag, KString(LOG_DETAIL_PREFIX) + "...");
}

// Runs one user command line through the shell, values in its environment
// (shown: the line as the log shows it). A command that cannot be started,
// exits with a status other than 0 or is ended by a signal is an error of
// the run: its status and the start of its output go to the log. 1 when it
// succeeded.
int RunOneCommand(CDirInfo& set, const char* runLine, const char* shown, const KStringArray& environment)
{
    CProcessRequest request;
    request.arguments = {"/bin/sh", "-c", runLine};
    for (int i = 0; i < environment.GetSize(); i++)
        request.environment.emplace_back(environment[i].GetText());
    // One byte more than is logged tells a cut output from a whole one.
    request.maxOutputBytes = COMMAND_OUTPUT_LOG_BYTES + 1;
    // A command that never ends must not hold the run and its set for ever;
    // an hour leaves room for a long database dump.
    request.timeoutMs = USER_COMMAND_TIMEOUT_MS;
    CProcessResult result;
    RunProcess(request, result);
    if (result.Succeeded())
        return 1;

    KString text;
    if (!result.started)
        text.Format(CVXConfDatabase::GetText(TXT_REPORT_COMMAND_FAILED), shown, GetErrorText(result.startError).GetText());
    else if (result.timedOut)
        text.Format(CVXConfDatabase::GetText(TXT_PROGRAM_TIMED_OUT), shown,
                    (EffectiveProcessTimeoutMs(request.timeoutMs) + 999u) / 1000u);
    else if (result.exited)
        text.Format(CVXConfDatabase::GetText(TXT_REPORT_COMMAND_EXIT_STATUS), shown, result.exitCode);
    else
        text.Format(CVXConfDatabase::GetText(TXT_REPORT_COMMAND_SIGNAL), shown, result.signal);
    set.WriteLog(LOG_TAG_ERROR, text);
    for (const std::string* out : {&result.out, &result.err}) {
        bool cut = out->size() > COMMAND_OUTPUT_LOG_BYTES;
        LogTextLines(set, LOG_TAG_ERROR, cut ? out->substr(0, COMMAND_OUTPUT_LOG_BYTES) : *out, cut);
    }
    set.WriteLog(LOG_TAG_ERROR, " ");
    return 0;
}

// The log's title line of the run: "<title> - DD.MM.YYYY hh:mm:ss".
KString GetLogTitleLine(const CDirInfo& set)
{
    CSystemTime start;
    start.FromTimeT(set.m_RunLog.startTime);
    KString line;
    line.Format("%s - %02d.%02d.%04d %02d:%02d:%02d", set.m_RunLog.title, start.day, start.month, start.year,
                start.hour, start.minute, start.second);
    return line;
}

// Copies the run's part of the log (from its start offset to the end) into
// target. 1, or 0 when target cannot be written; an unopened log gives an
// empty copy.
int CopyRunLogPart(const CDirInfo& set, const char* target)
{
    CFd out(::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.IsOpen())
        return 0;
    int ok = 1;
    int fd = set.m_RunLog.fd.Get();
    int64_t offset = set.m_RunLog.logStartOffset;
    if (fd >= 0 && offset >= 0) {
        char buffer[LOG_COPY_PIECE];
        for (;;) {
            // pread leaves the log's own position (the end, where the run's
            // lines go) untouched.
            int64_t n = PReadFully(fd, buffer, sizeof buffer, offset);
            if (n <= 0)
                break;
            if (!WriteFully(out.Get(), buffer, (uint64_t)n)) {
                ok = 0;
                break;
            }
            offset += n;
        }
    }
    if (!out.Close())
        ok = 0;
    return ok;
}

}  // namespace

KString CommandMacroVariable(const char* name)
{
    // "$(CurFile)" -> "BACKUP_CURFILE": letters and digits of the name, upper case.
    KString variable(COMMAND_VARIABLE_PREFIX);
    for (const char* p = name ? name : ""; *p; ++p) {
        char c = *p;
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
            variable += c;
    }
    return variable;
}

namespace {

// The text that stands for a macro's value at a place of the line.
KString MacroReplacement(const CCommandMacro& macro, int place, int quote)
{
    const char* value = macro.value ? macro.value : "";
    if (quote == COMMAND_MACROS_AS_IS)
        return KString(value);
    if (quote == COMMAND_MACROS_QUOTED)
        return ShellQuote(value, place);
    // A parameter expansion: its result is never read again as shell syntax,
    // whatever the tracker below makes of the line around it.
    KString reference = KString("${") + CommandMacroVariable(macro.name) + "}";
    if (place == SHELL_QUOTE_IN_DOUBLE)
        return reference;
    if (place == SHELL_QUOTE_IN_SINGLE)
        return KString("'\"") + reference + "\"'";
    return KString("\"") + reference + "\"";
}

}  // namespace

KString ExpandCommandMacros(const char* line, const CCommandMacro* macros, int count, int quote)
{
    KString out;
    // The quoting of the place being read; "$(" and "`" open a command of
    // their own, read from the word state until its end.
    std::vector<int> outer;
    std::vector<char> closers;
    int state = SHELL_QUOTE_WORD;
    const char* p = line ? line : "";
    while (*p) {
        bool replaced = false;
        for (int m = 0; m < count; m++) {
            int length = (int)std::strlen(macros[m].name);
            if (length > 0 && StringCompareNoCaseN(p, macros[m].name, length) == 0) {
                out += MacroReplacement(macros[m], state, quote);
                p += length;
                replaced = true;
                break;
            }
        }
        if (replaced)
            continue;
        char c = *p++;
        out += c;
        if (quote == COMMAND_MACROS_AS_IS)
            continue;
        if (state == SHELL_QUOTE_IN_SINGLE) {
            if (c == '\'')
                state = SHELL_QUOTE_WORD;
        } else if (c == '\\') {
            if (*p)
                out += *p++;
        } else if ((c == '$' && *p == '(') || c == '`') {
            if (c == '`' && !closers.empty() && closers.back() == '`') {
                state = outer.back();
                outer.pop_back();
                closers.pop_back();
                continue;
            }
            if (c == '$')
                out += *p++;
            outer.push_back(state);
            closers.push_back(c == '$' ? ')' : '`');
            state = SHELL_QUOTE_WORD;
        } else if (c == ')' && state == SHELL_QUOTE_WORD && !closers.empty() && closers.back() == ')') {
            state = outer.back();
            outer.pop_back();
            closers.pop_back();
        } else if (c == '"') {
            state = state == SHELL_QUOTE_IN_DOUBLE ? SHELL_QUOTE_WORD : SHELL_QUOTE_IN_DOUBLE;
        } else if (c == '\'' && state == SHELL_QUOTE_WORD) {
            state = SHELL_QUOTE_IN_SINGLE;
        }
    }
    return out;
}

KStringArray CommandMacroEnvironment(const CCommandMacro* macros, int count)
{
    KStringArray environment;
    for (int m = 0; m < count; m++)
        environment.Add(CommandMacroVariable(macros[m].name) + "=" + (macros[m].value ? macros[m].value : ""));
    return environment;
}

int ComposeMailReport(CDirInfo& set, const char* folder, CMailReport& report)
{
    KString subject = CVXConfDatabase::GetValue("CustomMailSubject");
    if (subject.IsEmpty())
        subject = CVXConfDatabase::GetText(TEXT_ID_CUSTOM_MAIL_SUBJECT);
    if (subject.IsEmpty())
        subject = DEFAULT_MAIL_SUBJECT;
    subject.Replace("$(TITLE)", GetLogTitleLine(set));
    subject.Replace("$(SET)", set.Desc);
    subject.Replace("$(HOST)", GetLocalHostName());
    subject.Replace("$(STATUS)", CVXConfDatabase::GetText(set.GetResultTextId()));
    subject.Replace("$(VERSION)", CVXConfDatabase::GetText(TEXT_ID_VERSION));
    // A subject is one header line: a line break from a setting or a value
    // would start header lines of its own.
    subject.Replace('\r', ' ');
    subject.Replace('\n', ' ');
    report.subject = subject;

    KString dir(folder ? folder : "");
    dir.AddTrailingSlash();
    report.logCopy = dir + "log.txt";
    report.attachment.Empty();
    if (!CopyRunLogPart(set, report.logCopy))
        return 0;
    int64_t size = GetFileSize64(report.logCopy);
    if (size > MAIL_REPORT_TEXT_LIMIT) {
        report.body = MAIL_BODY_SEE_ATTACHMENT;
        KString zip = report.logCopy + ".zip";
        KStringArray files;
        KStringArray names;
        files.Add(report.logCopy);
        names.Add("log.txt");
        if (!CreateZipArchive(zip, files, names, 0, report.subject))
            return 0;
        report.attachment = zip;
        report.storageFile =
            CDirInfo::ReportProgress(&set, STATUS_ASK_ZIP_LOG, 0) == 2 ? report.attachment : report.logCopy;
    } else {
        report.body.Empty();
        KStringArray lines;
        FILE* file = std::fopen(report.logCopy, "rbe");
        if (file) {
            char buffer[LOG_COPY_PIECE];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
                report.body.AppendBytes(buffer, (int)n);
            std::fclose(file);
        }
        report.storageFile = report.logCopy;
    }
    return 1;
}

// A mail program takes no attachment: a log part too long to mail as text
// goes into the body as its last MAIL_REPORT_TAIL_BYTES bytes, after a line
// saying that it was cut.
KString MakeLogTailBody(const char* logPath)
{
    int64_t size = GetFileSize64(logPath);
    int64_t skip = size > MAIL_REPORT_TAIL_BYTES ? size - MAIL_REPORT_TAIL_BYTES : 0;
    KString body;
    body.Format("The log is %lld bytes long and was cut: only its last %lld bytes follow.\n", (long long)size,
                (long long)(size - skip));
    FILE* file = std::fopen(logPath, "rbe");
    if (!file)
        return body;
    if (skip > 0 && fseeko(file, (off_t)skip, SEEK_SET) == 0) {
        // Start at a whole line.
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
        }
    }
    char buffer[LOG_COPY_PIECE];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        body.AppendBytes(buffer, (int)n);
    std::fclose(file);
    return body;
}

// ---- CDirInfo: commands and reports ----

int CDirInfo::RunUserCommands(const KStringArray& commands, int statusTextId, const char* currentFile)
{
    if (commands.GetSize() == 0)
        return 1;
    if (statusTextId != 0)
        ReportStatusId(this, statusTextId);
    const int prefixLength = (int)std::strlen(ADD_TO_LOG_PREFIX);
    for (int i = 0; i < commands.GetSize(); i++) {
        const KString& command = commands[i];
        KString output = AddTempFile(nullptr);
        CCommandMacro macros[] = {
            {"$(CurFile)", currentFile ? currentFile : ""},
            {"$(FilesList)", m_FileListPath},
            {"$(LF)", output},
            {"$(TYPE)", m_Incremental ? "inc" : "full"},
        };
        const int macroCount = (int)(sizeof macros / sizeof macros[0]);
        bool addToLog = StringCompareNoCaseN(command, ADD_TO_LOG_PREFIX, prefixLength) == 0;
        KString listed = output;
        KString line;
        if (addToLog) {
            // No shell reads this line: the rest of it names the file as is.
            line = ExpandCommandMacros(command, macros, macroCount, COMMAND_MACROS_AS_IS);
            listed = line.Mid(prefixLength);
        } else {
            // The shell gets the values in its environment only; the log
            // shows the line as a reader would type it.
            KString runLine = ExpandCommandMacros(command, macros, macroCount, COMMAND_MACROS_BY_VARIABLE);
            line = ExpandCommandMacros(command, macros, macroCount, COMMAND_MACROS_QUOTED);
            if (!RunOneCommand(*this, runLine, line, CommandMacroEnvironment(macros, macroCount))) {
                RemoveFile(output);
                // The rest of the list is not run: each is named, so that the
                // log shows what the failure left undone.
                for (int j = i + 1; j < commands.GetSize(); j++) {
                    KString skipped = ExpandCommandMacros(commands[j], macros, macroCount, COMMAND_MACROS_QUOTED);
                    KString text;
                    text.Format(CVXConfDatabase::GetText(TXT_REPORT_COMMAND_NOT_RUN), skipped.GetText());
                    WriteLog(LOG_TAG_ERROR, text);
                }
                return fContinueCommandFail;
            }
        }
        WriteLog(LOG_TAG_COMMAND_REPORT, line);
        LogFileLines(*this, LOG_TAG_COMMAND_REPORT, listed);
        if (!addToLog)
            RemoveFile(output);
    }
    return 1;
}

int CDirInfo::SendMailReport()
{
    g_DefaultConfiguration.Load();
    CBackupStorageInfo mail;
    mail.SetOwnerSet(this);
    mail.storageType = g_DefaultConfiguration.m_MailReportKind;
    mail.SMTPServer = g_DefaultConfiguration.m_MailSmtpServer;
    mail.SMTPPort = g_DefaultConfiguration.m_MailSmtpPort;
    mail.POPServer = g_DefaultConfiguration.m_MailPopServer;
    mail.POPPort = g_DefaultConfiguration.m_MailPopPort;
    mail.eMailTo = g_DefaultConfiguration.m_MailSmtpRecipient;
    mail.POPName = g_DefaultConfiguration.m_MailPopUserName;
    mail.POPPswd = g_DefaultConfiguration.m_MailPopPassword;
    mail.eMailSBTo = g_DefaultConfiguration.m_MailSysAddress;

    int wanted = mail.IsConfigured() &&
                 (!g_DefaultConfiguration.m_MailOnlyOnErrors || HasErrors() || HasWarnings());
    int toStorage = ReportProgress(this, STATUS_ASK_MAIL_REPORT, 0) == 2;
    if (!wanted && !toStorage)
        return 1;

    KString folder = MakeTempSubFolder();
    if (folder.IsEmpty())
        return 0;
    CMailReport report;
    int composed = ComposeMailReport(*this, folder, report);

    int result = composed;
    if (wanted && composed) {
        // The whole report goes to the mail storage that the factory makes.
        KStringArray errors;
        CBackupStorage* mailStorage = mail.OpenStorage(errors);
        KString body = report.body;
        KString attachment = report.attachment;
        if (mail.storageType == MAIL_REPORT_KIND_SYSTEM_MAIL && !attachment.IsEmpty()) {
            body = MakeLogTailBody(report.logCopy);
            attachment.Empty();
        }
        if (mailStorage) {
            result = mailStorage->StoreFile(attachment.IsEmpty() ? nullptr : attachment.GetText(), report.subject,
                                            body);
        } else {
            result = 0;
            if (errors.GetSize() > 0)
                ReportStatusText(errors[0]);
        }
    }

    CBackupStorage* storage = m_StorageInfo.GetStorage();
    if (toStorage && composed && storage && storage->IsOpen()) {
        // A queued copy, so that a failed send can be offered again later.
        KString queued = MakeQueueFilePath();
        if (CopyFile(report.storageFile, queued, 0)) {
            int zipped = report.storageFile == report.attachment && !report.attachment.IsEmpty();
            SendFile(queued, MakeReportLogName(m_RunLog.startTime, zipped), 1);
        } else {
            RemoveFile(queued);
        }
    }
    WaitForSenders(1);
    RemoveTree(folder, nullptr);
    mail.CloseStorage();
    return result;
}

void CDirInfo::SaveRepairInformation()
{
    KString folder = CVXConfDatabase::GetValue("AutoSaveRepairInformationFolder");
    if (folder.IsEmpty())
        return;
    WaitForSenders(1);
    ReportStatusId(this, TXT_REPAIR_SAVING);
    KString packed;
    {
        CBackupRestoreConfiguration configuration;
        packed = configuration.PackRepairInformation();
    }
    if (packed.IsEmpty()) {
        WriteLogById(LOG_TAG_WARNING, TXT_REPAIR_NOT_SAVED);
        return;
    }
    if (folder != REPAIR_TO_STORAGE) {
        folder.AddTrailingSlash();
        for (unsigned copy = 0; copy < 2; copy++) {
            KString target;
            target.Format("%srepair%u.rep", folder, copy);
            // A failed copy leaves an older target whole.
            if (!SafeCopyFile(packed, target)) {
                KString text;
                text.Format(CVXConfDatabase::GetText(TXT_REPAIR_COPY_FAILED), target);
                WriteLog(LOG_TAG_WARNING, text);
            }
        }
        RemoveFile(packed);
        return;
    }
    if (HasNoStorage()) {
        RemoveFile(packed);
        return;
    }
    SendFile(packed, "repair.rep", 1);
}

// ---- Schedule and import ----

int IsScheduledDay(const CDirInfo& set, const CSystemTime& date)
{
    switch (set.perType) {
    case 1: {
        // perWeekDay begins with Monday; dayOfWeek counts from Sunday.
        int index = (date.dayOfWeek + 6) % 7;
        return set.perWeekDay[index] ? 1 : 0;
    }
    case 2:
        return date.day == set.perMonthDay + 1 ? 1 : 0;
    case 3:
        return 0;
    default:
        return 1;
    }
}

int ImportSetFromArchive(CDirInfo& set, const char* path, int fromArchive)
{
    if (!path || !*path)
        return fromArchive ? TXT_IMPORT_NO_DEFINITION : TXT_IMPORT_NO_SET;
    KString definition(path);
    KString extracted;
    if (fromArchive) {
        CUnzFile archive;
        if (!archive.Open(path) || archive.LocateFile("vxinfo.dsc") != UNZ_OK)
            return TXT_IMPORT_NO_DEFINITION;
        extracted = MakeTempFileName(nullptr);
        if (extracted.IsEmpty() || !archive.ExtractCurrentFile(extracted, nullptr, 0)) {
            RemoveFile(extracted);
            return TXT_IMPORT_NO_DEFINITION;
        }
        definition = extracted;
    }
    CDirInfo* read = nullptr;
    {
        CUniversalBackupSetDatabase reader(definition, 0);
        if (reader.Open())
            read = reader.GetNextSet();
        reader.Close();
    }
    if (!extracted.IsEmpty())
        RemoveFile(extracted);
    if (!read)
        return TXT_IMPORT_NO_SET;
    set.CopyFrom(*read);
    delete read;
    if (!set.HasNoStorage())
        set.ArxFileName = set.GetLocalArchivePath();
    else
        set.ArxFileName = path;
    return 0;
}
