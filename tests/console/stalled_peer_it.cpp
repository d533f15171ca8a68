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
  // The peer answers the STOMP login at once, so the write below goes out without waiting for
  // the console's login time-out.
  test::NodePeer peer("ws-peer.js", {"--protocols", "v12.stomp", "--stomp-connected"});
  test::ChildProcess con;
  con.Start({test::BinaryDir() + "/qzvSTOMPClient"});
  con.WriteLine(R"({"message":"open", "params":{"url": ")" + peer.Url() + R"("}})");
  // The write waits for the connect under way; the peer says when the stall command arrived.
  con.WriteLine(R"({"message":"write", "params":{"text": "!stall"}})");
  ASSERT_TRUE(peer.Process().WaitForLine("STALLED", 20s));
  // Four messages of 4 MiB: more than the socket buffers of both ends take while the peer does
  // not read (checked below: a write must fail).
  const std::string big(4u << 20, 'x');
  std::string input;
  for (int i = 0; i < 4; ++i)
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
  // A write stalled and failed at the write time-out, with its error line.
  EXPECT_NE(all.find("Error writing message"), std::string::npos) << all.substr(0, 2000);
  // The login succeeded (0); the failed write is reported with an error line, not in the code.
  EXPECT_EQ(*code, 0) << all.substr(0, 2000);
}

}  // namespace
}  // namespace qzv
