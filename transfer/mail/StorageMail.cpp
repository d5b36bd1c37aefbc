#include "transfer/mail/StorageMail.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "transfer/mail/SMTPClient.h"
#include "transfer/net/NetworkSocket.h"

namespace {

// A failure must never vanish for want of a language text.
KString TextOr(int id, const char* fallback)
{
    KString format = CVXConfDatabase::GetText(id);
    return format.IsEmpty() ? KString(fallback) : format;
}

KString FormatText(int id, int number)
{
    KString text;
    text.Format(TextOr(id, "Mail delivery failed (error %d)"), number);
    return text;
}

// Starts program with arguments (no shell), writes input to its standard
// input and waits for it. 1 started, *status its exit status (-1 when a
// signal ended it); 0 when it could not be started.
int RunWithInput(const std::vector<std::string>& arguments, const KString& input, int* status)
{
    int in[2];
    int report[2];  // closed by a successful exec; else carries its errno
    if (pipe2(in, O_CLOEXEC) != 0)
        return 0;
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return 0;
    }
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(in[0]);
    close(report[1]);
    if (pid < 0) {
        close(in[1]);
        close(report[0]);
        return 0;
    }
    int execError = 0;
    ssize_t got;
    do
        got = read(report[0], &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got <= 0) {
        // The program runs: feed it without letting SIGPIPE end this program
        // when it stops reading early.
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        const char* p = input.GetText();
        size_t left = input.GetLength();
        while (left > 0) {
            ssize_t n = write(in[1], p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= (size_t)n;
        }
        struct timespec zero = {0, 0};
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE))
            sigtimedwait(&pipeSet, nullptr, &zero);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    close(in[1]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        errno = execError;
        return 0;
    }
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return 1;
}

CBackupStorage* CreateSmtpStorage(const CBackupStorageInfo& description)
{
    return new CBackupStorageSmtp(description);
}

CBackupStorage* CreateSysMailStorage(const CBackupStorageInfo& description)
{
    return new CBackupStorageSysMail(description);
}

}  // namespace

int CBackupStorageMail::GetFoundFile(const char*, KStringArray& errors)
{
    errors.Add("No implemented");
    return 0;
}

KString CBackupStorageSmtp::GetTargetText()
{
    KString text;
    text.Format(TextOr(TXT_MAIL_TARGET, "%s"), eMailTo.GetText());
    return text;
}

KString CBackupStorageSysMail::GetTargetText()
{
    KString text;
    text.Format(TextOr(TXT_MAIL_TARGET, "%s"), eMailSBTo.GetText());
    return text;
}

int CBackupStorageSmtp::PutFile(const char* localPath, const char* storageName, const char* messageText,
                                KStringArray& errors)
{
    KStringArray recipients;
    eMailTo.Split(recipients, ';');
    recipients.RemoveDuplicates(0);
    if (recipients.GetSize() == 0)
        return 1;
    KStringArray attachments;
    if (localPath && *localPath)
        attachments.Add(localPath);
    ReportStatusId(TXT_MAIL_SENDING);

    KString message;
    int failureText = 0;
    {
        CBaseSMTPClient client;
        try {
            int result = 1;
            if (!POPServer.IsEmpty()) {
                int pop = client.Pop3Logon(POPServer, POPPort, POPName, POPPswd);
                if (pop == 2)
                    failureText = TXT_MAIL_POP_CONNECT_FAILED;
                else if (pop == 6)
                    failureText = TXT_MAIL_POP_USER_REFUSED;
                else if (pop == 7)
                    failureText = TXT_MAIL_POP_PASSWORD_REFUSED;
            }
            if (!failureText) {
                if (!client.Connect(SMTPServer, SMTPPort, POPName, POPPswd)) {
                    result = 3;
                } else {
                    KString mailer;
                    mailer.Format("%s %s %s", CVXConfDatabase::GetText(-1).GetText(),
                                  CVXConfDatabase::GetText(-2).GetText(), CVXConfDatabase::GetText(-4).GetText());
                    result = client.SendMail(storageName, recipients[0], &recipients, &attachments, messageText,
                                             mailer);
                }
                if (result == 3)
                    failureText = TXT_MAIL_SMTP_CONNECT_FAILED;
                else if (result == 4)
                    failureText = TXT_MAIL_ATTACHMENT_SEND_FAILED;
                else if (result == 5)
                    failureText = TXT_MAIL_ATTACHMENT_OPEN_FAILED;
            }
        } catch (const KString& reply) {
            message.Format(TextOr(TXT_MAIL_SERVER_REPLY, "The mail server answered %d: %s"), atoi(reply.Left(3).GetText()),
                           reply.GetText());
        }
        int socketError = GetLastSocketError();
        client.Quit();
        client.QuitPop3();
        if (failureText)
            message = FormatText(failureText, socketError);
    }
    if (!message.IsEmpty())
        errors.Add(message);
    return errors.GetSize() == 0;
}

int CBackupStorageSysMail::PutFile(const char*, const char* storageName, const char* messageText,
                                   KStringArray& errors)
{
    KString folder = GetCurrentFolder();
    KString program = CVXConfDatabase::GetValue("UNIX_MAIL_PATH");
    if (program.IsEmpty())
        program = "mail";
    KString subject(storageName ? storageName : "");
    subject.Replace('\r', ' ');
    subject.Replace('\n', ' ');
    std::vector<std::string> arguments = {program.GetText(), "-s", subject.GetText(), eMailSBTo.GetText()};
    KString input(messageText ? messageText : "");
    input += "\n";
    int status = 0;
    KString message;
    if (!RunWithInput(arguments, input, &status)) {
        message.Format("Can't start \"%s\" program. No message was sent!", program.GetText());
        errors.Add(message);
    } else if (status != 0) {
        message.Format("\"%s\" program returned %u code. Maybe no message was sent!", program.GetText(),
                       (unsigned)status);
        errors.Add(message);
    }
    if (!folder.IsEmpty() && chdir(folder) != 0)
        errors.Add(KString("Can't change back to the folder ") + folder);
    return errors.GetSize() == 0;
}

void RegisterMailStorages()
{
    RegisterBackupStorageType(5, CreateSmtpStorage);
    RegisterBackupStorageType(6, CreateSysMailStorage);
}
