// The I/O handler over in-memory streams: input buffer, timed reads, write buffering, Capture,
// disconnect detection, intercepts and failures at the Nth call.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MemoryStream.h"
#include "qzvBase_Exceptions.h"
#include "qzvPlatform_IOHandler.h"

namespace qzv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using test::MemoryStream;

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

void SendText(MemoryStream& s, std::string_view text) {
  s.Send({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

struct Recorder : Intercept {
  std::string log;
  void Connected() override { log += "[up]"; }
  void Disconnected() override { log += "[down]"; }
  void Received(std::string_view d) override { log += "<" + std::string(d); }
  void Sending(std::string_view d) override { log += ">" + std::string(d); }
};

// A handler opened on one end of a memory pair; `peer` is the other end.
struct Fixture : ::testing::Test {
  IOHandler io;
  MemoryStream* mine = nullptr;  // owned by io
  std::unique_ptr<MemoryStream> peer;
  int downs = 0;

  void SetUp() override {
    auto [a, b] = test::MemoryStreamPair();
    mine = a.get();
    peer = std::move(b);
    io.OnStatus = [this](TIdStatus s) {
      if (s == TIdStatus::hsDisconnected) ++downs;
    };
    io.Open(std::move(a), nullptr);
  }
};

using IOHandlerInput = Fixture;

TEST_F(IOHandlerInput, CheckForDataOnSourceWaitsAtMostItsTimeout) {
  auto start = Clock::now();
  EXPECT_FALSE(io.CheckForDataOnSource(60));
  EXPECT_GE(MsSince(start), 50);
  EXPECT_TRUE(io.InputBufferIsEmpty());

  // The bytes come while the handler waits for them.
  std::thread late([&] {
    EXPECT_TRUE(mine->WaitForBlockedReceive(std::chrono::seconds(5)));
    SendText(*peer, "abc");
  });
  EXPECT_TRUE(io.CheckForDataOnSource(5000));
  late.join();
  EXPECT_EQ(io.InputBufferSize(), 3u);
  EXPECT_EQ(io.PeekInputBuffer(), "abc");
  EXPECT_EQ(io.InputBufferSize(), 3u);  // peeking leaves the bytes
}

TEST_F(IOHandlerInput, BufferedReadsNeverWaitAndWaitingReadsTimeOut) {
  SendText(*peer, "12345");
  io.CheckForDataOnSource(1000);
  std::string out;
  EXPECT_EQ(io.ReadBufferedBytes(out, 3), 3u);
  EXPECT_EQ(out, "123");
  uint8_t two[8];
  // Only what is there, at once (a wait would never end: nothing more is sent).
  EXPECT_EQ(io.ReadBufferedBytes(two, 8), 2u);
  EXPECT_TRUE(io.InputBufferIsEmpty());

  auto start = Clock::now();
  EXPECT_THROW(io.ReadBytes(out, 1, 50), EIdReadTimeout);
  EXPECT_GE(MsSince(start), 40);

  // A time-out of 0 does not wait, but still takes what has arrived already.
  SendText(*peer, "xyz\n");
  out.clear();
  io.ReadBytes(out, 2, 0);
  EXPECT_EQ(out, "xy");
  EXPECT_EQ(io.ReadLn(0), "z");
  EXPECT_THROW(io.ReadLn(0), EIdReadTimeout);
}

TEST_F(IOHandlerInput, WaitingReadsGatherSplitInput) {
  mine->SetMaxChunk(1);
  SendText(*peer, "\x81hello");
  EXPECT_EQ(io.ReadByte(1000), 0x81);
  std::string out;
  io.ReadBytes(out, 5, 1000);
  EXPECT_EQ(out, "hello");
}

TEST_F(IOHandlerInput, CaptureReadsHeaderLinesUpToTheEmptyLine) {
  mine->SetMaxChunk(3);
  using namespace std::string_literals;
  SendText(*peer, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\nX: y\r\n\r\n\x81\x00"s);
  std::vector<std::string> lines;
  io.Capture(lines, 4096, 1000);
  EXPECT_EQ(lines, (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols",
                                             "Upgrade: websocket", "X: y"}));
  // What follows the header block stays buffered for the frame decoder.
  std::string rest;
  io.ReadBytes(rest, 2, 1000);
  EXPECT_EQ(rest, std::string("\x81\x00", 2));
}

TEST_F(IOHandlerInput, CaptureRefusesAHeaderBlockBeyondItsBound) {
  std::string block = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) block += "X-Filler: 0123456789012345678901234567890123456789\r\n";
  SendText(*peer, block);  // no empty line: a peer that keeps sending headers
  std::vector<std::string> lines;
  EXPECT_THROW(io.Capture(lines, 1024, 1000), EIdException);
  EXPECT_LT(lines.size(), 30u);
  // A single endless line is bounded too.
  IOHandler io2;
  auto [a, b] = test::MemoryStreamPair();
  SendText(*b, std::string(5000, 'z'));
  io2.Open(std::move(a), nullptr);
  EXPECT_THROW(io2.Capture(lines, 1024, 1000), EIdException);
}

TEST_F(IOHandlerInput, CaptureTimesOutOnAStalledHeader) {
  SendText(*peer, "HTTP/1.1 101 Switching Protocols\r\nUpgr");
  std::vector<std::string> lines;
  auto start = Clock::now();
  EXPECT_THROW(io.Capture(lines, 4096, 80), EIdReadTimeout);
  EXPECT_GE(MsSince(start), 70);
}

TEST_F(IOHandlerInput, PeerCloseRaisesOnlyOnceTheBufferIsDrained) {
  SendText(*peer, "tail");
  peer->Close();
  io.CheckForDataOnSource(1000);
  io.CheckForDataOnSource(1000);  // sees the clean close; does not raise
  EXPECT_TRUE(io.ClosedGracefully());
  EXPECT_FALSE(io.Connected());
  EXPECT_NO_THROW(io.CheckForDisconnect(true, false));  // "tail" still unread
  EXPECT_EQ(downs, 1);
  EXPECT_FALSE(io.Opened());
  EXPECT_THROW(io.CheckForDisconnect(true, true), EIdConnClosedGracefully);
  std::string out;
  io.ReadBufferedBytes(out, 10);
  EXPECT_EQ(out, "tail");
  try {
    io.CheckForDisconnect(true, false);
    FAIL();
  } catch (const EIdSilentException& e) {
    EXPECT_STREQ(e.ClassName(), "EIdConnClosedGracefully");
  }
  io.Close();
  EXPECT_EQ(downs, 1);  // reported once
}

// A payload of known length: buffered bytes first (never more than wanted), then straight from
// the stream; the intercept sees every byte once; the peer's close ends it like a wait does.
TEST_F(IOHandlerInput, ReceiveDirectTakesTheBufferFirstThenTheStream) {
  Recorder rec;
  io.SetIntercept(&rec);
  SendText(*peer, "abcdef");
  ASSERT_TRUE(io.CheckForDataOnSource(1000));
  std::string out = "hdr:";
  EXPECT_EQ(io.ReceiveDirect(out, 4, 1000), 4u);
  EXPECT_EQ(out, "hdr:abcd");
  EXPECT_EQ(io.ReceiveDirect(out, 10, 1000), 2u);  // the rest of the buffer, no wait
  EXPECT_EQ(out, "hdr:abcdef");
  SendText(*peer, "ghijkl");
  size_t n = 0;
  while (out.size() < 13) n += io.ReceiveDirect(out, 13 - out.size(), 1000);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(out, "hdr:abcdefghi");  // only what was wanted was taken
  std::string rest;
  io.ReadBytes(rest, 3, 1000);
  EXPECT_EQ(rest, "jkl");
  EXPECT_EQ(rec.log, "<abcdef<ghi<jkl");

  const auto start = Clock::now();
  EXPECT_EQ(io.ReceiveDirect(out, 5, 60), 0u);
  EXPECT_GE(MsSince(start), 50);
  peer->Close();
  EXPECT_EQ(io.ReceiveDirect(out, 5, 1000), 0u);
  EXPECT_TRUE(io.ClosedGracefully());
  EXPECT_EQ(out, "hdr:abcdefghi");
  io.SetIntercept(nullptr);
}

TEST_F(IOHandlerInput, LocalCloseRaisesClosedSocket) {
  io.Close();
  EXPECT_EQ(downs, 1);
  EXPECT_THROW(io.CheckForDisconnect(true, false), EIdClosedSocket);
  EXPECT_THROW(io.CheckForDataOnSource(10), EIdClosedSocket);
  EXPECT_THROW(io.Write(std::string_view("x")), EIdClosedSocket);
  EXPECT_NO_THROW(io.CheckForDisconnect(false, false));
}

TEST_F(IOHandlerInput, CloseFromAnotherThreadEndsAWaitingRead) {
  std::thread closer([&] {
    EXPECT_TRUE(mine->WaitForBlockedReceive(std::chrono::seconds(5)));
    io.Close();
  });
  std::string out;
  EXPECT_THROW(io.ReadBytes(out, 1, 5000), EIdClosedSocket);
  closer.join();
}

using IOHandlerOutput = Fixture;

TEST_F(IOHandlerOutput, WriteBufferGathersUntilFlushed) {
  io.WriteBufferOpen();
  io.Write(std::string_view("GET / HTTP/1.1"));
  io.WriteLn();
  io.WriteLn("Host: x");
  EXPECT_EQ(mine->SendCalls(), 0);
  io.WriteBufferFlush();
  EXPECT_EQ(mine->SendCalls(), 1);  // the whole block in one send
  EXPECT_EQ(mine->Sent(), "GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(io.WriteBufferingActive());
  io.Write(std::string_view("dropped"));
  io.WriteBufferClear();
  EXPECT_FALSE(io.WriteBufferingActive());
  io.Write(std::string_view("direct"));
  EXPECT_EQ(mine->SendCalls(), 2);
  EXPECT_EQ(mine->Sent(), "GET / HTTP/1.1\r\nHost: x\r\ndirect");
}

TEST_F(IOHandlerOutput, MaxChunkCutsWritesIntoPieces) {
  Recorder rec;
  io.SetIntercept(&rec);
  io.SetMaxChunk(4);
  io.Write(std::string_view("abcdefghij"));
  EXPECT_EQ(mine->SendCalls(), 3);
  EXPECT_EQ(rec.log, ">abcd>efgh>ij");
  SendText(*peer, "0123456789");
  io.CheckForDataOnSource(1000);
  EXPECT_EQ(io.InputBufferSize(), 4u);  // one chunk per check
  io.SetIntercept(nullptr);
}

TEST_F(IOHandlerOutput, AFailureAtTheNthSendReachesTheWriter) {
  mine->FailSendAt(2);
  io.Write(std::string_view("one"));
  EXPECT_THROW(io.Write(std::string_view("two")), EIdSocketError);
  io.Write(std::string_view("three"));
  EXPECT_EQ(mine->Sent(), "onethree");
}

TEST_F(IOHandlerOutput, AFailureAtTheNthReceiveReachesTheReader) {
  mine->FailReceiveAt(2);  // the follow-up receive of the first check fails
  SendText(*peer, "a");
  EXPECT_TRUE(io.CheckForDataOnSource(100));
  EXPECT_EQ(io.PeekInputBuffer(), "a");  // what came before the failure is kept
  EXPECT_THROW(io.CheckForDataOnSource(100), EIdSocketError);
}

TEST(IOHandlerIntercept, SeesEveryChunkAndTheConnectionState) {
  IOHandler io;
  Recorder first, second;
  first.SetIntercept(&second);
  io.SetIntercept(&first);
  auto [a, b] = test::MemoryStreamPair();
  io.Open(std::move(a), nullptr);
  io.WriteBufferOpen();
  io.Write(std::string_view("hi"));
  io.Write(std::string_view("!"));
  io.WriteBufferClose();
  SendText(*b, "yo");
  io.CheckForDataOnSource(1000);
  io.Close();
  EXPECT_EQ(first.log, "[up]>hi!<yo[down]");
  EXPECT_EQ(second.log, first.log);
}

TEST(IOHandlerReopen, OpenStartsClean) {
  IOHandler io;
  int downs = 0;
  io.OnStatus = [&](TIdStatus s) { downs += s == TIdStatus::hsDisconnected; };
  auto [a, b] = test::MemoryStreamPair();
  io.Open(std::move(a), nullptr);
  SendText(*b, "stale");
  io.CheckForDataOnSource(1000);
  b->Close();
  io.CheckForDataOnSource(1000);
  EXPECT_TRUE(io.ClosedGracefully());
  auto [c, d] = test::MemoryStreamPair();
  io.Open(std::move(c), nullptr);
  EXPECT_EQ(downs, 1);  // the replaced connection was reported down
  EXPECT_TRUE(io.InputBufferIsEmpty());
  EXPECT_TRUE(io.Connected());
  EXPECT_FALSE(io.ClosedGracefully());
}

}  // namespace
}  // namespace qzv::platform
