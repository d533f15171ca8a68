// The JWT token component: signs a token from its options at every Start and reports it
// through OnAuthToken ("Bearer", token), or OnAuthTokenError ("JWT Error", reason).
#pragma once

#include <mutex>
#include <string>

#include "qzvHTTP_Classes.h"
#include "qzvHTTP_JWT_Classes.h"

namespace qzv {

// Threads: Start and Sign run on the caller's thread and raise the event there before
// returning. One component may be shared (a WebSocket client's connect thread, an HTTP client,
// the application re-signing): Sign writes "iat"/"exp" into the options' payload and uses the
// signers' key caches under FSignLock, a leaf lock (no event runs under it). The options are
// set before the component is shared.
class TqzvHTTP_JWT_Client : public TqzvHTTPComponentClientAuthToken_Base {
 public:
  void Start() override;
  // Nothing runs in the background; there is nothing to abandon.
  void Stop() override {}

  // The token text (empty for jwtNone). Raises qzv::Exception on a signing failure.
  std::string Sign();

  TqzvHTTP_JWT_Client_Options& JWTOptions() { return FJWTOptions; }
  const TqzvHTTP_JWT_Client_Options& JWTOptions() const { return FJWTOptions; }
  void SetJWTOptions(const TqzvHTTP_JWT_Client_Options& value);

 private:
  std::mutex FSignLock;
  TqzvHTTP_JWT_Client_Options FJWTOptions;  // payload times written under FSignLock
  TqzvHTTP_JWT_HMAC FHMAC;                  // the signers: guarded by FSignLock
  TqzvHTTP_JWT_RSA FRSA;
  TqzvHTTP_JWT_ES FES;
};

}  // namespace qzv
