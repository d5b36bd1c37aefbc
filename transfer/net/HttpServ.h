// A small HTTP/1.0 layer over CNetworkSocket: CHTTPRecvData holds one
// received request or response (header lines, the parsed first line,
// variables, body); CHTTPServ reads requests and writes responses on one
// connection (server side) and reads responses (client side). CHTTPRequest
// (transfer/net/HttpRequest.h) runs scripted requests on top of it. No
// command of the program uses these classes; they are a library part.
//
// Everything read from a peer is bounded: header lines (MAX_LINE bytes),
// their number (MAX_HEADER_LINES) and bodies held in memory (MAX_BODY bytes).
//
// Threads: an object is used by one thread at a time. The MIME table path
// and the server name are set at start-up, before any thread serves.
#pragma once

#include <cstdint>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/MemoryBlock.h"
#include "transfer/net/NetworkSocket.h"

// The "Server:" value of responses and the authentication realm.
extern KString g_HTTPServerName;

// The MIME type table "mime.typ": by default in the program's folder; tests
// and embedders point it elsewhere (null or empty restores the default).
void SetMimeTypesPath(const char* path);
KString GetMimeTypesPath();
// The MIME type the table gives the extension of fileName (the text after
// its last '.', compared without case); empty when no line lists it or the
// table cannot be read. Table lines: a type and then extensions, separated
// by blanks; '#' starts a comment line.
KString GetMimeType(const char* fileName);

// '+' becomes a blank, '%' with two hexadecimal digits (either case) that
// byte; everything else is copied.
void UrlDecode(const char* text, KString& out);
// Letters and digits are copied, a blank becomes '+', '|' becomes '&', every
// other byte "%XX" (upper-case hexadecimal).
void UrlEncode(const char* text, KString& out);

class CHTTPRecvData {
public:
    static const int MAX_LINE = 8192;
    static const int MAX_HEADER_LINES = 100;
    static const int64_t MAX_BODY = 16 << 20;

    CHTTPRecvData();
    virtual ~CHTTPRecvData();

    // Frees the body, contentLength 0, empties the variables and headers.
    void Reset();
    // Appends a variable; its index.
    int AddVariable(const char* name, const char* value);
    // Replaces the value of a variable of exactly that name, else appends.
    void SetVariable(const char* name, const char* value);
    // The value of the first variable whose name equals name without case;
    // null when there is none. Names are stored as "$(" name ")".
    const char* GetVariable(const char* name) const;
    // The same, empty for a missing name.
    KString GetVariableText(const char* name) const;
    // Both with a name made from a printf-style format and its arguments
    // ("item%d", 3); the returned pointer stays valid while the variables
    // are unchanged.
    template <class First, class... Rest>
    const char* GetVariable(const char* format, const First& first, const Rest&... rest) const
    {
        KString name;
        name.Format(format, first, rest...);
        return GetVariable(name.GetText());
    }
    template <class First, class... Rest>
    KString GetVariableText(const char* format, const First& first, const Rest&... rest) const
    {
        KString name;
        name.Format(format, first, rest...);
        return GetVariableText(name.GetText());
    }
    // The text after prefix of the first header line that starts with it
    // (without case); null when none does.
    const char* FindHeader(const char* prefix) const;
    // 1 when the status (path of a response) is 200.
    int IsStatus200() const;
    // The numeric status of a response (the leading number of path).
    int GetStatusCode() const;
    const unsigned char* GetBody() const { return body.GetData(); }

    // Takes the first header line apart into method, path (URL-decoded,
    // "/index.htm" for "/"), query (GET) and version, and removes it from
    // the header lines. 0 when the line has no blank.
    int ParseRequestLine();
    // Turns the parameters (the query of a GET, else the text after the
    // last '?' of path, else the body when useBody) into variables
    // "$(name)" with URL-decoded values; pieces without '=' are skipped.
    void ParseParameters(int useBody);
    // Reads an expectation file: line 1 the expected status (*expectedCode),
    // line 2 a text that must not occur in the body. 0 when it occurs, else
    // 1; a missing file gives *expectedCode -1 and 1.
    int CheckErrorFile(const char* path, int* expectedCode) const;

    CDynamicMemoryBlock body;
    int64_t contentLength;  // -1 while unknown
    KString path;
    KString method;
    KString version;
    KString query;
    KStringArray variableNames;
    KStringArray variableValues;
    KStringArray headers;
};

class CHTTPServ {
public:
    // Serves the connection descriptor (-1: none yet); with ownsDescriptor 0
    // the descriptor is handed back (not closed) when the object goes.
    CHTTPServ(int descriptor, int ownsDescriptor);
    virtual ~CHTTPServ();
    CHTTPServ(const CHTTPServ&) = delete;
    CHTTPServ& operator=(const CHTTPServ&) = delete;

    CNetworkSocket& GetSocket() { return m_socket; }

    // Reads a request (or, on the client side, a response) header up to its
    // empty line and parses its first line; for a POST also the body of
    // Content-Length bytes. The number of header bytes, or -1 on a receive
    // error, an end before the empty line, an overlong or unparsable header
    // or an oversized body.
    int ReceiveRequest(CHTTPRecvData& data);
    // Receives contentLength body bytes (until the peer closes for -1, at
    // most MAX_BODY) and appends a 0 byte. 1, or 0 after freeing the body.
    int ReceiveBody(CHTTPRecvData& data);
    // Receives length bytes into a new private temporary file; its path, or
    // empty (the file removed) when the peer ends early or a write fails.
    KString ReceiveToTempFile(int64_t length);
    // "HTTP/1.0 <code> OK", Server, Mime-Version, Content-Type,
    // WWW-Authenticate, Date, Expires and Content-Length lines and the empty
    // line. 1 when all were sent.
    int SendResponseHeader(int code, int64_t contentLength, const char* contentType);
    // A "302 Found" response to location with a small HTML body.
    int SendRedirect(const char* location);
    // The file with its MIME type ("application/octet-stream" when the table
    // has none) and code 200; a 404 header when it cannot be opened. 1 when
    // the file was opened and sent.
    int SendFileResponse(const char* path);
    // Appends the template file to out with every "$(NAME)" of data's
    // variables replaced. 1, or 0 when the file cannot be read.
    int LoadTemplate(const char* path, const CHTTPRecvData& data, CDynamicMemoryBlock& out);

protected:
    CNetworkSocket m_socket;
    int m_ownsDescriptor;
};

// "Mon, 2 Jan 2006 15:04:05 GMT" of a time in seconds since 1970.
KString FormatHttpDate(int64_t time);
