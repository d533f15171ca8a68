// The least HTTP client the WebSocket client needs for its side requests (the session ticket of
// the session authentication method): one GET, over http:// or https://, directly or through
// the configured proxy in that proxy's own protocol (an HTTP proxy gets the request in absolute
// form, or a CONNECT tunnel for https://; a SOCKS proxy a SOCKS tunnel, never HTTP). Runs on the
// calling thread; every wait is bounded by the read time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qzvTCP_Client.h"
#include "qzvWebSocket_Client_Options.h"

namespace qzv {

struct TqzvHTTPGetRequest {
  bool TLS = false;
  std::string Host;
  uint16_t Port = 80;
  // The request target: an absolute path with an optional query, already percent-encoded.
  std::string Path = "/";
  TqzvWSProxy_Options Proxy;
  // The TLS layer over the connection (to Host, checked against Host); required when TLS.
  TqzvLayerFactory TLSLayer;
  int ConnectTimeout = 0;   // ms; 0 = the system's
  int ReadTimeout = 10000;  // ms for each wait for bytes (and for a proxy's answer)
  std::string UserAgent = "Mozilla/5.0 (qzvWebSockets 2023.2.0)";
  size_t MaxHeaderBytes = 65536;
  size_t MaxBodyBytes = 1024 * 1024;
};

struct TqzvHTTPGetAnswer {
  int Status = 0;
  std::string StatusLine;
  std::string Body;
};

// Performs the GET and returns the answer of a 2xx status. Throws EIdException with the status
// line for any other status, EIdReadTimeout when the server is silent, EIdSocketError /
// EIdConnectTimeout / EIdProxyError / TLS errors as the layers raise them, and EIdException for
// an answer larger than the bounds or not HTTP.
TqzvHTTPGetAnswer HttpGet(const TqzvHTTPGetRequest& request);

// RFC 3986 percent-encoding of everything but the unreserved characters, for a path segment.
std::string PercentEncodeSegment(std::string_view text);

}  // namespace qzv
