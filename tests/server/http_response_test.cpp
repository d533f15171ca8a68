// The server's plain HTTP pieces: document paths resolved under the document root (traversal,
// encodings, symbolic links), upload names, Basic credentials, secret comparison and tokens,
// request parsing and body bounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_HTTPResponse.h"

using namespace qzv;
namespace fs = std::filesystem;

namespace {

// Each test gets a tree named with the process id and the test's name, so tests never share files.
// It holds a root "www", a file with a blank in its name, files outside the root, and three links:
// one to a file outside, one to a directory outside, and one to a file inside.
class DocumentRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("qzv-docroot-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes leftovers, since the link calls below fail if their path already exists.
    fs::remove_all(base_);
    root_ = base_ / "www";
    fs::create_directories(root_ / "sub");
    Write(root_ / "index.html", "<p>home</p>");
    Write(root_ / "sub" / "a b.txt", "spaced");
    Write(base_ / "secret.txt", "outside");
    fs::create_directories(base_ / "outdir");
    Write(base_ / "outdir" / "x.txt", "outside dir");
    fs::create_symlink(base_ / "secret.txt", root_ / "escape.txt");
    fs::create_directory_symlink(base_ / "outdir", root_ / "outlink");
    fs::create_symlink(root_ / "index.html", root_ / "inside.html");
  }
  void TearDown() override { fs::remove_all(base_); }
  // The temporary stream opens, writes and closes within the one statement.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path base_, root_;
};

TEST_F(DocumentRoot, ResolvesOnlyRegularFilesUnderTheRoot) {
  struct Case {
    const char* document;
    int status;
  } cases[] = {
      {"/index.html", 200},
      {"/sub/a b.txt", 200},
      {"//sub/./a b.txt", 200},
      {"/inside.html", 200},  // a link that stays inside
      {"/missing.html", 404},
      {"/sub", 404},  // a directory is not served
      {"/", 404},
      {"/../secret.txt", 403},
      {"/sub/../index.html", 403},  // ".." refused even when it would stay inside
      {"/..", 403},
      {"/sub\\..\\..\\secret.txt", 403},
      {"/escape.txt", 403},     // a link to a file outside
      {"/outlink/x.txt", 403},  // through a linked directory outside
      {"index.html", 403},      // not starting with "/"
      {"", 403},
  };
  // Each case must give its expected status. A 200 must come with a path under the root; any
  // refusal must come with an empty path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto r = ResolveDocumentFile(root_.string(), c.document);
    EXPECT_EQ(r.Status, c.status);
    if (r.Status == 200) {
      // The comparison uses the canonical root plus a trailing "/", so a sibling such as
      // "www2/..." could not pass as inside.
      EXPECT_EQ(r.Path.rfind(fs::canonical(root_).string() + "/", 0), 0u);
    } else {
      EXPECT_TRUE(r.Path.empty());
    }
  }
  // The length is given explicitly so the string keeps its NUL and the ".txt" after it; as a C
  // string it would end at the NUL.
  const std::string withNul("/index.html\0.txt", 16);
  EXPECT_EQ(ResolveDocumentFile(root_.string(), withNul).Status, 403);
  // A trailing separator on the root makes no difference.
  EXPECT_EQ(ResolveDocumentFile(root_.string() + "/", "/index.html").Status, 200);
  EXPECT_EQ(ResolveDocumentFile(root_.string() + "/", "/escape.txt").Status, 403);
}

TEST_F(DocumentRoot, EncodedTraversalIsRefusedOnceDecoded) {
  // Each target goes through ParseHTTPRequest first, which decodes it, so the resolver sees the
  // decoded ".." and separators.
  for (const char* target :
       {"/%2e%2e/secret.txt", "/%2E%2E/secret.txt", "/sub/%2e%2e/%2e%2e/secret.txt",
        "/..%2fsecret.txt", "/%2e%2e%5csecret.txt", "/index.html%00.txt"}) {
    SCOPED_TRACE(target);
    TqzvWSHTTPRequestInfo req;
    ASSERT_TRUE(ParseHTTPRequest({std::string("GET ") + target + " HTTP/1.1", "Host: x"}, req));
    EXPECT_EQ(ResolveDocumentFile(root_.string(), req.Document).Status, 403);
  }
  TqzvWSHTTPRequestInfo req;
  ASSERT_TRUE(ParseHTTPRequest({"GET /sub/a%20b.txt?x=1 HTTP/1.1", "Host: x"}, req));
  // Escapes in the path are decoded in Document, and the query is split off without its "?".
  EXPECT_EQ(req.Document, "/sub/a b.txt");
  EXPECT_EQ(req.Query, "x=1");
  EXPECT_EQ(ResolveDocumentFile(root_.string(), req.Document).Status, 200);
  // A broken escape leaves no document, which resolves to nothing.
  ASSERT_TRUE(ParseHTTPRequest({"GET /%zz HTTP/1.1", "Host: x"}, req));
  // "%zz" is not a valid escape. The request still parses, but with an empty Document.
  EXPECT_EQ(req.Document, "");
  EXPECT_EQ(ResolveDocumentFile(root_.string(), req.Document).Status, 403);
}

// As the cases expect, only the part after the last "/" or "\" is kept. A name that ends in a
// separator, is "." or "..", is empty, or holds a line break gives "".
TEST(UploadFileName, KeepsTheBaseNameOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\evil.exe", "evil.exe"},
      {"dir/", ""},
      {"..", ""},
      {".", ""},
      {"a/..", ""},
      {"", ""},
      {"bad\nname", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadFileName(c.in), c.out) << c.in;
}

TEST(BasicCredentials, SplitAtTheFirstColonOnly) {
  std::string user, password;
  ASSERT_TRUE(SplitBasicCredentials("alice:pa:ss:word", user, password));
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(password, "pa:ss:word");
  // A lone colon still counts as split, giving an empty user and an empty password.
  ASSERT_TRUE(SplitBasicCredentials(":", user, password));
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
  EXPECT_FALSE(SplitBasicCredentials("nocolon", user, password));

  std::string decoded;
  ASSERT_TRUE(DecodeBasicAuthorization("Basic YWxpY2U6cGE6c3M=", decoded));  // alice:pa:ss
  EXPECT_EQ(decoded, "alice:pa:ss");
  // The scheme name matches in any case, and several blanks may follow it.
  ASSERT_TRUE(DecodeBasicAuthorization("basic   YWxpY2U6cGE6c3M=", decoded));
  EXPECT_FALSE(DecodeBasicAuthorization("Bearer abc", decoded));
  // Text that is not valid Base64 is refused, and so is a scheme with no blank after it.
  EXPECT_FALSE(DecodeBasicAuthorization("Basic !!!", decoded));
  EXPECT_FALSE(DecodeBasicAuthorization("BasicYWxpY2U6cGE6c3M=", decoded));
  // "ü:é" in UTF-8 and in Latin-1 decode to the same text.
  ASSERT_TRUE(
      DecodeBasicAuthorization("Basic " + EncodeBase64Text("\xC3\xBC:\xC3\xA9", true), decoded));
  EXPECT_EQ(decoded, "\xC3\xBC:\xC3\xA9");
  ASSERT_TRUE(
      DecodeBasicAuthorization("Basic " + EncodeBase64Text("\xC3\xBC:\xC3\xA9", false), decoded));
  EXPECT_EQ(decoded, "\xC3\xBC:\xC3\xA9");
}

TEST(Secrets, EqualityAndTokens) {
  // Secrets match only when both the length and every character agree; two empty strings are
  // equal.
  EXPECT_TRUE(SecretsEqual("s3cret", "s3cret"));
  EXPECT_TRUE(SecretsEqual("", ""));
  EXPECT_FALSE(SecretsEqual("s3cret", "s3creT"));
  EXPECT_FALSE(SecretsEqual("s3cret", "s3cret2"));
  EXPECT_FALSE(SecretsEqual("", "x"));
  std::set<std::string> seen;
  // Sixty-four tokens are drawn. Each must be 64 uppercase hex characters, and a set that ends
  // with 64 entries shows no two were alike.
  for (int i = 0; i < 64; ++i) {
    const std::string t = NewSecureToken();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(HTTPRequest, BodyLengthIsBounded) {
  struct Case {
    std::vector<std::string> headers;
    int status;
    // A status of 0 means the head was accepted, with length the number of body bytes to read
    // under a bound of 1000. So 1000 passes, 1001 gets 413, twenty digits overflow and get 400,
    // two equal lengths count once, and chunked gets 411 even when a length is also sent.
    uint64_t length;
  } cases[] = {
      {{}, 0, 0},
      {{"Content-Length: 10"}, 0, 10},
      {{"content-length: 1000"}, 0, 1000},
      {{"Content-Length: 1001"}, 413, 0},
      {{"Content-Length: 99999999999999999999"}, 400, 0},
      {{"Content-Length: -1"}, 400, 0},
      {{"Content-Length: 1e3"}, 400, 0},
      {{"Content-Length: "}, 400, 0},
      {{"Content-Length: 5", "Content-Length: 5"}, 0, 5},
      {{"Content-Length: 5", "Content-Length: 6"}, 400, 0},
      {{"Transfer-Encoding: chunked"}, 411, 0},
      {{"Transfer-Encoding: chunked", "Content-Length: 5"}, 411, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines{"POST /x HTTP/1.1", "Host: 127.0.0.1"};
    lines.insert(lines.end(), c.headers.begin(), c.headers.end());
    SCOPED_TRACE(c.headers.empty() ? "" : c.headers.back());
    // A malformed length is refused with the head, before the body's bounds are looked at.
    TqzvWSHTTPRequestInfo req;
    // The head check runs first, and only a head it passes is parsed and bounded.
    int status = CheckRequestHead(lines);
    uint64_t length = 0;
    if (status == 0) {
      ASSERT_TRUE(ParseHTTPRequest(lines, req));
      const auto r = HTTPBodyLength(req, 1000);
      status = r.Status;
      length = r.Length;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(length, c.length);
  }
}

TEST(HTTPRequest, RequestLineAndAnswers) {
  TqzvWSHTTPRequestInfo req;
  // Refused: no lines at all, a request line without a version, HTTP/2, and a method with "@" in
  // it.
  EXPECT_FALSE(ParseHTTPRequest({}, req));
  EXPECT_FALSE(ParseHTTPRequest({"GET /x"}, req));
  EXPECT_FALSE(ParseHTTPRequest({"GET /x HTTP/2"}, req));
  EXPECT_FALSE(ParseHTTPRequest({"G@T /x HTTP/1.1"}, req));
  // A single header line without a colon makes the whole parse fail.
  EXPECT_FALSE(ParseHTTPRequest({"HEAD /a.css HTTP/1.0", "X-A:  1 ", "bad line"}, req));
  ASSERT_TRUE(ParseHTTPRequest({"HEAD /a.css HTTP/1.0", "X-A:  1 "}, req));
  EXPECT_EQ(req.Method, "HEAD");
  // Header lookup ignores case, and the value is trimmed: "  1 " gives "1".
  EXPECT_EQ(req.Header("x-a"), "1");
  // Any RFC 7230 token is a method: the parser takes what the head check lets through.
  ASSERT_TRUE(ParseHTTPRequest({"H'EAD1 /x HTTP/1.0"}, req));
  EXPECT_EQ(req.Method, "H'EAD1");
  // The type comes from the extension, in any case. A dot in a directory name is not an extension,
  // so "noext" gets the generic binary type.
  EXPECT_EQ(MimeTypeForFile("/a/B.CSS"), "text/css");
  EXPECT_EQ(MimeTypeForFile("/a.b/noext"), "application/octet-stream");
  // A status response closes the connection and announces an empty body.
  EXPECT_EQ(HTTPStatusResponse(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}),
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
  // Passing true gives only the head, which still announces the content's length of 5. Without it,
  // "hello" follows the blank line.
  const std::string head = HTTPContentResponse(200, "OK", "text/plain", "hello", true);
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  const std::string get = HTTPContentResponse(200, "OK", "text/plain", "hello");
  EXPECT_EQ(get.substr(get.size() - 9), "\r\n\r\nhello");
}

// Only bytes that no HTTP request can begin with make a peer something else (a raw TCP console):
// a browser's request, however long its line, is always HTTP.
TEST(HTTPRequest, FirstBytesThatCanBeginARequestAreHTTP) {
  using enum TqzvWSFirstBytes;
  // A request line of over a million characters must still be classed as HTTP, whatever its
  // length.
  const std::string longLine = "POST /" + std::string(1200000, 'a') + " HTTP/1.1";
  const struct {
    std::string bytes;
    TqzvWSFirstBytes kind;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", fbHTTP},
      {"GET ", fbHTTP},
      {"POST /x", fbHTTP},
      {longLine, fbHTTP},
      {"POST /" + std::string(9000, 'a'), fbHTTP},  // no line end yet: still HTTP
      {"M-SEARCH * HTTP/1.1\r\n", fbHTTP},
      {"X!#$%&'*+.^_`|~1 /", fbHTTP},
      {"\r\nGET / HTTP/1.1\r\n", fbHTTP},
      {"GET /{\"message\":\"open\"} HTTP/1.1", fbHTTP},
      {"GET", fbUndecided},
      {"\r\n", fbUndecided},
      {"", fbUndecided},
      {"{\"message\":\"open\"}", fbOther},
      {" \t{\"message\":\"open\"}", fbOther},
      {"\n{}", fbOther},
      {"HELP\n", fbOther},
      {"<policy-file-request/>", fbOther},
      {"\x16\x03\x01", fbOther},
      {" GET / HTTP/1.1", fbOther},
  };
  // "GET" with no blank after it, a lone CRLF and nothing at all are still undecided. A CRLF
  // before a request line is passed over, but a leading blank or tab makes the bytes something
  // other than HTTP.
  for (const auto& c : cases)
    EXPECT_EQ(ClassifyFirstBytes(c.bytes), c.kind) << c.bytes.substr(0, 40);
}

// RFC 7230 section 3: what a request head may hold. Each refused case is a way to make a
// front end and this server read one request differently (smuggling) or to slip bytes past a
// check.
TEST(HTTPRequest, StrictHeadRefusesSmuggling) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {"plain GET", {"GET / HTTP/1.1", "Host: a"}, 0},
      {"HTTP/1.0 without Host", {"GET / HTTP/1.0"}, 0},
      {"obs-text in a value", {"GET / HTTP/1.1", "Host: a", "X: gr\xc3\xbc\xc3\x9f"}, 0},
      {"tab around a value", {"GET / HTTP/1.1", "Host:\ta\t"}, 0},
      {"HTTP/1.1 without Host", {"GET / HTTP/1.1"}, 400},
      {"two Host lines", {"GET / HTTP/1.1", "Host: a", "Host: b"}, 400},
      {"blank before the colon", {"POST / HTTP/1.1", "Host: a", "Content-Length : 5"}, 400},
      {"tab before the colon", {"POST / HTTP/1.1", "Host: a", "Content-Length\t: 5"}, 400},
      {"NUL before the colon",
       {"POST / HTTP/1.1", "Host: a", std::string("Content-Length\0: 5", 18)},
       400},
      {"vertical tab in a length", {"POST / HTTP/1.1", "Host: a", "Content-Length: \x0b5"}, 400},
      {"folded line", {"GET / HTTP/1.1", "Host: a", "X-A: 1", " Content-Length: 5"}, 400},
      {"bare CR in a value", {"GET / HTTP/1.1", "Host: a", "X-A: 1\rContent-Length: 5"}, 400},
      {"NUL in a value", {"GET / HTTP/1.1", "Host: a", std::string("X-A: 1\0", 8)}, 400},
      {"octet above 127 in the target", {"GET /index.html\xff.blocked HTTP/1.1", "Host: a"}, 400},
      {"blank in the target", {"GET /a b HTTP/1.1", "Host: a"}, 400},
      {"two blanks", {"GET  / HTTP/1.1", "Host: a"}, 400},
      {"no version", {"GET /", "Host: a"}, 400},
      {"HTTP/2.0", {"GET / HTTP/2.0", "Host: a"}, 505},
      {"HTTP/1.10", {"GET / HTTP/1.10", "Host: a"}, 400},
      {"line without a colon", {"GET / HTTP/1.1", "Host: a", "junk"}, 400},
      {"lengths that differ",
       {"POST / HTTP/1.1", "Host: a", "Content-Length: 5", "Content-Length: 6"},
       400},
      {"signed length", {"POST / HTTP/1.1", "Host: a", "Content-Length: +5"}, 400},
  };
  // For every case the parser must succeed exactly when the head check returns 0, so the two never
  // disagree about a head. Note HTTP/2.0 gets 505 but the malformed "HTTP/1.10" gets 400.
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRequestHead(c.lines), c.status) << c.what;
    TqzvWSHTTPRequestInfo req;
    EXPECT_EQ(ParseHTTPRequest(c.lines, req), c.status == 0) << c.what;
  }
}

// DNS rebinding: a page's own name, made to resolve to this machine, must not pass as this
// server; numeric addresses cannot be rebound.
TEST(HTTPRequest, HostMustNameThisServer) {
  const struct {
    const char* host;
    const char* allowed;
    bool passes;
  } cases[] = {
      {"rebind.evil.example:4000", "localhost", false},
      {"rebind.evil.example", "localhost", false},
      {"localhost:4000", "localhost", true},
      {"LOCALHOST", "localhost", true},
      {"127.0.0.1:4000", "localhost", true},
      {"10.1.2.3", "localhost", true},
      {"[::1]:4000", "localhost", true},
      {"[::1", "localhost", false},
      {"[evil.example]:80", "localhost", false},
      {"1.2.3.4.evil.example", "localhost", false},
      {"1.2.3", "localhost", false},
      {"console.lan:4000", "localhost,console.lan", true},
      {"a.console.lan", "localhost,*.console.lan", true},
      {"", "localhost", false},
      {"anything", "", true},
  };
  // As the cases expect, a port is stripped and names are compared without regard to case against
  // the comma-separated list, where "*." matches subdomains. Complete numeric IPv4 addresses and
  // bracketed IPv6 addresses pass, an empty host fails, and an empty list allows any host.
  for (const auto& c : cases)
    EXPECT_EQ(HostAllowed(c.host, c.allowed), c.passes) << c.host << " / " << c.allowed;
}

TEST(HTTPRequest, KeepAliveAsTheClientAsks) {
  const struct {
    std::vector<std::string> lines;
    bool keep;
  } cases[] = {
      {{"GET / HTTP/1.1", "Host: a"}, true},
      {{"GET / HTTP/1.1", "Host: a", "Connection: close"}, false},
      {{"GET / HTTP/1.1", "Host: a", "Connection: Upgrade, Close"}, false},
      {{"GET / HTTP/1.0"}, false},
      {{"GET / HTTP/1.0", "Connection: Keep-Alive"}, true},
  };
  // HTTP/1.1 stays open unless Connection lists close, in any case and among other tokens;
  // HTTP/1.0 stays open only when the client asks for keep-alive.
  for (const auto& c : cases) {
    TqzvWSHTTPRequestInfo req;
    ASSERT_TRUE(ParseHTTPRequest(c.lines, req));
    EXPECT_EQ(HTTPKeepAlive(c.lines, req), c.keep) << c.lines.back();
  }
  // The fourth argument asks for a keep-alive header in place of "Connection: close".
  EXPECT_NE(HTTPStatusResponse(404, "Not Found", {}, true).find("Connection: keep-alive\r\n"),
            std::string::npos);
}

TEST(Multipart, PartsAndTheirNames) {
  // The boundary parameter is found in any case, and its quotes are removed. Other media types
  // give "", and so does a 71-character boundary, longer than the 70 that RFC 2046 allows.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=----abc"), "----abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(MultipartBoundary("text/plain; boundary=x"), "");
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), "");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')), "");

  // The preamble and the epilogue are ignored. "--X not the end" is not the delimiter "--XX", so
  // it stays part of the data, and blanks after a delimiter are allowed. The CRLF just before each
  // "--XX" belongs to the delimiter, which is why the first part's data ends with exactly one
  // "\r\n".
  const std::string body =
      "preamble\r\n--XX\r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"../../x\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line\r\n--X not the end\r\n"
      "\r\n--XX\r\n"
      "Content-Disposition: form-data; name=\"g\"; filename=\"a/b\\c\"\r\n\r\n"
      "\r\n--XX  \r\n"
      "Content-Disposition: form-data; name=field\r\n\r\n"
      "v\r\n--XX--\r\nepilogue";
  std::vector<TqzvWSMultipartPart> parts;
  ASSERT_TRUE(ParseMultipart(body, "XX", parts));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].Name, "f");
  EXPECT_EQ(parts[0].FileName, "../../x");
  EXPECT_EQ(parts[0].ContentType, "text/plain");
  EXPECT_EQ(parts[0].Data, "line\r\n--X not the end\r\n");
  EXPECT_EQ(parts[1].FileName, "a/b\\c");
  EXPECT_EQ(parts[1].Data, "");
  EXPECT_EQ(parts[2].Name, "field");
  EXPECT_EQ(parts[2].FileName, "");
  EXPECT_EQ(parts[2].Data, "v");
  // What the store makes of the names: the base name only.
  EXPECT_EQ(UploadFileName(parts[0].FileName), "x");
  EXPECT_EQ(UploadFileName(parts[1].FileName), "c");

  // Cut short anywhere, the body is refused (never read past its end).
  const std::string whole = "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XX--";
  // Every proper prefix must be refused, from the empty string up to one byte short of the closing
  // "--XX--"; only the whole body parses.
  for (size_t cut = 0; cut < whole.size(); ++cut)
    EXPECT_FALSE(ParseMultipart(whole.substr(0, cut), "XX", parts)) << cut;
  EXPECT_TRUE(ParseMultipart(whole, "XX", parts));
}

TEST(Forwarding, HeadersPassedOn) {
  // Ordinary request headers pass, Authorization among them. Framing and connection headers, Host,
  // X-Forwarded-For, Proxy-Authorization and an empty name are not passed on.
  for (const char* name : {"Cookie", "X-Custom", "Authorization", "Accept-Language"})
    EXPECT_TRUE(ForwardHeaderAllowed(name)) << name;
  for (const char* name : {"content-length", "Transfer-Encoding", "Host", "Connection",
                           "X-Forwarded-For", "upgrade", "Proxy-Authorization", ""})
    EXPECT_FALSE(ForwardHeaderAllowed(name)) << name;
}

}  // namespace
