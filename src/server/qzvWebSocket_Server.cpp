#include "qzvWebSocket_Server.h"

#include <algorithm>
#include <chrono>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Handshake.h"
#include "qzvWebSocket_Messages.h"
#include "qzvWebSocket_Server_Handshake.h"

namespace qzv {

namespace {

using Clock = std::chrono::steady_clock;
using enum TwsTransport;

// How long one wait for input lasts before the loop looks at its flags again (ms); a closing
// socket ends the wait at once.
constexpr int kReadWaitMs = 100;

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

// Whether the bytes so far can begin an HTTP/1 request ("METHOD target HTTP/1.x"). Decided as
// soon as the first bytes rule it out, or at the first line end.
enum class FirstBytes { fbUndecided, fbHTTP, fbOther };
FirstBytes Classify(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && IsTokenChar(bytes[i]) && i < 16) ++i;
  if (i < bytes.size() && (bytes[i] != ' ' || i == 0)) return FirstBytes::fbOther;
  const size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos)
    return bytes.size() > 8192 ? FirstBytes::fbOther : FirstBytes::fbUndecided;
  std::string_view line = bytes.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp = line.rfind(' ');
  return sp != std::string_view::npos && line.substr(sp + 1).rfind("HTTP/1.", 0) == 0
             ? FirstBytes::fbHTTP
             : FirstBytes::fbOther;
}

bool IsUpgradeRequest(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (StartsTextIgnoreCase(l, "Upgrade:") && ContainsTextIgnoreCase(l, "websocket")) return true;
  return false;
}

}  // namespace

TqzvWSConnectionServer::TqzvWSConnectionServer(platform::TcpContext& context, TqzvWSServer& server)
    : TqzvWSConnection_Indy(&context.Connection()), FContext(context), FServer(server) {
  SetMasked(false);
}

TqzvWSServer::TqzvWSServer() {
  FExtensions.SetMode(TwsApplicationMode::appServer);
  FListener.OnExecute = [this](platform::TcpContext& c) { Serve(c); };
}

TqzvWSServer::~TqzvWSServer() {
  Stop();
}

std::string TqzvWSServer::Protocols() const {
  std::lock_guard g(FSettingsLock);
  return FProtocols;
}

void TqzvWSServer::SetProtocols(const std::string& value) {
  std::lock_guard g(FSettingsLock);
  FProtocols = value;
}

std::string TqzvWSServer::OriginsAllowed() const {
  std::lock_guard g(FSettingsLock);
  return FOriginsAllowed;
}

void TqzvWSServer::SetOriginsAllowed(const std::string& value) {
  std::lock_guard g(FSettingsLock);
  FOriginsAllowed = value;
}

void TqzvWSServer::Start() {
  FListener.SetActive(true);
}

void TqzvWSServer::Stop() {
  // Closing every socket ends every peer's loop; the listener joins their threads.
  if (FListener.Active()) FListener.SetActive(false);
}

void TqzvWSServer::Refuse(platform::TcpContext& context, const std::string& answer) {
  try {
    context.Connection().Write(answer);
  } catch (const std::exception&) {
    // The peer is gone already: nothing to tell it.
  }
}

bool TqzvWSServer::Handshake(platform::TcpContext& context, TqzvWSConnectionServer& conn) {
  platform::IOHandler& h = context.Connection();
  const auto deadline = Clock::now() + std::chrono::milliseconds(FHandshakeTimeout.load());
  auto left = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  TqzvWSHandshakeReader reader;
  size_t fed = 0;  // octets of the input buffer already given to the reader
  FirstBytes kind = FirstBytes::fbUndecided;
  for (;;) {
    const std::string seen = h.PeekInputBuffer(kMaxHandshakeHeaderBytes + 16);
    if (kind == FirstBytes::fbUndecided && !seen.empty()) kind = Classify(seen);
    if (kind == FirstBytes::fbOther) {
      conn.SetTransport(trpTCP);
      bool accept = false;
      if (OnUnknownProtocol) OnUnknownProtocol(&conn, accept);
      if (!accept) return false;
      conn.SetEnabled(true);
      return true;
    }
    if (kind == FirstBytes::fbHTTP) {
      fed += reader.Feed(std::string_view(seen).substr(fed));  // raises past the size bound
      if (reader.Complete()) break;
    }
    if (left() == 0) {
      if (seen.empty() && OnUnknownProtocol) {
        // A peer that says nothing first is not an HTTP client.
        kind = FirstBytes::fbOther;
        continue;
      }
      return false;
    }
    h.CheckForDataOnSource(std::min(left(), kReadWaitMs));
    h.CheckForDisconnect(true, true);
  }
  h.DiscardBufferedBytes(fed);
  const std::vector<std::string>& lines = reader.Lines();
  conn.HeadersRequest() = lines;
  if (!IsUpgradeRequest(lines)) {
    Refuse(context,
           "HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return false;
  }
  std::string after;
  if (IsHixieRequest(lines)) {
    // The legacy draft's third key: the 8 octets after the header block.
    while (h.InputBufferSize() < 8 && left() > 0) {
      h.CheckForDataOnSource(std::min(left(), kReadWaitMs));
      h.CheckForDisconnect(true, true);
    }
    h.ReadBufferedBytes(after, 8);
  }
  TqzvWSHandShakeServer hs(lines, after);
  if (hs.Refusal().Status != 0) {
    Refuse(context, RefusalText(hs.Refusal()));
    throw TqzvWSException(hs.Refusal().Message);
  }
  std::string protocol;
  try {
    protocol = SelectServerProtocol(hs.FProtocols, Protocols());
    CheckOriginAllowed(hs.FOrigin, OriginsAllowed());
    if (FSameOriginOnly.load() && !OriginMatchesHost(hs.FOrigin, hs.FHost))
      throw TqzvWSException(FormatMessage(msg::kServerOriginNotAllowed, hs.FOrigin));
  } catch (const TqzvWSException& e) {
    const bool origin = std::string_view(e.what()).rfind("Origin ", 0) == 0;
    Refuse(context, RefusalText({origin ? 403 : 400, e.what(), {}}));
    throw;
  }
  conn.SetExtensions(FExtensions);
  std::vector<std::string> extensionLines;
  if (auto* set = dynamic_cast<TqzvWSExtensions*>(&conn.Extensions())) {
    set->SetMode(TwsApplicationMode::appServer);
    if (hs.Specification() == TwsSpecification::spRFC6455) set->DecodeExtensions(hs.FExtensions);
    set->WriteHeader(extensionLines);
  }
  std::vector<std::string> response = BuildServerResponse(hs, protocol, extensionLines);
  conn.SetSpecification(hs.Specification());
  conn.SetTransport(hs.Specification() == TwsSpecification::spHixie76 ? trpHixie76 : trpRFC6455);
  conn.SetProtocol(protocol);
  conn.SetURL(hs.FGet);
  if (OnHandshake) OnHandshake(&conn, response);
  h.Write(ServerResponseText(response, HixieChallenge(hs)));
  conn.SetEnabled(true);
  return true;
}

void TqzvWSServer::Serve(platform::TcpContext& context) {
  platform::IOHandler& h = context.Connection();
  if (platform::TcpSocket* s = context.Binding()) s->SetSendTimeout(FSendTimeout.load());
  auto conn = std::make_shared<TqzvWSConnectionServer>(context, *this);
  conn->SetMaxMessageSize(FMaxMessageSize.load());
  conn->OnMessage = [this](TqzvWSConnection* c, const std::string& t) {
    if (OnMessage) OnMessage(c, t);
  };
  conn->OnBinary = [this](TqzvWSConnection* c, const std::string& d) {
    if (OnBinary) OnBinary(c, d);
  };
  bool open = false;
  try {
    open = Handshake(context, *conn);
  } catch (const EIdSilentException&) {
  } catch (const EIdClosedSocket&) {
  } catch (const std::exception& e) {
    if (OnError) OnError(conn.get(), e.what());
  }
  if (!open) {
    context.Disconnect();
    return;
  }
  auto peer = std::make_shared<Peer>();
  peer->conn = conn;
  {
    std::lock_guard g(FPeersLock);
    FPeers.push_back(peer);
  }
  try {
    if (OnConnect) OnConnect(conn.get());
    while (!conn->IsDisconnected() && h.Opened()) {
      if (h.InputBufferIsEmpty()) h.CheckForDataOnSource(kReadWaitMs);
      if (!h.InputBufferIsEmpty()) {
        try {
          conn->ReadData(/*RequireMasked=*/true);
        } catch (const EIdException&) {
          throw;
        } catch (const std::exception& e) {
          // A protocol failure: the connection has been closed with its code already.
          if (OnError) OnError(conn.get(), e.what());
        }
      }
      h.CheckForDisconnect(true);
    }
  } catch (const EIdSilentException&) {
  } catch (const EIdClosedSocket&) {
  } catch (const std::exception& e) {
    if (OnError) OnError(conn.get(), e.what());
  }
  {
    std::lock_guard g(FPeersLock);
    FPeers.erase(std::remove(FPeers.begin(), FPeers.end(), peer), FPeers.end());
  }
  conn->SetDisconnected();
  // Closing the socket wakes a writer blocked on it; then nobody else uses the connection.
  context.Disconnect();
  {
    std::unique_lock l(peer->FUseLock);
    peer->FUnused.wait(l, [&] { return peer->FUsers == 0; });
  }
  if (OnDisconnect) OnDisconnect(conn.get(), conn->CloseCode());
}

std::vector<TqzvWSServer::PeerPtr> TqzvWSServer::TakePeers() {
  std::lock_guard g(FPeersLock);
  for (auto& p : FPeers) {
    std::lock_guard u(p->FUseLock);
    ++p->FUsers;
  }
  return FPeers;
}

void TqzvWSServer::Release(const std::vector<PeerPtr>& peers) {
  for (auto& p : peers) {
    {
      std::lock_guard u(p->FUseLock);
      --p->FUsers;
    }
    p->FUnused.notify_all();
  }
}

bool TqzvWSServer::WriteTo(Peer& peer, const std::string& text) {
  if (peer.conn->IsDisconnected() || !peer.conn->Enabled()) return false;
  try {
    peer.conn->WriteData(text);
    return true;
  } catch (const std::exception&) {
    // A peer that cannot take the message (it stopped reading, or went away) is dropped; its
    // own thread reports the end.
    peer.conn->Context().Disconnect();
    return false;
  }
}

size_t TqzvWSServer::Broadcast(const std::string& text, const std::string& protocol,
                               const std::string& exclude) {
  const auto peers = TakePeers();
  size_t reached = 0;
  for (auto& p : peers) {
    if (!protocol.empty() && !SameTextIgnoreCase(p->conn->Protocol(), protocol)) continue;
    if (!exclude.empty() && p->conn->Guid() == exclude) continue;
    if (WriteTo(*p, text)) ++reached;
  }
  Release(peers);
  return reached;
}

bool TqzvWSServer::WriteData(const std::string& guid, const std::string& text) {
  const auto peers = TakePeers();
  bool done = false;
  for (auto& p : peers)
    if (!done && p->conn->Guid() == guid) done = WriteTo(*p, text);
  Release(peers);
  return done;
}

void TqzvWSServer::DisconnectAll() {
  const auto peers = TakePeers();
  for (auto& p : peers) p->conn->Context().Disconnect();
  Release(peers);
}

size_t TqzvWSServer::ConnectionCount() {
  std::lock_guard g(FPeersLock);
  return FPeers.size();
}

}  // namespace qzv
