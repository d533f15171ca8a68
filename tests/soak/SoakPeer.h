// One side of the soak run, as a process of its own: a publisher or a consumer built on this
// library's STOMP client, reconnecting through the watchdog to whichever of the given servers
// the load balancer picks. The harness (SoakRig.h) starts it, reads its standard output and
// kills it at will.
//
//   soak_peer pub QUEUE PORT... [--rate N] [--window N]
//   soak_peer sub QUEUE PORT... [--prefetch N]
//
// Each PORT is a web-STOMP endpoint on 127.0.0.1 (path /ws). Lines on standard output, each
// flushed at once:
//   READY                  pub: CONNECTED arrived; sub: the subscription's receipt arrived
//   DOWN <code>            the connection ended (close code)
//   ERROR <text>           a STOMP ERROR frame or an exception of the client (one line)
//   S <n>                  pub: the receipt of message n arrived (n counts as sent)
//   M <n> <0|1>            sub: message n arrived (1: it carried redelivered:true); printed
//                          before its ACK is sent, so a message the harness saw is never one
//                          the broker forgot
// The publisher sends "n" (1, 2, ...) to /amq/queue/QUEUE, each with a receipt, at most
// --window without receipt, about --rate a second. A message whose receipt did not come before
// its connection ended is never sent again (it may still arrive; the harness counts it apart).
// The consumer subscribes /queue/QUEUE as a durable quorum queue with client-individual
// acknowledgement. Either ends at the end of its standard input.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Protocol_STOMP_Client.h"

namespace qzv::soak {

// Writes one line to standard output in one call (the peer's threads print concurrently).
inline void Say(const std::string& line) {
  static std::mutex lock;
  std::lock_guard l(lock);
  std::string s = line;
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  s += '\n';
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

struct PeerArgs {
  std::string role, queue;
  std::vector<int> ports;
  int rate = 200, window = 50, prefetch = 50;
};

inline bool ParsePeerArgs(int argc, char** argv, PeerArgs& a) {
  if (argc < 4) return false;
  a.role = argv[1];
  a.queue = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string s = argv[i];
    if (s == "--rate" && i + 1 < argc)
      a.rate = std::atoi(argv[++i]);
    else if (s == "--window" && i + 1 < argc)
      a.window = std::atoi(argv[++i]);
    else if (s == "--prefetch" && i + 1 < argc)
      a.prefetch = std::atoi(argv[++i]);
    else
      a.ports.push_back(std::atoi(s.c_str()));
  }
  return (a.role == "pub" || a.role == "sub") && !a.queue.empty() && !a.ports.empty() &&
         a.rate > 0 && a.window > 0;
}

inline int RunSoakPeer(int argc, char** argv) {
  PeerArgs args;
  if (!ParsePeerArgs(argc, argv, args)) {
    std::fprintf(stderr, "usage: soak_peer pub|sub QUEUE PORT... [--rate N] [--window N]\n");
    return 2;
  }
  const bool publisher = args.role == "pub";

  // Publisher state, guarded by lock: whether a session is up, and the messages sent on it
  // without receipt yet. Declared before the clients, so that it outlives their threads.
  std::mutex lock;
  std::condition_variable changed;
  bool up = false;
  int outstanding = 0;
  uint64_t next = 1;
  std::atomic<bool> stop{false};  // the end of standard input

  TqzvWSProtocol_STOMP_Client stomp;
  TqzvWebSocketClient client;
  client.SetURL("ws://127.0.0.1:" + std::to_string(args.ports[0]) + "/ws");
  client.SetConnectTimeout(3000);
  TqzvWSLoadBalancerClient_Options lb;
  lb.SetEnabled(true);
  std::vector<std::string> servers;
  for (int p : args.ports) servers.push_back("ws://127.0.0.1:" + std::to_string(p));
  lb.SetServers(servers);
  client.SetLoadBalancer(lb);
  TqzvTCPWatchDog_Options wd;
  wd.SetEnabled(true);
  wd.SetInterval(1);
  wd.SetAttempts(0);
  client.SetWatchDog(wd);
  // Pings find a stalled path: a peer silent for Timeout seconds is dropped, and the
  // watchdog takes over.
  TqzvWSHeartBeat_Options hb;
  hb.SetEnabled(true);
  hb.SetInterval(2);
  hb.SetTimeout(4);
  client.SetHeartBeat(hb);

  const std::string subscribeReceipt = "soak-subscribed";
  stomp.OnSTOMPConnected = [&](TqzvWSConnection*, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string&) {
    if (publisher) {
      {
        std::lock_guard l(lock);
        up = true;
        outstanding = 0;
      }
      changed.notify_all();
      Say("READY");
      return;
    }
    const std::vector<std::string> headers{
        "x-queue-type:quorum", "durable:true", "auto-delete:false",
        "prefetch-count:" + std::to_string(args.prefetch), "receipt:" + subscribeReceipt};
    stomp.Subscribe("soak", "/queue/" + args.queue, TqzvSTOMPACK::ackIndividual, headers);
  };
  stomp.OnSTOMPReceipt = [&](TqzvWSConnection*, const std::string& id, const std::string&) {
    if (id == subscribeReceipt) {
      Say("READY");
      return;
    }
    if (id.rfind("m-", 0) == 0) {
      {
        std::lock_guard l(lock);
        if (outstanding > 0) --outstanding;
      }
      changed.notify_all();
      Say("S " + id.substr(2));
    }
  };
  stomp.OnSTOMPMessage = [&](TqzvWSConnection*, const std::string& text, const std::string&,
                             const std::string&, const std::string&, const std::string& ack,
                             const std::string&, const std::string& raw) {
    const bool redelivered = raw.find("\nredelivered:true\n") != std::string::npos;
    Say("M " + text + (redelivered ? " 1" : " 0"));
    stomp.ACK(ack);
  };
  stomp.OnSTOMPError = [&](TqzvWSConnection*, const std::string& text, const std::string&, int32_t,
                           const std::string&, const std::string& raw) {
    const size_t at = raw.find("\nmessage:");
    Say("ERROR " +
        (at == std::string::npos ? text : raw.substr(at + 9, raw.find('\n', at + 9) - at - 9)));
    // The broker ends the session after an ERROR; DISCONNECT makes sure it does, so that the
    // close comes from the broker and the watchdog reconnects.
    stomp.Disconnect(false);
  };
  stomp.OnSTOMPDisconnected = [&](TqzvWSConnection*, int32_t code) {
    {
      std::lock_guard l(lock);
      up = false;
      outstanding = 0;
    }
    changed.notify_all();
    Say("DOWN " + std::to_string(code));
  };
  client.OnException = [&](TqzvWSConnection*, const std::exception& e) {
    Say(std::string("ERROR ") + e.what());
  };
  client.OnError = [&](TqzvWSConnection*, const std::string& e) { Say("ERROR " + e); };
  stomp.SetClient(&client);
  client.SetActive(true);

  // The end of standard input ends the peer.
  std::thread input([&] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    stop = true;
    changed.notify_all();
  });

  if (publisher) {
    const auto gap = std::chrono::microseconds(1000000 / args.rate);
    auto due = std::chrono::steady_clock::now();
    std::unique_lock l(lock);
    while (!stop) {
      if (!up || outstanding >= args.window) {
        changed.wait_for(l, std::chrono::milliseconds(200));
        due = std::chrono::steady_clock::now();
        continue;
      }
      const uint64_t n = next++;
      ++outstanding;
      l.unlock();
      const std::vector<std::string> headers{"receipt:m-" + std::to_string(n), "persistent:true"};
      stomp.Send("/amq/queue/" + args.queue, std::to_string(n), "text/plain", {}, headers);
      due += gap;
      std::this_thread::sleep_until(due);
      l.lock();
    }
  } else {
    std::unique_lock l(lock);
    changed.wait(l, [&] { return stop.load(); });
  }

  client.Disconnect(5000);
  stomp.SetClient(nullptr);
  input.join();
  return 0;
}

}  // namespace qzv::soak
