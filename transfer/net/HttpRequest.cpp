/*
 * Runs one HTTP exchange per template file on a connection of its own. RunTemplate turns the
 * settings and extra variables into tokens through FillVariables, lets LoadTemplate fill them in,
 * computes the body length, sends the text and checks the answer against the optional ".err" file.
 * TakeCookies then stores cookies in m_settings and m_extraVariables, which is how one answer
 * reaches the next request. SetRequestSettings comes before a run, since it replaces both.
 */
#include "transfer/net/HttpRequest.h"

#include <memory>

#include "foundation/Base64.h"
#include "foundation/FileUtils.h"

namespace {

// The value prefix that makes the template filler insert a file's bytes: a
// value taken from a server's answer must never carry it, or a hostile
// server could make the next request send a local file.
const char kFileBodyPrefix[] = "FILE_BODY_";

KString Base64Text(const KString& text)
{
    // The buffer is rounded up by whole groups of three: five bytes give 4 * (5 / 3 + 1) + 2 = 10
    // characters, where the encoding takes 8.
    unsigned length = unsigned(text.GetLength());
    std::unique_ptr<char[]> out(new char[4 * (length / 3 + 1) + 2]);
    int n = Base64Encode(text.GetText(), out.get(), &length, BASE64_ALPHABET_BASE64);
    KString result;
    result.AssignBytes(n, out.get());
    return result;
}

}  // namespace

CHTTPRequest::CHTTPRequest() : CHTTPServ(-1, 0)
{
}

void CHTTPRequest::SetRequestSettings(const CHTTPRequestSettings& settings)
{
    m_settings = settings;
    // Cookies kept from earlier answers go too, so a caller adds its own extra variables after
    // this call.
    m_extraVariables.RemoveAll();
}

int CHTTPRequest::RunTemplates(const char* base)
{
    for (int n = 1; n <= 99; ++n) {
        KString path;
        path.Format("%s%02d.req", base, n);
        // The first gap ends the run: with 01, 02 and 04 present, 04 is not sent and the result is
        // still 1.
        if (!FileExists(path))
            return n == 1 ? 0 : 1;
        if (!RunTemplate(path, nullptr))
            return 0;
    }
    return 1;
}

void CHTTPRequest::FillVariables(CHTTPRecvData& variables) const
{
    if (!m_settings.proxyUser.IsEmpty()) {
        KString credentials;
        credentials.Format("%s:%s", m_settings.proxyUser.GetText(), m_settings.proxyPassword.GetText());
        variables.AddVariable("$(Proxy)", "Basic " + Base64Text(credentials));
    }
    variables.AddVariable("$(USER)", m_settings.user);
    variables.AddVariable("$(PASS)", m_settings.password);
    variables.AddVariable("$(URL)", m_settings.url);
    variables.AddVariable("$(Cookies)", m_settings.cookies);
    variables.AddVariable("$(Filename)", m_settings.fileName);
    variables.AddVariable("$(FileContType)", GetMimeType(m_settings.fileName));
    // The split is at the first '=': "sid=a=b" gives "$(sid)" the value "a=b", and a plain "flag"
    // gives "$(flag)" an empty value.
    for (int i = 0; i < m_extraVariables.GetSize(); ++i) {
        const KString& pair = m_extraVariables[i];
        int equals = pair.Find('=');
        KString name;
        name.Format("$(%s)", (equals >= 0 ? pair.Left(equals) : pair).GetText());
        variables.AddVariable(name, equals >= 0 ? pair.Mid(equals + 1) : KString());
    }
}

// Sends the request text; "$(UPLOAD)" stands for the upload file's bytes.
int CHTTPRequest::SendRequest(const KString& text)
{
    int upload = text.Find("$(UPLOAD)");
    if (upload < 0)
        return m_socket.Send(text, text.GetLength()) == text.GetLength();
    KString before = text.Left(upload);
    // 9 is the length of "$(UPLOAD)". The first such token is the one replaced; a later one would
    // go out as plain text.
    KString after = text.Mid(upload + 9);
    return m_socket.Send(before, before.GetLength()) == before.GetLength() &&
           m_socket.SendFile(m_settings.fileName) &&
           (after.IsEmpty() || m_socket.Send(after, after.GetLength()) == after.GetLength());
}

void CHTTPRequest::TakeCookies(const CHTTPRecvData& response)
{
    KString joined;
    for (int i = 0; i < response.headers.GetSize(); ++i) {
        const KString& line = response.headers[i];
        if (StringCompareNoCaseN(line, "Set-Cookie: ", 12) != 0)
            continue;
        // 12 is the length of "Set-Cookie: ". "Set-Cookie: sid=abc; Path=/" leaves "sid=abc", as
        // the attributes after the semicolon are not sent back.
        KString cookie = line.Mid(12);
        int semicolon = cookie.Find(';');
        if (semicolon >= 0)
            cookie = cookie.Left(semicolon);
        int equals = cookie.Find('=');
        if (equals >= 0 && cookie.Mid(equals + 1).Find(kFileBodyPrefix) == 0)
            continue;
        if (m_settings.cookies.IsEmpty())
            m_extraVariables.Add(cookie);
        if (!joined.IsEmpty())
            joined += "; ";
        joined += cookie;
    }
    // Stored after the loop, because the test inside it asks whether cookies were set before this
    // answer; storing earlier would keep the second cookie out of the extra variables. Once the
    // text is set, later answers do not change it.
    if (m_settings.cookies.IsEmpty())
        m_settings.cookies = joined;
}

int CHTTPRequest::RunTemplate(const char* path, CHTTPRecvData* response)
{
    std::unique_ptr<CHTTPRecvData> own;
    if (!response) {
        own.reset(new CHTTPRecvData);
        response = own.get();
    }
    CHTTPRecvData variables;
    FillVariables(variables);

    bool viaProxy = !m_settings.proxyHost.IsEmpty();
    int ok = m_socket.Connect(viaProxy ? m_settings.proxyHost : m_settings.url,
                              viaProxy ? m_settings.proxyPort : m_settings.port);
    CDynamicMemoryBlock block(0, 4096);
    ok = ok && LoadTemplate(path, variables, block);
    KString text;
    if (ok)
        text = reinterpret_cast<const char*>(block.GetData());

    // "$(ContentLen)": the bytes after the header's empty line, with the
    // upload file in place of its token.
    int lengthToken = ok ? text.Find("$(ContentLen)") : -1;
    int blankLine = lengthToken >= 0 ? text.Find("\r\n\r\n", lengthToken) : -1;
    if (blankLine >= 0) {
        // With the empty line at 100 and a text of 150 characters the body has 150 - 104 = 46. An
        // upload token in it and a file of 1000 bytes make that 46 + 1000 - 9 = 1037. A file
        // without a readable size counts as 0.
        int64_t length = text.GetLength() - (blankLine + 4);
        if (text.Find("$(UPLOAD)") >= 0) {
            int64_t fileSize = GetFileSize64(m_settings.fileName);
            length += (fileSize > 0 ? fileSize : 0) - 9;
        }
        KString number;
        number.Format("%I64d", length);
        text.Replace("$(ContentLen)", number);
    }

    ok = ok && SendRequest(text) && ReceiveRequest(*response) >= 0 && ReceiveBody(*response);
    if (ok) {
        KString checkFile = KString(path) + ".err";
        int expected = -1;
        ok = response->CheckErrorFile(checkFile, &expected);
        response->ParseParameters(0);
        // -1 means that the ".err" file is missing or its first line is empty, and then the status
        // is not compared.
        if (ok && expected != -1 && response->GetStatusCode() != expected)
            ok = 0;
    }
    if (ok)
        TakeCookies(*response);
    m_socket.Close();
    // A failed run leaves the caller no body, but the header lines and the status stay readable in
    // response.
    if (!ok)
        response->body.Free();
    return ok ? 1 : 0;
}
