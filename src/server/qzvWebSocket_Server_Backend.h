// The server's I/O back ends behind one interface: how an accepted connection's life (its
// handshake and registration, passes over its input, its end) is driven.
// - TqzvWSServerThreadBackend: a thread per connection (the listener's context thread), asleep
//   until its socket is readable, it has something to write, or it is woken; it runs the whole
//   life in Execute.
// - TqzvWSServerReactorBackend: the epoll reactor and its worker pool; the context's thread
//   runs only the handshake (Connected), then the workers run bounded steps (Step) as input
//   comes, and the end (Disconnected).
//
// Threads and ownership: the back ends hold no state and no lock of their own; a connection's
// session lives on its context (Data) from Connected to Disconnected on the reactor, on its
// thread's stack on the thread back end. The facade's Begin, Pass and End do the work (the
// driver's callbacks).
#pragma once

#include <functional>
#include <memory>

#include "qzvPlatform_Listener.h"
#include "qzvWebSocket_Server_Registry.h"

namespace qzv {

class TqzvWSConnectionServer;

// One accepted connection's life: Begin (handshake, registration, OnConnect), passes over its
// input, End (deregistration, OnDisconnect).
struct TqzvWSServerSession {
  std::shared_ptr<TqzvWSConnectionServer> conn;
  TqzvWSServerPeerPtr peer;  // set once the connection is open
};

// What the back ends drive (the facade's steps).
struct TqzvWSServerSessionDriver {
  // The handshake and registration; false when the connection did not open (it is over).
  std::function<bool(platform::TcpContext&, TqzvWSServerSession&)> Begin;
  // One pass: wait (or, with wait false, only look) for input, then decode what arrived. False
  // when the connection is over. *more: input was there to decode.
  std::function<bool(platform::TcpContext&, TqzvWSServerSession&, bool wait, bool* more)> Pass;
  std::function<void(platform::TcpContext&, TqzvWSServerSession&)> End;
};

class TqzvWSServerBackend {
 public:
  explicit TqzvWSServerBackend(const TqzvWSServerSessionDriver& driver) : FDriver(driver) {}
  virtual ~TqzvWSServerBackend() = default;
  TqzvWSServerBackend(const TqzvWSServerBackend&) = delete;
  TqzvWSServerBackend& operator=(const TqzvWSServerBackend&) = delete;

  // The listener's handlers: once on the context's thread after the accept; again and again
  // on that thread while the socket is connected (thread back end); a worker's step
  // (reactor); the context's end.
  virtual void Connected(platform::TcpContext& context) = 0;
  virtual void Execute(platform::TcpContext& context) = 0;
  virtual platform::ReactorStepResult Step(platform::TcpContext& context) = 0;
  void Disconnected(platform::TcpContext& context);

  // The session a back end keeps on the context, or null.
  static TqzvWSServerSession* SessionOf(platform::TcpContext& context);

 protected:
  const TqzvWSServerSessionDriver& FDriver;
};

class TqzvWSServerThreadBackend final : public TqzvWSServerBackend {
 public:
  using TqzvWSServerBackend::TqzvWSServerBackend;
  void Connected(platform::TcpContext&) override {}
  // The whole life of the connection, on its own thread.
  void Execute(platform::TcpContext& context) override;
  platform::ReactorStepResult Step(platform::TcpContext& context) override;
};

class TqzvWSServerReactorBackend final : public TqzvWSServerBackend {
 public:
  using TqzvWSServerBackend::TqzvWSServerBackend;
  // The handshake on the context's thread; the session then stays on the context.
  void Connected(platform::TcpContext& context) override;
  void Execute(platform::TcpContext&) override {}
  // A bounded number of passes, the send queue let out, and when the next step is due.
  platform::ReactorStepResult Step(platform::TcpContext& context) override;
};

}  // namespace qzv
