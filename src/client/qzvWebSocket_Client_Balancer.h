// The load balancer's choice of server for a client's connect: the balancing service's answer
// (GET <scheme>://<host>:<port>/qzv@lb@client@get@binding, one "scheme:host:port" line) when
// its host is set, else a random entry of the server list.
//
// TqzvWSClientBalancer owns the load balancer options; FLock guards them and is a leaf lock
// (the query runs with it released). Choose runs on the connecting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qzvThreadSafety.h"
#include "qzvWebSocket_Client_Options.h"
#include "qzvWebSocket_Client_TLS.h"

namespace qzv {

class TqzvIdHTTP;

// The server a connect goes to.
struct TqzvWSServerChoice {
  std::string Host;
  int Port = 0;
  bool TLS = false;
};

class TqzvWSClientBalancer {
 public:
  // Sets up the HTTP client of the query (proxy, TLS, time-outs) for the service's host.
  using TSideRequest = std::function<void(TqzvIdHTTP& http, const std::string& host,
                                          std::unique_ptr<TqzvWSSSLIOHandler>& tlsHandler)>;
  // Told why the service gave no usable answer.
  using TErrorSink = std::function<void(const std::string& error)>;

  TqzvWSLoadBalancerClient_Options Options() const;
  void SetOptions(const TqzvWSLoadBalancerClient_Options& value);

  // The server for the next connect; nothing when the balancer is off or nothing was chosen
  // (the client keeps its own host then). tls: the scheme the service is asked with. A failed
  // query goes to onError, and the server list is tried after it.
  std::optional<TqzvWSServerChoice> Choose(bool tls, const TSideRequest& prepare,
                                           const TErrorSink& onError) const;

  // The service's answer for the query; nothing for an empty answer. Raises TqzvWSException
  // for an answer that names no usable server.
  static std::optional<TqzvWSServerChoice> ParseAnswer(const std::string& answer);

 private:
  std::optional<TqzvWSServerChoice> Query(const TqzvWSLoadBalancerClient_Options& lb, bool tls,
                                          const TSideRequest& prepare,
                                          const TErrorSink& onError) const;
  static std::optional<TqzvWSServerChoice> PickFromList(const TqzvWSLoadBalancerClient_Options& lb);

  mutable TqzvMutex FLock;
  TqzvWSLoadBalancerClient_Options FOptions QZV_GUARDED_BY(FLock);
};

}  // namespace qzv
