/*
 * Turns JWT headers and payloads into compact JSON text, signs a signing input with HMAC, RSA or
 * ECDSA through OpenSSL, and verifies such signatures. Signing errors raise qzv::Exception with
 * fixed message texts, while VerifyJWTSignature turns every failure into false. The RSA and ECDSA
 * signers hold a TqzvJWTKeyCache, so signing again with the same PEM bytes and key type reuses the
 * parsed key. ECDSA signatures leave the library in DER and are reshaped into fixed-length r||s,
 * and verification rebuilds DER from r||s before checking.
 */
#include "qzvHTTP_JWT_Classes.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "qzvBase_Exceptions.h"
#include "qzvHTTP_Messages.h"

namespace qzv {

namespace {

// These deleters let unique_ptr release each OpenSSL object on every early throw or return, so no
// path leaks a BIO, key, context or signature.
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
  // BIO_new_mem_buf takes an int length, so larger inputs are refused here rather than cut short
  // by the cast.
  if (key.size() > static_cast<size_t>(INT32_MAX)) throw Exception(msg::kJWTUnableToLoadPrivateKey);
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  if (!bio) throw Exception(msg::kJWTUnableToLoadPrivateKey);
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (!pkey) throw Exception(msg::kJWTUnableToLoadPrivateKey);
  // Checks the key family after parsing, so a well-formed key of the wrong kind still fails with
  // its own message instead of reaching the signer.
  if (EVP_PKEY_get_base_id(pkey.get()) != wantedType) {
    // A key of the other family (an EC key given for RS256, ...).
    throw Exception(wantedType == EVP_PKEY_EC ? msg::kJWTUnableToGetECKey
                                              : msg::kJWTUnableToExtractPrivateKey);
  }
  return pkey;
}

// Uses the usual two-call pattern: the first EVP_DigestSignFinal with a null buffer reports the
// largest possible length, and the second writes the signature and the real length.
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
  // The real length can be shorter than the reported maximum, because a DER ECDSA signature drops
  // leading zero bytes of r and s.
  sig.resize(len);
  return sig;
}

// With an RSA key and no padding set, EVP_DigestSign uses PKCS#1 v1.5 padding, the padding RS256,
// RS384 and RS512 call for.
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
  // A key on another curve is refused before signing; for example, a secp384r1 key given to
  // SignES256 raises kJWTKeyCurveMismatch.
  if (std::string_view(group, glen) != curve) throw Exception(msg::kJWTKeyCurveMismatch);
  const TBytes der = DigestSign(pkey, md, input);
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) throw Exception(msg::kJWTUnableToSignECDSA);
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  // half is the curve's byte length: 32 for P-256, 48 for P-384 and 66 for P-521, since 521 bits
  // round up to 66 bytes. BN_bn2binpad left-pads each value, so a 31-byte r still fills its
  // 32-byte half.
  TBytes out(2 * half, 0);
  if (BN_bn2binpad(r, out.data(), static_cast<int>(half)) < 0 ||
      BN_bn2binpad(s, out.data() + half, static_cast<int>(half)) < 0)
    throw Exception(msg::kJWTUnableToSignECDSA);
  return out;
}

// A value counts as a number only if from_chars reads all of it as an int64. For example, "42" and
// "-7" pass, while "4.2", "12abc", "" and values beyond the int64 range fail.
bool ReadsAsInt64(std::string_view text) {
  if (text.empty()) return false;
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [ptr, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && ptr == e;
}

void AppendString(std::string& out, std::string_view name, std::string_view value) {
  // out.size() > 1 means a member already follows the opening "{", so the comma goes only between
  // members.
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

// A hit needs the same PEM bytes and the same key type. On a miss the new key is parsed before the
// old one is freed, so a failed read throws and leaves the cached key and PEM as they were.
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

// jwtNone, and any value outside the enumerators, falls through to "".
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

// Stored as the text "true" or "false", so AppendCustom cannot tell it apart from the string
// "true" added through the string overload; both come out as a JSON Boolean.
void TqzvHTTP_JWTBase_JSON::AddKeyValue(std::string_view key, bool value) {
  FKeyValue.emplace_back(std::string(key), value ? "true" : "false");
}

void TqzvHTTP_JWTBase_JSON::AppendCustom(std::string& out) const {
  // Claim names are escaped like values: a name holding a quote must not break the JSON.
  for (const auto& [k, v] : FKeyValue) {
    // For example, the pairs (a,"true"), (n,"12") and (s,"x") become "a":true,"n":12,"s":"x".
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

// alg and typ are always written, then kid when set, then the custom claims. For example, alg
// jwtRS256 with the default typ gives {"alg":"RS256","typ":"JWT"}.
std::string TqzvHTTP_JWTHeader::JSONText() const {
  std::string out = "{";
  AppendString(out, "alg", JWTAlgorithmName(alg));
  AppendString(out, "typ", typ);
  if (!kid.empty()) AppendString(out, "kid", kid);
  AppendCustom(out);
  out += '}';
  return out;
}

// Every standard claim is optional, so with none set and no custom claims the result is "{}". With
// iss "a" and exp 100 it is {"iss":"a","exp":100}.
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

// The secret bytes are passed to HmacBytes as the key, at whatever length they have.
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

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The digest, the family and, for ES, the curve and half-length of an algorithm.
struct VerifyParams {
  const EVP_MD* md = nullptr;
  int type = 0;  // EVP_PKEY_RSA / EVP_PKEY_EC; 0 for HMAC
  const char* curve = nullptr;
  size_t half = 0;
  // The digest name handed to HmacBytes; only the HS entries set it, and VerifyJWTSignature uses
  // it to pick the HMAC path.
  const char* hmac = nullptr;
};

// jwtNone returns the all-default entry, whose null md makes VerifyJWTSignature return false.
VerifyParams ParamsOf(TqzvHTTP_JWT_Algorithm alg) {
  using enum TqzvHTTP_JWT_Algorithm;
  switch (alg) {
    case jwtHS256:
      return {EVP_sha256(), 0, nullptr, 0, "SHA256"};
    case jwtHS384:
      return {EVP_sha384(), 0, nullptr, 0, "SHA384"};
    case jwtHS512:
      return {EVP_sha512(), 0, nullptr, 0, "SHA512"};
    case jwtRS256:
      return {EVP_sha256(), EVP_PKEY_RSA, nullptr, 0, nullptr};
    case jwtRS384:
      return {EVP_sha384(), EVP_PKEY_RSA, nullptr, 0, nullptr};
    case jwtRS512:
      return {EVP_sha512(), EVP_PKEY_RSA, nullptr, 0, nullptr};
    case jwtES256:
      return {EVP_sha256(), EVP_PKEY_EC, "prime256v1", 32, nullptr};
    case jwtES384:
      return {EVP_sha384(), EVP_PKEY_EC, "secp384r1", 48, nullptr};
    case jwtES512:
      return {EVP_sha512(), EVP_PKEY_EC, "secp521r1", 66, nullptr};
    case jwtNone:
      break;
  }
  return {};
}

bool DigestVerify(EVP_PKEY* pkey, const EVP_MD* md, std::span<const uint8_t> input,
                  std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Setup failures give false rather than throwing. The result is compared with 1 because
  // EVP_DigestVerify returns 0 for a wrong signature and a negative value for other errors.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), input.data(), input.size()) == 1;
}

}  // namespace

TqzvJWTPublicKey::TqzvJWTPublicKey(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(INT32_MAX)) throw Exception(msg::kJWTUnableToLoadPublicKey);
  // Each attempt needs a fresh BIO, because a failed PEM read has already consumed the first one's
  // data.
  auto bio = [&] {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  };
  EVP_PKEY* key = nullptr;
  if (auto b = bio()) key = PEM_read_bio_PUBKEY(b.get(), nullptr, NoPassword, nullptr);
  if (!key) {
    if (auto b = bio()) {
      std::unique_ptr<X509, X509Free> cert(
          PEM_read_bio_X509(b.get(), nullptr, NoPassword, nullptr));
      // X509_get_pubkey returns its own reference to the key, so the key stays valid after cert is
      // freed at the end of this block.
      if (cert) key = X509_get_pubkey(cert.get());
    }
  }
  if (!key) throw Exception(msg::kJWTUnableToLoadPublicKey);
  FKey = key;
}

TqzvJWTPublicKey::~TqzvJWTPublicKey() {
  EVP_PKEY_free(FKey);
}

int TqzvJWTPublicKey::Type() const {
  return EVP_PKEY_get_base_id(FKey);
}

int TqzvJWTPublicKey::Bits() const {
  return EVP_PKEY_get_bits(FKey);
}

bool VerifyJWTSignature(TqzvHTTP_JWT_Algorithm alg, std::span<const uint8_t> input,
                        std::span<const uint8_t> signature, std::span<const uint8_t> secret,
                        const TqzvJWTPublicKey* key) {
  const VerifyParams p = ParamsOf(alg);
  if (!p.md) return false;
  try {
    if (p.hmac) {
      // An empty secret is refused outright instead of computing an HMAC with an empty key.
      if (secret.empty()) return false;
      const TBytes expected = HmacBytes(p.hmac, secret, input);
      // CRYPTO_memcmp takes the same time however many leading bytes match, and the size check
      // comes first so the compare never reads past the signature.
      return expected.size() == signature.size() &&
             CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
    }
    // The key family must match the algorithm; for example, an RSA key given with jwtES256 returns
    // false.
    if (!key || key->Type() != p.type) return false;
    if (p.type == EVP_PKEY_RSA) return DigestVerify(key->Key(), p.md, input, signature);
    // ECDSA: the key's curve must be the algorithm's, and the signature exactly r||s.
    char group[64] = {};
    size_t glen = 0;
    // For ES256 the signature must be exactly 64 bytes (32 for r, then 32 for s); any other length
    // returns false before any parsing.
    if (EVP_PKEY_get_group_name(key->Key(), group, sizeof group, &glen) != 1 ||
        std::string_view(group, glen) != p.curve || signature.size() != 2 * p.half)
      return false;
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(p.half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + p.half, static_cast<int>(p.half), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure here they
    // are freed by hand. BN_free of a null pointer does nothing.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      return false;
    }
    unsigned char* der = nullptr;
    // EVP_DigestVerify expects a DER signature, so r||s is encoded back to DER. i2d allocates der,
    // which is freed after the check.
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0) return false;
    const bool ok = DigestVerify(key->Key(), p.md, input,
                                 std::span<const uint8_t>(der, static_cast<size_t>(len)));
    OPENSSL_free(der);
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qzv
