/*
 * Sends backups and messages by mail through two storage types that the engine creates by number.
 * CBackupStorageSmtp logs on to a POP3 server when one is set, sends through CBaseSMTPClient, and
 * turns result codes and thrown replies into one error text. CBackupStorageSysMail feeds the
 * message text to a mail program and judges by how that process ended; it leaves the local file
 * path unused. Both put failures into the caller's array and return 1 only when it is empty at the
 * end.
 */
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
#include "foundation/Process.h"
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
    // The number is the only argument, so a language text used here may hold no other placeholder
    // than one for an int.
    text.Format(TextOr(id, "Mail delivery failed (error %d)"), number);
    return text;
}

CBackupStorage* CreateSmtpStorage(const CBackupStorageInfo& description)
{
    // Nothing here keeps the new object; it belongs to the caller.
    return new CBackupStorageSmtp(description);
}

CBackupStorage* CreateSysMailStorage(const CBackupStorageInfo& description)
{
    return new CBackupStorageSysMail(description);
}

}  // namespace

int CBackupStorageMail::GetFoundFile(const char*, KStringArray& errors)
{
    // Mail goes one way: a sent file cannot be fetched back, so this always fails.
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
    // An address listed twice gets the mail once. An empty list is not an error: the call succeeds
    // without connecting anywhere.
    recipients.RemoveDuplicates(0);
    if (recipients.GetSize() == 0)
        return 1;
    KStringArray attachments;
    // Without a local path the list stays empty, and SendMail builds a plain message with no
    // parts.
    if (localPath && *localPath)
        attachments.Add(localPath);
    ReportStatusId(TXT_MAIL_SENDING);

    KString message;
    int failureText = 0;
    {
        CBaseSMTPClient client;
        try {
            int result = 1;
            // The POP3 logon comes first, for servers that accept mail only after it, and its
            // session stays open during the SMTP work. If it fails, SMTP is not tried.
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
                    // SendMail does not return 3; it is set here so that a failed connection runs
                    // through the same choice of texts below.
                    result = 3;
                } else {
                    KString mailer;
                    mailer.Format("%s %s %s", CVXConfDatabase::GetText(-1).GetText(),
                                  CVXConfDatabase::GetText(-2).GetText(), CVXConfDatabase::GetText(-4).GetText());
                    // The first recipient also serves as the sender address.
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
            // The reply starts with its code: "550 No such user" gives 550 and the whole line, a
            // made-up "000 No reply" gives 0. failureText is still 0 on this path, so the message
            // is not overwritten below.
            message.Format(TextOr(TXT_MAIL_SERVER_REPLY, "The mail server answered %d: %s"), atoi(reply.Left(3).GetText()),
                           reply.GetText());
        }
        // Read before the two quits, whose own socket calls could replace the error number.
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
    // The subject becomes one header line of the mail, so line breaks turn into blanks.
    subject.Replace('\r', ' ');
    subject.Replace('\n', ' ');
    std::vector<std::string> arguments = {program.GetText(), "-s", subject.GetText(), eMailSBTo.GetText()};
    KString input(messageText ? messageText : "");
    // Ends the last line, and gives the program one empty line when there is no text.
    input += "\n";
    // A mail program that hangs must not hold the backup run for ever.
    CProcessRequest request;
    request.arguments = arguments;
    request.input.assign(input.GetText(), input.GetLength());
    request.timeoutMs = 10 * 60 * 1000;
    CProcessResult result;
    KString message;
    // The timeout is excluded here so that a program that was stopped is not reported as one that
    // never started.
    if (!RunProcess(request, result) && !result.timedOut) {
        message.Format("Can't start \"%s\" program. No message was sent!", program.GetText());
        errors.Add(message);
    } else if (result.timedOut) {
        KString quoted;
        quoted.Format("\"%s\"", program.GetText());
        // Rounded up to whole seconds: 600000 ms shows as 600, and 1500 ms would show as 2 rather
        // than 1.
        message.Format(TextOr(TXT_PROGRAM_TIMED_OUT, "The program %s did not end within %u seconds; it was stopped."),
                       quoted.GetText(), (EffectiveProcessTimeoutMs(request.timeoutMs) + 999u) / 1000u);
        message += " Maybe no message was sent!";
        errors.Add(message);
    } else if (!result.Succeeded()) {
        // A program ended by a signal gets the number a shell would report: signal 9 gives 137.
        unsigned code = result.exited ? (unsigned)result.exitCode : 128u + (unsigned)result.signal;
        message.Format("\"%s\" program returned %u code. Maybe no message was sent!", program.GetText(), code);
        errors.Add(message);
    }
    // Goes back to the folder noted at the start; if that one could not be determined, nothing is
    // changed.
    if (!folder.IsEmpty() && chdir(folder) != 0)
        errors.Add(KString("Can't change back to the folder ") + folder);
    return errors.GetSize() == 0;
}

void RegisterMailStorages()
{
    // The numbers are the storage types under which the engine finds the two factories, so each
    // must stay with its own class.
    RegisterBackupStorageType(5, CreateSmtpStorage);
    RegisterBackupStorageType(6, CreateSysMailStorage);
}
