#include "qzvHTTP_JWT_Classes.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "qzvBase_Exceptions.h"
#include "qzvHTTP_Messages.h"

namespace qzv {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// Never prompts: an encrypted key without a password fails to load instead of blocking on a
// terminal.
int NoPassword(char*, int, int, void*) {
  return 0;
}

std::unique_ptr<EVP_PKEY, PKeyFree> ReadPrivateKey(std::span<const uint8_t> key, int wantedType) {
  if (key.size() > static_cast<size_t>(INT32_MAX)) throw Exception(msg::kJWTUnableToLoadPrivateKey);
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  if (!bio) throw Exception(msg::kJWTUnableToLoadPrivateKey);
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (!pkey) throw Exception(msg::kJWTUnableToLoadPrivateKey);
  if (EVP_PKEY_get_base_id(pkey.get()) != wantedType) {
    // A key of the other family (an EC key given for RS256, ...).
    throw Exception(wantedType == EVP_PKEY_EC ? msg::kJWTUnableToGetECKey
                                              : msg::kJWTUnableToExtractPrivateKey);
  }
  return pkey;
}

TBytes DigestSign(EVP_PKEY* pkey, const EVP_MD* md, std::span<const uint8_t> input) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey) != 1)
    throw Exception(msg::kJWTUnableToInitContext);
  if (EVP_DigestSignUpdate(ctx.get(), input.data(), input.size()) != 1)
    throw Exception(msg::kJWTUnableToUpdateContext);
  size_t len = 0;
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
    throw Exception(msg::kJWTUnableToInitContext);
  TBytes sig(len);
  if (EVP_DigestSignFinal(ctx.get(), sig.data(), &len) != 1)
    throw Exception(msg::kJWTUnableToInitContext);
  sig.resize(len);
  return sig;
}

TBytes SignRSA(TqzvJWTKeyCache& cache, std::span<const uint8_t> input, std::span<const uint8_t> key,
               const EVP_MD* md) {
  return DigestSign(cache.Get(key, EVP_PKEY_RSA), md, input);
}

// ECDSA over the digest of the input; the DER signature the library gives is turned into the
// fixed-length r||s form (RFC 7518 section 3.4), each half left-padded with zeros.
TBytes SignES(TqzvJWTKeyCache& cache, std::span<const uint8_t> input, std::span<const uint8_t> key,
              const EVP_MD* md, const char* curve, size_t half) {
  EVP_PKEY* pkey = cache.Get(key, EVP_PKEY_EC);
  char group[64] = {};
  size_t glen = 0;
  if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &glen) != 1)
    throw Exception(msg::kJWTUnableToGetECKey);
  if (std::string_view(group, glen) != curve) throw Exception(msg::kJWTKeyCurveMismatch);
  const TBytes der = DigestSign(pkey, md, input);
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) throw Exception(msg::kJWTUnableToSignECDSA);
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  TBytes out(2 * half, 0);
  if (BN_bn2binpad(r, out.data(), static_cast<int>(half)) < 0 ||
      BN_bn2binpad(s, out.data() + half, static_cast<int>(half)) < 0)
    throw Exception(msg::kJWTUnableToSignECDSA);
  return out;
}

bool ReadsAsInt64(std::string_view text) {
  if (text.empty()) return false;
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [ptr, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && ptr == e;
}

void AppendString(std::string& out, std::string_view name, std::string_view value) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += EscapeJSONString(name);
  out += "\":\"";
  out += EscapeJSONString(value);
  out += '"';
}

void AppendNumber(std::string& out, std::string_view name, int64_t value) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += EscapeJSONString(name);
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

TqzvJWTKeyCache::~TqzvJWTKeyCache() {
  EVP_PKEY_free(FKey);
}

EVP_PKEY* TqzvJWTKeyCache::Get(std::span<const uint8_t> pem, int wantedType) {
  if (FKey && pem.size() == FPem.size() && std::equal(pem.begin(), pem.end(), FPem.begin()) &&
      EVP_PKEY_get_base_id(FKey) == wantedType)
    return FKey;
  auto fresh = ReadPrivateKey(pem, wantedType);
  EVP_PKEY_free(FKey);
  FKey = fresh.release();
  FPem.assign(pem.begin(), pem.end());
  return FKey;
}

const char* JWTAlgorithmName(TqzvHTTP_JWT_Algorithm alg) {
  using enum TqzvHTTP_JWT_Algorithm;
  switch (alg) {
    case jwtHS256:
      return "HS256";
    case jwtHS384:
      return "HS384";
    case jwtHS512:
      return "HS512";
    case jwtRS256:
      return "RS256";
    case jwtRS384:
      return "RS384";
    case jwtRS512:
      return "RS512";
    case jwtES256:
      return "ES256";
    case jwtES384:
      return "ES384";
    case jwtES512:
      return "ES512";
    case jwtNone:
      break;
  }
  return "";
}

void TqzvHTTP_JWTBase_JSON::AddKeyValue(std::string_view key, std::string_view value) {
  FKeyValue.emplace_back(std::string(key), std::string(value));
}

void TqzvHTTP_JWTBase_JSON::AddKeyValue(std::string_view key, bool value) {
  FKeyValue.emplace_back(std::string(key), value ? "true" : "false");
}

void TqzvHTTP_JWTBase_JSON::AppendCustom(std::string& out) const {
  // Claim names are escaped like values: a name holding a quote must not break the JSON.
  for (const auto& [k, v] : FKeyValue) {
    if (v == "true" || v == "false") {
      if (out.size() > 1) out += ',';
      out += '"' + EscapeJSONString(k) + "\":" + v;
    } else if (ReadsAsInt64(v)) {
      if (out.size() > 1) out += ',';
      out += '"' + EscapeJSONString(k) + "\":" + v;
    } else {
      AppendString(out, k, v);
    }
  }
}

std::string TqzvHTTP_JWTHeader::JSONText() const {
  std::string out = "{";
  AppendString(out, "alg", JWTAlgorithmName(alg));
  AppendString(out, "typ", typ);
  if (!kid.empty()) AppendString(out, "kid", kid);
  AppendCustom(out);
  out += '}';
  return out;
}

std::string TqzvHTTP_JWTPayload::JSONText() const {
  std::string out = "{";
  if (!iss.empty()) AppendString(out, "iss", iss);
  if (!sub.empty()) AppendString(out, "sub", sub);
  if (!aud.empty()) AppendString(out, "aud", aud);
  if (!jti.empty()) AppendString(out, "jti", jti);
  if (iat > 0) AppendNumber(out, "iat", iat);
  if (exp > 0) AppendNumber(out, "exp", exp);
  if (nbf > 0) AppendNumber(out, "nbf", nbf);
  AppendCustom(out);
  out += '}';
  return out;
}

TBytes TqzvHTTP_JWT_HMAC::SignHMAC256(std::span<const uint8_t> in, std::span<const uint8_t> key) {
  return HmacBytes("SHA256", key, in);
}
TBytes TqzvHTTP_JWT_HMAC::SignHMAC384(std::span<const uint8_t> in, std::span<const uint8_t> key) {
  return HmacBytes("SHA384", key, in);
}
TBytes TqzvHTTP_JWT_HMAC::SignHMAC512(std::span<const uint8_t> in, std::span<const uint8_t> key) {
  return HmacBytes("SHA512", key, in);
}

TBytes TqzvHTTP_JWT_RSA::SignRSA256(std::span<const uint8_t> in, std::span<const uint8_t> key) {
  return SignRSA(FKey, in, key, EVP_sha256());
}
TBytes TqzvHTTP_JWT_RSA::SignRSA384(std::span<const uint8_t> in, std::span<const uint8_t> key) {
  return SignRSA(FKey, in, key, EVP_sha384());
}
TBytes TqzvHTTP_JWT_RSA::SignRSA512(std::span<const uint8_t> in, std::span<const uint8_t> key) {
  return SignRSA(FKey, in, key, EVP_sha512());
}

TBytes TqzvHTTP_JWT_ES::SignES256(std::span<const uint8_t> in, std::span<const uint8_t> key) {
  return SignES(FKey, in, key, EVP_sha256(), "prime256v1", 32);
}
TBytes TqzvHTTP_JWT_ES::SignES384(std::span<const uint8_t> in, std::span<const uint8_t> key) {
  return SignES(FKey, in, key, EVP_sha384(), "secp384r1", 48);
}
TBytes TqzvHTTP_JWT_ES::SignES512(std::span<const uint8_t> in, std::span<const uint8_t> key) {
  return SignES(FKey, in, key, EVP_sha512(), "secp521r1", 66);
}

}  // namespace qzv
