// A server that limits this client's compression window to 8 bits (client_max_window_bits=8),
// which zlib cannot compress with: the client agrees all the same and sends its messages
// uncompressed (RSV1 clear), while the server's compressed messages are inflated as usual. The
// server is Node `ws` answering so; it reads the raw frames to report their RSV1 bits.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>

#include "EventRecorder.h"
#include "Process.h"
#include "qzvWebSocket_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

std::string Repetitive(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i)
    s += "message " + std::to_string(i % 97) + " of the window test; ";
  s.resize(size);
  return s;
}

TEST(ClientCompressionWindow, AServerLimitingUsToAnEightBitWindowGetsPlainMessages) {
  struct Setup {
    const char* what;
    const char* peerOptions;
    int clientBits;  // our ClientMaxWindowBits
  } setups[] = {
      {"client_max_window_bits=8", R"({"threshold":0,"clientMaxWindowBits":8})", 15},
      {"8, no context either way",
       R"({"threshold":0,"clientMaxWindowBits":8,"serverNoContextTakeover":true,)"
       R"("clientNoContextTakeover":true})",
       15},
      {"8 for our offer of 9", R"({"threshold":0,"clientMaxWindowBits":8})", 8},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.what);
    test::NodePeer peer("ws-rsv-peer.js", {"server", s.peerOptions});
    test::EventRecorder inbox, r;
    TqzvWebSocketClient client;
    client.Extensions().PerMessage_Deflate().SetEnabled(true);
    client.Extensions().PerMessage_Deflate().SetClientMaxWindowBits(s.clientBits);
    client.OnMessage = [&](TqzvWSConnection*, const std::string& t) { inbox.Add("T" + t); };
    client.OnBinary = [&](TqzvWSConnection*, const std::string& d) { inbox.Add("B" + d); };
    client.OnDisconnect = [&](TqzvWSConnection*, int32_t code) {
      r.Add("disconnect:" + std::to_string(code));
    };
    client.OnError = [&](TqzvWSConnection*, const std::string& e) { r.Add("error:" + e); };
    client.SetURL(peer.Url());
    ASSERT_TRUE(client.Connect(5000)) << r.Dump();
    auto* agreed = dynamic_cast<TqzvWSExtensions*>(&client.Connection()->Extensions());
    ASSERT_NE(agreed, nullptr);
    ASSERT_TRUE(agreed->PerMessage_Deflate().Active());
    EXPECT_EQ(agreed->PerMessage_Deflate().ClientMaxWindowBits(), 8);
    size_t n = 0;
    client.WriteData("!ext");
    ASSERT_TRUE(inbox.WaitSize(++n, 20s)) << r.Dump();
    EXPECT_EQ(inbox.At(n - 1).rfind("Tpermessage-deflate", 0), 0u) << inbox.At(n - 1);
    size_t sent = 1;
    for (size_t size :
         {size_t(0), size_t(1), size_t(300), size_t(5000), size_t(70000), size_t(1) << 20}) {
      for (bool text : {true, false}) {
        for (int fragment : {0, 1024}) {
          if (fragment && size < 2048) continue;
          SCOPED_TRACE(std::to_string(size) + (text ? " text" : " binary") +
                       (fragment ? " fragmented" : ""));
          const std::string m = Repetitive(size);
          if (text)
            client.WriteData(m, fragment);
          else
            client.WriteData(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size()),
                fragment);
          ++sent;
          // The echo comes back compressed (the server compresses every message), its
          // back-references reaching thousands of octets back.
          ASSERT_TRUE(inbox.WaitSize(++n, 30s)) << r.Dump();
          ASSERT_TRUE(inbox.At(n - 1) == (text ? "T" : "B") + m);
        }
      }
    }
    client.WriteData("!rsv");
    ++sent;
    ASSERT_TRUE(inbox.WaitSize(++n, 20s)) << r.Dump();
    // Every data message this client sent went with RSV1 clear.
    EXPECT_EQ(inbox.At(n - 1), "T" + std::string(sent, '0'));
    EXPECT_EQ(r.Count("error:"), 0u) << r.Dump();
    EXPECT_EQ(r.Count("disconnect:"), 0u) << r.Dump();
    client.Disconnect(5000);
  }
}

}  // namespace
}  // namespace qzv
