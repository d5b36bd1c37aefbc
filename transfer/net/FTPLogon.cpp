// Logging on: one constant table drives the direct logon, the eight proxy
// (firewall) types and the special logon.
#include "transfer/net/FTPClient.h"

#include <zlib.h>

#include <cstdlib>
#include <memory>

#include "crypto/BlowFish.h"
#include "foundation/Base64.h"

// Sent as the user name in a special logon; the caller's real name then travels inside the
// enciphered password.
const char* const CFTPclient::kSpecialLogonUser = "dsncwm_ogqg_47";

namespace {

// Commands of the logon table.
enum LogonCommand {
    C_USER,              // USER user
    C_PASS,              // PASS password
    C_ACCT,              // ACCT account
    C_PROXY_USER,        // USER proxy-user
    C_PROXY_PASS,        // PASS proxy-password
    C_SITE,              // SITE target
    C_USER_AT_TARGET,    // USER user@target
    C_OPEN,              // OPEN target
    C_PROXY_AT_TARGET,   // USER proxy-user@target
    C_USER_TARGET_PROXY, // USER user@target proxy-user
    C_USER_PROXY_TARGET, // USER user@proxy-user@target
    C_PASS_PASS,         // PASS password@proxy-password
};

// End states lie outside every row's index range (at most 0 to 5), so reaching either one ends the
// loop in RunLogonTable.
const int DONE = 100;
const int FAIL = -1;

// One state: the command, the next state after a 2xx and after a 3xx reply.
struct LogonState {
    // Only 2xx and 3xx replies have a next state here; RunLogonTable ends the logon on any other
    // class.
    LogonCommand command;
    int onPositive;
    int onIntermediate;
};

// Six is the length of the longest row, type 1. Shorter rows leave the tail unused, and count
// keeps the loop out of it.
struct LogonRow {
    int count;
    LogonState states[6];
};

// Indexed by proxy type, so row order matters. In type 2, a 3xx reply to the proxy user goes to
// state 1 for the proxy password, while a 2xx skips to state 2, where USER user@target is sent; a
// 3xx there asks for the password in state 3, and a 2xx finishes.
const LogonRow kLogonTable[9] = {
    // 0 direct
    {3, {{C_USER, DONE, 1}, {C_PASS, DONE, 2}, {C_ACCT, DONE, FAIL}}},
    // 1 proxy logon, then SITE target
    {6, {{C_PROXY_USER, 2, 1}, {C_PROXY_PASS, 2, FAIL}, {C_SITE, FAIL, 3}, {C_USER, DONE, 4}, {C_PASS, DONE, 5},
         {C_ACCT, DONE, FAIL}}},
    // 2 proxy logon, then USER user@target
    {5, {{C_PROXY_USER, 2, 1}, {C_PROXY_PASS, 2, FAIL}, {C_USER_AT_TARGET, DONE, 3}, {C_PASS, DONE, 4},
         {C_ACCT, DONE, FAIL}}},
    // 3 OPEN target first
    {4, {{C_OPEN, 1, 1}, {C_USER, DONE, 2}, {C_PASS, DONE, 3}, {C_ACCT, DONE, FAIL}}},
    // 4 proxy logon, then the ordinary logon
    {5, {{C_PROXY_USER, 2, 1}, {C_PROXY_PASS, 2, FAIL}, {C_USER, DONE, 3}, {C_PASS, DONE, 4}, {C_ACCT, DONE, FAIL}}},
    // 5 USER user@target without a proxy logon
    {3, {{C_USER_AT_TARGET, DONE, 1}, {C_PASS, DONE, 2}, {C_ACCT, DONE, FAIL}}},
    // 6 USER proxy-user@target with the proxy password, then the ordinary logon
    {5, {{C_PROXY_AT_TARGET, 2, 1}, {C_PROXY_PASS, 2, FAIL}, {C_USER, DONE, 3}, {C_PASS, DONE, 4},
         {C_ACCT, DONE, FAIL}}},
    // 7 USER user@target proxy-user
    {3, {{C_USER_TARGET_PROXY, FAIL, 1}, {C_PASS, DONE, 2}, {C_ACCT, DONE, FAIL}}},
    // 8 USER user@proxy-user@target, PASS password@proxy-password
    {3, {{C_USER_PROXY_TARGET, DONE, 1}, {C_PASS_PASS, DONE, 2}, {C_ACCT, DONE, FAIL}}},
};

// Builds the exact line to send, without sending it. The PASS lines hold passwords in clear text,
// so the result must not go into a log as it stands.
KString FormatLogonCommand(LogonCommand command, const KString& target, const KString& user,
                           const KString& password, const KString& account, const CFTPProxySettings& proxy)
{
    KString text;
    switch (command) {
    case C_USER: text.Format("USER %s", user.GetText()); break;
    case C_PASS: text.Format("PASS %s", password.GetText()); break;
    case C_ACCT: text.Format("ACCT %s", account.GetText()); break;
    case C_PROXY_USER: text.Format("USER %s", proxy.user.GetText()); break;
    case C_PROXY_PASS: text.Format("PASS %s", proxy.password.GetText()); break;
    case C_SITE: text.Format("SITE %s", target.GetText()); break;
    case C_USER_AT_TARGET: text.Format("USER %s@%s", user.GetText(), target.GetText()); break;
    case C_OPEN: text.Format("OPEN %s", target.GetText()); break;
    case C_PROXY_AT_TARGET: text.Format("USER %s@%s", proxy.user.GetText(), target.GetText()); break;
    case C_USER_TARGET_PROXY:
        text.Format("USER %s@%s %s", user.GetText(), target.GetText(), proxy.user.GetText());
        break;
    case C_USER_PROXY_TARGET:
        text.Format("USER %s@%s@%s", user.GetText(), proxy.user.GetText(), target.GetText());
        break;
    case C_PASS_PASS: text.Format("PASS %s@%s", password.GetText(), proxy.password.GetText()); break;
    }
    return text;
}

// The firewall type of a decimal text; -1 when it is not one of 0-8.
int ParseProxyType(const KString& text)
{
    KString t = text;
    t.TrimLeft();
    t.TrimRight();
    // No type given means a direct logon, not an error.
    if (t.IsEmpty())
        return 0;
    // Two characters at most keep atoi far from overflow: "08" gives 8, "12" is read and then
    // rejected by the range test.
    if (!t.IsNumber() || t.GetLength() > 2)
        return -1;
    int type = atoi(t);
    return type >= 0 && type <= 8 ? type : -1;
}

}  // namespace

// Walks one table row: send the state's command, read the reply, and let its class choose the next
// state. Returns 1 only on reaching DONE. The type is used as an index unchecked, so it must be 0
// to 8; Logon sees to that.
int CFTPclient::RunLogonTable(int type, const KString& target, const KString& user, const KString& password,
                              const KString& account, const CFTPProxySettings& proxy)
{
    const LogonRow& row = kLogonTable[type];
    int state = 0;
    while (state >= 0 && state < row.count) {
        const LogonState& step = row.states[state];
        KString command = FormatLogonCommand(step.command, target, user, password, account, proxy);
        // A failed send or a missing reply ends the logon without setting m_logonRefused, which
        // keeps it distinct from a refusal by the server.
        if (!SendLine(command) || !ReadResponse()) {
            NoteFailure(LogText(command), DescribeLastOutcome());
            return 0;
        }
        if (m_replyClass == 2) {
            state = step.onPositive;
        } else if (m_replyClass == 3) {
            state = step.onIntermediate;
        } else {
            // A 5xx answer to a logon command is the server's refusal:
            // asking again in a moment brings the same answer.
            m_logonRefused = m_replyClass == 5;
            NoteFailure(LogText(command), m_lastReply);
            return 0;
        }
        // The reply was a 2xx or 3xx that the table does not expect at this step, such as a 3xx
        // after ACCT. FAIL is negative, so the loop ends after this note.
        if (state == FAIL)
            NoteFailure(LogText(command), "unexpected reply " + m_lastReply);
    }
    return state == DONE ? 1 : 0;
}

// Settles where to dial and which table row to use, opens the control connection, prepares the
// special credentials if asked for, and then runs the row. The connection state is set only once
// the logon has succeeded.
int CFTPclient::Logon(const KString& host, int port, const KString& user, const KString& password,
                      const KString& account, const CFTPProxySettings& proxy, int passive)
{
    int type = ParseProxyType(proxy.type);
    ClearReplyLog();
    m_logonRefused = 0;
    if (type < 0)
        return 0;
    KString dialHost = host;
    int dialPort = port;
    // A proxy counts only with both a type and a host. Otherwise the server is dialled directly,
    // and type must go back to 0 so that the direct row is used.
    if (type != 0 && !proxy.host.IsEmpty()) {
        dialHost = proxy.host;
        dialPort = proxy.port;
    } else {
        type = 0;
    }
    // The name a proxy is told to reach, so it is built from the server's host even when the proxy
    // is dialled. Port 21 is the FTP default and is left out; port 2121 gives "host:2121".
    KString target = host;
    if (port != 21) {
        KString number;
        number.Format(":%d", port);
        target += number;
    }
    bool special = false;
    int open = dialHost.Find('(');
    // The marker must be everything from the first "(" to the end of the dialled host, in either
    // case. It is cut off before dialling, so "name(special_encrypt1)" connects to "name".
    if (open >= 0 && StringCompareNoCase(dialHost.Mid(open), "(special_encrypt1)") == 0) {
        dialHost = dialHost.Left(open);
        special = true;
    }
    if (!OpenControlConnection(dialHost, dialPort)) {
        KString note;
        note.Format("Can't logon to server - %s:%d", dialHost.GetText(), dialPort);
        m_replyLog.Add(note);
        return 0;
    }
    KString logonUser = user;
    KString logonPassword = password;
    if (special) {
        // The key is the text between the first "(" of the last reply and the next ")". In "220
        // ready (abc)" they stand at 10 and 14, so Mid(11, 3) gives "abc".
        int keyStart = m_lastReply.Find('(');
        int keyEnd = keyStart >= 0 ? m_lastReply.Find(')', keyStart + 1) : -1;
        // A separate copy, because MakeSpecialLogonPassword overwrites its argument.
        KString enciphered = password;
        // Needs at least one character between the parentheses. With no "(" both positions are -1
        // and the test fails as well.
        if (keyEnd > keyStart + 1 &&
            MakeSpecialLogonPassword(user, enciphered, m_lastReply.Mid(keyStart + 1, keyEnd - keyStart - 1))) {
            logonUser = kSpecialLogonUser;
            logonPassword = enciphered;
        }
    }
    if (!RunLogonTable(type, target, logonUser, logonPassword, account, proxy))
        return 0;
    m_passive = passive;
    m_connected = 1;
    m_homeFolder = GetCurrentDir();
    // The home folder is never left empty; the root stands in when the server gives no current
    // folder.
    if (m_homeFolder.IsEmpty())
        m_homeFolder = "/";
    // The result is ignored: a server that rejects SYST is still logged on.
    SendCommand("SYST");
    return 1;
}

// Turns "user=password" into the special password: zlib compression, then Blowfish under the key,
// then Base64 so that it fits on a text command line. The password argument is both input and
// output and changes only when 1 is returned.
int CFTPclient::MakeSpecialLogonPassword(const KString& user, KString& password, const KString& key)
{
    if (key.IsEmpty())
        return 0;
    KString text;
    text.Format("%s=%s", user.GetText(), password.GetText());
    uLong sourceLength = uLong(text.GetLength());
    // Goes in as the buffer's capacity and comes back from compress as the real packed length,
    // which the following steps use.
    uLongf packedLength = compressBound(sourceLength) + 10;
    std::unique_ptr<unsigned char[]> packed(new (std::nothrow) unsigned char[packedLength]);
    if (!packed || ::compress(packed.get(), &packedLength, reinterpret_cast<const Bytef*>(text.GetText()),
                              sourceLength) != Z_OK)
        return 0;
    CBlowFish cipher;
    cipher.Initialize(key.GetText(), key.GetLength());
    // Blowfish works on 8-byte blocks, so the output can be longer than the packed input; the
    // buffer is sized by the cipher's own figure.
    unsigned cipherLength = CBlowFish::GetOutputLength(unsigned(packedLength));
    std::unique_ptr<unsigned char[]> enciphered(new (std::nothrow) unsigned char[cipherLength]);
    if (!enciphered)
        return 0;
    cipher.Encode(packed.get(), enciphered.get(), unsigned(packedLength));
    // Passed by pointer to the encoder, so a copy is used and cipherLength stays as it is for the
    // buffer size.
    unsigned length = cipherLength;
    // Base64 makes four characters of every three bytes, the last group rounded up. For 16 bytes
    // this reserves 4 * (5 + 1) + 2 = 26, where the text takes 24.
    std::unique_ptr<char[]> base64(new (std::nothrow) char[4 * (cipherLength / 3 + 1) + 2]);
    if (!base64)
        return 0;
    int n = Base64Encode(enciphered.get(), base64.get(), &length, BASE64_ALPHABET_BASE64);
    password.AssignBytes(n, base64.get());
    return 1;
}
