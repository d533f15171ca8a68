// A subprotocol object on a plain TCP connection (tcp:// URL, no WebSocket handshake, so no
// subprotocol is negotiated): what the server sends reaches the object attached to the client,
// as text messages when its message type is text, as binary otherwise; the client's own
// message events stay silent.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "EventRecorder.h"
#include "LoopbackServer.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Protocol_Base_Client.h"

namespace qzv {
namespace {

struct TextObject : TqzvWSProtocol_Client_Base {
  explicit TextObject(const std::string& p) { SetProtocol(p); }
};

// Sends the UTF-8 bytes of a greeting once the client is connected, then echoes.
void GreetThenEcho(int fd) {
  static const std::string greeting = "hello \xC3\xA9";
  if (::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) < 0) return;
  test::LoopbackServer::Echo(fd);
}

TEST(ProtocolPlainTcp, DataReachesTheAttachedObjectByItsMessageType) {
  struct Case {
    TwsProtocolMessage type;
    const char* expected;  // the object's first event
  };
  for (const Case& c : {Case{TwsProtocolMessage::msgText, "text:hello \xC3\xA9"},
                        Case{TwsProtocolMessage::msgBinary, "binary:hello \xC3\xA9"}}) {
    SCOPED_TRACE(c.expected);
    test::LoopbackServer server(GreetThenEcho);
    test::EventRecorder own, routed;
    TqzvWebSocketClient client;
    client.OnMessage = [&](TqzvWSConnection*, const std::string& t) { own.Add("text:" + t); };
    client.OnBinary = [&](TqzvWSConnection*, const std::string& d) { own.Add("binary:" + d); };
    TextObject object("v12.stomp,v11.stomp");
    object.SetMsgType(c.type);
    object.OnConnect = [&](TqzvWSConnection*) { routed.Add("connect"); };
    object.OnMessage = [&](TqzvWSConnection*, const std::string& t) { routed.Add("text:" + t); };
    object.OnBinary = [&](TqzvWSConnection*, const std::string& d) { routed.Add("binary:" + d); };
    object.OnDisconnect = [&](TqzvWSConnection*, int32_t) { routed.Add("disconnect"); };
    object.SetClient(&client);

    client.SetURL("tcp://127.0.0.1:" + std::to_string(server.Port()));
    ASSERT_TRUE(client.Connect(5000));
    ASSERT_TRUE(routed.WaitCount(c.expected, 1)) << routed.Dump() << " own: " << own.Dump();
    EXPECT_EQ(routed.Count("connect"), 1u) << routed.Dump();
    // What the object writes goes out raw and comes back the same way.
    ASSERT_TRUE(object.WriteData(std::string("again")));
    const std::string again = std::string(c.expected).substr(0, std::string(c.expected).find(':'));
    ASSERT_TRUE(routed.WaitCount(again + ":again", 1)) << routed.Dump();
    ASSERT_TRUE(client.Disconnect(5000));
    EXPECT_TRUE(routed.WaitCount("disconnect", 1)) << routed.Dump();
    EXPECT_EQ(own.Count(""), 0u) << own.Dump();
    object.SetClient(nullptr);
  }
}

}  // namespace
}  // namespace qzv
