// Header names and values coded for the session's STOMP version: escaped and decoded in 1.2 and
// 1.1 sessions, refused where a version cannot carry them, and a received undefined escape
// as a protocol error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvSTOMP.h"

namespace qzv {
namespace {

using namespace std::string_literals;
using enum TqzvSTOMPSessionVersion;

const char* Name(TqzvSTOMPSessionVersion v) {
  switch (v) {
    case svUnknown:
      return "unknown";
    case sv1_0:
      return "1.0";
    case sv1_1:
      return "1.1";
    case sv1_2:
      return "1.2";
  }
  return "?";
}

// One text through EncodeSTOMPHeaderText in every version: the coded text, or nullptr when
// that version refuses it.
struct EncodeCase {
  std::string text;
  bool name;
  const char* unknown;
  const char* v10;
  const char* v11;
  const char* v12;
};

TEST(STOMPHeaderCoding, EncodeByVersion) {
  const std::vector<EncodeCase> cases = {
      {"plain/text-1", false, "plain/text-1", "plain/text-1", "plain/text-1", "plain/text-1"},
      {"ID:vm-1:1:-1", false, "ID:vm-1:1:-1", "ID:vm-1:1:-1", "ID\\cvm-1\\c1\\c-1",
       "ID\\cvm-1\\c1\\c-1"},
      {"a\\b", false, nullptr, "a\\b", "a\\\\b", "a\\\\b"},
      {"a\\cb", false, nullptr, "a\\cb", "a\\\\cb", "a\\\\cb"},
      {"line1\nline2", false, nullptr, nullptr, nullptr, "line1\\nline2"},
      {"cr\r", false, nullptr, nullptr, nullptr, "cr\\r"},
      {"\r\n\n\\:", false, nullptr, nullptr, nullptr, "\\r\\n\\n\\\\\\c"},
      {"nul\0x"s, false, nullptr, nullptr, nullptr, nullptr},
      {"", false, "", "", "", ""},
      {"\xc3\xa9t\xc3\xa9", false, "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9",
       "\xc3\xa9t\xc3\xa9"},
      // Names: the first colon would end the name where it cannot be escaped.
      {"x-a:b", true, nullptr, nullptr, "x-a\\cb", "x-a\\cb"},
      {"x-plain", true, "x-plain", "x-plain", "x-plain", "x-plain"},
      {"x\nname", true, nullptr, nullptr, nullptr, "x\\nname"},
  };
  for (const EncodeCase& c : cases) {
    const std::pair<TqzvSTOMPSessionVersion, const char*> expected[] = {
        {svUnknown, c.unknown}, {sv1_0, c.v10}, {sv1_1, c.v11}, {sv1_2, c.v12}};
    for (auto [version, want] : expected) {
      SCOPED_TRACE(c.text + " in " + Name(version));
      std::string out;
      const bool ok = EncodeSTOMPHeaderText(c.text, version, c.name, out);
      ASSERT_EQ(ok, want != nullptr) << out;
      if (!ok) continue;
      EXPECT_EQ(out, want);
      // What is sent reads back as the text given.
      std::string back;
      ASSERT_TRUE(DecodeSTOMPHeaderText(out, version, back));
      if (version == sv1_1 || version == sv1_2) {
        EXPECT_EQ(back, c.text);
      }
    }
  }
}

// Received texts: the decoded text, or nullptr for a protocol error.
TEST(STOMPHeaderCoding, DecodeByVersion) {
  struct Case {
    std::string text;
    const char* v11;
    const char* v12;
  };
  const std::vector<Case> cases = {
      {"ID\\cvm-1\\c1\\c-1", "ID:vm-1:1:-1", "ID:vm-1:1:-1"},
      {"a\\\\b\\nc", "a\\b\nc", "a\\b\nc"},
      {"cr\\r", nullptr, "cr\r"},
      {"tab\\t", nullptr, nullptr},
      {"ends in a backslash\\", nullptr, nullptr},
      {"\\\\c is a backslash and a c", "\\c is a backslash and a c", "\\c is a backslash and a c"},
      {"no escapes: a:b", "no escapes: a:b", "no escapes: a:b"},
  };
  for (const Case& c : cases) {
    for (auto [version, want] : {std::pair{sv1_1, c.v11}, std::pair{sv1_2, c.v12}}) {
      SCOPED_TRACE(c.text + " in " + Name(version));
      std::string out;
      const bool ok = DecodeSTOMPHeaderText(c.text, version, out);
      ASSERT_EQ(ok, want != nullptr) << out;
      if (ok) {
        EXPECT_EQ(out, want);
      }
    }
    // 1.0 and a session not begun take every text as it is.
    for (auto version : {svUnknown, sv1_0}) {
      std::string out;
      ASSERT_TRUE(DecodeSTOMPHeaderText(c.text, version, out));
      EXPECT_EQ(out, c.text);
    }
  }
}

TEST(STOMPHeaderCoding, SessionVersionOfConnected) {
  EXPECT_EQ(STOMPSessionVersionOf("1.2"), sv1_2);
  EXPECT_EQ(STOMPSessionVersionOf("1.1"), sv1_1);
  EXPECT_EQ(STOMPSessionVersionOf("1.0"), sv1_0);
  EXPECT_EQ(STOMPSessionVersionOf(""), sv1_0);
  EXPECT_EQ(STOMPSessionVersionOf("1.3"), sv1_0);
}

// Frames built in a 1.2 session: every header but CONNECT's is escaped; a value with a line
// feed can no longer add a header line of its own.
TEST(STOMPHeaderCoding, BuildersEscapeIn12AndNeverInConnect) {
  TqzvSTOMP s;
  s.SetSessionVersion(sv1_2);
  EXPECT_EQ(
      s.Send("/queue/a:b", "x", "", "tx\nid:evil"),
      "SEND\ndestination:/queue/a\\cb\ncontent-length:1\ntransaction:tx\\nid\\cevil\n\nx\0\n"s);
  // The frame held answers with the values as given.
  EXPECT_EQ(s.HeaderValue("destination"), "/queue/a:b");
  EXPECT_EQ(s.HeaderValue("transaction"), "tx\nid:evil");

  const std::vector<TqzvSTOMPHeader> custom = {{"x-time", "12:30"}, {"x-a:b", "c\\d"}};
  EXPECT_EQ(s.Subscribe("1", "/q", TqzvSTOMPACK::ackIndividual, custom),
            "SUBSCRIBE\nid:1\ndestination:/q\nack:client-individual\nx-time:12\\c30\n"
            "x-a\\cb:c\\\\d\n\n\0\n"s);
  // Lines are split at their first colon, then coded like any header.
  const std::vector<std::string> lines = {"x-time:12:30"};
  EXPECT_EQ(s.UnSubscribe("ID:1", lines), "UNSUBSCRIBE\nid:ID\\c1\nx-time:12\\c30\n\n\0\n"s);
  EXPECT_EQ(s.ACK("ID:vm-1:1:-1"), "ACK\nid:ID\\cvm-1\\c1\\c-1\n\n\0\n"s);

  // CONNECT is the same in every version: never escaped.
  s.SetHeartBeat({});
  EXPECT_EQ(s.Connect("vhost:a"), "CONNECT\naccept-version:1.0,1.1,1.2\nhost:vhost:a\n\n\0\n"s);
  EXPECT_THROW(s.Connect("a\nb"), TqzvWSException);
}

// Where a session cannot carry a header, nothing is built, and the text says why.
TEST(STOMPHeaderCoding, BuildersRefuseWhatTheSessionCannotCarry) {
  struct Case {
    TqzvSTOMPSessionVersion version;
    std::vector<TqzvSTOMPHeader> headers;
    std::string destination;
    const char* says;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {sv1_0, {}, "/q\nx", "must not contain CR, LF or NUL"},
      {sv1_1, {}, "/q\rx", "must not contain CR, LF or NUL"},
      {sv1_1, {{"x-a", "1\n2"}}, "/q", "\"x-a\" must not contain CR, LF or NUL"},
      {sv1_2, {{"x-a", "1\0"s}}, "/q", "\"x-a\" must not contain NUL"},
      {svUnknown, {}, "/q\\x", "before the broker has named the STOMP version"},
      {svUnknown, {{"x:a", "1"}}, "/q", "header name \"x:a\""},
      {sv1_0, {{"x:a", "1"}}, "/q", "header name \"x:a\""},
      {sv1_2, {{"", "1"}}, "/q", "must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.version)) + " " + c.says);
    TqzvSTOMP s;
    s.SetSessionVersion(c.version);
    try {
      ADD_FAILURE() << s.Send(c.destination, "t", "", "", c.headers);
    } catch (const TqzvWSException& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_TRUE(s.Headers().empty());
  }
}

const std::string kConnected12 = "CONNECTED\nversion:1.2\nserver:b\\c1\nheart-beat:0,0\n\n\0\n"s;
const std::string kEscapedMessage =
    "MESSAGE\ndestination:/queue/a\\cb\nmessage-id:ID\\cvm-1\\c1\\c-1\nsubscription:s\\\\1\n"
    "ack:ID\\cvm-1\\c1\\c-1\nx\\cname:line1\\nline2\\r\ncontent-length:2\n\nhi\0\n"s;

struct Seen {
  std::vector<std::string> lines;
  void Wire(TqzvSTOMP& s) {
    s.OnConnected = [this](TqzvSTOMP&, const std::string& v, const std::string& srv,
                           const std::string&, const std::string&,
                           const std::string&) { lines.push_back("connected " + v + "|" + srv); };
    s.OnMessage = [this](TqzvSTOMP& sender, const std::string& text, const std::string& d,
                         const std::string& id, const std::string& sub, const std::string& ack,
                         const std::string&, const std::string& raw) {
      lines.push_back("message " + text + "|" + d + "|" + id + "|" + sub + "|" + ack + "|" +
                      sender.HeaderValue("x:name"));
      lines.push_back("raw " + raw);
    };
    s.OnError = [this](TqzvSTOMP&, const std::string& text, const std::string&, int32_t,
                       const std::string&,
                       const std::string&) { lines.push_back("error " + text); };
  }
};

TEST(STOMPHeaderCoding, ReaderDecodesFramesAfterConnectedByItsVersion) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> seen;
    TqzvSTOMPSessionVersion version;
  };
  const std::string raw =
      "raw MESSAGE\ndestination:/queue/a\\cb\nmessage-id:ID\\cvm-1\\c1\\c-1\nsubscription:s\\\\1\n"
      "ack:ID\\cvm-1\\c1\\c-1\nx\\cname:line1\\nline2\\r\ncontent-length:2\n";
  const std::vector<Case> cases = {
      // CONNECTED itself is not decoded; what follows it is.
      {"1.2",
       kConnected12 + kEscapedMessage,
       {"connected 1.2|b\\c1",
        "message hi|/queue/a:b|ID:vm-1:1:-1|s\\1|ID:vm-1:1:-1|line1\nline2\r", raw},
       sv1_2},
      // No version header: 1.0, where nothing is coded.
      {"1.0",
       "CONNECTED\nserver:b\n\n\0\n"s + kEscapedMessage,
       {"connected |b", "message hi|/queue/a\\cb|ID\\cvm-1\\c1\\c-1|s\\\\1|ID\\cvm-1\\c1\\c-1|",
        raw},
       sv1_0},
      // 1.1 has no \r: the frame is a protocol error and raises nothing.
      {"1.1", "CONNECTED\nversion:1.1\n\n\0\n"s + kEscapedMessage, {"connected 1.1|"}, sv1_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqzvSTOMP s;
    Seen seen;
    seen.Wire(s);
    const TqzvSTOMPReadResult r = s.ReadFrames(c.text);
    EXPECT_EQ(seen.lines, c.seen);
    EXPECT_EQ(s.SessionVersion(), c.version);
    EXPECT_EQ(r.ProtocolError, c.version == sv1_1);
    if (r.ProtocolError) {
      EXPECT_EQ(r.ProtocolErrorCommand, "MESSAGE");
    }
    EXPECT_FALSE(r.ConnectRefused);
  }
}

TEST(STOMPHeaderCoding, UndefinedEscapeStopsReadingAtThatFrame) {
  for (const std::string& bad : {"x-a:tab\\there"s, "x-a:ends\\"s, "x\\t:name"s}) {
    SCOPED_TRACE(bad);
    TqzvSTOMP s;
    Seen seen;
    seen.Wire(s);
    const std::string text = kConnected12 + "MESSAGE\ndestination:/q\n" + bad +
                             "\n\none\0\nMESSAGE\ndestination:/q\n\ntwo\0\n"s;
    const TqzvSTOMPReadResult r = s.ReadFrames(text);
    EXPECT_TRUE(r.ProtocolError);
    EXPECT_EQ(r.ProtocolErrorCommand, "MESSAGE");
    EXPECT_EQ(r.Recognised, 1);  // the CONNECTED only: nothing after the bad frame
    EXPECT_EQ(seen.lines, std::vector<std::string>{"connected 1.2|b\\c1"});
    EXPECT_TRUE(s.Headers().empty());
  }
}

TEST(STOMPHeaderCoding, ErrorBeforeConnectedIsARefusedConnect) {
  const std::string error =
      "ERROR\nmessage:Bad CONNECT\ncontent-type:text/plain\ncontent-length:4\n\nno\\c\0\n"s;
  {
    TqzvSTOMP s;
    Seen seen;
    seen.Wire(s);
    const TqzvSTOMPReadResult r = s.ReadFrames(error);
    EXPECT_TRUE(r.ConnectRefused);
    EXPECT_EQ(seen.lines, std::vector<std::string>{"error no\\c"});
  }
  {
    TqzvSTOMP s;
    const TqzvSTOMPReadResult r = s.ReadFrames(kConnected12 + error);
    EXPECT_FALSE(r.ConnectRefused);
    EXPECT_EQ(r.Recognised, 2);
  }
}

}  // namespace
}  // namespace qzv
