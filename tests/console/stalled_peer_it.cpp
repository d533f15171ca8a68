// The console program against a peer that stops reading (and keeps pinging, so the reading
// thread needs the write lock to answer): the console never hangs. The write that cannot finish
// fails at the console's write time-out and the program ends with its error line.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleStalledPeer, ExitEndsWhileThePeerStopsReading) {
  test::NodePeer peer("ws-peer.js", {"--protocols", "v12.stomp"});
  test::ChildProcess con;
  con.Start({test::BinaryDir() + "/qzvSTOMPClient"});
  con.WriteLine(R"({"message":"open", "params":{"url": ")" + peer.Url() + R"("}})");
  // Until the connection is open a write is refused with an error line; the peer says when
  // the stall command has arrived.
  bool stalled = false;
  for (int i = 0; i < 100 && !stalled; ++i) {
    con.WriteLine(R"({"message":"write", "params":{"text": "!stall"}})");
    stalled = peer.Process().WaitForLine("STALLED", 200ms).has_value();
  }
  ASSERT_TRUE(stalled);
  const std::string big(4u << 20, 'x');
  std::string input;
  for (int i = 0; i < 8; ++i)
    input += R"({"message":"write", "params":{"text": ")" + big + "\"}}\n";
  input += "EXIT\n";
  // The console takes its input only as fast as it can send: the input goes from a thread of
  // its own, which gives up when the console has ended.
  std::signal(SIGPIPE, SIG_IGN);
  std::thread feeder([&] {
    try {
      con.Write(input);
    } catch (const std::exception&) {
    }
  });
  // A hang guard only: the write time-out is 10 s.
  auto code = con.Wait(120s);
  if (!code) con.Kill();
  feeder.join();
  ASSERT_TRUE(code.has_value()) << "the console did not end";
  std::vector<std::string> seen = con.ReadAll(5s);
  std::string all;
  for (const auto& l : seen) all += l + "\n";
  // The echo peer never answers the STOMP login, so the last connect counts as failed (3).
  EXPECT_TRUE(*code == 0 || *code == 1 || *code == 3) << *code << "\n" << all.substr(0, 2000);
}

}  // namespace
}  // namespace qzv
