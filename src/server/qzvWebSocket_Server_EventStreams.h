// The server's event streams: server-sent events for clients without WebSocket (a GET that
// accepts "text/event-stream" kept open as a connection of its own) and the XHR posts
// ("/qzv/xhr/<GUID>") by which such a client sends text back.
//
// Threads and ownership:
// - A stream is opened on its peer's own thread (Open), which then serves it like any other
//   connection; the registry holds it once it is open.
// - A post runs on the thread of the plain HTTP request that carries it: it takes a reference
//   on the stream it names (the registry's), and its message is raised on the post's thread
//   through the facade's notification (Deliver), holding that reference like a writer.
// - It owns no lock: the streams are the registry's peers, its settings (the server's
//   FallBack().ServerSentEvents, the subprotocols) are set while stopped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qzvWebSocket_HTTPResponse.h"

namespace qzv {

namespace platform {
class IOHandler;
}
class TqzvWSServer;
class TqzvWSServerRegistry;
class TqzvWSConnectionServer;

class TqzvWSServerEventStreams {
 public:
  // Raises the post's text as OnMessage of the stream (on the calling thread, in the server's
  // notify mode); throws what the handler threw.
  using Deliver = std::function<void(TqzvWSConnectionServer& stream, const std::string& text)>;
  // Raises a failure of that delivery as OnError of the stream.
  using DeliverError =
      std::function<void(TqzvWSConnectionServer& stream, const std::string& error)>;

  TqzvWSServerEventStreams(TqzvWSServer& server, TqzvWSServerRegistry& registry, Deliver deliver,
                           DeliverError deliverError);
  TqzvWSServerEventStreams(const TqzvWSServerEventStreams&) = delete;
  TqzvWSServerEventStreams& operator=(const TqzvWSServerEventStreams&) = delete;

  static constexpr std::string_view kXHRPath = "/qzv/xhr/";
  // A GET whose "Accept" asks for an event stream.
  static bool IsStreamRequest(const std::vector<std::string>& lines);
  // A post to an event stream.
  static bool IsPost(const TqzvWSHTTPRequestInfo& request);

  // Opens the event stream of an accepted server-sent-events request: the 200 answer, the
  // retry time, and the connection's GUID as the first event.
  void Open(platform::IOHandler& h, TqzvWSConnectionServer& conn, const std::string& target);
  // A post to "/qzv/xhr/<GUID>": the body as OnMessage of that event-stream connection; the
  // HTTP answer's status (200, or 404 when there is no such connection, 400 for a body that
  // is not UTF-8). With authentication, a post speaks only for its own user's stream.
  int Post(TqzvWSConnectionServer& conn, const TqzvWSHTTPRequestInfo& request);

 private:
  TqzvWSServer& FServer;  // its settings: FallBack, Protocols, Authentication
  TqzvWSServerRegistry& FRegistry;
  const Deliver FDeliver;
  const DeliverError FDeliverError;
};

}  // namespace qzv
