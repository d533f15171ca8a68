// This library's own client against its own server, for every way a client proves who it is:
// credentials in the URL, a session ticket, Basic, and a bearer token that the server hands to
// the application's check. The right credentials are admitted as the user they name; wrong
// ones get the server's refusal (401 on the upgrade, 404 on the session request) and never
// reach OnConnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// Credentials with characters the path must escape, and a colon and "=" in the password.
const std::string kUser = "us er/\xC3\xBC%";
const std::string kPassword = "p@ss:w?d#&=+";

class OwnClientAndServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    auto& a = server_.Authentication();
    a.Enabled = true;
    a.Basic.Enabled = true;
    a.AuthUsers = {kUser + "=" + kPassword};
    server_.OnConnect = [this](TqzvWSConnection* c) {
      auto* s = static_cast<TqzvWSConnectionServer*>(c);
      ev_.Add("connect " + s->User() + " " + std::to_string(static_cast<int>(s->AuthType())));
    };
    server_.OnError = [this](TqzvWSConnection*, const std::string& e) { ev_.Add("error " + e); };
    // Bearer tokens are the application's to check.
    server_.OnUnknownAuthentication = [](TqzvWSConnection*, const std::string& scheme,
                                         const std::string& data, std::string& user, std::string&,
                                         bool& ok) {
      ok = scheme == "Bearer" && data == "t0ken";
      if (ok) user = "token-user";
    };
    server_.Start();
  }
  void TearDown() override { server_.Stop(); }

  // One connect attempt of our client with these options; whether it opened.
  bool Connect(const std::function<void(TqzvWSAuthenticationClient_Options&)>& setup,
               const std::string& password = kPassword) {
    TqzvWebSocketClient client;
    client.OnException = [this](TqzvWSConnection*, const std::exception& e) {
      ev_.Add(std::string("client exception ") + e.what());
    };
    client.SetURL("ws://127.0.0.1:" + std::to_string(server_.BoundPort()) + "/app");
    TqzvWSAuthenticationClient_Options a;
    a.SetEnabled(true);
    a.SetUser(kUser);
    a.SetPassword(password);
    a.URL().SetEnabled(false);
    setup(a);
    client.SetAuthentication(a);
    const bool open = client.Connect(10000);
    client.SetActive(false);
    return open;
  }
  // The client's exceptions so far that hold text.
  size_t ClientRefusals(const std::string& text) {
    const auto events = ev_.Events();
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [&](const std::string& e) {
          return e.rfind("client exception", 0) == 0 && e.find(text) != std::string::npos;
        }));
  }
  test::EventRecorder ev_;
  TqzvWSServer server_;
};

TEST_F(OwnClientAndServer, EveryMethodAdmitsTheRightCredentialsAndRefusesWrongOnes) {
  using enum TwsAuthentication;
  struct Case {
    const char* name;
    std::function<void(TqzvWSAuthenticationClient_Options&)> setup;
    TwsAuthentication type;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"url", [](auto& a) { a.URL().SetEnabled(true); }, authURL, kUser},
      {"session", [](auto& a) { a.Session().SetEnabled(true); }, authSession, kUser},
      {"basic", [](auto& a) { a.Basic().SetEnabled(true); }, authBasic, kUser},
      {"token",
       [](auto& a) {
         a.Token().SetEnabled(true);
         a.Token().SetAuthToken("t0ken");
       },
       authNone, "token-user"},
  };
  size_t connects = 0, refusals = 0, exceptions = 0, refused401 = 0, refused404 = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Connect(c.setup)) << ev_.Dump();
    ++connects;
    EXPECT_TRUE(
        ev_.WaitCount("connect " + c.user + " " + std::to_string(static_cast<int>(c.type)), 1))
        << ev_.Dump();

    // The same method with a wrong secret.
    auto wrong = [&](TqzvWSAuthenticationClient_Options& a) {
      c.setup(a);
      if (a.Token().Enabled()) a.Token().SetAuthToken("t0ken-forged");
    };
    EXPECT_FALSE(Connect(wrong, "p@ss:w?d#&=")) << ev_.Dump();
    // An upgrade is refused with 401 and reported by the server; a session request with 404,
    // and no upgrade follows it.
    const bool session = std::string(c.name) == "session";
    EXPECT_TRUE(ev_.WaitCount("client exception", ++exceptions)) << ev_.Dump();
    EXPECT_EQ(ClientRefusals(session ? "exception 404 Not Found" : "[HTTP/1.1 401 Unauthorized]"),
              session ? ++refused404 : ++refused401)
        << ev_.Dump();
    if (!session) {
      EXPECT_TRUE(ev_.WaitCount("error Authentication Denied", ++refusals));
    }
    EXPECT_EQ(ev_.Count("connect "), connects) << ev_.Dump();
  }
  // No method at all.
  EXPECT_FALSE(Connect([](auto& a) { a.SetEnabled(false); }));
  EXPECT_TRUE(ev_.WaitCount("error Authentication Denied", ++refusals));
  EXPECT_EQ(ev_.Count("connect "), connects) << ev_.Dump();
}

}  // namespace
}  // namespace qzv
