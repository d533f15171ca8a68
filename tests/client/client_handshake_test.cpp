// The client's opening handshake: keys, the request text, the reader of the answer's header
// block and the checks of the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Client_Handshake.h"

namespace qzv {
namespace {

// The sample of RFC 6455 section 1.3.
constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char kAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(Keys, AcceptKeyOfTheRfcSample) {
  EXPECT_EQ(GetWSAcceptKey(kKey), kAccept);
}

TEST(Keys, ClientKeyIs16BytesOfBase64) {
  const uint8_t sample[16] = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p',
                              'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
  EXPECT_EQ(ClientKeyFromBytes(sample), kKey);
  std::string a = NewClientKey(), b = NewClientKey();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  EXPECT_NE(a, b);
}

TEST(Keys, HixieKeyNumberAndSpaces) {
  // The sample key of draft 76.
  TqzvWSHixieKey k = DecodeHixieKey("4 @1  46546xW%0l 1 5");
  EXPECT_EQ(k.Number, 4146546015u);
  EXPECT_EQ(k.Spaces, 5u);
  EXPECT_EQ(k.Number / k.Spaces, 829309203u);
  // Unsigned 32-bit arithmetic wraps.
  EXPECT_EQ(DecodeHixieKey("99999999999 ").Number, 1215752191u);
  try {
    DecodeHixieKey("12345");
    FAIL();
  } catch (const TqzvWSException& e) {
    EXPECT_EQ(e.Message(), "Error decoding sec-webSocket-key.");
  }
}

// ---- request ----

struct RequestParts {
  std::string Text(std::string_view host = "example", int port = 80) {
    return HandshakeRequestText(
        BuildHandshakeRequest(host, port, options, auth, protocols, extensions, kKey));
  }
  TqzvWSOptionsClient options;
  TqzvWSAuthenticationClient_Options auth;
  std::string protocols;
  std::vector<std::string> extensions;
};

struct RequestFixture : ::testing::Test, RequestParts {};

TEST_F(RequestFixture, DefaultRequestIsByteExact) {
  EXPECT_EQ(Text(),
            "GET / HTTP/1.1\r\n"
            "Host: example\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Origin: example\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
}

TEST_F(RequestFixture, ResourceOriginSubprotocolsAndExtensions) {
  options.SetParameters("chat?room=1");
  options.SetOrigin("http://app.example");
  protocols = "v12.stomp,v11.stomp,v10.stomp";
  extensions = {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
                "Sec-WebSocket-Extensions: x-webkit-deflate-frame"};
  EXPECT_EQ(Text("example", 8443),
            "GET /chat?room=1 HTTP/1.1\r\n"
            "Host: example:8443\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Origin: http://app.example\r\n"
            "Sec-WebSocket-Protocol: v12.stomp,v11.stomp,v10.stomp\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
            "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
}

TEST_F(RequestFixture, BasicAndTokenAuthorizationLinesBasicFirst) {
  auth.SetEnabled(true);
  auth.SetUser("Aladdin");
  auth.SetPassword("open sesame");
  auth.Basic().SetEnabled(true);
  auth.Token().SetEnabled(true);
  auth.Token().SetAuthToken("abc.def.ghi");
  EXPECT_EQ(Text(),
            "GET / HTTP/1.1\r\n"
            "Host: example\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Origin: example\r\n"
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
            "Authorization: Bearer abc.def.ghi\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
}

TEST_F(RequestFixture, AuthorizationLinesFollowTheSwitches) {
  auth.SetUser("u");
  auth.SetPassword("p");
  auth.Basic().SetEnabled(true);
  auth.Token().SetEnabled(true);
  auth.Token().SetAuthName("Token");
  auth.Token().SetAuthToken("t1");
  // Master switch off: no line at all.
  EXPECT_EQ(Text().find("Authorization"), std::string::npos);
  auth.SetEnabled(true);
  auth.Basic().SetEnabled(false);
  std::string text = Text();
  EXPECT_EQ(text.find("Basic"), std::string::npos);
  EXPECT_NE(text.find("\r\nAuthorization: Token t1\r\n"), std::string::npos);
}

TEST_F(RequestFixture, BasicCredentialsAreLatin1BeforeBase64) {
  auth.SetEnabled(true);
  auth.Basic().SetEnabled(true);
  auth.SetUser("\xC3\xBC");  // U+00FC is the single byte 0xFC in Latin-1
  auth.SetPassword("x");
  EXPECT_NE(Text().find("\r\nAuthorization: Basic /Dp4\r\n"), std::string::npos);
}

TEST_F(RequestFixture, IPv6HostInBracketsWithPortUnlessDefault) {
  std::string text = Text("::1", 9000);
  EXPECT_NE(text.find("\r\nHost: [::1]:9000\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nOrigin: [::1]\r\n"), std::string::npos);
  text = Text("2001:db8::1", 443);
  EXPECT_NE(text.find("\r\nHost: [2001:db8::1]\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nOrigin: [2001:db8::1]\r\n"), std::string::npos);
}

TEST_F(RequestFixture, Ports80And443AreNeverWritten) {
  // Whatever the TLS setting: the request does not know it.
  EXPECT_NE(Text("h", 443).find("\r\nHost: h\r\n"), std::string::npos);
  EXPECT_NE(Text("h", 80).find("\r\nHost: h\r\n"), std::string::npos);
  EXPECT_NE(Text("h", 8080).find("\r\nHost: h:8080\r\n"), std::string::npos);
}

TEST_F(RequestFixture, NonAsciiGoesOutAsAscii) {
  options.SetParameters("/chat/\xC3\xBC?n=\xE2\x82\xAC");
  options.SetOrigin("http://\xC3\xBC\xF0\x9F\x98\x80");
  std::string text = Text();
  // The resource keeps its meaning: percent-encoded UTF-8, no "?" that would start a query.
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "GET /chat/%C3%BC?n=%E2%82%AC HTTP/1.1");
  // Elsewhere a character outside 7-bit ASCII cannot be represented (one "?" per UTF-16 unit).
  EXPECT_NE(text.find("\r\nOrigin: http://???\r\n"), std::string::npos);
}

// A value with CR, LF or NUL is refused instead of being written.
struct InjectionCase {
  const char* name;
  void (*arrange)(RequestParts&);
  const char* what;
};

const InjectionCase kInjections[] = {
    {"Resource", [](RequestParts& f) { f.options.SetParameters("/a HTTP/1.1\r\nX-Evil: 1"); },
     "resource"},
    {"ResourceNul", [](RequestParts& f) { f.options.SetParameters(std::string("/a\0b", 4)); },
     "resource"},
    {"Origin", [](RequestParts& f) { f.options.SetOrigin("http://a\nX-Evil: 1"); }, "Origin"},
    {"Protocols", [](RequestParts& f) { f.protocols = "chat\r\nX-Evil: 1"; },
     "Sec-WebSocket-Protocol"},
    {"Extensions", [](RequestParts& f) { f.extensions = {"Sec-WebSocket-Extensions: a\nb"}; },
     "Sec-WebSocket-Extensions"},
    {"BasicUser",
     [](RequestParts& f) {
       f.auth.SetEnabled(true);
       f.auth.Basic().SetEnabled(true);
       f.auth.SetUser(std::string("u\0", 2));
     },
     "Authorization"},
    {"BasicPassword",
     [](RequestParts& f) {
       f.auth.SetEnabled(true);
       f.auth.Basic().SetEnabled(true);
       f.auth.SetPassword("p\r\n");
     },
     "Authorization"},
    {"Token",
     [](RequestParts& f) {
       f.auth.SetEnabled(true);
       f.auth.Token().SetEnabled(true);
       f.auth.Token().SetAuthToken("t\r\nX-Evil: 1");
     },
     "Authorization"},
    {"TokenName",
     [](RequestParts& f) {
       f.auth.SetEnabled(true);
       f.auth.Token().SetEnabled(true);
       f.auth.Token().SetAuthName("Bearer\n");
     },
     "Authorization"},
};

TEST(RequestInjection, RefusedWithTheFieldName) {
  for (const auto& c : kInjections) {
    RequestParts f;
    c.arrange(f);
    try {
      BuildHandshakeRequest("example", 80, f.options, f.auth, f.protocols, f.extensions, kKey);
      ADD_FAILURE() << c.name << ": written";
    } catch (const TqzvWSException& e) {
      EXPECT_EQ(e.Message(), std::string("Handshake Error: Invalid character in ") + c.what)
          << c.name;
    }
  }
  // The host too.
  RequestParts f;
  EXPECT_THROW(BuildHandshakeRequest("a\r\nb", 80, f.options, f.auth, "", {}, kKey),
               TqzvWSException);
}

TEST(RequestInjection, ValuesThatAreNotWrittenAreNotChecked) {
  RequestParts f;
  f.auth.Token().SetEnabled(true);
  f.auth.Token().SetAuthToken("t\r\n");  // authentication is off
  EXPECT_NO_THROW(BuildHandshakeRequest("example", 80, f.options, f.auth, "", {}, kKey));
}

TEST(RequestInjection, LinesChangedByTheHandshakeEventAreChecked) {
  RequestParts f;
  auto lines = BuildHandshakeRequest("example", 80, f.options, f.auth, "", {}, kKey);
  lines.push_back("X-Extra: fine");
  EXPECT_NE(HandshakeRequestText(lines).find("\r\nX-Extra: fine\r\n\r\n"), std::string::npos);
  lines.push_back("X-Extra: a\r\nX-Evil: 1");
  try {
    HandshakeRequestText(lines);
    FAIL();
  } catch (const TqzvWSException& e) {
    EXPECT_EQ(e.Message(), "Handshake Error: Invalid character in header line");
  }
}

// ---- reading the answer ----

const std::string kGoodAnswer =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

TEST(Reader, StopsAtTheEmptyLineAndLeavesTheFrames) {
  std::string bytes = kGoodAnswer + "\x81\x02hi";
  TqzvWSHandshakeReader r;
  EXPECT_EQ(r.Feed(bytes), kGoodAnswer.size());
  ASSERT_TRUE(r.Complete());
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols",
                                                 "Upgrade: websocket", "Connection: Upgrade",
                                                 "Sec-WebSocket-Accept: " + std::string(kAccept)}));
  EXPECT_EQ(r.Feed("more"), 0u);
}

TEST(Reader, SameResultAtEverySplit) {
  std::string bytes = kGoodAnswer + "\x81\x02hi";
  TqzvWSHandshakeReader whole;
  whole.Feed(bytes);
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    TqzvWSHandshakeReader r;
    size_t used = r.Feed(std::string_view(bytes).substr(0, cut));
    if (!r.Complete()) used += r.Feed(std::string_view(bytes).substr(cut));
    EXPECT_TRUE(r.Complete()) << cut;
    EXPECT_EQ(used, kGoodAnswer.size()) << cut;
    EXPECT_EQ(r.Lines(), whole.Lines()) << cut;
  }
  // One byte at a time.
  TqzvWSHandshakeReader r;
  size_t used = 0;
  for (char c : bytes) used += r.Feed(std::string_view(&c, 1));
  EXPECT_EQ(used, kGoodAnswer.size());
  EXPECT_EQ(r.Lines(), whole.Lines());
}

TEST(Reader, LineEndsAndSevenBitText) {
  TqzvWSHandshakeReader r;
  r.Feed("HTTP/1.1 101 OK\nA: 1\r\r\nB: \xC3\xA9\n\n");
  ASSERT_TRUE(r.Complete());
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"HTTP/1.1 101 OK", "A: 1\r", "B: ??"}));
}

TEST(Reader, HeaderBlockIsBounded) {
  // Exactly the bound passes, one byte more fails.
  std::string block = "HTTP/1.1 101 x\r\nA: " + std::string(20, 'a') + "\r\n\r\n";
  TqzvWSHandshakeReader exact(block.size());
  EXPECT_EQ(exact.Feed(block), block.size());
  EXPECT_TRUE(exact.Complete());
  TqzvWSHandshakeReader over(block.size() - 1);
  try {
    over.Feed(block);
    FAIL();
  } catch (const TqzvWSException& e) {
    EXPECT_EQ(e.Message(), "Handshake Error: Header block too large");
  }
}

// Many short lines stay far below the byte bound; the line count bounds them: exactly
// kMaxAnswerHeaderLines lines (first line included) pass, one more fails.
TEST(Reader, AnswerLinesAreBounded) {
  for (const size_t lines : {kMaxAnswerHeaderLines, kMaxAnswerHeaderLines + 1}) {
    std::string block = "HTTP/1.1 101 x\r\n";
    for (size_t i = 1; i < lines; ++i) block += "A:\r\n";
    block += "\r\n";
    TqzvWSHandshakeReader r;
    if (lines == kMaxAnswerHeaderLines) {
      EXPECT_EQ(r.Feed(block), block.size());
      EXPECT_TRUE(r.Complete());
      EXPECT_EQ(r.Lines().size(), lines);
      continue;
    }
    try {
      r.Feed(block);
      FAIL() << lines << " lines were taken";
    } catch (const TqzvWSException& e) {
      EXPECT_EQ(e.Message(), "Handshake Error: Header block too large");
    }
  }
}

TEST(Reader, ServerThatNeverEndsItsHeadersFailsAtTheDefaultBound) {
  TqzvWSHandshakeReader r;
  r.Feed("HTTP/1.1 101 Switching Protocols\r\n");
  std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  size_t fed = 0;
  bool failed = false;
  for (int i = 0; i < 2000 && !failed; ++i) {
    try {
      fed += r.Feed(line);
    } catch (const TqzvWSException&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_LE(fed, kMaxHandshakeHeaderBytes);
  EXPECT_GT(fed, kMaxHandshakeHeaderBytes - 2 * line.size());
}

TEST(Reader, ResetStartsOver) {
  TqzvWSHandshakeReader r(64);
  r.Feed("HTTP/1.1 101 x\r\nA: b\r\n\r\n");
  r.Reset();
  EXPECT_FALSE(r.Complete());
  EXPECT_TRUE(r.Lines().empty());
  EXPECT_EQ(r.Feed("HTTP/1.1 101 y\r\n\r\n"), 18u);
  EXPECT_EQ(r.Lines().size(), 1u);
}

// ---- checking the answer ----

std::vector<std::string> Lines(std::initializer_list<std::string> l) {
  return l;
}

const std::string kAcceptLine = std::string("Sec-WebSocket-Accept: ") + kAccept;

TqzvWSHandshakeResult Check(const std::vector<std::string>& lines, std::string_view requested = "",
                            bool follow = true, const std::vector<std::string>& offer = {}) {
  TqzvWSHandShakeClient hs(lines);
  return CheckHandshakeAnswer(hs, kKey, requested, follow, offer);
}

TEST(Answer, AcceptedWithProtocolAndExtensions) {
  auto r =
      Check(Lines({"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                   kAcceptLine, "Sec-WebSocket-Protocol: v11.stomp",
                   "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover"}),
            "v12.stomp,v11.stomp,v10.stomp", true,
            {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"});
  EXPECT_EQ(r.Outcome, TwsHandshakeOutcome::hsAccepted);
  EXPECT_EQ(r.Protocol, "v11.stomp");
  EXPECT_EQ(r.Extensions, "permessage-deflate; server_no_context_takeover");
}

// Every extension the server names must have been offered; with no offer, none may be named.
TEST(Answer, ExtensionsMustHaveBeenOffered) {
  const std::vector<std::string> offer = {
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits, "
      "x-webkit-deflate-frame"};
  struct Case {
    const char* name;
    std::vector<std::string> answerLines;  // extension lines of the answer
    std::vector<std::string> offer;
    const char* error;       // nullptr: accepted
    const char* extensions;  // the value handed on when accepted
  };
  const std::vector<Case> cases = {
      {"no extension, no offer", {}, {}, nullptr, ""},
      {"empty value, no offer", {"Sec-WebSocket-Extensions: "}, {}, nullptr, ""},
      {"no offer",
       {"Sec-WebSocket-Extensions: permessage-deflate"},
       {},
       "permessage-deflate",
       nullptr},
      {"offered, other letter case",
       {"sec-websocket-extensions: PerMessage-Deflate"},
       offer,
       nullptr,
       "PerMessage-Deflate"},
      {"offered second",
       {"Sec-WebSocket-Extensions: x-webkit-deflate-frame"},
       offer,
       nullptr,
       "x-webkit-deflate-frame"},
      {"one of two not offered",
       {"Sec-WebSocket-Extensions: permessage-deflate, x-other"},
       offer,
       "x-other",
       nullptr},
      {"not offered, in a second line",
       {"Sec-WebSocket-Extensions: permessage-deflate", "Sec-WebSocket-Extensions: x-other; a=1"},
       offer,
       "x-other",
       nullptr},
      {"not offered, no blank after the colon",
       {"Sec-WebSocket-Extensions:x-other"},
       offer,
       "x-other",
       nullptr},
      {"a quoted comma is no separator",
       {"Sec-WebSocket-Extensions: permessage-deflate; p=\"a,x-other\""},
       offer,
       nullptr,
       "permessage-deflate; p=\"a,x-other\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = {"HTTP/1.1 101 Switching Protocols", kAcceptLine};
    lines.insert(lines.end(), c.answerLines.begin(), c.answerLines.end());
    if (c.error) {
      try {
        Check(lines, "", true, c.offer);
        ADD_FAILURE() << "accepted";
      } catch (const TqzvWSException& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Extension not supported ") + c.error + ".");
      }
    } else {
      EXPECT_EQ(Check(lines, "", true, c.offer).Extensions, c.extensions);
    }
  }
}

TEST(Answer, HeaderNamesInAnyCaseAsABrokerSendsThem) {
  auto r = Check(
      Lines({"HTTP/1.1 101 Switching Protocols", "upgrade: websocket", "connection: upgrade",
             std::string("sec-websocket-accept: ") + kAccept, "sec-websocket-protocol: v12.stomp"}),
      "v12.stomp,v11.stomp,v10.stomp");
  EXPECT_EQ(r.Protocol, "v12.stomp");
}

TEST(Answer, ProtocolLookupIgnoresCaseAndKeepsTheServersSpelling) {
  auto r = Check(
      Lines({"HTTP/1.1 101 Switching Protocols", kAcceptLine, "Sec-WebSocket-Protocol: CHAT"}),
      "a,b,chat");
  EXPECT_EQ(r.Protocol, "CHAT");
}

TEST(Answer, IgnoredAndMissingLines) {
  // "Upgrade:websocket" without the blank is not an Upgrade line; missing Upgrade/Connection
  // lines are no error; unknown lines are ignored.
  auto r = Check(
      Lines({"HTTP/1.1 101 Switching Protocols", "Upgrade:websocket", "X-Any: 1", kAcceptLine}));
  EXPECT_EQ(r.Outcome, TwsHandshakeOutcome::hsAccepted);
  EXPECT_EQ(r.Protocol, "");
}

struct FailCase {
  const char* name;
  std::vector<std::string> lines;
  const char* requested;
  const char* message;
  bool plainException;  // the ordinary error class instead of TqzvWSException
};
void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kS101 = "HTTP/1.1 101 Switching Protocols";

class AnswerFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(AnswerFails, WithItsMessage) {
  const FailCase& c = GetParam();
  try {
    Check(c.lines, c.requested, false);
    FAIL() << c.name << ": accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), c.message) << c.name;
    EXPECT_STREQ(e.ClassName(), c.plainException ? "Exception" : "TqzvWSException") << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerFails,
    ::testing::Values(
        FailCase{"Status200",
                 {"HTTP/1.1 200 OK", kAcceptLine},
                 "",
                 "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]",
                 true},
        FailCase{"Status401",
                 {"HTTP/1.1 401 Unauthorized"},
                 "",
                 "Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]",
                 true},
        FailCase{"ShortStatus",
                 {"HTTP/1.1"},
                 "",
                 "Error Decoding Header: Switching Protocols [HTTP/1.1]",
                 true},
        FailCase{"UpgradeOther",
                 {kS101, "Upgrade: h2c", kAcceptLine},
                 "",
                 "Error Decoding Header: Upgrade",
                 false},
        FailCase{"ConnectionNoUpgrade",
                 {kS101, "Connection: keep-alive", kAcceptLine},
                 "",
                 "Error Decoding Header: Upgrade",
                 false},
        FailCase{"MissingAccept",
                 {kS101, "Upgrade: websocket"},
                 "",
                 "Handshake Error: Invalid Accept Key",
                 false},
        FailCase{"WrongAccept",
                 {kS101, "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                 "",
                 "Handshake Error: Invalid Accept Key",
                 false},
        FailCase{"AcceptTwoBlanks",
                 {kS101, std::string("Sec-WebSocket-Accept:  ") + kAccept},
                 "",
                 "Handshake Error: Invalid Accept Key",
                 false},
        FailCase{"AcceptOtherCase",
                 {kS101, "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO="},
                 "",
                 "Handshake Error: Invalid Accept Key",
                 false},
        FailCase{"NoAnswerAtAll", {}, "", "Handshake Error: Invalid Accept Key", false},
        FailCase{"RedirectWithoutLocation",
                 {"HTTP/1.1 302 Found"},
                 "",
                 "Handshake Error: Invalid Accept Key",
                 false},
        FailCase{"UnrequestedProtocol",
                 {kS101, kAcceptLine, "Sec-WebSocket-Protocol: chat"},
                 "",
                 "Protocol not supported chat.",
                 false},
        FailCase{"OtherProtocol",
                 {kS101, kAcceptLine, "Sec-WebSocket-Protocol: mqtt"},
                 "v12.stomp,v11.stomp",
                 "Protocol not supported mqtt.",
                 false},
        FailCase{"MissingProtocol",
                 {kS101, kAcceptLine},
                 "v12.stomp,v11.stomp",
                 "Protocol not supported .",
                 false},
        FailCase{"Redirect301",
                 {"HTTP/1.1 301 Moved Permanently", "Location: ws://b/"},
                 "",
                 "Redirect to: ws://b/",
                 false},
        FailCase{"Redirect307",
                 {"HTTP/1.1 307 Temporary Redirect", "Location: wss://b:1/x"},
                 "",
                 "Redirect to: wss://b:1/x",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Answer, RedirectsSkipTheAcceptCheck) {
  for (const char* status : {"HTTP/1.1 301 Moved Permanently", "HTTP/1.1 302 Found",
                             "HTTP/1.1 307 Temporary Redirect"}) {
    auto r = Check(Lines({status, "Content-Length: 0", "Location: wss://other/x",
                          "Sec-WebSocket-Accept: wrong"}),
                   "v12.stomp");
    EXPECT_EQ(r.Outcome, TwsHandshakeOutcome::hsRedirect) << status;
    EXPECT_EQ(r.Location, "wss://other/x") << status;
  }
}

TEST(Answer, RedirectLocationEndsTheParse) {
  // Lines after Location are not looked at (not even a bad Upgrade line).
  TqzvWSHandShakeClient hs(Lines({"HTTP/1.1 302 Found", "Location: ws://b/", "Upgrade: h2c"}));
  EXPECT_TRUE(hs.FRedirect);
  EXPECT_EQ(hs.FLocation, "ws://b/");
}

TEST(Answer, LaterStatusLineClearsRedirect) {
  TqzvWSHandShakeClient hs(Lines({"HTTP/1.1 302 Found", kS101, kAcceptLine}));
  EXPECT_FALSE(hs.FRedirect);
  EXPECT_EQ(hs.FAccept, kAccept);
}

}  // namespace
}  // namespace qzv
