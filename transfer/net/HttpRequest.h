// CHTTPRequest: runs scripted HTTP requests. A request is a template file
// ("<base>01.req" .. "<base>99.req") holding the raw request text, in which
// "$(NAME)" tokens are replaced by the settings (server, user, password,
// proxy, cookies, an upload file) and by variables; "$(ContentLen)" becomes
// the length of the body and "$(UPLOAD)" the bytes of the upload file. An
// optional "<template>.err" file says which status the answer must have and
// which text must not be in its body. Cookies set by one answer go with the
// next requests. No command of the program uses it.
//
// Threads: one thread at a time per object.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "transfer/net/HttpServ.h"

struct CHTTPRequestSettings {
    KString url;  // the server's host (also "$(URL)")
    KString user;
    KString password;
    int port = 80;
    KString proxyHost;  // empty: no proxy
    KString proxyUser;
    KString proxyPassword;
    int proxyPort = 0;
    KString cookies;   // "name=value" texts joined with "; "
    KString fileName;  // the file to upload
};

class CHTTPRequest : public CHTTPServ {
public:
    CHTTPRequest();

    // Copies the settings and empties the extra variables.
    void SetRequestSettings(const CHTTPRequestSettings& settings);
    // Extra "name=value" variables for the templates.
    KStringArray& GetExtraVariables() { return m_extraVariables; }
    const CHTTPRequestSettings& GetSettings() const { return m_settings; }

    // Runs base01.req, base02.req, ... up to the first missing number (at
    // most 99). 1 when all ran; 0 when the first is missing or one fails.
    int RunTemplates(const char* base);
    // Sends one template and checks the answer; the answer stays in
    // response when one is given. 1 on success.
    int RunTemplate(const char* path, CHTTPRecvData* response);

private:
    void FillVariables(CHTTPRecvData& variables) const;
    int SendRequest(const KString& text);
    void TakeCookies(const CHTTPRecvData& response);

    CHTTPRequestSettings m_settings;
    KStringArray m_extraVariables;
};
