// The WebSocket server: listens on its bindings, serves every accepted socket on a thread of its
// own, classifies the first request (a WebSocket upgrade of RFC 6455 or of the legacy draft, a
// plain HTTP request, or raw TCP that is not HTTP at all), runs the opening handshake, then
// reads frames and raises the events; broadcast and writes by GUID reach the open connections.
//
// Threads and ownership:
// - One listener accept thread; one thread per accepted socket (the listener's context thread),
//   which owns that socket's connection: it creates it, reads it, and frees it after the
//   disconnect event. Events run on that thread.
// - Any thread may Broadcast, WriteData, DisconnectAll. They take a reference on a peer under
//   FPeersLock, let the lock go, and write outside it; the context thread removes its peer from
//   the list and waits for those references to end before the connection is freed. A writer
//   blocked on a peer that stopped reading is bounded by the socket's send time-out, and a
//   closing socket wakes it at once.
// - Lock order: FPeersLock, then a peer's FUseLock; neither is held while writing or while an
//   event runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qzvPlatform_Listener.h"
#include "qzvWebSocket_Classes_Indy.h"
#include "qzvWebSocket_Extensions.h"

namespace qzv {

class TqzvWSServer;

// The server's side of one peer: unmasked frames out, masked frames required in.
class TqzvWSConnectionServer : public TqzvWSConnection_Indy {
 public:
  TqzvWSConnectionServer(platform::TcpContext& context, TqzvWSServer& server);
  platform::TcpContext& Context() { return FContext; }
  TqzvWSServer& Server() { return FServer; }

 private:
  platform::TcpContext& FContext;
  TqzvWSServer& FServer;
};

using TqzvWSServerAcceptEvent = std::function<void(TqzvWSConnection* Connection, bool& Accept)>;

class TqzvWSServer {
 public:
  TqzvWSServer();
  // Stops: every connection is closed and every thread joined.
  ~TqzvWSServer();
  TqzvWSServer(const TqzvWSServer&) = delete;
  TqzvWSServer& operator=(const TqzvWSServer&) = delete;

  // --- settings (while stopped) ----------------------------------------------------------
  std::vector<platform::ListenBinding>& Bindings() { return FListener.Bindings(); }
  void SetDefaultPort(uint16_t port) { FListener.SetDefaultPort(port); }
  // The port the i-th binding listens on (the system's choice for port 0).
  uint16_t BoundPort(size_t i = 0) const { return FListener.BoundPort(i); }
  // The subprotocols spoken, comma-separated; a client offering others is refused.
  std::string Protocols() const;
  void SetProtocols(const std::string& value);
  // Allowed origin masks, comma-separated ("" allows all).
  std::string OriginsAllowed() const;
  void SetOriginsAllowed(const std::string& value);
  // A browser's Origin must name this server's own host and port (for a server that runs
  // commands: no other site's page may drive it).
  bool SameOriginOnly() const { return FSameOriginOnly.load(); }
  void SetSameOriginOnly(bool value) { FSameOriginOnly = value; }
  // How long a new peer may take to send its whole first request (ms).
  int HandshakeTimeout() const { return FHandshakeTimeout.load(); }
  void SetHandshakeTimeout(int ms) { FHandshakeTimeout = ms; }
  // A socket write that cannot finish in this time fails and drops the peer (ms).
  int SendTimeout() const { return FSendTimeout.load(); }
  void SetSendTimeout(int ms) { FSendTimeout = ms; }
  uint64_t MaxMessageSize() const { return FMaxMessageSize.load(); }
  void SetMaxMessageSize(uint64_t value) { FMaxMessageSize = value; }
  // Compression extensions this server accepts (both off until enabled); copied per peer.
  TqzvWSExtensions& Extensions() { return FExtensions; }

  // --- events (set while stopped; they run on the peer's thread) ---------------------------
  TqzvWSConnectEvent OnConnect;
  TqzvWSDisconnectEvent OnDisconnect;
  TqzvWSMessageEvent OnMessage;
  TqzvWSBinaryEvent OnBinary;
  TqzvWSErrorEvent OnError;
  // The answer's lines before they are written; the handler may change them.
  TqzvWSHandshakeEvent OnHandshake;
  // A peer whose first bytes are not HTTP: accepted as raw TCP when the handler says so (its
  // bytes then arrive through OnBinary). Without a handler such peers are dropped.
  TqzvWSServerAcceptEvent OnUnknownProtocol;

  // --- operations -------------------------------------------------------------------------
  // Binds and starts accepting; throws EIdSocketError when a binding fails.
  void Start();
  // Stops accepting, closes every connection and joins every thread. Not from an event.
  void Stop();
  bool Active() const { return FListener.Active(); }

  // Sends a text message to every open connection (those whose handshake has completed), or
  // only to those whose subprotocol is protocol when it is given; exclude: a GUID left out.
  // Returns how many it reached. A peer whose write fails is dropped.
  size_t Broadcast(const std::string& text, const std::string& protocol = {},
                   const std::string& exclude = {});
  // Sends to the connection with this GUID; false when there is none open.
  bool WriteData(const std::string& guid, const std::string& text);
  void DisconnectAll();
  size_t ConnectionCount();

 private:
  struct Peer {
    std::shared_ptr<TqzvWSConnectionServer> conn;
    std::mutex FUseLock;
    std::condition_variable FUnused;
    int FUsers = 0;  // guarded by FUseLock
  };
  using PeerPtr = std::shared_ptr<Peer>;

  void Serve(platform::TcpContext& context);
  // Reads the first request; true when the connection is open for frames (or raw TCP).
  bool Handshake(platform::TcpContext& context, TqzvWSConnectionServer& conn);
  void Refuse(platform::TcpContext& context, const std::string& answer);
  // The open peers, each with a reference taken; Release gives them back.
  std::vector<PeerPtr> TakePeers();
  static void Release(const std::vector<PeerPtr>& peers);
  bool WriteTo(Peer& peer, const std::string& text);

  platform::TcpListener FListener;
  TqzvWSExtensions FExtensions;
  mutable std::mutex FSettingsLock;
  std::string FProtocols;       // guarded by FSettingsLock
  std::string FOriginsAllowed;  // guarded by FSettingsLock
  std::atomic<bool> FSameOriginOnly{false};
  std::atomic<int> FHandshakeTimeout{10000};
  std::atomic<int> FSendTimeout{10000};
  std::atomic<uint64_t> FMaxMessageSize{256ull << 20};

  std::mutex FPeersLock;
  std::vector<PeerPtr> FPeers;  // guarded by FPeersLock: connections whose handshake completed
};

}  // namespace qzv
