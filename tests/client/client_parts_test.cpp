// The parts the client is composed of, each on its own: the helper threads, the load
// balancer's choice, the authentication step, the redirect count; and the names the class
// ladder keeps.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "LoopbackServer.h"
#include "qzvBase_Exceptions.h"
#include "qzvHTTP_Client.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Client_Auth.h"
#include "qzvWebSocket_Client_Balancer.h"
#include "qzvWebSocket_Client_Redirects.h"
#include "qzvWebSocket_Client_Threads.h"
#include "qzvWebSocket_Client_Timers.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// --- the names of the ladder --------------------------------------------------------------

static_assert(std::is_same_v<TqzvSocketConnection, TqzvSocketConnection_Base>);
// Each static_assert pins two names to one type, so code written against either name compiles to
// the same class.
static_assert(std::is_same_v<TqzvTCPConnection, TqzvTCPConnection_Base>);
static_assert(std::is_same_v<TqzvWSConnection_Abstract, TqzvWSConnection>);
static_assert(std::is_same_v<TqzvTCPComponent_Base, TqzvSocketComponent_Base>);
static_assert(std::is_same_v<TqzvWSComponent_Client_Indy, TqzvWSComponent_WSClient>);
static_assert(std::is_same_v<TqzvWSClient, TqzvWebSocketClient>);
// Its threads call its virtual operations: nothing may derive from it and outlive them.
static_assert(std::is_final_v<TqzvWebSocketClient>);
static_assert(std::is_base_of_v<TqzvWSConnection, TqzvWSConnectionClient>);

// --- helper threads ---------------------------------------------------------------------------

// A gate a helper waits at until the test opens it.
struct Gate {
  // Guards both flags; cv is used to signal both of them.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  // Marks arrival and wakes any WaitReached, then blocks until Open is called or 10 s pass. The
  // time limit means a helper held here cannot hang the test for ever.
  void Reach() {
    std::unique_lock l(mu);
    reached = true;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return open; });
  }
  // Returns false if no helper has called Reach within 10 s.
  bool WaitReached() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return reached; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// Each Spawn calls the runner once on a helper thread, with the action and its URL. A connect gets
// an empty URL. The threads finish in no fixed order, so the test counts actions instead of
// checking a sequence.
TEST(ClientThreads, EachActionReachesTheRunnerWithItsURL) {
  std::mutex mu;
  std::vector<std::pair<TClientThreadAction, std::string>> seen;
  {
    // The runner may be called from several helper threads at once, so every push to seen is
    // guarded by mu.
    TqzvWSClientThreads helpers([&](TClientThreadAction a, const std::string& url) {
      std::lock_guard l(mu);
      seen.emplace_back(a, url);
    });
    helpers.Spawn(TClientThreadAction::ctaConnect);
    helpers.Spawn(TClientThreadAction::ctaDisconnect);
    helpers.Spawn(TClientThreadAction::ctaRedirect, "ws://127.0.0.1:1/next");
    // Close returns only after all three runs have ended. That is why seen can be read without the
    // lock after this block.
    helpers.Close();
  }
  ASSERT_EQ(seen.size(), 3u);
  int connects = 0, disconnects = 0, redirects = 0;
  for (const auto& [a, url] : seen) {
    switch (a) {
      case TClientThreadAction::ctaConnect:
        ++connects;
        EXPECT_EQ(url, "");
        break;
      case TClientThreadAction::ctaDisconnect:
        ++disconnects;
        break;
      case TClientThreadAction::ctaRedirect:
        ++redirects;
        EXPECT_EQ(url, "ws://127.0.0.1:1/next");
        break;
    }
  }
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(redirects, 1);
}

// Close blocks while a helper is still running. Once Close has returned, Spawn starts nothing.
TEST(ClientThreads, CloseWaitsForARunningHelperAndNothingStartsAfterIt) {
  Gate gate;
  std::atomic<int> runs{0};
  TqzvWSClientThreads helpers([&](TClientThreadAction, const std::string&) {
    ++runs;
    gate.Reach();
  });
  // The runner counts the run, then holds at the gate until the test opens it.
  helpers.Spawn(TClientThreadAction::ctaConnect);
  ASSERT_TRUE(gate.WaitReached());
  std::atomic<bool> closed{false};
  // Close runs on its own thread because it blocks for as long as the helper is held at the gate.
  std::thread closer([&] {
    helpers.Close();
    closed = true;
  });
  // The helper is held at the gate: Close cannot have returned.
  std::this_thread::sleep_for(50ms);
  // A 50 ms wait with closed still false shows that Close is waiting on the helper.
  EXPECT_FALSE(closed.load());
  gate.Open();
  closer.join();
  EXPECT_TRUE(closed.load());
  // Closed: a later request (a redirect met while the client ends) starts nothing.
  helpers.Spawn(TClientThreadAction::ctaConnect);
  // Count is the number of live helpers. Zero here, with runs still 1, shows the late Spawn was
  // dropped.
  EXPECT_EQ(helpers.Count(), 0u);
  EXPECT_EQ(runs.load(), 1);
}

// A runner may call Spawn on its own TqzvWSClientThreads from inside a helper thread, and the new
// helper runs. After Close, Count is zero, so helpers that have ended are removed.
TEST(ClientThreads, AHelperMayAskForAnotherAndEndedOnesAreReaped) {
  std::atomic<int> runs{0};
  // The lambda captures self by reference, and self is set before the first Spawn, so the runner
  // never reads null.
  TqzvWSClientThreads* self = nullptr;
  TqzvWSClientThreads helpers([&](TClientThreadAction a, const std::string&) {
    ++runs;
    // A disconnect that asks for a connect from its own thread (an OnDisconnect handler).
    if (a == TClientThreadAction::ctaDisconnect) self->Spawn(TClientThreadAction::ctaConnect);
  });
  self = &helpers;
  helpers.Spawn(TClientThreadAction::ctaDisconnect);
  // Polls for up to 10 s until both the disconnect and the connect it asked for have run.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (runs.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs.load(), 2);
  helpers.Close();
  EXPECT_EQ(helpers.Count(), 0u);
}

// --- the redirect count -----------------------------------------------------------------------

TEST(ClientRedirects, CountsARowAndGivesUpAtTheCap) {
  // Next turns an absolute path into a full URL on the same host and port, and counts each
  // redirect. After kMaxClientRedirects calls in a row, the next call throws. Reset starts the
  // count again from zero.
  TqzvWSClientRedirects r;
  TqzvWSRedirectFrom from;
  from.Host = "127.0.0.1";
  from.Port = 8080;
  for (int i = 0; i < kMaxClientRedirects; ++i)
    EXPECT_EQ(r.Next(from, "/step"), "ws://127.0.0.1:8080/step");
  EXPECT_EQ(r.Followed(), kMaxClientRedirects);
  EXPECT_THROW(r.Next(from, "/step"), TqzvWSException);
  // A connection opened: a new row begins.
  r.Reset();
  EXPECT_EQ(r.Next(from, "/again"), "ws://127.0.0.1:8080/again");
}

// --- the load balancer ------------------------------------------------------------------------

struct AnswerCase {
  // The answer text, whether a server is chosen, whether parsing throws, and the expected host,
  // port and TLS flag.
  const char* answer;
  bool chosen;  // false: nothing chosen, no error
  bool raises;
  const char* host;
  int port;
  bool tls;
};

class BalancerAnswer : public ::testing::TestWithParam<AnswerCase> {};

// ParseAnswer reads "scheme:host:port": "wss" sets TLS, and a trailing line end is ignored. An
// answer of only whitespace gives an empty result without an error. Port 0, a port above 65535, an
// empty host, or text not in this form throws.
TEST_P(BalancerAnswer, ReadsOneBinding) {
  const AnswerCase& c = GetParam();
  if (c.raises) {
    EXPECT_THROW(TqzvWSClientBalancer::ParseAnswer(c.answer), TqzvWSException);
    return;
  }
  const auto chosen = TqzvWSClientBalancer::ParseAnswer(c.answer);
  ASSERT_EQ(chosen.has_value(), c.chosen);
  if (!chosen) return;
  EXPECT_EQ(chosen->Host, c.host);
  EXPECT_EQ(chosen->Port, c.port);
  EXPECT_EQ(chosen->TLS, c.tls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BalancerAnswer,
    ::testing::Values(AnswerCase{"ws:127.0.0.1:8081\r\n", true, false, "127.0.0.1", 8081, false},
                      AnswerCase{"wss:127.0.0.2:443", true, false, "127.0.0.2", 443, true},
                      AnswerCase{"  \r\n", false, false, "", 0, false},
                      AnswerCase{"ws:127.0.0.1:0", false, true, "", 0, false},
                      AnswerCase{"ws:127.0.0.1:70000", false, true, "", 0, false},
                      AnswerCase{"ws::8080", false, true, "", 0, false},
                      AnswerCase{"<html>busy</html>", false, true, "", 0, false}));

// An HTTP peer that answers every request with one fixed body, and keeps the request line.
class OneAnswerPeer {
 public:
  // server_ is declared last, so it starts after body_ and mu_ exist and is destroyed before them.
  // Serve is therefore never called on members that are not yet built or already gone.
  explicit OneAnswerPeer(std::string body)
      : body_(std::move(body)), server_([this](int fd) { Serve(fd); }) {}
  uint16_t Port() const { return server_.Port(); }
  std::string RequestLine() {
    std::lock_guard l(mu_);
    return line_;
  }

 private:
  // Runs on the server's thread, so line_ is written under mu_ while the test may read it through
  // RequestLine. The request is read up to the blank line that ends the headers, and only its
  // first line is kept.
  void Serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // If the peer closes or recv fails before the headers are complete, nothing is recorded and
      // no answer is sent.
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard l(mu_);
      line_ = request.substr(0, request.find("\r\n"));
    }
    // Sends one 200 answer with an exact Content-Length and "Connection: close". MSG_NOSIGNAL
    // keeps a vanished client from raising SIGPIPE, and shutting down the write side ends the
    // body.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n" + body_;
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }

  const std::string body_;
  std::mutex mu_;
  std::string line_;
  test::LoopbackServer server_;
};

TqzvWSLoadBalancerClient_Options Balancing(uint16_t port, std::vector<std::string> servers = {}) {
  TqzvWSLoadBalancerClient_Options o;
  o.SetEnabled(true);
  o.SetHost("127.0.0.1");
  o.SetPort(port);
  o.SetServers(servers);
  return o;
}

// With default options, which are disabled, Choose returns an empty result and never calls the
// prepare callback.
TEST(ClientBalancer, OffChoosesNothingAndAsksNoOne) {
  TqzvWSClientBalancer b;
  bool asked = false;
  EXPECT_FALSE(b.Choose(
      false, [&](TqzvIdHTTP&, const std::string&, auto&) { asked = true; },
      [](const std::string&) {}));
  EXPECT_FALSE(asked);
}

// The service's answer wins over the configured list. The prepare callback receives the service
// host. The request is a GET on the balancer's binding path.
TEST(ClientBalancer, TheServicesAnswerChoosesTheServer) {
  OneAnswerPeer peer("wss:127.0.0.9:9443\n");
  TqzvWSClientBalancer b;
  b.SetOptions(Balancing(peer.Port(), {"ws:127.0.0.5:1"}));
  std::string preparedFor;
  std::vector<std::string> errors;
  const auto chosen = b.Choose(
      false, [&](TqzvIdHTTP&, const std::string& host, auto&) { preparedFor = host; },
      [&](const std::string& e) { errors.push_back(e); });
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->Host, "127.0.0.9");
  EXPECT_EQ(chosen->Port, 9443);
  EXPECT_TRUE(chosen->TLS);
  EXPECT_EQ(preparedFor, "127.0.0.1");
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(peer.RequestLine(), "GET /qzv@lb@client@get@binding HTTP/1.1");
}

// An answer that cannot be parsed is reported exactly once through the error callback. The first
// entry of the server list is then chosen instead.
TEST(ClientBalancer, ABadAnswerIsReportedAndTheListIsUsed) {
  OneAnswerPeer peer("no binding here");
  TqzvWSClientBalancer b;
  b.SetOptions(Balancing(peer.Port(), {"ws:127.0.0.5:8085"}));
  std::vector<std::string> errors;
  const auto chosen = b.Choose(
      false, [](TqzvIdHTTP&, const std::string&, auto&) {},
      [&](const std::string& e) { errors.push_back(e); });
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->Host, "127.0.0.5");
  EXPECT_EQ(chosen->Port, 8085);
}

// --- authentication ---------------------------------------------------------------------------

TqzvWSClientAuth::TSink NoSink() {
  // A default-constructed sink, that is, an empty function object.
  return {};
}

// With default options, Prepare leaves the resource empty. With authentication enabled but the
// URL, session and token methods off, no method applies, and no token source is returned.
TEST(ClientAuth, OffOrWithoutAMethodKeepsTheResource) {
  TqzvWSClientAuth auth(NoSink());
  EXPECT_EQ(auth.Prepare({}, {}).Parameters, "");
  TqzvWSAuthenticationClient_Options a;
  a.SetEnabled(true);
  a.URL().SetEnabled(false);
  a.Session().SetEnabled(false);
  a.Token().SetEnabled(false);
  auth.SetOptions(a);
  const TqzvWSAuthStep step = auth.Prepare({}, {});
  EXPECT_EQ(step.Parameters, "");
  EXPECT_EQ(step.TokenSource, nullptr);
}

// The URL method builds the resource "/qzv/auth/url/<user>/<password>" with percent-encoding: a
// space becomes %20 and "/" becomes %2F, so neither value can add a path segment. A CR LF in the
// password throws instead of being encoded.
TEST(ClientAuth, TheURLMethodPutsTheEncodedCredentialsInTheResource) {
  TqzvWSClientAuth auth(NoSink());
  TqzvWSAuthenticationClient_Options a;
  a.SetEnabled(true);
  a.URL().SetEnabled(true);
  a.SetUser("us er");
  a.SetPassword("p/w");
  auth.SetOptions(a);
  EXPECT_EQ(auth.Prepare({}, {}).Parameters, "/qzv/auth/url/us%20er/p%2Fw");
  a.SetPassword("p\r\nX-Injected: 1");
  auth.SetOptions(a);
  EXPECT_THROW(auth.Prepare({}, {}), TqzvWSException);
}

// The session method sends GET /qzv/req/auth/session/<user>/<password> to the server passed to
// Prepare. It reads the answer line by line: ticket, extensions, then protocols. The resource
// becomes /qzv/auth/session/<ticket>, and Session() returns all three values.
TEST(ClientAuth, TheSessionMethodFetchesATicketAndKeepsTheAnswer) {
  OneAnswerPeer peer("ticket-1\r\npermessage-deflate\r\nstomp\r\n");
  TqzvWSClientAuth auth(NoSink());
  TqzvWSAuthenticationClient_Options a;
  a.SetEnabled(true);
  a.Session().SetEnabled(true);
  a.SetUser("u");
  a.SetPassword("p");
  auth.SetOptions(a);
  TqzvWSAuthServer server;
  server.Host = "127.0.0.1";
  server.Port = peer.Port();
  std::string preparedFor;
  const TqzvWSAuthStep step = auth.Prepare(
      server, [&](TqzvIdHTTP&, const std::string& host, auto&) { preparedFor = host; });
  EXPECT_EQ(step.Parameters, "/qzv/auth/session/ticket-1");
  EXPECT_EQ(preparedFor, "127.0.0.1");
  EXPECT_EQ(peer.RequestLine(), "GET /qzv/req/auth/session/u/p HTTP/1.1");
  const TqzvWSAuthenticationClient_Session s = auth.Session();
  EXPECT_EQ(s.ID(), "ticket-1");
  EXPECT_EQ(s.Extensions(), "permessage-deflate");
  EXPECT_EQ(s.Protocols(), "stomp");
}

}  // namespace
}  // namespace qzv

namespace qzv {
namespace {

// --- the heartbeat verdict --------------------------------------------------------------------

struct BeatCase {
  const char* name;
  int firstPing;  // seconds after the epoch base; -1 = unset
  int lastPing;
  int lastPong;  // -1 = never
  int now;
  int64_t timeout;
  TqzvWSHeartBeatVerdict verdict;
  int nextFirst;  // with hbAnswered; -1 = unset
};
// Gives gtest the case's name for failure output, instead of a dump of the struct's bytes.
void PrintTo(const BeatCase& c, std::ostream* os) {
  *os << c.name;
}

class HeartBeatVerdict : public ::testing::TestWithParam<BeatCase> {};

// CheckHeartBeat measures the time from the oldest unanswered ping to now against the timeout.
// With first ping 10 and timeout 5, now 14 (4 s) is hbWaiting, and now 15 (5 s) is hbSilent.
TEST_P(HeartBeatVerdict, JudgesTheOldestUnansweredPing) {
  const BeatCase& c = GetParam();
  using clock = std::chrono::system_clock;
  // Offsets are added to a base far from the epoch, so every set time is a non-default time_point.
  // A -1 maps to a default time_point, which the verdict reads as unset or never.
  const clock::time_point base = clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  const auto at = [&](int s) {
    return s < 0 ? clock::time_point{} : base + std::chrono::seconds(s);
  };
  const TqzvWSHeartBeatCheck r =
      CheckHeartBeat(at(c.firstPing), at(c.lastPing), at(c.lastPong), at(c.now), c.timeout);
  EXPECT_EQ(r.Verdict, c.verdict);
  // NextFirstPing is only checked after hbAnswered. It names the newer ping still in flight, or a
  // default time_point when none is.
  if (c.verdict == TqzvWSHeartBeatVerdict::hbAnswered) {
    EXPECT_EQ(r.NextFirstPing, at(c.nextFirst));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeartBeatVerdict,
    ::testing::Values(
        BeatCase{"nothing_sent", -1, -1, -1, 100, 5, TqzvWSHeartBeatVerdict::hbIdle, -1},
        BeatCase{"answered_all", 10, 10, 11, 100, 5, TqzvWSHeartBeatVerdict::hbAnswered, -1},
        // A newer ping is on its way when the older one is answered: it is watched next, and
        // the peer is not called dead because of it.
        BeatCase{"answered_newer_on_its_way", 10, 20, 11, 100, 5,
                 TqzvWSHeartBeatVerdict::hbAnswered, 20},
        BeatCase{"waiting", 10, 10, -1, 14, 5, TqzvWSHeartBeatVerdict::hbWaiting, -1},
        BeatCase{"silent_at_the_time_out", 10, 10, -1, 15, 5, TqzvWSHeartBeatVerdict::hbSilent, -1},
        BeatCase{"old_pong_does_not_count", 10, 20, 5, 40, 5, TqzvWSHeartBeatVerdict::hbSilent,
                 -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qzv
