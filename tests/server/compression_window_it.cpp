// A client that offers server_max_window_bits=8, a window zlib cannot compress with: the server
// agrees all the same and answers with uncompressed messages (RSV1 clear), while it inflates
// the client's compressed ones as usual. The client is Node `ws`; it reads the raw frames it
// receives to report their RSV1 bits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "EventRecorder.h"
#include "Process.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

TEST(ServerCompressionWindow, AClientAskingForAnEightBitWindowGetsPlainMessages) {
  struct Setup {
    const char* offer;  // the `ws` client's perMessageDeflate options
    int ourServerBits;  // the server's configured ServerMaxWindowBits
  } setups[] = {
      {R"({"threshold":0,"serverMaxWindowBits":8})", 15},
      {R"({"threshold":0,"serverMaxWindowBits":8,"clientMaxWindowBits":9})", 15},
      {R"({"threshold":0,"serverMaxWindowBits":8,"serverNoContextTakeover":true,)"
       R"("clientNoContextTakeover":true})",
       15},
      {R"({"threshold":0,"serverMaxWindowBits":8})", 8},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.offer);
    test::EventRecorder ev;
    TqzvWSServer server;
    server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server.Extensions().PerMessage_Deflate().SetEnabled(true);
    server.Extensions().PerMessage_Deflate().SetServerMaxWindowBits(s.ourServerBits);
    server.OnMessage = [](TqzvWSConnection* c, const std::string& t) { c->WriteData(t); };
    server.OnBinary = [](TqzvWSConnection* c, const std::string& d) { c->WriteBinary(d); };
    server.OnConnect = [&](TqzvWSConnection* c) {
      auto* set = dynamic_cast<TqzvWSExtensions*>(&c->Extensions());
      ev.Add("connect " +
             std::to_string(set ? set->PerMessage_Deflate().ServerMaxWindowBits() : 0));
    };
    server.OnError = [&](TqzvWSConnection*, const std::string& e) { ev.Add("error " + e); };
    server.Start();
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/";
    test::ChildProcess node;
    node.Start({"node", test::SourceDir() + "/tests/peers/ws-rsv-peer.js", "client", url, s.offer},
               test::SourceDir() + "/tests/peers");
    auto open = node.WaitForLine("OPEN", 20s);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->rfind("OPEN permessage-deflate", 0), 0u) << *open;
    ASSERT_TRUE(ev.WaitCount("connect", 1)) << ev.Dump();
    EXPECT_EQ(ev.Events().back(), "connect 8");
    auto result = node.WaitForLine("RESULT", 60s);
    ASSERT_TRUE(result) << ev.Dump();
    // 12 messages (text and binary, 0 B to 1 MiB) came back intact, none compressed.
    EXPECT_EQ(*result, R"(RESULT {"ok":12,"bad":0,"rsv":"000000000000"})");
    EXPECT_TRUE(node.WaitForLine("CLOSE 1000", 10s));
    EXPECT_EQ(ev.Count("error"), 0u) << ev.Dump();
    server.Stop();
  }
}

}  // namespace
}  // namespace qzv
