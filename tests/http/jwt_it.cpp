// Every token this side signs verifies in the independent `jose` library (Node), for each
// algorithm, with the claims it was given.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "JwtKeys.h"
#include "Process.h"
#include "qzvBase_Helpers.h"
#include "qzvHTTP_JWT_Client.h"

namespace qzv {
namespace {

using enum TqzvHTTP_JWT_Algorithm;

// Signs tokens with TqzvHTTP_JWT_Client for each HS, RS and ES algorithm and passes each token to
// a Node peer script that verifies it with jose. The test then checks the decoded header and
// claims that the peer prints back. The peer is driven line by line: one JSON request holding alg,
// key and token, then one reply that begins with "OK " or "FAIL ". Both tests skip when jose is
// not installed, unless PeersRequired turns that into a failure. The second test splices one
// payload under another token's signature to show the verifier really refuses.
bool JoseAvailable() {
  return std::filesystem::exists(test::SourceDir() + "/tests/peers/node_modules/jose");
}

TEST(JWTJose, EveryAlgorithmVerifiesWithItsClaims) {
  if (!JoseAvailable()) {
    if (test::PeersRequired()) FAIL() << "npm jose is missing in tests/peers";
    GTEST_SKIP() << "npm jose is not installed in tests/peers";
  }
  // One peer process serves every case; each request's reply is read before the next request is
  // written.
  test::NodePeer jose("jwt-verify.mjs");
  const auto rsa = test::MakeJwtKey("RSA");
  // The third argument gives the traditional "RSA PRIVATE KEY" form, as jwt_test checks, so RS256
  // also proves that form against jose.
  const auto rsa1 = test::MakeJwtKey("RSA", "", true);
  const auto p256 = test::MakeJwtKey("EC", "P-256");
  const auto p384 = test::MakeJwtKey("EC", "P-384");
  const auto p521 = test::MakeJwtKey("EC", "P-521");
  struct Case {
    TqzvHTTP_JWT_Algorithm alg;
    const test::JwtKey* key;
  } cases[] = {{jwtHS256, nullptr}, {jwtHS384, nullptr}, {jwtHS512, nullptr},
               {jwtRS256, &rsa1},   {jwtRS384, &rsa},    {jwtRS512, &rsa},
               {jwtES256, &p256},   {jwtES384, &p384},   {jwtES512, &p521}};
  // The secret holds a two-byte UTF-8 character, so the HMAC key is not plain ASCII.
  const std::string secret = "a shared secret \xC3\xBC that is long enough for HS512 use";
  for (const auto& cs : cases) {
    const std::string name = JWTAlgorithmName(cs.alg);
    SCOPED_TRACE(name);
    TqzvHTTP_JWT_Client c;
    auto& o = c.JWTOptions();
    o.Header.alg = cs.alg;
    o.Header.kid = "key-" + name;
    o.Algorithms.HS.Secret = secret;
    // HMAC cases leave both private keys unset and sign with the secret alone.
    if (cs.key) o.Algorithms.RS.PrivateKey = o.Algorithms.ES.PrivateKey = cs.key->privateLines;
    // The expected exp below is iat + 600, so this value sets the token lifetime.
    o.RefreshTokenAfter = 600;
    o.Payload.iss = "qzv-tests";
    o.Payload.sub = "user \"one\"";
    // The text "42" must arrive as the JSON number 42, and true as a boolean, per the expected
    // payload.
    o.Payload.AddKeyValue("n", "42");
    o.Payload.AddKeyValue("admin", true);
    // Several tokens per algorithm, so an ECDSA r or s with a leading zero turns up now and then.
    for (int i = 0; i < 8; ++i) {
      o.Payload.jti = std::to_string(i);
      std::string token;
      int tokens = 0;
      // Reinstalled on every iteration so it captures this iteration's token and counter.
      c.OnAuthToken = [&](auto*, const std::string&, const std::string& t, const std::string&) {
        ++tokens;
        token = t;
      };
      c.Start();
      // Start must have reported exactly one token by the time it returns, since the count is
      // checked immediately.
      ASSERT_EQ(tokens, 1);
      // HMAC cases verify with the shared secret, the others with the public PEM, which is
      // JSON-escaped because it contains newlines.
      const std::string key = cs.key ? cs.key->publicPem : secret;
      jose.Process().WriteLine(R"({"alg":")" + name + R"(","key":")" + EscapeJSONString(key) +
                               R"(","token":")" + token + "\"}");
      auto line = jose.Process().ReadLine(std::chrono::seconds(20));
      ASSERT_TRUE(line.has_value());
      ASSERT_EQ(line->rfind("OK ", 0), 0u) << *line;
      // The header members must come in the order alg, typ, kid.
      EXPECT_NE(line->find(R"("alg":")" + name + R"(","typ":"JWT","kid":"key-)" + name + "\""),
                std::string::npos)
          << *line;
      // iat is read back from the options after Start, because the client fills it in when it
      // signs.
      const std::string iat = std::to_string(o.Payload.iat);
      const std::string exp = std::to_string(o.Payload.iat + 600);
      EXPECT_NE(
          line->find(R"({"iss":"qzv-tests","sub":"user \"one\"","jti":")" + std::to_string(i) +
                     R"(","iat":)" + iat + R"(,"exp":)" + exp + R"(,"n":42,"admin":true})"),
          std::string::npos)
          << *line;
    }
  }
}

// A token the verifier must refuse, so that "OK" above means something.
TEST(JWTJose, TamperedTokenIsRefused) {
  if (!JoseAvailable()) {
    if (test::PeersRequired()) FAIL() << "npm jose is missing in tests/peers";
    GTEST_SKIP() << "npm jose is not installed in tests/peers";
  }
  test::NodePeer jose("jwt-verify.mjs");
  const auto p256 = test::MakeJwtKey("EC", "P-256");
  TqzvHTTP_JWT_Client c;
  c.JWTOptions().Header.alg = jwtES256;
  c.JWTOptions().Algorithms.ES.PrivateKey = p256.privateLines;
  c.JWTOptions().Payload.sub = "a";
  // The same key signs two payloads that differ only in sub.
  std::string token = c.Sign();
  c.JWTOptions().Payload.sub = "b";
  const std::string other = c.Sign();
  // b's payload with a's signature.
  token = token.substr(0, token.find('.')) +
          other.substr(other.find('.'), other.rfind('.') - other.find('.')) +
          token.substr(token.rfind('.'));
  jose.Process().WriteLine(R"({"alg":"ES256","key":")" + EscapeJSONString(p256.publicPem) +
                           R"(","token":")" + token + "\"}");
  auto line = jose.Process().ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(line.has_value());
  // The verifier must answer FAIL for the spliced token.
  EXPECT_EQ(line->rfind("FAIL ", 0), 0u) << *line;
}

}  // namespace
}  // namespace qzv
