// The subprotocol framework: the naming rules (which negotiated name serves an object, which
// names an object offers), per-connection items, and the raw-message hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzvWebSocket_Classes_Indy.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Protocol_Base_Client.h"

namespace qzv {
namespace {

TEST(ProtocolNames, MatchRule) {
  struct Case {
    const char* name;
    const char* guid;
    const char* protocol;
    bool match;
  };
  const Case cases[] = {
      {"v12.stomp", "", "v12.stomp,v11.stomp,v10.stomp", true},
      {"V11.STOMP", "", "v12.stomp,v11.stomp,v10.stomp", true},  // letter case ignored
      {"v10.stomp", "", "v12.stomp,v11.stomp,v10.stomp", true},
      {"v13.stomp", "", "v12.stomp,v11.stomp,v10.stomp", false},
      {"v12.stomp,v11.stomp,v10.stomp", "", "v12.stomp,v11.stomp,v10.stomp", true},  // whole
      {"v12", "", "v12.stomp", false},
      {"chat", "", "chat", true},
      {"G.chat", "G", "chat", true},   // qualified
      {"g.CHAT", "G", "chat", true},
      {"chat", "G", "chat", true},     // and the bare name
      {"H.chat", "G", "chat", false},
      {"G.v11.stomp", "G", "v12.stomp,v11.stomp", true},
      {"v11.stomp", "G", "v12.stomp,v11.stomp", true},
      {".chat", "", "chat", true},     // an empty guid qualifies with a bare "."
      {"", "", "chat", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProtocolNameMatches(c.name, c.guid, c.protocol), c.match)
        << c.name << " / " << c.guid << " / " << c.protocol;
}

TEST(ProtocolNames, OfferedNamesKeepTheirOrderAndTakeTheGuid) {
  EXPECT_EQ(ProtocolOfferedNames("", "v12.stomp,v11.stomp,v10.stomp"),
            (std::vector<std::string>{"v12.stomp", "v11.stomp", "v10.stomp"}));
  EXPECT_EQ(ProtocolOfferedNames("G", "v12.stomp,v11.stomp"),
            (std::vector<std::string>{"G.v12.stomp", "G.v11.stomp"}));
  EXPECT_EQ(ProtocolOfferedNames("G", "chat"), std::vector<std::string>{"G.chat"});
  EXPECT_EQ(ProtocolOfferedNames("", "chat"), std::vector<std::string>{"chat"});
}

struct Named : TqzvWSProtocol_Client_Base {
  explicit Named(const std::string& p) { SetProtocol(p); }
};

TEST(ProtocolObject, SubProtocolNameIsTheOfferAndIsProtocolNameTheRule) {
  Named o("v12.stomp,v11.stomp");
  EXPECT_EQ(o.SubProtocolName(), "v12.stomp,v11.stomp");
  EXPECT_TRUE(o.IsProtocolName("V11.stomp"));
  o.SetGuid("G");
  EXPECT_EQ(o.SubProtocolName(), "G.v12.stomp,G.v11.stomp");
  EXPECT_TRUE(o.IsProtocolName("g.v12.stomp"));
  EXPECT_TRUE(o.IsProtocolName("v12.stomp"));
  EXPECT_FALSE(o.IsProtocolName("x.v12.stomp"));
}

struct Conn : TqzvWSConnection_Indy {};

TEST(ProtocolObject, PerConnectionItemsLiveInTheConnectionsStore) {
  Named o("p");
  auto c = std::make_unique<Conn>();
  EXPECT_EQ(o.GetProtocolItem(c.get(), "id"), nullptr);
  EXPECT_EQ(o.GetProtocolItem(nullptr, "id"), nullptr);
  auto state = std::make_shared<int>(0);
  std::weak_ptr<int> alive = state;
  auto item = std::make_unique<TqzvQueueItemProtocolMessage>();
  item->FWSMessage = std::move(state);
  o.AddProtocolItem(c.get(), "id", std::move(item));
  auto* found = o.GetProtocolItem(c.get(), "id");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->FID, "id");
  EXPECT_EQ(o.GetProtocolItem(c.get(), "other"), nullptr);
  EXPECT_FALSE(alive.expired());
  c.reset();  // the item dies with its connection
  EXPECT_TRUE(alive.expired());
}

TEST(ProtocolObject, RawMessageHook) {
  Named o("p");
  Conn c;
  EXPECT_FALSE(o.DoRawMessage(&c, "x"));  // no handler
  std::string seen;
  o.OnRawMessage = [&](TqzvWSConnection*, const std::string& t, bool& handled) {
    seen = t;
    handled = true;
  };
  EXPECT_TRUE(o.DoRawMessage(&c, "x"));
  EXPECT_EQ(seen, "x");
}

TEST(ProtocolObject, AttachingToClientsSetsTheOffer) {
  TqzvWebSocketClient c1, c2;
  Named stomp("v12.stomp,v11.stomp,v10.stomp");
  Named chat("chat");
  stomp.SetClient(&c1);
  chat.SetClient(&c1);
  EXPECT_EQ(c1.OfferedProtocols(), "v12.stomp,v11.stomp,v10.stomp,chat");
  chat.SetGuid("G");
  EXPECT_EQ(c1.OfferedProtocols(), "v12.stomp,v11.stomp,v10.stomp,G.chat");
  // Moving to another client leaves the first one's list.
  chat.SetClient(&c2);
  EXPECT_EQ(c1.OfferedProtocols(), "v12.stomp,v11.stomp,v10.stomp");
  EXPECT_EQ(c2.OfferedProtocols(), "G.chat");
  EXPECT_EQ(chat.Client(), &c2);
  // Detached: no longer offered.
  stomp.SetClient(nullptr);
  EXPECT_EQ(c1.OfferedProtocols(), "");
  EXPECT_EQ(stomp.Client(), nullptr);
  chat.SetClient(nullptr);
  EXPECT_TRUE(c2.ProtocolObjects().empty());
}

TEST(ProtocolObject, TheClientRoutesOnlyToTheMatchingObject) {
  TqzvWebSocketClient client;
  Named a("v12.stomp,v11.stomp"), b("chat");
  std::vector<std::string> seen;
  a.OnMessage = [&](TqzvWSConnection*, const std::string& t) { seen.push_back("a " + t); };
  b.OnMessage = [&](TqzvWSConnection*, const std::string& t) { seen.push_back("b " + t); };
  client.OnMessage = [&](TqzvWSConnection*, const std::string& t) { seen.push_back("own " + t); };
  a.SetClient(&client);
  b.SetClient(&client);
  Conn c;
  for (const char* name : {"V11.STOMP", "chat", "other"}) {
    c.SetProtocol(name);
    c.SetMsgReceived(std::string("to ") + name);
    client.DoNotifyMessage(&c);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a to V11.STOMP", "b to chat"}));
  a.SetClient(nullptr);
  b.SetClient(nullptr);
}

}  // namespace
}  // namespace qzv
