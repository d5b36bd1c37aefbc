/*
 * Decodes and encodes URL text, looks up MIME types, and moves HTTP messages over one socket.
 * ReceiveRequest resets a CHTTPRecvData, collects its header lines and has ParseRequestLine take
 * the first one apart; ParseParameters then turns the query or body into variables, which
 * LoadTemplate uses as its token table. Answers pass through the same parser as requests, so a
 * status ends up in path. The MIME path is shared by all objects and guarded by a mutex;
 * g_HTTPServerName has no lock.
 */
#include "transfer/net/HttpServ.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "foundation/Clock.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"

KString g_HTTPServerName = "HTTPServ";

namespace {

std::mutex g_mimePathLock;
KString g_mimePath;  // empty: the program's folder

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // The terminating 0 byte gives -1 as well, which UrlDecode relies on to stop at the end of its
    // text.
    return -1;
}

bool StartsWithNoCase(const char* text, const char* prefix)
{
    size_t n = strlen(prefix);
    return StringCompareNoCaseN(text, prefix, int(n)) == 0 && strlen(text) >= n;
}

// The decimal value of a Content-Length text; -1 when it is not a plain
// non-negative number or exceeds the body limit.
int64_t ParseContentLength(const char* text)
{
    while (*text == ' ')
        ++text;
    if (*text < '0' || *text > '9')
        return -1;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Testing after each digit keeps value far below overflow, however long the number is.
        // 16777216 (16 << 20) still passes, 16777217 gives -1.
        if (value > CHTTPRecvData::MAX_BODY)
            return -1;
    }
    return value;
}

}  // namespace

void SetMimeTypesPath(const char* path)
{
    std::lock_guard<std::mutex> guard(g_mimePathLock);
    g_mimePath = path ? path : "";
    g_mimePath.MakeOwnCopy();
}

KString GetMimeTypesPath()
{
    std::lock_guard<std::mutex> guard(g_mimePathLock);
    if (g_mimePath.IsEmpty())
        return GetProgramFolderPath("mime.typ");
    // Read and copied while the lock is held, so that SetMimeTypesPath in another thread cannot
    // change the text halfway.
    KString copy = g_mimePath;
    copy.MakeOwnCopy();
    return copy;
}

KString GetMimeType(const char* fileName)
{
    const char* dot = fileName ? strrchr(fileName, '.') : nullptr;
    // "README" and "archive." both end here, as neither has an extension to look up.
    if (!dot || !dot[1])
        return KString();
    KStringArray lines;
    // The table is read again for each lookup, so a changed file counts from the next call on.
    if (!lines.ReadFromFile(GetMimeTypesPath(), 2001, 1))
        return KString();
    for (int i = 0; i < lines.GetSize(); ++i) {
        if (lines[i].IsEmpty() || lines[i][0] == '#')
            continue;
        KStringArray words;
        lines[i].Split(words, ' ');
        // Word 0 is the type itself. With the line "image/jpeg jpg jpeg", "photo.JPG" gives
        // "image/jpeg". Empty words from doubled blanks are skipped, and the first matching line
        // wins.
        for (int w = 1; w < words.GetSize(); ++w) {
            if (!words[w].IsEmpty() && StringCompareNoCase(words[w], dot + 1) == 0)
                return words[0];
        }
    }
    return KString();
}

void UrlDecode(const char* text, KString& out)
{
    // out is emptied before text is read, so text must not point into out.
    out.Empty();
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '+') {
            out += ' ';
        } else if (*p == '%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, a slash; the two digits are skipped here and the '%'
            // by the loop. A cut-off "%4" at the end is copied as it stands, and p[2] is not read
            // when p[1] is already the final 0.
            out += char(HexValue(p[1]) * 16 + HexValue(p[2]));
            p += 2;
        } else {
            out += *p;
        }
    }
}

void UrlEncode(const char* text, KString& out)
{
    static const char kHex[] = "0123456789ABCDEF";
    out.Empty();
    // Bytes are taken as unsigned because they index kHex: 0xE9 gives 14 and 9, so "%E9". A signed
    // char would give a negative index.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) {
            out += char(*p);
        } else if (*p == ' ') {
            out += '+';
        } else if (*p == '|') {
            // '|' lets a caller separate fields in one text, while a real '&' becomes "%26".
            // UrlDecode therefore does not bring a '|' back.
            out += '&';
        } else {
            out += '%';
            out += kHex[*p >> 4];
            out += kHex[*p & 15];
        }
    }
}

KString FormatHttpDate(int64_t time)
{
    // Fixed English names keep the date the same under every locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    KString text;
    struct tm* t = GmTime64(time);
    if (!t)
        return text;
    text.Format("%s, %d %s %04d %02d:%02d:%02d GMT", kDays[t->tm_wday % 7], t->tm_mday, kMonths[t->tm_mon % 12],
                t->tm_year + 1900, t->tm_hour, t->tm_min, t->tm_sec);
    return text;
}

// ---- CHTTPRecvData -------------------------------------------------------------

CHTTPRecvData::CHTTPRecvData() : body(0, 16384), contentLength(-1)
{
}

CHTTPRecvData::~CHTTPRecvData()
{
}

void CHTTPRecvData::Reset()
{
    body.Free();
    // The constructor starts with -1 but this leaves 0, so ReceiveRequest sets -1 itself. The
    // method, path, version and query keep their old texts until ParseRequestLine replaces them.
    contentLength = 0;
    variableNames.RemoveAll();
    variableValues.RemoveAll();
    headers.RemoveAll();
}

int CHTTPRecvData::AddVariable(const char* name, const char* value)
{
    // Names and values are parallel arrays joined by index, so both must grow together.
    variableNames.Add(name);
    return variableValues.Add(value);
}

void CHTTPRecvData::SetVariable(const char* name, const char* value)
{
    // This search respects case while GetVariable ignores it: setting "$(A)" beside an existing
    // "$(a)" appends an entry, and GetVariable goes on returning the first.
    int i = variableNames.Find(name);
    if (i >= 0)
        variableValues[i] = value;
    else
        AddVariable(name, value);
}

const char* CHTTPRecvData::GetVariable(const char* name) const
{
    int i = variableNames.FindNoCase(name);
    return i >= 0 ? variableValues[i].GetText() : nullptr;
}

KString CHTTPRecvData::GetVariableText(const char* name) const
{
    const char* value = GetVariable(name);
    return value ? KString(value) : KString();
}

const char* CHTTPRecvData::FindHeader(const char* prefix) const
{
    for (int i = 0; i < headers.GetSize(); ++i) {
        // The result points into the stored line, so it is not to be used after the headers
        // change. Give the prefix with its colon and blank, as in "Location: ", to get the bare
        // value.
        if (StartsWithNoCase(headers[i], prefix))
            return headers[i].GetText() + strlen(prefix);
    }
    return nullptr;
}

int CHTTPRecvData::IsStatus200() const
{
    return path == "200" ? 1 : 0;
}

int CHTTPRecvData::GetStatusCode() const
{
    // The status "404 Not Found" leaves "404 Not" in path, since the last word goes to version;
    // atoi reads the leading 404.
    return atoi(path);
}

int CHTTPRecvData::ParseRequestLine()
{
    if (headers.GetSize() == 0)
        return 0;
    KString line = headers[0];
    // The line is consumed, so a second call would take the next header line for the first line.
    headers.RemoveAt(0);
    int blank = line.Find(' ');
    if (blank < 0)
        return 0;
    method = line.Left(blank);
    KString rest = line.Mid(blank + 1);
    // Splitting at the last blank keeps blanks inside the target: "GET /a b HTTP/1.0" gives "/a
    // b". The answer "HTTP/1.0 200 OK" gives the method "HTTP/1.0", the path "200" and the version
    // "OK".
    int last = rest.FindLast(' ');
    if (last >= 0) {
        version = rest.Mid(last + 1);
        rest = rest.Left(last);
        if (rest.GetLength() > 0 && rest[rest.GetLength() - 1] == ' ')
            rest = rest.Left(rest.GetLength() - 1);
    } else {
        version.Empty();
    }
    query.Empty();
    // For other methods a '?' stays in path, where ParseParameters looks for it. The query stays
    // encoded, because decoding "%26" before the split at '&' would cut a value in two.
    if (method == "GET") {
        int mark = rest.Find('?');
        if (mark >= 0) {
            query = rest.Mid(mark + 1);
            rest = rest.Left(mark);
        }
    }
    // Tested after the query is cut off, so "/?a=1" gives "/index.htm" too.
    if (rest == "/")
        rest = "/index.htm";
    UrlDecode(rest, path);
    return 1;
}

void CHTTPRecvData::ParseParameters(int useBody)
{
    KString text;
    if (method == "GET") {
        text = query;
    } else {
        int mark = path.FindLast('?');
        if (mark >= 0) {
            text = path.Mid(mark + 1);
            path = path.Left(mark);
        } else if (useBody && body.GetSize() > 0) {
            // The body need not end in a 0 byte, so its size bounds the search for one.
            text.AssignBytes(int(strnlen(reinterpret_cast<const char*>(body.GetData()), size_t(body.GetSize()))),
                             body.GetData());
        }
    }
    int cr = text.Find('\r');
    if (cr >= 0)
        text = text.Left(cr);
    KStringArray pairs;
    text.Split(pairs, '&');
    for (int i = 0; i < pairs.GetSize(); ++i) {
        int equals = pairs[i].Find('=');
        if (equals < 0)
            continue;
        KString name, value;
        // "a=1&b=x%26y" gives "$(a)" the value "1" and "$(b)" the value "x&y". The pairs are
        // appended, so a second call on the same GET adds them again.
        name.Format("$(%s)", pairs[i].Left(equals).GetText());
        UrlDecode(pairs[i].Mid(equals + 1), value);
        AddVariable(name, value);
    }
}

int CHTTPRecvData::CheckErrorFile(const char* path, int* expectedCode) const
{
    KStringArray lines;
    if (!lines.ReadFromFile(path, 8192, 1)) {
        *expectedCode = -1;
        return 1;
    }
    *expectedCode = lines.GetSize() > 0 && !lines[0].IsEmpty() ? atoi(lines[0]) : -1;
    if (lines.GetSize() < 2 || lines[1].IsEmpty() || body.GetSize() == 0)
        return 1;
    const char* text = reinterpret_cast<const char*>(body.GetData());
    KString bodyText;
    bodyText.AssignBytes(int(strnlen(text, size_t(body.GetSize()))), text);
    return bodyText.Find(lines[1]) >= 0 ? 0 : 1;
}

// ---- CHTTPServ ----------------------------------------------------------------

CHTTPServ::CHTTPServ(int descriptor, int ownsDescriptor) : m_ownsDescriptor(ownsDescriptor)
{
    m_socket.SetMaxLineLength(CHTTPRecvData::MAX_LINE);
    if (descriptor != -1)
        m_socket.Attach(descriptor);
}

CHTTPServ::~CHTTPServ()
{
    // Must happen before m_socket is destroyed, which follows this body; otherwise the caller's
    // descriptor could be closed with it.
    if (!m_ownsDescriptor)
        m_socket.Detach();
}

int CHTTPServ::ReceiveRequest(CHTTPRecvData& data)
{
    data.Reset();
    // -1 has to mean that no Content-Length line came: ReceiveBody then reads until the peer
    // closes.
    data.contentLength = -1;
    int headerBytes = 0;
    for (;;) {
        KString line;
        if (m_socket.ReadLine(line) != CNetworkSocket::READ_LINE_OK)
            return -1;
        if (line.IsEmpty())
            break;
        // The first line counts towards the limit too.
        if (data.headers.GetSize() >= CHTTPRecvData::MAX_HEADER_LINES)
            return -1;
        data.headers.Add(line);
        // The 2 stands for the line end that ReadLine takes off. "GET / HTTP/1.0" alone counts 14
        // + 2, and the empty line adds 2 more, so 18.
        headerBytes += line.GetLength() + 2;
        if (StartsWithNoCase(line, "Content-Length: ")) {
            // 16 is the length of "Content-Length: ". When the line comes twice, the later value
            // holds.
            data.contentLength = ParseContentLength(line.GetText() + 16);
            if (data.contentLength < 0)
                return -1;
        }
    }
    headerBytes += 2;
    if (!data.ParseRequestLine()) {
        data.contentLength = 0;
        return -1;
    }
    // A GET is taken to have no body and a POST body is read here, so ReceiveBody is not called
    // after a POST. An answer, whose method is "HTTP/1.x", matches neither and keeps its length
    // for ReceiveBody.
    if (data.method == "GET") {
        data.contentLength = 0;
    } else if (data.method == "POST") {
        if (data.contentLength < 0)
            data.contentLength = 0;
        if (!m_socket.ReceiveBlock(&data.body, unsigned(data.contentLength)))
            return -1;
    }
    return headerBytes;
}

int CHTTPServ::ReceiveBody(CHTTPRecvData& data)
{
    int ok;
    if (data.contentLength < 0)
        ok = m_socket.ReceiveBlock(&data.body, CNetworkSocket::RECEIVE_UNTIL_END, uint64_t(CHTTPRecvData::MAX_BODY));
    else
        ok = data.contentLength <= CHTTPRecvData::MAX_BODY &&
             m_socket.ReceiveBlock(&data.body, unsigned(data.contentLength));
    if (!ok || !data.body.AppendZero()) {
        data.body.Free();
        return 0;
    }
    return 1;
}

KString CHTTPServ::ReceiveToTempFile(int64_t length)
{
    KString path = MakeTempFileName(nullptr);
    // O_EXCL and O_NOFOLLOW make the open fail when the name already exists or is a link, and 0600
    // keeps the file private to its user.
    CFd file(path.IsEmpty() ? -1 : ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.IsOpen())
        return KString();
    std::unique_ptr<char[]> piece(new char[16000]);
    int64_t left = length;
    bool ok = true;
    while (ok && left > 0) {
        // 40000 bytes come in pieces of at most 16000, 16000 and 8000 when each read is full. 0 or
        // less means that the peer ended or the read failed.
        int n = m_socket.Receive(piece.get(), unsigned(left < 16000 ? left : 16000));
        ok = n > 0 && WriteFully(file.Get(), piece.get(), uint64_t(n));
        if (ok)
            left -= n;
    }
    // A write error can show up as late as the close, so its result counts before the path is
    // handed out. From then on the caller has to delete the file.
    if (!file.Close())
        ok = false;
    if (!ok) {
        ::unlink(path);
        return KString();
    }
    return path;
}

int CHTTPServ::SendResponseHeader(int code, int64_t contentLength, const char* contentType)
{
    KString head;
    head.Format("HTTP/1.0 %d OK\r\nServer: %s\r\nMime-Version: 1.0\r\nContent-Type: %s\r\n"
                "WWW-Authenticate: Basic realm=\"%s account\"",
                code, g_HTTPServerName.GetText(), contentType ? contentType : "", g_HTTPServerName.GetText());
    KString date = FormatHttpDate(GetTime64());
    KString tail;
    // SendLine adds a line end of its own, so the one written here makes the empty line that
    // closes the header.
    tail.Format("%s%I64d%s", "Content-Length: ", contentLength, "\r\n");
    return m_socket.SendLine(head) > 0 && m_socket.SendLineF(1, "Date: %s", date.GetText()) > 0 &&
                   m_socket.SendLineF(1, "Expires: %s", date.GetText()) > 0 && m_socket.SendLine(tail) > 0
               ? 1
               : 0;
}

int CHTTPServ::SendRedirect(const char* location)
{
    const char* crlf = "\r\n";
    KString head;
    // No length is sent: "Connection: close" tells the client that the body ends with the
    // connection, so the caller has to close it afterwards.
    head.Format("HTTP/1.1 302 Found%sDate: %s%sServer: %s%sLocation: %s%sConnection: close%sContent-Type: text/html%s%s",
                crlf, FormatHttpDate(GetTime64()).GetText(), crlf, g_HTTPServerName.GetText(), crlf,
                location ? location : "", crlf, crlf, crlf, crlf);
    KString body;
    body.Format("<HTML><HEAD><TITLE>302 Found</TITLE></HEAD><BODY><H1>Found</H1>The document has moved "
                "<A HREF=\"%s\">here</A>.<P></BODY></HTML>",
                location ? location : "");
    return m_socket.Send(head, head.GetLength()) > 0 && m_socket.Send(body, body.GetLength()) > 0 ? 1 : 0;
}

int CHTTPServ::SendFileResponse(const char* path)
{
    KString type = GetMimeType(path);
    if (type.IsEmpty())
        type = "application/octet-stream";
    FILE* file = path ? ::fopen(path, "rbe") : nullptr;
    struct stat info;
    // A folder opens for reading too, but has no bytes to send.
    int64_t size = file && ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) ? int64_t(info.st_size) : -1;
    if (!file || size < 0) {
        if (file)
            ::fclose(file);
        // An answer has gone out here as well, so a caller that gets 0 must not send another one.
        SendResponseHeader(404, 0, type);
        return 0;
    }
    int ok = SendResponseHeader(200, size, type) && m_socket.SendStream(file);
    ::fclose(file);
    return ok;
}

int CHTTPServ::LoadTemplate(const char* path, const CHTTPRecvData& data, CDynamicMemoryBlock& out)
{
    return out.AppendTemplateFile(path, &data.variableNames, &data.variableValues);
}
