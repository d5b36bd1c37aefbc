/*
 * Delivers mail over SMTP on top of the inherited line engine. Connect checks the greeting and
 * passes through Hello, which logs on when the server offers AUTH and credentials are given.
 * SendMail then names sender and recipients, streams headers, text and attachments, and closes the
 * message with a lone dot. Commands go through SendLine and ReadResponse, which leaves the code in
 * m_replyCode, while message data goes through SendRaw. A refused command in SendMail is thrown as
 * a KString; attachment failures come back as numbers.
 */
#include "transfer/mail/SMTPClient.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/FileUtils.h"
#include "foundation/Lock.h"

namespace {

// One trace serves all clients, so SetDumpFolder is static and changes the folder for every one of
// them.
CProtocolTrace g_trace("smtplog.txt", "BaseSMTPClientDumpLock", true);

KString EncodeBase64(const char* data, unsigned size)
{
    // The extra group covers input that is not a multiple of three: 46 bytes need 64 characters
    // and get 4 * 16 + 2 = 66.
    std::vector<char> out(4 * (size / 3 + 1) + 2);
    unsigned len = size;
    int n = Base64Encode(data, out.data(), &len, BASE64_ALPHABET_BASE64);
    KString text;
    text.AppendBytes(out.data(), n);
    return text;
}

// A header text on one line: CR and LF become blanks.
KString OneLine(const char* text)
{
    // Null becomes an empty text. Each character is replaced by itself, so a CR LF pair turns into
    // two blanks; a break left in place would start a new header line.
    KString line(text ? text : "");
    line.Replace('\r', ' ');
    line.Replace('\n', ' ');
    return line;
}

// A multiple of three, so that "=" padding can appear only on the last line of an attachment: 45 /
// 3 * 4 = 60.
const int kAttachmentPiece = 45;         // bytes per base64 line of 60 characters
// With CR and LF a full line has 62 bytes, so one send carries about 62000 bytes and memory use
// does not grow with the file.
const int kLinesPerSend = 1000;          // base64 lines gathered into one send

}  // namespace

int CPop3Session::SendPop3(const char* command)
{
    // An empty command sends nothing and only reads, which is how Pop3Logon takes the server's
    // greeting.
    if (command && *command && !SendLine(command))
        return 0;
    if (!ReadReplyLine())
        return 0;
    return std::strncmp(m_lastReply.GetText(), "+OK", 3) == 0;
}

CBaseSMTPClient::CBaseSMTPClient() : m_newSession(1), m_authOffered(0), m_hideSent(0) {}

CBaseSMTPClient::~CBaseSMTPClient()
{
    // Both calls send QUIT only on an open socket, so a caller that has already quit does not
    // cause a second one.
    Quit();
    QuitPop3();
}

void CBaseSMTPClient::SetDumpFolder(const char* folder)
{
    g_trace.SetFolder(folder);
}

int CBaseSMTPClient::Dump(int direction, const char* text, int result)
{
    // Direction 1 is text going out and passes through LogText, where credentials are masked;
    // other directions are written as they are.
    KString shown = direction == 1 ? LogText(text) : KString(text ? text : "");
    return g_trace.Write(direction, shown, result);
}

KString CBaseSMTPClient::LogText(const char* command) const
{
    if (m_hideSent)
        return "********";
    return CLineProtocolClient::LogText(command);
}

int CBaseSMTPClient::Connect(const char* host, int port, const char* user, const char* password)
{
    // Both flags belong to one connection: a new one needs no RSET and must not inherit the AUTH
    // offer of the previous server.
    m_newSession = 1;
    m_authOffered = 0;
    m_watchdog.Arm();
    int connected = m_control.Connect(host, port);
    m_watchdog.Disarm();
    // A watchdog that fired counts as a failure even when Connect reported success.
    if (!connected || m_watchdog.HasFired()) {
        m_control.Close();
        return 0;
    }
    m_connected = 1;
    if (!ReadResponse() || m_replyCode != 220) {
        Quit();
        return 0;
    }
    if (!Hello(user, password)) {
        Quit();
        return 0;
    }
    return 1;
}

int CBaseSMTPClient::Hello(const char* user, const char* password)
{
    KString host = GetLocalHostName();
    if (host.IsEmpty())
        host = "localhost";
    // EHLO comes first because only its reply lists extensions such as AUTH; HELO is for servers
    // that refuse it.
    if (!SendHelloCommand("EHLO", host)) {
        SendHelloCommand("HELO", host);
        if (!m_connected)
            return 0;
    }
    // Without an offer or without full credentials the session goes on unauthenticated and counts
    // as a success; a server that insists on a logon refuses a later command.
    if (!m_authOffered || !user || !*user || !password || !*password)
        return 1;
    return Authenticate(user, password);
}

int CBaseSMTPClient::SendHelloCommand(const char* verb, const char* host)
{
    KString name(host);
    name.Replace('@', '.');
    KString command;
    command.Format("%s %s", verb, name.GetText());
    // The log is cleared so that the scan below sees only the lines of this reply.
    ClearReplyLog();
    if (!SendLine(command) || !ReadResponse())
        return 0;
    // AUTH may be listed on any line of the reply, the last one included.
    KStringArray& lines = GetReplyLog();
    for (int i = 0; i < lines.GetSize(); i++) {
        const KString& line = lines[i];
        // The keyword starts behind the code and its separator, at offset 4. "250-AUTH LOGIN", the
        // older "250-AUTH=LOGIN" and a bare "250 AUTH" match, "250-AUTHX" does not.
        if (line.GetLength() >= 8 && StringCompareNoCaseN(line.GetText() + 4, "AUTH", 4) == 0 &&
            (line[8] == ' ' || line[8] == '=' || line.GetLength() == 8))
            m_authOffered = 1;
    }
    return m_replyCode == 250;
}

int CBaseSMTPClient::Authenticate(const char* user, const char* password)
{
    // The challenges ("Username:", "Password:" in base64) are not compared
    // with fixed texts: servers word them differently; 334 is the answer.
    if (!SendLine("AUTH LOGIN") || !ReadResponse() || m_replyCode != 334)
        return 0;
    if (!SendSecret(EncodeBase64(user, (unsigned)std::strlen(user))) || !ReadResponse() || m_replyCode != 334)
        return 0;
    if (!SendSecret(EncodeBase64(password, (unsigned)std::strlen(password))) || !ReadResponse())
        return 0;
    return m_replyCode == 235;
}

int CBaseSMTPClient::SendSecret(const char* text)
{
    // The flag is up only while the secret is sent, so the commands that follow show in the dump
    // again.
    m_hideSent = 1;
    int sent = SendLine(text);
    m_hideSent = 0;
    return sent;
}

void CBaseSMTPClient::SendCommandExpectCode(const char* command, int expectedCode)
{
    // Emptied first, so that the reply to an earlier command cannot be thrown as the answer to
    // this one.
    m_lastReply.Empty();
    if (!SendLine(command) || !ReadResponse() || m_replyCode != expectedCode) {
        KString reply = m_lastReply;
        // With no reply text a line with code 000 is made up, so that a catcher can always read
        // three digits at the start.
        if (reply.IsEmpty())
            reply = m_connected ? "000 No reply" : "000 Connection lost";
        throw reply;
    }
}

int CBaseSMTPClient::SendRaw(const char* data, size_t size)
{
    if (!m_control.IsOpen())
        return 0;
    m_watchdog.Arm();
    int sent = m_control.Send(data, (int)size);
    m_watchdog.Disarm();
    // A partial send is a failure too, since the message would continue with a gap.
    int success = sent == (int)size;
    if (!success)
        CheckConnection(&success);
    return success;
}

KString CBaseSMTPClient::FormatDateLine(time_t t)
{
    // Fixed English names, because the mail format demands them whatever the locale is.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // localtime_r is not required to read the time zone setting itself, so tzset does it first.
    tzset();
    struct tm local;
    localtime_r(&t, &local);
    // An offset of 19800 seconds gives 330 minutes and prints as +0530; -12600 gives -210 and
    // prints as -0330. The sign is split off first because / and % would carry it into both
    // numbers.
    long offset = local.tm_gmtoff / 60;  // minutes east of UTC, summer time included
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    KString line;
    line.Format("Date: %s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday], local.tm_mday,
                kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
                offset / 60, offset % 60);
    return line;
}

int CBaseSMTPClient::SendBody(const char* body)
{
    // Lines split at LF, CR left out; a line starting with '.' gets a second
    // one, so that no body line can end the message.
    KString out;
    const char* p = body ? body : "";
    // Text behind the last LF counts as a line as well: "a\nb" gives two lines, and a null or
    // empty body gives one empty line.
    for (;;) {
        const char* end = std::strchr(p, '\n');
        size_t length = end ? (size_t)(end - p) : std::strlen(p);
        if (length > 0 && p[0] == '.')
            out += ".";
        for (size_t i = 0; i < length; i++)
            if (p[i] != '\r')
                out.AppendBytes(p + i, 1);
        out += "\r\n";
        // Flushed only between lines, so memory stays bounded unless a single line is huge.
        if (out.GetLength() > 65536) {
            if (!SendRaw(out.GetText(), out.GetLength()))
                return 0;
            out.Empty();
        }
        if (!end)
            break;
        p = end + 1;
    }
    out += "\r\n";
    return SendRaw(out.GetText(), out.GetLength());
}

int CBaseSMTPClient::SendAttachment(const char* path)
{
    // The "e" sets close-on-exec, so programs started meanwhile do not inherit the file. A failure
    // here returns before any byte of this part is sent.
    FILE* file = std::fopen(path, "rbe");
    if (!file)
        return 5;
    const char* slash = std::strrchr(path, '/');
    KString name = OneLine(slash ? slash + 1 : path);
    // The name stands between double quotes in the header, and a quote inside it would end the
    // value early.
    name.Replace('"', '_');
    KString head;
    head.Format("--%s%sContent-Type: application/octet-stream; name=\"%s\"\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"%s\"\r\n\r\n",
                m_boundary.GetText(), "\r\n", name.GetText(), name.GetText());
    if (!SendRaw(head.GetText(), head.GetLength())) {
        std::fclose(file);
        return 4;
    }
    char piece[kAttachmentPiece];
    KString out;
    int lines = 0;
    size_t n;
    // fread returns a short piece only at the end of the file or on an error, so all lines before
    // the last are full.
    while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) {
        out += EncodeBase64(piece, (unsigned)n);
        out += "\r\n";
        if (++lines == kLinesPerSend) {
            if (!SendRaw(out.GetText(), out.GetLength())) {
                std::fclose(file);
                return 4;
            }
            out.Empty();
            lines = 0;
        }
    }
    // A read error ends the loop just as the end of the file does; it has to be asked for before
    // fclose.
    int readError = std::ferror(file);
    std::fclose(file);
    out += "\r\n";
    if (readError || !SendRaw(out.GetText(), out.GetLength()))
        return 4;
    return 1;
}

int CBaseSMTPClient::SendMail(const char* subject, const char* from, KStringArray* recipients,
                              KStringArray* attachments, const char* body, const char* mailer)
{
    // A later mail on the same connection first clears what the previous one left behind, even if
    // that one failed halfway.
    if (!m_newSession)
        SendCommandExpectCode("RSET", 250);
    m_newSession = 0;
    unsigned long thread = (unsigned long)std::hash<std::thread::id>()(std::this_thread::get_id());
    m_boundary.Format("----=_NextPart_%lu%lu%lx", thread & 0xffffffffUL, (unsigned long)std::clock(),
                      thread & 0xffffffffUL);

    KString command;
    command.Format("MAIL FROM:<%s>", from ? from : "");
    SendCommandExpectCode(command, 250);
    KString to;
    int count = recipients ? recipients->GetSize() : 0;
    for (int i = 0; i < count; i++) {
        command.Format("RCPT TO:<%s>", (*recipients)[i].GetText());
        SendCommandExpectCode(command, 250);
        // The separator closes one address and opens the next, and the outer brackets come with
        // the header line: a and b give "<a>,", a line break, a tab and "<b>".
        if (i > 0)
            to += ">,\r\n\t<";
        to += (*recipients)[i];
    }
    // Reached only when every recipient was accepted; one refusal throws above, and then nobody
    // gets the mail.
    SendCommandExpectCode("DATA", 354);

    int withAttachments = attachments && attachments->GetSize() > 0;
    KStringArray header;
    KString line;
    line.Format("From: <%s>", from ? from : "");
    header.Add(line);
    line.Format("To: <%s>", to.GetText());
    header.Add(line);
    line.Format("Subject: %s", OneLine(subject).GetText());
    header.Add(line);
    header.Add(FormatDateLine(std::time(nullptr)));
    if (mailer) {
        line.Format("X-Mailer: %s", OneLine(mailer).GetText());
        header.Add(line);
    }
    if (withAttachments) {
        header.Add("MIME-Version: 1.0");
        header.Add("Content-Type: multipart/mixed;");
        line.Format("\tboundary=\"%s\"", m_boundary.GetText());
        header.Add(line);
        // The empty line ends the message headers. The sentence after it is a preamble that MIME
        // readers skip, and the boundary line opens the text part.
        header.Add("");
        header.Add("This is a multi-part message in MIME format.");
        header.Add("");
        line.Format("--%s", m_boundary.GetText());
        header.Add(line);
    }
    // With attachments these lines head the text part; without them they are the last headers of
    // the message itself.
    header.Add("Content-Type: text/plain;");
    header.Add("Content-Transfer-Encoding: 8bit");
    header.Add("");
    KString block;
    for (int i = 0; i < header.GetSize(); i++) {
        // SendRaw writes nothing to the dump, so the headers are logged here line by line.
        Dump(1, header[i], 1);
        block += header[i];
        block += "\r\n";
    }
    if (!SendRaw(block.GetText(), block.GetLength()) || !SendBody(body))
        throw KString("000 Connection lost");

    // Returning early leaves the data without its closing dot, so the server holds no complete
    // mail. It is still reading data then, and the connection is only good for closing.
    for (int i = 0; withAttachments && i < attachments->GetSize(); i++) {
        int result = SendAttachment((*attachments)[i]);
        if (result != 1)
            return result;
    }
    if (withAttachments) {
        line.Format("--%s--\r\n", m_boundary.GetText());
        if (!SendRaw(line.GetText(), line.GetLength()))
            return 4;
    }
    // Everything sent before ends with CR LF, so the dot stands alone on its line and ends the
    // data.
    SendCommandExpectCode(".", 250);
    return 1;
}

void CBaseSMTPClient::Quit()
{
    if (m_control.IsOpen())
        SendLine("QUIT");
    // The answer to QUIT is not awaited, so a silent server cannot delay the close.
    m_control.Close();
    m_connected = 0;
}

void CBaseSMTPClient::QuitPop3()
{
    if (m_pop3.GetControlSocket().IsOpen())
        m_pop3.SendLine("QUIT");
    m_pop3.GetControlSocket().Close();
}

int CBaseSMTPClient::Pop3Logon(const char* host, int port, const char* user, const char* password)
{
    QuitPop3();
    CNetworkSocket& socket = m_pop3.GetControlSocket();
    if (!socket.Connect(host, port))
        return 2;
    if (!m_pop3.SendPop3(""))
        return 2;
    KString command;
    command.Format("USER %s", user ? user : "");
    if (!m_pop3.SendPop3(command))
        return 6;
    command.Format("PASS %s", password ? password : "");
    if (!m_pop3.SendPop3(command))
        return 7;
    // The logon already counts as done, so the result of STAT is ignored. The session stays open
    // until QuitPop3.
    m_pop3.SendPop3("STAT");
    return 1;
}
