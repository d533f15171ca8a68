// Arbitrary bytes as what the server's token components read from a client. Octet 0 chooses
// the target:
// - even: the rest is a JWT (or the text of a "Bearer" value) checked by the JWT component with
//   an HS256 secret; the check must never admit a token whose signature it did not compute,
//   so a token is only valid when re-signing its first two segments gives its third.
// - odd: the rest is a request to the OAuth2 token endpoint: a header block, an empty line,
//   then the body; the answer must be one of the endpoint's statuses, and a 200 must carry a
//   token the component then accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qzvBase_Helpers.h"
#include "qzvHTTP_JWT_Classes.h"
#include "qzvWebSocket_HTTPResponse.h"
#include "qzvWebSocket_Server_Tokens.h"

using namespace qzv;

namespace {

const std::string kSecret(32, 's');

void CheckJWT(std::string_view text) {
  TqzvWSServerJWT jwt;
  jwt.Algorithm = TqzvHTTP_JWT_Algorithm::jwtHS256;
  jwt.Secret = kSecret;
  jwt.RequireExpiry = false;
  const TqzvWSTokenCheck r = jwt.Verify(text, 1700000000);
  const TqzvWSTokenCheck viaHeader = jwt.CheckToken("Bearer " + std::string(text));
  if (r.Valid) {
    const size_t dot = text.rfind('.');
    TqzvHTTP_JWT_HMAC h;
    const std::string expected =
        EncodeBase64URLBytes(h.SignHMAC256(AsBytes(text.substr(0, dot)), AsBytes(kSecret)));
    if (text.substr(dot + 1) != expected) std::abort();
  }
  (void)viaHeader;
}

void CheckEndpoint(std::string_view text) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return;
  std::vector<std::string> lines;
  for (size_t start = 0; start < end;) {
    const size_t nl = text.find("\r\n", start);
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 2;
  }
  TqzvWSHTTPRequestInfo request;
  if (!ParseHTTPRequest(lines, request)) return;
  request.Body = std::string(text.substr(end + 4));
  TqzvWSServerOAuth2 oauth;
  oauth.Clients = {"qzv-client=qzv-secret", "x=y"};
  TqzvWSHTTPResponseInfo response;
  if (!oauth.ProcessRequest(request, response)) return;
  const int s = response.ResponseNo;
  if (s != 200 && s != 400 && s != 401 && s != 405) std::abort();
  if (s == 200) {
    const size_t p = response.ContentText.find("\"access_token\":\"");
    if (p == std::string::npos) std::abort();
    const std::string token = response.ContentText.substr(p + 16, 64);
    if (!oauth.CheckToken("Bearer " + token).Valid) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    CheckJWT(rest);
  else
    CheckEndpoint(rest);
  return 0;
}
