// The HTTP classes: our server side against curl and python's http.client,
// hostile requests against its limits, and the template client against a
// server written with python's http.server.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "NetTestUtil.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"
#include "transfer/net/HttpRequest.h"
#include "transfer/net/HttpServ.h"

namespace {

// Serves `count` connections on a listener with handler, one at a time.
class TestHttpServer {
public:
    // The port is already listening when the constructor returns, so a client may connect at once.
    // The thread then takes up to count connections in turn and ends early when Accept gives a
    // negative value.
    TestHttpServer(int count, std::function<void(CHTTPServ&)> handler)
    {
        m_port = testenv::FreePort();
        EXPECT_EQ(1, m_listener.Listen(m_port, 16));
        // count and handler are copied because the thread outlives the constructor's parameters.
        // The object itself is reached through this, so it must stay in place until the join, as
        // must whatever handler captures by reference.
        m_thread = std::thread([this, count, handler] {
            for (int i = 0; i < count; ++i) {
                int fd = m_listener.Accept(nullptr, 20000);
                if (fd < 0)
                    return;
                CHTTPServ serv(fd, 1);
                handler(serv);
            }
        });
    }
    // Blocks until the thread has served its count or Accept has failed. A test may read what the
    // handler wrote once the server's scope has ended, without a lock.
    ~TestHttpServer() { m_thread.join(); }
    int Port() const { return m_port; }

private:
    CNetworkSocket m_listener;
    int m_port = 0;
    std::thread m_thread;
};

// Answers with a text that shows how the request was understood.
void DescribeRequest(CHTTPServ& serv, const std::string& folder)
{
    CHTTPRecvData request;
    // A request that could not be received gets no answer from this handler.
    if (serv.ReceiveRequest(request) < 0)
        return;
    request.ParseParameters(1);
    if (request.path.Find("/files/") == 0) {
        // Mid(6) keeps the second slash: "/files/data.TXT" gives "/data.TXT". The folder ends in a
        // slash as well, and the doubled slash in the joined path counts as one on Unix.
        serv.SendFileResponse((folder + request.path.Mid(6).GetText()).c_str());
        return;
    }
    // Variable names come back in their $(name) form, so "?x=1" shows up as " $(x)=1" in the
    // answer.
    std::string text = std::string(request.method) + " " + std::string(request.path);
    for (int i = 0; i < request.variableNames.GetSize(); ++i)
        text += " " + std::string(request.variableNames[i]) + "=" + std::string(request.variableValues[i]);
    // The lookup text is in lower case with its colon and space, while clients send "User-Agent:
    // "; the expected answers rely on a match that ignores case and gives the value alone.
    const char* agent = request.FindHeader("user-agent: ");
    text += std::string(" agent=") + (agent ? agent : "-");
    // The length announced must equal the bytes sent below, because the client uses it to tell
    // where the body ends.
    serv.SendResponseHeader(200, int64_t(text.size()), "text/plain");
    serv.GetSocket().Send(text.data(), int(text.size()));
}

// Gives each test a small MIME table and a folder of files to serve, both in the scratch folder.
class HttpTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // The comment line names a type too, and must not be taken for an entry. The extensions
        // are in mixed case because data.TXT has to find its type whatever the case.
        testenv::WriteFile(ScratchPath("mime.typ"), "# comment text/plain\ntext/plain txt TEXT\n"
                                                   "application/x-archive zip z01\n");
        SetMimeTypesPath(ScratchPath("mime.typ").c_str());
        m_files = ScratchPath("files/");
        testenv::Run("mkdir -p " + testenv::Quote(m_files));
    }
    void TearDown() override
    {
        // The path is set through a free function and outlives the fixture, so it is reset before
        // the next test can meet a path into this test's scratch folder.
        SetMimeTypesPath(nullptr);
        SandboxTest::TearDown();
    }
    std::string m_files;
};

}  // namespace

TEST(HttpText, UrlCodingAndDates)
{
    KString out;
    // Hex digits count in either case. "%zz" has no hex digits and "%4" ends too soon, so both
    // stay as they are instead of being dropped or read past the end.
    UrlDecode("a+b%20c%2Fd%2fe%zz%4", out);
    EXPECT_STREQ("a b c/d/e%zz%4", out.GetText());
    // Encoding is not the exact reverse of decoding: '|' becomes a bare '&', so one string can
    // carry several fields. '/' and '~' are escaped.
    UrlEncode("A z|/~", out);
    EXPECT_STREQ("A+z&%2F%7E", out.GetText());
    // out still holds the previous result, so this shows that an empty input clears it.
    UrlEncode("", out);
    EXPECT_TRUE(out.IsEmpty());
    // The day of the month has no leading zero: "1 Jan", not "01 Jan".
    EXPECT_STREQ("Thu, 1 Jan 1970 00:00:00 GMT", FormatHttpDate(0).GetText());
    EXPECT_STREQ("Sun, 9 Sep 2001 01:46:40 GMT", FormatHttpDate(1000000000).GetText());
}

TEST(HttpText, VariablesByPlainAndFormattedName)
{
    CHTTPRecvData data;
    // Names match without regard to case and the first one added wins, so "item3" below cannot
    // replace the value of "Item3".
    data.AddVariable("Item3", "third");
    data.AddVariable("user name", "ann");
    data.AddVariable("item3", "shadowed");
    EXPECT_STREQ("third", data.GetVariable("ITEM3"));
    // With arguments the name is a printf format: "item%d" and 3 give "item3", which finds
    // "Item3".
    EXPECT_STREQ("third", data.GetVariable("item%d", 3));
    EXPECT_STREQ("ann", data.GetVariable("%s %s", "user", KString("name")));
    EXPECT_STREQ("ann", data.GetVariableText("user %s", "name").GetText());
    // An unknown name gives null from GetVariable but an empty string from GetVariableText, so
    // callers of the first must test the pointer.
    EXPECT_EQ(nullptr, data.GetVariable("item%d", 4));
    EXPECT_TRUE(data.GetVariableText("item%u", 40u).IsEmpty());
    // A name holding '%' is only a format when arguments come with it.
    data.AddVariable("100%", "full");
    EXPECT_STREQ("full", data.GetVariable("100%"));
}

TEST_F(HttpTest, ServerAnswersCurl)
{
    std::string data = testenv::RandomBytes(70000, 5);
    testenv::WriteFile(m_files + "data.TXT", data);
    // curlArgs is a printf format that takes the port, hence the doubled percent signs: "%%20"
    // reaches curl as "%20" and the server as a space. "%%2B" ends up as a literal '+', and
    // "flag", which has no '=', yields no variable.
    struct Case {
        const char* curlArgs;
        const char* expectBody;  // null: compare with the file
        const char* expectInfo;  // curl's -w output
    } cases[] = {
        {"'http://127.0.0.1:%d/'", "GET /index.htm agent=curl", "200 text/plain"},
        {"'http://127.0.0.1:%d/some%%20path?x=1&y=a%%2Bb&flag'", "GET /some path $(x)=1 $(y)=a+b agent=curl",
         "200 text/plain"},
        {"--data 'name=two+words&n=3' 'http://127.0.0.1:%d/form'", "POST /form $(name)=two words $(n)=3 agent=curl",
         "200 text/plain"},
        {"'http://127.0.0.1:%d/files/data.TXT'", nullptr, "200 text/plain"},
        {"'http://127.0.0.1:%d/files/missing.zip'", "", "404 application/x-archive"},
    };
    // One connection per case: the count must match the number of curl runs, or the destructor
    // waits for a client that does not come.
    TestHttpServer server(int(sizeof cases / sizeof cases[0]), [&](CHTTPServ& s) { DescribeRequest(s, m_files); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curlArgs);
        char args[512];
        snprintf(args, sizeof args, c.curlArgs, server.Port());
        std::string body = ScratchPath("body");
        std::string info;
        // -0 asks for HTTP/1.0 and -A fixes the agent text that DescribeRequest repeats. The body
        // goes to a file, so info receives just the status and content type from -w.
        int rc = testenv::Run("curl -s -0 -A curl -o " + testenv::Quote(body) + " -w '%{http_code} %{content_type}' " +
                                  args,
                              &info);
        // curl runs without -f, so a 404 answer also ends with exit code 0.
        EXPECT_EQ(0, rc);
        EXPECT_EQ(c.expectInfo, info);
        if (c.expectBody) {
            std::string got = testenv::ReadFile(body);
            EXPECT_EQ(0u, got.find(c.expectBody)) << got;
        } else {
            EXPECT_EQ(0, testenv::Run("cmp -s " + testenv::Quote(body) + " " + testenv::Quote(m_files + "data.TXT")));
        }
    }
}

TEST_F(HttpTest, ServerAnswersPythonHttpClientAndRefusesHostileRequests)
{
    std::string script = ScratchPath("client.py");
    // http.client adds no content type to a bytes body, so "ignored=1" must not turn up among the
    // variables, unlike the form data curl sends in the test above.
    testenv::WriteFile(script,
                       "import http.client, sys\n"
                       "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))\n"
                       "c.request('POST', '/upload?kind=zip', body=b'ignored=1', headers={'User-Agent': 'py'})\n"
                       "r = c.getresponse()\n"
                       "print(r.status, r.reason, r.getheader('Server'), r.read().decode())\n");
    // Header limits: a line that never ends within the limit, too many
    // lines, a body larger than allowed, no request line, and an end before
    // the empty line.
    std::vector<std::string> hostile = {
        "GET / HTTP/1.0\r\nX-Long: " + std::string(CHTTPRecvData::MAX_LINE + 10, 'a') + "\r\n\r\n",
        "GET / HTTP/1.0\r\n" + [] { std::string h; for (int i = 0; i < 101; ++i) h += "X-N: 1\r\n"; return h; }() +
            "\r\n",
        "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.0\r\nHost: x\r\n",
    };
    // Filled by the server thread: first a 0 for python's request, then one ReceiveRequest result
    // for each hostile request. It is read after the block below, when the thread has been joined.
    std::vector<int> results;
    {
        TestHttpServer server(1 + int(hostile.size()), [&](CHTTPServ& s) {
            if (results.empty()) {
                DescribeRequest(s, m_files);
                results.push_back(0);
                return;
            }
            CHTTPRecvData request;
            results.push_back(s.ReceiveRequest(request));
        });
        std::string out;
        EXPECT_EQ(0, testenv::Run("/usr/bin/python3 " + testenv::Quote(script) + " " + std::to_string(server.Port()), &out));
        EXPECT_EQ("200 OK HTTPServ POST /upload $(kind)=zip agent=py\n", out);
        for (const std::string& request : hostile) {
            CNetworkSocket client;
            ASSERT_EQ(1, client.Connect("127.0.0.1", server.Port()));
            // Closing the sending side tells the server that no more bytes will come. The last
            // request, which lacks its empty line, then fails at the end of input and not after a
            // wait.
            client.Send(request.data(), int(request.size()));
            ::shutdown(client.GetDescriptor(), SHUT_WR);
            CDynamicMemoryBlock ignored;
            // Reads until the server closes, so one request is finished before the next is sent
            // and the results keep the order of the list.
            client.ReceiveBlock(&ignored, CNetworkSocket::RECEIVE_UNTIL_END, 1 << 20);
        }
    }  // the server has served every connection
    ASSERT_EQ(hostile.size() + 1, results.size());
    // Index 0 belongs to python's request, so results[i] is the outcome of hostile[i - 1].
    for (size_t i = 1; i < results.size(); ++i)
        EXPECT_EQ(-1, results[i]) << "hostile request " << i;
}

TEST_F(HttpTest, TemplatesRunAgainstPythonServer)
{
    // A server of python's http.server: /login sets a cookie, /check wants
    // it back, /upload stores the body it receives.
    std::string serverScript = ScratchPath("server.py");
    testenv::WriteFile(serverScript,
                       "import http.server, sys\n"
                       "class H(http.server.BaseHTTPRequestHandler):\n"
                       "    def reply(self, code, text, cookie=None):\n"
                       "        self.send_response(code)\n"
                       "        if cookie: self.send_header('Set-Cookie', cookie)\n"
                       "        self.send_header('Content-Length', str(len(text)))\n"
                       "        self.end_headers()\n"
                       "        self.wfile.write(text)\n"
                       "    def do_GET(self):\n"
                       "        if self.path == '/login':\n"
                       "            self.reply(200, b'welcome', 'sid=abc123; Path=/')\n"
                       "        elif self.path == '/check':\n"
                       "            ok = self.headers.get('Cookie') == 'sid=abc123'\n"
                       "            self.reply(200 if ok else 403, b'secret area' if ok else b'no')\n"
                       "        else:\n"
                       "            self.reply(404, b'missing')\n"
                       "    def do_POST(self):\n"
                       "        n = int(self.headers.get('Content-Length'))\n"
                       "        open(sys.argv[2], 'wb').write(self.rfile.read(n))\n"
                       "        self.reply(201, b'stored %d' % n)\n"
                       "    def log_message(self, *a): pass\n"
                       "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
    int port = testenv::FreePort();
    testenv::ServerProcess python;
    std::string received = ScratchPath("received.bin");
    ASSERT_TRUE(python.Start({"/usr/bin/python3", serverScript, std::to_string(port), received}, port)) << python.Log();

    std::string upload = ScratchPath("upload.txt");
    // Random bytes, zeros and line breaks included, show that the file is put into the request by
    // length and not as text.
    std::string uploadData = testenv::RandomBytes(50000, 9);
    testenv::WriteFile(upload, uploadData);
    std::string base = ScratchPath("script");
    testenv::WriteFile(base + "01.req", "GET /login HTTP/1.0\r\nHost: $(URL)\r\n\r\n");
    // The first line of a check file is the status wanted; the lines after it are texts that must
    // not appear in the body.
    testenv::WriteFile(base + "01.req.err", "200\nForbidden\n");
    // This works only after 01.req: its Set-Cookie "sid=abc123; Path=/" is kept as "sid=abc123",
    // without the attribute, and $(Cookies) sends it back.
    testenv::WriteFile(base + "02.req", "GET /check HTTP/1.0\r\nCookie: $(Cookies)\r\n\r\n");
    testenv::WriteFile(base + "02.req.err", "200\n");
    // $(ContentLen) must count the body after expansion: 5 for "head:", 50000 for the file, 1 for
    // ':' and 6 for the cookie's value, 50012 in all. The python server reads exactly that many
    // bytes, so a smaller number would cut the stored file.
    testenv::WriteFile(base + "03.req", "POST /upload HTTP/1.0\r\nContent-Type: $(FileContType)\r\n"
                                        "Content-Length: $(ContentLen)\r\n\r\nhead:$(UPLOAD):$(sid)");
    testenv::WriteFile(base + "03.req.err", "201\n");

    CHTTPRequest client;
    CHTTPRequestSettings settings;
    settings.url = "127.0.0.1";
    settings.port = port;
    settings.fileName = upload.c_str();
    client.SetRequestSettings(settings);
    EXPECT_EQ(1, client.RunTemplates(base.c_str()));
    EXPECT_STREQ("sid=abc123", client.GetSettings().cookies.GetText());
    EXPECT_EQ("head:" + uploadData + ":abc123", testenv::ReadFile(received));

    // One answer with the status the check file wants and one without; a
    // forbidden text in the body; a base without a first template.
    struct Case {
        const char* request;
        const char* check;
        int expect;
    } cases[] = {
        {"GET /check HTTP/1.0\r\nCookie: $(Cookies)\r\n\r\n", "200\n", 1},
        {"GET /check HTTP/1.0\r\n\r\n", "200\n", 0},
        {"GET /check HTTP/1.0\r\nCookie: $(Cookies)\r\n\r\n", "200\nsecret\n", 0},
        {"GET /nothing HTTP/1.0\r\n\r\n", "404\n", 1},
    };
    // The client still holds the cookie from the run above, so the second case gets 403 just
    // because its template sends no Cookie header. The third gets its 200 but fails on "secret" in
    // "secret area"; the fourth passes because 404 is the status it asks for.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string one = ScratchPath("one.req");
        testenv::WriteFile(one, c.request);
        testenv::WriteFile(one + ".err", c.check);
        CHTTPRecvData response;
        EXPECT_EQ(c.expect, client.RunTemplate(one.c_str(), &response));
    }
    // Without a first template the run counts as failed, not as an empty success.
    EXPECT_EQ(0, client.RunTemplates(ScratchPath("absent").c_str()));
}
