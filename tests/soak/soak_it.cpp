// A minute of STOMP traffic through real faults: a publisher and a consumer built on this
// library's STOMP client exchange numbered messages through a fault relay and a two-node
// RabbitMQ cluster (scripts/soak-cluster.sh, started here when it does not answer, and left
// running like the shared broker), while nodes restart, connections drop, stall, slow down
// and break in the middle of a frame, and the consumer is killed. Nothing receipted may be
// lost, every duplicate must carry the broker's redelivered mark, and memory stays flat.
// QZV_SOAK_SECONDS sets the length (default 60); the ten-minute run is bench/soak_cluster.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Process.h"
#include "SoakRig.h"

namespace qzv {
namespace {

bool HaveTools() {
  return std::system(
             "command -v node >/dev/null 2>&1 && test -x /usr/lib/rabbitmq/bin/rabbitmq-server") ==
         0;
}

TEST(Soak, NothingLostThroughNodeRestartsDropsStallsCutsAndConsumerKills) {
  if (!HaveTools()) {
    if (test::PeersRequired()) FAIL() << "node or rabbitmq-server is missing";
    GTEST_SKIP() << "node or rabbitmq-server is missing";
  }
  soak::SoakConfig config;
  config.sourceDir = test::SourceDir();
  config.peerCommand = {QZV_SOAK_PEER};
  if (const char* s = std::getenv("QZV_SOAK_SECONDS"); s && std::atoi(s) > 0)
    config.seconds = std::atoi(s);
  config.faultGapMs = 5000;
  config.rate = 50;
  config.log = [](const std::string& line) { std::fprintf(stderr, "[soak] %s\n", line.c_str()); };
  soak::SoakRig rig(config);
  const soak::SoakReport r = rig.Run();
  std::fprintf(stderr, "[soak] %s\n", r.Text().c_str());
  for (const auto& e : r.errors) std::fprintf(stderr, "[soak] %s\n", e.c_str());

  ASSERT_TRUE(r.failure.empty()) << r.failure;
  // Every peer process lived until it was told to end, and ended cleanly (under the
  // sanitizers, a report in a peer ends it with an error).
  EXPECT_TRUE(r.peerFailures.empty()) << r.Text();
  // Traffic flowed through the faults, and each kind of fault happened.
  EXPECT_GT(r.sent, 200u);
  for (size_t i = 0; i < r.faultCounts.size(); ++i)
    EXPECT_GE(r.faultCounts[i], 1) << soak::FaultName(soak::kAllFaults[i]);
  EXPECT_FALSE(r.reconnectMs.empty()) << "no side ever reconnected through the watchdog";
  EXPECT_FALSE(r.restartMs.empty()) << "no restarted consumer subscribed again";
  // Nothing receipted is lost; a message seen twice was marked as redelivered by the broker.
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(r.duplicatedUnmarked, 0u);
  EXPECT_EQ(r.malformed, 0u);
  // The publisher lived through the whole run: its memory stays flat. The bound leaves room
  // for the sanitizers' own bookkeeping (the release figures are in the bench's report).
  EXPECT_GT(r.publisher.startKb, 0);
  EXPECT_LT(r.publisher.endKb, r.publisher.startKb + 64 * 1024)
      << "publisher RSS grew from " << r.publisher.startKb << " to " << r.publisher.endKb << " KiB";
  for (const auto& c : r.consumers)
    EXPECT_LT(c.endKb, c.startKb + 64 * 1024)
        << "consumer RSS grew from " << c.startKb << " to " << c.endKb << " KiB";
}

}  // namespace
}  // namespace qzv
