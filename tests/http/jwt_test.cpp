// JWT signing: claim layout, URL-safe segments, the fixed-length ECDSA form and the errors that
// Start reports instead of raising.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <string>
#include <vector>

#include "JwtKeys.h"
#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvHTTP_JWT_Client.h"

namespace qzv {
namespace {

using enum TqzvHTTP_JWT_Algorithm;

// Unit tests of TqzvHTTP_JWT_Client signing that need no peer: the order of header and claim
// members, how custom claim values are typed, what SetJWTOptions copies, Base64URL segments and
// signature lengths per algorithm, and the fixed 64-byte ES256 signature checked with OpenSSL.
// They also cover the errors that Start reports through OnAuthTokenError. Split and SegmentText
// take a token apart and decode one segment to text. StartAndRecord attaches both events and
// records what a single Start reports. Sign is called directly where a test wants the token or an
// exception rather than events.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    // When no dot is left, dot - start is a huge value and substr takes the rest, so "a.b.c" gives
    // three parts and a token without dots gives one.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string SegmentText(const std::string& seg) {
  TBytes b = DecodeBase64URLBytes(seg);
  return std::string(b.begin(), b.end());
}

struct Result {
  // Counts of each event; type, token, error and description keep the last report's values.
  int tokens = 0, errors = 0;
  std::string type, token, error, description;
};

Result StartAndRecord(TqzvHTTP_JWT_Client& c) {
  Result r;
  c.OnAuthToken = [&](auto*, const std::string& t, const std::string& tok, const std::string&) {
    ++r.tokens;
    r.type = t;
    r.token = tok;
  };
  c.OnAuthTokenError = [&](auto*, const std::string& e, const std::string& d, const std::string&) {
    ++r.errors;
    r.error = e;
    r.description = d;
  };
  c.Start();
  return r;
}

// Whole seconds since the epoch, the same scale as iat, used to bracket the moment of signing.
int64_t NowUTC() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(JWTClient, IssuedAndExpiryAreUTCSecondsAfterIssuerInOrder) {
  TqzvHTTP_JWT_Client c;
  c.JWTOptions().Header.alg = jwtHS256;
  c.JWTOptions().Algorithms.HS.Secret = "s3cret";
  c.JWTOptions().Payload.iss = "qzv";
  c.JWTOptions().RefreshTokenAfter = 3600;
  const int64_t before = NowUTC();
  Result r = StartAndRecord(c);
  const int64_t after = NowUTC();
  ASSERT_EQ(r.tokens, 1);
  EXPECT_EQ(r.type, "Bearer");
  auto parts = Split(r.token);
  ASSERT_EQ(parts.size(), 3u);
  // Without a kid the header holds only alg and typ.
  EXPECT_EQ(SegmentText(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  const int64_t iat = c.JWTOptions().Payload.iat;
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  EXPECT_EQ(c.JWTOptions().Payload.exp, iat + 3600);
  // The claims come in the order iss, iat, exp, and exp is exactly iat plus RefreshTokenAfter.
  EXPECT_EQ(SegmentText(parts[1]), R"({"iss":"qzv","iat":)" + std::to_string(iat) + R"(,"exp":)" +
                                       std::to_string(iat + 3600) + "}");
}

TEST(JWTClient, CustomClaimsBecomeNumbersBooleansOrEscapedStrings) {
  TqzvHTTP_JWT_Client c;
  auto& o = c.JWTOptions();
  o.Header.alg = jwtHS512;
  o.Header.kid = "k\"1";
  // A custom header key is appended after kid, as the expected header shows.
  o.Header.AddKeyValue("cty", "x");
  o.Payload.sub = "user";
  o.Payload.nbf = 5;
  o.Payload.AddKeyValue("n", "42");
  o.Payload.AddKeyValue("neg", "-7");
  o.Payload.AddKeyValue("b", "true");
  o.Payload.AddKeyValue("admin", false);
  o.Payload.AddKeyValue("big", "99999999999999999999");  // beyond 64 bits: stays text
  o.Payload.AddKeyValue("na\"me", "v\\1");
  o.Payload.AddKeyValue("num", "4 2");
  const std::string token = c.Sign();
  auto parts = Split(token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(SegmentText(parts[0]), R"({"alg":"HS512","typ":"JWT","kid":"k\"1","cty":"x"})");
  // Numeric text becomes a number and "true" becomes a boolean. A value beyond 64 bits or with an
  // inner space stays a string, and quotes and backslashes are escaped in both keys and values.
  EXPECT_EQ(SegmentText(parts[1]),
            R"({"sub":"user","nbf":5,"n":42,"neg":-7,"b":true,"admin":false,)"
            R"("big":"99999999999999999999","na\"me":"v\\1","num":"4 2"})");
}

TEST(JWTClient, CopyingOptionsLeavesCustomClaimsBehind) {
  TqzvHTTP_JWT_Client a, b;
  a.JWTOptions().Header.alg = jwtHS256;
  a.JWTOptions().Payload.iss = "i";
  a.JWTOptions().Payload.AddKeyValue("x", "1");
  b.JWTOptions().Payload.AddKeyValue("mine", "2");
  // The header and standard claims are copied, but b keeps its own custom claim "mine" and does
  // not take a's "x".
  b.SetJWTOptions(a.JWTOptions());
  EXPECT_EQ(b.JWTOptions().Header.alg, jwtHS256);
  EXPECT_EQ(b.JWTOptions().Payload.JSONText(), R"({"iss":"i","mine":2})");
}

// Every algorithm with keys of the right kind: three segments, none with "+", "/" or "=".
TEST(JWTClient, SegmentsAreURLSafeWithoutPaddingForEveryAlgorithm) {
  const auto rsa = test::MakeJwtKey("RSA");
  const auto p256 = test::MakeJwtKey("EC", "P-256");
  const auto p384 = test::MakeJwtKey("EC", "P-384");
  const auto p521 = test::MakeJwtKey("EC", "P-521");
  struct Case {
    TqzvHTTP_JWT_Algorithm alg;
    const std::vector<std::string>* key;
    // Raw signature size: the digest size for HMAC; 256 bytes for RSA, the byte length of a
    // 2048-bit modulus; and two coordinates for ECDSA, where P-521 needs 66 bytes each, so 132.
    size_t sigLen;
  } cases[] = {{jwtHS256, nullptr, 32},
               {jwtHS384, nullptr, 48},
               {jwtHS512, nullptr, 64},
               {jwtRS256, &rsa.privateLines, 256},
               {jwtRS384, &rsa.privateLines, 256},
               {jwtRS512, &rsa.privateLines, 256},
               {jwtES256, &p256.privateLines, 64},
               {jwtES384, &p384.privateLines, 96},
               {jwtES512, &p521.privateLines, 132}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(JWTAlgorithmName(cs.alg));
    TqzvHTTP_JWT_Client c;
    c.JWTOptions().Header.alg = cs.alg;
    c.JWTOptions().Algorithms.HS.Secret = "a secret with ünïcode";
    if (cs.key) c.JWTOptions().Algorithms.RS.PrivateKey = *cs.key;
    if (cs.key) c.JWTOptions().Algorithms.ES.PrivateKey = *cs.key;
    // Payload texts chosen so that standard Base64 would need "+", "/" and padding.
    c.JWTOptions().Payload.sub = "?\?>>~~";
    c.JWTOptions().Payload.aud = "a";
    const std::string token = c.Sign();
    // Only dots may separate segments; no Base64 "+", "/" or padding appears anywhere in the
    // token.
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << token;
    auto parts = Split(token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(DecodeBase64URLBytes(parts[2]).size(), cs.sigLen);
  }
}

// r and s each start with a zero byte about once in 256 signatures; the fixed form keeps every
// signature at 64 bytes and it verifies as r||s.
TEST(JWTClient, ES256SignatureIsFixedLengthRAndSThatVerify) {
  const auto key = test::MakeJwtKey("EC", "P-256");
  // Loads the public half once, to verify every signature outside the client with OpenSSL
  // directly.
  BIO* bio = BIO_new_mem_buf(key.publicPem.data(), static_cast<int>(key.publicPem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pub, nullptr);
  TqzvHTTP_JWT_Client c;
  c.JWTOptions().Header.alg = jwtES256;
  c.JWTOptions().Algorithms.ES.PrivateKey = key.privateLines;
  int shortHalves = 0;
  for (int i = 0; i < 1200; ++i) {
    // A different jti on each pass makes each payload, and so each signature, different.
    c.JWTOptions().Payload.jti = std::to_string(i);
    const std::string token = c.Sign();
    const size_t dot = token.rfind('.');
    const TBytes sig = DecodeBase64URLBytes(token.substr(dot + 1));
    ASSERT_EQ(sig.size(), 64u);
    // A zero leading byte means r or s would be shorter than 32 bytes as a plain integer and was
    // padded to keep its place.
    if (sig[0] == 0 || sig[32] == 0) ++shortHalves;
    ECDSA_SIG* es = ECDSA_SIG_new();
    // Rebuilding DER from the two 32-byte halves, the form EVP_DigestVerify expects, proves the
    // layout is r then s. ECDSA_SIG_set0 takes ownership of both BIGNUMs, and they are freed with
    // es.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub);
    // The signed input is the header and payload text before the last dot.
    const std::string input = token.substr(0, dot);
    const int ok =
        EVP_DigestVerify(ctx, der, static_cast<size_t>(derLen),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ASSERT_EQ(ok, 1) << "signature " << i;
  }
  EVP_PKEY_free(pub);
  // 1200 signatures without a single short half happen with probability below 0.01%.
  EXPECT_GT(shortHalves, 0);
}

TEST(JWTClient, StartReportsSigningFailuresAsTokenErrors) {
  const auto p256 = test::MakeJwtKey("EC", "P-256");
  const auto rsa = test::MakeJwtKey("RSA");
  struct Case {
    const char* name;
    TqzvHTTP_JWT_Algorithm alg;
    std::vector<std::string> key;
    const char* description;
  } cases[] = {
      {"none", jwtNone, {}, "JWT Token cannot be empty."},
      {"RS256 key not PEM", jwtRS256, {"not a key"}, "Unable to load private key"},
      {"RS256 empty key", jwtRS256, {}, "Unable to load private key"},
      {"RS256 given an EC key", jwtRS256, p256.privateLines, "Unable to extract private key"},
      {"ES256 given an RSA key", jwtES256, rsa.privateLines, "Unable to get EC Key"},
      {"ES384 given a P-256 key", jwtES384, p256.privateLines,
       "EC key curve does not match the algorithm"},
      {"ES256 public key only", jwtES256, test::Lines(p256.publicPem),
       "Unable to load private key"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    TqzvHTTP_JWT_Client c;
    c.JWTOptions().Header.alg = cs.alg;
    c.JWTOptions().Algorithms.RS.PrivateKey = cs.key;
    c.JWTOptions().Algorithms.ES.PrivateKey = cs.key;
    Result r = StartAndRecord(c);
    // Start raises nothing here: exactly one error event and no token.
    EXPECT_EQ(r.tokens, 0);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.error, "JWT Error");
    EXPECT_EQ(r.description, cs.description);
  }
}

TEST(JWTClient, TraditionalRSAKeyFormSigns) {
  const auto rsa = test::MakeJwtKey("RSA", "", true);
  // Confirms the key really is in the traditional PKCS#1 PEM form before signing with it.
  ASSERT_NE(rsa.privateLines.front().find("RSA PRIVATE KEY"), std::string::npos);
  TqzvHTTP_JWT_Client c;
  c.JWTOptions().Header.alg = jwtRS256;
  c.JWTOptions().Algorithms.RS.PrivateKey = rsa.privateLines;
  Result r = StartAndRecord(c);
  EXPECT_EQ(r.tokens, 1);
  EXPECT_EQ(r.errors, 0) << r.description;
}

}  // namespace
}  // namespace qzv

namespace qzv {
namespace {

// The signers keep the last key they read; a changed key text is read again.
TEST(JWTClient, AChangedKeyIsUsedAtTheNextSigning) {
  const auto a = test::MakeJwtKey("EC", "P-256");
  const auto b = test::MakeJwtKey("EC", "P-384");
  TqzvHTTP_JWT_Client c;
  c.JWTOptions().Header.alg = TqzvHTTP_JWT_Algorithm::jwtES256;
  c.JWTOptions().Algorithms.ES.PrivateKey = a.privateLines;
  EXPECT_FALSE(c.Sign().empty());
  // The P-384 key does not match ES256, so Sign must throw instead of reusing the P-256 key it
  // read before.
  c.JWTOptions().Algorithms.ES.PrivateKey = b.privateLines;  // a P-384 key for ES256
  EXPECT_THROW(c.Sign(), Exception);
  c.JWTOptions().Header.alg = TqzvHTTP_JWT_Algorithm::jwtES384;
  // With the algorithm switched to ES384, the same P-384 key signs.
  EXPECT_FALSE(c.Sign().empty());
  c.JWTOptions().Algorithms.ES.PrivateKey = {"not a key"};
  // Unreadable key text throws rather than falling back to the last good key.
  EXPECT_THROW(c.Sign(), Exception);
}

}  // namespace
}  // namespace qzv
