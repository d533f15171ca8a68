/*
 * Picks the server for a connect from a snapshot of the load balancer options. The balancing
 * service is asked first when its host is set. A random entry of the server list is used when
 * there is no service host, or when the query fails or gives no answer. Query turns any
 * std::exception into a call of the error sink rather than passing it on.
 */
#include "qzvWebSocket_Client_Balancer.h"

#include <mutex>
#include <random>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvHTTP_Client.h"
#include "qzvWebSocket_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

TqzvWSLoadBalancerClient_Options TqzvWSClientBalancer::Options() const {
  std::lock_guard l(FLock);
  return FOptions;
}

void TqzvWSClientBalancer::SetOptions(const TqzvWSLoadBalancerClient_Options& value) {
  std::lock_guard l(FLock);
  FOptions.Assign(value);
}

std::optional<TqzvWSServerChoice> TqzvWSClientBalancer::Choose(bool tls,
                                                               const TSideRequest& prepare,
                                                               const TErrorSink& onError) const {
  const TqzvWSLoadBalancerClient_Options lb = Options();
  if (!lb.Enabled()) return std::nullopt;
  if (!lb.Host().empty())
    if (auto chosen = Query(lb, tls, prepare, onError)) return chosen;
  return PickFromList(lb);
}

std::optional<TqzvWSServerChoice> TqzvWSClientBalancer::PickFromList(
    const TqzvWSLoadBalancerClient_Options& lb) {
  const auto& servers = lb.Servers();
  if (servers.empty()) return std::nullopt;
  // The generator is seeded afresh on each call. Up to ten random draws are made, skipping entries
  // that do not parse. Nothing is returned if all ten draws fail, even when some valid entry was
  // never drawn.
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, servers.size() - 1);
  for (int i = 0; i < 10; ++i) {
    TqzvWSServerChoice c;
    try {
      if (!ParseServerAddress(servers[pick(rng)], c.TLS, c.Host, c.Port)) continue;
    } catch (const EConvertError&) {
      continue;
    }
    return c;
  }
  return std::nullopt;
}

std::optional<TqzvWSServerChoice> TqzvWSClientBalancer::ParseAnswer(const std::string& answer) {
  const std::string line(TrimText(answer));
  if (line.empty()) return std::nullopt;
  TqzvWSServerChoice c;
  // Unlike a bad entry in the server list, a malformed answer throws. An answer with no host, or
  // with a port outside 1..65535, counts as malformed.
  if (!ParseServerAddress(line, c.TLS, c.Host, c.Port) || c.Host.empty() || c.Port <= 0 ||
      c.Port > 65535)
    throw TqzvWSException(msg::kClientLoadBalancerBadAnswer);
  return c;
}

std::optional<TqzvWSServerChoice> TqzvWSClientBalancer::Query(
    const TqzvWSLoadBalancerClient_Options& lb, bool tls, const TSideRequest& prepare,
    const TErrorSink& onError) const {
  std::string error;
  try {
    TqzvIdHTTP http;
    std::unique_ptr<TqzvWSSSLIOHandler> tlsHandler;
    if (prepare) prepare(http, lb.Host(), tlsHandler);
    // A binding is one short line.
    http.MaxBodyBytes = 4096;
    std::string host = lb.Host();
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const std::string url = std::string(tls ? "https" : "http") + "://" + host + ":" +
                            std::to_string(lb.Port()) + "/qzv@lb@client@get@binding";
    // An empty answer returns nothing without calling onError. A throw from ParseAnswer or from
    // the request lands in the handler below and reaches onError.
    return ParseAnswer(http.Get(url));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (onError) onError(error);
  return std::nullopt;
}

}  // namespace qzv
