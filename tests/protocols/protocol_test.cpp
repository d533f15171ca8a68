// The subprotocol framework: the naming rules (which negotiated name serves an object, which
// names an object offers), per-connection items, and the raw-message hook.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qzvBase_Exceptions.h"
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
      {"G.chat", "G", "chat", true},  // qualified
      {"g.CHAT", "G", "chat", true},
      {"chat", "G", "chat", true},  // and the bare name
      {"H.chat", "G", "chat", false},
      {"G.v11.stomp", "G", "v12.stomp,v11.stomp", true},
      {"v11.stomp", "G", "v12.stomp,v11.stomp", true},
      {".chat", "", "chat", true},  // an empty guid qualifies with a bare "."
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

// Routing applies each object's match rule: an object with Guid G and protocol P gets the
// events of a connection that negotiated "G.P" or "P"; until the handshake ends a connection
// carries its offered list, which reaches the objects that offered any name in it.
TEST(ProtocolRouting, TheClientRoutesByTheObjectsRule) {
  struct Case {
    const char* negotiated;
    bool toQualified;  // the object with Guid "G" and protocol "chat"
    bool toStomp;      // the STOMP-like object without Guid
  };
  const Case cases[] = {
      {"G.chat", true, false},
      {"chat", true, false},
      {"g.CHAT", true, false},
      {"H.chat", false, false},
      {"V11.STOMP", false, true},
      {"G.chat,v12.stomp,v11.stomp", true, true},  // the offer of a handshake under way
      {"other", false, false},
  };
  for (const auto& c : cases) {
    TqzvWebSocketClient client;
    Named qualified("chat"), stomp("v12.stomp,v11.stomp");
    qualified.SetGuid("G");
    std::vector<std::string> seen;
    qualified.OnMessage = [&](TqzvWSConnection*, const std::string&) { seen.push_back("G"); };
    stomp.OnMessage = [&](TqzvWSConnection*, const std::string&) { seen.push_back("S"); };
    client.OnMessage = [&](TqzvWSConnection*, const std::string&) { seen.push_back("own"); };
    client.RegisterProtocol(&qualified);
    client.RegisterProtocol(&stomp);
    Conn conn;
    conn.SetProtocol(c.negotiated);
    conn.SetMsgReceived("m");
    client.DoNotifyMessage(&conn);
    std::vector<std::string> expected;
    if (c.toQualified) expected.push_back("G");
    if (c.toStomp) expected.push_back("S");
    EXPECT_EQ(seen, expected) << c.negotiated;
    client.UnRegisterProtocol(&qualified);
    client.UnRegisterProtocol(&stomp);
  }
}

// Registering through the client sets the object's client (so it can send), unregistering
// clears it; the object's own detach and the client's list agree either way.
TEST(ProtocolRegistration, RegisterAndUnRegisterSetAndClearTheClient) {
  TqzvWebSocketClient client, other;
  Named chat("chat");
  client.RegisterProtocol(&chat);
  EXPECT_EQ(chat.Client(), &client);
  EXPECT_EQ(client.OfferedProtocols(), "chat");
  other.UnRegisterProtocol(&chat);  // not its client: nothing changes
  EXPECT_EQ(chat.Client(), &client);
  client.UnRegisterProtocol(&chat);
  EXPECT_EQ(chat.Client(), nullptr);
  EXPECT_TRUE(client.ProtocolObjects().empty());
  client.RegisterProtocol(&chat);
  chat.SetClient(nullptr);
  EXPECT_TRUE(client.ProtocolObjects().empty());
}

TEST(ProtocolRegistration, ByName) {
  TqzvWebSocketClient client;
  Named stomp("v12.stomp,v11.stomp");
  client.RegisterProtocol(&stomp);
  client.RegisterProtocol(std::string("chat"));
  client.RegisterProtocol(std::string("CHAT"));       // already served
  client.RegisterProtocol(std::string("v11.stomp"));  // served by the STOMP object
  EXPECT_EQ(client.OfferedProtocols(), "v12.stomp,v11.stomp,chat");
  // The events of a connection that negotiated the name go to the plain object, which has no
  // handlers: the client's own handler does not fire.
  bool own = false;
  client.OnMessage = [&](TqzvWSConnection*, const std::string&) { own = true; };
  Conn conn;
  conn.SetProtocol("chat");
  conn.SetMsgReceived("m");
  client.DoNotifyMessage(&conn);
  EXPECT_FALSE(own);
  client.UnRegisterProtocol(std::string("chat"));
  EXPECT_EQ(client.OfferedProtocols(), "v12.stomp,v11.stomp");
  // The application's object is detached, not freed.
  client.UnRegisterProtocol(std::string("v12.stomp"));
  EXPECT_EQ(stomp.Client(), nullptr);
  EXPECT_EQ(client.OfferedProtocols(), "");
}

// A client destroyed before its objects detaches them: they forget it and never call it.
TEST(ProtocolRegistration, ClientDestroyedFirstDetachesItsObjects) {
  Named a("chat"), b("v12.stomp");
  {
    auto client = std::make_unique<TqzvWebSocketClient>();
    a.SetClient(client.get());
    client->RegisterProtocol(&b);
  }
  EXPECT_EQ(a.Client(), nullptr);
  EXPECT_EQ(b.Client(), nullptr);
  EXPECT_FALSE(a.WriteData("nothing to write through"));
  // Destroying the objects now touches no client (the sanitizer build catches a freed one).
}

// The API check: only client API objects are accepted; the error names the class.
TEST(ProtocolRegistration, OnlyClientAPIObjectsRegister) {
  TqzvWebSocketClient client;
  struct MyAPI : TqzvWSAPI_Client {
  } api;
  client.RegisterAPI(&api);
  EXPECT_EQ(client.API(), &api);
  client.UnRegisterAPI(&api);
  EXPECT_EQ(client.API(), nullptr);
  Named wrong("chat");
  try {
    client.RegisterAPI(&wrong);
    FAIL() << "accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error API: Named not supported.");
  }
  EXPECT_EQ(client.API(), nullptr);
  EXPECT_THROW(client.UnRegisterAPI(&wrong), Exception);
}

TEST(ClientOptions, WatchDogSetterCopies) {
  TqzvWebSocketClient client;
  TqzvWSWatchDogClient_Options w;
  w.SetEnabled(true);
  w.SetInterval(3);
  w.SetAttempts(5);
  client.SetWatchDog(w);
  w.SetInterval(99);  // the client kept a copy
  EXPECT_TRUE(client.WatchDog().Enabled());
  EXPECT_EQ(client.WatchDog().Interval(), 3);
  EXPECT_EQ(client.WatchDog().Attempts(), 5);
}

}  // namespace
}  // namespace qzv
