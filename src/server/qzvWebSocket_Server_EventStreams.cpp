#include "qzvWebSocket_Server_EventStreams.h"

#include <algorithm>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Codec.h"
#include "qzvWebSocket_Messages.h"
#include "qzvWebSocket_Server.h"

namespace qzv {

using enum TwsTransport;

TqzvWSServerEventStreams::TqzvWSServerEventStreams(TqzvWSServer& server,
                                                   TqzvWSServerRegistry& registry, Deliver deliver,
                                                   DeliverError deliverError)
    : FServer(server),
      FRegistry(registry),
      FDeliver(std::move(deliver)),
      FDeliverError(std::move(deliverError)) {}

bool TqzvWSServerEventStreams::IsStreamRequest(const std::vector<std::string>& lines) {
  if (lines.empty() || lines[0].rfind("GET ", 0) != 0) return false;
  for (size_t i = 1; i < lines.size(); ++i)
    if (StartsTextIgnoreCase(lines[i], "Accept:") &&
        ContainsTextIgnoreCase(lines[i], "text/event-stream"))
      return true;
  return false;
}

bool TqzvWSServerEventStreams::IsPost(const TqzvWSHTTPRequestInfo& request) {
  return request.Method == "POST" && request.Document.rfind(kXHRPath, 0) == 0;
}

void TqzvWSServerEventStreams::Open(platform::IOHandler& h, TqzvWSConnectionServer& conn,
                                    const std::string& target) {
  conn.SetTransport(trpSSE);
  conn.SetURL(target);
  // The first spoken subprotocol named in the URL.
  std::string protocol;
  const std::string protocols = FServer.Protocols();  // the names below are views into it
  for (std::string_view name : SplitCommaList(protocols)) {
    name = TrimText(name);
    if (!name.empty() && ContainsTextIgnoreCase(target, name)) {
      protocol = std::string(name);
      break;
    }
  }
  conn.SetProtocol(protocol);
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
      "Cache-Control: no-cache\r\nConnection: keep-alive\r\n" +
      std::string(msg::kServerHeaderLine) + "\r\n\r\n";
  out +=
      "retry: " + std::to_string(std::max(0, FServer.FallBack().ServerSentEvents.Retry)) + "\n\n";
  // The client learns its GUID (the address of its posts) as the first event, and as the
  // event id a reconnecting client sends back.
  out += "id: " + conn.Guid() + "\n";
  AppendEventStreamText(out, {}, conn.Guid());
  h.Write(out);
  conn.SetEnabled(true);
}

int TqzvWSServerEventStreams::Post(TqzvWSConnectionServer& conn,
                                   const TqzvWSHTTPRequestInfo& request) {
  const std::string guid = request.Document.substr(kXHRPath.size());
  if (!IsValidUTF8Text(request.Body)) return 400;
  const auto peers = FRegistry.TakeGuid(guid);
  int status = 404;
  for (auto& p : peers.Peers()) {
    TqzvWSConnectionServer& target = *p->conn;
    // Only event streams take posts: a WebSocket or raw TCP peer is not reached this way.
    if (target.Transport() != trpSSE || target.IsDisconnected() || !target.Enabled() ||
        !SecretsEqual(target.Guid(), guid))
      continue;
    // With authentication, a post speaks only for its own user's stream.
    if (FServer.Authentication().Enabled &&
        (!target.Authenticated() || target.User() != conn.User()))
      break;
    status = 200;
    try {
      FDeliver(target, request.Body);
    } catch (const std::exception& e) {
      FDeliverError(target, e.what());
    }
    break;
  }
  return status;
}

}  // namespace qzv
