// The server's opening handshake: request checks and refusals, the answers of both variants,
// subprotocol choice and the origin rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Handshake.h"
#include "qzvWebSocket_Server_Handshake.h"

namespace qzv {
namespace {

using Lines = std::vector<std::string>;

// The client handshake given as example in RFC 6455 section 1.3.
const Lines kRfcRequest = {
    "GET /chat HTTP/1.1",
    "Host: server.example.com",
    "Upgrade: websocket",
    "Connection: Upgrade",
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
    "Origin: http://example.com",
    "Sec-WebSocket-Protocol: chat, superchat",
    "Sec-WebSocket-Version: 13",
};

// Returns a copy of the lines with the first line that begins with the prefix (case as given)
// replaced, so the shared request is never changed. For example, With(kRfcRequest, "GET", "GET
// /chat HTTP/1.0") swaps only the request line.
Lines With(Lines lines, const std::string& prefix, const std::string& replacement) {
  for (auto it = lines.begin(); it != lines.end(); ++it)
    if (it->rfind(prefix, 0) == 0) {
      // An empty replacement removes the matched header, which is how the cases without a key or a
      // version are built.
      if (replacement.empty())
        lines.erase(it);
      else
        *it = replacement;
      // Returns at once, as the erase has made the iterator unusable.
      return lines;
    }
  // No line had the prefix, so the replacement becomes a new last line.
  lines.push_back(replacement);
  return lines;
}

TEST(ServerHandshake, RfcExampleIsAnswered) {
  TqzvWSHandShakeServer hs(kRfcRequest);
  // Status 0 means the request was not refused; the message is printed only when it was.
  EXPECT_EQ(hs.Refusal().Status, 0) << hs.Refusal().Message;
  EXPECT_EQ(hs.Specification(), TwsSpecification::spRFC6455);
  EXPECT_EQ(hs.FGet, "/chat");
  EXPECT_EQ(hs.FHost, "server.example.com");
  EXPECT_EQ(hs.FOrigin, "http://example.com");
  // The client offers "chat, superchat" and only "superchat" is registered, so that is the one
  // answered.
  const std::string protocol = SelectServerProtocol(hs.FProtocols, "superchat");
  // Extra header lines come after the Server line. The accept value is the one RFC 6455 gives for
  // this key.
  EXPECT_EQ(BuildServerResponse(hs, protocol, {"Sec-WebSocket-Extensions: x"}),
            (Lines{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                   "Sec-WebSocket-Protocol: superchat",
                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
                   "Server: qzvWebSockets 2023.2.0", "Sec-WebSocket-Extensions: x"}));
  // Without a subprotocol there are five lines: the status line, Upgrade, Connection, Accept and
  // Server.
  EXPECT_EQ(BuildServerResponse(hs, "", {}).size(), 5u) << "no subprotocol line without one";
  // Each line ends with CR LF and one more CR LF closes the block; an empty second argument adds
  // nothing to it.
  EXPECT_EQ(ServerResponseText({"A", "B"}, ""), "A\r\nB\r\n\r\n");
}

// Each case changes one header of the RFC request and names the status and message expected. Only
// a missing or wrong version gets 426; every other failure gets 400.
TEST(ServerHandshake, RequestChecks) {
  struct Case {
    const char* what;
    Lines request;
    int status;
    std::string message;
  } cases[] = {
      {"HTTP/1.0", With(kRfcRequest, "GET", "GET /chat HTTP/1.0"), 400,
       "Error Decoding Header: GET"},
      {"no HTTP on the request line", With(kRfcRequest, "GET", "GET /chat"), 400,
       "Error Decoding Header: GET"},
      {"method is not GET", With(kRfcRequest, "GET", "POST /chat HTTP/1.1"), 400,
       "Error Decoding Header: GET"},
      {"lower-case get passes", With(kRfcRequest, "GET", "get /chat HTTP/1.1"), 0, ""},
      {"keep-alive alone", With(kRfcRequest, "Connection", "Connection: keep-alive"), 400,
       "Error Decoding Header: Upgrade"},
      {"keep-alive and Upgrade", With(kRfcRequest, "Connection", "Connection: keep-alive, Upgrade"),
       0, ""},
      {"upgrade in another case", With(kRfcRequest, "Upgrade", "Upgrade: WebSocket"), 0, ""},
      {"upgrade with a second token", With(kRfcRequest, "Upgrade", "Upgrade: websocket, h2c"), 400,
       "Error Decoding Header: WebSocket"},
      {"upgrade with a trailing blank", With(kRfcRequest, "Upgrade", "Upgrade: websocket "), 0, ""},
      {"upgrade without a blank after the colon", With(kRfcRequest, "Upgrade", "Upgrade:websocket"),
       0, ""},
      {"upgrade to another protocol ending in websocket",
       With(kRfcRequest, "Upgrade", "Upgrade: notwebsocket"), 400,
       "Error Decoding Header: WebSocket"},
      {"connection naming another token that holds Upgrade",
       With(kRfcRequest, "Connection", "Connection: NotUpgrade"), 400,
       "Error Decoding Header: Upgrade"},
      {"header names in another case, tab as white space",
       With(With(kRfcRequest, "Upgrade", "upgrade:\twebsocket"), "Sec-WebSocket-Key",
            "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ=="),
       0, ""},
      {"key of 15 octets",
       With(kRfcRequest, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ="), 400,
       "Error Decoding Header: WebSocket-Key"},
      {"key of 17 octets",
       With(kRfcRequest, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ1="), 400,
       "Error Decoding Header: WebSocket-Key"},
      {"key that is not Base64",
       With(kRfcRequest, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ!=="), 400,
       "Error Decoding Header: WebSocket-Key"},
      {"key whose last letter carries bits past the 16th octet",
       With(kRfcRequest, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR=="), 400,
       "Error Decoding Header: WebSocket-Key"},
      {"no key", With(kRfcRequest, "Sec-WebSocket-Key", ""), 400,
       "Error Decoding Header: WebSocket-Key"},
      {"empty key", With(kRfcRequest, "Sec-WebSocket-Key", "Sec-WebSocket-Key: "), 400,
       "Error Decoding Header: WebSocket-Key"},
      {"version 8", With(kRfcRequest, "Sec-WebSocket-Version", "Sec-WebSocket-Version: 8"), 426,
       "Error Decoding Header: WebSocket-Version"},
      {"no version", With(kRfcRequest, "Sec-WebSocket-Version", ""), 426,
       "Error Decoding Header: WebSocket-Version"},
      {"the first failure is reported",
       With(With(kRfcRequest, "Upgrade", "Upgrade: h2c"), "Sec-WebSocket-Key", ""), 400,
       "Error Decoding Header: WebSocket"},
  };
  // SCOPED_TRACE puts the case's description on any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TqzvWSHandShakeServer hs(c.request);
    EXPECT_EQ(hs.Refusal().Status, c.status);
    EXPECT_EQ(hs.Refusal().Message, c.message);
  }
  // A 426 refusal names version 13 as the one served and asks for the connection to be closed.
  TqzvWSHandShakeServer old(With(kRfcRequest, "Sec-WebSocket-Version", "Sec-WebSocket-Version: 8"));
  EXPECT_EQ(RefusalText(old.Refusal()),
            "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n");
  // Only the status line of a 400 refusal is checked here.
  TqzvWSHandShakeServer post(With(kRfcRequest, "GET", "POST /chat HTTP/1.1"));
  EXPECT_EQ(RefusalText(post.Refusal()).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}

// The example of the legacy draft (draft-hixie-thewebsocketprotocol-76, section 1.3).
TEST(ServerHandshake, LegacyDraftChallenge) {
  // The request has Key1 and Key2 with digits mixed among other characters and blanks, and its
  // header order differs from the RFC request.
  const Lines request = {
      "GET /demo HTTP/1.1",
      "Host: example.com",
      "Connection: Upgrade",
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00",
      "Sec-WebSocket-Protocol: sample",
      "Upgrade: WebSocket",
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
      "Origin: http://example.com",
  };
  // The same checker has to tell the two variants apart by their lines alone.
  ASSERT_TRUE(IsHixieRequest(request));
  EXPECT_FALSE(IsHixieRequest(kRfcRequest));
  // The second argument carries the eight octets that follow the header block, the draft's third
  // key.
  TqzvWSHandShakeServer hs(request, "^n:ds[4U");
  ASSERT_EQ(hs.Refusal().Status, 0) << hs.Refusal().Message;
  EXPECT_EQ(hs.Specification(), TwsSpecification::spHixie76);
  // This is the challenge answer given in the draft's example.
  EXPECT_EQ(HixieChallenge(hs), "8jKS'y:G*Co,Wxa-");
  EXPECT_EQ(BuildServerResponse(hs, SelectServerProtocol(hs.FProtocols, "sample"), {}),
            (Lines{"HTTP/1.1 101 WebSocket Protocol Handshake", "Upgrade: WebSocket",
                   "Connection: Upgrade", "Sec-WebSocket-Origin: http://example.com",
                   "Sec-WebSocket-Location: ws://example.com/demo",
                   "Sec-WebSocket-Protocol: sample", "Server: qzvWebSockets 2023.2.0"}));
  EXPECT_EQ(BuildServerResponse(hs, "", {})[5], "Sec-WebSocket-Protocol: *");

  // The third key must be there; a key without blanks has no number.
  EXPECT_EQ(TqzvWSHandShakeServer(request, "^n:ds").Refusal().Message,
            "Error decoding sec-webSocket-key.");
  // The constructor still accepts a key with no blanks; the refusal only comes when the challenge
  // is computed.
  TqzvWSHandShakeServer noBlank(With(request, "Sec-WebSocket-Key1", "Sec-WebSocket-Key1: 1234"),
                                "^n:ds[4U");
  // The inner catch checks the message and then rethrows, so that EXPECT_THROW still sees the
  // exception's type.
  EXPECT_THROW(
      {
        try {
          HixieChallenge(noBlank);
        } catch (const TqzvWSException& e) {
          EXPECT_STREQ(e.what(), "Error decoding sec-webSocket-key.");
          throw;
        }
      },
      TqzvWSException);
}

// Offers are matched without regard to case, and blanks and tabs around each name are trimmed. The
// client's order decides: " CHAT.V1 ,\tchat.v2" yields chat.v1 even though chat.v2 is registered
// first. Empty items such as "a,,b" are skipped.
TEST(ServerHandshake, SubprotocolChoice) {
  struct Case {
    const char* offer;
    const char* registered;
    const char* chosen;  // nullptr: refused
  } cases[] = {
      {"", "stomp", ""},
      {"chat", "", nullptr},
      {"chat.v1, chat.v2", "chat.v2", "chat.v2"},
      {"chat.v1,chat.v2", "chat.v2", "chat.v2"},
      {" CHAT.V1 ,\tchat.v2", "chat.v2, chat.v1", "chat.v1"},
      {"a,,b", "b", "b"},
      {"v10.stomp, v11.stomp", "v12.stomp", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offer) + " / " + c.registered);
    if (c.chosen) {
      EXPECT_EQ(SelectServerProtocol(c.offer, c.registered), c.chosen);
    } else {
      // A refusal is a TqzvWSException whose message starts with "Error Protocol: "; ADD_FAILURE
      // records the case where no exception was thrown.
      try {
        SelectServerProtocol(c.offer, c.registered);
        ADD_FAILURE() << "accepted";
      } catch (const TqzvWSException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error Protocol: ", 0), 0u) << e.what();
      }
    }
  }
  try {
    SelectServerProtocol("a, b", "c");
  } catch (const TqzvWSException& e) {
    // The message lists each offered name followed by CR LF.
    EXPECT_STREQ(e.what(), "Error Protocol: a\r\nb\r\n not supported.");
  }
}

// Allowed origins take "*." wildcards in a comma list. An empty origin passes any list, and an
// empty list lets every origin pass.
TEST(ServerHandshake, OriginRules) {
  EXPECT_NO_THROW(
      CheckOriginAllowed("http://a.example.com", "https://*.example.com, http://*.example.com"));
  EXPECT_NO_THROW(CheckOriginAllowed("", "http://*.example.com"));
  EXPECT_NO_THROW(CheckOriginAllowed("http://evil.test", ""));
  try {
    CheckOriginAllowed("http://evil.test", "http://*.example.com");
    ADD_FAILURE() << "accepted";
  } catch (const TqzvWSException& e) {
    EXPECT_STREQ(e.what(), "Origin http://evil.test not allowed");
  }

  // An origin passes when it names the same host and port as the Host header. The scheme is
  // optional, case does not matter, and a missing port counts as 80 for http and 443 for https. An
  // IPv6 host stays in brackets, and "null" or a scheme with no host fails.
  struct Case {
    const char* origin;
    const char* host;
    bool passes;
  } cases[] = {
      {"", "127.0.0.1:8080", true},
      {"127.0.0.1:8080", "127.0.0.1:8080", true},  // a bare host, as non-browser clients send
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"HTTP://LocalHost:8080", "localhost:8080", true},
      {"http://localhost", "localhost:80", true},
      {"https://localhost:443", "localhost", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://evil.test", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080.evil.test", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"http://", "127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " / " + c.host);
    EXPECT_EQ(OriginMatchesHost(c.origin, c.host), c.passes);
  }
}

// Every cut point is tried, from one octet up to all but the last.
TEST(ServerHandshake, RequestBlockArrivesInPieces) {
  std::string text;
  for (const auto& l : kRfcRequest) text += l + "\r\n";
  text += "\r\n";
  // The two octets after the blank line belong to the first frame and must not be consumed.
  text += "\x81\x80";  // a first frame right behind the block stays with the caller
  for (size_t cut = 1; cut < text.size(); ++cut) {
    TqzvWSHandshakeReader reader;
    size_t used = reader.Feed(std::string_view(text).substr(0, cut));
    // Feed a second time only if the first piece did not already finish the block.
    if (!reader.Complete()) used += reader.Feed(std::string_view(text).substr(cut));
    ASSERT_TRUE(reader.Complete()) << cut;
    // Feed returns the octets it consumed, so exactly the two frame octets are left over at every
    // cut.
    EXPECT_EQ(text.size() - used, 2u);
    EXPECT_EQ(reader.Lines(), kRfcRequest);
  }
}

// A server's reading of a request: bounded line and block, each refused with its own status, and
// the octets kept as they came for the strict checks.
TEST(ServerHandshake, RequestReaderBounds) {
  // A request line longer than 8 KiB, whether it arrives at once or in pieces, is refused with
  // 414. A header block over 64 KiB is refused with 431: 16 + 40002 + 40000 octets exceed it here.
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    int status;
    bool complete;
  } cases[] = {
      {"request line over 8 KiB at once", {"GET /" + std::string(9000, 'a')}, 414, false},
      {"request line over 8 KiB in pieces",
       {"GET /" + std::string(4000, 'a'), std::string(3000, 'a'), std::string(3000, 'a')},
       414,
       false},
      {"request line of 8 KiB with its end",
       {"GET /" + std::string(8100, 'a') + " HTTP/1.1\r\n\r\n"},
       0,
       true},
      {"header block over 64 KiB",
       {"GET / HTTP/1.1\r\n", std::string(40000, 'x') + "\r\n", std::string(40000, 'y')},
       431,
       false},
      {"empty lines before the request line",
       {"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"},
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetRequestMode makes the reader apply the request-line bound and skip empty lines in front
    // of the request line.
    TqzvWSHandshakeReader reader(kMaxRequestHeaderBytes);
    reader.SetRequestMode();
    for (const auto& p : c.pieces) reader.Feed(p);
    EXPECT_EQ(reader.Status(), c.status);
    EXPECT_EQ(reader.Complete(), c.complete);
  }
  TqzvWSHandshakeReader reader(kMaxRequestHeaderBytes);
  reader.SetRequestMode();
  // The leading empty line is skipped, and the 0xFF octet stays in the line for the later checks
  // to judge.
  reader.Feed("\r\nGET /\xff HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reader.Complete());
  EXPECT_EQ(reader.Lines(), (Lines{"GET /\xff HTTP/1.1"})) << "octets kept for the checks";
  // A 414 refusal starts with the "URI Too Long" status line.
  EXPECT_EQ(RefusalText({414, {}, {}}).rfind("HTTP/1.1 414 URI Too Long\r\n", 0), 0u);
}

}  // namespace
}  // namespace qzv
