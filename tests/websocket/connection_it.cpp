// Connections over real loopback TCP sockets and the in-memory pair: a client-side connection
// (masking, RequireMasked false) talks to a server-side one (no masking, RequireMasked true),
// each with its own reading thread, as the client and the server run them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "BlockWatch.h"
#include "MemoryStream.h"
#include "qzvPlatform_IOHandler.h"
#include "qzvWebSocket_Classes_Indy.h"
#include "qzvWebSocket_Codec.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using enum TOpcode;

// A connected pair of TCP sockets on 127.0.0.1 (port chosen by the system).
std::pair<int, int> LoopbackPair() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  return {c, s};
}

// Everything a connection reported, with a condition variable to wait on.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts, binaries, fragments;
  std::vector<std::string> errors;
  bool readEnded = false;

  void Add(std::vector<std::string>& v, std::string s) {
    {
      std::lock_guard l(mu);
      v.push_back(std::move(s));
    }
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds d = 5000ms) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, pred);
  }
};

// One side: an I/O handler over a stream, a connection bound to it, and a reading thread that
// runs the way the TCP client's read thread does.
struct Side {
  platform::IOHandler handler;
  TqzvWSConnection_Indy conn;
  Recorder rec;
  std::thread reader;
  std::atomic<bool> stop{false};
  bool server;

  Side(platform::ByteStreamPtr stream, bool isServer) : server(isServer) {
    handler.Open(std::move(stream), nullptr);
    conn.SetIOHandler(&handler);
    conn.SetTransport(TwsTransport::trpRFC6455);
    conn.SetMasked(!isServer);
    conn.SetEnabled(true);
    conn.OnMessage = [this](TqzvWSConnection*, const std::string& t) { rec.Add(rec.texts, t); };
    conn.OnBinary = [this](TqzvWSConnection*, const std::string& d) { rec.Add(rec.binaries, d); };
    conn.OnFragmented = [this](TqzvWSConnection*, const std::string& d, TOpcode op, bool cont) {
      rec.Add(rec.fragments, std::string(OpcodeName(op)) + (cont ? "+" : ".") + d);
    };
  }
  ~Side() { StopReading(); }

  void StartReading() {
    reader = std::thread([this] {
      try {
        while (!stop.load()) {
          if (handler.InputBufferIsEmpty()) handler.CheckForDataOnSource(10);
          if (!handler.InputBufferIsEmpty()) conn.ReadData(server);
          conn.CheckCloseTimeout();
          handler.CheckForDisconnect(true, false);
        }
      } catch (const std::exception& e) {
        rec.Add(rec.errors, std::string(dynamic_cast<const Exception*>(&e)
                                            ? dynamic_cast<const Exception*>(&e)->ClassName()
                                            : "std") +
                                ": " + e.what());
      }
      {
        std::lock_guard l(rec.mu);
        rec.readEnded = true;
      }
      rec.cv.notify_all();
    });
  }
  void StopReading() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  bool WaitEnded() {
    return rec.WaitFor([&] { return rec.readEnded; });
  }
};

struct Pair {
  std::unique_ptr<Side> client, server;
  test::MemoryStream* clientWire = nullptr;  // what the client sent (memory pair only)
};

Pair TcpPair() {
  auto [c, s] = LoopbackPair();
  Pair p;
  p.client = std::make_unique<Side>(std::make_unique<platform::TcpSocket>(c), false);
  p.server = std::make_unique<Side>(std::make_unique<platform::TcpSocket>(s), true);
  return p;
}

Pair MemoryPair(size_t chunk = SIZE_MAX) {
  auto [a, b] = test::MemoryStreamPair();
  a->SetMaxChunk(chunk);
  b->SetMaxChunk(chunk);
  Pair p;
  p.clientWire = a.get();
  p.client = std::make_unique<Side>(std::move(a), false);
  p.server = std::make_unique<Side>(std::move(b), true);
  return p;
}

TEST(WSConnection, MessagesBothWaysOverLoopbackTcp) {
  auto p = TcpPair();
  p.client->StartReading();
  p.server->StartReading();
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  p.client->conn.WriteData(std::string("h\xC3\xA9llo"));
  p.client->conn.WriteData(std::string());
  p.client->conn.WriteBinary(big);
  p.server->conn.WriteData(std::string("back"));
  ASSERT_TRUE(p.server->rec.WaitFor([&] { return p.server->rec.binaries.size() == 1; }));
  EXPECT_EQ(p.server->rec.texts, (std::vector<std::string>{"h\xC3\xA9llo", ""}));
  EXPECT_TRUE(p.server->rec.binaries[0] == big);
  ASSERT_TRUE(p.client->rec.WaitFor([&] { return p.client->rec.texts.size() == 1; }));
  EXPECT_EQ(p.client->rec.texts[0], "back");
  EXPECT_GT(p.client->conn.SendBytes(), static_cast<int64_t>(big.size()));
  EXPECT_GT(p.server->conn.RecBytes(), static_cast<int64_t>(big.size()));
}

TEST(WSConnection, FragmentedAndStreamedWrites) {
  // Every read hands out at most 3 octets: frames arrive split everywhere.
  auto p = MemoryPair(3);
  p.server->StartReading();
  auto& c = p.client->conn;
  c.WriteData(std::string("0123456789"), 10);  // 10 characters: one frame
  c.WriteData(std::string("\xC3\xA9"
                          "123456789X"),
              10);  // 11 characters: two pieces
  c.WriteData(std::string("A"), 0, TwsStreaming::stmFirst);
  c.WriteData(std::string("B"), 0, TwsStreaming::stmContinue);
  c.WriteData(std::string("C"), 0, TwsStreaming::stmLast);
  c.WriteBinary(std::string("xyz"), 1);
  ASSERT_TRUE(p.server->rec.WaitFor([&] { return p.server->rec.binaries.size() == 1; }));
  EXPECT_EQ(p.server->rec.texts, (std::vector<std::string>{"0123456789",
                                                           "\xC3\xA9"
                                                           "123456789X",
                                                           "ABC"}));
  EXPECT_EQ(p.server->rec.binaries[0], "xyz");
  // The first octets on the wire: text FIN; text/cont; text, cont, cont FIN; binary x3.
  const std::string wire = p.clientWire->Sent();
  std::vector<int> firsts;
  for (size_t i = 0; i < wire.size();) {
    firsts.push_back(static_cast<uint8_t>(wire[i]));
    const size_t len = static_cast<uint8_t>(wire[i + 1]) & 0x7F;  // all short here, masked
    i += 2 + 4 + len;
  }
  EXPECT_EQ(firsts, (std::vector<int>{0x81, 0x01, 0x80, 0x01, 0x00, 0x80, 0x02, 0x00, 0x80}));
}

TEST(WSConnection, FragmentModes) {
  for (auto mode : {TwsFragmentedMessages::frgOnlyFragmented, TwsFragmentedMessages::frgAll}) {
    auto p = MemoryPair();
    p.server->conn.SetFragmentedMessages(mode);
    p.server->StartReading();
    p.client->conn.WriteData(std::string("abc"), 1);
    p.client->conn.WriteData(std::string("whole"));
    const bool all = mode == TwsFragmentedMessages::frgAll;
    ASSERT_TRUE(p.server->rec.WaitFor([&] { return p.server->rec.fragments.size() == 4; }));
    if (all) {
      ASSERT_TRUE(p.server->rec.WaitFor([&] { return p.server->rec.texts.size() == 2; }));
      EXPECT_EQ(p.server->rec.fragments,
                (std::vector<std::string>{"text+a", "text+ab", "text.abc", "text.whole"}));
      EXPECT_EQ(p.server->rec.texts, (std::vector<std::string>{"abc", "whole"}));
    } else {
      EXPECT_EQ(p.server->rec.fragments,
                (std::vector<std::string>{"text+a", "text+b", "text.c", "text.whole"}));
      EXPECT_TRUE(p.server->rec.texts.empty());
    }
  }
}

TEST(WSConnection, LocallyStartedCloseReportsThePeersCode) {
  auto p = TcpPair();
  p.client->StartReading();
  p.server->StartReading();
  p.client->conn.Close(1001);
  // The server answers with the code it received and closes; the client reads that close,
  // records it, and closes TCP.
  ASSERT_TRUE(p.client->rec.WaitFor([&] { return !p.client->handler.Opened(); }));
  EXPECT_EQ(p.server->conn.CloseCode(), 1001);
  EXPECT_EQ(p.client->conn.CloseCode(), 1001);
  EXPECT_TRUE(p.client->conn.IsDisconnected());
  // Nothing more is written after the close.
  const auto sent = p.client->conn.SendBytes();
  p.client->conn.WriteData(std::string("late"));
  EXPECT_EQ(p.client->conn.SendBytes(), sent);
}

TEST(WSConnection, PeerStartedCloseIsAnsweredAndRecordsCodeAndReason) {
  auto p = MemoryPair();
  p.client->conn.SetCleanDisconnect(false);
  p.client->StartReading();
  // A server close with a code and a reason, written by hand.
  std::string close = EncodeClosePayload(4001) + "bye now";
  p.server->conn.WriteStreamFrame(opClose, TqzvWSConnection_Base_Indy::AsBytes(close), false);
  ASSERT_TRUE(p.client->WaitEnded());
  EXPECT_EQ(p.client->conn.CloseCode(), 4001);
  EXPECT_EQ(p.client->conn.CloseReason(), "bye now");
  // The answer (CleanDisconnect off, as the client's default): a masked close frame echoing
  // the server's code.
  const std::string wire = p.clientWire->Sent();
  ASSERT_EQ(wire.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x88);
  EXPECT_EQ(static_cast<uint8_t>(wire[1]), 0x82);
  std::string payload = wire.substr(6);
  MaskInPlace(reinterpret_cast<uint8_t*>(payload.data()), 2,
              {static_cast<uint8_t>(wire[2]), static_cast<uint8_t>(wire[3]),
               static_cast<uint8_t>(wire[4]), static_cast<uint8_t>(wire[5])});
  EXPECT_EQ(payload, EncodeClosePayload(4001));
}

TEST(WSConnection, SilentPeerIsClosedAfterTheCloseTimeout) {
  auto p = TcpPair();
  p.client->conn.SetCloseTimeout(200);
  p.client->StartReading();  // the server never reads nor answers
  const auto t0 = std::chrono::steady_clock::now();
  p.client->conn.Close();
  ASSERT_TRUE(p.client->rec.WaitFor([&] { return !p.client->handler.Opened(); }, 5000ms));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 180ms);
  EXPECT_EQ(p.client->conn.CloseCode(), 1006);
}

TEST(WSConnection, PingWithTimeoutAndUnmatchedPong) {
  auto p = TcpPair();
  p.client->StartReading();
  p.server->StartReading();
  EXPECT_FALSE(p.client->conn.Ping("a", 0));
  EXPECT_TRUE(p.client->conn.Ping("b", 3000));
  EXPECT_EQ(p.client->conn.Pong(), "b");
  EXPECT_NE(p.client->conn.LastPong(), std::chrono::system_clock::time_point{});
  // An unsolicited pong is ignored: the connection stays and keeps working.
  p.server->conn.WriteTextFrame(opPong, "nobody asked", false);
  p.server->conn.WriteData(std::string("still here"));
  ASSERT_TRUE(p.client->rec.WaitFor([&] { return p.client->rec.texts.size() == 1; }));
  EXPECT_FALSE(p.client->conn.IsDisconnected());
  // A peer that never answers: the wait ends at the time-out with false.
  p.server->StopReading();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.client->conn.Ping("c", 150));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
}

// A protocol error fails the connection: the peer gets a close frame with the error's code
// (whatever CleanDisconnect says, which is about closes this side starts), then TCP closes.
TEST(WSConnection, ProtocolErrorEndsTheConnection) {
  struct Case {
    std::string bytes;
    const char* error;
    int code;
    bool clean;
  };
  const std::vector<Case> cases = {
      {std::string("\x83\x00", 2), msg::kWSInvalidControlOpCode, 1002, true},
      {std::string("\x83\x00", 2), msg::kWSInvalidControlOpCode, 1002, false},
      {std::string("\x81\x02\xC3\x28", 4), msg::kWSInvalidUTF8, 1007, true},
      {std::string("\x81\x02\xC3\x28", 4), msg::kWSInvalidUTF8, 1007, false},
      {std::string("\x82\x7F\x00\x00\x00\x00\x7F\xFF\xFF\xFF", 10), msg::kWSMessageTooBig, 1009,
       false},
      {std::string("\x81\x82\x01\x02\x03\x04\x69\x6B", 8), msg::kWSMasked, 1002, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error) + (c.clean ? " clean" : ""));
    auto p = MemoryPair();
    p.client->conn.SetCleanDisconnect(c.clean);
    p.client->StartReading();
    p.server->conn.WriteBytes(c.bytes);
    ASSERT_TRUE(p.client->WaitEnded());
    ASSERT_EQ(p.client->rec.errors.size(), 1u);
    EXPECT_EQ(p.client->rec.errors[0], std::string("TqzvWSException: ") + c.error);
    EXPECT_TRUE(p.client->conn.IsDisconnected());
    EXPECT_FALSE(p.client->handler.Opened());
    const std::string wire = p.clientWire->Sent();
    ASSERT_EQ(wire.size(), 8u);
    EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x88);
    std::string payload = wire.substr(6);
    MaskInPlace(reinterpret_cast<uint8_t*>(payload.data()), 2,
                {static_cast<uint8_t>(wire[2]), static_cast<uint8_t>(wire[3]),
                 static_cast<uint8_t>(wire[4]), static_cast<uint8_t>(wire[5])});
    EXPECT_EQ(payload, EncodeClosePayload(c.code));
    EXPECT_TRUE(p.client->rec.texts.empty());
  }
}

// A writer stuck on a full socket (the peer does not read) holds the write lock; a protocol
// error found meanwhile still ends the connection (without the close frame it cannot send),
// which also frees the writer.
TEST(WSConnection, ProtocolErrorWhileAWriterIsStuckStillEndsTheConnection) {
  auto p = TcpPair();
  p.client->conn.SetCleanDisconnect(false);  // the client's default
  p.client->StartReading();                  // the server side never reads
  test::BlockWatch stuck;
  std::thread writer([&] {
    stuck.Mark();
    try {
      p.client->conn.WriteData(std::string(64 << 20, 'x'));
    } catch (const std::exception&) {
    }
  });
  ASSERT_TRUE(stuck.WaitBlocked(10s));
  p.server->conn.WriteBytes(std::string("\x83\x00", 2));
  const bool ended = p.client->WaitEnded();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(p.client->conn.IsDisconnected());
  if (!ended) p.server->handler.Close();  // frees the writer, and so the reading thread
  writer.join();
}

TEST(WSConnection, DisconnectWithAndWithoutCloseFrame) {
  for (bool clean : {true, false}) {
    auto p = MemoryPair();
    p.client->conn.SetCleanDisconnect(clean);
    p.client->conn.Disconnect(1001);
    EXPECT_FALSE(p.client->handler.Opened());
    EXPECT_EQ(p.clientWire->Sent().size(), clean ? 8u : 0u);
  }
}

TEST(WSConnection, WriteFailureRaisesWritingError) {
  auto [a, b] = test::MemoryStreamPair();
  a->FailSendAt(1);
  Side s(std::move(a), false);
  try {
    s.conn.WriteData(std::string("x"));
    FAIL() << "no error";
  } catch (const TqzvWSException& e) {
    EXPECT_EQ(std::string(e.what()), "Error writing message Socket Error # 104 injected failure.");
  }
}

TEST(WSConnection, PlainTcpEndOfFrameModes) {
  struct Case {
    TtcpEOFScanBuffer mode;
    std::vector<std::string> writes;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {TtcpEOFScanBuffer::eofScanAllBytes,
       {"one\r\ntwo\r", "\nthr", "ee\r\n\r"},
       {"one\r\n", "two\r\n", "three\r\n"}},
      {TtcpEOFScanBuffer::eofScanLatestBytes, {"ab", "c\r\n", "d\r", "\n"}, {"abc\r\n", "d\r\n"}},
  };
  for (const auto& c : cases) {
    auto p = MemoryPair();
    for (auto* s : {p.client.get(), p.server.get()}) s->conn.SetTransport(TwsTransport::trpTCP);
    p.server->conn.SetTCPEndOfFrameScanBuffer(c.mode);
    p.server->conn.AddTCPEndOfFrame('\r');
    p.server->conn.AddTCPEndOfFrame('\n');
    // No reading thread: this thread reads after each write, so every write arrives as a read
    // of its own (the end-of-frame modes look at read boundaries).
    for (const auto& w : c.writes) {
      p.client->conn.WriteData(w);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (p.server->handler.InputBufferSize() < w.size() &&
             std::chrono::steady_clock::now() < deadline)
        p.server->handler.CheckForDataOnSource(1000);
      ASSERT_EQ(p.server->handler.InputBufferSize(), w.size());
      p.server->conn.ReadData(true);
      EXPECT_TRUE(p.server->handler.InputBufferIsEmpty());
    }
    EXPECT_EQ(p.server->rec.binaries, c.expected);
    EXPECT_EQ(p.clientWire->Sent(), c.writes[0] + c.writes[1] +
                                        (c.writes.size() > 2 ? c.writes[2] : "") +
                                        (c.writes.size() > 3 ? c.writes[3] : ""));
  }
}

TEST(WSConnection, WriteAndWaitData) {
  auto p = TcpPair();
  p.client->StartReading();
  p.server->conn.OnMessage = [&](TqzvWSConnection* c, const std::string& t) {
    c->WriteData("re: " + t);
  };
  p.server->StartReading();
  EXPECT_EQ(p.client->conn.WriteAndWaitData("q", 3000), "re: q");
}

// What a reading thread's handler writes leaves in one send when the thread next waits for
// input, and in the order of the calls: a write of another thread meanwhile, and a close, come
// after it.
TEST(WSConnection, AReadingThreadsAnswersLeaveTogetherInCallOrder) {
  // Frame octets leave only while the traffic log is suspended (it gets its own lines).
  struct Sends : platform::Intercept {
    std::atomic<int> count{0}, whileLogging{0};
    std::atomic<bool> suspended{false};
    void Sending(std::string_view) override {
      ++count;
      if (!suspended) ++whileLogging;
    }
  } sends;
  auto p = TcpPair();
  p.server->handler.SetIntercept(&sends);
  auto& s = p.server->conn;
  s.OnLogSuspend = [&](bool on) { sends.suspended = on; };
  s.OnMessage = [&](TqzvWSConnection*, const std::string& t) {
    if (t == "burst") {
      for (int i = 0; i < 20; ++i) s.WriteData(std::to_string(i));
    } else if (t == "other") {
      s.WriteData(std::string("mine"));
      std::thread([&] { s.WriteData(std::string("theirs")); }).join();
    } else if (t == "close") {
      s.WriteData(std::string("last"));
      s.Close(1000);
    }
  };
  p.client->StartReading();
  p.server->StartReading();
  auto& rec = p.client->rec;
  p.client->conn.WriteData(std::string("burst"));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.texts.size() == 20; }));
  EXPECT_EQ(sends.count.load(), 1);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rec.texts[i], std::to_string(i));
  p.client->conn.WriteData(std::string("other"));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.texts.size() == 22; }));
  EXPECT_EQ(rec.texts[20], "mine");
  EXPECT_EQ(rec.texts[21], "theirs");
  p.client->conn.WriteData(std::string("close"));
  ASSERT_TRUE(rec.WaitFor([&] { return !p.client->handler.Opened(); }));
  ASSERT_EQ(rec.texts.size(), 23u);
  EXPECT_EQ(rec.texts[22], "last");
  EXPECT_EQ(p.client->conn.CloseCode(), 1000);
  EXPECT_EQ(sends.whileLogging.load(), 0);
}

// A handler that answers and then drops the connection without a close frame: the answer still
// leaves before the socket closes.
TEST(WSConnection, AReadingThreadsAnswerLeavesBeforeItsDisconnect) {
  auto p = TcpPair();
  auto& s = p.server->conn;
  s.SetCleanDisconnect(false);
  s.OnMessage = [&](TqzvWSConnection*, const std::string&) {
    s.WriteData(std::string("bye"));
    s.Disconnect(1000);
  };
  p.client->StartReading();
  p.server->StartReading();
  p.client->conn.WriteData(std::string("go"));
  auto& rec = p.client->rec;
  ASSERT_TRUE(rec.WaitFor([&] { return rec.readEnded || !rec.texts.empty(); }));
  EXPECT_EQ(rec.texts, std::vector<std::string>{"bye"});
}

// A peer that writes a large message before it reads anything (a blocking writer) and this
// side's reading thread answering with a large message of its own: the reading thread takes
// the peer's bytes while its write waits for room, so neither side stalls. Small socket
// buffers make both writes far larger than what the sockets hold.
TEST(WSConnection, AReadingThreadsLargeWriteGoesOnReading) {
  auto [c, sfd] = LoopbackPair();
  for (int fd : {c, sfd}) {
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  const timeval limit{20, 0};
  ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Side server(std::make_unique<platform::TcpSocket>(sfd), true);
  // Closed first, whatever fails: a server stuck in its write then gets an error and ends.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } peer{c};
  const std::string answer(4 << 20, 'a');
  server.conn.OnMessage = [&](TqzvWSConnection*, const std::string& t) {
    if (t == "go") server.conn.WriteBinary(answer);
  };
  server.StartReading();
  std::string payload(4 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string out;
  const auto key = NewMaskKey();
  AppendFrame(out, 0x81, AsBytes(std::string_view("go")), &key);
  AppendFrame(out, 0x82, AsBytes(payload), &key);
  size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(sent, out.size()) << "the peer's write stalled";
  std::string in;
  char buf[65536];
  while (in.size() < answer.size() + 10) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(in.size(), answer.size() + 10);
  EXPECT_EQ(static_cast<uint8_t>(in[0]), 0x82);
  EXPECT_TRUE(in.compare(10, std::string::npos, answer) == 0);
  ASSERT_TRUE(server.rec.WaitFor([&] { return server.rec.binaries.size() == 1; }, 20000ms));
  EXPECT_TRUE(server.rec.binaries[0] == payload);
}

TEST(WSConnection, OutgoingQueuesFlushByLevelAndDropOnDisconnect) {
  auto p = MemoryPair();
  TqzvWSQueueOptions q;
  q.Text().SetLevel(TwsQueueMsgLevels::qmLevel2);
  q.Binary().SetLevel(TwsQueueMsgLevels::qmLevel1);
  q.Ping().SetLevel(TwsQueueMsgLevels::qmLevel0);
  p.client->conn.SetQueueOptions(q);
  std::string data = "bin";
  p.client->conn.WriteData(std::string("text"));
  p.client->conn.WriteBinary(data);
  data = "changed";  // the queued copy is not affected
  p.client->conn.Ping("p");
  EXPECT_EQ(p.clientWire->Sent(), "");
  TqzvWSComponent flusher;
  flusher.DoQueueFlushConnection(&p.client->conn);
  const std::string wire = p.clientWire->Sent();
  ASSERT_GE(wire.size(), 3u);
  std::vector<int> firsts;
  for (size_t i = 0; i < wire.size(); i += 6 + (static_cast<uint8_t>(wire[i + 1]) & 0x7F))
    firsts.push_back(static_cast<uint8_t>(wire[i]));
  EXPECT_EQ(firsts, (std::vector<int>{0x89, 0x82, 0x81}));  // level 0, 1, 2
  p.server->StartReading();
  ASSERT_TRUE(p.server->rec.WaitFor([&] { return p.server->rec.texts.size() == 1; }));
  EXPECT_EQ(p.server->rec.binaries, std::vector<std::string>{"bin"});
  // Queued when the connection drops: freed unsent.
  p.client->conn.WriteData(std::string("lost"));
  EXPECT_TRUE(p.client->conn.HasQueued());
  p.client->conn.Disconnect();
  EXPECT_FALSE(p.client->conn.HasQueued());
}

}  // namespace
}  // namespace qzv
