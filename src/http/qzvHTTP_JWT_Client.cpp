/*
 * Builds a signed JWT from the component's options and hands it to the base class's token events.
 * Sign holds FSignLock for the whole run, refreshes "iat"/"exp" when RefreshTokenAfter is
 * positive, and signs the Base64URL header and payload with the HMAC, RSA or ES signer that the
 * header's "alg" selects. Start wraps Sign, so a thrown signing error or an empty token both end
 * in DoAuthTokenError.
 */
#include "qzvHTTP_JWT_Client.h"

#include <chrono>

#include "qzvBase_Exceptions.h"
#include "qzvHTTP_Messages.h"

namespace qzv {

namespace {

// Rebuilds PEM text from its lines, ending every line (the last too) with CRLF.
TBytes PemBytes(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += "\r\n";
  }
  return TextToUTF8Bytes(text);
}

}  // namespace

void TqzvHTTP_JWT_Client::SetJWTOptions(const TqzvHTTP_JWT_Client_Options& value) {
  // Custom claims belong to this component's header and payload and stay as they are.
  std::lock_guard l(FSignLock);
  // Only these four members are copied; anything else in value is ignored.
  FJWTOptions.Algorithms = value.Algorithms;
  FJWTOptions.Header = value.Header;
  FJWTOptions.Payload = value.Payload;
  FJWTOptions.RefreshTokenAfter = value.RefreshTokenAfter;
}

std::string TqzvHTTP_JWT_Client::Sign() {
  using enum TqzvHTTP_JWT_Algorithm;
  std::lock_guard l(FSignLock);
  auto& o = FJWTOptions;
  // Example: now = 1000 and RefreshTokenAfter = 3600 give iat = 1000 and exp = 4600; at 0 or less
  // the payload times stay as set.
  if (o.RefreshTokenAfter > 0) {
    // NumericDate: seconds since 1970 in UTC, whatever the local time zone.
    const int64_t now = std::chrono::floor<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    o.Payload.iat = now;
    o.Payload.exp = now + o.RefreshTokenAfter;
  }
  const TqzvHTTP_JWT_Algorithm alg = o.Header.alg;
  // The times above are written even for jwtNone, which returns no token.
  if (alg == jwtNone) return {};

  const std::string header = o.Header.JSONText();
  const std::string payload = o.Payload.JSONText();
  // The signing input is base64url(header) "." base64url(payload).
  const std::string input =
      EncodeBase64URLBytes(AsBytes(header)) + "." + EncodeBase64URLBytes(AsBytes(payload));
  const auto in = AsBytes(input);
  TBytes sig;
  switch (alg) {
    case jwtHS256:
      sig = FHMAC.SignHMAC256(in, TextToUTF8Bytes(o.Algorithms.HS.Secret));
      break;
    case jwtHS384:
      sig = FHMAC.SignHMAC384(in, TextToUTF8Bytes(o.Algorithms.HS.Secret));
      break;
    case jwtHS512:
      sig = FHMAC.SignHMAC512(in, TextToUTF8Bytes(o.Algorithms.HS.Secret));
      break;
    case jwtRS256:
      sig = FRSA.SignRSA256(in, PemBytes(o.Algorithms.RS.PrivateKey));
      break;
    case jwtRS384:
      sig = FRSA.SignRSA384(in, PemBytes(o.Algorithms.RS.PrivateKey));
      break;
    case jwtRS512:
      sig = FRSA.SignRSA512(in, PemBytes(o.Algorithms.RS.PrivateKey));
      break;
    case jwtES256:
      sig = FES.SignES256(in, PemBytes(o.Algorithms.ES.PrivateKey));
      break;
    case jwtES384:
      sig = FES.SignES384(in, PemBytes(o.Algorithms.ES.PrivateKey));
      break;
    case jwtES512:
      sig = FES.SignES512(in, PemBytes(o.Algorithms.ES.PrivateKey));
      break;
    case jwtNone:
      break;
  }
  // Appends the signature as the third dot-separated part.
  return input + "." + EncodeBase64URLBytes(sig);
}

void TqzvHTTP_JWT_Client::Start() {
  std::string token;
  try {
    token = Sign();
  } catch (const std::exception& e) {
    DoAuthTokenError(msg::kJWTError, e.what(), {});
    return;
  }
  // Reached for jwtNone, since Sign returns an empty string then.
  if (token.empty())
    DoAuthTokenError(msg::kJWTError, msg::kJWTTokenEmpty, {});
  else
    DoAuthToken("Bearer", token, {});
}

}  // namespace qzv
