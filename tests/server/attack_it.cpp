// The server as an outsider attacks it, over raw sockets and curl on loopback: uploads cut off
// half-way, bodies of many parts, session ids asked for and never used, control octets through a
// forward, deflate bombs on several connections, slow readers of a large static file, and the
// watchdog's probe against a full server and a TLS server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Curl.h"
#include "EventRecorder.h"
#include "Files.h"
#include "LoopbackServer.h"
#include "Process.h"
#include "RawSocket.h"
#include "TlsPeers.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::CurlResult;

using RawPeer = test::RawSocket;

// The answer's status line ("" when none came).
std::string StatusLine(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

// Open descriptors of this process (the server runs in it).
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// This process's resident memory, in octets.
uint64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

// Waits, looking every few milliseconds, until done() holds or the deadline passes.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds t = 10s) {
  const auto deadline = Clock::now() + t;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Uploads

class UploadAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    save_ = dir_.Path() / "save";
    fs::create_directories(save_);
    server_.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    auto& u = server_.HTTPUploadFiles();
    u.StreamType = TwsPostStreamType::pstFileStream;
    u.SaveDirectory = save_.string();
    u.RemoveBoundaries = true;
    server_.SetMaxHTTPBodySize(1 << 20);
    server_.OnHTTPUploadReadInput = [this](TqzvWSConnection*, uint64_t, uint64_t) {
      ev_.Add("read");
    };
  }
  void TearDown() override { server_.Stop(); }
  uint16_t Port() const { return server_.BoundPort(); }
  // A multipart body of the given (field, file name, data) parts.
  static std::string Multipart(const std::vector<std::string>& fileNames) {
    std::string body;
    for (size_t i = 0; i < fileNames.size(); ++i)
      body += "--B0undary\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
              "\"; filename=\"" + fileNames[i] + "\"\r\nContent-Type: text/plain\r\n\r\npart " +
              std::to_string(i) + "\r\n";
    return body + "--B0undary--\r\n";
  }
  CurlResult PostBody(const std::string& body) {
    const fs::path file = dir_.Path() / "body.bin";
    std::ofstream(file, std::ios::binary) << body;
    return test::Curl(Port(), "/up",
                      {"--data-binary", "@" + file.string(), "-H",
                       "Content-Type: multipart/form-data; boundary=B0undary"});
  }

  test::TempDir dir_{"qzv-attack"};
  fs::path save_;
  test::EventRecorder ev_;  // outlives the server, whose peers' threads record into it
  TqzvWSServer server_;
};

// A peer that announces a body, sends part of it and goes away: the raw file it was being
// written to is removed and its descriptor closed, however many peers do it.
TEST_F(UploadAttacks, AbortedUploadsLeaveNoDescriptorAndNoPartialFile) {
  server_.Start();
  const size_t before = OpenDescriptors();
  constexpr int kPeers = 30;
  for (int i = 0; i < kPeers; ++i) {
    RawPeer p(Port());
    ASSERT_TRUE(p.Send(
        "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: 200000\r\n\r\n" +
        std::string(1000, 'x')));
    // The server is writing this body to its raw file now.
    ASSERT_TRUE(ev_.WaitCount("read", static_cast<size_t>(i + 1))) << i;
  }
  EXPECT_TRUE(WaitUntil([&] {
    return OpenDescriptors() <= before && test::FilesIn(save_).empty();
  })) << "descriptors "
      << OpenDescriptors() << " (before " << before << "), files " << test::FilesIn(save_).size();
  // The server goes on storing whole uploads.
  const CurlResult r = PostBody(Multipart({"whole.txt"}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(test::FilesIn(save_), std::vector<std::string>{"whole.txt"});
}

// A body of many parts is refused whole; a name in use is tried a bounded number of times.
TEST_F(UploadAttacks, PartsPerBodyAndAttemptsPerNameAreBounded) {
  REQUIRE_CURL();
  server_.Start();
  CurlResult r = PostBody(Multipart(std::vector<std::string>(100, "same.txt")));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(test::FilesIn(save_).empty()) << test::FilesIn(save_).size() << " files";
  // 64 parts are still taken.
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("file" + std::to_string(i) + ".txt");
  r = PostBody(Multipart(names));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(test::FilesIn(save_).size(), 64u);
  fs::remove_all(save_);
  fs::create_directories(save_);
  // "name", then "name.1" to "name.15": a sixteenth name is not tried.
  std::ofstream(save_ / "taken.txt") << "first";
  for (int i = 1; i < 16; ++i) std::ofstream(save_ / ("taken.txt." + std::to_string(i))) << i;
  r = PostBody(Multipart({"taken.txt"}));
  EXPECT_EQ(r.status, 404);  // nothing was stored, and no handler answers
  EXPECT_FALSE(fs::exists(save_ / "taken.txt.16"));
  EXPECT_EQ(test::FilesIn(save_).size(), 16u);
  std::ofstream(save_ / "free.txt.3") << "in the way";
  r = PostBody(Multipart({"free.txt", "free.txt"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fs::exists(save_ / "free.txt"));
  EXPECT_TRUE(fs::exists(save_ / "free.txt.1"));
}

// ---------------------------------------------------------------------------------------------
// Session ids

// The status line of an upgrade with this path.
std::string UpgradeStatus(uint16_t port, const std::string& path) {
  RawPeer p(port);
  p.Send("GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  return StatusLine(p.ReceiveHead());
}

TEST(SessionAttacks, UnusedSessionIdsExpireAndAreCapped) {
  REQUIRE_CURL();
  TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  server.Authentication().Enabled = true;
  server.Authentication().AuthUsers = {"alice=s3cret"};
  server.SetMaxSessions(2);
  server.Start();
  auto issue = [&] {
    const CurlResult r = test::Curl(server.BoundPort(), "/qzv/req/auth/session/alice/s3cret");
    EXPECT_EQ(r.status, 200);
    return r.body.substr(0, r.body.find_first_of("\r\n"));
  };
  const std::string a = issue(), b = issue(), c = issue();
  // Two are held: the oldest gave way to the third.
  EXPECT_EQ(UpgradeStatus(server.BoundPort(), "/qzv/auth/session/" + a),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(UpgradeStatus(server.BoundPort(), "/qzv/auth/session/" + c),
            "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(UpgradeStatus(server.BoundPort(), "/qzv/auth/session/" + b),
            "HTTP/1.1 101 Switching Protocols");
  server.Stop();

  server.SetSessionLifetime(300);
  server.Start();
  const std::string late = issue();
  // The id's lifetime has to run out: what is awaited here is the clock, not another thread.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(UpgradeStatus(server.BoundPort(), "/qzv/auth/session/" + late),
            "HTTP/1.1 401 Unauthorized");
  const std::string fresh = issue();
  EXPECT_EQ(UpgradeStatus(server.BoundPort(), "/qzv/auth/session/" + fresh),
            "HTTP/1.1 101 Switching Protocols");
  server.Stop();
}

// ---------------------------------------------------------------------------------------------
// Forwarding

class ForwardAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_CURL();
    server_.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server_.OnBeforeForwardHTTP = [this](TqzvWSConnection*, const TqzvWSHTTPRequestInfo&,
                                         TqzvWSServerForwardHTTP& f) {
      f.Enabled = true;
      f.URL = "http://127.0.0.1:" + std::to_string(backend_.Port()) + "/";
    };
    server_.Start();
  }
  void TearDown() override { server_.Stop(); }

  void SetAnswer(std::string answer) {
    std::lock_guard g(lock_);
    answer_ = std::move(answer);
  }

  // A backend that answers every request with answer_ (its header block as scripted).
  std::atomic<int> requests_{0};
  std::mutex lock_;
  std::string answer_;  // guarded by lock_
  test::LoopbackServer backend_{[this](int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    std::string answer;
    {
      std::lock_guard g(lock_);
      answer = answer_;
    }
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }};
  TqzvWSServer server_;
};

// A header line of the target's answer holding a line end or NUL would reach the client as
// header lines of the target's making: the answer is refused (502) instead.
TEST_F(ForwardAttacks, AnAnswerHeaderWithControlOctetsIsRefused) {
  struct Case {
    const char* name;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"bare LF", std::string("X-Evil: a\nInjected: yes")},
      {"bare CR", std::string("X-Evil: a\rInjected: yes")},
      {"NUL", std::string("X-Evil: a\0Injected: yes", 23)},
      {"in the type", std::string("Content-Type: text/plain\nInjected: yes")},
  };
  for (const auto& c : cases) {
    SetAnswer("HTTP/1.1 200 OK\r\n" + c.header +
              "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    RawPeer p(server_.BoundPort());
    p.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string got = p.Receive(SIZE_MAX);
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 502 Bad Gateway") << c.name << ": " << got;
    EXPECT_EQ(got.find("Injected"), std::string::npos) << c.name << ": " << got;
  }
  // A clean answer passes.
  SetAnswer("HTTP/1.1 200 OK\r\nX-Fine: yes\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const CurlResult r = test::Curl(server_.BoundPort(), "/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_NE(r.headers.find("X-Fine: yes"), std::string::npos) << r.headers;
}

// The forwarded User-Agent, Accept and Content-Type never carry a line end to the target: such
// a request is refused before it is forwarded.
TEST_F(ForwardAttacks, ARequestHeaderWithALineEndIsNotForwarded) {
  SetAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  for (const char* header :
       {"User-Agent: ua\rTransfer-Encoding: chunked", "Accept: */*\rTransfer-Encoding: chunked",
        "Content-Type: text/plain\rTransfer-Encoding: chunked"}) {
    RawPeer p(server_.BoundPort());
    p.Send(std::string("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n") + header +
           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusLine(p.Receive(SIZE_MAX)), "HTTP/1.1 400 Bad Request") << header;
  }
  EXPECT_EQ(requests_.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Static files

// Readers that stop reading a large file hold the server's memory to one chunk each; every
// reader then gets the whole file intact.
TEST(StaticFileAttacks, SlowReadersOfALargeFileCostBoundedMemory) {
  test::TempDir dir("qzv-attack");
  constexpr size_t kSize = 16u << 20;
  std::string content(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  std::ofstream(dir.Path() / "big.bin", std::ios::binary) << content;
  std::ofstream(dir.Path() / "small.txt", std::ios::binary) << "small";
  TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  server.SetDocumentRoot(dir.Path().string());
  server.SetSendTimeout(30000);
  server.Start();
  constexpr int kReaders = 4;
  std::vector<std::unique_ptr<RawPeer>> readers;
  // Each reader's connection is served once first, so that its thread and buffers exist
  // before the baseline (under ThreadSanitizer a new thread alone costs megabytes).
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawPeer>(server.BoundPort(), 65536));
    readers.back()->Send("GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(StatusLine(readers.back()->ReceiveHead()), "HTTP/1.1 200 OK");
    ASSERT_EQ(readers.back()->Receive(5), "small");
  }
  const uint64_t before = ResidentBytes();
  std::vector<std::string> heads;
  for (int i = 0; i < kReaders; ++i) {
    readers[i]->Send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    heads.push_back(readers[i]->ReceiveHead());
    ASSERT_EQ(StatusLine(heads.back()), "HTTP/1.1 200 OK");
  }
  // Every reader has its answer started and reads nothing more for now.
  const uint64_t during = ResidentBytes();
  EXPECT_LT(during, before + kSize)
      << "resident " << (during >> 20) << " MiB, before " << (before >> 20) << " MiB";
  for (int i = 0; i < kReaders; ++i) {
    const std::string body = readers[i]->Receive(kSize, 60s);
    EXPECT_EQ(body.size(), kSize) << i;
    EXPECT_TRUE(body == content) << i;
  }
  server.Stop();
}

// ---------------------------------------------------------------------------------------------
// Deflate bombs

// One frame from a client (masked), with RSV1 when compressed.
std::string ClientFrame(uint8_t opcode, bool fin, bool compressed, std::string_view payload) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (compressed ? 0x40 : 0) | opcode);
  const uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xFF);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(key, 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// size octets of one letter as one permessage-deflate message (raw deflate, sync-flushed, the
// trailing 00 00 FF FF removed): a few KiB on the wire.
std::string Bomb(size_t size, char letter) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string in(size, letter);
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  out.resize(out.size() - 4);
  return out;
}

// A raw client that opened a WebSocket with permessage-deflate.
std::unique_ptr<RawPeer> DeflatePeer(uint16_t port) {
  auto p = std::make_unique<RawPeer>(port);
  p->Send(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
  const std::string head = p->ReceiveHead();
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 101 Switching Protocols");
  EXPECT_NE(head.find("permessage-deflate"), std::string::npos) << head;
  return p;
}

// The close code of the first close frame among the server's frames ("none" when none came).
std::string CloseCodeIn(const std::string& frames) {
  size_t i = 0;
  while (i + 2 <= frames.size()) {
    const uint8_t op = static_cast<uint8_t>(frames[i]) & 0x0F;
    uint64_t n = static_cast<uint8_t>(frames[i + 1]) & 0x7F;
    size_t at = i + 2;
    if (n == 126) {
      n = (uint64_t(uint8_t(frames[at])) << 8) | uint8_t(frames[at + 1]);
      at += 2;
    } else if (n == 127) {
      n = 0;
      for (int k = 0; k < 8; ++k) n = (n << 8) | uint8_t(frames[at + k]);
      at += 8;
    }
    if (op == 0x8 && n >= 2 && at + 2 <= frames.size())
      return std::to_string((uint8_t(frames[at]) << 8) | uint8_t(frames[at + 1]));
    i = at + n;
  }
  return "none";
}

// A message in assembly on one connection and a bomb on another would pass the server's budget
// together: the bomb is refused with 1009 while its octets are inflated. The budget is given
// back as messages end, so the same bomb alone later goes through.
TEST(DeflateBombs, MessagesPassingTheBudgetTogetherAreRefusedWith1009) {
  test::EventRecorder ev;
  TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  server.Extensions().PerMessage_Deflate().SetEnabled(true);
  server.SetMaxMessageSize(12u << 20);
  server.SetMessageBudget(24u << 20);
  server.OnMessage = [&](TqzvWSConnection*, const std::string& t) {
    ev.Add("message " + std::to_string(t.size()));
  };
  server.OnDisconnect = [&](TqzvWSConnection*, int32_t code) {
    ev.Add("disconnect " + std::to_string(code));
  };
  server.Start();
  const uint16_t port = server.BoundPort();
  constexpr size_t kBig = 10u << 20;

  // A: 10 MiB of a message gathered, not yet finished. Its ping's answer shows the server has
  // read the frame before it.
  auto a = DeflatePeer(port);
  ASSERT_TRUE(a->Send(ClientFrame(0x1, false, false, std::string(kBig, 'a')) +
                      ClientFrame(0x9, true, false, "p1")));
  const std::string pong = a->Receive(4, 20s);
  ASSERT_EQ(pong.size(), 4u);
  EXPECT_EQ(uint8_t(pong[0]), 0x8A);
  EXPECT_GT(server.MessageBudgetUsed(), 0u);

  // B: a few KiB that inflate to 10 MiB do not fit beside A's message.
  const std::string bomb = Bomb(kBig, 'b');
  ASSERT_LT(bomb.size(), 64u * 1024);
  auto b = DeflatePeer(port);
  ASSERT_TRUE(b->Send(ClientFrame(0x1, true, true, bomb)));
  EXPECT_EQ(CloseCodeIn(b->Receive(SIZE_MAX, 20s)), "1009");
  ASSERT_TRUE(ev.WaitCount("disconnect", 1, 20s)) << ev.Dump();

  // A finishes its message; then the same bomb alone fits.
  ASSERT_TRUE(a->Send(ClientFrame(0x0, true, false, "end")));
  ASSERT_TRUE(ev.WaitCount("message " + std::to_string(kBig + 3), 1, 20s)) << ev.Dump();
  auto c = DeflatePeer(port);
  ASSERT_TRUE(c->Send(ClientFrame(0x1, true, true, bomb)));
  ASSERT_TRUE(ev.WaitCount("message " + std::to_string(kBig), 1, 20s)) << ev.Dump();
  EXPECT_EQ(ev.Count("message"), 2u) << ev.Dump();
  // Nothing is held once the messages are delivered (the first MiB of each connection is not
  // counted).
  EXPECT_TRUE(WaitUntil([&] { return server.MessageBudgetUsed() == 0; }))
      << server.MessageBudgetUsed();
  server.Stop();
}

// ---------------------------------------------------------------------------------------------
// The watchdog's monitor

// With SSL on, the monitor's probe speaks TLS: the probes are answered, the server is not
// restarted, and its clients stay through several ticks.
TEST(WatchDogAttacks, ATlsServerKeepsItsClientsAcrossMonitorTicks) {
  test::EventRecorder ev;
  TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  server.SetSSL(true);
  server.SSLOptions().CertFile = test::TestCerts::Path("server.crt");
  server.SSLOptions().KeyFile = test::TestCerts::Path("server.key");
  server.OnStartup = [&] { ev.Add("startup"); };
  server.OnConnect = [&](TqzvWSConnection*) { ev.Add("connect"); };
  server.OnMonitor = [&](bool answered) { ev.Add(answered ? "monitor ok" : "monitor failed"); };
  server.WatchDog().Enabled = true;
  server.WatchDog().Interval = 1;
  server.WatchDog().Monitor.Enabled = true;
  server.WatchDog().Monitor.Timeout = 2;
  server.Start();
  test::ChildProcess client;
  client.Start({"node", test::SourceDir() + "/tests/peers/ws-client-peer.js",
                "wss://127.0.0.1:" + std::to_string(server.BoundPort()) + "/", "--ca",
                test::TestCerts::Path("ca.crt")},
               test::SourceDir() + "/tests/peers");
  const auto open = client.ReadLine(20s);
  ASSERT_TRUE(open && open->rfind("OPEN", 0) == 0) << (open ? *open : "(nothing)");
  ASSERT_TRUE(ev.WaitCount("monitor", 3, 30s)) << ev.Dump();
  EXPECT_EQ(ev.Count("monitor failed"), 0u) << ev.Dump();
  EXPECT_EQ(ev.Count("startup"), 1u) << ev.Dump();
  EXPECT_EQ(ev.Count("connect"), 1u) << ev.Dump();  // the probes raise no events
  EXPECT_EQ(server.Broadcast("still here"), 1u);
  EXPECT_EQ(client.ReadLine(20s).value_or("(nothing)"), "MESSAGE still here");
  client.WriteLine("close 1000");
  client.Wait(10s);
  server.Stop();
}

}  // namespace
}  // namespace qzv
