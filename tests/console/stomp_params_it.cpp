// The console program's STOMP parameters, through its standard input: "ack" modes, custom
// "headers" and "receipt" of "subscribe" and "send", the virtual host of "authentication", the
// end of a session whose login was refused, header values decoded in the message line, and the
// usage text. Against RabbitMQ (web-STOMP) and ActiveMQ (plain STOMP, started here).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Broker.h"
#include "ConsoleProgram.h"
#include "Process.h"
#include "qzvBase_Helpers.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

using test::BrokerURL;

// The console program with its banner read (not quiet: the usage text is part of what these
// tests read).
struct Console : test::ConsoleProgram {
  Console() : test::ConsoleProgram({}, /*quiet=*/false) {}
};

std::string Unique(const std::string& prefix) {
  return prefix + NewGuidText().substr(0, 12);
}
std::string ReceiptLine(const std::string& id) {
  return "{\"event\": \"receipt\", \"protocol\": \"stomp\", \"params\":{\"receipt-id\": \"" + id +
         "\"}}";
}
// The value of "name": "..." in a line (no escapes in it).
std::string Member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\": \"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "<absent>";
  const size_t start = at + key.size();
  return line.substr(start, line.find('"', start) - start);
}

#define SEEN(con) ::testing::PrintToString((con).Seen())

// Client acknowledgement: the message line carries the ack id, and the ACK of it is taken (an
// ACK on an automatic subscription ends the session at this broker). "receipt" gets its
// receipt line, custom "headers" go along, and values the command cannot use send nothing.
TEST(STOMPConsoleParams, AckModesHeadersAndReceiptsWithTheBroker) {
  REQUIRE_BROKER();
  Console con;
  ASSERT_TRUE(con.OpenStomp(BrokerURL())) << SEEN(con);

  // Refused parameters: an error line each, and nothing sent (no receipt follows).
  con.Line(test::StompCommand("subscribe",
                              "\"id\": \"x\", \"destination\": \"/topic/x\", \"ack\": "
                              "\"sometimes\", \"receipt\": \"never-1\""));
  auto e = con.WaitFor("\"event\": \"error\"");
  ASSERT_TRUE(e) << SEEN(con);
  EXPECT_EQ(*e,
            "{\"event\": \"error\", \"description\": \"subscribe: \\\"ack\\\" must be "
            "\\\"auto\\\", \\\"client\\\" or \\\"client-individual\\\"\"}");
  con.Line(
      test::StompCommand("send",
                         "\"destination\": \"/topic/x\", \"text\": \"t\", \"headers\": [1, 2], "
                         "\"receipt\": \"never-2\""));
  e = con.WaitFor("\"event\": \"error\"");
  ASSERT_TRUE(e) << SEEN(con);
  EXPECT_NE(e->find("send: \\\"headers\\\" must be an object"), std::string::npos) << *e;

  const std::string queue = Unique("/queue/console-ack.");
  con.Line(test::StompCommand("subscribe",
                              "\"id\": \"a1\", \"destination\": \"" + queue +
                                  "\", \"ack\": \"client-individual\", \"receipt\": \"sub:1\""));
  ASSERT_TRUE(con.WaitFor(ReceiptLine("sub:1"))) << SEEN(con);
  con.Line(test::StompCommand("send",
                              "\"destination\": \"" + queue +
                                  "\", \"text\": \"first\", \"headers\": {\"x-note\": \"a:b\", "
                                  "\"priority\": 5, \"x-flag\": true}, \"receipt\": \"send:1\""));
  auto m = con.WaitFor("\"event\": \"message\"");
  ASSERT_TRUE(m) << SEEN(con);
  const std::string ack = Member(*m, "ack");
  ASSERT_FALSE(ack.empty()) << *m;
  ASSERT_TRUE(con.Saw(ReceiptLine("send:1"))) << SEEN(con);

  con.Line(test::StompCommand("ack", "\"id\": \"" + ack + "\""));
  // The session goes on after the ACK: the next message arrives, then its receipt.
  con.Line(test::StompCommand(
      "send", "\"destination\": \"" + queue + "\", \"text\": \"second\", \"receipt\": \"send:2\""));
  m = con.WaitFor("\"event\": \"message\"");
  ASSERT_TRUE(m) << SEEN(con);
  EXPECT_EQ(Member(*m, "text"), "second");
  ASSERT_TRUE(con.Saw(ReceiptLine("send:2"))) << SEEN(con);
  con.Line(test::StompCommand("ack", "\"id\": \"" + Member(*m, "ack") + "\""));
  con.Line(test::StompCommand("unsubscribe", "\"id\": \"a1\""));
  con.Line(test::StompCommand("disconnect"));
  ASSERT_TRUE(con.WaitFor("\"event\": \"disconnect\"")) << SEEN(con);
  EXPECT_EQ(con.Count("never-"), 0u) << SEEN(con);
  EXPECT_EQ(con.Count("\"event\": \"error\""), 2u) << SEEN(con);
}

// A refused login ends the session at once (error line, then disconnect line); a later open
// with the right password connects. The virtual host goes in CONNECT's "host": one the broker
// does not know is refused the same way, "/" connects.
TEST(STOMPConsoleParams, RefusedConnectEndsTheSessionAndALaterOpenWorks) {
  REQUIRE_BROKER();
  struct Case {
    const char* name;
    std::string bad, good;  // the authentication commands
    std::string refusal;    // the error line's text
    std::string confirmation;
  };
  const std::vector<Case> cases = {
      {"password",
       test::StompCommand("authentication",
                          "\"enabled\": true, \"username\": \"guest\", \"password\": \"wrong\""),
       test::StompCommand("authentication",
                          "\"enabled\": true, \"username\": \"guest\", \"password\": \"guest\""),
       "Access refused for user 'guest'\\n",  // the body ends in LF
       "{\"event\": \"authentication\", \"protocol\": \"stomp\", \"params\": {\"enabled\": true, "
       "\"username\": \"guest\", \"password\": \"********\"}}"},
      {"virtual host", test::StompCommand("authentication", "\"host\": \"qzv-no-such-vhost\""),
       test::StompCommand("authentication", "\"host\": \"/\""),
       "Virtual host 'qzv-no-such-vhost' access denied",
       "{\"event\": \"authentication\", \"protocol\": \"stomp\", \"params\": {\"host\": "
       "\"qzv-no-such-vhost\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Console con;
    con.Line(c.bad);
    ASSERT_TRUE(con.WaitFor("\"event\": \"authentication\"")) << SEEN(con);
    if (c.confirmation.find("host") != std::string::npos) {
      EXPECT_EQ(con.Seen().back(), c.confirmation);
    }
    con.Line(test::OpenCommand(BrokerURL()));
    auto e = con.WaitFor("\"event\": \"error\"");
    ASSERT_TRUE(e) << SEEN(con);
    EXPECT_EQ(Member(*e, "text"), c.refusal) << *e;
    auto d = con.WaitFor("\"event\": \"disconnect\"");
    ASSERT_TRUE(d) << SEEN(con);
    EXPECT_EQ(*d,
              "{\"event\": \"disconnect\", \"protocol\": \"stomp\", \"params\":{\"code\": 1000}}");

    con.Line(c.good);
    ASSERT_TRUE(con.WaitFor("\"event\": \"authentication\"")) << SEEN(con);
    ASSERT_TRUE(con.OpenStomp(BrokerURL())) << SEEN(con);
    const std::string dest = Unique("/topic/relogin.");
    con.Line(test::StompCommand(
        "subscribe", "\"id\": \"r\", \"destination\": \"" + dest + "\", \"receipt\": \"r\""));
    ASSERT_TRUE(con.WaitFor(ReceiptLine("r"))) << SEEN(con);
  }
}

// A CR or LF in a value (typed raw, or as a JSON escape in "headers") can never start a header
// line of its own: a 1.2 session sends it escaped (a colon in a name too); 1.1 escapes the colon
// but refuses the line break; 1.0 refuses both, with an error line and nothing sent.
TEST(STOMPConsoleParams, LineBreaksAndColonsInHeadersByVersion) {
  struct Case {
    const char* version;
    std::string frame;  // the SEND as the peer reports it, or the error line's text
  };
  const std::vector<Case> cases = {
      {"1.2",
       "FRAME \"SEND\\ndestination:/queue/a\\\\rSEND\\ncontent-length:1\\nx-note:a\\\\nb\xC3\xA9"
       "\\nx\\\\cy:1\\n\\nx\\u0000\""},
      {"1.1", "STOMP header \\\"destination\\\" must not contain CR, LF or NUL characters"},
      {"1.0", "STOMP header \\\"destination\\\" must not contain CR, LF or NUL characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    test::ChildProcess peer;
    peer.Start(
        {"node", test::SourceDir() + "/tests/peers/stomp-peer.js", "--stomp-version", c.version});
    auto listening = peer.WaitForLine("LISTENING", 10s);
    if (!listening) {
      if (test::PeersRequired()) FAIL() << "the STOMP peer did not start";
      GTEST_SKIP() << "no node";
    }
    const std::string url = "ws://127.0.0.1:" + listening->substr(listening->find(' ') + 1) + "/";
    Console con;
    ASSERT_TRUE(con.OpenStomp(url)) << SEEN(con);
    con.Line(
        test::StompCommand("send",
                           "\"destination\": \"/queue/a\rSEND\", \"text\": \"x\", \"headers\": "
                           "{\"x-note\": \"a\\nb\\u00e9\", \"x:y\": \"1\"}"));
    // Then a frame that goes out in every version, with a colon in a value.
    con.Line(test::StompCommand("send",
                                "\"destination\": \"/queue/b\", \"text\": \"y\", \"headers\": "
                                "{\"x-time\": \"12:30\"}"));
    std::vector<std::string> frames;
    auto last = peer.WaitForLine("destination:/queue/b", 10s, &frames);
    ASSERT_TRUE(last) << ::testing::PrintToString(frames);
    EXPECT_NE(last->find(std::string(c.version) == "1.0" ? "x-time:12:30" : "x-time:12\\\\c30"),
              std::string::npos)
        << *last;
    if (std::string(c.version) == "1.2") {
      ASSERT_GE(frames.size(), 2u);
      EXPECT_EQ(frames[frames.size() - 2], c.frame);
      EXPECT_EQ(con.Count("\"event\": \"error\""), 0u) << SEEN(con);
    } else {
      for (const auto& f : frames) EXPECT_EQ(f.find("/queue/a"), std::string::npos) << f;
      auto e = con.WaitFor("\"event\": \"error\"");
      ASSERT_TRUE(e) << SEEN(con);
      EXPECT_EQ(*e, "{\"event\": \"error\", \"description\": \"" + c.frame + "\"}");
    }
  }
}

// ActiveMQ's message ids hold colons, which a 1.2 session receives escaped: the message line
// shows the id as the broker meant it, and the ACK of its ack id is taken.
TEST(STOMPConsoleParams, ActiveMQMessageLineShowsTheIdDecoded) {
  test::ChildProcess broker;
  broker.Start({"bash", test::SourceDir() + "/tests/peers/activemq-peer.sh"});
  auto listening = broker.WaitForLine("LISTENING", 120s);
  if (!listening) {
    if (test::PeersRequired()) FAIL() << "ActiveMQ did not start";
    GTEST_SKIP() << "no ActiveMQ";
  }
  const std::string port = listening->substr(listening->find(' ') + 1);
  Console con;
  con.Line(test::OpenCommand("tcp://127.0.0.1:" + port));
  auto c = con.WaitFor("\"event\": \"connect\"");
  ASSERT_TRUE(c) << SEEN(con);
  EXPECT_EQ(Member(*c, "version"), "1.2");
  const std::string queue = Unique("/queue/console.");
  con.Line(test::StompCommand("subscribe", "\"id\": \"s:1\", \"destination\": \"" + queue +
                                               "\", \"ack\": \"client\", \"receipt\": \"sub:1\""));
  ASSERT_TRUE(con.WaitFor(ReceiptLine("sub:1"))) << SEEN(con);
  con.Line(test::StompCommand("send", "\"destination\": \"" + queue + "\", \"text\": \"hello\""));
  auto m = con.WaitFor("\"event\": \"message\"");
  ASSERT_TRUE(m) << SEEN(con);
  EXPECT_EQ(Member(*m, "destination"), queue);
  EXPECT_EQ(Member(*m, "subscription"), "s:1");
  const std::string id = Member(*m, "id");
  EXPECT_EQ(id.rfind("ID:", 0), 0u) << *m;
  EXPECT_EQ(id.find('\\'), std::string::npos) << *m;
  const std::string ack = Member(*m, "ack");
  EXPECT_EQ(ack.rfind("ID:", 0), 0u) << *m;
  con.Line(test::StompCommand("ack", "\"id\": \"" + ack + "\""));
  con.Line(test::StompCommand("disconnect"));
  ASSERT_TRUE(con.WaitFor("\"event\": \"receipt\"")) << SEEN(con);
  EXPECT_EQ(con.Count("\"event\": \"error\""), 0u) << SEEN(con);
}

// The usage text names every STOMP command word and the new parameters, and says how the broker
// reads the heart-beat values.
TEST(STOMPConsoleParams, UsageListsEveryCommandAndParameter) {
  Console con;
  con.Line("HELP");
  ASSERT_TRUE(con.WaitFor("virtual host", 10s)) << SEEN(con);
  std::string text;
  for (const auto& l : con.Seen()) text += l + "\n";
  for (const char* word :
       {"\"message\":\"subscribe\"", "\"message\":\"unsubscribe\"", "\"message\":\"send\"",
        "\"message\":\"ack\"", "\"message\":\"nack\"", "\"message\":\"begin-transaction\"",
        "\"message\":\"commit-transaction\"", "\"message\":\"abort-transaction\"",
        "\"message\":\"disconnect\"", "\"message\":\"authentication\"", "\"message\":\"heartbeat\"",
        "\"ack\": \"client-individual\"", "\"headers\": {", "\"receipt\":", "\"host\": \"/\"",
        "\"transaction\": \"tx-1\"", "milliseconds",
        "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", \"protocol\":\"stomp\", "
        "\"params\":{\"enabled\": true, \"incoming\": 30, \"outgoing\": 30}}"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace qzv
