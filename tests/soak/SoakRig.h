// The soak rig: a publisher and a consumer (SoakPeer.h, each a process of its own) exchange
// numbered messages through a fault relay (tests/peers/fault-relay.js) and the two-node
// RabbitMQ cluster of scripts/soak-cluster.sh, while faults come every few seconds in a fixed
// random order: a node stops and starts again; the relay drops, stalls, slows or cuts every
// connection; the consumer is killed and started again. At the end the publisher stops, the
// consumer drains the queue, and the run reports what was sent (receipted), received, lost and
// duplicated, the reconnect times and each side's resident memory.
//
// Threads: the caller's thread runs the schedule; one reader thread per peer process folds its
// lines into the shared record (FLock); node restarts run on a thread of their own, one at a
// time, so the other faults keep coming while a node boots.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/Process.h"

namespace qzv::soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Fault { NodeRestart, Drop, Stall, Slow, Cut, KillConsumer };
inline constexpr Fault kAllFaults[] = {Fault::NodeRestart, Fault::Drop, Fault::Stall,
                                       Fault::Slow,        Fault::Cut,  Fault::KillConsumer};
inline const char* FaultName(Fault f) {
  switch (f) {
    case Fault::NodeRestart:
      return "node-restart";
    case Fault::Drop:
      return "drop";
    case Fault::Stall:
      return "stall";
    case Fault::Slow:
      return "slow";
    case Fault::Cut:
      return "cut";
    case Fault::KillConsumer:
      return "kill-consumer";
  }
  return "?";
}

struct SoakConfig {
  std::string sourceDir;                 // the project (scripts/, tests/peers/)
  std::vector<std::string> peerCommand;  // the peer program and any leading arguments
  std::vector<int> nodePorts{15680, 15681};
  int seconds = 60;       // how long faults come
  int faultGapMs = 5000;  // between two faults
  uint32_t seed = 20261214;
  int rate = 100;         // messages a second
  int window = 50;        // messages without receipt
  int drainSeconds = 90;  // the wait for the last messages after the faults
  std::function<void(const std::string&)> log = [](const std::string&) {};
};

struct PeerMemory {
  long startKb = 0, endKb = 0;
};

struct SoakReport {
  uint64_t sent = 0;                // receipted by the broker
  uint64_t received = 0;            // distinct numbers the consumer saw
  uint64_t lost = 0;                // receipted, never received
  uint64_t duplicated = 0;          // deliveries of a number seen before
  uint64_t duplicatedUnmarked = 0;  // of those, without redelivered:true
  uint64_t unconfirmedArrived = 0;  // received although its receipt never came
  uint64_t malformed = 0;           // lines of the peers the rig could not read
  // Unacknowledged messages the queue still counted after the drain although no consumer's
  // channel claimed them; the rig restarts the queue's leader node to have them delivered.
  uint64_t orphanedByBroker = 0;
  std::vector<double> reconnectMs;  // DOWN to READY within one peer process
  std::vector<double> restartMs;    // consumer killed to the new one's READY
  std::vector<std::string> faults;  // what was done, in order
  std::vector<int> faultCounts = std::vector<int>(std::size(kAllFaults), 0);
  PeerMemory publisher;
  std::vector<PeerMemory> consumers;      // one per consumer process
  std::vector<std::string> errors;        // ERROR lines of the peers (the first few)
  std::vector<std::string> peerFailures;  // peers that crashed or did not end cleanly
  std::string failure;                    // the rig itself could not run
  double wallSeconds = 0;

  static double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
  }
  std::string Text() const {
    std::ostringstream o;
    o << "sent " << sent << ", received " << received << ", lost " << lost << ", duplicated "
      << duplicated << " (without redelivered mark: " << duplicatedUnmarked
      << "), arrived without receipt " << unconfirmedArrived << "\n";
    o << "reconnects " << reconnectMs.size() << ": p50 " << Percentile(reconnectMs, 0.5)
      << " ms, p99 " << Percentile(reconnectMs, 0.99) << " ms, max " << Percentile(reconnectMs, 1.0)
      << " ms\n";
    o << "consumer restarts " << restartMs.size() << ": p50 " << Percentile(restartMs, 0.5)
      << " ms, max " << Percentile(restartMs, 1.0) << " ms\n";
    o << "faults:";
    for (size_t i = 0; i < faultCounts.size(); ++i)
      o << " " << FaultName(kAllFaults[i]) << " " << faultCounts[i];
    o << "\n";
    o << "RSS publisher " << publisher.startKb << " -> " << publisher.endKb << " KiB; consumers";
    for (const auto& c : consumers) o << " " << c.startKb << "->" << c.endKb;
    o << " KiB\n";
    if (orphanedByBroker > 0)
      o << "held by the broker for no consumer after the drain: " << orphanedByBroker
        << " (its leader node was restarted)\n";
    o << "wall " << wallSeconds << " s";
    for (const auto& f : peerFailures) o << "\npeer failure: " << f;
    if (!failure.empty()) o << "\nrig failure: " << failure;
    return o.str();
  }
};

inline long ResidentKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

inline double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class SoakRig {
 public:
  explicit SoakRig(SoakConfig c) : FConfig(std::move(c)) {}
  ~SoakRig() { Shutdown(); }

  SoakReport Run() {
    const auto began = Clock::now();
    try {
      RunInner();
    } catch (const std::exception& e) {
      std::lock_guard l(FLock);
      FReport.failure = e.what();
    }
    Shutdown();
    std::lock_guard l(FLock);
    FReport.wallSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    return FReport;
  }

 private:
  // One peer process and the thread that reads its lines.
  struct Peer {
    bool publisher = false;
    test::ChildProcess proc;
    std::thread reader;
    pid_t pid = -1;
    bool ready = false;                          // guarded by the rig's FLock
    std::optional<Clock::time_point> downAt;     // guarded by FLock
    std::optional<Clock::time_point> startedAt;  // spawn or kill time, until the first READY
    PeerMemory mem;                              // guarded by FLock
  };

  std::string Script() const { return FConfig.sourceDir + "/scripts/soak-cluster.sh"; }
  void Log(const std::string& s) { FConfig.log(s); }
  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - FStart).count(); }

  std::unique_ptr<Peer> StartPeer(bool publisher) {
    auto p = std::make_unique<Peer>();
    p->publisher = publisher;
    std::vector<std::string> argv = FConfig.peerCommand;
    argv.push_back(publisher ? "pub" : "sub");
    argv.push_back(FQueue);
    for (int port : FRelayPorts) argv.push_back(std::to_string(port));
    if (publisher) {
      argv.insert(argv.end(), {"--rate", std::to_string(FConfig.rate), "--window",
                               std::to_string(FConfig.window)});
    }
    p->startedAt = Clock::now();
    p->proc.Start(argv);
    p->pid = p->proc.Pid();
    Peer* raw = p.get();
    p->reader = std::thread([this, raw] { ReadPeer(raw); });
    return p;
  }

  void ReadPeer(Peer* p) {
    for (;;) {
      auto line = p->proc.ReadLine(std::chrono::hours(1));
      if (!line) return;
      OnLine(p, *line);
    }
  }

  void OnLine(Peer* p, const std::string& line) {
    std::unique_lock l(FLock);
    if (line.rfind("M ", 0) == 0) {
      uint64_t n = 0;
      int marked = 0;
      if (std::sscanf(line.c_str(), "M %lu %d", &n, &marked) != 2 || n == 0) {
        ++FReport.malformed;
        return;
      }
      if (FSeen.size() <= n) FSeen.resize(n + 1024, 0);
      if (FSeen[n]++ > 0) {
        ++FReport.duplicated;
        if (!marked) ++FReport.duplicatedUnmarked;
      } else if (n < FSent.size() && FSent[n]) {
        --FMissing;
        if (FMissing == 0) FChanged.notify_all();
      }
    } else if (line.rfind("S ", 0) == 0) {
      const uint64_t n = std::strtoull(line.c_str() + 2, nullptr, 10);
      if (n == 0) {
        ++FReport.malformed;
        return;
      }
      if (FSent.size() <= n) FSent.resize(n + 1024, 0);
      if (FSentAt.size() <= n) FSentAt.resize(n + 1024, 0);
      if (!FSent[n] && (n >= FSeen.size() || FSeen[n] == 0)) ++FMissing;
      FSent[n] = 1;
      FSentAt[n] = static_cast<float>(Elapsed());
    } else if (line == "READY") {
      const auto now = Clock::now();
      if (p->downAt) FReport.reconnectMs.push_back(Ms(now - *p->downAt));
      if (p->startedAt && !p->publisher && FConsumerGeneration > 1)
        FReport.restartMs.push_back(Ms(now - *p->startedAt));
      if (!p->publisher) Log("consumer ready at t=" + std::to_string(int(Elapsed())) + " s");
      p->downAt.reset();
      p->startedAt.reset();
      if (!p->ready) p->mem.startKb = ResidentKb(p->pid);
      p->ready = true;
      FChanged.notify_all();
    } else if (line.rfind("DOWN", 0) == 0) {
      if (!p->downAt) p->downAt = Clock::now();
      if (!p->publisher)
        Log("consumer down (" + line + ") at t=" + std::to_string(int(Elapsed())) + " s");
    } else if (line.rfind("ERROR", 0) == 0) {
      if (FReport.errors.size() < 20)
        FReport.errors.push_back((p->publisher ? "pub: " : "sub: ") + line);
    } else {
      ++FReport.malformed;
    }
  }

  bool WaitReady(Peer* p, std::chrono::seconds timeout) {
    std::unique_lock l(FLock);
    return FChanged.wait_for(l, timeout, [&] { return p->ready; });
  }

  // Ends a peer: by closing its input (it disconnects and exits), or by SIGKILL.
  void EndPeer(std::unique_ptr<Peer>& p, bool killHard) {
    if (!p) return;
    {
      std::lock_guard l(FLock);
      p->mem.endKb = ResidentKb(p->pid);
      if (p->publisher)
        FReport.publisher = p->mem;
      else
        FReport.consumers.push_back(p->mem);
    }
    // A peer that ended before it was told to (a crash, a sanitizer's report) fails the run.
    if (auto early = p->proc.Wait(0ms)) {
      std::lock_guard l(FLock);
      FReport.peerFailures.push_back(std::string(p->publisher ? "publisher" : "consumer") +
                                     " ended by itself with " + std::to_string(*early));
    } else if (killHard) {
      ::kill(p->pid, SIGKILL);
      p->proc.Wait(15s);
    } else {
      p->proc.CloseStdin();
      auto rc = p->proc.Wait(30s);
      if (!rc) ::kill(p->pid, SIGKILL);
      if (!rc || *rc != 0) {
        std::lock_guard l(FLock);
        FReport.peerFailures.push_back(
            std::string(p->publisher ? "publisher" : "consumer") + " ended with " +
            (rc ? std::to_string(*rc) : std::string("no exit within 30 s")));
      }
    }
    p->reader.join();
    p->proc.Kill();
    p.reset();
  }

  bool Relay(const std::string& command) {
    if (!FRelay) return false;
    FRelay->WriteLine(command);
    return true;
  }

  bool MissingAny() {
    std::lock_guard l(FLock);
    return FMissing > 0;
  }

  // Runs a shell command; the lines it printed.
  std::vector<std::string> CommandLines(const std::string& cmd) {
    test::ChildProcess p;
    p.Start({"bash", "-c", cmd});
    std::vector<std::string> lines;
    while (auto line = p.ReadLine(120s)) lines.push_back(*line);
    p.Wait(10s);
    return lines;
  }

  int Cluster(const std::string& args) {
    const std::string cmd = "bash '" + Script() + "' " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  void RestartNode(int node) {
    const auto t0 = Clock::now();
    Cluster("stop-node " + std::to_string(node));
    const auto t1 = Clock::now();
    const int rc = Cluster("start-node " + std::to_string(node));
    Log("node " + std::to_string(node) + " stopped in " + std::to_string(int(Ms(t1 - t0))) +
        " ms, back in " + std::to_string(int(Ms(Clock::now() - t1))) + " ms" +
        (rc == 0 ? "" : " (start failed)"));
  }

  void RunInner() {
    FStart = Clock::now();
    std::mt19937 rng(FConfig.seed);
    {
      std::ostringstream q;
      q << "soak-" << FConfig.seed << "-" << ::getpid() << "-"
        << std::chrono::system_clock::now().time_since_epoch().count() % 1000000;
      FQueue = q.str();
    }
    if (Cluster("start") != 0) throw std::runtime_error("the cluster did not start");
    Log("cluster ready at " + std::to_string(int(Elapsed())) + " s");

    FRelay = std::make_unique<test::ChildProcess>();
    std::vector<std::string> relay{"node", FConfig.sourceDir + "/tests/peers/fault-relay.js"};
    for (int port : FConfig.nodePorts) relay.push_back(std::to_string(port));
    FRelay->Start(relay);
    for (;;) {
      auto line = FRelay->ReadLine(15s);
      if (!line) throw std::runtime_error("the fault relay did not start");
      int index = 0, port = 0;
      if (std::sscanf(line->c_str(), "LISTENING %d %d", &index, &port) == 2)
        FRelayPorts.push_back(port);
      if (*line == "READY") break;
    }
    // The relay's later lines ("OK ...", "CUT ...") are read by a thread of their own, so that
    // its output never fills the pipe.
    FRelayReader = std::thread([this] {
      while (auto line = FRelay->ReadLine(std::chrono::hours(1)))
        if (line->rfind("CUT", 0) == 0) Log("relay: " + *line);
    });

    // The consumer first: its SUBSCRIBE declares the queue the publisher sends to.
    {
      std::lock_guard l(FLock);
      FConsumerGeneration = 1;
    }
    FConsumer = StartPeer(false);
    if (!WaitReady(FConsumer.get(), 60s)) throw std::runtime_error("the consumer never subscribed");
    FPublisher = StartPeer(true);
    if (!WaitReady(FPublisher.get(), 60s))
      throw std::runtime_error("the publisher never connected");
    Log("both sides ready at " + std::to_string(int(Elapsed())) + " s, queue " + FQueue);

    // Every kind of fault once, in a seeded order, then seeded picks.
    std::vector<Fault> order(std::begin(kAllFaults), std::end(kAllFaults));
    std::shuffle(order.begin(), order.end(), rng);
    const auto soakEnd = Clock::now() + std::chrono::seconds(FConfig.seconds);
    auto due = Clock::now() + std::chrono::milliseconds(FConfig.faultGapMs);
    size_t step = 0;
    while (due < soakEnd) {
      // The schedule keeps to the clock; nothing in the run is waited for here.
      std::this_thread::sleep_until(due);
      Fault f = step < order.size() ? order[step]
                                    : kAllFaults[std::uniform_int_distribution<size_t>(
                                          0, std::size(kAllFaults) - 1)(rng)];
      ++step;
      if (f == Fault::NodeRestart && FNodeBusy) f = Fault::Drop;
      std::string what = FaultName(f);
      switch (f) {
        case Fault::NodeRestart: {
          const int node = std::uniform_int_distribution<int>(1, 2)(rng);
          what += " " + std::to_string(node);
          if (FNodeThread.joinable()) FNodeThread.join();
          FNodeBusy = true;
          FNodeThread = std::thread([this, node] {
            RestartNode(node);
            FNodeBusy = false;
          });
          break;
        }
        case Fault::Drop:
          Relay("drop");
          break;
        case Fault::Stall: {
          const int ms = std::uniform_int_distribution<int>(500, 6000)(rng);
          what += " " + std::to_string(ms) + " ms";
          Relay("stall " + std::to_string(ms));
          break;
        }
        case Fault::Slow: {
          const int bps = std::uniform_int_distribution<int>(500, 8000)(rng);
          const int ms = std::uniform_int_distribution<int>(1000, 4000)(rng);
          what += " " + std::to_string(bps) + " B/s for " + std::to_string(ms) + " ms";
          Relay("slow " + std::to_string(bps) + " " + std::to_string(ms));
          break;
        }
        case Fault::Cut:
          Relay("cut");
          break;
        case Fault::KillConsumer: {
          EndPeer(FConsumer, true);
          {
            std::lock_guard l(FLock);
            ++FConsumerGeneration;
          }
          FConsumer = StartPeer(false);
          break;
        }
      }
      {
        std::lock_guard l(FLock);
        ++FReport.faultCounts[static_cast<size_t>(f)];
        FReport.faults.push_back(what);
      }
      Log("t=" + std::to_string(int(Elapsed())) + " s fault " + what);
      due += std::chrono::milliseconds(FConfig.faultGapMs);
    }

    // Faults end: both nodes up again, the relay left alone, the publisher stopped (what it
    // had without receipt does not count), then the consumer drains the queue.
    if (FNodeThread.joinable()) FNodeThread.join();
    Cluster("start-node 1");
    Cluster("start-node 2");
    EndPeer(FPublisher, false);
    Log("publisher stopped at " + std::to_string(int(Elapsed())) + " s");
    {
      std::unique_lock l(FLock);
      FChanged.wait_for(l, std::chrono::seconds(FConfig.drainSeconds),
                        [&] { return FMissing == 0; });
    }
    if (MissingAny()) {
      // Which ones, and when their receipts came, place the loss among the faults.
      {
        std::lock_guard l(FLock);
        std::string list;
        int listed = 0;
        for (size_t n = 1; n < FSent.size() && listed < 40; ++n) {
          if (!FSent[n] || (n < FSeen.size() && FSeen[n] > 0)) continue;
          list += " " + std::to_string(n) + "@" + std::to_string(int(FSentAt[n])) + "s";
          ++listed;
        }
        Log("missing (number@receipt time):" + list);
      }
      // What the broker still holds, and for whom, tells a consumer the broker believes alive
      // from messages the client received and never reported.
      for (const auto& line : CommandLines("bash '" + Script() + "' report '" + FQueue + "' 2>&1"))
        Log(line);
      // A quorum queue may lose track of a consumer that died during a change of leader: it
      // then counts that consumer's deliveries as unacknowledged for ever, claimed by no
      // channel. A new leader settles them (they come again, marked redelivered). Messages
      // the live consumer's channel claims are not touched: those the client has.
      int leader = 0;
      uint64_t unacked = 0, claimed = 0;
      const auto heldLines = CommandLines("bash '" + Script() + "' held '" + FQueue + "'");
      const std::string held = heldLines.empty() ? std::string() : heldLines.front();
      if (std::sscanf(held.c_str(), "LEADER %d UNACKED %lu CLAIMED %lu", &leader, &unacked,
                      &claimed) == 3 &&
          leader > 0 && unacked > claimed) {
        Log("the queue holds " + std::to_string(unacked - claimed) +
            " unacknowledged messages no channel claims: node " + std::to_string(leader) +
            ", its leader, restarts");
        {
          std::lock_guard l(FLock);
          FReport.orphanedByBroker = unacked - claimed;
        }
        Cluster("stop-node " + std::to_string(leader));
        Cluster("start-node " + std::to_string(leader));
        std::unique_lock l(FLock);
        FChanged.wait_for(l, std::chrono::seconds(FConfig.drainSeconds),
                          [&] { return FMissing == 0; });
      }
    }
    // A short look further lets late redeliveries show (a duplicate arriving after the last
    // first delivery would otherwise go uncounted); it measures, it waits for nothing.
    std::this_thread::sleep_for(2s);
    EndPeer(FConsumer, false);
    std::lock_guard l(FLock);
    Tally();
  }

  // REQUIRES: FLock.
  void Tally() {
    FReport.sent = FReport.received = FReport.unconfirmedArrived = 0;
    for (size_t n = 1; n < std::max(FSent.size(), FSeen.size()); ++n) {
      const bool sent = n < FSent.size() && FSent[n];
      const bool seen = n < FSeen.size() && FSeen[n] > 0;
      FReport.sent += sent;
      FReport.received += seen;
      if (seen && !sent) ++FReport.unconfirmedArrived;
    }
    FReport.lost = FMissing;
  }

  void Shutdown() {
    if (FNodeThread.joinable()) FNodeThread.join();
    EndPeer(FPublisher, true);
    EndPeer(FConsumer, true);
    if (FRelay) {
      FRelay->CloseStdin();
      if (!FRelay->Wait(5s)) ::kill(FRelay->Pid(), SIGKILL);
      if (FRelayReader.joinable()) FRelayReader.join();
      FRelay->Kill();
      FRelay.reset();
    }
  }

  SoakConfig FConfig;
  Clock::time_point FStart;
  std::string FQueue;
  std::vector<int> FRelayPorts;
  std::unique_ptr<test::ChildProcess> FRelay;
  std::thread FRelayReader;
  std::unique_ptr<Peer> FPublisher, FConsumer;
  std::thread FNodeThread;
  std::atomic<bool> FNodeBusy{false};

  std::mutex FLock;
  std::condition_variable FChanged;
  SoakReport FReport;           // guarded by FLock
  std::vector<uint8_t> FSent;   // by number: receipted; guarded by FLock
  std::vector<float> FSentAt;   // by number: when its receipt came (s); guarded by FLock
  std::vector<uint32_t> FSeen;  // by number: deliveries; guarded by FLock
  uint64_t FMissing = 0;        // receipted and not yet delivered; guarded by FLock
  int FConsumerGeneration = 0;  // guarded by FLock
};

}  // namespace qzv::soak
