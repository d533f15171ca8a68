// The JWT check and the OAuth2 token store on crafted input no signing library makes: tokens
// whose header or claims were changed after signing, repeated claims, unknown critical
// extensions, malformed segments, keys that must not be accepted, and the store's bound.
#include <gtest/gtest.h>

#include <string>

#include "../http/JwtKeys.h"
#include "qzvBase_Helpers.h"
#include "qzvHTTP_JWT_Classes.h"
#include "qzvWebSocket_Server_Tokens.h"

namespace qzv {
namespace {

using enum TqzvHTTP_JWT_Algorithm;
// Thirty-two octets is accepted here, while the thirty-one-octet secret in
// KeysThatCannotWorkAdmitNobody makes Prepare throw.
const std::string kSecret(32, 'k');
// The good token's exp of 1700000100 is 100 seconds after this time, so it is still valid when
// checked at kNow.
constexpr int64_t kNow = 1700000000;

// Encodes the raw text as base64url without checking its JSON, so the tests can build malformed or
// repeated-claim segments.
std::string B64(std::string_view text) {
  return EncodeBase64URLBytes(AsBytes(text));
}

// header.payload signed with HS256 and kSecret, as given (no JSON is checked here).
std::string SignHS256(const std::string& header, const std::string& payload) {
  // The signature covers exactly these two encoded segments joined by a dot, so changing either
  // segment after signing leaves a signature that no longer matches.
  const std::string input = B64(header) + "." + B64(payload);
  TqzvHTTP_JWT_HMAC h;
  return input + "." + EncodeBase64URLBytes(h.SignHMAC256(AsBytes(input), AsBytes(kSecret)));
}

void SetHS256(TqzvWSServerJWT& j) {
  j.Algorithm = jwtHS256;
  j.Secret = kSecret;
}

TEST(ServerJWTCheck, CraftedTokens) {
  const std::string head = R"({"alg":"HS256","typ":"JWT"})";
  const std::string claims = R"({"sub":"alice","exp":1700000100})";
  const std::string good = SignHS256(head, claims);
  // Keeps the leading dot, so appending goodSig to "header.payload" gives three segments again.
  const std::string goodSig = good.substr(good.rfind('.'));
  // The same signature spelt another way: the last letter of a 32-octet signature carries two
  // bits that decode to nothing.
  std::string respelt = good;
  {
    // Letter pairs such as A/B or 0/1 differ only in the lowest of their six bits. A 32-octet
    // signature is 256 bits in 43 letters (258 bits), so the last letter's two low bits are
    // unused, and flipping bit 0 leaves the decoded octets unchanged.
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    respelt.back() = letters[letters.find(respelt.back()) ^ 1];
  }
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  };
  // Only "good" and "fractional exp" are valid; every other case differs from a valid token in one
  // respect.
  const std::vector<Case> cases = {
      {"good", good, true},
      {"fractional exp", SignHS256(head, R"({"sub":"alice","exp":1700000100.5})"), true},
      {"claims changed after signing",
       B64(head) + "." + B64(R"({"sub":"admin","exp":1700000100})") + goodSig, false},
      {"header says none, signature kept", B64(R"({"alg":"none"})") + "." + B64(claims) + goodSig,
       false},
      {"alg none, no signature", B64(R"({"alg":"none"})") + "." + B64(claims) + ".", false},
      {"header names HS512", SignHS256(R"({"alg":"HS512"})", claims), false},
      {"header without alg", SignHS256(R"({"typ":"JWT"})", claims), false},
      {"critical extension", SignHS256(R"({"alg":"HS256","crit":["b64"],"b64":false})", claims),
       false},
      {"repeated alg", SignHS256(R"({"alg":"HS256","alg":"none"})", claims), false},
      {"repeated exp", SignHS256(head, R"({"sub":"a","exp":1700000100,"exp":1})"), false},
      {"exp as text", SignHS256(head, R"({"sub":"a","exp":"1700000100"})"), false},
      {"sub not a string", SignHS256(head, R"({"sub":7,"exp":1700000100})"), false},
      {"payload not an object", SignHS256(head, R"(["exp",1700000100])"), false},
      {"four segments", good + ".x", false},
      {"two segments", good.substr(0, good.rfind('.')), false},
      {"padding in a segment", good + "=", false},
      {"standard base64 letters", good.substr(0, good.size() - 1) + "+", false},
      {"blank inside", good.substr(0, 5) + " " + good.substr(5), false},
      {"signature spelt another way", respelt, false},
      {"empty", "", false},
  };
  // One verifier checks every case at the same time kNow.
  TqzvWSServerJWT j;
  SetHS256(j);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid result names the user from sub and keeps the claims as JSON text.
    const TqzvWSTokenCheck r = j.Verify(c.token, kNow);
    EXPECT_EQ(r.Valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(r.User, "alice");
      EXPECT_NE(r.Claims.find("\"sub\":\"alice\""), std::string::npos);
    }
  }
}

TEST(ServerJWTCheck, TimeWindowWithLeeway) {
  TqzvWSServerJWT j;
  SetHS256(j);
  // With leeway 10, nbf 900 admits from 890, and exp 1000 refuses from 1010 onward.
  j.Leeway = 10;
  const std::string token = SignHS256(R"({"alg":"HS256"})", R"({"exp":1000,"nbf":900})");
  struct Case {
    int64_t now;
    bool valid;
  };
  // The four times sit at both edges of each bound: 889/890 around nbf and 1009/1010 around exp.
  for (const Case c : {Case{889, false}, Case{890, true}, Case{1009, true}, Case{1010, false}}) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(j.Verify(token, c.now).Valid, c.valid);
  }
  // Without exp, the token is accepted only while RequireExpiry is false.
  j.RequireExpiry = false;
  EXPECT_TRUE(j.Verify(SignHS256(R"({"alg":"HS256"})", R"({"sub":"x"})"), kNow).Valid);
  j.RequireExpiry = true;
  EXPECT_FALSE(j.Verify(SignHS256(R"({"alg":"HS256"})", R"({"sub":"x"})"), kNow).Valid);
}

TEST(ServerJWTCheck, KeysThatCannotWorkAdmitNobody) {
  const std::string token = SignHS256(R"({"alg":"HS256"})", R"({"exp":1700000100})");
  TqzvWSServerJWT shortSecret;
  SetHS256(shortSecret);
  // One octet short of kSecret: Prepare throws, and Verify still refuses the token afterwards.
  shortSecret.Secret = std::string(31, 'k');
  EXPECT_THROW(shortSecret.Prepare(), Exception);
  EXPECT_FALSE(shortSecret.Verify(token, kNow).Valid);

  struct Case {
    const char* name;
    TqzvHTTP_JWT_Algorithm alg;
    std::string pem;
  };
  // A single P-256 public key, paired with algorithms it cannot serve.
  const auto p256 = test::MakeJwtKey("EC", "P-256");
  for (const Case& c : std::vector<Case>{{"ES384 with a P-256 key", jwtES384, p256.publicPem},
                                         {"RS256 with an EC key", jwtRS256, p256.publicPem},
                                         {"RS256 with a private key only", jwtRS256,
                                          [] {
                                            // Joins the private key's PEM lines with newlines, so
                                            // RS256 gets private key text and no public key.
                                            std::string t;
                                            for (const auto& l :
                                                 test::MakeJwtKey("RSA").privateLines)
                                              t += l + "\n";
                                            return t;
                                          }()},
                                         {"no key", jwtES256, ""},
                                         {"alg none", jwtNone, ""}}) {
    SCOPED_TRACE(c.name);
    TqzvWSServerJWT j;
    j.Algorithm = c.alg;
    j.PublicKey = c.pem;
    // Every case must throw in Prepare.
    EXPECT_THROW(j.Prepare(), Exception);
  }
}

TEST(ServerJWTCheck, BearerValues) {
  struct Case {
    const char* value;
    const char* token;
  };
  // The scheme matches "bearer" in either case, and surrounding blanks are trimmed. The token
  // keeps . - _ ~ + / and trailing "=". A missing token, a missing blank after the scheme, an
  // inner blank, an inner "=" or a quote all give an empty string.
  for (const Case c :
       {Case{"Bearer abc.DEF-_~+/==", "abc.DEF-_~+/=="}, Case{"bearer  x ", "x"},
        Case{"Bearer", ""}, Case{"Bearer ", ""}, Case{"Basic abc", ""}, Case{"Bearerabc", ""},
        Case{"Bearer a b", ""}, Case{"Bearer a=b", ""}, Case{"Bearer a\"b", ""}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(BearerToken(c.value), c.token);
  }
}

TEST(ServerOAuth2Store, TokensAreBoundedAndOldestGoFirst) {
  TqzvWSServerOAuth2 o;
  // With room for two tokens, issuing the third, c, evicts a, the oldest, while b and c still
  // resolve to their users.
  o.MaxTokens = 2;
  const std::string a = o.IssueToken("a"), b = o.IssueToken("b"), c = o.IssueToken("c");
  EXPECT_EQ(o.TokenCount(), 2u);
  EXPECT_FALSE(o.CheckToken("Bearer " + a).Valid);
  EXPECT_EQ(o.CheckToken("Bearer " + b).User, "b");
  EXPECT_EQ(o.CheckToken("Bearer " + c).User, "c");
  // The store keeps digests, never the tokens themselves: a digest is no token.
  EXPECT_FALSE(o.CheckToken("Bearer " + BytesToHex(HashSHA256Text(c))).Valid);
}

}  // namespace
}  // namespace qzv
