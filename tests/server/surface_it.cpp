// The server's named surface against real peers: finding connections (by GUID, by index, the
// locked list), the look-up settings (cache, channel index, deferred release), broadcasts by
// protocol and binary broadcasts with fragment size and streaming, writes of a stream by GUID,
// the accept event, fragment delivery and the report of a failed broadcast write.
// Node `ws` clients where a client library suffices; a raw socket where the frames themselves
// are what is checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Curl.h"
#include "EventRecorder.h"
#include "Files.h"
#include "Process.h"
#include "TlsPeers.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A server on 127.0.0.1 (system-chosen port) that records its events; "sub NAME" from a client
// subscribes it to a channel.
struct Server {
  test::EventRecorder ev;
  TqzvWSServer server;
  std::mutex m;
  std::map<std::string, std::string> protocolOf;  // GUID -> negotiated subprotocol
  std::vector<std::string> guids;                 // in the order of OnConnect
  explicit Server(const std::string& protocols = "") {
    server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server.SetProtocols(protocols);
    server.OnConnect = [this](TqzvWSConnection* c) {
      {
        std::lock_guard l(m);
        protocolOf[c->Guid()] = c->Protocol();
        guids.push_back(c->Guid());
      }
      ev.Add("connect " + c->Protocol());
    };
    server.OnDisconnect = [this](TqzvWSConnection*, int32_t code) {
      ev.Add("disconnect " + std::to_string(code));
    };
    server.OnError = [this](TqzvWSConnection*, const std::string& e) { ev.Add("error " + e); };
    server.OnMessage = [this](TqzvWSConnection* c, const std::string& t) {
      if (t.rfind("sub ", 0) == 0) static_cast<TqzvWSConnectionServer*>(c)->Subscribe(t.substr(4));
      c->WriteData("ok " + t);
    };
  }
  // Stopped before the members its handlers write to go.
  ~Server() { server.Stop(); }
  void Start() { server.Start(); }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/"; }
  uint16_t Port() const { return server.BoundPort(); }
  std::string Guid(size_t i) {
    std::lock_guard l(m);
    return i < guids.size() ? guids[i] : std::string();
  }
};

class NodeClient {
 public:
  explicit NodeClient(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"node", test::SourceDir() + "/tests/peers/ws-client-peer.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_.Start(argv, test::SourceDir() + "/tests/peers");
  }
  void Do(const std::string& command) { proc_.WriteLine(command); }
  std::string Next(std::chrono::milliseconds t = 20s) {
    auto line = proc_.ReadLine(t);
    return line ? *line : std::string("(nothing)");
  }
  std::string Wait(const std::string& prefix, std::chrono::milliseconds t = 20s) {
    auto line = proc_.WaitForLine(prefix, t);
    return line ? *line : std::string("(nothing)");
  }

 private:
  test::ChildProcess proc_;
};

// A raw WebSocket client: the upgrade, masked frames out, the server's frames read one by one.
class RawClient {
 public:
  struct Frame {
    bool fin = false;
    int opcode = -1;
    std::string payload;
  };
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool Connected() const { return connected_; }
  bool Upgrade() {
    Send(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!Fill()) return false;
    const bool ok = buf_.rfind("HTTP/1.1 101 ", 0) == 0;
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    return ok;
  }
  void Send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // One masked frame (payload below 126 octets).
  void SendFrame(bool fin, int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    f += static_cast<char>(0x80 | payload.size());
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    Send(f);
  }
  // The next frame from the server (unmasked), or opcode -1 when none came in time.
  Frame Read() {
    Frame f;
    if (!Need(2)) return f;
    const auto b0 = static_cast<uint8_t>(buf_[0]), b1 = static_cast<uint8_t>(buf_[1]);
    size_t len = b1 & 0x7f, head = 2;
    if (len == 126) {
      if (!Need(4)) return f;
      len = (size_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
      head = 4;
    } else if (len == 127) {
      if (!Need(10)) return f;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(buf_[2 + i]);
      head = 10;
    }
    if (!Need(head + len)) return f;
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0f;
    f.payload = buf_.substr(head, len);
    buf_.erase(0, head + len);
    return f;
  }
  // Whether the server closed the socket within the time.
  bool ClosedByPeer(std::chrono::milliseconds t = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < deadline)
      if (!Fill(deadline)) return true;
    return false;
  }

 private:
  bool Need(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (buf_.size() < n)
      if (!Fill(deadline)) return false;
    return true;
  }
  bool Fill(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                             10s) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[65536];
    const ssize_t r = ::recv(fd_, b, sizeof b, 0);
    if (r <= 0) return false;
    buf_.append(b, static_cast<size_t>(r));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// GUID look-up, index, count and the locked list, with every look-up setting (a table: the
// cache on or off, its groups); a GUID is compared with regard to case.
TEST(ServerSurface, FindsConnectionsByGuidIndexAndList) {
  struct Case {
    bool cache;
    int32_t cacheSize, groupLevel;
  } cases[] = {{true, 100, 1}, {true, 0, 0}, {true, 1, 32}, {true, 4, 40}, {false, 0, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.cache) + " " + std::to_string(k.cacheSize) + " " +
                 std::to_string(k.groupLevel));
    Server s;
    TqzvWSOptimization_Options o = s.server.Optimizations();
    o.Connections.Enabled = k.cache;
    o.Connections.CacheSize = k.cacheSize;
    o.Connections.GroupLevel = k.groupLevel;
    s.server.SetOptimizations(o);
    s.Start();
    std::vector<std::unique_ptr<NodeClient>> cs;
    for (int i = 0; i < 3; ++i) {
      cs.push_back(std::make_unique<NodeClient>(std::vector<std::string>{s.Url()}));
      ASSERT_EQ(cs.back()->Next().rfind("OPEN", 0), 0u);
    }
    ASSERT_TRUE(s.ev.WaitCount("connect", 3));
    EXPECT_EQ(s.server.Count(), 3u);
    std::set<std::string> seen;
    for (size_t i = 0; i < 3; ++i) {
      auto c = s.server.GetConnectionByIndex(i);
      ASSERT_TRUE(c);
      seen.insert(c->Guid());
    }
    EXPECT_FALSE(s.server.GetConnectionByIndex(3));  // an index equal to Count
    EXPECT_EQ(seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const std::string guid = s.Guid(i);
      auto c = s.server.GetConnectionByGuid(guid);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->Guid(), guid);
      std::string lower = guid;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_FALSE(s.server.GetConnectionByGuid(lower));
    }
    EXPECT_FALSE(s.server.GetConnectionByGuid("no-such-guid"));
    EXPECT_FALSE(s.server.GetConnectionByGuid(""));
    {
      TqzvWSServerRefs list = s.server.LockList();
      EXPECT_EQ(list.Count(), 3u);
      std::set<std::string> listed;
      for (size_t i = 0; i < list.Count(); ++i) listed.insert(list.Connection(i)->Guid());
      EXPECT_EQ(listed, seen);
      EXPECT_EQ(list.Connection(3), nullptr);
      s.server.UnLockList(list);
      EXPECT_EQ(list.Count(), 0u);
    }
    // One leaves: it is found no more, the others still are, by index as well.
    const std::string gone = s.Guid(0);
    {
      auto c = s.server.GetConnectionByGuid(gone);
      ASSERT_TRUE(c);
      c->Close(1000);
    }
    ASSERT_TRUE(s.ev.WaitCount("disconnect", 1));
    EXPECT_FALSE(s.server.GetConnectionByGuid(gone));
    EXPECT_EQ(s.server.Count(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      auto c = s.server.GetConnectionByIndex(i);
      ASSERT_TRUE(c);
      EXPECT_NE(c->Guid(), gone);
      EXPECT_TRUE(s.server.GetConnectionByGuid(c->Guid()));
    }
    EXPECT_FALSE(s.server.GetConnectionByIndex(2));
  }
}

// A connection that is leaving waits for the references the application holds: its
// disconnect event comes only once the list is let go.
TEST(ServerSurface, AHeldConnectionOutlivesItsPeer) {
  Server s;
  s.Start();
  NodeClient c({s.Url()});
  ASSERT_EQ(c.Next().rfind("OPEN", 0), 0u);
  ASSERT_TRUE(s.ev.WaitCount("connect", 1));
  TqzvWSServerRefs list = s.server.LockList();
  ASSERT_EQ(list.Count(), 1u);
  c.Do("terminate");
  EXPECT_TRUE(s.ev.StaysAt("disconnect", 0, 500ms));
  EXPECT_FALSE(list.Connection(0)->Guid().empty());  // still readable while held
  s.server.UnLockList(list);
  EXPECT_TRUE(s.ev.WaitCount("disconnect", 1));
}

// A broadcast's protocol must equal the connection's subprotocol (without regard to case): an
// empty one reaches only the connections that negotiated none.
TEST(ServerSurface, BroadcastByProtocol) {
  Server s("chat, stomp");
  s.Start();
  NodeClient none({s.Url()}), chat({s.Url(), "--protocols", "chat"}),
      stomp({s.Url(), "--protocols", "stomp"});
  EXPECT_EQ(none.Next(), "OPEN - -");
  EXPECT_EQ(chat.Next(), "OPEN chat -");
  EXPECT_EQ(stomp.Next(), "OPEN stomp -");
  ASSERT_TRUE(s.ev.WaitCount("connect", 3));
  struct Case {
    std::string protocol;
    std::vector<NodeClient*> reached;
  } cases[] = {
      {"", {&none}}, {"STOMP", {&stomp}}, {"chat", {&chat}}, {" chat ", {&chat}}, {"v12.stomp", {}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.protocol);
    const std::string text = "case " + std::to_string(n++);
    EXPECT_EQ(s.server.Broadcast(text, "", k.protocol, "", ""), k.reached.size());
    for (auto* c : k.reached) EXPECT_EQ(c->Next(), "MESSAGE " + text);
  }
  // Nobody got anything else: each one's next line is its own last message.
  EXPECT_EQ(s.server.Broadcast("end"), 1u);
  EXPECT_EQ(s.server.Broadcast("end", "", "chat", "", ""), 1u);
  EXPECT_EQ(s.server.Broadcast("end", "", "stomp", "", ""), 1u);
  for (auto* c : {&none, &chat, &stomp}) EXPECT_EQ(c->Next(), "MESSAGE end");
}

// Channel broadcasts through the channel index and by scanning every connection (index off)
// reach the same connections; a connection that leaves is out of the index.
TEST(ServerSurface, ChannelIndexFollowsSubscriptionsAndDisconnects) {
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "index" : "scan");
    Server s;
    TqzvWSOptimization_Options o = s.server.Optimizations();
    o.Channels.Enabled = indexed;
    s.server.SetOptimizations(o);
    s.Start();
    std::vector<std::unique_ptr<NodeClient>> cs;
    for (int i = 0; i < 3; ++i) {
      cs.push_back(std::make_unique<NodeClient>(std::vector<std::string>{s.Url()}));
      ASSERT_EQ(cs.back()->Next().rfind("OPEN", 0), 0u);
      ASSERT_TRUE(s.ev.WaitCount("connect", i + 1u));
    }
    auto say = [&](int i, const std::string& t) {
      cs[i]->Do("send " + t);
      EXPECT_EQ(cs[i]->Next(), "MESSAGE ok " + t);
    };
    say(0, "sub news");
    say(1, "sub NEWS");
    say(1, "sub sport");
    say(2, "sub sport");
    EXPECT_EQ(s.server.Registry().ChannelCount("News"), 2u);
    EXPECT_EQ(s.server.Broadcast("n", "news", "", "", ""), 2u);
    EXPECT_EQ(cs[0]->Next(), "MESSAGE n");
    EXPECT_EQ(cs[1]->Next(), "MESSAGE n");
    // Named twice, reached once.
    EXPECT_EQ(s.server.Broadcast("ns", "sport, news,sport", "", "", ""), 3u);
    for (auto& c : cs) EXPECT_EQ(c->Next(), "MESSAGE ns");
    EXPECT_EQ(s.server.Broadcast("x", "sport", "", s.Guid(2), ""), 1u);
    EXPECT_EQ(cs[1]->Next(), "MESSAGE x");
    cs[1]->Do("close 1000");
    ASSERT_TRUE(s.ev.WaitCount("disconnect", 1));
    EXPECT_EQ(s.server.Registry().ChannelCount("news"), 1u);
    EXPECT_EQ(s.server.Registry().ChannelCount("sport"), 1u);
    EXPECT_EQ(s.server.Broadcast("last", "news,sport", "", "", ""), 2u);
    EXPECT_EQ(cs[0]->Next(), "MESSAGE last");
    EXPECT_EQ(cs[2]->Next(), "MESSAGE last");
  }
}

// Binary broadcasts and writes by GUID of a stream: aSize splits a message into frames of that
// size; aStreaming sends one message across several calls, one frame each.
TEST(ServerSurface, BinaryBroadcastAndStreamWritesKeepSizeAndStreaming) {
  Server s;
  s.Start();
  RawClient raw(s.Port());
  ASSERT_TRUE(raw.Upgrade());
  ASSERT_TRUE(s.ev.WaitCount("connect", 1));
  NodeClient node({s.Url()});
  ASSERT_EQ(node.Next().rfind("OPEN", 0), 0u);
  ASSERT_TRUE(s.ev.WaitCount("connect", 2));
  const std::string rawGuid = s.Guid(0);
  const std::string data(300, 'b');

  // Whole message in frames of 100: continuation frames, FIN on the last.
  EXPECT_EQ(s.server.Broadcast(Bytes(data), "", "", "", "", 100), 2u);
  std::vector<std::pair<int, bool>> frames;
  std::string got;
  for (int i = 0; i < 3; ++i) {
    auto f = raw.Read();
    frames.push_back({f.opcode, f.fin});
    got += f.payload;
  }
  EXPECT_EQ(frames, (std::vector<std::pair<int, bool>>{{2, false}, {0, false}, {0, true}}));
  EXPECT_EQ(got, data);
  EXPECT_EQ(node.Next(), "BINARY 300");

  // Streamed across three calls: one message at the other end.
  EXPECT_EQ(
      s.server.Broadcast(Bytes(data.substr(0, 10)), "", "", "", "", 0, TwsStreaming::stmFirst), 2u);
  EXPECT_EQ(
      s.server.Broadcast(Bytes(data.substr(0, 20)), "", "", "", "", 0, TwsStreaming::stmContinue),
      2u);
  EXPECT_EQ(s.server.Broadcast(Bytes(data.substr(0, 30)), "", "", "", "", 0, TwsStreaming::stmLast),
            2u);
  frames.clear();
  for (int i = 0; i < 3; ++i) {
    auto f = raw.Read();
    frames.push_back({f.opcode, f.fin});
    EXPECT_EQ(f.payload.size(), size_t(10 * (i + 1)));
  }
  EXPECT_EQ(frames, (std::vector<std::pair<int, bool>>{{2, false}, {0, false}, {0, true}}));
  EXPECT_EQ(node.Next(), "BINARY 60");

  // By GUID: only that connection, in frames of 128.
  EXPECT_TRUE(s.server.WriteData(rawGuid, Bytes(data), 128));
  EXPECT_FALSE(s.server.WriteData("no-such-guid", Bytes(data)));
  got.clear();
  for (int i = 0; i < 3; ++i) {
    auto f = raw.Read();
    EXPECT_EQ(f.opcode, i == 0 ? 2 : 0);
    EXPECT_EQ(f.fin, i == 2);
    got += f.payload;
  }
  EXPECT_EQ(got, data);
  // The Node client got nothing more: its next message is this one.
  EXPECT_EQ(s.server.Broadcast("end"), 2u);
  EXPECT_EQ(node.Next(), "MESSAGE end");
  EXPECT_EQ(raw.Read().payload, "end");
}

// OnTCPConnect runs at accept, before anything is read: a refused peer is closed and the
// refusal reported through OnError; an accepted one goes on as usual.
TEST(ServerSurface, TCPConnectAcceptsOrRejects) {
  std::atomic<bool> refuse{true};
  Server s;
  s.server.OnTCPConnect = [&](TqzvWSConnection* c, bool& accept) {
    s.ev.Add("tcp " + c->IP());
    EXPECT_TRUE(accept);  // true on entry
    accept = !refuse.load();
  };
  s.Start();
  {
    RawClient raw(s.Port());
    ASSERT_TRUE(raw.Connected());
    // The event comes before any byte is sent.
    ASSERT_TRUE(s.ev.WaitCount("tcp 127.0.0.1", 1));
    EXPECT_TRUE(raw.ClosedByPeer());
    ASSERT_TRUE(s.ev.WaitCount("error Connection rejected by server.", 1)) << s.ev.Dump();
  }
  EXPECT_EQ(s.ev.Count("connect"), 0u);
  EXPECT_EQ(s.ev.Count("disconnect"), 0u);
  refuse = false;
  NodeClient c({s.Url()});
  EXPECT_EQ(c.Next(), "OPEN - -");
  ASSERT_TRUE(s.ev.WaitCount("connect", 1));
  EXPECT_EQ(s.ev.Count("tcp"), 2u);
  EXPECT_EQ(s.ev.Count("error"), 1u);
}

// With FragmentedMessages, each fragment reaches OnFragmented as it arrives (only the newest
// with frgOnlyFragmented, all so far with frgAll); frgOnlyBuffer delivers the message only.
TEST(ServerSurface, FragmentsReachOnFragmented) {
  struct Case {
    TwsFragmentedMessages mode;
    std::vector<std::string> fragments;  // "data/continuation"
    size_t messages;
  } cases[] = {
      {TwsFragmentedMessages::frgOnlyBuffer, {}, 1},
      {TwsFragmentedMessages::frgOnlyFragmented, {"ab/1", "cd/1", "ef/0"}, 0},
      {TwsFragmentedMessages::frgAll, {"ab/1", "abcd/1", "abcdef/0"}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.mode));
    Server s;
    s.server.SetFragmentedMessages(k.mode);
    s.server.OnFragmented = [&](TqzvWSConnection*, const std::string& d, TOpcode op,
                                bool continuation) {
      EXPECT_EQ(op, TOpcode::opText);
      s.ev.Add("fragment " + d + "/" + (continuation ? "1" : "0"));
    };
    s.server.OnMessage = [&](TqzvWSConnection*, const std::string& t) { s.ev.Add("message " + t); };
    s.Start();
    RawClient raw(s.Port());
    ASSERT_TRUE(raw.Upgrade());
    raw.SendFrame(false, 1, "ab");
    raw.SendFrame(false, 0, "cd");
    raw.SendFrame(true, 0, "ef");
    raw.SendFrame(true, 1, "after");  // a mark: everything before it has been delivered
    if (k.mode == TwsFragmentedMessages::frgOnlyFragmented)
      ASSERT_TRUE(s.ev.WaitCount("fragment after", 1)) << s.ev.Dump();
    else
      ASSERT_TRUE(s.ev.WaitCount("message after", 1)) << s.ev.Dump();
    std::vector<std::string> fragments;
    for (const auto& e : s.ev.Events())
      if (e.rfind("fragment ", 0) == 0 && e != "fragment after/0") fragments.push_back(e.substr(9));
    EXPECT_EQ(fragments, k.fragments);
    EXPECT_EQ(s.ev.Count("message abcdef"), k.messages);
  }
}

// A broadcast whose write fails is reported through OnException on the connection's own
// thread, before its OnDisconnect; the other connections are not affected.
TEST(ServerSurface, AFailedBroadcastWriteIsReportedThroughOnException) {
  // Declared before the server: its handlers write here until the server has stopped.
  std::mutex m;
  std::vector<std::string> order;
  Server s;
  s.server.SetSendQueueLimit(64 * 1024);
  s.server.OnException = [&](TqzvWSConnection* c, const std::exception& e) {
    std::lock_guard l(m);
    order.push_back("exception " + c->Guid() + " " + e.what());
  };
  s.server.OnDisconnect = [&](TqzvWSConnection* c, int32_t) {
    {
      std::lock_guard l(m);
      order.push_back("disconnect " + c->Guid());
    }
    s.ev.Add("disconnect");
  };
  s.Start();
  RawClient stalled(s.Port());  // never reads
  ASSERT_TRUE(stalled.Upgrade());
  ASSERT_TRUE(s.ev.WaitCount("connect", 1));
  NodeClient reader({s.Url()});
  ASSERT_EQ(reader.Next().rfind("OPEN", 0), 0u);
  ASSERT_TRUE(s.ev.WaitCount("connect", 2));
  const std::string stalledGuid = s.Guid(0);
  const std::string big(256 * 1024, 'z');
  // The stalled peer's queue passes its bound on the first or a later broadcast.
  for (int i = 0; i < 64 && s.ev.Count("disconnect") == 0; ++i) {
    s.server.Broadcast(big);
    EXPECT_EQ(reader.Wait("MESSAGE", 30s).size(), big.size() + 8);
  }
  ASSERT_TRUE(s.ev.WaitCount("disconnect", 1));
  std::lock_guard l(m);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].rfind("exception " + stalledGuid + " ", 0), 0u) << order[0];
  EXPECT_EQ(order[1], "disconnect " + stalledGuid);
}

// Deferred release: a connection that has gone is kept until the release timer's tick (or
// Stop); without ConnectionsFree it goes at once.
TEST(ServerSurface, ConnectionsFreeKeepsGoneConnectionsUntilItsTick) {
  for (bool deferred : {true, false}) {
    SCOPED_TRACE(deferred);
    Server s;
    TqzvWSOptimization_Options o = s.server.Optimizations();
    o.ConnectionsFree.Enabled = deferred;
    o.ConnectionsFree.Interval = 1;
    s.server.SetOptimizations(o);
    s.Start();
    NodeClient c({s.Url()});
    ASSERT_EQ(c.Next().rfind("OPEN", 0), 0u);
    c.Do("close 1000");
    ASSERT_TRUE(s.ev.WaitCount("disconnect", 1));
    if (!deferred) {
      EXPECT_EQ(s.server.Registry().ParkedCount(), 0u);
      continue;
    }
    // Parked after its disconnect event, on the peer's thread; freed by the timer's tick.
    EXPECT_TRUE(s.server.Registry().WaitParked(1, 10s) || s.server.Registry().ParkedCount() == 0);
    EXPECT_TRUE(s.server.Registry().WaitParked(0, 10s));
    // Stop empties the list too.
    TqzvWSOptimization_Options slow = s.server.Optimizations();
    s.server.Stop();
    slow.ConnectionsFree.Interval = 3600;  // no tick comes in this test
    s.server.SetOptimizations(slow);
    s.Start();
    NodeClient e({s.Url()});
    ASSERT_EQ(e.Next().rfind("OPEN", 0), 0u);
    e.Do("close 1000");
    ASSERT_TRUE(s.ev.WaitCount("disconnect", 2));
    EXPECT_TRUE(s.server.Registry().WaitParked(1, 10s));
    s.server.Stop();
    EXPECT_EQ(s.server.Registry().ParkedCount(), 0u);
  }
}

// TCPKeepAlive is set on every accepted socket (before OnTCPConnect sees it); off by default.
TEST(ServerSurface, TCPKeepAliveOnAcceptedSockets) {
  struct Case {
    bool enabled;
    int timeMs, intervalMs;
    int keepAlive, idle, interval;  // as the socket reports them (seconds)
  } cases[] = {
      {false, 7200000, 1000, 0, -1, -1}, {true, 30000, 5000, 1, 30, 5}, {true, 1500, 200, 1, 2, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.enabled) + " " + std::to_string(k.timeMs));
    Server s;
    TqzvTCPKeepAlive ka = s.server.TCPKeepAlive();
    EXPECT_FALSE(ka.Enabled());
    EXPECT_EQ(ka.Time(), 7200000);
    EXPECT_EQ(ka.Interval(), 1000);
    ka.SetEnabled(k.enabled);
    ka.SetTime(k.timeMs);
    ka.SetInterval(k.intervalMs);
    s.server.SetTCPKeepAlive(ka);
    std::atomic<int> on{-2}, idle{-2}, interval{-2};
    s.server.OnTCPConnect = [&](TqzvWSConnection* c, bool&) {
      const int fd = static_cast<TqzvWSConnectionServer*>(c)->Context().Binding()->Handle();
      int v = 0;
      socklen_t n = sizeof v;
      on = getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &n) == 0 ? v : -1;
      if (on.load() == 1) {
        idle = getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &n) == 0 ? v : -1;
        interval = getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &n) == 0 ? v : -1;
      } else {
        idle = interval = -1;
      }
      s.ev.Add("tcp");
    };
    s.Start();
    RawClient raw(s.Port());
    ASSERT_TRUE(s.ev.WaitCount("tcp", 1));
    EXPECT_EQ(on.load(), k.keepAlive);
    EXPECT_EQ(idle.load(), k.idle);
    EXPECT_EQ(interval.load(), k.interval);
  }
}

// Charset names the character set of text files served from the document root.
TEST(ServerSurface, CharsetOfStaticTextFiles) {
  REQUIRE_CURL();
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("qzv-charset-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "a.txt") << "text";
  std::ofstream(root / "b.png") << "png";
  struct Case {
    std::optional<std::string> charset;  // nothing: the default
    std::string file, type;
  } cases[] = {
      {std::nullopt, "a.txt", "Content-Type: text/plain; charset=utf-8\r\n"},
      {"iso-8859-1", "a.txt", "Content-Type: text/plain; charset=iso-8859-1\r\n"},
      {"", "a.txt", "Content-Type: text/plain\r\n"},
      {"iso-8859-1", "b.png", "Content-Type: image/png\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.charset.value_or("(default)") + " " + k.file);
    Server s;
    s.server.SetDocumentRoot(root.string());
    if (k.charset) s.server.SetCharset(*k.charset);
    s.Start();
    const auto r = test::Curl(s.Port(), "/" + k.file);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find(k.type), std::string::npos) << r.headers;
  }
  fs::remove_all(root);
}

// Port is 80 by default and is what a server without bindings listens on; a binding's own
// port 0 stays the system's choice.
TEST(ServerSurface, PortDefaultAndBindingsOwnPort) {
  Server s;
  EXPECT_EQ(s.server.Port(), 80);
  s.Start();
  EXPECT_NE(s.Port(), 0);
  EXPECT_NE(s.Port(), 80);
}

// An authentication handler that refuses a peer but sets a close code other than 1000 lets
// the handshake complete and closes the connection with that code; with 1000 the upgrade is
// refused with 401.
TEST(ServerSurface, AuthenticationCloseCode) {
  struct Case {
    int32_t code;
    std::string first, second;
  } cases[] = {{4003, "OPEN - -", "CLOSE 4003"}, {1000, "REFUSED 401", ""}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    Server s;
    s.server.Authentication().Enabled = true;
    s.server.OnAuthentication = [&](TqzvWSConnection* c, const std::string&, const std::string&,
                                    bool& ok) {
      ok = false;
      static_cast<TqzvWSConnectionServer*>(c)->SetAuthenticationCloseCode(k.code);
    };
    s.Start();
    NodeClient c({s.Url()});
    EXPECT_EQ(c.Next(), k.first);
    if (!k.second.empty()) {
      EXPECT_EQ(c.Next(), k.second);
    }
  }
}

// A subprotocol object registered with the server: the events of connections that negotiated
// its subprotocol go to it and not to the server's own events; connections without one, or
// with a subprotocol no object serves, raise the server's own events. An API object takes the
// events of the connections without a subprotocol.
class NamedObject : public TqzvWSComponent_Base {
 public:
  NamedObject(std::string name, test::EventRecorder& ev) : FName(std::move(name)), FEv(ev) {
    OnConnect = [this](TqzvWSConnection* c) { FEv.Add(FName + " connect " + c->Protocol()); };
    OnMessage = [this](TqzvWSConnection*, const std::string& t) {
      FEv.Add(FName + " message " + t);
    };
    OnDisconnect = [this](TqzvWSConnection*, int32_t code) {
      FEv.Add(FName + " disconnect " + std::to_string(code));
    };
  }
  std::string SubProtocolName() const override { return FName; }

 private:
  std::string FName;
  test::EventRecorder& FEv;
};

TEST(ServerSurface, EventsRouteToSubprotocolAndAPIObjects) {
  test::EventRecorder ev;
  NamedObject chat("CHAT", ev), api("", ev);
  for (bool withApi : {false, true}) {
    SCOPED_TRACE(withApi);
    ev.Clear();
    Server s("chat, stomp");
    s.server.OnConnect = [&](TqzvWSConnection* c) { ev.Add("own connect " + c->Protocol()); };
    s.server.OnMessage = [&](TqzvWSConnection*, const std::string& t) {
      ev.Add("own message " + t);
    };
    s.server.OnDisconnect = [&](TqzvWSConnection*, int32_t code) {
      ev.Add("own disconnect " + std::to_string(code));
    };
    s.server.AddProtocolObject(&chat);
    if (withApi) s.server.RegisterAPI(&api);
    s.Start();
    struct Case {
      std::vector<std::string> args;
      std::string who;  // the prefix of the events it raises
    } cases[] = {
        {{"--protocols", "chat"}, "CHAT"},
        {{"--protocols", "stomp"}, "own"},  // no object serves it
        {{}, withApi ? "" : "own"},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.who);
      ev.Clear();
      std::vector<std::string> args{s.Url()};
      args.insert(args.end(), k.args.begin(), k.args.end());
      NodeClient c(args);
      ASSERT_EQ(c.Next().rfind("OPEN", 0), 0u);
      c.Do("send hi");
      ASSERT_TRUE(ev.WaitCount(k.who + " message hi", 1)) << ev.Dump();
      c.Do("close 4000");
      ASSERT_TRUE(ev.WaitCount(k.who + " disconnect 4000", 1)) << ev.Dump();
      // Nobody else saw anything of it.
      const auto all = ev.Events();
      EXPECT_EQ(all.size(), 3u) << ev.Dump();
      for (const auto& e : all) EXPECT_EQ(e.rfind(k.who + " ", 0), 0u) << e;
    }
    s.server.Stop();
    s.server.RemoveProtocolObject(&chat);
    s.server.UnRegisterAPI();
  }
}

// Runs the main-thread queue until done() holds (false when the time passed first).
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds t = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ProcessMainThreadQueue(100);
  }
  return true;
}

// In the deferred notify modes the connection events run on the main thread (this test's
// thread, which runs the queue); a Stop on the main thread runs the queue itself, so the
// disconnects of the connections it closes are delivered there too.
TEST(ServerSurface, DeferredNotifyModesRunEventsOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  for (TwsNotifyEvent mode : {TwsNotifyEvent::neAsynchronous, TwsNotifyEvent::neSynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::atomic<int> elsewhere{0};
    const auto mainId = std::this_thread::get_id();
    auto here = [&] {
      if (std::this_thread::get_id() != mainId) ++elsewhere;
    };
    Server s;  // after what its handlers use
    s.server.SetNotifyEvents(mode);
    EXPECT_EQ(s.server.NotifyEvents(), mode);
    s.server.OnConnect = [&](TqzvWSConnection*) {
      here();
      s.ev.Add("connect");
    };
    s.server.OnMessage = [&](TqzvWSConnection* c, const std::string& t) {
      here();
      s.ev.Add("message " + t);
      c->WriteData("ok " + t);
    };
    s.server.OnDisconnect = [&](TqzvWSConnection*, int32_t code) {
      here();
      s.ev.Add("disconnect " + std::to_string(code));
    };
    s.Start();
    NodeClient a({s.Url()}), b({s.Url()});
    EXPECT_EQ(a.Next().rfind("OPEN", 0), 0u);
    EXPECT_EQ(b.Next().rfind("OPEN", 0), 0u);
    ASSERT_TRUE(PumpUntil([&] { return s.ev.Count("connect") == 2; }));
    a.Do("send hi");
    ASSERT_TRUE(PumpUntil([&] { return s.ev.Count("message hi") == 1; }));
    EXPECT_EQ(a.Next(), "MESSAGE ok hi");
    a.Do("close 4000");
    ASSERT_TRUE(PumpUntil([&] { return s.ev.Count("disconnect 4000") == 1; }));
    // b is still open: Stop closes it and its disconnect runs here, inside Stop.
    s.server.Stop();
    EXPECT_EQ(s.ev.Count("disconnect"), 2u) << s.ev.Dump();
    EXPECT_EQ(elsewhere.load(), 0);
  }
}

// The session ids of Authentication.Session and their events, in one table of requests: an
// id of the application's own when it is good enough, the id used once, an unknown id, an id
// dropped for a newer one (MaxSessions 1).
TEST(ServerSurface, SessionEvents) {
  REQUIRE_CURL();
  struct Case {
    std::string own;  // what OnCreateSession gives
    bool ownKept;
  } cases[] = {{"", false},
               {"abcdefghijklmnop-_42", true},
               {"short", false},
               {"abcdefghijklmnop/../x", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.own);
    Server s;
    s.server.Authentication().Enabled = true;
    s.server.Authentication().AuthUsers = {"user=pw"};
    s.server.SetMaxSessions(1);
    s.server.OnCreateSession = [&](TqzvWSConnection*, std::string& id) {
      s.ev.Add("create");
      if (!k.own.empty()) id = k.own;
    };
    s.server.OnSessionStart = [&](TqzvWSConnection*, const std::string& id) {
      s.ev.Add("start " + id);
    };
    s.server.OnSessionEnd = [&](TqzvWSConnection*, const std::string& id) {
      s.ev.Add("end " + id);
    };
    s.server.OnInvalidSession = [&](TqzvWSConnection*, const std::string& id) {
      s.ev.Add("invalid " + id);
    };
    s.Start();
    auto issue = [&] {
      const auto r = test::Curl(s.Port(), "/qzv/req/auth/session/user/pw");
      EXPECT_EQ(r.status, 200);
      return r.body.substr(0, r.body.find_first_of("\r\n"));
    };
    const std::string first = issue();
    EXPECT_EQ(first == k.own, k.ownKept) << first;
    EXPECT_GE(first.size(), 16u);
    EXPECT_EQ(s.ev.Count("create"), 1u);
    EXPECT_EQ(s.ev.Count("start " + first), 1u);
    // A second id drops the first (MaxSessions 1).
    const std::string second = k.ownKept ? std::string() : issue();
    if (!k.ownKept) {
      EXPECT_EQ(s.ev.Count("end " + first), 1u) << s.ev.Dump();
      NodeClient stale({s.Url() + "qzv/auth/session/" + first});
      EXPECT_EQ(stale.Next(), "REFUSED 401");
      EXPECT_EQ(s.ev.Count("invalid " + first), 1u) << s.ev.Dump();
    }
    const std::string live = k.ownKept ? first : second;
    NodeClient ok({s.Url() + "qzv/auth/session/" + live});
    EXPECT_EQ(ok.Next(), "OPEN - -");
    EXPECT_EQ(s.ev.Count("end " + live), 1u) << s.ev.Dump();
    // Used once: a second upgrade with it is invalid.
    NodeClient again({s.Url() + "qzv/auth/session/" + live});
    EXPECT_EQ(again.Next(), "REFUSED 401");
    EXPECT_EQ(s.ev.Count("invalid " + live), 1u) << s.ev.Dump();
  }
}

// A TqzvWSServerAPI registered with the server answers the plain HTTP requests it knows,
// before static files and OnCommandGet; the others go on as before.
class PagesAPI : public TqzvWSServerAPI {
 public:
  bool ProcessHTTPRequest(TqzvWSConnection*, const TqzvWSHTTPRequestInfo& Request,
                          TqzvWSHTTPResponseInfo& Response) override {
    if (Request.Document != "/api/echo") return false;
    Response.ResponseNo = 201;
    Response.ContentType = "text/plain";
    Response.ContentText = Request.Method + " " + Request.Query + " " + Request.Body;
    Response.CustomHeaders.push_back("X-API: yes");
    return true;
  }
};

TEST(ServerSurface, APIObjectAnswersHTTPRequests) {
  REQUIRE_CURL();
  PagesAPI api;
  Server s;
  s.server.RegisterAPI(&api);
  s.server.OnCommandGet = [](TqzvWSConnection*, const TqzvWSHTTPRequestInfo& r,
                             TqzvWSHTTPResponseInfo& out) {
    out.ResponseNo = 200;
    out.ContentText = "get " + r.Document;
  };
  s.Start();
  struct Case {
    std::string path;
    std::vector<std::string> extra;
    int status;
    std::string body;
  } cases[] = {
      {"/api/echo?a=1", {}, 201, "GET a=1 "},
      {"/api/echo", {"--data-binary", "payload"}, 201, "POST  payload"},
      {"/other", {}, 200, "get /other"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const auto r = test::Curl(s.Port(), k.path, k.extra);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    if (k.status == 201) {
      EXPECT_NE(r.headers.find("X-API: yes"), std::string::npos) << r.headers;
    }
  }
  s.server.Stop();
  s.server.UnRegisterAPI();
}

// The published class and its chain of bases; TqzvWSServer is one of them, so code written
// against it takes the published class.
TEST(ServerSurface, ClassChain) {
  static_assert(std::is_base_of_v<TqzvWSHTTPServer, TqzvWebSocketHTTPServer>);
  static_assert(std::is_base_of_v<TqzvWSServer_Indy_Base, TqzvWSHTTPServer>);
  static_assert(std::is_base_of_v<TqzvWSComponent_Server, TqzvWSServer_Indy_Base>);
  static_assert(std::is_same_v<TqzvWSServer_Indy_Base, TqzvWSServer>);
  auto owned = std::make_unique<TqzvWebSocketHTTPServer>();
  std::unique_ptr<TqzvWSServer> server = std::move(owned);
  server->Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  test::EventRecorder ev;
  server->OnConnect = [&](TqzvWSConnection*) { ev.Add("connect"); };
  server->Start();
  NodeClient c({"ws://127.0.0.1:" + std::to_string(server->BoundPort()) + "/"});
  EXPECT_EQ(c.Next(), "OPEN - -");
  EXPECT_TRUE(ev.WaitCount("connect", 1));
  EXPECT_EQ(server->Count(), 1u);
  server.reset();  // through the base: stops and frees the whole object
}

// A loopback port free a moment ago (for a binding whose port must be known before Start).
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The TLS port rule: with SSLOptions.Port set, only the binding of that port speaks TLS and
// the others stay plain; with 0 every binding speaks TLS.
TEST(ServerSurface, SSLPortRule) {
  struct Case {
    bool sslPortSet;
    std::string firstScheme, secondScheme;  // what each binding answers
  } cases[] = {{true, "wss", "ws"}, {false, "wss", "wss"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sslPortSet);
    Server s;
    const uint16_t first = FreePort();
    ASSERT_NE(first, 0);
    s.server.Bindings().clear();
    s.server.Bindings().push_back({"127.0.0.1", first, platform::TIdIPVersion::Id_IPv4});
    s.server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    s.server.SetSSL(true);
    s.server.SSLOptions().CertFile = test::TestCerts::Path("server.crt");
    s.server.SSLOptions().KeyFile = test::TestCerts::Path("server.key");
    if (k.sslPortSet) s.server.SSLOptions().Port = first;
    // A plain client on a TLS binding fails the TLS accept: the platform's error, reported
    // down the exception path without a connection.
    s.server.OnException = [&s](TqzvWSConnection* c, const std::exception&) {
      s.ev.Add(c ? "exception with connection" : "exception");
    };
    s.Start();
    const std::string ca = test::TestCerts::Path("ca.crt");
    const uint16_t ports[] = {s.server.BoundPort(0), s.server.BoundPort(1)};
    const std::string schemes[] = {k.firstScheme, k.secondScheme};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      for (const std::string scheme : {"ws", "wss"}) {
        NodeClient c({scheme + "://127.0.0.1:" + std::to_string(ports[i]) + "/", "--ca", ca});
        const std::string line = c.Next(10s);
        if (scheme == schemes[i])
          EXPECT_EQ(line, "OPEN - -") << scheme;
        else
          EXPECT_NE(line.rfind("OPEN", 0), 0u) << scheme << " " << line;
      }
    }
    const size_t plainOnTls = k.sslPortSet ? 1 : 2;
    EXPECT_TRUE(s.ev.WaitCount("exception", plainOnTls)) << s.ev.Dump();
    EXPECT_EQ(s.ev.Count("exception"), plainOnTls) << s.ev.Dump();
    EXPECT_EQ(s.ev.Count("exception with connection"), 0u) << s.ev.Dump();
  }
}

// The traffic log: each socket's plain bytes with the secret header values masked, its
// connect and disconnect; off by default.
TEST(ServerSurface, LogFileMasksSecrets) {
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("qzv-log-" + std::to_string(::getpid()));
  fs::remove(file);
  Server s;
  EXPECT_FALSE(s.server.LogFile().Enabled());
  TqzvWSLogFile log;
  log.SetEnabled(true);
  log.SetFileName(file.string());
  s.server.SetLogFile(log);
  s.Start();
  {
    NodeClient c({s.Url(), "--header", "Authorization: Basic c2VjcmV0OnBhc3N3b3Jk"});
    ASSERT_EQ(c.Next(), "OPEN - -");
    c.Do("send hello log");
    EXPECT_EQ(c.Next(), "MESSAGE ok hello log");
    c.Do("close 1000");
    ASSERT_TRUE(s.ev.WaitCount("disconnect", 1));
  }
  s.server.Stop();
  const std::string text = test::ReadFile(file);
  EXPECT_NE(text.find("Stat Connected."), std::string::npos) << text;
  EXPECT_NE(text.find("Stat Disconnected."), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: ********"), std::string::npos) << text;
  EXPECT_EQ(text.find("c2VjcmV0OnBhc3N3b3Jk"), std::string::npos) << text;
  EXPECT_NE(text.find("ok hello log"), std::string::npos) << text;  // the server's frame
  EXPECT_NE(text.find("HTTP/1.1 101"), std::string::npos) << text;
  fs::remove(file);
}

// Throttle puts a pacing intercept of BitsPerSec on every accepted socket; off by default.
TEST(ServerSurface, ThrottleOnAcceptedSockets) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    Server s;
    EXPECT_FALSE(s.server.Throttle().Enabled());
    TqzvWSThrottle t;
    t.SetEnabled(enabled);
    t.SetBitsPerSec(8000000);
    s.server.SetThrottle(t);
    std::atomic<int32_t> rate{-1};
    s.server.OnTCPConnect = [&](TqzvWSConnection* c, bool&) {
      int32_t found = 0;
      auto& h = static_cast<TqzvWSConnectionServer*>(c)->Context().Connection();
      for (auto* i = h.GetIntercept(); i; i = i->NextIntercept())
        if (auto* th = dynamic_cast<TqzvIdInterceptThrottler*>(i)) found = th->BitsPerSec();
      rate = found;
      s.ev.Add("tcp");
    };
    s.Start();
    NodeClient c({s.Url()});
    ASSERT_EQ(c.Next(), "OPEN - -");  // the paced socket works
    c.Do("send paced");
    EXPECT_EQ(c.Next(), "MESSAGE ok paced");
    ASSERT_TRUE(s.ev.WaitCount("tcp", 1));
    EXPECT_EQ(rate.load(), enabled ? 8000000 : 0);
  }
}

}  // namespace
}  // namespace qzv
