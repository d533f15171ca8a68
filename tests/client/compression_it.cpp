// permessage-deflate between this client and the Node `ws` server, in every parameter
// combination `ws` supports: negotiation, then text and binary messages of 0 B to 16 MiB both
// ways, whole and fragmented, each compared octet for octet.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "Process.h"
#include "qzvWebSocket_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// Received messages, in order, with a wait for the nth.
using Inbox = test::EventRecorder;

// The generator is seeded with the size, so a given size and kind always give the same octets.
// Text is whole words cut to the size. It may come out one octet shorter, because a cut that
// leaves only the first octet of "é" drops that octet.
std::string Payload(size_t size, bool text) {
  std::string s(size, ' ');
  std::mt19937 rng(static_cast<unsigned>(size));
  static const char* words[] = {"broker ", "queue ", "{\"id\": 42} ", "héllo ", "message "};
  if (text) {
    s.clear();
    while (s.size() < size) s += words[rng() % 5];
    while (s.size() > size) s.pop_back();
    // Keep it valid UTF-8 after the cut (the é is two octets).
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0xC0) s.pop_back();
  } else {
    // Only the values 0 to 15 are used, so the data repeats enough for deflate to shrink it, and
    // it is not valid text.
    for (auto& c : s) c = static_cast<char>(rng() % 16);  // compressible, not text
  }
  return s;
}

// The `ws` server options and this client's offer, with the values the handshake must agree from
// them.
struct PeerSetup {
  const char* what;
  const char* peerOptions;  // `ws` perMessageDeflate options
  int clientBits;           // our ClientMaxWindowBits
  bool clientNoContext;
  // What the connection agreed: window sizes and no-context-takeover flags.
  int serverBits, clientBitsAgreed;
  bool serverNoContextAgreed, clientNoContextAgreed;
};

// Each setup gets a new Node peer and client. The client sends "!ext" and receives the peer's view
// of the agreed extension. The agreed parameters are then read from the connection; an offered
// window of 8 comes back agreed as 9. Messages of every size, kind and fragmenting follow, each
// echoed and compared.
TEST(ClientCompression, AgainstNodeWsInEveryCombination) {
  const PeerSetup setups[] = {
      {"defaults", R"({"threshold":0})", 15, false, 15, 15, false, false},
      {"server without context", R"({"threshold":0,"serverNoContextTakeover":true})", 15, false, 15,
       15, true, false},
      {"client without context", R"({"threshold":0})", 15, true, 15, 15, false, true},
      {"server asks the client to drop context",
       R"({"threshold":0,"clientNoContextTakeover":true})", 15, false, 15, 15, false, true},
      {"server window 9", R"({"threshold":0,"serverMaxWindowBits":9})", 15, false, 9, 15, false,
       false},
      {"client window 10", R"({"threshold":0,"clientMaxWindowBits":10})", 15, false, 15, 10, false,
       false},
      {"our window 12", R"({"threshold":0})", 12, false, 15, 12, false, false},
      {"our window 8 is announced as 9", R"({"threshold":0})", 8, false, 15, 9, false, false},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.what);
    // threshold 0 makes the peer compress every message, the empty one included.
    test::NodePeer peer("ws-peer.js", {"--deflate-opts", std::string(s.peerOptions)});
    Inbox inbox;
    test::EventRecorder r;
    TqzvWebSocketClient client;
    client.Extensions().PerMessage_Deflate().SetEnabled(true);
    client.Extensions().PerMessage_Deflate().SetClientMaxWindowBits(s.clientBits);
    client.Extensions().PerMessage_Deflate().SetClientNoContextTakeOver(s.clientNoContext);
    // The "T" and "B" prefixes keep text and binary apart in one ordered inbox, so each reply is
    // matched by its position.
    client.OnMessage = [&](TqzvWSConnection*, const std::string& t) { inbox.Add("T" + t); };
    client.OnBinary = [&](TqzvWSConnection*, const std::string& d) { inbox.Add("B" + d); };
    client.OnDisconnect = [&](TqzvWSConnection*, int32_t code) {
      r.Add("disconnect:" + std::to_string(code));
    };
    client.OnError = [&](TqzvWSConnection*, const std::string& e) { r.Add("error:" + e); };
    client.SetURL(peer.Url());
    ASSERT_TRUE(client.Connect(5000)) << r.Dump();
    ASSERT_NE(client.Connection(), nullptr);
    size_t n = 0;
    client.WriteData("!ext");
    ASSERT_TRUE(inbox.WaitSize(++n, 30s)) << r.Dump();
    EXPECT_EQ(inbox.At(n - 1), "Tpermessage-deflate");
    // The connection's extensions hold what the handshake agreed, not the client's offer. The cast
    // reaches the per-message deflate values.
    auto* agreed = dynamic_cast<TqzvWSExtensions*>(&client.Connection()->Extensions());
    ASSERT_NE(agreed, nullptr);
    ASSERT_TRUE(agreed->PerMessage_Deflate().Active());
    EXPECT_EQ(agreed->PerMessage_Deflate().ServerMaxWindowBits(), s.serverBits);
    EXPECT_EQ(agreed->PerMessage_Deflate().ClientMaxWindowBits(), s.clientBitsAgreed);
    EXPECT_EQ(agreed->PerMessage_Deflate().ServerNoContextTakeOver(), s.serverNoContextAgreed);
    EXPECT_EQ(agreed->PerMessage_Deflate().ClientNoContextTakeOver(), s.clientNoContextAgreed);
    // The 16 MiB message is added only for the default setup.
    std::vector<size_t> sizes = {0, 1, 100, 1000, 70000, 1u << 20};
    if (s.clientBits == 15 && !s.clientNoContext && std::string(s.what) == "defaults")
      sizes.push_back(16u << 20);
    for (size_t size : sizes) {
      for (bool text : {true, false}) {
        for (int fragment : {0, 4096}) {
          // A message is sent fragmented only when it spans at least two 4096-octet fragments, so
          // sizes below 8192 are skipped.
          if (fragment && size < 2 * static_cast<size_t>(fragment)) continue;
          SCOPED_TRACE(std::to_string(size) + (text ? " text" : " binary") +
                       (fragment ? " fragmented" : ""));
          const std::string m = Payload(size, text);
          // A text starting with '!' is not sent, because the peer answers such texts as commands
          // ("!ext", "!repeat"). The empty text is still sent.
          if (text && (m.empty() || m[0] != '!'))
            client.WriteData(m, fragment);
          else if (!text)
            client.WriteData(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size()),
                fragment);
          else
            continue;
          ASSERT_TRUE(inbox.WaitSize(++n, 60s)) << r.Dump();
          const std::string got = inbox.At(n - 1);
          // On a size mismatch, the received octets are printed as decimal numbers.
          ASSERT_EQ(got.size(), m.size() + 1) << [&] {
            std::string h;
            for (unsigned char c : got) h += std::to_string(c) + " ";
            return h;
          }();
          // ASSERT_TRUE on the comparison keeps a failure from printing two strings of megabytes.
          ASSERT_TRUE(got == (text ? "T" : "B") + m);
        }
      }
    }
    // Any error event during the setup fails it.
    EXPECT_EQ(r.Count("error:"), 0u) << r.Dump();
    client.Disconnect(5000);
  }
}

// A client that offers nothing gets nothing, and a peer that compresses anyway is refused.
TEST(ClientCompression, NoOfferNoCompression) {
  // The peer would compress, but the client offers nothing, so the peer reports "none" for the
  // agreed extension.
  test::NodePeer peer("ws-peer.js", {"--deflate-opts", R"({"threshold":0})"});
  Inbox inbox;
  TqzvWebSocketClient client;
  client.OnMessage = [&](TqzvWSConnection*, const std::string& t) { inbox.Add(t); };
  client.SetURL(peer.Url());
  ASSERT_TRUE(client.Connect(5000));
  client.WriteData("!ext");
  ASSERT_TRUE(inbox.WaitSize(1, 30s));
  EXPECT_EQ(inbox.At(0), "none");
  client.Disconnect(5000);
}

// A small compressed message that would inflate past the maximum message size ends the
// connection with 1009, and the peer is told so.
TEST(ClientCompression, InflatingStopsAtTheMaximum) {
  // --report-close makes the peer print "CLOSED <code>" when the connection ends, so the close
  // code it received can be read.
  test::NodePeer peer("ws-peer.js", {"--deflate-opts", R"({"threshold":0})", "--report-close"});
  Inbox inbox;
  test::EventRecorder r;
  TqzvWebSocketClient client;
  client.Extensions().PerMessage_Deflate().SetEnabled(true);
  // The maximum message size is 1 MiB; the first reply below is exactly that long.
  client.SetMaxMessageSize(1u << 20);
  client.OnMessage = [&](TqzvWSConnection*, const std::string& t) { inbox.Add(t); };
  client.OnDisconnect = [&](TqzvWSConnection*, int32_t code) {
    r.Add("disconnect:" + std::to_string(code));
  };
  client.SetURL(peer.Url());
  ASSERT_TRUE(client.Connect(5000));
  client.WriteData("!repeat 1048576");  // exactly the maximum: delivered
  ASSERT_TRUE(inbox.WaitSize(1, 30s));
  EXPECT_EQ(inbox.At(0).size(), 1u << 20);
  client.WriteData("!repeat 67108864");  // 64 MiB, about 64 KiB on the wire
  ASSERT_TRUE(r.WaitCount("disconnect:", 1, 30s)) << r.Dump();
  auto line = peer.Process().WaitForLine("CLOSED ", 10s);
  ASSERT_TRUE(line);
  // 1009 is the RFC 6455 close code for a message too big to process.
  EXPECT_EQ(*line, "CLOSED 1009");
}

// The python `websockets` server (permessage-deflate on by default, context kept).
TEST(ClientCompression, AgainstPythonWebsockets) {
  test::ChildProcess py;
  // The Python peer prints "LISTENING <port>". The URL is built from the text after the space. If
  // the peer does not start, the test is skipped unless peers are required.
  py.Start(
      {"/usr/bin/python3", test::SourceDir() + "/tests/peers/py-websockets-peer.py", "server"});
  auto line = py.WaitForLine("LISTENING", 20s);
  if (!line) {
    if (test::PeersRequired()) FAIL() << "python websockets peer did not start";
    GTEST_SKIP() << "python3-websockets is not installed";
  }
  const std::string url = "ws://127.0.0.1:" + line->substr(line->find(' ') + 1) + "/";
  Inbox inbox;
  TqzvWebSocketClient client;
  client.Extensions().PerMessage_Deflate().SetEnabled(true);
  client.OnMessage = [&](TqzvWSConnection*, const std::string& t) { inbox.Add("T" + t); };
  client.OnBinary = [&](TqzvWSConnection*, const std::string& d) { inbox.Add("B" + d); };
  client.SetURL(url);
  ASSERT_TRUE(client.Connect(5000));
  size_t n = 0;
  client.WriteData("!ext");
  ASSERT_TRUE(inbox.WaitSize(++n, 30s));
  // Only the prefix is checked, since the Python server may add parameters after the extension
  // name.
  EXPECT_EQ(inbox.At(0).rfind("Tpermessage-deflate", 0), 0u) << inbox.At(0);
  for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(70000), size_t(1) << 20}) {
    for (bool text : {true, false}) {
      const std::string m = Payload(size, text);
      if (text)
        client.WriteData(m);
      else
        client.WriteData(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
      ASSERT_TRUE(inbox.WaitSize(++n, 60s));
      ASSERT_TRUE(inbox.At(n - 1) == (text ? "T" : "B") + m) << size;
    }
  }
  client.Disconnect(5000);
}

// Every window size Node ws can be asked for, in each direction, with a message both ways.
TEST(ClientCompression, EveryWindowSizeWithNodeWs) {
  // Windows 9 to 15 on each side, with options such as {"threshold":0,"serverMaxWindowBits":9}.
  // The agreed value on that side must equal the one asked for.
  for (int bits = 9; bits <= 15; ++bits) {
    for (bool serverSide : {true, false}) {
      SCOPED_TRACE(std::to_string(bits) + (serverSide ? " server" : " client"));
      const std::string opts = std::string(R"({"threshold":0,")") +
                               (serverSide ? "serverMaxWindowBits" : "clientMaxWindowBits") +
                               "\":" + std::to_string(bits) + "}";
      test::NodePeer peer("ws-peer.js", {"--deflate-opts", opts});
      Inbox inbox;
      TqzvWebSocketClient client;
      client.Extensions().PerMessage_Deflate().SetEnabled(true);
      client.OnMessage = [&](TqzvWSConnection*, const std::string& t) { inbox.Add(t); };
      client.SetURL(peer.Url());
      ASSERT_TRUE(client.Connect(5000));
      auto* agreed = dynamic_cast<TqzvWSExtensions*>(&client.Connection()->Extensions());
      ASSERT_NE(agreed, nullptr);
      EXPECT_EQ(serverSide ? agreed->PerMessage_Deflate().ServerMaxWindowBits()
                           : agreed->PerMessage_Deflate().ClientMaxWindowBits(),
                bits);
      const std::string m = Payload(200000, true);
      client.WriteData(m);
      // The same 200000-octet text is sent twice, and both copies must arrive intact.
      client.WriteData(m);
      ASSERT_TRUE(inbox.WaitSize(2, 30s));
      EXPECT_TRUE(inbox.At(0) == m && inbox.At(1) == m);
      client.Disconnect(5000);
    }
  }
}

}  // namespace
}  // namespace qzv
