// JSON Web Token pieces: the algorithms, header and payload claims, key options, the
// signers (HMAC, RSA PKCS#1 v1.5, ECDSA in the fixed-length R||S form of RFC 7518) and the
// signature check a token's receiver makes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qzvBase_Helpers.h"

struct evp_pkey_st;

namespace qzv {

enum class TqzvHTTP_JWT_Algorithm : uint8_t {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};
// "HS256" ... "ES512"; "" for jwtNone.
const char* JWTAlgorithmName(TqzvHTTP_JWT_Algorithm alg);

// Custom claims (name=value lines, in insertion order) shared by header and payload. They are
// not copied when a header or payload is copied.
class TqzvHTTP_JWTBase_JSON {
 public:
  TqzvHTTP_JWTBase_JSON() = default;
  TqzvHTTP_JWTBase_JSON(const TqzvHTTP_JWTBase_JSON&) {}
  TqzvHTTP_JWTBase_JSON& operator=(const TqzvHTTP_JWTBase_JSON&) { return *this; }

  void AddKeyValue(std::string_view key, std::string_view value);
  void AddKeyValue(std::string_view key, bool value);
  // A literal must not fall into the Boolean overload.
  void AddKeyValue(std::string_view key, const char* value) {
    AddKeyValue(key, std::string_view(value));
  }
  void ClearKeyValues() { FKeyValue.clear(); }
  const std::vector<std::pair<std::string, std::string>>& KeyValues() const { return FKeyValue; }

 protected:
  // Appends the custom claims as JSON members (each preceded by "," when out is not just "{"):
  // "true"/"false" become Booleans, a 64-bit integer text a number, anything else a string.
  void AppendCustom(std::string& out) const;

 private:
  std::vector<std::pair<std::string, std::string>> FKeyValue;
};

class TqzvHTTP_JWTHeader : public TqzvHTTP_JWTBase_JSON {
 public:
  TqzvHTTP_JWT_Algorithm alg = TqzvHTTP_JWT_Algorithm::jwtNone;
  std::string kid;
  std::string typ = "JWT";
  // {"alg":..,"typ":..[,"kid":..][,custom...]}
  std::string JSONText() const;
};

class TqzvHTTP_JWTPayload : public TqzvHTTP_JWTBase_JSON {
 public:
  std::string aud, iss, jti, sub;
  int64_t exp = 0, iat = 0, nbf = 0;  // seconds since 1970 UTC (NumericDate); 0 = absent
  // {"iss","sub","aud","jti" when set, "iat","exp","nbf" when > 0, custom...}
  std::string JSONText() const;
};

struct TqzvHTTP_JWT_Client_HS_Options {
  std::string Secret;  // never logged
};
struct TqzvHTTP_JWT_Client_RS_Options {
  std::vector<std::string> PrivateKey;  // PEM lines
};
struct TqzvHTTP_JWT_Client_ES_Options {
  std::vector<std::string> PrivateKey;  // PEM lines
};
struct TqzvHTTP_JWT_Client_Algorithms_Options {
  TqzvHTTP_JWT_Client_ES_Options ES;
  TqzvHTTP_JWT_Client_HS_Options HS;
  TqzvHTTP_JWT_Client_RS_Options RS;
};

class TqzvHTTP_JWT_Client_Options {
 public:
  TqzvHTTP_JWT_Client_Algorithms_Options Algorithms;
  TqzvHTTP_JWTHeader Header;
  TqzvHTTP_JWTPayload Payload;
  // Lifetime in seconds; > 0 stamps "iat" (now, UTC) and "exp" (iat + this) at every signing.
  int32_t RefreshTokenAfter = 0;
};

// Signers: (signing input, key bytes) -> signature bytes. Errors raise qzv::Exception with the
// fixed texts of qzvHTTP_Messages.h. Key bytes of RS and ES are a PEM private key (PKCS#1,
// SEC1 or PKCS#8).
class TqzvHTTP_JWT_HMAC {
 public:
  TBytes SignHMAC256(std::span<const uint8_t> input, std::span<const uint8_t> key);
  TBytes SignHMAC384(std::span<const uint8_t> input, std::span<const uint8_t> key);
  TBytes SignHMAC512(std::span<const uint8_t> input, std::span<const uint8_t> key);
};
// The RSA and ECDSA signers keep the last key they read (reading a PEM key costs far more than
// a signature); one signer must not be used on two threads at once.
struct TqzvJWTKeyCache {
  TqzvJWTKeyCache() = default;
  TqzvJWTKeyCache(const TqzvJWTKeyCache&) = delete;
  TqzvJWTKeyCache& operator=(const TqzvJWTKeyCache&) = delete;
  ~TqzvJWTKeyCache();
  // The key read from the PEM bytes (of the wanted OpenSSL key type); raises on failure.
  evp_pkey_st* Get(std::span<const uint8_t> pem, int wantedType);

 private:
  TBytes FPem;
  evp_pkey_st* FKey = nullptr;  // owned
};

class TqzvHTTP_JWT_RSA {
 public:
  TBytes SignRSA256(std::span<const uint8_t> input, std::span<const uint8_t> key);
  TBytes SignRSA384(std::span<const uint8_t> input, std::span<const uint8_t> key);
  TBytes SignRSA512(std::span<const uint8_t> input, std::span<const uint8_t> key);

 private:
  TqzvJWTKeyCache FKey;
};
class TqzvHTTP_JWT_ES {
 public:
  // 64, 96 and 132 bytes: r then s, each big-endian and left-padded with zeros to its half.
  TBytes SignES256(std::span<const uint8_t> input, std::span<const uint8_t> key);
  TBytes SignES384(std::span<const uint8_t> input, std::span<const uint8_t> key);
  TBytes SignES512(std::span<const uint8_t> input, std::span<const uint8_t> key);

 private:
  TqzvJWTKeyCache FKey;
};

// A receiver's public key, read once from PEM: a "PUBLIC KEY" (SubjectPublicKeyInfo) or a
// certificate. Only read after construction, so one key may serve
// every verifying thread at once.
class TqzvJWTPublicKey {
 public:
  // Raises qzv::Exception (kJWTUnableToLoadPublicKey) when the PEM holds no public key.
  explicit TqzvJWTPublicKey(std::string_view pem);
  ~TqzvJWTPublicKey();
  TqzvJWTPublicKey(const TqzvJWTPublicKey&) = delete;
  TqzvJWTPublicKey& operator=(const TqzvJWTPublicKey&) = delete;
  evp_pkey_st* Key() const { return FKey; }
  // The OpenSSL key type (EVP_PKEY_RSA, EVP_PKEY_EC, ...), and its size in bits.
  int Type() const;
  int Bits() const;

 private:
  evp_pkey_st* FKey = nullptr;  // owned
};

// Whether signature is alg's signature of input. HS: an HMAC with secret, compared in constant
// time; RS and ES: checked with key, which must be of the algorithm's family (and, for ES, of
// its curve); an ES signature is the fixed-length r||s form. jwtNone, a missing key and any
// failure of the library give false; nothing raises.
bool VerifyJWTSignature(TqzvHTTP_JWT_Algorithm alg, std::span<const uint8_t> input,
                        std::span<const uint8_t> signature, std::span<const uint8_t> secret,
                        const TqzvJWTPublicKey* key);

}  // namespace qzv
