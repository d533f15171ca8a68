// A listening TCP server: one or more bindings (address, port, IP version), and one context per
// accepted socket, served by its own thread that calls a connect handler once, an execute
// handler again and again while the socket is connected, then a disconnect handler.
//
// Threads: SetActive from one owner thread at a time; handlers run on the context threads
// (each with a small stack, StackThread::kPeerStack); the accept thread sleeps until a peer
// arrives, a context thread ends, or the listener stops;
// with the reactor back end (SetReactorWorkers), a context's thread lives only until its
// connect handler has returned: then the reactor's workers run its steps (OnStep) as input
// comes, one at a time, and its disconnect handler;
// the context list may be walked from any thread between LockList and UnlockList.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qzvPlatform_IOHandler.h"
#include "qzvPlatform_Reactor.h"
#include "qzvPlatform_Socket.h"
#include "qzvPlatform_Thread.h"
#include "qzvThreadSafety.h"

namespace qzv::platform {

class TcpListener;

// One listening address. Port 0 takes the listener's default port (and when that is 0 too,
// the system picks one: see TcpListener::BoundPort).
struct ListenBinding {
  std::string ip;  // numeric; empty: every address of the family
  uint16_t port = 0;
  TIdIPVersion ipVersion = TIdIPVersion::Id_IPv4;
};

// One accepted socket. Lives from the accept until its disconnect handler has returned.
class TcpContext {
 public:
  TcpContext(TcpListener& server, uint64_t id) : FServer(server), FId(id) {}

  // The accepted socket's I/O handler (input buffer, timed waits, buffered writes, closing).
  IOHandler& Connection() { return FIOHandler; }
  TcpSocket* Binding() const { return FIOHandler.Binding(); }
  TcpListener& Server() const { return FServer; }
  uint64_t Id() const { return FId; }
  bool Connected() const { return FIOHandler.Connected(); }
  // Ends the connection: the execute loop stops after the current pass. Any thread.
  void Disconnect() { FIOHandler.Close(); }

  // The application's data slot (not owned).
  void* Data() const { return FData.load(); }
  void SetData(void* value) { FData = value; }

 private:
  TcpListener& FServer;
  const uint64_t FId;
  IOHandler FIOHandler;
  std::atomic<void*> FData{nullptr};
};

using TcpContextEvent = std::function<void(TcpContext& context)>;
using TcpContextExceptionEvent = std::function<void(TcpContext& context, const std::exception& E)>;
// Wraps an accepted socket in a further layer (e.g. a TLS server session); runs on the
// context's thread before the connect handler; throws to refuse the peer.
using TcpAcceptLayer = std::function<ByteStreamPtr(ByteStreamPtr lower, TcpContext& context)>;

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // --- settings (while inactive) ---
  std::vector<ListenBinding>& Bindings() { return FBindings; }
  uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(uint16_t value) { FDefaultPort = value; }
  // 0: no limit; a peer beyond the limit is closed at once.
  int MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int value) { FMaxConnections = value; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool value) { FUseNagle = value; }
  void SetAcceptLayer(TcpAcceptLayer layer) { FAcceptLayer = std::move(layer); }
  // Gives every accepted socket a send queue of this bound (see TcpSocket::EnableSendQueue),
  // owned by its context thread; 0: writes wait as on a blocking socket.
  size_t SendQueueLimit() const { return FSendQueueLimit; }
  void SetSendQueueLimit(size_t bytes) { FSendQueueLimit = bytes; }
  // 0 (the default): one thread per context for its whole life. More: the reactor back end
  // with at most that many workers; OnStep replaces OnExecute.
  size_t ReactorWorkers() const { return FReactorWorkers; }
  void SetReactorWorkers(size_t workers) { FReactorWorkers = workers; }
  bool ReactorMode() const { return FReactorWorkers > 0; }
  // Intercept given to every accepted socket (not owned), or null.
  void SetIntercept(Intercept* intercept) { FIntercept = intercept; }

  // --- handlers (set while inactive) ---
  TcpContextEvent OnConnect;
  // Called again and again while the socket is connected; it should wait for input with a
  // time-out (Connection().CheckForDataOnSource(ms)). An EIdSilentException (peer closed)
  // ends the connection quietly; any other error goes to OnException and ends it.
  TcpContextEvent OnExecute;
  // Reactor back end: runs one pass over what has arrived, without waiting for more input (a
  // write never waits either: the socket's send queue takes it), on a worker of the reactor.
  // It returns whether the connection goes on, and when its next pass is due at the latest.
  // An EIdSilentException ends the connection quietly; any other error goes to OnException.
  std::function<ReactorStepResult(TcpContext& context)> OnStep;
  TcpContextEvent OnDisconnect;
  TcpContextExceptionEvent OnException;
  std::function<void()> OnStartup;
  std::function<void()> OnShutdown;

  // true: binds every binding (no bindings: the wildcard IPv4 address on the default port),
  // starts accepting, then OnStartup. Throws EIdSocketError when a binding fails (nothing is
  // left listening then). false: stops accepting, closes every context's socket, waits for
  // every context thread, then OnShutdown. REQUIRES: not called from a context thread.
  void SetActive(bool value);
  bool Active() const { return FActive.load(); }
  // The port the i-th binding listens on (the system's choice for port 0).
  uint16_t BoundPort(size_t i = 0) const;

  // The live contexts. Walk them only between LockList and UnlockList; a context listed
  // there stays alive until UnlockList.
  std::vector<TcpContext*> LockList();
  void UnlockList();
  size_t ContextCount();

 private:
  struct Worker {
    std::unique_ptr<TcpContext> context;
    StackThread thread;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reactorId{0};                 // set once the reactor runs the context
    std::list<std::unique_ptr<Worker>>::iterator self;  // its place in FWorkers
    bool reapQueued = false;  // in FReapable; read and written under the listener's FReapLock
  };
  // Tells the accept thread that w's thread has ended, or (done) that its context has: the
  // accept thread then joins the thread, and frees a done context, without walking every
  // connection. done is set here, with w queued, so a done worker is never queued again.
  void QueueReap(Worker* w, bool done);
  void AcceptLoop();
  void Serve(Worker* w, std::unique_ptr<TcpSocket> socket);
  // The context's thread with the reactor back end: connect, then hand over to the reactor.
  void ServeUntilHandover(Worker* w, std::unique_ptr<TcpSocket> socket);
  // Socket options, send queue, the accept layer (a TLS handshake), then the context's I/O
  // handler opens on the result. Throws what the layer throws (the socket is closed then).
  void OpenContext(Worker* w, std::unique_ptr<TcpSocket> socket);
  ReactorStepResult Step(Worker* w);
  void Finish(Worker* w, TcpSocket* binding, bool started, bool pinned);
  void ReportException(TcpContext& c, const std::exception& e);
  void ReapFinished();

  std::vector<ListenBinding> FBindings;
  uint16_t FDefaultPort = 0;
  int FMaxConnections = 0;
  bool FUseNagle = true;
  size_t FSendQueueLimit = 0;
  size_t FReactorWorkers = 0;
  Reactor FReactor;
  TcpAcceptLayer FAcceptLayer;
  Intercept* FIntercept = nullptr;

  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopping{false};
  std::vector<int> FListenFds;
  std::vector<uint16_t> FBoundPorts;
  // Wakes the accept thread: to stop, and when a context thread has ended (to be joined).
  // Open from SetActive(true) until every context thread is joined.
  int FWakeFd = -1;
  std::thread FAcceptThread;
  std::recursive_mutex FListLock;  // guards FWorkers and the contexts' lifetimes
  // Workers whose thread or context ended since the accept thread last looked. A leaf lock.
  TqzvMutex FReapLock;
  std::vector<Worker*> FReapable QZV_GUARDED_BY(FReapLock);
  std::list<std::unique_ptr<Worker>> FWorkers;
  uint64_t FNextId = 1;
};

}  // namespace qzv::platform
