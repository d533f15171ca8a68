// The load-balancer link's fleet messages and the table of instances built from them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qzvWebSocket_Server_LoadBalancer.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FleetMessage, RoundTripsAnyOctets) {
  const TqzvWSFleetFields fields{{"kind", "broadcast"},
                                 {"empty", ""},
                                 {"lines", "a\nb:3\n\n"},
                                 {"nul", std::string("x\0y", 3)},
                                 {"data", std::string(70000, 'z')}};
  const std::string body = EncodeFleetMessage(fields);
  TqzvWSFleetFields back;
  ASSERT_TRUE(DecodeFleetMessage(body, back));
  EXPECT_EQ(back, fields);
  EXPECT_EQ(FleetField(back, "lines"), "a\nb:3\n\n");
  EXPECT_EQ(FleetField(back, "missing"), "");
}

TEST(FleetMessage, RefusesWhatIsNotWhole) {
  const std::string good = EncodeFleetMessage({{"kind", "write"}, {"data", "hello"}});
  TqzvWSFleetFields f;
  // Every cut of a message short of its end is refused, and so are foreign bodies.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(DecodeFleetMessage(good.substr(0, n), f)) << n;
  for (const std::string bad :
       {"hello", "qzv-fleet 2\nkind:1\na\n", "qzv-fleet 1\nkind:x\na\n", "qzv-fleet 1\n:1\na\n",
        "qzv-fleet 1\nkind:1\nab", "qzv-fleet 1\nkind:99999999999999999999\na\n",
        "qzv-fleet 1\nkind:-1\na\n\n", "qzv-fleet 1\nkind:2\na\n", "qzv-fleet 1\nkind:1\na\n\nx"})
    EXPECT_FALSE(DecodeFleetMessage(bad, f)) << bad;
  EXPECT_TRUE(DecodeFleetMessage(good, f));
  EXPECT_TRUE(DecodeFleetMessage("qzv-fleet 1\n\n", f));
  EXPECT_TRUE(f.empty());
}

TqzvWSFleetFields Announce(const std::string& guid, const std::string& owned,
                           const std::string& count, const std::string& interval = "100") {
  return {{"kind", "announce"},   {"instance", guid},     {"bindings", "ws:127.0.0.1:1"},
          {"connections", count}, {"interval", interval}, {"owned", owned}};
}

TEST(FleetTable, OwnersFollowAnnouncementsNotesAndLeaves) {
  TqzvWSFleetTable t;
  const auto now = Clock::now();
  ASSERT_TRUE(t.Apply(Announce("A", "c1,c2", "2"), now));
  ASSERT_TRUE(t.Apply(Announce("B", "c3", "1"), now));
  EXPECT_EQ(t.OwnerOf("c1"), "A");
  EXPECT_EQ(t.OwnerOf("c3"), "B");
  // A connection that moved: the newer word wins, and the old owner's removal note of it does
  // not take it from the new owner.
  ASSERT_TRUE(t.Apply({{"kind", "connect"}, {"instance", "B"}, {"connection", "c2"}}, now));
  EXPECT_EQ(t.OwnerOf("c2"), "B");
  ASSERT_TRUE(t.Apply({{"kind", "disconnect"}, {"instance", "A"}, {"connection", "c2"}}, now));
  EXPECT_EQ(t.OwnerOf("c2"), "B");
  // A full announcement replaces what an instance owned.
  ASSERT_TRUE(t.Apply(Announce("A", "c9", "1"), now));
  EXPECT_EQ(t.OwnerOf("c1"), "");
  EXPECT_EQ(t.OwnerOf("c9"), "A");
  ASSERT_TRUE(t.Apply({{"kind", "leave"}, {"instance", "B"}}, now));
  EXPECT_EQ(t.OwnerOf("c3"), "");
  EXPECT_EQ(t.OwnerOf("c2"), "");
  EXPECT_EQ(t.Instances().count("B"), 0u);
  // Not an announcement: left to the caller.
  EXPECT_FALSE(t.Apply({{"kind", "broadcast"}, {"instance", "A"}}, now));
  EXPECT_FALSE(t.Apply({{"kind", "announce"}}, now));
}

TEST(FleetTable, SilentInstancesExpire) {
  TqzvWSFleetTable t;
  const auto t0 = Clock::now();
  t.Apply(Announce("A", "c1", "1", "100"), t0);
  t.Apply(Announce("B", "c2", "1", "1000"), t0);
  // Three of its own intervals by default.
  EXPECT_TRUE(t.Expire(t0 + 300ms, 0).empty());
  EXPECT_EQ(t.Expire(t0 + 301ms, 0), std::vector<std::string>{"A"});
  EXPECT_EQ(t.OwnerOf("c1"), "");
  EXPECT_EQ(t.OwnerOf("c2"), "B");
  // A bound given overrides it; a fresh announcement keeps an instance.
  t.Apply(Announce("B", "c2", "1", "1000"), t0 + 400ms);
  EXPECT_TRUE(t.Expire(t0 + 600ms, 250).empty());
  EXPECT_EQ(t.Expire(t0 + 651ms, 250), std::vector<std::string>{"B"});
  EXPECT_TRUE(t.Instances().empty());
}

}  // namespace
}  // namespace qzv
