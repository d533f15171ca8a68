// A fleet of servers on a real RabbitMQ: three instances joined by their load-balancer links,
// the balancer, and thirty clients that ask it where to connect. Broadcasts and writes by GUID
// cross the instances; a killed instance's clients move to the live ones; the link outlives a
// broker restart (on a private node of its own, scripts/fleet-broker.sh, never the shared one).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "Curl.h"
#include "EventRecorder.h"
#include "Process.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Balancer.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::EventRecorder;

// Short intervals, so that the whole fleet suite stays within seconds.
constexpr int32_t kAnnounceMs = 200;
constexpr int32_t kInstanceTimeoutMs = 1000;
constexpr int kWatchDogSeconds = 1;

struct BrokerAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};

BrokerAddress SharedBroker() {
  BrokerAddress a;
  const std::string url = test::BrokerURL();  // ws://127.0.0.1:<port>/ws
  const size_t colon = url.rfind(':');
  a.port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  return a;
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Conditions spread over other objects' threads (links, balancer) with no one event to wait
  // on: looked at every 10 ms until the deadline.
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One server instance of the fleet.
struct Instance {
  TqzvWebSocketHTTPServer server;
  EventRecorder ev;
  std::mutex m;
  std::map<int, std::string> guidOf;  // client index -> GUID, from the client's hello

  void Start(const BrokerAddress& broker, const std::string& topic) {
    platform::ListenBinding b;
    b.ip = "127.0.0.1";
    b.port = 0;
    server.Bindings().push_back(b);
    TqzvWSLoadBalancerServer_Options lb;
    lb.SetEnabled(true);
    lb.SetHost(broker.host);
    lb.SetPort(broker.port);
    lb.SetTopic(topic);
    lb.SetAnnounceInterval(kAnnounceMs);
    lb.SetInstanceTimeout(kInstanceTimeoutMs);
    lb.SetRestartInterval(200);
    lb.SetConnectTimeout(2000);
    lb.SetHeartBeatInterval(1);
    lb.SetHeartBeatTimeout(2);
    server.SetLoadBalancer(lb);
    server.OnMessage = [this](TqzvWSConnection* c, const std::string& text) {
      if (text.rfind("hello ", 0) == 0) {
        std::lock_guard l(m);
        guidOf[std::atoi(text.c_str() + 6)] = c->Guid();
      }
    };
    server.OnLoadBalancerConnect = [this](TqzvWSServer*) { ev.Add("lb-connect"); };
    server.OnLoadBalancerDisconnect = [this](TqzvWSServer*) { ev.Add("lb-disconnect"); };
    server.OnLoadBalancerError = [this](TqzvWSServer*, const std::string& e) {
      ev.Add("lb-error " + e);
    };
    server.Start();
  }
  std::string Binding() { return "ws:127.0.0.1:" + std::to_string(server.BoundPort(0)); }
  std::string Guid() { return server.LoadBalancerLink().Guid(); }
  std::string GuidOf(int client) {
    std::lock_guard l(m);
    const auto it = guidOf.find(client);
    return it == guidOf.end() ? std::string() : it->second;
  }
};

// One client that asks the balancer at every connect and every watchdog reconnect.
struct Client {
  int index = 0;
  TqzvWebSocketClient client;
  EventRecorder ev;

  void Setup(int i, uint16_t balancerPort) {
    index = i;
    client.SetURL("ws://127.0.0.1:9/");  // replaced by the balancer's answer
    TqzvWSLoadBalancerClient_Options lb;
    lb.SetEnabled(true);
    lb.SetHost("127.0.0.1");
    lb.SetPort(balancerPort);
    client.SetLoadBalancer(lb);
    client.WatchDog().SetEnabled(true);
    client.WatchDog().SetInterval(kWatchDogSeconds);
    client.OnConnect = [this](TqzvWSConnection* c) {
      ev.Add("connect " + std::to_string(client.Port()));
      c->WriteData("hello " + std::to_string(index));
    };
    client.OnDisconnect = [this](TqzvWSConnection*, int32_t) { ev.Add("disconnect"); };
    client.OnMessage = [this](TqzvWSConnection*, const std::string& t) { ev.Add("msg " + t); };
    client.OnBinary = [this](TqzvWSConnection*, const std::string& d) { ev.Add("bin " + d); };
  }
  // The port of the server the client is connected to now (0: none).
  int Port() {
    const auto all = ev.Events();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (*it == "disconnect") return 0;
      if (it->rfind("connect ", 0) == 0) return std::atoi(it->c_str() + 8);
    }
    return 0;
  }
};

class Fleet : public ::testing::Test {
 protected:
  // instances in this process; others (already started, in other processes) counts those too.
  void StartFleet(const BrokerAddress& broker, size_t instances, size_t others = 0) {
    broker_ = broker;
    if (topic_.empty()) topic_ = "qzv.fleettest." + NewGuidText().substr(0, 12);
    for (size_t i = 0; i < instances; ++i) {
      inst_.push_back(std::make_unique<Instance>());
      inst_.back()->Start(broker, topic_);
    }
    heard_.assign(instances, 0);
    balancer_.OnLog = [this](const std::string& l) { balancerLog_.Add(l); };
    balancer_.Start(BalancerOptions());
    ASSERT_TRUE(FleetKnown(instances + others, 15s)) << Dump();
  }
  TqzvWSBalancer_Options BalancerOptions() {
    TqzvWSBalancer_Options o;
    o.BrokerHost = broker_.host;
    o.BrokerPort = broker_.port;
    o.Topic = topic_;
    o.InstanceTimeout = kInstanceTimeoutMs;
    o.RestartInterval = 200;
    return o;
  }
  // Every link is up and knows every other instance; the balancer knows them all.
  // n counts the instances in other processes too.
  bool FleetKnown(size_t n, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
          for (auto& i : inst_)
            if (i && (!i->server.LoadBalancerLink().Connected() ||
                      i->server.LoadBalancerLink().Instances().size() != n - 1))
              return false;
          return balancer_.Instances().size() == n;
        },
        timeout);
  }
  void ConnectClients(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      clients_.push_back(std::make_unique<Client>());
      clients_.back()->Setup(static_cast<int>(i), balancer_.Port());
      ASSERT_TRUE(clients_.back()->client.Connect(5000)) << "client " << i;
    }
    // Each server has heard every hello (so it knows the GUIDs).
    ASSERT_TRUE(WaitUntil([&] { return AllGuidsKnown(); }, 10s));
  }
  // Every client is connected, and the instance it is on (when in this process) knows its GUID.
  bool AllGuidsKnown() {
    for (auto& c : clients_)
      if (OwnerIndex(c->index) < 0 && (otherPort_ == 0 || c->Port() != otherPort_)) return false;
    return true;
  }
  // The instance a client is on now (-1: none).
  int OwnerIndex(int client) {
    const int port = clients_[static_cast<size_t>(client)]->Port();
    for (size_t i = 0; i < inst_.size(); ++i)
      if (inst_[i] && port == inst_[i]->server.BoundPort(0) && !inst_[i]->GuidOf(client).empty())
        return static_cast<int>(i);
    return -1;
  }
  std::string GuidOf(int client) {
    return inst_[static_cast<size_t>(OwnerIndex(client))]->GuidOf(client);
  }
  // What each link should have heard from the fleet by now: every broadcast goes to every
  // instance (its own echo included), a write by GUID to its owner.
  void Broadcasted() {
    for (auto& n : heard_) ++n;
  }
  void WroteTo(size_t instance) { ++heard_[instance]; }
  // Once every link has heard what it should (its local delivery is then done), a write from
  // each client's own instance goes behind everything sent to that client so far: once every
  // client has it, nothing written before is still on its way.
  void Fence() {
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (size_t i = 0; i < inst_.size(); ++i)
            if (inst_[i]->server.LoadBalancerLink().Heard() < heard_[i]) return false;
          return true;
        },
        10s));
    for (size_t i = 0; i < inst_.size(); ++i)
      EXPECT_EQ(inst_[i]->server.LoadBalancerLink().Heard(), heard_[i]) << i;
    const std::string text = "fence " + std::to_string(++fences_);
    for (auto& c : clients_)
      ASSERT_TRUE(inst_[static_cast<size_t>(OwnerIndex(c->index))]->server.WriteData(
          GuidOf(c->index), text));
    for (auto& c : clients_) ASSERT_TRUE(c->ev.WaitExact("msg " + text, 10s)) << c->index;
  }
  std::string Dump() {
    std::string out = "balancer: " + balancerLog_.Dump();
    for (size_t i = 0; i < inst_.size(); ++i)
      if (inst_[i]) out += "\ninstance " + std::to_string(i) + ": " + inst_[i]->ev.Dump();
    return out;
  }
  void TearDown() override {
    for (auto& c : clients_) c->client.Disconnect(5000);
    clients_.clear();
    balancer_.Stop();
    for (auto& i : inst_)
      if (i) i->server.Stop();
    inst_.clear();
  }

  BrokerAddress broker_;
  std::string topic_;
  std::vector<std::unique_ptr<Instance>> inst_;
  EventRecorder balancerLog_;
  TqzvWSBalancer balancer_;
  std::vector<std::unique_ptr<Client>> clients_;
  int fences_ = 0;
  std::vector<uint64_t> heard_;
  int otherPort_ = 0;  // the port of the instance in another process, when there is one
};

TEST_F(Fleet, BroadcastsFiltersAndWritesCrossTheInstances) {
  REQUIRE_BROKER();
  ASSERT_NO_FATAL_FAILURE(StartFleet(SharedBroker(), 3));
  ASSERT_NO_FATAL_FAILURE(ConnectClients(30));
  // The balancer spreads the clients: each instance has about a third.
  std::vector<int> per(3, 0);
  for (auto& c : clients_) ++per[static_cast<size_t>(OwnerIndex(c->index))];
  EXPECT_LE(*std::max_element(per.begin(), per.end()) - *std::min_element(per.begin(), per.end()),
            2)
      << per[0] << " " << per[1] << " " << per[2];

  // Every client gets every broadcast exactly once, whichever instance broadcasts.
  for (int k = 0; k < 6; ++k) {
    inst_[static_cast<size_t>(k % 3)]->server.Broadcast("all " + std::to_string(k));
    Broadcasted();
  }
  ASSERT_NO_FATAL_FAILURE(Fence());
  for (auto& c : clients_)
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(c->ev.CountExact("msg all " + std::to_string(k)), 1u) << c->index << " " << k;

  // The filters hold on every instance: channels, include, exclude, subprotocol.
  for (auto& c : clients_) {
    auto& owner = inst_[static_cast<size_t>(OwnerIndex(c->index))]->server;
    ASSERT_TRUE(owner.Subscribe(GuidOf(c->index), c->index % 2 ? "odd" : "even"));
    if (c->index % 3 == 0) {
      ASSERT_TRUE(owner.Subscribe(GuidOf(c->index), "third"));
    }
  }
  inst_[0]->server.Broadcast("to even", "even", "", "", "");
  Broadcasted();
  inst_[1]->server.Broadcast("to odd or third", "odd,third", "", "", "");
  Broadcasted();
  // Three clients on three different instances, named from an instance that has none of them.
  std::vector<int> picked;
  for (size_t i = 0; i < 3; ++i)
    for (auto& c : clients_)
      if (OwnerIndex(c->index) == static_cast<int>(i) && picked.size() == i) {
        picked.push_back(c->index);
      }
  ASSERT_EQ(picked.size(), 3u);
  const std::string include = GuidOf(picked[0]) + "," + GuidOf(picked[1]) + "," + GuidOf(picked[2]);
  inst_[2]->server.Broadcast("included", "", "", "", include);
  Broadcasted();
  inst_[0]->server.Broadcast("excluded one", "", "", GuidOf(picked[2]), "");
  Broadcasted();
  inst_[1]->server.Broadcast("subprotocol only", "", "chat", "", "");
  Broadcasted();
  ASSERT_NO_FATAL_FAILURE(Fence());
  for (auto& c : clients_) {
    const int i = c->index;
    const bool isPicked = std::find(picked.begin(), picked.end(), i) != picked.end();
    EXPECT_EQ(c->ev.CountExact("msg to even"), i % 2 ? 0u : 1u) << i;
    EXPECT_EQ(c->ev.CountExact("msg to odd or third"), i % 2 || i % 3 == 0 ? 1u : 0u) << i;
    EXPECT_EQ(c->ev.CountExact("msg included"), isPicked ? 1u : 0u) << i;
    EXPECT_EQ(c->ev.CountExact("msg excluded one"), i == picked[2] ? 0u : 1u) << i;
    EXPECT_EQ(c->ev.CountExact("msg subprotocol only"), 0u) << i;
  }

  // A write by GUID reaches a client on another instance: through the owner's own queue once
  // the announcements named the owner, text and binary alike.
  const int far = picked[2];
  const std::string farGuid = GuidOf(far);
  ASSERT_TRUE(WaitUntil(
      [&] { return inst_[0]->server.LoadBalancerLink().OwnerOf(farGuid) == inst_[2]->Guid(); },
      5s));
  EXPECT_TRUE(inst_[0]->server.WriteData(farGuid, "direct text"));
  const std::string bytes("\x00\x01\xfe\xff", 4);
  EXPECT_TRUE(inst_[1]->server.WriteData(
      farGuid, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  WroteTo(2);
  WroteTo(2);
  ASSERT_NO_FATAL_FAILURE(Fence());
  for (auto& c : clients_) {
    EXPECT_EQ(c->ev.CountExact("msg direct text"), c->index == far ? 1u : 0u) << c->index;
    EXPECT_EQ(c->ev.CountExact("bin " + bytes), c->index == far ? 1u : 0u) << c->index;
  }

  // A second balancer started now rebuilds the same picture from the announcements alone.
  TqzvWSBalancer second;
  second.Start(BalancerOptions());
  ASSERT_TRUE(WaitUntil([&] { return second.Instances().size() == 3; }, 5s));
  for (const auto& i : second.Instances())
    for (size_t k = 0; k < inst_.size(); ++k)
      if (inst_[k]->Guid() == i.Guid) {
        EXPECT_EQ(i.Connections, per[k]) << k;
      }
  second.Stop();
}

// An instance in a process of its own, for the test that kills it: run by that test as
// "<this program> --gtest_filter=FleetChild.DISABLED_Instance --gtest_also_run_disabled_tests
// --fleet-broker-port=N --fleet-topic=T". It prints "instance <port>" once its link is up and
// serves until its standard input ends (or it is killed).
TEST(FleetChild, DISABLED_Instance) {
  BrokerAddress broker;
  std::string topic;
  for (const std::string& a : ::testing::internal::GetArgvs()) {
    if (a.rfind("--fleet-broker-port=", 0) == 0) broker.port = std::atoi(a.c_str() + 20);
    if (a.rfind("--fleet-topic=", 0) == 0) topic = a.substr(14);
  }
  if (broker.port == 0 || topic.empty()) GTEST_SKIP() << "run by Fleet.ClientsOfAKilledInstance";
  Instance i;
  i.Start(broker, topic);
  ASSERT_TRUE(WaitUntil([&] { return i.server.LoadBalancerLink().Connected(); }, 15s));
  std::printf("instance %u\n", static_cast<unsigned>(i.server.BoundPort(0)));
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  i.server.Stop();
}

// Kill one instance (a crash: no leave is said). Its clients come back through the balancer on
// the live instances within two watchdog intervals and the instance time-out, and from the
// time-out on the balancer never names the dead instance. Then one instance stops in order:
// it says leave, so its clients move within one watchdog interval.
TEST_F(Fleet, ClientsOfAKilledInstanceMoveToLiveOnes) {
  REQUIRE_BROKER();
  const BrokerAddress broker = SharedBroker();
  topic_ = "qzv.fleettest." + NewGuidText().substr(0, 12);
  test::ChildProcess child;
  child.Start({"/proc/self/exe", "--gtest_filter=FleetChild.DISABLED_Instance",
               "--gtest_also_run_disabled_tests",
               "--fleet-broker-port=" + std::to_string(broker.port), "--fleet-topic=" + topic_});
  const auto line = child.WaitForLine("instance ", 20s);
  ASSERT_TRUE(line) << "the instance process did not start";
  otherPort_ = std::atoi(line->c_str() + line->find("instance ") + 9);
  const std::string dead = "ws:127.0.0.1:" + std::to_string(otherPort_);
  ASSERT_NO_FATAL_FAILURE(StartFleet(broker, 2, 1));
  ASSERT_NO_FATAL_FAILURE(ConnectClients(30));
  size_t onDead = 0;
  for (auto& c : clients_) onDead += c->Port() == otherPort_;
  ASSERT_GE(onDead, 5u);

  const auto killedAt = Clock::now();
  ::kill(child.Pid(), SIGKILL);
  child.Wait(5s);
  // The bound: the dead instance is forgotten after the instance time-out; a client that asks
  // before that is sent to it once, fails, and asks again one watchdog interval later.
  const auto bound = std::chrono::milliseconds(kInstanceTimeoutMs + 2 * kWatchDogSeconds * 1000);
  const auto slack = 3s;
  ASSERT_TRUE(WaitUntil([&] { return balancer_.Instances().size() == 2; },
                        std::chrono::milliseconds(kInstanceTimeoutMs) + 1s))
      << Dump();
  for (int k = 0; k < 20; ++k) EXPECT_NE(balancer_.Choose(), dead);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto& c : clients_)
          if (OwnerIndex(c->index) < 0) return false;
        return true;
      },
      bound + slack -
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt)))
      << Dump();
  std::printf(
      "clients of the killed instance back after %lld ms (bound %lld ms + %lld s)\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt).count()),
      static_cast<long long>(bound.count()), static_cast<long long>(slack.count()));
  // Whoever asks now never gets the dead instance.
  for (int k = 0; k < 20; ++k) EXPECT_NE(balancer_.Choose(), dead);

  // An orderly stop says leave: the balancer forgets the instance at once, and its clients
  // move within one watchdog interval (and the slack).
  const auto stoppedAt = Clock::now();
  const std::string gone = inst_[1]->Binding();
  inst_[1]->server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return balancer_.Instances().size() == 1; }, 1s)) << Dump();
  for (int k = 0; k < 20; ++k) EXPECT_NE(balancer_.Choose(), gone);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto& c : clients_)
          if (OwnerIndex(c->index) != 0) return false;
        return true;
      },
      std::chrono::seconds(kWatchDogSeconds) + slack))
      << Dump();
  std::printf(
      "clients of the stopped instance back after %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stoppedAt).count()));
}

// A private RabbitMQ node (scripts/fleet-broker.sh, its own ports and data), started here and
// ended by the script by PID when the test ends.
struct PrivateBroker {
  static std::string Script(const std::string& verb) {
    return "bash '" + test::SourceDir() + "/scripts/fleet-broker.sh' " + verb + " >/dev/null 2>&1";
  }
  bool Start() { return std::system(Script("start").c_str()) == 0; }
  bool Pause() { return std::system(Script("pause").c_str()) == 0; }
  bool Kill() { return std::system(Script("kill").c_str()) == 0; }
  ~PrivateBroker() { (void)std::system(Script("stop").c_str()); }
  BrokerAddress Address() const {
    BrokerAddress a;
    const char* p = std::getenv("QZV_FLEET_WS_PORT");
    a.port = p && *p ? std::atoi(p) : 15710;
    return a;
  }
};

// The broker hangs (its sockets open, nothing answered), then goes away and comes back: the
// links notice the hang by their pings, each instance's own connections keep getting its
// broadcasts meanwhile, the links connect again by themselves (AutoRestart), and broadcasts
// cross the instances again, once each.
TEST_F(Fleet, BroadcastsGoOnAcrossABrokerRestart) {
  PrivateBroker broker;
  if (!broker.Start()) {
    if (test::PeersRequired()) FAIL() << "the private broker did not start";
    GTEST_SKIP() << "no private broker (rabbitmq-server)";
  }
  ASSERT_NO_FATAL_FAILURE(StartFleet(broker.Address(), 2));
  ASSERT_NO_FATAL_FAILURE(ConnectClients(6));
  inst_[0]->server.Broadcast("before");
  Broadcasted();
  ASSERT_NO_FATAL_FAILURE(Fence());
  for (auto& c : clients_) EXPECT_EQ(c->ev.CountExact("msg before"), 1u) << c->index;

  ASSERT_TRUE(broker.Pause());
  // Pings every second, the broker given up after two silent seconds.
  for (auto& i : inst_) {
    ASSERT_TRUE(i->ev.WaitExact("lb-disconnect", 10s)) << Dump();
    EXPECT_FALSE(i->server.LoadBalancerLink().Connected());
    EXPECT_GE(i->ev.Count("lb-error HeartBeat Timeout exceeded."), 1u) << i->ev.Dump();
  }
  // Local delivery never stops: a broadcast reaches this instance's own connections at once.
  EXPECT_EQ(inst_[0]->server.Broadcast("while down"),
            size_t(std::count_if(clients_.begin(), clients_.end(),
                                 [&](auto& c) { return OwnerIndex(c->index) == 0; })));
  for (auto& c : clients_)
    if (OwnerIndex(c->index) == 0) {
      EXPECT_TRUE(c->ev.WaitExact("msg while down", 5s)) << c->index;
    }

  ASSERT_TRUE(broker.Kill());
  ASSERT_TRUE(broker.Start());
  for (auto& i : inst_) ASSERT_TRUE(i->ev.WaitCount("lb-connect", 2, 20s)) << Dump();
  ASSERT_TRUE(FleetKnown(2, 10s)) << Dump();
  inst_[1]->server.Broadcast("after");
  Broadcasted();
  ASSERT_NO_FATAL_FAILURE(Fence());
  for (auto& c : clients_) {
    EXPECT_EQ(c->ev.CountExact("msg after"), 1u) << c->index;
    EXPECT_EQ(c->ev.CountExact("msg while down"), OwnerIndex(c->index) == 0 ? 1u : 0u);
  }
}

// The balancer program: it answers the query with an instance's binding while one lives, and
// with 503 once the last one left; a client sent by it lands on the instance.
TEST(BalancerProgram, AnswersWithALiveInstance) {
  REQUIRE_BROKER();
  REQUIRE_CURL();
  const BrokerAddress broker = SharedBroker();
  const std::string topic = "qzv.fleettest." + NewGuidText().substr(0, 12);
  test::ChildProcess program;
  program.Start({test::BinaryDir() + "/qzvBalancer", "--broker-port", std::to_string(broker.port),
                 "--topic", topic, "--port", "0", "--timeout-ms", "1000"});
  const auto listening = program.WaitForLine("\"listening\"", 10s);
  ASSERT_TRUE(listening);
  const int port = std::atoi(listening->c_str() + listening->find("\"port\": ") + 8);
  const std::string query =
      "http://127.0.0.1:" + std::to_string(port) + "/qzv@lb@client@get@binding";
  ASSERT_TRUE(program.WaitForLine("\"broker\", \"params\":{\"state\": \"up\"}", 10s));
  EXPECT_EQ(test::CurlUrl(query).status, 503);

  Instance instance;
  instance.Start(broker, topic);
  ASSERT_TRUE(program.WaitForLine("\"state\": \"up\", \"bindings\": \"" + instance.Binding(), 10s));
  const test::CurlResult answer = test::CurlUrl(query);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, instance.Binding());

  Client client;
  client.Setup(0, static_cast<uint16_t>(port));
  ASSERT_TRUE(client.client.Connect(5000));
  ASSERT_TRUE(client.ev.WaitFor("connect ", 5s));  // raised on the client's reading thread
  EXPECT_EQ(client.Port(), instance.server.BoundPort(0));
  client.client.Disconnect(5000);

  instance.server.Stop();
  ASSERT_TRUE(program.WaitForLine("\"state\": \"left\"", 10s));
  EXPECT_EQ(test::CurlUrl(query).status, 503);
}

// The link's failures come through OnLoadBalancerError, and the server goes on serving its own
// connections: a broker nobody listens at (tried again and again), and a login the broker
// refuses (whose passcode appears in no event).
TEST(FleetLink, FailuresAreReportedAndLocalDeliveryGoesOn) {
  REQUIRE_BROKER();
  struct Case {
    const char* name;
    BrokerAddress broker;
    std::string password;
  };
  const std::string secret = "not-the-passcode-" + NewGuidText().substr(0, 8);
  std::vector<Case> cases{{"unreachable", BrokerAddress{"127.0.0.1", 1}, ""},
                          {"refused login", SharedBroker(), secret}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance instance;
    platform::ListenBinding b;
    b.ip = "127.0.0.1";
    instance.server.Bindings().push_back(b);
    TqzvWSLoadBalancerServer_Options lb;
    lb.SetEnabled(true);
    lb.SetHost(c.broker.host);
    lb.SetPort(c.broker.port);
    lb.SetTopic("qzv.fleettest." + NewGuidText().substr(0, 12));
    lb.SetRestartInterval(100);
    lb.SetConnectTimeout(2000);
    if (!c.password.empty()) {
      lb.SetUserName("guest");
      lb.SetPassword(c.password);
    }
    instance.server.SetLoadBalancer(lb);
    instance.server.OnLoadBalancerConnect = [&](TqzvWSServer*) { instance.ev.Add("lb-connect"); };
    instance.server.OnLoadBalancerError = [&](TqzvWSServer*, const std::string& e) {
      instance.ev.Add("lb-error " + e);
    };
    instance.server.Start();
    // Reported, and tried again (AutoRestart).
    ASSERT_TRUE(instance.ev.WaitCount("lb-error ", 2, 10s)) << instance.ev.Dump();
    EXPECT_EQ(instance.ev.Count("lb-connect"), 0u);
    EXPECT_FALSE(instance.server.LoadBalancerLink().Connected());
    for (const auto& e : instance.ev.Events()) EXPECT_EQ(e.find(secret), std::string::npos) << e;

    Client client;
    client.client.SetURL("ws://127.0.0.1:" + std::to_string(instance.server.BoundPort(0)) + "/");
    client.client.OnMessage = [&](TqzvWSConnection*, const std::string& t) {
      client.ev.Add("msg " + t);
    };
    ASSERT_TRUE(client.client.Connect(5000));
    ASSERT_TRUE(WaitUntil([&] { return instance.server.ConnectionCount() == 1; }, 5s));
    EXPECT_EQ(instance.server.Broadcast("local"), 1u);
    EXPECT_TRUE(client.ev.WaitExact("msg local", 5s));
    // A GUID nobody here holds: no link to hand it to, so the write is not taken.
    EXPECT_FALSE(instance.server.WriteData(NewGuidText(), "nowhere"));
    client.client.Disconnect(5000);
    instance.server.Stop();
  }
}

}  // namespace
}  // namespace qzv
