// The JWT token component: signs a token from its options at every Start and reports it
// through OnAuthToken ("Bearer", token), or OnAuthTokenError ("JWT Error", reason).
#pragma once

#include <string>

#include "qzvHTTP_Classes.h"
#include "qzvHTTP_JWT_Classes.h"

namespace qzv {

// Threads: Start and Sign run on the caller's thread and raise the event there before
// returning. Sign writes "iat"/"exp" into the options' payload, so one component must not sign
// on two threads at once.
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
  TqzvHTTP_JWT_Client_Options FJWTOptions;
  TqzvHTTP_JWT_HMAC FHMAC;
  TqzvHTTP_JWT_RSA FRSA;
  TqzvHTTP_JWT_ES FES;
};

}  // namespace qzv
