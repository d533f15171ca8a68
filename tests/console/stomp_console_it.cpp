// The console program's STOMP commands and lines, driven through its standard input against a
// real broker (RabbitMQ with web-STOMP) and the scripted STOMP peer (Node ws). Every line the
// program prints after its banner must be strict JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Broker.h"
#include "ConsoleProgram.h"
#include "Process.h"
#include "ProxyPeers.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Protocol_STOMP_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

using test::BrokerURL;

// --- a strict JSON reader for the console's lines (RFC 8259: objects, strings, numbers,
// literals; strings decoded, control characters refused) -----------------------------------

struct Json {
  // Members of an object value, by key; filled only when isObject is true. Because Object()
  // refuses a repeated key, each key here holds the one value the line gave it. Arrays have no
  // slot at all, so a line holding one fails to parse.
  std::map<std::string, Json> object;
  std::string text;  // a string's decoded value, or a number's / literal's source
  // Tells an object from a string or number, since an empty object and an empty string both leave
  // text empty.
  bool isObject = false;
};

// A recursive-descent reader over a string_view with one cursor, pos_, that every method advances.
// Value picks the kind from the first character and calls Object or String, which call Value again
// for members. It accepts objects, strings, bare integers and the three literals, and nothing
// else: no arrays, fractions or exponents. Each method returns false at the first byte it cannot
// take, and that false travels up to Parse.
class StrictJson {
 public:
  // The whole input must be exactly one value with only whitespace after it. For example, with
  // {"a": "x"} trailing the object parses, Ws stops at 't', pos_ is then short of s.size(), and
  // the result is nullopt.
  static std::optional<Json> Parse(std::string_view s) {
    StrictJson p(s);
    Json v;
    if (!p.Value(v)) return std::nullopt;
    p.Ws();
    if (p.pos_ != s.size()) return std::nullopt;
    return v;
  }

 private:
  // s_ only views the caller's text, so that text must outlive the parser. Parse, the only caller,
  // keeps it alive for the whole call.
  explicit StrictJson(std::string_view s) : s_(s) {}
  // Skips only the four JSON whitespace characters; a form feed or vertical tab stays and makes
  // the next step fail.
  void Ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // Leading whitespace is skipped here, so callers need not do it before a value. Running out of
  // input is a failure, which is how an empty line is refused.
  bool Value(Json& v) {
    Ws();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') return Object(v);
    if (c == '"') return String(v.text);
    // Literals are matched as prefixes. "trueish" takes "true" and leaves "ish" at pos_, which the
    // caller then refuses.
    for (std::string_view lit : {"true", "false", "null"})
      if (s_.substr(pos_, lit.size()) == lit) {
        v.text = lit;
        pos_ += lit.size();
        return true;
      }
    // Numbers are an optional minus, then a single 0 or a run of digits. For 1.5 the run stops at
    // '.', and the enclosing object fails on it. For 01 only the '0' is taken, and the '1' left
    // behind fails the same way. A lone "-" fails at the next check.
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[pos_]))) return false;
    if (s_[pos_] == '0')
      ++pos_;
    else
      while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    // Keeps the number's source text, so -12 stays "-12"; the tests compare these as strings, as
    // with the heartbeat and content-length values.
    v.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }
  // Entered with pos_ on the opening brace, which is skipped next.
  bool Object(Json& v) {
    v.isObject = true;
    ++pos_;
    Ws();
    // Handles the empty object {} alone; after the first member, a '}' is only accepted right
    // after a value.
    if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
    for (;;) {
      Ws();
      std::string key;
      // A key must be a quoted string; an unquoted or missing key fails here.
      if (pos_ >= s_.size() || s_[pos_] != '"' || !String(key)) return false;
      Ws();
      // The colon check advances pos_ even on a mismatch; that is harmless because parsing ends
      // with false.
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      Json member;
      if (!Value(member)) return false;
      if (v.object.count(key)) return false;  // a forged duplicate member
      // Stored only after the duplicate check above, so the earlier value is never overwritten.
      v.object[key] = std::move(member);
      Ws();
      if (pos_ >= s_.size()) return false;
      // After a comma the loop demands another key. {"a":1,} therefore fails at the key check,
      // since '}' is not '"'.
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') return ++pos_, true;
      return false;
    }
  }
  // Reads exactly four hex digits, most significant first, in either case. "00e9" gives 0xE9. The
  // bounds check comes first so that no read goes past the end.
  bool Hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  }
  // Entered with pos_ on the opening quote. It appends the decoded characters to out without
  // clearing it, and it stops at the first quote that is not escaped.
  bool String(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      // Raw control bytes below 0x20, such as a literal newline, are refused. Bytes of 0x80 and
      // above are copied as they are, so UTF-8 passes through unchanged.
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            if (s_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // The input ended before the closing quote.
    return false;
  }
  std::string_view s_;
  size_t pos_ = 0;
};

// Checks the checker itself: an escaped quote is taken, while a bare inner quote, a raw newline, a
// repeated key and trailing text are each refused.
TEST(StrictJsonCheck, RefusesBrokenAndForgedLines) {
  EXPECT_TRUE(StrictJson::Parse(R"({"a": "x\"y", "b": {"c": 1}})"));
  EXPECT_FALSE(StrictJson::Parse(R"({"a": "x"y"})"));
  EXPECT_FALSE(StrictJson::Parse("{\"a\": \"x\ny\"}"));
  EXPECT_FALSE(StrictJson::Parse(R"({"a": "x", "a": "y"})"));
  EXPECT_FALSE(StrictJson::Parse(R"({"a": "x"} trailing)"));
  EXPECT_EQ(StrictJson::Parse(R"({"a": "\u00e9\n"})")->object["a"].text, "\xC3\xA9\n");
}

// --- the program ----------------------------------------------------------------------------

// The console program with its output read line by line; the banner is skipped and every
// later line is checked to be strict JSON as it is read.
class Console {
 public:
  // Hands one line to the program's standard input; the answer is read back through WaitFor.
  void Command(const std::string& line) { program_.Line(line); }
  // The next line that contains needle (lines before it are kept in Seen()).
  std::optional<Json> WaitFor(const std::string& needle, std::chrono::milliseconds t = 10s) {
    // One deadline covers the whole wait, so lines that do not match use up the same budget rather
    // than restarting it.
    auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Each read gets only the time still left; no line in that time ends the wait with nullopt.
      auto line = Child().ReadLine(left);
      if (!line) return std::nullopt;
      // Every line read is kept, the matching one included, so Seen() holds the whole output after
      // the banner in order.
      seen_.push_back(*line);
      auto json = StrictJson::Parse(*line);
      // Every line is checked, not only the one being waited for. A failure is recorded but the
      // loop goes on.
      EXPECT_TRUE(json.has_value()) << "not strict JSON: " << *line;
      // The needle is matched against the raw text, so its spacing must be exactly as printed, one
      // space after each colon.
      if (line->find(needle) != std::string::npos) {
        last_ = *line;
        // A matching line that is not strict JSON comes back empty, so a caller's ASSERT_TRUE
        // stops there as well.
        return json;
      }
    }
  }
  // Updated only when a line matches, so it holds the latest line that satisfied a WaitFor.
  const std::string& Last() const { return last_; }
  const std::vector<std::string>& Seen() const { return seen_; }
  test::ChildProcess& Child() { return program_.Child(); }

 private:
  test::ConsoleProgram program_{{}, /*quiet=*/false};  // the banner is read
  std::vector<std::string> seen_;
  std::string last_;
};

// Adds twelve characters of a new GUID, so tests do not share a destination.
std::string Unique(const std::string& prefix) {
  return prefix + NewGuidText().substr(0, 12);
}

// Subscribes the console and waits until the subscription is in place: a probe published by
// the test's own client arrives as a message line.
void SubscribeReady(Console& con, TqzvWSProtocol_STOMP_Client& pub, const std::string& dest) {
  // Subscribes under the id s1; probes are then published until one comes back.
  con.Command(test::StompCommand("subscribe", "\"id\": \"s1\", \"destination\": \"" + dest + "\""));
  // At most 50 probes, each waited for 200 ms, so about 10 s before giving up.
  for (int i = 0; i < 50; ++i) {
    pub.Send(dest, "probe");
    if (con.WaitFor("\"text\": \"probe\"", 200ms)) return;
  }
  // FAIL only returns from this helper; the calling test goes on, and its next assertion will fail
  // instead.
  FAIL() << "subscription never became ready";
}

// The next message line that is not a late probe of SubscribeReady.
std::optional<Json> NextMessage(Console& con) {
  // Several probes may be in flight before the first one arrives, so later ones are skipped here
  // rather than taken for the message under test.
  for (;;) {
    auto m = con.WaitFor("\"event\": \"message\"");
    // Returns on a timeout (nullopt) or on the first message whose text is not "probe".
    if (!m || m->object["params"].object["text"].text != "probe") return m;
  }
}

// A publisher in the test process (the same library), connected to the broker.
struct Publisher {
  // The STOMP layer runs on top of client; the two are linked in the constructor and unlinked in
  // the destructor.
  TqzvWSProtocol_STOMP_Client stomp;
  TqzvWebSocketClient client;
  Publisher() {
    client.SetURL(BrokerURL());
    stomp.SetClient(&client);
  }
  bool Open() { return client.Connect(10000); }
  // The socket is disconnected before the protocol is unhooked from it.
  ~Publisher() {
    client.Disconnect(5000);
    stomp.SetClient(nullptr);
  }
};

TEST(STOMPConsole, SessionWithTheBroker) {
  REQUIRE_BROKER();
  Console con;
  con.Command(test::OpenCommand(BrokerURL()));
  // The connect line is read back by its event name; its fields are checked below.
  auto connect = con.WaitFor("\"event\": \"connect\"");
  ASSERT_TRUE(connect) << ::testing::PrintToString(con.Seen());
  auto& p = connect->object["params"].object;
  EXPECT_EQ(p["version"].text, "1.2");
  EXPECT_EQ(p["server"].text.rfind("RabbitMQ/", 0), 0u);
  EXPECT_FALSE(p["session"].text.empty());
  EXPECT_EQ(p["heartbeat"].text, "0,0");
  // Compares the full line as well, so field order and spacing are held fixed and not only the
  // values.
  EXPECT_EQ(con.Last(),
            "{\"event\": \"connect\", \"protocol\": \"stomp\", \"params\":{\"version\": "
            "\"1.2\", \"server\": \"" +
                p["server"].text + "\", \"session\": \"" + p["session"].text +
                "\", \"heartbeat\": \"0,0\"}}");

  const std::string dest = Unique("/topic/console.");
  // The console itself sends until one message comes back, because a SEND that reaches the broker
  // before the SUBSCRIBE takes effect is not delivered.
  con.Command(
      test::StompCommand("subscribe", "\"id\": \"12345\", \"destination\": \"" + dest + "\""));
  // Sent by the console itself until the subscription is in place.
  std::optional<Json> message;
  for (int i = 0; i < 50 && !message; ++i) {
    con.Command(test::StompCommand(
        "send", "\"destination\": \"" + dest + "\", \"text\": \"My First Message\""));
    message = con.WaitFor("\"event\": \"message\"", 200ms);
  }
  ASSERT_TRUE(message);
  auto& m = message->object["params"].object;
  EXPECT_EQ(m["text"].text, "My First Message");
  EXPECT_EQ(m["destination"].text, dest);
  EXPECT_EQ(m["subscription"].text, "12345");
  // The id is the broker's own, taken from the parsed line; ack is empty for this subscription.
  EXPECT_EQ(con.Last(),
            "{\"event\": \"message\", \"protocol\": \"stomp\", \"params\":{\"text\": "
            "\"My First Message\", \"destination\": \"" +
                dest + "\", \"id\": \"" + m["id"].text +
                "\", \"subscription\": \"12345\", \"ack\": \"\"}}");

  // The broker answers DISCONNECT by closing with 1000, without a RECEIPT.
  con.Command(test::StompCommand("disconnect"));
  auto disconnect = con.WaitFor("\"event\": \"disconnect\"");
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(con.Last(),
            "{\"event\": \"disconnect\", \"protocol\": \"stomp\", \"params\":{\"code\": 1000}}");
  // Goes with the comment above: no line in the whole session mentions a receipt.
  for (const auto& l : con.Seen()) EXPECT_EQ(l.find("\"receipt\""), std::string::npos) << l;
}

TEST(STOMPConsole, CompressedSessionWithTheBroker) {
  REQUIRE_BROKER();
  Console con;
  // Compression is switched on before the open; options commands need no connection.
  con.Command("{\"message\":\"compression\", \"params\":{\"enabled\": true}}");
  ASSERT_TRUE(con.WaitFor("\"compression\""));
  EXPECT_EQ(con.Last(),
            "{\"event\": \"options\", \"params\":{\"compression\": {\"enabled\": true}}}");
  con.Command(test::OpenCommand(BrokerURL()));
  ASSERT_TRUE(con.WaitFor("\"event\": \"connect\"")) << ::testing::PrintToString(con.Seen());
  const std::string dest = Unique("/topic/console.deflate.");
  // A body of 5000 identical bytes goes through and must come back unchanged.
  const std::string body(5000, 'z');
  con.Command(test::StompCommand("subscribe", "\"id\": \"d1\", \"destination\": \"" + dest + "\""));
  std::optional<Json> message;
  for (int i = 0; i < 50 && !message; ++i) {
    con.Command(test::StompCommand(
        "send", "\"destination\": \"" + dest + "\", \"text\": \"" + body + "\""));
    message = con.WaitFor("\"event\": \"message\"", 200ms);
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(message->object["params"].object["text"].text, body);
  con.Command(test::StompCommand("disconnect"));
  ASSERT_TRUE(con.WaitFor("\"event\": \"disconnect\""));
}

TEST(STOMPConsole, MessageBodiesStayValidJSON) {
  REQUIRE_BROKER();
  Publisher pub;
  ASSERT_TRUE(pub.Open());
  Console con;
  con.Command(test::OpenCommand(BrokerURL()));
  ASSERT_TRUE(con.WaitFor("\"event\": \"connect\""));
  const std::string dest = Unique("/topic/bodies.");
  SubscribeReady(con, pub.stomp, dest);
  // Each body is one hazard for a line that embeds text in JSON: line ends; quotes and
  // backslashes; text that would forge a second destination member; raw control bytes; and 2-, 3-
  // and 4-byte UTF-8.
  const std::vector<std::string> bodies = {
      "line one\nline two\nline three",
      "say \"hi\", \\ back\\slash",
      "forged\", \"destination\": \"/elsewhere",
      "control \x01\x1f and tab\t",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC",
  };
  for (const auto& b : bodies) {
    // One body at a time, each waited for, so the order of lines matches the order of the bodies.
    ASSERT_TRUE(pub.stomp.Send(dest, b));
    auto line = NextMessage(con);
    ASSERT_TRUE(line);
    auto& params = line->object["params"].object;
    EXPECT_EQ(params["text"].text, b) << con.Last();
    EXPECT_EQ(params["destination"].text, dest) << con.Last();
  }
}

TEST(STOMPConsole, TransactionsCommitAndAbort) {
  REQUIRE_BROKER();
  Publisher pub;
  ASSERT_TRUE(pub.Open());
  Console con;
  con.Command(test::OpenCommand(BrokerURL()));
  ASSERT_TRUE(con.WaitFor("\"event\": \"connect\""));
  const std::string dest = Unique("/topic/tx.");
  SubscribeReady(con, pub.stomp, dest);
  con.Command(test::StompCommand("begin-transaction", "\"transaction\": \"T1\""));
  con.Command(test::StompCommand(
      "send",
      "\"destination\": \"" + dest + "\", \"text\": \"committed\", \"transaction\": \"T1\""));
  con.Command(test::StompCommand("commit-transaction", "\"transaction\": \"T1\""));
  // The committed message arrives only after COMMIT, through the same subscription.
  auto m = NextMessage(con);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->object["params"].object["text"].text, "committed");
  con.Command(test::StompCommand("begin-transaction", "\"transaction\": \"T2\""));
  con.Command(test::StompCommand(
      "send", "\"destination\": \"" + dest + "\", \"text\": \"aborted\", \"transaction\": \"T2\""));
  con.Command(test::StompCommand("abort-transaction", "\"transaction\": \"T2\""));
  // T2 is gone: committing it is the broker's error (had the ABORT not arrived, this COMMIT
  // would deliver "aborted").
  con.Command(test::StompCommand("commit-transaction", "\"transaction\": \"T2\""));
  // The broker's error for the unknown transaction T2 becomes an error line whose text names it.
  auto error = con.WaitFor("\"event\": \"error\"");
  ASSERT_TRUE(error) << ::testing::PrintToString(con.Seen());
  EXPECT_NE(error->object["params"].object["text"].text.find("T2"), std::string::npos)
      << con.Last();
  // A plain send after the error shows the connection still works; the scan below then shows
  // "aborted" never arrived.
  con.Command(test::StompCommand("send", "\"destination\": \"" + dest + "\", \"text\": \"plain\""));
  m = NextMessage(con);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->object["params"].object["text"].text, "plain");
  for (const auto& l : con.Seen())
    EXPECT_EQ(l.find("\"text\": \"aborted\""), std::string::npos) << l;
}

// The scripted peer shows the ABORT frame itself.
TEST(STOMPConsole, AbortTransactionSendsABORT) {
  test::ChildProcess peer;
  // The scripted peer prints "LISTENING" followed by its port, then one FRAME line for each frame
  // it receives.
  peer.Start({"node", test::SourceDir() + "/tests/peers/stomp-peer.js"});
  auto listening = peer.WaitForLine("LISTENING", 10s);
  if (!listening) {
    if (test::PeersRequired()) FAIL() << "the STOMP peer did not start";
    GTEST_SKIP() << "no node";
  }
  Console con;
  con.Command(
      test::OpenCommand("ws://127.0.0.1:" + listening->substr(listening->find(' ') + 1) + "/"));
  ASSERT_TRUE(con.WaitFor("\"event\": \"connect\""));
  con.Command(test::StompCommand("begin-transaction", "\"transaction\": \"T9\""));
  con.Command(test::StompCommand("abort-transaction", "\"transaction\": \"T9\""));
  // UNSUBSCRIBE serves as an end marker: waiting for it collects every frame before it, and ABORT
  // is one of them.
  con.Command(test::StompCommand("unsubscribe", "\"id\": \"end\""));
  std::vector<std::string> frames;
  ASSERT_TRUE(peer.WaitForLine("UNSUBSCRIBE", 10s, &frames)) << ::testing::PrintToString(frames);
  std::string all;
  for (const auto& f : frames) all += f + "\n";
  // The peer prints each frame as a JSON string, so the line ends and the frame's closing NUL
  // appear escaped.
  EXPECT_NE(all.find("FRAME \"ABORT\\ntransaction:T9\\n\\n\\u0000"), std::string::npos) << all;
}

// A server that accepts none of the offered STOMP names: the end of the refused handshake
// reaches the STOMP client, which says why, then prints its disconnect line; no
// WebSocket-level line.
TEST(STOMPConsole, RefusedHandshakePrintsTheSTOMPDisconnectLine) {
  // The peer accepts only a subprotocol the console never offers.
  test::NodePeer peer("ws-peer.js", {"--protocols", "something-else"});
  Console con;
  con.Command(test::OpenCommand(peer.Url()));
  ASSERT_TRUE(con.WaitFor("\"event\": \"disconnect\"")) << ::testing::PrintToString(con.Seen());
  // The whole output after the open is exactly these two lines: no other error and no line from
  // the WebSocket layer.
  EXPECT_EQ(con.Seen(),
            (std::vector<std::string>{
                "{\"event\": \"error\", \"description\": \"open failed: the server accepted none "
                "of the offered subprotocols (v12.stomp, v11.stomp, v10.stomp)\"}",
                "{\"event\": \"disconnect\", \"protocol\": \"stomp\", \"params\":{\"code\": 0}}"}));
}

// Every STOMP command that sends a frame, given while no STOMP connection is open, prints an
// error line naming it; the options commands need no connection.
TEST(STOMPConsole, CommandsWithoutAConnectionSaySo) {
  Console con;
  const char* words[] = {
      "subscribe",          "unsubscribe",       "send",      "ack", "nack", "begin-transaction",
      "commit-transaction", "abort-transaction", "disconnect"};
  for (const char* w : words) {
    // One set of params carries every field any of these commands could need, so each fails only
    // for want of a connection.
    con.Command(test::StompCommand(
        w,
        "\"id\": \"1\", \"destination\": \"/queue/x\", \"text\": \"t\", \"transaction\": \"T\""));
    ASSERT_TRUE(con.WaitFor("\"event\": \"error\"")) << w;
    EXPECT_EQ(con.Last(), std::string("{\"event\": \"error\", \"description\": \"") + w +
                              ": no open connection, nothing sent\"}");
  }
  // Options commands such as heartbeat answer with their own event line even while nothing is
  // open.
  con.Command(test::StompCommand("heartbeat", "\"enabled\": false"));
  ASSERT_TRUE(con.WaitFor("\"event\": \"heartbeat\""));
  con.Command("{\"message\":\"write\", \"params\":{\"text\": \"x\"}}");
  ASSERT_TRUE(con.WaitFor("\"event\": \"error\""));
  EXPECT_EQ(con.Last(),
            "{\"event\": \"error\", \"description\": \"write: no open connection, nothing sent\"}");
}

// "open" and "send" piped at once: the SEND either reaches the peer after the CONNECT or the
// console says it was not sent; it is never lost without a word.
TEST(STOMPConsole, SendRightAfterOpenIsSentOrReported) {
  test::ChildProcess peer;
  peer.Start({"node", test::SourceDir() + "/tests/peers/stomp-peer.js"});
  auto listening = peer.WaitForLine("LISTENING", 10s);
  if (!listening) {
    if (test::PeersRequired()) FAIL() << "the STOMP peer did not start";
    GTEST_SKIP() << "no node";
  }
  Console con;
  // Both commands arrive in a single write, so the console already holds the SEND before its
  // connect has finished.
  con.Command(
      test::OpenCommand("ws://127.0.0.1:" + listening->substr(listening->find(' ') + 1) + "/") +
      "\n" + test::StompCommand("send", "\"destination\": \"/queue/early\", \"text\": \"early\""));
  ASSERT_TRUE(con.WaitFor("\"event\": \"connect\"")) << ::testing::PrintToString(con.Seen());
  con.Command(test::StompCommand("unsubscribe", "\"id\": \"end\""));
  std::vector<std::string> frames;
  ASSERT_TRUE(peer.WaitForLine("UNSUBSCRIBE", 10s, &frames)) << ::testing::PrintToString(frames);
  bool sent = false;
  for (const auto& f : frames)
    sent = sent || f.find("FRAME \"SEND\\ndestination:/queue/early") == 0;
  bool reported = false;
  for (const auto& l : con.Seen())
    reported =
        reported ||
        l == "{\"event\": \"error\", \"description\": \"send: no open connection, nothing sent\"}";
  // Exactly one of the two must hold: a frame sent and also reported fails, and so does one lost
  // without a word.
  EXPECT_NE(sent, reported) << ::testing::PrintToString(frames)
                            << ::testing::PrintToString(con.Seen());
}

// The user name is a JSON string: the line shows its decoded value, escaped again where JSON
// needs it; the line stays strict JSON.
TEST(STOMPConsole, UserNameIsEchoedAsTyped) {
  Console con;
  // Raw JSON escape text: it decodes to a, quote, b, backslash, c, e-acute, space, d.
  const std::string typed = R"(a\"b\\c\u00e9 d)";
  con.Command(test::StompCommand(
      "authentication", "\"enabled\": true, \"username\": \"" + typed + "\", \"password\": \"p\""));
  auto line = con.WaitFor("\"event\": \"authentication\"");
  ASSERT_TRUE(line);
  EXPECT_EQ(con.Last(),
            "{\"event\": \"authentication\", \"protocol\": \"stomp\", \"params\": "
            "{\"enabled\": true, \"username\": \"a\\\"b\\\\c\xC3\xA9 d\", \"password\": "
            "\"********\"}}");
  EXPECT_EQ(line->object["params"].object["username"].text, "a\"b\\c\xC3\xA9 d");
}

TEST(STOMPConsole, AuthenticationLinesAndTheBrokersAnswer) {
  REQUIRE_BROKER();
  Console con;
  // Wrong password: the broker's ERROR becomes the error line; the password is never shown.
  con.Command(test::StompCommand(
      "authentication", "\"enabled\": true, \"username\": \"guest\", \"password\": \"s3cr3t-pw\""));
  // The authentication line shows eight asterisks, never the password itself.
  ASSERT_TRUE(con.WaitFor("\"event\": \"authentication\""));
  EXPECT_EQ(con.Last(),
            "{\"event\": \"authentication\", \"protocol\": \"stomp\", \"params\": "
            "{\"enabled\": true, \"username\": \"guest\", \"password\": \"********\"}}");
  con.Command(test::OpenCommand(BrokerURL()));
  auto error = con.WaitFor("\"event\": \"error\"");
  ASSERT_TRUE(error) << ::testing::PrintToString(con.Seen());
  // content-length 32 is the byte count of "Access refused for user 'guest'" plus its newline: 31
  // + 1. It is printed as a number, not as a string.
  EXPECT_EQ(con.Last(),
            "{\"event\": \"error\", \"protocol\": \"stomp\", \"params\":{\"text\": "
            "\"Access refused for user 'guest'\\n\", \"content-type\": \"text/plain\", "
            "\"content-length\": 32, \"receipt-id\": \"\"}}");
  // Closes the refused connection; the disconnect line is awaited but its result is not checked.
  con.Command("{\"message\":\"close\"}");
  con.WaitFor("\"event\": \"disconnect\"");

  // The right password.
  con.Command(test::StompCommand(
      "authentication", "\"enabled\": true, \"username\": \"guest\", \"password\": \"guest\""));
  ASSERT_TRUE(con.WaitFor("\"event\": \"authentication\""));
  con.Command(test::OpenCommand(BrokerURL()));
  ASSERT_TRUE(con.WaitFor("\"event\": \"connect\"")) << ::testing::PrintToString(con.Seen());
  con.Command("{\"message\":\"close\"}");
  con.WaitFor("\"event\": \"disconnect\"");

  // Off again: no login at all (the broker's default user).
  con.Command(test::StompCommand("authentication", "\"enabled\": false"));
  ASSERT_TRUE(con.WaitFor("\"event\": \"authentication\""));
  EXPECT_EQ(
      con.Last(),
      "{\"event\": \"authentication\", \"protocol\": \"stomp\", \"params\": {\"enabled\": false}}");
  con.Command(test::OpenCommand(""));  // reconnects to the URL set before
  ASSERT_TRUE(con.WaitFor("\"event\": \"connect\""));
  // The wrong password from the first step appears in no line of the whole session.
  for (const auto& l : con.Seen()) EXPECT_EQ(l.find("s3cr3t-pw"), std::string::npos) << l;
}

TEST(STOMPConsole, NegotiatedHeartBeatsKeepAnIdleConnection) {
  REQUIRE_BROKER();
  Console con;
  // Asks for no beats from the broker and offers one every 1000 ms, which the connect line then
  // shows as "0,1000".
  con.Command(
      test::StompCommand("heartbeat", "\"enabled\": true, \"incoming\": 0, \"outgoing\": 1000"));
  ASSERT_TRUE(con.WaitFor("\"event\": \"heartbeat\""));
  EXPECT_EQ(con.Last(),
            "{\"event\": \"heartbeat\", \"protocol\": \"stomp\", \"params\": "
            "{\"enabled\": true, \"incoming\": 0, \"outgoing\": 1000}}");
  con.Command(test::OpenCommand(BrokerURL()));
  auto connect = con.WaitFor("\"event\": \"connect\"");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->object["params"].object["heartbeat"].text, "0,1000");
  // Idle for more than 5 s (the broker drops a silent client after about 1.5 s).
  EXPECT_FALSE(con.WaitFor("\"event\": \"disconnect\"", 5500ms));
  // After the idle wait, a message round trip shows the connection is still live.
  const std::string dest = Unique("/topic/hb.");
  con.Command(test::StompCommand("subscribe", "\"id\": \"h\", \"destination\": \"" + dest + "\""));
  std::optional<Json> m;
  for (int i = 0; i < 50 && !m; ++i) {
    con.Command(
        test::StompCommand("send", "\"destination\": \"" + dest + "\", \"text\": \"alive\""));
    m = con.WaitFor("\"event\": \"message\"", 200ms);
  }
  EXPECT_TRUE(m);
}

TEST(STOMPConsole, RefusedValuesPrintAnErrorLineAndTheProgramGoesOn) {
  test::ChildProcess peer;
  peer.Start({"node", test::SourceDir() + "/tests/peers/stomp-peer.js"});
  auto listening = peer.WaitForLine("LISTENING", 10s);
  if (!listening) {
    if (test::PeersRequired()) FAIL() << "the STOMP peer did not start";
    GTEST_SKIP() << "no node";
  }
  const std::string url = "ws://127.0.0.1:" + listening->substr(listening->find(' ') + 1) + "/";
  Console con;
  con.Command(test::OpenCommand(url));
  ASSERT_TRUE(con.WaitFor("\"event\": \"connect\""));
  // A header without a name cannot be sent in any STOMP version.
  con.Command(test::StompCommand(
      "send", "\"destination\": \"/queue/a\", \"text\": \"x\", \"headers\": {\"\": \"v\"}"));
  // The refused SEND gives an error line and nothing else; the commands that follow still reach
  // the peer.
  ASSERT_TRUE(con.WaitFor("\"event\": \"error\""));
  EXPECT_EQ(con.Last(),
            "{\"event\": \"error\", \"description\": \"STOMP header names must not be empty\"}");
  // Still running and connected: the next commands reach the peer.
  con.Command(test::StompCommand("begin-transaction", "\"transaction\": \"T\""));
  con.Command(test::StompCommand("nack", "\"id\": \"m1\", \"transaction\": \"T\""));
  con.Command(test::StompCommand("ack", "\"id\": \"m2\""));
  con.Command(test::StompCommand("unsubscribe", "\"id\": \"s\""));
  std::vector<std::string> frames;
  ASSERT_TRUE(peer.WaitForLine("UNSUBSCRIBE", 10s, &frames)) << ::testing::PrintToString(frames);
  std::string all;
  for (const auto& f : frames) all += f + "\n";
  // No frame at all was sent for the refused SEND.
  EXPECT_EQ(all.find("/queue/a"), std::string::npos) << all;  // nothing of the refused frame
  EXPECT_NE(all.find("FRAME \"BEGIN\\ntransaction:T\\n\\n\\u0000\""), std::string::npos) << all;
  EXPECT_NE(all.find("FRAME \"NACK\\nid:m1\\ntransaction:T\\n\\n\\u0000\""), std::string::npos)
      << all;
  EXPECT_NE(all.find("FRAME \"ACK\\nid:m2\\n\\n\\u0000\""), std::string::npos) << all;
}

TEST(STOMPConsole, ReceiptLineFromAPeerThatAnswersDisconnect) {
  test::ChildProcess peer;
  peer.Start({"node", test::SourceDir() + "/tests/peers/stomp-peer.js"});
  auto listening = peer.WaitForLine("LISTENING", 10s);
  if (!listening) {
    if (test::PeersRequired()) FAIL() << "the STOMP peer did not start";
    GTEST_SKIP() << "no node";
  }
  const std::string url = "ws://127.0.0.1:" + listening->substr(listening->find(' ') + 1) + "/";
  Console con;
  con.Command(test::OpenCommand(url));
  ASSERT_TRUE(con.WaitFor("\"event\": \"connect\""));
  con.Command(test::StompCommand("disconnect"));
  // The peer answers DISCONNECT with a RECEIPT, which the console prints before its disconnect
  // line.
  auto receipt = con.WaitFor("\"event\": \"receipt\"");
  ASSERT_TRUE(receipt);
  const std::string id = receipt->object["params"].object["receipt-id"].text;
  const int n = std::atoi(id.c_str());
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 9998);
  EXPECT_EQ(con.Last(),
            "{\"event\": \"receipt\", \"protocol\": \"stomp\", \"params\":{\"receipt-id\": \"" +
                id + "\"}}");
  ASSERT_TRUE(con.WaitFor("\"event\": \"disconnect\""));
  EXPECT_EQ(con.Last(),
            "{\"event\": \"disconnect\", \"protocol\": \"stomp\", \"params\":{\"code\": 1000}}");
  std::vector<std::string> frames;
  ASSERT_TRUE(peer.WaitForLine("DISCONNECT", 5s, &frames));
  // The DISCONNECT frame, the last one collected, carried the same receipt id that the receipt
  // line reported.
  EXPECT_NE(frames.back().find("receipt:" + id), std::string::npos) << frames.back();
}

TEST(STOMPConsole, UsageNamesTheLocalBroker) {
  Console con;
  con.Command("help");
  // The usage text begins with this header, then a heading line, then the open example checked
  // below.
  ASSERT_TRUE(con.Child().WaitForLine("***qzvSTOMPClient usage***", 10s));
  auto open = con.Child().ReadLine(5s);  // ***BASICS***
  open = con.Child().ReadLine(5s);
  ASSERT_TRUE(open);
  EXPECT_EQ(*open,
            "[open a new WebSocket STOMP connection] {\"message\":\"open\", \"params\":{\"url\": "
            "\"ws://127.0.0.1:15674/ws\"}}");
}

// The console reaches the broker through a proxy that wants a login: with a wrong password the
// open fails (so the proxy is in the path), with the right one a message goes out and comes
// back. No password is ever printed.
class STOMPConsoleThroughAProxy : public ::testing::TestWithParam<test::ProxyPeer::Kind> {};

std::string ProxyCommand(uint16_t port, const char* type, const std::string& password) {
  // The password is put into the JSON as it is, without escaping; the passwords used in this test
  // are plain letters, digits and a dash.
  return "{\"message\":\"proxy\", \"params\":{\"enabled\": true, \"host\": \"127.0.0.1\", "
         "\"port\": " +
         std::to_string(port) + ", \"type\": \"" + type +
         "\", \"username\": \"qzv\", \"password\": \"" + password + "\"}}";
}

TEST_P(STOMPConsoleThroughAProxy, SendsAndReceivesOneMessage) {
  using Kind = test::ProxyPeer::Kind;
  const Kind kind = GetParam();
  // A missing proxy program skips the test, unless peers are required, in which case it fails.
  if (!test::HaveProgram(test::ProxyPeer::Program(kind))) {
    if (test::PeersRequired()) FAIL() << test::ProxyPeer::Program(kind) << " is not installed";
    GTEST_SKIP() << test::ProxyPeer::Program(kind) << " is not installed";
  }
  REQUIRE_BROKER();
  // Both passwords are random, so searching the output for them cannot hit anything by chance.
  const std::string secret = "Pr0xy-" + NewGuidText().substr(0, 8);
  const std::string wrong = "Wr0ng-" + NewGuidText().substr(0, 8);
  test::ProxyPeer proxy(kind, "qzv", secret);
  // Tinyproxy is driven as an HTTP proxy; the other kind is driven as SOCKS5.
  const char* type = kind == Kind::Tinyproxy ? "http" : "socks5";
  Console con;
  con.Command(ProxyCommand(proxy.Port(), type, wrong));
  ASSERT_TRUE(con.WaitFor("\"proxy\""));
  EXPECT_EQ(con.Last(),
            "{\"event\": \"options\", \"params\":{\"proxy\": {\"enabled\": true, "
            "\"host\": \"127.0.0.1\", \"port\": " +
                std::to_string(proxy.Port()) + ", \"type\": \"" + type +
                "\", \"username\": \"qzv\", \"password\": \"********\"}}}");
  con.Command(test::OpenCommand(BrokerURL()));
  // The open fails with the wrong password, which shows the traffic really goes through the proxy.
  ASSERT_TRUE(con.WaitFor("\"event\": \"error\"")) << ::testing::PrintToString(con.Seen());

  con.Command(ProxyCommand(proxy.Port(), type, secret));
  ASSERT_TRUE(con.WaitFor("\"proxy\""));
  con.Command(test::OpenCommand(BrokerURL()));
  ASSERT_TRUE(con.WaitFor("\"event\": \"connect\"")) << ::testing::PrintToString(con.Seen());
  const std::string dest = Unique("/topic/proxy.");
  con.Command(test::StompCommand("subscribe", "\"id\": \"p1\", \"destination\": \"" + dest + "\""));
  std::optional<Json> message;
  for (int i = 0; i < 50 && !message; ++i) {
    con.Command(
        test::StompCommand("send", "\"destination\": \"" + dest + "\", \"text\": \"via proxy\""));
    message = con.WaitFor("\"event\": \"message\"", 200ms);
  }
  ASSERT_TRUE(message) << ::testing::PrintToString(con.Seen());
  EXPECT_EQ(message->object["params"].object["text"].text, "via proxy");
  con.Command(test::StompCommand("disconnect"));
  ASSERT_TRUE(con.WaitFor("\"event\": \"disconnect\""));
  // Neither the right nor the wrong password appears in any line printed.
  for (const auto& line : con.Seen()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(wrong), std::string::npos) << line;
  }
}

// Runs the proxy test once for each proxy program; the program's name becomes each instance's
// name.
INSTANTIATE_TEST_SUITE_P(Each, STOMPConsoleThroughAProxy,
                         ::testing::Values(test::ProxyPeer::Kind::Tinyproxy,
                                           test::ProxyPeer::Kind::Microsocks),
                         [](const auto& info) {
                           return std::string(test::ProxyPeer::Program(info.param));
                         });

}  // namespace
}  // namespace qzv
