// The component and event framework (notify modes, held-back messages, routing, deferred
// freeing, exception copies) and the keyed containers.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "qzvWebSocket_Classes_Indy.h"
#include "qzvWebSocket_Classes_Queues.h"

namespace qzv {
namespace {

using enum TwsNotifyEvent;

// A connection without transport; counts its destruction.
struct TestConn : TqzvWSConnection_Indy {
  // Pass a counter only for connections the test expects the component to delete, so the test can
  // check that the deletion happened exactly once; stack-allocated connections pass nothing.
  explicit TestConn(int* freed = nullptr) : freed_(freed) {}
  ~TestConn() override {
    if (freed_) ++*freed_;
  }
  // Sets the text that the next DoNotifyMessage call reports for this connection.
  void SetText(const std::string& t) { SetReceivedText(t); }
  int* freed_;
};

// Records each event as one line, with the tag in front, so a test can compare the whole sequence
// and order of events in one check.
struct Log {
  std::vector<std::string> lines;
  void Wire(TqzvWSComponent_Base& c, const std::string& tag = "") {
    c.OnConnect = [this, tag](TqzvWSConnection*) { lines.push_back(tag + "connect"); };
    c.OnDisconnect = [this, tag](TqzvWSConnection*, int32_t code) {
      lines.push_back(tag + "disconnect " + std::to_string(code));
    };
    c.OnMessage = [this, tag](TqzvWSConnection*, const std::string& t) {
      lines.push_back(tag + "msg " + t);
    };
    c.OnBinary = [this, tag](TqzvWSConnection*, const std::string& d) {
      lines.push_back(tag + "bin " + d);
    };
    c.OnException = [this, tag](TqzvWSConnection*, const std::exception& e) {
      // Prints "?" when the delivered exception is not an Exception, which lets a test see that a
      // copy lost its class.
      auto* x = dynamic_cast<const Exception*>(&e);
      lines.push_back(tag + "exc " + (x ? x->ClassName() : "?") + ": " + e.what());
    };
  }
};

// With no sync mode set, each event runs inside the Do call itself, and the disconnect deletes the
// heap-allocated connection at once.
TEST(WSComponent, NoSyncDeliversAtOnceOnTheCallingThread) {
  TqzvWSComponent comp;
  Log log;
  log.Wire(comp);
  int freed = 0;
  auto* c = new TestConn(&freed);
  comp.DoNotifyConnect(c);
  c->SetText("hi");
  comp.DoNotifyMessage(c);
  comp.DoNotifyDisconnect(c);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"connect", "msg hi", "disconnect 0"}));
  EXPECT_EQ(freed, 1);
}

// The reading thread only queues the events, so both the log and the counter stay untouched until
// this thread calls ProcessMainThreadQueue.
TEST(WSComponent, AsynchronousModeRunsOnThePumpedMainThreadInOrder) {
  TqzvWSComponent comp;
  comp.SetNotifyEvents(neAsynchronous);
  Log log;
  log.Wire(comp);
  int freed = 0;
  auto* c = new TestConn(&freed);
  std::thread reading([&] {
    for (const char* t : {"a", "b", "c"}) {
      c->SetText(t);
      comp.DoNotifyMessage(c);
    }
    comp.DoNotifyDisconnect(c);
  });
  reading.join();
  EXPECT_TRUE(log.lines.empty());  // nothing runs until the main thread pumps
  EXPECT_EQ(freed, 0);
  // Keeps pumping until a pass returns zero, so events queued by earlier events are also handled.
  while (ProcessMainThreadQueue(50) > 0) {
  }
  EXPECT_EQ(log.lines, (std::vector<std::string>{"msg a", "msg b", "msg c", "disconnect 0"}));
  EXPECT_EQ(freed, 1);
}

TEST(WSComponent, SynchronousModeWaitsForTheMainThread) {
  TqzvWSComponent comp;
  comp.SetNotifyEvents(neSynchronous);
  Log log;
  log.Wire(comp);
  TestConn c;
  std::atomic<bool> returned{false};
  // Seen by the handler: the notifying thread is still waiting while it runs, and it runs on
  // the thread that pumps the queue.
  bool returnedBeforeHandler = true;
  std::thread::id handlerThread;
  // If DoNotifyMessage had returned before the handler ran, the handler would read returned as
  // true and the test would fail.
  comp.OnMessage = [&](TqzvWSConnection*, const std::string& t) {
    returnedBeforeHandler = returned.load();
    handlerThread = std::this_thread::get_id();
    log.lines.push_back("msg " + t);
  };
  std::thread reading([&] {
    c.SetText("x");
    comp.DoNotifyMessage(&c);
    returned = true;
  });
  // The deadline stops a hung wait from blocking the test forever, and each pump waits at most 10
  // ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned.load() && std::chrono::steady_clock::now() < deadline)
    ProcessMainThreadQueue(10);
  reading.join();
  EXPECT_EQ(log.lines, std::vector<std::string>{"msg x"});
  EXPECT_FALSE(returnedBeforeHandler);
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

// The arrival order is t1, b1, t2, but turning queueing off delivers every held text before any
// held binary: t1, t2, b1.
TEST(WSComponent, HeldBackMessagesFlushTextsFirstThenBinaries) {
  TqzvWSComponent comp;
  Log log;
  log.Wire(comp);
  TestConn c;
  comp.SetQueueMessages(true);
  c.SetText("t1");
  comp.DoNotifyMessage(&c);
  c.MsgBinaryReceived() = "b1";
  comp.DoNotifyBinary(&c);
  c.SetText("t2");
  comp.DoNotifyMessage(&c);
  EXPECT_TRUE(log.lines.empty());
  comp.SetQueueMessages(false);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"msg t1", "msg t2", "bin b1"}));
}

// An internal connection raises no connect or disconnect event, but the component still deletes it
// on disconnect.
TEST(WSComponent, InternalConnectionIsFreedWithoutEvents) {
  TqzvWSComponent comp;
  Log log;
  log.Wire(comp);
  int freed = 0;
  auto* c = new TestConn(&freed);
  c->SetIsInternal(true);
  comp.DoNotifyConnect(c);
  comp.DoNotifyDisconnect(c);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(freed, 1);
}

// The inner block ends the component's life before the last check, so that check counts the
// deletion done by its destructor.
TEST(WSComponent, ClientKeepsTheLastDisconnectedConnectionInNoSync) {
  int freed = 0;
  {
    TqzvWSComponent_Client comp;
    auto* a = new TestConn(&freed);
    auto* b = new TestConn(&freed);
    comp.DoNotifyDisconnect(a);
    EXPECT_EQ(freed, 0);  // its reading thread may still be inside a handler
    comp.DoNotifyDisconnect(b);
    EXPECT_EQ(freed, 1);  // the first goes at the second disconnect
    EXPECT_EQ(comp.DelayedFreeConnection(), b);
  }
  EXPECT_EQ(freed, 2);  // the last goes with the component
}

// Three cases are checked: DoException with no exception becomes a plain Exception carrying the
// text, a known class keeps its name, and an unknown std::runtime_error comes through as Exception
// with its message.
TEST(WSComponent, ExceptionCopiesKeepKnownClassesOnly) {
  TqzvWSComponent comp;
  Log log;
  log.Wire(comp);
  TestConn c;
  comp.DoException(&c, "x", nullptr);
  comp.DoNotifyException("gone",
                         &static_cast<const std::exception&>(EIdConnClosedGracefully("closed")));
  comp.DoNotifyException("odd", &static_cast<const std::exception&>(std::runtime_error("odd one")));
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"exc Exception: x", "exc EIdConnClosedGracefully: closed",
                                      "exc Exception: odd one"}));
  EXPECT_TRUE(c.IsDisconnected());  // the exception path drops the connection
}

// A subprotocol object serving one name.
struct Proto : TqzvWSComponent_Base {
  explicit Proto(std::string n) : name(std::move(n)) {}
  // The routing below uses this name to pick the object that receives a connection's events.
  std::string SubProtocolName() const override { return name; }
  std::string name;
};

// The match is case-insensitive, so "V12.STOMP" reaches the object named "v12.stomp". The main
// component's own handlers get nothing in either case.
TEST(WSComponent, RoutingToSubprotocols) {
  TqzvWSComponent comp;
  Log log, plog;
  log.Wire(comp);
  Proto stomp("v12.stomp");
  plog.Wire(stomp, "stomp ");
  comp.AddProtocolObject(&stomp);
  TestConn c;
  c.SetProtocol("V12.STOMP");
  c.SetText("m");
  comp.DoNotifyMessage(&c);
  TestConn other;
  other.SetProtocol("mqtt");
  other.SetText("lost");
  comp.DoNotifyMessage(&other);  // no object serves it: no event at all
  EXPECT_EQ(plog.lines, std::vector<std::string>{"stomp msg m"});
  EXPECT_TRUE(log.lines.empty());
}

// With FMaxItems set to 2, adding "c" drops the oldest item, "a". The test never deletes the
// items, so the queue is left to own them.
TEST(WSQueues, FifoAndGroups) {
  TqzvFIFOQueue fifo;
  fifo.SetOwnObjects(true);
  fifo.FMaxItems = 2;
  for (const char* id : {"a", "b", "c"}) {
    auto* i = new TqzvQueueItemBase;
    i->FID = id;
    fifo.AddItem(i);
  }
  EXPECT_EQ(fifo.GetCount(), 2);
  EXPECT_EQ(fifo.GetItem("a"), nullptr);
  EXPECT_NE(fifo.GetItem("b"), nullptr);
  EXPECT_NE(fifo.GetItem("c"), nullptr);

  // A and A2 go into group A and B1 into group B, as GroupNames shows. A cache size of 1 makes the
  // second look-up of A2 a cache hit.
  TqzvCacheQueueList groups;
  groups.SetCacheSize(1);
  for (const char* id : {"A1", "A2", "B1"}) {
    auto* i = new TqzvQueueItemBase;
    i->FID = id;
    groups.AddItem(i);
  }
  EXPECT_EQ(groups.FQueueCache.GroupNames(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(groups.GetCount(), 3);
  ASSERT_NE(groups.GetItem("A2"), nullptr);
  EXPECT_EQ(groups.GetItem("A2")->FID, "A2");  // second look-up comes from the cache
  EXPECT_TRUE(groups.DeleteItem("A2"));
  EXPECT_EQ(groups.GetItem("A2"), nullptr);
  EXPECT_EQ(groups.GetCount(), 2);

  TqzvQueueNameListBase channels;
  // AddItem refuses a repeated queue and ID pair, so the test deletes the item it rejected. Adding
  // news/c1 twice therefore leaves a count of 3.
  auto add = [&](const char* q, const char* id) {
    auto* i = new TqzvQueueNameItemBase;
    i->FQueue = q;
    i->FID = id;
    if (!channels.AddItem(i)) delete i;
  };
  add("news", "c1");
  add("news", "c1");  // already there
  add("sport", "c1");
  add("sport", "c2");
  EXPECT_EQ(channels.GetCount(), 3);
  // The expected order lists the most recently added queue first.
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "sport,news");
  // Deleting by ID removes c1 from every queue, which takes the count from 3 to 1.
  EXPECT_TRUE(channels.DeleteItem("c1"));
  EXPECT_EQ(channels.GetCount(), 1);
}

}  // namespace
}  // namespace qzv

namespace qzv {
namespace {

// Exposes the component's timers for their intervals.
class TimerProbe : public TqzvWSComponent {
 public:
  // Stops the timers before the base class is destroyed, so no timer is still running while the
  // component is torn down.
  ~TimerProbe() override { StopTimers(); }
  int Interval(TqzvWSTimerKind kind) { return FTimers.Interval(kind); }
  bool Enabled(TqzvWSTimerKind kind) { return FTimers.Enabled(kind); }
  static constexpr TqzvWSTimerKind HeartBeatSlot() { return TqzvWSTimerKind::tkHeartBeat; }
  static constexpr TqzvWSTimerKind TimeoutSlot() { return TqzvWSTimerKind::tkHeartBeatTimeout; }
  static constexpr TqzvWSTimerKind WatchDogSlot() { return TqzvWSTimerKind::tkWatchDog; }
};

// Option seconds become timer milliseconds without wrapping in 32 bits: a large option is a
// long interval, never a short or negative one (which would fire at once or not at all).
TEST(ComponentTimers, IntervalsAreClampedNotWrapped) {
  struct Case {
    int32_t seconds;
    int expectedMs;
  };
  // The cases show the clamp. 2147483 s times 1000 is 2147483000 ms, which fits below 2147483647.
  // 2147484 s would be 2147484000 ms, which would pass the 32-bit limit, so the interval is
  // clamped to kMax instead.
  constexpr int kMax = std::numeric_limits<int32_t>::max();
  for (const Case c : {Case{1, 1000}, Case{2147483, 2147483000}, Case{2147484, kMax},
                       Case{3000000, kMax}, Case{kMax, kMax}}) {
    SCOPED_TRACE(c.seconds);
    TimerProbe comp;
    comp.HeartBeat().SetEnabled(true);
    comp.HeartBeat().SetInterval(c.seconds);
    // The timeout uses the same number of seconds, so all three timers must end up with the same
    // millisecond interval.
    comp.HeartBeat().SetTimeout(c.seconds);
    comp.WatchDog().SetEnabled(true);
    comp.WatchDog().SetInterval(c.seconds);
    // The intervals are read only after the timers start, since starting them is what applies the
    // option values.
    comp.StartHeartBeat();
    comp.StartHeartBeatTimeout();
    comp.StartWatchDog();
    EXPECT_EQ(comp.Interval(comp.HeartBeatSlot()), c.expectedMs);
    EXPECT_EQ(comp.Interval(comp.TimeoutSlot()), c.expectedMs);
    EXPECT_EQ(comp.Interval(comp.WatchDogSlot()), c.expectedMs);
    EXPECT_TRUE(comp.Enabled(comp.HeartBeatSlot()));
    EXPECT_TRUE(comp.Enabled(comp.WatchDogSlot()));
  }
}

}  // namespace
}  // namespace qzv
