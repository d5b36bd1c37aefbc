// CBaseSMTPClient: sends one mail with file attachments through an SMTP
// server, optionally after a POP3 logon (POP before SMTP). SMTP runs on the
// shared numbered-reply engine (CLineProtocolClient); the POP3 session is a
// second engine whose replies are single "+OK"/"-ERR" lines.
//
// The message is built here: headers (From, To folded over lines, Subject,
// an RFC 5322 Date with the zone, X-Mailer), a text part whose lines are
// dot-stuffed, and base64 attachments in a multipart/mixed body. Header texts
// are single lines: line breaks in the subject become blanks, an address
// with a line break is refused before anything is sent.
//
// Protocol dump: when "smtplog.txt" exists in the dump folder (the program's
// folder unless SetDumpFolder chose another) at the first dump of the run,
// every SMTP line is appended to it. Lines that carry credentials (the AUTH
// LOGIN exchange) are written as "********".
//
// Threads: one thread uses a client; dumps of all clients are serialised.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "transfer/net/LineProtocol.h"

// The POP3 side: USER/PASS logon kept open until QuitPop3.
class CPop3Session : public CLineProtocolClient {
public:
    // Sends command (when not empty) and reads one reply line; 1 when it
    // starts with "+OK".
    int SendPop3(const char* command);
};

class CBaseSMTPClient : public CLineProtocolClient {
public:
    CBaseSMTPClient();
    // Sends QUIT on both connections that are still open.
    ~CBaseSMTPClient() override;

    // 1 when connected, greeted (220) and past EHLO/HELO and AUTH.
    int Connect(const char* host, int port, const char* user, const char* password);
    // 1 on success, 2 connection or greeting failed, 6 USER refused, 7 PASS
    // refused.
    int Pop3Logon(const char* host, int port, const char* user, const char* password);
    // 1 when the server accepted the mail; 4 an attachment could not be
    // sent, 5 an attachment file cannot be opened. A reply with another code
    // than expected (or none) throws a KString holding the reply line.
    int SendMail(const char* subject, const char* from, KStringArray* recipients, KStringArray* attachments,
                 const char* body, const char* mailer);
    void Quit();
    void QuitPop3();

    int IsAuthOffered() const { return m_authOffered; }
    CPop3Session& GetPop3() { return m_pop3; }

    // The folder of "smtplog.txt" (null: the program's folder); the
    // existence check is made again at the next dump.
    static void SetDumpFolder(const char* folder);

    // "Date: ..." for the time t in the local zone (RFC 5322).
    static KString FormatDateLine(time_t t);

protected:
    int Dump(int direction, const char* text, int result) override;
    KString LogText(const char* command) const override;

private:
    int Hello(const char* user, const char* password);
    int SendHelloCommand(const char* verb, const char* host);
    int Authenticate(const char* user, const char* password);
    int SendSecret(const char* text);
    void SendCommandExpectCode(const char* command, int expectedCode);
    int SendRaw(const char* data, size_t size);
    int SendBody(const char* body);
    int SendAttachment(const char* path);

    CPop3Session m_pop3;
    int m_newSession;
    int m_authOffered;
    int m_hideSent;
    KString m_boundary;
};
