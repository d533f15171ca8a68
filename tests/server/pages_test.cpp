// The built-in answers' pure parts: which request is a page request (and which names it may
// pull in), the marker replacement, the policy request probe, the subprotocol post's path and
// name matching, and the subprotocol list's wait for a running answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "qzvWebSocket_Server.h"
#include "qzvWebSocket_Server_Pages.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

TEST(Pages, RegistryHoldsTheFourPagesFromTheEmbeddedFiles) {
  const auto& registry = TqzvWSHTTPResponse::Instance();
  ASSERT_EQ(registry.Pages().size(), 4u);
  for (std::string_view name :
       {kPageMainScript, kPageFlashScript, kPageEventSourceScript, kPageDemo}) {
    const TqzvWSHTTPPage* page = registry.Find(name);
    ASSERT_NE(page, nullptr) << name;
    EXPECT_GT(page->Content().size(), 200u) << name;
  }
  EXPECT_EQ(registry.Find("QZVWEBSOCKETS.JS"), registry.Find(kPageMainScript));
  // Unknown names add nothing; known ones come in the list's order, each with CR LF.
  EXPECT_EQ(registry.GetResponseMessage("nothing.js, other.html"), "");
  EXPECT_EQ(registry.GetResponseMessage("qzvWebSocketsFlash.js,nothing.js,qzvWebSockets.js"),
            std::string(registry.Find(kPageFlashScript)->Content()) + "\r\n" +
                std::string(registry.Find(kPageMainScript)->Content()) + "\r\n");
}

TEST(Pages, RequestMatchingTakesOnlyARegisteredNameAndTheServersFallbacks) {
  struct Case {
    const char* document;
    TqzvWSPageSettings settings;
    int status;
    const char* names;
    const char* type;
  };
  const TqzvWSPageSettings def;
  const TqzvWSPageSettings none{false, false, false, false};
  const TqzvWSPageSettings html{true, true, false, false};
  const TqzvWSPageSettings both{true, false, true, true};
  const TqzvWSPageSettings sse{true, false, false, true};
  const Case cases[] = {
      {"/qzvWebSockets.js", def, 200, "qzvWebSockets.js", "text/javascript; charset=utf-8"},
      {"/any/where/QZVWEBSOCKETS.JS", def, 200, "qzvWebSockets.js", "text/javascript"},
      {"/qzvWebSockets.js", none, 0, "", ""},
      {"/qzvWebSockets.html", def, 0, "", ""},
      {"/qzvWebSockets.html", html, 200, "qzvWebSockets.html", "text/html; charset=utf-8"},
      {"/qzvWebSockets.js", both, 200,
       "qzvWebSocketsEventSource.js,qzvWebSocketsFlash.js,qzvWebSockets.js", "text/javascript"},
      {"/qzvWebSockets.js", sse, 200, "qzvWebSocketsEventSource.js,qzvWebSockets.js", ""},
      // Fallback scripts asked for by name come alone.
      {"/qzvWebSocketsFlash.js", both, 200, "qzvWebSocketsFlash.js", ""},
      // The client cannot make a list of its own, nor reach a name that is not a page.
      {"/qzvWebSockets.html,qzvWebSockets.js", html, 0, "", ""},
      {"/qzvWebSockets.js,qzvWebSocketsFlash.js", def, 0, "", ""},
      {"/other.js", def, 0, "", ""},
      {"/qzvWebSockets.js/", def, 0, "", ""},
      {"/../../etc/qzvWebSockets.css", html, 0, "", ""},
      {"/flash/WebSocketMain.swf", none, 404, "", ""},
  };
  for (const Case& c : cases) {
    const TqzvWSPageRequest r = BuiltInPageRequest(c.document, c.settings);
    EXPECT_EQ(r.Status, c.status) << c.document;
    EXPECT_EQ(r.Names, c.names) << c.document;
    EXPECT_EQ(r.ContentType.rfind(c.type, 0), 0u) << c.document << " " << r.ContentType;
  }
}

TEST(Pages, MarkersAreReplacedWithoutRegardToCase) {
  EXPECT_EQ(ReplacePageMarkers("ws{%ssl%}://{%host%}:{%port%}/ {%HOST%} {%Port%} {%SSL%}",
                               "10.0.0.1", 8080, false),
            "ws://10.0.0.1:8080/ 10.0.0.1 8080 ");
  EXPECT_EQ(ReplacePageMarkers("ws{%ssl%}://{%host%}:{%port%}/", "::1", 443, true),
            "wss://[::1]:443/");
  // Partial and unknown markers stay as they are; a replacement is not scanned again.
  EXPECT_EQ(ReplacePageMarkers("{%hos%} {%%} {%user%} {", "{%port%}", 1, false),
            "{%hos%} {%%} {%user%} {");
  EXPECT_EQ(ReplacePageMarkers("{%host%}", "{%port%}", 1, false), "{%port%}");
}

TEST(Pages, PolicyRequestProbeAndText) {
  EXPECT_EQ(ProbePolicyRequest(""), TqzvWSPolicyProbe::ppUndecided);
  EXPECT_EQ(ProbePolicyRequest("<policy-file"), TqzvWSPolicyProbe::ppUndecided);
  EXPECT_EQ(ProbePolicyRequest(std::string("<policy-file-request/>\0", 23)),
            TqzvWSPolicyProbe::ppPolicy);
  EXPECT_EQ(ProbePolicyRequest("<policy-file-request/>"), TqzvWSPolicyProbe::ppPolicy);
  EXPECT_EQ(ProbePolicyRequest("<policy-x"), TqzvWSPolicyProbe::ppOther);
  EXPECT_EQ(ProbePolicyRequest("GET / HTTP/1.1"), TqzvWSPolicyProbe::ppOther);
  EXPECT_EQ(FlashPolicyText("*", "8080,8443"),
            std::string("<cross-domain-policy><allow-access-from domain=\"*\" "
                        "to-ports=\"8080,8443\" /></cross-domain-policy>") +
                '\0');
}

TEST(Pages, ProtocolPostPathAndNames) {
  std::string name, path;
  EXPECT_TRUE(SplitProtocolPost("/qzv/protocol/chat/rooms/1", name, path));
  EXPECT_EQ(name, "chat");
  EXPECT_EQ(path, "rooms/1");
  EXPECT_TRUE(SplitProtocolPost("/qzv/protocol/chat", name, path));
  EXPECT_EQ(path, "");
  EXPECT_FALSE(SplitProtocolPost("/qzv/protocol/", name, path));
  EXPECT_FALSE(SplitProtocolPost("/qzv/protocol//x", name, path));
  EXPECT_FALSE(SplitProtocolPost("/qzv/protocolchat/x", name, path));

  EXPECT_TRUE(ServerProtocolNameMatches("CHAT", "", "chat"));
  EXPECT_TRUE(ServerProtocolNameMatches("g1.Echo", "G1", "chat, echo"));
  EXPECT_TRUE(ServerProtocolNameMatches("echo", "G1", "chat,echo"));
  EXPECT_FALSE(ServerProtocolNameMatches("g2.echo", "G1", "chat,echo"));
  EXPECT_FALSE(ServerProtocolNameMatches("chat,echo", "", "chat"));
  EXPECT_FALSE(ServerProtocolNameMatches("ech", "", "chat,echo"));
}

// An object whose answer waits for the test's leave; "self" unregisters it from inside.
class Gate : public TqzvWSProtocol_Server {
 public:
  explicit Gate(TqzvWSServerProtocolList& list) : TqzvWSProtocol_Server("gate"), list_(list) {}
  std::string DoHTTPRequest(TqzvWSConnection*, const std::string& path,
                            const std::string&) override {
    entered.set_value();
    leave.wait();
    if (path == "self") list_.UnRegister(this);  // must not wait for this very answer
    return "done " + path;
  }
  std::promise<void> entered;
  std::shared_future<void> leave;

 private:
  TqzvWSServerProtocolList& list_;
};

TEST(Pages, UnRegisterWaitsForARunningAnswerButNotForItsOwn) {
  for (const std::string path : {"other", "self"}) {
    TqzvWSServer server;
    TqzvWSServerProtocolList list(server);
    Gate gate(list);
    std::promise<void> leave;
    gate.leave = leave.get_future().share();
    list.Register(&gate);
    ASSERT_EQ(gate.Server(), &server);
    // The answer runs on a peer's thread in the server; here on a thread of the test.
    auto call =
        std::async(std::launch::async, [&] { return list.Call("GATE", nullptr, path, ""); });
    gate.entered.get_future().wait();
    if (path == "other") {
      auto unregister = std::async(std::launch::async, [&] { list.UnRegister(&gate); });
      // Still inside the answer: the unregistering thread is held.
      EXPECT_EQ(unregister.wait_for(200ms), std::future_status::timeout);
      leave.set_value();
      unregister.get();
    } else {
      leave.set_value();
    }
    const auto answer = call.get();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Text, "done " + path);
    EXPECT_EQ(gate.Server(), nullptr);
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(list.Call("gate", nullptr, "x", "").Status, 404);
  }
}

}  // namespace
}  // namespace qzv
