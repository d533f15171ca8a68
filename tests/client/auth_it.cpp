// The client authentication methods against a scripted Node server that checks each of them
// and issues session tickets (tests/peers/auth-peer.js): the URL method with percent-encoded
// credentials, the session method (directly and through an HTTP and a SOCKS proxy), Basic,
// token, both headers together, token components, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientEvents.h"
#include "Process.h"
#include "ProxyPeers.h"
#include "qzvWebSocket_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// Thread-safe log of the event strings recorded by the client callbacks. Tests match entries by
// prefix, so an event such as "message:AUTH ..." is found with WaitFor("message:AUTH").
class Events {
 public:
  // The lock is released before notify_all, so woken waiters can take the mutex at once. Entries
  // are appended in arrival order and never removed.
  void Add(std::string e) {
    {
      std::lock_guard l(m_);
      list_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Returns the first entry, in arrival order, that starts with prefix, or an empty optional if
  // none appears within t (10 seconds by default). The predicate rescans the whole list on every
  // wakeup, so an entry added before the call is found immediately.
  std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds t = 10s) {
    std::unique_lock l(m_);
    std::optional<std::string> found;
    cv_.wait_for(l, t, [&] {
      for (auto& e : list_)
        if (e.rfind(prefix, 0) == 0) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // Counts the matching entries without waiting, so it sees only events already recorded. A prefix
  // such as "connect" also matches any longer event name that begins with it.
  size_t Count(const std::string& prefix) {
    std::lock_guard l(m_);
    size_t n = 0;
    for (auto& e : list_) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // Builds the text for a failure message, cutting each entry to 300 characters to keep assertion
  // output short.
  std::string Dump() {
    std::lock_guard l(m_);
    std::string s;
    for (auto& e : list_) s += "[" + e.substr(0, 300) + "] ";
    return s;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// Credentials with every character class the path must escape.
const std::string kUser = "us er/\xC3\xBC%";
// These must match the --user and --password arguments given to every peer below. The reserved
// characters exercise percent-encoding in the URL and session paths.
const std::string kPassword = "p@ss:w?d#&=+";

// The function-local static starts the shared peer once, on first use, and keeps it for the rest
// of the process. Tests that need other peer options start their own peer.
test::NodePeer& Peer() {
  static test::NodePeer peer("auth-peer.js",
                             {"--user", kUser, "--password", kPassword, "--token", "t0ken"});
  return peer;
}

// Baseline options with authentication on and the shared credentials. Each test then switches
// individual methods on or off, and the url case shows the URL method is on without further setup.
TqzvWSAuthenticationClient_Options Auth() {
  TqzvWSAuthenticationClient_Options a;
  a.SetEnabled(true);
  a.SetUser(kUser);
  a.SetPassword(kPassword);
  return a;
}

TEST(ClientAuthentication, EachMethodReachesAServerThatChecksIt) {
  // Each case edits the baseline options and gives the prefix of the AUTH line the peer sends
  // back. In these expectations auths is 1 for Basic or token alone and 2 for both.
  struct Case {
    const char* name;
    std::function<void(TqzvWSAuthenticationClient_Options&)> setup;
    std::string expect;  // the server's AUTH line
  };
  const std::vector<Case> cases = {
      {"url (the default)", [](auto&) {},
       "AUTH url=ok session=- basic=- token=- auths=0 path=/qzv/auth/url/us%20er%2F%C3%BC%25/"
       "p%40ss%3Aw%3Fd%23%26%3D%2B"},
      {"basic only keeps the resource",
       [](auto& a) {
         a.URL().SetEnabled(false);
         a.Basic().SetEnabled(true);
       },
       "AUTH url=- session=- basic=ok token=- auths=1 path=/app?x=1"},
      {"basic with url also sends the path", [](auto& a) { a.Basic().SetEnabled(true); },
       "AUTH url=ok session=- basic=ok token=- auths=1 path=/qzv/auth/url/"},
      {"token",
       [](auto& a) {
         a.URL().SetEnabled(false);
         a.Token().SetEnabled(true);
         a.Token().SetAuthToken("t0ken");
       },
       "AUTH url=- session=- basic=- token=ok auths=1 path=/app?x=1"},
      {"basic and token",
       [](auto& a) {
         a.URL().SetEnabled(false);
         a.Basic().SetEnabled(true);
         a.Token().SetEnabled(true);
         a.Token().SetAuthToken("t0ken");
       },
       "AUTH url=- session=- basic=ok token=ok auths=2 path=/app?x=1"},
      {"session", [](auto& a) { a.Session().SetEnabled(true); },
       "AUTH url=- session=ok basic=- token=- auths=0 path=/qzv/auth/session/"},
      {"disabled", [](auto& a) { a.SetEnabled(false); },
       "AUTH url=- session=- basic=- token=- auths=0 path=/app?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events ev;
    TqzvWebSocketClient client;
    test::WireClient(client, ev);
    client.SetURL(Peer().Url("/app?x=1"));
    auto a = Auth();
    c.setup(a);
    client.SetAuthentication(a);
    ASSERT_TRUE(client.Connect(10000)) << ev.Dump();
    auto line = ev.WaitFor("message:AUTH");
    ASSERT_TRUE(line) << ev.Dump();
    // The event text is "message:" (8 characters) followed by the payload, so substr(8, size)
    // compares only the expected prefix starting at "AUTH". Any fields the peer adds after it are
    // ignored.
    EXPECT_EQ(line->substr(8, c.expect.size()), c.expect);
    // Deactivating ends this connection before the client is destroyed at the end of the
    // iteration.
    client.SetActive(false);
  }
}

// After a session connect, the client keeps the ticket ID and the extension and protocol lines
// from the peer's session answer.
TEST(ClientAuthentication, SessionTicketAndItsLinesAreKept) {
  Events ev;
  TqzvWebSocketClient client;
  test::WireClient(client, ev);
  client.SetURL(Peer().Url("/"));
  auto a = Auth();
  a.Session().SetEnabled(true);
  client.SetAuthentication(a);
  ASSERT_TRUE(client.Connect(10000)) << ev.Dump();
  ASSERT_TRUE(ev.WaitFor("message:AUTH url=- session=ok")) << ev.Dump();
  const auto kept = client.AuthenticationSession();
  EXPECT_EQ(kept.ID().size(), 24u);
  EXPECT_EQ(kept.Extensions(), "permessage-deflate");
  EXPECT_EQ(kept.Protocols(), "chat");
  client.SetActive(false);
}

TEST(ClientAuthentication, OneLineSessionAnswerConnectsWithoutASession) {
  test::NodePeer peer("auth-peer.js",
                      {"--user", kUser, "--password", kPassword, "--session-lines", "1"});
  Events ev;
  TqzvWebSocketClient client;
  test::WireClient(client, ev);
  client.SetURL(peer.Url("/plain"));
  auto a = Auth();
  a.Session().SetEnabled(true);
  client.SetAuthentication(a);
  ASSERT_TRUE(client.Connect(10000)) << ev.Dump();
  EXPECT_TRUE(ev.WaitFor("message:AUTH url=- session=- basic=- token=- auths=0 path=/plain"))
      << ev.Dump();
  client.SetActive(false);
}

// The ticket request follows redirects, up to the HTTP client's cap.
TEST(ClientAuthentication, SessionRequestFollowsRedirectsUpToTheCap) {
  struct Case {
    const char* redirects;
    bool connects;
  };
  // Two redirects stay within the limit and the ticket request succeeds. Eight exceed it, so
  // Connect returns false, a redirect exception is raised, and no connect event follows.
  for (const Case c : {Case{"2", true}, Case{"8", false}}) {
    SCOPED_TRACE(c.redirects);
    test::NodePeer peer("auth-peer.js",
                        {"--user", kUser, "--password", kPassword, "--redirects", c.redirects});
    Events ev;
    TqzvWebSocketClient client;
    test::WireClient(client, ev);
    client.SetURL(peer.Url("/"));
    auto a = Auth();
    a.Session().SetEnabled(true);
    client.SetAuthentication(a);
    EXPECT_EQ(client.Connect(10000), c.connects) << ev.Dump();
    if (c.connects) {
      EXPECT_TRUE(ev.WaitFor("message:AUTH url=- session=ok")) << ev.Dump();
    } else {
      EXPECT_TRUE(ev.WaitFor("exception:Too many redirects.")) << ev.Dump();
      EXPECT_EQ(ev.Count("connect"), 0u);
    }
    client.SetActive(false);
  }
}

// A wrong password makes the peer refuse the ticket request with 401. Connect then fails and the
// WebSocket connection is never opened.
TEST(ClientAuthentication, RefusedSessionRequestEndsTheConnectAttempt) {
  Events ev;
  TqzvWebSocketClient client;
  test::WireClient(client, ev);
  client.SetURL(Peer().Url("/"));
  auto a = Auth();
  a.SetPassword("wrong");
  a.Session().SetEnabled(true);
  client.SetAuthentication(a);
  EXPECT_FALSE(client.Connect(10000));
  EXPECT_TRUE(ev.WaitFor("exception:401 Unauthorized")) << ev.Dump();
  EXPECT_EQ(ev.Count("connect"), 0u);
}

TEST(ClientAuthentication, LineBreaksAndNulInCredentialsAreRefused) {
  // The length argument of 3 keeps the embedded NUL byte in the third string.
  for (const std::string& bad :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    // Each bad password is tried with the URL method (session off) and with the session method.
    // Both must raise the same exception before any connection is made.
    for (const bool session : {false, true}) {
      Events ev;
      TqzvWebSocketClient client;
      test::WireClient(client, ev);
      client.SetURL(Peer().Url("/"));
      auto a = Auth();
      a.SetPassword(bad);
      a.Session().SetEnabled(session);
      client.SetAuthentication(a);
      EXPECT_FALSE(client.Connect(10000));
      EXPECT_TRUE(
          ev.WaitFor("exception:The user name or password holds a line break or NUL and cannot be "
                     "sent in the path."))
          << ev.Dump();
      EXPECT_EQ(ev.Count("connect"), 0u);
    }
  }
}

// The session request goes through the configured proxy in the proxy's own protocol.
TEST(ClientAuthentication, SessionRequestThroughHttpAndSocksProxies) {
  struct Case {
    test::ProxyPeer::Kind kind;
    TwsProxy type;
  };
  // Each proxy program is paired with the client's matching proxy type. A missing program skips
  // the case, unless peers are required, in which case the test fails.
  for (const Case c : {Case{test::ProxyPeer::Kind::Tinyproxy, TwsProxy::pxyHTTP},
                       Case{test::ProxyPeer::Kind::Microsocks, TwsProxy::pxySocks5}}) {
    const char* program = test::ProxyPeer::Program(c.kind);
    SCOPED_TRACE(program);
    if (!test::HaveProgram(program)) {
      ASSERT_FALSE(test::PeersRequired()) << program << " is missing";
      continue;
    }
    test::ProxyPeer proxy(c.kind);
    Events ev;
    TqzvWebSocketClient client;
    test::WireClient(client, ev);
    client.SetURL(Peer().Url("/"));
    TqzvWSProxy_Options p;
    p.SetEnabled(true);
    p.SetHost("127.0.0.1");
    p.SetPort(proxy.Port());
    p.SetProxyType(c.type);
    client.SetProxy(p);
    auto a = Auth();
    a.Session().SetEnabled(true);
    client.SetAuthentication(a);
    ASSERT_TRUE(client.Connect(10000)) << ev.Dump();
    EXPECT_TRUE(ev.WaitFor("message:AUTH url=- session=ok")) << ev.Dump();
    client.SetActive(false);
  }
}

// A token component that answers from a thread of its own, as the OAuth2 and JWT clients do.
class ThreadedTokenSource : public TqzvWSAuthTokenSource {
 public:
  ThreadedTokenSource(std::string type, std::string token)
      : type_(std::move(type)), token_(std::move(token)) {}
  // Joining here keeps the worker thread from outliving the object its lambda captures.
  ~ThreadedTokenSource() override { Join(); }
  // Counts the call, joins any earlier worker so only one thread is live, then delivers type_ and
  // token_ through OnAuthToken from a new thread, with this as the sender.
  void Start() override {
    ++starts;
    Join();
    worker_ = std::thread([this] { OnAuthToken(this, type_, token_, ""); });
  }
  // Only counts calls. The worker thread is joined by Join or by the destructor.
  void Stop() override { ++stops; }
  void Join() {
    if (worker_.joinable()) worker_.join();
  }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  std::string type_, token_;
  std::thread worker_;
};

TEST(ClientAuthentication, TokenComponentConnectsWithItsToken) {
  Events ev;
  ThreadedTokenSource oauth("Bearer", "t0ken");
  {
    // The client lives in an inner block so it is destroyed before oauth, to which it holds a
    // pointer.
    TqzvWebSocketClient client;
    test::WireClient(client, ev);
    client.SetURL(Peer().Url("/tok"));
    auto a = Auth();
    a.URL().SetEnabled(false);
    a.Token().SetEnabled(true);
    client.SetAuthentication(a);
    // The source goes in the first component slot; the empty-token test uses the second slot.
    client.SetAuthTokenComponents(&oauth, nullptr);
    ASSERT_TRUE(client.Connect(10000)) << ev.Dump();
    EXPECT_TRUE(ev.WaitFor("message:AUTH url=- session=- basic=- token=ok auths=1 path=/tok"))
        << ev.Dump();
    EXPECT_EQ(oauth.starts.load(), 1);
    client.SetActive(false);
    EXPECT_EQ(oauth.stops.load(), 1);  // the OAuth component stops with a local disconnect
    // Joining after the disconnect ensures the worker has finished before the components are
    // cleared.
    oauth.Join();
    client.SetAuthTokenComponents(nullptr, nullptr);
  }
}

// An empty token from the second slot must yield exactly one exception with this text and no
// connect event, and Connect must return false.
TEST(ClientAuthentication, EmptyTokenIsOneExceptionAndNoConnect) {
  Events ev;
  ThreadedTokenSource jwt("Bearer", "");
  TqzvWebSocketClient client;
  test::WireClient(client, ev);
  client.SetURL(Peer().Url("/"));
  auto a = Auth();
  a.Token().SetEnabled(true);
  client.SetAuthentication(a);
  client.SetAuthTokenComponents(nullptr, &jwt);
  EXPECT_FALSE(client.Connect(10000));
  // Joining first guarantees the worker's callback has run before the exceptions are counted.
  jwt.Join();
  EXPECT_TRUE(ev.WaitFor("exception:OAuth Error Token is empty")) << ev.Dump();
  EXPECT_EQ(ev.Count("exception"), 1u);
  EXPECT_EQ(ev.Count("connect"), 0u);
  // Detaches the component before jwt and client go out of scope.
  client.SetAuthTokenComponents(nullptr, nullptr);
}

}  // namespace
}  // namespace qzv
